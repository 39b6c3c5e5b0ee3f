/*
 * Builds task-space window handles for the windowing service. CreateTaskSpaceWindowedBufferImpl
 * checks the request: command shape, seed length, time vector, weight and weight profile. It then
 * optionally resets the runtime and has the task-space runtime process the whole trajectory, using
 * a caller's IK solver when one is given. It cuts the result into windows of window_s worth of
 * samples. The windows go into a TaskSpaceWindowBuffer, which only moves finished windows from its
 * pending queue to its ready queue; up to prefill_windows of them are moved before the handle is
 * returned.
 */
#include <cmath>
#include <algorithm>
#include <deque>
#include <utility>

#include "runtime_checks.hpp"
#include "sample_counts.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/control/shaper/windowing_service.hpp"
#include "vantrel/control/window/validation.hpp"
#include "vantrel/native/received_matrix.hpp"
#include "windowing/windowing_service_impl.hpp"

namespace vantrel::control::shaper {
namespace {

using runtime::checks::RequireArgument;
using window::TaskSpaceShapedTrajectory;
using window::TaskSpaceShapedWindow;

// Windows of a task-space trajectory computed in full before the handle
// exists: the slots only move windows between the queues, never compute.
class TaskSpaceWindowBuffer final : public window::TaskSpaceWindowHandle {
 public:
  explicit TaskSpaceWindowBuffer(std::deque<TaskSpaceShapedWindow> windows)
      : pending_windows_(std::move(windows)) {}

  // Prefill is FillAvailable with a definite limit.
  std::uint64_t Prefill(std::uint64_t count) override { return FillAvailable(count); }

  // An empty max_windows moves every pending window. The return value is the number moved, and a
  // closed buffer moves none.
  std::uint64_t FillAvailable(std::optional<std::uint64_t> max_windows) override {
    if (closed_) {
      return 0;
    }
    std::uint64_t moved = 0;
    while (!pending_windows_.empty() && (!max_windows || moved < *max_windows)) {
      ready_windows_.push_back(std::move(pending_windows_.front()));
      pending_windows_.pop_front();
      ++moved;
    }
    return moved;
  }

// GCC takes the storage of an empty optional matrix (the orientations of a
// position-only window) for uninitialised when the window is moved out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::optional<TaskSpaceShapedWindow> PopWindow() override {
    if (closed_ || ready_windows_.empty()) {
      return std::nullopt;
    }
    std::optional<TaskSpaceShapedWindow> window(std::move(ready_windows_.front()));
    ready_windows_.pop_front();
    return window;
  }
#pragma GCC diagnostic pop

  // A closed buffer reports nothing more; otherwise a window still pending counts as well as a
  // ready one.
  bool HasNext() override {
    return !closed_ && (!ready_windows_.empty() || !pending_windows_.empty());
  }

  // Nothing reopens the buffer; every later call returns nothing.
  void Close() override {
    closed_ = true;
    pending_windows_.clear();
    ready_windows_.clear();
  }

