/*
 * Checks that shaping a command window by window, through a handle from
 * NativeShaper::CreateWindowedBuffer, gives the same trajectory as shaping it whole with
 * ProcessTrajectory. Drain fills and pops a handle's windows and stacks them into one trajectory,
 * checking that each window starts where the previous one ended. The remaining tests cover a
 * handle that outlives its shaper, one handle filled on one thread and popped on another,
 * qualification and selection of window lengths, refused and empty commands, residual switch
 * diagnostics, and task-space windows cut from the processed trajectory.
 */
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend_test_support.hpp"
#include "vantrel/control/shaper/backend/native_shaper.hpp"

namespace {

using backend_test::ExpectError;
using backend_test::kSampleTimeS;
using backend_test::Ur5Configuration;
using backend_test::Ur5Move;
using vantrel::control::runtime::SharedImpulsePolicy;
using vantrel::control::shaper::ModalInferenceStrategy;
using vantrel::control::shaper::ResidualShapingStrategy;
using vantrel::control::shaper::ResidualSwitchLimits;
using vantrel::control::shaper::ShaperWindowRequest;
using vantrel::control::shaper::TaskSpaceWindowRequest;
using vantrel::control::shaper::backend::NativeShaper;
using vantrel::control::shaper::backend::ProcessTrajectoryRequest;
using vantrel::control::shaper::backend::RowMajorMatrix;
using vantrel::control::window::ShapedTrajectoryWindow;
using vantrel::control::window::TrajectoryWindowHandle;
using vantrel::native::ErrorCode;
using vantrel::native::ShapedTrajectory;

// Every window the handle makes, in order, stacked into one trajectory.
ShapedTrajectory Drain(TrajectoryWindowHandle& handle) {
  std::vector<ShapedTrajectoryWindow> windows;
  // Called with no limit; the loop pops only what this call produced, and the HasNext check
  // afterwards fails the test if any window was left unshaped.
  handle.FillAvailable(std::nullopt);
  while (auto window = handle.PopWindow()) {
    windows.push_back(std::move(*window));
  }
  EXPECT_FALSE(handle.HasNext());
  // Row counts are summed first so the output matrices are sized once; the column count comes from
  // the first window, and with no windows the result is an empty 0 by 0 trajectory.
  Eigen::Index rows = 0;
  for (const auto& window : windows) {
    rows += window.positions.rows();
  }
  const Eigen::Index cols = windows.empty() ? 0 : windows.front().positions.cols();
  ShapedTrajectory out{RowMajorMatrix(rows, cols), RowMajorMatrix(rows, cols),
                       RowMajorMatrix(rows, cols), Eigen::VectorXd(rows)};
  Eigen::Index row = 0;
  for (const auto& window : windows) {
    const Eigen::Index n = window.positions.rows();
    // Each window must start at the number of rows already stacked, e.g. windows of 25 and 25 rows
    // start at 0 and 25; a gap or overlap fails here.
    EXPECT_EQ(window.start_index, static_cast<std::uint64_t>(row));
    out.positions.middleRows(row, n) = window.positions;
    out.velocities.middleRows(row, n) = window.velocities;
    out.accelerations.middleRows(row, n) = window.accelerations;
    out.time.segment(row, n) = window.time;
    row += n;
  }
  return out;
}

// One parameter set: the impulse policy and modal strategy given to both paths, whether the
// residual shaping strategy is kept (aligned_tail) or cleared to nullopt, and the window length in
// seconds.
struct WindowingCase {
  const char* name;
  SharedImpulsePolicy policy;
  ModalInferenceStrategy strategy;
  bool aligned_tail;
  double window_s;
};

class WindowedEqualsWhole : public ::testing::TestWithParam<WindowingCase> {};

// The windowing service shapes window by window through the shaper's runtime;
// the whole command through ProcessTrajectory must come out the same.
TEST_P(WindowedEqualsWhole, ForEveryWindowLength) {
  const WindowingCase& c = GetParam();
  const RowMajorMatrix command = Ur5Move(0.8, 0.4);
  NativeShaper whole(Ur5Configuration(c.policy));
  ProcessTrajectoryRequest request;
  request.command = command;
  request.modal_inference_strategy = c.strategy;
  request.vibration_shaping_weight = 0.8;
  // The windowed request copies whatever this leaves in residual_shaping_strategy, so both paths
  // shape with the same tail setting.
  if (!c.aligned_tail) {
    request.residual_shaping_strategy = std::nullopt;
  }
  const ShapedTrajectory reference = whole.ProcessTrajectory(request);

  // A second shaper of the same configuration, so that its shaped_samples count, compared at the
  // end, holds only the windowed run.
  NativeShaper windowed(Ur5Configuration(c.policy));
  ShaperWindowRequest window_request;
  window_request.command = command;
  window_request.modal_inference_strategy = c.strategy;
  window_request.vibration_shaping_weight = 0.8;
  window_request.residual_shaping_strategy = request.residual_shaping_strategy;
  window_request.window_s = c.window_s;
  const std::unique_ptr<TrajectoryWindowHandle> handle = windowed.CreateWindowedBuffer(window_request);
  const ShapedTrajectory shaped = Drain(*handle);
  // The bound loosens with each derivative: 1e-12 on positions, 1e-9 on velocities, 1e-6 on
  // accelerations; the time vector must match exactly.
  ASSERT_EQ(shaped.positions.rows(), reference.positions.rows());
  EXPECT_LE((shaped.positions - reference.positions).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LE((shaped.velocities - reference.velocities).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LE((shaped.accelerations - reference.accelerations).cwiseAbs().maxCoeff(), 1e-6);
  EXPECT_EQ(shaped.time, reference.time);
  EXPECT_EQ(windowed.ShapingDiagnostics().shaped_samples, whole.ShapingDiagnostics().shaped_samples);
}

// Window lengths of 0.1 s, an odd 0.037 s and 10.0 s (one window for the whole command), across
// the three impulse policies, both modal strategies and both tail settings.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowedEqualsWhole,
    ::testing::Values(
        WindowingCase{"per_axis_fixed", SharedImpulsePolicy::PER_AXIS, ModalInferenceStrategy::FIXED,
                      false, 0.1},
        WindowingCase{"per_axis_adaptive_odd_windows", SharedImpulsePolicy::PER_AXIS,
                      ModalInferenceStrategy::ADAPTIVE, false, 0.037},
        WindowingCase{"axis0_adaptive_one_window", SharedImpulsePolicy::AXIS0,
                      ModalInferenceStrategy::ADAPTIVE, false, 10.0},
        WindowingCase{"combined_fixed_aligned", SharedImpulsePolicy::COMBINE_ALL_MODES,
                      ModalInferenceStrategy::FIXED, true, 0.1},
        WindowingCase{"axis0_adaptive_aligned", SharedImpulsePolicy::AXIS0,
                      ModalInferenceStrategy::ADAPTIVE, true, 0.05}),
    [](const auto& info) { return std::string(info.param.name); });

// The handle is made and prefilled inside a scope whose shaper is then destroyed; the windows it
// still has to shape afterwards must match those of a fresh shaper, and after Close it yields no
// window.
TEST(WindowHandles, KeepTheRuntimeAfterTheShaperIsGone) {
  const RowMajorMatrix command = Ur5Move(0.4, 0.2);
  ShaperWindowRequest request;
  request.command = command;
  request.residual_shaping_strategy = std::nullopt;
  request.window_s = 0.06;
  request.prefill_windows = 2;
  std::unique_ptr<TrajectoryWindowHandle> handle;
  {
    NativeShaper shaper(Ur5Configuration());
    handle = shaper.CreateWindowedBuffer(request);
    // Prefill shapes the number of windows asked for in prefill_windows, here 2.
    EXPECT_EQ(handle->Prefill(), 2U);
  }
  NativeShaper reference(Ur5Configuration());
  const ShapedTrajectory expected =
      Drain(*reference.CreateWindowedBuffer(request));
  // The two prefilled windows stay queued until popped, so Drain returns the whole trajectory from
  // start_index 0.
  const ShapedTrajectory shaped = Drain(*handle);
  EXPECT_EQ(shaped.positions, expected.positions);
  handle->Close();
  EXPECT_FALSE(handle->PopWindow().has_value());
}

// One thread shapes windows while another pops them: every window arrives
// once, in order, and nothing else is touched at the same time.
TEST(WindowHandles, OneHandleDrivenFromTwoThreads) {
  NativeShaper shaper(Ur5Configuration(SharedImpulsePolicy::AXIS0));
  ShaperWindowRequest request;
  request.command = Ur5Move(0.6, 0.2);
  request.residual_shaping_strategy = std::nullopt;
  request.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
  request.window_s = 0.02;
  // The reference comes from a separate shaper of the same configuration, drained on this thread
  // alone.
  const ShapedTrajectory expected = Drain(*NativeShaper(Ur5Configuration(SharedImpulsePolicy::AXIS0))
                                               .CreateWindowedBuffer(request));
  const std::unique_ptr<TrajectoryWindowHandle> handle = shaper.CreateWindowedBuffer(request);
  // Set by the producer after its last fill, so the consumer can tell an empty queue that is
  // finished from one still being filled.
  std::atomic<bool> filled{false};
  std::thread producer([&] {
    // Each call is given a limit of 1, and the loop ends when a call returns 0; between fills the
    // shaper's InferFittedModes is called to use the shaper while its handle is busy.
    while (handle->FillAvailable(1) > 0) {
      // The shaper itself stays usable meanwhile.
      shaper.InferFittedModes({request.command.row(0).transpose(), std::nullopt});
    }
    filled = true;
  });
  std::vector<ShapedTrajectoryWindow> popped;
  // filled is read before HasNext: once it reads true every fill has returned, so a false HasNext
  // then means no window is still to come.
  while (!filled.load() || handle->HasNext()) {
    if (auto window = handle->PopWindow()) {
      popped.push_back(std::move(*window));
    }
  }
  producer.join();
  Eigen::Index row = 0;
  for (const auto& window : popped) {
    // ASSERT stops at the first misplaced window, since every later row comparison would be
    // offset.
    ASSERT_EQ(window.start_index, static_cast<std::uint64_t>(row));
    EXPECT_EQ(window.positions, expected.positions.middleRows(row, window.positions.rows()));
    row += window.positions.rows();
  }
  EXPECT_EQ(row, expected.positions.rows());
}

TEST(WindowedBuffers, QualificationMeasuresEveryWindow) {
  NativeShaper shaper(Ur5Configuration());
  ShaperWindowRequest request;
  request.command = Ur5Move(0.4, 0.2);
  request.residual_shaping_strategy = std::nullopt;
  request.window_s = 0.1;
  // Every window ready before the first plays and no bound on the compute
  // fractions: each length passes on any machine, however slow.
  request.prefill_windows = 1000;
  // The second argument is the bound on the compute fractions; 1e9 lets every window length pass.
  const auto result = shaper.QualifyWindowedBuffer(request, 1e9);
  EXPECT_TRUE(result.passed);
  EXPECT_EQ(result.window_s, 0.1);
  EXPECT_GE(result.measured_windows, 6U);
  EXPECT_EQ(result.underruns, 0U);
  // With both candidates passing under the loose bound, the expected choice is 0.05.
  const auto selected = shaper.SelectQualifiedWindow(request, {0.05, 0.2}, 1e9);
  EXPECT_EQ(selected.window_s, 0.05);
  // An empty candidate list is refused with InvalidArgument before anything is measured.
  ExpectError([&] { shaper.SelectQualifiedWindow(request, {}, 0.5); }, ErrorCode::InvalidArgument,
              "window_candidates_s must contain at least one value.");
}

// The windowed entries refuse a command as a whole command is refused, in
// the same words but for the row count: they take a command without rows.
TEST(WindowedBuffers, RefuseTheCommandsAWholeCommandRefusesButAnEmptyOne) {
  NativeShaper shaper(Ur5Configuration());
  // received is the tail of the expected message, giving the command's shape as [rows, columns] or
  // the first non-finite entry as [row, column].
  const struct {
    const char* name;
    RowMajorMatrix command;
    const char* received;
  } cases[] = {
      {"no_rows_of_five_columns", RowMajorMatrix(0, 5), "shape [0, 5] for num_joints 6"},
      {"five_columns", Ur5Move(0.4, 0.2).leftCols(5), "shape [150, 5] for num_joints 6"},
      {"nan", [] {
         RowMajorMatrix command = Ur5Move(0.4, 0.2);
         command(4, 2) = std::nan("");
         return command;
       }(),
       "nan at command[4, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShaperWindowRequest request;
    request.command = c.command;
    request.residual_shaping_strategy = std::nullopt;
    request.window_s = 0.1;
    const std::string message =
        std::string("command must be finite and shaped [N, num_joints]; received ") + c.received;
    // The same message is expected from all three windowed entry points for each case.
    ExpectError([&] { shaper.CreateWindowedBuffer(request); }, ErrorCode::InvalidArgument, message, "command");
    ExpectError([&] { shaper.QualifyWindowedBuffer(request, 1e9); }, ErrorCode::InvalidArgument, message,
                "command");
    ExpectError([&] { shaper.SelectQualifiedWindow(request, {0.1}, 1e9); }, ErrorCode::InvalidArgument,
                message, "command");
  }
  // None of the refused calls shaped a sample.
  EXPECT_EQ(shaper.ShapingDiagnostics().shaped_samples, 0);
}

// A command without rows is a buffer without windows, whatever else the
// request holds (its optional inputs have no sample to match), and a
// qualification that measures no window and passes.
TEST(WindowedBuffers, AnEmptyCommandIsABufferWithoutWindows) {
  NativeShaper shaper(Ur5Configuration());
  for (const bool aligned_tail : {false, true}) {
    SCOPED_TRACE(aligned_tail ? "aligned tail" : "plain");
    ShaperWindowRequest request;
    request.command = RowMajorMatrix(0, 6);
    // command_dot of 3 by 2 and a time vector of 5 entries match no 0-row command; with no rows
    // they are expected to be accepted anyway.
    request.command_dot = RowMajorMatrix::Ones(3, 2);
    request.time_vector = Eigen::VectorXd::Zero(5);
    if (!aligned_tail) {
      request.residual_shaping_strategy = std::nullopt;
    }
    request.window_s = 0.1;
    const std::unique_ptr<TrajectoryWindowHandle> handle = shaper.CreateWindowedBuffer(request);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->FillAvailable(std::nullopt), 0U);
    EXPECT_FALSE(handle->PopWindow().has_value());
    EXPECT_FALSE(handle->FinalizeTail().has_value());
    EXPECT_FALSE(handle->HasNext());
    // The candidate list holds -1.0 and the bound is 0.5, yet with no rows both results pass with
    // no window measured.
    for (const auto& result : {shaper.QualifyWindowedBuffer(request, 0.5),
                               shaper.SelectQualifiedWindow(request, {0.05, -1.0}, 0.5)}) {
      EXPECT_TRUE(result.passed);
      EXPECT_EQ(result.measured_windows, 0U);
    }
  }
  EXPECT_EQ(shaper.ShapingDiagnostics().shaped_samples, 0);
}

TEST(WindowedBuffers, SwitchDiagnosticsFollowTheLatestPlanning) {
  NativeShaper shaper(Ur5Configuration(SharedImpulsePolicy::COMBINE_ALL_MODES));
  ProcessTrajectoryRequest request;
  request.command = Ur5Move(0.8, 0.4);
  request.residual_transition_margin_s = 0.1;
  // A transition margin with default switch limits makes ProcessTrajectory record switch
  // diagnostics, expected to show at least one attempt.
  request.residual_switch_limits = ResidualSwitchLimits{};
  shaper.ProcessTrajectory(request);
  const auto planned = shaper.LastResidualSwitchDiagnostics();
  ASSERT_TRUE(planned.has_value());
  EXPECT_GE(planned->attempts, 1U);

  // A new windowed buffer empties the service's record until its windows report.
  ShaperWindowRequest window_request;
  window_request.command = request.command;
  window_request.residual_transition_margin_s = 0.1;
  window_request.residual_switch_limits = ResidualSwitchLimits{};
  window_request.window_s = 0.1;
  const auto handle = shaper.CreateWindowedBuffer(window_request);
  // Creating the buffer clears the record; filling its windows writes a new one.
  EXPECT_FALSE(shaper.LastResidualSwitchDiagnostics().has_value());
  handle->FillAvailable(std::nullopt);
  EXPECT_TRUE(shaper.LastResidualSwitchDiagnostics().has_value());
  shaper.ProcessTrajectory(request);
  // Processing the same request again gives the attempt count of the first planning.
  EXPECT_EQ(shaper.LastResidualSwitchDiagnostics()->attempts, planned->attempts);
}

TEST(WindowedBuffers, TaskSpaceWindowsCutTheProcessedTrajectory) {
  NativeShaper shaper(Ur5Configuration(SharedImpulsePolicy::AXIS0));
  const Eigen::VectorXd seed = Ur5Move().row(0).transpose();
  const Eigen::VectorXd start = shaper.ComputeForwardKinematics(seed);
  TaskSpaceWindowRequest request;
  request.command.resize(100, 3);
  for (Eigen::Index k = 0; k < 100; ++k) {
    // A smoothstep ramp s^2 (3 - 2 s) with s = min(1, k / 70): e.g. k = 35 gives s = 0.5 and a
    // factor of 0.5, and rows 70 to 99 hold the end offset.
    const double s = std::min(1.0, k / 70.0);
    request.command.row(k) =
        start.transpose() + s * s * (3.0 - 2.0 * s) * Eigen::RowVector3d(0.06, -0.04, 0.05);
  }
  request.initial_joint_angles = seed;
  const auto whole = shaper.ProcessTaskSpaceTrajectory(request);
  // The window settings are added after the whole processing, so both paths see the same command
  // and seed.
  request.window_s = 0.1;
  request.prefill_windows = 2;
  const auto handle = shaper.CreateTaskSpaceWindowedBuffer(request);
  handle->FillAvailable(std::nullopt);
  Eigen::Index row = 0;
  while (auto window = handle->PopWindow()) {
    const Eigen::Index n = window->trajectory.joint_positions.rows();
    EXPECT_EQ(window->start_index, static_cast<std::uint64_t>(row));
    // Window rows must equal the whole trajectory's rows exactly, with no tolerance.
    EXPECT_EQ(window->trajectory.joint_positions, whole.joint_positions.middleRows(row, n));
    EXPECT_EQ(window->trajectory.positions, whole.positions.middleRows(row, n));
    row += n;
  }
  EXPECT_EQ(row, whole.joint_positions.rows());
}

}  // namespace
