// Tests of the joint tracker's box-constrained QP: its checks, the measured
// unconstrained peak, and solutions compared with an exhaustive active-set
// solve of the same small problems.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tracker_test_support.hpp"
#include "vantrel/joint_tracker/detail/box_qp.hpp"

namespace detail = vantrel::joint_tracker::detail;
using detail::Matrix;
using joint_tracker_test::MakeMatrix;

namespace {

// Non-finite inputs for the solver's checks; kInf also seeds the exhaustive search's best
// objective, so the first feasible candidate always replaces it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The n-by-n identity used as K for the lifted form; only the diagonal is written here.
Matrix IdentityMatrix(std::uint64_t n) {
  Matrix identity(n, n);
  for (std::uint64_t i = 0; i < n; ++i) identity(i, i) = 1.0;
  return identity;
}

// Every row of K at its lower bound, its upper bound or free, plus the
// equality: the feasible KKT point of least objective is the minimiser of a
// strictly convex problem.
std::vector<double> ActiveSetSolution(const Matrix& hessian, const std::vector<double>& gradient,
                                      const Matrix& constraint, const std::vector<double>* equality, double lower,
                                      double upper) {
  // Copies H and K into Eigen matrices so the KKT systems below can be built by blocks.
  const int n = static_cast<int>(hessian.rows);
  const int m = static_cast<int>(constraint.rows);
  Eigen::MatrixXd h(n, n);
  Eigen::MatrixXd k(m, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) h(i, j) = hessian(i, j);
  }
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) k(i, j) = constraint(i, j);
  }
  // Reads the first n entries of the gradient, so the gradient must hold at least n values.
  const Eigen::VectorXd g = Eigen::Map<const Eigen::VectorXd>(gradient.data(), n);
  double best_objective = kInf;
  Eigen::VectorXd best;
  // Each row of K is free, at its lower bound or at its upper bound, giving 3^m faces: 27 for the
  // identity with n = 3, 81 for the 4-row dense K.
  int combinations = 1;
  for (int i = 0; i < m; ++i) combinations *= 3;
  for (int code = 0; code < combinations; ++code) {
    std::vector<int> rows;
    std::vector<double> values;
    // Decodes `code` in base 3, one digit per row: 0 leaves the row free, 1 pins it to `lower`, 2
    // to `upper`. With m = 2, code 5 gives digit 2 then 1: row 0 at upper, row 1 at lower.
    int rest = code;
    for (int i = 0; i < m; ++i, rest /= 3) {
      if (rest % 3 == 0) continue;
      rows.push_back(i);
      values.push_back(rest % 3 == 1 ? lower : upper);
    }
    // The equality row, when given, is always the last active row; its right-hand side stays at
    // the zero set below, so it imposes a·z = 0.
    const int active = static_cast<int>(rows.size()) + (equality != nullptr ? 1 : 0);
    // The KKT system [[H, Aᵀ], [A, 0]] [z; multipliers] = [-g; bound values] gives the stationary
    // point of the objective on this face.
    Eigen::MatrixXd kkt = Eigen::MatrixXd::Zero(n + active, n + active);
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n + active);
    kkt.topLeftCorner(n, n) = h;
    rhs.head(n) = -g;
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
      kkt.block(n + r, 0, 1, n) = k.row(rows[r]);
      kkt.block(0, n + r, n, 1) = k.row(rows[r]).transpose();
      rhs(n + r) = values[r];
    }
    if (equality != nullptr) {
      const Eigen::VectorXd a = Eigen::Map<const Eigen::VectorXd>(equality->data(), n);
      kkt.block(n + active - 1, 0, 1, n) = a.transpose();
      kkt.block(0, n + active - 1, n, 1) = a;
    }
    // Full-pivot LU still returns a vector when the system is singular, as when all four rows of a
    // dense K are active in three unknowns.
    const Eigen::VectorXd z = kkt.fullPivLu().solve(rhs).head(n);
    // A singular system with no exact solution leaves a large residual; such faces have no
    // stationary point and are skipped.
    if (!((kkt.topRows(n + active) * kkt.fullPivLu().solve(rhs) - rhs).norm() < 1e-9)) continue;
    const Eigen::VectorXd kz = k * z;
    // Multiplier signs are not checked; instead every candidate inside the box, with 1e-9 slack,
    // competes on objective, and the least one is the minimiser because the true minimiser is the
    // stationary point of its own face.
    if ((kz.array() < lower - 1e-9).any() || (kz.array() > upper + 1e-9).any()) continue;
    const double objective = 0.5 * z.dot(h * z) + g.dot(z);
    if (objective < best_objective) {
      best_objective = objective;
      best = z;
    }
  }
  // When no face gives a feasible point, `best` stays empty and so does the returned vector.
  return std::vector<double>(best.data(), best.data() + best.size());
}

