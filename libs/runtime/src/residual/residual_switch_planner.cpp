/*
 * Plans the switch from the raw command to the aligned blend of raw and shaped command by
 * searching over switch durations, counted in samples, that end at the attach sample. Plan checks
 * the request, builds the aligned attach state, and takes a seed duration from the caller or from
 * a kinematic lower bound. It then probes durations through EvaluateCandidate on one SwitchSearch,
 * whose cache, attempt count and reasons collect every outcome. FIRST_FEASIBLE keeps the first
 * feasible duration, SHORTEST_FEASIBLE also bisects downward, and RESIDUAL_OPTIMAL also scans
 * longer durations and ranks them with StrictlyBetter. Impl keeps the solver workspaces across
 * calls and the latest diagnostics, which are stored on success and on exhaustion alike.
 */
#include "vantrel/control/shaper/residual_switch_planner.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "residual/residual_switch_search.hpp"
#include "runtime_checks.hpp"
#include "sample_counts.hpp"
#include "vantrel/control/shaper/modal_switch_workspace.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/util/timing/resampling.hpp"
#include "vantrel/util/trajopt/trajectory_qp_workspace.hpp"

namespace vantrel::control::shaper {
namespace {

using detail::SwitchSearch;
using runtime::checks::RequireArgument;
using util::timing::JointTrajectory;

// Per joint, the largest magnitude either bound of `box` allows; absent
// unless the box covers exactly `joints` joints.
std::optional<Eigen::VectorXd> LargestMagnitude(const std::optional<util::timing::JointStateBox>& box,
                                                Eigen::Index joints) {
  // An absent or mis-sized box yields no value, so MinimumSwitchTimeS simply leaves that bound
  // out.
  if (!box.has_value() || box->lower.size() != joints || box->upper.size() != joints) {
    return std::nullopt;
  }
  // For example, lower -2 and upper 1 give 2 for that joint.
  return box->lower.cwiseAbs().cwiseMax(box->upper.cwiseAbs());
}

// A lower bound on the time the switch needs to carry the command from the
// start state to the aligned attach state under the velocity and
// acceleration bounds.
double MinimumSwitchTimeS(const Eigen::VectorXd& distance, const Eigen::VectorXd& speed_change,
                          const std::optional<Eigen::VectorXd>& max_velocity,
                          const std::optional<Eigen::VectorXd>& max_acceleration) {
  // Per joint the bound is the largest of distance / vmax, sqrt(2 d / a) and speed change / a, and
  // the result is the largest over joints. For example, d = 0.5, a = 1, vmax = 1 and a speed
  // change of 0.3 give max(0.5, 1, 0.3) = 1 s. Nonpositive bounds are skipped, and no bounds at
  // all give 0.
  double time_s = 0.0;
  if (max_acceleration.has_value()) {
    for (Eigen::Index j = 0; j < distance.size(); ++j) {
      if (max_velocity.has_value() && (*max_velocity)(j) > 0.0) {
        time_s = std::max(time_s, distance(j) / (*max_velocity)(j));
      }
      const double a = (*max_acceleration)(j);
      if (a > 0.0) {
        time_s = std::max({time_s, std::sqrt(2.0 * distance(j) / a), speed_change(j) / a});
      }
    }
  } else if (max_velocity.has_value()) {
    // Without an acceleration bound only the velocity term can bound the time.
    for (Eigen::Index j = 0; j < distance.size(); ++j) {
      if ((*max_velocity)(j) > 0.0) {
        time_s = std::max(time_s, distance(j) / (*max_velocity)(j));
      }
    }
  }
  return time_s;
}

// Whether `challenger` is strictly better than `best` for the residual-optimal
// policy: accepted before rejected, then less terminal residual energy, then
// a later start, then a shorter switch.
bool StrictlyBetter(const ResidualSwitchCandidateDiagnostics& challenger,
                    const ResidualSwitchCandidateDiagnostics& best) {
  const bool challenger_accepted = !challenger.smoothness_rejection_reason.has_value();
  const bool best_accepted = !best.smoothness_rejection_reason.has_value();
  if (challenger_accepted != best_accepted) {
    return challenger_accepted;
  }
  // A candidate without an energy ranks as if its energy were zero.
  const double challenger_energy = challenger.normalized_terminal_residual_energy.value_or(0.0);
  const double best_energy = best.normalized_terminal_residual_energy.value_or(0.0);
  if (challenger_energy != best_energy) {
    return challenger_energy < best_energy;
  }
  if (challenger.switch_start_index != best.switch_start_index) {
    return challenger.switch_start_index > best.switch_start_index;
  }
  return challenger.duration_samples < best.duration_samples;
}

// Bisects [lo, hi] downward for the shortest feasible duration within the
// budget; `fallback` when none is found.
std::uint64_t BisectDown(SwitchSearch& search, std::uint64_t lo, std::uint64_t hi,
                         std::uint64_t fallback) {
  // `best` starts at a duration already known to be feasible. Each feasible mid is kept and the
  // search continues below it, while an infeasible mid moves lo above it. For example, lo 4 and hi
  // 9: mid 6 is feasible (best 6, hi 5), mid 4 is not (lo 5), mid 5 is feasible (best 5, hi 4),
  // and the loop ends. When the budget runs out early the answer can be longer than the shortest
  // feasible duration.
  std::uint64_t best = fallback;
  while (search.WithinBudget() && lo <= hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (detail::EvaluateCandidate(search, mid)) {
      best = mid;
      // Without this break, hi = mid - 1 would wrap to the largest unsigned value when mid is 0.
      if (mid == 0) {
        break;
      }
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return best;
}

}  // namespace

// Both workspaces are lent by reference to each SwitchSearch, so every Plan call on this planner
// reuses them.
struct ResidualSwitchPlanner::Impl {
  util::trajopt::TrajectoryQpWorkspace qp_workspace;
  ModalSwitchWorkspace modal_workspace;
  double sample_time_s = 0.0;
  std::optional<ResidualSwitchSearchDiagnostics> latest_diagnostics;
};

// The sample time later divides the minimum switch time into a sample count, so it must be finite
// and positive.
ResidualSwitchPlanner::ResidualSwitchPlanner(double sample_time_s) : impl_(std::make_unique<Impl>()) {
  RequireArgument(std::isfinite(sample_time_s) && sample_time_s > 0.0,
                  "sample_time_s must be finite and positive", "sample_time_s");
  impl_->sample_time_s = sample_time_s;
}

ResidualSwitchPlanner::~ResidualSwitchPlanner() = default;
// A defaulted move leaves the source's impl_ null; State passes every later access through
// LiveState.
ResidualSwitchPlanner::ResidualSwitchPlanner(ResidualSwitchPlanner&& other) noexcept = default;
ResidualSwitchPlanner& ResidualSwitchPlanner::operator=(ResidualSwitchPlanner&& other) noexcept = default;

namespace {

template <typename Impl>
Impl& State(const std::unique_ptr<Impl>& impl) {
  return runtime::checks::LiveState(impl, "ResidualSwitchPlanner");
}

}  // namespace

// Only the diagnostics are cleared; the workspaces are kept.
void ResidualSwitchPlanner::Reset() { State(impl_).latest_diagnostics.reset(); }

const std::optional<ResidualSwitchSearchDiagnostics>& ResidualSwitchPlanner::latest_diagnostics() const {
  return State(impl_).latest_diagnostics;
}

ResidualSwitchPlanResult ResidualSwitchPlanner::Plan(const ResidualSwitchRequest& request) {
  Impl& state = State(impl_);
  const JointTrajectory& raw = request.raw_trajectory;
  const JointTrajectory& shaped = request.shaped_trajectory;
  const Eigen::Index joints = raw.positions.cols();
  const auto raw_rows = static_cast<std::uint64_t>(raw.positions.rows());
  const std::uint64_t attach = request.attach_index;

  RequireArgument(shaped.positions.cols() == joints,
                  "raw and shaped trajectories must have the same joint count");
  // Together these require earliest <= latest < attach < raw row count.
  RequireArgument(attach < raw_rows && request.latest_start_index < attach &&
                      request.latest_start_index >= request.earliest_start_index,
                  "residual switch search indexes are invalid");
  // An output stop outside (attach, N] fails every candidate alike, so it is
  // one fault of the request, refused here whichever kind of candidate the
  // request asks for, rather than after a search that cannot succeed.
  if (request.output_stop_index.has_value()) {
    RequireArgument(*request.output_stop_index <= raw_rows,
                    "output_stop_index cannot exceed raw trajectory length");
    RequireArgument(*request.output_stop_index > attach,
                    "output_stop_index must be greater than attach_index");
  }
  RequireArgument(std::isfinite(request.advance_s) && request.advance_s >= 0.0,
                  "advance_s must be finite and nonnegative");
  const double shaping_weight = ValidateVibrationShapingWeight(request.shaping_weight);
  // With a zero resolution the residual-optimal scan would never advance past `result`, and with
  // zero attempts WithinBudget is false from the start.
  RequireArgument(request.search_resolution_samples != 0 && request.max_qp_attempts != 0,
                  "search resolution and attempt budget must be positive");
  // A bound or a duration that is not a number would make every extra
  // duration fraction pass its test unnoticed; a negative bound, as
  // ResidualSwitchLimits refuses it, asks for a switch shorter than the raw
  // command.
  RequireArgument(!request.max_extra_duration_fraction.has_value() ||
                      (std::isfinite(*request.max_extra_duration_fraction) &&
                       *request.max_extra_duration_fraction >= 0.0),
                  "max_extra_duration_fraction must be finite and nonnegative");
  RequireArgument(!request.raw_command_duration_s.has_value() ||
                      std::isfinite(*request.raw_command_duration_s),
                  "raw_command_duration_s must be finite");
  RequireArgument(IsResidualSwitchSearchPolicy(request.search_policy),
                  "search_policy must be FIRST_FEASIBLE, SHORTEST_FEASIBLE or RESIDUAL_OPTIMAL");

  // A duration d starts the switch at attach - d + 1: every start stays
  // within [earliest, latest] and every switch has a few samples.
  const std::uint64_t shortest =
      std::max(attach - request.latest_start_index + 1, detail::kMinimumSwitchSamples);
  const std::uint64_t longest = attach - request.earliest_start_index + 1;
  if (shortest > longest) {
    throw std::runtime_error("the constrained switch search range is empty");
  }

  const auto attach_row = static_cast<Eigen::Index>(attach);
  const double last_shaped_time = shaped.time(shaped.time.size() - 1);
  if (!detail::ShapedBranchIsReady(raw.time(attach_row), request.advance_s, last_shaped_time)) {
    throw std::runtime_error("the aligned shaped branch was not ready");
  }
  // Clamping keeps an attach instant that passed the readiness test only within tolerance from
  // sampling past the shaped branch's end.
  const double attach_time_s = std::min(raw.time(attach_row) + request.advance_s, last_shaped_time);
  const JointTrajectory attach_state =
      util::timing::SampleTrajectoryAtTimes(shaped, Eigen::VectorXd::Constant(1, attach_time_s), true);
  // These are the same weights that AssembleSwitchOutput applies to the output rows after attach.
  const Eigen::VectorXd aligned_position = (1.0 - shaping_weight) * raw.positions.row(attach_row).transpose() +
                                           shaping_weight * attach_state.positions.row(0).transpose();
  const Eigen::VectorXd aligned_velocity =
      (1.0 - shaping_weight) * raw.velocities().row(attach_row).transpose() +
      shaping_weight * attach_state.velocities().row(0).transpose();
  const auto latest_row = static_cast<Eigen::Index>(request.latest_start_index);
  // The latest start row gives the start state, and it is used only to estimate the seed.
  const Eigen::VectorXd start_position = raw.positions.row(latest_row).transpose();
  const Eigen::VectorXd start_velocity = raw.velocities().row(latest_row).transpose();

  std::uint64_t seed = 0;
  if (request.initial_duration_samples.has_value()) {
    seed = *request.initial_duration_samples;
  } else {
    const double minimum_time_s =
        MinimumSwitchTimeS((aligned_position - start_position).cwiseAbs(),
                           (aligned_velocity - start_velocity).cwiseAbs(),
                           LargestMagnitude(request.state_limits.qd, joints),
                           LargestMagnitude(request.state_limits.qdd, joints));
    // A tiny bound gives a time beyond every count: saturate to the longest.
    const std::uint64_t samples = detail::CeilSampleCount(minimum_time_s / state.sample_time_s);
    // A switch of d rows spans d - 1 periods, hence the added row. For example, 0.05 s at 0.01 s
    // gives 5 samples and a seed of 6.
    seed = std::max(detail::SaturatingAdd(samples, 1), detail::kMinimumSwitchSamples);
  }
  // The caller's seed is clamped into the same range.
  seed = std::clamp(seed, shortest, longest);

  SwitchSearch search(request, shaping_weight, state.sample_time_s, state.qp_workspace,
                      state.modal_workspace);
  const ResidualSwitchSearchPolicy policy = request.search_policy;
  const bool refine = policy != ResidualSwitchSearchPolicy::FIRST_FEASIBLE;
  bool exhausted = false;
  std::uint64_t result = seed;
  // After a feasible seed, FIRST_FEASIBLE keeps the seed and the other policies bisect below it.
  if (detail::EvaluateCandidate(search, seed)) {
    if (refine && seed > shortest) {
      result = BisectDown(search, shortest, seed - 1, seed);
    }
  } else if (seed >= longest) {
    exhausted = true;
  } else {
    // Gallop upward in doubling steps, then bisect back between the last
    // infeasible and the first feasible duration.
    std::uint64_t step = std::max<std::uint64_t>(request.search_resolution_samples, 1);
    std::uint64_t previous = seed;
    std::optional<std::uint64_t> found;
    while (search.WithinBudget()) {
      const std::uint64_t reach = detail::SaturatingAdd(previous, step);
      const std::uint64_t next = std::min(reach, longest);
      if (detail::EvaluateCandidate(search, next)) {
        found = next;
        break;
      }
      // A reach at or past longest means longest itself was just tried.
      if (reach >= longest) {
        break;
      }
      step = detail::SaturatingAdd(step, step);
      previous = next;
    }
    if (!found.has_value()) {
      exhausted = true;
    } else {
      result = *found;
      // Only the gap strictly between the last infeasible and the found duration is bisected.
      if (refine && previous + 1 < *found) {
        result = BisectDown(search, previous + 1, *found - 1, *found);
      }
    }
  }
  // Durations already in the cache cost no attempts, so the scan spends budget only on new ones.
  // Longest is tried last if the stride skipped it.
  if (!exhausted && policy == ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL) {
    const std::uint64_t resolution = request.search_resolution_samples;
    for (std::uint64_t duration = detail::SaturatingAdd(result, resolution);
         duration <= longest && search.WithinBudget();
         duration = detail::SaturatingAdd(duration, resolution)) {
      detail::EvaluateCandidate(search, duration);
    }
    if (search.cache.find(longest) == search.cache.end() && search.WithinBudget()) {
      detail::EvaluateCandidate(search, longest);
    }
  }

  ResidualSwitchSearchDiagnostics diagnostics;
  diagnostics.attempts = search.attempts;
  diagnostics.seed_duration_samples = seed;
  // The map iterates by ascending duration, so candidates are listed shortest first. Only entries
  // whose solve produced a switch are listed, whether accepted or rejected.
  for (const auto& [duration, entry] : search.cache) {
    if (entry.solution.has_value()) {
      diagnostics.candidates.push_back(entry.diagnostics);
    }
  }
  diagnostics.fallback_reasons = std::move(search.fallback_reasons);
  diagnostics.attempted_duration_samples = std::move(search.attempted_duration_samples);
  diagnostics.attempt_outcomes = std::move(search.attempt_outcomes);

  std::optional<std::uint64_t> selected;
  if (policy == ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL) {
    const ResidualSwitchCandidateDiagnostics* best = nullptr;
    for (const auto& candidate : diagnostics.candidates) {
      // Because only a strictly better candidate replaces `best`, full ties keep the shorter
      // duration. A best that is rejected selects nothing.
      if (best == nullptr || StrictlyBetter(candidate, *best)) {
        best = &candidate;
      }
    }
    if (best != nullptr && !best->smoothness_rejection_reason.has_value()) {
      selected = best->duration_samples;
    }
  } else if (!exhausted) {
    const auto entry = search.cache.find(result);
    // The chosen duration is selected only if its cached entry carries no smoothness rejection.
    if (entry != search.cache.end() && !entry->second.diagnostics.smoothness_rejection_reason) {
      selected = result;
    }
  }

  if (selected.has_value()) {
    const detail::CandidateEntry& entry = search.cache.at(*selected);
    if (!entry.solution.has_value()) {
      throw std::runtime_error("selected residual candidate was unavailable");
    }
    diagnostics.selected_candidate = entry.diagnostics;
    state.latest_diagnostics = diagnostics;
    return ResidualSwitchPlanResult{*entry.solution, std::move(diagnostics)};
  }

  // The diagnostics are stored before the throw, so latest_diagnostics explains the failure.
  diagnostics.fallback_reasons.push_back("planner_search_exhausted: " + search.last_reason);
  state.latest_diagnostics = std::move(diagnostics);
  throw std::runtime_error(search.last_reason + "; attempts=" + std::to_string(search.attempts) +
                           ", seed_duration_samples=" + std::to_string(seed));
}

}  // namespace vantrel::control::shaper
