#pragma once

// What a refused matrix argument was, for the end of a message that states
// what was expected: its shape when the shape is wrong, else its first value
// that is not finite, written as a numpy index so that a Python caller finds
// it at once. One message that answers a transposed array, a wrong column
// count and a NaN alike leaves the caller to guess which it was. Shared by
// the runtime library (its windowing's commands, its residual alignment's
// paths) and the backend, whose checks reach Python callers; a refusal reads
// "<what was expected>; received <this text>".

#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include <Eigen/Core>

namespace vantrel::native {

// "shape [rows, cols]" ("shape [rows]" for a vector) followed by `shape_note`
// when `shape_fits` is false; otherwise "nan at name[i, j]" (or inf, -inf;
// "name[i]" for a vector) for the first value, row by row, that is not
// finite; empty when there is none.
template <typename Derived>
std::string ReceivedMatrixText(const Eigen::DenseBase<Derived>& matrix, const std::string& name,
                               bool shape_fits, const std::string& shape_note = "") {
  if (!shape_fits) {
    // A vector's shape as numpy gives a 1-D array's.
    const std::string shape = Derived::ColsAtCompileTime == 1
                                  ? std::to_string(matrix.rows())
                                  : std::to_string(matrix.rows()) + ", " +
                                        std::to_string(matrix.cols());
    return "shape [" + shape + "]" + shape_note;
  }
  for (Eigen::Index row = 0; row < matrix.rows(); ++row) {
    for (Eigen::Index col = 0; col < matrix.cols(); ++col) {
      const double value = matrix(row, col);
      if (!std::isfinite(value)) {
        const char* text = std::isnan(value) ? "nan" : (value > 0.0 ? "inf" : "-inf");
        // A vector is indexed as numpy indexes a 1-D array.
        const std::string index = Derived::ColsAtCompileTime == 1
                                      ? std::to_string(row)
                                      : std::to_string(row) + ", " + std::to_string(col);
        return std::string(text) + " at " + name + "[" + index + "]";
      }
    }
  }
  return "";
}

// The shortest text that reads back as `value` ("0.5", "-1", "1e+308"), and
// "nan", "inf" or "-inf": what a refused number was.
inline std::string ReceivedNumberText(double value) {
  if (!std::isfinite(value)) {
    return std::isnan(value) ? "nan" : (value > 0.0 ? "inf" : "-inf");
  }
  std::array<char, 32> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), written.ptr);
}

}  // namespace vantrel::native
