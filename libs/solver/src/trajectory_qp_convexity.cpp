// Symmetry and convexity of an extra position cost's matrix Q (M x M, M =
// N * dof). The decision is the one a self-adjoint eigen-solver reaches on the
// dense form: Q is refused as asymmetric when max |Q[i][j] - Q[j][i]| > 1e-9,
// and as not positive semidefinite when the smallest computed eigenvalue of
// S = (Q + Q') / 2 lies below -tau, tau = max(M * 2^-52 * max |Q[i][j]|, 1e-9).
//
// The dense eigen-solver costs O(M^3) time and O(M^2) memory: seconds for a
// 500-sample, 6-joint grid, whose costs are almost always diagonal or couple
// each joint's neighbouring samples only. Those costs are decided here from
// their sparse form; every other cost still goes through the dense solver.
//
// The eigenvalues of S are those of the blocks its sparsity pattern splits it
// into (connected components). When every component is a single entry or a
// path (each index coupled to at most two others, no cycle), each component
// is a symmetric tridiagonal matrix once its indices are walked end to end:
//
// - All components single entries (a diagonal S). The dense solver scales S
//   by its largest |entry| s, finds the reduction to tridiagonal form already
//   done (every Householder reflector is the identity) and no off-diagonal to
//   iterate on, and scales back: its eigenvalues are exactly
//   fl(fl(S[i][i] / s) * s). Those are computed here, so the decision is the
//   dense solver's to the last bit.
//
// - Some components longer paths. The dense solver's computed eigenvalue then
//   carries its own rounding: the reduction of the whole (interleaved, so not
//   tridiagonal) matrix and the QR iteration move it by a few eps * ||S||
//   (under 3 * 2^-52 * max |Q| measured on per-joint tridiagonal costs up to
//   M = 1500; the M * 2^-52 * max |Q| part of tau is the allowance for exactly
//   this rounding). No other routine reproduces that rounding, so near -tau
//   neither a tridiagonal eigenvalue routine nor an inertia test can promise
//   the dense decision. Far from -tau both can; the inertia test is the cheaper
//   (O(M), against O(n^2) for the QR iteration on a path of n indices), and it
//   is used only where its answer cannot differ from the dense solver's:
//     * By Sylvester's law of inertia, the number of eigenvalues of a block T
//       below sigma is the number of negative pivots of the LDL' factorisation
//       of T - sigma * I, which a tridiagonal T gives in one pass. In floating
//       point the count is exact for a block within a few eps * (max |S| +
//       |sigma|) of T (Kahan; Demmel, Dhillon and Ren), which `margin` covers.
//     * With r = tau / 2 as the bound on the dense solver's rounding, an
//       eigenvalue below -tau - r is computed below -tau whatever that
//       rounding does (refuse), and no eigenvalue below -tau + r means every
//       computed one stays at or above -tau (accept).
//     * In between, and where r is not comfortably above the dense solver's
//       rounding (r < 64 * 2^-52 * max |Q|, which only a grid of fewer than
//       128 positions reaches), the dense solver itself decides. A
//       semidefinite cost (smallest eigenvalue 0, a distance tau from the
//       threshold) is always decided here.
//
// The dense solver's only other outcome, giving up after 30 M QR iterations
// ("could not be verified"), does not arise on the finite diagonal and path
// matrices decided here: a diagonal needs no iteration, and each QR step with
// Wilkinson's shift splits a tridiagonal block within a few iterations.
// Whatever cannot be represented on the way (a sum of duplicate entries or a
// symmetric part that overflows) goes to the dense solver, which decides it as
// it decides every cost not handled here.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include <Eigen/Eigenvalues>

#include "trajectory_qp_problem.hpp"

