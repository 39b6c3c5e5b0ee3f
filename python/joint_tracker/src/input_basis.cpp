#include <Eigen/SVD>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "vantrel/joint_tracker/detail/fma_products.hpp"
#include "vantrel/joint_tracker/detail/window_optimization.hpp"

namespace vantrel::joint_tracker::detail {
namespace {

bool AllFinite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

// x'x + diagonal I, x being rows x n: entry (i, j) is the chain of
// fma(x(k, i), x(k, j), .) over k = 0, 1, ... from `diagonal` (i = j) or 0.
// fma(a, b, c) = fma(b, a, c) for finite operands, so with finite x one
// triangle is computed and mirrored.
Matrix TransposedGram(const Matrix& x, double diagonal) {
  const std::uint64_t n = x.cols;
  Matrix gram(n, n);
  for (std::uint64_t i = 0; i < n; ++i) gram.data[i * n + i] = diagonal;
  const bool finite = AllFinite(x.data);
  FmaProducts products;
  products.a = x.data.data();
  products.a_row_step = 1;
  products.a_depth_step = n;
  products.b = x.data.data();
  products.b_row_step = n;
  products.out = gram.data.data();
  products.out_row_step = n;
  products.rows = n;
  products.cols = n;
  products.depth = x.rows;
  products.upper_only = finite;
  AccumulateFmaProducts(products);
  if (finite) MirrorUpperTriangle(gram.data.data(), n);
  return gram;
}

// The Markov parameters g when G is lower-triangular Toeplitz with finite
// entries: every entry (k, i) on or below the diagonal has the bits of
// g[k - i] = G(k - i, 0), every entry above it those of +0. Empty otherwise.
std::optional<std::vector<double>> FiniteToeplitzColumn(const Matrix& g) {
  const std::uint64_t n = g.rows;
  std::vector<double> column(n);
  for (std::uint64_t k = 0; k < n; ++k) column[k] = g.data[k * n];
  if (!AllFinite(column)) return std::nullopt;
  // Row k holds g[k], g[k-1], ..., g[0] from column 0 on: one run of the
  // reversed column.
  const std::vector<double> reversed(column.rbegin(), column.rend());
  for (std::uint64_t k = 0; k < n; ++k) {
    const double* row = g.data.data() + k * n;
    if (std::memcmp(row, reversed.data() + (n - 1 - k), (k + 1) * sizeof(double)) != 0) return std::nullopt;
    for (std::uint64_t i = k + 1; i < n; ++i) {
      if (std::bit_cast<std::uint64_t>(row[i]) != 0) return std::nullopt;
    }
  }
  return column;
}

// lam_u I + G'G for a lower-triangular Toeplitz G with finite entries. Entry
// (r, c) is the chain of fma(G(k, r), G(k, c), .) over k = 0, 1, ... from
// lam_u (r = c) or 0. With r >= c and d = r - c, each step k < r multiplies
// G(k, r) = +0 by a finite entry and adds the zero to +0 or lam_u (> 0),
// which leaves either unchanged; the step k = r + m is fma(g[m], g[m + d], .).
// So the entries of one diagonal d are points of one chain over m = 0, 1, ...:
// its value after step m is entry (n-1-m, n-1-m-d). One pass along each
// diagonal gives the lower triangle, n^2 / 2 steps instead of n^3 / 6 (or n^3
// for the sums as written), with the same bits; the upper triangle is its
// mirror, since fma(a, b, c) = fma(b, a, c) for finite operands. Zeros above
// the diagonal other than +0, and non-finite entries, take the sums as written.
Matrix ToeplitzHessian(const std::vector<double>& g, double lam_u) {
  const std::uint64_t n = g.size();
  Matrix hessian(n, n);
  // Several diagonals side by side, so each step writes a run of one row.
  constexpr std::uint64_t kLanes = 8;
  double sums[kLanes];
  for (std::uint64_t d0 = 0; d0 < n; d0 += kLanes) {
    const std::uint64_t lanes = std::min(kLanes, n - d0);
    for (std::uint64_t l = 0; l < lanes; ++l) sums[l] = d0 + l == 0 ? lam_u : 0.0;
    for (std::uint64_t m = 0; m < n - d0; ++m) {
      const std::uint64_t row = n - 1 - m;
      // Diagonal d0 + l reaches column 0 after step n - 1 - d0 - l.
      const std::uint64_t active = std::min(lanes, n - d0 - m);
      double* entry = hessian.data.data() + row * n + (row - d0);
      for (std::uint64_t l = 0; l < active; ++l) {
        sums[l] = std::fma(g[m], g[m + d0 + l], sums[l]);
        *(entry - l) = sums[l];
      }
    }
  }
  MirrorLowerTriangle(hessian.data.data(), n);
  return hessian;
}

// lam_u I + G'G, each entry accumulated by fma over the rows of G in
// increasing order: along the diagonals for the prediction matrices' Toeplitz
// G, else over every row as written (non-finite entries included).
Matrix LiftedHessian(const Matrix& lifted_input, double lam_u) {
  if (const auto column = FiniteToeplitzColumn(lifted_input)) return ToeplitzHessian(*column, lam_u);
  return TransposedGram(lifted_input, lam_u);
}

[[noreturn]] void FailDecomposition() { throw std::runtime_error("Native reduced TSVD basis construction failed."); }

}  // namespace

InputBasis BuildInputBasis(const Matrix& lifted_input, const JointTrackerOptimizerOptions& options) {
  const Matrix& g = lifted_input;
  if (g.rows != g.cols) throw std::invalid_argument("Lifted input matrix must be square.");
  if (!std::isfinite(options.lam_u) || !(options.lam_u > 0.0)) {
    throw std::invalid_argument("lam_u must be finite and positive.");
  }
  InputBasis basis;
  if (options.basis_mode == "identity") {
    basis.hessian = LiftedHessian(g, options.lam_u);
    return basis;
  }
  if (options.basis_mode != "truncated_svd") throw std::invalid_argument("Unsupported basis_mode.");

  if (g.rows == 0) throw std::invalid_argument("Lifted input matrix must be square.");
  // The full Hessian is built only when no reduction takes place, and the
  // decomposition (a copy of G, V and the solver's work space, each L x L) is
  // freed once the leading columns of V are taken.
  const auto size = static_cast<Eigen::Index>(g.rows);
  Eigen::VectorXd singular;
  std::optional<Eigen::BDCSVD<Eigen::MatrixXd>> svd;
  {
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::MatrixXd dense = Eigen::Map<const RowMajor>(g.data.data(), size, size);
    svd.emplace(dense, Eigen::ComputeFullV);
  }
  if (svd->info() != Eigen::Success) FailDecomposition();
  singular = svd->singularValues();
  if (!singular.allFinite() || !svd->matrixV().allFinite()) FailDecomposition();

  const auto count = static_cast<std::int64_t>(singular.size());
  if (count < 1) throw std::invalid_argument("SVD returned no singular values.");
  const std::int64_t lo = std::min<std::int64_t>(options.basis_min_count, count);
  const std::int64_t hi =
      options.basis_max_count >= 1 && options.basis_max_count < count ? options.basis_max_count : count;
  if (hi < lo) throw std::invalid_argument("basis_max_count must be greater than or equal to basis_min_count.");
  const double je = options.basis_target_je;
  const auto target = static_cast<std::int64_t>(std::ceil((1.0 - je * je) * static_cast<double>(count)));
  std::int64_t retained = std::min(std::max(target, lo), hi);

  if (options.basis_max_jc_enabled) {
    if (lo < 0 || retained > count) {
      throw std::invalid_argument("retained_count must be between 0 and the horizon length.");
    }
    // jc(i) = sqrt(sum_{j<i} 1/s_j^2 / N) grows with i; keep the largest i
    // from lo to the target that stays within the limit.
    constexpr double kTiny = 2.220446049250313e-16;
    double inverse_sum = 0.0;
    for (std::int64_t j = 0; j < lo; ++j) {
      inverse_sum = singular(j) > kTiny ? inverse_sum + 1.0 / (singular(j) * singular(j))
                                        : std::numeric_limits<double>::infinity();
    }
    std::int64_t best = -1;
    for (std::int64_t i = lo; i <= retained; ++i) {
      if (i > lo) {
        const double s = singular(i - 1);
        inverse_sum = s > kTiny ? inverse_sum + 1.0 / (s * s) : std::numeric_limits<double>::infinity();
      }
      const double jc = i == 0 ? 0.0 : std::sqrt(inverse_sum / static_cast<double>(count));
      if (i >= 1 && jc <= options.basis_max_jc) best = i;
    }
    retained = best >= 1 ? best : lo;
  }
  if (static_cast<std::uint64_t>(retained) == g.rows) {
    svd.reset();
    basis.hessian = LiftedHessian(g, options.lam_u);
    return basis;
  }

  const auto r = static_cast<std::uint64_t>(retained);
  basis.basis = Matrix(g.rows, r);
  const Eigen::MatrixXd& v = svd->matrixV();
  for (std::uint64_t i = 0; i < g.rows; ++i) {
    for (std::uint64_t k = 0; k < r; ++k) {
      basis.basis.data[i * r + k] = v(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k));
    }
  }
  svd.reset();
  basis.reduced_input = Multiply(g, basis.basis);
  // (GB)'GB + lam_u B'B + lam_c I, each operation rounded as written and in
  // this order, in place of the transposed copies, products and sums.
  Matrix hessian = TransposedGram(basis.reduced_input, 0.0);
  {
    const Matrix basis_gram = TransposedGram(basis.basis, 0.0);
    for (std::uint64_t a = 0; a < r; ++a) {
      for (std::uint64_t b = 0; b < r; ++b) {
        double& entry = hessian.data[a * r + b];
        entry = entry + basis_gram.data[a * r + b] * options.lam_u;
        entry = entry + (a == b ? 1.0 : 0.0) * options.basis_lam_c;
      }
    }
  }
  AddDifferencePenalty(hessian, basis.basis, 1, options.basis_lam_du);
  AddDifferencePenalty(hessian, basis.basis, 2, options.basis_lam_ddu);
  basis.hessian = std::move(hessian);
  basis.reduced = true;
  return basis;
}