Matrix RandomSpd(std::mt19937& generator, int n) {
  std::normal_distribution<double> normal;
  Eigen::MatrixXd root(n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) root(i, j) = normal(generator);
  }
  const Eigen::MatrixXd spd = root.transpose() * root + 0.1 * Eigen::MatrixXd::Identity(n, n);
  Matrix hessian(n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) hessian(i, j) = spd(i, j);
  }
  return hessian;
}

TEST(BoxConstrainedQp, MatchesTheExhaustiveActiveSetSolution) {
  // A fixed seed makes every trial's problem the same on every run.
  std::mt19937 generator(11);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 12; ++trial) {
    const int n = 3;
    const Matrix hessian = RandomSpd(generator, n);
    std::vector<double> gradient(n);
    for (double& value : gradient) value = 3.0 * normal(generator);
    // Alternate the identity (the lifted form) with a dense basis (the
    // reduced form), with and without the equality row.
    Matrix constraint = IdentityMatrix(n);
    // Odd trials use a 4-by-3 dense K, more rows than unknowns, so some faces are over-determined.
    if (trial % 2 == 1) {
      constraint = Matrix(4, n);
      for (double& value : constraint.data) value = normal(generator);
    }
    const std::vector<double> equality{1.0, 0.0, -0.5};
    const std::vector<double>* row = trial % 3 == 0 ? &equality : nullptr;
    // The box widens from ±0.4 to ±1.5 across the trials, so fewer rows end up active in later
    // ones.
    const double bound = 0.4 + 0.1 * trial;

    std::vector<double> solution;
    detail::SolveBoxConstrainedQp(solution, hessian, gradient, constraint, nullptr, row, -bound, bound);
    const std::vector<double> expected = ActiveSetSolution(hessian, gradient, constraint, row, -bound, bound);
    // Also catches the case where the exhaustive search found no feasible point and returned an
    // empty vector.
    ASSERT_EQ(solution.size(), expected.size()) << trial;
    for (int i = 0; i < n; ++i) EXPECT_NEAR(solution[i], expected[i], 1e-8) << trial << " " << i;
  }
}

TEST(BoxConstrainedQp, ReportsTheUnconstrainedPeakEvenWhenLaterStepsFail) {
  // H = diag(2, 4), g = (-4, 2): z_free = (2, -0.5); |K z_free| peaks at 2.
  const Matrix hessian = MakeMatrix(2, 2, {2, 0, 0, 4});
  const std::vector<double> gradient{-4, 2};
  // The peak starts below the free solution's 2, so the call must raise it; `solution` starts at
  // the wrong size to show it is resized.
  double peak = 0.5;
  std::vector<double> solution{7.0};
  detail::SolveBoxConstrainedQp(solution, hessian, gradient, IdentityMatrix(2), &peak, nullptr, -1.0, 1.0);
  EXPECT_DOUBLE_EQ(peak, 2.0);
  // H is diagonal, so the coordinates separate: the first is clamped from 2 to the bound 1 and the
  // second keeps its free value -0.5.
  EXPECT_NEAR(solution[0], 1.0, 1e-9);
  EXPECT_NEAR(solution[1], -0.5, 1e-9);

  peak = 3.0;  // a running maximum: never lowered
  detail::SolveBoxConstrainedQp(solution, hessian, gradient, IdentityMatrix(2), &peak, nullptr, -1.0, 1.0);
  EXPECT_EQ(peak, 3.0);

  // The short equality row is refused, yet the peak has already become 2, so the unconstrained
  // peak is measured before that check fails; the solution keeps its old contents.
  peak = 0.0;
  const std::vector<double> short_row{1.0};
  solution = {7.0};
  EXPECT_THROW(
      detail::SolveBoxConstrainedQp(solution, hessian, gradient, IdentityMatrix(2), &peak, &short_row, -1.0, 1.0),
      std::invalid_argument);
  EXPECT_DOUBLE_EQ(peak, 2.0);
  EXPECT_EQ(solution, std::vector<double>{7.0});
}