namespace vantrel::util::trajopt::detail {
namespace {

using CostMatrix = TrajectoryQpPositionCost::SparseMatrix;

constexpr double kEpsilon = 0x1p-52;
constexpr char kAsymmetric[] = "position cost quadratic_matrix must be symmetric.";
constexpr char kUnverified[] = "position cost quadratic_matrix convexity could not be verified.";
constexpr char kIndefinite[] = "position cost quadratic_matrix must be positive semidefinite.";

double Threshold(Eigen::Index positions, double largest_entry) {
  return std::max(static_cast<double>(positions) * std::ldexp(1.0, -52) * largest_entry, 1e-9);
}

// The decision on the dense form, for the costs the sparse one cannot settle.
void CheckDensely(const CostMatrix& quadratic, Eigen::Index positions) {
  Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(positions, positions);
  for (Eigen::Index column = 0; column < quadratic.outerSize(); ++column) {
    for (CostMatrix::InnerIterator entry(quadratic, column); entry; ++entry) {
      // Repeated entries add up, as they do in the objective.
      dense(entry.row(), entry.col()) += entry.value();
    }
  }
  const double asymmetry = positions == 0 ? 0.0 : (dense - dense.transpose()).cwiseAbs().maxCoeff();
  RequireRequest(!(asymmetry > 1e-9), kAsymmetric);
  if (positions == 0) {
    return;
  }
  const Eigen::MatrixXd symmetric = 0.5 * (dense + dense.transpose());
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(symmetric, Eigen::EigenvaluesOnly);
  RequireRequest(eigen.info() == Eigen::Success, kUnverified);
  const double tolerance = Threshold(positions, dense.cwiseAbs().maxCoeff());
  RequireRequest(!(eigen.eigenvalues().minCoeff() < -tolerance), kIndefinite);
}

// Q with repeated entries summed in storage order (as the dense form sums
// them), column by column with ascending rows.
struct SummedEntries {
  std::vector<int> column_start;
  std::vector<int> rows;
  std::vector<double> values;
  bool finite = true;

  // The position of Q[row][column] among the entries, -1 when not stored.
  std::ptrdiff_t Find(int row, int column) const {
    const auto first = rows.begin() + column_start[static_cast<std::size_t>(column)];
    const auto last = rows.begin() + column_start[static_cast<std::size_t>(column) + 1];
    const auto found = std::lower_bound(first, last, row);
    return found != last && *found == row ? found - rows.begin() : -1;
  }

