#include "backend_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "aligned_tail.hpp"
#include "backend_checks.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/native/error.hpp"
#include "vantrel/util/timing/resampling.hpp"

namespace vantrel::control::shaper::backend {
namespace {

using checks::Require;
using runtime::ModalInferenceRequest;
using runtime::RobotState;
using util::timing::SampleAlignedFirstDifference;

// Slack of the continuation test beyond the command's own steps.
constexpr double kContinuationToleranceRad = 1e-9;

bool MatchesCommand(const RowMajorMatrix& values, const RowMajorMatrix& command) {
  return values.rows() == command.rows() && values.cols() == command.cols() && values.allFinite();
}

// Rows of `extra` below the rows of `base`.
RowMajorMatrix Stack(const RowMajorMatrix& base, const RowMajorMatrix& extra) {
  RowMajorMatrix stacked(base.rows() + extra.rows(), base.cols());
  stacked.topRows(base.rows()) = base;
  stacked.bottomRows(extra.rows()) = extra;
  return stacked;
}

// The instants of `count` samples that follow `samples_before` others after
// `last_time`: each counted from `last_time` in whole sample periods, so that
// a tail made in chunks has the instants of the tail made at once, bit for
// bit (stepping on from each chunk's last instant would round differently).
Eigen::VectorXd TimesAfter(double last_time, std::uint64_t samples_before, Eigen::Index count,
                           double sample_time_s) {
  Eigen::VectorXd time(count);
  for (Eigen::Index k = 0; k < count; ++k) {
    time[k] = last_time + static_cast<double>(samples_before + static_cast<std::uint64_t>(k) + 1) *
                              sample_time_s;
  }
  return time;
}

Eigen::VectorXd Concatenate(const Eigen::VectorXd& first, const Eigen::VectorXd& second) {
  Eigen::VectorXd joined(first.size() + second.size());
  joined << first, second;
  return joined;
}

bool SameMatrix(const RowMajorMatrix& a, const RowMajorMatrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() && a == b;
}

bool SameMatrices(const std::vector<RowMajorMatrix>& a, const std::vector<RowMajorMatrix>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameMatrix);
}

// Adds to blended derivatives what the weight's changes contribute, row by
// row, continuing `terms` (a single weight changes nothing within the rows).
void AddBlendTerms(BlendDerivativeTerms& terms,
                   const std::variant<double, Eigen::VectorXd>& weights, const RowMajorMatrix& raw,
                   const RowMajorMatrix& shaped, RowMajorMatrix& velocities,
                   RowMajorMatrix& accelerations) {
  const auto* profile = std::get_if<Eigen::VectorXd>(&weights);
  const double weight = profile == nullptr ? std::get<double>(weights) : 0.0;
  for (Eigen::Index k = 0; k < raw.rows(); ++k) {
    terms.Push(profile == nullptr ? weight : (*profile)[k], raw.row(k).data(),
               shaped.row(k).data(), velocities.row(k).data(), accelerations.row(k).data());
  }
}

// Remembers the tail's rows in `terms`, blended with the held raw endpoint
// at `weight`, as the stream emits them.
void RememberTail(BlendDerivativeTerms& terms, double weight, const Eigen::VectorXd& held,
                  const RowMajorMatrix& tail_positions) {
  for (Eigen::Index k = 0; k < tail_positions.rows(); ++k) {
    terms.Push(weight, held.data(), tail_positions.row(k).data(), nullptr, nullptr);
  }
}

// Plain shaping's rows of a whole command: the command blended with its
// shaped rows along `weights`, with what the weight's changes add to the
// derivatives (on `terms`, which remembers the rows), at the instants `time`.
native::ShapedTrajectory PlainCommandRows(const RowMajorMatrix& command,
                                          const RowMajorMatrix& velocity,
                                          const RowMajorMatrix& acceleration,
                                          const Eigen::VectorXd& time, const ShapedRows& shaped,
                                          const std::variant<double, Eigen::VectorXd>& weights,
                                          BlendDerivativeTerms& terms) {
  native::ShapedTrajectory out;
  out.positions = BlendArrays(command, shaped.positions, weights);
  out.velocities = BlendArrays(velocity, shaped.velocities, weights);
  out.accelerations = BlendArrays(acceleration, shaped.accelerations, weights);
  AddBlendTerms(terms, weights, command, shaped.positions, out.velocities, out.accelerations);
  out.time = time;
  return out;
}

// `out` followed by the shaper's tail blended with the command's last row,
// held, at `weight`.
void AppendBlendedTail(native::ShapedTrajectory& out, const Eigen::VectorXd& command_last_row,
                       const native::ShapedTrajectory& tail, double weight) {
  if (tail.positions.rows() == 0) {
    return;
  }
  const native::ShapedTrajectory blended =
      BlendTailWithHeldRawEndpoint(command_last_row, tail, weight);
  out.positions = Stack(out.positions, blended.positions);
  out.velocities = Stack(out.velocities, blended.velocities);
  out.accelerations = Stack(out.accelerations, blended.accelerations);
  out.time = Concatenate(out.time, blended.time);
}

// Refuses per-axis modal parameters whose own ZVD impulse would be longer
// than the backend builds, naming the axis and the mode.
void RequireAxisImpulsesWithinBound(const std::vector<RowMajorMatrix>& axis_params,
                                    double sample_time_s) {
  for (std::size_t axis = 0; axis < axis_params.size(); ++axis) {
    checks::RequireImpulseWithinBound(axis_params[axis], sample_time_s,
                                      "axis " + std::to_string(axis));
  }
}

}  // namespace

