/*
 * Exposes a backend shaper as a facade over one BackendRuntime held by a shared pointer, which the
 * joint-space window handles made here also receive. Calls that reach the runtime lock its mutex
 * for their whole length. Most of them also refuse with UnsupportedError once Close has set the
 * closed flag, then forward to the runtime, its feature context or its windowing services. The
 * configuration is validated before the runtime is built, and windowed joint-space requests are
 * checked here before the windowing service sees them. All stream state lives in the runtime, so
 * Reset, sample streaming and windowed buffers act on one stream.
 */
#include "vantrel/control/shaper/backend/native_shaper.hpp"

#include <mutex>
#include <utility>

#include "backend_checks.hpp"
#include "backend_runtime.hpp"
#include "window_handles.hpp"
#include "vantrel/native/error.hpp"
#include "vantrel/util/timing/resampling.hpp"

namespace vantrel::control::shaper::backend {
namespace {

using Lock = std::lock_guard<BackendRuntime::Mutex>;

// Checked before the runtime exists, so that a bad configuration never
// touches the file system.
const BackendConfiguration& Validated(const BackendConfiguration& configuration) {
  Validate(configuration);
  return configuration;
}

// A windowed request's command is refused as a whole command's is, but for
// having no rows, and its instants must follow the sample time like a whole
// command's. A time vector of the wrong length, with a non-finite entry or out
// of order is left to the windowing service, which refuses it in its own words.
void CheckWindowRequest(const ShaperWindowRequest& request, const BackendConfiguration& configuration) {
  checks::RequireJointCommand(request.command, configuration.num_joints, checks::CommandRows::kAny);
  const double sample_time_s = configuration.sample_time_s;
  const std::optional<Eigen::VectorXd>& time = request.time_vector;
  // Spacing is checked only when all four conditions hold, so RequireSampleSpacing never sees a
  // vector that is the wrong size, not finite or not strictly increasing.
  if (time.has_value() && time->size() == request.command.rows() && time->allFinite() &&
      checks::StrictlyIncreasing(*time)) {
    checks::RequireSampleSpacing(*time, sample_time_s);
  }
}

}  // namespace

// The runtime initializer reads configuration_ after the move, so it depends on configuration_
// being initialized first; Validated throws before BackendRuntime is constructed.
NativeShaper::NativeShaper(BackendConfiguration configuration)
    : configuration_(std::move(configuration)),
      runtime_(std::make_shared<BackendRuntime>(Validated(configuration_))) {}

// In a process forked while another thread used the shaper, its runtime is
// left as that thread left it.
NativeShaper::~NativeShaper() {
  if (runtime_ && runtime_->Abandoned()) {
    native::detail::Forget(runtime_);
  }
}

void NativeShaper::RequireOpen() const {
  // Every caller already holds the runtime mutex, so this check is ordered against Close.
  if (closed_) {
    throw native::UnsupportedError("NativeShaper is closed", std::nullopt, std::nullopt);
  }
}

const BackendConfiguration& NativeShaper::Configuration() const { return configuration_; }

const BackendCapabilities& NativeShaper::Capabilities() const { return capabilities_; }

// The weight and diagnostics readers skip RequireOpen, so they keep answering after Close.
double NativeShaper::CurrentVibrationShapingWeight() const {
  const Lock lock(runtime_->mutex());
  return runtime_->CurrentWeight();
}

std::optional<ResidualSwitchSearchDiagnostics> NativeShaper::LastResidualSwitchDiagnostics()
    const {
  const Lock lock(runtime_->mutex());
  return runtime_->LastSwitchDiagnostics();
}

std::optional<AlignedTailOutcome> NativeShaper::LastAlignedTailOutcome() const {
  const Lock lock(runtime_->mutex());
  return runtime_->LastAlignedTailOutcome();
}

runtime::BaseShaperDiagnostics NativeShaper::ShapingDiagnostics() const {
  const Lock lock(runtime_->mutex());
  return runtime_->Diagnostics();
}

// Resets the runtime, and with it the shared stream that windowed buffers also shape.
void NativeShaper::Reset() {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  runtime_->Reset();
}

// Only the flag is set, under the lock, so calls already holding it finish first; the runtime and
// its state stay in place.
void NativeShaper::Close() {
  const Lock lock(runtime_->mutex());
  closed_ = true;
}

void NativeShaper::SetTcpPayloadMassKg(double tcp_payload_mass_kg) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  // SetPayload runs first, so if it throws, the reported configuration keeps the previous mass.
  runtime_->SetPayload(tcp_payload_mass_kg);
  // The configuration reports the payload in use. Its readers take no lock
  // of ours (the Python view reads it under the interpreter lock alone, a
  // copy for a new shaper is taken without it), so the field is atomic.
  configuration_.tcp_payload_mass_kg = tcp_payload_mass_kg;
}

Eigen::VectorXd NativeShaper::ComputeForwardKinematics(const Eigen::VectorXd& joint_angles) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  // The kinematics and feature calls use the runtime's feature context under the same lock as
  // shaping.
  return runtime_->context().features.ComputeForwardKinematics(joint_angles);
}

