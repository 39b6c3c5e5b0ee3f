#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "residual_test_support.hpp"
#include "vantrel/control/shaper/residual_switch_planner.hpp"

namespace {

using residual_test::ExpectInvalidArgument;
using residual_test::ExpectMovedFrom;
using vantrel::control::shaper::ResidualSwitchCandidateSource;
using vantrel::control::shaper::ResidualSwitchModalConfig;
using vantrel::control::shaper::ResidualSwitchPlanner;
using vantrel::control::shaper::ResidualSwitchRequest;
using vantrel::control::shaper::ResidualSwitchSearchPolicy;
using vantrel::util::timing::JointStateBox;
using vantrel::util::timing::JointStateLimits;
using vantrel::util::timing::JointTrajectory;
using vantrel::util::timing::RowMajorMatrix;

constexpr double kDt = 0.01;
constexpr std::uint64_t kRawRows = 40;
constexpr double kLagS = 0.05;
const Eigen::Vector2d kSpeed(0.5, -0.3);

// Two joints gliding at constant speed; the shaped branch is the same glide
// kLagS later and runs on past the raw command, so with advance kLagS the
// aligned branch is the raw command itself and every switch is easy.
JointTrajectory Glide(std::uint64_t rows, double delay_s) {
  RowMajorMatrix positions(rows, 2);
  for (std::uint64_t k = 0; k < rows; ++k) {
    positions.row(k) = (kDt * static_cast<double>(k) - delay_s) * kSpeed.transpose();
  }
  return JointTrajectory(positions, std::nullopt, std::nullopt, std::nullopt, kDt);
}

ResidualSwitchRequest GlideRequest() {
  return ResidualSwitchRequest{
      .raw_trajectory = Glide(kRawRows, 0.0),
      .shaped_trajectory = Glide(kRawRows + 20, kLagS),
      .attach_index = 30,
      .latest_start_index = 25,
      .earliest_start_index = 11,
      .advance_s = kLagS,
      .shaping_weight = 1.0,
      .search_resolution_samples = 2,
      .max_qp_attempts = 10,
  };
}

// A velocity box the glide itself leaves: every command-space solve is
// infeasible, whatever its duration.
JointStateLimits TooSlow() {
  return JointStateLimits(std::nullopt,
                          JointStateBox(Eigen::Vector2d::Constant(-0.1), Eigen::Vector2d::Constant(0.1)));
}

std::string RuntimeErrorOf(ResidualSwitchPlanner& planner, const ResidualSwitchRequest& request) {
  try {
    planner.Plan(request);
  } catch (const vantrel::native::Error& error) {
    ADD_FAILURE() << "unexpected error of the family: " << error.what();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected the search to fail";
  return "";
}

TEST(ResidualSwitchPlannerTest, ConstructorRejectsSampleTimes) {
  for (double sample_time_s : {0.0, -0.004, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
    ExpectInvalidArgument([&] { ResidualSwitchPlanner planner(sample_time_s); },
                          "sample_time_s must be finite and positive", "sample_time_s");
  }
}

struct InvalidRequestCase {
  std::string name;
  void (*change)(ResidualSwitchRequest&);
  std::string message;
};

class ResidualSwitchRequestValidationTest : public ::testing::TestWithParam<InvalidRequestCase> {};

TEST_P(ResidualSwitchRequestValidationTest, RejectsBeforeSearching) {
  ResidualSwitchRequest request = GlideRequest();
  GetParam().change(request);
  ResidualSwitchPlanner planner(kDt);
  ExpectInvalidArgument([&] { planner.Plan(request); }, GetParam().message);
  EXPECT_FALSE(planner.latest_diagnostics().has_value());
}

const std::string kIndexes = "residual switch search indexes are invalid";
INSTANTIATE_TEST_SUITE_P(
    Cases, ResidualSwitchRequestValidationTest,
    ::testing::Values(
        InvalidRequestCase{"JointCount",
                           [](ResidualSwitchRequest& r) {
                             r.shaped_trajectory = JointTrajectory(RowMajorMatrix::Zero(5, 3), std::nullopt,
                                                                   std::nullopt, std::nullopt, kDt);
                             r.attach_index = kRawRows;  // the joint count is checked first
                           },
                           "raw and shaped trajectories must have the same joint count"},
        InvalidRequestCase{"AttachPastEnd", [](ResidualSwitchRequest& r) { r.attach_index = kRawRows; }, kIndexes},
        InvalidRequestCase{"LatestAtAttach", [](ResidualSwitchRequest& r) { r.latest_start_index = 30; }, kIndexes},
        InvalidRequestCase{"LatestBeforeEarliest", [](ResidualSwitchRequest& r) { r.earliest_start_index = 26; },
                           kIndexes},
        InvalidRequestCase{"NegativeAdvance", [](ResidualSwitchRequest& r) { r.advance_s = -1e-3; },
                           "advance_s must be finite and nonnegative"},
        InvalidRequestCase{"NanAdvance",
                           [](ResidualSwitchRequest& r) { r.advance_s = std::numeric_limits<double>::quiet_NaN(); },
                           "advance_s must be finite and nonnegative"},
        InvalidRequestCase{"Weight", [](ResidualSwitchRequest& r) { r.shaping_weight = 1.5; },
                           "vibration_shaping_weight must be in [0.0, 1.0]"},
        InvalidRequestCase{"Resolution", [](ResidualSwitchRequest& r) { r.search_resolution_samples = 0; },
                           "search resolution and attempt budget must be positive"},
        InvalidRequestCase{"Budget", [](ResidualSwitchRequest& r) { r.max_qp_attempts = 0; },
                           "search resolution and attempt budget must be positive"},
        // Every output here is far longer than the raw duration of 0.01 s: a
        // 0.0 bound refuses each switch, a bound that is not a number must
        // not let them all pass, and a negative bound is refused as
        // ResidualSwitchLimits refuses it.
        InvalidRequestCase{"NanExtraDurationBound",
                           [](ResidualSwitchRequest& r) {
                             r.raw_command_duration_s = 0.01;
                             r.max_extra_duration_fraction = std::numeric_limits<double>::quiet_NaN();
                           },
                           "max_extra_duration_fraction must be finite and nonnegative"},
        InvalidRequestCase{"InfiniteExtraDurationBound",
                           [](ResidualSwitchRequest& r) {
                             r.raw_command_duration_s = 0.01;
                             r.max_extra_duration_fraction = std::numeric_limits<double>::infinity();
                           },
                           "max_extra_duration_fraction must be finite and nonnegative"},
        InvalidRequestCase{"NegativeExtraDurationBound",
                           [](ResidualSwitchRequest& r) {
                             r.raw_command_duration_s = 0.01;
                             r.max_extra_duration_fraction = -1.0;
                           },
                           "max_extra_duration_fraction must be finite and nonnegative"},
        InvalidRequestCase{"InfiniteRawDuration",
                           [](ResidualSwitchRequest& r) {
                             r.raw_command_duration_s = std::numeric_limits<double>::infinity();
                             r.max_extra_duration_fraction = 0.0;
                           },
                           "raw_command_duration_s must be finite"},
        InvalidRequestCase{"NanRawDuration",
                           [](ResidualSwitchRequest& r) {
                             r.raw_command_duration_s = std::numeric_limits<double>::quiet_NaN();
                           },
                           "raw_command_duration_s must be finite"},
        InvalidRequestCase{"PolicyOutsideTheEnumeration",
                           [](ResidualSwitchRequest& r) {
                             r.search_policy = static_cast<ResidualSwitchSearchPolicy>(7);
                           },
                           "search_policy must be FIRST_FEASIBLE, SHORTEST_FEASIBLE or RESIDUAL_OPTIMAL"}),
    [](const ::testing::TestParamInfo<InvalidRequestCase>& info) { return info.param.name; });

TEST(ResidualSwitchPlannerTest, SearchThatCannotStart) {
  ResidualSwitchPlanner planner(kDt);
  ResidualSwitchRequest request = GlideRequest();
  request.latest_start_index = 29;
  request.earliest_start_index = 29;  // durations 4 and up, but at most 2 fit
  EXPECT_EQ(RuntimeErrorOf(planner, request), "the constrained switch search range is empty");
  request = GlideRequest();
  request.advance_s = 0.5;  // the shaped branch ends before the aligned attach time
  EXPECT_EQ(RuntimeErrorOf(planner, request), "the aligned shaped branch was not ready");
  EXPECT_FALSE(planner.latest_diagnostics().has_value());
}

// The aligned attach time may pass the end of the shaped branch by rounding
// (1e-12 s), not by more.
TEST(ResidualSwitchPlannerTest, AttachReadinessTolerance) {
  ResidualSwitchPlanner planner(kDt);
  ResidualSwitchRequest request = GlideRequest();
  const double shaped_end_s = request.shaped_trajectory.time(request.shaped_trajectory.time.size() - 1);
  const double attach_time_s = request.raw_trajectory.time(30);
  request.advance_s = (shaped_end_s + 1e-13) - attach_time_s;
  EXPECT_NO_THROW(planner.Plan(request));
  request.advance_s = (shaped_end_s + 1e-11) - attach_time_s;
  EXPECT_EQ(RuntimeErrorOf(planner, request), "the aligned shaped branch was not ready");
}

// At any start, epoch times included, the aligned attach time may pass the
// end of the shaped branch by the rounding of the instants involved (the raw
// attach instant, its sum with the advance, the shaped end: three halves of a
// unit in the last place, 3.6e-7 s at 1.7e9 s), not by more.
struct ReadinessCase {
  const char* name;
  double start_s;
  int ulps_past;          // the attach time: the shaped end, then this many doubles later
  double seconds_past;    // or this much later
  bool ready;
};

class AttachReadinessAtAnyStart : public ::testing::TestWithParam<ReadinessCase> {};

JointTrajectory GlideFrom(double start_s, std::uint64_t rows, double delay_s) {
  const JointTrajectory glide = Glide(rows, delay_s);
  Eigen::VectorXd time(static_cast<Eigen::Index>(rows));
  for (Eigen::Index k = 0; k < time.size(); ++k) time[k] = start_s + static_cast<double>(k) * kDt;
  return JointTrajectory(glide.positions, std::nullopt, std::nullopt, time);
}

TEST_P(AttachReadinessAtAnyStart, AllowsTheRoundingOfTheInstants) {
  const ReadinessCase& c = GetParam();
  ResidualSwitchPlanner planner(kDt);
  ResidualSwitchRequest request = GlideRequest();
  request.raw_trajectory = GlideFrom(c.start_s, kRawRows, 0.0);
  request.shaped_trajectory = GlideFrom(c.start_s, kRawRows + 20, kLagS);
  const double shaped_end_s = request.shaped_trajectory.time(request.shaped_trajectory.time.size() - 1);
  double attach_s = shaped_end_s + c.seconds_past;
  for (int k = 0; k < c.ulps_past; ++k) attach_s = std::nextafter(attach_s, 1e300);
  // Exact: the attach instant and the raw one lie within a factor of two.
  request.advance_s = attach_s - request.raw_trajectory.time(30);
  ASSERT_EQ(request.raw_trajectory.time(30) + request.advance_s, attach_s);
  if (c.ready) {
    EXPECT_NO_THROW(planner.Plan(request));
  } else {
    EXPECT_EQ(RuntimeErrorOf(planner, request), "the aligned shaped branch was not ready");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, AttachReadinessAtAnyStart,
    ::testing::Values(ReadinessCase{"OneUnitPastAtZero", 0.0, 1, 0.0, true},
                      ReadinessCase{"TenPicosecondsPastAtZero", 0.0, 0, 1e-11, false},
                      ReadinessCase{"OneUnitPastAtEightHours", 3e4, 1, 0.0, true},
                      ReadinessCase{"TenPicosecondsPastAtEightHours", 3e4, 0, 1e-11, false},
                      ReadinessCase{"OneUnitPastAtEpoch", 1.7e9, 1, 0.0, true},
                      ReadinessCase{"TwoUnitsPastAtEpoch", 1.7e9, 2, 0.0, false},
                      ReadinessCase{"OneMicrosecondPastAtEpoch", 1.7e9, 0, 1e-6, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResidualSwitchPlannerTest, FirstFeasibleReturnsAFeasibleSeed) {
  ResidualSwitchPlanner planner(kDt);
  ResidualSwitchRequest request = GlideRequest();
  request.initial_duration_samples = 10;
  const auto result = planner.Plan(request);
  EXPECT_EQ(result.diagnostics.attempts, 1u);
  EXPECT_EQ(result.diagnostics.seed_duration_samples, 10u);
  EXPECT_EQ(result.diagnostics.attempted_duration_samples, std::vector<std::uint64_t>{10});
  EXPECT_EQ(result.diagnostics.attempt_outcomes, std::vector<std::string>{"feasible"});
  EXPECT_EQ(result.solution.start_index, 21u);
  ASSERT_EQ(result.solution.trajectory.positions.rows(), 10);
  // The glide is its own best switch.
  EXPECT_LT((result.solution.trajectory.positions -
             request.raw_trajectory.positions.middleRows(21, 10)).cwiseAbs().maxCoeff(),
            1e-6);
  ASSERT_TRUE(result.diagnostics.selected_candidate.has_value());
  const auto& selected = *result.diagnostics.selected_candidate;
  EXPECT_EQ(selected.duration_samples, 10u);
  EXPECT_EQ(selected.source, ResidualSwitchCandidateSource::COMMAND_SPACE);
  EXPECT_EQ(selected.native_sample_count, 10u);
  EXPECT_FALSE(selected.normalized_terminal_residual_energy.has_value());
  EXPECT_FALSE(selected.qp_variable_count.has_value());
  EXPECT_FALSE(selected.planning_time_s.has_value());
  EXPECT_TRUE(selected.solve_time_s.has_value());
  EXPECT_TRUE(selected.solver_update_time_s.has_value());
  EXPECT_FALSE(selected.velocity_limit_margin_rad_s.has_value());  // no box
  ASSERT_TRUE(planner.latest_diagnostics().has_value());
  EXPECT_EQ(planner.latest_diagnostics()->attempts, 1u);
}

// Bisection below a feasible seed of 10 over [4, 9]: 6, then 4.
TEST(ResidualSwitchPlannerTest, ShortestFeasibleBisectsBelowTheSeed) {
  ResidualSwitchPlanner planner(kDt);
  ResidualSwitchRequest request = GlideRequest();
  request.latest_start_index = 27;  // shortest 4
  request.initial_duration_samples = 10;
  request.search_policy = ResidualSwitchSearchPolicy::SHORTEST_FEASIBLE;
  auto result = planner.Plan(request);
  EXPECT_EQ(result.diagnostics.attempted_duration_samples, (std::vector<std::uint64_t>{10, 6, 4}));
  EXPECT_EQ(result.diagnostics.selected_candidate->duration_samples, 4u);
  EXPECT_EQ(result.solution.start_index, 27u);
  // Candidates are listed by ascending duration.
  ASSERT_EQ(result.diagnostics.candidates.size(), 3u);
  EXPECT_EQ(result.diagnostics.candidates[0].duration_samples, 4u);
  EXPECT_EQ(result.diagnostics.candidates[2].duration_samples, 10u);

  // With a budget of two the bisection stops at the first feasible midpoint.
  request.max_qp_attempts = 2;
  result = planner.Plan(request);
  EXPECT_EQ(result.diagnostics.attempted_duration_samples, (std::vector<std::uint64_t>{10, 6}));
  EXPECT_EQ(result.solution.start_index, 25u);
}

// Among command-space candidates (no residual energy) the latest start wins.
TEST(ResidualSwitchPlannerTest, ResidualOptimalPrefersTheLatestStart) {
  ResidualSwitchPlanner planner(kDt);
  ResidualSwitchRequest request = GlideRequest();
  request.initial_duration_samples = 10;
  request.search_policy = ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL;
  const auto result = planner.Plan(request);
  const auto& tried = result.diagnostics.attempted_duration_samples;
  // Down to the shortest (6), then upward in steps of 2 while the budget lasts.
  EXPECT_EQ(tried, (std::vector<std::uint64_t>{10, 7, 6, 8, 12, 14, 16, 18, 20}));
  EXPECT_EQ(result.diagnostics.selected_candidate->duration_samples, 6u);
  EXPECT_EQ(result.solution.start_index, 25u);
}

// An infeasible seed of 6 gallops 8, 12, 20 (steps 2, 4, then 8 clamped to
// the longest) and is exhausted there. The glide starts faster than the box
// allows, which the search sees without solving: each candidate's reason
// names the joint and the switch's duration.
TEST(ResidualSwitchPlannerTest, InfeasibleSeedGallopsToTheLongest) {
  ResidualSwitchPlanner planner(kDt);
  ResidualSwitchRequest request = GlideRequest();
  request.state_limits = TooSlow();
  request.initial_duration_samples = 6;
  const std::string message = RuntimeErrorOf(planner, request);
  const auto& diagnostics = planner.latest_diagnostics();
  ASSERT_TRUE(diagnostics.has_value());
  EXPECT_EQ(diagnostics->attempted_duration_samples, (std::vector<std::uint64_t>{6, 8, 12, 20}));
  EXPECT_TRUE(diagnostics->candidates.empty());
  EXPECT_FALSE(diagnostics->selected_candidate.has_value());
  ASSERT_EQ(diagnostics->fallback_reasons.size(), 5u);
  EXPECT_EQ(diagnostics->attempt_outcomes.front(),
            "joint 0 cannot reach the attach state in 0.05 s within the velocity bound");
  EXPECT_EQ(diagnostics->fallback_reasons.front(), "command_space duration=6: " + diagnostics->attempt_outcomes.front());
  const std::string reason = diagnostics->attempt_outcomes.back();
  EXPECT_EQ(reason, "joint 0 cannot reach the attach state in 0.19 s within the velocity bound");
  EXPECT_EQ(diagnostics->fallback_reasons.back(), "planner_search_exhausted: " + reason);
  EXPECT_EQ(message, reason + "; attempts=4, seed_duration_samples=6");
  planner.Reset();
  EXPECT_FALSE(planner.latest_diagnostics().has_value());
}

// A command-space candidate whose QP has no solution although each bound
// alone leaves the attach state in reach: the switch must shift the glide by
// 0.42 mrad in 0.05 s, and a jerk of 100 rad/s^3 carries it 0.35 mrad at most
// (0.5 mrad when each sample's acceleration may take its own extreme). The
// solver's failure becomes the reason, cut at its first line.
TEST(ResidualSwitchPlannerTest, AFailedSolveGivesTheFirstLineOfItsError) {
  ResidualSwitchPlanner planner(kDt);
  ResidualSwitchRequest request = GlideRequest();
  request.advance_s = kLagS + 0.00042 / kSpeed[0];
  request.state_limits =
      JointStateLimits(std::nullopt, std::nullopt, std::nullopt,
                       JointStateBox(Eigen::Vector2d::Constant(-100.0), Eigen::Vector2d::Constant(100.0)));
  request.initial_duration_samples = 6;
  request.max_qp_attempts = 1;
  const std::string message = RuntimeErrorOf(planner, request);
  const std::string reason = planner.latest_diagnostics()->attempt_outcomes.front();
  EXPECT_EQ(reason.rfind("Trajectory optimization failed with status: ", 0), 0u) << reason;
  EXPECT_EQ(reason.find('\n'), std::string::npos);
  EXPECT_EQ(message, reason + "; attempts=1, seed_duration_samples=6");
}

TEST(ResidualSwitchPlannerTest, BudgetOfOneAndASeedClampedToTheLongest) {
  ResidualSwitchPlanner planner(kDt);
  ResidualSwitchRequest request = GlideRequest();
  request.state_limits = TooSlow();
  request.max_qp_attempts = 1;
  request.initial_duration_samples = 6;
  std::string message = RuntimeErrorOf(planner, request);
  EXPECT_EQ(planner.latest_diagnostics()->attempts, 1u);
  EXPECT_NE(message.find("; attempts=1, seed_duration_samples=6"), std::string::npos) << message;

  request.max_qp_attempts = 10;
  request.initial_duration_samples = 100;
  message = RuntimeErrorOf(planner, request);
  EXPECT_EQ(planner.latest_diagnostics()->attempted_duration_samples, std::vector<std::uint64_t>{20});
  EXPECT_NE(message.find("; attempts=1, seed_duration_samples=20"), std::string::npos) << message;
}

// The minimum-time seed under a velocity bound so small that the time in
// samples exceeds every count: the seed saturates to the longest duration
// instead of wrapping to a short one.
TEST(ResidualSwitchPlannerTest, TinyVelocityBoundSaturatesTheSeed) {
  for (double bound : {1e-300, 5e-324}) {  // a huge and an infinite quotient
    ResidualSwitchPlanner planner(kDt);
    ResidualSwitchRequest request = GlideRequest();
    request.state_limits =
        JointStateLimits(std::nullopt, JointStateBox(Eigen::Vector2d::Constant(-bound), Eigen::Vector2d::Constant(bound)));
    request.max_qp_attempts = 1;
    RuntimeErrorOf(planner, request);
    EXPECT_EQ(planner.latest_diagnostics()->seed_duration_samples, 20u) << bound;
  }
}

// Candidates that produce a switch but are rejected never change the last
// reason, so an all-rejected search reports the initial one.
TEST(ResidualSwitchPlannerTest, AllCandidatesRejectedKeepTheInitialReason) {
  ResidualSwitchPlanner planner(kDt);
  ResidualSwitchRequest request = GlideRequest();
  request.initial_duration_samples = 6;
  request.max_qp_attempts = 3;
  request.raw_command_duration_s = 0.01;  // every output is far longer
  request.max_extra_duration_fraction = 0.0;
  EXPECT_EQ(RuntimeErrorOf(planner, request),
            "no candidate switch was attempted; attempts=3, seed_duration_samples=6");
  const auto& diagnostics = *planner.latest_diagnostics();
  ASSERT_EQ(diagnostics.candidates.size(), 3u);
  for (const auto& candidate : diagnostics.candidates) {
    EXPECT_EQ(candidate.smoothness_rejection_reason, "extra-duration threshold was exceeded");
    EXPECT_NEAR(*candidate.extra_duration_fraction, (0.30 - 0.01) / 0.01, 1e-9);
  }
  EXPECT_EQ(diagnostics.fallback_reasons,
            std::vector<std::string>{"planner_search_exhausted: no candidate switch was attempted"});
}

TEST(ResidualSwitchPlannerTest, NonPositiveRawDurationLeavesPlan) {
  ResidualSwitchPlanner planner(kDt);
  ResidualSwitchRequest request = GlideRequest();
  request.raw_command_duration_s = 0.0;
  ExpectInvalidArgument([&] { planner.Plan(request); }, "raw_command_duration_s must be positive");
  EXPECT_FALSE(planner.latest_diagnostics().has_value());
}

ResidualSwitchRequest ModalGlideRequest() {
  ResidualSwitchRequest request = GlideRequest();
  request.modal_config = ResidualSwitchModalConfig(100000.0, 0.2, std::nullopt, std::nullopt);
  request.modal_params_by_axis = {RowMajorMatrix{{4.0 * M_PI, 0.1}}, RowMajorMatrix{{6.0 * M_PI, 0.1}}};
  request.initial_duration_samples = 8;
  return request;
}

// An output stop past the raw command, or at or before the attach sample
// (whose switch rows would be written past the output's end), is one fault
// of the request: Plan refuses it before any candidate is solved, for
// modal-aware and command-space requests alike, and keeps the diagnostics
// it had.
TEST(ResidualSwitchPlannerTest, OutputStopOutsideTheRawCommand) {
  struct Case {
    std::uint64_t stop;
    std::string message;
  };
  ResidualSwitchPlanner planner(kDt);
  for (const Case& c : {Case{kRawRows + 1, "output_stop_index cannot exceed raw trajectory length"},
                        Case{30, "output_stop_index must be greater than attach_index"},
                        Case{3, "output_stop_index must be greater than attach_index"}}) {
    ResidualSwitchRequest request = ModalGlideRequest();
    request.output_stop_index = c.stop;
    request.max_qp_attempts = 2;
    ExpectInvalidArgument([&] { planner.Plan(request); }, c.message);
    request.modal_config.reset();
    ExpectInvalidArgument([&] { planner.Plan(request); }, c.message);
    request.modal_params_by_axis.clear();
    ExpectInvalidArgument([&] { planner.Plan(request); }, c.message);
    EXPECT_FALSE(planner.latest_diagnostics().has_value());
  }
}

// One bound for every modelled axis is handed on as one bound per axis; a
// list is handed on unchanged, so a list of the wrong length fails in the
// solver.
TEST(ResidualSwitchPlannerTest, ModalAwareSwitchAndItsResidualBound) {
  ResidualSwitchPlanner planner(kDt);
  ResidualSwitchRequest request = ModalGlideRequest();
  request.output_stop_index = kRawRows;
  request.modal_config->max_terminal_residual_rad = 0.01;
  const auto result = planner.Plan(request);
  const auto& selected = *result.diagnostics.selected_candidate;
  EXPECT_EQ(selected.source, ResidualSwitchCandidateSource::MODAL_AWARE);
  ASSERT_TRUE(selected.terminal_peak_residual_by_axis_rad.has_value());
  EXPECT_EQ(selected.terminal_peak_residual_by_axis_rad->size(), 2u);
  for (const auto& [axis, peak] : *selected.terminal_peak_residual_by_axis_rad) {
    EXPECT_LE(peak, 0.01 + 1e-7) << axis;
  }
  EXPECT_TRUE(selected.qp_variable_count.has_value());
  EXPECT_TRUE(selected.optimization_sample_count.has_value());
  EXPECT_TRUE(selected.planning_time_s.has_value());

  request.modal_config->max_terminal_residual_rad = std::vector<double>{0.01};
  request.max_qp_attempts = 1;
  EXPECT_EQ(RuntimeErrorOf(planner, request),
            "max_terminal_residual_rad must contain one value per modeled axis; attempts=1, "
            "seed_duration_samples=8");
}

// A second identical plan solves the same problem again through the
// planner's cached solver.
TEST(ResidualSwitchPlannerTest, RepeatedPlanReusesTheCachedSolver) {
  for (bool modal : {false, true}) {
    ResidualSwitchPlanner planner(kDt);
    ResidualSwitchRequest request = modal ? ModalGlideRequest() : GlideRequest();
    request.initial_duration_samples = 8;
    const auto first = planner.Plan(request);
    const auto second = planner.Plan(request);
    EXPECT_FALSE(*first.diagnostics.selected_candidate->solver_cache_hit) << modal;
    EXPECT_TRUE(*second.diagnostics.selected_candidate->solver_cache_hit) << modal;
    EXPECT_EQ(*second.diagnostics.selected_candidate->solver_cache_hits,
              *first.diagnostics.selected_candidate->solver_cache_hits + 1)
        << modal;
  }
}

// What a move leaves behind owns nothing: each method refuses it, whether the
// planner was moved out by construction or by assignment, and assigning a
// planner to it makes it whole again.
struct PlannerMethodCase {
  std::string name;
  void (*use)(ResidualSwitchPlanner&);
};

class MovedFromPlannerTest : public ::testing::TestWithParam<PlannerMethodCase> {};

TEST_P(MovedFromPlannerTest, RefusesEveryMethod) {
  ResidualSwitchPlanner constructed_from(kDt);
  ResidualSwitchPlanner taker(std::move(constructed_from));
  ResidualSwitchPlanner assigned_from(kDt);
  taker = std::move(assigned_from);
  for (ResidualSwitchPlanner* empty : {&constructed_from, &assigned_from}) {
    ExpectMovedFrom([&] { GetParam().use(*empty); }, "ResidualSwitchPlanner");
  }
  constructed_from = ResidualSwitchPlanner(kDt);
  EXPECT_NO_THROW(GetParam().use(constructed_from));
  EXPECT_NO_THROW(GetParam().use(taker));
}

INSTANTIATE_TEST_SUITE_P(
    Methods, MovedFromPlannerTest,
    ::testing::Values(PlannerMethodCase{"Reset", [](ResidualSwitchPlanner& p) { p.Reset(); }},
                      PlannerMethodCase{"Plan", [](ResidualSwitchPlanner& p) { p.Plan(GlideRequest()); }},
                      PlannerMethodCase{"LatestDiagnostics",
                                        [](ResidualSwitchPlanner& p) {
                                          static_cast<void>(p.latest_diagnostics().has_value());
                                        }}),
    [](const ::testing::TestParamInfo<PlannerMethodCase>& info) { return info.param.name; });

}  // namespace
