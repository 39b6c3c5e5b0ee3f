/*
 * Tests WindowingService against ScriptedRuntime. It covers the constructor's checks on the
 * runtime, how MakeTrajectoryWindows cuts a command into sample ranges, what each window carries,
 * the defaults derived for missing velocity, acceleration and time, and the exact error message
 * for each bad input. Cut ranges are half-open [start, stop) sample indices compared as pairs, and
 * a one-sample remainder is merged into the window before it. An empty command yields no windows
 * without the other inputs being checked.
 */
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/control/shaper/windowing_service.hpp"
#include "vantrel/util/timing/resampling.hpp"
#include "window_runtime_fakes.hpp"

namespace {

using namespace vantrel::control::shaper;
using vantrel::control::window::TrajectoryWindow;
using window_test::ExpectInvalidArgument;
using window_test::Matrix;
using window_test::Ramp;
using window_test::ScriptedRuntime;

// Non-finite values used to spoil periods, window lengths and inputs.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reduces windows to their (start, stop) pairs, so a whole cut layout compares in one assertion.
std::vector<std::pair<std::uint64_t, std::uint64_t>> Ranges(
    const std::vector<TrajectoryWindow>& windows) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const TrajectoryWindow& window : windows) {
    ranges.emplace_back(window.start_index, window.stop_index);
  }
  return ranges;
}

// name labels the instantiated test; the period and joint count are written into the runtime
// before the service is built.
struct ConstructionCase {
  const char* name;
  double sample_time_s;
  std::uint64_t joints;
};

class ServiceConstructionTest : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(ServiceConstructionTest, RefusesRuntimeWithoutPositivePeriodOrJoints) {
  ScriptedRuntime runtime;
  runtime.sample_time_s = GetParam().sample_time_s;
  runtime.joints = GetParam().joints;
  // The service is built inside the lambda, so the constructor itself must throw.
  ExpectInvalidArgument([&] { WindowingService service(runtime, nullptr); },
                        "window runtime sample period and joint count must be positive.");
}

