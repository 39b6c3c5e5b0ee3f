/*
 * Tests the task-space windowed buffer that WindowingService builds. It covers how the buffer cuts
 * a command into windows from window_s and the runtime's period, and when windows become ready
 * through prefill, fills and Close. It also checks the order in which the service resets, solves
 * and processes on the runtime, and which malformed requests are refused with which message. Each
 * test builds a request with TaskRequest and hands it to a service that holds a scripted joint
 * runtime and a fake task-space runtime. FillAvailable fills the windows, and PopWindow then reads
 * them back as start and stop sample indices.
 */
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/control/shaper/windowing_service.hpp"
#include "window_runtime_fakes.hpp"

namespace {

using namespace vantrel::control::shaper;
using vantrel::control::window::TaskSpaceShapedWindow;
using vantrel::control::window::TaskSpaceWindowHandle;
using window_test::ExpectInvalidArgument;
using window_test::FakeTaskSpaceRuntime;
using window_test::Matrix;
using window_test::Ramp;
using window_test::ScriptedRuntime;

// Spoils one field at a time in the error cases, where a non-finite value must be caught even
// though NaN compares false with every bound.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An inverse-kinematics solver the runtime is handed but never needs here.
class UnusedSolver : public vantrel::control::runtime::TaskSpaceIkSolver {
 public:
  // Three joints, matching the length-3 seed TaskRequest builds and the num_joints 3 named in the
  // short-seed error.
  std::uint64_t JointCount() const override { return 3; }
  vantrel::control::runtime::TaskSpaceIkResult Solve(const Eigen::VectorXd&,
                                                     const Eigen::VectorXd& seed) override {
    // Hands the seed back unchanged with an empty second field; the test below only counts that
    // the service went down the solver path.
    return {seed, std::nullopt};
  }
};

// A valid baseline: a three-column Ramp command of the given length (one of the two accepted
// widths) and a zero seed with one angle per joint. Every error case spoils exactly one field of
// this request.
TaskSpaceWindowRequest TaskRequest(Eigen::Index samples, double window_s) {
  TaskSpaceWindowRequest request;
  request.command = Ramp(samples, 3);
  request.initial_joint_angles = Eigen::VectorXd::Zero(3);
  request.window_s = window_s;
  return request;
}

// Fills every pending window, passing no cap, before popping. PopWindow only returns windows that
// are already filled, so skipping the fill would lose windows. The result is each window's [start,
// stop) sample range in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> DrainRanges(TaskSpaceWindowHandle& handle) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  handle.FillAvailable(std::nullopt);
  while (auto window = handle.PopWindow()) {
    ranges.emplace_back(window->start_index, window->stop_index);
  }
  return ranges;
}

class TaskSpaceBufferTest : public ::testing::Test {
 protected:
  ScriptedRuntime joint_runtime_;
  FakeTaskSpaceRuntime runtime_;
  // Declared after both runtimes, so they are built before the service takes them; moving this
  // member above them would hand the service unconstructed objects.
  WindowingService service_{joint_runtime_, &runtime_};
};

// A window length of zero means no cutting: one window covers all 40 samples.
TEST_F(TaskSpaceBufferTest, ZeroWindowLengthGivesOneWindow) {
  auto buffer = service_.CreateTaskSpaceWindowedBuffer(TaskRequest(40, 0.0));
  EXPECT_EQ(DrainRanges(*buffer), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 40}}));
}

TEST_F(TaskSpaceBufferTest, AShortLastWindowStaysOnItsOwn) {
  // The fake runs at 0.01 s per sample (see the times checked below), so 0.04 s gives 4 samples.
  // The 10 samples split as 4 + 4 + 2, and the short last window is kept rather than merged into
  // the one before.
  auto buffer = service_.CreateTaskSpaceWindowedBuffer(TaskRequest(10, 0.04));
  EXPECT_EQ(DrainRanges(*buffer),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 4}, {4, 8}, {8, 10}}));
  // A one-sample last window too, and a step past any count gives one window.
  EXPECT_EQ(DrainRanges(*service_.CreateTaskSpaceWindowedBuffer(TaskRequest(9, 0.04))).back(),
            (std::pair<std::uint64_t, std::uint64_t>{8, 9}));
  EXPECT_EQ(DrainRanges(*service_.CreateTaskSpaceWindowedBuffer(TaskRequest(9, 1e300))).size(), 1U);
}

