#pragma once

// Windowed shaping: cuts a joint-space command into windows that a consumer
// pulls one at a time through a window handle, shaping them on demand through
// the backend's runtime; builds task-space window buffers; and qualifies
// window lengths against a real-time compute budget.

#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "vantrel/control/runtime/task_space_ik.hpp"
#include "vantrel/control/shaper/aligned_tail.hpp"
#include "vantrel/control/shaper/residual_switch.hpp"
#include "vantrel/control/shaper/shaper_window_qualification_result.hpp"
#include "vantrel/control/shaper/window_requests.hpp"
#include "vantrel/control/shaper/window_runtime.hpp"
#include "vantrel/control/window/trajectory_window.hpp"
#include "vantrel/control/window/window_handles.hpp"
#include "vantrel/control/window/window_producer.hpp"
#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::control::shaper {

// Neither runtime is owned: both must outlive the service and every buffer it
// created. Use the service from one thread at a time; its buffers may be
// driven from other threads (see LastResidualSwitchDiagnostics).
class WindowingService {
 public:
  // Throws InvalidArgumentError unless the runtime's sample period is finite
  // and positive and its joint count is not 0. A null task-space runtime
  // leaves task-space buffering unconfigured.
  WindowingService(ShaperWindowRuntime& runtime, TaskSpaceWindowRuntime* task_space_runtime);
  ~WindowingService();
  WindowingService(WindowingService&& other) noexcept;
  WindowingService& operator=(WindowingService&& other) noexcept;
  WindowingService(const WindowingService&) = delete;
  WindowingService& operator=(const WindowingService&) = delete;

  // The command [N, joints] cut into windows of about window_s seconds, in
  // time order, each with its rows of states (from the runtime), derivatives
  // (first differences when not given), times (k sample periods when not
  // given) and weight profile. A one-sample last window joins the one before.
  std::vector<window::TrajectoryWindow> MakeTrajectoryWindows(
      const util::timing::RowMajorMatrix& command,
      const std::optional<util::timing::RowMajorMatrix>& command_velocity,
      const std::optional<util::timing::RowMajorMatrix>& command_acceleration,
      const std::optional<Eigen::VectorXd>& time,
      const std::optional<Eigen::VectorXd>& weight_profile, double window_s);

  // A buffer that shapes the request's windows on demand. Resets the runtime
  // first when the request asks, and empties the residual-switch diagnostics.
  std::unique_ptr<window::TrajectoryWindowHandle> CreateWindowedBuffer(
      const ShaperWindowRequest& request);
  // The same buffer, owned by a producer of the window library.
  std::unique_ptr<window::ShaperWindowProducer> CreateWindowProducer(
      const ShaperWindowRequest& request);

  // Runs one complete buffer of the request (tail included) on this thread
  // and measures, per window, the compute time against the time the window
  // covers, and the margin of a consumer that starts after prefill_windows
  // windows.
  ShaperWindowQualificationResult QualifyWindowedBuffer(const ShaperWindowRequest& request,
                                                        double compute_fraction_limit);
  // The first of the candidate window lengths, in the given order, that
  // passes QualifyWindowedBuffer; throws std::runtime_error when none does.
  ShaperWindowQualificationResult SelectQualifiedWindow(
      const ShaperWindowRequest& request, const std::vector<double>& window_candidates_s,
      double compute_fraction_limit);

  // The whole task-space trajectory computed at once by the task-space
  // runtime (through `solver` when given, used only during the call), cut
  // into windows that the returned handle releases.
  std::unique_ptr<window::TaskSpaceWindowHandle> CreateTaskSpaceWindowedBuffer(
      const TaskSpaceWindowRequest& request);
  std::unique_ptr<window::TaskSpaceWindowHandle> CreateTaskSpaceWindowedBufferWithSolver(
      const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver);
  std::unique_ptr<window::TaskSpaceWindowHandle> CreateTaskSpaceWindowedBufferImpl(
      const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver* solver);

  // The diagnostics of the latest residual-switch search that one of this
  // service's buffers reported since the last CreateWindowedBuffer. Safe to
  // call while a buffer is being driven on another thread.
  std::optional<ResidualSwitchSearchDiagnostics> LastResidualSwitchDiagnostics() const;
  // What the latest CreateWindowedBuffer's aligned tail returned: plain
  // shaping from the creation on when the request asked for an aligned tail
  // and no alignment target was found; otherwise empty until the buffer's
  // first fill has generated its tail (and always empty without an aligned
  // tail). Safe to call like LastResidualSwitchDiagnostics.
  std::optional<AlignedTailOutcome> LastAlignedTailOutcome() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::shaper
