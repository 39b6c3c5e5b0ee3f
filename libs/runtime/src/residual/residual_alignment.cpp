/*
 * Finds where a decelerating joint path should hand over to its shaped command, and builds the
 * per-sample weight that fades shaping in before that point. DetectTarget reduces each row to a
 * speed and a tangential acceleration, asks DecelerationOnset for the sample before the last
 * deceleration starts, then shifts that index by the optional window and search margins. It then
 * looks back for a transition start, optionally requiring a row with no acceleration.
 * MakeWindowPlan copies the raw trajectory into a plan and attaches a WeightProfile ramp that runs
 * from that transition start to the target. Every method reads its configuration from the pimpl
 * Impl built once in the constructor.
 */
#include "vantrel/control/shaper/residual_alignment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "runtime_checks.hpp"
#include "sample_counts.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/util/smootherstep.hpp"

namespace vantrel::control::shaper {
namespace {

using runtime::checks::RequireArgument;
using util::timing::RowMajorMatrix;

// Speeds, accelerations and jerks at or below this are treated as zero.
constexpr double kMotionTolerance = 1e-9;
// A path acceleration within this of zero counts as calm for a transition
// start.
constexpr double kCalmAccelerationTolerance = 1e-6;
// The jerk onset walks back over samples with at least this fraction of the
// peak jerk.
constexpr double kJerkOnsetFraction = 0.05;

// Shared check for the switch-limit durations; a NaN fails the isfinite test and an infinity fails
// it too.
void RequireFiniteNonnegativeLimit(double value, const char* name) {
  RequireArgument(std::isfinite(value) && value >= 0.0,
                  std::string(name) + " must be finite and nonnegative", name);
}

// The onset of the last deceleration of a path with speeds `speed` and
// tangential accelerations `tangential`; absent when the path never moves or
// never decelerates.
std::optional<std::size_t> DecelerationOnset(const std::vector<double>& speed,
                                             const std::vector<double>& tangential) {
  // First find the last moving sample, scanning from the end; trailing standstill rows are
  // ignored.
  std::optional<std::size_t> end_of_motion;
  for (std::size_t k = speed.size(); k-- > 0;) {
    if (speed[k] > kMotionTolerance) {
      end_of_motion = k;
      break;
    }
  }
  // An all-still path has no deceleration to align to.
  if (!end_of_motion) {
    return std::nullopt;
  }
  std::optional<std::size_t> last_deceleration;
  // Search for the last decelerating sample at or before the end of motion; the `+ 1` lets the
  // reverse loop include end_of_motion itself.
  for (std::size_t k = *end_of_motion + 1; k-- > 0;) {
    if (tangential[k] < -kMotionTolerance) {
      last_deceleration = k;
      break;
    }
  }
  if (!last_deceleration) {
    return std::nullopt;
  }
  // The deceleration run is the maximal block of negative tangential samples ending at run_end.
  const std::size_t run_end = *last_deceleration;
  std::size_t run_start = run_end;
  while (run_start > 0 && tangential[run_start - 1] < -kMotionTolerance) {
    --run_start;
  }

  // Peak is the largest braking magnitude inside the run; it is positive because run_end itself is
  // decelerating.
  double peak = 0.0;
  for (std::size_t k = run_start; k <= run_end; ++k) {
    peak = std::max(peak, -tangential[k]);
  }
  std::size_t onset = run_start;
  // Stops at the first sample reaching the peak within tolerance; the loop always ends inside the
  // run because the peak is attained there.
  while (-tangential[onset] < peak - kMotionTolerance) {
    ++onset;
  }

  // Walk back from the steepest change of deceleration before the peak to
  // where the jerk first became noticeable.
  auto jerk = [&tangential](std::size_t i) {
    // Jerk here is the unscaled per-sample change of tangential acceleration; index 0 has no
    // predecessor and counts as zero.
    return i == 0 ? 0.0 : std::abs(tangential[i] - tangential[i - 1]);
  };
  // Example: tangential = [0, 0, -1, -2, -3, -3, -1, 0] with motion to the end gives run 2..6,
  // peak 3, onset 4; the jerks at 2..4 are all 1, so p = 2, jerk(1) = 0 stops the walk, and onset
  // becomes 1, the last calm sample.
  const std::size_t first = std::max<std::size_t>(run_start, 1);
  if (first <= onset) {
    double peak_jerk = 0.0;
    for (std::size_t i = first; i <= onset; ++i) {
      peak_jerk = std::max(peak_jerk, jerk(i));
    }
    // A run that reaches its peak without any change in acceleration has no jerk front, so the run
    // start itself is used.
    if (peak_jerk <= kMotionTolerance) {
      onset = run_start;
    } else {
      // p is the earliest sample in [first, onset] whose jerk reaches the peak jerk.
      std::size_t p = first;
      while (jerk(p) < peak_jerk - kMotionTolerance) {
        ++p;
      }
      // The floor keeps the threshold positive, so jerk(0) = 0 always stops the walk back at p =
      // 1.
      const double noticeable = std::max(kJerkOnsetFraction * peak_jerk, kMotionTolerance);
      // This walk may leave the deceleration run and pass into the samples before it while their
      // jerk stays noticeable.
      while (p >= 1 && jerk(p - 1) >= noticeable) {
        --p;
      }
      // The onset reported is the sample just before the first noticeable jerk; p is at least 1
      // here.
      onset = std::max<std::size_t>(p, 1) - 1;
    }
  }
  return onset;
}

}  // namespace

// Immutable configuration shared by every method; a moved-from orchestrator has no Impl.
struct ResidualAlignmentOrchestrator::Impl {
  // Seconds per sample; validated finite and positive, so SamplesCovering never divides by zero.
  double sample_time_s;
  std::uint64_t num_axes;
  std::uint64_t num_joints;
  // Chooses whether path values keep every joint or only the first num_axes columns.
  ResidualPathScope residual_path_scope;
  // When set, a transition may only start on a row whose accelerations are all within
  // kCalmAccelerationTolerance of zero.
  bool require_zero_acceleration_region;

