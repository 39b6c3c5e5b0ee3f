/*
 * Drives AsyncWindowBuffer through its lifecycle with test producers. Production begins on Start,
 * Pop or Prefill and fills a queue that the pops and Prefill read. A prefill cushion keeps pops
 * closed until enough windows are queued, and an optional queue limit pauses the producer. Stop
 * ends production but keeps queued windows, Close also drops them and wakes waiters, and a
 * producer failure ends the stream with a stored message. The second half checks Qualify's
 * compute-time figures against hand-worked cases and a reference replay of every window, and shows
 * that long streams keep no per-window heap record.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>

#include "vantrel/control/window/async_window_buffer.hpp"
#include "window_test_support.hpp"

namespace {

using namespace vantrel::control::window;
using std::chrono::nanoseconds;
using window_test::CallbackProducer;
using window_test::ExpectThrowWithMessage;
using window_test::GatedProducer;
using window_test::IndexedWindow;
using window_test::WindowNumber;

// Numbers the windows first to first + count - 1 so WindowNumber can check delivery order.
std::vector<WindowPayload> IndexedWindows(std::uint64_t first, std::uint64_t count) {
  std::vector<WindowPayload> windows;
  for (std::uint64_t k = first; k < first + count; ++k) {
    windows.push_back(IndexedWindow(k));
  }
  return windows;
}

// The terminal windows continue the numbering, so a full drain must read 0 through windows +
// terminal_windows - 1 with no gap.
AsyncWindowBuffer FiniteBuffer(std::uint64_t windows, std::uint64_t terminal_windows,
                               std::uint64_t prefill = 0,
                               std::optional<std::uint64_t> max_buffered = std::nullopt) {
  return AsyncWindowBuffer(
      std::make_unique<FiniteWindowProducer>(IndexedWindows(0, windows),
                                             IndexedWindows(windows, terminal_windows)),
      prefill, max_buffered);
}

// The gate is shared with the producer so the test decides how many windows may be made. The
// shared_ptr keeps it valid while the producer thread runs and after the buffer is moved.
struct Gated {
  explicit Gated(std::uint64_t count, std::uint64_t prefill = 0,
                 std::optional<std::uint64_t> max_buffered = std::nullopt)
      : gate(std::make_shared<GatedProducer::Gate>()),
        buffer(std::make_unique<GatedProducer>(gate, count), prefill, max_buffered) {}

  // Read under the gate's mutex because the producer thread updates the count.
  std::uint64_t Made() {
    std::lock_guard lock(gate->mutex);
    return gate->made;
  }

  std::shared_ptr<GatedProducer::Gate> gate;
  AsyncWindowBuffer buffer;
};

// Pop without a timeout blocks until a window arrives or the stream ends; the empty optional that
// marks the end stops the loop.
std::vector<std::uint64_t> DrainNumbers(AsyncWindowBuffer& buffer) {
  std::vector<std::uint64_t> numbers;
  while (auto window = buffer.Pop(std::nullopt)) {
    numbers.push_back(WindowNumber(*window));
  }
  return numbers;
}

TEST(AsyncWindowBufferTest, DeliversWindowsThenTerminalWindowsInOrder) {
  AsyncWindowBuffer buffer = FiniteBuffer(3, 2);
  EXPECT_FALSE(buffer.Join(std::nullopt)) << "nothing runs before Start";
  buffer.Start();
  buffer.Start();
  EXPECT_TRUE(buffer.Join(std::nullopt));
  EXPECT_TRUE(buffer.HasBufferedData());
  // Production has finished but windows are still queued, so the buffer becomes complete only once
  // drained.
  EXPECT_FALSE(buffer.IsComplete());
  EXPECT_EQ(DrainNumbers(buffer), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(buffer.IsComplete());
  EXPECT_FALSE(buffer.HasBufferedData());
  EXPECT_EQ(buffer.LastError(), std::nullopt);
  EXPECT_EQ(buffer.PopNowait(), std::nullopt);
}

TEST(AsyncWindowBufferTest, PopsAndPrefillLaunchProductionThemselves) {
  AsyncWindowBuffer popped = FiniteBuffer(2, 0);
  EXPECT_EQ(DrainNumbers(popped), (std::vector<std::uint64_t>{0, 1}));
  AsyncWindowBuffer prefilled = FiniteBuffer(5, 0);
  // Prefill waits until that many windows are queued and returns the queued count. When production
  // ends early it returns the smaller count, here 5 for a request of 10.
  EXPECT_EQ(prefilled.Prefill(3), 3U);
  EXPECT_EQ(prefilled.Prefill(10), 5U) << "production ended with five windows";
}

// A null producer, a zero queue limit and a cushion larger than the limit are rejected at
// construction; a cushion equal to the limit is allowed.
TEST(AsyncWindowBufferTest, RefusesLimitsThatCouldNeverBeMet) {
  ExpectThrowWithMessage<std::invalid_argument>(
      [] { AsyncWindowBuffer(nullptr, 0, std::nullopt); }, "AsyncWindowBuffer needs a window producer");
  ExpectThrowWithMessage<std::invalid_argument>([] { FiniteBuffer(1, 0, 0, 0); },
                                                "max_buffered_windows must be positive when provided");
  ExpectThrowWithMessage<std::invalid_argument>([] { FiniteBuffer(1, 0, 3, 2); },
                                                "prefill_windows must not exceed max_buffered_windows");
  EXPECT_NO_THROW(FiniteBuffer(1, 0, 2, 2));
}

TEST(AsyncWindowBufferTest, PopsOpenOnlyOnceThePrefillCushionIsQueued) {
  // Cushion of three with only two windows released: the queue holds data, yet neither a
  // non-blocking nor a zero-timeout pop may take it.
  Gated gated(10, /*prefill=*/3);
  gated.gate->Release(2);
  EXPECT_EQ(gated.buffer.Prefill(2), 2U);
  EXPECT_TRUE(gated.buffer.HasBufferedData());
  EXPECT_EQ(gated.buffer.PopNowait(), std::nullopt) << "two of three cushion windows";
  EXPECT_EQ(gated.buffer.Pop(nanoseconds::zero()), std::nullopt);
  // The third window completes the cushion, so the blocking pop returns window 0.
  gated.gate->Release(1);
  const auto first = gated.buffer.Pop(std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(WindowNumber(*first), 0U);
  // Once open, pops stay open even though the queue is below the cushion.
  const auto second = gated.buffer.PopNowait();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(WindowNumber(*second), 1U);
}