void ThrowStreamTakenOver() {
  throw native::UnsupportedError(
      "the joint stream of this window handle was taken over by another buffer or call of the "
      "same NativeShaper; its remaining windows cannot be shaped: close it and create a new "
      "buffer",
      std::nullopt, std::nullopt);
}

BackendRuntime::DrivenBy::DrivenBy(BackendRuntime& runtime, std::uint64_t token,
                                   bool may_take_over)
    : runtime_(runtime),
      previous_token_(runtime.driving_handle_),
      previous_may_take_over_(runtime.driving_handle_may_take_over_) {
  runtime.driving_handle_ = token;
  runtime.driving_handle_may_take_over_ = may_take_over;
}

BackendRuntime::DrivenBy::~DrivenBy() {
  runtime_.driving_handle_ = previous_token_;
  runtime_.driving_handle_may_take_over_ = previous_may_take_over_;
}

void BackendRuntime::UseStream() {
  const std::uint64_t user = stream_user_.load(std::memory_order_relaxed);
  if (user == driving_handle_) {
    return;
  }
  if (driving_handle_ != 0) {
    if (!driving_handle_may_take_over_) {
      ThrowStreamTakenOver();
    }
    driving_handle_may_take_over_ = false;
  }
  stream_user_.store(driving_handle_, std::memory_order_release);
}

ModalContext::ModalContext(const BackendConfiguration& configuration,
                           const model::ModelBundle& bundle, double tcp_payload_mass_kg)
    : tcp_payload_mass_kg(tcp_payload_mass_kg),
      dynamics(configuration.urdf_filepath.string(), std::nullopt, tcp_payload_mass_kg,
               Eigen::Vector3d::Zero()),
      workspace(dynamics.model()),
      features("native_shaper", bundle, dynamics, workspace, configuration.num_axes,
               configuration.num_joints, configuration.side_length_m, configuration.base_height_m,
               configuration.train_base_angles_rad, configuration.feature_frame_translation_m),
      model_workspace(bundle),
      delay_probe(configuration.sample_time_s, std::nullopt),
      stream(features, bundle, model_workspace, configuration.num_axes,
             configuration.probability_threshold, configuration.shared_impulse_policy),
      queries(features, bundle, model_workspace, configuration.num_axes,
              configuration.probability_threshold, configuration.shared_impulse_policy),
      task_space(features, bundle, model_workspace, configuration.num_axes,
                 configuration.probability_threshold, configuration.shared_impulse_policy),
      ik_workspace(dynamics.model()) {
  // The axis whose own impulse is longest: the delay of its ZVD impulse.
  const runtime::BaseShaper* probe = &delay_probe;
  const double sample_time_s = configuration.sample_time_s;
  const auto delay = [probe, sample_time_s](const RowMajorMatrix& params) {
    // Only the delay is wanted here, and the chosen axis's modes are clamped
    // before they are shaped with: an axis whose impulse the backend would
    // never build (too long, or of too many modes) is compared by its length
    // alone, without building it.
    const double bounded = runtime::ZvdDelaySamples(params, sample_time_s);
    if (bounded > static_cast<double>(checks::kMaxImpulseDelaySamples) ||
        params.rows() > runtime::kMaxZvdModes) {
      return bounded < 1e18 ? static_cast<std::size_t>(bounded)
                            : static_cast<std::size_t>(1e18);
    }
    return static_cast<std::size_t>(probe->ComputeZvdShaper(params).delay_samples);
  };
  stream.SetDelayEvaluator(delay);
  queries.SetDelayEvaluator(delay);
  task_space.SetDelayEvaluator(delay);
}

