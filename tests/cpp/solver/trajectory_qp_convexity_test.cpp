// The convexity check of the trajectory QP's extra position costs decides as
// the exact eigenvalues of the symmetric part do (smallest eigenvalue below
// -tau, tau = max(M 2^-52 max |Q|, 1e-9)) wherever it promises to, which
// covers every case here: costs on both sides of the threshold, down to one
// unit in the last place and exactly on it, diagonal, per-joint tridiagonal
// (interleaved, as the positions are ordered sample by sample), tridiagonal
// in index order or permuted, stored in one triangle, block diagonal with
// one indefinite block, blocks coupling the joints of a sample (of two sizes
// in one cost), cycles, and entries from 1e-12 to 1e12.
// Then large blocks that couple positions far apart in index (a random
// sparse pattern and a full block), checked on their own, either side of
// the threshold by more than a dense eigen-solver's rounding; and the dense
// factorisation's certificate on small factors, NaN among them.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/SparseCore>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "trajectory_qp_problem.hpp"
#include "vantrel/util/trajopt/trajectory_qp.hpp"

namespace trajopt = vantrel::util::trajopt;
using trajopt::TrajectoryQpPositionCost;
using trajopt::TrajectoryQpRequest;

namespace {

using Triplets = std::vector<Eigen::Triplet<double, int>>;
using CostMatrix = TrajectoryQpPositionCost::SparseMatrix;

const double kPi = std::acos(-1.0);
constexpr char kIndefinite[] = "position cost quadratic_matrix must be positive semidefinite.";

double Tau(int positions, double largest_entry) {
  return std::max(positions * std::ldexp(1.0, -52) * largest_entry, 1e-9);
}

// The smallest eigenvalue of the dense symmetric part from Eigen's
// self-adjoint eigen-solver, over tau: a check that a case lies on the side
// it is built for, where the solver's rounding cannot blur it.
double DenseSmallestOverTau(const CostMatrix& quadratic) {
  const Eigen::MatrixXd dense(quadratic);
  const Eigen::MatrixXd symmetric = 0.5 * (dense + dense.transpose());
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(symmetric, Eigen::EigenvaluesOnly);
  EXPECT_EQ(eigen.info(), Eigen::Success);
  return eigen.eigenvalues().minCoeff() / Tau(static_cast<int>(dense.rows()), dense.cwiseAbs().maxCoeff());
}

// Positions are ordered sample by sample: joint j at sample k is k * dof + j.
struct Grid {
  int samples;
  int dof;
  int positions() const { return samples * dof; }
  int At(int sample, int joint) const { return sample * dof + joint; }
};

// Joint j's block a I + b (its samples coupled to their neighbours), whose
// smallest eigenvalue is a - 2 |b| cos(pi / (samples + 1)).
void AddPath(Triplets& entries, const Grid& grid, int joint, double a, double b) {
  for (int k = 0; k < grid.samples; ++k) {
    entries.emplace_back(grid.At(k, joint), grid.At(k, joint), a);
    if (k + 1 < grid.samples) {
      entries.emplace_back(grid.At(k, joint), grid.At(k + 1, joint), b);
      entries.emplace_back(grid.At(k + 1, joint), grid.At(k, joint), b);
    }
  }
}

// The diagonal a of such a block whose smallest eigenvalue is -factor * tau,
// tau taken over a matrix whose largest entry is that diagonal.
double PathDiagonal(const Grid& grid, double factor, double b) {
  const double spread = 2.0 * std::abs(b) * std::cos(kPi / (grid.samples + 1));
  double a = spread;
  for (int pass = 0; pass < 3; ++pass) {
    a = -factor * Tau(grid.positions(), std::max(a, std::abs(b))) + spread;
  }
  return a;
}

// w (p[k+1] - p[k])^2 summed over joint j's samples: semidefinite, smallest
// eigenvalue exactly 0.
void AddSmoothness(Triplets& entries, const Grid& grid, int joint, double w) {
  for (int k = 0; k + 1 < grid.samples; ++k) {
    const int a = grid.At(k, joint);
    const int b = grid.At(k + 1, joint);
    entries.emplace_back(a, a, w);
    entries.emplace_back(b, b, w);
    entries.emplace_back(a, b, -w);
    entries.emplace_back(b, a, -w);
  }
}

struct ConvexityCase {
  const char* name;
  Grid grid;
  std::function<Triplets(const Grid&)> entries;
  // The side of the threshold the exact smallest eigenvalue lies on.
  bool refused;
};

// Paths for every joint with coupling b, joint j's smallest eigenvalue at
// -factors[j] * tau.
std::function<Triplets(const Grid&)> Paths(std::vector<double> factors, double b) {
  return [factors, b](const Grid& grid) {
    Triplets entries;
    for (int j = 0; j < grid.dof; ++j) {
      AddPath(entries, grid, j, PathDiagonal(grid, factors[static_cast<std::size_t>(j)], b), b);
    }
    return entries;
  };
}

// A diagonal with entries `entry` and, in the middle, one entry `steps` units
// in the last place away from -tau times `factor`.
std::function<Triplets(const Grid&)> DiagonalAround(double entry, double factor, int steps) {
  return [=](const Grid& grid) {
    double middle = -factor * Tau(grid.positions(), entry);
    for (int s = 0; s < std::abs(steps); ++s) {
      middle = std::nextafter(middle, steps < 0 ? -1e300 : 1e300);
    }
    Triplets entries;
    for (int e = 0; e < grid.positions(); ++e) {
      entries.emplace_back(e, e, e == grid.positions() / 2 ? middle : entry);
    }
    return entries;
  };
}

// Diagonals whose scaling by the largest entry and back, inside a dense
// eigen-solver, moves the entry one unit below -tau onto -tau itself.
constexpr double kRoundingScale = 0x1.0467034354b73p+1;  // under the 1e-9 floor
constexpr double kLargeRoundingScale = 0x1.6b03b72cf3742p+28;  // above it, for 80 positions

// The entries of `build` with the positions renumbered by a fixed random
// permutation: the same eigenvalues, the chains no longer in index order.
std::function<Triplets(const Grid&)> Permuted(std::function<Triplets(const Grid&)> build) {
  return [build](const Grid& grid) {
    std::vector<int> renumbered(static_cast<std::size_t>(grid.positions()));
    std::iota(renumbered.begin(), renumbered.end(), 0);
    std::shuffle(renumbered.begin(), renumbered.end(), std::mt19937(7));
    Triplets entries;
    for (const auto& entry : build(grid)) {
      entries.emplace_back(renumbered[static_cast<std::size_t>(entry.row())],
                           renumbered[static_cast<std::size_t>(entry.col())], entry.value());
    }
    return entries;
  };
}

// Joint j's block a I + b (neighbours coupled) stored in the lower triangle
// only, with b small enough to pass the symmetry check: the symmetric part
// couples by b / 2.
std::function<Triplets(const Grid&)> LowerTriangleOnly(double factor, double b) {
  return [=](const Grid& grid) {
    Triplets entries;
    for (const auto& entry : Paths({factor}, 0.5 * b)(grid)) {
      if (entry.row() >= entry.col()) {
        entries.emplace_back(entry.row(), entry.col(), entry.row() == entry.col() ? entry.value() : b);
      }
    }
    return entries;
  };
}

// Per joint, w (p[k+1] - p[k])^2 summed (smallest eigenvalue exactly 0) with
// every diagonal entry lowered by tau = 1e-9, exactly: w = 2^-31 keeps every
// entry and tau's subtraction exact, and tau at its floor. The smallest
// eigenvalue is exactly -tau; one diagonal entry lowered by one more unit in
// the last place puts it below.
std::function<Triplets(const Grid&)> SmoothnessOnThreshold(bool lowered, bool ring) {
  return [=](const Grid& grid) {
    const double w = std::ldexp(1.0, -31);
    Triplets entries;
    for (int j = 0; j < grid.dof; ++j) {
      for (int k = 0; k < grid.samples; ++k) {
        const bool end = !ring && (k == 0 || k + 1 == grid.samples);
        double diagonal = (end ? w : 2.0 * w) - 1e-9;
        if (lowered && j == grid.dof - 1 && k == grid.samples / 2) {
          diagonal = std::nextafter(diagonal, -1.0);
        }
        entries.emplace_back(grid.At(k, j), grid.At(k, j), diagonal);
        if (k + 1 < grid.samples || ring) {
          const int next = grid.At((k + 1) % grid.samples, j);
          entries.emplace_back(grid.At(k, j), next, -w);
          entries.emplace_back(next, grid.At(k, j), -w);
        }
      }
    }
    return entries;
  };
}

// The joints of each listed sample coupled all to all: a I + b (ones - I),
// eigenvalues a + (dof - 1) b and a - b, with a - b = smallest (b > 0).
std::function<Triplets(const Grid&)> CoupledJoints(std::vector<int> samples, double b, double smallest) {
  return [=](const Grid& grid) {
    Triplets entries;
    for (int k = 0; k < grid.samples; ++k) {
      const bool coupled = std::find(samples.begin(), samples.end(), k) != samples.end();
      for (int i = 0; i < grid.dof; ++i) {
        for (int j = 0; j < grid.dof; ++j) {
          if (coupled) {
            entries.emplace_back(grid.At(k, i), grid.At(k, j), i == j ? b + smallest : b);
          } else if (i == j) {
            entries.emplace_back(grid.At(k, i), grid.At(k, j), b);
          }
        }
      }
    }
    return entries;
  };
}

// b (ones) coupling all joints of every sample but the last (semidefinite,
// eigenvalues dof b and 0), then at the last sample joints 0 to 2 coupled by
// a I + b (ones - I) with a = 1 (smallest eigenvalue 1 - b) and the others
// left on a unit diagonal: blocks of two sizes, the smaller one decided after
// the larger ones.
std::function<Triplets(const Grid&)> BlocksOfTwoSizes(double b) {
  return [=](const Grid& grid) {
    Triplets entries;
    for (int k = 0; k + 1 < grid.samples; ++k) {
      for (int i = 0; i < grid.dof; ++i) {
        for (int j = 0; j < grid.dof; ++j) entries.emplace_back(grid.At(k, i), grid.At(k, j), 1.0);
      }
    }
    const int last = grid.samples - 1;
    for (int i = 0; i < grid.dof; ++i) {
      for (int j = 0; j < grid.dof; ++j) {
        if (i < 3 && j < 3) {
          entries.emplace_back(grid.At(last, i), grid.At(last, j), i == j ? 1.0 : b);
        } else if (i == j) {
          entries.emplace_back(grid.At(last, i), grid.At(last, j), 1.0);
        }
      }
    }
    return entries;
  };
}

// Joint 1's second differences (p[k+2] - 2 p[k+1] + p[k])^2 summed, whose
// smallest eigenvalue is exactly 0 (constant and linear motions), with its
// diagonal lowered by factor * tau (tau = 1e-9 for these entries).
std::function<Triplets(const Grid&)> SecondDifferences(double factor) {
  return [factor](const Grid& grid) {
    Eigen::MatrixXd d = Eigen::MatrixXd::Zero(grid.samples - 2, grid.positions());
    for (int k = 0; k + 2 < grid.samples; ++k) {
      d(k, grid.At(k, 1)) = 1.0;
      d(k, grid.At(k + 1, 1)) = -2.0;
      d(k, grid.At(k + 2, 1)) = 1.0;
    }
    const Eigen::MatrixXd q = d.transpose() * d;
    Triplets entries;
    for (int r = 0; r < q.rows(); ++r) {
      for (int c = 0; c < q.cols(); ++c) {
        if (q(r, c) != 0.0) entries.emplace_back(r, c, q(r, c) - (r == c ? factor * 1e-9 : 0.0));
      }
    }
    return entries;
  };
}

// Joint 0's samples closed into a ring with a I - (neighbours coupled):
// smallest eigenvalue a - 2.
std::function<Triplets(const Grid&)> Ring(double factor_of_tau) {
  return [=](const Grid& grid) {
    const double a = 2.0 - factor_of_tau * Tau(grid.positions(), 2.0);
    Triplets entries;
    AddPath(entries, grid, 0, a, -1.0);
    entries.emplace_back(grid.At(0, 0), grid.At(grid.samples - 1, 0), -1.0);
    entries.emplace_back(grid.At(grid.samples - 1, 0), grid.At(0, 0), -1.0);
    for (int j = 1; j < grid.dof; ++j) {
      for (int k = 0; k < grid.samples; ++k) entries.emplace_back(grid.At(k, j), grid.At(k, j), 1.0);
    }
    return entries;
  };
}

class PositionCostConvexity : public ::testing::TestWithParam<ConvexityCase> {};

}  // namespace