Eigen::VectorXd NativeShaper::ComputeInertia(const Eigen::VectorXd& joint_angles) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->context().features.ComputeInertia(joint_angles);
}

std::pair<double, double> NativeShaper::CartesianToPolar(const Eigen::VectorXd& xyz) const {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->context().features.CartesianToPolar(xyz);
}

RowMajorMatrix NativeShaper::FiniteDifferenceFirst(const RowMajorMatrix& samples) const {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  // The step is the configured sample time, not one passed in.
  return util::timing::SampleAlignedFirstDifference(samples, configuration_.sample_time_s);
}

RowMajorMatrix NativeShaper::FiniteDifferenceSecond(const RowMajorMatrix& first) const {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  // Applies the same first difference again, so given a first difference it returns the second
  // one; given raw samples it returns only a first difference.
  return util::timing::SampleAlignedFirstDifference(first, configuration_.sample_time_s);
}

runtime::NnInputs NativeShaper::ComputeNnInputs(
    const runtime::RobotState& state, std::optional<Eigen::VectorXd> train_base_angles_rad) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->context().features.ComputeNnInputs(state, train_base_angles_rad);
}

std::vector<model::RowMajorMatrixF> NativeShaper::BuildShaperFeatureTensor(
    const std::vector<runtime::RobotState>& states) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->context().features.Build(states);
}

std::vector<runtime::FittedAxisModes> NativeShaper::InferFittedModes(
    const runtime::RobotState& state) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->InferFittedModes(state);
}

std::vector<std::vector<runtime::FittedAxisModes>> NativeShaper::InferFittedModeSequence(
    const std::vector<runtime::RobotState>& states) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->InferFittedModeSequence(states);
}

ShapedSample NativeShaper::ProcessSample(const ProcessSampleRequest& request) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  // Both streaming entries meet in StreamSample; ProcessSample passes its request along,
  // ShapeSample passes nullptr in its place.
  return runtime_->StreamSample(request.command, request.command_dot, request.command_ddot,
                                request.modal_inference_strategy, &request);
}

ShapedSample NativeShaper::ShapeSample(Eigen::VectorXd command,
                                       std::optional<Eigen::VectorXd> command_dot,
                                       std::optional<Eigen::VectorXd> command_ddot,
                                       ModalInferenceStrategy modal_inference_strategy) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->StreamSample(command, command_dot, command_ddot, modal_inference_strategy,
                                nullptr);
}

native::ShapedTrajectory NativeShaper::ShapeTrajectory(
    RowMajorMatrix command, std::optional<RowMajorMatrix> command_dot,
    std::optional<RowMajorMatrix> command_ddot, std::optional<Eigen::VectorXd> time_vector,
    std::optional<ResidualShapingStrategy> residual_shaping_strategy,
    ModalInferenceStrategy modal_inference_strategy) {
  // Takes no lock itself: the arguments are moved into a request, and ProcessTrajectory takes the
  // lock once.
  ProcessTrajectoryRequest request;
  request.command = std::move(command);
  request.command_dot = std::move(command_dot);
  request.command_ddot = std::move(command_ddot);
  request.time_vector = std::move(time_vector);
  request.residual_shaping_strategy = residual_shaping_strategy;
  request.modal_inference_strategy = modal_inference_strategy;
  return ProcessTrajectory(request);
}

native::ShapedTrajectory NativeShaper::ProcessTrajectory(const ProcessTrajectoryRequest& request) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->ProcessTrajectory(request);
}

window::TaskSpaceShapedTrajectory NativeShaper::ProcessTaskSpaceTrajectory(
    const TaskSpaceWindowRequest& request) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->ProcessTaskSpaceTrajectory(request);
}

window::TaskSpaceShapedTrajectory NativeShaper::ProcessTaskSpaceTrajectoryWithSolver(
    const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->ProcessTaskSpaceTrajectoryWithSolver(request, solver);
}

std::unique_ptr<window::TrajectoryWindowHandle> NativeShaper::CreateWindowedBuffer(
    const ShaperWindowRequest& request) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  // The request is checked before anything is created, so a refused request creates no buffer and
  // takes no token.
  CheckWindowRequest(request, configuration_);
  // The plan count before and after creation tells the handle whether creating this buffer added
  // an alignment plan.
  const std::uint64_t plans_before = runtime_->alignment_plans();
  std::unique_ptr<window::TrajectoryWindowHandle> buffer =
      runtime_->JointSpaceWindowing().CreateWindowedBuffer(request);
  // A buffer that reset the stream begins its own stream now; one that did
  // not continues whatever stream it finds at its first shaping.
  const std::uint64_t token = runtime_->NewHandleToken();
  if (request.reset_on_start) {
    runtime_->ClaimStream(token);
  }
  // The handle receives the shared runtime together with its token, the reset flag and whether a
  // plan was added.
  return std::make_unique<SharedRuntimeWindowHandle>(
      runtime_, std::move(buffer), token, request.reset_on_start,
      runtime_->alignment_plans() != plans_before);
}

