// Symmetry and convexity of an extra position cost's matrix Q (M x M, M =
// N * dof). Q is refused as asymmetric when max |Q[i][j] - Q[j][i]| > 1e-9,
// and as not positive semidefinite when the smallest eigenvalue of
// S = (Q + Q') / 2 lies below -tau, tau = max(M * 2^-52 * max |Q[i][j]|, 1e-9),
// the threshold taken over the whole matrix.
//
// What is exact and what is bounded (eps = 2^-53). The decision is the one
// the exact eigenvalues of S give, even exactly on the threshold, for every
// single index; every path, and every cycle that does not stay on the
// threshold with one index taken out, of up to about 10^4 indices with
// entries of ordinary range; every component of at most 32 indices; and
// every component that a factorisation below proves convex. Elsewhere a
// floating-point decision is kept near the threshold: a longer path whose
// smallest eigenvalue lies within about 7 eps max |S_ij| of -tau is decided
// by its pivots' count, which is exact for couplings within a relative
// 3.5 eps of its own; any other component whose computed smallest eigenvalue
// lies within 16 (n + 4) eps ||S_c||_F of -tau (n its indices: the allowance
// taken for the eigen-solver's rounding) is decided by that eigenvalue, and
// may go either way. Farther from -tau than these bounds, every decision is
// exact.
//
// A dense eigen-solve of S costs O(M^3) time and O(M^2) memory: seconds for a
// 500-sample, 6-joint grid. S is instead split into the connected components
// of its pattern (indices i and j joined when S[i][j] != 0); its eigenvalues
// are those of the components, so S is refused exactly when one component
// has an eigenvalue below -tau. Each component is decided on its own size:
//
// - A single index: its diagonal entry against -tau, exactly.
//
// - A path (each index coupled to at most two others, no cycle): walked end
//   to end, a symmetric tridiagonal matrix T. By Sylvester's law of inertia
//   the number of eigenvalues of T below sigma is the number of negative
//   pivots of the LDL' factorisation of T - sigma * I, one pass of O(n). In
//   floating point that count is the exact count of a matrix whose
//   off-diagonal entries differ from T's by a relative 2.5 eps (Kahan; Demmel,
//   Dhillon and Ren), plus eps for rounding S[i][j] itself: eigenvalues within
//   7 eps max |T[i][i+1]| of T's. Counted at two shifts a little below and a
//   little above -tau, the pivots settle the decision unless the smallest
//   eigenvalue lies within that distance of -tau; there the sign of every
//   leading principal minor of T + tau * I, computed in exact integer
//   arithmetic (the three-term recurrence of the Sturm sequence), decides.
//   Paths whose integers would take more than a second or so (longer than
//   about 10^4 indices, or entries whose magnitudes span hundreds of orders)
//   keep the count at -tau itself.
//
// - Any other pattern (a cycle, a block coupling several joints, a band of
//   second differences, a random graph): first factorised as S_c + tau * I,
//   less a margin for the factorisation's rounding (FactorisationMargin);
//   completion with positive pivots proves no eigenvalue below -tau. Cycles
//   and components whose couplings lie within 16 of each other in index
//   order are factorised by Cholesky within that band (BandCertifiesAbove),
//   components that couple a quarter of their pairs or more by a dense
//   Cholesky (DenseCertifiesAbove), the others by the conic solver's sparse
//   LDL' on its minimum-degree order (SparseCertifiesAbove): each in about
//   the time of one factorisation.
//   Otherwise, a self-adjoint eigen-solve of the component's dense form. Its
//   computed smallest eigenvalue is that of a matrix within a few n eps
//   ||S_c|| of the component (backward stability); the allowance for it is
//   16 (n + 4) eps ||S_c||_F. Farther than that from -tau the computed
//   eigenvalue decides. Within it, a cycle is decided by the exact signs of
//   its leading minors (a path's recurrence and a closed form of the
//   determinant), and a component of at most 32 indices by exact
//   fraction-free symmetric elimination: S_c + tau * I is positive
//   semidefinite when elimination in integers meets no negative pivot and no
//   zero pivot with a nonzero row. Any other component within the allowance
//   (and a cycle that stays on the threshold with one index taken out, or
//   whose integers would grow too long) keeps the computed eigenvalue's
//   decision.
//
// The dense solver's only other outcome, giving up after 30 n iterations
// ("could not be verified"), is reported as such for a component. A sum of
// duplicate entries that overflows goes to the dense eigen-solve of the
// whole matrix; a coupling whose two entries exceed DBL_MAX / 2 is halved
// before they are added.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

// The conic solver is compiled into this library without exporting any of
// its names; what this file instantiates of it (the factorisation's implicit
// destructor) stays hidden with them.
#pragma GCC visibility push(hidden)
#include "ldl.hpp"
#pragma GCC visibility pop
#include "trajectory_qp_problem.hpp"

namespace vantrel::util::trajopt::detail {
namespace {

using CostMatrix = TrajectoryQpPositionCost::SparseMatrix;

constexpr double kEpsilon = 0x1p-53;  // unit roundoff
// Exact elimination of a block near the threshold: at most this many
// positions, and integers of at most this many bits (about 0.1 s at most).
constexpr std::size_t kExactLimit = 32;
constexpr double kExactBits = 8192.0;
constexpr char kAsymmetric[] = "position cost quadratic_matrix must be symmetric.";
constexpr char kUnverified[] = "position cost quadratic_matrix convexity could not be verified.";
constexpr char kIndefinite[] = "position cost quadratic_matrix must be positive semidefinite.";

double Threshold(Eigen::Index positions, double largest_entry) {
  return std::max(static_cast<double>(positions) * std::ldexp(1.0, -52) * largest_entry, 1e-9);
}

// The decision on the dense form of the whole matrix, for costs whose sums do
// not stay finite.
void CheckDensely(const CostMatrix& quadratic, Eigen::Index positions) {
  Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(positions, positions);
  for (Eigen::Index column = 0; column < quadratic.outerSize(); ++column) {
    for (CostMatrix::InnerIterator entry(quadratic, column); entry; ++entry) {
      // Repeated entries add up, as they do in the objective.
      dense(entry.row(), entry.col()) += entry.value();
    }
  }
  const double asymmetry = (dense - dense.transpose()).cwiseAbs().maxCoeff();
  RequireRequest(!(asymmetry > 1e-9), kAsymmetric);
  // Each half taken first: the sum of two entries above DBL_MAX / 2 overflows.
  const Eigen::MatrixXd symmetric = 0.5 * dense + 0.5 * dense.transpose();
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(symmetric, Eigen::EigenvaluesOnly);
  RequireRequest(eigen.info() == Eigen::Success, kUnverified);
  const double tolerance = Threshold(positions, dense.cwiseAbs().maxCoeff());
  RequireRequest(!(eigen.eigenvalues().minCoeff() < -tolerance), kIndefinite);
}

// A signed integer of any length, for the few exact sign decisions: sums,
// differences, products and exact quotients only.
class ExactInteger {
 public:
  ExactInteger() = default;
  explicit ExactInteger(std::uint32_t value) {
    if (value != 0) {
      limbs_.push_back(value);
    }
  }

