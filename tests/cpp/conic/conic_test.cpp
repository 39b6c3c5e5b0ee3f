// Tests of the Conisol solver core: the sparse LDL' factorisation against a
// dense reference, the platform operations, and the interior-point iteration
// on problems with a known (planted) solution, infeasible problems and limits.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../../../libs/conic/src/info.hpp"
#include "../../../libs/conic/src/kkt.hpp"
#include "../../../libs/conic/src/ldl.hpp"
#include "../../../libs/conic/src/regularisation.hpp"
#include "random_convex_qp.hpp"
#include "vantrel/conisol/conisol.hpp"

namespace cs = vantrel::conisol;

namespace {

using Sparse = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

// Owns the 64-bit index arrays behind a CSC view.
struct CscData {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<std::uint64_t> col_ptr;
  std::vector<std::uint64_t> row_idx;
  std::vector<double> values;

  explicit CscData(const Eigen::MatrixXd& dense, bool upper = false) {
    rows = dense.rows();
    cols = dense.cols();
    col_ptr.push_back(0);
    for (Eigen::Index j = 0; j < dense.cols(); ++j) {
      for (Eigen::Index i = 0; i < dense.rows(); ++i) {
        if (upper && i > j) continue;
        if (dense(i, j) != 0.0) {
          row_idx.push_back(i);
          values.push_back(dense(i, j));
        }
      }
      col_ptr.push_back(row_idx.size());
    }
  }
  cs::CscMatrix View() const {
    return cs::DescribeCscMatrix(rows, cols, col_ptr.data(), row_idx.empty() ? nullptr : row_idx.data(),
                                 values.empty() ? nullptr : values.data());
  }
};

struct Qp {
  Eigen::MatrixXd p;
  Eigen::VectorXd q;
  Eigen::MatrixXd a;
  Eigen::VectorXd b;
  std::vector<cs::ConeSpec> cones;
  Eigen::VectorXd x_star;  // planted solution, when known
};

cs::SolverHandle Create(const Qp& qp, const cs::Settings& settings) {
  const CscData p(qp.p, true);
  const CscData a(qp.a);
  return cs::CreateSolver(p.View(), qp.q.data(), a.View(), qp.b.data(), qp.cones.size(), qp.cones.data(), settings);
}

// A strictly convex QP whose solution x* is planted through the optimality
// conditions: duals and slacks are chosen complementary, then q and b follow.
// The last `bounds` inequality rows are bounds on single variables, with
// coefficients of either sign and several on some variables.
Qp PlantedQp(unsigned seed, int n, int equalities, int inequalities, double density, int bounds = 0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  Qp qp;
  const int m = equalities + inequalities;
  Eigen::MatrixXd factor(n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) factor(i, j) = normal(rng);
  }
  qp.p = factor * factor.transpose() / n + Eigen::MatrixXd::Identity(n, n);
  qp.a = Eigen::MatrixXd::Zero(m, n);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      if (uniform(rng) < density) qp.a(i, j) = normal(rng);
    }
  }
  for (int i = m - bounds; i < m; ++i) {
    qp.a.row(i).setZero();
    qp.a(i, (3 * i) % n) = (uniform(rng) < 0.5 ? -1.0 : 1.0) * std::exp(std::log(10.0) * (2.0 * uniform(rng) - 1.0));
  }
  qp.x_star.resize(n);
  for (int j = 0; j < n; ++j) qp.x_star(j) = normal(rng);
  Eigen::VectorXd s = Eigen::VectorXd::Zero(m);
  Eigen::VectorXd z = Eigen::VectorXd::Zero(m);
  for (int i = 0; i < m; ++i) {
    if (i < equalities) {
      z(i) = normal(rng);
    } else if (uniform(rng) < 0.5) {
      z(i) = 0.1 + uniform(rng);
    } else {
      s(i) = 0.1 + uniform(rng);
    }
  }
  qp.q = -qp.p * qp.x_star - qp.a.transpose() * z;
  qp.b = qp.a * qp.x_star + s;
  if (equalities > 0) qp.cones.push_back({cs::ConeKind::kZero, static_cast<std::uint64_t>(equalities)});
  if (inequalities > 0) qp.cones.push_back({cs::ConeKind::kNonnegative, static_cast<std::uint64_t>(inequalities)});
  return qp;
}

cs::Settings TightSettings() {
  cs::Settings settings = cs::DefaultSettings();
  settings.tol_gap_abs = 1e-12;
  settings.tol_gap_rel = 1e-12;
  settings.tol_feas = 1e-12;
  return settings;
}

Eigen::VectorXd SolutionX(const cs::Solution& solution) {
  return Eigen::Map<const Eigen::VectorXd>(solution.x, static_cast<Eigen::Index>(solution.x_length));
}

}  // namespace

struct FactorCase {
  const char* name;
  int n;
  int m;
  double density;
  bool supernodal;  // the factor is dense enough for the supernodal form
};

class SparseLdlFactor : public ::testing::TestWithParam<FactorCase> {
 protected:
  // A quasi-definite matrix [H1 B'; B -H2] of the case's size and density,
  // H1 diagonally dominant, and one of the same pattern with other values.
  void SetUp() override {
    const FactorCase& param = GetParam();
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const int n = param.n, m = param.m;
    size = n + m;
    first = Eigen::MatrixXd::Zero(size, size);
    for (int i = 0; i < size; ++i) {
      for (int j = i + 1; j < size; ++j) {
        if ((i < n && j < n && uniform(rng) < param.density) || (i < n && j >= n && uniform(rng) < 2 * param.density)) {
          first(i, j) = first(j, i) = normal(rng);
        }
      }
    }
    for (int i = 0; i < size; ++i) first(i, i) = i < n ? 5.0 + uniform(rng) : -(0.5 + uniform(rng));
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        if (i != j) first(i, i) += std::abs(first(i, j));
      }
    }
    second = first;
    for (int i = 0; i < size; ++i) {
      for (int j = 0; j < size; ++j) {
        if (second(i, j) != 0.0) second(i, j) *= 1.0 + 0.1 * uniform(rng);
      }
    }
    second = (second + second.transpose()).eval() / 2.0;
    signs.assign(size, 1);
    for (int i = n; i < size; ++i) signs[i] = -1;
    rhs.resize(size);
    for (int i = 0; i < size; ++i) rhs(i) = normal(rng);
  }

  static std::vector<std::int64_t> Signed(const std::vector<std::uint64_t>& v) {
    return std::vector<std::int64_t>(v.begin(), v.end());
  }

  // The solution of matrix x = rhs by a factor with an analysis of its own.
  Eigen::VectorXd AloneSolution(const Eigen::MatrixXd& matrix) const {
    const CscData upper(matrix, true);
    cs::SparseLdl alone;
    EXPECT_TRUE(alone.Analyse(size, Signed(upper.col_ptr), Signed(upper.row_idx)));
    EXPECT_TRUE(alone.Factorise(upper.values, signs, false, 0.0, 0.0));
    Eigen::VectorXd solution = rhs;
    alone.Solve(solution.data());
    return solution;
  }

  int size = 0;
  Eigen::MatrixXd first;
  Eigen::MatrixXd second;
  std::vector<signed char> signs;
  Eigen::VectorXd rhs;
};

// The factorisation solves like a dense LU, and refactorising the same
// pattern with other values gives the numbers of a fresh analysis; in the
// column form for sparse factors (whose independent parts the elimination
// order interleaves) and in the supernodal form for factors with dense blocks.
TEST_P(SparseLdlFactor, SolvesQuasiDefiniteSystemsLikeDenseReference) {
  const CscData first_upper(first, true);
  cs::SparseLdl reused;
  ASSERT_TRUE(reused.Analyse(size, Signed(first_upper.col_ptr), Signed(first_upper.row_idx)));
  EXPECT_EQ(reused.supernodal(), GetParam().supernodal);
  for (const Eigen::MatrixXd* matrix : {&first, &second}) {
    const CscData upper(*matrix, true);
    ASSERT_TRUE(reused.Factorise(upper.values, signs, false, 0.0, 0.0));
    Eigen::VectorXd solution = rhs;
    reused.Solve(solution.data());
    const Eigen::VectorXd reference = matrix->fullPivLu().solve(rhs);
    EXPECT_LT((solution - reference).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + reference.cwiseAbs().maxCoeff()));
    EXPECT_EQ(solution, AloneSolution(*matrix));
  }
}

