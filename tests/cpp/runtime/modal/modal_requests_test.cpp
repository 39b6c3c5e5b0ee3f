// Whole inference requests on a bundle-bound service over the UR5: adaptive
// sequences, fixed inference at the braking onset, explicit parameters and
// streams.

#include <cmath>

#include <gtest/gtest.h>

#include "../modal_test_support.hpp"
#include "vantrel/control/runtime/modal_inference_service.hpp"

namespace vantrel::control::runtime::testing {
namespace {

using native::ErrorCode;
using shaper::ModalInferenceStrategy;
using AxisParams = std::vector<RowMajorMatrix>;

// The UR5 has six joints; the same count serves as the feature service's two axis counts and as
// every service's num_axes, so all axis lists below hold six matrices.
constexpr std::uint64_t kAxes = 6;

// Samples moving along one joint-space direction with the given path speed
// and path acceleration.
struct Motion {
  RowMajorMatrix velocity;
  RowMajorMatrix acceleration;
};

// Every row is a multiple of one fixed unit direction: row i of velocity is speed[i] times it, and
// row i of acceleration is path_acceleration[i] times it. The row count comes from speed, so
// path_acceleration needs at least as many entries. The direction's norm is sqrt(8.5), about
// 2.915, so a path speed of 0.5 gives joint 0 about 0.1715.
Motion MotionFrom(const std::vector<double>& speed, const std::vector<double>& path_acceleration) {
  const Eigen::VectorXd direction =
      (Eigen::VectorXd(6) << 1.0, -2.0, 0.5, 0.0, 1.5, -1.0).finished().normalized();
  const auto n = static_cast<Eigen::Index>(speed.size());
  Motion motion{RowMajorMatrix(n, 6), RowMajorMatrix(n, 6)};
  for (Eigen::Index i = 0; i < n; ++i) {
    motion.velocity.row(i) = speed[static_cast<std::size_t>(i)] * direction.transpose();
    motion.acceleration.row(i) = path_acceleration[static_cast<std::size_t>(i)] * direction.transpose();
  }
  return motion;
}

class ModalRequests : public ::testing::Test {
 protected:
  // Member initializers run in declaration order, not the order written here, so directory_ must
  // stay declared before bundle_ (LoadBundle reads its path), and dynamics_ and bundle_ before the
  // workspaces and features_ that are built from them.
  ModalRequests()
      : dynamics_(Ur5Urdf(), std::nullopt, 0.0, Eigen::Vector3d::Zero()),
        dynamics_workspace_(dynamics_.model()),
        bundle_(LoadBundle()),
        model_workspace_(bundle_),
        features_("ur5", bundle_, dynamics_, dynamics_workspace_, kAxes, kAxes, 0.3, 0.1,
                  Eigen::Vector3d(0.1, -1.0, 1.2), std::nullopt) {}

  // Writes a synthetic bundle into the temporary directory and loads it back, so each fixture gets
  // its own files.
  model::ModelBundle LoadBundle() {
    BundleLayout layout;
    layout.weight_scale = 0.01;  // keep mode outputs in a sensible range
    WriteBundle(directory_.path(), layout);
    return model::ModelBundle::Load(directory_.path());
  }

  // Uses the fixture's feature service, bundle and model workspace with COMBINE_ALL_MODES; the
  // threshold defaults to 0.5 and is the only setting a test can vary.
  ModalInferenceService Service(double threshold = 0.5) {
    return ModalInferenceService(features_, bundle_, model_workspace_, kAxes, threshold,
                                 SharedImpulsePolicy::COMBINE_ALL_MODES);
  }

  // Joint positions vary linearly with s, which runs from 0 to 1 across the states; for five
  // states s is 0, 0.25, 0.5, 0.75 and 1, so joint 0 goes from -0.5 to 0.5. The max with 2 keeps
  // the divisor at least 1, so a single state gets s = 0 instead of dividing by zero, and a count
  // of 0 yields an empty vector.
  std::vector<RobotState> States(std::size_t count) {
    std::vector<RobotState> states;
    for (std::size_t i = 0; i < count; ++i) {
      const double s = static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(count, 2) - 1);
      states.push_back(RobotState{
          (Eigen::VectorXd(6) << -0.5 + s, -1.4 + 0.6 * s, 1.6 - s, -1.0, 1.2 * s, 0.3).finished(),
          std::nullopt});
    }
    return states;
  }