  // value / 2^lowest_bit for a finite double whose last significant bit is
  // not below 2^lowest_bit.
  static ExactInteger FromDouble(double value, int lowest_bit) {
    ExactInteger result;
    if (value == 0.0) {
      return result;
    }
    int exponent = 0;
    const double fraction = std::frexp(std::abs(value), &exponent);
    auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = exponent - 53 - lowest_bit;
    result.limbs_.assign(static_cast<std::size_t>(shift / 32), 0);
    const int bits = shift % 32;
    const unsigned __int128 shifted = static_cast<unsigned __int128>(significand) << bits;
    for (int limb = 0; limb < 3; ++limb) {
      result.limbs_.push_back(static_cast<std::uint32_t>(shifted >> (32 * limb)));
    }
    result.negative_ = value < 0.0;
    result.Trim();
    return result;
  }

  int Sign() const { return limbs_.empty() ? 0 : (negative_ ? -1 : 1); }

  friend ExactInteger operator*(const ExactInteger& a, const ExactInteger& b) {
    ExactInteger product;
    if (a.limbs_.empty() || b.limbs_.empty()) {
      return product;
    }
    product.limbs_.assign(a.limbs_.size() + b.limbs_.size(), 0);
    for (std::size_t i = 0; i < a.limbs_.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < b.limbs_.size(); ++j) {
        const std::uint64_t term =
            product.limbs_[i + j] + static_cast<std::uint64_t>(a.limbs_[i]) * b.limbs_[j] + carry;
        product.limbs_[i + j] = static_cast<std::uint32_t>(term);
        carry = term >> 32;
      }
      product.limbs_[i + b.limbs_.size()] = static_cast<std::uint32_t>(carry);
    }
    product.negative_ = a.negative_ != b.negative_;
    product.Trim();
    return product;
  }

  friend ExactInteger operator+(const ExactInteger& a, const ExactInteger& b) { return Add(a, b, b.negative_); }
  friend ExactInteger operator-(const ExactInteger& a, const ExactInteger& b) { return Add(a, b, !b.negative_); }

  // a / b for a nonzero b that divides a (the divisions of fraction-free
  // elimination). Both are shifted past b's trailing zero bits, which a
  // shares; then each limb of the quotient, from the least significant, is
  // the one that clears the lowest limb left of the dividend: its product
  // with the inverse of b's lowest limb modulo 2^32 (Jebelean's exact
  // division). Only the dividend's limbs below the quotient's length are
  // ever read, so the subtraction is carried no further.
  static ExactInteger DivideExactly(const ExactInteger& a, const ExactInteger& b) {
    ExactInteger quotient;
    if (a.limbs_.empty()) {
      return quotient;
    }
    std::size_t zero_limbs = 0;
    while (b.limbs_[zero_limbs] == 0) {
      ++zero_limbs;
    }
    const int zero_bits = std::countr_zero(b.limbs_[zero_limbs]);
    std::vector<std::uint32_t> dividend = ShiftedRight(a.limbs_, zero_limbs, zero_bits);
    const std::vector<std::uint32_t> divisor = ShiftedRight(b.limbs_, zero_limbs, zero_bits);
    if (dividend.size() < divisor.size()) {
      return quotient;  // not a multiple of b; never the case for a true quotient
    }
    std::uint32_t inverse = divisor[0];  // correct to 3 bits for an odd limb, doubling with each step
    for (int step = 0; step < 4; ++step) {
      inverse *= 2u - divisor[0] * inverse;
    }
    const std::size_t length = dividend.size() - divisor.size() + 1;
    quotient.limbs_.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint32_t limb = dividend[i] * inverse;
      quotient.limbs_[i] = limb;
      // dividend -= limb * divisor * 2^(32 i), modulo 2^(32 length).
      std::uint64_t product_carry = 0;
      std::int64_t borrow = 0;
      for (std::size_t k = i; k < length; ++k) {
        const std::size_t j = k - i;
        if (j >= divisor.size() && product_carry == 0 && borrow == 0) {
          break;
        }
        const std::uint64_t product =
            (j < divisor.size() ? static_cast<std::uint64_t>(limb) * divisor[j] : 0) + product_carry;
        product_carry = product >> 32;
        const std::int64_t difference =
            static_cast<std::int64_t>(dividend[k]) - static_cast<std::int64_t>(product & 0xffffffffu) + borrow;
        dividend[k] = static_cast<std::uint32_t>(difference);
        borrow = difference < 0 ? -1 : 0;
      }
    }
    quotient.negative_ = a.negative_ != b.negative_;
    quotient.Trim();
    return quotient;
  }

 private:
  // limbs / 2^(32 zero_limbs + bits), dropping the bits shifted out.
  static std::vector<std::uint32_t> ShiftedRight(const std::vector<std::uint32_t>& limbs, std::size_t zero_limbs,
                                                 int bits) {
    std::vector<std::uint32_t> shifted(limbs.begin() + static_cast<std::ptrdiff_t>(zero_limbs), limbs.end());
    if (bits != 0) {
      for (std::size_t i = 0; i < shifted.size(); ++i) {
        const std::uint32_t high = i + 1 < shifted.size() ? shifted[i + 1] << (32 - bits) : 0;
        shifted[i] = (shifted[i] >> bits) | high;
      }
    }
    while (!shifted.empty() && shifted.back() == 0) {
      shifted.pop_back();
    }
    return shifted;
  }

  // a + b with b's sign taken as b_negative.
  static ExactInteger Add(const ExactInteger& a, const ExactInteger& b, bool b_negative) {
    if (b.limbs_.empty()) {
      return a;
    }
    if (a.limbs_.empty()) {
      ExactInteger result = b;
      result.negative_ = b_negative;
      return result;
    }
    if (a.negative_ == b_negative) {
      ExactInteger sum = Sum(a, b);
      sum.negative_ = a.negative_;
      return sum;
    }
    if (LessInMagnitude(a, b)) {
      ExactInteger difference = Difference(b, a);
      difference.negative_ = b_negative;
      return difference;
    }
    ExactInteger difference = Difference(a, b);
    difference.negative_ = a.negative_;
    difference.Trim();
    return difference;
  }

  static bool LessInMagnitude(const ExactInteger& a, const ExactInteger& b) {
    if (a.limbs_.size() != b.limbs_.size()) {
      return a.limbs_.size() < b.limbs_.size();
    }
    return std::lexicographical_compare(a.limbs_.rbegin(), a.limbs_.rend(), b.limbs_.rbegin(), b.limbs_.rend());
  }

  // |a| + |b|.
  static ExactInteger Sum(const ExactInteger& a, const ExactInteger& b) {
    const ExactInteger& longer = a.limbs_.size() >= b.limbs_.size() ? a : b;
    const ExactInteger& shorter = a.limbs_.size() >= b.limbs_.size() ? b : a;
    ExactInteger sum;
    sum.limbs_.reserve(longer.limbs_.size() + 1);
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < longer.limbs_.size(); ++i) {
      carry += longer.limbs_[i];
      if (i < shorter.limbs_.size()) {
        carry += shorter.limbs_[i];
      }
      sum.limbs_.push_back(static_cast<std::uint32_t>(carry));
      carry >>= 32;
    }
    if (carry != 0) {
      sum.limbs_.push_back(static_cast<std::uint32_t>(carry));
    }
    return sum;
  }

  // |a| - |b| for |a| >= |b|.
  static ExactInteger Difference(const ExactInteger& a, const ExactInteger& b) {
    ExactInteger difference;
    difference.limbs_.reserve(a.limbs_.size());
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < a.limbs_.size(); ++i) {
      std::int64_t limb = static_cast<std::int64_t>(a.limbs_[i]) - borrow;
      if (i < b.limbs_.size()) {
        limb -= b.limbs_[i];
      }
      borrow = limb < 0 ? 1 : 0;
      difference.limbs_.push_back(static_cast<std::uint32_t>(limb + (borrow << 32)));
    }
    difference.Trim();
    return difference;
  }

  void Trim() {
    while (!limbs_.empty() && limbs_.back() == 0) {
      limbs_.pop_back();
    }
    if (limbs_.empty()) {
      negative_ = false;
    }
  }

  std::vector<std::uint32_t> limbs_;  // magnitude, least significant first
  bool negative_ = false;
};