BackendRuntime::BackendRuntime(const BackendConfiguration& configuration)
    : configuration_(configuration),
      bundle_(model::ModelBundle::Load(configuration.model_directory)),
      context_(std::make_unique<ModalContext>(configuration_, bundle_,
                                              configuration.tcp_payload_mass_kg)),
      stream_(configuration.num_joints, configuration.num_axes, configuration.sample_time_s,
              configuration.shared_impulse_policy == runtime::SharedImpulsePolicy::PER_AXIS,
              configuration.shared_impulse_shapes_all_joints),
      task_space_session_(3, configuration.sample_time_s, std::nullopt),
      raw_differences_(static_cast<Eigen::Index>(configuration.num_joints),
                       configuration.sample_time_s),
      blend_terms_(static_cast<Eigen::Index>(configuration.num_joints),
                   configuration.sample_time_s),
      weighting_(configuration.sample_time_s, 1.0),
      planner_(configuration.sample_time_s),
      windowing_(std::make_unique<WindowingService>(*this, this)) {}

std::optional<ResidualSwitchSearchDiagnostics> BackendRuntime::LastSwitchDiagnostics() const {
  return windowed_diagnostics_latest_ ? windowing_->LastResidualSwitchDiagnostics()
                                      : last_switch_diagnostics_;
}

std::optional<AlignedTailOutcome> BackendRuntime::LastAlignedTailOutcome() const {
  return windowed_diagnostics_latest_ ? windowing_->LastAlignedTailOutcome() : last_outcome_;
}

void BackendRuntime::RecordWholeCall(std::optional<AlignedTailOutcome> outcome,
                                     std::optional<ResidualSwitchSearchDiagnostics> diagnostics) {
  last_outcome_ = outcome;
  last_switch_diagnostics_ = std::move(diagnostics);
  windowed_diagnostics_latest_ = false;
}

WindowingService& BackendRuntime::JointSpaceWindowing() {
  windowed_diagnostics_latest_ = true;
  return *windowing_;
}

void BackendRuntime::Reset() {
  UseStream();
  stream_finished_ = false;
  stream_.Reset();
  task_space_session_.ResetState();
  raw_differences_.Reset();
  blend_terms_.Reset();
  weighting_.Reset(1.0);
  context_->stream.Reset();
  if (command_payload_context_) {
    command_payload_context_->stream.Reset();
  }
}

void BackendRuntime::SetPayload(double tcp_payload_mass_kg) {
  Require(checks::FiniteNonnegative(tcp_payload_mass_kg),
          "tcp_payload_mass_kg must be finite and nonnegative", "tcp_payload_mass_kg");
  context_ = std::make_unique<ModalContext>(configuration_, bundle_, tcp_payload_mass_kg);
}

ModalContext& BackendRuntime::ContextForPayload(const std::optional<double>& tcp_payload_mass_kg) {
  if (!tcp_payload_mass_kg.has_value() || *tcp_payload_mass_kg == context_->tcp_payload_mass_kg) {
    return *context_;
  }
  Require(checks::FiniteNonnegative(*tcp_payload_mass_kg),
          "tcp_payload_mass_kg must be finite and nonnegative", "tcp_payload_mass_kg");
  if (!command_payload_context_ ||
      command_payload_context_->tcp_payload_mass_kg != *tcp_payload_mass_kg) {
    command_payload_context_ =
        std::make_unique<ModalContext>(configuration_, bundle_, *tcp_payload_mass_kg);
  }
  return *command_payload_context_;
}

std::vector<runtime::FittedAxisModes> BackendRuntime::InferFittedModes(const RobotState& state) {
  runtime::ModalInferenceService& queries = context_->queries;
  queries.Reset();
  return queries.InferFittedModes(state);
}

std::vector<std::vector<runtime::FittedAxisModes>> BackendRuntime::InferFittedModeSequence(
    const std::vector<RobotState>& states) {
  if (states.empty()) {
    return {};
  }
  runtime::ModalInferenceService& queries = context_->queries;
  queries.Reset();
  return queries.InferSequence(states);
}

RowMajorMatrix BackendRuntime::PathValues(const RowMajorMatrix& values) const {
  if (configuration_.residual_path_scope == ResidualPathScope::ALL_JOINTS) {
    return values;
  }
  return values.leftCols(static_cast<Eigen::Index>(configuration_.num_axes));
}

