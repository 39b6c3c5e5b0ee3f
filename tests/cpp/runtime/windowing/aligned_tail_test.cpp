// Aligned-tail mode: the first fill shapes everything, finds how far the
// shaped path lags the raw one and emits the raw command handed over to the
// shaped branch shifted earlier by that lag.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/control/shaper/aligned_tail.hpp"
#include "vantrel/control/shaper/residual_alignment.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/control/shaper/windowing_service.hpp"
#include "vantrel/util/timing/resampling.hpp"
#include "window_runtime_fakes.hpp"

namespace {

using namespace vantrel::control::shaper;
using vantrel::control::window::ShapedTrajectoryWindow;
using vantrel::control::window::TrajectoryWindowHandle;
using vantrel::util::timing::SampleAlignedFirstDifference;
using window_test::Matrix;
using window_test::RestToRestMove;
using window_test::ScriptedRuntime;
using window_test::SessionRuntime;

constexpr double kSampleTimeS = 0.004;
// The weight rises over 10 samples before the target.
constexpr double kTransitionMarginS = 0.04;

struct Output {
  std::vector<ShapedTrajectoryWindow> windows;
  Matrix positions;
  Matrix velocities;
  Matrix accelerations;
  Eigen::VectorXd time;
};

Output DrainAll(TrajectoryWindowHandle& handle) {
  Output out;
  handle.FillAvailable(std::nullopt);
  while (auto window = handle.PopWindow()) {
    out.windows.push_back(std::move(*window));
  }
  Eigen::Index rows = 0;
  for (const auto& window : out.windows) {
    rows += window.positions.rows();
  }
  const Eigen::Index cols = out.windows.empty() ? 0 : out.windows[0].positions.cols();
  out.positions.resize(rows, cols);
  out.velocities.resize(rows, cols);
  out.accelerations.resize(rows, cols);
  out.time.resize(rows);
  Eigen::Index at = 0;
  for (const auto& window : out.windows) {
    const Eigen::Index n = window.positions.rows();
    out.positions.middleRows(at, n) = window.positions;
    out.velocities.middleRows(at, n) = window.velocities;
    out.accelerations.middleRows(at, n) = window.accelerations;
    out.time.segment(at, n) = window.time;
    at += n;
  }
  return out;
}

ShaperWindowRequest AlignedRequest(const Matrix& command, int window_samples, double sample_time_s) {
  ShaperWindowRequest request;
  request.command = command;
  request.window_s = sample_time_s * window_samples;
  request.residual_transition_margin_s = kTransitionMarginS;
  return request;
}

std::uint64_t TransitionStart(const Matrix& command, double sample_time_s) {
  const Matrix velocity = SampleAlignedFirstDifference(command, sample_time_s);
  const Matrix acceleration = SampleAlignedFirstDifference(velocity, sample_time_s);
  const ResidualAlignmentOrchestrator orchestrator(
      sample_time_s, static_cast<std::uint64_t>(command.cols()),
      static_cast<std::uint64_t>(command.cols()), ResidualPathScope::ALL_JOINTS, false);
  const auto target =
      orchestrator.DetectTarget(velocity, acceleration, kTransitionMarginS, std::nullopt, true);
  EXPECT_TRUE(target.has_value());
  return target ? target->transition_start_index : 0;
}

Matrix ZvdModes() {
  Matrix modes(1, 2);
  modes << 30.0, 0.08;
  return modes;
}

TEST(AlignedTailTest, HandsTheRawCommandOverToTheAdvancedShapedBranch) {
  const Matrix command = RestToRestMove(150, 30, 2);
  SessionRuntime runtime(2, kSampleTimeS, ZvdModes());
  WindowingService service(runtime, nullptr);
  auto buffer = service.CreateWindowedBuffer(AlignedRequest(command, 10, kSampleTimeS));

  EXPECT_TRUE(buffer->HasNext());
  EXPECT_EQ(buffer->FillAvailable(0), 0U);  // generates, hands out nothing
  EXPECT_TRUE(buffer->HasNext());
  EXPECT_FALSE(buffer->FinalizeTail().has_value());
  const Output out = DrainAll(*buffer);
  EXPECT_FALSE(buffer->HasNext());
  EXPECT_FALSE(service.LastResidualSwitchDiagnostics().has_value());

  // Windows of floor(0.9 * 10) samples, contiguous; the first carries the
  // whole compute time.
  ASSERT_GE(out.windows.size(), 2U);
  for (std::size_t i = 0; i < out.windows.size(); ++i) {
    EXPECT_EQ(out.windows[i].start_index, 9 * i);
    EXPECT_EQ(out.windows[i].stop_index, std::min<std::uint64_t>(9 * i + 9, out.positions.rows()));
    EXPECT_FALSE(out.windows[i].is_tail);
    if (i > 0) {
      EXPECT_EQ(out.windows[i].compute_time_s, 0.0);
    }
  }
  EXPECT_GE(out.windows[0].compute_time_s, 0.0);

  // Raw until the ramp starts (the planned transition start, or earlier where
  // the planned ramp would step the command), then on to the raw endpoint
  // along the shaped branch, without a jump; the lag is taken out, so the
  // output ends before the shaped command would.
  const auto transition = static_cast<Eigen::Index>(TransitionStart(command, kSampleTimeS));
  Eigen::Index raw_rows = 0;
  while (raw_rows < out.positions.rows() && out.positions.row(raw_rows) == command.row(raw_rows)) {
    ++raw_rows;
  }
  EXPECT_GT(raw_rows, 1);
  EXPECT_LE(raw_rows, transition + 1);
  EXPECT_TRUE(out.positions.bottomRows(1).isApprox(command.bottomRows(1), 1e-9));
  const double largest_raw_step =
      (command.bottomRows(command.rows() - 1) - command.topRows(command.rows() - 1)).cwiseAbs().maxCoeff();
  const double largest_step =
      (out.positions.bottomRows(out.positions.rows() - 1) - out.positions.topRows(out.positions.rows() - 1))
          .cwiseAbs()
          .maxCoeff();
  EXPECT_LT(largest_step, 2.0 * largest_raw_step);
  const auto whole = runtime.WholeReference(command);
  EXPECT_LT(out.positions.rows(), whole.positions.rows());
  for (Eigen::Index k = 0; k < out.time.size(); ++k) {
    EXPECT_NEAR(out.time[k], static_cast<double>(k) * kSampleTimeS, 1e-12);
  }
  // Without a planned switch the derivatives are first differences.
  EXPECT_EQ(out.velocities, SampleAlignedFirstDifference(out.positions, kSampleTimeS));
  EXPECT_EQ(out.accelerations, SampleAlignedFirstDifference(out.velocities, kSampleTimeS));
}

// Without a margin the weight would jump from the raw command to the shaped
// branch in one sample, a velocity step: the whole raw command stays instead,
// held at its end while the shaper's tail runs.
TEST(AlignedTailTest, WithoutAMarginTheRawCommandStays) {
  const Matrix command = RestToRestMove(150, 30, 2);
  SessionRuntime runtime(2, kSampleTimeS, ZvdModes());
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = AlignedRequest(command, 10, kSampleTimeS);
  request.residual_transition_margin_s = 0.0;
  const Output out = DrainAll(*service.CreateWindowedBuffer(request));

  const Eigen::Index n = command.rows();
  ASSERT_EQ(out.positions.rows(), runtime.WholeReference(command).positions.rows());
  EXPECT_EQ(out.positions.topRows(n), command);
  for (Eigen::Index k = n; k < out.positions.rows(); ++k) {
    EXPECT_EQ(out.positions.row(k), command.row(n - 1));
  }
  for (Eigen::Index k = 0; k < out.time.size(); ++k) {
    EXPECT_NEAR(out.time[k], static_cast<double>(k) * kSampleTimeS, 1e-12);
  }
  // The reason is kept also without switch limits.
  const auto diagnostics = service.LastResidualSwitchDiagnostics();
  ASSERT_TRUE(diagnostics.has_value());
  ASSERT_EQ(diagnostics->fallback_reasons.size(), 1U);
  EXPECT_NE(diagnostics->fallback_reasons[0].find("transition margin"), std::string::npos);
}

TEST(AlignedTailTest, WithoutTheFinalTailTheOutputStaysWithinTheCommand) {
  const Matrix command = RestToRestMove(150, 30, 2);
  SessionRuntime runtime(2, kSampleTimeS, ZvdModes());
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = AlignedRequest(command, 10, kSampleTimeS);
  request.finalize_tail = false;
  const Output out = DrainAll(*service.CreateWindowedBuffer(request));
  ASSERT_GT(out.positions.rows(), 0);
  EXPECT_LE(out.positions.rows(), command.rows());
}

// The two figures a hand-over is judged by: peak |second difference| / Ts²
// and the largest one-sample change of the positions.
Eigen::Vector2d StepFigures(const Matrix& positions, double sample_time_s) {
  const Eigen::Index n = positions.rows();
  return Eigen::Vector2d(
      (positions.bottomRows(n - 2) - 2.0 * positions.middleRows(1, n - 2) + positions.topRows(n - 2))
              .cwiseAbs()
              .maxCoeff() /
          (sample_time_s * sample_time_s),
      (positions.bottomRows(n - 1) - positions.topRows(n - 1)).cwiseAbs().maxCoeff());
}

// Margins of one sample up to the whole move: whatever ramp the margin asks
// for, the output hands over within 1.5 times the larger figures of the raw
// and the plainly shaped command (the margin's own ramp, a longer one, or the
// raw command).
class HandOverRuleTest : public ::testing::TestWithParam<double> {};

TEST_P(HandOverRuleTest, NeverStepsTheCommand) {
  const Matrix command = RestToRestMove(150, 30, 2);
  SessionRuntime runtime(2, kSampleTimeS, ZvdModes());
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = AlignedRequest(command, 10, kSampleTimeS);
  request.residual_transition_margin_s = GetParam();
  const Output out = DrainAll(*service.CreateWindowedBuffer(request));
  const Eigen::Vector2d bound = StepFigures(command, kSampleTimeS)
                                    .cwiseMax(StepFigures(runtime.WholeReference(command).positions,
                                                          kSampleTimeS));
  const Eigen::Vector2d figures = StepFigures(out.positions, kSampleTimeS);
  EXPECT_LE(figures[0], kAlignedTailStepRatioLimit * bound[0]);
  EXPECT_LE(figures[1], kAlignedTailStepRatioLimit * bound[1]);
  // A raw output says why; a hand-over has its derivatives from its positions.
  const bool raw = out.positions.topRows(command.rows()) == command;
  EXPECT_EQ(service.LastResidualSwitchDiagnostics().has_value(), raw);
  EXPECT_EQ(out.velocities, SampleAlignedFirstDifference(out.positions, kSampleTimeS));
}

INSTANTIATE_TEST_SUITE_P(Margins, HandOverRuleTest,
                         ::testing::Values(kSampleTimeS, 2 * kSampleTimeS, 0.02, 0.05, 0.1, 0.6));

// A scripted runtime whose shaped branch is the command moved by a constant
// offset: the same path, so there is no lag to take out.
class NoAdvanceTest : public ::testing::Test {
 protected:
  NoAdvanceTest() {
    runtime_.shaped_offset = 0.25;
    runtime_.shaped_tail_samples = 20;
    // Speeds 1 to 5, a cruise at 6, speeds 5 down to 0 and a rest: the
    // deceleration starts at sample 11; the weight rises over 3 samples
    // before it. The shaped branch's tail arrives at the command 20 samples
    // after it.
    request_.command.resize(20, 2);
    const double speeds[20] = {1, 2, 3, 4, 5, 6, 6, 6, 6, 6, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0};
    double position = 0.0;
    for (Eigen::Index k = 0; k < 20; ++k) {
      request_.command.row(k) << position, -2.0 * position;
      position += 0.01 * speeds[k];
    }
    request_.window_s = 0.1;  // 10 samples: windows of 9
    request_.vibration_shaping_weight = 0.8;
    request_.residual_transition_margin_s = 0.03;
  }