// Q with repeated entries summed in storage order (as the dense form sums
// them), column by column with ascending rows.
struct SummedEntries {
  std::vector<int> column_start;
  std::vector<int> rows;
  std::vector<double> values;
  // The position of each entry's mirror, Q[column][row], -1 when not stored.
  std::vector<int> mirror;
  bool finite = true;

  double MirrorValue(std::size_t position) const {
    return mirror[position] < 0 ? 0.0 : values[static_cast<std::size_t>(mirror[position])];
  }
};

// Every entry's mirror: the entries of column i (rows ascending) and of row i
// (columns ascending, as a pass over the columns lists them) meet where
// Q[r][i] and Q[i][r] are both stored, one merge per index, in time linear in
// the entries.
void FindMirrors(SummedEntries& summed) {
  const std::size_t size = summed.column_start.size() - 1;
  std::vector<int> row_start(size + 1, 0);
  for (const int row : summed.rows) {
    ++row_start[static_cast<std::size_t>(row) + 1];
  }
  std::partial_sum(row_start.begin(), row_start.end(), row_start.begin());
  std::vector<int> row_columns(summed.rows.size());
  std::vector<int> row_positions(summed.rows.size());
  std::vector<int> next(row_start.begin(), row_start.end() - 1);
  for (std::size_t column = 0; column < size; ++column) {
    for (int k = summed.column_start[column]; k < summed.column_start[column + 1]; ++k) {
      const auto slot = static_cast<std::size_t>(next[static_cast<std::size_t>(summed.rows[static_cast<std::size_t>(k)])]++);
      row_columns[slot] = static_cast<int>(column);
      row_positions[slot] = k;
    }
  }
  summed.mirror.assign(summed.rows.size(), -1);
  for (std::size_t index = 0; index < size; ++index) {
    int k = summed.column_start[index];
    int r = row_start[index];
    while (k < summed.column_start[index + 1] && r < row_start[index + 1]) {
      const int row = summed.rows[static_cast<std::size_t>(k)];
      const int column = row_columns[static_cast<std::size_t>(r)];
      if (row == column) {
        summed.mirror[static_cast<std::size_t>(k)] = row_positions[static_cast<std::size_t>(r)];
      }
      k += row <= column ? 1 : 0;
      r += column <= row ? 1 : 0;
    }
  }
}

