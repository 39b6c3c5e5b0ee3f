#include "csc.hpp"

#include <algorithm>

namespace vantrel::conisol {

void MultiplyCsc(const Csc& m, const double* x, double* y, bool accumulate) {
  if (!accumulate) std::fill(y, y + m.rows, 0.0);
  for (std::int64_t j = 0; j < m.cols; ++j) {
    const double xj = x[j];
    if (xj == 0.0) continue;
    for (std::int64_t k = m.col_ptr[j]; k < m.col_ptr[j + 1]; ++k) y[m.row_idx[k]] += m.values[k] * xj;
  }
}

void MultiplyCscTransposed(const Csc& m, const double* x, double* y, bool accumulate) {
  for (std::int64_t j = 0; j < m.cols; ++j) {
    double sum = 0.0;
    for (std::int64_t k = m.col_ptr[j]; k < m.col_ptr[j + 1]; ++k) sum += m.values[k] * x[m.row_idx[k]];
    y[j] = accumulate ? y[j] + sum : sum;
  }
}

void MultiplySymmetricUpper(const Csc& m, const double* x, double* y, bool accumulate) {
  if (!accumulate) std::fill(y, y + m.rows, 0.0);
  for (std::int64_t j = 0; j < m.cols; ++j) {
    const double xj = x[j];
    double sum = 0.0;
    for (std::int64_t k = m.col_ptr[j]; k < m.col_ptr[j + 1]; ++k) {
      const std::int64_t i = m.row_idx[k];
      const double v = m.values[k];
      if (i == j) {
        sum += v * xj;
      } else {
        y[i] += v * xj;
        sum += v * x[i];
      }
    }
    y[j] += sum;
  }
}

}  // namespace vantrel::conisol
