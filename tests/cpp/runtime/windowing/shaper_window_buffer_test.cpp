/*
 * Tests the windowed shaping buffer that WindowingService creates, run against a scripted fake
 * runtime that records every call it receives. Each test builds a request, mostly through
 * PlainRequest, and creates a buffer. It then drives the buffer with Prefill, FillAvailable and
 * FinalizeTail, drains it with PopWindow, and checks both the windows and the recorded calls. The
 * tests pin down request validation, runtime resets, how modal parameters and weight profiles
 * reach each shaping call, and how the tail owed after the command is cut into chunks. They also
 * cover call order: FinalizeTail waits for the command windows, Close disables everything, a
 * failed window is dropped and a failed tail chunk is retried.
 */
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/control/shaper/windowing_service.hpp"
#include "window_runtime_fakes.hpp"

namespace {

using namespace vantrel::control::shaper;
using vantrel::control::window::ShapedTrajectoryWindow;
using vantrel::control::window::TrajectoryWindowHandle;
using window_test::ExpectInvalidArgument;
using window_test::Matrix;
using window_test::Ramp;
using window_test::RestToRestMove;
using window_test::ScriptedRuntime;

// A quiet NaN, fed into the validation cases to show that non-finite values are refused as well as
// out-of-range ones.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A plain windowed request: no residual alignment, windows of `window_samples`
// samples at the scripted runtime's 10 ms period.
ShaperWindowRequest PlainRequest(Matrix command, int window_samples) {
  ShaperWindowRequest request;
  request.command = std::move(command);
  // The scripted period is 10 ms, so two samples give 0.02 s.
  request.window_s = 0.01 * window_samples;
  // Clearing the residual strategy turns off aligned-tail planning, as the no_strategy alignment
  // case shows, so ordinary windows and a separate tail are used.
  request.residual_shaping_strategy.reset();
  return request;
}

std::vector<ShapedTrajectoryWindow> Drain(TrajectoryWindowHandle& handle) {
  std::vector<ShapedTrajectoryWindow> windows;
  // Loops until PopWindow returns an empty optional, which leaves the queue empty; a later HasNext
  // then reports only work that has not been shaped yet.
  while (auto window = handle.PopWindow()) {
    windows.push_back(std::move(*window));
  }
  return windows;
}

std::vector<std::uint64_t> TailSizes(const std::vector<ShapedTrajectoryWindow>& windows) {
  std::vector<std::uint64_t> sizes;
  for (const ShapedTrajectoryWindow& window : windows) {
    if (window.is_tail) {
      // A tail window's length is stop minus start; for example, a window from 10 to 20 counts as
      // 10 samples.
      sizes.push_back(window.stop_index - window.start_index);
    }
  }
  return sizes;
}

// Each case breaks one request rule and gives the message ExpectInvalidArgument must see.
struct CreateErrorCase {
  const char* name;
  double window_s;
  double weight;
  double margin_s;
  const char* message;
};

class CreateBufferErrorTest : public ::testing::TestWithParam<CreateErrorCase> {};

// The request's own values are checked before the runtime is reset.
TEST_P(CreateBufferErrorTest, RefusesBeforeResettingTheRuntime) {
  ScriptedRuntime runtime;
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(Ramp(5, 2), 2);
  request.window_s = GetParam().window_s;
  request.vibration_shaping_weight = GetParam().weight;
  request.residual_transition_margin_s = GetParam().margin_s;
  ExpectInvalidArgument([&] { service.CreateWindowedBuffer(request); }, GetParam().message);
  // No reset call proves that the request is validated before the runtime is touched.
  EXPECT_EQ(runtime.reset_calls, 0);
}

// Each case breaks exactly one rule; the other fields keep accepted values: window 0.02, weight
// 1.0 and margin 0.0.
INSTANTIATE_TEST_SUITE_P(
    Errors, CreateBufferErrorTest,
    ::testing::Values(
        CreateErrorCase{"zero_window", 0.0, 1.0, 0.0, "window_s must be finite and positive."},
        CreateErrorCase{"nan_window", kNaN, 1.0, 0.0, "window_s must be finite and positive."},
        CreateErrorCase{"weight_above_one", 0.02, 1.5, 0.0,
                        "vibration_shaping_weight must be in [0.0, 1.0]"},
        CreateErrorCase{"nan_weight", 0.02, kNaN, 0.0,
                        "vibration_shaping_weight must be in [0.0, 1.0]"},
        CreateErrorCase{"negative_margin", 0.02, 1.0, -0.1,
                        "residual_transition_margin_s must be finite and nonnegative."},
        CreateErrorCase{"infinite_margin", 0.02, 1.0, std::numeric_limits<double>::infinity(),
                        "residual_transition_margin_s must be finite and nonnegative."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShaperWindowBufferTest, ResetsTheRuntimeOnlyWhenAsked) {
  ScriptedRuntime runtime;
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(Ramp(5, 2), 2);
  service.CreateWindowedBuffer(request);
  EXPECT_EQ(runtime.reset_calls, 1);
  // The first buffer reset the runtime under the default request, so with reset_on_start off the
  // count must stay at one.
  request.reset_on_start = false;
  service.CreateWindowedBuffer(request);
  EXPECT_EQ(runtime.reset_calls, 1);
}

// Six samples in two-sample windows give three shaping calls; fixed modes are computed once per
// buffer and handed to each call, with one Modes(10.0) per axis.
TEST(ShaperWindowBufferTest, FixedStrategyComputesModesOnceAndAdaptivePassesNone) {
  ScriptedRuntime runtime;
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(Ramp(6, 2), 2);
  request.vibration_shaping_weight = 0.7;
  service.CreateWindowedBuffer(request)->FillAvailable(std::nullopt);
  EXPECT_EQ(runtime.fixed_modal_calls, 1);
  ASSERT_EQ(runtime.shape_calls.size(), 3U);
  for (const auto& call : runtime.shape_calls) {
    EXPECT_EQ(call.modal_params, std::vector<Matrix>(2, ScriptedRuntime::Modes(10.0)));
    EXPECT_EQ(call.strategy, ModalInferenceStrategy::FIXED);
    EXPECT_EQ(call.weight, 0.7);
    EXPECT_FALSE(call.weight_profile.has_value());
  }

  runtime.shape_calls.clear();
  request.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
  service.CreateWindowedBuffer(request)->FillAvailable(std::nullopt);
  // The adaptive buffer must not compute fixed modes again, so the counter stays at one and its
  // shaping calls get no modal parameters.
  EXPECT_EQ(runtime.fixed_modal_calls, 1);
  ASSERT_EQ(runtime.shape_calls.size(), 3U);
  EXPECT_TRUE(runtime.shape_calls[0].modal_params.empty());
  EXPECT_EQ(runtime.shape_calls[0].strategy, ModalInferenceStrategy::ADAPTIVE);
}

// Five samples in two-sample windows give only two shaping calls, so the last window takes the
// leftover sample. The second call covers samples 2 to 4, and its profile slice is the last three
// entries.
TEST(ShaperWindowBufferTest, EachWindowGetsItsSliceOfTheWeightProfile) {
  ScriptedRuntime runtime;
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(Ramp(5, 2), 2);
  request.vibration_shaping_weight_profile = Eigen::VectorXd::LinSpaced(5, 0.0, 1.0);
  service.CreateWindowedBuffer(request)->FillAvailable(std::nullopt);
  ASSERT_EQ(runtime.shape_calls.size(), 2U);
  ASSERT_TRUE(runtime.shape_calls[1].weight_profile.has_value());
  EXPECT_EQ(*runtime.shape_calls[1].weight_profile, request.vibration_shaping_weight_profile->tail(3));
}

// strategy keeps the residual strategy, profile adds a weight profile, and plan_expected says
// whether the alignment modes should be computed.
struct AlignmentCase {
  const char* name;
  bool strategy;
  bool profile;
  double weight;
  bool plan_expected;
};

class AlignmentPlanTest : public ::testing::TestWithParam<AlignmentCase> {};

// A move that decelerates to rest gets an aligned tail unless the request
// rules it out; in aligned-tail mode every window is shaped at full weight
// with the alignment's modal parameters.
TEST_P(AlignmentPlanTest, PlansTheAlignedTailOnlyWhenTheRequestAllowsIt) {
  const AlignmentCase& c = GetParam();
  ScriptedRuntime runtime;
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request;
  // The 80-entry profile and the eight expected ten-sample shaping calls both match this move's 80
  // rows.
  request.command = RestToRestMove(60, 20, 2);
  request.window_s = 0.1;
  request.vibration_shaping_weight = c.weight;
  if (!c.strategy) {
    request.residual_shaping_strategy.reset();
  }
  if (c.profile) {
    request.vibration_shaping_weight_profile = Eigen::VectorXd::Constant(80, 0.5);
  }
  auto buffer = service.CreateWindowedBuffer(request);
  // The alignment plan is made when the buffer is created, before any fill.
  EXPECT_EQ(runtime.alignment_modal_calls, c.plan_expected ? 1 : 0);
  // A fill limit of zero is used here on purpose.
  buffer->FillAvailable(0);
  if (c.plan_expected) {
    // The first fill shapes everything, even when it may hand out nothing.
    ASSERT_EQ(runtime.shape_calls.size(), 8U);
    EXPECT_EQ(runtime.shape_calls[0].weight, 1.0);
    EXPECT_FALSE(runtime.shape_calls[0].weight_profile.has_value());
    EXPECT_EQ(runtime.shape_calls[0].modal_params,
              std::vector<Matrix>(2, ScriptedRuntime::Modes(20.0)));
    // In aligned-tail mode the command windows already bring the move to rest, so no separate tail
    // window is produced.
    EXPECT_FALSE(buffer->FinalizeTail().has_value());
  } else {
    EXPECT_TRUE(runtime.shape_calls.empty());
  }
}

// Dropping the strategy, adding a weight profile or setting the weight to zero each rule out the
// plan on its own.
INSTANTIATE_TEST_SUITE_P(Requests, AlignmentPlanTest,
                         ::testing::Values(AlignmentCase{"aligned_tail", true, false, 1.0, true},
                                           AlignmentCase{"no_strategy", false, false, 1.0, false},
                                           AlignmentCase{"weight_profile", true, true, 1.0, false},
                                           AlignmentCase{"zero_weight", true, false, 0.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ten samples in two-sample windows give five command windows, and the scripted four-sample tail
// adds two more.
TEST(ShaperWindowBufferTest, ShapesLazilyAndCountsTailWindowsInAnUnlimitedFill) {
  ScriptedRuntime runtime;
  runtime.tail_delays = {4};
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(Ramp(10, 2), 2);  // 5 windows
  request.prefill_windows = 3;
  auto buffer = service.CreateWindowedBuffer(request);
  // Creating the buffer shapes nothing; shaping starts only when the buffer is filled.
  EXPECT_TRUE(runtime.shape_calls.empty());

  EXPECT_EQ(buffer->Prefill(), 3U);
  EXPECT_EQ(runtime.shape_calls.size(), 3U);
  EXPECT_TRUE(buffer->HasNext());
  // With three windows prefilled, a zero limit shapes no more and returns zero.
  EXPECT_EQ(buffer->FillAvailable(0), 0U);
  EXPECT_EQ(runtime.shape_calls.size(), 3U);

  // Two command windows, then the 4-sample tail in windows of 2.
  EXPECT_EQ(buffer->FillAvailable(std::nullopt), 4U);
  const auto windows = Drain(*buffer);
  ASSERT_EQ(windows.size(), 7U);
  EXPECT_FALSE(buffer->HasNext());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    EXPECT_EQ(windows[i].start_index, 2 * i);
    EXPECT_EQ(windows[i].stop_index, 2 * i + 2);
    // The first five windows come from the command and the last two from the tail; all are
    // contiguous at two samples each.
    EXPECT_EQ(windows[i].is_tail, i >= 5);
    EXPECT_GE(windows[i].compute_time_s, 0.0);
  }
}

// delays holds the owed sample count per axis, and sizes holds the expected tail window lengths.
struct TailCase {
  const char* name;
  std::vector<std::uint64_t> delays;
  std::vector<std::uint64_t> sizes;
};

class TailLengthTest : public ::testing::TestWithParam<TailCase> {};

// The largest owed count bounds each request; every axis's count is reduced
// by the rows produced.
TEST_P(TailLengthTest, CutsTheTailIntoWindowSizedChunks) {
  ScriptedRuntime runtime;
  runtime.tail_delays = GetParam().delays;
  WindowingService service(runtime, nullptr);
  // One ten-sample window covers the whole command, so every window after it is a tail window.
  auto buffer = service.CreateWindowedBuffer(PlainRequest(Ramp(10, 2), 10));
  buffer->FillAvailable(std::nullopt);
  const auto windows = Drain(*buffer);
  EXPECT_EQ(TailSizes(windows), GetParam().sizes);
  EXPECT_FALSE(buffer->HasNext());
  // The owed counts are asked for only once, however many chunks follow.
  EXPECT_EQ(runtime.tail_delay_calls, 1);
  // Consecutive tail windows are contiguous from the last command window on.
  for (std::size_t i = 1; i < windows.size(); ++i) {
    EXPECT_EQ(windows[i].start_index, windows[i - 1].stop_index);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Delays, TailLengthTest,
    ::testing::Values(TailCase{"short_and_zero", {3, 0}, {3}}, TailCase{"three_chunks", {25}, {10, 10, 5}},
                      TailCase{"largest_bounds", {4, 7}, {7}}, TailCase{"no_tail", {0, 0}, {}},
                      TailCase{"no_axes", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShaperWindowBufferTest, TailChunksSeeTheRemainingCountsAndTheLastShapedSample) {
  ScriptedRuntime runtime;
  runtime.tail_delays = {4, 7};
  // The fake returns at most three rows per tail chunk, which forces several chunks.
  runtime.tail_chunk_rows = 3;
  WindowingService service(runtime, nullptr);
  // Six samples with five-sample windows make one command window from 0 to 6, so the tail starts
  // at 6.
  auto buffer = service.CreateWindowedBuffer(PlainRequest(Ramp(6, 2), 5));
  buffer->FillAvailable(std::nullopt);
  ASSERT_EQ(runtime.tail_calls.size(), 3U);
  EXPECT_EQ(runtime.tail_calls[0].remaining, (std::vector<std::uint64_t>{4, 7}));
  EXPECT_EQ(runtime.tail_calls[0].start_index, 6U);
  // The last shaped sample is index 5, which is 0.05 s at 10 ms.
  EXPECT_DOUBLE_EQ(runtime.tail_calls[0].last_time_s, 0.05);
  // The request size is the largest owed count (7) capped by the window length (5).
  EXPECT_EQ(runtime.tail_calls[0].sample_count, 5U);
  // Each three-row chunk reduces every axis's count: {4, 7} becomes {1, 4}, then {0, 1}, with
  // counts floored at zero rather than wrapping around.
  EXPECT_EQ(runtime.tail_calls[1].remaining, (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(runtime.tail_calls[1].start_index, 9U);
  EXPECT_EQ(runtime.tail_calls[2].remaining, (std::vector<std::uint64_t>{0, 1}));
  // The last request asks for just the largest remaining count, 1.
  EXPECT_EQ(runtime.tail_calls[2].sample_count, 1U);
}

TEST(ShaperWindowBufferTest, ATailChunkWithoutRowsEndsTheTail) {
  ScriptedRuntime runtime;
  runtime.tail_delays = {30};
  // A chunk with no rows ends the tail at once, even though 30 samples are still owed.
  runtime.tail_chunk_rows = 0;
  WindowingService service(runtime, nullptr);
  auto buffer = service.CreateWindowedBuffer(PlainRequest(Ramp(4, 2), 2));
  // Only the two command windows are produced.
  EXPECT_EQ(buffer->FillAvailable(std::nullopt), 2U);
  EXPECT_EQ(runtime.tail_calls.size(), 1U);
  Drain(*buffer);
  EXPECT_FALSE(buffer->HasNext());
  EXPECT_FALSE(buffer->FinalizeTail().has_value());
}

// The shaped tail is blended toward the last raw command row held still.
TEST(ShaperWindowBufferTest, TailIsBlendedWithTheHeldRawEndpoint) {
  ScriptedRuntime runtime;
  // The fake's shaped rows sit 1.0 above the raw command, and the runtime reports a blend weight
  // of 0.25.
  runtime.shaped_offset = 1.0;
  runtime.tail_delays = {2};
  runtime.current_weight = 0.25;
  WindowingService service(runtime, nullptr);
  const Matrix command = Ramp(4, 2);
  auto buffer = service.CreateWindowedBuffer(PlainRequest(command, 4));
  buffer->FillAvailable(1);
  const auto tail = buffer->FinalizeTail();
  ASSERT_TRUE(tail.has_value());
  // The scripted tail holds the last shaped row (raw endpoint + 1).
  const Eigen::RowVectorXd expected = command.row(3).array() + 0.25;
  for (Eigen::Index k = 0; k < 2; ++k) {
    EXPECT_TRUE(tail->positions.row(k).isApprox(expected, 1e-15)) << tail->positions;
  }
  EXPECT_EQ(tail->start_index, 4U);
  EXPECT_TRUE(tail->is_tail);
}

// FinalizeTail both returns the tail and queues it behind the command window.
TEST(ShaperWindowBufferTest, FinalizeTailReturnsTheWindowAndQueuesIt) {
  ScriptedRuntime runtime;
  runtime.tail_delays = {3};
  WindowingService service(runtime, nullptr);
  auto buffer = service.CreateWindowedBuffer(PlainRequest(Ramp(4, 2), 4));
  buffer->FillAvailable(1);
  const auto tail = buffer->FinalizeTail();
  ASSERT_TRUE(tail.has_value());
  const auto windows = Drain(*buffer);
  ASSERT_EQ(windows.size(), 2U);
  EXPECT_EQ(windows[1].positions, tail->positions);
  EXPECT_EQ(windows[1].start_index, tail->start_index);
  EXPECT_FALSE(buffer->HasNext());
}

// A tail taken while command windows wait would sit in the middle of the
// stream (or, before the first fill, end the tail before any window exists).
TEST(ShaperWindowBufferTest, FinalizeTailIsRefusedUntilTheCommandWindowsAreShaped) {
  ScriptedRuntime runtime;
  runtime.tail_delays = {3};
  WindowingService service(runtime, nullptr);
  // Six samples in two-sample windows give three command windows, so two fills leave one still
  // waiting.
  auto buffer = service.CreateWindowedBuffer(PlainRequest(Ramp(6, 2), 2));
  const char* message =
      "finalize_tail needs every command window shaped first; fill the pending windows before "
      "asking for the tail.";
  ExpectInvalidArgument([&] { buffer->FinalizeTail(); }, message);
  buffer->FillAvailable(2);
  ExpectInvalidArgument([&] { buffer->FinalizeTail(); }, message);
  // A refusal happens before any tail request reaches the runtime.
  EXPECT_TRUE(runtime.tail_calls.empty());

  buffer->FillAvailable(1);
  const auto tail = buffer->FinalizeTail();
  ASSERT_TRUE(tail.has_value());
  // Once the third window is shaped, the tail starts at sample 6 and is queued as the fourth
  // window.
  EXPECT_EQ(tail->start_index, 6U);
  const auto windows = Drain(*buffer);
  ASSERT_EQ(windows.size(), 4U);
  EXPECT_EQ(windows.back().start_index, 6U);
}

// With finalize_tail off, FinalizeTail returns empty instead of refusing, and the owed counts are
// never asked for.
TEST(ShaperWindowBufferTest, WithoutFinalizeTailTheStreamEndsWithTheLastCommandWindow) {
  ScriptedRuntime runtime;
  runtime.tail_delays = {3};
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(Ramp(4, 2), 2);
  request.finalize_tail = false;
  auto buffer = service.CreateWindowedBuffer(request);
  // Nothing to refuse: this buffer never makes a tail.
  EXPECT_FALSE(buffer->FinalizeTail().has_value());
  EXPECT_EQ(buffer->FillAvailable(std::nullopt), 2U);
  Drain(*buffer);
  EXPECT_FALSE(buffer->HasNext());
  EXPECT_FALSE(buffer->FinalizeTail().has_value());
  EXPECT_EQ(runtime.tail_delay_calls, 0);
}

// An empty command makes no command windows and no tail. HasNext reports the pending tail only
// until the first fill.
TEST(ShaperWindowBufferTest, BufferWithoutCommandWindows) {
  ScriptedRuntime runtime;
  runtime.tail_delays = {3};
  WindowingService service(runtime, nullptr);
  for (const bool finalize : {true, false}) {
    ShaperWindowRequest request = PlainRequest(Matrix(0, 2), 2);
    request.finalize_tail = finalize;
    auto filled = service.CreateWindowedBuffer(request);
    EXPECT_EQ(filled->HasNext(), finalize);
    EXPECT_EQ(filled->FillAvailable(std::nullopt), 0U);
    EXPECT_FALSE(filled->HasNext());

    auto finalized = service.CreateWindowedBuffer(request);
    EXPECT_FALSE(finalized->FinalizeTail().has_value());
    EXPECT_FALSE(finalized->HasNext());
  }
  EXPECT_EQ(runtime.tail_delay_calls, 0);
}

// After Close every call returns empty or zero, and no shaping happens beyond the two windows
// filled earlier.
TEST(ShaperWindowBufferTest, CloseMakesEveryOperationInert) {
  ScriptedRuntime runtime;
  runtime.tail_delays = {3};
  WindowingService service(runtime, nullptr);
  auto buffer = service.CreateWindowedBuffer(PlainRequest(Ramp(8, 2), 2));
  EXPECT_EQ(buffer->FillAvailable(2), 2U);
  buffer->Close();
  EXPECT_FALSE(buffer->PopWindow().has_value());
  EXPECT_FALSE(buffer->HasNext());
  EXPECT_EQ(buffer->FillAvailable(std::nullopt), 0U);
  EXPECT_EQ(buffer->Prefill(), 0U);
  EXPECT_FALSE(buffer->FinalizeTail().has_value());
  EXPECT_EQ(runtime.shape_calls.size(), 2U);
}

// The fake fails the window that starts at sample 2. That window is lost, and the next fill moves
// on to the window at sample 4.
TEST(ShaperWindowBufferTest, AWindowWhoseShapingFailsIsLostAndTheStreamGoesOn) {
  ScriptedRuntime runtime;
  runtime.fail_window_start = 2;
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(Ramp(6, 2), 2);
  request.finalize_tail = false;
  auto buffer = service.CreateWindowedBuffer(request);
  EXPECT_EQ(buffer->FillAvailable(1), 1U);
  EXPECT_THROW(buffer->FillAvailable(std::nullopt), std::runtime_error);
  EXPECT_EQ(buffer->FillAvailable(std::nullopt), 1U);
  const auto windows = Drain(*buffer);
  ASSERT_EQ(windows.size(), 2U);
  EXPECT_EQ(windows[0].start_index, 0U);
  EXPECT_EQ(windows[1].start_index, 4U);
}

// The failed chunk is asked for again with the same counts and start index. The owed counts are
// not fetched a second time.
TEST(ShaperWindowBufferTest, AFailedTailChunkIsAskedForAgain) {
  ScriptedRuntime runtime;
  runtime.tail_delays = {5};
  runtime.fail_tail_chunk = true;
  WindowingService service(runtime, nullptr);
  auto buffer = service.CreateWindowedBuffer(PlainRequest(Ramp(4, 2), 4));
  buffer->FillAvailable(1);
  EXPECT_THROW(buffer->FinalizeTail(), std::runtime_error);
  runtime.fail_tail_chunk = false;
  const auto tail = buffer->FinalizeTail();
  ASSERT_TRUE(tail.has_value());
  ASSERT_EQ(runtime.tail_calls.size(), 2U);
  EXPECT_EQ(runtime.tail_calls[1].remaining, runtime.tail_calls[0].remaining);
  EXPECT_EQ(runtime.tail_calls[1].start_index, 4U);
  EXPECT_EQ(tail->start_index, 4U);
  EXPECT_EQ(runtime.tail_delay_calls, 1);
}

}  // namespace
