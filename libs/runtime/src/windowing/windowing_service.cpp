/*
 * Turns a sampled joint command into fixed-length trajectory windows and builds the windowed
 * buffer that shapes them. MakeTrajectoryWindows validates the command and its optional
 * derivatives, times and weights, fills in the missing derivatives, and cuts every matrix at the
 * same sample boundaries. CreateWindowedBuffer resets the runtime if asked and clears the
 * diagnostics slot. It then builds the windows, rebuilds the whole-command states and derivatives,
 * optionally derives fixed modal parameters and an aligned-tail plan, and moves all of it into a
 * ShaperWindowBuffer. The buffer shares the slot that the Last* queries read.
 */
#include "vantrel/control/shaper/windowing_service.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "runtime_checks.hpp"
#include "sample_counts.hpp"
#include "vantrel/control/shaper/residual_alignment.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/control/window/validation.hpp"
#include "vantrel/native/received_matrix.hpp"
#include "vantrel/util/timing/resampling.hpp"
#include "windowing/residual_switch_diagnostics_slot.hpp"
#include "windowing/shaper_window_buffer.hpp"
#include "windowing/windowing_service_impl.hpp"

namespace vantrel::control::shaper {
namespace {

using runtime::checks::RequireArgument;
using util::timing::RowMajorMatrix;
using util::timing::SampleAlignedFirstDifference;

void RequireRowsCols(const RowMajorMatrix& matrix, Eigen::Index rows, Eigen::Index cols,
                     const char* message) {
  // Shape and finiteness are checked together, so a wrong size and a NaN give the same message.
  RequireArgument(matrix.rows() == rows && matrix.cols() == cols && matrix.allFinite(), message);
}

// Boundaries 0, step, 2 step, ... below n, then n; a one-sample last window
// joins the window before it. Steps beyond n (a saturated count) simply give
// one window.
std::vector<std::uint64_t> WindowBoundaries(std::uint64_t n, std::uint64_t step) {
  std::vector<std::uint64_t> boundaries;
  boundaries.reserve(static_cast<std::size_t>(n / step + 2));
  // For example, n = 10 and step = 3 give 0, 3, 6, 9 and then 10. The last window, 9..10, is one
  // sample, so 9 is removed, leaving 0, 3, 6, 10. Stepping by min(step, n - start) keeps start
  // from overflowing when step is near the type's maximum.
  for (std::uint64_t start = 0; start < n; start += std::min(step, n - start)) {
    boundaries.push_back(start);
  }
  boundaries.push_back(n);
  // At least three boundaries are needed, so a one-sample command stays as its own single window.
  if (boundaries.size() >= 3 && boundaries.back() - boundaries[boundaries.size() - 2] == 1) {
    boundaries.erase(boundaries.end() - 2);
  }
  return boundaries;
}

template <typename Matrix>
Matrix Rows(const Matrix& matrix, std::uint64_t start, std::uint64_t stop) {
  // The returned Matrix copies rows [start, stop), so each window owns its data.
  return matrix.middleRows(static_cast<Eigen::Index>(start), static_cast<Eigen::Index>(stop - start));
}

Eigen::VectorXd Entries(const Eigen::VectorXd& vector, std::uint64_t start, std::uint64_t stop) {
  return vector.segment(static_cast<Eigen::Index>(start), static_cast<Eigen::Index>(stop - start));
}

Eigen::VectorXd SampleTimes(Eigen::Index count, double sample_time_s) {
  Eigen::VectorXd time(count);
  for (Eigen::Index k = 0; k < count; ++k) {
    // Sample times start at zero, so the first row is at 0 s.
    time[k] = static_cast<double>(k) * sample_time_s;
  }
  return time;
}

}  // namespace

WindowingService::WindowingService(ShaperWindowRuntime& runtime,
                                   TaskSpaceWindowRuntime* task_space_runtime)
    : impl_(std::make_unique<Impl>(runtime, task_space_runtime)) {
  // The checks run after impl_ is built; a throw here frees it through the unique_ptr. The period
  // must be finite and positive, and the joint count nonzero.
  const double first = runtime.SampleTimeS();
  const bool finite = std::isfinite(first);
  const bool positive = finite && runtime.SampleTimeS() > 0.0;
  RequireArgument(positive && runtime.JointCount() != 0,
                  "window runtime sample period and joint count must be positive.");
}

WindowingService::~WindowingService() = default;
// A moved-from service holds a null impl_ and must not be used afterwards.
WindowingService::WindowingService(WindowingService&& other) noexcept = default;
WindowingService& WindowingService::operator=(WindowingService&& other) noexcept = default;

std::vector<window::TrajectoryWindow> WindowingService::MakeTrajectoryWindows(
    const RowMajorMatrix& command, const std::optional<RowMajorMatrix>& command_velocity,
    const std::optional<RowMajorMatrix>& command_acceleration,
    const std::optional<Eigen::VectorXd>& time,
    const std::optional<Eigen::VectorXd>& weight_profile, double window_s) {
  ShaperWindowRuntime& runtime = impl_->runtime;
  RequireArgument(std::isfinite(window_s) && window_s > 0.0, "window_s must be finite and positive.");
  // The column count must equal the runtime's joint count before any other input is looked at.
  const bool shape_fits = static_cast<std::uint64_t>(command.cols()) == runtime.JointCount();
  if (!shape_fits || !command.allFinite()) {
    throw native::InvalidArgumentError(
        "command must be finite and shaped [N, num_joints]; received " +
        native::ReceivedMatrixText(command, "command", shape_fits,
                                   " for num_joints " + std::to_string(runtime.JointCount())) +
            ".",
        std::nullopt);
  }
  const Eigen::Index n = command.rows();
  // An empty command returns before GenerateStates is called.
  if (n == 0) {
    return {};
  }

  const RowMajorMatrix states = runtime.GenerateStates(command);
  RequireArgument(states.rows() == n && states.allFinite(),
                  "generated states must be finite with one row per sample.");
  // A missing velocity is the first difference of the command. A missing acceleration is the first
  // difference of the velocity, whichever velocity was used.
  const RowMajorMatrix velocity =
      command_velocity ? *command_velocity : SampleAlignedFirstDifference(command, runtime.SampleTimeS());
  RequireRowsCols(velocity, n, command.cols(), "command velocity shape mismatch.");
  const RowMajorMatrix acceleration = command_acceleration
                                          ? *command_acceleration
                                          : SampleAlignedFirstDifference(velocity, runtime.SampleTimeS());
  RequireRowsCols(acceleration, n, command.cols(), "command acceleration shape mismatch.");
  const Eigen::VectorXd times = time ? *time : SampleTimes(n, runtime.SampleTimeS());
  RequireArgument(times.size() == n && times.allFinite(), "time length mismatch.");
  // Equal instants are rejected as well as decreasing ones.
  for (Eigen::Index k = 1; k < n; ++k) {
    RequireArgument(times[k] > times[k - 1], "time must be strictly increasing.");
  }
  if (weight_profile) {
    bool valid = weight_profile->size() == n;
    for (Eigen::Index k = 0; valid && k < n; ++k) {
      // Written so that NaN fails too.
      valid = (*weight_profile)[k] >= 0.0 && (*weight_profile)[k] <= 1.0;
    }
    RequireArgument(valid, "weight profile must be finite, aligned, and in [0, 1].");
  }

  // This is window_s in samples. For example, 0.1 s at a 0.004 s period gives 25 samples per
  // window.
  const std::uint64_t step =
      detail::RoundedSampleCountAtLeastOne(window_s / runtime.SampleTimeS());
  const std::vector<std::uint64_t> boundaries =
      WindowBoundaries(static_cast<std::uint64_t>(n), step);
  std::vector<window::TrajectoryWindow> windows;
  // Because n > 0, there are at least two boundaries and so at least one window.
  windows.reserve(boundaries.size() - 1);
  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    const std::uint64_t start = boundaries[i];
    const std::uint64_t stop = boundaries[i + 1];
    window::TrajectoryWindow window;
    window.command = Rows(command, start, stop);
    window.states = Rows(states, start, stop);
    window.command_velocity = Rows(velocity, start, stop);
    window.command_acceleration = Rows(acceleration, start, stop);
    window.time = Entries(times, start, stop);
    window.start_index = start;
    window.stop_index = stop;
    if (weight_profile) {
      window.vibration_shaping_weight_profile = Entries(*weight_profile, start, stop);
    }
    // Every window is marked for shaping and validated before it is stored.
    window.should_shape = true;
    window::ValidateTrajectoryWindow(window);
    windows.push_back(std::move(window));
  }
  return windows;
}