SummedEntries SumEntries(const CostMatrix& quadratic) {
  SummedEntries summed;
  summed.column_start.reserve(static_cast<std::size_t>(quadratic.outerSize()) + 1);
  summed.column_start.push_back(0);
  summed.rows.reserve(static_cast<std::size_t>(quadratic.nonZeros()));
  summed.values.reserve(static_cast<std::size_t>(quadratic.nonZeros()));
  std::vector<std::pair<int, double>> column_entries;
  for (Eigen::Index column = 0; column < quadratic.outerSize(); ++column) {
    // A column whose rows strictly increase (as a compressed matrix holds
    // them) has nothing to sort or sum: its entries are taken as they are.
    bool increasing = true;
    int previous = -1;
    for (CostMatrix::InnerIterator entry(quadratic, column); entry && increasing; ++entry) {
      increasing = entry.row() > previous;
      previous = static_cast<int>(entry.row());
    }
    if (increasing) {
      for (CostMatrix::InnerIterator entry(quadratic, column); entry; ++entry) {
        const double sum = 0.0 + entry.value();  // as the summing below starts it
        summed.finite = summed.finite && std::isfinite(sum);
        summed.rows.push_back(static_cast<int>(entry.row()));
        summed.values.push_back(sum);
      }
      summed.column_start.push_back(static_cast<int>(summed.rows.size()));
      continue;
    }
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

// S[first][second] = (forward + backward) / 2 != 0 for first != second, from
// Q[first][second] and Q[second][first] (0 when not stored); value is its
// rounded double.
struct Coupling {
  int first;
  int second;
  double forward;
  double backward;
  double value;
};

// The symmetric part as its diagonal, its couplings (each unordered pair
// once) and the connected components of its pattern.
struct SymmetricPart {
  std::vector<double> diagonal;
  std::vector<Coupling> couplings;
  // Each index's couplings: coupling_of[incident_start[i] .. incident_start[i + 1]).
  std::vector<int> incident_start;
  std::vector<int> coupling_of;
  // Component c's indices, ascending: members[member_start[c] .. member_start[c + 1]).
  std::vector<int> member_start;
  std::vector<int> members;
  std::vector<int> coupling_count;  // per component

  int Degree(int index) const {
    return incident_start[static_cast<std::size_t>(index) + 1] - incident_start[static_cast<std::size_t>(index)];
  }
};

int Root(std::vector<int>& parent, int index) {
  while (parent[static_cast<std::size_t>(index)] != index) {
    int& up = parent[static_cast<std::size_t>(index)];
    up = parent[static_cast<std::size_t>(up)];
    index = up;
  }
  return index;
}

SymmetricPart SplitSymmetricPart(const SummedEntries& summed, int positions) {
  SymmetricPart part;
  const auto size = static_cast<std::size_t>(positions);
  part.diagonal.assign(size, 0.0);
  part.couplings.reserve(summed.rows.size() / 2);
  for (int column = 0; column < positions; ++column) {
    for (int k = summed.column_start[static_cast<std::size_t>(column)];
         k < summed.column_start[static_cast<std::size_t>(column) + 1]; ++k) {
      const int row = summed.rows[static_cast<std::size_t>(k)];
      const double value = summed.values[static_cast<std::size_t>(k)];
      if (row == column) {
        part.diagonal[static_cast<std::size_t>(row)] = value;
        continue;
      }
      // Each unordered pair once: from the lower triangle, or from the upper
      // one when its mirror is not stored.
      if (row < column && summed.mirror[static_cast<std::size_t>(k)] >= 0) {
        continue;
      }
      const double mirror = summed.MirrorValue(static_cast<std::size_t>(k));
      // A sum of two doubles is zero only when it is exactly zero. Halved
      // after the sum, which rounds once; before it where two entries above
      // DBL_MAX / 2 make the sum overflow (halving those is exact).
      const double sum = value + mirror;
      if (sum == 0.0) {
        continue;
      }
      const double half = std::isfinite(sum) ? 0.5 * sum : 0.5 * value + 0.5 * mirror;
      part.couplings.push_back({row, column, value, mirror, half});
    }
  }

  std::vector<int> parent(size);
  std::iota(parent.begin(), parent.end(), 0);
  part.incident_start.assign(size + 1, 0);
  for (const Coupling& coupling : part.couplings) {
    ++part.incident_start[static_cast<std::size_t>(coupling.first) + 1];
    ++part.incident_start[static_cast<std::size_t>(coupling.second) + 1];
    const int a = Root(parent, coupling.first);
    const int b = Root(parent, coupling.second);
    parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
  }
  std::partial_sum(part.incident_start.begin(), part.incident_start.end(), part.incident_start.begin());
  part.coupling_of.resize(2 * part.couplings.size());
  std::vector<int> fill(part.incident_start.begin(), part.incident_start.end() - 1);
  for (std::size_t c = 0; c < part.couplings.size(); ++c) {
    for (const int end : {part.couplings[c].first, part.couplings[c].second}) {
      part.coupling_of[static_cast<std::size_t>(fill[static_cast<std::size_t>(end)]++)] = static_cast<int>(c);
    }
  }

  // Components numbered by their first index; the root is every component's
  // smallest index, so it is met first.
  std::vector<int> component(size, -1);  // per index
  int components = 0;
  for (int index = 0; index < positions; ++index) {
    const int root = Root(parent, index);
    if (root == index) {
      component[static_cast<std::size_t>(index)] = components++;
    } else {
      component[static_cast<std::size_t>(index)] = component[static_cast<std::size_t>(root)];
    }
  }
  part.member_start.assign(static_cast<std::size_t>(components) + 1, 0);
  for (const int c : component) {
    ++part.member_start[static_cast<std::size_t>(c) + 1];
  }
  std::partial_sum(part.member_start.begin(), part.member_start.end(), part.member_start.begin());
  part.members.resize(size);
  fill.assign(part.member_start.begin(), part.member_start.end() - 1);
  for (int index = 0; index < positions; ++index) {
    const auto c = static_cast<std::size_t>(component[static_cast<std::size_t>(index)]);
    part.members[static_cast<std::size_t>(fill[c]++)] = index;
  }
  part.coupling_count.assign(static_cast<std::size_t>(components), 0);
  for (const Coupling& coupling : part.couplings) {
    ++part.coupling_count[static_cast<std::size_t>(component[static_cast<std::size_t>(coupling.first)])];
  }
  return part;
}

// A path or cycle component walked from one index along its couplings: the
// diagonal entries of its indices in walking order and the couplings between
// successive ones (on a cycle, the last one closes it).
struct WalkedPath {
  std::vector<double> diagonal;
  std::vector<const Coupling*> couplings;
};

// Never straight back: a path walked from an end stops at its other end, a
// cycle of `size` indices once its closing coupling is taken.
WalkedPath Walk(const SymmetricPart& part, int start, int size) {
  WalkedPath walked;
  int previous_coupling = -1;
  int index = start;
  while (true) {
    walked.diagonal.push_back(part.diagonal[static_cast<std::size_t>(index)]);
    int next_coupling = -1;
    for (int k = part.incident_start[static_cast<std::size_t>(index)];
         k < part.incident_start[static_cast<std::size_t>(index) + 1] && next_coupling < 0; ++k) {
      const int c = part.coupling_of[static_cast<std::size_t>(k)];
      if (c != previous_coupling) {
        next_coupling = c;
      }
    }
    if (next_coupling < 0) {
      return walked;
    }
    const Coupling& coupling = part.couplings[static_cast<std::size_t>(next_coupling)];
    walked.couplings.push_back(&coupling);
    if (walked.diagonal.size() == static_cast<std::size_t>(size)) {
      return walked;
    }
    index = coupling.first == index ? coupling.second : coupling.first;
    previous_coupling = next_coupling;
  }
}

// Whether some eigenvalue of the tridiagonal matrix lies below sigma: whether
// some pivot of the LDL' factorisation of the matrix minus sigma * I is
// negative. The first pivot that is not positive answers; an exactly zero one
// counts as negative, which is the count of the matrix with that diagonal
// entry lowered by the smallest subnormal number. Before it every pivot is
// positive, so the next one is defined (an overflow to -inf is negative).
bool SomePivotNegative(const std::vector<double>& diagonal, const std::vector<double>& off_diagonal, double sigma) {
  double pivot = diagonal[0] - sigma;
  for (std::size_t i = 0;; ++i) {
    if (!(pivot > 0.0)) {
      return true;
    }
    if (i + 1 == diagonal.size()) {
      return false;
    }
    const double coupling = off_diagonal[i];
    pivot = (diagonal[i + 1] - sigma) - (coupling * coupling) / pivot;
  }
}

// 2 (S - sigma I) on a set of indices in integers: twice each diagonal entry
// less sigma, and twice each coupling (the sum of its two entries of Q), in
// units of the lowest significant bit among the inputs, of which each is an
// integer multiple. None is longer than `width` bits.
struct ExactEntries {
  std::vector<ExactInteger> diagonal;
  std::vector<ExactInteger> couplings;
  int width = 0;
};

ExactEntries ToExactEntries(const std::vector<double>& diagonal, const std::vector<const Coupling*>& couplings,
                            double sigma) {
  int lowest = std::numeric_limits<int>::max();
  int highest = std::numeric_limits<int>::min();
  auto include = [&](double value) {
    if (value != 0.0) {
      int exponent = 0;
      std::frexp(value, &exponent);
      lowest = std::min(lowest, exponent - 53);
      highest = std::max(highest, exponent);
    }
  };
  include(sigma);
  for (const double entry : diagonal) {
    include(entry);
  }
  for (const Coupling* coupling : couplings) {
    include(coupling->forward);
    include(coupling->backward);
  }
  ExactEntries entries;
  entries.width = highest - lowest + 2;
  const ExactInteger two(2);
  const ExactInteger shift = ExactInteger::FromDouble(sigma, lowest);
  for (const double entry : diagonal) {
    entries.diagonal.push_back(two * (ExactInteger::FromDouble(entry, lowest) - shift));
  }
  for (const Coupling* coupling : couplings) {
    entries.couplings.push_back(ExactInteger::FromDouble(coupling->forward, lowest) +
                                ExactInteger::FromDouble(coupling->backward, lowest));
  }
  return entries;
}

// Whether a recurrence of `steps` steps on integers that grow by `width` bits
// a step stays within about 2^31 word operations (a second or so). Inputs
// whose magnitudes span hundreds of orders would take minutes.
bool RecurrenceAffordable(std::size_t steps, int width) {
  const double words = static_cast<double>(width) / 32.0 + 1.0;
  return static_cast<double>(steps) * static_cast<double>(steps) * words * words < 0x1p31;
}

// Whether the exact smallest eigenvalue of the path lies below sigma. With
// p_k the k-th leading principal minor of T - sigma * I (p_0 = 1,
// p_k = (t_k - sigma) p_(k-1) - s_(k-1)^2 p_(k-2)): the eigenvalues of the
// leading blocks of an unreduced tridiagonal matrix strictly interlace, so the
// smallest lies below sigma exactly when some p_k with k < n is not positive
// or p_n is negative. Computed on 2^k p_k in units of the inputs' lowest
// bit, every term is an integer. Absent when that would take too long.
std::optional<bool> ExactlySomeEigenvalueBelow(const WalkedPath& path, double sigma) {
  const std::size_t size = path.diagonal.size();
  const ExactEntries entries = ToExactEntries(path.diagonal, path.couplings, sigma);
  if (!RecurrenceAffordable(size, entries.width)) {
    return std::nullopt;
  }
  ExactInteger older(1);
  ExactInteger old = entries.diagonal[0];
  for (std::size_t k = 1;; ++k) {
    if (k == size) {
      return old.Sign() < 0;
    }
    if (old.Sign() <= 0) {
      return true;
    }
    const ExactInteger& coupling = entries.couplings[k - 1];
    ExactInteger next = entries.diagonal[k] * old - coupling * coupling * older;
    older = std::move(old);
    old = std::move(next);
  }
}

bool PathBelow(const SymmetricPart& part, int end, int size, double tau) {
  const WalkedPath path = Walk(part, end, size);
  double largest = 0.0;
  double largest_coupling = 0.0;
  for (const double entry : path.diagonal) {
    largest = std::max(largest, std::abs(entry));
  }
  for (const Coupling* coupling : path.couplings) {
    largest_coupling = std::max(largest_coupling, std::abs(coupling->value));
  }
  largest = std::max(largest, largest_coupling);
  // Scaled by a power of two to entries below 1, so that no square of a
  // coupling overflows; exact bar entries that become subnormal.
  int exponent = 0;
  std::frexp(largest, &exponent);
  std::vector<double> diagonal(path.diagonal.size());
  std::vector<double> off_diagonal(path.couplings.size());
  for (std::size_t i = 0; i < diagonal.size(); ++i) {
    diagonal[i] = std::ldexp(path.diagonal[i], -exponent);
  }
  for (std::size_t i = 0; i < off_diagonal.size(); ++i) {
    off_diagonal[i] = std::ldexp(path.couplings[i]->value, -exponent);
  }
  const double sigma = std::ldexp(-tau, -exponent);
  // Twice the 7 eps max |coupling| by which the counted matrix's eigenvalues
  // may differ from the path's, an absolute allowance far above what
  // subnormal results can lose, and 4 eps |sigma| against the rounding of the
  // shifts themselves.
  const double reach = 16.0 * kEpsilon * std::ldexp(largest_coupling, -exponent) + 0x1p-600 +
                       4.0 * kEpsilon * std::abs(sigma);
  if (SomePivotNegative(diagonal, off_diagonal, sigma - reach)) {
    return true;
  }
  if (!SomePivotNegative(diagonal, off_diagonal, sigma + reach)) {
    return false;
  }
  // On inputs too far apart in magnitude for exact integers, the count at
  // -tau itself.
  return ExactlySomeEigenvalueBelow(path, -tau).value_or(SomePivotNegative(diagonal, off_diagonal, sigma));
}

// Whether S_c + tau * I fails to be positive semidefinite, decided exactly by
// fraction-free symmetric elimination (Bareiss) on A = 2 (S_c + tau * I) in
// units of the lowest bit of its inputs. After pivots P (each a positive
// diagonal entry, taken in index order) entry (i, j) is the minor
// det A[P + i, P + j], the Schur complement's entry times det A[P, P] > 0,
// and every division by the previous pivot is exact (Sylvester's identity).
// So a diagonal entry below zero, or a zero one with a nonzero row, means not
// semidefinite; a zero one with a zero row stays zero and drops out; with no
// positive diagonal entry left, semidefinite. The minors of k indices take
// about k (width + log2 k) bits. Absent for more than kExactLimit indices or
// integers longer than kExactBits. couplings[k] joins the component's indices
// at[k].
std::optional<bool> ExactlyNotSemidefinite(const Eigen::VectorXd& diagonal, const std::vector<const Coupling*>& couplings,
                                           const std::vector<std::pair<Eigen::Index, Eigen::Index>>& at, double tau) {
  const auto n = static_cast<std::size_t>(diagonal.size());
  if (n > kExactLimit) {
    return std::nullopt;
  }
  const ExactEntries entries =
      ToExactEntries(std::vector<double>(diagonal.data(), diagonal.data() + diagonal.size()), couplings, -tau);
  if (static_cast<double>(n) * (entries.width + std::log2(static_cast<double>(n)) + 1.0) > kExactBits) {
    return std::nullopt;
  }
  std::vector<ExactInteger> matrix(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    matrix[i * n + i] = entries.diagonal[i];
  }
  for (std::size_t k = 0; k < couplings.size(); ++k) {
    const auto a = static_cast<std::size_t>(at[k].first);
    const auto b = static_cast<std::size_t>(at[k].second);
    matrix[a * n + b] = entries.couplings[k];
    matrix[b * n + a] = entries.couplings[k];
  }
  std::vector<std::size_t> remaining(n);
  std::iota(remaining.begin(), remaining.end(), 0);
  ExactInteger previous(1);
  while (true) {
    std::size_t pivot = n;
    for (const std::size_t i : remaining) {
      const int sign = matrix[i * n + i].Sign();
      if (sign < 0) {
        return true;
      }
      if (sign == 0) {
        for (const std::size_t j : remaining) {
          if (matrix[i * n + j].Sign() != 0) {
            return true;
          }
        }
      } else if (pivot == n) {
        pivot = i;
      }
    }
    if (pivot == n) {
      return false;
    }
    std::erase_if(remaining, [&](std::size_t i) { return i == pivot || matrix[i * n + i].Sign() == 0; });
    const std::size_t kept = remaining.size();
    const ExactInteger& p = matrix[pivot * n + pivot];
    for (std::size_t a = 0; a < kept; ++a) {
      const std::size_t i = remaining[a];
      for (std::size_t b = a; b < kept; ++b) {
        const std::size_t j = remaining[b];
        matrix[i * n + j] = ExactInteger::DivideExactly(
            p * matrix[i * n + j] - matrix[i * n + pivot] * matrix[pivot * n + j], previous);
        matrix[j * n + i] = matrix[i * n + j];
      }
    }
    previous = p;
  }
}

// Whether the exact smallest eigenvalue of a cycle lies below sigma, absent
// when that takes more than leading minors. The cycle v_0 ... v_(n-1) is
// eliminated from v_1 to v_(n-1), then v_0: the leading minors are those of
// the path v_1 ... v_(n-1) (the recurrence of ExactlySomeEigenvalueBelow),
// then the determinant of the whole, which for t_i = S[v_i][v_i] - sigma and
// couplings s_i between v_i and v_(i+1 mod n) is
//   t_0 p(1..n-1) - s_0^2 p(2..n-1) - s_(n-1)^2 p(1..n-2) - 2 (-1)^n s_0 ... s_(n-1),
// p(i..j) the minor of the path v_i ... v_j. While the path's minors stay
// positive the last pivot has the determinant's sign; a non-positive one
// before the path's end means an eigenvalue below sigma (strict interlacing
// along the path, then Cauchy's between the path and the cycle); a path
// singular at its end leaves the sign of the last pivot undefined, and
// inputs too far apart in magnitude leave it uncomputed.
std::optional<bool> ExactCycleBelow(const WalkedPath& cycle, double sigma) {
  const std::size_t n = cycle.diagonal.size();
  // couplings[i] joins v_i and v_(i+1 mod n); the minors are 2^k times the
  // exact ones.
  const ExactEntries entries = ToExactEntries(cycle.diagonal, cycle.couplings, sigma);
  if (!RecurrenceAffordable(n, entries.width)) {
    return std::nullopt;
  }
  const std::vector<ExactInteger>& t = entries.diagonal;
  const std::vector<ExactInteger>& s = entries.couplings;
  const ExactInteger two(2);
  // p(from..to-1) and p(from..to) of the path v_from ... v_to (1 for an empty
  // path), two at a time: the minors grow by the inputs' width a step. Absent
  // when `positive_before_last` and one before the last is not positive.
  auto last_two_minors = [&](std::size_t from, std::size_t to, bool positive_before_last)
      -> std::optional<std::pair<ExactInteger, ExactInteger>> {
    ExactInteger older(1);
    ExactInteger old = t[from];
    for (std::size_t k = from + 1; k <= to; ++k) {
      if (positive_before_last && old.Sign() <= 0) {
        return std::nullopt;
      }
      ExactInteger next = t[k] * old - s[k - 1] * s[k - 1] * older;
      older = std::move(old);
      old = std::move(next);
    }
    return std::pair{std::move(older), std::move(old)};
  };
  // p(1..n-2) and p(1..n-1); a cycle has at least three indices.
  const std::optional<std::pair<ExactInteger, ExactInteger>> leading = last_two_minors(1, n - 1, true);
  if (!leading || leading->second.Sign() < 0) {
    return true;
  }
  if (leading->second.Sign() == 0) {
    return std::nullopt;
  }
  const ExactInteger trailing = last_two_minors(2, n - 1, false)->second;  // p(2..n-1)
  ExactInteger product(1);
  for (const ExactInteger& coupling : s) {
    product = product * coupling;
  }
  ExactInteger determinant =
      t[0] * leading->second - s[0] * s[0] * trailing - s[n - 1] * s[n - 1] * leading->first;
  determinant = n % 2 == 0 ? determinant - two * product : determinant + two * product;
  return determinant.Sign() < 0;
}

// The power of two that brings S_c's entries and tau below 1/2 in magnitude,
// so that no sum of two of them overflows: the factorisations below work on
// S_c and tau times 2^-exponent, exactly bar entries that become subnormal.
int ScaleExponent(double largest_diagonal, double largest_coupling, double tau) {
  int exponent = 0;
  std::frexp(std::max({largest_diagonal, largest_coupling, tau}), &exponent);
  return exponent + 1;
}

// The largest sum of |S_c[i][j]| over j != i.
double LargestCouplingRowSum(Eigen::Index n, const std::vector<std::pair<Eigen::Index, Eigen::Index>>& at,
                             const std::vector<double>& values) {
  std::vector<double> sums(static_cast<std::size_t>(n), 0.0);
  for (std::size_t k = 0; k < at.size(); ++k) {
    sums[static_cast<std::size_t>(at[k].first)] += std::abs(values[k]);
    sums[static_cast<std::size_t>(at[k].second)] += std::abs(values[k]);
  }
  return sums.empty() ? 0.0 : *std::max_element(sums.begin(), sums.end());
}

// The smallest pivot a factorisation may take and still prove anything, in
// the scaled units (entries below 1/2): it keeps the factor's entries below
// 2^251, so that products lost to underflow stay negligible (below).
constexpr double kSmallestPivot = 0x1p-500;

// The scaling and the shift beta (in the scaled units) under which a
// factorisation of A = S_c + (tau - beta) I that runs to completion with
// every pivot at least kSmallestPivot proves that no eigenvalue of S_c lies
// below -tau, for a factor whose rows hold at most `terms` entries left of
// the diagonal and L + L' at most `width` in a row. The computed factors
// L, D are the exact ones of A + E + F:
// - F, forming A: each coupling is rounded once (the halved sum of its two
//   entries of Q) and each diagonal entry at most twice with its shift, so
//   ||F||_2 <= eps (largest_row_sum + 2 (max |S_ii| + tau + beta)).
// - E, the factorisation's own rounding. Every entry of A is, to rounding,
//   the sum of at most `terms` products of the factor's entries (the longest
//   row of L) plus its own pivot or factor entry, each formed with a few
//   roundings (the pivot's reciprocal, the product with it, the products of
//   an update), in any order: |E| <= gamma_(terms + 8) |L| D |L'| (Higham,
//   Theorem 10.3, in its LDL' form). With D > 0 Cauchy-Schwarz gives
//   (|L| D |L'|)_ij <= sqrt((LDL')_ii (LDL')_jj) <= max A_ii / (1 - gamma),
//   and E has at most `width` entries in a row (the pattern of L + L'), so
//   ||E||_2 <= ||E||_inf <= gamma width (max |S_ii| + tau) / (1 - gamma).
// - Underflow: each product that falls below the normal range loses at most
//   2^-1075 times a factor entry below 2^251, far below the 2^-600 allowed
//   for it.
// beta is twice their sum (the part of F proportional to beta is far below
// the half of beta left over): then LDL' = A + E + F, positive definite,
// gives lambda_min(S_c) >= -tau + beta - ||E|| - ||F|| > -tau. The
// last factor covers the rounding of this sum itself.
struct ScaledShift {
  int exponent = 0;          // S_c and tau are taken times 2^-exponent
  double scaled_tau = 0.0;
  double beta = 0.0;
};

ScaledShift FactorisationMargin(const Eigen::VectorXd& diagonal,
                                const std::vector<std::pair<Eigen::Index, Eigen::Index>>& at,
                                const std::vector<double>& values, double tau, double terms, double width) {
  const double largest_diagonal = diagonal.cwiseAbs().maxCoeff();
  double largest_coupling = 0.0;
  for (const double value : values) {
    largest_coupling = std::max(largest_coupling, std::abs(value));
  }
  ScaledShift shift;
  shift.exponent = ScaleExponent(largest_diagonal, largest_coupling, tau);
  shift.scaled_tau = std::ldexp(tau, -shift.exponent);
  const double count = (terms + 8.0) * kEpsilon;
  const double gamma = count / (1.0 - count);
  const double scaled_diagonal = std::ldexp(largest_diagonal, -shift.exponent) + shift.scaled_tau;
  const double scaled_row_sum = std::ldexp(LargestCouplingRowSum(diagonal.size(), at, values), -shift.exponent);
  const double bound = gamma / (1.0 - gamma) * width * scaled_diagonal +
                       kEpsilon * (scaled_row_sum + 2.0 * scaled_diagonal) + 0x1p-600;
  shift.beta = 2.0 * bound * (1.0 + 0x1p-20);
  return shift;
}

// Whether a Cholesky factorisation within the band proves that no eigenvalue
// of the component lies below -tau. The component, its indices in the order
// given, has its couplings within `bandwidth` of the diagonal: each row of
// the factor holds at most `bandwidth` entries left of the diagonal and
// L + L' at most 2 bandwidth + 1 in a row (FactorisationMargin). A
// factorisation that stops proves nothing; the eigen-solve decides.
bool BandCertifiesAbove(const Eigen::VectorXd& diagonal, const std::vector<std::pair<Eigen::Index, Eigen::Index>>& at,
                        const std::vector<double>& values, Eigen::Index bandwidth, double tau,
                        Eigen::MatrixXd& factor) {
  const Eigen::Index n = diagonal.size();
  const auto [exponent, scaled_tau, beta] = FactorisationMargin(
      diagonal, at, values, tau, static_cast<double>(bandwidth), static_cast<double>(2 * bandwidth + 1));
  // factor(i, d) holds entry (i, i - d) of the lower factor.
  const Eigen::Index columns = bandwidth + 1;
  factor.setZero(n, columns);
  for (Eigen::Index i = 0; i < n; ++i) {
    factor(i, 0) = std::ldexp(diagonal[i], -exponent) + (scaled_tau - beta);
  }
  for (std::size_t k = 0; k < at.size(); ++k) {
    const auto [i, j] = at[k];
    factor(std::max(i, j), std::abs(i - j)) = std::ldexp(values[k], -exponent);
  }
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = j; i < std::min(n, j + columns); ++i) {
      double entry = factor(i, i - j);
      for (Eigen::Index k = std::max<Eigen::Index>(0, i - bandwidth); k < j; ++k) {
        entry -= factor(i, i - k) * factor(j, j - k);
      }
      if (i == j) {
        if (!(entry >= kSmallestPivot)) {
          return false;
        }
        factor(j, 0) = std::sqrt(entry);
      } else {
        factor(i, i - j) = entry / factor(j, 0);
      }
    }
  }
  return true;
}

