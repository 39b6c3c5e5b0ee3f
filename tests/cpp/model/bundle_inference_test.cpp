// Bundle inference: shapes and errors, workspace identity through moves and
// reloads, sequence results equal to batch results bit for bit, and
// concurrent inference on one immutable bundle.

#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "model_fixtures.hpp"
#include "vantrel/control/model/model_bundle.hpp"

namespace vantrel::control::model::testing {
namespace {

// Tests the model bundle against a manifest and weights that SetUp writes into a fresh temporary
// directory, built from the same kAxes so they agree. Each test loads one or more bundles from
// that directory, pairs each ModelWorkspace with the bundle it was built from, and feeds features
// from RandomFeatures. Outputs are compared with BitwiseEqual, so results must match byte for
// byte, not just numerically. Errors go through ExpectNativeError, which checks the code, the
// message and the argument name together.
constexpr std::int32_t kInvalidShape = 1;

class BundleInference : public ::testing::Test {
 protected:
  // Row count for the features and for every output matrix.
  static constexpr std::int64_t kAxes = 5;

  void SetUp() override {
    WriteJson(directory_.path() / "model_bundle.json", ValidManifest(kAxes));
    WriteJson(directory_.path() / "shaper_models.native.json",
              ValidWeights({kAxes, {16, 12}, 1, 4}, 23));
  }

  // Defaults give the accepted 5x3 shape, since the next tests reject 4 columns and 4 rows. Values
  // are uniform in [-2, 2). Each call draws from the caller's generator, so successive calls
  // differ while a fixed seed keeps every test repeatable.
  RowMajorMatrixF RandomFeatures(std::mt19937& random, std::int64_t rows = kAxes,
                                 std::int64_t cols = 3) {
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    RowMajorMatrixF features(rows, cols);
    for (std::int64_t index = 0; index < features.size(); ++index) {
      features.data()[index] = value(random);
    }
    return features;
  }

  TemporaryDirectory directory_;
};

// memcmp compares bytes, unlike ==: two identical NaNs count as equal, and -0.0 differs from +0.0.
// The shape check runs first, so memcmp never reads past the smaller matrix.
bool BitwiseEqual(const RowMajorMatrixF& a, const RowMajorMatrixF& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), sizeof(float) * static_cast<std::size_t>(a.size())) == 0;
}

TEST_F(BundleInference, BatchShapesAndPerAxisRows) {
  const auto bundle = ModelBundle::Load(directory_.path());
  ModelWorkspace workspace(bundle);
  std::mt19937 random(5);
  auto features = RandomFeatures(random);
  const auto outputs = bundle.InferBatch(features, workspace);
  ASSERT_EQ(outputs.order_probabilities.rows(), kAxes);
  ASSERT_EQ(outputs.order_probabilities.cols(), 1);
  ASSERT_EQ(outputs.mode_parameters.rows(), kAxes);
  ASSERT_EQ(outputs.mode_parameters.cols(), 4);
  for (std::int64_t axis = 0; axis < kAxes; ++axis) {
    // Probabilities must lie inside [1e-6, 0.999999], never exactly 0 or 1.
    EXPECT_GE(outputs.order_probabilities(axis, 0), 1e-6f);
    EXPECT_LE(outputs.order_probabilities(axis, 0), 0.999999f);
  }
  // Row 2 of the outputs depends on row 2 of the features only.
  auto changed = features;
  // Only feature row 2 changes. The same workspace is reused, so leftovers from the first call
  // must not disturb rows 0, 1, 3 and 4, which have to come out bitwise identical.
  changed.row(2).setConstant(0.75f);
  const auto other = bundle.InferBatch(changed, workspace);
  for (std::int64_t axis = 0; axis < kAxes; ++axis) {
    const bool same = BitwiseEqual(outputs.mode_parameters.row(axis), other.mode_parameters.row(axis));
    EXPECT_EQ(same, axis != 2) << axis;
  }
}

TEST_F(BundleInference, ShapeErrorsAndTheWorkspaceCheckComesFirst) {
  const auto bundle = ModelBundle::Load(directory_.path());
  // Same files, but a separate load, so its workspace counts as foreign to bundle.
  const auto reloaded = ModelBundle::Load(directory_.path());
  ModelWorkspace workspace(bundle);
  ModelWorkspace foreign(reloaded);
  std::mt19937 random(6);
  const auto shape_message = "features must be [axes, input_features]";
  ExpectNativeError([&] { bundle.InferBatch(RandomFeatures(random, kAxes, 4), workspace); },
                    kInvalidShape, shape_message, "features", std::nullopt);
  ExpectNativeError([&] { bundle.InferBatch(RandomFeatures(random, kAxes - 1, 3), workspace); },
                    kInvalidShape, shape_message, "features", std::nullopt);
  const auto foreign_message = "workspace belongs to a different model bundle";
  ExpectNativeError([&] { bundle.InferBatch(RandomFeatures(random), foreign); }, kInvalidShape,
                    foreign_message, "workspace", std::nullopt);
  // A 1x1 input is also the wrong shape, yet the workspace error is reported, so the workspace
  // check runs before the shape check.
  ExpectNativeError([&] { bundle.InferBatch(RandomFeatures(random, 1, 1), foreign); },
                    kInvalidShape, foreign_message, "workspace", std::nullopt);
}

