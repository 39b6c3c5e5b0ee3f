#pragma once

// The state behind a NativeShaper: the network and robot resources, the joint
// command stream, the task-space shaper, the weighting service and the latest
// switch diagnostics. It is the shaping runtime of the NativeShaper's windowed
// buffers. NativeShaper and the window handles it creates share it and lock
// its mutex around every use; nothing in here locks by itself.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "joint_stream.hpp"
#include "vantrel/control/shaper/aligned_tail.hpp"
#include "vantrel/control/shaper/residual_switch_planner.hpp"
#include "vantrel/control/model/model_bundle.hpp"
#include "vantrel/control/runtime/base_shaper.hpp"
#include "vantrel/control/runtime/modal_feature_service.hpp"
#include "vantrel/control/runtime/modal_inference_service.hpp"
#include "vantrel/control/runtime/weighting_service.hpp"
#include "vantrel/control/shaper/backend/backend_configuration.hpp"
#include "vantrel/control/shaper/backend/process_requests.hpp"
#include "vantrel/control/shaper/residual_alignment.hpp"
#include "vantrel/control/shaper/window_runtime.hpp"
#include "vantrel/control/shaper/windowing_service.hpp"
#include "vantrel/native/fork_guard.hpp"
#include "vantrel/native/shaped_trajectory.hpp"
#include "vantrel/util/dynamics.hpp"

namespace vantrel::control::shaper::backend {

// The robot with one payload and everything the network reads through it.
// Built on the heap and never moved: the services keep pointers to the
// members before them.
struct ModalContext {
  ModalContext(const BackendConfiguration& configuration, const model::ModelBundle& bundle,
               double tcp_payload_mass_kg);
  ModalContext(const ModalContext&) = delete;
  ModalContext& operator=(const ModalContext&) = delete;

  double tcp_payload_mass_kg;
  util::Dynamics dynamics;
  util::DynamicsWorkspace workspace;
  runtime::ModalFeatureService features;
  model::ModelWorkspace model_workspace;
  // Sizes the impulses of max_delay_axis.
  runtime::BaseShaper delay_probe;
  // Follows the command being shaped, one motion at a time.
  runtime::ModalInferenceService stream;
  // Starts over for every query.
  runtime::ModalInferenceService queries;
  // Starts over for every task-space trajectory.
  runtime::ModalInferenceService task_space;
  util::DynamicsWorkspace ik_workspace;
};

// The command of a whole-trajectory request, checked and completed.
struct PreparedCommand {
  RowMajorMatrix command;
  RowMajorMatrix velocity;
  RowMajorMatrix acceleration;
  // The instants the rows are returned at: the caller's time vector, or the
  // sample grid.
  Eigen::VectorXd time;
  // The sample grid k sample_time_s, on which everything that decides the
  // output is computed: a time vector only labels the rows, and its steps,
  // rounded to the ulp of its instants, would bend the derivatives, the lag
  // and the switch that the call's result is built from.
  Eigen::VectorXd grid;
  std::vector<runtime::RobotState> states;
};

// The refusal of a joint-space window handle whose stream another buffer or
// call of its shaper has moved since the handle began.
[[noreturn]] void ThrowStreamTakenOver();

class BackendRuntime final : public ShaperWindowRuntime, public TaskSpaceWindowRuntime {
 public:
  explicit BackendRuntime(const BackendConfiguration& configuration);

  // The joint stream is shared by the shaper's joint-space calls and window
  // handles, and a handle's windows continue the stream as the handle left
  // it. Every operation that moves the stream records who moved it (a
  // handle's token, or 0 for a direct call); a handle's buffer shapes only
  // while the stream is still its own (DrivenBy), so it never emits samples
  // computed from another user's state.
  std::uint64_t NewHandleToken() { return next_handle_token_++; }
  std::uint64_t stream_user() const { return stream_user_.load(std::memory_order_acquire); }
  void ClaimStream(std::uint64_t token) { stream_user_.store(token, std::memory_order_release); }
  // How many residual alignment plans windowed buffers were given: the
  // buffer a creation just made is in aligned-tail mode when it grew.
  std::uint64_t alignment_plans() const { return alignment_plans_; }