  ScriptedRuntime runtime_;
  WindowingService service_{runtime_, nullptr};
  ShaperWindowRequest request_;
};

// The raw command held at its end over `rows` rows.
Matrix HeldCommand(const Matrix& command, Eigen::Index rows) {
  Matrix held(rows, command.cols());
  held.topRows(command.rows()) = command;
  held.bottomRows(rows - command.rows()).rowwise() = command.row(command.rows() - 1);
  return held;
}

TEST_F(NoAdvanceTest, WithoutLimitsBlendsRawAndShapedSampleBySample) {
  // An offset the 3-sample ramp can take up without steepening the command.
  runtime_.shaped_offset = 0.01;
  const Output out = DrainAll(*service_.CreateWindowedBuffer(request_));
  // The command's 20 rows, the tail's 20 over which the branch arrives, and
  // the last row held once: the branch still moved into it.
  ASSERT_EQ(out.positions.rows(), 41);
  ASSERT_EQ(out.windows.size(), 5U);
  EXPECT_EQ(out.windows[0].stop_index, 9U);
  EXPECT_EQ(out.windows[4].stop_index, 41U);
  EXPECT_NEAR(out.time[40], 0.4, 1e-12);
  // output = raw + 0.01 * weight over the command, the same weight for both
  // joints, rising from 0 to the shaping weight; then the tail, ending on the
  // command's last row, at rest.
  const Matrix weight = (out.positions.topRows(20) - request_.command) / 0.01;
  EXPECT_NEAR(weight(0, 0), 0.0, 1e-12);
  EXPECT_NEAR(weight(19, 0), 0.8, 1e-12);
  for (Eigen::Index k = 0; k < 20; ++k) {
    EXPECT_NEAR(weight(k, 1), weight(k, 0), 1e-12);
    if (k > 0) {
      EXPECT_GE(weight(k, 0), weight(k - 1, 0) - 1e-12);
    }
  }
  EXPECT_TRUE(out.positions.bottomRows(2).row(1).isApprox(request_.command.bottomRows(1), 1e-12));
  EXPECT_EQ(out.positions.row(40), out.positions.row(39));
  EXPECT_EQ(out.velocities, SampleAlignedFirstDifference(out.positions, 0.01));
  EXPECT_FALSE(service_.LastResidualSwitchDiagnostics().has_value());
  EXPECT_EQ(service_.LastAlignedTailOutcome(), AlignedTailOutcome::HANDED_OVER);
}

// Taking up 0.2 in 3 samples would bend the command far harder than it bends
// itself, and without an advance no longer ramp is on the deceleration: the
// raw command, held while the tail runs, and why.
TEST_F(NoAdvanceTest, WithoutLimitsABlendThatStepsKeepsTheRawCommand) {
  const Output out = DrainAll(*service_.CreateWindowedBuffer(request_));
  EXPECT_EQ(out.positions, HeldCommand(request_.command, 40));
  EXPECT_EQ(service_.LastAlignedTailOutcome(), AlignedTailOutcome::RAW_COMMAND);
  const auto diagnostics = service_.LastResidualSwitchDiagnostics();
  ASSERT_TRUE(diagnostics.has_value());
  ASSERT_EQ(diagnostics->fallback_reasons.size(), 1U);
  EXPECT_EQ(diagnostics->fallback_reasons[0].rfind("no ramp the command leaves room for", 0), 0U);
  const auto note = TakeAlignedTailFallbackNote();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->reason, diagnostics->fallback_reasons[0]);
  // Without a lag at the transition start a switch could not hand over
  // either: nothing but plain shaping is left to advise.
  EXPECT_EQ(note->remedy, AlignedTailRemedy::PLAIN_SHAPING);
  EXPECT_FALSE(TakeAlignedTailFallbackNote().has_value());
}