void AddDifferencePenalty(Matrix& hessian, const Matrix& basis, int order, double weight) {
  if (!(weight > 0.0)) return;
  if ((order == 1 && basis.rows < 2) || (order == 2 && basis.rows < 3)) return;
  const std::uint64_t r = basis.cols;
  if (hessian.rows != r || hessian.cols != r) throw std::invalid_argument("Matrix addition requires matching shapes.");
  std::vector<double> d(r);
  const auto steps = static_cast<std::uint64_t>(order);
  const auto differences = [&](std::uint64_t i, std::uint64_t begin, std::uint64_t end) {
    const double* row0 = basis.data.data() + i * r;
    const double* row1 = row0 + r;
    for (std::uint64_t k = begin; k < end; ++k) {
      d[k] = order == 1 ? row1[k] - row0[k] : row1[r + k] + (row0[k] - 2.0 * row1[k]);
    }
  };
  // Every entry (a, b) adds (weight d_a) d_b for i = 0, 1, ... in turn. A
  // tile of the Hessian at a time takes every i, so that the tile stays in the
  // cache instead of the whole r x r matrix passing through it once per row of
  // B; each entry still gets the same products and sums in the same order.
  constexpr std::uint64_t kTileRows = 32;
  constexpr std::uint64_t kTileCols = 512;
  for (std::uint64_t a0 = 0; a0 < r; a0 += kTileRows) {
    const std::uint64_t a1 = std::min(r, a0 + kTileRows);
    for (std::uint64_t b0 = 0; b0 < r; b0 += kTileCols) {
      const std::uint64_t b1 = std::min(r, b0 + kTileCols);
      for (std::uint64_t i = 0; i + steps < basis.rows; ++i) {
        differences(i, a0, a1);
        differences(i, b0, b1);
        for (std::uint64_t a = a0; a < a1; ++a) {
          const double scaled = weight * d[a];
          double* entry = hessian.data.data() + a * r;
          for (std::uint64_t b = b0; b < b1; ++b) entry[b] += scaled * d[b];
        }
      }
    }
  }
}

}  // namespace vantrel::joint_tracker::detail
