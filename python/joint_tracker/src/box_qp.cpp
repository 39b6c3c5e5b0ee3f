#include "vantrel/joint_tracker/detail/box_qp.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "vantrel/native/solver/conic_qp.hpp"

namespace vantrel::joint_tracker::detail {
namespace {

namespace solver = vantrel::native::solver;
using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

void Require(bool condition, const char* message) {
  if (!condition) throw std::invalid_argument(message);
}

bool AllFinite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

// Tight tolerances: the window QPs are small and well scaled, and their
// solutions are fed back as commands.
solver::Settings TrackerSettings() {
  solver::Settings settings;
  settings.max_iter = 2000;
  settings.time_limit = std::numeric_limits<double>::infinity();
  settings.verbose = false;
  settings.tol_gap_abs = 1e-12;
  settings.tol_gap_rel = 1e-12;
  settings.tol_feas = 1e-12;
  settings.reduced_tol_gap_abs = 1e-10;
  settings.reduced_tol_gap_rel = 1e-10;
  settings.reduced_tol_feas = 1e-10;
  settings.iterative_refinement_enable = true;
  settings.iterative_refinement_max_iter = 50;
  settings.max_threads = 1;
  return settings;
}

// The running scale: the largest magnitude seen so far in the row-by-row
// scan, not the global one.
void CheckHessian(const Matrix& hessian) {
  const std::uint64_t n = hessian.rows;
  double scale = 1.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) {
      const double value = hessian.data[i * n + j];
      if (!std::isfinite(value)) throw std::invalid_argument("Unconstrained QP Hessian must contain only finite values.");
      scale = std::max(scale, std::abs(value));
      if (std::abs(value - hessian.data[j * n + i]) > scale * 1e-12) {
        throw std::invalid_argument("Unconstrained QP Hessian must be symmetric.");
      }
    }
  }
}

// The upper triangle of H, nonzero entries only, column by column.
solver::SparseMatrix UpperTriangle(const Matrix& hessian) {
  Require(hessian.rows == hessian.cols, "QP quadratic matrix must be square.");
  Require(AllFinite(hessian.data), "QP quadratic matrix must contain only finite values.");
  const auto n = static_cast<Eigen::Index>(hessian.rows);
  solver::SparseMatrix upper(n, n);
  upper.reserve(n * (n + 1) / 2);
  for (Eigen::Index j = 0; j < n; ++j) {
    upper.startVec(j);
    for (Eigen::Index i = 0; i <= j; ++i) {
      const double value = hessian.data[static_cast<std::size_t>(i * n + j)];
      if (value != 0.0) upper.insertBack(i, j) = value;
    }
  }
  upper.finalize();
  return upper;
}

// Rows: the equality row (when given), then K, then -K; nonzero entries only.
solver::SparseMatrix ConstraintRows(const Matrix& constraint, const std::vector<double>* equality_row) {
  const auto m = static_cast<Eigen::Index>(constraint.rows);
  const auto n = static_cast<Eigen::Index>(constraint.cols);
  const Eigen::Index e = equality_row != nullptr ? 1 : 0;
  solver::SparseMatrix rows(2 * m + e, n);
  for (Eigen::Index k = 0; k < n; ++k) {
    rows.startVec(k);
    if (e == 1 && (*equality_row)[static_cast<std::size_t>(k)] != 0.0) {
      rows.insertBack(0, k) = (*equality_row)[static_cast<std::size_t>(k)];
    }
    for (Eigen::Index j = 0; j < m; ++j) {
      const double value = constraint.data[static_cast<std::size_t>(j * n + k)];
      if (value != 0.0) rows.insertBack(e + j, k) = value;
    }
    for (Eigen::Index j = 0; j < m; ++j) {
      const double value = constraint.data[static_cast<std::size_t>(j * n + k)];
      if (value != 0.0) rows.insertBack(e + m + j, k) = -value;
    }
  }
  rows.finalize();
  return rows;
}

}  // namespace

void SolveBoxConstrainedQp(std::vector<double>& solution, const Matrix& hessian, const std::vector<double>& gradient,
                           const Matrix& constraint, double* peak, const std::vector<double>* equality_row,
                           double lower, double upper) {
  Require(hessian.rows == hessian.cols && gradient.size() == hessian.rows, "Conisol QP objective shape mismatch.");
  Require(std::isfinite(lower) && std::isfinite(upper) && lower <= upper, "QP bounds must be finite and ordered.");
  Require(constraint.rows > 0 && constraint.cols > 0, "QP constraint matrix must be non-empty.");
  Require(constraint.cols == hessian.rows, "Conisol QP constraint shape mismatch.");
  Require(constraint.data.size() == constraint.rows * constraint.cols, "QP constraint matrix storage shape mismatch.");
  Require(AllFinite(constraint.data), "QP constraint matrix must contain only finite values.");
  Require(AllFinite(gradient), "Conisol QP gradient must contain only finite values.");

  CheckHessian(hessian);
  const auto n = static_cast<Eigen::Index>(hessian.rows);
  const Eigen::Map<const RowMajorMatrix> h(hessian.data.data(), n, n);
  const Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> cholesky(h);
  if (cholesky.info() != Eigen::Success) throw std::runtime_error("Unconstrained QP Hessian must be positive definite.");
  const Eigen::VectorXd free_solution =
      -cholesky.solve(Eigen::Map<const Eigen::VectorXd>(gradient.data(), n));
  if (!free_solution.allFinite()) throw std::runtime_error("Unconstrained QP solution is not finite.");
  if (peak != nullptr) {
    const Eigen::Map<const RowMajorMatrix> k(constraint.data.data(), static_cast<Eigen::Index>(constraint.rows), n);
    *peak = std::max(*peak, (k * free_solution).cwiseAbs().maxCoeff());
  }

  if (equality_row != nullptr) {
    Require(equality_row->size() == constraint.cols, "QP equality row shape mismatch.");
    Require(AllFinite(*equality_row), "QP equality row must contain only finite values.");
  }
  const std::size_t m = constraint.rows;
  const std::size_t e = equality_row != nullptr ? 1 : 0;
  std::vector<double> bounds(e + 2 * m);
  std::fill(bounds.begin() + static_cast<std::ptrdiff_t>(e), bounds.begin() + static_cast<std::ptrdiff_t>(e + m),
            upper);
  std::fill(bounds.begin() + static_cast<std::ptrdiff_t>(e + m), bounds.end(), -lower);
  std::vector<solver::Cone> cones;
  if (e == 1) cones.push_back({0, 1});
  cones.push_back({1, 2 * m});

  const solver::SolveResult result = solver::SolveQp(UpperTriangle(hessian), gradient,
                                                     ConstraintRows(constraint, equality_row), std::move(bounds),
                                                     std::move(cones), TrackerSettings());
  if (result.is_optimal || result.is_optimal_inaccurate) {
    if (result.x.size() != gradient.size()) throw std::runtime_error("Conisol returned the wrong solution size.");
    if (!AllFinite(result.x)) throw std::runtime_error("Conisol returned a non-finite solution.");
    solution = result.x;
    return;
  }
  std::ostringstream message;
  message << "Conisol Joint Tracker QP solve failed with status " << result.status
          << " (primal_residual=" << result.primal_residual << ", dual_residual=" << result.dual_residual << ").";
  throw std::runtime_error(message.str());
}

}  // namespace vantrel::joint_tracker::detail