TEST_F(NoAdvanceTest, WithLimitsEmitsTheRawCommandAndSaysWhy) {
  request_.residual_switch_limits = ResidualSwitchLimits{};
  const Output out = DrainAll(*service_.CreateWindowedBuffer(request_));
  EXPECT_EQ(out.positions, HeldCommand(request_.command, 40));
  const auto diagnostics = service_.LastResidualSwitchDiagnostics();
  ASSERT_TRUE(diagnostics.has_value());
  EXPECT_EQ(diagnostics->fallback_reasons,
            std::vector<std::string>{
                "the shaped command does not trail the raw one along the path at the transition "
                "start, 0.06 s into the command, so a switch has no lag to take out"});
  EXPECT_EQ(diagnostics->attempts, 0U);
  EXPECT_FALSE(diagnostics->selected_candidate.has_value());
  // A ramp blends the branch in as it is.
  EXPECT_EQ(TakeAlignedTailFallbackNote()->remedy, AlignedTailRemedy::RAMP);

  // The next buffer starts with an empty slot.
  service_.CreateWindowedBuffer(request_);
  EXPECT_FALSE(service_.LastResidualSwitchDiagnostics().has_value());
  EXPECT_FALSE(service_.LastAlignedTailOutcome().has_value());
}

// Without the shaper's final tail the shaped branch stops 0.2 short of the
// command's last sample: a hand-over onto it would leave the robot there.
TEST_F(NoAdvanceTest, ABranchThatStopsShortOfTheGoalKeepsTheRawCommand) {
  runtime_.shaped_offset = 0.01;
  for (const bool finalize_tail : {false, true}) {
    request_.finalize_tail = finalize_tail;
    runtime_.shaped_tail_samples = finalize_tail ? 0 : 20;  // a tail that yields nothing
    const Output out = DrainAll(*service_.CreateWindowedBuffer(request_));
    EXPECT_EQ(out.positions, request_.command);
    const auto diagnostics = service_.LastResidualSwitchDiagnostics();
    ASSERT_TRUE(diagnostics.has_value());
    EXPECT_EQ(diagnostics->fallback_reasons[0].rfind("the shaped branch ends 0.008 rad from the "
                                                      "command's last sample, short of the goal",
                                                      0),
              0U);
    EXPECT_EQ(TakeAlignedTailFallbackNote()->remedy, AlignedTailRemedy::FINAL_TAIL);
  }
}

