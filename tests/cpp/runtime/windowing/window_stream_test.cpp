// Whole streams of shaped windows: cut, shaped window by window (through a
// real ZVD session that carries its history across windows) and handed over,
// they must add up to the whole command shaped at once, on one thread or
// through the window library's producer thread.
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/control/shaper/windowing_service.hpp"
#include "vantrel/control/window/async_window_buffer.hpp"
#include "window_runtime_fakes.hpp"

namespace {

using namespace vantrel::control::shaper;
using vantrel::control::window::AsyncWindowBuffer;
using vantrel::control::window::ShapedTrajectoryWindow;
using vantrel::control::window::WindowPayload;
using window_test::Matrix;
using window_test::RestToRestMove;
using window_test::SessionRuntime;

constexpr double kSampleTimeS = 0.004;

Matrix TwoModes() {
  Matrix modes(2, 2);
  modes << 18.0, 0.05, 47.0, 0.12;
  return modes;
}

ShaperWindowRequest StreamRequest(const Matrix& command, int window_samples) {
  ShaperWindowRequest request;
  request.command = command;
  request.window_s = kSampleTimeS * window_samples;
  request.residual_shaping_strategy.reset();
  return request;
}

// Rows of the windows stacked in stream order, checking that the sample
// ranges follow each other without gap or overlap.
struct Stacked {
  Matrix positions;
  Matrix velocities;
  Matrix accelerations;
};

template <typename Window>
Stacked StackContiguous(const std::vector<Window>& windows, Eigen::Index joints) {
  Stacked stacked{Matrix(0, joints), Matrix(0, joints), Matrix(0, joints)};
  std::uint64_t next = 0;
  for (const Window& window : windows) {
    EXPECT_EQ(window.start_index, next);
    next = window.stop_index;
    auto append = [](Matrix& target, const Matrix& rows) {
      target.conservativeResize(target.rows() + rows.rows(), Eigen::NoChange);
      target.bottomRows(rows.rows()) = rows;
    };
    append(stacked.positions, window.positions);
    append(stacked.velocities, *std::optional<Matrix>(window.velocities));
    append(stacked.accelerations, *std::optional<Matrix>(window.accelerations));
  }
  return stacked;
}

class WindowedEqualsWholeTest : public ::testing::TestWithParam<int> {};

TEST_P(WindowedEqualsWholeTest, ConcatenatedWindowsAndTailEqualTheWholeShapedCommand) {
  const Matrix command = RestToRestMove(150, 10, 3);
  SessionRuntime runtime(3, kSampleTimeS, TwoModes());
  const vantrel::native::ShapedTrajectory whole = runtime.WholeReference(command);
  ASSERT_GT(whole.positions.rows(), command.rows());  // the ZVD tail is there

  WindowingService service(runtime, nullptr);
  auto buffer = service.CreateWindowedBuffer(StreamRequest(command, GetParam()));
  std::vector<ShapedTrajectoryWindow> windows;
  // Small fills interleaved with pops, as a consumer loop would do.
  while (buffer->HasNext()) {
    buffer->FillAvailable(2);
    while (auto window = buffer->PopWindow()) {
      windows.push_back(std::move(*window));
    }
  }
  const Stacked stacked = StackContiguous(windows, 3);
  EXPECT_EQ(stacked.positions, whole.positions);
  EXPECT_EQ(stacked.velocities, whole.velocities);
  EXPECT_EQ(stacked.accelerations, whole.accelerations);
}

INSTANTIATE_TEST_SUITE_P(WindowSamples, WindowedEqualsWholeTest, ::testing::Values(1, 3, 7, 50, 400));

// The producer thread drives the handle while this thread pops; thousands of
// one-sample windows arrive complete, once each and in order.
TEST(WindowStreamTest, ProducerThreadDeliversEveryWindowInOrder) {
  const Matrix command = RestToRestMove(3000, 10, 2);
  SessionRuntime runtime(2, kSampleTimeS, TwoModes());
  const vantrel::native::ShapedTrajectory whole = runtime.WholeReference(command);

  WindowingService service(runtime, nullptr);
  AsyncWindowBuffer buffer(service.CreateWindowProducer(StreamRequest(command, 1)), 4, 8);
  std::vector<WindowPayload> received;
  std::thread consumer([&] {
    while (auto window = buffer.Pop(std::nullopt)) {
      received.push_back(std::move(*window));
    }
  });
  consumer.join();
  EXPECT_FALSE(buffer.LastError().has_value());
  EXPECT_TRUE(buffer.IsComplete());
  ASSERT_GE(received.size(), 3000U);
  EXPECT_EQ(received.back().metadata.at("is_tail"), "true");
  const Stacked stacked = StackContiguous(received, 2);
  EXPECT_EQ(stacked.positions, whole.positions);
  EXPECT_EQ(stacked.velocities, whole.velocities);
}

}  // namespace