std::unique_ptr<window::TrajectoryWindowHandle> WindowingService::CreateWindowedBuffer(
    const ShaperWindowRequest& request) {
  ShaperWindowRuntime& runtime = impl_->runtime;
  RequireArgument(std::isfinite(request.window_s) && request.window_s > 0.0,
                  "window_s must be finite and positive.");
  ValidateVibrationShapingWeight(request.vibration_shaping_weight);
  RequireArgument(std::isfinite(request.residual_transition_margin_s) &&
                      request.residual_transition_margin_s >= 0.0,
                  "residual_transition_margin_s must be finite and nonnegative.");
  // The reset comes before windowing, so GenerateStates runs on the reset runtime.
  if (request.reset_on_start) {
    runtime.Reset();
  }
  // Clearing the shared slot makes the Last* queries describe only this buffer, not an earlier
  // one.
  impl_->diagnostics->Clear();

  std::vector<window::TrajectoryWindow> windows =
      MakeTrajectoryWindows(request.command, request.command_dot, request.command_ddot,
                            request.time_vector, request.vibration_shaping_weight_profile,
                            request.window_s);

  RowMajorMatrix states;
  RowMajorMatrix velocity;
  RowMajorMatrix acceleration;
  if (!windows.empty()) {
    const Eigen::Index state_columns = windows.front().states.cols();
    // The whole-command states are reassembled from the windows' rows. With no windows, states and
    // the derivatives stay empty.
    states.resize(request.command.rows(), state_columns);
    for (const window::TrajectoryWindow& window : windows) {
      RequireArgument(window.states.cols() == state_columns,
                      "window branch matrices must have one column count.");
      states.middleRows(static_cast<Eigen::Index>(window.start_index), window.states.rows()) =
          window.states;
    }
    // The derivatives are derived exactly as in MakeTrajectoryWindows, so the whole-command values
    // match the per-window slices.
    velocity = request.command_dot
                   ? *request.command_dot
                   : SampleAlignedFirstDifference(request.command, runtime.SampleTimeS());
    acceleration = request.command_ddot
                       ? *request.command_ddot
                       : SampleAlignedFirstDifference(velocity, runtime.SampleTimeS());
  }
  // The path values are computed even for an empty command, from the empty matrices.
  const RowMajorMatrix path_velocities = runtime.ResidualPathValues(velocity);
  const RowMajorMatrix path_accelerations = runtime.ResidualPathValues(acceleration);

  ShaperWindowRuntime::MatricesByAxis fixed_modal_params;
  // Fixed modal parameters are derived once, over the whole command, and only for the FIXED
  // strategy.
  if (!windows.empty() && request.modal_inference_strategy == ModalInferenceStrategy::FIXED) {
    fixed_modal_params =
        runtime.FixedModalParamsByAxis(states, path_velocities, path_accelerations);
  }

  std::optional<ResidualAlignmentPlan> plan;
  // An aligned-tail plan is attempted only without a per-sample weight profile and with a positive
  // scalar weight.
  if (!windows.empty() && request.residual_shaping_strategy == ResidualShapingStrategy::ALIGNED_TAIL &&
      !request.vibration_shaping_weight_profile && request.vibration_shaping_weight > 0.0) {
    const auto path_columns = static_cast<std::uint64_t>(path_velocities.cols());
    const ResidualAlignmentOrchestrator orchestrator(
        runtime.SampleTimeS(), path_columns, path_columns, ResidualPathScope::ALL_JOINTS,
        runtime.RequireZeroAccelerationRegion());
    const std::optional<ResidualAlignmentTarget> target =
        orchestrator.DetectTarget(path_velocities, path_accelerations,
                                  request.residual_transition_margin_s,
                                  request.residual_switch_limits, true);
    if (target) {
      const Eigen::Index n = request.command.rows();
      plan.emplace();
      plan->raw_positions_rad = request.command;
      plan->raw_velocities_rad_s = velocity;
      plan->raw_accelerations_rad_s2 = acceleration;
      // The plan runs on the sample grid; the windows carry the caller's
      // instants, which only label the rows the buffer emits.
      plan->time_s = SampleTimes(n, runtime.SampleTimeS());
      plan->raw_path_rad = JointPathCoordinate(runtime.ResidualPathValues(request.command));
      // The plan's weight profile spans all n samples and is shaped by the target and
      // transition-start indices.
      plan->weight_profile =
          orchestrator.WeightProfile(static_cast<std::uint64_t>(n), target->target_index,
                                     target->transition_start_index,
                                     request.vibration_shaping_weight);
      plan->transition_start_index = target->transition_start_index;
      plan->target_index = target->target_index;
      plan->switch_earliest_start_index = target->switch_earliest_start_index;
      plan->shaping_weight = request.vibration_shaping_weight;
      plan->residual_switch_limits = request.residual_switch_limits;
      plan->modal_params_by_axis = runtime.AlignmentModalParamsByAxis(
          states, path_velocities, path_accelerations, target->target_index,
          request.modal_inference_strategy, fixed_modal_params);
      // Under FIXED, the alignment's modal parameters replace the earlier ones, so the buffer and
      // the plan use the same parameters.
      if (request.modal_inference_strategy == ModalInferenceStrategy::FIXED) {
        fixed_modal_params = plan->modal_params_by_axis;
      }
    }
  }
  if (request.residual_shaping_strategy == ResidualShapingStrategy::ALIGNED_TAIL && !plan) {
    // Asked for, but nothing to align (or a weight that keeps the tail out):
    // the buffer shapes its windows plainly.
    impl_->diagnostics->StoreOutcome(AlignedTailOutcome::PLAIN_SHAPING);
  }

  const double sample_time_s = runtime.SampleTimeS();
  detail::ShaperWindowBufferSetup setup;
  setup.windows = std::move(windows);
  setup.request = request;
  setup.fixed_modal_params = std::move(fixed_modal_params);
  setup.alignment_plan = std::move(plan);
  setup.diagnostics = impl_->diagnostics;
  // This is the same sample count per window as the step MakeTrajectoryWindows used.
  setup.window_samples = detail::RoundedSampleCountAtLeastOne(request.window_s / sample_time_s);
  setup.sample_time_s = sample_time_s;
  // The buffer takes the setup by move and works with the service's runtime, which the service
  // does not own.
  return std::make_unique<detail::ShaperWindowBuffer>(runtime, std::move(setup));
}

std::unique_ptr<window::ShaperWindowProducer> WindowingService::CreateWindowProducer(
    const ShaperWindowRequest& request) {
  // The producer's constructor owns the handle from the call on, so a failing
  // constructor destroys the buffer.
  return std::make_unique<window::ShaperWindowProducer>(CreateWindowedBuffer(request));
}

std::optional<ResidualSwitchSearchDiagnostics> WindowingService::LastResidualSwitchDiagnostics()
    const {
  // Returns whatever the most recently created buffer stored in the shared slot.
  return impl_->diagnostics->Load();
}

std::optional<AlignedTailOutcome> WindowingService::LastAlignedTailOutcome() const {
  return impl_->diagnostics->LoadOutcome();
}

}  // namespace vantrel::control::shaper