TEST_F(NoAdvanceTest, OneSampleWindowsEmitOneSampleEach) {
  request_.window_s = 0.01;
  const Output out = DrainAll(*service_.CreateWindowedBuffer(request_));
  ASSERT_EQ(out.windows.size(), 40U);
  EXPECT_EQ(out.windows[7].start_index, 7U);
  EXPECT_EQ(out.windows[7].stop_index, 8U);
}

// Nothing to align (a weight profile keeps the aligned tail out): the buffer
// shapes plainly, and says so from its creation on.
TEST_F(NoAdvanceTest, APlainBufferSaysSoFromItsCreation) {
  request_.vibration_shaping_weight_profile = Eigen::VectorXd::Constant(20, 0.5);
  auto buffer = service_.CreateWindowedBuffer(request_);
  EXPECT_EQ(service_.LastAlignedTailOutcome(), AlignedTailOutcome::PLAIN_SHAPING);
  request_.residual_shaping_strategy.reset();
  buffer = service_.CreateWindowedBuffer(request_);
  EXPECT_FALSE(service_.LastAlignedTailOutcome().has_value());
}

// A failure while generating ends the stream: nothing is generated twice.
TEST_F(NoAdvanceTest, AFailedGenerationLeavesAnEmptyStream) {
  runtime_.fail_window_start = 10;
  auto buffer = service_.CreateWindowedBuffer(request_);
  EXPECT_THROW(buffer->FillAvailable(std::nullopt), std::runtime_error);
  const auto calls = runtime_.shape_calls.size();
  EXPECT_EQ(buffer->FillAvailable(std::nullopt), 0U);
  EXPECT_FALSE(buffer->HasNext());
  EXPECT_EQ(runtime_.shape_calls.size(), calls);
}