  // While it lives, the stream operations act for the handle `token`: they
  // throw ThrowStreamTakenOver's error once another user moved the stream,
  // except that a handle that has not begun (`may_take_over`) continues the
  // stream as it finds it and makes it its own.
  class DrivenBy {
   public:
    DrivenBy(BackendRuntime& runtime, std::uint64_t token, bool may_take_over);
    ~DrivenBy();
    DrivenBy(const DrivenBy&) = delete;
    DrivenBy& operator=(const DrivenBy&) = delete;

   private:
    BackendRuntime& runtime_;
    std::uint64_t previous_token_;
    bool previous_may_take_over_;
  };

  // Every use of the runtime holds this lock. In a process forked while
  // another thread held it, taking it refuses with "NativeShaper is in use by
  // another thread", and Abandoned() is true: the runtime, which that thread
  // may have left half changed, is never destroyed there.
  using Mutex = native::detail::ForkGuardedMutex<std::recursive_mutex>;
  Mutex& mutex() const { return mutex_; }
  bool Abandoned() const { return mutex_.Abandoned(); }
  const BackendConfiguration& configuration() const { return configuration_; }
  double sample_time_s() const { return configuration_.sample_time_s; }
  ModalContext& context() { return *context_; }

  double CurrentWeight() const { return weighting_.current_weight(); }
  runtime::BaseShaperDiagnostics Diagnostics() const { return stream_.diagnostics(); }
  // The diagnostics and the aligned-tail outcome of the latest whole or
  // task-space call or, when a joint-space windowed buffer was created after
  // it, of that buffer's windows.
  std::optional<ResidualSwitchSearchDiagnostics> LastSwitchDiagnostics() const;
  std::optional<AlignedTailOutcome> LastAlignedTailOutcome() const;
  // Windowed shaping over this runtime. The joint-space form is for the calls
  // that build shaped window buffers: their diagnostics become the latest.
  WindowingService& Windowing() { return *windowing_; }
  WindowingService& JointSpaceWindowing();
  void SetPayload(double tcp_payload_mass_kg);

  std::vector<runtime::FittedAxisModes> InferFittedModes(const runtime::RobotState& state);
  std::vector<std::vector<runtime::FittedAxisModes>> InferFittedModeSequence(
      const std::vector<runtime::RobotState>& states);

  // One sample of the joint stream; `weighting` ramps the weight (absent: 1.0
  // without touching the weighting state).
  ShapedSample StreamSample(const Eigen::VectorXd& command,
                            const std::optional<Eigen::VectorXd>& command_dot,
                            const std::optional<Eigen::VectorXd>& command_ddot,
                            ModalInferenceStrategy strategy,
                            const ProcessSampleRequest* weighting);
  native::ShapedTrajectory ProcessTrajectory(const ProcessTrajectoryRequest& request);

  // ShaperWindowRuntime and TaskSpaceWindowRuntime. Reset starts everything
  // over: the joint stream, the modal state, the weight (1.0).
  double SampleTimeS() override { return configuration_.sample_time_s; }
  std::uint64_t JointCount() override { return configuration_.num_joints; }
  bool RequireZeroAccelerationRegion() override {
    return configuration_.aligned_tail_require_zero_acceleration_region;
  }
  void Reset() override;
  Matrix GenerateStates(const Matrix& command) override;
  MatricesByAxis FixedModalParamsByAxis(const Matrix& states, const Matrix& path_velocities,
                                        const Matrix& path_accelerations) override;
  MatricesByAxis AlignmentModalParamsByAxis(const Matrix& states, const Matrix& path_velocities,
                                            const Matrix& path_accelerations,
                                            std::uint64_t target_index,
                                            ModalInferenceStrategy strategy,
                                            const MatricesByAxis& fixed_modal_params) override;
  Matrix ResidualPathValues(const Matrix& values) override { return PathValues(values); }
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
  window::TaskSpaceShapedTrajectory ProcessTaskSpaceTrajectory(
      const TaskSpaceWindowRequest& request) override;
  window::TaskSpaceShapedTrajectory ProcessTaskSpaceTrajectoryWithSolver(
      const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver) override;