ShapingParams BackendRuntime::ReduceForShaping(
    const std::vector<std::vector<RowMajorMatrix>>& axis_params_by_row,
    runtime::ModalInferenceService& service) const {
  ShapingParams params(stream_.session_count());
  for (auto& session : params) {
    session.reserve(axis_params_by_row.size());
  }
  const bool per_axis =
      configuration_.shared_impulse_policy == runtime::SharedImpulsePolicy::PER_AXIS;
  const double ts = configuration_.sample_time_s;
  for (std::size_t row = 0; row < axis_params_by_row.size(); ++row) {
    const std::vector<RowMajorMatrix>& axis_params = axis_params_by_row[row];
    // Every impulse is bounded before one is built (a row that repeats the
    // one before was checked with it). Shared modes are the ones shaped with:
    // the policies clamp slow axis modes into them.
    if (per_axis) {
      if (row == 0 || !SameMatrices(axis_params, axis_params_by_row[row - 1])) {
        RequireAxisImpulsesWithinBound(axis_params, ts);
      }
      for (std::size_t axis = 0; axis < params.size(); ++axis) {
        params[axis].push_back(axis_params[axis]);
      }
    } else {
      params[0].push_back(service.SharedParamsWithSourcesForAxes(axis_params).params);
      // Combined modes add their delays up.
      const std::vector<RowMajorMatrix>& shared = params[0];
      if (shared.size() < 2 || !SameMatrix(shared.back(), shared[shared.size() - 2])) {
        checks::RequireImpulseWithinBound(shared.back(), ts, "the shared impulse");
      }
    }
  }
  return params;
}

ShapedSample BackendRuntime::StreamSample(const Eigen::VectorXd& command,
                                          const std::optional<Eigen::VectorXd>& command_dot,
                                          const std::optional<Eigen::VectorXd>& command_ddot,
                                          ModalInferenceStrategy strategy,
                                          const ProcessSampleRequest* weighting) {
  const auto joints = static_cast<Eigen::Index>(configuration_.num_joints);
  checks::RequireJointVector(command, configuration_.num_joints, "command");
  if (command_dot.has_value()) {
    checks::RequireJointVector(*command_dot, configuration_.num_joints, "command_dot");
  }
  if (command_ddot.has_value()) {
    checks::RequireJointVector(*command_ddot, configuration_.num_joints, "command_ddot");
  }

  // The weight first, so that every check has run before any state moves.
  const runtime::ShapingWeightState weight_before = weighting_.Snapshot();
  const double weight =
      weighting == nullptr
          ? 1.0
          : weighting_
                .Profile(1, weighting->vibration_shaping_weight,
                         weighting->vibration_weight_transition_s,
                         weighting->vibration_weight_rate_per_s, weighting->max_transition_s)
                .front();
  ShapedRows shaped;
  try {
    UseStream();
    ModalInferenceRequest request;
    request.strategy = strategy;
    request.states.push_back(RobotState{command, std::nullopt});
    request.stream = true;
    const runtime::ModalInferenceResult modes = context_->stream.Resolve(request);
    const ShapingParams params = ReduceForShaping(modes.axis_params_by_sample, context_->stream);
    shaped = stream_.Shape(RowMajorMatrix(command.transpose()), params);
    stream_finished_ = false;
  } catch (...) {
    weighting_.Restore(weight_before);
    throw;
  }

  Eigen::VectorXd raw_velocity(joints), raw_acceleration(joints);
  raw_differences_.Push(command.data(), raw_velocity.data(), raw_acceleration.data());
  if (command_dot.has_value()) {
    raw_velocity = *command_dot;
  }
  if (command_ddot.has_value()) {
    raw_acceleration = *command_ddot;
  }
  const double raw_share = 1.0 - weight;
  ShapedSample sample{raw_share * command + weight * shaped.positions.row(0).transpose(),
                      raw_share * raw_velocity + weight * shaped.velocities.row(0).transpose(),
                      raw_share * raw_acceleration +
                          weight * shaped.accelerations.row(0).transpose()};
  // A ramping weight moves the blended sample too.
  blend_terms_.Push(weight, command.data(), shaped.positions.row(0).data(),
                    sample.velocities.data(), sample.accelerations.data());
  return sample;
}

PreparedCommand BackendRuntime::Prepare(const ProcessTrajectoryRequest& request) const {
  const double ts = configuration_.sample_time_s;
  const RowMajorMatrix& command = request.command;
  checks::RequireJointCommand(command, configuration_.num_joints, checks::CommandRows::kAtLeastOne);
  PreparedCommand prepared;
  prepared.command = command;
  prepared.velocity = request.command_dot.has_value() ? *request.command_dot
                                                      : SampleAlignedFirstDifference(command, ts);
  Require(MatchesCommand(prepared.velocity, command),
          "command_dot must be finite and shaped like command", "command_dot");
  prepared.acceleration = request.command_ddot.has_value()
                              ? *request.command_ddot
                              : SampleAlignedFirstDifference(prepared.velocity, ts);
  Require(MatchesCommand(prepared.acceleration, command),
          "command_ddot must be finite and shaped like command", "command_ddot");
  prepared.grid.resize(command.rows());
  for (Eigen::Index k = 0; k < command.rows(); ++k) {
    prepared.grid[k] = static_cast<double>(k) * ts;
  }
  if (request.time_vector.has_value()) {
    prepared.time = *request.time_vector;
    Require(prepared.time.size() == command.rows() && prepared.time.allFinite() &&
                checks::StrictlyIncreasing(prepared.time),
            "time_vector must hold one finite, strictly increasing time per sample",
            "time_vector");
    checks::RequireSampleSpacing(prepared.time, ts);
  } else {
    prepared.time = prepared.grid;
  }
  prepared.states.reserve(static_cast<std::size_t>(command.rows()));
  for (Eigen::Index k = 0; k < command.rows(); ++k) {
    prepared.states.push_back(RobotState{command.row(k).transpose(), std::nullopt});
  }
  return prepared;
}