// 5 samples at 0.03 s windows give [0, 3) and [3, 5). The seven-column command still yields
// three-column positions, and the expected values are the ones the fake derives from Ramp.
TEST_F(TaskSpaceBufferTest, WindowsHoldTheirRowsOfTheWholeTrajectory) {
  TaskSpaceWindowRequest request = TaskRequest(5, 0.03);
  request.command = Ramp(5, 7);
  auto buffer = service_.CreateTaskSpaceWindowedBuffer(request);
  buffer->FillAvailable(std::nullopt);
  const auto first = buffer->PopWindow();
  const auto second = buffer->PopWindow();
  ASSERT_TRUE(first && second);
  const TaskSpaceShapedWindow& window = *second;
  EXPECT_EQ(window.start_index, 3U);
  EXPECT_EQ(window.stop_index, 5U);
  EXPECT_FALSE(window.is_tail);
  EXPECT_EQ(window.compute_time_s, 0.0);
  EXPECT_EQ(window.trajectory.positions, Ramp(5, 3).bottomRows(2));
  ASSERT_TRUE(window.trajectory.orientations.has_value());
  EXPECT_EQ(*window.trajectory.orientations, Matrix(Ramp(5, 4).array() + 5.0).bottomRows(2));
  EXPECT_EQ(window.trajectory.velocities, Matrix(Ramp(5, 3).array() * 2.0).bottomRows(2));
  EXPECT_EQ(window.trajectory.accelerations, Matrix(Ramp(5, 3).array() * 3.0).bottomRows(2));
  EXPECT_EQ(window.trajectory.joint_positions, Matrix(Ramp(5, 3).array() - 1.0).bottomRows(2));
  EXPECT_EQ(window.trajectory.joint_velocities, Ramp(5, 3).bottomRows(2));
  // Rows 3 and 4 at 0.01 s: times are absolute along the whole trajectory, not restarted per
  // window.
  EXPECT_EQ(window.trajectory.time, Eigen::Vector2d(0.03, 0.04));
  EXPECT_FALSE(first->trajectory.positions.isApprox(window.trajectory.positions));
}

// 9 samples at 0.03 s give three windows of 3 samples. Prefill 2 readies the first two at
// creation. The third counts for HasNext but cannot be popped until it is filled. FillAvailable(0)
// fills nothing, and Prefill(5) returns 1 because only one window is left to fill.
TEST_F(TaskSpaceBufferTest, WindowsBecomeReadyOnlyThroughPrefillAndFills) {
  TaskSpaceWindowRequest request = TaskRequest(9, 0.03);  // 3 windows
  request.prefill_windows = 2;
  auto buffer = service_.CreateTaskSpaceWindowedBuffer(request);
  EXPECT_TRUE(buffer->PopWindow().has_value());
  EXPECT_TRUE(buffer->PopWindow().has_value());
  EXPECT_TRUE(buffer->HasNext());
  EXPECT_FALSE(buffer->PopWindow().has_value());
  EXPECT_EQ(buffer->FillAvailable(0), 0U);
  EXPECT_EQ(buffer->Prefill(5), 1U);
  EXPECT_EQ(buffer->PopWindow()->start_index, 6U);
  EXPECT_FALSE(buffer->HasNext());

  // Prefill beyond the window count readies all three at creation, leaving FillAvailable nothing
  // to do.
  request.prefill_windows = 10;
  auto all_ready = service_.CreateTaskSpaceWindowedBuffer(request);
  EXPECT_EQ(all_ready->FillAvailable(std::nullopt), 0U);
  EXPECT_EQ(DrainRanges(*all_ready).size(), 3U);

  // No prefill: a window exists but none is ready until a fill.
  request.prefill_windows = 0;
  auto none_ready = service_.CreateTaskSpaceWindowedBuffer(request);
  EXPECT_TRUE(none_ready->HasNext());
  EXPECT_FALSE(none_ready->PopWindow().has_value());
}

