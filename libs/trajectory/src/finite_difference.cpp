#include "finite_difference.hpp"

namespace vantrel::trajectory_detail {
namespace {

using util::timing::RowMajorMatrix;

// out row = c0 * row a + c1 * row b + c2 * row c, the coefficients computed
// once per row and shared by every joint column.
void Combine(const RowMajorMatrix& values, Eigen::Index a, Eigen::Index b, Eigen::Index c,
             double c0, double c1, double c2, RowMajorMatrix& out, Eigen::Index row) {
  const Eigen::Index columns = values.cols();
  const double* ra = values.data() + a * columns;
  const double* rb = values.data() + b * columns;
  const double* rc = values.data() + c * columns;
  double* target = out.data() + row * columns;
  for (Eigen::Index k = 0; k < columns; ++k) {
    target[k] = c0 * ra[k] + c1 * rb[k] + c2 * rc[k];
  }
}

}  // namespace

RowMajorMatrix FiniteDifference(const RowMajorMatrix& values, const Eigen::VectorXd& time) {
  const Eigen::Index n = values.rows();
  RowMajorMatrix out = RowMajorMatrix::Zero(n, values.cols());
  if (n < 2) {
    return out;
  }
  if (n == 2) {
    const double step = time[1] - time[0];
    for (Eigen::Index k = 0; k < values.cols(); ++k) {
      const double slope = (values(1, k) - values(0, k)) / step;
      out(0, k) = slope;
      out(1, k) = slope;
    }
    return out;
  }
  {
    const double h1 = time[1] - time[0];
    const double h2 = time[2] - time[1];
    Combine(values, 0, 1, 2, -(2.0 * h1 + h2) / (h1 * (h1 + h2)), (h1 + h2) / (h1 * h2),
            -h1 / (h2 * (h1 + h2)), out, 0);
  }
  for (Eigen::Index j = 1; j + 1 < n; ++j) {
    const double a = time[j] - time[j - 1];
    const double b = time[j + 1] - time[j];
    Combine(values, j - 1, j, j + 1, -b / (a * (a + b)), (b - a) / (a * b), a / (b * (a + b)),
            out, j);
  }
  {
    const double a = time[n - 2] - time[n - 3];
    const double b = time[n - 1] - time[n - 2];
    Combine(values, n - 3, n - 2, n - 1, b / (a * (a + b)), -(a + b) / (a * b),
            (a + 2.0 * b) / (b * (a + b)), out, n - 1);
  }
  return out;
}

}  // namespace vantrel::trajectory_detail