// The hand-over rule on plans made by hand, one joint at 10 ms: the raw
// command, the shaped branch (its own instants, the plan extended over them)
// and the indexes of the ramp.
struct HandMadeTail {
  Matrix raw;
  Matrix shaped;
  std::uint64_t target_index = 0;
  std::uint64_t transition_start_index = 0;
};

constexpr double kHandMadeSampleTimeS = 0.01;

Eigen::VectorXd SampleInstants(Eigen::Index rows) {
  Eigen::VectorXd time(rows);
  for (Eigen::Index k = 0; k < rows; ++k) {
    time[k] = static_cast<double>(k) * kHandMadeSampleTimeS;
  }
  return time;
}

AlignedTailOutput GenerateHandMade(const HandMadeTail& tail, bool require_calm_start,
                                   const AlignedTailExecutionRatios& execution = {}) {
  const Eigen::Index rows = tail.raw.rows();
  ResidualAlignmentPlan plan;
  plan.raw_positions_rad = tail.raw;
  plan.raw_velocities_rad_s = SampleAlignedFirstDifference(tail.raw, kHandMadeSampleTimeS);
  // Constant speeds: every sample is calm.
  plan.raw_accelerations_rad_s2 = Matrix::Zero(rows, tail.raw.cols());
  plan.time_s = SampleInstants(rows);
  plan.raw_path_rad = JointPathCoordinate(tail.raw);
  const ResidualAlignmentOrchestrator profiles(kHandMadeSampleTimeS, 1, 1,
                                               ResidualPathScope::ALL_JOINTS, false);
  plan.weight_profile = profiles.WeightProfile(static_cast<std::uint64_t>(rows), tail.target_index,
                                               tail.transition_start_index, 1.0);
  plan.target_index = tail.target_index;
  plan.transition_start_index = tail.transition_start_index;
  plan.shaping_weight = 1.0;
  const Eigen::VectorXd shaped_time = SampleInstants(tail.shaped.rows());
  ExtendAlignmentPlan(plan, shaped_time);
  ResidualSwitchPlanner planner(kHandMadeSampleTimeS);
  return GenerateAlignedTailOutput(
      plan, vantrel::util::timing::JointTrajectory(tail.shaped, std::nullopt, std::nullopt, shaped_time),
      kHandMadeSampleTimeS, [](const Matrix& values) { return values; }, require_calm_start,
      planner, execution);
}

