#include "vantrel/joint_tracker/detail/box_qp.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <bit>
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

// True when every entry is finite and equal, bit for bit, to its mirror
// image: then the scan below finds nothing. Compared in square blocks, so
// that the rows and the columns read both stay in the cache.
bool FiniteAndMirrored(const Matrix& hessian) {
  constexpr std::uint64_t kBlock = 32;
  const std::uint64_t n = hessian.rows;
  const double* h = hessian.data.data();
  for (std::uint64_t i0 = 0; i0 < n; i0 += kBlock) {
    const std::uint64_t i1 = std::min(n, i0 + kBlock);
    for (std::uint64_t j0 = i0; j0 < n; j0 += kBlock) {
      const std::uint64_t j1 = std::min(n, j0 + kBlock);
      for (std::uint64_t i = i0; i < i1; ++i) {
        for (std::uint64_t j = std::max(j0, i); j < j1; ++j) {
          if (!std::isfinite(h[i * n + j]) ||
              std::bit_cast<std::uint64_t>(h[i * n + j]) != std::bit_cast<std::uint64_t>(h[j * n + i])) {
            return false;
          }
        }
      }
    }
  }
  return true;
}

// The running scale: the largest magnitude seen so far in the row-by-row
// scan, not the global one. Returns whether H is mirrored bit for bit.
bool CheckHessian(const Matrix& hessian) {
  if (FiniteAndMirrored(hessian)) return true;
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
  return false;
}

// The upper triangle of H, nonzero entries only, column by column. A
// mirrored H holds column j's upper part in row j too, which is read in one
// run instead of one entry per row.
solver::SparseMatrix UpperTriangle(const Matrix& hessian, bool mirrored) {
  Require(hessian.rows == hessian.cols, "QP quadratic matrix must be square.");
  Require(AllFinite(hessian.data), "QP quadratic matrix must contain only finite values.");
  const auto n = static_cast<Eigen::Index>(hessian.rows);
  solver::SparseMatrix upper(n, n);
  upper.reserve(n * (n + 1) / 2);
  for (Eigen::Index j = 0; j < n; ++j) {
    upper.startVec(j);
    for (Eigen::Index i = 0; i <= j; ++i) {
      const double value = hessian.data[static_cast<std::size_t>(mirrored ? j * n + i : i * n + j)];
      if (value != 0.0) upper.insertBack(i, j) = value;
    }
  }
  upper.finalize();
  return upper;
}

// Rows: the equality row (when given), then K, then -K; nonzero entries only.
// A null K stands for the identity of the equality row's or Hessian's size n.
solver::SparseMatrix ConstraintRows(const Matrix* constraint, std::uint64_t n_identity,
                                    const std::vector<double>* equality_row) {
  const auto m = static_cast<Eigen::Index>(constraint != nullptr ? constraint->rows : n_identity);
  const auto n = static_cast<Eigen::Index>(constraint != nullptr ? constraint->cols : n_identity);
  const Eigen::Index e = equality_row != nullptr ? 1 : 0;
  solver::SparseMatrix rows(2 * m + e, n);
  if (constraint == nullptr) rows.reserve(2 * n + e);
  for (Eigen::Index k = 0; k < n; ++k) {
    rows.startVec(k);
    if (e == 1 && (*equality_row)[static_cast<std::size_t>(k)] != 0.0) {
      rows.insertBack(0, k) = (*equality_row)[static_cast<std::size_t>(k)];
    }
    if (constraint == nullptr) {
      rows.insertBack(e + k, k) = 1.0;
      rows.insertBack(e + m + k, k) = -1.0;
      continue;
    }
    for (Eigen::Index j = 0; j < m; ++j) {
      const double value = constraint->data[static_cast<std::size_t>(j * n + k)];
      if (value != 0.0) rows.insertBack(e + j, k) = value;
    }
    for (Eigen::Index j = 0; j < m; ++j) {
      const double value = constraint->data[static_cast<std::size_t>(j * n + k)];
      if (value != 0.0) rows.insertBack(e + m + j, k) = -value;
    }
  }
  rows.finalize();
  return rows;
}

