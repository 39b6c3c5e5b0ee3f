// Producers and consumers on separate threads over thousands of windows: no
// window may be lost, duplicated, reordered or torn. Also the suite that the
// ThreadSanitizer build leans on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_trajectory_handle.hpp"
#include "vantrel/control/window/appendable_window_buffer.hpp"
#include "vantrel/control/window/async_window_buffer.hpp"
#include "window_test_support.hpp"

namespace {

using namespace vantrel::control::window;
using std::chrono::nanoseconds;
using window_test::CallbackProducer;
using window_test::FakeTrajectoryHandle;
using window_test::IndexedWindow;
using window_test::WindowNumber;

// Every entry of a window of an indexed stream holds its sample index.
bool HoldsItsIndexes(const WindowPayload& window) {
  // Returns false at the first row whose entries differ from start_index + r. This catches a
  // window torn between writers or built from mixed rows.
  for (Eigen::Index r = 0; r < window.positions.rows(); ++r) {
    const double index = static_cast<double>(window.start_index) + static_cast<double>(r);
    if ((window.positions.row(r).array() != index).any()) {
      return false;
    }
  }
  return true;
}

TEST(WindowStressTest, ConsumersOnThreeThreadsShareOneStreamWithoutLossOrRepeat) {
  // The callback ends the stream by returning nothing at k == kWindows, so exactly windows 0 to
  // 4999 exist.
  constexpr std::uint64_t kWindows = 5000;
  AsyncWindowBuffer buffer(std::make_unique<CallbackProducer>(
                               [](std::uint64_t k) -> std::optional<WindowPayload> {
                                 if (k == kWindows) {
                                   return std::nullopt;
                                 }
                                 return IndexedWindow(k);
                               }),
                           2, 3);
  buffer.Start();

  // There is one list per consumer, written only by its own thread, so no lock is needed until the
  // threads are joined.
  std::vector<std::vector<std::uint64_t>> received(3);
  std::atomic<bool> torn{false};
  auto keep = [&](int consumer, const WindowPayload& window) {
    received[consumer].push_back(WindowNumber(window));
    if (!HoldsItsIndexes(window)) {
      torn = true;
    }
  };
  std::vector<std::thread> consumers;
  // Blocking pops without a time-out.
  consumers.emplace_back([&] {
    while (auto window = buffer.Pop(std::nullopt)) {
      keep(0, *window);
    }
  });
  // Short time-outs, giving up only when the stream is complete.
  consumers.emplace_back([&] {
    // A timed-out pop returns nothing while the stream is still running, so IsComplete, not the
    // pop result, decides when to stop.
    while (!buffer.IsComplete()) {
      if (auto window = buffer.Pop(nanoseconds(20000))) {
        keep(1, *window);
      }
    }
  });
  // Polling, as a real-time loop would.
  consumers.emplace_back([&] {
    while (!buffer.IsComplete()) {
      if (auto window = buffer.PopNowait()) {
        keep(2, *window);
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (std::thread& consumer : consumers) {
    consumer.join();
  }

  EXPECT_FALSE(torn);
  std::vector<std::uint64_t> all;
  for (const auto& numbers : received) {
    // Each consumer sees its share in stream order.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    // Sorted with no equal neighbours means no window repeats within one consumer.
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
    all.insert(all.end(), numbers.begin(), numbers.end());
  }
  // Sorted together, the lists must be exactly 0 to 4999. Any lost window leaves a gap, and any
  // window popped by two consumers leaves a repeat.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kWindows);
  for (std::uint64_t k = 0; k < kWindows; ++k) {
    ASSERT_EQ(all[k], k);
  }
  EXPECT_EQ(buffer.LastError(), std::nullopt);
}

TEST(WindowStressTest, AppendedReferenceArrivesWholeAndInOrder) {
  constexpr Eigen::Index kSamples = 20007;
  constexpr std::uint64_t kWindowSamples = 10;
  // Ten samples per window, a 0.001 step that the time checks below rely on, and six columns to
  // match the appended commands.
  AppendableWindowBuffer buffer(kWindowSamples, 0.001, 6, 1, 4);
  buffer.Start();

  std::thread appender([&] {
    // A fixed seed keeps the chunk sizes repeatable. Chunks of 1 to 37 rows rarely line up with
    // the 10-sample windows, so windows straddle appends.
    std::mt19937 random(11);
    std::uniform_int_distribution<Eigen::Index> chunk(1, 37);
    for (Eigen::Index first = 0; first < kSamples;) {
      // The last chunk is clipped to the samples left, so exactly kSamples are appended.
      const Eigen::Index rows = std::min(chunk(random), kSamples - first);
      RowMajorMatrix command(rows, 6);
      for (Eigen::Index r = 0; r < rows; ++r) {
        command.row(r).setConstant(static_cast<double>(first + r));
      }
      const auto range = buffer.AppendReference(command);
      // Each append is expected to start at the number of samples appended before it.
      EXPECT_EQ(range.first, static_cast<std::uint64_t>(first));
      first += rows;
    }
    // After Finish, the main thread's Pop loop is expected to receive the last, partial window and
    // then nothing.
    buffer.Finish();
  });
  std::atomic<bool> consumed{false};
  std::thread reader([&] {
    // Reads the reference side while it grows; counts never shrink.
    std::uint64_t seen = 0;
    // Runs until the main thread has popped the whole stream, racing reference reads against the
    // appender.
    while (!consumed) {
      const std::uint64_t available = buffer.AvailableReferenceSamples();
      EXPECT_GE(available, seen);
      seen = available;
      EXPECT_GE(static_cast<std::uint64_t>(buffer.ReferencePositions().rows()), seen);
      // The result is ignored; the call is made only so that it races with appends.
      buffer.HasBufferedData();
      std::this_thread::yield();
    }
  });

  std::vector<WindowPayload> windows;
  while (auto window = buffer.Pop(std::nullopt)) {
    windows.push_back(std::move(*window));
  }
  consumed = true;
  appender.join();
  reader.join();

  // Rounded-up division: 20007 samples in windows of 10 give 2001 windows, the last with 7 real
  // samples and 3 padded rows.
  const std::uint64_t expected_windows = (kSamples + kWindowSamples - 1) / kWindowSamples;
  ASSERT_EQ(windows.size(), expected_windows);
  for (std::uint64_t k = 0; k < windows.size(); ++k) {
    const WindowPayload& window = windows[k];
    ASSERT_EQ(window.start_index, k * kWindowSamples);
    ASSERT_EQ(window.stop_index, window.start_index + kWindowSamples);
    ASSERT_EQ(window.positions.rows(), static_cast<Eigen::Index>(kWindowSamples));
    for (Eigen::Index r = 0; r < window.positions.rows(); ++r) {
      // The last window holds the final sample over its padded rows.
      const double expected = std::min<double>(static_cast<double>(window.start_index) + r,
                                               static_cast<double>(kSamples - 1));
      // For example, the last window starts at 20000, so its rows 7 to 9 must all hold 20006, the
      // final sample.
      ASSERT_TRUE((window.positions.row(r).array() == expected).all()) << "window " << k;
      // Time does not stop at the padding: row 9 of the last window is 20009 * 0.001.
      ASSERT_EQ((*window.time)[r], static_cast<double>(window.start_index + r) * 0.001);
    }
  }
  EXPECT_TRUE(buffer.IsComplete());
  EXPECT_EQ(buffer.AvailableReferenceSamples(), static_cast<std::uint64_t>(kSamples));
}

TEST(WindowStressTest, ShapedHandleStreamsThroughTheProducerThread) {
  constexpr std::uint64_t kWindows = 3000;
  // The checks below expect kWindows command windows followed by two tail windows, numbered on
  // without a gap.
  AsyncWindowBuffer buffer(std::make_unique<ShaperWindowProducer>(
                               std::make_unique<FakeTrajectoryHandle>(kWindows, 2, 10)),
                           1, 2);
  std::vector<WindowPayload> windows;
  // The consumer starts before Start, so its first Pop waits on a buffer whose producer thread is
  // not yet running.
  std::thread consumer([&] {
    while (auto window = buffer.Pop(std::nullopt)) {
      windows.push_back(std::move(*window));
    }
  });
  buffer.Start();
  consumer.join();
  ASSERT_EQ(windows.size(), kWindows + 2);
  for (std::uint64_t k = 0; k < windows.size(); ++k) {
    ASSERT_EQ(WindowNumber(windows[k]), k);
    ASSERT_TRUE(HoldsItsIndexes(windows[k]));
    ASSERT_EQ(windows[k].metadata.at("is_tail"), k >= kWindows ? "true" : "false");
  }
  EXPECT_TRUE(buffer.IsComplete());
}

// Python reaches one buffer from several threads at once: pops, prefills and
// joins wait without the interpreter lock while another thread starts, stops
// or closes it. Every waiter must be released by the shutdown, whichever
// thread wins each race, and no window may be handed out twice or out of order.
TEST(WindowStressTest, ShutdownRacingStartAndWaitersReleasesEveryone) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    // Even rounds shut down with Close, odd ones with Stop.
    const bool close = round % 2 == 0;
    // An endless stream: only the shutdown ends it.
    AsyncWindowBuffer buffer(std::make_unique<CallbackProducer>(
                                 [](std::uint64_t k) -> std::optional<WindowPayload> {
                                   // WindowNumber below is given the same 2 as IndexedWindow here,
                                   // so that it reads the number back.
                                   return IndexedWindow(k, 2, 1);
                                 }),
                             2, 4);
    std::vector<std::vector<std::uint64_t>> popped(3);
    std::atomic<int> waiters_returned{0};
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < popped.size(); ++c) {
      threads.emplace_back([&, c] {
        while (auto window = buffer.Pop(std::nullopt)) {
          popped[c].push_back(WindowNumber(*window, 2));
        }
        ++waiters_returned;
      });
    }
    threads.emplace_back([&] {
      // The 1000 windows may never arrive before the shutdown, and the call must still return
      // because of it.
      buffer.Prefill(1000);
      ++waiters_returned;
    });
    threads.emplace_back([&] {
      buffer.Join(std::nullopt);
      ++waiters_returned;
    });
    threads.emplace_back([&] { buffer.Start(); });
    // Start and the shutdown run on their own threads, so either can come first in any round.
    threads.emplace_back([&] { close ? buffer.Close() : buffer.Stop(); });
    for (std::thread& thread : threads) {
      thread.join();
    }
    // Five waiters: the three poppers, the prefill and the join. The Start and shutdown threads
    // are not counted.
    EXPECT_EQ(waiters_returned, 5);
    std::vector<std::uint64_t> all;
    for (const auto& numbers : popped) {
      EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
      all.insert(all.end(), numbers.begin(), numbers.end());
    }
    std::sort(all.begin(), all.end());
    // Whatever was handed out is a gapless prefix of the stream.
    for (std::size_t k = 0; k < all.size(); ++k) {
      ASSERT_EQ(all[k], k) << "round " << round;
    }
    // After the shutdown, even a zero time-out pop finds nothing.
    EXPECT_EQ(buffer.Pop(nanoseconds(0)), std::nullopt);
    EXPECT_FALSE(buffer.IsComplete()) << "a shutdown is not a completed stream";
  }
}

TEST(WindowStressTest, ManyWaitersEachSeeTheirSamplesArrive) {
  constexpr std::uint64_t kSamples = 4000;
  // Two columns, matching the 1 x 2 rows appended below.
  AppendableReferenceBuffer reference(2);
  std::vector<std::thread> waiters;
  // int rather than bool, because std::vector<bool> packs elements into shared bits and concurrent
  // writes by different waiters would race. The -1 marks a waiter that never recorded.
  std::vector<int> reached(8, -1);
  for (std::size_t w = 0; w < reached.size(); ++w) {
    waiters.emplace_back([&, w] {
      // Waiter w wants (w + 1) eighths of the samples: 500, 1000 and so on up to 4000.
      const std::uint64_t wanted = (w + 1) * kSamples / reached.size();
      const bool ok = reference.WaitUntilSamples(wanted, std::nullopt);
      const RowMajorMatrix rows = reference.PositionsCopy();
      // Row wanted - 1 holding wanted - 1 shows that every sample the wait reported is visible in
      // the copy.
      reached[w] = ok && static_cast<std::uint64_t>(rows.rows()) >= wanted &&
                   rows(static_cast<Eigen::Index>(wanted) - 1, 1) == static_cast<double>(wanted - 1);
    });
  }
  for (std::uint64_t k = 0; k < kSamples; ++k) {
    // One row per append. Waiters may begin before, during or after the appends, and each must
    // still see its wait succeed.
    reference.AppendReference(RowMajorMatrix::Constant(1, 2, static_cast<double>(k)));
  }
  for (std::thread& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(reached, std::vector<int>(reached.size(), 1));
}

}  // namespace