TEST(BoxConstrainedQp, AcceptsDegenerateButWellFormedProblems) {
  const Matrix hessian = MakeMatrix(2, 2, {2, 0, 0, 2});
  std::vector<double> solution;
  // A zero-width box pins every command.
  detail::SolveBoxConstrainedQp(solution, hessian, {1, -1}, IdentityMatrix(2), nullptr, nullptr, 0.3, 0.3);
  EXPECT_NEAR(solution[0], 0.3, 1e-8);
  EXPECT_NEAR(solution[1], 0.3, 1e-8);
  // A zero row of K and an all-zero equality row add rows without entries.
  const Matrix with_zero_row = MakeMatrix(3, 2, {1, 0, 0, 0, 0, 1});
  const std::vector<double> zero_row{0.0, 0.0};
  detail::SolveBoxConstrainedQp(solution, hessian, {-4, 1}, with_zero_row, nullptr, &zero_row, -1.0, 1.0);
  EXPECT_NEAR(solution[0], 1.0, 1e-8);
  EXPECT_NEAR(solution[1], -0.5, 1e-8);
  // The equality pins the first command while the rest moves freely.
  // 1e-13 off symmetry is within the tolerance of 1e-12.
  EXPECT_NO_THROW(detail::SolveBoxConstrainedQp(solution, MakeMatrix(2, 2, {1, 1e-13, 0, 1}), {0, 0},
                                                IdentityMatrix(2), nullptr, nullptr, -1.0, 1.0));
  const std::vector<double> first{1.0, 0.0};
  // The row (1, 0) forces z0 = 0; z1 = -g1 / H11 = 1 / 2 = 0.5, inside the box.
  detail::SolveBoxConstrainedQp(solution, hessian, {-1, -1}, IdentityMatrix(2), nullptr, &first, -1.0, 1.0);
  EXPECT_NEAR(solution[0], 0.0, 1e-9);
  EXPECT_NEAR(solution[1], 0.5, 1e-8);
}

// One malformed or unsolvable problem and the exception text it must produce.
struct QpFault {
  const char* name;
  Matrix hessian;
  std::vector<double> gradient;
  Matrix constraint;
  std::vector<double> equality;  // empty: none
  double lower;
  double upper;
  bool runtime;  // std::runtime_error rather than std::invalid_argument
  const char* message;
};

class BoxConstrainedQpFault : public ::testing::TestWithParam<QpFault> {};