  // Whole samples covering `duration_s`, saturating for durations no
  // trajectory can hold.
  std::uint64_t SamplesCovering(double duration_s) const {
    // Example: 0.025 s at 0.01 s per sample is 2.5, which rounds up to 3 samples.
    return detail::CeilSampleCount(duration_s / sample_time_s);
  }
};

// Impl is built before validation; if a check throws, the unique_ptr frees it.
ResidualAlignmentOrchestrator::ResidualAlignmentOrchestrator(double sample_time_s,
                                                             std::uint64_t num_axes,
                                                             std::uint64_t num_joints,
                                                             ResidualPathScope residual_path_scope,
                                                             bool require_zero_acceleration_region)
    : impl_(std::make_unique<Impl>(Impl{sample_time_s, num_axes, num_joints, residual_path_scope,
                                        require_zero_acceleration_region})) {
  RequireArgument(std::isfinite(sample_time_s) && sample_time_s > 0.0,
                  "sample_time_s must be finite and positive", "sample_time_s");
  // num_axes counts the leading shaped columns of a num_joints-wide matrix, so it can be neither
  // zero nor wider than the matrix.
  RequireArgument(num_axes > 0 && num_axes <= num_joints,
                  "joint counts must satisfy 0 < num_axes <= num_joints");
  RequireArgument(IsResidualPathScope(residual_path_scope),
                  "residual_path_scope must be SHAPED_AXES or ALL_JOINTS", "residual_path_scope");
}

ResidualAlignmentOrchestrator::~ResidualAlignmentOrchestrator() = default;
ResidualAlignmentOrchestrator::ResidualAlignmentOrchestrator(
    ResidualAlignmentOrchestrator&& other) noexcept = default;
ResidualAlignmentOrchestrator& ResidualAlignmentOrchestrator::operator=(
    ResidualAlignmentOrchestrator&& other) noexcept = default;

namespace {

// Every method goes through this before touching impl_, which the defaulted move leaves null in
// the source object.
template <typename Impl>
const Impl& State(const std::unique_ptr<Impl>& impl) {
  return runtime::checks::LiveState(impl, "ResidualAlignmentOrchestrator");
}

}  // namespace

RowMajorMatrix ResidualAlignmentOrchestrator::PathValues(const RowMajorMatrix& values) const {
  const Impl& state = State(impl_);
  // Input must be full joint width in both scopes; only the output width depends on the scope.
  RequireArgument(static_cast<std::uint64_t>(values.cols()) == state.num_joints,
                  "residual path values must be (N, num_joints)");
  if (state.residual_path_scope == ResidualPathScope::ALL_JOINTS) {
    return values;
  }
  // SHAPED_AXES keeps the leading num_axes columns.
  return values.leftCols(static_cast<Eigen::Index>(state.num_axes));
}

Eigen::VectorXd ResidualAlignmentOrchestrator::WeightProfile(std::uint64_t sample_count,
                                                             std::uint64_t target_index,
                                                             std::uint64_t transition_start_index,
                                                             double shaping_weight) const {
  static_cast<void>(State(impl_));
  const double weight = ValidateVibrationShapingWeight(shaping_weight);
  // Requires transition_start <= target < sample_count, so the ramp and the tail both lie inside
  // the vector.
  RequireArgument(target_index < sample_count && transition_start_index <= target_index,
                  "residual weight profile indexes are invalid");
  // A count no vector can hold fails as an allocation would, instead of
  // wrapping to a negative size.
  if (sample_count > static_cast<std::uint64_t>(std::numeric_limits<Eigen::Index>::max()) /
                         sizeof(double)) {
    throw std::bad_alloc();
  }
  // Samples before the transition start keep weight zero.
  Eigen::VectorXd profile = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(sample_count));
  // Example: start 2, target 6 gives ramp 4, so entries 2..6 take progress 0, 0.25, 0.5, 0.75, 1
  // through the smootherstep.
  const std::uint64_t ramp = target_index - transition_start_index;
  for (std::uint64_t j = 0; j <= ramp; ++j) {
    // A zero-length ramp puts the full weight straight at the target.
    const double progress =
        ramp == 0 ? 1.0 : static_cast<double>(j) / static_cast<double>(ramp);
    profile(static_cast<Eigen::Index>(transition_start_index + j)) =
        weight * util::Smootherstep(progress);
  }
  // From the target to the last sample the weight holds at its full value; this rewrites the
  // target entry with that same value.
  profile.tail(static_cast<Eigen::Index>(sample_count - target_index)).setConstant(weight);
  return profile;
}