  // Leaves fixed_modal_params_by_axis unset, so resolving the request makes the service infer
  // modes itself from the commanded derivatives.
  ModalInferenceRequest FixedRequest(std::vector<RobotState> states, const Motion& motion) {
    ModalInferenceRequest request;
    request.strategy = ModalInferenceStrategy::FIXED;
    request.states = std::move(states);
    request.command_velocity = motion.velocity;
    request.command_acceleration = motion.acceleration;
    return request;
  }

  TemporaryDirectory directory_;
  util::Dynamics dynamics_;
  util::DynamicsWorkspace dynamics_workspace_;
  model::ModelBundle bundle_;
  model::ModelWorkspace model_workspace_;
  ModalFeatureService features_;
};

// Adaptive resolution must give one parameter set and one row of six order probabilities per
// state, with no inference index and no fixed parameters.
TEST_F(ModalRequests, AdaptiveFollowsTheNetworkAtEveryState) {
  const auto states = States(5);
  auto service = Service();
  ModalInferenceRequest request;
  request.strategy = ModalInferenceStrategy::ADAPTIVE;
  request.states = states;
  const auto result = service.Resolve(request);
  ASSERT_EQ(result.axis_params_by_sample.size(), 5U);
  ASSERT_TRUE(result.order_probabilities.has_value());
  EXPECT_EQ(result.order_probabilities->rows(), 5);
  EXPECT_EQ(result.order_probabilities->cols(), 6);
  EXPECT_FALSE(result.inference_sample_index.has_value());
  EXPECT_FALSE(result.fixed_axis_params().has_value());

  // The same outputs step by step: features, network, per-axis path of a
  // standalone service.
  ModalInferenceService reference(kAxes, 0.5, SharedImpulsePolicy::PER_AXIS);
  // The reference recomputes each sample by hand: build features, run the network on that sample,
  // take column 0 of its order probabilities, and convert with a PER_AXIS service that holds no
  // bundle.
  const auto feature_matrices = features_.Build(states);
  for (std::size_t s = 0; s < states.size(); ++s) {
    const auto outputs = bundle_.InferBatch(feature_matrices[s], model_workspace_);
    const Eigen::VectorXd orders = outputs.order_probabilities.col(0).cast<double>();
    EXPECT_EQ(result.order_probabilities->row(static_cast<Eigen::Index>(s)), orders.transpose());
    const auto expected =
        reference.AxisParamsFromModelOutputs(orders, outputs.mode_parameters.cast<double>());
    ASSERT_EQ(result.axis_params_by_sample[s].size(), kAxes);
    for (std::size_t axis = 0; axis < kAxes; ++axis) {
      EXPECT_EQ(result.axis_params_by_sample[s][axis], expected[axis]) << s << " " << axis;
    }
  }

  // Explicit fixed parameters on an adaptive request are rejected rather than ignored.
  request.fixed_modal_params_by_axis = AxisParams(kAxes, Rows({{20, 0.1}}));
  ExpectError([&] { service.Resolve(request); }, ErrorCode::InvalidArgument,
              "fixed modal parameters cannot be combined with adaptive inference");
}

// The speed and path_acceleration vectors have one entry per state; expected_index is the state at
// which the single inference must happen.
struct BrakingCase {
  std::string name;
  std::vector<double> speed;
  std::vector<double> path_acceleration;
  std::size_t expected_index;
};

class BrakingOnset : public ModalRequests, public ::testing::WithParamInterface<BrakingCase> {};

// A fresh service computes the expected modes, so nothing left over from the Resolve call can
// affect the reference.
TEST_P(BrakingOnset, InfersOnceAtTheOnsetState) {
  const auto& c = GetParam();
  const auto states = States(c.speed.size());
  auto service = Service();
  const auto result = service.Resolve(FixedRequest(states, MotionFrom(c.speed, c.path_acceleration)));
  ASSERT_TRUE(result.inference_sample_index.has_value());
  EXPECT_EQ(*result.inference_sample_index, c.expected_index);
  EXPECT_FALSE(result.order_probabilities.has_value());
  ASSERT_EQ(result.axis_params_by_sample.size(), states.size());
  const auto fixed = result.fixed_axis_params();
  ASSERT_TRUE(fixed.has_value());
  auto fresh = Service();
  const auto expected =
      ModalInferenceService::AxisParamsFromFittedModes(fresh.InferFittedModes(states[c.expected_index]));
  for (std::size_t axis = 0; axis < kAxes; ++axis) {
    EXPECT_EQ((*fixed)[axis], expected[axis]);
  }
}

std::vector<double> Repeat(std::initializer_list<std::pair<std::size_t, double>> runs) {
  std::vector<double> values;
  for (const auto& [count, value] : runs) {
    values.insert(values.end(), count, value);
  }
  return values;
}

// In LastBrakingRun the braking runs cover samples 2-3 and 7-11, and speed stops at 12. The
// expected index 6 is the sample just before the last run, matching the onset-minus-one pattern of
// the ramp case.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrakingOnset,
    ::testing::Values(
        BrakingCase{"NeverMoves", Repeat({{6, 0.0}}), Repeat({{6, -1.0}}), 0},
        BrakingCase{"NeverBrakes", Repeat({{6, 0.5}}), Repeat({{3, 1.0}, {3, 0.0}}), 0},
        // Accelerate, cruise (samples 5-14), ramp the braking up, hold it, stop.
        BrakingCase{"CruiseThenRampedBraking", Repeat({{30, 0.5}, {5, 0.0}}),
                    [] {
                      // Builds 35 accelerations: samples 0-4 at 1.0, 5-14 at zero, a ramp from
                      // -0.2 to -1.0 over 15-19, -1.0 over 20-29 and zero over 30-34. The onset
                      // expected is 14, the last cruise sample before the ramp begins.
                      auto a = Repeat({{5, 1.0}, {10, 0.0}});
                      for (int k = 1; k <= 5; ++k) a.push_back(-0.2 * k);
                      auto tail = Repeat({{10, -1.0}, {5, 0.0}});
                      a.insert(a.end(), tail.begin(), tail.end());
                      return a;
                    }(),
                    14},
        // Already braking at constant deceleration from the first sample.
        BrakingCase{"BrakingFromTheStart", Repeat({{8, 0.5}}), Repeat({{8, -1.0}}), 0},
        // Two braking phases: only the last run before the stop counts.
        BrakingCase{"LastBrakingRun", Repeat({{12, 0.5}, {2, 0.0}}),
                    Repeat({{2, 0.0}, {2, -1.0}, {3, 0.0}, {5, -2.0}, {2, 0.0}}), 6}),
    [](const auto& info) { return info.param.name; });

