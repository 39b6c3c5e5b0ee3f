// Aligned-tail mode with residual-switch limits: the buffer plans a switch
// from the raw command onto the advanced shaped branch and splices it in, or
// falls back to the raw command when the planner fails or the solve ends
// after the switch should have started.
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/control/shaper/residual_alignment.hpp"
#include "vantrel/control/shaper/windowing_service.hpp"
#include "vantrel/util/timing/resampling.hpp"
#include "window_runtime_fakes.hpp"

namespace {

using namespace vantrel::control::shaper;
using vantrel::control::window::ShapedTrajectoryWindow;
using vantrel::util::timing::SampleAlignedFirstDifference;
using window_test::Matrix;
using window_test::RestToRestMove;
using window_test::SessionRuntime;

Matrix Modes() {
  Matrix modes(1, 2);
  modes << 30.0, 0.08;
  return modes;
}

// A two-joint stop with the service that windows it.
class SwitchScenario {
 public:
  SwitchScenario(Eigen::Index move_samples, Eigen::Index hold_samples, double sample_time_s)
      : sample_time_s_(sample_time_s),
        command_(RestToRestMove(move_samples, hold_samples, 2)),
        runtime_(2, sample_time_s, Modes()),
        service_(runtime_, nullptr) {
    request_.command = command_;
    request_.window_s = 0.04;
    request_.residual_switch_limits = ResidualSwitchLimits{};
  }

  // Where the weight profile reaches full weight, for the stop alone.
  std::uint64_t TargetIndex() const {
    const Matrix velocity = SampleAlignedFirstDifference(command_, sample_time_s_);
    const Matrix acceleration = SampleAlignedFirstDifference(velocity, sample_time_s_);
    const ResidualAlignmentOrchestrator orchestrator(sample_time_s_, 2, 2,
                                                     ResidualPathScope::ALL_JOINTS, false);
    return orchestrator.DetectTarget(velocity, acceleration, 0.0, request_.residual_switch_limits, true)
        ->target_index;
  }

  // The raw command over the plan's rows: the command, then its endpoint held
  // still for as long as the shaped tail runs on.
  Matrix HeldRawPositions() const {
    const Eigen::Index rows = runtime_.WholeReference(command_).positions.rows();
    Matrix held(rows, 2);
    held.topRows(command_.rows()) = command_;
    held.bottomRows(rows - command_.rows()).rowwise() = command_.row(command_.rows() - 1);
    return held;
  }

  void Run() {
    auto buffer = service_.CreateWindowedBuffer(request_);
    buffer->FillAvailable(std::nullopt);
    windows_.clear();
    while (auto window = buffer->PopWindow()) {
      windows_.push_back(std::move(*window));
    }
    EXPECT_FALSE(buffer->HasNext());
    Eigen::Index rows = 0;
    for (const auto& window : windows_) {
      rows += window.positions.rows();
    }
    positions_.resize(rows, 2);
    velocities_.resize(rows, 2);
    Eigen::Index at = 0;
    for (const auto& window : windows_) {
      positions_.middleRows(at, window.positions.rows()) = window.positions;
      velocities_.middleRows(at, window.positions.rows()) = window.velocities;
      at += window.positions.rows();
    }
    diagnostics_ = service_.LastResidualSwitchDiagnostics();
  }