// Returns the switch target and the transition start, or nothing when the path never decelerates
// or no acceptable start exists.
std::optional<ResidualAlignmentTarget> ResidualAlignmentOrchestrator::DetectTarget(
    const RowMajorMatrix& path_velocities_rad_s, const RowMajorMatrix& path_accelerations_rad_s2,
    double residual_transition_margin_s,
    const std::optional<ResidualSwitchLimits>& residual_switch_limits,
    bool apply_window_target_margin) const {
  const Impl& state = State(impl_);
  RequireArgument(std::isfinite(residual_transition_margin_s) && residual_transition_margin_s >= 0.0,
                  "residual_transition_margin_s must be finite and nonnegative");
  const RowMajorMatrix& velocities = path_velocities_rad_s;
  const RowMajorMatrix& accelerations = path_accelerations_rad_s2;
  // Any number of columns is accepted here; the caller picks them, for instance through
  // PathValues.
  RequireArgument(velocities.rows() == accelerations.rows() &&
                      velocities.cols() == accelerations.cols(),
                  "path velocities and accelerations must have matching shapes");
  runtime::checks::RequireFinite(velocities, "path_velocities_rad_s");
  runtime::checks::RequireFinite(accelerations, "path_accelerations_rad_s2");
  // With no rows there is no motion to analyse.
  const auto rows = static_cast<std::size_t>(velocities.rows());
  if (rows == 0) {
    return std::nullopt;
  }

  // Speed is the Euclidean norm of the joint-velocity row. Tangential is acceleration projected on
  // the direction of motion, which is negative while the path slows.
  std::vector<double> speed(rows);
  std::vector<double> tangential(rows);
  for (std::size_t k = 0; k < rows; ++k) {
    const auto row = static_cast<Eigen::Index>(k);
    speed[k] = velocities.row(row).norm();
    // At standstill the direction is undefined, so the tangential acceleration counts as zero.
    tangential[k] = speed[k] > kMotionTolerance
                        ? velocities.row(row).dot(accelerations.row(row)) / speed[k]
                        : 0.0;
  }
  const std::optional<std::size_t> onset = DecelerationOnset(speed, tangential);
  if (!onset) {
    return std::nullopt;
  }

  ResidualAlignmentTarget target;
  target.target_index = *onset;
  // The window margin and search limit apply only when limits are supplied and the caller asks for
  // the margin. Otherwise the target is the raw onset and switch_earliest_start_index keeps its
  // default.
  if (residual_switch_limits.has_value() && apply_window_target_margin) {
    const ResidualSwitchLimits& limits = *residual_switch_limits;
    RequireFiniteNonnegativeLimit(limits.window_target_margin_s, "window_target_margin_s");
    if (limits.max_search_s.has_value()) {
      RequireFiniteNonnegativeLimit(*limits.max_search_s, "max_search_s");
    }
    RequireArgument(IsResidualSwitchSearchPolicy(limits.search_policy),
                    "search_policy must be FIRST_FEASIBLE, SHORTEST_FEASIBLE or RESIDUAL_OPTIMAL",
                    "search_policy");
    // Limits are validated only on this path, so invalid limits go unnoticed when the margin is
    // not applied.
    const std::uint64_t margin_samples = state.SamplesCovering(limits.window_target_margin_s);
    // Moves the target earlier by the margin; when the onset does not exceed it, the target
    // becomes 1 rather than 0 or a negative index.
    target.target_index = *onset > margin_samples ? *onset - margin_samples : 1;
    if (limits.max_search_s.has_value()) {
      const std::uint64_t search_samples = state.SamplesCovering(*limits.max_search_s);
      // The switch may start no earlier than max_search_s before the target, floored at sample 0.
      target.switch_earliest_start_index =
          target.target_index > search_samples ? target.target_index - search_samples : 0;
    }
  }

  // Transition length in whole samples, rounded up.
  const std::uint64_t transition_samples = state.SamplesCovering(residual_transition_margin_s);
  // The ramp would need to start before sample 0: with a calm start required this is a failure,
  // otherwise the ramp is shortened to start at 0.
  if (transition_samples > target.target_index) {
    if (state.require_zero_acceleration_region) {
      return std::nullopt;
    }
    target.transition_start_index = 0;
    return target;
  }
  const std::uint64_t nominal_start = target.target_index - transition_samples;
  // target_index can exceed the last row, for example 1 on a one-row path, so the nominal start is
  // checked before any row is read.
  RequireArgument(nominal_start < static_cast<std::uint64_t>(accelerations.rows()),
                  "nominal_start_index must be inside path accelerations");
  // A zero-column matrix has no acceleration to test, so the nominal start is accepted as is.
  if (!state.require_zero_acceleration_region || accelerations.cols() == 0) {
    target.transition_start_index = nominal_start;
    return target;
  }
  // Scans from nominal_start back to row 0; the first calm row found is used, which can lengthen
  // the ramp but never shorten it.
  for (std::uint64_t candidate = nominal_start + 1; candidate-- > 0;) {
    const auto row = static_cast<Eigen::Index>(candidate);
    if (accelerations.row(row).cwiseAbs().maxCoeff() <= kCalmAccelerationTolerance) {
      target.transition_start_index = candidate;
      return target;
    }
  }
  return std::nullopt;
}

