#pragma once

// The state of one residual-switch search and the evaluation of one candidate
// duration; private steps of ResidualSwitchPlanner::Plan.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/control/shaper/explicit_modal_switch_records.hpp"
#include "vantrel/control/shaper/modal_switch_workspace.hpp"
#include "vantrel/control/shaper/residual_switch.hpp"
#include "vantrel/util/timing/instant_rounding.hpp"
#include "vantrel/util/trajopt/trajectory_qp_workspace.hpp"

namespace vantrel::control::shaper::detail {

// Shorter switches cannot carry a start and an end state through the QP.
inline constexpr std::uint64_t kMinimumSwitchSamples = 4;

// Why a produced switch is refused for a limit other than its bounds: its
// terminal residual, or the extra duration it adds to the output. A fallback
// that follows names the limit that refused it (a candidate whose solve
// failed with a terminal residual bound says so in words of its own that
// name the bound as well).
inline constexpr const char* kTerminalResidualRejection =
    "terminal residual bound was exceeded on the native reconstruction";
inline constexpr const char* kExtraDurationRejection = "extra-duration threshold was exceeded";

// Whether the aligned shaped branch is ready at the attach sample: the raw
// instant `attach_raw_s` advanced by `advance_s` lies no later than the
// branch's last instant `last_shaped_s`, within 1e-12 s and the rounding of
// the three instants (the raw one, its sum with the advance, which is exact
// as given, and the last shaped one), so that an uptime of days does not make
// a branch that ends on the attach instant look short.
inline bool ShapedBranchIsReady(double attach_raw_s, double advance_s, double last_shaped_s) {
  const double attach_s = attach_raw_s + advance_s;
  const double rounding_s = util::timing::RoundingsS(util::timing::kRoundingsOfTwoInstantsAndAComputedOne,
                                                     {attach_raw_s, attach_s, last_shaped_s});
  return attach_s - last_shaped_s <= 1e-12 + rounding_s;
}

// What was learned about one duration: the switch trajectory when the solve
// produced one (accepted or not), and its diagnostics.
struct CandidateEntry {
  std::optional<ResidualSwitchSolution> solution;
  ResidualSwitchCandidateDiagnostics diagnostics;
};

// Everything one Plan call keeps while it searches; discarded at its end.
struct SwitchSearch {
  SwitchSearch(const ResidualSwitchRequest& request, double shaping_weight, double sample_time_s,
               util::trajopt::TrajectoryQpWorkspace& qp_workspace,
               ModalSwitchWorkspace& modal_workspace)
      : request(request),
        shaping_weight(shaping_weight),
        sample_time_s(sample_time_s),
        qp_workspace(qp_workspace),
        modal_workspace(modal_workspace) {}

  const ResidualSwitchRequest& request;
  double shaping_weight;
  double sample_time_s;
  util::trajopt::TrajectoryQpWorkspace& qp_workspace;
  ModalSwitchWorkspace& modal_workspace;

  std::map<std::uint64_t, CandidateEntry> cache;
  std::uint64_t attempts = 0;
  // Overwritten by every candidate that fails without a switch trajectory.
  std::string last_reason = "no candidate switch was attempted";
  std::vector<std::string> fallback_reasons;
  std::vector<std::uint64_t> attempted_duration_samples;
  std::vector<std::string> attempt_outcomes;

  bool WithinBudget() const { return attempts < request.max_qp_attempts; }
};

// Why a modal-aware switch is rejected after its native-rate checks, the first
// that applies: the terminal residual bound, then the continuous jerk
// certificate, then the joint limits; absent when the checks passed.
std::optional<std::string> ModalRejectionReason(
    const ResampledExplicitModalSwitchOptimizationResult& result);

// The tests every produced switch goes through after its solve: its jerk
// margins (already in `diagnostics`) against the jerk threshold, unless a
// reason is set already, then the extra duration of the output it would make,
// whose reason replaces any other. Throws InvalidArgumentError for a
// raw_command_duration_s that is not positive.
void JudgeProducedSwitch(std::optional<double> raw_command_duration_s,
                         std::optional<double> max_extra_duration_fraction, double output_duration_s,
                         ResidualSwitchCandidateDiagnostics& diagnostics);

// The explicit modal-switch request that the modal-aware evaluation of
// `duration_samples` solves (the request must carry a modal configuration);
// for tools that hand the very same problem to another solver.
ExplicitModalSwitchRequest CandidateModalSwitchRequest(const ResidualSwitchRequest& request,
                                                       double shaping_weight, double sample_time_s,
                                                       std::uint64_t duration_samples);

// Whether a switch of `duration_samples` rows ending at the attach sample is
// feasible. Answers from the cache without counting when the duration was
// evaluated before; otherwise counts one attempt, solves, records and caches.
// The budget bounds the durations a search tries: a duration whose bounds are
// seen not to reach the attach state counts although its QP never runs.
// Solver failures become the candidate's reason; request shape errors,
// assembly errors and a non-positive raw_command_duration_s propagate.
bool EvaluateCandidate(SwitchSearch& search, std::uint64_t duration_samples);

}  // namespace vantrel::control::shaper::detail
