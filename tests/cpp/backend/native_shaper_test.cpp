/*
 * Tests NativeShaper on the UR5 example model against references built by independent routes.
 * These are each column through its own BaseShaper, the whole command compared with
 * sample-by-sample streaming, and a fresh shaper compared with one that carries state. The tests
 * cover the shared-impulse policies, continuity across pieces of a stream, and refused inputs that
 * must leave all state unchanged. They also cover weight blending and ramps, time vectors, request
 * validation, aligned-tail residual switching, payload reloads, Reset and read-only queries,
 * Close, and serialised concurrent calls.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../runtime/modal_test_support.hpp"
#include "backend_test_support.hpp"
#include "vantrel/control/runtime/base_shaper.hpp"
#include "vantrel/control/shaper/backend/native_shaper.hpp"

namespace {

using backend_test::ExpectError;
using backend_test::kSampleTimeS;
using backend_test::Ur5Configuration;
using backend_test::Ur5Move;
using vantrel::control::runtime::BaseShaper;
using vantrel::control::runtime::RobotState;
using vantrel::control::runtime::SharedImpulsePolicy;
using vantrel::control::shaper::ModalInferenceStrategy;
using vantrel::control::shaper::ResidualShapingStrategy;
using vantrel::control::shaper::backend::BackendConfiguration;
using vantrel::control::shaper::backend::NativeShaper;
using vantrel::control::shaper::backend::ProcessSampleRequest;
using vantrel::control::shaper::backend::ProcessTrajectoryRequest;
using vantrel::control::shaper::backend::RowMajorMatrix;
using vantrel::control::shaper::backend::ShapedSample;
using vantrel::native::ErrorCode;
using vantrel::native::ShapedTrajectory;

// Each pair is (frequency in Hz, damping ratio) and becomes a row (ω in rad/s, damping): 3.2 Hz
// becomes 2π · 3.2 ≈ 20.11 rad/s.
RowMajorMatrix Modes(std::initializer_list<std::pair<double, double>> rows) {
  RowMajorMatrix modes(static_cast<Eigen::Index>(rows.size()), 2);
  Eigen::Index r = 0;
  for (const auto& [frequency_hz, damping] : rows) {
    modes(r, 0) = 2.0 * M_PI * frequency_hz;
    modes(r++, 1) = damping;
  }
  return modes;
}

// Distinct modes per axis, all inside the shared-mode operating bounds.
std::vector<RowMajorMatrix> AxisModes(std::size_t axes) {
  // The first `axes` entries are used. Axis 1 has two modes and every other axis has one.
  const std::vector<RowMajorMatrix> all = {
      Modes({{3.2, 0.06}}), Modes({{2.6, 0.08}, {7.8, 0.1}}), Modes({{4.1, 0.07}}),
      Modes({{6.5, 0.06}}), Modes({{9.0, 0.1}}),             Modes({{11.5, 0.07}})};
  return std::vector<RowMajorMatrix>(all.begin(), all.begin() + static_cast<long>(axes));
}

// Fully shaped, without aligned tail, with these modes.
ProcessTrajectoryRequest PlainRequest(const RowMajorMatrix& command,
                                      std::optional<std::vector<RowMajorMatrix>> modes) {
  ProcessTrajectoryRequest request;
  request.command = command;
  // No residual strategy means the whole command is shaped, with no aligned tail.
  request.residual_shaping_strategy = std::nullopt;
  request.fixed_modal_params_by_axis = std::move(modes);
  return request;
}

// Each column through a single-axis shaper of its own, tail included.
ShapedTrajectory ColumnByColumn(const RowMajorMatrix& command,
                                const std::vector<RowMajorMatrix>& modes_by_column,
                                std::int64_t tail_samples) {
  // Each column is padded with tail_samples extra rows; for example, 225 command rows plus the
  // longest ZVD delay.
  const Eigen::Index rows = command.rows() + tail_samples;
  ShapedTrajectory out{RowMajorMatrix(rows, command.cols()), RowMajorMatrix(rows, command.cols()),
                       RowMajorMatrix(rows, command.cols()), Eigen::VectorXd(rows)};
  for (Eigen::Index column = 0; column < command.cols(); ++column) {
    // A new BaseShaper for each column, so the columns share no history, as independent axes
    // would.
    BaseShaper shaper(kSampleTimeS, std::nullopt);
    const auto shaped = shaper.ShapeTrajectory(command.col(column), modes_by_column[column], true);
    out.positions.col(column).head(command.rows()) = shaped.values;
    out.velocities.col(column).head(command.rows()) = shaped.velocities;
    out.accelerations.col(column).head(command.rows()) = shaped.accelerations;
    // Finalize supplies the samples that follow the command; they fill the padded rows below it.
    const auto tail = shaper.Finalize(tail_samples);
    for (std::int64_t k = 0; k < tail_samples; ++k) {
      out.positions(command.rows() + k, column) = tail[k].value;
      out.velocities(command.rows() + k, column) = tail[k].velocity;
      out.accelerations(command.rows() + k, column) = tail[k].acceleration;
    }
  }
  // Times run uniformly from 0 in steps of kSampleTimeS, which is what the shaper must produce
  // when no time vector is given.
  for (Eigen::Index k = 0; k < rows; ++k) {
    out.time[k] = static_cast<double>(k) * kSampleTimeS;
  }
  return out;
}

// The ZVD delay in samples for these modes, which is the length of the tail a fully shaped column
// needs.
std::int64_t ZvdDelay(const RowMajorMatrix& modes) {
  return BaseShaper(kSampleTimeS, std::nullopt).ComputeZvdShaper(modes).delay_samples;
}

// Tolerances scale with the derivative order, because differences are divided by the sample time:
// a position tolerance of 1e-12 allows 2.5e-10 in velocity and 6.25e-8 in acceleration.
void ExpectSameTrajectory(const ShapedTrajectory& actual, const ShapedTrajectory& expected,
                          double tolerance) {
  ASSERT_EQ(actual.positions.rows(), expected.positions.rows());
  EXPECT_LE((actual.positions - expected.positions).cwiseAbs().maxCoeff(), tolerance);
  EXPECT_LE((actual.velocities - expected.velocities).cwiseAbs().maxCoeff(), tolerance / kSampleTimeS);
  EXPECT_LE((actual.accelerations - expected.accelerations).cwiseAbs().maxCoeff(),
            tolerance / (kSampleTimeS * kSampleTimeS));
  EXPECT_LE((actual.time - expected.time).cwiseAbs().maxCoeff(), 1e-12);
}

// A UR5 configuration over a five-axis network: the sixth joint has no modes.
class FiveAxisModel : public ::testing::Test {
 protected:
  // Before each test, writes a five-axis model bundle into a fresh temporary directory.
  // Configuration() points model_directory there, so the sixth UR5 joint has no axis of its own.
  void SetUp() override {
    vantrel::control::runtime::testing::BundleLayout layout;
    layout.axes = 5;
    vantrel::control::runtime::testing::WriteBundle(directory_.path(), layout);
  }
  BackendConfiguration Configuration(SharedImpulsePolicy policy, bool shapes_all_joints) const {
    BackendConfiguration configuration = Ur5Configuration(policy);
    configuration.model_directory = directory_.path();
    configuration.num_axes = 5;
    configuration.shared_impulse_shapes_all_joints = shapes_all_joints;
    return configuration;
  }

 private:
  vantrel::control::model::testing::TemporaryDirectory directory_;
};

// Every column is padded to the same length, so the tail is the longest ZVD delay over all six
// axes.
TEST(NativeShaperShaping, PerAxisColumnsFollowTheirOwnModes) {
  NativeShaper shaper(Ur5Configuration(SharedImpulsePolicy::PER_AXIS));
  const RowMajorMatrix command = Ur5Move();
  const std::vector<RowMajorMatrix> modes = AxisModes(6);
  std::int64_t longest = 0;
  for (const auto& axis : modes) {
    longest = std::max(longest, ZvdDelay(axis));
  }
  ExpectSameTrajectory(shaper.ProcessTrajectory(PlainRequest(command, modes)),
                       ColumnByColumn(command, modes, longest), 1e-12);
}

// last_joint_shaped states whether the sixth joint, which has no axis, is expected to be shaped at
// all.
struct SharingCase {
  const char* name;
  SharedImpulsePolicy policy;
  bool shapes_all_joints;
  bool last_joint_shaped;
};

class SharedImpulseColumns : public FiveAxisModel,
                             public ::testing::WithParamInterface<SharingCase> {};

TEST_P(SharedImpulseColumns, ShapeTheJointsTheConfigurationNames) {
  const SharingCase& sharing = GetParam();
  NativeShaper shaper(Configuration(sharing.policy, sharing.shapes_all_joints));
  const RowMajorMatrix command = Ur5Move();
  const std::vector<RowMajorMatrix> modes = AxisModes(5);
  const ShapedTrajectory shaped = shaper.ProcessTrajectory(PlainRequest(command, modes));

  // axis0 shares the first axis's modes; per_axis keeps every axis's own.
  std::vector<RowMajorMatrix> by_column = modes;
  // Under AXIS0, every column is shaped with axis 0's modes.
  if (sharing.policy == SharedImpulsePolicy::AXIS0) {
    by_column.assign(5, modes[0]);
  }
  // When the sixth joint is shaped, it uses the modes of column 0.
  by_column.push_back(by_column[0]);
  // Only the five real axes count toward the tail length, since the sixth joint borrows column 0's
  // modes.
  std::int64_t longest = 0;
  for (std::size_t column = 0; column < 5; ++column) {
    longest = std::max(longest, ZvdDelay(by_column[column]));
  }
  const ShapedTrajectory reference = ColumnByColumn(command, by_column, longest);
  ASSERT_EQ(shaped.positions.rows(), reference.positions.rows());
  EXPECT_LE((shaped.positions.leftCols(5) - reference.positions.leftCols(5)).cwiseAbs().maxCoeff(),
            1e-12);
  const Eigen::VectorXd last_joint = shaped.positions.col(5);
  if (sharing.last_joint_shaped) {
    EXPECT_LE((last_joint - reference.positions.col(5)).cwiseAbs().maxCoeff(), 1e-12);
  } else {
    // Unshaped: the raw command, then held at its end.
    EXPECT_EQ(last_joint.head(command.rows()), command.col(5));
    // For the whole tail, every row of the unshaped joint equals the last command value.
    EXPECT_TRUE((last_joint.tail(longest).array() == command(command.rows() - 1, 5)).all());
  }
}

// Only AXIS0 with shared_impulse_shapes_all_joints shapes the sixth joint. AXIS0 without it, and
// PER_AXIS, pass that joint through raw.
INSTANTIATE_TEST_SUITE_P(
    Policies, SharedImpulseColumns,
    ::testing::Values(SharingCase{"axis0_all_joints", SharedImpulsePolicy::AXIS0, true, true},
                      SharingCase{"axis0_shaped_axes", SharedImpulsePolicy::AXIS0, false, false},
                      SharingCase{"per_axis", SharedImpulsePolicy::PER_AXIS, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

class StreamedAndWhole : public ::testing::TestWithParam<SharedImpulsePolicy> {};

// The network at every sample, sample by sample or for the whole command:
// the same modes, holds and latch, so the same output.
TEST_P(StreamedAndWhole, AdaptiveSamplesEqualTheWholeCommand) {
  // finalize_tail is false, so the whole-command output has exactly one row per command row to
  // match against the streamed samples.
  const RowMajorMatrix command = Ur5Move(0.4, 0.1);
  NativeShaper streamed(Ur5Configuration(GetParam()));
  NativeShaper whole(Ur5Configuration(GetParam()));
  ProcessTrajectoryRequest request = PlainRequest(command, std::nullopt);
  request.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
  request.finalize_tail = false;
  const ShapedTrajectory reference = whole.ProcessTrajectory(request);
  for (Eigen::Index k = 0; k < command.rows(); ++k) {
    const ShapedSample sample = streamed.ShapeSample(command.row(k).transpose(), std::nullopt,
                                                     std::nullopt, ModalInferenceStrategy::ADAPTIVE);
    ASSERT_LE((sample.positions - reference.positions.row(k).transpose()).cwiseAbs().maxCoeff(),
              1e-12)
        << "sample " << k;
    // Velocities are compared with a looser bound than positions, 1e-9 instead of 1e-12.
    ASSERT_LE((sample.velocities - reference.velocities.row(k).transpose()).cwiseAbs().maxCoeff(),
              1e-9);
  }
  // Both routes must also count the same number of shaped samples.
  EXPECT_EQ(streamed.ShapingDiagnostics().shaped_samples, whole.ShapingDiagnostics().shaped_samples);
}

// Runs the streaming comparison under all four shared-impulse policies.
INSTANTIATE_TEST_SUITE_P(Policies, StreamedAndWhole,
                         ::testing::Values(SharedImpulsePolicy::PER_AXIS, SharedImpulsePolicy::AXIS0,
                                           SharedImpulsePolicy::COMBINE_ALL_MODES,
                                           SharedImpulsePolicy::MAX_DELAY_AXIS));

TEST(NativeShaperStream, PiecesOfACommandContinueTheStream) {
  const RowMajorMatrix command = Ur5Move();
  // The 225-row default move is split after row 90. The first piece ends without a tail, and the
  // second finalises it.
  const Eigen::Index split = 90;
  NativeShaper pieces(Ur5Configuration(SharedImpulsePolicy::AXIS0));
  NativeShaper whole(Ur5Configuration(SharedImpulsePolicy::AXIS0));
  ProcessTrajectoryRequest request = PlainRequest(command, std::nullopt);
  request.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
  const ShapedTrajectory reference = whole.ProcessTrajectory(request);

  request.command = command.topRows(split);
  request.finalize_tail = false;
  const ShapedTrajectory first = pieces.ProcessTrajectory(request);
  request.command = command.bottomRows(command.rows() - split);
  request.finalize_tail = true;
  const ShapedTrajectory second = pieces.ProcessTrajectory(request);
  // Together the two pieces must have exactly the whole run's row count, tail included, with no
  // overlap and no gap.
  ASSERT_EQ(first.positions.rows() + second.positions.rows(), reference.positions.rows());
  EXPECT_LE((first.positions - reference.positions.topRows(split)).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LE((second.positions - reference.positions.bottomRows(second.positions.rows()))
                .cwiseAbs()
                .maxCoeff(),
            1e-12);
}

// With one session per axis the axes take a command in turn: modes whose
// impulse cannot be built for a later axis must refuse the command before an
// earlier axis took it, or the stream would go on with its axes out of step.
TEST(NativeShaperStream, ACommandRefusedForOneAxisLeavesEveryAxisAsItWas) {
  // 0.6 s of samples gives 150 rows, so each half has 75.
  const RowMajorMatrix move = Ur5Move(0.4, 0.2);
  const Eigen::Index half = move.rows() / 2;
  ProcessTrajectoryRequest first = PlainRequest(move.topRows(half), AxisModes(6));
  first.finalize_tail = false;
  const ProcessTrajectoryRequest second =
      PlainRequest(move.bottomRows(move.rows() - half), AxisModes(6));
  NativeShaper reference(Ur5Configuration());
  reference.ProcessTrajectory(first);
  const ShapedTrajectory expected = reference.ProcessTrajectory(second);

  NativeShaper shaper(Ur5Configuration());
  shaper.ProcessTrajectory(first);
  const std::int64_t shaped_before = shaper.ShapingDiagnostics().shaped_samples;
  ProcessTrajectoryRequest refused = second;
  (*refused.fixed_modal_params_by_axis)[3] = Modes({{1e-300, 0.1}});
  // The tiny frequency set for axis 3 just above makes building the request's impulse fail, and
  // the request throws.
  EXPECT_THROW(shaper.ProcessTrajectory(refused), vantrel::native::InvalidArgumentError);
  // No sample was counted, so no axis advanced on the refused command.
  EXPECT_EQ(shaper.ShapingDiagnostics().shaped_samples, shaped_before);
  // The same second half, now valid, matches the reference exactly, which is only possible if axes
  // 0 to 2 kept their state.
  EXPECT_EQ(shaper.ProcessTrajectory(second).positions, expected.positions);
}

TEST(NativeShaperStream, AJumpStartsOverOnlyWhenAsked) {
  const RowMajorMatrix command = Ur5Move();
  // Every joint jumps by 0.3 rad from where the first command rested.
  const RowMajorMatrix shifted = command.array() + 0.3;
  const std::vector<RowMajorMatrix> modes = AxisModes(6);
  NativeShaper fresh(Ur5Configuration());
  const ShapedTrajectory reference = fresh.ProcessTrajectory(PlainRequest(shifted, modes));

  NativeShaper resetting(Ur5Configuration());
  resetting.ProcessTrajectory(PlainRequest(command, modes));
  const ShapedTrajectory after_reset = resetting.ProcessTrajectory(PlainRequest(shifted, modes));
  // With the default reset on a discontinuity, a shaper that ran another command first matches a
  // fresh one.
  EXPECT_LE((after_reset.positions - reference.positions).cwiseAbs().maxCoeff(), 1e-12);

  NativeShaper carrying(Ur5Configuration());
  carrying.ProcessTrajectory(PlainRequest(command, modes));
  ProcessTrajectoryRequest keep = PlainRequest(shifted, modes);
  keep.reset_on_discontinuity = false;
  const ShapedTrajectory carried = carrying.ProcessTrajectory(keep);
  // Started over, the first sample fills the histories; carried on, the
  // shaper eases into the jump from where the first command rested.
  EXPECT_EQ(reference.positions(0, 0), shifted(0, 0));
  const double rest = command(command.rows() - 1, 0);
  // The first carried sample lies strictly between the old rest point and the new target, at least
  // 0.01 rad from each.
  EXPECT_GT(carried.positions(0, 0), std::min(rest, shifted(0, 0)) + 0.01);
  EXPECT_LT(carried.positions(0, 0), std::max(rest, shifted(0, 0)) - 0.01);
}

TEST(NativeShaperWeighting, BlendsRawAndShapedByWeightOrProfile) {
  const RowMajorMatrix command = Ur5Move();
  const std::vector<RowMajorMatrix> modes = AxisModes(6);
  // A new shaper for each run, so runs do not affect one another. After a run, the current weight
  // is the profile's last entry, or the constant weight when no profile is given.
  const auto run = [&](double weight, std::optional<Eigen::VectorXd> profile) {
    NativeShaper shaper(Ur5Configuration());
    ProcessTrajectoryRequest request = PlainRequest(command, modes);
    request.vibration_shaping_weight = weight;
    request.vibration_shaping_weight_profile = std::move(profile);
    ShapedTrajectory shaped = shaper.ProcessTrajectory(request);
    EXPECT_EQ(shaper.CurrentVibrationShapingWeight(),
              request.vibration_shaping_weight_profile.has_value()
                  ? (*request.vibration_shaping_weight_profile)[command.rows() - 1]
                  : weight);
    return shaped;
  };
  const ShapedTrajectory full = run(1.0, std::nullopt);
  const ShapedTrajectory raw = run(0.0, std::nullopt);
  const Eigen::Index n = command.rows();
  // Weight 0 gives the raw command exactly, with no rounding from a blend.
  EXPECT_EQ(raw.positions.topRows(n), command);
  // The tail holds the raw end point still.
  EXPECT_TRUE((raw.positions.bottomRows(raw.positions.rows() - n).rowwise() - command.row(n - 1))
                  .cwiseAbs()
                  .maxCoeff() == 0.0);
  EXPECT_TRUE(raw.velocities.bottomRows(raw.positions.rows() - n).isZero());

  const ShapedTrajectory half = run(0.4, std::nullopt);
  // Weight 0.4 must blend the two runs linearly at every row, tail included: 0.6 · raw + 0.4 ·
  // full.
  EXPECT_LE((half.positions - (0.6 * raw.positions + 0.4 * full.positions)).cwiseAbs().maxCoeff(),
            1e-12);

  // The profile rises linearly from 0 to 0.5 over the command rows and takes the place of the
  // constant weight of 1.0. Rows 0, 37, 74 and so on are checked.
  const Eigen::VectorXd ramp = Eigen::VectorXd::LinSpaced(n, 0.0, 0.5);
  const ShapedTrajectory ramped = run(1.0, ramp);
  for (Eigen::Index k = 0; k < n; k += 37) {
    const Eigen::RowVectorXd expected =
        (1.0 - ramp[k]) * command.row(k) + ramp[k] * full.positions.row(k);
    EXPECT_LE((ramped.positions.row(k) - expected).cwiseAbs().maxCoeff(), 1e-12);
  }
}

TEST(NativeShaperWeighting, SamplesRampTheWeightTowardTheTarget) {
  const RowMajorMatrix command = Ur5Move(0.3, 0.1);
  NativeShaper processed(Ur5Configuration());
  NativeShaper shaped_only(Ur5Configuration());
  ProcessSampleRequest request;
  request.vibration_shaping_weight = 0.0;
  // 0.1 s at 4 ms per sample is 25 samples, so the weight reaches the target of 0 at index 24.
  request.vibration_weight_transition_s = 0.1;  // 25 samples
  std::vector<double> weights;
  for (Eigen::Index k = 0; k < command.rows(); ++k) {
    request.command = command.row(k).transpose();
    const ShapedSample sample = processed.ProcessSample(request);
    const double weight = processed.CurrentVibrationShapingWeight();
    weights.push_back(weight);
    const ShapedSample full = shaped_only.ShapeSample(command.row(k).transpose(), std::nullopt,
                                                      std::nullopt, ModalInferenceStrategy::FIXED);
    // The weight read after each sample is the one that sample was blended with.
    const Eigen::VectorXd expected = (1.0 - weight) * command.row(k).transpose() + weight * full.positions;
    ASSERT_LE((sample.positions - expected).cwiseAbs().maxCoeff(), 1e-12) << "sample " << k;
  }
  EXPECT_EQ(weights.front(), 1.0);
  EXPECT_EQ(weights[24], 0.0);
  // From the start value of 1.0, the weight never rises during the first 25 samples.
  EXPECT_TRUE(std::is_sorted(weights.begin(), weights.begin() + 25, std::greater<>()));
  EXPECT_GT(weights[12], 0.0);
  EXPECT_LT(weights[12], 1.0);
}

TEST(NativeShaperWeighting, ARefusedSampleLeavesTheStreamAsItWas) {
  const RowMajorMatrix command = Ur5Move(0.2, 0.0);
  NativeShaper disturbed(Ur5Configuration());
  NativeShaper clean(Ur5Configuration());
  ProcessSampleRequest request;
  request.vibration_shaping_weight = 0.5;
  for (Eigen::Index k = 0; k < command.rows(); ++k) {
    request.command = command.row(k).transpose();
    if (k == 10) {
      ProcessSampleRequest bad = request;
      // A rate of zero with no transition time is refused.
      bad.vibration_weight_rate_per_s = 0.0;
      bad.vibration_weight_transition_s = std::nullopt;
      EXPECT_THROW(disturbed.ProcessSample(bad), vantrel::native::InvalidArgumentError);
      bad = request;
      bad.command[2] = std::nan("");
      // The NaN is reported with its index in the message.
      ExpectError([&] { disturbed.ProcessSample(bad); }, ErrorCode::InvalidArgument,
                  "command must hold num_joints finite values; received nan at command[2]",
                  "command");
    }
    const ShapedSample a = disturbed.ProcessSample(request);
    const ShapedSample b = clean.ProcessSample(request);
    // Neither refused request changed the disturbed stream, so it matches the clean one exactly at
    // every sample, including sample 10.
    ASSERT_EQ(a.positions, b.positions) << "sample " << k;
  }
  EXPECT_EQ(disturbed.CurrentVibrationShapingWeight(), clean.CurrentVibrationShapingWeight());
}

TEST(NativeShaperTrajectory, KeepsTheGivenTimesAndExtendsThemOverTheTail) {
  const RowMajorMatrix command = Ur5Move(0.2, 0.1);
  NativeShaper shaper(Ur5Configuration());
  ProcessTrajectoryRequest request = PlainRequest(command, AxisModes(6));
  // The given times start at 10.0 in steps of 4 ms, far from the default times that start at zero.
  request.time_vector = Eigen::VectorXd::LinSpaced(command.rows(), 10.0, 10.0 + 0.004 * (command.rows() - 1));
  const ShapedTrajectory shaped = shaper.ProcessTrajectory(request);
  ASSERT_GT(shaped.time.size(), command.rows());
  EXPECT_EQ(shaped.time.head(command.rows()), *request.time_vector);
  // Tail times continue from the last given time in steps of kSampleTimeS.
  EXPECT_NEAR(shaped.time[shaped.time.size() - 1] - shaped.time[command.rows() - 1],
              kSampleTimeS * static_cast<double>(shaped.time.size() - command.rows()), 1e-9);
}

struct RequestError {
  const char* name;
  std::function<void(ProcessTrajectoryRequest&)> spoil;
  ErrorCode code;
  const char* message;
  // Optional, because some refusals carry no field, such as weight_above_one and
  // modes_for_five_axes.
  std::optional<std::string> field;
};

class TrajectoryRequestRefused : public ::testing::TestWithParam<RequestError> {};

TEST_P(TrajectoryRequestRefused, BeforeAnyStateChanges) {
  NativeShaper shaper(Ur5Configuration());
  ProcessTrajectoryRequest request = PlainRequest(Ur5Move(0.2, 0.1), AxisModes(6));
  GetParam().spoil(request);
  ExpectError([&] { shaper.ProcessTrajectory(request); }, GetParam().code, GetParam().message,
              GetParam().field);
  // A refused request must not count any shaped sample.
  EXPECT_EQ(shaper.ShapingDiagnostics().shaped_samples, 0);
}

// Ur5Move(0.2, 0.1) gives llround(0.3 / 0.004) = 75 rows, which is where the message's "[75, 5]"
// comes from.
INSTANTIATE_TEST_SUITE_P(
    Requests, TrajectoryRequestRefused,
    ::testing::Values(
        RequestError{"five_columns", [](auto& r) { r.command = r.command.leftCols(5).eval(); },
                     ErrorCode::InvalidArgument,
                     "command must be finite and shaped [N, num_joints] with N >= 1; received shape [75, 5] "
                     "for num_joints 6",
                     "command"},
        RequestError{"no_rows", [](auto& r) { r.command.resize(0, 6); }, ErrorCode::InvalidArgument,
                     "command must be finite and shaped [N, num_joints] with N >= 1; received shape [0, 6] "
                     "for num_joints 6",
                     "command"},
        RequestError{"nan_command", [](auto& r) { r.command(3, 1) = std::nan(""); },
                     ErrorCode::InvalidArgument,
                     "command must be finite and shaped [N, num_joints] with N >= 1; received nan at "
                     "command[3, 1]",
                     "command"},
        RequestError{"short_velocity",
                     [](auto& r) { r.command_dot = r.command.topRows(3).eval(); },
                     ErrorCode::InvalidArgument, "command_dot must be finite and shaped like command",
                     "command_dot"},
        RequestError{"repeated_time",
                     [](auto& r) {
                       // All-zero times repeat, so they are not strictly increasing.
                       r.time_vector = Eigen::VectorXd::Zero(r.command.rows());
                     },
                     ErrorCode::InvalidArgument,
                     "time_vector must hold one finite, strictly increasing time per sample",
                     "time_vector"},
        RequestError{"weight_above_one", [](auto& r) { r.vibration_shaping_weight = 1.5; },
                     ErrorCode::InvalidArgument, "vibration_shaping_weight must be in [0.0, 1.0]",
                     std::nullopt},
        RequestError{"profile_too_short",
                     [](auto& r) { r.vibration_shaping_weight_profile = Eigen::VectorXd::Ones(3); },
                     ErrorCode::InvalidArgument,
                     "vibration_shaping_weight_profile must hold one weight in [0, 1] per sample",
                     "vibration_shaping_weight_profile"},
        RequestError{"negative_margin", [](auto& r) { r.residual_transition_margin_s = -0.1; },
                     ErrorCode::InvalidArgument,
                     "residual_transition_margin_s must be finite and nonnegative",
                     "residual_transition_margin_s"},
        RequestError{"adaptive_with_fixed_modes",
                     [](auto& r) { r.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE; },
                     ErrorCode::InvalidArgument,
                     "fixed modal parameters cannot be combined with adaptive inference",
                     "fixed_modal_params_by_axis"},
        RequestError{"modes_for_five_axes",
                     [](auto& r) { r.fixed_modal_params_by_axis = AxisModes(5); },
                     ErrorCode::InvalidShape, "fixed modal parameters length must match num_axes",
                     std::nullopt},
        RequestError{"negative_payload", [](auto& r) { r.tcp_payload_mass_kg = -1.0; },
                     ErrorCode::InvalidArgument, "tcp_payload_mass_kg must be finite and nonnegative",
                     "tcp_payload_mass_kg"}),
    [](const auto& info) { return std::string(info.param.name); });

// A move of all six joints from rest: a smooth acceleration over 0.2 s, a
// cruise of 0.4 s, a smooth deceleration over 0.3 s, then at rest for 0.3 s.
RowMajorMatrix CruiseMove() {
  const auto smooth = [](double s) {
    // Clamping holds the blend at 0 before its interval and at 1 after it.
    s = std::clamp(s, 0.0, 1.0);
    return s * s * s * (10.0 - 15.0 * s + 6.0 * s * s);
  };
  // 1.2 s at 4 ms gives 300 samples.
  const Eigen::Index samples = std::llround(1.2 / kSampleTimeS);
  Eigen::VectorXd speed(samples);
  for (Eigen::Index k = 0; k < samples; ++k) {
    const double t = static_cast<double>(k) * kSampleTimeS;
    // A smooth rise over 0.2 s, a cruise at 1 until 0.6 s, and a smooth fall to 0 by 0.9 s; the
    // speed stays 0 until the end.
    speed[k] = t < 0.2 ? smooth(t / 0.2) : t < 0.6 ? 1.0 : 1.0 - smooth((t - 0.6) / 0.3);
  }
  Eigen::VectorXd path = Eigen::VectorXd::Zero(samples);
  for (Eigen::Index k = 1; k < samples; ++k) {
    // Trapezoidal integration of the speed; dividing by the last value afterwards makes the path
    // run from 0 to 1.
    path[k] = path[k - 1] + 0.5 * (speed[k] + speed[k - 1]);
  }
  path /= path[samples - 1];
  // Ur5Move(dt, dt) has two rows: at k = 0, s = 0 gives the start, and at k = 1, s = min(1, 1)
  // gives the goal.
  const Eigen::RowVectorXd start = Ur5Move(kSampleTimeS, kSampleTimeS).row(0);
  const Eigen::RowVectorXd goal = Ur5Move(kSampleTimeS, kSampleTimeS).row(1);
  RowMajorMatrix move(samples, 6);
  for (Eigen::Index k = 0; k < samples; ++k) {
    move.row(k) = start + path[k] * (goal - start);
  }
  return move;
}

TEST(NativeShaperAlignedTail, EmitsTheRawCommandUntilTheFinalDeceleration) {
  const RowMajorMatrix command = CruiseMove();
  NativeShaper shaper(Ur5Configuration());
  ProcessTrajectoryRequest request = PlainRequest(command, std::nullopt);
  request.residual_shaping_strategy = ResidualShapingStrategy::ALIGNED_TAIL;
  request.residual_transition_margin_s = 0.05;
  const ShapedTrajectory aligned = shaper.ProcessTrajectory(request);
  NativeShaper plain_shaper(Ur5Configuration());
  const ShapedTrajectory plain = plain_shaper.ProcessTrajectory(PlainRequest(command, std::nullopt));

  // Raw until the hand-over begins, then at rest at the goal before the
  // plainly shaped command is.
  Eigen::Index raw_rows = 0;
  // Counts the leading rows that are still exactly the raw command.
  while (raw_rows < aligned.positions.rows() &&
         aligned.positions.row(raw_rows) == command.row(raw_rows)) {
    ++raw_rows;
  }
  // The hand-over starts after 0.1 s (25 samples) but before 0.8 s (200 samples).
  EXPECT_GT(raw_rows, static_cast<Eigen::Index>(0.1 / kSampleTimeS));
  EXPECT_LT(raw_rows, static_cast<Eigen::Index>(0.8 / kSampleTimeS));
  EXPECT_LT(aligned.positions.rows(), plain.positions.rows());
  const Eigen::RowVectorXd goal = command.row(command.rows() - 1);
  EXPECT_LE((aligned.positions.bottomRows(1) - goal).cwiseAbs().maxCoeff(), 1e-6);
  EXPECT_EQ(aligned.time.size(), aligned.positions.rows());
  // With a margin and no switch limits, the splice succeeds and no diagnostics are recorded.
  EXPECT_FALSE(shaper.LastResidualSwitchDiagnostics().has_value());
}

// Without a margin the weight would jump from the raw command to the shaped
// branch in one sample, a velocity step: the raw command stays, held at its
// end for as long as the plainly shaped command runs on.
TEST(NativeShaperAlignedTail, WithoutAMarginKeepsTheRawCommand) {
  // 1.2 s gives 300 rows; COMBINE_ALL_MODES shapes every axis with all modes together.
  const RowMajorMatrix command = Ur5Move(0.8, 0.4);
  NativeShaper shaper(Ur5Configuration(SharedImpulsePolicy::COMBINE_ALL_MODES));
  ProcessTrajectoryRequest request = PlainRequest(command, AxisModes(6));
  request.residual_shaping_strategy = ResidualShapingStrategy::ALIGNED_TAIL;
  const ShapedTrajectory aligned = shaper.ProcessTrajectory(request);
  NativeShaper plain_shaper(Ur5Configuration(SharedImpulsePolicy::COMBINE_ALL_MODES));
  const ShapedTrajectory plain = plain_shaper.ProcessTrajectory(PlainRequest(command, AxisModes(6)));

  const Eigen::Index n = command.rows();
  // The fallback keeps the plainly shaped length, holding the raw end point for the tail.
  ASSERT_EQ(aligned.positions.rows(), plain.positions.rows());
  EXPECT_EQ(aligned.positions.topRows(n), command);
  for (Eigen::Index k = n; k < aligned.positions.rows(); ++k) {
    EXPECT_EQ(aligned.positions.row(k), command.row(n - 1));
  }
  EXPECT_EQ(aligned.time, plain.time);
  // The reason is kept also without switch limits.
  const auto diagnostics = shaper.LastResidualSwitchDiagnostics();
  ASSERT_TRUE(diagnostics.has_value());
  ASSERT_EQ(diagnostics->fallback_reasons.size(), 1U);
  EXPECT_NE(diagnostics->fallback_reasons[0].find("transition margin"), std::string::npos);
}

TEST(NativeShaperAlignedTail, SplicesThePlannedSwitchOrFallsBackToTheRawCommand) {
  const RowMajorMatrix command = Ur5Move(0.8, 0.4);
  NativeShaper shaper(Ur5Configuration(SharedImpulsePolicy::COMBINE_ALL_MODES));
  ProcessTrajectoryRequest request;
  request.command = command;
  request.residual_transition_margin_s = 0.1;
  // Default-constructed limits switch on the planned search.
  request.residual_switch_limits = vantrel::control::shaper::ResidualSwitchLimits{};
  // Within the command's own envelope a short switch is infeasible and the
  // search lengthens it, here to the first sample; the shortest feasible one
  // leaves raw rows before it.
  request.residual_switch_limits->search_policy =
      vantrel::control::shaper::ResidualSwitchSearchPolicy::SHORTEST_FEASIBLE;
  const ShapedTrajectory switched = shaper.ProcessTrajectory(request);
  const auto diagnostics = shaper.LastResidualSwitchDiagnostics();
  ASSERT_TRUE(diagnostics.has_value());
  ASSERT_TRUE(diagnostics->selected_candidate.has_value());
  const auto start = static_cast<Eigen::Index>(diagnostics->selected_candidate->switch_start_index);
  // A switch that started at row 0 would leave no raw rows to compare.
  ASSERT_GT(start, 0);
  EXPECT_EQ(switched.positions.topRows(start), command.topRows(start));
  // The output has left the raw command by the row after the switch starts.
  EXPECT_NE(switched.positions.row(start + 1), command.row(start + 1));
  EXPECT_LE((switched.positions.bottomRows(1) - command.bottomRows(1)).cwiseAbs().maxCoeff(), 1e-6);

  // Limits no candidate can meet: the raw command, and the search on record.
  request.residual_switch_limits->max_velocity_rad_s = std::vector<double>(6, 0.05);
  const ShapedTrajectory fallback = shaper.ProcessTrajectory(request);
  // The raw command, held at its end while the shaped tail would still run.
  ASSERT_GT(fallback.positions.rows(), command.rows());
  EXPECT_EQ(fallback.positions.topRows(command.rows()), command);
  EXPECT_TRUE((fallback.positions.bottomRows(fallback.positions.rows() - command.rows()).rowwise() -
               command.row(command.rows() - 1))
                  .isZero(0.0));
  const auto refused = shaper.LastResidualSwitchDiagnostics();
  EXPECT_FALSE(refused->selected_candidate.has_value());
  ASSERT_GE(refused->fallback_reasons.size(), 2U);
  // rfind(prefix, 0) == 0 tests for a prefix; the second-to-last reason is the search summary and
  // the last one is the verdict.
  EXPECT_EQ(refused->fallback_reasons.end()[-2].rfind("planner_search_exhausted: ", 0), 0U);
  EXPECT_EQ(refused->fallback_reasons.back().rfind("no switch within the limits was found", 0), 0U);
}

TEST(NativeShaperPayload, ReloadsTheRobotPersistentlyOrForOneCommand) {
  const Eigen::VectorXd pose = Ur5Move().row(0).transpose();
  NativeShaper shaper(Ur5Configuration());
  const Eigen::VectorXd unloaded = shaper.ComputeInertia(pose);

  BackendConfiguration loaded_configuration = Ur5Configuration();
  loaded_configuration.tcp_payload_mass_kg = 3.0;
  NativeShaper loaded(loaded_configuration);
  // The 3 kg payload raises inertia entry 1 by more than 0.1.
  EXPECT_GT(loaded.ComputeInertia(pose)[1], unloaded[1] + 0.1);

  // A payload for one command shapes it as the loaded robot would and leaves
  // the shaper's own payload alone.
  ProcessTrajectoryRequest request = PlainRequest(Ur5Move(), std::nullopt);
  request.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
  const ShapedTrajectory reference = loaded.ProcessTrajectory(request);
  request.tcp_payload_mass_kg = 3.0;
  // The unloaded shaper, given a payload for this one command, matches the loaded shaper.
  const ShapedTrajectory once = shaper.ProcessTrajectory(request);
  EXPECT_LE((once.positions - reference.positions).cwiseAbs().maxCoeff(), 1e-12);
  // Inertia afterwards is exactly as before, so the one-command payload did not stay.
  EXPECT_EQ(shaper.ComputeInertia(pose), unloaded);

  EXPECT_EQ(shaper.Configuration().tcp_payload_mass_kg, 0.0);
  // SetTcpPayloadMassKg keeps the payload, in both the inertia and the configuration.
  shaper.SetTcpPayloadMassKg(3.0);
  EXPECT_EQ(shaper.ComputeInertia(pose), loaded.ComputeInertia(pose));
  EXPECT_EQ(shaper.Configuration().tcp_payload_mass_kg, 3.0);
  ExpectError([&] { shaper.SetTcpPayloadMassKg(-1.0); }, ErrorCode::InvalidArgument,
              "tcp_payload_mass_kg must be finite and nonnegative", "tcp_payload_mass_kg");
  // The refused value leaves the previous payload in place.
  EXPECT_EQ(shaper.Configuration().tcp_payload_mass_kg, 3.0);
}

TEST(NativeShaperState, ResetStartsOverAndQueriesLeaveTheStreamAlone) {
  const RowMajorMatrix command = Ur5Move(0.3, 0.1);
  NativeShaper reference(Ur5Configuration(SharedImpulsePolicy::AXIS0));
  NativeShaper queried(Ur5Configuration(SharedImpulsePolicy::AXIS0));
  // One sample shaped and then Reset must leave the shaper equal to a new one, weight included.
  queried.ShapeSample(command.row(40).transpose(), std::nullopt, std::nullopt,
                      ModalInferenceStrategy::ADAPTIVE);
  queried.Reset();
  EXPECT_EQ(queried.CurrentVibrationShapingWeight(), 1.0);
  for (Eigen::Index k = 0; k < command.rows(); ++k) {
    // A pose taken from the mirrored row, so the queries look at a state unrelated to the sample
    // being shaped.
    const RobotState elsewhere{command.row(command.rows() - 1 - k).transpose(), std::nullopt};
    queried.InferFittedModes(elsewhere);
    queried.InferFittedModeSequence({elsewhere, elsewhere});
    const ShapedSample a = queried.ShapeSample(command.row(k).transpose(), std::nullopt,
                                               std::nullopt, ModalInferenceStrategy::ADAPTIVE);
    const ShapedSample b = reference.ShapeSample(command.row(k).transpose(), std::nullopt,
                                                 std::nullopt, ModalInferenceStrategy::ADAPTIVE);
    ASSERT_EQ(a.positions, b.positions) << "sample " << k;
  }
}

TEST(NativeShaperState, QueriesAnswerOnTheConfiguredRobot) {
  NativeShaper shaper(Ur5Configuration());
  const Eigen::VectorXd pose = Ur5Move().row(0).transpose();
  const Eigen::VectorXd tool = shaper.ComputeForwardKinematics(pose);
  ASSERT_EQ(tool.size(), 3);
  const auto [elevation, distance] = shaper.CartesianToPolar(tool);
  // Feature origin (0, side_length_m, base_height_m) = (0, 0, 0.089).
  const Eigen::Vector3d offset(tool[0], tool[1], tool[2] - 0.089);
  EXPECT_NEAR(distance, offset.norm(), 1e-12);
  EXPECT_NEAR(elevation, std::atan2(offset[2], std::hypot(offset[0], offset[1])), 1e-12);
  EXPECT_EQ(shaper.ComputeInertia(pose).size(), 6);
  const std::vector<vantrel::control::model::RowMajorMatrixF> features =
      shaper.BuildShaperFeatureTensor({RobotState{pose, std::nullopt}});
  ASSERT_EQ(features.size(), 1U);
  EXPECT_EQ(features[0].rows(), 6);
  // Each state gives one float feature matrix of 6×4.
  EXPECT_EQ(features[0].cols(), 4);
  const auto modes = shaper.InferFittedModes(RobotState{pose, std::nullopt});
  ASSERT_EQ(modes.size(), 6U);
  for (std::size_t axis = 0; axis < modes.size(); ++axis) {
    EXPECT_EQ(modes[axis].axis_index, axis);
    EXPECT_GT(modes[axis].modes.front().natural_frequency_rad_s, 2.0 * M_PI);
  }
  // An empty sequence of states gives an empty result.
  EXPECT_TRUE(shaper.InferFittedModeSequence({}).empty());

  const RowMajorMatrix ramp = (RowMajorMatrix(3, 1) << 0.0, 0.004, 0.012).finished();
  // Forward differences divided by dt, with the last row repeated: (0.004 − 0) / 0.004 = 1 and
  // (0.012 − 0.004) / 0.004 = 2, giving [1, 2, 2].
  const RowMajorMatrix first = shaper.FiniteDifferenceFirst(ramp);
  EXPECT_EQ(first, (RowMajorMatrix(3, 1) << 1.0, 2.0, 2.0).finished());
  // The same rule applied to [1, 2, 2]: (2 − 1) / 0.004 = 250, then 0, and the last row repeats 0.
  EXPECT_EQ(shaper.FiniteDifferenceSecond(first), (RowMajorMatrix(3, 1) << 250.0, 0.0, 0.0).finished());
}

TEST(NativeShaperState, ClosedShaperRefusesWorkButAnswersReads) {
  NativeShaper shaper(Ur5Configuration());
  shaper.Close();
  // A second Close is accepted without error.
  shaper.Close();
  ExpectError([&] { shaper.ShapeSample(Eigen::VectorXd::Zero(6), std::nullopt, std::nullopt,
                                       ModalInferenceStrategy::FIXED); },
              ErrorCode::Unsupported, "NativeShaper is closed");
  ExpectError([&] { shaper.Reset(); }, ErrorCode::Unsupported, "NativeShaper is closed");
  // Reads of configuration, weight and diagnostics still answer after Close.
  EXPECT_EQ(shaper.Configuration().num_joints, 6U);
  EXPECT_EQ(shaper.CurrentVibrationShapingWeight(), 1.0);
  EXPECT_EQ(shaper.ShapingDiagnostics().shaped_samples, 0);
}

// Calls from several threads take turns: every sample is shaped exactly once
// and nothing is lost or torn.
TEST(NativeShaperThreads, ConcurrentCallsOnOneShaperAreSerialised) {
  // 50 rows per thread, since llround(0.2 / 0.004) = 50.
  NativeShaper shaper(Ur5Configuration(SharedImpulsePolicy::AXIS0));
  const RowMajorMatrix command = Ur5Move(0.2, 0.0);
  constexpr int kThreads = 4;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::atomic<int> finite_results{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Each thread waits until all have started, so the calls overlap in time.
      while (ready.load() < kThreads) {
      }
      for (Eigen::Index k = 0; k < command.rows(); ++k) {
        // Even-numbered threads shape with ADAPTIVE and odd-numbered ones with FIXED, mixing both
        // paths on one shaper.
        const ShapedSample sample =
            shaper.ShapeSample(command.row(k).transpose(), std::nullopt, std::nullopt,
                               t % 2 == 0 ? ModalInferenceStrategy::ADAPTIVE
                                          : ModalInferenceStrategy::FIXED);
        if (sample.positions.allFinite() && sample.positions.size() == 6) {
          finite_results.fetch_add(1);
        }
        shaper.InferFittedModes(RobotState{command.row(k).transpose(), std::nullopt});
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(finite_results.load(), kThreads * command.rows());
  // 6 × 4 × 50 = 1200: six counted per ShapeSample call, and nothing for the InferFittedModes
  // queries.
  EXPECT_EQ(shaper.ShapingDiagnostics().shaped_samples, 6 * kThreads * command.rows());
}

}  // namespace
