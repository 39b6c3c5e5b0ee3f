/*
 * Computes sparse products over the Csc column layout, each in a signed form and in a form that
 * takes the absolute values of both the entries and x. One template per product shape serves both
 * forms, and Entry picks the form at compile time. The signed forms either overwrite y or add into
 * it; the magnitude forms always overwrite.
 */
#include "csc.hpp"

#include <algorithm>
#include <cmath>

namespace vantrel::conisol {

namespace {

// The products below, of M or of its entries' magnitudes |M| with |x|.
template <bool kMagnitudes>
double Entry(double value) {
  if constexpr (kMagnitudes) {
    return std::abs(value);
  } else {
    return value;
  }
}

template <bool kMagnitudes>
void Multiply(const Csc& m, const double* x, double* y, bool accumulate) {
  // Scatters column by column, so y must be zeroed first unless accumulating; a zero xj skips its
  // column, whose terms are then all zero for finite entries.
  if (!accumulate) std::fill(y, y + m.rows, 0.0);
  for (std::int64_t j = 0; j < m.cols; ++j) {
    const double xj = Entry<kMagnitudes>(x[j]);
    if (xj == 0.0) continue;
    for (std::int64_t k = m.col_ptr[j]; k < m.col_ptr[j + 1]; ++k) {
      y[m.row_idx[k]] += Entry<kMagnitudes>(m.values[k]) * xj;
    }
  }
}

template <bool kMagnitudes>
void MultiplyTransposed(const Csc& m, const double* x, double* y, bool accumulate) {
  // Each y[j] is the dot product of column j with x, gathered through its row indices and written
  // once, so no clearing pass is needed.
  for (std::int64_t j = 0; j < m.cols; ++j) {
    double sum = 0.0;
    for (std::int64_t k = m.col_ptr[j]; k < m.col_ptr[j + 1]; ++k) {
      sum += Entry<kMagnitudes>(m.values[k]) * Entry<kMagnitudes>(x[m.row_idx[k]]);
    }
    y[j] = accumulate ? y[j] + sum : sum;
  }
}

template <bool kMagnitudes>
void MultiplySymmetric(const Csc& m, const double* x, double* y, bool accumulate) {
  if (!accumulate) std::fill(y, y + m.rows, 0.0);
  for (std::int64_t j = 0; j < m.cols; ++j) {
    const double xj = Entry<kMagnitudes>(x[j]);
    double sum = 0.0;
    for (std::int64_t k = m.col_ptr[j]; k < m.col_ptr[j + 1]; ++k) {
      const std::int64_t i = m.row_idx[k];
      const double v = Entry<kMagnitudes>(m.values[k]);
      // An off-diagonal entry (i, j) of the stored upper triangle also stands for (j, i): it adds
      // v x_j to y[i] and v x_i to y[j]. With (0, 1) = 2 and x = (1, 3), y[0] gains 6 and y[1]
      // gains 2. A diagonal entry counts once.
      if (i == j) {
        sum += v * xj;
      } else {
        y[i] += v * xj;
        sum += v * Entry<kMagnitudes>(x[i]);
      }
    }
    y[j] += sum;
  }
}

}  // namespace

void MultiplyCsc(const Csc& m, const double* x, double* y, bool accumulate) {
  Multiply<false>(m, x, y, accumulate);
}

void MultiplyCscTransposed(const Csc& m, const double* x, double* y, bool accumulate) {
  MultiplyTransposed<false>(m, x, y, accumulate);
}

void MultiplySymmetricUpper(const Csc& m, const double* x, double* y, bool accumulate) {
  MultiplySymmetric<false>(m, x, y, accumulate);
}

void MultiplyCscMagnitudes(const Csc& m, const double* x, double* y) { Multiply<true>(m, x, y, false); }

void MultiplyCscTransposedMagnitudes(const Csc& m, const double* x, double* y) {
  MultiplyTransposed<true>(m, x, y, false);
}

void MultiplySymmetricUpperMagnitudes(const Csc& m, const double* x, double* y) {
  MultiplySymmetric<true>(m, x, y, false);
}

}  // namespace vantrel::conisol
