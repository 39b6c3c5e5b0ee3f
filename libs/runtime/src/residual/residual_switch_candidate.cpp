/*
 * Tries one switch duration: it replaces the last rows of raw command before an attach sample with
 * an optimised trajectory that eases into the aligned raw-and-shaped blend. EvaluateCandidate
 * builds a SwitchWindow and a smootherstep ReferenceTrajectory and screens the window with
 * RequireReachable. It then solves either a plain command-space QP or a resampled modal-aware
 * program, and judges the assembled output against jerk and extra-duration limits. Each completed
 * attempt is recorded on the shared SwitchSearch and cached by duration, so a repeated duration is
 * answered from the cache without another solve. Rejection reasons travel in the diagnostics'
 * smoothness_rejection_reason, and a candidate counts as feasible only when a solution exists and
 * no reason was set.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "residual/residual_switch_search.hpp"
#include "residual/switch_assembly.hpp"
#include "residual/switch_reach.hpp"
#include "runtime_checks.hpp"
#include "vantrel/control/shaper/explicit_modal_switch.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/util/smootherstep.hpp"
#include "vantrel/util/trajopt/trajectory_qp.hpp"

namespace vantrel::control::shaper::detail {
namespace {

using runtime::checks::RequireArgument;
using util::timing::JointTrajectory;
using util::timing::RowMajorMatrix;

// Native-rate terminal residual and continuous jerk excesses within this
// are accepted.
constexpr double kModalAcceptanceTolerance = 1e-7;
// A switch whose jerk leaves its box by more than this is rejected.
constexpr double kJerkThresholdTolerance = 1e-5;
// Slack on the extra-duration fraction comparison only.
constexpr double kExtraDurationTolerance = 1e-12;

// The stretch of raw command a switch of d rows replaces (raw samples start
// to attach) and the aligned blend of raw and time-shifted shaped command
// over it.
struct SwitchWindow {
  // Index into the raw trajectory of the first replaced row; the window ends at attach_index.
  std::uint64_t start = 0;
  Eigen::VectorXd time;
  RowMajorMatrix raw_positions;
  RowMajorMatrix raw_velocities;
  RowMajorMatrix raw_accelerations;
  // The aligned matrices hold the raw rows blended with the shaped branch sampled advance_s later.
  RowMajorMatrix aligned_positions;
  RowMajorMatrix aligned_velocities;
  RowMajorMatrix aligned_accelerations;
};

Eigen::VectorXd RowOf(const RowMajorMatrix& matrix, Eigen::Index row) {
  return matrix.row(row).transpose();
}

// Keeps only the first line of an exception message for the short reason strings.
std::string FirstLine(const char* text) {
  std::string line(text);
  const auto newline = line.find('\n');
  if (newline != std::string::npos) {
    line.resize(newline);
  }
  return line;
}

// What the switch should follow: a smootherstep ease from the raw command
// into the aligned branch, leaving with the raw state and arriving with the
// aligned state.
JointTrajectory ReferenceTrajectory(const SwitchWindow& window) {
  const Eigen::Index rows = window.raw_positions.rows();
  RowMajorMatrix positions(rows, window.raw_positions.cols());
  for (Eigen::Index k = 0; k < rows; ++k) {
    // Example: 5 rows give progress 0, 0.25, 0.5, 0.75, 1, so the first row is pure raw and the
    // last pure aligned; a single row is pure aligned.
    const double progress =
        rows == 1 ? 1.0 : static_cast<double>(k) / static_cast<double>(rows - 1);
    const double s = util::Smootherstep(progress);
    positions.row(k) = (1.0 - s) * window.raw_positions.row(k) + s * window.aligned_positions.row(k);
  }
  // Interior derivatives come from differentiating the eased positions on the window's time
  // stamps.
  const JointTrajectory derived(positions, std::nullopt, std::nullopt, window.time);
  RowMajorMatrix velocities = derived.velocities();
  RowMajorMatrix accelerations = derived.accelerations();
  // The end rows are replaced by the exact raw and aligned states, which the solvers use as
  // boundary conditions. On a single row the aligned values overwrite the raw ones.
  velocities.row(0) = window.raw_velocities.row(0);
  accelerations.row(0) = window.raw_accelerations.row(0);
  velocities.row(rows - 1) = window.aligned_velocities.row(rows - 1);
  accelerations.row(rows - 1) = window.aligned_accelerations.row(rows - 1);
  return JointTrajectory(std::move(positions), std::move(velocities), std::move(accelerations),
                         window.time);
}

// Rows [first, first + count) of a trajectory's positions, derivatives and
// time, all given.
JointTrajectory RowsOf(const JointTrajectory& trajectory, Eigen::Index first, Eigen::Index count) {
  // Copies the rows, so the result does not alias the source trajectory.
  return JointTrajectory(trajectory.positions.middleRows(first, count),
                         RowMajorMatrix(trajectory.velocities().middleRows(first, count)),
                         RowMajorMatrix(trajectory.accelerations().middleRows(first, count)),
                         Eigen::VectorXd(trajectory.time.segment(first, count)));
}

// Expands the configured terminal residual bound to one value per modelled axis, or nothing when
// no bound is set.
std::optional<std::vector<double>> PerAxisResidualBound(const ResidualSwitchModalConfig& config,
                                                        std::size_t modelled_axes) {
  if (!config.max_terminal_residual_rad.has_value()) {
    return std::nullopt;
  }
  std::vector<double> bounds;
  // A scalar applies the same bound to every axis.
  if (const double* scalar = std::get_if<double>(&*config.max_terminal_residual_rad)) {
    bounds.assign(modelled_axes, *scalar);
  } else {
    bounds = std::get<std::vector<double>>(*config.max_terminal_residual_rad);
  }
  // An empty list, or a scalar with zero axes, means no bound.
  if (bounds.empty()) {
    return std::nullopt;
  }
  return bounds;
}

std::optional<JointTrajectory> SolveCommandSpace(SwitchSearch& search, const SwitchWindow& window,
                                                 const JointTrajectory& reference,
                                                 ResidualSwitchCandidateDiagnostics& diagnostics) {
  const ResidualSwitchRequest& request = search.request;
  // Boundary states come from the window's first raw row and its last aligned row.
  const Eigen::Index last = window.raw_positions.rows() - 1;
  util::trajopt::TrajectoryQpRequest qp;
  qp.limits = request.state_limits;
  qp.q0 = RowOf(window.raw_positions, 0);
  qp.qd0 = RowOf(window.raw_velocities, 0);
  qp.qdd0 = RowOf(window.raw_accelerations, 0);
  qp.q1 = RowOf(window.aligned_positions, last);
  qp.qd1 = RowOf(window.aligned_velocities, last);
  qp.qdd1 = RowOf(window.aligned_accelerations, last);
  qp.w_acc = request.acceleration_weight;
  qp.w_jerk = request.jerk_weight;
  qp.w_track = request.tracking_weight;
  // Solves the full objective rather than only seeking a feasible point.
  qp.feasible_only = false;
  qp.qtraj_ref = reference;
  // The shared workspace lets consecutive durations reuse solver caches; the hit, miss and size
  // counters below report that reuse.
  auto [trajectory, report] = util::trajopt::PlanTrajectoryQp(qp, &search.qp_workspace);
  // Diagnostics are filled even when the solve is rejected, so failed attempts still report timing
  // and cache use.
  diagnostics.solver_cache_hit = report.solver_cache_hit;
  diagnostics.solve_time_s = report.solve_call_time_s;
  diagnostics.solver_update_time_s = report.solver_update_time_s;
  diagnostics.solver_cache_hits = report.solver_cache_hits;
  diagnostics.solver_cache_misses = report.solver_cache_misses;
  diagnostics.solver_cache_entry_count = report.solver_cache_entry_count;
  diagnostics.solver_cache_estimated_bytes = report.solver_cache_estimated_bytes;
  // Only a solution meeting every constraint is returned; otherwise the reason is logged and no
  // trajectory results.
  if (report.all_constraints_satisfied) {
    return std::move(trajectory);
  }
  search.last_reason = "the constrained switch solve exceeded constraint tolerance";
  search.fallback_reasons.push_back("command_space duration=" +
                                    std::to_string(diagnostics.duration_samples) + ": " +
                                    search.last_reason);
  return std::nullopt;
}

// The explicit modal switch of one candidate: follow the reference over the
// switch, keep the aligned rows after it up to the output stop, and settle.
ExplicitModalSwitchRequest ModalSwitchRequestFor(const ResidualSwitchRequest& request,
                                                 double shaping_weight, double sample_time_s,
                                                 const SwitchWindow& window,
                                                 const JointTrajectory& reference) {
  const ResidualSwitchModalConfig& config = *request.modal_config;
  const JointTrajectory& raw = request.raw_trajectory;
  // Without an explicit output stop, the output ends just after the attach sample and the fixed
  // tail is empty.
  const std::uint64_t stop = request.output_stop_index.value_or(request.attach_index + 1);

  // The rows after the switch stay as the aligned blend; the solve keeps them
  // fixed and measures the residual vibration after them.
  const JointTrajectory assembled =
      AssembleSwitchOutput(raw, request.shaped_trajectory, window.start, reference,
                           request.attach_index, stop, request.advance_s, shaping_weight);
  // The fixed tail covers rows attach+1 .. stop-1 of the assembled output, when there are any.
  std::optional<JointTrajectory> fixed_tail;
  const auto tail_first = static_cast<Eigen::Index>(request.attach_index + 1);
  if (tail_first < static_cast<Eigen::Index>(stop)) {
    fixed_tail = RowsOf(assembled, tail_first, static_cast<Eigen::Index>(stop) - tail_first);
  }

  // The modal states start from the command before the switch; a switch
  // from the first sample has the first raw sample one period earlier.
  const auto start = static_cast<Eigen::Index>(window.start);
  // The synthetic history row keeps the modal initial state defined when no raw samples precede
  // the switch.
  JointTrajectory history =
      start > 0 ? RowsOf(raw, 0, start)
                : JointTrajectory(raw.positions.topRows(1), RowMajorMatrix(raw.velocities().topRows(1)),
                                  RowMajorMatrix(raw.accelerations().topRows(1)),
                                  Eigen::VectorXd::Constant(1, raw.time(0) - sample_time_s));

  // Modes are keyed by position in modal_params_by_axis.
  std::map<std::uint64_t, RowMajorMatrix> modes;
  for (std::size_t axis = 0; axis < request.modal_params_by_axis.size(); ++axis) {
    modes.emplace(axis, request.modal_params_by_axis[axis]);
  }

  return ExplicitModalSwitchRequest{
      .native_reference = reference,
      .command_history = std::move(history),
      .fixed_tail = std::move(fixed_tail),
      .limits = request.state_limits,
      .modes_rad_s_by_axis = std::move(modes),
      .terminal_horizon_s = config.terminal_horizon_s,
      .modal_objective_weight = config.objective_weight,
      .acceleration_weight = request.acceleration_weight,
      .jerk_weight = request.jerk_weight,
      .tracking_weight = request.tracking_weight,
      .max_terminal_residual_rad =
          PerAxisResidualBound(config, request.modal_params_by_axis.size()),
      // The smaller program: no modal state variables after the switch.
      .predict_post_switch_states = true,
  };
}

JointTrajectory SolveModalAware(SwitchSearch& search, const SwitchWindow& window,
                                const JointTrajectory& reference,
                                ResidualSwitchCandidateDiagnostics& diagnostics) {
  // Called only when modal_config is set, as EvaluateCandidate checks before choosing this path.
  const ResidualSwitchModalConfig& config = *search.request.modal_config;
  const ExplicitModalSwitchRequest modal = ModalSwitchRequestFor(
      search.request, search.shaping_weight, search.sample_time_s, window, reference);
  const double frequency_hz = config.ResolveOptimizationFrequencyHz(search.sample_time_s);
  // The program is solved on a coarser grid at the resolved frequency and reconstructed at the
  // native rate.
  ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(modal, frequency_hz, &search.modal_workspace);

  // Solver statistics come from the coarse solve; the total, preparation and reconstruction times
  // cover the whole resampled pipeline.
  const ExplicitModalSwitchQpReport& report = result.coarse_result.report;
  diagnostics.planning_time_s = result.total_time_s;
  diagnostics.preparation_time_s = result.preparation_time_s;
  diagnostics.assembly_time_s = report.assembly_time_s;
  diagnostics.conic_conversion_time_s = report.conic_conversion_time_s;
  diagnostics.solve_time_s = report.solve_time_s;
  diagnostics.solver_setup_time_s = report.solver_setup_time_s;
  diagnostics.solver_iteration_time_s = report.solver_iteration_time_s;
  diagnostics.solver_cache_hit = report.solver_cache_hit;
  diagnostics.solver_update_time_s = report.solver_update_time_s;
  diagnostics.solver_cache_hits = report.solver_cache_hits;
  diagnostics.solver_cache_misses = report.solver_cache_misses;
  diagnostics.solver_cache_entry_count = report.solver_cache_entry_count;
  diagnostics.solver_cache_estimated_bytes = report.solver_cache_estimated_bytes;
  diagnostics.qp_variable_count = report.variable_count;
  diagnostics.qp_constraint_count = report.constraint_count;
  diagnostics.qp_matrix_storage_bytes = report.matrix_storage_bytes;
  diagnostics.reconstruction_and_validation_time_s = result.reconstruction_and_validation_time_s;
  diagnostics.normalized_terminal_residual_energy = result.normalized_terminal_residual_energy;
  diagnostics.terminal_rms_residual_by_axis_rad = result.terminal_rms_residual_by_axis_rad;
  diagnostics.terminal_peak_residual_by_axis_rad = result.terminal_peak_residual_by_axis_rad;
  diagnostics.optimization_sample_count =
      static_cast<std::uint64_t>(result.coarse_result.trajectory.positions.rows());
  diagnostics.continuous_jerk_limit_margin_rad_s3 = result.continuous_jerk_limit_margin_rad_per_s3;

  // A native-limit failure does not throw. The trajectory is still returned, and the reason stored
  // here makes the candidate infeasible later.
  diagnostics.smoothness_rejection_reason = ModalRejectionReason(result);
  return std::move(result.trajectory);
}

// The raw rows start to attach and the aligned branch over them, the shaped
// branch read advance_s later (clamped to its end).
SwitchWindow MakeSwitchWindow(const ResidualSwitchRequest& request, double shaping_weight,
                              std::uint64_t duration) {
  const JointTrajectory& raw = request.raw_trajectory;
  SwitchWindow window;
  // Example: attach 10 and duration 4 give start 7 and rows 7..10; the caller ensures duration <=
  // attach + 1.
  window.start = request.attach_index - duration + 1;
  const auto first = static_cast<Eigen::Index>(window.start);
  const auto rows = static_cast<Eigen::Index>(duration);
  window.time = raw.time.segment(first, rows);
  window.raw_positions = raw.positions.middleRows(first, rows);
  window.raw_velocities = raw.velocities().middleRows(first, rows);
  window.raw_accelerations = raw.accelerations().middleRows(first, rows);
  // Shaped states are read at each window time plus advance_s and clamped to the shaped
  // trajectory's end.
  const SampledStates sampled =
      SampleClampedToEnd(request.shaped_trajectory, window.time.array() + request.advance_s);
  RequireArgument(window.raw_positions.rows() == sampled.positions.rows() &&
                      window.raw_positions.cols() == sampled.positions.cols(),
                  "switch reference segments must have matching shapes");
  // Blending uses the same shaping weight for positions, velocities and accelerations.
  window.aligned_positions = BlendArrays(window.raw_positions, sampled.positions, shaping_weight);
  window.aligned_velocities = BlendArrays(window.raw_velocities, sampled.velocities, shaping_weight);
  window.aligned_accelerations =
      BlendArrays(window.raw_accelerations, sampled.accelerations, shaping_weight);
  return window;
}

// Throws, as a failed solve would, when the boxes cannot carry some joint from
// the switch's start state to the aligned attach state on the grid the
// candidate's QP is posed on: such a QP has no solution, and the solver would
// spend its whole iteration budget on a long one to find that out.
void RequireReachable(const SwitchSearch& search, const SwitchWindow& window) {
  const ResidualSwitchRequest& request = search.request;
  // With under two samples there is no time step to test.
  if (window.time.size() < 2) {
    return;
  }
  // The check uses the grid the solver will use: the modal grid at the resolved frequency, or the
  // native grid with the window's first time step as spacing.
  const SwitchGrid grid =
      request.modal_config.has_value()
          ? ModalSwitchGrid(window.time, request.modal_config->ResolveOptimizationFrequencyHz(search.sample_time_s))
          : SwitchGrid{static_cast<std::uint64_t>(window.time.size()), window.time[1] - window.time[0], false};
  const Eigen::Index last = window.raw_positions.rows() - 1;
  if (const std::optional<std::string> reason = UnreachableSwitchReason(
          grid, RowOf(window.raw_positions, 0), RowOf(window.raw_velocities, 0), RowOf(window.raw_accelerations, 0),
          RowOf(window.aligned_positions, last), RowOf(window.aligned_velocities, last),
          RowOf(window.aligned_accelerations, last), request.state_limits)) {
    // The exception is caught in EvaluateCandidate and becomes that duration's failure reason,
    // like a failed solve.
    throw std::runtime_error(*reason);
  }
}

// Per joint, the largest |value| over the rows.
std::vector<double> ColumnPeaks(const RowMajorMatrix& values) {
  std::vector<double> peaks(static_cast<std::size_t>(values.cols()), 0.0);
  for (Eigen::Index column = 0; column < values.cols(); ++column) {
    // With no rows every peak stays 0.
    if (values.rows() > 0) {
      peaks[static_cast<std::size_t>(column)] = values.col(column).cwiseAbs().maxCoeff();
    }
  }
  return peaks;
}

std::vector<double> AbsoluteDifference(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  const Eigen::VectorXd difference = (a - b).cwiseAbs();
  return std::vector<double>(difference.data(), difference.data() + difference.size());
}

// Attempt durations and their outcome strings are pushed in pairs, so the two lists stay
// index-aligned.
void RecordOutcome(SwitchSearch& search, std::uint64_t duration, const std::string& outcome) {
  search.attempted_duration_samples.push_back(duration);
  search.attempt_outcomes.push_back(outcome);
}

}  // namespace

// Picks one reason for a modal result that failed native checks: terminal residual first, then
// continuous jerk, else joint limits.
std::optional<std::string> ModalRejectionReason(
    const ResampledExplicitModalSwitchOptimizationResult& result) {
  if (result.NativeConstraintsSatisfied()) {
    return std::nullopt;
  }
  if (result.max_terminal_residual_bound_violation_rad > kModalAcceptanceTolerance) {
    return kTerminalResidualRejection;
  }
  const auto& margins = result.continuous_jerk_limit_margin_rad_per_s3;
  // Any axis margin more negative than the tolerance fails the jerk certificate.
  if (margins.has_value() && !margins->empty() &&
      *std::min_element(margins->begin(), margins->end()) < -kModalAcceptanceTolerance) {
    return "continuous jerk Bernstein certificate was exceeded on the coarse solution";
  }
  // Reached when the native check fails for neither reason above, and reported as a joint-limit
  // violation.
  return "joint limits were exceeded on the native reconstruction";
}

void JudgeProducedSwitch(std::optional<double> raw_command_duration_s,
                         std::optional<double> max_extra_duration_fraction, double output_duration_s,
                         ResidualSwitchCandidateDiagnostics& diagnostics) {
  // Any reason already set, such as a modal rejection, is kept by the jerk test.
  auto& reason = diagnostics.smoothness_rejection_reason;
  const auto& jerk_margins = diagnostics.jerk_limit_margin_rad_s3;
  // A negative jerk margin beyond tolerance means the sampled jerk left its box.
  if (jerk_margins.has_value() && !jerk_margins->empty() && !reason.has_value() &&
      *std::min_element(jerk_margins->begin(), jerk_margins->end()) < -kJerkThresholdTolerance) {
    reason = "jerk threshold was exceeded";
  }
  // Without a raw duration there is no extra-duration test and no fraction is recorded.
  if (!raw_command_duration_s.has_value()) {
    return;
  }
  // Not "<= 0": a NaN duration would make every fraction NaN and pass the
  // extra-duration test unnoticed.
  RequireArgument(*raw_command_duration_s > 0.0, "raw_command_duration_s must be positive");
  // Example: raw 2.0 s and output 2.3 s give 0.15, which fails a maximum of 0.1.
  const double fraction = (output_duration_s - *raw_command_duration_s) / *raw_command_duration_s;
  diagnostics.extra_duration_fraction = fraction;
  if (max_extra_duration_fraction.has_value() &&
      fraction > *max_extra_duration_fraction + kExtraDurationTolerance) {
    // The extra-duration rejection replaces any earlier reason.
    reason = kExtraDurationRejection;
  }
}

// Builds the modal request EvaluateCandidate would solve for this duration, without solving it.
ExplicitModalSwitchRequest CandidateModalSwitchRequest(const ResidualSwitchRequest& request,
                                                       double shaping_weight, double sample_time_s,
                                                       std::uint64_t duration_samples) {
  const SwitchWindow window = MakeSwitchWindow(request, shaping_weight, duration_samples);
  return ModalSwitchRequestFor(request, shaping_weight, sample_time_s, window,
                               ReferenceTrajectory(window));
}

bool EvaluateCandidate(SwitchSearch& search, std::uint64_t duration) {
  const ResidualSwitchRequest& request = search.request;
  // A cached duration is answered without using budget, re-solving or recording another outcome.
  if (const auto cached = search.cache.find(duration); cached != search.cache.end()) {
    return cached->second.solution.has_value() &&
           !cached->second.diagnostics.smoothness_rejection_reason.has_value();
  }
  // Budget and bound failures are neither cached, counted as attempts nor recorded as outcomes.
  if (!search.WithinBudget()) {
    search.last_reason = "the constrained switch QP attempt budget was reached";
    return false;
  }
  const std::uint64_t attach = request.attach_index;
  // The window must fit before attach (duration <= attach + 1, so the start index cannot wrap) and
  // its start must lie in [earliest_start_index, latest_start_index].
  const bool inside_bounds = duration >= 1 && duration <= attach + 1 &&
                             attach - duration + 1 >= request.earliest_start_index &&
                             attach - duration + 1 <= request.latest_start_index;
  if (!inside_bounds) {
    search.last_reason = "the candidate switch duration was outside search bounds";
    return false;
  }
  // From here on the attempt counts against the budget.
  ++search.attempts;

  const JointTrajectory& raw = request.raw_trajectory;
  const JointTrajectory& shaped = request.shaped_trajectory;
  const std::uint64_t start = attach - duration + 1;
  // A branch that is not ready is recorded but not cached, so asking for this duration again tries
  // again and uses more budget.
  if (!detail::ShapedBranchIsReady(raw.time(static_cast<Eigen::Index>(attach)), request.advance_s,
                                   shaped.time(shaped.time.size() - 1))) {
    search.last_reason = "the aligned shaped branch was not ready";
    search.fallback_reasons.push_back("duration=" + std::to_string(duration) + ": " + search.last_reason);
    RecordOutcome(search, duration, search.last_reason);
    return false;
  }

  const SwitchWindow window = MakeSwitchWindow(request, search.shaping_weight, duration);
  const auto rows = static_cast<Eigen::Index>(duration);
  const JointTrajectory reference = ReferenceTrajectory(window);

  ResidualSwitchCandidateDiagnostics diagnostics;
  diagnostics.duration_samples = duration;
  diagnostics.switch_start_index = start;
  const bool modal_aware = request.modal_config.has_value();
  diagnostics.source = modal_aware ? ResidualSwitchCandidateSource::MODAL_AWARE
                                   : ResidualSwitchCandidateSource::COMMAND_SPACE;
  // Same default stop as ModalSwitchRequestFor, so the judged output matches the solved request.
  const std::uint64_t stop = request.output_stop_index.value_or(attach + 1);

  std::optional<JointTrajectory> switch_trajectory;
  // Any standard exception from reachability or either solver becomes a failed candidate instead
  // of ending the search.
  try {
    RequireReachable(search, window);
    if (modal_aware) {
      switch_trajectory = SolveModalAware(search, window, reference, diagnostics);
    } else {
      switch_trajectory = SolveCommandSpace(search, window, reference, diagnostics);
    }
  } catch (const std::exception& error) {
    search.last_reason = FirstLine(error.what());
    search.fallback_reasons.push_back(std::string(modal_aware ? "modal_aware" : "command_space") +
                                      " duration=" + std::to_string(duration) + ": " +
                                      search.last_reason);
    switch_trajectory.reset();
  }

  // Failed solves are cached with no solution, so a repeated duration returns false at once.
  if (!switch_trajectory.has_value()) {
    RecordOutcome(search, duration, search.last_reason);
    search.cache.emplace(duration, CandidateEntry{std::nullopt, std::move(diagnostics)});
    return false;
  }

  const JointTrajectory& switch_path = *switch_trajectory;
  diagnostics.native_sample_count = static_cast<std::uint64_t>(switch_path.positions.rows());
  // The full output splices the solved switch into raw and shaped commands; its span feeds the
  // extra-duration test.
  const JointTrajectory output = AssembleSwitchOutput(raw, shaped, window.start, switch_path, attach, stop,
                                                      request.advance_s, search.shaping_weight);
  const Eigen::Index switch_last = switch_path.positions.rows() - 1;
  diagnostics.peak_jerk_rad_s3 = ColumnPeaks(switch_path.jerks());
  // Jump between the switch's first acceleration and the raw acceleration it leaves from.
  diagnostics.switch_start_acceleration_jump_rad_s2 =
      AbsoluteDifference(RowOf(switch_path.accelerations(), 0), RowOf(window.raw_accelerations, 0));
  const auto after_attach = static_cast<Eigen::Index>(attach + 1);
  // The row after attach in the output is the acceleration that follows the switch; past the
  // output's end, the aligned end state is used instead.
  const Eigen::VectorXd following_acceleration =
      after_attach < output.positions.rows() ? RowOf(output.accelerations(), after_attach)
                                             : RowOf(window.aligned_accelerations, rows - 1);
  diagnostics.attach_acceleration_jump_rad_s2 =
      AbsoluteDifference(following_acceleration, RowOf(switch_path.accelerations(), switch_last));
  const util::timing::JointStateLimits& limits = request.state_limits;
  // Margins are measured on the native-rate switch only, not on the whole output.
  diagnostics.acceleration_limit_margin_rad_s2 = LimitMargins(switch_path.accelerations(), limits.qdd);
  diagnostics.velocity_limit_margin_rad_s = LimitMargins(switch_path.velocities(), limits.qd);
  diagnostics.position_limit_margin_rad = LimitMargins(switch_path.positions, limits.q);
  diagnostics.jerk_limit_margin_rad_s3 = LimitMargins(switch_path.jerks(), limits.qddd);

  // JudgeProducedSwitch is outside the try block, so a non-positive raw duration throws out of
  // EvaluateCandidate.
  JudgeProducedSwitch(request.raw_command_duration_s, request.max_extra_duration_fraction,
                      output.time(output.time.size() - 1) - output.time(0), diagnostics);
  const auto& reason = diagnostics.smoothness_rejection_reason;
  RecordOutcome(search, duration, reason.value_or("feasible"));
  const bool feasible = !reason.has_value();
  // Rejected solutions are cached too, so the search can still read their trajectory and
  // diagnostics.
  search.cache.emplace(duration,
                       CandidateEntry{ResidualSwitchSolution{window.start, std::move(*switch_trajectory)},
                                      std::move(diagnostics)});
  return feasible;
}

}  // namespace vantrel::control::shaper::detail