native::ShapedTrajectory BackendRuntime::ProcessTrajectory(
    const ProcessTrajectoryRequest& request) {
  PreparedCommand prepared = Prepare(request);
  const Eigen::Index samples = prepared.command.rows();
  const double ts = configuration_.sample_time_s;
  const double weight = ValidateVibrationShapingWeight(request.vibration_shaping_weight);
  const auto& profile = request.vibration_shaping_weight_profile;
  if (profile.has_value()) {
    Require(profile->size() == samples && profile->allFinite() && profile->minCoeff() >= 0.0 &&
                profile->maxCoeff() <= 1.0,
            "vibration_shaping_weight_profile must hold one weight in [0, 1] per sample",
            "vibration_shaping_weight_profile");
  }
  Require(checks::FiniteNonnegative(request.residual_transition_margin_s),
          "residual_transition_margin_s must be finite and nonnegative",
          "residual_transition_margin_s");
  const bool adaptive = request.modal_inference_strategy == ModalInferenceStrategy::ADAPTIVE;
  Require(!(adaptive && request.fixed_modal_params_by_axis.has_value()),
          "fixed modal parameters cannot be combined with adaptive inference",
          "fixed_modal_params_by_axis");
  ModalContext& context = ContextForPayload(request.tcp_payload_mass_kg);
  runtime::ModalInferenceService& modes = context.stream;
  std::optional<std::vector<RowMajorMatrix>> fixed;
  if (request.fixed_modal_params_by_axis.has_value()) {
    fixed = modes.ValidateExplicitSnapshot(*request.fixed_modal_params_by_axis);
    if (configuration_.shared_impulse_policy == runtime::SharedImpulsePolicy::PER_AXIS) {
      RequireAxisImpulsesWithinBound(*fixed, ts);
      // One session per axis, each taking the command in turn: an impulse
      // that cannot be built for a later axis would fail after the earlier
      // axes took the command. Building each axis's impulse once here refuses
      // such modes while every session is still as it was.
      for (const RowMajorMatrix& axis_params : *fixed) {
        context.delay_probe.ComputeZvdShaper(axis_params);
      }
    }
  }

  // A command continues a running stream when its first sample lies within
  // two of its own largest steps of the last input. A finished stream (its
  // tail emitted) rests on its last input, so there any distance beyond the
  // tolerance is a jump: measured against the command's own steps instead, a
  // command of a few rows, one or two of which span the whole move, would
  // pass for the next step of a stream at rest. A command after a finished
  // one starts a new motion, and so does a jump when asked to.
  UseStream();
  const std::optional<Eigen::VectorXd>& held = stream_.held_input();
  bool jump = true;
  if (held.has_value()) {
    double largest_step = 0.0;
    if (!stream_finished_) {
      for (Eigen::Index k = 1; k < samples; ++k) {
        largest_step = std::max(largest_step, (prepared.command.row(k) - prepared.command.row(k - 1))
                                                  .cwiseAbs()
                                                  .maxCoeff());
      }
    }
    jump = (*held - prepared.command.row(0).transpose()).cwiseAbs().maxCoeff() >
           2.0 * largest_step + kContinuationToleranceRad;
  }
  if (!held.has_value() || (jump && request.reset_on_discontinuity)) {
    stream_.Reset();
    raw_differences_.Reset();
    blend_terms_.Reset();
    modes.Reset();
  } else if (stream_finished_) {
    modes.Reset();
  }
  stream_finished_ = false;

  const RowMajorMatrix path_velocity = PathValues(prepared.velocity);
  const RowMajorMatrix path_acceleration = PathValues(prepared.acceleration);
  if (!adaptive && !fixed.has_value()) {
    fixed = FixedModalParams(modes, prepared.states, path_velocity, path_acceleration);
  }

  std::optional<ResidualAlignmentPlan> plan;
  if (request.residual_shaping_strategy.has_value() && !profile.has_value() && weight > 0.0) {
    const auto path_columns = static_cast<std::uint64_t>(path_velocity.cols());
    const ResidualAlignmentOrchestrator orchestrator(
        ts, path_columns, path_columns, ResidualPathScope::ALL_JOINTS,
        configuration_.aligned_tail_require_zero_acceleration_region);
    const std::optional<ResidualAlignmentTarget> target = orchestrator.DetectTarget(
        path_velocity, path_acceleration, request.residual_transition_margin_s,
        request.residual_switch_limits, true);
    if (target.has_value()) {
      plan.emplace();
      plan->raw_positions_rad = prepared.command;
      plan->raw_velocities_rad_s = prepared.velocity;
      plan->raw_accelerations_rad_s2 = prepared.acceleration;
      plan->time_s = prepared.grid;
      plan->raw_path_rad = JointPathCoordinate(PathValues(prepared.command));
      plan->weight_profile =
          orchestrator.WeightProfile(static_cast<std::uint64_t>(samples), target->target_index,
                                     target->transition_start_index, weight);
      plan->transition_start_index = target->transition_start_index;
      plan->target_index = target->target_index;
      plan->shaping_weight = weight;
      plan->residual_switch_limits = request.residual_switch_limits;
      plan->switch_earliest_start_index = target->switch_earliest_start_index;
      if (fixed.has_value()) {
        plan->modal_params_by_axis = *fixed;
      } else {
        // The modes at the pose where the switch must have landed.
        context.queries.Reset();
        plan->modal_params_by_axis = runtime::ModalInferenceService::AxisParamsFromFittedModes(
            context.queries.InferFittedModes(prepared.states[target->target_index]));
      }
    }
  }

  const std::vector<std::vector<RowMajorMatrix>> axis_params = AxisParamsByRow(
      prepared.states, fixed.value_or(MatricesByAxis{}), request.modal_inference_strategy, modes);
  const ShapedRows shaped = stream_.Shape(prepared.command, ReduceForShaping(axis_params, modes));
  {
    Eigen::VectorXd velocity(prepared.command.cols()), acceleration(prepared.command.cols());
    for (Eigen::Index k = 0; k < samples; ++k) {
      raw_differences_.Push(prepared.command.row(k).data(), velocity.data(), acceleration.data());
    }
  }

  const auto tail_count = [this, &request]() -> std::uint64_t {
    if (!request.finalize_tail) {
      return 0;
    }
    const std::vector<std::uint64_t> delays = stream_.TailDelaySamples();
    return *std::max_element(delays.begin(), delays.end());
  };
  native::ShapedTrajectory out;
  const Eigen::VectorXd command_last_row = prepared.command.row(samples - 1).transpose();
  if (plan.has_value()) {
    // The blend's memory as plain shaping starts from it, for a hand-over
    // that turns out to be plain shaping.
    BlendDerivativeTerms plain_terms = blend_terms_;
    const native::ShapedTrajectory tail = StreamTail(tail_count(), prepared.grid[samples - 1]);
    stream_finished_ = request.finalize_tail;
    const ShapedRows whole{Stack(shaped.positions, tail.positions),
                           Stack(shaped.velocities, tail.velocities),
                           Stack(shaped.accelerations, tail.accelerations)};
    const Eigen::VectorXd whole_time = Concatenate(prepared.grid, tail.time);
    AlignedTail aligned = GenerateAlignedTail(
        std::move(*plan), whole, whole_time, ts,
        [this](const RowMajorMatrix& values) { return PathValues(values); },
        configuration_.aligned_tail_require_zero_acceleration_region, planner_);
    weighting_.SetImmediate(weight);
    if (aligned.outcome == AlignedTailOutcome::PLAIN_SHAPING) {
      // A hand-over whose rows are plain shaping's: the call returns what
      // plain shaping returns, and leaves the stream's blend as it does.
      out = PlainCommandRows(prepared.command, prepared.velocity, prepared.acceleration,
                             prepared.time, shaped, weight, plain_terms);
      RememberTail(plain_terms, weight, command_last_row, tail.positions);
      AppendBlendedTail(out, command_last_row,
                        native::ShapedTrajectory{tail.positions, tail.velocities,
                                                 tail.accelerations,
                                                 TimesAfter(prepared.time[samples - 1], 0,
                                                            tail.positions.rows(), ts)},
                        weight);
      blend_terms_ = std::move(plain_terms);
      RecordWholeCall(AlignedTailOutcome::PLAIN_SHAPING, std::nullopt);
      return out;
    }
    // Also without limits: a raw command emitted instead of a hand-over says
    // why there, and a hand-over leaves no earlier command's reason behind.
    RecordWholeCall(aligned.outcome, std::move(aligned.diagnostics));
    // The aligned output is no per-sample blend of the stream: a later
    // command's weight changes count from its own first sample.
    blend_terms_.Reset();
    out.positions = std::move(aligned.rows.positions);
    out.velocities = std::move(aligned.rows.velocities);
    out.accelerations = std::move(aligned.rows.accelerations);
    out.time = util::timing::ContinuedInstants(prepared.time, out.positions.rows(), ts);
    return out;
  }

  std::variant<double, Eigen::VectorXd> weights = weight;
  double last_weight = weight;
  if (profile.has_value()) {
    weights = *profile;
    last_weight = (*profile)[samples - 1];
  }
  out = PlainCommandRows(prepared.command, prepared.velocity, prepared.acceleration, prepared.time,
                         shaped, weights, blend_terms_);
  weighting_.SetImmediate(last_weight);
  const native::ShapedTrajectory tail = StreamTail(tail_count(), prepared.time[samples - 1]);
  stream_finished_ = request.finalize_tail;
  AppendBlendedTail(out, command_last_row, tail, last_weight);
  // Shaped plainly: asked for no aligned tail, or nothing to align.
  RecordWholeCall(request.residual_shaping_strategy.has_value()
                      ? std::optional<AlignedTailOutcome>(AlignedTailOutcome::PLAIN_SHAPING)
                      : std::nullopt,
                  std::nullopt);
  return out;
}