 private:
  std::deque<TaskSpaceShapedWindow> pending_windows_;
  std::deque<TaskSpaceShapedWindow> ready_windows_;
  bool closed_ = false;
};

// Rows [start, stop), half-open.
window::RowMajorMatrix Rows(const window::RowMajorMatrix& matrix, Eigen::Index start,
                            Eigen::Index stop) {
  return matrix.middleRows(start, stop - start);
}

// Copies rows [start, stop) from every matrix. Orientations are copied only when the trajectory
// has them, so a position-only window keeps an empty optional.
TaskSpaceShapedWindow CutWindow(const TaskSpaceShapedTrajectory& trajectory, Eigen::Index start,
                                Eigen::Index stop) {
  TaskSpaceShapedWindow window;
  TaskSpaceShapedTrajectory& rows = window.trajectory;
  rows.positions = Rows(trajectory.positions, start, stop);
  if (trajectory.orientations) {
    rows.orientations = Rows(*trajectory.orientations, start, stop);
  }
  rows.velocities = Rows(trajectory.velocities, start, stop);
  rows.accelerations = Rows(trajectory.accelerations, start, stop);
  rows.joint_positions = Rows(trajectory.joint_positions, start, stop);
  rows.joint_velocities = Rows(trajectory.joint_velocities, start, stop);
  rows.joint_accelerations = Rows(trajectory.joint_accelerations, start, stop);
  rows.time = trajectory.time.segment(start, stop - start);
  // Indices are sample positions in the whole trajectory, not within the window.
  window.start_index = static_cast<std::uint64_t>(start);
  window.stop_index = static_cast<std::uint64_t>(stop);
  window.is_tail = false;
  // Everything was computed before the first window existed.
  window.compute_time_s = 0.0;
  return window;
}

// An empty vector passes.
bool AllInUnitInterval(const Eigen::VectorXd& values) {
  for (Eigen::Index k = 0; k < values.size(); ++k) {
    // Written so that NaN fails too.
    if (!(values[k] >= 0.0 && values[k] <= 1.0)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<window::TaskSpaceWindowHandle> WindowingService::CreateTaskSpaceWindowedBuffer(
    const TaskSpaceWindowRequest& request) {
  return CreateTaskSpaceWindowedBufferImpl(request, nullptr);
}

std::unique_ptr<window::TaskSpaceWindowHandle>
WindowingService::CreateTaskSpaceWindowedBufferWithSolver(const TaskSpaceWindowRequest& request,
                                                          runtime::TaskSpaceIkSolver& solver) {
  // The solver is used only during this call, to process the trajectory; the returned buffer keeps
  // no reference to it.
  return CreateTaskSpaceWindowedBufferImpl(request, &solver);
}

std::unique_ptr<window::TaskSpaceWindowHandle>
WindowingService::CreateTaskSpaceWindowedBufferImpl(const TaskSpaceWindowRequest& request,
                                                    runtime::TaskSpaceIkSolver* solver) {
  // Every check before processing throws and leaves the runtime untouched, including not resetting
  // it.
  RequireArgument(impl_->task_space_runtime != nullptr,
                  "task-space window runtime is not configured.");
  TaskSpaceWindowRuntime& runtime = *impl_->task_space_runtime;
  // Zero selects the default below: one window covering the whole trajectory.
  RequireArgument(std::isfinite(request.window_s) && request.window_s >= 0.0,
                  "window_s must be finite and non-negative.");
  const Eigen::Index n = request.command.rows();
  const bool shape_fits = n >= 1 && (request.command.cols() == 3 || request.command.cols() == 7);
  if (!shape_fits || !request.command.allFinite()) {
    throw native::InvalidArgumentError(
        "task command must be finite and shaped [N, 3] or [N, 7]; received " +
            native::ReceivedMatrixText(request.command, "command", shape_fits),
        std::nullopt);
  }
  const bool seed_fits =
      static_cast<std::uint64_t>(request.initial_joint_angles.size()) == runtime.JointCount();
  if (!seed_fits || !request.initial_joint_angles.allFinite()) {
    throw native::InvalidArgumentError(
        "initial_joint_angles length or values are invalid; received " +
            native::ReceivedMatrixText(request.initial_joint_angles, "initial_joint_angles",
                                       seed_fits,
                                       " for num_joints " + std::to_string(runtime.JointCount())),
        std::nullopt);
  }
  if (request.time_vector) {
    const Eigen::VectorXd& time = *request.time_vector;
    // Equal neighbouring instants are allowed; only a decrease is rejected.
    RequireArgument(time.size() == n && time.allFinite(), "task time length or values are invalid.");
    for (Eigen::Index k = 1; k < n; ++k) {
      RequireArgument(time[k] >= time[k - 1], "task time must be nondecreasing.");
    }
  }
  ValidateVibrationShapingWeight(request.vibration_shaping_weight);
  if (request.vibration_shaping_weight_profile) {
    const Eigen::VectorXd& profile = *request.vibration_shaping_weight_profile;
    // One weight per command row, each in [0, 1].
    RequireArgument(profile.size() == n && AllInUnitInterval(profile),
                    "task weight profile must be aligned and in [0, 1].");
  }

  if (request.reset_on_start) {
    // The reset happens here, once; the copied request has reset_on_start cleared so processing is
    // not asked to reset again.
    runtime.Reset();
  }
  TaskSpaceWindowRequest process_request = request;
  process_request.reset_on_start = false;
  const TaskSpaceShapedTrajectory trajectory =
      solver != nullptr ? runtime.ProcessTaskSpaceTrajectoryWithSolver(process_request, *solver)
                        : runtime.ProcessTaskSpaceTrajectory(process_request);

  // The default spans every processed sample and at least one sample time. For example, 250
  // samples at 0.01 s give 2.5 s, which yields a single window.
  const double window_s =
      request.window_s > 0.0
          ? request.window_s
          : std::max(runtime.SampleTimeS(),
                     runtime.SampleTimeS() * static_cast<double>(trajectory.time.size()));
  const double sample_time_s = runtime.SampleTimeS();
  window::ValidateTaskSpaceShapedTrajectory(trajectory);
  // Checked after window_s is derived, so a bad sample time also fails here through window_s.
  RequireArgument(std::isfinite(sample_time_s) && sample_time_s > 0.0 && std::isfinite(window_s) &&
                      window_s > 0.0,
                  "task-space sample_time_s and window_s must be positive.");
  // Samples per window: 0.5 s at 0.01 s gives 50, and the count is never below 1.
  const std::uint64_t step = detail::RoundedSampleCountAtLeastOne(window_s / sample_time_s);

  // Unlike the joint-space cut, a short last window stays on its own.
  const auto rows = static_cast<std::uint64_t>(trajectory.positions.rows());
  std::deque<TaskSpaceShapedWindow> windows;
  // For example, 120 rows with a step of 50 give [0, 50), [50, 100) and [100, 120).
  for (std::uint64_t start = 0; start < rows;) {
    const std::uint64_t stop = start + std::min(step, rows - start);
    windows.push_back(CutWindow(trajectory, static_cast<Eigen::Index>(start),
                                static_cast<Eigen::Index>(stop)));
    start = stop;
  }
  auto buffer = std::make_unique<TaskSpaceWindowBuffer>(std::move(windows));
  // The prefill count is not returned; the caller sees it through the handle's queues.
  buffer->FillAvailable(request.prefill_windows);
  return buffer;
}

}  // namespace vantrel::control::shaper