// The whole solve; a null constraint stands for the identity of H's size,
// which then is never stored: its checks hold by construction, its product
// with the unconstrained minimiser is the minimiser itself, and its rows in
// the conic problem are built directly.
void SolveQpWithRows(std::vector<double>& solution, const Matrix& hessian, const std::vector<double>& gradient,
                     const Matrix* constraint, double* peak, const std::vector<double>* equality_row, double lower,
                     double upper) {
  Require(hessian.rows == hessian.cols && gradient.size() == hessian.rows, "Conisol QP objective shape mismatch.");
  Require(std::isfinite(lower) && std::isfinite(upper) && lower <= upper, "QP bounds must be finite and ordered.");
  const std::uint64_t constraint_rows = constraint != nullptr ? constraint->rows : hessian.rows;
  const std::uint64_t constraint_cols = constraint != nullptr ? constraint->cols : hessian.rows;
  Require(constraint_rows > 0 && constraint_cols > 0, "QP constraint matrix must be non-empty.");
  if (constraint != nullptr) {
    Require(constraint->cols == hessian.rows, "Conisol QP constraint shape mismatch.");
    Require(constraint->data.size() == constraint->rows * constraint->cols,
            "QP constraint matrix storage shape mismatch.");
    Require(AllFinite(constraint->data), "QP constraint matrix must contain only finite values.");
  }
  Require(AllFinite(gradient), "Conisol QP gradient must contain only finite values.");

  const bool mirrored = CheckHessian(hessian);
  const auto n = static_cast<Eigen::Index>(hessian.rows);
  {
    // The factor (an L x L copy) is freed before the conic solver builds its
    // own matrices.
    const Eigen::Map<const RowMajorMatrix> h(hessian.data.data(), n, n);
    const Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> cholesky(h);
    if (cholesky.info() != Eigen::Success) {
      throw std::runtime_error("Unconstrained QP Hessian must be positive definite.");
    }
    const Eigen::VectorXd free_solution = -cholesky.solve(Eigen::Map<const Eigen::VectorXd>(gradient.data(), n));
    if (!free_solution.allFinite()) throw std::runtime_error("Unconstrained QP solution is not finite.");
    if (peak != nullptr) {
      if (constraint == nullptr) {
        *peak = std::max(*peak, free_solution.cwiseAbs().maxCoeff());
      } else {
        const Eigen::Map<const RowMajorMatrix> k(constraint->data.data(), static_cast<Eigen::Index>(constraint->rows),
                                                 n);
        *peak = std::max(*peak, (k * free_solution).cwiseAbs().maxCoeff());
      }
    }
  }

  if (equality_row != nullptr) {
    Require(equality_row->size() == constraint_cols, "QP equality row shape mismatch.");
    Require(AllFinite(*equality_row), "QP equality row must contain only finite values.");
  }
  const std::size_t m = constraint_rows;
  const std::size_t e = equality_row != nullptr ? 1 : 0;
  std::vector<double> bounds(e + 2 * m);
  std::fill(bounds.begin() + static_cast<std::ptrdiff_t>(e), bounds.begin() + static_cast<std::ptrdiff_t>(e + m),
            upper);
  std::fill(bounds.begin() + static_cast<std::ptrdiff_t>(e + m), bounds.end(), -lower);
  std::vector<solver::Cone> cones;
  if (e == 1) cones.push_back({0, 1});
  cones.push_back({1, 2 * m});

  const solver::SolveResult result =
      solver::SolveQp(UpperTriangle(hessian, mirrored), gradient, ConstraintRows(constraint, m, equality_row),
                      std::move(bounds), std::move(cones), TrackerSettings());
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

}  // namespace

void SolveBoxConstrainedQp(std::vector<double>& solution, const Matrix& hessian, const std::vector<double>& gradient,
                           const Matrix& constraint, double* peak, const std::vector<double>* equality_row,
                           double lower, double upper) {
  SolveQpWithRows(solution, hessian, gradient, &constraint, peak, equality_row, lower, upper);
}

void SolveIdentityBoxConstrainedQp(std::vector<double>& solution, const Matrix& hessian,
                                   const std::vector<double>& gradient, double* peak,
                                   const std::vector<double>* equality_row, double lower, double upper) {
  SolveQpWithRows(solution, hessian, gradient, nullptr, peak, equality_row, lower, upper);
}

}  // namespace vantrel::joint_tracker::detail