TEST_F(BundleInference, WorkspaceFollowsItsBundleThroughMoves) {
  auto bundle = ModelBundle::Load(directory_.path());
  ModelWorkspace workspace(bundle);
  // Both moves must keep the pairing, or the call below would throw the workspace error.
  ModelBundle moved = std::move(bundle);
  ModelWorkspace moved_workspace = std::move(workspace);
  std::mt19937 random(7);
  EXPECT_NO_THROW(moved.InferBatch(RandomFeatures(random), moved_workspace));
}

TEST_F(BundleInference, SequenceEqualsBatchBitForBit) {
  const auto bundle = ModelBundle::Load(directory_.path());
  ModelWorkspace workspace(bundle);
  std::mt19937 random(8);
  // More samples than one evaluation block, and a count that is not a
  // multiple of the row blocking.
  std::vector<RowMajorMatrixF> samples;
  for (int sample = 0; sample < 203; ++sample) {
    samples.push_back(RandomFeatures(random));
  }
  // The NaN stays confined to axis 3 of sample 17. BitwiseEqual still matches NaN outputs in both
  // paths, where == would fail.
  samples[17](3, 1) = std::numeric_limits<float>::quiet_NaN();
  const auto sequence = bundle.InferSequence(samples, workspace);
  ASSERT_EQ(sequence.order_probabilities.size(), samples.size());
  ASSERT_EQ(sequence.mode_parameters.size(), samples.size());
  for (std::size_t sample = 0; sample < samples.size(); ++sample) {
    const auto batch = bundle.InferBatch(samples[sample], workspace);
    EXPECT_TRUE(BitwiseEqual(sequence.order_probabilities[sample], batch.order_probabilities))
        << sample;
    EXPECT_TRUE(BitwiseEqual(sequence.mode_parameters[sample], batch.mode_parameters)) << sample;
  }
  // A NaN feature row yields exactly 0.5 for that axis's probability.
  EXPECT_EQ(sequence.order_probabilities[17](3, 0), 0.5f);
}

TEST_F(BundleInference, SequenceFailsAtTheFirstBadSampleAndSkipsAnEmptyOne) {
  const auto bundle = ModelBundle::Load(directory_.path());
  const auto reloaded = ModelBundle::Load(directory_.path());
  ModelWorkspace workspace(bundle);
  ModelWorkspace foreign(reloaded);
  std::mt19937 random(9);
  const std::vector<RowMajorMatrixF> samples = {RandomFeatures(random),
                                                RandomFeatures(random, kAxes, 2),
                                                RandomFeatures(random)};
  // Samples 0 and 2 are valid, but the whole call throws for sample 1 and returns nothing.
  ExpectNativeError([&] { bundle.InferSequence(samples, workspace); }, kInvalidShape,
                    "features must be [axes, input_features]", "features", std::nullopt);
  // The foreign workspace is reported, not the bad sample, so the workspace check again comes
  // first.
  ExpectNativeError([&] { bundle.InferSequence(samples, foreign); }, kInvalidShape,
                    "workspace belongs to a different model bundle", "workspace", std::nullopt);
  // With no samples, the foreign workspace raises no error, and both result vectors come back
  // empty.
  const auto empty = bundle.InferSequence({}, foreign);
  EXPECT_TRUE(empty.order_probabilities.empty());
  EXPECT_TRUE(empty.mode_parameters.empty());
}

TEST_F(BundleInference, ConcurrentInferenceOnOneBundleMatchesSerialResults) {
  const auto bundle = ModelBundle::Load(directory_.path());
  std::mt19937 random(10);
  std::vector<RowMajorMatrixF> samples;
  for (int sample = 0; sample < 64; ++sample) {
    samples.push_back(RandomFeatures(random));
  }
  ModelWorkspace serial_workspace(bundle);
  // The serial reference is computed before any thread starts, so threads only read it.
  const auto expected = bundle.InferSequence(samples, serial_workspace);

  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // One counter per thread, so no two threads write the same int. The counters are read only after
  // join.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      // Each thread gets its own workspace, while all threads share the const bundle.
      ModelWorkspace workspace(bundle);
      for (int round = 0; round < kRounds; ++round) {
        // Alternate the two entry points so both run concurrently.
        if ((round + thread) % 2 == 0) {
          const auto outputs = bundle.InferSequence(samples, workspace);
          for (std::size_t s = 0; s < samples.size(); ++s) {
            // Each failed comparison adds 1 through the bool-to-int conversion.
            mismatches[thread] +=
                !BitwiseEqual(outputs.order_probabilities[s], expected.order_probabilities[s]) +
                !BitwiseEqual(outputs.mode_parameters[s], expected.mode_parameters[s]);
          }
        } else {
          // For example, thread 2 in round 3 takes this branch because 5 is odd, and uses sample
          // (21 + 2) % 64 = 23.
          const auto s = static_cast<std::size_t>((round * 7 + thread) % samples.size());
          const auto outputs = bundle.InferBatch(samples[s], workspace);
          mismatches[thread] +=
              !BitwiseEqual(outputs.order_probabilities, expected.order_probabilities[s]) +
              !BitwiseEqual(outputs.mode_parameters, expected.mode_parameters[s]);
        }
      }
    });
  }
  // Joining makes every thread's counter writes visible before the checks below.
  for (auto& thread : threads) {
    thread.join();
  }
  for (int thread = 0; thread < kThreads; ++thread) {
    EXPECT_EQ(mismatches[thread], 0) << "thread " << thread;
  }
}

}  // namespace
}  // namespace vantrel::control::model::testing