ShaperWindowQualificationResult NativeShaper::QualifyWindowedBuffer(
    const ShaperWindowRequest& request, double window_compute_fraction_limit) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  CheckWindowRequest(request, configuration_);
  // Qualifying and selecting create no buffer, so no token is taken and the stream is not claimed.
  return runtime_->JointSpaceWindowing().QualifyWindowedBuffer(request,
                                                               window_compute_fraction_limit);
}

ShaperWindowQualificationResult NativeShaper::SelectQualifiedWindow(
    const ShaperWindowRequest& request, const std::vector<double>& window_candidates_s,
    double window_compute_fraction_limit) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  CheckWindowRequest(request, configuration_);
  return runtime_->JointSpaceWindowing().SelectQualifiedWindow(request, window_candidates_s,
                                                               window_compute_fraction_limit);
}

std::unique_ptr<window::TaskSpaceWindowHandle> NativeShaper::CreateTaskSpaceWindowedBuffer(
    const TaskSpaceWindowRequest& request) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  // Unlike the joint-space buffers, no request check runs here and no stream token is taken; the
  // handle gets only the service's buffer.
  return std::make_unique<LockedTaskSpaceWindowHandle>(
      runtime_->Windowing().CreateTaskSpaceWindowedBuffer(request));
}

std::unique_ptr<window::TaskSpaceWindowHandle> NativeShaper::CreateTaskSpaceWindowedBufferWithSolver(
    const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return std::make_unique<LockedTaskSpaceWindowHandle>(
      runtime_->Windowing().CreateTaskSpaceWindowedBufferWithSolver(request, solver));
}

// These three read configuration fields without the lock and without checking Close.
double NativeShaper::SampleTimeS() { return configuration_.sample_time_s; }

std::uint64_t NativeShaper::JointCount() { return configuration_.num_joints; }

bool NativeShaper::RequireZeroAccelerationRegion() {
  return configuration_.aligned_tail_require_zero_acceleration_region;
}

// The window-runtime calls below forward under the lock and refuse after Close, like the shaping
// calls.
ShaperWindowRuntime::Matrix NativeShaper::GenerateStates(const Matrix& command) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->GenerateStates(command);
}

ShaperWindowRuntime::MatricesByAxis NativeShaper::FixedModalParamsByAxis(
    const Matrix& states, const Matrix& path_velocities, const Matrix& path_accelerations) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->FixedModalParamsByAxis(states, path_velocities, path_accelerations);
}

ShaperWindowRuntime::MatricesByAxis NativeShaper::AlignmentModalParamsByAxis(
    const Matrix& states, const Matrix& path_velocities, const Matrix& path_accelerations,
    std::uint64_t target_index, ModalInferenceStrategy strategy,
    const MatricesByAxis& fixed_modal_params) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->AlignmentModalParamsByAxis(states, path_velocities, path_accelerations,
                                              target_index, strategy, fixed_modal_params);
}

ShaperWindowRuntime::Matrix NativeShaper::ResidualPathValues(const Matrix& values) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->ResidualPathValues(values);
}

native::ShapedTrajectory NativeShaper::ShapeWindow(
    const window::TrajectoryWindow& window, const std::optional<Eigen::VectorXd>& weight_profile,
    const MatricesByAxis& modal_params_by_axis, ModalInferenceStrategy strategy,
    double vibration_shaping_weight) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->ShapeWindow(window, weight_profile, modal_params_by_axis, strategy,
                               vibration_shaping_weight);
}

native::ShapedTrajectory NativeShaper::ShapeTail(const Eigen::VectorXd& last_shaped_position,
                                                 std::uint64_t shaped_sample_count,
                                                 double last_shaped_time_s) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->ShapeTail(last_shaped_position, shaped_sample_count, last_shaped_time_s);
}

native::ShapedTrajectory NativeShaper::ShapeTailChunk(
    const Eigen::VectorXd& held_input, std::uint64_t start_index, double last_shaped_time_s,
    std::uint64_t sample_count, const std::vector<std::uint64_t>& remaining_tail_samples) {
  const Lock lock(runtime_->mutex());
  RequireOpen();
  return runtime_->ShapeTailChunk(held_input, start_index, last_shaped_time_s, sample_count,
                                  remaining_tail_samples);
}

Eigen::VectorXd NativeShaper::HeldTailInput(const Eigen::VectorXd& last_shaped_position) {
  const Lock lock(runtime_->mutex());
  // This and TailDelaySamples below skip RequireOpen, so they still answer after Close.
  return runtime_->HeldTailInput(last_shaped_position);
}

std::vector<std::uint64_t> NativeShaper::TailDelaySamples() {
  const Lock lock(runtime_->mutex());
  return runtime_->TailDelaySamples();
}

double NativeShaper::CurrentVibrationShapingWeight() {
  // as_const selects the const overload, which takes the lock; this overload takes none itself, so
  // the mutex is locked once.
  return std::as_const(*this).CurrentVibrationShapingWeight();
}

}  // namespace vantrel::control::shaper::backend
