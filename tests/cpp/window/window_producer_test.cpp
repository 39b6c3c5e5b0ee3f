/*
 * Tests that ShaperWindowProducer turns a trajectory handle's shaped windows into valid
 * WindowPayloads one per call, honours a stop token, ends the stream with an error for a handle
 * that never delivers, and rejects a null handle. It also checks that FiniteWindowProducer
 * validates its windows when built. A shared probe lets the first test watch how many windows the
 * producer asks the fake handle for, and when the handle is destroyed.
 */
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "fake_trajectory_handle.hpp"
#include "vantrel/control/window/async_window_buffer.hpp"
#include "vantrel/control/window/validation.hpp"
#include "vantrel/control/window/window_producer.hpp"
#include "window_test_support.hpp"

namespace {

using namespace vantrel::control::window;
using window_test::ExpectThrowWithMessage;
using window_test::FakeTrajectoryHandle;
using window_test::IndexedWindow;

TEST(ShaperWindowProducerTest, DeliversShapedWindowsAsPayloadsOneAtATime) {
  // Shared so that it outlives the handle and can report the handle's destruction.
  auto probe = std::make_shared<FakeTrajectoryHandle::Probe>();
  auto producer = std::make_unique<ShaperWindowProducer>(
      std::make_unique<FakeTrajectoryHandle>(2, 1, 4, probe));
  std::vector<WindowPayload> payloads;
  while (auto payload = producer->NextWindow(std::stop_token{})) {
    ValidateWindowPayload(*payload);
    payloads.push_back(std::move(*payload));
  }
  // The checks below expect three payloads of four rows: window k covers [4k, 4k + 4), and only
  // the third is marked as the tail.
  ASSERT_EQ(payloads.size(), 3U);
  for (std::uint64_t k = 0; k < payloads.size(); ++k) {
    const WindowPayload& payload = payloads[k];
    EXPECT_EQ(payload.start_index, 4 * k);
    EXPECT_EQ(payload.stop_index, 4 * k + 4);
    EXPECT_EQ(payload.positions(0, 0), static_cast<double>(4 * k));
    ASSERT_TRUE(payload.velocities && payload.accelerations && payload.time);
    EXPECT_EQ(*payload.velocities, -payload.positions);
    EXPECT_EQ(*payload.accelerations, 2.0 * payload.positions);
    EXPECT_EQ((*payload.time)[3], static_cast<double>(4 * k + 3) * 0.001);
    EXPECT_EQ(payload.compute_time_s, 1e-6 * static_cast<double>(k));
    EXPECT_EQ(payload.metadata.at("is_tail"), k == 2 ? "true" : "false");
  }
  // Shaping stays lazy: the producer never asks the handle for more than one.
  EXPECT_EQ(probe->largest_fill, 1U);
  EXPECT_FALSE(probe->destroyed);
  // The producer owns the handle, so destroying the producer destroys it.
  producer.reset();
  EXPECT_TRUE(probe->destroyed);
}

TEST(ShaperWindowProducerTest, ReturnsNothingOnceStopIsRequested) {
  ShaperWindowProducer producer(std::make_unique<FakeTrajectoryHandle>(3, 0, 4));
  std::stop_source stop;
  stop.request_stop();
  // A stop requested before the first call yields nothing, even though the fake still has windows
  // to give.
  EXPECT_EQ(producer.NextWindow(stop.get_token()), std::nullopt);
}

// Claims a window forever and never makes one.
class StuckHandle final : public TrajectoryWindowHandle {
 public:
  std::uint64_t Prefill() override { return 0; }
  std::uint64_t FillAvailable(std::optional<std::uint64_t>) override { return 0; }
  std::optional<ShapedTrajectoryWindow> PopWindow() override { return std::nullopt; }
  bool HasNext() override { return true; }
  std::optional<ShapedTrajectoryWindow> FinalizeTail() override { return std::nullopt; }
  void Close() override {}
};

// HasNext keeps claiming a window while every fill and pop yields none. The producer ends the
// stream with an error, which the buffer reports through LastError, instead of polling forever.
TEST(ShaperWindowProducerTest, AHandleThatNeverDeliversEndsTheStreamWithAnError) {
  AsyncWindowBuffer buffer(std::make_unique<ShaperWindowProducer>(std::make_unique<StuckHandle>()),
                           0, std::nullopt);
  EXPECT_EQ(buffer.Pop(std::nullopt), std::nullopt);
  EXPECT_EQ(buffer.LastError(), "window handle reports more windows but produced none");
}

TEST(ShaperWindowProducerTest, NeedsAHandle) {
  ExpectThrowWithMessage<std::invalid_argument>([] { ShaperWindowProducer producer(nullptr); },
                                                "ShaperWindowProducer needs a window handle");
}

TEST(FiniteWindowProducerTest, ValidatesItsWindowsWhenBuilt) {
  WindowPayload bad = IndexedWindow(1);
  bad.compute_time_s = -1.0;
  // The bad window is tried once among the ordinary windows and once among the terminal ones, so
  // both lists must be validated.
  for (const bool terminal : {false, true}) {
    std::vector<WindowPayload> windows{IndexedWindow(0)};
    std::vector<WindowPayload> terminal_windows;
    (terminal ? terminal_windows : windows).push_back(bad);
    ExpectThrowWithMessage<std::invalid_argument>(
        [&] { FiniteWindowProducer producer(windows, terminal_windows); },
        "WindowPayload.compute_time_s must be finite and nonnegative");
  }
}

}  // namespace