TEST(AsyncWindowBufferTest, ProductionPausesAtTheQueueLimit) {
  // Limit 2 with all ten windows released: Prefill(5) stops at the limit and returns 2 instead of
  // waiting for five.
  Gated gated(10, 0, /*max_buffered=*/2);
  gated.gate->Release(10);
  EXPECT_EQ(gated.buffer.Prefill(5), 2U);
  // The producer waits for room before it asks for the next window, so with
  // nothing popped it has made exactly the two queued windows.
  EXPECT_EQ(gated.Made(), 2U);
  ASSERT_TRUE(gated.buffer.Pop(std::nullopt).has_value());
  // One pop frees one slot, so the producer makes exactly one more window, three in all.
  EXPECT_EQ(gated.buffer.Prefill(2), 2U);
  EXPECT_EQ(gated.Made(), 3U);
  // Window 0 was popped earlier, so the drain reads 1 through 9.
  EXPECT_EQ(DrainNumbers(gated.buffer), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Adding nanoseconds::max() to a clock reading would overflow. The test checks that this timeout
// still waits and returns the window released from the other thread.
TEST(AsyncWindowBufferTest, ALongestTimeoutWaitsForTheWindowInsteadOfGivingUp) {
  Gated gated(1);
  gated.buffer.Start();
  std::optional<WindowPayload> popped;
  std::thread consumer([&] { popped = gated.buffer.Pop(nanoseconds::max()); });
  gated.gate->Release(1);
  consumer.join();
  ASSERT_TRUE(popped.has_value());
  EXPECT_EQ(WindowNumber(*popped), 0U);
}

TEST(AsyncWindowBufferTest, TimeoutsEndWaitsWithNothing) {
  Gated gated(1);
  // Pop starts production but the gate releases nothing, so both timed pops return empty and Join
  // cannot finish in time.
  EXPECT_EQ(gated.buffer.Pop(nanoseconds::zero()), std::nullopt);
  EXPECT_EQ(gated.buffer.Pop(nanoseconds(1000)), std::nullopt);
  EXPECT_FALSE(gated.buffer.Join(nanoseconds::zero()));
  EXPECT_FALSE(gated.buffer.Join(nanoseconds(-5))) << "a negative time-out only looks";
  gated.gate->Release(1);
  EXPECT_TRUE(gated.buffer.Join(std::nullopt));
}

TEST(AsyncWindowBufferTest, CloseDropsWindowsAndReleasesWaiters) {
  Gated gated(10);
  gated.gate->Release(2);
  EXPECT_EQ(gated.buffer.Prefill(2), 2U);
  // late starts as window 99, so an empty value afterwards can only have come from the third Pop.
  std::optional<WindowPayload> late{IndexedWindow(99)};
  std::thread consumer([&] {
    // Takes the two queued windows, then waits for one that never comes.
    gated.buffer.Pop(std::nullopt);
    gated.buffer.Pop(std::nullopt);
    late = gated.buffer.Pop(std::nullopt);
  });
  // Waits until both released windows have been made before closing.
  gated.gate->AwaitMade(2);
  // Close must wake the consumer blocked in its third Pop; otherwise the join below would hang.
  gated.buffer.Close();
  consumer.join();
  EXPECT_EQ(late, std::nullopt);
  EXPECT_EQ(gated.buffer.Pop(std::nullopt), std::nullopt);
  EXPECT_EQ(gated.buffer.PopNowait(), std::nullopt);
  // After Close nothing can be popped or prefilled, the buffer is not complete because production
  // never finished, and Join returns at once.
  EXPECT_EQ(gated.buffer.Prefill(3), 0U);
  EXPECT_FALSE(gated.buffer.HasBufferedData());
  EXPECT_FALSE(gated.buffer.IsComplete());
  EXPECT_TRUE(gated.buffer.Join(std::nullopt));
  // Start and further gate releases after Close produce nothing, and a second Close is harmless.
  gated.buffer.Start();
  gated.gate->Release(8);
  EXPECT_EQ(gated.buffer.Pop(std::nullopt), std::nullopt) << "a closed buffer never restarts";
  gated.buffer.Close();
}

TEST(AsyncWindowBufferTest, CloseDropsWindowsThatWereAlreadyQueued) {
  AsyncWindowBuffer buffer = FiniteBuffer(4, 0);
  EXPECT_EQ(buffer.Prefill(4), 4U);
  // Closing with four windows queued discards them instead of delivering them.
  buffer.Close();
  EXPECT_EQ(buffer.Pop(std::nullopt), std::nullopt);
  EXPECT_FALSE(buffer.HasBufferedData());
}

TEST(AsyncWindowBufferTest, StopEndsProductionButKeepsQueuedWindows) {
  Gated gated(5);
  gated.gate->Release(3);
  EXPECT_EQ(gated.buffer.Prefill(3), 3U);
  // A repeated Stop is harmless. Join then returns and the three queued windows still drain in
  // order.
  gated.buffer.Stop();
  gated.buffer.Stop();
  EXPECT_TRUE(gated.buffer.Join(std::nullopt));
  EXPECT_EQ(DrainNumbers(gated.buffer), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_FALSE(gated.buffer.IsComplete()) << "stopped short of the end";
  EXPECT_EQ(gated.buffer.LastError(), std::nullopt);
}

TEST(AsyncWindowBufferTest, StopBeforeStartEndsProductionUnstarted) {
  Gated gated(5);
  // Stopping before any start means production never runs: a later Start launches nothing and the
  // producer makes zero windows.
  gated.buffer.Stop();
  EXPECT_TRUE(gated.buffer.Join(std::nullopt));
  gated.buffer.Start();
  EXPECT_EQ(gated.buffer.Pop(std::nullopt), std::nullopt);
  EXPECT_EQ(gated.Made(), 0U);
}

TEST(AsyncWindowBufferTest, AProducerFailureEndsTheStreamAndKeepsItsMessage) {
  // Each case fails on the third producer call after windows 0 and 1. A standard exception keeps
  // its what() text and any other thrown value gets a fixed message. A window whose stop_index
  // span disagrees with its positions rows is rejected with a shape message.
  struct FailureCase {
    const char* name;
    std::function<WindowPayload()> third_window;
    std::string error;
  };
  const std::vector<FailureCase> cases = {
      {"Throws", []() -> WindowPayload { throw std::runtime_error("joint 3 left its limits"); },
       "joint 3 left its limits"},
      {"ThrowsNonStandard", []() -> WindowPayload { throw 42; },
       "window producer failed with an unknown error"},
      {"InvalidWindow",
       [] {
         WindowPayload window = IndexedWindow(2);
         window.stop_index += 1;
         return window;
       },
       "WindowPayload.positions must be shaped [11, 6], got [10, 6]"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncWindowBuffer buffer(std::make_unique<CallbackProducer>(
                                 [&](std::uint64_t call) -> std::optional<WindowPayload> {
                                   if (call == 2) {
                                     return c.third_window();
                                   }
                                   return IndexedWindow(call);
                                 }),
                             0, std::nullopt);
    EXPECT_EQ(DrainNumbers(buffer), (std::vector<std::uint64_t>{0, 1}));
    // The failure ends the stream without marking it complete, and LastError returns the message.
    EXPECT_EQ(buffer.LastError(), c.error);
    EXPECT_FALSE(buffer.IsComplete());
  }
}

TEST(AsyncWindowBufferTest, MovedBuffersKeepProducing) {
  Gated gated(4);
  AsyncWindowBuffer moved(std::move(gated.buffer));
  // A moved-from buffer refuses Start with std::logic_error.
  EXPECT_THROW(gated.buffer.Start(), std::logic_error);
  moved.Start();
  gated.gate->Release(2);
  EXPECT_EQ(moved.Prefill(2), 2U);
  // A running buffer moves too: its producer works on state that stays put.
  AsyncWindowBuffer target = FiniteBuffer(1, 0);
  target.Start();
  // Move-assigning over a started buffer replaces it. The target then yields all four gated
  // windows in order, including the two released after the move.
  target = std::move(moved);
  gated.gate->Release(2);
  EXPECT_EQ(DrainNumbers(target), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// Each scope's destructor must release a producer blocked on the gate (nothing released) or on
// queue room (limit 1, full); a missed release would hang the test.
TEST(AsyncWindowBufferTest, DestructionReleasesAProducerThatWaits) {
  {
    Gated waiting_for_input(3);
    waiting_for_input.buffer.Start();
  }
  {
    Gated waiting_for_room(10, 0, 1);
    waiting_for_room.gate->Release(10);
    EXPECT_EQ(waiting_for_room.buffer.Prefill(1), 1U);
  }
  SUCCEED() << "both destructors returned";
}

// Qualification replays windows with known compute times and durations, so
// every figure has an exact expected value.
// Qualification replays windows with known compute times and durations, so
// every figure has an exact expected value. Samples are 2^-7 s apart, so an
// 8-sample window lasts exactly 1/16 s and every sum below is exact.
constexpr double kSampleTimeS = 0.0078125;
constexpr double kWindowS = 0.0625;

// Expected figures for one run. compute_times_s and rows have one entry per window, and rows is
// the window's sample count.
struct QualifyCase {
  const char* name;
  std::vector<double> compute_times_s;
  std::vector<Eigen::Index> rows;  // 1 row: a single time gives no duration
  std::uint64_t prefill;
  double limit;
  bool passed;
  double max_s;
  double p99_s;
  double min_margin_s;
  std::uint64_t underruns;
};

class QualifyTest : public ::testing::TestWithParam<QualifyCase> {};

TEST_P(QualifyTest, ReplaysTheProducedWindows) {
  const QualifyCase& c = GetParam();
  std::vector<WindowPayload> windows;
  std::uint64_t start = 0;
  // Windows are laid end to end: each start_index is the previous stop_index, and the span equals
  // the row count.
  for (std::size_t i = 0; i < c.compute_times_s.size(); ++i) {
    WindowPayload window = IndexedWindow(0, c.rows[i], 2, kSampleTimeS, c.compute_times_s[i]);
    window.start_index = start;
    window.stop_index = start + static_cast<std::uint64_t>(c.rows[i]);
    start = window.stop_index;
    windows.push_back(std::move(window));
  }
  AsyncWindowBuffer buffer(std::make_unique<FiniteWindowProducer>(std::move(windows),
                                                                  std::vector<WindowPayload>{}),
                           c.prefill, std::nullopt);
  buffer.Start();
  // Production has finished before Qualify, so every window has been measured.
  ASSERT_TRUE(buffer.Join(std::nullopt));
  const WindowQualificationResult result = buffer.Qualify(c.limit);
  EXPECT_EQ(result.passed, c.passed);
  EXPECT_EQ(result.compute_fraction_limit, c.limit);
  EXPECT_EQ(result.prefill_windows, c.prefill);
  EXPECT_EQ(result.measured_windows, c.compute_times_s.size());
  EXPECT_EQ(result.max_window_s, c.max_s);
  EXPECT_DOUBLE_EQ(result.p99_window_s, c.p99_s);
  EXPECT_EQ(result.min_buffer_margin_s, c.min_margin_s);
  EXPECT_EQ(result.underruns, c.underruns);
  EXPECT_GE(result.qualification_elapsed_s, 0.0);
}

// In units of w = kWindowS, each margin is credit + played - computed after a window. OneWindow
// leaves w - w/4 = 3w/4. RatioEqualToLimit has ratios 1/2 and 1/8, so it passes at 0.5, and its
// margins are w/2 and 11w/8. In NoPrefillUnderruns the first margin w - 5w/4 = -w/4 is one
// underrun, failing though ratio 1.25 is under 2.0. One cushion window credits 5w/4 and lifts that
// margin to w.
INSTANTIATE_TEST_SUITE_P(
    Cases, QualifyTest,
    ::testing::Values(
        QualifyCase{"NoWindows", {}, {}, 2, 0.5, true, 0.0, 0.0, 0.0, 0},
        QualifyCase{"OneWindow", {kWindowS / 4}, {8}, 0, 0.5, true, kWindowS / 4, kWindowS / 4,
                    kWindowS * 3 / 4, 0},
        QualifyCase{"RatioEqualToLimitPasses", {kWindowS / 2, kWindowS / 8}, {8, 8}, 0, 0.5, true,
                    kWindowS / 2, kWindowS / 8 + 0.99 * (kWindowS * 3 / 8), kWindowS / 2, 0},
        QualifyCase{"RatioAboveLimitFails", {kWindowS * 3 / 4}, {8}, 1, 0.5, false,
                    kWindowS * 3 / 4, kWindowS * 3 / 4, kWindowS, 0},
        // Without a cushion the slow first window is late; with one it is not.
        QualifyCase{"NoPrefillUnderruns", {kWindowS * 5 / 4, kWindowS / 8}, {8, 8}, 0, 2.0, false,
                    kWindowS * 5 / 4, kWindowS / 8 + 0.99 * (kWindowS * 9 / 8), -kWindowS / 4, 1},
        QualifyCase{"PrefillCoversIt", {kWindowS * 5 / 4, kWindowS / 8}, {8, 8}, 1, 2.0, true,
                    kWindowS * 5 / 4, kWindowS / 8 + 0.99 * (kWindowS * 9 / 8), kWindowS, 0},
        QualifyCase{"WindowWithoutDurationFails", {0.0}, {1}, 1, 100.0, false, 0.0, 0.0, 0.0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AsyncWindowBufferQualifyTest, NinetyNinthPercentileOfOneHundredAndOneWindows) {
  // r = 100 * 0.99 = 99 exactly: the 100th smallest compute time.
  std::vector<double> compute_times(101);
  // Compute times 0 to 100 (times 1e-5 s) in shuffled order, so the figures cannot depend on
  // arrival order.
  std::iota(compute_times.begin(), compute_times.end(), 0.0);
  std::shuffle(compute_times.begin(), compute_times.end(), std::mt19937(7));
  std::vector<WindowPayload> windows;
  for (std::uint64_t k = 0; k < compute_times.size(); ++k) {
    windows.push_back(IndexedWindow(k, 10, 1, 0.001, compute_times[k] * 1e-5));
  }
  AsyncWindowBuffer buffer(std::make_unique<FiniteWindowProducer>(std::move(windows),
                                                                  std::vector<WindowPayload>{}),
                           0, std::nullopt);
  // A request for 200 returns 101 because production ends there.
  EXPECT_EQ(buffer.Prefill(200), 101U);
  const WindowQualificationResult result = buffer.Qualify(1.0);
  EXPECT_DOUBLE_EQ(result.p99_window_s, 99e-5);
  EXPECT_DOUBLE_EQ(result.max_window_s, 100e-5);
  EXPECT_EQ(result.measured_windows, 101U);
}

// Qualification as a replay of a record kept for every window: the
// reference for the buffer's bounded bookkeeping.
WindowQualificationResult ReplayQualification(const std::vector<double>& compute_s,
                                              const std::vector<double>& duration_s,
                                              std::uint64_t prefill, double limit) {
  // Needs at least one window, since the maximum is read from the back of the sorted copy.
  WindowQualificationResult result;
  const std::size_t n = compute_s.size();
  result.measured_windows = n;
  std::vector<double> sorted = compute_s;
  std::sort(sorted.begin(), sorted.end());
  result.max_window_s = sorted.back();
  // Linear interpolation at rank (n - 1) * 0.99. For n = 2 the value is 0.99 of the way from the
  // smaller to the larger; for n = 101, lo = hi = 99.
  const double rank = static_cast<double>(n - 1) * 0.99;
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = static_cast<std::size_t>(std::ceil(rank));
  result.p99_window_s = sorted[lo] + (rank - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
  double credit_s = 0.0;
  // The cushion credits the compute time of the first min(n, prefill) windows, so a cushion of 80
  // over a 50-window stream credits all 50.
  for (std::size_t i = 0; i < std::min<std::uint64_t>(n, prefill); ++i) {
    credit_s += compute_s[i];
  }
  double played_s = 0.0;
  double computed_s = 0.0;
  double largest_ratio = 0.0;
  result.min_buffer_margin_s = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    played_s += duration_s[i];
    computed_s += compute_s[i];
    const double margin_s = credit_s + played_s - computed_s;
    result.min_buffer_margin_s = std::min(result.min_buffer_margin_s, margin_s);
    // Each negative margin counts as one underrun, not only the first.
    result.underruns += margin_s < 0.0 ? 1 : 0;
    largest_ratio = std::max(largest_ratio, compute_s[i] / duration_s[i]);
  }
  // Passing needs no underrun and every compute/duration ratio at or under the limit.
  result.passed = result.underruns == 0 && largest_ratio <= limit;
  return result;
}

// A seeded stream of windows of 2 to 12 samples whose compute times wander
// around their durations: the buffer margin walks at random around the
// cushion's credit and dips below zero now and then, early and late.
struct QualifiedStream {
  QualifiedStream(std::uint64_t windows, std::uint64_t prefill) {
    // Seeding with the window count gives each stream length its own fixed sequence.
    std::mt19937_64 random(20 + windows);
    std::uniform_int_distribution<Eigen::Index> rows(2, 12);
    std::uniform_real_distribution<double> load(0.9, 1.1);
    std::vector<WindowPayload> payloads;
    std::uint64_t start = 0;
    for (std::uint64_t k = 0; k < windows; ++k) {
      const Eigen::Index count = rows(random);
      // Times are whole multiples of 2^-7 s, so a window lasts exactly
      // count * 2^-7 s, as the replay assumes.
      const double duration = static_cast<double>(count) * kSampleTimeS;
      // The compute time is the duration scaled by a load between 0.9 and 1.1.
      WindowPayload window = IndexedWindow(0, count, 1, kSampleTimeS, duration * load(random));
      window.time = Vector::LinSpaced(count, 0.0, static_cast<double>(count - 1) * kSampleTimeS);
      window.start_index = start;
      // Assigns the advanced running start, so stop_index = start_index + count and the next
      // window begins there.
      window.stop_index = start += static_cast<std::uint64_t>(count);
      compute_s.push_back(window.compute_time_s);
      duration_s.push_back(duration);
      payloads.push_back(std::move(window));
    }
    buffer = std::make_unique<AsyncWindowBuffer>(
        std::make_unique<FiniteWindowProducer>(std::move(payloads), std::vector<WindowPayload>{}),
        prefill, std::nullopt);
    buffer->Start();
    // Production runs to completion here, so Qualify later sees the whole stream.
    EXPECT_TRUE(buffer->Join(std::nullopt));
  }

  // Per-window inputs kept for ReplayQualification.
  std::vector<double> compute_s;
  std::vector<double> duration_s;
  std::unique_ptr<AsyncWindowBuffer> buffer;
};

struct BoundedQualifyCase {
  const char* name;
  std::uint64_t windows;
  std::uint64_t prefill;
};

class BoundedQualifyTest : public ::testing::TestWithParam<BoundedQualifyCase> {};

// Up to 65,536 windows the bounded bookkeeping gives exactly what a replay of
// every window gives, bit for bit; a cushion still filling is replayed with
// the credit it has so far.
TEST_P(BoundedQualifyTest, MatchesAReplayOfEveryWindow) {
  const BoundedQualifyCase& c = GetParam();
  QualifiedStream stream(c.windows, c.prefill);
  const WindowQualificationResult expected =
      ReplayQualification(stream.compute_s, stream.duration_s, c.prefill, 0.97);
  const WindowQualificationResult result = stream.buffer->Qualify(0.97);
  EXPECT_EQ(result.measured_windows, c.windows);
  EXPECT_EQ(result.prefill_windows, c.prefill);
  // EXPECT_EQ on doubles demands bit-for-bit agreement with the replay.
  EXPECT_EQ(result.max_window_s, expected.max_window_s);
  EXPECT_EQ(result.p99_window_s, expected.p99_window_s);
  EXPECT_EQ(result.min_buffer_margin_s, expected.min_buffer_margin_s);
  EXPECT_EQ(result.underruns, expected.underruns);
  EXPECT_EQ(result.passed, expected.passed);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BoundedQualifyTest,
    ::testing::Values(BoundedQualifyCase{"Short", 101, 0},
                      BoundedQualifyCase{"CushionStillFilling", 50, 80},
                      BoundedQualifyCase{"CushionFilledEarly", 3000, 7},
                      BoundedQualifyCase{"AtTheBound", 65536, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Beyond 65,536 windows every figure stays exact except the 99th percentile,
// which then errs upwards by at most 1/128 of itself.
TEST(AsyncWindowBufferQualifyTest, BeyondTheBoundOnlyThePercentileIsEstimatedAndNeverLow) {
  // 71,536 windows, 6,000 past the bound.
  QualifiedStream stream(65536 + 6000, 5);
  const WindowQualificationResult expected =
      ReplayQualification(stream.compute_s, stream.duration_s, 5, 0.97);
  const WindowQualificationResult result = stream.buffer->Qualify(0.97);
  EXPECT_EQ(result.measured_windows, 65536U + 6000U);
  EXPECT_EQ(result.max_window_s, expected.max_window_s);
  EXPECT_EQ(result.min_buffer_margin_s, expected.min_buffer_margin_s);
  EXPECT_EQ(result.underruns, expected.underruns);
  // Makes sure this seed really produces underruns, so their count is tested.
  EXPECT_GT(expected.underruns, 0U);
  EXPECT_EQ(result.passed, expected.passed);
  EXPECT_GE(result.p99_window_s, expected.p99_window_s);
  // The ceiling is the replayed percentile times 129/128.
  EXPECT_LE(result.p99_window_s, expected.p99_window_s * (1.0 + 1.0 / 128.0));
}

// A long stream leaves the heap where it was: the buffer keeps no record per
// window. (A record of 16 bytes per window would add about 5 MB here.)
TEST(AsyncWindowBufferQualifyTest, ALongStreamKeepsNoRecordPerWindow) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // mallinfo2 is a glibc call; uordblks is the bytes currently allocated.
  GTEST_SKIP() << "the sanitizers' allocators keep no glibc heap statistics";
#endif
  constexpr std::uint64_t kWindows = 300000;
  const WindowPayload prototype = IndexedWindow(0, 2, 1, kSampleTimeS, 1e-3);
  // Returns copies of one prototype until call kWindows, where the empty optional ends the stream.
  AsyncWindowBuffer buffer(std::make_unique<CallbackProducer>([&](std::uint64_t k) -> std::optional<WindowPayload> {
                             if (k == kWindows) return std::nullopt;
                             return prototype;
                           }),
                           0, 64);
  // Taken before the first Pop, which is what starts production.
  const std::size_t before = mallinfo2().uordblks;
  std::uint64_t popped = 0;
  while (buffer.Pop(std::nullopt)) {
    ++popped;
  }
  ASSERT_EQ(popped, kWindows);
  const std::size_t after = mallinfo2().uordblks;
  // A 1 MiB allowance, well under the roughly 4.8 MB that 16 bytes for each of 300,000 windows
  // would take.
  EXPECT_LT(after, before + (std::size_t{1} << 20));
  // Qualify still counts every window although none was kept.
  EXPECT_EQ(buffer.Qualify(1.0).measured_windows, kWindows);
}

TEST(AsyncWindowBufferQualifyTest, RefusesLimitsThatAreNotFiniteAndPositive) {
  AsyncWindowBuffer buffer = FiniteBuffer(1, 0);
  // Zero, negative, NaN and infinite limits each throw.
  for (const double limit : {0.0, -0.5, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()}) {
    ExpectThrowWithMessage<std::invalid_argument>(
        [&] { buffer.Qualify(limit); }, "compute_fraction_limit must be finite and positive.");
  }
}

}  // namespace
