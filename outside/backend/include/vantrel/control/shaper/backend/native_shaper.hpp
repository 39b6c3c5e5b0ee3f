#pragma once

// NativeShaper: the shaping backend a robot controller drives. It shapes
// joint commands with ZVD impulses whose modes a network infers from the
// robot's pose (or that are given), fades the shaping in and out, hands the
// end of a move over to the shaped command with an aligned residual tail, and
// answers kinematic and feature queries on the configured robot.
//
// NativeShaper is also a shaping runtime for the windowing service of the
// runtime library (ShaperWindowRuntime, TaskSpaceWindowRuntime).
//
// Every member may be called from several threads: the state lives in one
// runtime that each call locks for its whole duration. The runtime is shared
// with the window handles the shaper creates, so they stay usable after the
// shaper itself is destroyed.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "vantrel/control/model/shaper_net.hpp"
#include "vantrel/control/runtime/base_shaper_diagnostics.hpp"
#include "vantrel/control/runtime/modal_feature_service.hpp"
#include "vantrel/control/runtime/modal_inference_service.hpp"
#include "vantrel/control/shaper/backend/backend_configuration.hpp"
#include "vantrel/control/shaper/aligned_tail.hpp"
#include "vantrel/control/shaper/backend/process_requests.hpp"
#include "vantrel/control/shaper/residual_switch.hpp"
#include "vantrel/control/shaper/shaper_window_qualification_result.hpp"
#include "vantrel/control/shaper/window_requests.hpp"
#include "vantrel/control/shaper/window_runtime.hpp"
#include "vantrel/control/window/task_space_window.hpp"
#include "vantrel/control/window/window_handles.hpp"
#include "vantrel/native/shaped_trajectory.hpp"

namespace vantrel::control::shaper::backend {

class BackendRuntime;

class NativeShaper : public ShaperWindowRuntime, public TaskSpaceWindowRuntime {
 public:
  // Validates the configuration, loads the model directory and the URDF robot.
  explicit NativeShaper(BackendConfiguration configuration);
  ~NativeShaper() override;
  NativeShaper(const NativeShaper&) = delete;
  NativeShaper& operator=(const NativeShaper&) = delete;

  // The configuration the shaper was built with, except that its
  // tcp_payload_mass_kg is the payload in use (SetTcpPayloadMassKg changes it;
  // the field is atomic, so it may be read or the configuration copied while
  // another thread sets it).
  const BackendConfiguration& Configuration() const;
  const BackendCapabilities& Capabilities() const;
  // Weight of the last sample emitted (1.0 before the first).
  virtual double CurrentVibrationShapingWeight() const;
  // Of the latest whole, windowed or task-space call: its residual-switch
  // search diagnostics, or the reason its aligned tail returned the raw
  // command; empty when it planned no switch and handed over, shaped plainly
  // or asked for no aligned tail.
  std::optional<ResidualSwitchSearchDiagnostics> LastResidualSwitchDiagnostics() const;
  // What the latest whole, windowed or task-space call's aligned tail
  // returned; empty when that call asked for no aligned tail, and for a
  // windowed buffer with an alignment target until its first fill.
  std::optional<AlignedTailOutcome> LastAlignedTailOutcome() const;
  // Counters and timings of all shaping since construction.
  runtime::BaseShaperDiagnostics ShapingDiagnostics() const;

  // Starts over: shaping histories, modal inference state, weight 1.0.
  void Reset() override;
  // Refuses every later call except the reads above and Close itself;
  // handles already handed out keep working.
  void Close();
  // Reloads the robot with this payload, which the configuration then
  // reports; the modal inference starts over.
  void SetTcpPayloadMassKg(double tcp_payload_mass_kg);

  // Tool position (m) and the diagonal of the joint-space mass matrix.
  Eigen::VectorXd ComputeForwardKinematics(const Eigen::VectorXd& joint_angles);
  Eigen::VectorXd ComputeInertia(const Eigen::VectorXd& joint_angles);
  // (elevation rad, distance m) of xyz seen from the feature origin.
  std::pair<double, double> CartesianToPolar(const Eigen::VectorXd& xyz) const;
  // Sample-aligned first differences over the sample time: row k is
  // (row k+1 - row k) / Ts, the last row repeats the one before. The second
  // is the same applied to a first difference.
  RowMajorMatrix FiniteDifferenceFirst(const RowMajorMatrix& samples) const;
  RowMajorMatrix FiniteDifferenceSecond(const RowMajorMatrix& first) const;
  runtime::NnInputs ComputeNnInputs(const runtime::RobotState& state,
                                    std::optional<Eigen::VectorXd> train_base_angles_rad);
  std::vector<model::RowMajorMatrixF> BuildShaperFeatureTensor(
      const std::vector<runtime::RobotState>& states);
  // The network's modes at one state, or along a sequence of states (one
  // motion: the mode structure of each axis is fixed by the first state).
  // Queries never disturb the modal state of the command being shaped.
  std::vector<runtime::FittedAxisModes> InferFittedModes(const runtime::RobotState& state);
  std::vector<std::vector<runtime::FittedAxisModes>> InferFittedModeSequence(
      const std::vector<runtime::RobotState>& states);