// The longest row of the factor that a sparse analysis fixes (the most
// products any of its entries sums) and the most entries in a row of L + L'.
struct FactorShape {
  double terms = 0.0;
  double width = 0.0;
};

FactorShape ShapeOf(const conisol::LdlSymbolic& symbolic) {
  const auto n = static_cast<std::size_t>(symbolic.n);
  std::vector<std::int64_t> row_count(n, 0);
  std::vector<std::int64_t> column_count(n, 0);
  if (symbolic.supernodal) {
    // Supernode s: its own columns first + t, then the rows below them, all
    // of them entries of each of its columns.
    const conisol::SupernodalStructure& structure = symbolic.supernodes;
    for (std::int64_t s = 0; s < structure.supernode_count(); ++s) {
      const std::int64_t first = structure.super_start[static_cast<std::size_t>(s)];
      const std::int64_t columns = structure.super_start[static_cast<std::size_t>(s) + 1] - first;
      const std::int64_t begin = structure.row_ptr[static_cast<std::size_t>(s)];
      const std::int64_t rows = structure.row_ptr[static_cast<std::size_t>(s) + 1] - begin;
      for (std::int64_t t = 0; t < columns; ++t) {
        column_count[static_cast<std::size_t>(first + t)] = rows - t - 1;
        row_count[static_cast<std::size_t>(first + t)] += t;
      }
      for (std::int64_t r = columns; r < rows; ++r) {
        row_count[static_cast<std::size_t>(structure.rows[static_cast<std::size_t>(begin + r)])] += columns;
      }
    }
  } else {
    for (std::size_t j = 0; j < n; ++j) {
      column_count[j] = symbolic.l_ptr[j + 1] - symbolic.l_ptr[j];
      row_count[j] = symbolic.row_ptr[j + 1] - symbolic.row_ptr[j];
    }
  }
  FactorShape shape;
  for (std::size_t j = 0; j < n; ++j) {
    shape.terms = std::max(shape.terms, static_cast<double>(row_count[j]));
    shape.width = std::max(shape.width, static_cast<double>(row_count[j] + column_count[j] + 1));
  }
  return shape;
}