  double sample_time_s_;
  Matrix command_;
  SessionRuntime runtime_;
  WindowingService service_;
  ShaperWindowRequest request_;
  std::vector<ShapedTrajectoryWindow> windows_;
  Matrix positions_;
  Matrix velocities_;
  std::optional<ResidualSwitchSearchDiagnostics> diagnostics_;
};

// Whether the solve came in time depends on the machine, so each scenario
// checks the output against what its diagnostics report; the scenarios are
// built so that each branch is by far the likelier one.
void ExpectOutputMatchesTiming(const SwitchScenario& s) {
  ASSERT_TRUE(s.diagnostics_.has_value());
  const ResidualSwitchSearchDiagnostics& d = *s.diagnostics_;
  ASSERT_TRUE(d.window_timing_qualified && d.window_solve_time_s && d.window_deadline_s &&
              d.window_deadline_margin_s);
  EXPECT_EQ(*d.window_deadline_margin_s, *d.window_deadline_s - *d.window_solve_time_s);
  EXPECT_EQ(*d.window_timing_qualified, *d.window_solve_time_s <= *d.window_deadline_s);
  // The first window is charged with everything, the solve included.
  EXPECT_GE(s.windows_.front().compute_time_s, *d.window_solve_time_s);
  for (std::size_t i = 1; i < s.windows_.size(); ++i) {
    EXPECT_EQ(s.windows_[i].compute_time_s, 0.0);
  }
  const Matrix raw = s.HeldRawPositions();
  if (*d.window_timing_qualified) {
    ASSERT_TRUE(d.selected_candidate.has_value());
    const auto start = static_cast<Eigen::Index>(d.selected_candidate->switch_start_index);
    EXPECT_DOUBLE_EQ(*d.window_deadline_s, s.sample_time_s_ * static_cast<double>(start));
    // Raw up to the switch, then the switch and the advanced shaped branch,
    // which ends before the held raw rows do.
    EXPECT_LT(s.positions_.rows(), raw.rows());
    EXPECT_EQ(s.positions_.topRows(start), raw.topRows(start));
    EXPECT_NE(s.positions_.row(start + 1), raw.row(start + 1));
    EXPECT_TRUE(s.positions_.bottomRows(1).isApprox(raw.bottomRows(1), 1e-6));
  } else {
    EXPECT_FALSE(d.selected_candidate.has_value());
    ASSERT_FALSE(d.fallback_reasons.empty());
    EXPECT_TRUE(std::regex_match(
        d.fallback_reasons.back(),
        std::regex(R"(the selected candidate missed its switch-start emission deadline )"
                   R"(\(solve_time_s=\d+\.\d{6}, deadline_s=\d+\.\d{6}\))")))
        << d.fallback_reasons.back();
    // The whole raw command: its end is commanded too.
    EXPECT_EQ(s.positions_, raw);
  }
}

TEST(SwitchWindowsTest, AGenerousDeadlineSplicesThePlannedSwitch) {
  // The switch starts about 19 samples (76 ms) in; the solve takes a few ms.
  SwitchScenario s(150, 30, 0.004);
  s.request_.residual_transition_margin_s = 0.05;
  s.Run();
  ExpectOutputMatchesTiming(s);
  // Windows of floor(0.9 * 10) samples.
  EXPECT_EQ(s.windows_[0].stop_index, 9U);
}

TEST(SwitchWindowsTest, ASwitchDueAtOnceMissesItsDeadline) {
  // Command-space candidates with the transition 20 samples in: the switch
  // the search selects starts on the command's first sample, due before any
  // solve can end, so it misses on any machine, however fast. (A switch one
  // sample in would be due after 0.5 ms at 2 kHz: a fast enough machine
  // meets that.)
  SwitchScenario s(150, 60, 0.004);
  s.request_.residual_switch_limits->modal_config.reset();
  s.request_.residual_transition_margin_s = (static_cast<double>(s.TargetIndex()) - 20.0) * 0.004;
  s.Run();
  ASSERT_TRUE(s.diagnostics_ && s.diagnostics_->window_deadline_s &&
              s.diagnostics_->window_timing_qualified);
  EXPECT_EQ(*s.diagnostics_->window_deadline_s, 0.0);
  EXPECT_FALSE(*s.diagnostics_->window_timing_qualified);
  ExpectOutputMatchesTiming(s);
}

// Requests no switch can be planned for, refused before any candidate is
// solved, each with the reason that names what leaves no room: one reason,
// and the whole raw command, not only the part the shaped branch would have
// covered.
struct UnplannableCase {
  const char* name;
  double transition_margin_s;
  std::optional<double> max_search_s;
  const char* reason;
};

class UnplannableSwitchTest : public ::testing::TestWithParam<UnplannableCase> {};

TEST_P(UnplannableSwitchTest, FallsBackToTheWholeRawCommandAndSaysWhy) {
  SwitchScenario s(150, 30, 0.004);
  s.request_.residual_transition_margin_s = GetParam().transition_margin_s;
  s.request_.residual_switch_limits->max_search_s = GetParam().max_search_s;
  s.Run();
  ASSERT_TRUE(s.diagnostics_.has_value());
  EXPECT_EQ(s.diagnostics_->fallback_reasons, std::vector<std::string>{GetParam().reason});
  EXPECT_EQ(s.diagnostics_->attempts, 0U);
  EXPECT_FALSE(s.diagnostics_->window_timing_qualified.has_value());
  EXPECT_EQ(s.positions_, s.HeldRawPositions());
  EXPECT_GE(s.windows_.front().compute_time_s, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UnplannableSwitchTest,
    ::testing::Values(
        UnplannableCase{"NoMargin", 0.0, std::nullopt,
                        "the transition margin leaves no sample to start a switch on before the "
                        "alignment target"},
        UnplannableCase{"SearchHorizonShorterThanTheMargin", 0.1, 0.05,
                        "max_search_s lets the switch start at most 0.052 s before the alignment "
                        "target, later than the transition start 0.1 s before it, so no sample is "
                        "left to start it on"},
        // Two samples of search before the target: a switch spans at least four.
        UnplannableCase{"SearchHorizonShorterThanASwitch", 0.004, 0.008,
                        "max_search_s leaves the switch 3 samples up to the alignment target, "
                        "fewer than the 4 the shortest switch spans"}),
    [](const ::testing::TestParamInfo<UnplannableCase>& info) { return info.param.name; });

// Every candidate fails (the modal-aware solve needs more command history
// than a switch one sample in has): the search's own diagnostics are kept.
TEST(SwitchWindowsTest, AnExhaustedSearchKeepsItsDiagnosticsAndFallsBack) {
  SwitchScenario s(1200, 240, 0.0005);
  s.request_.residual_transition_margin_s = (static_cast<double>(s.TargetIndex()) - 1.5) * 0.0005;
  s.Run();
  ASSERT_TRUE(s.diagnostics_.has_value());
  EXPECT_GT(s.diagnostics_->attempts, 0U);
  // The planner's record of its search, then what it came to.
  const std::vector<std::string>& reasons = s.diagnostics_->fallback_reasons;
  ASSERT_GE(reasons.size(), 2U);
  EXPECT_EQ(reasons[reasons.size() - 2].rfind("planner_search_exhausted", 0), 0U);
  EXPECT_TRUE(std::regex_match(
      reasons.back(),
      std::regex(R"(no switch within the limits was found (among the \d+ switch durations the )"
                 R"(search tried \(\d+ to \d+ samples\)|in the one switch duration the search )"
                 R"(tried \(\d+ samples\)).*)")))
      << reasons.back();
  EXPECT_FALSE(s.diagnostics_->selected_candidate.has_value());
  EXPECT_FALSE(s.diagnostics_->window_timing_qualified.has_value());
  EXPECT_EQ(s.positions_, s.HeldRawPositions());
}

}  // namespace