  // One streamed sample: shaped, then blended with the raw sample by the
  // weight, which ramps toward the request's target.
  ShapedSample ProcessSample(const ProcessSampleRequest& request);
  // One streamed sample, fully shaped; the weight is left as it is.
  ShapedSample ShapeSample(Eigen::VectorXd command, std::optional<Eigen::VectorXd> command_dot,
                           std::optional<Eigen::VectorXd> command_ddot,
                           ModalInferenceStrategy modal_inference_strategy);
  // A whole command with the defaults of ProcessTrajectoryRequest.
  native::ShapedTrajectory ShapeTrajectory(
      RowMajorMatrix command, std::optional<RowMajorMatrix> command_dot,
      std::optional<RowMajorMatrix> command_ddot, std::optional<Eigen::VectorXd> time_vector,
      std::optional<ResidualShapingStrategy> residual_shaping_strategy,
      ModalInferenceStrategy modal_inference_strategy);
  native::ShapedTrajectory ProcessTrajectory(const ProcessTrajectoryRequest& request);

  // A task-space command (positions, or positions and x, y, z, w quaternions):
  // the tool path shaped with one impulse for x, y and z, the orientations
  // carried along the shaped path, and the joint solution of the shaped path,
  // through the built-in inverse kinematics or `solver`, which is used only
  // during the call. The request's window_s and prefill_windows are not read.
  window::TaskSpaceShapedTrajectory ProcessTaskSpaceTrajectory(
      const TaskSpaceWindowRequest& request) override;
  window::TaskSpaceShapedTrajectory ProcessTaskSpaceTrajectoryWithSolver(
      const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver) override;

  // Windowed shaping through the runtime library's windowing service over
  // this shaper. The handles keep what they use alive and may be driven from
  // any thread, also after the shaper is destroyed. The joint-space handles
  // share the shaper's joint stream with its calls: once another buffer or
  // call has moved it, a handle refuses to make further windows.
  std::unique_ptr<window::TrajectoryWindowHandle> CreateWindowedBuffer(
      const ShaperWindowRequest& request);
  ShaperWindowQualificationResult QualifyWindowedBuffer(const ShaperWindowRequest& request,
                                                        double window_compute_fraction_limit);
  ShaperWindowQualificationResult SelectQualifiedWindow(
      const ShaperWindowRequest& request, const std::vector<double>& window_candidates_s,
      double window_compute_fraction_limit);
  // Every inverse kinematics the buffer needs happens during the call.
  std::unique_ptr<window::TaskSpaceWindowHandle> CreateTaskSpaceWindowedBuffer(
      const TaskSpaceWindowRequest& request);
  std::unique_ptr<window::TaskSpaceWindowHandle> CreateTaskSpaceWindowedBufferWithSolver(
      const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver);

  // The rest of the shaping runtime the windowing service drives.
  double SampleTimeS() override;
  std::uint64_t JointCount() override;
  bool RequireZeroAccelerationRegion() override;
  Matrix GenerateStates(const Matrix& command) override;
  MatricesByAxis FixedModalParamsByAxis(const Matrix& states, const Matrix& path_velocities,
                                        const Matrix& path_accelerations) override;
  MatricesByAxis AlignmentModalParamsByAxis(const Matrix& states, const Matrix& path_velocities,
                                            const Matrix& path_accelerations,
                                            std::uint64_t target_index,
                                            ModalInferenceStrategy strategy,
                                            const MatricesByAxis& fixed_modal_params) override;
  Matrix ResidualPathValues(const Matrix& values) override;
  native::ShapedTrajectory ShapeWindow(const window::TrajectoryWindow& window,
                                       const std::optional<Eigen::VectorXd>& weight_profile,
                                       const MatricesByAxis& modal_params_by_axis,
                                       ModalInferenceStrategy strategy,
                                       double vibration_shaping_weight) override;
  native::ShapedTrajectory ShapeTail(const Eigen::VectorXd& last_shaped_position,
                                     std::uint64_t shaped_sample_count,
                                     double last_shaped_time_s) override;
  native::ShapedTrajectory ShapeTailChunk(
      const Eigen::VectorXd& held_input, std::uint64_t start_index, double last_shaped_time_s,
      std::uint64_t sample_count, const std::vector<std::uint64_t>& remaining_tail_samples) override;
  Eigen::VectorXd HeldTailInput(const Eigen::VectorXd& last_shaped_position) override;
  std::vector<std::uint64_t> TailDelaySamples() override;
  double CurrentVibrationShapingWeight() override;

 private:
  void RequireOpen() const;

  BackendConfiguration configuration_;
  BackendCapabilities capabilities_;
  std::shared_ptr<BackendRuntime> runtime_;
  bool closed_ = false;  // guarded by the runtime's lock
};

}  // namespace vantrel::control::shaper::backend