std::vector<std::vector<RowMajorMatrix>> BackendRuntime::AxisParamsByRow(
    const std::vector<RobotState>& states, const MatricesByAxis& fixed,
    ModalInferenceStrategy strategy, runtime::ModalInferenceService& service) {
  if (!fixed.empty()) {
    return std::vector<std::vector<RowMajorMatrix>>(states.size(), fixed);
  }
  ModalInferenceRequest inference;
  inference.strategy = strategy;
  if (strategy == ModalInferenceStrategy::ADAPTIVE) {
    inference.states = states;
    return std::move(service.Resolve(inference).axis_params_by_sample);
  }
  // FIXED without a set: the stream's modes, fixed at its first sample.
  std::vector<std::vector<RowMajorMatrix>> by_row;
  by_row.reserve(states.size());
  inference.stream = true;
  inference.states.resize(1);
  for (const RobotState& state : states) {
    inference.states.front() = state;
    by_row.push_back(std::move(service.Resolve(inference).axis_params_by_sample.front()));
  }
  return by_row;
}

native::ShapedTrajectory BackendRuntime::StreamTail(std::uint64_t count, double last_command_time_s,
                                                    std::uint64_t samples_before) {
  ShapedRows tail = stream_.Finalize(count);
  const Eigen::Index rows = tail.positions.rows();
  // The tail is blended with the held raw endpoint at the current weight.
  if (rows > 0) {
    RememberTail(blend_terms_, weighting_.current_weight(), *stream_.held_input(),
                 tail.positions);
  }
  return native::ShapedTrajectory{std::move(tail.positions), std::move(tail.velocities),
                                  std::move(tail.accelerations),
                                  TimesAfter(last_command_time_s, samples_before, rows,
                                             configuration_.sample_time_s)};
}

