#pragma once

// The joint tracker's small dense matrix kit: row-major doubles, element
// access checked against the flat element count only.

#include <cstdint>
#include <vector>

namespace vantrel::joint_tracker::detail {

struct Matrix {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<double> data;  // row r, column c at r * cols + c

  Matrix() = default;
  // Zero-filled; throws std::length_error when rows x cols cannot be held.
  Matrix(std::uint64_t rows, std::uint64_t cols);

  // Throws std::out_of_range past the last element; there is no check per
  // dimension, so (0, cols) addresses (1, 0).
  double& operator()(std::uint64_t row, std::uint64_t col) { return data.at(row * cols + col); }
  double operator()(std::uint64_t row, std::uint64_t col) const { return data.at(row * cols + col); }
};

// Every failure is std::invalid_argument. Sums accumulate from zero in
// increasing index order, one std::fma per step.
Matrix Multiply(const Matrix& left, const Matrix& right);
Matrix Add(const Matrix& left, const Matrix& right);
Matrix Scale(const Matrix& matrix, double factor);
Matrix Identity(std::uint64_t n);
std::vector<double> MultiplyVector(const Matrix& matrix, const std::vector<double>& x);

}  // namespace vantrel::joint_tracker::detail
