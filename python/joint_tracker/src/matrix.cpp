/*
 * Provides a dense, row-major matrix of doubles and the arithmetic the tracker needs on it. Each
 * operation checks shapes, then writes into a fresh zero-filled Matrix. Multiply hands the strides
 * to AccumulateFmaProducts, while MultiplyVector sums each row with a chain of fma calls.
 */
#include "vantrel/joint_tracker/detail/matrix.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "vantrel/joint_tracker/detail/fma_products.hpp"

namespace vantrel::joint_tracker::detail {

Matrix::Matrix(std::uint64_t row_count, std::uint64_t col_count) : rows(row_count), cols(col_count) {
  // A product that wraps around would pass as a small matrix.
  if (col_count != 0 && row_count > std::numeric_limits<std::uint64_t>::max() / col_count) {
    // E.g. 2^33 rows by 2^32 columns would wrap to 2 elements, but max / 2^32 is below 2^33, so
    // this throws.
    throw std::length_error("Matrix element count exceeds the addressable size.");
  }
  data.assign(row_count * col_count, 0.0);
}

Matrix Multiply(const Matrix& left, const Matrix& right) {
  if (left.cols != right.rows) throw std::invalid_argument("Matrix multiplication shape mismatch.");
  // Every entry's chain starts from the product's own zero.
  Matrix product(left.rows, right.cols);
  FmaProducts products;
  // Element (i, k) of left sits at i * left.cols + k, hence a row step of cols and a depth step of
  // 1.
  products.a = left.data.data();
  products.a_row_step = left.cols;
  products.a_depth_step = 1;
  products.b = right.data.data();
  // right is stored row-major with right.cols entries per row.
  products.b_row_step = right.cols;
  products.out = product.data.data();
  products.out_row_step = right.cols;
  products.rows = left.rows;
  products.cols = right.cols;
  products.depth = left.cols;
  AccumulateFmaProducts(products);
  return product;
}

Matrix Add(const Matrix& left, const Matrix& right) {
  if (left.rows != right.rows || left.cols != right.cols) {
    throw std::invalid_argument("Matrix addition requires matching shapes.");
  }
  Matrix sum(left.rows, left.cols);
  // Equal shapes give equal data sizes, so one index serves both inputs.
  for (std::size_t k = 0; k < sum.data.size(); ++k) sum.data[k] = left.data[k] + right.data[k];
  return sum;
}

Matrix Scale(const Matrix& matrix, double factor) {
  Matrix scaled = matrix;
  for (double& value : scaled.data) value *= factor;
  return scaled;
}

Matrix Identity(std::uint64_t n) {
  Matrix identity(n, n);
  // Row i, column i sits at i * n + i, e.g. 0, 4 and 8 for n = 3.
  for (std::uint64_t i = 0; i < n; ++i) identity.data[i * n + i] = 1.0;
  return identity;
}

std::vector<double> MultiplyVector(const Matrix& matrix, const std::vector<double>& x) {
  if (matrix.cols != x.size()) throw std::invalid_argument("Matrix-vector multiplication shape mismatch.");
  std::vector<double> y(matrix.rows, 0.0);
  for (std::uint64_t i = 0; i < matrix.rows; ++i) {
    const double* row = matrix.data.data() + i * matrix.cols;
    double sum = 0.0;
    // Each product is fused with the running sum, so there is one rounding per step; a matrix with
    // zero columns gives a zero vector.
    for (std::uint64_t k = 0; k < matrix.cols; ++k) sum = std::fma(row[k], x[k], sum);
    y[i] = sum;
  }
  return y;
}

}  // namespace vantrel::joint_tracker::detail
