// Adaptive modal inference for a 6-axis arm (UR5): per robot state, the
// network features from forward kinematics and the mass matrix, the shaper
// network, the per-axis parameters and the shared latch (combine_all_modes).
// Measured for one state per call and per state over a 1,000-state sequence,
// against the stages alone as peers. Target: <= 20 us per state.
//
// Run: build/bin/bench_modal_inference

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantrel/control/runtime/modal_inference_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace runtime = vantrel::control::runtime;
namespace model = vantrel::control::model;
using Json = nlohmann::json;

// kSequence is both the length of the state sequence and the divisor that turns each timed run
// into a per-state figure.
constexpr int kAxes = 6;
constexpr int kSequence = 1000;
// Two hidden layers of 32 units for each axis's network.
const std::vector<int> kHidden = {32, 32};

// Values are uniform in [−scale, scale] and rounded through float, so each one is exactly
// representable in the float32 scalar that the weights file declares.
Json RandomMatrix(std::mt19937& random, int rows, int cols, double scale) {
  std::uniform_real_distribution<double> value(-scale, scale);
  Json matrix = Json::array();
  for (int r = 0; r < rows; ++r) {
    Json row = Json::array();
    for (int c = 0; c < cols; ++c) {
      row.push_back(static_cast<float>(value(random)));
    }
    matrix.push_back(row);
  }
  return matrix;
}

// One layer record; the weight is out rows by in columns, matching the out_features_by_in_features
// layout.
Json Linear(const char* kind, Json weight, int out, int in, Json bias) {
  return Json{{"kind", kind}, {"in_features", in}, {"out_features", out},
              {"weight", std::move(weight)}, {"bias", std::move(bias)}};
}

// A model directory with the named feature schema j0_rad, j1_rad, v_deg,
// r_mm, inertia (two base joints), the most kinematics-hungry layout.
fs::path WriteModel() {
  // The fixed directory under the system temp path is rewritten on every run and removed at the
  // end of main.
  const fs::path directory = fs::temp_directory_path() / "vantrel_bench_modal_model";
  fs::create_directories(directory);
  const std::vector<std::string> names = {"j0_rad", "j1_rad", "v_deg", "r_mm", "inertia"};
  const std::vector<std::string> units = {"rad", "rad", "deg", "mm", "kg_m2"};
  const Json manifest{{"schema_version", 1},
                      {"model_type", "shaper_nn_v1"},
                      {"num_axes", kAxes},
                      {"output_sensor", "tool_accelerometer"},
                      {"artifact_filenames", {"shaper_models.native.json"}},
                      {"native_artifact_schema_version", 1},
                      {"native_artifact_filename", "shaper_models.native.json"},
                      {"feature_names", names},
                      {"feature_units", units},
                      {"input_feature_count", names.size()},
                      {"base_joint_count", 2},
                      {"base_joint_reference_angles", {0.0, -1.2}},
                      {"calibration_schema_version", 2}};
  // The fixed seed makes every run write identical weights, so timings compare the same network.
  std::mt19937 random(42);
  Json axes = Json::array();
  for (int axis = 0; axis < kAxes; ++axis) {
    Json layers = Json::array();
    // width starts at the feature count (5), so each axis's layers map 5→32, then 32→32, and the
    // heads read 32 inputs.
    int width = static_cast<int>(names.size());
    for (const int hidden : kHidden) {
      layers.push_back(Linear("linear_relu", RandomMatrix(random, hidden, width, 0.01), hidden,
                              width, RandomMatrix(random, 1, hidden, 0.5)[0]));
      width = hidden;
    }
    // The order head maps 32→1. Its output has NaN replaced by 0.5 and is clamped into [1e-6,
    // 0.999999].
    Json order = Linear("linear_sigmoid_nan_to_num_clamp", RandomMatrix(random, 1, width, 0.5), 1,
                        width, RandomMatrix(random, 1, 1, 0.5)[0]);
    order["nan_replacement"] = 0.5;
    order["clamp_min"] = 1e-6;
    order["clamp_max"] = 0.999999;
    // Four mode-head biases per axis, with the two linear ones growing by 5 per axis; axis 2 gets
    // 40 and 90.
    Json mode_bias = Json{30.0 + 5 * axis, std::log(0.08), 80.0 + 5 * axis, std::log(0.12)};
    axes.push_back(Json{{"axis", axis},
                        {"layers", layers},
                        {"order_head", order},
                        {"mode_head", Linear("linear", RandomMatrix(random, 4, width, 0.05), 4,
                                             width, mode_bias)}});
  }
  const Json weights{{"schema", "vantrel_shaper_weights"}, {"version", 1},
                     {"scalar", "float32"}, {"layout", "out_features_by_in_features"},
                     {"feature_names", names}, {"feature_units", units},
                     {"input_feature_count", names.size()}, {"axes", axes}};
  std::ofstream(directory / "model_bundle.json") << manifest.dump();
  // The weights go to the file named by native_artifact_filename in the manifest; the two names
  // must stay identical for the bundle to refer to this file.
  std::ofstream(directory / "shaper_models.native.json") << weights.dump();
  return directory;
}

// Each joint sweeps linearly with s from 0 up to (count−1)/count; joint 0, for example, goes from
// −0.8 to just under 0.8. No second state vector is given.
std::vector<runtime::RobotState> Trajectory(int count) {
  std::vector<runtime::RobotState> states;
  states.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double s = static_cast<double>(i) / static_cast<double>(count);
    Eigen::VectorXd q(6);
    q << -0.8 + 1.6 * s, -1.5 + 0.7 * s, 1.8 - 0.9 * s, -1.2 + 0.3 * s, 1.4 * s - 0.7, 0.5 * s;
    states.push_back(runtime::RobotState{q, std::nullopt});
  }
  return states;
}