ShaperWindowRuntime::Matrix BackendRuntime::GenerateStates(const Matrix& command) {
  // A robot state is the commanded joint angles.
  return command;
}

ShaperWindowRuntime::MatricesByAxis BackendRuntime::FixedModalParams(
    runtime::ModalInferenceService& service, const std::vector<RobotState>& states,
    const Matrix& path_velocities, const Matrix& path_accelerations) {
  ModalInferenceRequest inference;
  inference.strategy = ModalInferenceStrategy::FIXED;
  inference.states = states;
  inference.command_velocity = path_velocities;
  inference.command_acceleration = path_accelerations;
  return std::move(service.Resolve(inference).axis_params_by_sample.front());
}

ShaperWindowRuntime::MatricesByAxis BackendRuntime::FixedModalParamsByAxis(
    const Matrix& states, const Matrix& path_velocities, const Matrix& path_accelerations) {
  std::vector<RobotState> robot_states;
  robot_states.reserve(static_cast<std::size_t>(states.rows()));
  for (Eigen::Index k = 0; k < states.rows(); ++k) {
    robot_states.push_back(RobotState{states.row(k).transpose(), std::nullopt});
  }
  return FixedModalParams(context_->stream, robot_states, path_velocities, path_accelerations);
}

ShaperWindowRuntime::MatricesByAxis BackendRuntime::AlignmentModalParamsByAxis(
    const Matrix& states, const Matrix& /*path_velocities*/, const Matrix& /*path_accelerations*/,
    std::uint64_t target_index, ModalInferenceStrategy strategy,
    const MatricesByAxis& fixed_modal_params) {
  // Asked only for a buffer that gets an alignment plan.
  ++alignment_plans_;
  if (strategy == ModalInferenceStrategy::FIXED && !fixed_modal_params.empty()) {
    return fixed_modal_params;
  }
  // The modes at the pose where the switch must have landed.
  Require(static_cast<Eigen::Index>(target_index) < states.rows(),
          "target_index must be inside the states", "target_index");
  runtime::ModalInferenceService& queries = context_->queries;
  queries.Reset();
  return runtime::ModalInferenceService::AxisParamsFromFittedModes(queries.InferFittedModes(
      RobotState{states.row(static_cast<Eigen::Index>(target_index)).transpose(), std::nullopt}));
}