// Twelve samples moving 0.01 each, and the branch two samples behind them,
// 0.012 ahead on the path, gliding back onto the command over 12 samples
// after it. A ramp of 3 samples takes up 0.012 at 1.75 times the command's
// largest step; one of 6 at 1.375 times.
HandMadeTail OffsetBranch() {
  HandMadeTail tail;
  constexpr Eigen::Index kRows = 12, kLag = 2, kGlide = 12;
  constexpr double kStep = 0.01, kOffset = 0.012;
  tail.raw.resize(kRows, 1);
  for (Eigen::Index k = 0; k < kRows; ++k) {
    tail.raw(k, 0) = kStep * static_cast<double>(k);
  }
  tail.shaped.resize(kRows + kLag + kGlide, 1);
  for (Eigen::Index j = 0; j < tail.shaped.rows(); ++j) {
    const Eigen::Index source = std::clamp<Eigen::Index>(j - kLag, 0, kRows - 1);
    const Eigen::Index glided = std::max<Eigen::Index>(j - (kRows - 1 + kLag), 0);
    tail.shaped(j, 0) = tail.raw(source, 0) +
                        kOffset * (1.0 - static_cast<double>(glided) / static_cast<double>(kGlide));
  }
  tail.target_index = 7;
  tail.transition_start_index = 4;
  return tail;
}

// The doubled ramp of an odd target: 7 - 2 * 3 starts on sample 1 (from
// where the branch lags). A start found by flooring 7 / 2 would jump to
// sample 0, from where it does not lag, and with calm starts required would
// end in the raw command.
TEST(HandMadeAlignedTailTest, ADoubledRampOfAnOddTargetStartsOnItsOwnSample) {
  const HandMadeTail tail = OffsetBranch();
  for (const bool require_calm_start : {false, true}) {
    const AlignedTailOutput out = GenerateHandMade(tail, require_calm_start);
    ASSERT_EQ(out.outcome, AlignedTailOutcome::HANDED_OVER) << require_calm_start;
    EXPECT_FALSE(out.diagnostics.has_value());
    // Raw up to and on the ramp's start, shaped from the next sample on.
    EXPECT_EQ(out.positions.topRows(2), tail.raw.topRows(2));
    EXPECT_GT(out.positions(2, 0), tail.raw(2, 0));
    // On the command's last sample at the end, at rest.
    const Eigen::Index last = out.positions.rows() - 1;
    EXPECT_NEAR(out.positions(last, 0), tail.raw(tail.raw.rows() - 1, 0), 1e-12);
    EXPECT_EQ(out.positions(last, 0), out.positions(last - 1, 0));
    EXPECT_EQ(out.time.size(), out.positions.rows());
    EXPECT_NEAR(out.time[last], static_cast<double>(last) * kHandMadeSampleTimeS, 1e-12);
  }
}