// Close drops pending and unfilled windows alike; afterwards every call reports nothing, and fills
// return 0.
TEST_F(TaskSpaceBufferTest, CloseDropsEveryWindow) {
  TaskSpaceWindowRequest request = TaskRequest(9, 0.03);
  auto buffer = service_.CreateTaskSpaceWindowedBuffer(request);
  buffer->Close();
  EXPECT_FALSE(buffer->PopWindow().has_value());
  EXPECT_FALSE(buffer->HasNext());
  EXPECT_EQ(buffer->FillAvailable(std::nullopt), 0U);
  EXPECT_EQ(buffer->Prefill(3), 0U);
}

// With a caller's solver, the service resets once and solves once without the process call. The
// fake records that it was passed reset_on_start false, since the service's own reset already
// happened. On the plain path with reset_on_start false, there is no reset and one process call.
TEST_F(TaskSpaceBufferTest, ResetsAndProcessesThroughTheGivenSolverWithoutAnotherReset) {
  UnusedSolver solver;
  TaskSpaceWindowRequest request = TaskRequest(4, 0.0);
  service_.CreateTaskSpaceWindowedBufferWithSolver(request, solver);
  EXPECT_EQ(runtime_.reset_calls, 1);
  EXPECT_EQ(runtime_.solver_calls, 1);
  EXPECT_EQ(runtime_.process_calls, 0);
  EXPECT_EQ(runtime_.seen_reset_on_start, false);

  request.reset_on_start = false;
  service_.CreateTaskSpaceWindowedBuffer(request);
  EXPECT_EQ(runtime_.reset_calls, 1);
  EXPECT_EQ(runtime_.process_calls, 1);
}

// The time rule is nondecreasing, not strictly increasing: the repeated 0.1 passes, while a drop
// fails below.
TEST_F(TaskSpaceBufferTest, EqualConsecutiveTimesPass) {
  TaskSpaceWindowRequest request = TaskRequest(4, 0.0);
  request.time_vector = Eigen::Vector4d(0.0, 0.1, 0.1, 0.2);
  EXPECT_NO_THROW(service_.CreateTaskSpaceWindowedBuffer(request));
}

// The malformed output is only known after the runtime has run, so the throw comes after the
// single reset.
TEST_F(TaskSpaceBufferTest, AMalformedTrajectoryFailsAfterTheReset) {
  runtime_.malformed = true;
  EXPECT_THROW(service_.CreateTaskSpaceWindowedBuffer(TaskRequest(4, 0.0)), std::invalid_argument);
  EXPECT_EQ(runtime_.reset_calls, 1);
}

// A zero runtime period would make samples per window undefined, so creation refuses it.
TEST_F(TaskSpaceBufferTest, ARuntimeWithoutAPositivePeriodCannotBeCut) {
  runtime_.sample_time_s = 0.0;
  ExpectInvalidArgument([&] { service_.CreateTaskSpaceWindowedBuffer(TaskRequest(4, 0.0)); },
                        "task-space sample_time_s and window_s must be positive.");
}

// The configuration check comes first: this request is invalid in every field, yet only the
// missing task-space runtime is reported.
TEST(TaskSpaceBufferConfigurationTest, ServiceWithoutTaskSpaceRuntimeRefusesFirst) {
  ScriptedRuntime joint_runtime;
  WindowingService service(joint_runtime, nullptr);
  TaskSpaceWindowRequest request;  // invalid in every field
  request.window_s = -1.0;
  ExpectInvalidArgument([&] { service.CreateTaskSpaceWindowedBuffer(request); },
                        "task-space window runtime is not configured.");
}

// spoil edits a valid TaskRequest in place; message is the exact text the refusal must carry.
struct TaskErrorCase {
  const char* name;
  std::function<void(TaskSpaceWindowRequest&)> spoil;
  const char* message;
};

