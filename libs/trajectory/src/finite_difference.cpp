/*
 * Computes three-point, second-order derivatives on an uneven time grid, one row at a time.
 * WeightsOfRow gives the weights of a row's stencil, Combine applies them to every joint column,
 * and FiniteDifference runs both over all rows. FiniteDifferenceWeightsAreFinite computes the same
 * weights without any values, so a grid can be refused before a derivative is ever taken.
 */
#include "finite_difference.hpp"

#include <array>
#include <cmath>

namespace vantrel::trajectory_detail {
namespace {

using util::timing::RowMajorMatrix;

// Row `row`'s three weights and the first of its three samples, on a grid of
// at least three instants.
struct RowWeights {
  Eigen::Index first;
  std::array<double, 3> weights;
};

// The three weights are those of the derivative of the parabola through three samples. On a
// uniform step h they are -3/(2h), 2/h, -1/(2h) at row 0 and -1/(2h), 0, 1/(2h) inside.
RowWeights WeightsOfRow(const Eigen::VectorXd& time, Eigen::Index row) {
  const Eigen::Index n = time.size();
  if (row == 0) {
    const double h1 = time[1] - time[0];
    const double h2 = time[2] - time[1];
    return {0,
            {-(2.0 * h1 + h2) / (h1 * (h1 + h2)), (h1 + h2) / (h1 * h2), -h1 / (h2 * (h1 + h2))}};
  }
  // The last row uses a backward one-sided stencil over the final three samples, which gives
  // 1/(2h), -2/h, 3/(2h) on a uniform grid.
  if (row == n - 1) {
    const double a = time[n - 2] - time[n - 3];
    const double b = time[n - 1] - time[n - 2];
    return {n - 3, {b / (a * (a + b)), -(a + b) / (a * b), (a + 2.0 * b) / (b * (a + b))}};
  }
  const double a = time[row] - time[row - 1];
  const double b = time[row + 1] - time[row];
  return {row - 1, {-b / (a * (a + b)), (b - a) / (a * b), a / (b * (a + b))}};
}

// out row = w0 * row first + w1 * row first+1 + w2 * row first+2, the weights
// computed once per row and shared by every joint column.
void Combine(const RowMajorMatrix& values, const RowWeights& row_weights, RowMajorMatrix& out,
             Eigen::Index row) {
  const Eigen::Index columns = values.cols();
  // first is at most n - 3, so all three row pointers stay inside `values`.
  const double* ra = values.data() + row_weights.first * columns;
  const double* rb = ra + columns;
  const double* rc = rb + columns;
  const auto& [c0, c1, c2] = row_weights.weights;
  double* target = out.data() + row * columns;
  for (Eigen::Index k = 0; k < columns; ++k) {
    target[k] = c0 * ra[k] + c1 * rb[k] + c2 * rc[k];
  }
}

}  // namespace

RowMajorMatrix FiniteDifference(const RowMajorMatrix& values, const Eigen::VectorXd& time) {
  const Eigen::Index n = values.rows();
  RowMajorMatrix out = RowMajorMatrix::Zero(n, values.cols());
  // A single sample gets a zero derivative, and an empty input stays empty.
  if (n < 2) {
    return out;
  }
  // The three-point stencil needs three samples, so two samples share one slope.
  if (n == 2) {
    const double step = time[1] - time[0];
    for (Eigen::Index k = 0; k < values.cols(); ++k) {
      const double slope = (values(1, k) - values(0, k)) / step;
      out(0, k) = slope;
      out(1, k) = slope;
    }
    return out;
  }
  for (Eigen::Index row = 0; row < n; ++row) {
    Combine(values, WeightsOfRow(time, row), out, row);
  }
  return out;
}

bool FiniteDifferenceWeightsAreFinite(const Eigen::VectorXd& time) {
  const Eigen::Index n = time.size();
  if (n == 2) {
    // With two samples only the reciprocal step is used as a weight.
    return std::isfinite(1.0 / (time[1] - time[0]));
  }
  // The n >= 3 condition means grids of one or no instants skip the loop and are accepted.
  for (Eigen::Index row = 0; n >= 3 && row < n; ++row) {
    for (const double weight : WeightsOfRow(time, row).weights) {
      if (!std::isfinite(weight)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace vantrel::trajectory_detail