TEST_P(BoxConstrainedQpFault, IsRefusedWithItsMessage) {
  const QpFault& c = GetParam();
  // A sentinel value shows that a refused problem leaves the caller's output untouched.
  std::vector<double> solution{5.0};
  const std::vector<double>* row = c.equality.empty() ? nullptr : &c.equality;
  // Stays "no error" when nothing throws, so a missing exception shows up as a message mismatch.
  std::string message = "no error";
  try {
    detail::SolveBoxConstrainedQp(solution, c.hessian, c.gradient, c.constraint, nullptr, row, c.lower, c.upper);
  } catch (const std::invalid_argument& error) {
    // An exception of the other type is turned into its own message, so the wrong type fails the
    // comparison.
    message = c.runtime ? "unexpected invalid_argument" : error.what();
  } catch (const std::runtime_error& error) {
    message = c.runtime ? error.what() : "unexpected runtime_error";
  }
  EXPECT_EQ(message, c.message);
  EXPECT_EQ(solution, std::vector<double>{5.0});

  // Where K is the identity of H's size, the solve that does not store it
  // refuses the problem with the same message.
  if (c.constraint.rows != c.hessian.rows || c.constraint.data != IdentityMatrix(c.hessian.rows).data) return;
  message = "no error";
  try {
    // Same inputs without K, which this form takes to be the identity.
    detail::SolveIdentityBoxConstrainedQp(solution, c.hessian, c.gradient, nullptr, row, c.lower, c.upper);
  } catch (const std::invalid_argument& error) {
    message = c.runtime ? "unexpected invalid_argument" : error.what();
  } catch (const std::runtime_error& error) {
    message = c.runtime ? error.what() : "unexpected runtime_error";
  }
  EXPECT_EQ(message, c.message) << "identity constraint";
  EXPECT_EQ(solution, std::vector<double>{5.0});
}

// kK2 equals the identity of kH2's size, so cases using it also run through the identity solve.
const Matrix kH2 = MakeMatrix(2, 2, {1, 0, 0, 1});
const Matrix kK2 = MakeMatrix(2, 2, {1, 0, 0, 1});

// The lambda names each instantiated test after its `name` field. EmptyProblem, with an empty H
// too, must still report the empty constraint, and ConstraintStorage gives three values for a
// 2-by-2 shape.
INSTANTIATE_TEST_SUITE_P(
    QpSolve, BoxConstrainedQpFault,
    ::testing::Values(
        QpFault{"ShortGradient", kH2, {1}, kK2, {}, -1, 1, false, "Conisol QP objective shape mismatch."},
        QpFault{"ReversedBounds", kH2, {1, 1}, kK2, {}, 1, -1, false, "QP bounds must be finite and ordered."},
        QpFault{"InfiniteBound", kH2, {1, 1}, kK2, {}, -kInf, 1, false, "QP bounds must be finite and ordered."},
        QpFault{"NaNBound", kH2, {1, 1}, kK2, {}, kNaN, 1, false, "QP bounds must be finite and ordered."},
        QpFault{"EmptyConstraint", kH2, {1, 1}, Matrix(0, 2), {}, -1, 1, false,
                "QP constraint matrix must be non-empty."},
        QpFault{"EmptyProblem", Matrix(0, 0), {}, Matrix(0, 0), {}, -1, 1, false,
                "QP constraint matrix must be non-empty."},
        QpFault{"ConstraintColumns", kH2, {1, 1}, MakeMatrix(1, 3, {1, 1, 1}), {}, -1, 1, false,
                "Conisol QP constraint shape mismatch."},
        QpFault{"ConstraintStorage", kH2, {1, 1}, MakeMatrix(2, 2, {1, 0, 0}), {}, -1, 1, false,
                "QP constraint matrix storage shape mismatch."},
        QpFault{"NaNConstraint", kH2, {1, 1}, MakeMatrix(2, 2, {1, kNaN, 0, 1}), {}, -1, 1, false,
                "QP constraint matrix must contain only finite values."},
        QpFault{"InfiniteGradient", kH2, {1, kInf}, kK2, {}, -1, 1, false,
                "Conisol QP gradient must contain only finite values."},
        QpFault{"NaNHessian", MakeMatrix(2, 2, {1, 0, 0, kNaN}), {1, 1}, kK2, {}, -1, 1, false,
                "Unconstrained QP Hessian must contain only finite values."},
        // The scale is still 1 at entry (0, 1): the later 1e6 does not widen
        // the tolerance.
        QpFault{"RunningScale", MakeMatrix(2, 2, {1, 1e-9, 0, 1e6}), {1, 1}, kK2, {}, -1, 1, false,
                "Unconstrained QP Hessian must be symmetric."},
        QpFault{"Indefinite", MakeMatrix(2, 2, {1, 0, 0, -1}), {1, 1}, kK2, {}, -1, 1, true,
                "Unconstrained QP Hessian must be positive definite."},
        QpFault{"EqualityLength", kH2, {1, 1}, kK2, {1}, -1, 1, false, "QP equality row shape mismatch."},
        QpFault{"EqualityNaN", kH2, {1, 1}, kK2, {1, kNaN}, -1, 1, false,
                "QP equality row must contain only finite values."}),
    [](const auto& info) { return std::string(info.param.name); });