// With explicit parameters nothing is inferred, so no inference index is reported and every sample
// carries the given two-mode matrices.
TEST_F(ModalRequests, ExplicitFixedParameters) {
  const auto states = States(4);
  auto service = Service();
  const AxisParams explicit_params(kAxes, Rows({{20, 0.1}, {45, 0.2}}));
  auto request = FixedRequest(states, MotionFrom(Repeat({{4, 0.5}}), Repeat({{4, 0.0}})));
  request.fixed_modal_params_by_axis = explicit_params;
  const auto result = service.Resolve(request);
  EXPECT_FALSE(result.inference_sample_index.has_value());
  ASSERT_EQ(result.axis_params_by_sample.size(), 4U);
  ASSERT_TRUE(result.fixed_axis_params().has_value());
  EXPECT_EQ(result.fixed_axis_params()->at(5), explicit_params[5]);

  // The derivatives are required all the same.
  auto without = request;
  // Dropping either derivative fails, even though explicit parameters make inference unnecessary.
  without.command_acceleration.reset();
  const std::string align = "trajectory derivatives must align with states";
  ExpectError([&] { service.Resolve(without); }, ErrorCode::InvalidShape, align);
  auto short_velocity = request;
  // Three velocity rows against four states fail the same alignment check as a missing matrix
  // does.
  short_velocity.command_velocity = request.command_velocity->topRows(3);
  ExpectError([&] { service.Resolve(short_velocity); }, ErrorCode::InvalidShape, align);
  auto narrow = request;
  // Five columns against six axes also fail alignment.
  narrow.command_acceleration = request.command_acceleration->leftCols(5);
  ExpectError([&] { service.Resolve(narrow); }, ErrorCode::InvalidShape, align);

  auto too_few = request;
  // Five axis matrices for six axes fail the length check before any row is examined.
  too_few.fixed_modal_params_by_axis = AxisParams(kAxes - 1, Rows({{20, 0.1}}));
  ExpectError([&] { service.Resolve(too_few); }, ErrorCode::InvalidShape,
              "fixed modal parameters length must match num_axes");
  auto invalid = request;
  (*invalid.fixed_modal_params_by_axis)[2] = Rows({{20, 1.0}});
  // A damping ratio of 1.0 in one axis is enough to reject the whole request.
  ExpectError([&] { service.Resolve(invalid); }, ErrorCode::InvalidArgument,
              "fixed modal parameters must contain valid rows");
}