// Factors attached to one analysis give the bits of factors with analyses of
// their own, whether they factorise other values of the pattern one after the
// other before either solves or at the same time on two threads: the analysis
// (the supernodal structure included) is only read, every number lives in
// the factor.
TEST_P(SparseLdlFactor, FactorsSharingOneAnalysisKeepTheirOwnNumbers) {
  const CscData first_upper(first, true);
  const CscData second_upper(second, true);
  const std::shared_ptr<const cs::LdlSymbolic> shared =
      cs::SparseLdl::AnalysePattern(size, Signed(first_upper.col_ptr), Signed(first_upper.row_idx));
  ASSERT_TRUE(shared);
  const Eigen::VectorXd expected[] = {AloneSolution(first), AloneSolution(second)};
  const std::vector<double>* values[] = {&first_upper.values, &second_upper.values};
  cs::SparseLdl factors[2];
  for (int t = 0; t < 2; ++t) {
    factors[t].Attach(shared);
    ASSERT_TRUE(factors[t].Factorise(*values[t], signs, false, 0.0, 0.0));
  }
  Eigen::VectorXd solutions[] = {rhs, rhs};
  for (int t = 0; t < 2; ++t) {
    factors[t].Solve(solutions[t].data());
    EXPECT_EQ(solutions[t], expected[t]) << "factor " << t << " after both factorised";
  }
  bool factorised[] = {true, true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        factorised[t] = factorised[t] && factors[t].Factorise(*values[1 - t], signs, false, 0.0, 0.0);
        solutions[t] = rhs;
        factors[t].Solve(solutions[t].data());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 2; ++t) {
    EXPECT_TRUE(factorised[t]);
    EXPECT_EQ(solutions[t], expected[1 - t]) << "factor " << t << " on its own thread";
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, SparseLdlFactor,
                         ::testing::Values(FactorCase{"sparse", 30, 20, 0.1, false},
                                           // Falls apart into many independent parts.
                                           FactorCase{"independent_parts", 60, 30, 0.01, false},
                                           FactorCase{"dense_blocks", 260, 150, 0.05, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A singular positive block in a factor with dense blocks: the wrong-sign
// pivots are replaced and counted in the supernodal form as in the column
// form, and without dynamic regularisation the factorisation fails.
TEST(SparseLdl, SupernodalFormRegularisesWrongSignPivots) {
  const int size = 400;
  Eigen::MatrixXd k = Eigen::MatrixXd::Ones(size, size);  // rank one
  const CscData upper(k, true);
  cs::SparseLdl ldl;
  ASSERT_TRUE(ldl.Analyse(size, std::vector<std::int64_t>(upper.col_ptr.begin(), upper.col_ptr.end()),
                          std::vector<std::int64_t>(upper.row_idx.begin(), upper.row_idx.end())));
  ASSERT_TRUE(ldl.supernodal());
  const std::vector<signed char> signs(size, 1);
  EXPECT_FALSE(ldl.Factorise(upper.values, signs, false, 0.0, 0.0));
  EXPECT_TRUE(ldl.Factorise(upper.values, signs, true, 1e-13, 1e-7));
  EXPECT_EQ(ldl.regularised_pivots(), size - 1);
}

TEST(SparseLdl, DynamicRegularisationReplacesWrongSignPivots) {
  // A singular positive block: the second pivot is 0 and must become +delta.
  const Eigen::MatrixXd k = (Eigen::MatrixXd(2, 2) << 1.0, 1.0, 1.0, 1.0).finished();
  const CscData upper(k, true);
  cs::SparseLdl ldl;
  ASSERT_TRUE(ldl.Analyse(2, std::vector<std::int64_t>(upper.col_ptr.begin(), upper.col_ptr.end()),
                          std::vector<std::int64_t>(upper.row_idx.begin(), upper.row_idx.end())));
  EXPECT_FALSE(ldl.Factorise(upper.values, {1, 1}, false, 0.0, 0.0));
  EXPECT_TRUE(ldl.Factorise(upper.values, {1, 1}, true, 1e-13, 1e-7));
  EXPECT_EQ(ldl.regularised_pivots(), 1);
}

struct OrderCase {
  const char* name;
  int parts;      // independent blocks
  int part_size;  // columns of each block
  double density;
  bool interleaved;  // block p holds columns p, p + parts, ... instead of a contiguous range
  bool repeated;     // every block has the first one's pattern
  bool hub;          // the first column of each block is linked to all others of its block
  bool supernodal;
};

class SparseLdlOrder : public ::testing::TestWithParam<OrderCase> {};

// Each independent block of the pattern is eliminated in the approximate
// minimum degree order of its own symmetric pattern (Eigen's, of the
// triangle plus its transpose), the whole pattern's when it is connected.
// The supernodal form takes the blocks one after another, in the order of
// their last columns; the column form interleaves them, each keeping its
// order. The cases cover blocks contiguous and interleaved, repeated (ordered
// once) and distinct, lone columns, pairs and blocks with a column above the
// ordering's dense threshold.
TEST_P(SparseLdlOrder, OrdersEachBlockByTheMinimumDegreeOrderOfItsPattern) {
  const OrderCase& param = GetParam();
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const int size = param.parts * param.part_size;
  auto column = [&](int part, int i) {
    return param.interleaved ? i * param.parts + part : part * param.part_size + i;
  };
  std::vector<Eigen::MatrixXd> blocks;
  Eigen::MatrixXd k = Eigen::MatrixXd::Zero(size, size);
  for (int part = 0; part < param.parts; ++part) {
    if (part == 0 || !param.repeated) {
      Eigen::MatrixXd block = Eigen::MatrixXd::Zero(param.part_size, param.part_size);
      for (int i = 0; i < param.part_size; ++i) {
        block(i, i) = 1.0;
        if (i + 1 < param.part_size) block(i, i + 1) = 1.0;  // a chain keeps each block connected
        for (int j = i + 2; j < param.part_size; ++j) {
          if (uniform(rng) < param.density || (param.hub && i == 0)) block(i, j) = 1.0;
        }
      }
      blocks.push_back(block);
    } else {
      blocks.push_back(blocks.front());
    }
    for (int i = 0; i < param.part_size; ++i) {
      for (int j = i; j < param.part_size; ++j) {
        if (blocks.back()(i, j) != 0.0) k(column(part, i), column(part, j)) = 1.0;
      }
    }
  }
  const CscData upper(k, true);
  const std::vector<std::int64_t> col_ptr(upper.col_ptr.begin(), upper.col_ptr.end());
  const std::vector<std::int64_t> row_idx(upper.row_idx.begin(), upper.row_idx.end());
  const std::shared_ptr<const cs::LdlSymbolic> symbolic = cs::SparseLdl::AnalysePattern(size, col_ptr, row_idx);
  ASSERT_TRUE(symbolic);
  EXPECT_EQ(symbolic->supernodal, param.supernodal);

  std::vector<std::vector<std::int64_t>> reference;
  for (int part = 0; part < param.parts; ++part) {
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> triangle = blocks[part].sparseView();
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> order;
    Eigen::AMDOrdering<int>()(triangle, order);
    ASSERT_EQ(order.size(), param.part_size);
    reference.emplace_back();
    for (int t = 0; t < param.part_size; ++t) reference.back().push_back(column(part, order.indices()[t]));
  }
  auto part_of = [&](std::int64_t v) {
    return static_cast<int>(param.interleaved ? v % param.parts : v / param.part_size);
  };
  for (int part = 0; part < param.parts; ++part) {
    std::vector<std::int64_t> ours;
    for (const std::int64_t v : symbolic->perm) {
      if (part_of(v) == part) ours.push_back(v);
    }
    EXPECT_EQ(ours, reference[part]) << "block " << part;
  }
  if (param.supernodal) {
    std::sort(reference.begin(), reference.end(), [](const auto& a, const auto& b) { return a.back() < b.back(); });
    std::vector<std::int64_t> consecutive;
    for (const auto& order : reference) consecutive.insert(consecutive.end(), order.begin(), order.end());
    EXPECT_EQ(symbolic->perm, consecutive);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, SparseLdlOrder,
    ::testing::Values(OrderCase{"connected_sparse", 1, 300, 0.01, false, false, false, false},
                      OrderCase{"independent_dense_blocks", 2, 260, 0.2, false, false, false, true},
                      OrderCase{"interleaved_dense_blocks", 3, 200, 0.2, true, false, false, true},
                      OrderCase{"repeated_interleaved_chains", 6, 400, 0.003, true, true, false, false},
                      OrderCase{"distinct_sparse_blocks", 5, 120, 0.03, false, false, false, false},
                      OrderCase{"blocks_with_a_dense_column", 4, 60, 0.02, true, true, true, false},
                      OrderCase{"pairs", 50, 2, 0.0, true, true, false, false},
                      OrderCase{"lone_columns", 40, 1, 0.0, false, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A lower triangle, a triangle whose entries the ordering's 32-bit indices
// cannot hold, and one with more columns than its 32-bit workspace of
// 8 (n + 1) entries can count (both refused from their sizes alone, before
// any entry is read: the column pointers given are not read either).
TEST(SparseLdl, RejectsPatternsItCannotAnalyse) {
  cs::SparseLdl ldl;
  EXPECT_FALSE(ldl.Analyse(2, {0, 2, 3}, {0, 1, 1}));
  EXPECT_FALSE(cs::SparseLdl::AnalysePattern(1, {0, std::int64_t{1} << 30}, std::vector<std::int64_t>{}));
  const std::int64_t first_uncountable = std::numeric_limits<std::int32_t>::max() / 8;
  EXPECT_FALSE(cs::SparseLdl::AnalysePattern(first_uncountable, {0}, std::vector<std::int64_t>{}));
}

class PlantedSolution : public ::testing::TestWithParam<unsigned> {};

// Strictly convex, dense-ish problems reach 1e-12 tolerances and recover the
// planted solution.
TEST_P(PlantedSolution, RecoversPlantedSolutionAtTightTolerances) {
  const Qp qp = PlantedQp(GetParam(), 40, 8, 60, 0.5);
  cs::SolverHandle solver = Create(qp, TightSettings());
  ASSERT_TRUE(solver);
  cs::Solve(*solver);
  const cs::Solution solution = cs::ReadSolution(*solver);
  EXPECT_EQ(solution.status, cs::Status::kSolved);
  const Eigen::VectorXd x = SolutionX(solution);
  EXPECT_LT((x - qp.x_star).cwiseAbs().maxCoeff(), 1e-10 * std::max(1.0, qp.x_star.cwiseAbs().maxCoeff()));
  const double objective = 0.5 * qp.x_star.dot(qp.p * qp.x_star) + qp.q.dot(qp.x_star);
  EXPECT_NEAR(solution.objective_value, objective, 1e-11 * std::max(1.0, std::abs(objective)));
}

INSTANTIATE_TEST_SUITE_P(Seeds, PlantedSolution, ::testing::Range(1u, 9u));

class PlantedBounds : public ::testing::TestWithParam<unsigned> {};

// Bound rows are folded into the variables' diagonal before the
// factorisation and their duals recovered afterwards; the solution, the
// duals of the bounds (active or not, of either sign, several on one
// variable) and the objective must still be those planted.
TEST_P(PlantedBounds, RecoversPlantedSolutionAndBoundDuals) {
  const Qp qp = PlantedQp(GetParam(), 30, 5, 70, 0.3, 50);
  cs::SolverHandle solver = Create(qp, TightSettings());
  ASSERT_TRUE(solver);
  cs::Solve(*solver);
  const cs::Solution solution = cs::ReadSolution(*solver);
  EXPECT_EQ(solution.status, cs::Status::kSolved);
  const Eigen::VectorXd x = SolutionX(solution);
  EXPECT_LT((x - qp.x_star).cwiseAbs().maxCoeff(), 1e-10 * std::max(1.0, qp.x_star.cwiseAbs().maxCoeff()));
  // Dual feasibility with the reported duals: P x + q + A'z = 0, z >= 0 on
  // the inequality rows and complementary to the slacks.
  const Eigen::Map<const Eigen::VectorXd> z(solution.z, static_cast<Eigen::Index>(solution.z_length));
  const Eigen::Map<const Eigen::VectorXd> slack(solution.s, static_cast<Eigen::Index>(solution.s_length));
  EXPECT_LT((qp.p * x + qp.q + qp.a.transpose() * z).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_GT(z.tail(70).minCoeff(), -1e-10);
  EXPECT_LT(z.tail(70).cwiseProduct(slack.tail(70)).cwiseAbs().maxCoeff(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PlantedBounds, ::testing::Range(1u, 7u));

class FeasibilityProblems : public ::testing::TestWithParam<unsigned> {};

// A problem without an objective (P and q zero) asks only for a point that
// meets its rows. The gap, -b'z against 0, still holds the iteration until
// the rows are met to rounding: stopped where the rows' residual first meets
// its tolerance beside the largest bound (loose boxes of 1e6 on every
// variable), the equality rows would be left off by 1e-10 to 1e-8.
TEST_P(FeasibilityProblems, MeetTheirRowsToRounding) {
  const int n = 20;
  Qp qp = PlantedQp(GetParam(), n, 6, 10, 0.4);
  const Eigen::Index given_rows = qp.a.rows();
  qp.p.setZero();
  qp.q.setZero();
  qp.a.conservativeResize(given_rows + 2 * n, n);
  qp.a.bottomRows(2 * n) << Eigen::MatrixXd::Identity(n, n), -Eigen::MatrixXd::Identity(n, n);
  qp.b.conservativeResize(given_rows + 2 * n);
  qp.b.tail(2 * n).setConstant(1e6);
  qp.cones.back().dim += 2 * n;
  cs::SolverHandle solver = Create(qp, cs::DefaultSettings());
  ASSERT_TRUE(solver);
  cs::Solve(*solver);
  const cs::Solution solution = cs::ReadSolution(*solver);
  EXPECT_EQ(solution.status, cs::Status::kSolved);
  const Eigen::VectorXd rows = qp.a * SolutionX(solution) - qp.b;
  EXPECT_LT(rows.head(6).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT(rows.tail(rows.size() - 6).maxCoeff(), 1e-12);
  EXPECT_EQ(solution.objective_value, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FeasibilityProblems, ::testing::Range(1u, 9u));

struct UpdateCase {
  const char* name;
  bool p, a, q, b;  // which data change
};

class UpdatedSolver : public ::testing::TestWithParam<UpdateCase> {};

// A reused solver whose data were updated gives exactly the numbers of a
// fresh solver built from the same data: nothing carries over between solves
// (the scaling of P and A, kept while they stay the same, included).
TEST_P(UpdatedSolver, MatchesFreshSolveBitForBit) {
  const UpdateCase& change = GetParam();
  const Qp first = PlantedQp(11, 25, 4, 30, 0.6);
  Qp second = first;
  if (change.p) second.p *= 3.0;
  if (change.q) second.q = second.q.reverse().eval();
  if (change.a) second.a *= -0.5;
  if (change.b) second.b = second.b * 2.0 + Eigen::VectorXd::Ones(second.b.size());
  cs::SolverHandle reused = Create(first, cs::DefaultSettings());
  ASSERT_TRUE(reused);
  cs::Solve(*reused);
  const CscData p(second.p, true);
  const CscData a(second.a);
  ASSERT_TRUE(cs::UpdateP(*reused, p.values.data(), p.values.size()));
  ASSERT_TRUE(cs::UpdateA(*reused, a.values.data(), a.values.size()));
  ASSERT_TRUE(cs::UpdateQ(*reused, second.q.data(), second.q.size()));
  ASSERT_TRUE(cs::UpdateB(*reused, second.b.data(), second.b.size()));
  cs::Solve(*reused);
  cs::SolverHandle fresh = Create(second, cs::DefaultSettings());
  cs::Solve(*fresh);
  const cs::Solution updated = cs::ReadSolution(*reused);
  const cs::Solution reference = cs::ReadSolution(*fresh);
  EXPECT_EQ(updated.status, reference.status);
  EXPECT_EQ(updated.iterations, reference.iterations);
  EXPECT_EQ(SolutionX(updated), SolutionX(reference));
  EXPECT_EQ(updated.objective_value, reference.objective_value);
}

INSTANTIATE_TEST_SUITE_P(Changes, UpdatedSolver,
                         ::testing::Values(UpdateCase{"everything", true, true, true, true},
                                           UpdateCase{"cost_matrix", true, false, false, false},
                                           UpdateCase{"constraint_matrix", false, true, false, false},
                                           UpdateCase{"vectors", false, false, true, true},
                                           UpdateCase{"nothing", false, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The scaling of P depends on the objective's unit, the largest entry of P
// and q: an update of q alone that moves it (q from 1e-7 to 0.5 beside a P
// of 4e-6) scales P anew, and the reused solver answers as a fresh one.
TEST(ConisolSolver, UpdateOfQThatMovesTheObjectiveUnitMatchesFreshSolve) {
  Qp first;
  first.p = 1e-6 * (Eigen::MatrixXd(3, 3) << 4.0, 1.0, 0.0, 1.0, 3.0, 0.0, 0.0, 0.0, 2.0).finished();
  first.q = 1e-7 * Eigen::Vector3d(-1.0, 2.0, -3.0);
  // Each variable boxed to [-2, 2] by rows of sizes 1 to 1e3.
  const Eigen::Vector3d row_size(1.0, 30.0, 1e3);
  first.a = Eigen::MatrixXd::Zero(6, 3);
  first.b = Eigen::VectorXd::Zero(6);
  for (int j = 0; j < 3; ++j) {
    first.a(2 * j, j) = row_size[j];
    first.a(2 * j + 1, j) = -row_size[j];
    first.b.segment(2 * j, 2).setConstant(2.0 * row_size[j]);
  }
  first.cones = {{cs::ConeKind::kNonnegative, 6}};
  Qp second = first;
  second.q = 5e6 * first.q;
  cs::SolverHandle reused = Create(first, cs::DefaultSettings());
  ASSERT_TRUE(reused);
  cs::Solve(*reused);
  ASSERT_TRUE(cs::UpdateQ(*reused, second.q.data(), second.q.size()));
  cs::Solve(*reused);
  cs::SolverHandle fresh = Create(second, cs::DefaultSettings());
  cs::Solve(*fresh);
  const cs::Solution updated = cs::ReadSolution(*reused);
  const cs::Solution reference = cs::ReadSolution(*fresh);
  ASSERT_EQ(reference.status, cs::Status::kSolved);
  EXPECT_EQ(updated.status, reference.status);
  EXPECT_EQ(updated.iterations, reference.iterations);
  EXPECT_EQ(SolutionX(updated), SolutionX(reference));
  EXPECT_EQ(updated.objective_value, reference.objective_value);
}

TEST(ConisolSolver, UpdatesOfTheWrongLengthAreRefused) {
  const Qp qp = PlantedQp(3, 5, 1, 4, 1.0);
  cs::SolverHandle solver = Create(qp, cs::DefaultSettings());
  ASSERT_TRUE(solver);
  const std::vector<double> values(100, 1.0);
  EXPECT_FALSE(cs::UpdateP(*solver, values.data(), 14));
  EXPECT_FALSE(cs::UpdateA(*solver, values.data(), 3));
  EXPECT_FALSE(cs::UpdateQ(*solver, values.data(), 4));
  EXPECT_FALSE(cs::UpdateB(*solver, values.data(), 6));
}


TEST(ConisolSolver, CreateRefusesInconsistentData) {
  const Qp good = PlantedQp(5, 4, 1, 3, 1.0);
  {
    // P with an entry below the diagonal.
    const CscData full_p(good.p, false);
    const CscData a(good.a);
    EXPECT_FALSE(cs::CreateSolver(full_p.View(), good.q.data(), a.View(), good.b.data(), good.cones.size(),
                                  good.cones.data(), cs::DefaultSettings()));
  }
  {
    // Cones that do not cover the rows.
    std::vector<cs::ConeSpec> cones = {{cs::ConeKind::kZero, 1}, {cs::ConeKind::kNonnegative, 2}};
    const CscData p(good.p, true);
    const CscData a(good.a);
    EXPECT_FALSE(cs::CreateSolver(p.View(), good.q.data(), a.View(), good.b.data(), cones.size(), cones.data(),
                                  cs::DefaultSettings()));
  }
  {
    // A non-finite bound.
    Eigen::VectorXd b = good.b;
    b(0) = std::nan("");
    const CscData p(good.p, true);
    const CscData a(good.a);
    EXPECT_FALSE(cs::CreateSolver(p.View(), good.q.data(), a.View(), b.data(), good.cones.size(), good.cones.data(),
                                  cs::DefaultSettings()));
  }
}

// min -x1 - x2 with x1 + x2 <= 1 and x1 >= 2, x2 >= 0: infeasible primal.
// min -x1 with x1 >= 0: unbounded (dual infeasible).
TEST(ConisolSolver, DetectsInfeasibilityWithCertificates) {
  {
    Qp qp;
    qp.p = Eigen::MatrixXd::Zero(2, 2);
    qp.q = Eigen::Vector2d(-1.0, -1.0);
    qp.a = (Eigen::MatrixXd(3, 2) << 1.0, 1.0, -1.0, 0.0, 0.0, -1.0).finished();
    qp.b = Eigen::Vector3d(1.0, -2.0, 0.0);
    qp.cones = {{cs::ConeKind::kNonnegative, 3}};
    cs::SolverHandle solver = Create(qp, cs::DefaultSettings());
    cs::Solve(*solver);
    const cs::Solution solution = cs::ReadSolution(*solver);
    EXPECT_EQ(solution.status, cs::Status::kPrimalInfeasible);
    const Eigen::Map<const Eigen::VectorXd> z(solution.z, 3);
    EXPECT_LT(qp.b.dot(z), 0.0);
    EXPECT_LT((qp.a.transpose() * z).cwiseAbs().maxCoeff(), 1e-8 * std::abs(qp.b.dot(z)));
    EXPECT_GE(z.minCoeff(), 0.0);
    EXPECT_FALSE(std::isfinite(solution.objective_value));
  }
  {
    Qp qp;
    qp.p = (Eigen::MatrixXd(2, 2) << 0.0, 0.0, 0.0, 1.0).finished();
    qp.q = Eigen::Vector2d(-1.0, 0.0);
    qp.a = (Eigen::MatrixXd(1, 2) << -1.0, 0.0).finished();
    qp.b = Eigen::VectorXd::Zero(1);
    qp.cones = {{cs::ConeKind::kNonnegative, 1}};
    cs::SolverHandle solver = Create(qp, cs::DefaultSettings());
    cs::Solve(*solver);
    const cs::Solution solution = cs::ReadSolution(*solver);
    EXPECT_EQ(solution.status, cs::Status::kDualInfeasible);
    const Eigen::VectorXd x = SolutionX(solution);
    EXPECT_LT(qp.q.dot(x), 0.0);
    EXPECT_LT((qp.p * x).cwiseAbs().maxCoeff(), 1e-8 * std::abs(qp.q.dot(x)));
    EXPECT_LE((qp.a * x).maxCoeff(), 1e-8 * std::abs(qp.q.dot(x)));
  }
}

struct UnboundedCase {
  const char* name;
  Eigen::MatrixXd p;
  Eigen::VectorXd q;
  Eigen::MatrixXd a;
  Eigen::VectorXd b;
  std::int64_t equalities;
};

class UnboundedProblems : public ::testing::TestWithParam<UnboundedCase> {};

// Unbounded problems whose KKT matrix is singular along the ray (P and the
// rows leave a direction free): the certificate must still be found, with
// P d = 0, the equality rows zero and the inequality rows nonpositive on it.
TEST_P(UnboundedProblems, AreDetectedWithARayCertificate) {
  const UnboundedCase& unbounded = GetParam();
  Qp qp;
  qp.p = unbounded.p;
  qp.q = unbounded.q;
  qp.a = unbounded.a;
  qp.b = unbounded.b;
  const std::int64_t m = unbounded.a.rows();
  if (unbounded.equalities > 0) qp.cones.push_back({cs::ConeKind::kZero, std::uint64_t(unbounded.equalities)});
  if (m > unbounded.equalities) qp.cones.push_back({cs::ConeKind::kNonnegative, std::uint64_t(m - unbounded.equalities)});
  cs::SolverHandle solver = Create(qp, cs::DefaultSettings());
  ASSERT_TRUE(solver);
  cs::Solve(*solver);
  const cs::Solution solution = cs::ReadSolution(*solver);
  ASSERT_EQ(solution.status, cs::Status::kDualInfeasible) << cs::StatusName(solution.status);
  const Eigen::VectorXd d = SolutionX(solution);
  const double qd = qp.q.dot(d);
  EXPECT_LT(qd, 0.0);
  EXPECT_LE((qp.p * d).cwiseAbs().maxCoeff(), 1e-8 * -qd);
  const Eigen::VectorXd ad = qp.a * d;
  for (std::int64_t i = 0; i < m; ++i) {
    if (i < unbounded.equalities) {
      EXPECT_LE(std::abs(ad(i)), 1e-8 * -qd);
    } else {
      EXPECT_LE(ad(i), 1e-8 * -qd);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rays, UnboundedProblems,
    ::testing::Values(
        UnboundedCase{"lp_one_equality", Eigen::MatrixXd::Zero(2, 2), Eigen::Vector2d(0.311, 0.320),
                      (Eigen::MatrixXd(1, 2) << -0.798, -0.593).finished(), Eigen::VectorXd::Constant(1, 0.0169), 1},
        UnboundedCase{"lp_one_inequality", Eigen::MatrixXd::Zero(2, 2), Eigen::Vector2d(-0.887, 0.286),
                      (Eigen::MatrixXd(1, 2) << 0.0321, 0.0164).finished(), Eigen::VectorXd::Constant(1, -0.366), 0},
        UnboundedCase{"singular_p_no_rows", (Eigen::MatrixXd(3, 3) << 1.0, 1.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, 2.0)
                                                .finished(),
                      Eigen::Vector3d(0.94, -0.52, -0.02), Eigen::MatrixXd::Zero(0, 3), Eigen::VectorXd::Zero(0), 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
  const char* name;
  std::uint32_t max_iter;
  double time_limit;
  double reduced_tolerance;
  cs::Status expected;
  std::uint32_t runs;
};

class IterationLimits : public ::testing::TestWithParam<LimitCase> {};

// An iteration cut short reports the limit, or the reduced-accuracy outcome
// when the last iterate meets the reduced tolerances. max_iter bounds each
// run: a first run cut short at its lowered regularisation is run again,
// a solve that ends without an outcome is run again with its units
// balanced, and the solve's iterations count every run, each one stopped
// at the limit. (The ray check, whose iterations a reduced-accuracy outcome
// adds, is left out here and tested with RayCheckOfAReducedSolution.)
TEST_P(IterationLimits, ReportLimitOrReducedAccuracyOutcome) {
  const LimitCase& limit = GetParam();
  const Qp qp = PlantedQp(21, 30, 5, 40, 0.5);
  cs::Settings settings = cs::DefaultSettings();
  settings.ray_check_max_iter = 0;
  settings.max_iter = limit.max_iter;
  settings.time_limit = limit.time_limit;
  settings.reduced_tol_feas = limit.reduced_tolerance;
  settings.reduced_tol_gap_abs = limit.reduced_tolerance;
  settings.reduced_tol_gap_rel = limit.reduced_tolerance;
  cs::SolverHandle solver = Create(qp, settings);
  cs::Solve(*solver);
  const cs::Solution solution = cs::ReadSolution(*solver);
  EXPECT_EQ(solution.status, limit.expected);
  EXPECT_EQ(solution.runs, limit.runs);
  if (limit.expected == cs::Status::kSolved || limit.expected == cs::Status::kMaxTime) {
    EXPECT_LE(solution.iterations, limit.max_iter);
  } else {
    EXPECT_EQ(solution.iterations, limit.runs * limit.max_iter);
  }
  EXPECT_EQ(solution.x_length, 30u);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, IterationLimits,
    ::testing::Values(LimitCase{"iterations", 2, INFINITY, 1e-4, cs::Status::kMaxIterations, 4},
                      LimitCase{"iterations_reduced", 6, INFINITY, 1e3, cs::Status::kAlmostSolved, 2},
                      LimitCase{"time", 200, 0.0, 1e-4, cs::Status::kMaxTime, 1},
                      LimitCase{"none", 200, INFINITY, 1e-4, cs::Status::kSolved, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConisolSolver, UnconstrainedAndLinearProblems) {
  {
    // No constraint rows: x = -P^-1 q.
    Qp qp = PlantedQp(4, 6, 0, 0, 0.0);
    qp.a = Eigen::MatrixXd::Zero(0, 6);
    qp.b = Eigen::VectorXd::Zero(0);
    cs::SolverHandle solver = Create(qp, TightSettings());
    ASSERT_TRUE(solver);
    cs::Solve(*solver);
    const cs::Solution solution = cs::ReadSolution(*solver);
    EXPECT_EQ(solution.status, cs::Status::kSolved);
    const Eigen::VectorXd reference = qp.p.ldlt().solve(-qp.q);
    EXPECT_LT((SolutionX(solution) - reference).cwiseAbs().maxCoeff(), 1e-10);
  }
  {
    // An LP with P = 0: min x1 + 2 x2, x1 + x2 = 1, x >= 0 -> x = (1, 0).
    Qp qp;
    qp.p = Eigen::MatrixXd::Zero(2, 2);
    qp.q = Eigen::Vector2d(1.0, 2.0);
    qp.a = (Eigen::MatrixXd(3, 2) << 1.0, 1.0, -1.0, 0.0, 0.0, -1.0).finished();
    qp.b = Eigen::Vector3d(1.0, 0.0, 0.0);
    qp.cones = {{cs::ConeKind::kZero, 1}, {cs::ConeKind::kNonnegative, 2}};
    cs::SolverHandle solver = Create(qp, cs::DefaultSettings());
    cs::Solve(*solver);
    const cs::Solution solution = cs::ReadSolution(*solver);
    EXPECT_EQ(solution.status, cs::Status::kSolved);
    EXPECT_NEAR(solution.x[0], 1.0, 1e-7);
    EXPECT_NEAR(solution.x[1], 0.0, 1e-7);
    EXPECT_NEAR(solution.objective_value, 1.0, 1e-7);
  }
}

// The header names the problem's sizes as given.
TEST(ConisolSolver, PrintsOnlyWhenVerbose) {
  const Qp qp = PlantedQp(8, 5, 1, 4, 0.5);
  const std::string header = "variables 5, constraints 5, nnz(P) " + std::to_string(CscData(qp.p, true).row_idx.size()) +
                             ", nnz(A) " + std::to_string(CscData(qp.a).row_idx.size()) + ",";
  for (const bool verbose : {false, true}) {
    cs::Settings settings = cs::DefaultSettings();
    settings.verbose = verbose;
    cs::SolverHandle solver = Create(qp, settings);
    testing::internal::CaptureStdout();
    cs::Solve(*solver);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.empty(), !verbose);
    EXPECT_EQ(output.find(header) != std::string::npos, verbose) << output;
  }
}

struct SettingsCase {
  const char* name;
  void (*spoil)(cs::Settings&);
};

class OutOfRangeSettings : public ::testing::TestWithParam<SettingsCase> {};

// A setting outside its meaningful range is refused at creation instead of
// silently steering the iteration (a NaN tolerance would never be met, a
// step fraction above 1 would leave the cone).
TEST_P(OutOfRangeSettings, AreRefusedAtCreation) {
  const Qp qp = PlantedQp(6, 5, 1, 4, 1.0);
  ASSERT_TRUE(Create(qp, cs::DefaultSettings()));
  cs::Settings settings = cs::DefaultSettings();
  GetParam().spoil(settings);
  EXPECT_FALSE(Create(qp, settings));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, OutOfRangeSettings,
    ::testing::Values(
        SettingsCase{"nan_time_limit", [](cs::Settings& s) { s.time_limit = std::nan(""); }},
        SettingsCase{"negative_time_limit", [](cs::Settings& s) { s.time_limit = -1.0; }},
        SettingsCase{"zero_step_fraction", [](cs::Settings& s) { s.max_step_fraction = 0.0; }},
        SettingsCase{"step_fraction_above_one", [](cs::Settings& s) { s.max_step_fraction = 1.5; }},
        SettingsCase{"negative_gap_tolerance", [](cs::Settings& s) { s.tol_gap_abs = -1e-8; }},
        SettingsCase{"nan_feasibility_tolerance", [](cs::Settings& s) { s.tol_feas = std::nan(""); }},
        SettingsCase{"nan_reduced_tolerance", [](cs::Settings& s) { s.reduced_tol_gap_rel = std::nan(""); }},
        SettingsCase{"negative_infeasibility_tolerance", [](cs::Settings& s) { s.tol_infeas_rel = -1.0; }},
        SettingsCase{"zero_min_scaling", [](cs::Settings& s) { s.equilibrate_min_scaling = 0.0; }},
        SettingsCase{"scaling_limits_reversed",
                     [](cs::Settings& s) {
                       s.equilibrate_min_scaling = 10.0;
                       s.equilibrate_max_scaling = 1.0;
                     }},
        SettingsCase{"negative_static_regularisation",
                     [](cs::Settings& s) { s.static_regularization_constant = -1e-8; }},
        SettingsCase{"infinite_static_regularisation",
                     [](cs::Settings& s) { s.static_regularization_proportional = INFINITY; }},
        SettingsCase{"zero_dynamic_delta", [](cs::Settings& s) { s.dynamic_regularization_delta = 0.0; }},
        SettingsCase{"terminate_step_above_one", [](cs::Settings& s) { s.min_terminate_step_length = 2.0; }},
        SettingsCase{"zero_refinement_stop_ratio", [](cs::Settings& s) { s.iterative_refinement_stop_ratio = 0.0; }}),
    [](const auto& info) { return std::string(info.param.name); });

// An update with a non-finite number is refused like creation with it, and
// leaves the solver's data as they were: the next solve matches a solver
// that never saw the update.
TEST(ConisolSolver, NonFiniteUpdatesAreRefusedAndChangeNothing) {
  const Qp qp = PlantedQp(9, 6, 1, 5, 1.0);
  cs::SolverHandle updated = Create(qp, cs::DefaultSettings());
  ASSERT_TRUE(updated);
  const CscData p(qp.p, true);
  const CscData a(qp.a);
  for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    std::vector<double> p_values = p.values, a_values = a.values;
    std::vector<double> q(qp.q.data(), qp.q.data() + qp.q.size()), b(qp.b.data(), qp.b.data() + qp.b.size());
    p_values.back() = a_values.front() = q[2] = b[3] = bad;
    EXPECT_FALSE(cs::UpdateP(*updated, p_values.data(), p_values.size()));
    EXPECT_FALSE(cs::UpdateA(*updated, a_values.data(), a_values.size()));
    EXPECT_FALSE(cs::UpdateQ(*updated, q.data(), q.size()));
    EXPECT_FALSE(cs::UpdateB(*updated, b.data(), b.size()));
  }
  cs::Solve(*updated);
  cs::SolverHandle fresh = Create(qp, cs::DefaultSettings());
  cs::Solve(*fresh);
  EXPECT_EQ(cs::ReadSolution(*updated).status, cs::Status::kSolved);
  EXPECT_EQ(SolutionX(cs::ReadSolution(*updated)), SolutionX(cs::ReadSolution(*fresh)));
}

TEST(ConisolSolver, CreateRefusesAnUnknownConeKind) {
  Qp qp = PlantedQp(5, 4, 1, 3, 1.0);
  qp.cones[1].kind = static_cast<cs::ConeKind>(7);
  EXPECT_FALSE(Create(qp, cs::DefaultSettings()));
}

// A small strictly convex QP from the random fuzz (bench_conic_fuzz seed
// 72699) whose start is badly centred: without the centrality safeguard one
// complementarity pair stays pinned near zero, the steps alternate long and
// short, mu falls while the gap does not, and the solve ends at the iteration
// limit. The reference optimum is clarabel's at 1e-12 tolerances.
TEST(ConisolSolver, BadlyCentredStartStillConverges) {
  const std::vector<std::uint64_t> p_col = {0, 1, 3, 6, 10}, p_row = {0, 0, 1, 0, 1, 2, 0, 1, 2, 3};
  const std::vector<double> p_val = {0.34969986691103588, 0.35923361015292171, 1.2927136570607949,
                                     0.34749562005734491, 1.0294944265290751,  1.22429973402046,
                                     -0.11195276865142716, -0.331672529691521, -0.32083510034620805,
                                     0.33180767023157387};
  const std::vector<double> q = {0.046597548116290313, -0.062166296817526556, 0.098911166943409831,
                                 0.01266971052358056};
  const std::vector<std::uint64_t> a_col = {0, 4, 8, 9, 13}, a_row = {0, 1, 2, 3, 0, 1, 2, 3, 0, 0, 1, 2, 3};
  const std::vector<double> a_val = {0.024234013736280334, -9.141866716907888,    -0.27587085720537052,
                                     0.058284868209732076, 0.056833845730419663,  -21.461280478353018,
                                     0.68168762054183385,  0.15989169711820531,   -0.10916183489830739,
                                     -0.11970244576547782, 1.7900419347138408,    -0.0090282632570526863,
                                     0.20172454112774263};
  const std::vector<double> b = {0.0038542900352656825, 4.4488278302291784, 0.51300263874077756,
                                 0.2601402591978379};
  const std::vector<cs::ConeSpec> cones = {{cs::ConeKind::kZero, 1}, {cs::ConeKind::kNonnegative, 3}};
  cs::SolverHandle solver = cs::CreateSolver(cs::DescribeCscMatrix(4, 4, p_col.data(), p_row.data(), p_val.data()),
                                             q.data(),
                                             cs::DescribeCscMatrix(4, 4, a_col.data(), a_row.data(), a_val.data()),
                                             b.data(), cones.size(), cones.data(), cs::DefaultSettings());
  ASSERT_TRUE(solver);
  cs::Solve(*solver);
  const cs::Solution solution = cs::ReadSolution(*solver);
  EXPECT_EQ(solution.status, cs::Status::kSolved) << cs::StatusName(solution.status);
  EXPECT_NEAR(solution.objective_value, -0.01925809170127718, 1e-8);
}

// The outcome of a solver built and run once; compared bit for bit (the
// NaN entries of a certificate's unused vector included).
struct Outcome {
  std::vector<double> x;
  std::vector<double> z;
  double objective = 0.0;
  std::uint32_t iterations = 0;
  cs::Status status = cs::Status::kUnsolved;

  bool operator==(const Outcome& other) const {
    const auto same = [](const std::vector<double>& u, const std::vector<double>& v) {
      return u.size() == v.size() &&
             (u.empty() || std::memcmp(u.data(), v.data(), u.size() * sizeof(double)) == 0);
    };
    return same(x, other.x) && same(z, other.z) && same({objective}, {other.objective}) &&
           iterations == other.iterations && status == other.status;
  }
};

Outcome SolveOnce(const Qp& qp, const cs::Settings& settings = cs::DefaultSettings()) {
  cs::SolverHandle solver = Create(qp, settings);
  if (!solver) return {};
  cs::Solve(*solver);
  const cs::Solution solution = cs::ReadSolution(*solver);
  return {std::vector<double>(solution.x, solution.x + solution.x_length),
          std::vector<double>(solution.z, solution.z + solution.z_length), solution.objective_value,
          solution.iterations, solution.status};
}

// Solvers of one pattern share its analysis: a solver built for a pattern
// seen before answers bit for bit as the first.
TEST(ConisolSolver, SolversOfOnePatternAnswerAlike) {
  const Qp planted = PlantedQp(19, 24, 4, 30, 0.3, 8);
  const Outcome first = SolveOnce(planted);
  ASSERT_EQ(first.status, cs::Status::kSolved);
  EXPECT_TRUE(SolveOnce(planted) == first);
}

// Patterns that differ only in which rows are nonnegative are analysed apart,
// in either order: a single-entry inequality row is a variable bound that the
// reduced system folds into its diagonal, a single-entry equality row stays
// a row of it (so its factor has one more entry).
TEST(KktSystem, PatternsDifferingInTheirConesAreAnalysedApart) {
  cs::Csc p;
  p.rows = p.cols = 1;
  p.col_ptr = {0, 1};
  p.row_idx = {0};
  p.values = {1.0};
  cs::Csc a;
  a.rows = 2;
  a.cols = 1;
  a.col_ptr = {0, 2};
  a.row_idx = {0, 1};
  a.values = {1.0, 1.0};
  const std::vector<unsigned char> both_bounds{1, 1};
  const std::vector<unsigned char> one_equality{0, 1};
  for (const bool bounds_first : {true, false}) {
    cs::KktSystem first;
    cs::KktSystem second;
    ASSERT_TRUE(first.Analyse(p, a, bounds_first ? both_bounds : one_equality));
    ASSERT_TRUE(second.Analyse(p, a, bounds_first ? one_equality : both_bounds));
    const cs::KktSystem& bounds = bounds_first ? first : second;
    const cs::KktSystem& equality = bounds_first ? second : first;
    EXPECT_EQ(bounds.factor_nnz(), 0);
    EXPECT_EQ(equality.factor_nnz(), 1);
  }
}

// Solvers of a pattern not analysed before, built on several threads at
// once, all answer as one built alone afterwards.
TEST(ConisolSolver, SolversBuiltOnSeveralThreadsAnswerAlike) {
  const Qp qp = PlantedQp(23, 30, 5, 40, 0.3, 10);
  std::vector<Outcome> outcomes(4);
  std::vector<std::thread> threads;
  for (Outcome& outcome : outcomes) threads.emplace_back([&qp, &outcome] { outcome = SolveOnce(qp); });
  for (std::thread& thread : threads) thread.join();
  const Outcome alone = SolveOnce(qp);
  ASSERT_EQ(alone.status, cs::Status::kSolved);
  for (const Outcome& outcome : outcomes) EXPECT_TRUE(outcome == alone);
}

namespace {

// Solves a problem of tests/data/conic: n m equalities, the upper triangle
// of P and A in CSC, q, b; zero-cone rows first, nonnegative rows after.
// Lines that begin with # are comments. The solution's arrays die with the
// solver; dual_residual, when given, receives the infinity norm of
// P x + q + A'z over that of q, worked out on the data as read.
// nonnegative_blocks, when given, splits the nonnegative rows into cones of
// those sizes, as the program was handed to the solver.
cs::Solution SolveFixture(const std::string& name, const cs::Settings& settings = cs::DefaultSettings(),
                          double* dual_residual = nullptr, const std::vector<std::uint64_t>& nonnegative_blocks = {}) {
  std::ifstream file(std::string(VANTREL_TEST_CONIC_DATA_DIR) + "/" + name);
  EXPECT_TRUE(file) << "missing fixture " << name;
  std::stringstream numbers;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line[0] != '#') numbers << line << '\n';
  }
  std::uint64_t n = 0, m = 0, equalities = 0;
  numbers >> n >> m >> equalities;
  auto read = [&](auto& values, std::size_t count) {
    values.resize(count);
    for (auto& value : values) numbers >> value;
  };
  std::vector<std::uint64_t> p_col, p_row, a_col, a_row;
  std::vector<double> p_val, a_val, q, b;
  read(p_col, n + 1);
  read(p_row, p_col.back());
  read(p_val, p_col.back());
  read(a_col, n + 1);
  read(a_row, a_col.back());
  read(a_val, a_col.back());
  read(q, n);
  read(b, m);
  EXPECT_FALSE(numbers.fail()) << name;
  std::vector<cs::ConeSpec> cones;
  if (equalities > 0) cones.push_back({cs::ConeKind::kZero, equalities});
  if (!nonnegative_blocks.empty()) {
    for (const std::uint64_t dim : nonnegative_blocks) cones.push_back({cs::ConeKind::kNonnegative, dim});
  } else if (m > equalities) {
    cones.push_back({cs::ConeKind::kNonnegative, m - equalities});
  }
  cs::SolverHandle solver = cs::CreateSolver(cs::DescribeCscMatrix(n, n, p_col.data(), p_row.data(), p_val.data()),
                                             q.data(),
                                             cs::DescribeCscMatrix(m, n, a_col.data(), a_row.data(), a_val.data()),
                                             b.data(), cones.size(), cones.data(), settings);
  EXPECT_TRUE(solver) << name;
  if (!solver) return cs::Solution{};
  cs::Solve(*solver);
  const cs::Solution solution = cs::ReadSolution(*solver);
  if (dual_residual != nullptr && solution.x != nullptr && solution.z != nullptr) {
    std::vector<double> r = q;
    for (std::uint64_t j = 0; j < n; ++j) {
      for (std::uint64_t k = p_col[j]; k < p_col[j + 1]; ++k) {
        r[p_row[k]] += p_val[k] * solution.x[j];
        if (p_row[k] != j) r[j] += p_val[k] * solution.x[p_row[k]];
      }
      for (std::uint64_t k = a_col[j]; k < a_col[j + 1]; ++k) r[j] += a_val[k] * solution.z[a_row[k]];
    }
    double r_norm = 0.0, q_norm = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) {
      r_norm = std::max(r_norm, std::abs(r[j]));
      q_norm = std::max(q_norm, std::abs(q[j]));
    }
    *dual_residual = r_norm / q_norm;
  }
  return solution;
}

// Whether a solve ended long before its iteration limit: its runs took
// fewer than a quarter of max_iter each on average.
bool EndedEarly(const cs::Solution& solution, const cs::Settings& settings) {
  return solution.iterations < solution.runs * (settings.max_iter / 4);
}

}  // namespace

// A random strictly convex QP (bench_conic_fuzz seed 75671) whose solution is
// about 1e5 times larger than its data, so that tau settles near 1e-5 on the
// scaled problem. An error a direction keeps counts 1 / tau times in the
// residuals, so each direction is refined to a fraction of the feasibility
// tolerance times tau: refined only to the settings' absolute tolerance, the
// dual residual would stall above the feasibility tolerance and the steps
// would shrink the iterate towards zero instead of closing the gap. The
// reference optimum is PIQP's at 1e-10.
TEST(ConisolSolver, SolutionFarLargerThanItsDataConverges) {
  const cs::Solution solution = SolveFixture("large_solution_qp.txt");
  EXPECT_EQ(solution.status, cs::Status::kSolved) << cs::StatusName(solution.status);
  EXPECT_NEAR(solution.objective_value, -3008166.982176119, 1e-8 * 3008166.982176119);
}

// A switch QP without a solution (HiGHS and clarabel find none either). Its
// certificate is robustly negative but small beside the sum of its terms,
// the positions being pinned far from zero: a strength that clears the
// rounding of that sum is all a certificate needs, so it is accepted once
// its residual meets the tolerance. And a certificate ends the solve: it is
// judged on the iterate against the data, whatever the regularisation of the
// directions that led there, so the iterate that first meets the tolerances
// is the answer. The iteration reaches it while its regularisation is
// lowered (the refinement falls short on the nearly singular KKT matrices of
// the pinned chain); no second run follows, which would only find another
// certificate after as many iterations again.
TEST(ConisolSolver, CertificateSmallBesideItsTermsEndsTheSolve) {
  const cs::Solution solution = SolveFixture("infeasible_switch_qp.txt");
  EXPECT_EQ(solution.status, cs::Status::kPrimalInfeasible) << cs::StatusName(solution.status);
  EXPECT_EQ(solution.runs, 1u);
}

// A switch QP whose second joint cannot reach its attach state within its
// boxes, by 7e-7 of its rows' sizes, beside cost terms of 3e11 (HiGHS finds
// no trajectory, clarabel a certificate): the solver certifies it
// infeasible to full accuracy, long before the iteration limit, and claims
// no solution.
TEST(ConisolSolver, SwitchQpMissingEveryTrajectoryByLittleIsCertified) {
  const cs::Settings settings = cs::DefaultSettings();
  const cs::Solution solution = SolveFixture("barely_infeasible_switch_qp.txt", settings);
  EXPECT_EQ(solution.status, cs::Status::kPrimalInfeasible) << cs::StatusName(solution.status);
  EXPECT_TRUE(EndedEarly(solution, settings)) << solution.iterations << " iterations, " << solution.runs << " runs";
}

// A switch QP whose rows miss a solution by less than its tolerances can
// tell against the terms the cost's modal weight puts in the residuals: the
// iteration settles on a certificate that meets the reduced tolerances
// while its residual stops falling and kappa / tau grows on; from there the
// steps only shrink the iterate (tau and kappa together) with no outcome
// coming closer. The solve ends as stalled within a few long steps, long
// before the iteration limit, with the certificate it had reached.
TEST(ConisolSolver, StalledIterationsEndWithTheCertificateTheyReached) {
  const cs::Settings settings = cs::DefaultSettings();
  const cs::Solution solution = SolveFixture("stalled_certificate_qp.txt", settings);
  EXPECT_EQ(solution.status, cs::Status::kAlmostPrimalInfeasible) << cs::StatusName(solution.status);
  EXPECT_TRUE(EndedEarly(solution, settings)) << solution.iterations << " iterations, " << solution.runs << " runs";
}

struct SwitchQpCase {
  const char* fixture;
  std::uint32_t iterations;  // the most the solver takes
  double objective;          // clarabel's
};

class SwitchQpFixtures : public ::testing::TestWithParam<SwitchQpCase> {};

// Modal-aware switch QPs at 250 Hz under the tolerances the modal switch
// sets (1e-9). Chains of integration rows pinned at both ends leave their
// scaled KKT matrices with many eigenvalues below the settings' static
// regularisation, whose error in the directions then outlasts the
// refinement: the iteration starts from a fraction of it (long_chain). The
// first puts cost entries of 1.7e11 into P and q, more than the bounded
// scalings bring near unit size: the objective is divided by a power of two
// first (large_cost), and the solution's duals are those of the problem as
// posed. Each is solved within a bound near clarabel's count (13 and 8
// iterations) to clarabel's objective.
TEST_P(SwitchQpFixtures, SolveWithinTheirIterationBound) {
  cs::Settings settings = cs::DefaultSettings();
  settings.tol_gap_abs = 1e-9;
  settings.tol_gap_rel = 1e-9;
  settings.tol_feas = 1e-9;
  double dual_residual = std::numeric_limits<double>::infinity();
  const cs::Solution solution = SolveFixture(GetParam().fixture, settings, &dual_residual);
  EXPECT_EQ(solution.status, cs::Status::kSolved) << cs::StatusName(solution.status);
  EXPECT_LE(solution.iterations, GetParam().iterations);
  EXPECT_NEAR(solution.objective_value, GetParam().objective, 1e-8 * std::abs(GetParam().objective));
  EXPECT_LT(dual_residual, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SwitchQpFixtures,
                         ::testing::Values(SwitchQpCase{"large_cost_switch_qp.txt", 12, -135563558600.25659},
                                           SwitchQpCase{"long_chain_switch_qp.txt", 9, -187735691.26905194}),
                         [](const ::testing::TestParamInfo<SwitchQpCase>& info) {
                           const std::string name = info.param.fixture;
                           return name.substr(0, name.find("_switch"));
                         });

// The modal switch's tolerances (1e-9), with which the switch programs below
// were written.
cs::Settings SwitchSettings() {
  cs::Settings settings = cs::DefaultSettings();
  settings.tol_gap_abs = 1e-9;
  settings.tol_gap_rel = 1e-9;
  settings.tol_feas = 1e-9;
  return settings;
}

// A switch program that its first run, from the lowered starting
// regularisation, leaves at its first factorisation: from there it runs as
// a run from the settings' value would, lowers the regularisation where the
// refinement falls short and ends without a claim at full accuracy. The run
// from the settings' value with lowering allowed would repeat it step for
// step, so the solve goes straight on to the run at the settings' value
// throughout: two runs, not three.
TEST(ConisolSolver, FirstRunThatLeftItsStartIsNotRepeated) {
  const cs::Solution solution = SolveFixture("lowered_start_switch_qp.txt", SwitchSettings());
  EXPECT_EQ(solution.runs, 2u);
  EXPECT_EQ(solution.status, cs::Status::kAlmostSolved) << cs::StatusName(solution.status);
}

// A switch program whose P (largest entry 0.012) lies below unit size and
// already outweighs A in a column (A's entries there down to 0.002).
// Brought to unit size, P outweighs A the more, the Ruiz steps leave A
// below it, and the solve takes 49 iterations (133 with the modal switch's
// own settings); left as given, 21.
TEST(ConisolSolver, SmallCostBesideItsRowsKeepsItsPace) {
  const cs::Solution solution = SolveFixture("small_cost_switch_qp.txt", SwitchSettings());
  EXPECT_EQ(solution.status, cs::Status::kSolved) << cs::StatusName(solution.status);
  EXPECT_LE(solution.iterations, 30u) << solution.iterations;
}

// A reduced-accuracy solution of a problem without a linear term has no ray
// to be checked against: the solve takes the iterations of its runs alone,
// as with the check switched off.
TEST(ConisolSolver, ReducedSolutionWithoutALinearTermIsNotCheckedForARay) {
  const cs::Solution checked = SolveFixture("quadratic_cost_reduced_qp.txt");
  ASSERT_EQ(checked.status, cs::Status::kAlmostSolved) << cs::StatusName(checked.status);
  cs::Settings unchecked_settings = cs::DefaultSettings();
  unchecked_settings.ray_check_max_iter = 0;
  const cs::Solution unchecked = SolveFixture("quadratic_cost_reduced_qp.txt", unchecked_settings);
  EXPECT_EQ(unchecked.status, cs::Status::kAlmostSolved) << cs::StatusName(unchecked.status);
  EXPECT_EQ(checked.iterations, unchecked.iterations);
}

// A switch program without a trajectory whose rows span 4.4e-5 to 250
// around rows of unit size: written in its own units, it is equilibrated as
// given and certified infeasible to full accuracy. Its rows brought up by
// their midpoint, the certificate meets only the reduced tolerances. Its
// box rows in two cones, as the modal switch poses them.
TEST(ConisolSolver, SmallRowsAmongRowsOfUnitSizeKeepTheirCertificate) {
  cs::Settings settings = SwitchSettings();
  settings.presolve_enable = false;  // as the QP wrapper solves it
  const cs::Solution solution = SolveFixture("small_rows_infeasible_switch_qp.txt", settings, nullptr, {1662, 1662});
  EXPECT_EQ(solution.status, cs::Status::kPrimalInfeasible) << cs::StatusName(solution.status);
}

struct RayEndingCase {
  const char* fixture;
  bool switch_tolerances;  // SwitchSettings, else the defaults
  cs::Status status;
  std::uint32_t runs;
};

class RunsEndingOnARay : public ::testing::TestWithParam<RayEndingCase> {};

// A first run (from the lowered regularisation) that ends on a ray, kappa /
// tau past the inverse of the feasibility tolerance, with a certificate that
// meets only its reduced tolerances:
// - restarted_switch: a switch program infeasible by a margin near rounding
//   (clarabel certifies it; the certificate's strength, b'z against its
//   terms, is 1.4e-10). The run leaves the neighbourhood of a point within
//   the tolerances for the ray, and the ray is the answer: a second run
//   from the settings' regularisation would spend as many iterations again
//   to end at a reduced-accuracy point beside it, a solution that the
//   problem does not have.
// - tight_infeasible_ray: likewise, with kappa / tau about 3e11, between
//   the threshold and a thousand times it; run again, it ends Solved.
// - unbounded_rerun: an unbounded problem's reduced certificate is run
//   again, and the run from the settings' regularisation completes it.
TEST_P(RunsEndingOnARay, AreRunAgainOnlyForAnUnboundedProblem) {
  const RayEndingCase& ending = GetParam();
  const cs::Solution solution =
      SolveFixture(ending.fixture, ending.switch_tolerances ? SwitchSettings() : cs::DefaultSettings());
  EXPECT_EQ(solution.status, ending.status) << cs::StatusName(solution.status);
  EXPECT_EQ(solution.runs, ending.runs);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RunsEndingOnARay,
    ::testing::Values(RayEndingCase{"restarted_switch_qp.txt", true, cs::Status::kAlmostPrimalInfeasible, 1},
                      RayEndingCase{"tight_infeasible_ray_qp.txt", true, cs::Status::kAlmostPrimalInfeasible, 1},
                      RayEndingCase{"unbounded_rerun_qp.txt", false, cs::Status::kDualInfeasible, 2}),
    [](const ::testing::TestParamInfo<RayEndingCase>& info) {
      const std::string name = info.param.fixture;
      return name.substr(0, name.find("_qp"));
    });

class OppositeRowsFixtures : public ::testing::TestWithParam<const char*> {};

// Random strictly convex QPs with two opposite rows a'x <= u and
// -a'x <= -(u + margin), infeasible by margins of 1.7e-5 to 5.6e-8 of the
// bound (clarabel certifies each). The iterate first heads for an apparent
// solution, kappa / tau falling far below where the certificate last came
// closer, and then climbs towards the certificate: the climb is progress
// from its lowest value on (StallWatch), and the solve ends with the
// certificate, not stalled before it or with a reduced-accuracy solution of
// the first steps. On d, the first run (at a lowered regularisation) stalls
// near a solution that meets the reduced tolerances and the second certifies
// infeasibility at full accuracy: the certificate, judged on the data, is
// the answer.
TEST_P(OppositeRowsFixtures, AreCertifiedInfeasible) {
  const cs::Settings settings = cs::DefaultSettings();
  const cs::Solution solution = SolveFixture(GetParam(), settings);
  EXPECT_EQ(solution.status, cs::Status::kPrimalInfeasible) << cs::StatusName(solution.status);
  EXPECT_TRUE(EndedEarly(solution, settings)) << solution.iterations << " iterations, " << solution.runs << " runs";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OppositeRowsFixtures,
                         ::testing::Values("opposite_rows_a_qp.txt", "opposite_rows_b_qp.txt",
                                           "opposite_rows_c_qp.txt", "opposite_rows_d_qp.txt"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           const std::string name = info.param;
                           return name.substr(0, name.find("_qp"));
                         });

// Two opposite rows of one variable that no point meets, by 2.8e-7 of the
// bound. The iterate comes within 4e-8 of a solution (the reduced
// tolerances) and then leaves it for the certificate: kappa / tau climbs a
// hundredfold a step past the inverse of the feasibility tolerance while the
// certificate's residual stays above its tolerance, and the run stalls. The
// iterate is then a ray, evidence against the solution it passed: the solve
// claims nothing rather than that solution, and the stall still ends it
// early.
TEST(ConisolSolver, StallAfterTurningIntoARayClaimsNoSolution) {
  const cs::Settings settings = cs::DefaultSettings();
  const cs::Solution solution = SolveFixture("opposite_rows_ray_qp.txt", settings);
  EXPECT_NE(solution.status, cs::Status::kSolved) << cs::StatusName(solution.status);
  EXPECT_NE(solution.status, cs::Status::kAlmostSolved) << cs::StatusName(solution.status);
  EXPECT_TRUE(EndedEarly(solution, settings)) << solution.iterations << " iterations, " << solution.runs << " runs";
}

namespace {

// A problem of bench_conic_fuzz (random_convex_qp.hpp) with P and q times
// objective_scale and A and b times row_scale.
cs::testing::Problem Scaled(cs::testing::Problem problem, double objective_scale, double row_scale) {
  for (double& v : problem.p_val) v *= objective_scale;
  for (double& v : problem.q) v *= objective_scale;
  for (double& v : problem.a_val) v *= row_scale;
  for (double& v : problem.b) v *= row_scale;
  return problem;
}

// A problem of bench_conic_fuzz solved with default settings; the solution
// reads the solver's vectors.
cs::Solution SolveDefault(const cs::testing::Problem& problem, cs::SolverHandle& solver) {
  solver = cs::testing::CreateSolverOf(problem);
  if (!solver) return cs::Solution{};
  cs::Solve(*solver);
  return cs::ReadSolution(*solver);
}

// A random strictly convex QP of bench_conic_fuzz with P and q times
// objective_scale, solved with default settings.
cs::Solution SolveRandomConvexQp(std::uint64_t seed, double objective_scale, cs::SolverHandle& solver) {
  return SolveDefault(Scaled(cs::testing::RandomProblem(seed), objective_scale, 1.0), solver);
}

struct RandomConvexCase {
  std::uint64_t seed;
  double objective_scale;
};

void PrintTo(const RandomConvexCase& c, std::ostream* out) {
  *out << "seed " << c.seed << ", objective times " << c.objective_scale;
}

}  // namespace

class RandomConvexQps : public ::testing::TestWithParam<RandomConvexCase> {};

// Strictly convex problems of bench_conic_fuzz that stall rules and
// regularisation schedules have ended short of a solution. The iteration
// takes short steps between long ones where it closes in slowly: only long
// steps count towards a stall (counted for every step, 20163 ends stalled).
// 30035 with its objective 1e11 times larger starts far from its solution.
TEST_P(RandomConvexQps, AreSolved) {
  cs::SolverHandle solver;
  const cs::Solution solution = SolveRandomConvexQp(GetParam().seed, GetParam().objective_scale, solver);
  ASSERT_TRUE(solver);
  EXPECT_EQ(solution.status, cs::Status::kSolved) << cs::StatusName(solution.status);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomConvexQps,
                         ::testing::Values(RandomConvexCase{19513, 1.0}, RandomConvexCase{20163, 1.0},
                                           RandomConvexCase{26669, 1.0}, RandomConvexCase{30035, 1e11}));

// The schedule's steps up from a scale below the settings' value stop at
// that value before going on a hundredfold; the scale that served a step is
// where the next iteration starts, lowered where the refinement fell short;
// and the schedule tells whether a run lowered its scale and whether it went
// apart from a run started at the settings' value.
TEST(RegularisationSchedule, MovesThroughOneRunAsItsStepsNeed) {
  EXPECT_EQ(cs::RegularisationSchedule::Stronger(cs::RegularisationSchedule::kStartingScale), 1.0);
  EXPECT_DOUBLE_EQ(cs::RegularisationSchedule::Stronger(1e-6), 1e-4);
  EXPECT_EQ(cs::RegularisationSchedule::Stronger(1.0), 100.0);
  cs::RegularisationSchedule schedule;
  schedule.Start(cs::RegularisationSchedule::kStartingScale, true);
  EXPECT_TRUE(schedule.at_start());
  schedule.Served(cs::RegularisationSchedule::kStartingScale, false);
  EXPECT_TRUE(schedule.lowered());
  EXPECT_TRUE(schedule.at_start());
  // Lowered where the refinement falls short, and the start is left for good.
  schedule.Served(cs::RegularisationSchedule::kStartingScale, true);
  EXPECT_FALSE(schedule.at_start());
  EXPECT_DOUBLE_EQ(schedule.scale(), 0.01 * cs::RegularisationSchedule::kStartingScale);
  EXPECT_TRUE(schedule.apart());
  // Not lowered in a run that may not lower it, and not counted as lowered
  // where the settings' value served every step.
  schedule.Start(1.0, false);
  schedule.Served(1.0, true);
  EXPECT_EQ(schedule.scale(), 1.0);
  EXPECT_FALSE(schedule.lowered());
  EXPECT_FALSE(schedule.apart());
  // A start left before any step was served at it, below the settings'
  // value, keeps the run where one started at that value would be; left at
  // an attempt at that value, it does not.
  schedule.Start(cs::RegularisationSchedule::kStartingScale, true);
  schedule.LeaveStart(cs::RegularisationSchedule::kStartingScale);
  schedule.Served(1.0, true);
  EXPECT_FALSE(schedule.apart());
  schedule.Start(cs::RegularisationSchedule::kStartingScale, true);
  schedule.LeaveStart(1.0);
  EXPECT_TRUE(schedule.apart());
}

namespace {

// An iterate's measures for the stall watch: residuals, the gap (relative
// and absolute alike, in a unit of 1) and kappa / tau; no certificate unless
// its strength and residual are set.
cs::Measures Iterate(double res_primal, double res_dual, double gap, double ktratio) {
  cs::Measures m;
  m.res_primal = res_primal;
  m.res_dual = res_dual;
  m.gap_abs = gap;
  m.gap_rel = gap;
  m.ktratio = ktratio;
  return m;
}

struct StallCase {
  const char* name;
  std::vector<cs::Measures> iterates;
  bool long_steps;
  int stalled_at;  // the first iterate after which the watch reports a stall; -1 for none
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

std::vector<StallCase> StallCases() {
  std::vector<StallCase> cases;
  auto series = [](int count, auto iterate) {
    std::vector<cs::Measures> out;
    for (int k = 0; k < count; ++k) out.push_back(iterate(k));
    return out;
  };
  const auto idle = [](int) { return Iterate(1e-3, 1e-3, 1.0, 0.5); };
  cases.push_back({"nothing_moves", series(9, idle), true, 5});
  cases.push_back({"short_steps_count_for_nothing", series(9, idle), false, -1});
  cases.push_back({"a_residual_halves", series(12, [](int k) { return Iterate(1e-3, 1e-3 * std::pow(0.4, k), 1.0, 0.5); }),
                   true, -1});
  // The residuals stay where they are while the gap closes threefold a step.
  cases.push_back({"the_gap_halves", series(12, [](int k) { return Iterate(1e-5, 1e-5, std::pow(3.0, -k), 0.5); }),
                   true, -1});
  cases.push_back({"only_the_gap_is_left", series(12, [](int) { return Iterate(1e-9, 1e-9, 1.0, 0.5); }), true, -1});
  // Residuals and gap met, the gap's largest term x_j rd_j (a variable in
  // units far smaller than the rest) beyond its bound: it blocks the
  // solution as a residual does, not as the gap would, and only its own
  // progress keeps the run going.
  const auto largest_term = [](double term) {
    cs::Measures m = Iterate(1e-9, 1e-9, 1e-9, 0.5);
    m.largest_term_abs = term;
    m.largest_term_rel = term;
    return m;
  };
  cases.push_back({"only_the_largest_term_is_left", series(9, [&](int) { return largest_term(1e-5); }), true, 5});
  cases.push_back({"the_largest_term_halves",
                   series(12, [&](int k) { return largest_term(1e-3 * std::pow(0.4, k)); }), true, -1});
  cases.push_back({"turning_back_from_a_ray",
                   series(12, [](int k) { return Iterate(1e-3, 1e-3, 1.0, 1e6 * std::pow(0.4, k)); }), true, -1});
  // kappa / tau beyond the inverse of the feasibility tolerance: growing
  // alone brings no certificate closer.
  cases.push_back({"growing_past_the_tolerance",
                   series(9, [](int k) { return Iterate(1e-3, 1e-3, 1.0, 1e9 * std::pow(10.0, k)); }), true, 5});
  // kappa / tau swings back and forth while nothing else moves, below 1 (a
  // certificate's doubling at every other step) and above it (a solution's
  // halving at every other step, too): after its first swing it reaches no
  // height or depth it had not reached before, and the run stalls.
  cases.push_back({"kappa_over_tau_swings_below_one",
                   series(12, [](int k) { return Iterate(1e-3, 1e-3, 1.0, k % 2 == 0 ? 1e-3 : 3e-3); }), true, 6});
  cases.push_back({"kappa_over_tau_swings_above_one",
                   series(12, [](int k) { return Iterate(1e-3, 1e-3, 1.0, k % 2 == 0 ? 1e3 : 3e3); }), true, 7});
  cases.push_back({"a_certificate_residual_halves", series(12, [](int k) {
                     cs::Measures m = Iterate(1e-3, 1e-3, 1.0, 0.5);
                     m.primal_cert_strength = 1.0;
                     m.primal_cert_residual = 1e-2 * std::pow(0.4, k);
                     return m;
                   }),
                   true, -1});
  // kappa / tau jumps (both certificates come closer), falls while the dual
  // residual halves (the solution comes closer), then, the residuals stuck,
  // climbs fourfold a step: from its lowest value, each step doubles it.
  std::vector<cs::Measures> climb = {Iterate(1e-3, 1e-3, 1.0, 1.0), Iterate(1e-3, 1e-3, 1.0, 100.0)};
  for (int k = 0; k < 4; ++k) climb.push_back(Iterate(1e-3, 1e-4 * std::pow(0.4, k), 1.0, 10.0 * std::pow(0.1, k)));
  for (int k = 1; k <= 8; ++k) climb.push_back(Iterate(1e-3, 1e-4 * std::pow(0.4, 3), 1.0, 0.01 * std::pow(4.0, k)));
  cases.push_back({"a_climb_from_the_lowest_kappa_over_tau", climb, true, -1});
  // kappa / tau jumps, falls back while the dual residual halves, and from
  // there climbs 1.5-fold a step, the residuals stuck: the climb counts from
  // where the solution last came closer, not from below the jump, which it
  // passes only after seven steps.
  std::vector<cs::Measures> after = {Iterate(1e-3, 1e-3, 1.0, 1e-3), Iterate(1e-3, 1e-3, 1.0, 3e-2)};
  for (int k = 0; k < 9; ++k) after.push_back(Iterate(1e-3, 4e-4, 1.0, 2e-3 * std::pow(1.5, k)));
  cases.push_back({"a_climb_after_the_solution_came_closer", after, true, -1});
  return cases;
}

}  // namespace

class StallRule : public ::testing::TestWithParam<StallCase> {};

// Every measure an outcome is judged on counts as progress, so that a run
// ends as stalled only when none of them moves over five long steps.
TEST_P(StallRule, EndsARunOnlyWhenNoMeasureMoves) {
  const cs::Tolerances tolerances = cs::FullTolerances(cs::DefaultSettings());
  cs::StallWatch watch;
  int stalled_at = -1;
  const std::vector<cs::Measures>& iterates = GetParam().iterates;
  for (std::size_t k = 0; k < iterates.size() && stalled_at < 0; ++k) {
    watch.Record(iterates[k], tolerances, k > 0 && GetParam().long_steps);
    if (watch.Stalled(5)) stalled_at = static_cast<int>(k);
  }
  EXPECT_EQ(stalled_at, GetParam().stalled_at);
}

INSTANTIATE_TEST_SUITE_P(Cases, StallRule, ::testing::ValuesIn(StallCases()),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

namespace {

// The problem with P and q scaled by alpha and A and b by beta: the same
// problem in other units, with the same x, objective times alpha, and the
// same outcome.
Qp Scaled(Qp qp, double alpha, double beta) {
  qp.p *= alpha;
  qp.q *= alpha;
  qp.a *= beta;
  qp.b *= beta;
  return qp;
}

cs::Solution SolveDefault(const Qp& qp, cs::SolverHandle& solver) {
  solver = Create(qp, cs::DefaultSettings());
  if (!solver) return cs::Solution{};
  cs::Solve(*solver);
  return cs::ReadSolution(*solver);
}

// What an outcome claims: a solution, an infeasibility certificate of either
// kind, or none (an iteration or time limit, a numerical failure).
enum class Claim { kSolution, kPrimalInfeasible, kDualInfeasible, kNone };

Claim ClaimOf(cs::Status status) {
  switch (status) {
    case cs::Status::kSolved:
    case cs::Status::kAlmostSolved: return Claim::kSolution;
    case cs::Status::kPrimalInfeasible:
    case cs::Status::kAlmostPrimalInfeasible: return Claim::kPrimalInfeasible;
    case cs::Status::kDualInfeasible:
    case cs::Status::kAlmostDualInfeasible: return Claim::kDualInfeasible;
    default: return Claim::kNone;
  }
}

Qp OneVariable(double p, double q, std::vector<double> a, std::vector<double> b,
               std::vector<cs::ConeSpec> cones) {
  Qp qp;
  qp.p = Eigen::MatrixXd::Constant(1, 1, p);
  qp.q = Eigen::VectorXd::Constant(1, q);
  qp.a = Eigen::Map<Eigen::MatrixXd>(a.data(), static_cast<Eigen::Index>(a.size()), 1);
  qp.b = Eigen::Map<Eigen::VectorXd>(b.data(), static_cast<Eigen::Index>(b.size()));
  qp.cones = std::move(cones);
  return qp;
}

struct ScaledCase {
  const char* name;
  Qp qp;
  cs::Status status;
  double objective;  // of the problem as listed; unused for an infeasible one
};

void PrintTo(const ScaledCase& scaled_case, std::ostream* out) { *out << scaled_case.name; }

std::vector<ScaledCase> ScaledCases() {
  const cs::ConeSpec two_bounds{cs::ConeKind::kNonnegative, 2};
  Qp equality;
  equality.p = 2.0 * Eigen::MatrixXd::Identity(2, 2);
  equality.q = Eigen::Vector2d(-2.0, 0.0);
  equality.a = (Eigen::MatrixXd(2, 2) << 1.0, 1.0, -1.0, 0.0).finished();
  equality.b = Eigen::Vector2d(1.0, 0.0);
  equality.cones = {{cs::ConeKind::kZero, 1}, {cs::ConeKind::kNonnegative, 1}};
  Qp without_linear_term = equality;
  without_linear_term.q.setZero();
  return {
      // Strictly convex, however flat: min p x^2 / 2 + q x = -q^2 / (2 p).
      {"curvature_1e_9", OneVariable(1e-9, 1.0, {}, {}, {}), cs::Status::kSolved, -5e8},
      {"curvature_1e_8", OneVariable(1e-8, 1e2, {}, {}, {}), cs::Status::kSolved, -5e11},
      {"curvature_1e_6", OneVariable(1e-6, 1e4, {}, {}, {}), cs::Status::kSolved, -5e13},
      // min x subject to -1 <= x <= 1.
      {"bounded_lp", OneVariable(0.0, 1.0, {1.0, -1.0}, {1.0, 1.0}, {two_bounds}), cs::Status::kSolved, -1.0},
      // The same with one row a thousand times the other: Ruiz's steps scale
      // the smaller up by a factor of about 30, and its scaling to unit size
      // with it.
      {"uneven_rows", OneVariable(0.0, 1.0, {1e3, -1.0}, {1e3, 1.0}, {two_bounds}), cs::Status::kSolved, -1.0},
      // min x^2 / 2 + x subject to x <= -1 and x >= 1.
      {"infeasible_rows", OneVariable(1.0, 1.0, {1.0, -1.0}, {-1.0, -1.0}, {two_bounds}),
       cs::Status::kPrimalInfeasible, 0.0},
      // min -x subject to x >= 0.
      {"unbounded_lp", OneVariable(0.0, -1.0, {-1.0}, {0.0}, {{cs::ConeKind::kNonnegative, 1}}),
       cs::Status::kDualInfeasible, 0.0},
      // min x1^2 + x2^2 - 2 x1 subject to x1 + x2 = 1, x1 >= 0: x = (1, 0).
      {"equality_qp", equality, cs::Status::kSolved, -1.0},
      // min x1^2 + x2^2 subject to x1 + x2 = 1, x1 >= 0: x = (1/2, 1/2), an
      // objective of P alone, whose size is P's.
      {"quadratic_only", without_linear_term, cs::Status::kSolved, 0.5},
      // min x subject to x = -1 and x <= 2, a single point. With a linear
      // term far larger than the rows, the direction x = -1 lowers q'x by
      // far more than it moves the equality row, yet moves that row by its
      // whole size: no ray.
      {"equality_lp",
       OneVariable(0.0, 1.0, {1.0, 1.0}, {-1.0, 2.0}, {{cs::ConeKind::kZero, 1}, {cs::ConeKind::kNonnegative, 1}}),
       cs::Status::kSolved, -1.0},
  };
}

std::vector<ScaledCase> ScaledCasesWithRows() {
  std::vector<ScaledCase> cases = ScaledCases();
  std::erase_if(cases, [](const ScaledCase& scaled_case) { return scaled_case.qp.a.size() == 0; });
  return cases;
}

}  // namespace

class ScaledProblems : public ::testing::TestWithParam<std::tuple<ScaledCase, double, double>> {};

// Posed in other units, a problem keeps its outcome: a flat but strictly
// convex objective is no ray, a bounded LP with tiny rows or a huge linear
// term is no ray, and an unbounded problem of tiny data is no solution. The
// table lists the problems at unit scale; the scaled copies that absolute
// tolerances would misjudge are among them (curvature 1e-9 itself,
// bounded_lp with rows of 1e-9 or a linear term of 1e9, unbounded_lp with all
// data 1e-12).
TEST_P(ScaledProblems, KeepTheirOutcomeAndScaleTheirObjective) {
  const auto& [scaled_case, alpha, beta] = GetParam();
  cs::SolverHandle solver;
  const cs::Solution solution = SolveDefault(Scaled(scaled_case.qp, alpha, beta), solver);
  ASSERT_TRUE(solver);
  ASSERT_EQ(solution.status, scaled_case.status) << cs::StatusName(solution.status);
  if (scaled_case.status == cs::Status::kSolved) {
    EXPECT_NEAR(solution.objective_value / alpha, scaled_case.objective, 1e-7 * std::abs(scaled_case.objective));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Units, ScaledProblems,
    ::testing::Combine(::testing::ValuesIn(ScaledCases()), ::testing::Values(1e-12, 1e-9, 1.0, 1e9, 1e12),
                       ::testing::Values(1e-12, 1e-9, 1.0, 1e9, 1e12)),
    [](const auto& info) {
      auto exponent = [](double scale) {
        const int power = static_cast<int>(std::lround(std::log10(scale)));
        std::string text = power < 0 ? "m" : "p";
        text += std::to_string(std::abs(power));
        return text;
      };
      return std::string(std::get<0>(info.param).name) + "_alpha_" + exponent(std::get<1>(info.param)) +
             "_beta_" + exponent(std::get<2>(info.param));
    });

namespace {

constexpr double kSmallestNormal = 0x1p-1022;
constexpr double kSmallestSubnormal = 0x1p-1074;
// With the default settings, data smaller than this is brought up to the
// size it would have at this norm and judged in units of it.
constexpr double kSmallestUnit = 0x1p-1010;

}  // namespace

// Scaled to the far end of the doubles, where the power of two that brings
// data to unit size overflows (2^-1074 would need 2^1074) or, for the rows,
// where it times their Ruiz scaling would, a problem keeps its outcome and
// solves to a point within the tolerances in their smallest unit. Data of
// 2^-1074 lies 2^-64 below that unit, within the tolerances of zero, and
// loses its digits to any scaling below 1: there the solver may take it for
// zero (solving the LP that an objective of 2^-1074 alone makes unbounded)
// or stop short, but it neither fails at the start nor certifies
// infeasibility of a feasible or bounded problem.
class SubnormalProblems : public ::testing::TestWithParam<std::tuple<ScaledCase, double, double>> {};

TEST_P(SubnormalProblems, KeepTheirOutcome) {
  const auto& [scaled_case, alpha, beta] = GetParam();
  const Qp& unit = scaled_case.qp;
  cs::SolverHandle solver;
  const cs::Solution solution = SolveDefault(Scaled(unit, alpha, beta), solver);
  ASSERT_TRUE(solver);
  if (alpha > kSmallestSubnormal && beta > kSmallestSubnormal) {
    ASSERT_EQ(solution.status, scaled_case.status) << cs::StatusName(solution.status);
  } else {
    const Claim claim = ClaimOf(solution.status);
    ASSERT_FALSE(solution.status == cs::Status::kNumericalError && solution.iterations == 0);
    ASSERT_TRUE(claim == ClaimOf(scaled_case.status) || claim == Claim::kSolution || claim == Claim::kNone)
        << cs::StatusName(solution.status);
  }
  if (solution.status != cs::Status::kSolved) return;
  const Eigen::VectorXd x = SolutionX(solution);
  ASSERT_TRUE(x.allFinite());
  // Feasible within the tolerance, which applies in the smallest unit to
  // rows below it.
  if (unit.a.rows() > 0) {
    EXPECT_LE((unit.a * x - unit.b).maxCoeff(), 1e-7 * std::max(1.0, kSmallestUnit / beta));
  }
  if (alpha == kSmallestSubnormal || beta == kSmallestSubnormal || scaled_case.status != cs::Status::kSolved) return;
  // No worse than the solution at unit scale, which the scaled data (all of
  // its rows scaled alike) leaves feasible; the objective of data below the
  // smallest unit is judged in that unit.
  cs::SolverHandle unit_solver;
  const Eigen::VectorXd x_unit = SolutionX(SolveDefault(unit, unit_solver));
  const Qp scaled = Scaled(unit, alpha, beta);
  const double reference = 0.5 * x_unit.dot(scaled.p * x_unit) + scaled.q.dot(x_unit);
  EXPECT_LE(solution.objective_value, reference + 1e-7 * std::max(std::abs(reference), kSmallestUnit));
}

// The objective's data (P and q) scaled by alpha, the constraints' (A and b)
// by beta: either or both subnormal, or at the smallest normal number.
INSTANTIATE_TEST_SUITE_P(
    FarEnd, SubnormalProblems,
    ::testing::Combine(::testing::ValuesIn(ScaledCases()),
                       ::testing::Values(1.0, kSmallestNormal, 1e-310, kSmallestSubnormal),
                       ::testing::Values(1.0, kSmallestNormal, 1e-310, kSmallestSubnormal)),
    [](const auto& info) {
      auto scale = [](double value) -> std::string {
        if (value == 1.0) return "1";
        if (value == kSmallestNormal) return "2_m1022";
        if (value == kSmallestSubnormal) return "2_m1074";
        return "1e_m310";
      };
      return std::string(std::get<0>(info.param).name) + "_alpha_" + scale(std::get<1>(info.param)) + "_beta_" +
             scale(std::get<2>(info.param));
    });

class PowerOfTwoUnits : public ::testing::TestWithParam<ScaledCase> {};
class PowerOfTwoRows : public ::testing::TestWithParam<ScaledCase> {};

// Data far below unit size (below equilibrate_min_scaling) is brought to
// unit size by a power of two and judged in units of its own norm. So two
// copies of a problem in such units, which a power of two relates, are
// solved alike, bit for bit, whatever the iteration limit (each limit judges
// another iterate, at reduced accuracy): the same status, iterations and x,
// the objective scaled. Judged in units of 1 instead, the tinier copy would
// pass for feasible or optimal sooner.
TEST_P(PowerOfTwoUnits, AreSolvedAlike) {
  const Qp& unit = GetParam().qp;
  const double small = std::ldexp(1.0, -30);
  const double smaller = std::ldexp(1.0, -70);
  cs::SolverHandle solver;
  const std::uint32_t iterations = SolveDefault(Scaled(unit, small, small), solver).iterations;
  for (std::uint32_t limit = 0; limit <= iterations; ++limit) {
    cs::Settings settings = cs::DefaultSettings();
    settings.max_iter = limit;
    const Outcome expected = SolveOnce(Scaled(unit, small, small), settings);
    Outcome outcome = SolveOnce(Scaled(unit, smaller, smaller), settings);
    // A certificate is scaled to b'z = -1 or q'x = -1, data of the copy's
    // own size.
    if (ClaimOf(outcome.status) == Claim::kPrimalInfeasible || ClaimOf(outcome.status) == Claim::kDualInfeasible) {
      for (double& v : outcome.x) v = std::ldexp(v, -40);
      for (double& v : outcome.z) v = std::ldexp(v, -40);
    }
    outcome.objective = std::ldexp(outcome.objective, 40);
    EXPECT_TRUE(outcome == expected) << "limit " << limit << ": " << cs::StatusName(outcome.status) << " after "
                                     << outcome.iterations << " iterations, " << cs::StatusName(expected.status)
                                     << " after " << expected.iterations;
  }
}

// Rows below unit size are divided by their largest entry: the iteration
// starts from the very point it starts from for rows a power of two larger
// (here of norm 0.75, itself below unit size), whose division by theirs
// gives the same numbers to the last bit.
TEST_P(PowerOfTwoRows, StartWhereTheirCopyOfUnitSizeStarts) {
  const Qp& unit = GetParam().qp;
  const double rows_norm = unit.a.cwiseAbs().maxCoeff();
  cs::Settings settings = cs::DefaultSettings();
  settings.max_iter = 0;
  const Outcome expected = SolveOnce(Scaled(unit, 1.0, 0.75 / rows_norm), settings);
  ASSERT_EQ(ClaimOf(expected.status), Claim::kNone) << cs::StatusName(expected.status);
  for (const int exponent : {-20, -40, -70}) {
    const Outcome outcome = SolveOnce(Scaled(unit, 1.0, std::ldexp(0.75 / rows_norm, exponent)), settings);
    ASSERT_EQ(ClaimOf(outcome.status), Claim::kNone) << cs::StatusName(outcome.status);
    EXPECT_EQ(outcome.x, expected.x) << "rows scaled by 2^" << exponent;
  }
}

INSTANTIATE_TEST_SUITE_P(Units, PowerOfTwoUnits, ::testing::ValuesIn(ScaledCases()),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Units, PowerOfTwoRows, ::testing::ValuesIn(ScaledCasesWithRows()),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A seeded random problem of a known outcome, small and often degenerate:
// a strictly convex QP, an LP inside a box, a QP whose rows contradict each
// other (P definite, so no ray either), or a QP unbounded along a direction
// that P, the equality rows and the inequality rows leave free.
Qp RandomProblemOfKnownOutcome(unsigned seed, Claim& outcome) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const int n = 1 + static_cast<int>(uniform(rng) * 7);
  const int equalities = static_cast<int>(uniform(rng) * (n / 2));
  const int inequalities = 1 + static_cast<int>(uniform(rng) * 2 * n);
  const int kind = static_cast<int>(seed % 4);
  auto random_matrix = [&](int rows, int cols, double density) {
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(rows, cols);
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) {
        if (uniform(rng) < density) m(i, j) = normal(rng);
      }
    }
    return m;
  };
  Qp qp;
  Eigen::MatrixXd factor = random_matrix(n, n, 1.0);
  Eigen::VectorXd ray = Eigen::VectorXd::Zero(n);
  Eigen::MatrixXd free_of_ray = Eigen::MatrixXd::Identity(n, n);
  if (kind == 3) {
    for (int j = 0; j < n; ++j) ray(j) = normal(rng);
    ray.normalize();
    free_of_ray -= ray * ray.transpose();
    factor = free_of_ray * factor;
  }
  qp.p = kind == 1 ? Eigen::MatrixXd::Zero(n, n) : Eigen::MatrixXd(factor * factor.transpose() / n);
  if (kind == 0 || kind == 2) qp.p += 0.1 * Eigen::MatrixXd::Identity(n, n);
  qp.q = random_matrix(n, 1, 1.0);
  Eigen::MatrixXd rows = random_matrix(equalities + inequalities, n, 0.6);
  if (kind == 3) {
    rows.topRows(equalities) = rows.topRows(equalities) * free_of_ray;
    for (int i = equalities; i < equalities + inequalities; ++i) {
      if (rows.row(i).dot(ray) > 0.0) rows.row(i) *= -1.0;
    }
    qp.q -= (qp.q.dot(ray) + 1.0) * ray;
  }
  const Eigen::VectorXd x0 = random_matrix(n, 1, 1.0);
  Eigen::VectorXd slack = Eigen::VectorXd::Zero(equalities + inequalities);
  for (int i = equalities; i < equalities + inequalities; ++i) slack(i) = uniform(rng);
  Eigen::VectorXd rhs = rows * x0 + slack;
  int extra = 0;
  if (kind == 1) {
    // A box around x0.
    rows.conservativeResize(rows.rows() + 2 * n, Eigen::NoChange);
    rhs.conservativeResize(rhs.size() + 2 * n);
    for (int j = 0; j < n; ++j) {
      rows.row(equalities + inequalities + 2 * j) = Eigen::RowVectorXd::Unit(n, j);
      rows.row(equalities + inequalities + 2 * j + 1) = -Eigen::RowVectorXd::Unit(n, j);
      rhs(equalities + inequalities + 2 * j) = x0(j) + 1.0 + uniform(rng);
      rhs(equalities + inequalities + 2 * j + 1) = -x0(j) + 1.0 + uniform(rng);
    }
    extra = 2 * n;
  } else if (kind == 2) {
    // a'x <= -1 and -a'x <= -1.
    const Eigen::RowVectorXd a = random_matrix(1, n, 1.0);
    rows.conservativeResize(rows.rows() + 2, Eigen::NoChange);
    rhs.conservativeResize(rhs.size() + 2);
    rows.row(rows.rows() - 2) = a;
    rows.row(rows.rows() - 1) = -a;
    rhs.tail(2).setConstant(-1.0);
    extra = 2;
  }
  qp.a = rows;
  qp.b = rhs;
  if (equalities > 0) qp.cones.push_back({cs::ConeKind::kZero, static_cast<std::uint64_t>(equalities)});
  qp.cones.push_back({cs::ConeKind::kNonnegative, static_cast<std::uint64_t>(inequalities + extra)});
  outcome = kind == 2 ? Claim::kPrimalInfeasible : kind == 3 ? Claim::kDualInfeasible : Claim::kSolution;
  return qp;
}

}  // namespace

class ScaledRandomProblems : public ::testing::TestWithParam<unsigned> {};

// Scaled by 1e-12 to 1e12, objective and constraints apart, a problem of a
// known outcome is solved, certified infeasible of its own kind, or left
// without a claim; never a solution of an infeasible problem or a
// certificate against a feasible or bounded one. Where the problem as posed
// and a scaled copy are both solved, the objectives agree in their units.
TEST_P(ScaledRandomProblems, ClaimNothingTheUnscaledProblemContradicts) {
  Claim known = Claim::kNone;
  const Qp qp = RandomProblemOfKnownOutcome(GetParam(), known);
  cs::SolverHandle solver;
  const cs::Solution unscaled = SolveDefault(qp, solver);
  ASSERT_TRUE(solver);
  ASSERT_EQ(ClaimOf(unscaled.status), known) << cs::StatusName(unscaled.status);
  const double objective = unscaled.objective_value;
  for (const double alpha : {1e-12, 1e-6, 1.0, 1e6, 1e12}) {
    for (const double beta : {1e-12, 1e-6, 1.0, 1e6, 1e12}) {
      const cs::Solution scaled = SolveDefault(Scaled(qp, alpha, beta), solver);
      const Claim claim = ClaimOf(scaled.status);
      EXPECT_TRUE(claim == known || claim == Claim::kNone)
          << "alpha " << alpha << " beta " << beta << ": " << cs::StatusName(scaled.status);
      if (known == Claim::kSolution && scaled.status == cs::Status::kSolved) {
        EXPECT_NEAR(scaled.objective_value / alpha, objective, 1e-6 * std::max(1.0, std::abs(objective)))
            << "alpha " << alpha << " beta " << beta;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ScaledRandomProblems, ::testing::Range(1u, 201u));

namespace {

// A random strictly convex QP, feasible with room to spare, whose rows'
// sizes spread over 1 to 1e8 (each row of A times 10^u, u uniform in
// [0, 8)) and whose P lies 1e-3 to 10 times a unit-size Gram matrix.
Qp RandomSpreadRowsQp(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const int n = 5 + static_cast<int>(uniform(rng) * 15);
  const int m = n + static_cast<int>(uniform(rng) * 2 * n);
  auto random_matrix = [&](int rows, int cols) {
    Eigen::MatrixXd matrix = Eigen::MatrixXd::Zero(rows, cols);
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) {
        if (uniform(rng) < 0.3) matrix(i, j) = normal(rng);
      }
    }
    return matrix;
  };
  Qp qp;
  const Eigen::MatrixXd factor = random_matrix(n, n);
  qp.p = factor * factor.transpose() * std::pow(10.0, -3.0 + 4.0 * uniform(rng)) +
         1e-3 * Eigen::MatrixXd::Identity(n, n);
  qp.q = Eigen::VectorXd::NullaryExpr(n, [&] { return normal(rng); });
  qp.a = random_matrix(m, n);
  for (int i = 0; i < m; ++i) {
    if (qp.a.row(i).isZero()) qp.a(i, static_cast<int>(uniform(rng) * n)) = 1.0;
    qp.a.row(i) *= std::pow(10.0, 8.0 * uniform(rng));
  }
  const Eigen::VectorXd x0 = Eigen::VectorXd::NullaryExpr(n, [&] { return normal(rng); });
  qp.b = qp.a * x0;
  for (int i = 0; i < m; ++i) qp.b(i) += 0.1 * std::abs(normal(rng)) * qp.a.row(i).cwiseAbs().maxCoeff();
  qp.cones.push_back({cs::ConeKind::kNonnegative, static_cast<std::uint64_t>(m)});
  return qp;
}

}  // namespace

class SpreadRowsInOtherUnits : public ::testing::TestWithParam<unsigned> {};

// A problem written with its rows 1e-6 to 1e-4 or 1e4 to 1e6 times as large
// keeps its outcome: a solution claimed lies within 1e-6 (Solved) or 1e-4
// (AlmostSolved) of the optimum in the problem's own units. Rows of spread
// sizes are where the midpoint the rows are brought to matters: brought
// down by their largest, the small rows stay beyond the Ruiz steps' reach,
// and a third of such copies end Solved at points outside the rows; left
// where they are when written smaller (the largest still above 1), a fifth
// of the problems have a copy Solved up to 1.6 % off.
TEST_P(SpreadRowsInOtherUnits, KeepTheirOutcome) {
  const Qp qp = RandomSpreadRowsQp(GetParam());
  cs::SolverHandle solver;
  const cs::Solution unit = SolveDefault(qp, solver);
  ASSERT_EQ(unit.status, cs::Status::kSolved) << cs::StatusName(unit.status);
  const double objective = unit.objective_value;
  for (const double rows : {1e-6, 1e-5, 1e-4, 1e4, 1e6}) {
    const cs::Solution scaled = SolveDefault(Scaled(qp, 1.0, rows), solver);
    if (ClaimOf(scaled.status) != Claim::kSolution) continue;
    const double limit = scaled.status == cs::Status::kSolved ? 1e-6 : 1e-4;
    EXPECT_NEAR(scaled.objective_value, objective, limit * std::max(1.0, std::abs(objective)))
        << "rows x" << rows << ": " << cs::StatusName(scaled.status);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SpreadRowsInOtherUnits, ::testing::Range(1u, 101u));

namespace {

struct OtherUnitsCase {
  const char* fixture;
  // The optimum of the problem at unit scale, in the units it is written
  // in; NaN for an unbounded problem.
  double objective;
};

void PrintTo(const OtherUnitsCase& units_case, std::ostream* out) { *out << units_case.fixture; }

class ProblemsInOtherUnits : public ::testing::TestWithParam<OtherUnitsCase> {};

}  // namespace

// Problems whose rows were multiplied by 1e-5 or 1e-6 (and an unbounded one
// whose objective was divided and rows multiplied by 1e6): the largest entry
// of A is small but far from tiny, so tolerances taken in units of about 1
// would act as absolute ones, and pass points that violate the rows by a
// thousandth of their size (the unbounded one at x = 8e13). Judged in the
// rows' own units, each is solved to its unit-scale optimum, or certified
// unbounded. And three whose rows were multiplied by 1e4 and 1e5: equilibrated
// as written, P all but vanishes beside the rows, and the iteration ended
// AlmostSolved 0.5 % and 2 % above the optimum after 130 and 151 iterations;
// the third's rows spread over 1 to 5e7, and rows brought down by their
// largest rather than their midpoint leave the small ones beyond the Ruiz
// steps' reach, where it ended Solved 0.6 % below the optimum, at a point
// outside the rows.
TEST_P(ProblemsInOtherUnits, KeepTheirUnitScaleOutcome) {
  const OtherUnitsCase& units_case = GetParam();
  const cs::Solution solution = SolveFixture(units_case.fixture);
  if (std::isnan(units_case.objective)) {
    EXPECT_EQ(ClaimOf(solution.status), Claim::kDualInfeasible) << cs::StatusName(solution.status);
    return;
  }
  ASSERT_EQ(solution.status, cs::Status::kSolved) << cs::StatusName(solution.status);
  EXPECT_NEAR(solution.objective_value, units_case.objective, 1e-6 * std::max(1.0, std::abs(units_case.objective)));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ProblemsInOtherUnits,
    ::testing::Values(OtherUnitsCase{"small_rows_x1e_05_qp.txt", 1.5577524531435234},
                      OtherUnitsCase{"small_rows_x1e_06_qp.txt", 1.5577524531435234},
                      OtherUnitsCase{"qpcblend_rows_x1e_05_qp.txt", -0.007842542981468985},
                      OtherUnitsCase{"qbore3d_rows_x1e_04_qp.txt", 3100.200863377177},
                      OtherUnitsCase{"qshare1b_rows_x1e_05_qp.txt", 720078.3181492643},
                      OtherUnitsCase{"spread_rows_x1e_04_qp.txt", 8.73801786212576},
                      OtherUnitsCase{"unbounded_cost_x1e_06_rows_x1e_06_qp.txt",
                                     std::numeric_limits<double>::quiet_NaN()}),
    [](const auto& info) {
      const std::string name = info.param.fixture;
      return name.substr(0, name.size() - std::string("_qp.txt").size());
    });

class ProblemsInUnitsOfTheirOwn : public ::testing::TestWithParam<OtherUnitsCase> {};

// The collection's problems with each row written in units of its own
// (factors 1e-4 to 1e4 per row): the problem and its optimum are those of
// its copy at unit scale, and a claim means the same. Equilibrated as
// written, residuals small beside the data's largest terms left QSHARE1B and
// QBORE3D 1.5e-3 and 5.3e-3 off their optima (claimed AlmostSolved) with
// their rows in the smallest units violated; QBRANDY ended Solved 1.1e-4 off
// with a row, weighted by its dual, violated by a sizeable share of its
// terms. With each variable in units of its own (1e-3 to 1e3), QSHARE1B
// and QBORE3D ended Solved 1.7e-4 and 1.5e-2 off, their gaps at 1e-9 of the
// objective while a single variable's term x_j rd_j reached 1e-3 of it;
// QGFRDXPN 3e-6 off with its largest term at 6e-7, where a bound of 1e-6
// on the term would still pass it.
TEST_P(ProblemsInUnitsOfTheirOwn, ClaimOnlyWhatTheirOptimumAllows) {
  const OtherUnitsCase& units_case = GetParam();
  const cs::Solution solution = SolveFixture(units_case.fixture);
  ASSERT_EQ(ClaimOf(solution.status), Claim::kSolution) << cs::StatusName(solution.status);
  const double tolerance = solution.status == cs::Status::kSolved ? 1e-6 : 1e-4;
  EXPECT_NEAR(solution.objective_value, units_case.objective, tolerance * std::max(1.0, std::abs(units_case.objective)))
      << cs::StatusName(solution.status);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ProblemsInUnitsOfTheirOwn,
    ::testing::Values(OtherUnitsCase{"qshare1b_rows_own_units_qp.txt", 720078.3181538486},
                      OtherUnitsCase{"qbore3d_rows_own_units_qp.txt", 3100.200802372819},
                      OtherUnitsCase{"qbrandy_rows_own_units_qp.txt", 28375.114856670072},
                      OtherUnitsCase{"qshare1b_variables_own_units_qp.txt", 720078.3181538486},
                      OtherUnitsCase{"qbore3d_variables_own_units_qp.txt", 3100.200802372819},
                      OtherUnitsCase{"qgfrdxpn_variables_own_units_qp.txt", 100790584870.42381}),
    [](const auto& info) {
      const std::string name = info.param.fixture;
      return name.substr(0, name.size() - std::string("_qp.txt").size());
    });

class UnboundedInOtherUnits : public ::testing::TestWithParam<std::pair<double, double>> {};

// Random unbounded problems (those of bench_conic_fuzz --family unbounded)
// with their objective and rows in other units never pass for solved: seeds
// 1 to 200; 938, whose iterate with rows 1e-6 to 1e-4 times smaller climbs
// towards a direction that is no ray, turns back and settles where its
// terms have lost b and q in their rounding, at an objective of -1e26; and
// the seeds whose iterate, in one of these units, settled on a point that
// met the reduced tolerances, its dual residual half of q but a few
// millionths of P's terms. Of those, 571 and 3814 end on their ray only
// where the ray's rows are judged per unit of A (Measure), 1037, 1533 and
// 3898 only through the ray the problem is asked for (LookForRay).
TEST_P(UnboundedInOtherUnits, ClaimNoSolution) {
  const auto [objective_scale, row_scale] = GetParam();
  std::vector<std::uint64_t> seeds(200);
  std::iota(seeds.begin(), seeds.end(), std::uint64_t{1});
  for (const std::uint64_t seed : {571, 938, 974, 1037, 1533, 3332, 3814, 3898}) seeds.push_back(seed);
  for (const std::uint64_t seed : seeds) {
    cs::SolverHandle solver;
    const cs::Status status =
        SolveDefault(Scaled(cs::testing::RandomUnboundedProblem(seed), objective_scale, row_scale), solver).status;
    ASSERT_TRUE(solver) << "seed " << seed;
    EXPECT_NE(ClaimOf(status), Claim::kSolution) << "seed " << seed << ": " << cs::StatusName(status);
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, UnboundedInOtherUnits,
                         ::testing::Values(std::pair{1.0, 1.0}, std::pair{1.0, 1e-6}, std::pair{1.0, 1e-5},
                                           std::pair{1.0, 1e-4}, std::pair{1.0, 1e4}, std::pair{1.0, 1e5},
                                           std::pair{1.0, 1e6}, std::pair{1e-6, 1.0}, std::pair{1e6, 1.0},
                                           std::pair{1e-6, 1e6}, std::pair{1e6, 1e-6}));

class SolutionThatLostItsData : public ::testing::TestWithParam<double> {};

// Seed 938 with its rows 1e-6 to 1e-4 times smaller settles where its terms
// have lost b and q in their rounding (above): each run ends there, long
// before its iteration limit (the units balanced make no difference), and
// the solve says so, with no claim and no limit it did not reach.
TEST_P(SolutionThatLostItsData, EndsAsInsufficientProgress) {
  cs::SolverHandle solver;
  const cs::Solution solution =
      SolveDefault(Scaled(cs::testing::RandomUnboundedProblem(938), 1.0, GetParam()), solver);
  ASSERT_TRUE(solver);
  EXPECT_EQ(solution.status, cs::Status::kInsufficientProgress) << cs::StatusName(solution.status);
  EXPECT_LT(solution.iterations, solution.runs * cs::DefaultSettings().max_iter);
}

INSTANTIATE_TEST_SUITE_P(Scales, SolutionThatLostItsData, ::testing::Values(1e-6, 1e-5, 1e-4));

namespace {

struct ScaledSeed {
  std::uint64_t seed;
  double objective_scale;
  double row_scale;
};

void PrintTo(const ScaledSeed& scaled, std::ostream* out) {
  *out << "seed " << scaled.seed << ", objective x" << scaled.objective_scale << ", rows x" << scaled.row_scale;
}

// Generated unbounded problems, scaled, whose iteration ends on a solution or
// a ray at reduced accuracy.
const ScaledSeed kReducedSolutionsOfUnboundedProblems[] = {
    {1037, 1e-6, 1e6}, {1533, 1e-6, 1e6}, {3898, 1e6, 1e-6}};

}  // namespace

// Problems whose iteration settles on a point that meets the reduced
// tolerances though the problem is unbounded: the ray the solve reports
// instead is one of the problem as given, each of its equations met to 1e-8
// of its own terms (P d = 0, the equality rows zero, the inequality rows
// nonpositive) and q'd = -1.
class RayOfAReducedSolution : public ::testing::TestWithParam<ScaledSeed> {};

TEST_P(RayOfAReducedSolution, IsARayOfTheProblem) {
  const ScaledSeed scaled = GetParam();
  const cs::testing::Problem problem =
      Scaled(cs::testing::RandomUnboundedProblem(scaled.seed), scaled.objective_scale, scaled.row_scale);
  cs::SolverHandle solver;
  const cs::Solution solution = SolveDefault(problem, solver);
  ASSERT_TRUE(solver);
  ASSERT_EQ(solution.status, cs::Status::kDualInfeasible) << cs::StatusName(solution.status);
  const std::vector<double> d(solution.x, solution.x + solution.x_length);
  const std::size_t n = problem.n;
  double qd = 0.0;
  for (std::size_t j = 0; j < n; ++j) qd += problem.q[j] * d[j];
  EXPECT_NEAR(qd, -1.0, 1e-12);
  std::vector<double> pd(n, 0.0), p_terms(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::uint64_t k = problem.p_col[j]; k < problem.p_col[j + 1]; ++k) {
      const std::size_t i = problem.p_row[k];
      const double v = problem.p_val[k];
      pd[i] += v * d[j];
      p_terms[i] += std::abs(v * d[j]);
      if (i != j) {
        pd[j] += v * d[i];
        p_terms[j] += std::abs(v * d[i]);
      }
    }
  }
  const double p_size = *std::max_element(p_terms.begin(), p_terms.end());
  for (std::size_t j = 0; j < n; ++j) EXPECT_LE(std::abs(pd[j]), 1e-8 * p_size) << "column " << j;
  std::vector<double> ad(problem.m, 0.0), a_terms(problem.m, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::uint64_t k = problem.a_col[j]; k < problem.a_col[j + 1]; ++k) {
      ad[problem.a_row[k]] += problem.a_val[k] * d[j];
      a_terms[problem.a_row[k]] += std::abs(problem.a_val[k] * d[j]);
    }
  }
  const double a_size = *std::max_element(a_terms.begin(), a_terms.end());
  const std::uint64_t equalities = problem.cones.front().kind == cs::ConeKind::kZero ? problem.cones.front().dim : 0;
  for (std::size_t i = 0; i < problem.m; ++i) {
    const double outside = i < equalities ? std::abs(ad[i]) : ad[i];
    EXPECT_LE(outside, 1e-8 * a_size) << "row " << i;
  }
}

// An unbounded problem whose objective falls along its ray by 1.4e-7 of q's
// size (bench/conic/barely_infeasible_family.py --unbounded --seed 777,
// problem 9): the iteration settles on a point that meets the reduced
// tolerances, and the problem's ray meets the certificate's reduced
// tolerances as well. The two contradict each other, and the solve claims
// neither.
TEST(BarelyUnbounded, ClaimsNoSolution) {
  const cs::Solution solution = SolveFixture("barely_unbounded_qp.txt");
  EXPECT_NE(ClaimOf(solution.status), Claim::kSolution) << cs::StatusName(solution.status);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RayOfAReducedSolution, ::testing::ValuesIn(kReducedSolutionsOfUnboundedProblems));

// The ray check of those problems, whose iteration ends on a solution or a
// ray at reduced accuracy (3898's point, at an objective of -3e13, is no
// solution once the gap counts how far its residuals may move the
// objective), is a solve of its own, held to ray_check_max_iter iterations
// in all, which the solve's count includes (checks cut at 3 iterations,
// before their linear program is solved, count 3); it decides the status
// and the vector reported, never the residuals of the iterate the iteration
// ended on, which a solve without the check (ray_check_max_iter 0) reports
// as well.
class RayCheckOfAReducedSolution : public ::testing::TestWithParam<ScaledSeed> {};

TEST_P(RayCheckOfAReducedSolution, IsBoundedCountedAndLeavesTheResiduals) {
  const ScaledSeed scaled = GetParam();
  const cs::testing::Problem problem =
      Scaled(cs::testing::RandomUnboundedProblem(scaled.seed), scaled.objective_scale, scaled.row_scale);
  const auto solve = [&](std::uint32_t ray_check_max_iter) {
    cs::Settings settings = cs::DefaultSettings();
    settings.ray_check_max_iter = ray_check_max_iter;
    const cs::SolverHandle solver = cs::testing::CreateSolverOf(problem, settings);
    if (!solver) return cs::Solution{};
    cs::Solve(*solver);
    return cs::ReadSolution(*solver);  // only its numbers are read
  };
  const std::uint32_t budget = cs::DefaultSettings().ray_check_max_iter;
  const cs::Solution unchecked = solve(0);
  const cs::Solution checked = solve(budget);
  const cs::Solution cut = solve(3);
  ASSERT_TRUE(unchecked.status == cs::Status::kAlmostSolved || unchecked.status == cs::Status::kAlmostDualInfeasible)
      << cs::StatusName(unchecked.status);
  ASSERT_EQ(checked.status, cs::Status::kDualInfeasible) << cs::StatusName(checked.status);
  EXPECT_GT(checked.iterations, unchecked.iterations + 3);
  EXPECT_LE(checked.iterations, unchecked.iterations + budget);
  EXPECT_EQ(cut.iterations, unchecked.iterations + 3);
  for (const cs::Solution& solution : {checked, cut}) {
    EXPECT_EQ(solution.runs, unchecked.runs);
    EXPECT_EQ(solution.primal_residual, unchecked.primal_residual);
    EXPECT_EQ(solution.dual_residual, unchecked.dual_residual);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RayCheckOfAReducedSolution,
                         ::testing::ValuesIn(kReducedSolutionsOfUnboundedProblems));

class EmptyRowInOtherUnits : public ::testing::TestWithParam<ScaledSeed> {};

// A row without a coefficient (0 <= b, a bound written with nothing to
// bound) has no size: the midpoint of the rows' sizes is taken without it.
// Taken with it, the midpoint falls to 0, and a problem in rows 1e4 or 1e6
// times larger than its own, which the second equilibration solves as in
// its own units, keeps the first: it crawls and stalls (seed 202: at an
// objective of 5.5e9 where the optimum is 22374).
TEST_P(EmptyRowInOtherUnits, KeepsItsOutcome) {
  const ScaledSeed scaled = GetParam();
  const cs::testing::Problem given = cs::testing::RandomProblem(scaled.seed);
  cs::SolverHandle solver;
  const cs::Solution unit = SolveDefault(given, solver);
  ASSERT_EQ(unit.status, cs::Status::kSolved) << cs::StatusName(unit.status);
  cs::testing::Problem problem = Scaled(given, scaled.objective_scale, scaled.row_scale);
  problem.m += 1;
  problem.b.push_back(scaled.row_scale);
  if (problem.cones.empty() || problem.cones.back().kind != cs::ConeKind::kNonnegative) {
    problem.cones.push_back({cs::ConeKind::kNonnegative, 1});
  } else {
    problem.cones.back().dim += 1;
  }
  const cs::Solution solution = SolveDefault(problem, solver);
  ASSERT_EQ(solution.status, cs::Status::kSolved) << cs::StatusName(solution.status);
  EXPECT_NEAR(solution.objective_value, unit.objective_value, 1e-6 * std::max(1.0, std::abs(unit.objective_value)));
}

INSTANTIATE_TEST_SUITE_P(Seeds, EmptyRowInOtherUnits,
                         ::testing::Values(ScaledSeed{202, 1.0, 1e4}, ScaledSeed{2282, 1.0, 1e4},
                                           ScaledSeed{2985, 1.0, 1e4}, ScaledSeed{44, 1.0, 1e6}));

class RowsAFewTimesLarger : public ::testing::TestWithParam<ScaledSeed> {};

// Rows written 100 or 1000 times larger than the problem's own are brought
// down by their midpoint where the Ruiz steps leave P far below them, as
// rows of 1e4 and more are: the solve then takes the path of its own units,
// within a few iterations of it. Left to the first equilibration, these
// problems take two to five times as many (seed 287 at 100: 35 for 10).
TEST_P(RowsAFewTimesLarger, TakeThePathOfTheirOwnUnits) {
  const ScaledSeed scaled = GetParam();
  cs::SolverHandle solver;
  const cs::Solution unit = SolveDefault(cs::testing::RandomProblem(scaled.seed), solver);
  ASSERT_EQ(unit.status, cs::Status::kSolved) << cs::StatusName(unit.status);
  const cs::Solution larger =
      SolveDefault(Scaled(cs::testing::RandomProblem(scaled.seed), scaled.objective_scale, scaled.row_scale), solver);
  EXPECT_EQ(larger.status, cs::Status::kSolved) << cs::StatusName(larger.status);
  EXPECT_LE(larger.iterations, unit.iterations + 3);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RowsAFewTimesLarger,
                         ::testing::Values(ScaledSeed{287, 1.0, 100.0}, ScaledSeed{223, 1.0, 1e3},
                                           ScaledSeed{2190, 1.0, 100.0}, ScaledSeed{2190, 1.0, 1e3}));

// The other side: random strictly convex QPs with their rows 1e4 and 1e6
// times as large, which the iteration solves only to reduced accuracy, have
// no ray, and keep their claim.
class ReducedSolutionWithoutARay : public ::testing::TestWithParam<ScaledSeed> {};

TEST_P(ReducedSolutionWithoutARay, KeepsItsClaim) {
  const ScaledSeed scaled = GetParam();
  cs::SolverHandle solver;
  const cs::Status status =
      SolveDefault(Scaled(cs::testing::RandomProblem(scaled.seed), scaled.objective_scale, scaled.row_scale), solver)
          .status;
  ASSERT_TRUE(solver);
  EXPECT_EQ(ClaimOf(status), Claim::kSolution) << cs::StatusName(status);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReducedSolutionWithoutARay,
                         ::testing::Values(ScaledSeed{2189, 1.0, 1e4}, ScaledSeed{4364, 1.0, 1e4},
                                           ScaledSeed{5763, 1.0, 1e4}, ScaledSeed{502, 1.0, 1e6},
                                           ScaledSeed{622, 1.0, 1e6}, ScaledSeed{1186, 1.0, 1e6}));

namespace {

struct NearCertificateCase {
  const char* name;
  Qp qp;
  double objective;
};

void PrintTo(const NearCertificateCase& near_case, std::ostream* out) { *out << near_case.name; }

// min x subject to offset <= x <= offset + width.
Qp PinnedInterval(double offset, double width) {
  return OneVariable(0.0, 1.0, {1.0, -1.0}, {offset + width, -offset}, {{cs::ConeKind::kNonnegative, 2}});
}

// min (x1 - x2)^2 / 2 + curvature (x1^2 + x2^2) / 2 - curvature * 1000 (x1 + x2)
// subject to x1 >= 0: a valley flat but for `curvature` along x1 = x2, its
// minimum -1e6 curvature at x = (1000, 1000).
Qp FlatValley(double curvature) {
  Qp qp;
  qp.p = (Eigen::MatrixXd(2, 2) << 1.0 + curvature, -1.0, -1.0, 1.0 + curvature).finished();
  qp.q = Eigen::Vector2d::Constant(-1000.0 * curvature);
  qp.a = (Eigen::MatrixXd(1, 2) << -1.0, 0.0).finished();
  qp.b = Eigen::VectorXd::Zero(1);
  qp.cones = {{cs::ConeKind::kNonnegative, 1}};
  return qp;
}

class NearCertificates : public ::testing::TestWithParam<NearCertificateCase> {};

}  // namespace

// Bounded feasible problems that come within one test of an infeasibility
// certificate. An interval pinned far from zero: prices z = (1, 1 + 2e-6)
// leave A'z a ten-billionth of b'z, but a millionth of its own terms. A
// flat valley: along x1 = x2, P x cancels to a billionth of its terms, but
// is no small part of q'x. Each is solved to its optimum.
TEST_P(NearCertificates, AreSolved) {
  const NearCertificateCase& near_case = GetParam();
  cs::SolverHandle solver;
  const cs::Solution solution = SolveDefault(near_case.qp, solver);
  ASSERT_TRUE(solver);
  ASSERT_EQ(solution.status, cs::Status::kSolved) << cs::StatusName(solution.status);
  EXPECT_NEAR(solution.objective_value, near_case.objective, 1e-7 * std::max(1.0, std::abs(near_case.objective)));
}

INSTANTIATE_TEST_SUITE_P(Problems, NearCertificates,
                         ::testing::Values(NearCertificateCase{"interval_at_1e10", PinnedInterval(1e10, 1e4), 1e10},
                                           NearCertificateCase{"interval_at_1e12", PinnedInterval(1e12, 1e6), 1e12},
                                           NearCertificateCase{"valley_curvature_1e_9", FlatValley(1e-9), -1e-3},
                                           NearCertificateCase{"valley_curvature_1e_10", FlatValley(1e-10), -1e-4}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct StrengthCase {
  const char* name;
  Qp qp;
  cs::Status certificate;
  // b'z (or -q'x) over the sum of the magnitudes of its terms, the same for
  // every certificate of the problem.
  double strength;
};

void PrintTo(const StrengthCase& strength_case, std::ostream* out) { *out << strength_case.name; }

std::vector<StrengthCase> StrengthCases() {
  // min -x1 + x2 / 2 subject to x1 = x2, x >= 0: every ray is t (1, 1),
  // q'x = -0.5 t against terms of 1.5 t.
  Qp ray;
  ray.p = Eigen::MatrixXd::Zero(2, 2);
  ray.q = Eigen::Vector2d(-1.0, 0.5);
  ray.a = (Eigen::MatrixXd(3, 2) << 1.0, -1.0, -1.0, 0.0, 0.0, -1.0).finished();
  ray.b = Eigen::Vector3d::Zero();
  ray.cones = {{cs::ConeKind::kZero, 1}, {cs::ConeKind::kNonnegative, 2}};
  return {
      // x <= 1 and x >= 1.5: every certificate is z = t (1, 1), b'z = -0.5 t
      // against terms of 2.5 t.
      {"primal", OneVariable(0.0, 0.0, {1.0, -1.0}, {1.0, -1.5}, {{cs::ConeKind::kNonnegative, 2}}),
       cs::Status::kPrimalInfeasible, 0.2},
      {"dual", ray, cs::Status::kDualInfeasible, 1.0 / 3.0},
  };
}

class CertificateStrength : public ::testing::TestWithParam<std::tuple<StrengthCase, double>> {};

}  // namespace

// tol_infeas_abs bounds a certificate's strength, b'z (or -q'x) against the
// sum of the magnitudes of its terms: a problem whose every certificate has
// strength s is certified infeasible with the tolerance at s / 2, and not
// with it at 2 s, at full accuracy or reduced.
TEST_P(CertificateStrength, IsJudgedAgainstTheSumOfItsTerms) {
  const auto& [strength_case, factor] = GetParam();
  cs::Settings settings = cs::DefaultSettings();
  settings.tol_infeas_abs = settings.reduced_tol_infeas_abs = factor * strength_case.strength;
  cs::SolverHandle solver = Create(strength_case.qp, settings);
  ASSERT_TRUE(solver);
  cs::Solve(*solver);
  const cs::Status status = cs::ReadSolution(*solver).status;
  if (factor < 1.0) {
    EXPECT_EQ(status, strength_case.certificate) << cs::StatusName(status);
  } else {
    EXPECT_NE(ClaimOf(status), ClaimOf(strength_case.certificate)) << cs::StatusName(status);
  }
}

INSTANTIATE_TEST_SUITE_P(Tolerances, CertificateStrength,
                         ::testing::Combine(::testing::ValuesIn(StrengthCases()), ::testing::Values(0.5, 2.0)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) < 1.0 ? "_above_tolerance" : "_below_tolerance");
                         });