// Whether the conic solver's sparse LDL' factorisation, on its minimum-degree
// order, proves that no eigenvalue of the component lies below -tau: for
// components whose couplings span a wide band of their indices (a band's
// factorisation would cost O(n bandwidth^2) where the fill-reducing order
// keeps the factor sparse). The margin is FactorisationMargin's for the
// shape of the factor the analysis fixes; every pivot must come out at least
// kSmallestPivot, which the factorisation's count of replaced pivots tells.
// An analysis the solver refuses proves nothing.
bool SparseCertifiesAbove(const Eigen::VectorXd& diagonal, const std::vector<std::pair<Eigen::Index, Eigen::Index>>& at,
                          const std::vector<double>& values, double tau) {
  const Eigen::Index n = diagonal.size();
  // The upper triangle column by column: the diagonal entry first, then the
  // couplings whose larger index is the column.
  std::vector<std::int64_t> column_start(static_cast<std::size_t>(n) + 1, 1);
  column_start[0] = 0;
  for (const auto& [i, j] : at) {
    ++column_start[static_cast<std::size_t>(std::max(i, j)) + 1];
  }
  std::partial_sum(column_start.begin(), column_start.end(), column_start.begin());
  std::vector<std::int32_t> rows(static_cast<std::size_t>(column_start.back()));
  std::vector<std::int64_t> slot_of_coupling(at.size());
  std::vector<std::int64_t> next(column_start.begin(), column_start.end() - 1);
  for (Eigen::Index j = 0; j < n; ++j) {
    rows[static_cast<std::size_t>(next[static_cast<std::size_t>(j)]++)] = static_cast<std::int32_t>(j);
  }
  for (std::size_t k = 0; k < at.size(); ++k) {
    const auto [i, j] = at[k];
    const std::int64_t slot = next[static_cast<std::size_t>(std::max(i, j))]++;
    rows[static_cast<std::size_t>(slot)] = static_cast<std::int32_t>(std::min(i, j));
    slot_of_coupling[k] = slot;
  }
  const std::shared_ptr<const conisol::LdlSymbolic> symbolic =
      conisol::SparseLdl::AnalysePattern(n, column_start, rows);
  if (!symbolic) {
    return false;
  }
  const FactorShape shape = ShapeOf(*symbolic);
  const auto [exponent, scaled_tau, beta] = FactorisationMargin(diagonal, at, values, tau, shape.terms, shape.width);
  std::vector<double> entries(rows.size());
  for (Eigen::Index j = 0; j < n; ++j) {
    entries[static_cast<std::size_t>(column_start[static_cast<std::size_t>(j)])] =
        std::ldexp(diagonal[j], -exponent) + (scaled_tau - beta);
  }
  for (std::size_t k = 0; k < at.size(); ++k) {
    entries[static_cast<std::size_t>(slot_of_coupling[k])] = std::ldexp(values[k], -exponent);
  }
  conisol::SparseLdl factorisation;
  factorisation.Attach(symbolic);
  // Every pivot expected positive; one at most kSmallestPivot is replaced
  // (and counted) instead of stopping the factorisation.
  const std::vector<signed char> signs(static_cast<std::size_t>(n), 1);
  return factorisation.Factorise(entries, signs, true, kSmallestPivot, 1.0) &&
         factorisation.regularised_pivots() == 0;
}

