/*
 * Tests SummarizeWindowTimes, which turns per-window compute times and durations into a maximum,
 * an interpolated 99th percentile, a minimum buffer margin, an underrun count and a pass verdict.
 * It also tests the service's QualifyWindowedBuffer, which runs a whole buffer on a
 * ScriptedRuntime and judges it against a compute-fraction limit. SelectQualifiedWindow qualifies
 * candidate window lengths in order, returns the first that passes, and throws runtime_error when
 * none does. Both refuse a bad limit before the runtime is reset.
 */
#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/control/shaper/windowing_service.hpp"
#include "window_runtime_fakes.hpp"
#include "windowing/window_timing_summary.hpp"

namespace {

using namespace vantrel::control::shaper;
using detail::SummarizeWindowTimes;
using window_test::ExpectInvalidArgument;
using window_test::Matrix;
using window_test::Ramp;
using window_test::ScriptedRuntime;

constexpr double kInf = std::numeric_limits<double>::infinity();

// With no windows there is nothing to exceed: every figure is zero and the verdict passes.
TEST(WindowTimingSummaryTest, NoWindowsPassWithZeros) {
  const auto summary = SummarizeWindowTimes({}, {}, 3, 0.5);
  EXPECT_TRUE(summary.passed);
  EXPECT_EQ(summary.max_window_s, 0.0);
  EXPECT_EQ(summary.p99_window_s, 0.0);
  EXPECT_EQ(summary.min_buffer_margin_s, 0.0);
  EXPECT_EQ(summary.underruns, 0U);
}

TEST(WindowTimingSummaryTest, PercentileOfOneAndOfOneHundredOneWindows) {
  // One window gives rank (1 - 1) * 0.99 = 0, so the percentile equals the maximum.
  const auto one = SummarizeWindowTimes({0.002}, {0.01}, 1, 1.0);
  EXPECT_EQ(one.max_window_s, 0.002);
  EXPECT_EQ(one.p99_window_s, 0.002);

  // (101 - 1) * 0.99 is exactly rank 99: the 100th smallest time.
  std::vector<double> compute(101);
  std::iota(compute.begin(), compute.end(), 1.0);
  // Shuffled with a fixed seed so the result cannot rely on input order: the summary has to sort
  // the times itself.
  std::shuffle(compute.begin(), compute.end(), std::mt19937(7));
  const auto many = SummarizeWindowTimes(compute, std::vector<double>(101, 1000.0), 0, 1.0);
  EXPECT_EQ(many.p99_window_s, 100.0);
  EXPECT_EQ(many.max_window_s, 101.0);

  // Between ranks: n = 3 gives rank 1.98, 98 % of the way from 2 to 10.
  const auto between = SummarizeWindowTimes({10.0, 1.0, 2.0}, {100, 100, 100}, 0, 1.0);
  EXPECT_DOUBLE_EQ(between.p99_window_s, 2.0 + 0.98 * 8.0);
}

// A stream of per-window compute and playback durations, the windows prefilled before playback and
// the compute-fraction limit, followed by the expected summary.
struct MarginCase {
  const char* name;
  std::vector<double> compute_s;
  std::vector<double> duration_s;
  std::uint64_t prefill;
  double limit;
  double min_margin_s;
  std::uint64_t underruns;
  bool passed;
};

class WindowMarginTest : public ::testing::TestWithParam<MarginCase> {};

TEST_P(WindowMarginTest, MarginsUnderrunsAndVerdict) {
  const MarginCase& c = GetParam();
  const auto summary = SummarizeWindowTimes(c.compute_s, c.duration_s, c.prefill, c.limit);
  EXPECT_DOUBLE_EQ(summary.min_buffer_margin_s, c.min_margin_s);
  EXPECT_EQ(summary.underruns, c.underruns);
  EXPECT_EQ(summary.passed, c.passed);
}

// In the no-prefill case the margin starts at 0: 0 + 1 - 2 = -1, then -1 + 1 - 1 = -1, then -1 + 1
// - 0.5 = -0.5. That is three underruns with a minimum of -1. In the ratio cases, 2.0 compute over
// 1.0 duration passes a limit of exactly 2.0 and fails one of 1.999.
INSTANTIATE_TEST_SUITE_P(
    Streams, WindowMarginTest,
    ::testing::Values(
        // No prefill, no credit: a first window slower than its duration
        // underruns, and the deficit carries over.
        MarginCase{"no_prefill_underruns", {2.0, 1.0, 0.5}, {1.0, 1.0, 1.0}, 0, 10.0, -1.0, 3, false},
        // One prefilled window's compute time covers the deficit.
        MarginCase{"prefill_covers", {2.0, 1.0, 0.5}, {1.0, 1.0, 1.0}, 1, 10.0, 1.0, 0, true},
        // Prefill of every window: margins stay positive and only the load
        // ratio decides; a ratio exactly at the limit passes.
        MarginCase{"ratio_at_limit_passes", {2.0, 1.0}, {1.0, 1.0}, 5, 2.0, 2.0, 0, true},
        MarginCase{"ratio_above_limit_fails", {2.0, 1.0}, {1.0, 1.0}, 5, 1.999, 2.0, 0, false},
        // A window that covers no time never passes.
        MarginCase{"zero_duration_fails", {0.0, 0.0}, {1.0, 0.0}, 2, 1e300, 1.0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// No residual shaping, no tail and no reset asked for; qualification still adds both, as the next
// test shows.
ShaperWindowRequest QualifiedRequest(Eigen::Index samples) {
  ShaperWindowRequest request;
  request.command = Ramp(samples, 2);
  request.window_s = 0.02;
  request.residual_shaping_strategy.reset();
  request.finalize_tail = false;
  request.reset_on_start = false;
  // Every window prefilled: the verdict rests on the load ratios alone.
  request.prefill_windows = 1000;
  return request;
}

TEST(WindowQualificationTest, RunsTheWholeBufferWithTailAndReset) {
  ScriptedRuntime runtime;
  runtime.tail_delays = {3};
  WindowingService service(runtime, nullptr);
  const ShaperWindowRequest request = QualifiedRequest(6);
  // A limit of 1e300 makes the load ratio irrelevant, so the verdict rests on margins and
  // underruns.
  const auto result = service.QualifyWindowedBuffer(request, 1e300);
  // Three command windows and the tail in windows of 2 and 1 samples,
  // although the request itself asks for neither tail nor reset.
  EXPECT_EQ(result.measured_windows, 5U);
  EXPECT_EQ(runtime.reset_calls, 1);
  EXPECT_TRUE(result.passed);
  EXPECT_EQ(result.window_s, 0.02);
  EXPECT_EQ(result.prefill_windows, 1000U);
  EXPECT_EQ(result.compute_fraction_limit, 1e300);
  EXPECT_EQ(result.underruns, 0U);
  EXPECT_GE(result.max_window_s, result.p99_window_s);
  EXPECT_GE(result.qualification_elapsed_s, 0.0);
}

// Zero samples give zero windows, which reproduces the empty summary above through the whole
// service.
TEST(WindowQualificationTest, EmptyCommandMeasuresNothingAndPasses) {
  ScriptedRuntime runtime;
  WindowingService service(runtime, nullptr);
  const auto result = service.QualifyWindowedBuffer(QualifiedRequest(0), 0.1);
  EXPECT_TRUE(result.passed);
  EXPECT_EQ(result.measured_windows, 0U);
  EXPECT_EQ(result.max_window_s, 0.0);
  EXPECT_EQ(result.p99_window_s, 0.0);
  EXPECT_EQ(result.min_buffer_margin_s, 0.0);
  EXPECT_EQ(result.underruns, 0U);
}

TEST(WindowQualificationTest, RefusesALimitThatIsNotFiniteAndPositive) {
  ScriptedRuntime runtime;
  WindowingService service(runtime, nullptr);
  // Zero, negative, infinite and NaN limits are all refused by both entry points. The zero reset
  // count shows the check precedes any run.
  for (const double limit : {0.0, -1.0, kInf, std::numeric_limits<double>::quiet_NaN()}) {
    ExpectInvalidArgument([&] { service.QualifyWindowedBuffer(QualifiedRequest(4), limit); },
                          "compute_fraction_limit must be finite and positive.");
    ExpectInvalidArgument(
        [&] { service.SelectQualifiedWindow(QualifiedRequest(4), {0.02}, limit); },
        "compute_fraction_limit must be finite and positive.");
  }
  EXPECT_EQ(runtime.reset_calls, 0);
}

TEST(WindowSelectionTest, FirstPassingCandidateWinsBeforeALaterBadOneIsSeen) {
  ScriptedRuntime runtime;
  WindowingService service(runtime, nullptr);
  // Candidates are tried in order: 0.05 s passes first, so the invalid -1.0 is never checked and
  // only one reset happens.
  const auto result = service.SelectQualifiedWindow(QualifiedRequest(8), {0.05, -1.0, 0.1}, 1e300);
  EXPECT_TRUE(result.passed);
  EXPECT_EQ(result.window_s, 0.05);
  EXPECT_EQ(runtime.reset_calls, 1);
}

// A runtime whose windows cover no time once shaping starts fails every
// qualification, whatever the machine's speed.
TEST(WindowSelectionTest, ABadCandidateIsReportedWhenItsTurnComes) {
  ScriptedRuntime runtime;
  // A zero period once shaping starts gives zero-duration windows, which never pass (see
  // zero_duration_fails). So 0.05 s fails, and -1.0 is then refused before a second reset.
  runtime.sample_time_once_shaping = 0.0;
  WindowingService service(runtime, nullptr);
  ExpectInvalidArgument(
      [&] { service.SelectQualifiedWindow(QualifiedRequest(8), {0.05, -1.0, 0.1}, 1e300); },
      "window candidate durations must be finite and positive.");
  EXPECT_EQ(runtime.reset_calls, 1);
}

TEST(WindowSelectionTest, NoPassingCandidateIsARuntimeError) {
  ScriptedRuntime runtime;
  runtime.sample_time_once_shaping = 0.0;
  WindowingService service(runtime, nullptr);
  try {
    service.SelectQualifiedWindow(QualifiedRequest(8), {0.02, 0.04}, 1e300);
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "No window candidate passed real-time qualification.");
  }
  // One reset per candidate tried: both failed before the error was raised. An empty candidate
  // list is refused as invalid input, not as a failed qualification.
  EXPECT_EQ(runtime.reset_calls, 2);
  ExpectInvalidArgument([&] { service.SelectQualifiedWindow(QualifiedRequest(8), {}, 1.0); },
                        "window_candidates_s must contain at least one value.");
}

}  // namespace