TEST_P(PositionCostConvexity, DecidesAsTheExactEigenvalues) {
  const ConvexityCase& c = GetParam();
  const Grid& grid = c.grid;
  const Triplets entries = c.entries(grid);
  TrajectoryQpPositionCost cost;
  cost.quadratic_matrix.resize(grid.positions(), grid.positions());
  cost.quadratic_matrix.setFromTriplets(entries.begin(), entries.end());
  cost.linear_vector = Eigen::VectorXd::Zero(grid.positions());
  cost.name = c.name;

  const double smallest_over_tau = DenseSmallestOverTau(cost.quadratic_matrix);
  if (std::abs(smallest_over_tau + 1.0) > 1e-4) {
    ASSERT_EQ(smallest_over_tau < -1.0, c.refused) << "the case is not on the side it was built for";
  }

  TrajectoryQpRequest request;
  request.N = static_cast<std::uint64_t>(grid.samples);
  request.dt = 0.01;
  request.q0 = Eigen::VectorXd::Zero(grid.dof);
  request.q1 = Eigen::VectorXd::Ones(grid.dof);
  request.additional_position_costs.push_back(cost);
  std::string message = "accepted";
  try {
    trajopt::PlanTrajectoryQp(request, nullptr);
  } catch (const std::invalid_argument& error) {
    message = error.what();
  } catch (const std::runtime_error&) {
    // Accepted by the checks; a cost this close to indefinite may still leave
    // the solver without an optimum, which is not what is tested here.
  }
  EXPECT_EQ(message, c.refused ? kIndefinite : "accepted");
}

