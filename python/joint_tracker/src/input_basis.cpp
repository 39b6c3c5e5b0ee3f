#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "vantrel/joint_tracker/detail/window_optimization.hpp"

namespace vantrel::joint_tracker::detail {
namespace {

Matrix Transpose(const Matrix& matrix) {
  Matrix transposed(matrix.cols, matrix.rows);
  for (std::uint64_t i = 0; i < matrix.rows; ++i) {
    for (std::uint64_t j = 0; j < matrix.cols; ++j) transposed.data[j * matrix.rows + i] = matrix.data[i * matrix.cols + j];
  }
  return transposed;
}

// lam_u I + G'G, each entry accumulated by fma over the rows in increasing
// order. G is lower triangular, so rows above max(i, j) add exact zeros and
// are skipped; fma(a, b, c) = fma(b, a, c), so the result is symmetric.
Matrix LiftedHessian(const Matrix& lifted_input, double lam_u) {
  const std::uint64_t n = lifted_input.rows;
  const Matrix columns = Transpose(lifted_input);  // row i = column i of G
  Matrix hessian(n, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double* column_i = columns.data.data() + i * n;
    for (std::uint64_t j = i; j < n; ++j) {
      const double* column_j = columns.data.data() + j * n;
      double sum = i == j ? lam_u : 0.0;
      for (std::uint64_t k = j; k < n; ++k) sum = std::fma(column_i[k], column_j[k], sum);
      hessian.data[i * n + j] = sum;
      hessian.data[j * n + i] = sum;
    }
  }
  return hessian;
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
  basis.hessian = LiftedHessian(g, options.lam_u);
  if (options.basis_mode == "identity") return basis;
  if (options.basis_mode != "truncated_svd") throw std::invalid_argument("Unsupported basis_mode.");

  if (g.rows == 0) throw std::invalid_argument("Lifted input matrix must be square.");
  const auto size = static_cast<Eigen::Index>(g.rows);
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::MatrixXd dense = Eigen::Map<const RowMajor>(g.data.data(), size, size);
  const Eigen::BDCSVD<Eigen::MatrixXd> svd(dense, Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) FailDecomposition();
  const Eigen::VectorXd& singular = svd.singularValues();
  const Eigen::MatrixXd& v = svd.matrixV();
  if (!singular.allFinite() || !v.allFinite()) FailDecomposition();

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
  if (static_cast<std::uint64_t>(retained) == g.rows) return basis;

  const auto r = static_cast<std::uint64_t>(retained);
  basis.basis = Matrix(g.rows, r);
  for (std::uint64_t i = 0; i < g.rows; ++i) {
    for (std::uint64_t k = 0; k < r; ++k) {
      basis.basis.data[i * r + k] = v(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k));
    }
  }
  basis.reduced_input = Multiply(g, basis.basis);
  const Matrix reduced_t = Transpose(basis.reduced_input);
  const Matrix basis_t = Transpose(basis.basis);
  Matrix hessian = Add(Multiply(reduced_t, basis.reduced_input), Scale(Multiply(basis_t, basis.basis), options.lam_u));
  hessian = Add(hessian, Scale(Identity(r), options.basis_lam_c));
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
  for (std::uint64_t i = 0; i + steps < basis.rows; ++i) {
    const double* row0 = basis.data.data() + i * r;
    const double* row1 = row0 + r;
    for (std::uint64_t k = 0; k < r; ++k) {
      d[k] = order == 1 ? row1[k] - row0[k] : row1[r + k] + (row0[k] - 2.0 * row1[k]);
    }
    for (std::uint64_t a = 0; a < r; ++a) {
      const double scaled = weight * d[a];
      for (std::uint64_t b = 0; b < r; ++b) hessian.data[a * r + b] += scaled * d[b];
    }
  }
}

}  // namespace vantrel::joint_tracker::detail