// The plan owns copies of the raw samples and takes the per-axis modal parameters by move.
ResidualAlignmentPlan ResidualAlignmentOrchestrator::MakeWindowPlan(
    const util::timing::JointTrajectory& raw_trajectory, const ResidualAlignmentTarget& target,
    double shaping_weight, const std::optional<ResidualSwitchLimits>& residual_switch_limits,
    std::vector<RowMajorMatrix> modal_params_by_axis) const {
  const Impl& state = State(impl_);
  const double weight = ValidateVibrationShapingWeight(shaping_weight);
  // The weight is validated before the shapes, so an invalid weight is reported first.
  RequireArgument(static_cast<std::uint64_t>(raw_trajectory.positions.cols()) == state.num_joints,
                  "raw trajectory joint count does not match the orchestrator");
  ResidualAlignmentPlan plan;
  plan.raw_positions_rad = raw_trajectory.positions;
  plan.raw_velocities_rad_s = raw_trajectory.velocities();
  plan.raw_accelerations_rad_s2 = raw_trajectory.accelerations();
  plan.time_s = raw_trajectory.time;
  // The raw path coordinate uses the same column scope as PathValues.
  plan.raw_path_rad = JointPathCoordinate(PathValues(plan.raw_positions_rad));
  // Profile length is the raw row count, so WeightProfile rejects a target at or past the last
  // row.
  plan.weight_profile = WeightProfile(static_cast<std::uint64_t>(plan.raw_positions_rad.rows()),
                                      target.target_index, target.transition_start_index, weight);
  plan.transition_start_index = target.transition_start_index;
  plan.target_index = target.target_index;
  plan.shaping_weight = weight;
  plan.residual_switch_limits = residual_switch_limits;
  plan.switch_earliest_start_index = target.switch_earliest_start_index;
  plan.modal_params_by_axis = std::move(modal_params_by_axis);
  return plan;
}

}  // namespace vantrel::control::shaper