class TaskSpaceRequestErrorTest : public ::testing::TestWithParam<TaskErrorCase> {};

// Every request test comes before the runtime is reset or asked anything.
TEST_P(TaskSpaceRequestErrorTest, RefusesBeforeTouchingTheRuntime) {
  // Fresh runtimes per case, so the zero counts below come from this case alone.
  ScriptedRuntime joint_runtime;
  FakeTaskSpaceRuntime runtime;
  WindowingService service(joint_runtime, &runtime);
  TaskSpaceWindowRequest request = TaskRequest(4, 0.02);
  GetParam().spoil(request);
  ExpectInvalidArgument([&] { service.CreateTaskSpaceWindowedBuffer(request); }, GetParam().message);
  // Zero resets and zero process calls show that each request check runs before the runtime is
  // touched.
  EXPECT_EQ(runtime.reset_calls, 0);
  EXPECT_EQ(runtime.process_calls, 0);
}

using Q = TaskSpaceWindowRequest;

// The rules exercised: window_s must be finite and not negative; the command needs 3 or 7 columns,
// at least one row and finite values, and the first NaN is reported by index. The seed needs one
// finite angle per joint. The time vector must be 4 long like the command, finite and
// nondecreasing. The weight must lie in [0, 1], and the profile needs one value per row, each in
// [0, 1].
INSTANTIATE_TEST_SUITE_P(
    Errors, TaskSpaceRequestErrorTest,
    ::testing::Values(
        TaskErrorCase{"negative_window", [](Q& r) { r.window_s = -0.01; },
                      "window_s must be finite and non-negative."},
        TaskErrorCase{"nan_window", [](Q& r) { r.window_s = kNaN; },
                      "window_s must be finite and non-negative."},
        TaskErrorCase{"four_columns", [](Q& r) { r.command = Ramp(4, 4); },
                      "task command must be finite and shaped [N, 3] or [N, 7]; received shape [4, 4]"},
        TaskErrorCase{"no_rows", [](Q& r) { r.command = Matrix(0, 3); },
                      "task command must be finite and shaped [N, 3] or [N, 7]; received shape [0, 3]"},
        TaskErrorCase{"nan_command", [](Q& r) { r.command(1, 2) = kNaN; },
                      "task command must be finite and shaped [N, 3] or [N, 7]; received nan at command[1, 2]"},
        TaskErrorCase{"short_seed", [](Q& r) { r.initial_joint_angles = Eigen::VectorXd::Zero(2); },
                      "initial_joint_angles length or values are invalid; received shape [2] "
                      "for num_joints 3"},
        TaskErrorCase{"nan_seed", [](Q& r) { r.initial_joint_angles[1] = kNaN; },
                      "initial_joint_angles length or values are invalid; received nan at "
                      "initial_joint_angles[1]"},
        TaskErrorCase{"short_time", [](Q& r) { r.time_vector = Eigen::Vector3d(0, 1, 2); },
                      "task time length or values are invalid."},
        TaskErrorCase{"nan_time", [](Q& r) { r.time_vector = Eigen::Vector4d(0, 1, kNaN, 2); },
                      "task time length or values are invalid."},
        TaskErrorCase{"decreasing_time", [](Q& r) { r.time_vector = Eigen::Vector4d(0, 1, 0.5, 2); },
                      "task time must be nondecreasing."},
        TaskErrorCase{"weight_above_one", [](Q& r) { r.vibration_shaping_weight = 1.01; },
                      "vibration_shaping_weight must be in [0.0, 1.0]"},
        TaskErrorCase{"profile_too_short",
                      [](Q& r) { r.vibration_shaping_weight_profile = Eigen::Vector3d(0, 0, 0); },
                      "task weight profile must be aligned and in [0, 1]."},
        TaskErrorCase{"profile_negative",
                      [](Q& r) { r.vibration_shaping_weight_profile = Eigen::Vector4d(0, -0.1, 0, 0); },
                      "task weight profile must be aligned and in [0, 1]."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