// A command that moves from its first sample and brakes from its second: the
// ramp from sample 0, where the shaped branch does not lag, blends into the
// branch unshifted and keeps only the raw first row, which the branch shares.
// Its rows are plain shaping's, bit for bit, so the outcome is plain shaping,
// with plain shaping's derivatives (the branch's own, at full weight), not a
// hand-over's forward differences. Where the branch leaves the first row, the
// ramp hands over.
TEST(HandMadeAlignedTailTest, ARampWhoseRowsArePlainShapingsIsPlainShaping) {
  HandMadeTail braking;
  braking.raw = Matrix(12, 1);
  braking.shaped = Matrix(12, 1);
  const std::vector<double> raw{0, 0.01, 0.015, 0.0175};
  const std::vector<double> shaped{0, 0.005, 0.0125, 0.016, 0.0172};
  for (Eigen::Index k = 0; k < 12; ++k) {
    braking.raw(k, 0) = raw[static_cast<std::size_t>(std::min<Eigen::Index>(k, 3))];
    braking.shaped(k, 0) = k < 5 ? shaped[static_cast<std::size_t>(k)] : 0.0175;
  }
  braking.target_index = 1;
  braking.transition_start_index = 0;
  const AlignedTailOutput plain = GenerateHandMade(braking, false);
  EXPECT_EQ(plain.outcome, AlignedTailOutcome::PLAIN_SHAPING);
  EXPECT_FALSE(plain.diagnostics.has_value());
  EXPECT_EQ(plain.positions, braking.shaped);
  const vantrel::util::timing::JointTrajectory branch(braking.shaped, std::nullopt, std::nullopt,
                                                      SampleInstants(12));
  EXPECT_EQ(plain.velocities, branch.velocities());
  EXPECT_EQ(plain.accelerations, branch.accelerations());

  HandMadeTail leaving = braking;
  leaving.shaped(0, 0) = 0.001;
  EXPECT_EQ(GenerateHandMade(leaving, false).outcome, AlignedTailOutcome::HANDED_OVER);
}

// Commands whose raw and plain-shaped figures are exactly zero (exact binary
// fractions): a ratio to them must stay a number, and a hand-over that was
// built and measured is never "no valid residual alignment".
TEST(HandMadeAlignedTailTest, ZeroFiguresOfTheCommandsStillJudgeTheRamp) {
  HandMadeTail still;  // at rest throughout: nothing to take up
  still.raw = Matrix::Constant(12, 1, 0.5);
  still.shaped = still.raw;
  still.target_index = 7;
  still.transition_start_index = 4;
  const AlignedTailOutput kept = GenerateHandMade(still, false);
  // Kept, and since its rows are plain shaping's, bit for bit, told as such.
  EXPECT_EQ(kept.outcome, AlignedTailOutcome::PLAIN_SHAPING);
  EXPECT_EQ(kept.positions, still.raw);

  HandMadeTail lines;  // two straight lines meeting on the last sample
  lines.raw.resize(12, 1);
  lines.shaped.resize(12, 1);
  for (Eigen::Index k = 0; k < 12; ++k) {
    lines.raw(k, 0) = 0.25 * static_cast<double>(k);
    lines.shaped(k, 0) = 0.375 * static_cast<double>(k) - 0.125 * 11.0;
  }
  lines.target_index = 7;
  lines.transition_start_index = 4;
  const AlignedTailOutput refused = GenerateHandMade(lines, false);
  EXPECT_EQ(refused.outcome, AlignedTailOutcome::RAW_COMMAND);
  ASSERT_TRUE(refused.diagnostics.has_value());
  const std::string& reason = refused.diagnostics->fallback_reasons.back();
  EXPECT_EQ(reason.rfind("no ramp the command leaves room for keeps the hand-over free of a step: "
                         "the best (3 samples) would raise the peak second difference of the "
                         "positions to ",
                         0),
            0U)
      << reason;
  EXPECT_EQ(reason.find("inf"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("nan"), std::string::npos) << reason;
  // The shaped line is ahead at the transition start: no switch either.
  EXPECT_EQ(TakeAlignedTailFallbackNote()->remedy, AlignedTailRemedy::PLAIN_SHAPING);
}

// Ramps whose executed rows the rule refuses by a hair (1.50000002 times
// the commands' peak second difference): the reason prints the digits that
// show the ratio above the 1.5 the rule allows, never the limit itself; a
// ratio of 1.6 keeps its three digits.
TEST(HandMadeAlignedTailTest, ARatioTheRuleRefusesNeverReadsAsTheLimit) {
  for (const auto& [ratio, text] : {std::pair{1.50000002, "1.50000002"}, std::pair{1.6, "1.6"}}) {
    const AlignedTailOutput out =
        GenerateHandMade(OffsetBranch(), false, [ratio = ratio](const Matrix&, const Eigen::VectorXd&, bool) {
          return Eigen::Vector2d(ratio, 1.0);
        });
    ASSERT_EQ(out.outcome, AlignedTailOutcome::RAW_COMMAND) << text;
    ASSERT_TRUE(out.diagnostics.has_value());
    const std::string& reason = out.diagnostics->fallback_reasons.back();
    EXPECT_NE(reason.find(std::string("the executed positions to ") + text +
                          " times and their largest one-sample change to 1 times"),
              std::string::npos)
        << reason;
  }
}

}  // namespace