INSTANTIATE_TEST_SUITE_P(
    Costs, PositionCostConvexity,
    ::testing::Values(
        // Diagonal: unit by unit in the last place around -tau, under the
        // 1e-9 floor and above it.
        ConvexityCase{"diagonal_two_below", {40, 2}, DiagonalAround(kRoundingScale, 1.0, -2), true},
        ConvexityCase{"diagonal_one_below", {40, 2}, DiagonalAround(kRoundingScale, 1.0, -1), true},
        ConvexityCase{"diagonal_at", {40, 2}, DiagonalAround(kRoundingScale, 1.0, 0), false},
        ConvexityCase{"diagonal_one_above", {40, 2}, DiagonalAround(kRoundingScale, 1.0, 1), false},
        ConvexityCase{"large_diagonal_two_below", {40, 2}, DiagonalAround(kLargeRoundingScale, 1.0, -2), true},
        ConvexityCase{"large_diagonal_one_below", {40, 2}, DiagonalAround(kLargeRoundingScale, 1.0, -1), true},
        ConvexityCase{"large_diagonal_at", {40, 2}, DiagonalAround(kLargeRoundingScale, 1.0, 0), false},
        ConvexityCase{"diagonal_far_below", {40, 2}, DiagonalAround(1.0, 1e3, 0), true},
        ConvexityCase{"diagonal_semidefinite", {40, 2}, DiagonalAround(1.0, 0.0, 0), false},
        // Per-joint paths, interleaved: just above and just below -tau, well
        // above and below it, and semidefinite.
        ConvexityCase{"paths_just_below", {60, 3}, Paths({0.2, 1.001, 0.2}, -1.0), true},
        ConvexityCase{"paths_just_above", {60, 3}, Paths({0.2, 0.999, 0.2}, -1.0), false},
        ConvexityCase{"paths_below", {60, 3}, Paths({0.2, 1.6, 0.2}, -1.0), true},
        ConvexityCase{"paths_above", {60, 3}, Paths({0.4, 0.4, 0.4}, -1.0), false},
        ConvexityCase{"large_paths_just_below", {60, 3}, Paths({0.0, 1.1, 0.0}, 1e8), true},
        ConvexityCase{"large_paths_just_above", {60, 3}, Paths({0.0, 0.9, 0.0}, 1e8), false},
        ConvexityCase{"large_paths_below", {60, 3}, Paths({0.0, 1.6, 0.0}, 1e8), true},
        ConvexityCase{"large_paths_above", {60, 3}, Paths({0.0, 0.4, 0.0}, 1e8), false},
        ConvexityCase{"huge_paths_just_below", {60, 3}, Paths({0.0, 1.1, 0.0}, 1e12), true},
        ConvexityCase{"huge_paths_just_above", {60, 3}, Paths({0.0, 0.9, 0.0}, 1e12), false},
        ConvexityCase{"tiny_paths_just_below", {60, 3}, Paths({0.0, 1.001, 0.0}, 1e-12), true},
        ConvexityCase{"tiny_paths_just_above", {60, 3}, Paths({0.0, 0.999, 0.0}, 1e-12), false},
        ConvexityCase{"permuted_paths_just_below", {60, 3}, Permuted(Paths({0.2, 1.001, 0.2}, -1.0)), true},
        ConvexityCase{"permuted_paths_just_above", {60, 3}, Permuted(Paths({0.2, 0.999, 0.2}, -1.0)), false},
        ConvexityCase{"lower_triangle_just_below", {60, 1}, LowerTriangleOnly(1.001, -4e-10), true},
        ConvexityCase{"lower_triangle_just_above", {60, 1}, LowerTriangleOnly(0.999, -4e-10), false},
        // Smallest eigenvalue exactly -tau, and one unit in the last place
        // below it: paths, rings and blocks of coupled joints.
        ConvexityCase{"paths_on_threshold", {200, 3}, SmoothnessOnThreshold(false, false), false},
        ConvexityCase{"paths_one_unit_below", {200, 3}, SmoothnessOnThreshold(true, false), true},
        ConvexityCase{"permuted_paths_on_threshold", {200, 3}, Permuted(SmoothnessOnThreshold(false, false)), false},
        ConvexityCase{"permuted_paths_one_unit_below", {200, 3}, Permuted(SmoothnessOnThreshold(true, false)), true},
        ConvexityCase{"rings_on_threshold", {8, 2}, SmoothnessOnThreshold(false, true), false},
        ConvexityCase{"rings_one_unit_below", {8, 2}, SmoothnessOnThreshold(true, true), true},
        ConvexityCase{"long_rings_on_threshold", {200, 2}, SmoothnessOnThreshold(false, true), false},
        ConvexityCase{"long_rings_one_unit_below", {200, 2}, SmoothnessOnThreshold(true, true), true},
        ConvexityCase{"coupled_joints_on_threshold", {50, 6}, CoupledJoints({25}, std::ldexp(1.0, -30), -1e-9), false},
        ConvexityCase{"coupled_joints_one_unit_below",
                      {50, 6},
                      CoupledJoints({25}, std::ldexp(1.0, -30), std::nextafter(-1e-9, -1.0)),
                      true},
        // A star: joint 0 at sample 0 on -tau exactly (tau = 1e-9 for these
        // entries), coupled by 1e-8 to three positions of unit diagonal. S +
        // tau I has a zero diagonal entry in a nonzero row, so an eigenvalue
        // lies below -tau, by 3e-16: closer than an eigen-solve can tell.
        ConvexityCase{"star_centre_on_threshold",
                      {40, 2},
                      [](const Grid& grid) {
                        Triplets entries;
                        for (int k = 0; k < grid.positions(); ++k) entries.emplace_back(k, k, k == 0 ? -1e-9 : 1.0);
                        for (int leaf = 1; leaf <= 3; ++leaf) {
                          entries.emplace_back(0, grid.At(leaf, 0), 1e-8);
                          entries.emplace_back(grid.At(leaf, 0), 0, 1e-8);
                        }
                        return entries;
                      },
                      true},
        // Blocks coupling the joints of one sample and of every sample, and
        // rings of every sample of a joint, either side of -tau.
        ConvexityCase{"coupled_joints_just_below", {50, 6}, CoupledJoints({25}, 1e-9, -1.001e-9), true},
        ConvexityCase{"coupled_joints_just_above", {50, 6}, CoupledJoints({25}, 1e-9, -0.999e-9), false},
        ConvexityCase{"coupled_joints_everywhere_just_below",
                      {50, 6},
                      CoupledJoints(std::vector<int>{0, 10, 20, 30, 40, 49}, 1e-9, -1.001e-9),
                      true},
        ConvexityCase{"large_coupled_joints_just_above",
                      {50, 6},
                      CoupledJoints({25}, 1e12, -0.9 * Tau(300, 1e12)),
                      false},
        ConvexityCase{"large_coupled_joints_just_below",
                      {50, 6},
                      CoupledJoints({25}, 1e12, -1.1 * Tau(300, 1e12)),
                      true},
        ConvexityCase{"blocks_of_two_sizes_semidefinite", {50, 6}, BlocksOfTwoSizes(1.0), false},
        ConvexityCase{"blocks_of_two_sizes_last_indefinite", {50, 6}, BlocksOfTwoSizes(1.001), true},
        ConvexityCase{"ring_just_below", {200, 2}, Ring(1.001), true},
        ConvexityCase{"ring_just_above", {200, 2}, Ring(0.999), false},
        ConvexityCase{"smoothness",
                      {80, 3},
                      [](const Grid& grid) {
                        Triplets entries;
                        for (int j = 0; j < grid.dof; ++j) AddSmoothness(entries, grid, j, 2.0 + j);
                        return entries;
                      },
                      false},
        // One joint, so the paths run in index order.
        ConvexityCase{"one_joint_just_below", {200, 1}, Paths({1.001}, 0.5), true},
        ConvexityCase{"one_joint_just_above", {200, 1}, Paths({0.999}, 0.5), false},
        ConvexityCase{"one_joint_below", {200, 1}, Paths({1.6}, 0.5), true},
        ConvexityCase{"one_joint_above", {200, 1}, Paths({0.4}, 0.5), false},
        // Exactly 9e-17 below -tau, computed 2e-16 above it by a dense
        // eigen-solver.
        ConvexityCase{"one_joint_below_by_9e_17",
                      {130, 1},
                      [](const Grid& grid) {
                        Triplets entries;
                        AddPath(entries, grid, 0, 0x1.ffda4f8bb03e2p-1, 0.5);
                        return entries;
                      },
                      true},
        // Block diagonal with one indefinite block among semidefinite ones.
        ConvexityCase{"one_indefinite_joint",
                      {50, 3},
                      [](const Grid& grid) {
                        Triplets entries;
                        AddSmoothness(entries, grid, 0, 1.0);
                        AddSmoothness(entries, grid, 1, 4.0);
                        AddPath(entries, grid, 2, 2.0 * std::cos(kPi / 51.0) - 1e-6, 1.0);
                        return entries;
                      },
                      true},
        ConvexityCase{"one_indefinite_entry",
                      {50, 3},
                      [](const Grid& grid) {
                        Triplets entries;
                        AddSmoothness(entries, grid, 0, 1.0);
                        AddSmoothness(entries, grid, 1, 4.0);
                        for (int k = 0; k < grid.samples; ++k) {
                          entries.emplace_back(grid.At(k, 2), grid.At(k, 2), k == 17 ? -1e-6 : 1.0);
                        }
                        return entries;
                      },
                      true},
        ConvexityCase{"every_block_semidefinite",
                      {50, 3},
                      [](const Grid& grid) {
                        Triplets entries;
                        AddSmoothness(entries, grid, 0, 1.0);
                        AddSmoothness(entries, grid, 1, 4.0);
                        for (int k = 0; k < grid.samples; ++k) {
                          entries.emplace_back(grid.At(k, 2), grid.At(k, 2), k == 17 ? -4e-10 : 1.0);
                        }
                        return entries;
                      },
                      false},
        // Patterns that are not paths: second differences (two neighbours on
        // each side) and a closed ring.
        ConvexityCase{"second_differences", {40, 2}, SecondDifferences(0.0), false},
        ConvexityCase{"second_differences_just_above", {40, 2}, SecondDifferences(0.999), false},
        ConvexityCase{"second_differences_just_below", {40, 2}, SecondDifferences(1.001), true},
        ConvexityCase{"ring_below",
                      {30, 1},
                      [](const Grid& grid) {
                        Triplets entries;
                        AddPath(entries, grid, 0, 2.0 - 1e-6, -1.0);
                        entries.emplace_back(0, grid.samples - 1, -1.0);
                        entries.emplace_back(grid.samples - 1, 0, -1.0);
                        return entries;
                      },
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// B'B + shift I for an integer B of half as many rows as positions: B'B is
// semidefinite and singular, so the smallest eigenvalue is exactly `shift`
// (up to the rounding of the shifted diagonal, far below tau). Each row of B
// has `per_row` entries of +-1 to +-3 at random positions: a few give a
// sparse random pattern, as many as positions a full block.
CostMatrix GramPlusShift(int positions, int per_row, double shift, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> position(0, positions - 1);
  std::uniform_int_distribution<int> value(-3, 3);
  Eigen::SparseMatrix<double> b(positions / 2, positions);
  Triplets entries;
  for (int r = 0; r < positions / 2; ++r) {
    for (int k = 0; k < per_row; ++k) {
      const int v = value(random);
      entries.emplace_back(r, per_row == positions ? k : position(random), v == 0 ? 1.0 : v);
    }
  }
  b.setFromTriplets(entries.begin(), entries.end());
  CostMatrix gram = (b.transpose() * b).pruned();
  for (int e = 0; e < positions; ++e) {
    gram.coeffRef(e, e) += shift;
  }
  gram.makeCompressed();
  return gram;
}

struct LargeBlockCase {
  const char* name;
  int positions;
  int per_row;
  // The smallest eigenvalue: clearly positive or negative, or a multiple of
  // -tau (tau = 1e-9 for these entries) away from the threshold by more
  // than 16 (n + 4) 2^-53 ||S||_F.
  double shift;
  bool refused;
};

class LargeBlockConvexity : public ::testing::TestWithParam<LargeBlockCase> {};

}  // namespace

TEST_P(LargeBlockConvexity, DecidesAsTheExactEigenvalues) {
  const LargeBlockCase& c = GetParam();
  const CostMatrix quadratic = GramPlusShift(c.positions, c.per_row, c.shift, 11);
  ASSERT_EQ(Tau(c.positions, Eigen::MatrixXd(quadratic).cwiseAbs().maxCoeff()), 1e-9);
  std::string message = "accepted";
  try {
    trajopt::detail::CheckPositionCostMatrix(quadratic, c.positions);
  } catch (const std::invalid_argument& error) {
    message = error.what();
  }
  EXPECT_EQ(message, c.refused ? kIndefinite : "accepted");
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, LargeBlockConvexity,
    ::testing::Values(
        // Sparse random patterns: factorised column by column (3 entries a
        // row of B) and in dense panels (6), as the solver's analysis
        // chooses for their fill.
        LargeBlockCase{"sparse_convex", 300, 3, 1.0, false},
        LargeBlockCase{"sparse_half_tau_above", 300, 3, -0.5e-9, false},
        LargeBlockCase{"sparse_semidefinite", 300, 3, 0.0, false},
        LargeBlockCase{"sparse_two_tau_below", 300, 3, -2e-9, true},
        LargeBlockCase{"sparse_indefinite", 300, 3, -1.0, true},
        LargeBlockCase{"wide_sparse_convex", 1000, 6, 1.0, false},
        LargeBlockCase{"wide_sparse_half_tau_above", 1000, 6, -0.5e-9, false},
        LargeBlockCase{"wide_sparse_two_tau_below", 1000, 6, -2e-9, true},
        LargeBlockCase{"wide_sparse_indefinite", 1000, 6, -1.0, true},
        // A full block, whose entries are large enough that only clearly
        // positive or negative eigenvalues lie outside the eigen-solver's
        // rounding.
        LargeBlockCase{"full_block_convex", 300, 300, 1.0, false},
        LargeBlockCase{"full_block_indefinite", 300, 300, -1.0, true}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

struct CholeskyCase {
  const char* name;
  Eigen::MatrixXd lower;  // the lower triangle is factorised
  bool certifies;
};

void PrintTo(const CholeskyCase& cholesky_case, std::ostream* out) { *out << cholesky_case.name; }

class DenseCholeskyCertificate : public ::testing::TestWithParam<CholeskyCase> {};

Eigen::MatrixXd Lower(std::initializer_list<std::initializer_list<double>> rows) {
  Eigen::MatrixXd matrix = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(rows.size()),
                                                 static_cast<Eigen::Index>(rows.size()));
  Eigen::Index i = 0;
  for (const auto& row : rows) {
    Eigen::Index j = 0;
    for (const double value : row) matrix(i, j++) = value;
    ++i;
  }
  return matrix;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// The dense factorisation proves a block convex only when every pivot is at
// least the smallest that proves anything: a NaN pivot, which the
// factorisation runs on past, proves nothing, wherever it stands.
TEST_P(DenseCholeskyCertificate, TestsEveryPivot) {
  Eigen::MatrixXd factor = GetParam().lower;
  EXPECT_EQ(trajopt::detail::DenseCholeskyCertifies(factor), GetParam().certifies);
}

INSTANTIATE_TEST_SUITE_P(
    Pivots, DenseCholeskyCertificate,
    ::testing::Values(CholeskyCase{"definite", Lower({{0.5}, {0.25, 0.5}, {0.0, 0.25, 0.5}}), true},
                      CholeskyCase{"nan_last_pivot", Lower({{0.5}, {0.25, 0.5}, {0.0, 0.25, kNaN}}), false},
                      CholeskyCase{"nan_middle_pivot", Lower({{0.5}, {0.25, kNaN}, {0.0, 0.25, 0.5}}), false},
                      CholeskyCase{"nan_coupling", Lower({{0.5}, {kNaN, 0.5}, {0.0, 0.25, 0.5}}), false},
                      CholeskyCase{"pivot_below_the_smallest", Lower({{0.5}, {0.0, 0x1p-501}, {0.0, 0.0, 0.5}}),
                                   false},
                      CholeskyCase{"indefinite", Lower({{0.5}, {0.5, 0.25}, {0.0, 0.25, 0.5}}), false}),
    [](const auto& info) { return std::string(info.param.name); });