TEST_F(ModalRequests, StreamKeepsTheFirstParametersUntilReset) {
  const auto states = States(3);
  auto service = Service();
  ModalInferenceRequest request;
  request.strategy = ModalInferenceStrategy::FIXED;
  request.stream = true;
  // A stream request needs exactly one state; two are rejected.
  request.states = {states[0], states[2]};
  ExpectError([&] { service.Resolve(request); }, ErrorCode::InvalidShape,
              "stream modal requests require exactly one state");
  // A failed request leaves the stream unset: a later invalid snapshot still fails.
  request.states = {states[0]};
  // The one-axis parameter list fails the length check, and the comment above notes that this
  // failure leaves the stream unset.
  request.fixed_modal_params_by_axis = AxisParams(1, Rows({{20, 0.1}}));
  ExpectError([&] { service.Resolve(request); }, ErrorCode::InvalidShape,
              "fixed modal parameters length must match num_axes");

  request.fixed_modal_params_by_axis.reset();
  // The first valid stream call infers at its only state, index 0, and latches the result.
  const auto first = service.Resolve(request);
  ASSERT_EQ(first.axis_params_by_sample.size(), 1U);
  EXPECT_EQ(first.inference_sample_index, 0U);
  // Another state, and even parameters that would be invalid: not looked at.
  request.states = {states[2]};
  request.fixed_modal_params_by_axis = AxisParams(1, Rows({{20, 1.0}}));
  // While latched, the state and the explicit parameters are not examined; the second call returns
  // exactly what the first call returned.
  const auto second = service.Resolve(request);
  EXPECT_EQ(second.axis_params_by_sample, first.axis_params_by_sample);

  // Reset clears the latch, so the next call infers again, this time at states[2], and must match
  // a fresh service.
  service.Reset();
  request.fixed_modal_params_by_axis.reset();
  const auto after_reset = service.Resolve(request);
  auto fresh = Service();
  const auto expected = ModalInferenceService::AxisParamsFromFittedModes(fresh.InferFittedModes(states[2]));
  EXPECT_EQ(after_reset.axis_params_by_sample[0], expected);
}

TEST_F(ModalRequests, EmptyStatesFailWhateverTheStrategy) {
  auto service = Service();
  // All four combinations of stream flag and strategy fail in the same way on an empty state list.
  for (const bool stream : {false, true}) {
    for (const auto strategy : {ModalInferenceStrategy::FIXED, ModalInferenceStrategy::ADAPTIVE}) {
      ModalInferenceRequest request;
      request.strategy = strategy;
      request.stream = stream;
      ExpectError([&] { service.Resolve(request); }, ErrorCode::InvalidArgument,
                  "states must not be empty", "states");
    }
  }
  ExpectError([&] { service.InferSequence({}); }, ErrorCode::InvalidArgument,
              "states must not be empty", "states");
}