  // The columns of a joint matrix that form the residual path.
  RowMajorMatrix PathValues(const RowMajorMatrix& values) const;
  // Per-sample per-axis modal parameters to the parameters of each session,
  // through the policy's sharing and latch of `service`.
  ShapingParams ReduceForShaping(const std::vector<std::vector<RowMajorMatrix>>& axis_params_by_row,
                                 runtime::ModalInferenceService& service) const;

 private:
  // Records that the running operation moves (or reads) the joint stream;
  // refuses it for a handle whose stream another user has moved.
  void UseStream();
  ModalContext& ContextForPayload(const std::optional<double>& tcp_payload_mass_kg);
  PreparedCommand Prepare(const ProcessTrajectoryRequest& request) const;
  // Per-axis modal parameters of every row of `states`: the given fixed set,
  // or the stream's inference at every state.
  std::vector<std::vector<RowMajorMatrix>> AxisParamsByRow(
      const std::vector<runtime::RobotState>& states, const MatricesByAxis& fixed,
      ModalInferenceStrategy strategy, runtime::ModalInferenceService& service);
  // One set for a whole command, inferred where its final braking builds up.
  MatricesByAxis FixedModalParams(runtime::ModalInferenceService& service,
                                  const std::vector<runtime::RobotState>& states,
                                  const Matrix& path_velocities, const Matrix& path_accelerations);
  // Records what a whole or task-space call returned: its aligned-tail
  // outcome (empty when it asked for none) and diagnostics, which replace
  // whatever an earlier call left.
  void RecordWholeCall(std::optional<AlignedTailOutcome> outcome,
                       std::optional<ResidualSwitchSearchDiagnostics> diagnostics);
  // The shaper's next `count` tail samples, fully shaped, at the instants
  // `samples_before` + 1, + 2, ... sample periods after `last_command_time_s`.
  native::ShapedTrajectory StreamTail(std::uint64_t count, double last_command_time_s,
                                      std::uint64_t samples_before = 0);
  window::TaskSpaceShapedTrajectory TaskSpaceTrajectory(const TaskSpaceWindowRequest& request,
                                                        runtime::TaskSpaceIkSolver& solver,
                                                        bool require_convergence);

  BackendConfiguration configuration_;
  mutable Mutex mutex_{"NativeShaper"};
  model::ModelBundle bundle_;
  std::unique_ptr<ModalContext> context_;
  // The robot of the latest command that brought a payload of its own.
  std::unique_ptr<ModalContext> command_payload_context_;
  JointStream stream_;
  // Shapes task-space positions (x, y, z), one trajectory at a time.
  runtime::SharedAxisShaperSession task_space_session_;
  // The last command ended with its tail: the next one is a new motion.
  bool stream_finished_ = false;
  // The tail a windowed buffer takes chunk by chunk after its last command
  // window: the instant of the last command sample and the index of the first
  // tail sample, from which every chunk counts its instants, as a tail made at
  // once does. Cleared when the stream shapes a window, which a new buffer
  // does before its tail.
  struct TailInChunks {
    double last_command_time_s = 0.0;
    std::uint64_t first_index = 0;
  };
  std::optional<TailInChunks> tail_in_chunks_;
  // Backward differences of the raw stream, for samples without derivatives.
  DifferenceTracker raw_differences_;
  // What the changes of the weight add to the derivatives of the blended
  // stream; follows the stream and starts over with it.
  BlendDerivativeTerms blend_terms_;
  runtime::WeightingService weighting_;
  ResidualSwitchPlanner planner_;
  std::optional<ResidualSwitchSearchDiagnostics> last_switch_diagnostics_;
  std::optional<AlignedTailOutcome> last_outcome_;
  bool windowed_diagnostics_latest_ = false;
  // Read by handles without the runtime's lock; everything else below is
  // guarded by it.
  std::atomic<std::uint64_t> stream_user_{0};
  std::uint64_t next_handle_token_ = 1;
  std::uint64_t driving_handle_ = 0;
  bool driving_handle_may_take_over_ = false;
  std::uint64_t alignment_plans_ = 0;
  // Last: built over the finished runtime, destroyed before it.
  std::unique_ptr<WindowingService> windowing_;
};

}  // namespace vantrel::control::shaper::backend