// Whether a dense Cholesky factorisation (Eigen's blocked LLT') proves that
// no eigenvalue of the component lies below -tau: for components whose
// couplings fill much of their block, whose sparse factor would be dense
// anyway. Every row of the factor may hold n - 1 entries left of the
// diagonal, L + L' n in a row (FactorisationMargin); the factorisation stops
// at its first pivot that is not positive, so a block that is not convex
// costs only the columns before it. `work` holds the factor.
bool DenseCertifiesAbove(const Eigen::VectorXd& diagonal, const std::vector<std::pair<Eigen::Index, Eigen::Index>>& at,
                         const std::vector<double>& values, double tau, Eigen::MatrixXd& work) {
  const Eigen::Index n = diagonal.size();
  const auto [exponent, scaled_tau, beta] =
      FactorisationMargin(diagonal, at, values, tau, static_cast<double>(n - 1), static_cast<double>(n));
  work.setZero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    work(i, i) = std::ldexp(diagonal[i], -exponent) + (scaled_tau - beta);
  }
  for (std::size_t k = 0; k < at.size(); ++k) {
    work(std::max(at[k].first, at[k].second), std::min(at[k].first, at[k].second)) =
        std::ldexp(values[k], -exponent);
  }
  return DenseCholeskyCertifies(work);
}

// The buffers of ComponentBelow, kept from one component to the next: a cost
// of many small blocks would otherwise spend most of its check allocating
// them.
struct ComponentScratch {
  // Each index's place in its component, for the component being gathered.
  std::vector<Eigen::Index> local;
  Eigen::VectorXd diagonal;
  std::vector<const Coupling*> couplings;
  std::vector<std::pair<Eigen::Index, Eigen::Index>> at;
  std::vector<double> values;
  Eigen::MatrixXd factor;
};

// Couplings within this many indices of the diagonal are factorised within
// their band, in O(n bandwidth^2); wider ones by the sparse factorisation,
// or by the dense one when they couple at least a quarter of the block's
// pairs.
constexpr Eigen::Index kNarrowBand = 16;
constexpr double kDenseFill = 0.25;

