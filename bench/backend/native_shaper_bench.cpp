// NativeShaper on the UR5 of example-robot-data with the example model,
// adaptive modes (the network at every sample), every axis shaped with its
// own modes:
//  - ProcessSample per 6-joint sample of a streamed move, against its stages
//    alone (the adaptive inference of one state with its per-axis holds, and
//    one sample through six single-axis sessions with those modes);
//  - ProcessTrajectory of a 10 s, 6-joint move at 1 kHz, against its stages
//    alone in the same run: adaptive inference of the 10,000 states and the
//    ZVD sessions over the 10,000 rows. Target: <= 1.2x.
//
// Run: build/bin/bench_native_shaper

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "vantrel/control/runtime/modal_feature_service.hpp"
#include "vantrel/control/runtime/modal_inference_service.hpp"
#include "vantrel/control/runtime/shared_axis_shaper_session.hpp"
#include "vantrel/control/shaper/backend/native_shaper.hpp"

namespace {

namespace runtime = vantrel::control::runtime;
namespace backend = vantrel::control::shaper::backend;
using vantrel::control::shaper::ModalInferenceStrategy;
using RowMajorMatrix = runtime::RowMajorMatrix;

constexpr int kJoints = 6;

const std::string kUrdf =
    std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf";

backend::BackendConfiguration Configuration(double sample_time_s) {
  backend::BackendConfiguration configuration;
  configuration.sample_time_s = sample_time_s;
  configuration.model_directory = VANTREL_EXAMPLE_MODEL_DIR;
  configuration.urdf_filepath = kUrdf;
  configuration.num_axes = kJoints;
  configuration.num_joints = kJoints;
  configuration.side_length_m = 0.0;
  configuration.base_height_m = 0.089;
  configuration.shared_impulse_policy = runtime::SharedImpulsePolicy::PER_AXIS;
  configuration.residual_path_scope = vantrel::control::shaper::ResidualPathScope::ALL_JOINTS;
  return configuration;
}

// Back and forth between two poses, a quintic blend per stroke of 1.25 s.
RowMajorMatrix Move(int samples, double sample_time_s) {
  Eigen::RowVectorXd a(kJoints), b(kJoints);
  a << -0.6, -1.5, 1.7, -1.8, -1.57, 0.0;
  b << 0.9, -0.8, 1.0, -1.4, -1.2, 0.8;
  RowMajorMatrix move(samples, kJoints);
  for (int k = 0; k < samples; ++k) {
    // phase is elapsed time in strokes of 1.25 s, wrapped into [0, 2); for example, at 1 ms, k =
    // 1500 gives 1.5 / 1.25 = 1.2, which is on the return stroke.
    const double phase = std::fmod(k * sample_time_s / 1.25, 2.0);
    // s rises from 0 to 1 on the forward stroke and falls back on the return, so the move swings
    // between a and b; at phase 1.2, s = 0.8.
    const double s = phase < 1.0 ? phase : 2.0 - phase;
    // 10s^3 - 15s^4 + 6s^5 runs from 0 to 1, and its first and second derivatives vanish at both
    // ends, so every stroke starts and stops at rest; at s = 0.5 it gives 0.5, the midpoint of a
    // and b.
    move.row(k) = a + s * s * s * (10.0 - 15.0 * s + 6.0 * s * s) * (b - a);
  }
  return move;
}

template <typename Call>
double BestSeconds(int repeats, Call call) {
  // The huge start value makes the first run always become the best; the minimum is the run least
  // disturbed by other load. Callers divide the result by their sample count.
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    call();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// The stages of the backend alone: its robot, network and inference service
// built directly from the runtime library, and one single-axis session per
// joint.
struct Stages {
  // Members are built in declaration order, not in this list's order: workspace reads dynamics,
  // features needs bundle, dynamics and workspace, and inference needs features and
  // model_workspace. The field order below must therefore stay as it is.
  explicit Stages(double sample_time_s)
      : bundle(vantrel::control::model::ModelBundle::Load(VANTREL_EXAMPLE_MODEL_DIR)),
        dynamics(kUrdf, std::nullopt, 0.0, Eigen::Vector3d::Zero()),
        workspace(dynamics.model()),
        features("stages", bundle, dynamics, workspace, kJoints, kJoints, 0.0, 0.089,
                 Eigen::VectorXd::Zero(1), std::nullopt),
        model_workspace(bundle),
        inference(features, bundle, model_workspace, kJoints, 0.5,
                  runtime::SharedImpulsePolicy::PER_AXIS),
        sample_time_s(sample_time_s) {
    // Builds the sessions before any Shape call indexes them.
    Reset();
  }
  void Reset() {
    // Clears the inference state and rebuilds the six sessions, so each timed run starts from the
    // same state as shaper.Reset() gives the backend.
    inference.Reset();
    sessions.clear();
    for (int axis = 0; axis < kJoints; ++axis) {
      sessions.emplace_back(1, sample_time_s, std::nullopt);
    }
  }
  // One request carries every state with the adaptive strategy; the result is indexed
  // [sample][axis] and is moved out of the temporary.
  std::vector<std::vector<RowMajorMatrix>> Infer(const std::vector<runtime::RobotState>& states) {
    runtime::ModalInferenceRequest request;
    request.strategy = ModalInferenceStrategy::ADAPTIVE;
    request.states = states;
    return std::move(inference.Resolve(request).axis_params_by_sample);
  }
  // Regroups [sample][axis] into one parameter list per axis for that axis's command column. The
  // copies count in the timed stage figure, and the sum of first values keeps the work in use.
  double Shape(const RowMajorMatrix& command,
               const std::vector<std::vector<RowMajorMatrix>>& axis_params) {
    double sink = 0.0;
    for (int axis = 0; axis < kJoints; ++axis) {
      std::vector<RowMajorMatrix> params;
      params.reserve(axis_params.size());
      for (const auto& sample : axis_params) {
        params.push_back(sample[static_cast<std::size_t>(axis)]);
      }
      sink += sessions[static_cast<std::size_t>(axis)]
                  .ShapeTrajectory(command.col(axis), params)
                  .values(0, 0);
    }
    return sink;
  }

  vantrel::control::model::ModelBundle bundle;
  vantrel::util::Dynamics dynamics;
  vantrel::util::DynamicsWorkspace workspace;
  runtime::ModalFeatureService features;
  vantrel::control::model::ModelWorkspace model_workspace;
  runtime::ModalInferenceService inference;
  double sample_time_s;
  std::vector<runtime::SharedAxisShaperSession> sessions;
};

std::vector<runtime::RobotState> StatesOf(const RowMajorMatrix& command) {
  std::vector<runtime::RobotState> states;
  states.reserve(static_cast<std::size_t>(command.rows()));
  for (Eigen::Index k = 0; k < command.rows(); ++k) {
    states.push_back(runtime::RobotState{command.row(k).transpose(), std::nullopt});
  }
  return states;
}

}  // namespace

int main() {
  double sink = 0.0;
  for (const double sample_time_s : {0.004, 0.001}) {
    // 2.5 s of samples, two strokes of 1.25 s: 625 samples at 4 ms, 2500 at 1 ms.
    const int samples = static_cast<int>(std::lround(2.5 / sample_time_s));
    const RowMajorMatrix command = Move(samples, sample_time_s);
    const std::vector<runtime::RobotState> states = StatesOf(command);
    backend::NativeShaper shaper(Configuration(sample_time_s));
    // Reset runs inside the timed call so every repeat streams from the initial state; the best
    // whole run is divided by the sample count.
    const double per_sample = BestSeconds(5, [&] {
      shaper.Reset();
      for (int k = 0; k < samples; ++k) {
        backend::ProcessSampleRequest request;
        request.command = command.row(k).transpose();
        request.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
        sink += shaper.ProcessSample(request).positions[0];
      }
    }) / samples;
    Stages stages(sample_time_s);
    const double stages_per_sample = BestSeconds(5, [&] {
      stages.Reset();
      for (int k = 0; k < samples; ++k) {
        // Copies the row into a one-row matrix, the command type Shape takes.
        const RowMajorMatrix row = command.row(k);
        // A one-state request and a one-row shape per sample mirror one ProcessSample call.
        sink += stages.Shape(row, stages.Infer({states[static_cast<std::size_t>(k)]}));
      }
    }) / samples;
    // The last figure is the per-sample time as a fraction of 25 us.
    std::printf("NativeShaper::ProcessSample, 6-joint UR5 sample, adaptive per-axis modes at %.0f Hz: %.2f us/sample; ratio to its stages alone (inference + 6 sessions, %.2f us) %.2fx; ratio to 25 us %.2f\n",
                1.0 / sample_time_s, 1e6 * per_sample, 1e6 * stages_per_sample,
                per_sample / stages_per_sample, 1e6 * per_sample / 25.0);
  }

  const double sample_time_s = 0.001;
  // 10,000 samples at 1 ms make the 10 s move, eight strokes.
  const int samples = 10000;
  const RowMajorMatrix command = Move(samples, sample_time_s);
  const std::vector<runtime::RobotState> states = StatesOf(command);
  backend::NativeShaper shaper(Configuration(sample_time_s));
  backend::ProcessTrajectoryRequest request;
  request.command = command;
  // Only the modal inference strategy is set; residual shaping is left unset.
  request.residual_shaping_strategy = std::nullopt;
  request.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
  const double whole = BestSeconds(5, [&] {
    shaper.Reset();
    sink += shaper.ProcessTrajectory(request).positions(0, 0);
  });
  Stages stages(sample_time_s);
  std::vector<std::vector<RowMajorMatrix>> axis_params;
  // Inference and shaping are timed apart, each as its own best of five; shaping reuses the
  // parameters from the last inference run.
  const double inference = BestSeconds(5, [&] {
    stages.Reset();
    axis_params = stages.Infer(states);
  });
  const double shaping = BestSeconds(5, [&] {
    stages.Reset();
    sink += stages.Shape(command, axis_params);
  });
  // The last figure divides the whole-to-stages ratio by 1.2, so a value at or below 1 meets the
  // target.
  std::printf("NativeShaper::ProcessTrajectory, 10 s 6-joint UR5 move at 1 kHz, adaptive per-axis modes: %.1f ms; ratio to its stages alone (inference %.1f ms + ZVD sessions %.1f ms) %.2fx; ratio to 1.2x target %.2f\n",
              1e3 * whole, 1e3 * inference, 1e3 * shaping, whole / (inference + shaping),
              whole / (inference + shaping) / 1.2);
  // Comparing sink with an arbitrary constant keeps every accumulated result in use; the exit code
  // is 0 unless sink lands on that value.
  return sink == 12345.0 ? 1 : 0;
}