  double At(int row, int column) const {
    const std::ptrdiff_t position = Find(row, column);
    return position < 0 ? 0.0 : values[static_cast<std::size_t>(position)];
  }
};

SummedEntries SumEntries(const CostMatrix& quadratic) {
  SummedEntries summed;
  summed.column_start.reserve(static_cast<std::size_t>(quadratic.outerSize()) + 1);
  summed.column_start.push_back(0);
  std::vector<std::pair<int, double>> column_entries;
  for (Eigen::Index column = 0; column < quadratic.outerSize(); ++column) {
    column_entries.clear();
    for (CostMatrix::InnerIterator entry(quadratic, column); entry; ++entry) {
      column_entries.emplace_back(static_cast<int>(entry.row()), entry.value());
    }
    std::stable_sort(column_entries.begin(), column_entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < column_entries.size();) {
      const int row = column_entries[k].first;
      double sum = 0.0;
      for (; k < column_entries.size() && column_entries[k].first == row; ++k) {
        sum += column_entries[k].second;
      }
      summed.finite = summed.finite && std::isfinite(sum);
      summed.rows.push_back(row);
      summed.values.push_back(sum);
    }
    summed.column_start.push_back(static_cast<int>(summed.rows.size()));
  }
  return summed;
}

// The symmetric part's pattern when it is a set of paths: each index's
// neighbours (at most two, -1 for none) with the coupling values, and the
// diagonal.
struct PathPattern {
  std::vector<double> diagonal;
  std::vector<int> neighbours;  // 2 per index
  std::vector<double> couplings;
  double largest_magnitude = 0.0;  // max |S[i][j]|
  bool paths = true;
  bool finite = true;
  bool diagonal_only = true;
};

int Root(std::vector<int>& parent, int index) {
  while (parent[static_cast<std::size_t>(index)] != index) {
    int& up = parent[static_cast<std::size_t>(index)];
    up = parent[static_cast<std::size_t>(up)];
    index = up;
  }
  return index;
}

PathPattern SymmetricPattern(const SummedEntries& summed, int positions) {
  PathPattern pattern;
  const auto size = static_cast<std::size_t>(positions);
  pattern.diagonal.assign(size, 0.0);
  pattern.neighbours.assign(2 * size, -1);
  pattern.couplings.assign(2 * size, 0.0);
  std::vector<int> parent(size);
  std::iota(parent.begin(), parent.end(), 0);
  auto link = [&](int index, int other, double value) {
    const auto slot = 2 * static_cast<std::size_t>(index);
    if (pattern.neighbours[slot] < 0) {
      pattern.neighbours[slot] = other;
      pattern.couplings[slot] = value;
    } else if (pattern.neighbours[slot + 1] < 0) {
      pattern.neighbours[slot + 1] = other;
      pattern.couplings[slot + 1] = value;
    } else {
      pattern.paths = false;  // a third neighbour
    }
  };
  for (int column = 0; column < positions && pattern.paths; ++column) {
    for (int k = summed.column_start[static_cast<std::size_t>(column)];
         k < summed.column_start[static_cast<std::size_t>(column) + 1]; ++k) {
      const int row = summed.rows[static_cast<std::size_t>(k)];
      const double value = summed.values[static_cast<std::size_t>(k)];
      // Each unordered pair once: from the lower triangle, or from the upper
      // one when its mirror is not stored.
      if (row < column && summed.Find(column, row) >= 0) {
        continue;
      }
      // S[i][j] as the dense form computes it (the sum is the same in either
      // order).
      const double symmetric = 0.5 * (value + summed.At(column, row));
      pattern.finite = pattern.finite && std::isfinite(symmetric);
      pattern.largest_magnitude = std::max(pattern.largest_magnitude, std::abs(symmetric));
      if (row == column) {
        pattern.diagonal[static_cast<std::size_t>(row)] = symmetric;
        continue;
      }
      if (symmetric == 0.0) {
        continue;
      }
      pattern.diagonal_only = false;
      const int a = Root(parent, row);
      const int b = Root(parent, column);
      if (a == b) {
        pattern.paths = false;  // a cycle
        break;
      }
      parent[static_cast<std::size_t>(a)] = b;
      link(row, column, symmetric);
      link(column, row, symmetric);
    }
  }
  return pattern;
}

// The components walked end to end into one block-diagonal tridiagonal
// matrix: diagonal d, off-diagonal e (0 between two components), every entry
// multiplied by 2^-exponent (exactly, bar entries that become subnormal).
struct Tridiagonal {
  std::vector<double> diagonal;
  std::vector<double> off_diagonal;
};

Tridiagonal WalkPaths(const PathPattern& pattern, int exponent) {
  const std::size_t size = pattern.diagonal.size();
  Tridiagonal walked;
  walked.diagonal.reserve(size);
  walked.off_diagonal.reserve(size);
  std::vector<char> visited(size, 0);
  for (std::size_t start = 0; start < size; ++start) {
    // A component is entered at its first end in index order; an acyclic
    // component with at most two neighbours per index has two ends (one for
    // a single index).
    if (visited[start] || pattern.neighbours[2 * start + 1] >= 0) {
      continue;
    }
    if (!walked.diagonal.empty()) {
      walked.off_diagonal.push_back(0.0);
    }
    int previous = -1;
    auto index = static_cast<int>(start);
    while (index >= 0) {
      const auto at = static_cast<std::size_t>(index);
      visited[at] = 1;
      walked.diagonal.push_back(std::ldexp(pattern.diagonal[at], -exponent));
      int next = -1;
      for (std::size_t slot = 2 * at; slot < 2 * at + 2; ++slot) {
        if (pattern.neighbours[slot] >= 0 && pattern.neighbours[slot] != previous) {
          next = pattern.neighbours[slot];
          walked.off_diagonal.push_back(std::ldexp(pattern.couplings[slot], -exponent));
        }
      }
      previous = index;
      index = next;
    }
  }
  return walked;
}

// Whether some eigenvalue of the block-diagonal tridiagonal matrix lies below
// sigma: whether some pivot of the LDL' factorisation of each block minus
// sigma * I is negative. The first pivot that is not positive answers; an
// exactly zero one counts as negative, which is the count of the matrix with
// that diagonal entry lowered by the smallest normal number, far inside the
// margin. Before it every pivot is positive, so the next one is finite.
bool SomeEigenvalueBelow(const Tridiagonal& matrix, double sigma) {
  const std::size_t size = matrix.diagonal.size();
  double pivot = matrix.diagonal[0] - sigma;
  for (std::size_t i = 0;; ++i) {
    if (!(pivot > 0.0)) {
      return true;
    }
    if (i + 1 == size) {
      return false;
    }
    const double coupling = matrix.off_diagonal[i];
    pivot = (matrix.diagonal[i + 1] - sigma) - (coupling * coupling) / pivot;
  }
}

}  // namespace

void CheckPositionCostMatrix(const CostMatrix& quadratic, Eigen::Index positions) {
  if (positions == 0) {
    return;
  }
  const SummedEntries summed = SumEntries(quadratic);
  if (!summed.finite) {
    CheckDensely(quadratic, positions);
    return;
  }

  // max |Q[i][j] - Q[j][i]|: every pair with an entry on either side is
  // visited from that entry (|a - b| = |b - a|); pairs without one differ by 0.
  double asymmetry = 0.0;
  double largest_entry = 0.0;
  const int size = static_cast<int>(positions);
  for (int column = 0; column < size; ++column) {
    for (int k = summed.column_start[static_cast<std::size_t>(column)];
         k < summed.column_start[static_cast<std::size_t>(column) + 1]; ++k) {
      const int row = summed.rows[static_cast<std::size_t>(k)];
      const double value = summed.values[static_cast<std::size_t>(k)];
      asymmetry = std::max(asymmetry, std::abs(value - summed.At(column, row)));
      largest_entry = std::max(largest_entry, std::abs(value));
    }
  }
  RequireRequest(!(asymmetry > 1e-9), kAsymmetric);

  const PathPattern pattern = SymmetricPattern(summed, size);
  if (!pattern.finite || !pattern.paths) {
    CheckDensely(quadratic, positions);
    return;
  }
  const double tau = Threshold(positions, largest_entry);

  if (pattern.diagonal_only) {
    // The dense solver's own arithmetic on a diagonal matrix.
    const double scale = pattern.largest_magnitude == 0.0 ? 1.0 : pattern.largest_magnitude;
    bool below = false;
    for (const double entry : pattern.diagonal) {
      below = below || (entry / scale) * scale < -tau;
    }
    RequireRequest(!below, kIndefinite);
    return;
  }

  const double rounding_bound = 0.5 * tau;
  if (rounding_bound < 64.0 * kEpsilon * largest_entry) {
    CheckDensely(quadratic, positions);
    return;
  }
  // The inertia test's own rounding, generously: the count is exact for a
  // matrix within 7 eps max |S| + 2 eps |sigma| of the one given, and forming
  // sigma rounds by a few eps |sigma|. It stays below a quarter of
  // rounding_bound plus 32 eps tau, so the test at -tau + rounding_bound +
  // margin still passes every semidefinite cost.
  const double margin = 16.0 * kEpsilon * (pattern.largest_magnitude + 2.0 * tau);
  // Scaled by a power of two to entries below 1, so that no square of an
  // off-diagonal entry overflows.
  int exponent = 0;
  if (pattern.largest_magnitude >= 1.0) {
    std::frexp(pattern.largest_magnitude, &exponent);
  }
  const Tridiagonal walked = WalkPaths(pattern, exponent);
  if (walked.diagonal.size() != static_cast<std::size_t>(size)) {
    CheckDensely(quadratic, positions);
    return;
  }
  if (SomeEigenvalueBelow(walked, std::ldexp(-tau - rounding_bound - margin, -exponent))) {
    RejectRequest(kIndefinite);
  }
  if (SomeEigenvalueBelow(walked, std::ldexp(-tau + rounding_bound + margin, -exponent))) {
    // Within the dense solver's rounding of the threshold: its decision.
    CheckDensely(quadratic, positions);
  }
}

}  // namespace vantrel::util::trajopt::detail