// Bit patterns compare doubles exactly, down to the sign of zero, so any difference between the
// two solves fails the test.
std::vector<std::uint64_t> Bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits;
  for (double value : values) bits.push_back(std::bit_cast<std::uint64_t>(value));
  return bits;
}

// The window QPs of the identity basis: the solve that never stores K gives
// the bits of the solve with a dense identity K, solution and peak alike.
TEST(BoxConstrainedQp, IdentityConstraintGivesTheDenseIdentitysBits) {
  // Sizes from 1 to 40 cover the smallest problem and a window much larger than the random
  // comparison above.
  std::mt19937_64 random(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (const std::uint64_t n : {1u, 2u, 7u, 40u}) {
    Matrix factor(n, n);
    for (double& value : factor.data) value = normal(random);
    Matrix hessian(n, n);
    for (std::uint64_t i = 0; i < n; ++i) {
      for (std::uint64_t j = 0; j < n; ++j) {
        // H = FᵀF + 0.1 I, with every sum built by fma in a fixed order, so it is reproducible and
        // positive definite.
        double sum = i == j ? 0.1 : 0.0;
        for (std::uint64_t k = 0; k < n; ++k) sum = std::fma(factor(k, i), factor(k, j), sum);
        hessian(i, j) = sum;
      }
    }
    std::vector<double> gradient(n);
    for (double& value : gradient) value = 3.0 * normal(random);
    // The pin row (1, 0, …, 0) forces the first command to zero when used.
    std::vector<double> pin(n, 0.0);
    pin[0] = 1.0;
    for (const bool pinned : {false, true}) {
      std::vector<double> dense, identity;
      // Both peaks start at 0.25, so each solve's update of the running maximum is compared as
      // well.
      double dense_peak = 0.25, identity_peak = 0.25;
      detail::SolveBoxConstrainedQp(dense, hessian, gradient, IdentityMatrix(n), &dense_peak, pinned ? &pin : nullptr,
                                    -0.5, 0.7);
      detail::SolveIdentityBoxConstrainedQp(identity, hessian, gradient, &identity_peak, pinned ? &pin : nullptr, -0.5,
                                            0.7);
      EXPECT_EQ(Bits(identity), Bits(dense)) << n << (pinned ? " pinned" : "");
      EXPECT_EQ(Bits({identity_peak}), Bits({dense_peak})) << n << (pinned ? " pinned" : "");
    }
  }
}

TEST(BoxConstrainedQp, InfeasibleProblemNamesTheStatusAndResiduals) {
  // z = 0 by the equality, yet K z must be 1.
  std::vector<double> solution;
  const std::vector<double> pin{1.0};
  try {
    detail::SolveBoxConstrainedQp(solution, MakeMatrix(1, 1, {1}), {0}, MakeMatrix(1, 1, {1}), nullptr, &pin, 1.0,
                                  1.0);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    // Either infeasibility status is accepted, with both residuals printed as plain or exponent
    // numbers.
    EXPECT_TRUE(std::regex_match(message, std::regex(R"(Conisol Joint Tracker QP solve failed with status )"
                                                     R"((AlmostPrimalInfeasible|PrimalInfeasible) )"
                                                     R"(\(primal_residual=[-0-9.e+]+, dual_residual=[-0-9.e+]+\)\.)")))
        << message;
  }
  // A failed solve leaves the output vector as it was, empty here.
  EXPECT_TRUE(solution.empty());
}

}  // namespace
