// Native inference figures for the example 6-axis bundle: InferBatch on one
// feature matrix and InferSequence over 1, 10, 100 and 1,000 states, each
// beside a plain Eigen forward pass of the same weights (per-sample
// matrix-vector products), measured in the same run.
//
// Usage: bench_model [model directory] [--raw] [--states N]
// --raw prints "<figure> <seconds per call>" lines for bench/model_inference.py;
// --states N measures InferSequence over N states only (0: InferBatch only).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vantrel/control/model/model_bundle.hpp"

namespace model = vantrel::control::model;
using model::RowMajorMatrixF;
using model::VectorF;

namespace {

// The peer: the textbook Eigen forward pass, one matrix-vector product per
// layer and sample, on random weights of the example model's shape (timing
// does not depend on the values).
struct PeerLayer {
  RowMajorMatrixF weight;
  VectorF bias;
};
struct PeerAxis {
  std::vector<PeerLayer> body;
  PeerLayer order;
  PeerLayer mode;
};

std::vector<PeerAxis> PeerNetwork(std::int64_t axes, std::int64_t inputs,
                                  const std::vector<std::int64_t>& hidden, std::mt19937& random) {
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  auto layer = [&](std::int64_t out, std::int64_t in) {
    PeerLayer result{RowMajorMatrixF(out, in), VectorF(out)};
    for (std::int64_t i = 0; i < result.weight.size(); ++i) result.weight.data()[i] = value(random);
    for (std::int64_t i = 0; i < out; ++i) result.bias[i] = value(random);
    return result;
  };
  std::vector<PeerAxis> network;
  for (std::int64_t axis = 0; axis < axes; ++axis) {
    PeerAxis entry;
    std::int64_t width = inputs;
    for (const auto out : hidden) {
      entry.body.push_back(layer(out, width));
      width = out;
    }
    entry.order = layer(1, width);
    entry.mode = layer(4, width);
    network.push_back(std::move(entry));
  }
  return network;
}

void PeerForward(const std::vector<PeerAxis>& network, const RowMajorMatrixF& features,
                 RowMajorMatrixF& order, RowMajorMatrixF& mode) {
  for (std::size_t axis = 0; axis < network.size(); ++axis) {
    VectorF h = features.row(static_cast<Eigen::Index>(axis)).transpose();
    for (const auto& layer : network[axis].body) {
      h = (layer.weight * h + layer.bias).cwiseMax(0.0f);
    }
    const float z = (network[axis].order.weight * h + network[axis].order.bias)(0);
    const float p = 1.0f / (std::exp(-z) + 1.0f);
    order(static_cast<Eigen::Index>(axis), 0) =
        std::isnan(p) ? 0.5f : std::min(std::max(p, 1e-6f), 0.999999f);
    mode.row(static_cast<Eigen::Index>(axis)) =
        (network[axis].mode.weight * h + network[axis].mode.bias).transpose();
  }
}

// Median seconds per call over repeated timed batches.
template <typename Call>
double SecondsPerCall(Call call, double budget_s = 0.2) {
  using Clock = std::chrono::steady_clock;
  std::int64_t repeats = 1;
  for (;;) {
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < repeats; ++i) call();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed > 0.01) break;
    repeats *= 2;
  }
  std::vector<double> samples;
  const auto deadline = Clock::now() + std::chrono::duration<double>(budget_s);
  while (samples.size() < 5 || (Clock::now() < deadline && samples.size() < 200)) {
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < repeats; ++i) call();
    samples.push_back(std::chrono::duration<double>(Clock::now() - start).count() /
                      static_cast<double>(repeats));
  }
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2),
                   samples.end());
  return samples[samples.size() / 2];
}

volatile float g_sink = 0.0f;

}  // namespace

int main(int argc, char** argv) {
  std::string directory = VANTREL_EXAMPLE_MODEL_DIR;
  bool raw = false;
  long only_states = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw") == 0) {
      raw = true;
    } else if (std::strcmp(argv[i], "--states") == 0 && i + 1 < argc) {
      only_states = std::stol(argv[++i]);
    } else {
      directory = argv[i];
    }
  }
  const auto bundle = model::ModelBundle::Load(directory);
  model::ModelWorkspace workspace(bundle);
  const auto axes = bundle.axis_count();
  const auto inputs = bundle.feature_schema().input_feature_count;

  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(0.1f, 1.0f);
  auto random_features = [&] {
    RowMajorMatrixF features(axes, inputs);
    for (std::int64_t i = 0; i < features.size(); ++i) features.data()[i] = value(random);
    return features;
  };
  // Widths of the bundle's body layers are not public; the peer uses the
  // example model's 16, 16.
  const auto peer = PeerNetwork(axes, inputs, {16, 16}, random);

  // In raw mode the caller compares with its own peer.
  auto report = [&](const std::string& what, double ours_s, double peer_s) {
    if (raw) {
      std::printf("%s %.9g\n", what.c_str(), ours_s);
    } else {
      std::printf("%-46s %9.2f us  (%.2fx the Eigen matrix-vector forward pass, %.2f us)\n",
                  what.c_str(), ours_s * 1e6, ours_s / peer_s, peer_s * 1e6);
    }
  };

  const auto features = random_features();
  RowMajorMatrixF peer_order(axes, 1);
  RowMajorMatrixF peer_mode(axes, 4);
  auto peer_seconds = [&](auto call) { return raw ? 1.0 : SecondsPerCall(call); };

  if (only_states <= 0) {
    const double batch_s = SecondsPerCall([&] {
      const auto outputs = bundle.InferBatch(features, workspace);
      g_sink = g_sink + outputs.mode_parameters(0, 0);
    });
    const double batch_peer_s = peer_seconds([&] {
      PeerForward(peer, features, peer_order, peer_mode);
      g_sink = g_sink + peer_mode(0, 0);
    });
    report("InferBatch " + std::to_string(axes) + " axes", batch_s, batch_peer_s);
  }

  for (const std::int64_t states : {1, 10, 100, 1000}) {
    if (only_states >= 0 && only_states != states) {
      continue;
    }
    std::vector<RowMajorMatrixF> samples;
    for (std::int64_t s = 0; s < states; ++s) samples.push_back(random_features());
    const double sequence_s = SecondsPerCall([&] {
      const auto outputs = bundle.InferSequence(samples, workspace);
      g_sink = g_sink + outputs.mode_parameters.back()(0, 0);
    });
    const double sequence_peer_s = peer_seconds([&] {
      for (const auto& sample : samples) PeerForward(peer, sample, peer_order, peer_mode);
      g_sink = g_sink + peer_mode(0, 0);
    });
    report("InferSequence " + std::to_string(states) + " states", sequence_s, sequence_peer_s);
  }
  return 0;
}
