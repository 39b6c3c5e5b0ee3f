// Discrete modal cascade: the zero-order hold against the closed form of an
// underdamped mode, the series connection of two modes, the checks, and the
// state helpers.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "vantrel/control/shaper/discrete_modal_cascade.hpp"

namespace {

using vantrel::control::shaper::BuildDiscreteModalCascade;
using vantrel::control::shaper::DiscreteModalCascade;
using vantrel::control::shaper::ModalCascadeStateFromCommandHistory;
using vantrel::control::shaper::ModalMatrix;
using vantrel::control::shaper::PredictModalCascadeResponse;
using vantrel::control::shaper::SteadyStateModalCascadeState;

// The column count comes from the first row, and an empty list gives a 0x2 matrix so the no-rows
// shape case can be built.
ModalMatrix Modes(std::initializer_list<std::initializer_list<double>> rows) {
  ModalMatrix modes(static_cast<Eigen::Index>(rows.size()), rows.size() == 0 ? 2 : rows.begin()->size());
  Eigen::Index i = 0;
  for (const auto& row : rows) {
    Eigen::Index j = 0;
    for (double value : row) {
      modes(i, j++) = value;
    }
    ++i;
  }
  return modes;
}

// At a fixed point x = A x + B u, so x = (I - A)^-1 B u and the output is C (I - A)^-1 B u; entry
// (0,0) is that ratio for the single input and output. D is left out (it is zero, see below).
double DcGain(const DiscreteModalCascade& cascade) {
  const Eigen::Index k = cascade.a_matrix.rows();
  const Eigen::MatrixXd lhs = Eigen::MatrixXd::Identity(k, k) - Eigen::MatrixXd(cascade.a_matrix);
  return (cascade.c_matrix * lhs.partialPivLu().solve(Eigen::MatrixXd(cascade.b_matrix)))(0, 0);
}

// Closed form of the held mode: A = exp(A_c T) written with the damped
// frequency, and B = (I - A) [1, 0]' because A_c [1, 0]' = -B_c.
TEST(DiscreteModalCascade, OneModeMatchesTheClosedFormOfAnUnderdampedMode) {
  // With these values wd = 10 * sqrt(0.99), about 9.95 rad/s, and the decay over one sample is
  // exp(-0.004), about 0.996.
  const double wn = 10.0;
  const double zeta = 0.1;
  const double ts = 0.004;
  const DiscreteModalCascade cascade = BuildDiscreteModalCascade(Modes({{wn, zeta}}), ts);

  const double wd = wn * std::sqrt(1.0 - zeta * zeta);
  const double decay = std::exp(-zeta * wn * ts);
  const double c = std::cos(wd * ts);
  const double s = std::sin(wd * ts);
  // The rows are the exponential of the continuous companion form [0 1; -wn^2 -2 zeta wn], written
  // with sin and cos of wd T.
  Eigen::Matrix2d expected_a;
  expected_a << decay * (c + zeta * wn / wd * s), decay * s / wd, -decay * wn * wn / wd * s,
      decay * (c - zeta * wn / wd * s);
  const Eigen::Vector2d expected_b = (Eigen::Matrix2d::Identity() - expected_a).col(0);

  ASSERT_EQ(cascade.a_matrix.rows(), 2);
  ASSERT_EQ(cascade.a_matrix.cols(), 2);
  ASSERT_EQ(cascade.b_matrix.rows(), 2);
  ASSERT_EQ(cascade.b_matrix.cols(), 1);
  EXPECT_LT((Eigen::Matrix2d(cascade.a_matrix) - expected_a).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_LT((Eigen::Vector2d(cascade.b_matrix) - expected_b).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_DOUBLE_EQ(cascade.c_matrix(0, 0), 1.0);
  EXPECT_DOUBLE_EQ(cascade.c_matrix(0, 1), 0.02);
  ASSERT_EQ(cascade.d_matrix.size(), 1);
  EXPECT_EQ(cascade.d_matrix(0, 0), 0.0);
  // Unit DC gain means a held command settles to the same value at the output.
  EXPECT_NEAR(DcGain(cascade), 1.0, 1e-8);
  EXPECT_EQ(cascade.sample_period_s, ts);
  EXPECT_EQ(cascade.modes_rad_s, Modes({{wn, zeta}}));
}

TEST(DiscreteModalCascade, TwoModesRunInSeriesFirstRowFirst) {
  const double ts = 0.002;
  const DiscreteModalCascade first = BuildDiscreteModalCascade(Modes({{20.0, 0.05}}), ts);
  const DiscreteModalCascade second = BuildDiscreteModalCascade(Modes({{60.0, 0.2}}), ts);
  const DiscreteModalCascade both = BuildDiscreteModalCascade(Modes({{20.0, 0.05}, {60.0, 0.2}}), ts);

  ASSERT_EQ(both.a_matrix.rows(), 4);
  ASSERT_EQ(both.a_matrix.cols(), 4);
  // The series form is block lower triangular: each diagonal block is one mode's own A, the
  // top-right block is zero because the second mode never feeds back, and the bottom-left block B2
  // C1 carries the first mode's output into the second.
  EXPECT_EQ(ModalMatrix(both.a_matrix.topLeftCorner(2, 2)), first.a_matrix);
  EXPECT_TRUE(both.a_matrix.topRightCorner(2, 2).isZero(0.0));
  EXPECT_EQ(ModalMatrix(both.a_matrix.bottomRightCorner(2, 2)), second.a_matrix);
  // The coupling block is a computed product, so it is compared with a tolerance instead of
  // exactly.
  EXPECT_LT((ModalMatrix(both.a_matrix.bottomLeftCorner(2, 2)) - second.b_matrix * first.c_matrix)
                .cwiseAbs()
                .maxCoeff(),
            1e-15);
  // Only the first mode takes the command and only the second mode drives the output.
  EXPECT_TRUE(both.b_matrix.bottomRows(2).isZero(0.0));
  EXPECT_EQ(ModalMatrix(both.b_matrix.topRows(2)), first.b_matrix);
  EXPECT_TRUE(both.c_matrix.leftCols(2).isZero(0.0));
  EXPECT_EQ(ModalMatrix(both.c_matrix.rightCols(2)), second.c_matrix);
  EXPECT_NEAR(DcGain(both), 1.0, 1e-8);

  // The series model's output equals the second mode driven by the first
  // mode's output.
  Eigen::VectorXd command(200);
  for (Eigen::Index i = 0; i < command.size(); ++i) {
    // A sine wave plus a 0.3 step after sample 50, so both smooth and sudden input reach the two
    // modes.
    command[i] = std::sin(0.05 * static_cast<double>(i)) + (i > 50 ? 0.3 : 0.0);
  }
  const Eigen::VectorXd inner = PredictModalCascadeResponse(first, command, Eigen::VectorXd::Zero(2));
  // The inner output reaches the outer mode one sample later in the series
  // model (x1[k] depends on C0 x0[k-1]); shift it accordingly.
  Eigen::VectorXd delayed(command.size());
  // The first delayed sample is zero because the inner mode starts from rest.
  delayed[0] = 0.0;
  delayed.tail(command.size() - 1) = inner.head(command.size() - 1);
  const Eigen::VectorXd outer = PredictModalCascadeResponse(second, delayed, Eigen::VectorXd::Zero(2));
  const Eigen::VectorXd series = PredictModalCascadeResponse(both, command, Eigen::VectorXd::Zero(4));
  EXPECT_LT((series - outer).cwiseAbs().maxCoeff(), 1e-12);
}

struct BuildCase {
  const char* name;
  ModalMatrix modes;
  double sample_period_s;
  const char* message;
};

class DiscreteModalCascadeChecks : public ::testing::TestWithParam<BuildCase> {};

// FAIL inside the try records a failure if the build returns normally; any thrown message must
// match exactly.
TEST_P(DiscreteModalCascadeChecks, RejectWithTheFirstFailingCheck) {
  const BuildCase& c = GetParam();
  try {
    BuildDiscreteModalCascade(c.modes, c.sample_period_s);
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), c.message);
  }
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const char* kRows = "modes_rad_s must contain one or two [wn, zeta] rows";
const char* kPeriod = "sample_period_s must be finite and positive";
const char* kDamping = "modal damping ratios must be between zero and one";
const char* kFrequency = "modal natural frequencies must be positive";

// The cases fix the order of checks: shape (one or two rows of two columns), then finite entries,
// then the period, then frequency, then damping, row by row. Damping must lie strictly between 0
// and 1, so 0.0 and 1.0 both fail. In the last case (1e-170)^2 = 1e-340, which is below the
// smallest positive double and becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscreteModalCascadeChecks,
    ::testing::Values(
        BuildCase{"three_rows", Modes({{5, 0.1}, {6, 0.1}, {7, 0.1}}), 0.004, kRows},
        BuildCase{"no_rows", ModalMatrix(0, 2), 0.004, kRows},
        BuildCase{"one_column", Modes({{5}}), 0.004, kRows},
        BuildCase{"three_columns", Modes({{5, 0.1, 1}}), 0.004, kRows},
        BuildCase{"nan_entry", Modes({{kNan, 0.1}}), 0.004, "modes_rad_s must contain only finite values"},
        BuildCase{"infinite_entry_before_period_check", Modes({{5, kInf}}), -1.0,
                  "modes_rad_s must contain only finite values"},
        BuildCase{"zero_period", Modes({{5, 0.1}}), 0.0, kPeriod},
        BuildCase{"negative_period", Modes({{5, 0.1}}), -0.004, kPeriod},
        BuildCase{"infinite_period", Modes({{5, 0.1}}), kInf, kPeriod},
        BuildCase{"nan_period", Modes({{5, 0.1}}), kNan, kPeriod},
        BuildCase{"critically_damped", Modes({{5, 1.0}}), 0.004, kDamping},
        BuildCase{"undamped", Modes({{5, 0.0}}), 0.004, kDamping},
        BuildCase{"zero_frequency", Modes({{0, 0.1}}), 0.004, kFrequency},
        BuildCase{"frequency_checked_before_damping", Modes({{-1, 2.0}}), 0.004, kFrequency},
        BuildCase{"second_row_checked", Modes({{5, 0.1}, {6, 1.5}}), 0.004, kDamping},
        // wn^2 underflows: the held mode is a pure integrator with no input,
        // I - A is singular and the gain is not a number; it must not pass.
        BuildCase{"gain_not_a_number", Modes({{1e-170, 0.5}}), 0.004,
                  "discrete modal cascade must have unity DC gain"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiscreteModalCascade, SteadyStateIsAFixedPointAndTheRestStateOfAConstantHistory) {
  // Covers both a single mode and a two-mode series with one command of -0.7.
  for (const ModalMatrix& modes : {Modes({{31.4, 0.02}}), Modes({{12.0, 0.3}, {80.0, 0.05}})}) {
    const DiscreteModalCascade cascade = BuildDiscreteModalCascade(modes, 0.001);
    const double command = -0.7;
    const Eigen::VectorXd rest = SteadyStateModalCascadeState(cascade, command);
    const Eigen::VectorXd held = Eigen::VectorXd::Constant(40, command);
    // Starting from the computed rest state under a held command, every output sample must already
    // equal the command.
    const Eigen::VectorXd response = PredictModalCascadeResponse(cascade, held, rest);
    EXPECT_LT((response.array() - command).abs().maxCoeff(), 1e-12);
    // The state rebuilt from a 40-sample constant history must be the same rest state.
    EXPECT_LT((ModalCascadeStateFromCommandHistory(cascade, held) - rest).cwiseAbs().maxCoeff(), 1e-12);
  }
}

TEST(DiscreteModalCascade, StateHelpersRejectBadInput) {
  const DiscreteModalCascade cascade = BuildDiscreteModalCascade(Modes({{10.0, 0.1}}), 0.004);
  const auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::invalid_argument& error) {
      return error.what();
    }
    return "no error";
  };
  const std::string history = "command_history_rad must be a nonempty finite vector";
  const std::string command = "command_rad must be a nonempty finite vector";
  const std::string state = "initial_state has the wrong shape or contains non-finite values";
  // A scalar command has its own message, separate from the vector checks.
  EXPECT_EQ(message([&] { SteadyStateModalCascadeState(cascade, kInf); }), "command_rad must be finite");
  EXPECT_EQ(message([&] { ModalCascadeStateFromCommandHistory(cascade, Eigen::VectorXd()); }), history);
  EXPECT_EQ(message([&] { ModalCascadeStateFromCommandHistory(cascade, Eigen::Vector2d(0.0, kNan)); }), history);
  EXPECT_EQ(message([&] { PredictModalCascadeResponse(cascade, Eigen::VectorXd(), Eigen::Vector2d::Zero()); }),
            command);
  EXPECT_EQ(message([&] { PredictModalCascadeResponse(cascade, Eigen::Vector2d(kInf, 0), Eigen::Vector2d::Zero()); }),
            command);
  // The command is valid but the state has 3 entries for a 2-state cascade, so the state check is
  // the one reported.
  EXPECT_EQ(message([&] { PredictModalCascadeResponse(cascade, Eigen::Vector2d::Ones(), Eigen::Vector3d::Zero()); }),
            state);
  EXPECT_EQ(message([&] { PredictModalCascadeResponse(cascade, Eigen::Vector2d::Ones(), Eigen::Vector2d(0, kNan)); }),
            state);
}

}  // namespace