// Best of `repeats` runs of call, in microseconds per `per` units.
template <typename Call>
double BestMicroseconds(int repeats, double per, Call call) {
  // best starts huge so the first repeat sets it. Keeping the minimum damps scheduler noise: 20
  // repeats whose best is 8000 µs over 1000 states give 8 µs per state.
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    call();
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::micro>(stop - start).count());
  }
  return best / per;
}

}  // namespace

int main() {
  const fs::path directory = WriteModel();
  const model::ModelBundle bundle = model::ModelBundle::Load(directory);
  model::ModelWorkspace model_workspace(bundle);
  const vantrel::util::Dynamics dynamics(
      std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf", std::nullopt,
      0.0, Eigen::Vector3d::Zero());
  vantrel::util::DynamicsWorkspace dynamics_workspace(dynamics.model());
  runtime::ModalFeatureService features("ur5", bundle, dynamics, dynamics_workspace, kAxes, kAxes,
                                        0.3, 0.1, Eigen::VectorXd(0), std::nullopt);
  runtime::ModalInferenceService service(features, bundle, model_workspace, kAxes, 0.5,
                                         runtime::SharedImpulsePolicy::COMBINE_ALL_MODES);

  const auto states = Trajectory(kSequence);
  double sink = 0.0;

  // One state per call: what a 1 kHz loop does every tick.
  runtime::ModalInferenceRequest one;
  one.strategy = vantrel::control::shaper::ModalInferenceStrategy::ADAPTIVE;
  std::size_t tick = 0;
  // tick keeps counting across repeats, and Reset is called at the start of each repeat, so every
  // timed run starts from the service's reset state.
  const double per_call = BestMicroseconds(20, kSequence, [&] {
    service.Reset();
    for (int i = 0; i < kSequence; ++i) {
      one.states.assign(1, states[(tick++) % states.size()]);
      const auto result = service.Resolve(one);
      // The shared parameters are taken from the only sample in the result, as a loop tick would
      // do.
      const auto shared = service.SharedParamsWithSourcesForAxes(result.axis_params_by_sample[0]);
      sink += shared.params(0, 0);
    }
  });

  // A whole 1,000-state sequence in one request, then the latch per sample.
  runtime::ModalInferenceRequest sequence;
  sequence.strategy = vantrel::control::shaper::ModalInferenceStrategy::ADAPTIVE;
  sequence.states = states;
  // One Resolve covers all 1000 states, then the latch runs once per sample, so the per-state cost
  // includes the latch for every state.
  const double per_state_sequence = BestMicroseconds(20, kSequence, [&] {
    service.Reset();
    const auto result = service.Resolve(sequence);
    for (const auto& axis_params : result.axis_params_by_sample) {
      sink += service.SharedParamsWithSourcesForAxes(axis_params).params(0, 0);
    }
  });

  // Peers: the stages alone.
  const double features_only = BestMicroseconds(20, kSequence, [&] {
    for (int i = 0; i < kSequence; ++i) {
      // One Build per single-state call mirrors the per-call path, so its overhead is part of the
      // feature stage.
      sink += features.Build({states[static_cast<std::size_t>(i)]})[0](0, 2);
    }
  });
  // The feature matrices are built once, outside any timing, so network_only measures inference
  // alone.
  const auto feature_matrices = features.Build(states);
  const double network_only = BestMicroseconds(20, kSequence, [&] {
    for (const auto& matrix : feature_matrices) {
      sink += bundle.InferBatch(matrix, model_workspace).mode_parameters(0, 0);
    }
  });
  const double kinematics_only = BestMicroseconds(20, kSequence, [&] {
    for (const auto& state : states) {
      sink += dynamics.GetForwardKinematics(state.joint_angles, dynamics_workspace).first[0];
      sink += dynamics.GetMassMatrix(state.joint_angles, dynamics_workspace)(0, 0);
    }
  });
  // The stage total leaves out the per-axis parameters and the latch, so the ratios show what the
  // full service adds on top.
  const double stages = features_only + network_only;

  std::printf("adaptive modal inference, one state per call (features, network 2x32 x 6 axes, per-axis params, shared latch): %.2f us/state; ratio to stages alone %.2fx; ratio to 20 us target %.2f\n",
              per_call, per_call / stages, per_call / 20.0);
  std::printf("adaptive modal inference, 1000-state sequence: %.2f us/state; ratio to stages alone %.2fx; ratio to 20 us target %.2f\n",
              per_state_sequence, per_state_sequence / stages, per_state_sequence / 20.0);
  std::printf("stage: feature matrix of one state (named schema, 2 base joints): %.2f us/state; ratio to one FK + one mass matrix %.2fx\n",
              features_only, features_only / kinematics_only);
  std::printf("stage: network inference of one feature matrix: %.2f us/state; ratio to features %.2fx\n",
              network_only, network_only / features_only);
  std::printf("peer: one forward kinematics + one mass matrix: %.2f us/state; ratio 1.00x\n",
              kinematics_only);
  fs::remove_all(directory);
  // sink is summed from every timed result and decides the exit code, so the compiler cannot drop
  // the measured work; the exit code is 1 only if the sum is exactly 12345.
  return sink == 12345.0 ? 1 : 0;
}