native::ShapedTrajectory BackendRuntime::ShapeWindow(
    const window::TrajectoryWindow& window, const std::optional<Eigen::VectorXd>& weight_profile,
    const MatricesByAxis& modal_params_by_axis, ModalInferenceStrategy strategy,
    double vibration_shaping_weight) {
  UseStream();
  const Eigen::Index rows = window.command.rows();
  const double weight = ValidateVibrationShapingWeight(vibration_shaping_weight);
  const bool profiled = weight_profile.has_value() && weight_profile->size() > 0;
  if (profiled) {
    Require(weight_profile->size() == rows && weight_profile->allFinite() &&
                weight_profile->minCoeff() >= 0.0 && weight_profile->maxCoeff() <= 1.0,
            "weight profile must hold one weight in [0, 1] per window sample",
            "vibration_shaping_weight_profile");
  }
  Require(window.states.rows() == rows && window.command_velocity.rows() == rows &&
              window.command_acceleration.rows() == rows && window.time.size() == rows,
          "window rows must agree", "window");
  std::vector<RobotState> states;
  states.reserve(static_cast<std::size_t>(rows));
  for (Eigen::Index k = 0; k < rows; ++k) {
    states.push_back(RobotState{window.states.row(k).transpose(), std::nullopt});
  }
  runtime::ModalInferenceService& modes = context_->stream;
  const ShapedRows shaped = stream_.Shape(
      window.command,
      ReduceForShaping(AxisParamsByRow(states, modal_params_by_axis, strategy, modes), modes));
  stream_finished_ = false;
  tail_in_chunks_.reset();
  Eigen::VectorXd row(window.command.cols()), velocity(row.size()), acceleration(row.size());
  for (Eigen::Index k = 0; k < rows; ++k) {
    row = window.command.row(k).transpose();
    raw_differences_.Push(row.data(), velocity.data(), acceleration.data());
  }
  std::variant<double, Eigen::VectorXd> weights = weight;
  double last_weight = weight;
  if (profiled) {
    weights = *weight_profile;
    last_weight = (*weight_profile)[rows - 1];
  }
  if (rows > 0) {
    weighting_.SetImmediate(last_weight);
  }
  native::ShapedTrajectory out{
      BlendArrays(window.command, shaped.positions, weights),
      BlendArrays(window.command_velocity, shaped.velocities, weights),
      BlendArrays(window.command_acceleration, shaped.accelerations, weights), window.time};
  AddBlendTerms(blend_terms_, weights, window.command, shaped.positions, out.velocities,
                out.accelerations);
  return out;
}

native::ShapedTrajectory BackendRuntime::ShapeTail(const Eigen::VectorXd& /*last_shaped_position*/,
                                                   std::uint64_t /*shaped_sample_count*/,
                                                   double last_shaped_time_s) {
  UseStream();
  const std::vector<std::uint64_t> delays = stream_.TailDelaySamples();
  stream_finished_ = true;
  native::ShapedTrajectory tail =
      StreamTail(*std::max_element(delays.begin(), delays.end()), last_shaped_time_s);
  // Only the aligned tail asks for the whole tail, and its output is no
  // per-sample blend of the stream (as for a whole aligned command).
  blend_terms_.Reset();
  return tail;
}

native::ShapedTrajectory BackendRuntime::ShapeTailChunk(
    const Eigen::VectorXd& /*held_input*/, std::uint64_t start_index,
    double last_shaped_time_s, std::uint64_t sample_count,
    const std::vector<std::uint64_t>& /*remaining_tail_samples*/) {
  // The chunks of one tail continue each other: the shaper keeps feeding the
  // held input, so they add up to the tail of one call, instants included.
  UseStream();
  stream_finished_ = true;
  if (!tail_in_chunks_) {
    // The first chunk after the last command window.
    tail_in_chunks_ = TailInChunks{last_shaped_time_s, start_index};
  }
  return StreamTail(sample_count, tail_in_chunks_->last_command_time_s,
                    start_index - tail_in_chunks_->first_index);
}

Eigen::VectorXd BackendRuntime::HeldTailInput(const Eigen::VectorXd& last_shaped_position) {
  UseStream();
  return stream_.held_input().value_or(last_shaped_position);
}

std::vector<std::uint64_t> BackendRuntime::TailDelaySamples() {
  UseStream();
  return stream_.TailDelaySamples();
}

double BackendRuntime::CurrentVibrationShapingWeight() {
  UseStream();
  return CurrentWeight();
}

}  // namespace vantrel::control::shaper::backend