TEST_F(ModalRequests, WithoutBundleOnlyExplicitParametersResolve) {
  // Built without a feature service, bundle or workspace, so any path that needs the network
  // reports missing model resources.
  ModalInferenceService service(kAxes, 0.5, SharedImpulsePolicy::AXIS0);
  const std::string message = "model resources are required for inference";
  ExpectError([&] { service.InferSequenceWithOrders(States(2)); }, ErrorCode::InvalidArgument, message);
  ModalInferenceRequest adaptive;
  adaptive.states = States(2);
  ExpectError([&] { service.Resolve(adaptive); }, ErrorCode::InvalidArgument, message);

  auto request = FixedRequest(States(3), MotionFrom(Repeat({{3, 0.5}}), Repeat({{3, -1.0}})));
  // A FIXED request without explicit parameters still needs inference, so it fails; adding
  // explicit parameters lets the same request resolve.
  ExpectError([&] { service.Resolve(request); }, ErrorCode::InvalidArgument, message);
  request.fixed_modal_params_by_axis = AxisParams(kAxes, Rows({{20, 0.1}}));
  EXPECT_EQ(service.Resolve(request).axis_params_by_sample.size(), 3U);
}

TEST_F(ModalRequests, BorrowedResourcesAreChecked) {
  ExpectError(
      [&] {
        // The fixture's feature service was built for six axes, so declaring five is rejected at
        // construction.
        ModalInferenceService(features_, bundle_, model_workspace_, kAxes - 1, 0.5,
                              SharedImpulsePolicy::AXIS0);
      },
      ErrorCode::InvalidShape, "modal resources must match num_axes", "num_axes");
  // A workspace of another bundle: the bundle's own error passes through.
  TemporaryDirectory other_directory;
  BundleLayout layout;
  WriteBundle(other_directory.path(), layout);
  const auto other = model::ModelBundle::Load(other_directory.path());
  model::ModelWorkspace other_workspace(other);
  // Construction with another bundle's workspace succeeds; the mismatch surfaces only when
  // inference runs, with the bundle's own message.
  ModalInferenceService mismatched(features_, bundle_, other_workspace, kAxes, 0.5,
                                   SharedImpulsePolicy::AXIS0);
  ExpectError([&] { mismatched.InferFittedModes(States(1)[0]); }, ErrorCode::InvalidShape,
              "workspace belongs to a different model bundle", "workspace");
}

TEST_F(ModalRequests, PerAxisStateRunsForwardAcrossSamples) {
  // With a threshold of 1, above every probability the network gives, each
  // axis starts with one mode and keeps it; the adaptive sequence equals
  // sample-by-sample inference.
  auto whole = Service(1.0);
  // Two separate services, so per-axis state carried across a sequence in one cannot leak into the
  // step-by-step calls of the other.
  auto stepwise = Service(1.0);
  const auto states = States(4);
  const auto sequence = whole.InferSequence(states);
  for (std::size_t s = 0; s < states.size(); ++s) {
    const auto one = stepwise.InferFittedModes(states[s]);
    ASSERT_EQ(one.size(), kAxes);
    for (std::size_t axis = 0; axis < kAxes; ++axis) {
      // Each axis must hold exactly one mode at every sample, and both services must give equal
      // frequency and damping.
      ASSERT_EQ(sequence[s][axis].modes.size(), 1U);
      EXPECT_EQ(one[axis].modes[0].natural_frequency_rad_s,
                sequence[s][axis].modes[0].natural_frequency_rad_s);
      EXPECT_EQ(one[axis].modes[0].damping_ratio, sequence[s][axis].modes[0].damping_ratio);
    }
  }
}

}  // namespace
}  // namespace vantrel::control::runtime::testing
