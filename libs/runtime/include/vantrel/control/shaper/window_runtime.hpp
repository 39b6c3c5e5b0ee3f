#pragma once

// The shaping that windowed buffers delegate: implemented by the shaping
// backend and handed to the windowing service, which owns neither runtime.
// Every operation may throw; callers let the exception propagate. The
// operations a window buffer uses run on the thread that drives its handle.

#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "vantrel/control/runtime/task_space_ik.hpp"
#include "vantrel/control/shaper/modal_inference_strategy.hpp"
#include "vantrel/control/shaper/window_requests.hpp"
#include "vantrel/control/window/task_space_window.hpp"
#include "vantrel/control/window/trajectory_window.hpp"
#include "vantrel/native/shaped_trajectory.hpp"
#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::control::shaper {

class ShaperWindowRuntime {
 public:
  using Matrix = util::timing::RowMajorMatrix;
  using MatricesByAxis = std::vector<Matrix>;

  virtual ~ShaperWindowRuntime() = default;

  // Finite and positive.
  virtual double SampleTimeS() = 0;
  // Joints per command row; positive.
  virtual std::uint64_t JointCount() = 0;
  virtual bool RequireZeroAccelerationRegion() = 0;
  // Returns the shaping state to its start.
  virtual void Reset() = 0;
  // One state row per command row.
  virtual Matrix GenerateStates(const Matrix& command) = 0;
  // Modal parameters for the whole command, one matrix per axis.
  virtual MatricesByAxis FixedModalParamsByAxis(const Matrix& states,
                                                const Matrix& path_velocities,
                                                const Matrix& path_accelerations) = 0;
  // Modal parameters for the residual alignment plan; fixed_modal_params is
  // the result of FixedModalParamsByAxis under the FIXED strategy, else empty.
  virtual MatricesByAxis AlignmentModalParamsByAxis(const Matrix& states,
                                                    const Matrix& path_velocities,
                                                    const Matrix& path_accelerations,
                                                    std::uint64_t target_index,
                                                    ModalInferenceStrategy strategy,
                                                    const MatricesByAxis& fixed_modal_params) = 0;
  // The residual path columns of values [N, joints], N rows.
  virtual Matrix ResidualPathValues(const Matrix& values) = 0;
  // Shaped positions, velocities, accelerations and times of one window.
  virtual native::ShapedTrajectory ShapeWindow(const window::TrajectoryWindow& window,
                                               const std::optional<Eigen::VectorXd>& weight_profile,
                                               const MatricesByAxis& modal_params_by_axis,
                                               ModalInferenceStrategy strategy,
                                               double vibration_shaping_weight) = 0;
  // The shaped continuation after the last window while the input is held;
  // may have no rows.
  virtual native::ShapedTrajectory ShapeTail(const Eigen::VectorXd& last_shaped_position,
                                             std::uint64_t shaped_sample_count,
                                             double last_shaped_time_s) = 0;
  // The next tail samples; no rows ends the tail.
  virtual native::ShapedTrajectory ShapeTailChunk(
      const Eigen::VectorXd& held_input, std::uint64_t start_index, double last_shaped_time_s,
      std::uint64_t sample_count, const std::vector<std::uint64_t>& remaining_tail_samples) = 0;
  virtual Eigen::VectorXd HeldTailInput(const Eigen::VectorXd& last_shaped_position) = 0;
  // Tail length in samples per axis; the largest entry bounds the tail.
  virtual std::vector<std::uint64_t> TailDelaySamples() = 0;
  // The weight with which the tail is blended with the held raw endpoint.
  virtual double CurrentVibrationShapingWeight() = 0;

 protected:
  ShaperWindowRuntime() = default;
  ShaperWindowRuntime(const ShaperWindowRuntime&) = default;
  ShaperWindowRuntime& operator=(const ShaperWindowRuntime&) = default;
};

class TaskSpaceWindowRuntime {
 public:
  virtual ~TaskSpaceWindowRuntime() = default;

  // Sample period in s of the computed trajectory.
  virtual double SampleTimeS() = 0;
  // Length the inverse-kinematics seed must have.
  virtual std::uint64_t JointCount() = 0;
  // The whole shaped task-space trajectory with its joint-space solution,
  // through the runtime's own inverse kinematics.
  virtual window::TaskSpaceShapedTrajectory ProcessTaskSpaceTrajectory(
      const TaskSpaceWindowRequest& request) = 0;
  // The same, solving every sample through `solver`, which may be used only
  // during the call.
  virtual window::TaskSpaceShapedTrajectory ProcessTaskSpaceTrajectoryWithSolver(
      const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver) = 0;
  virtual void Reset() = 0;

 protected:
  TaskSpaceWindowRuntime() = default;
  TaskSpaceWindowRuntime(const TaskSpaceWindowRuntime&) = default;
  TaskSpaceWindowRuntime& operator=(const TaskSpaceWindowRuntime&) = default;
};

}  // namespace vantrel::control::shaper