INSTANTIATE_TEST_SUITE_P(
    BadRuntimes, ServiceConstructionTest,
    ::testing::Values(ConstructionCase{"zero_period", 0.0, 2}, ConstructionCase{"nan_period", kNaN, 2},
                      ConstructionCase{"infinite_period", kInf, 2},
                      ConstructionCase{"negative_period", -0.01, 2},
                      ConstructionCase{"no_joints", 0.01, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// samples is the command length, window_in_periods the window length in sample periods, and ranges
// the expected half-open windows.
struct CutCase {
  const char* name;
  Eigen::Index samples;
  double window_in_periods;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

class WindowCutTest : public ::testing::TestWithParam<CutCase> {};

// The sample period is a power of two, so window lengths in periods are exact.
TEST_P(WindowCutTest, CutsAtRoundedStepsAndJoinsAOneSampleLastWindow) {
  ScriptedRuntime runtime;
  runtime.sample_time_s = 0.5;
  WindowingService service(runtime, nullptr);
  const CutCase& c = GetParam();
  // window_s is window_in_periods periods of 0.5 s, so the step is that count rounded, half away
  // from zero, and at least one sample.
  const auto windows = service.MakeTrajectoryWindows(Ramp(c.samples, 2), std::nullopt, std::nullopt,
                                                     std::nullopt, std::nullopt,
                                                     c.window_in_periods * 0.5);
  EXPECT_EQ(Ranges(windows), c.ranges);
}

// Traces: 10 samples at step 3 give 0-3, 3-6, 6-9 and a lone 9-10, merged into 6-10; 2.5 rounds to
// 3; 1.49 rounds to 1, and 0.01 to 0, raised to 1; 6 samples at step 5 leave a lone sample, merged
// into one window; 2 samples at step 1 merge likewise.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, WindowCutTest,
    ::testing::Values(
        CutCase{"step3_joins_last", 10, 3.0, {{0, 3}, {3, 6}, {6, 10}}},
        CutCase{"step3_two_sample_last", 8, 3.0, {{0, 3}, {3, 6}, {6, 8}}},
        CutCase{"half_rounds_away_from_zero", 10, 2.5, {{0, 3}, {3, 6}, {6, 10}}},
        CutCase{"below_one_and_a_half_is_step1", 5, 1.49, {{0, 1}, {1, 2}, {2, 3}, {3, 5}}},
        CutCase{"tiny_window_is_step1", 3, 0.01, {{0, 1}, {1, 3}}},
        CutCase{"one_sample", 1, 1.0, {{0, 1}}},
        CutCase{"two_samples_step1", 2, 1.0, {{0, 2}}},
        CutCase{"step_n_minus_1_is_one_window", 6, 5.0, {{0, 6}}},
        CutCase{"step_beyond_n", 6, 40.0, {{0, 6}}},
        // The step saturates instead of overflowing a sample count.
        CutCase{"step_beyond_any_count", 6, 1e300, {{0, 6}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowingServiceTest, WindowsCarryTheirRowsOfEveryInput) {
  ScriptedRuntime runtime;
  runtime.sample_time_s = 0.25;
  WindowingService service(runtime, nullptr);
  const Matrix command = Ramp(7, 2);
  const Matrix velocity = Ramp(7, 2).array() * 3.0;
  Eigen::VectorXd time(7);
  time << 0.0, 0.1, 0.3, 0.6, 1.0, 1.5, 2.1;
  Eigen::VectorXd profile(7);
  profile << 0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 1.0;
  const auto windows = service.MakeTrajectoryWindows(command, velocity, std::nullopt, time, profile,
                                                     0.75);  // 3 samples
  // 0.75 s over a 0.25 s period is a step of 3, so 7 samples give 0-3, 3-6 and a lone 6-7, merged
  // into 3-7.
  ASSERT_EQ(Ranges(windows), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {3, 7}}));
  // Absent acceleration: the first difference of the given velocity.
  const Matrix acceleration = vantrel::util::timing::SampleAlignedFirstDifference(velocity, 0.25);
  for (const TrajectoryWindow& window : windows) {
    const auto start = static_cast<Eigen::Index>(window.start_index);
    const auto rows = static_cast<Eigen::Index>(window.stop_index - window.start_index);
    EXPECT_EQ(window.command, command.middleRows(start, rows));
    EXPECT_EQ(window.command_velocity, velocity.middleRows(start, rows));
    EXPECT_EQ(window.command_acceleration, acceleration.middleRows(start, rows));
    // States are generated once for the whole command and sliced per window, keeping the runtime's
    // extra column.
    EXPECT_EQ(window.states.rows(), rows);
    EXPECT_EQ(window.states.cols(), 3);  // the runtime's own state layout
    EXPECT_EQ(window.time, time.segment(start, rows));
    ASSERT_TRUE(window.vibration_shaping_weight_profile.has_value());
    EXPECT_EQ(*window.vibration_shaping_weight_profile, profile.segment(start, rows));
    EXPECT_TRUE(window.should_shape);
  }
  EXPECT_EQ(runtime.generate_states_calls, 1);
}

TEST(WindowingServiceTest, DefaultsAreFirstDifferencesAndWholeSamplePeriods) {
  ScriptedRuntime runtime;
  runtime.sample_time_s = 0.25;
  WindowingService service(runtime, nullptr);
  Matrix command(4, 2);
  // Rows (0,0), (1,2), (3,4) and (6,6) at period 0.25.
  command << 0, 0, 1, 2, 3, 4, 6, 6;
  const auto windows =
      service.MakeTrajectoryWindows(command, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1.0);
  ASSERT_EQ(windows.size(), 1U);
  Matrix velocity(4, 2);
  // Forward differences over 0.25: (1,2) / 0.25 = (4,8), then (8,8) and (12,8); the last row
  // repeats the one before it.
  velocity << 4, 8, 8, 8, 12, 8, 12, 8;
  Matrix acceleration(4, 2);
  // The same rule on the velocity: (4,0) / 0.25 = (16,0) twice, then zeros, with the last row
  // repeated.
  acceleration << 16, 0, 16, 0, 0, 0, 0, 0;
  EXPECT_EQ(windows[0].command_velocity, velocity);
  EXPECT_EQ(windows[0].command_acceleration, acceleration);
  // Missing time is k sample periods for row k.
  EXPECT_EQ(windows[0].time, Eigen::Vector4d(0.0, 0.25, 0.5, 0.75));
  EXPECT_FALSE(windows[0].vibration_shaping_weight_profile.has_value());
}

TEST(WindowingServiceTest, EmptyCommandYieldsNoWindowsAndTestsNothingElse) {
  ScriptedRuntime runtime;
  WindowingService service(runtime, nullptr);
  // Every other input is malformed (a 3x5 velocity and acceleration, a one-entry NaN time, a
  // four-entry profile), yet none raises an error.
  const Matrix wrong(3, 5);
  const auto windows = service.MakeTrajectoryWindows(Matrix(0, 2), wrong, wrong,
                                                     Eigen::VectorXd::Constant(1, kNaN),
                                                     Eigen::VectorXd::Constant(4, 2.0), 0.1);
  EXPECT_TRUE(windows.empty());
  EXPECT_EQ(runtime.generate_states_calls, 0);
}

// spoil edits one of the otherwise valid inputs, or the runtime, before the call; message is the
// exact expected error text.
struct CutErrorCase {
  const char* name;
  std::function<void(ScriptedRuntime&, Matrix&, std::optional<Matrix>&, std::optional<Matrix>&,
                     std::optional<Eigen::VectorXd>&, std::optional<Eigen::VectorXd>&, double&)>
      spoil;
  const char* message;
};

class WindowCutErrorTest : public ::testing::TestWithParam<CutErrorCase> {};

TEST_P(WindowCutErrorTest, NamesTheBadInput) {
  ScriptedRuntime runtime;
  WindowingService service(runtime, nullptr);
  Matrix command = Ramp(5, 2);
  std::optional<Matrix> velocity;
  std::optional<Matrix> acceleration;
  std::optional<Eigen::VectorXd> time;
  std::optional<Eigen::VectorXd> profile;
  // Baseline: a 5x2 ramp, no optional inputs and a 0.02 s window, two periods of the default 0.01
  // s runtime.
  double window_s = 0.02;
  GetParam().spoil(runtime, command, velocity, acceleration, time, profile, window_s);
  ExpectInvalidArgument(
      [&] { service.MakeTrajectoryWindows(command, velocity, acceleration, time, profile, window_s); },
      GetParam().message);
}

using R = ScriptedRuntime;
using OM = std::optional<Matrix>;
using OV = std::optional<Eigen::VectorXd>;

INSTANTIATE_TEST_SUITE_P(
    Errors, WindowCutErrorTest,
    ::testing::Values(
        CutErrorCase{"zero_window", [](R&, Matrix&, OM&, OM&, OV&, OV&, double& w) { w = 0.0; },
                     "window_s must be finite and positive."},
        CutErrorCase{"nan_window", [](R&, Matrix&, OM&, OM&, OV&, OV&, double& w) { w = kNaN; },
                     "window_s must be finite and positive."},
        CutErrorCase{"infinite_window", [](R&, Matrix&, OM&, OM&, OV&, OV&, double& w) { w = kInf; },
                     "window_s must be finite and positive."},
        CutErrorCase{"wrong_joint_count",
                     [](R&, Matrix& c, OM&, OM&, OV&, OV&, double&) { c = Ramp(5, 3); },
                     "command must be finite and shaped [N, num_joints]; received shape [5, 3] for "
                     "num_joints 2."},
        CutErrorCase{"empty_command_wrong_joint_count",
                     [](R&, Matrix& c, OM&, OM&, OV&, OV&, double&) { c = Matrix(0, 3); },
                     "command must be finite and shaped [N, num_joints]; received shape [0, 3] for "
                     "num_joints 2."},
        CutErrorCase{"nan_command",
                     [](R&, Matrix& c, OM&, OM&, OV&, OV&, double&) {
                       // With two bad entries the error names [2, 1], the first in row order, not
                       // [3, 0], which would come first column by column.
                       c(2, 1) = kNaN;
                       c(3, 0) = kInf;
                     },
                     "command must be finite and shaped [N, num_joints]; received nan at command[2, 1]."},
        CutErrorCase{"infinite_command",
                     [](R&, Matrix& c, OM&, OM&, OV&, OV&, double&) { c(3, 0) = -kInf; },
                     "command must be finite and shaped [N, num_joints]; received -inf at "
                     "command[3, 0]."},
        CutErrorCase{"states_missing_a_row",
                     [](R& r, Matrix&, OM&, OM&, OV&, OV&, double&) { r.state_rows = 4; },
                     "generated states must be finite with one row per sample."},
        CutErrorCase{"velocity_wrong_shape",
                     [](R&, Matrix&, OM& v, OM&, OV&, OV&, double&) { v = Ramp(5, 3); },
                     "command velocity shape mismatch."},
        CutErrorCase{"velocity_with_nan",
                     [](R&, Matrix&, OM& v, OM&, OV&, OV&, double&) {
                       // A NaN in a correctly shaped velocity is reported with the same
                       // shape-mismatch message.
                       v = Ramp(5, 2);
                       (*v)(0, 0) = kNaN;
                     },
                     "command velocity shape mismatch."},
        CutErrorCase{"acceleration_wrong_rows",
                     [](R&, Matrix&, OM&, OM& a, OV&, OV&, double&) { a = Ramp(4, 2); },
                     "command acceleration shape mismatch."},
        CutErrorCase{"time_too_short",
                     [](R&, Matrix&, OM&, OM&, OV& t, OV&, double&) { t = Eigen::VectorXd::LinSpaced(4, 0, 1); },
                     "time length mismatch."},
        CutErrorCase{"time_with_nan",
                     [](R&, Matrix&, OM&, OM&, OV& t, OV&, double&) {
                       // A NaN time is likewise reported as a length mismatch.
                       t = Eigen::VectorXd::LinSpaced(5, 0, 1);
                       (*t)[4] = kNaN;
                     },
                     "time length mismatch."},
        CutErrorCase{"equal_times",
                     [](R&, Matrix&, OM&, OM&, OV& t, OV&, double&) {
                       // A repeated time fails the strict ordering check.
                       t = Eigen::VectorXd::LinSpaced(5, 0, 1);
                       (*t)[2] = (*t)[1];
                     },
                     "time must be strictly increasing."},
        CutErrorCase{"profile_above_one",
                     [](R&, Matrix&, OM&, OM&, OV&, OV& p, double&) {
                       // A value just above 1 is rejected, while the test below shows that exactly
                       // 0 and 1 are allowed.
                       p = Eigen::VectorXd::Constant(5, 1.0);
                       (*p)[3] = 1.0000001;
                     },
                     "weight profile must be finite, aligned, and in [0, 1]."},
        CutErrorCase{"profile_nan",
                     [](R&, Matrix&, OM&, OM&, OV&, OV& p, double&) {
                       p = Eigen::VectorXd::Constant(5, 0.5);
                       (*p)[0] = kNaN;
                     },
                     "weight profile must be finite, aligned, and in [0, 1]."},
        CutErrorCase{"profile_too_long",
                     [](R&, Matrix&, OM&, OM&, OV&, OV& p, double&) { p = Eigen::VectorXd::Zero(6); },
                     "weight profile must be finite, aligned, and in [0, 1]."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowingServiceTest, ProfileEntriesExactlyZeroAndOnePass) {
  ScriptedRuntime runtime;
  WindowingService service(runtime, nullptr);
  Eigen::VectorXd profile(3);
  // A 0.01 s window is one period of the default runtime, so 3 samples cut as 0-1 and 1-3: two
  // windows.
  profile << 0.0, 1.0, 0.0;
  EXPECT_EQ(service.MakeTrajectoryWindows(Ramp(3, 2), std::nullopt, std::nullopt, std::nullopt,
                                          profile, 0.01)
                .size(),
            2U);
}

}  // namespace