bool ComponentBelow(const SymmetricPart& part, int component, bool cycle, double tau, ComponentScratch& scratch) {
  const auto c = static_cast<std::size_t>(component);
  const int* const members = part.members.data() + part.member_start[c];
  const auto n = static_cast<Eigen::Index>(part.member_start[c + 1] - part.member_start[c]);
  for (Eigen::Index i = 0; i < n; ++i) {
    scratch.local[static_cast<std::size_t>(members[i])] = i;
  }
  auto local = [&](int index) { return scratch.local[static_cast<std::size_t>(index)]; };
  Eigen::VectorXd& diagonal = scratch.diagonal;
  std::vector<const Coupling*>& couplings = scratch.couplings;
  std::vector<std::pair<Eigen::Index, Eigen::Index>>& at = scratch.at;
  std::vector<double>& values = scratch.values;
  diagonal.resize(n);
  couplings.clear();
  at.clear();
  values.clear();
  Eigen::Index bandwidth = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const int index = members[i];
    diagonal[i] = part.diagonal[static_cast<std::size_t>(index)];
    for (int k = part.incident_start[static_cast<std::size_t>(index)];
         k < part.incident_start[static_cast<std::size_t>(index) + 1]; ++k) {
      const auto slot = static_cast<std::size_t>(part.coupling_of[static_cast<std::size_t>(k)]);
      const Coupling& coupling = part.couplings[slot];
      if (index == coupling.first) {
        couplings.push_back(&coupling);
        at.emplace_back(i, local(coupling.second));
        values.push_back(coupling.value);
        bandwidth = std::max(bandwidth, std::abs(at.back().first - at.back().second));
      }
    }
  }
  // A diagonal entry below -tau is a Rayleigh quotient below it: refused
  // at once, exactly.
  if (diagonal.minCoeff() < -tau) {
    return true;
  }
  // Factorised first, in about the time of one factorisation (a small
  // fraction of an eigen-solve even for a full block): most costs are
  // semidefinite and proven so there. A cycle is factorised in the order
  // v_0, v_1, v_(n-1), v_2, v_(n-2), ..., in which it spans a band of 2.
  const WalkedPath walked = cycle ? Walk(part, members[0], static_cast<int>(n)) : WalkedPath{};
  bool proven = false;
  if (cycle) {
    std::vector<Eigen::Index> position(static_cast<std::size_t>(n));
    Eigen::VectorXd band_diagonal(n);
    for (Eigen::Index step = 0; step < n; ++step) {
      const Eigen::Index walked_at = step % 2 == 1 ? (step + 1) / 2 : (n - step / 2) % n;
      position[static_cast<std::size_t>(walked_at)] = step;
      band_diagonal[step] = walked.diagonal[static_cast<std::size_t>(walked_at)];
    }
    std::vector<std::pair<Eigen::Index, Eigen::Index>> band_at;
    std::vector<double> band_values;
    for (Eigen::Index i = 0; i < n; ++i) {
      band_at.emplace_back(position[static_cast<std::size_t>(i)], position[static_cast<std::size_t>((i + 1) % n)]);
      band_values.push_back(walked.couplings[static_cast<std::size_t>(i)]->value);
    }
    proven = BandCertifiesAbove(band_diagonal, band_at, band_values, 2, tau, scratch.factor);
  } else if (bandwidth <= kNarrowBand) {
    proven = BandCertifiesAbove(diagonal, at, values, bandwidth, tau, scratch.factor);
  } else if (static_cast<double>(at.size()) >= kDenseFill * 0.5 * static_cast<double>(n) * static_cast<double>(n - 1)) {
    proven = DenseCertifiesAbove(diagonal, at, values, tau, scratch.factor);
  } else {
    proven = SparseCertifiesAbove(diagonal, at, values, tau);
  }
  if (proven) {
    return false;
  }
  Eigen::MatrixXd& dense = scratch.factor;
  dense = diagonal.asDiagonal();
  for (std::size_t k = 0; k < at.size(); ++k) {
    dense(at[k].first, at[k].second) = values[k];
    dense(at[k].second, at[k].first) = values[k];
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(dense, Eigen::EigenvaluesOnly);
  RequireRequest(eigen.info() == Eigen::Success, kUnverified);
  const double smallest = eigen.eigenvalues().minCoeff();
  // The Frobenius norm without overflow, for entries near DBL_MAX.
  const double allowance = 16.0 * static_cast<double>(n + 4) * kEpsilon * dense.stableNorm();
  if (smallest < -tau - allowance) {
    return true;
  }
  if (smallest >= -tau + allowance) {
    return false;
  }
  if (cycle) {
    if (const std::optional<bool> below = ExactCycleBelow(walked, -tau)) {
      return *below;
    }
  }
  return ExactlyNotSemidefinite(diagonal, couplings, at, tau).value_or(smallest < -tau);
}

}  // namespace

bool DenseCholeskyCertifies(Eigen::Ref<Eigen::MatrixXd> shifted) {
  const Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> factorisation(shifted);
  // Each pivot is the square of the factor's diagonal entry. Eigen's
  // factorisation stops only at a pivot that is not positive, so a NaN
  // pivot runs on (and every later one is NaN); a smallest coefficient may
  // pass over it, so every pivot is tested, NaN failing the test.
  return factorisation.info() == Eigen::Success &&
         (shifted.diagonal().array() >= std::sqrt(kSmallestPivot)).all();
}

void CheckPositionCostMatrix(const CostMatrix& quadratic, Eigen::Index positions) {
  if (positions == 0) {
    return;
  }
  SummedEntries summed = SumEntries(quadratic);
  if (!summed.finite) {
    CheckDensely(quadratic, positions);
    return;
  }
  FindMirrors(summed);

  // max |Q[i][j] - Q[j][i]|: every pair with an entry on either side is
  // visited from that entry (|a - b| = |b - a|); pairs without one differ by 0.
  double asymmetry = 0.0;
  double largest_entry = 0.0;
  const int size = static_cast<int>(positions);
  for (std::size_t k = 0; k < summed.values.size(); ++k) {
    const double value = summed.values[k];
    asymmetry = std::max(asymmetry, std::abs(value - summed.MirrorValue(k)));
    largest_entry = std::max(largest_entry, std::abs(value));
  }
  RequireRequest(!(asymmetry > 1e-9), kAsymmetric);

  const SymmetricPart part = SplitSymmetricPart(summed, size);
  const double tau = Threshold(positions, largest_entry);
  const auto components = static_cast<int>(part.coupling_count.size());
  ComponentScratch scratch;
  scratch.local.resize(static_cast<std::size_t>(size));
  for (int component = 0; component < components; ++component) {
    const auto c = static_cast<std::size_t>(component);
    const int first = part.members[static_cast<std::size_t>(part.member_start[c])];
    const int members = part.member_start[c + 1] - part.member_start[c];
    bool below = false;
    if (members == 1) {
      below = part.diagonal[static_cast<std::size_t>(first)] < -tau;
    } else {
      // A connected pattern with one coupling fewer than indices is a tree,
      // with as many a single cycle; with at most two couplings per index, a
      // path (entered at an end) or a cycle.
      int end = -1;
      bool at_most_two = true;
      for (int k = part.member_start[c]; k < part.member_start[c + 1] && at_most_two; ++k) {
        const int index = part.members[static_cast<std::size_t>(k)];
        at_most_two = part.Degree(index) <= 2;
        if (end < 0 && part.Degree(index) == 1) {
          end = index;
        }
      }
      const bool path = at_most_two && part.coupling_count[c] == members - 1;
      const bool cycle = at_most_two && part.coupling_count[c] == members;
      below = path ? PathBelow(part, end, members, tau) : ComponentBelow(part, component, cycle, tau, scratch);
    }
    RequireRequest(!below, kIndefinite);
  }
}

}  // namespace vantrel::util::trajopt::detail
