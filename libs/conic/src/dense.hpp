#pragma once

// The few dense vector reductions shared by the KKT solve, the iteration and
// the entry checks.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace vantrel::conisol {

// The largest |v[k]|, NaN entries skipped. Four running maxima break the
// chain of dependent comparisons; a maximum is exact, so the result does not
// depend on how the entries are grouped.
inline double InfNorm(const double* v, std::size_t count) {
  double n0 = 0.0, n1 = 0.0, n2 = 0.0, n3 = 0.0;
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    n0 = std::max(n0, std::abs(v[k]));
    n1 = std::max(n1, std::abs(v[k + 1]));
    n2 = std::max(n2, std::abs(v[k + 2]));
    n3 = std::max(n3, std::abs(v[k + 3]));
  }
  for (; k < count; ++k) n0 = std::max(n0, std::abs(v[k]));
  return std::max(std::max(n0, n1), std::max(n2, n3));
}

inline double InfNorm(const std::vector<double>& v) { return InfNorm(v.data(), v.size()); }

// v[k] = u[k] - v[k], returning the infinity norm of the result (as InfNorm).
inline double SubtractFromAndNorm(const double* u, double* v, std::size_t count) {
  double n0 = 0.0, n1 = 0.0, n2 = 0.0, n3 = 0.0;
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    v[k] = u[k] - v[k];
    v[k + 1] = u[k + 1] - v[k + 1];
    v[k + 2] = u[k + 2] - v[k + 2];
    v[k + 3] = u[k + 3] - v[k + 3];
    n0 = std::max(n0, std::abs(v[k]));
    n1 = std::max(n1, std::abs(v[k + 1]));
    n2 = std::max(n2, std::abs(v[k + 2]));
    n3 = std::max(n3, std::abs(v[k + 3]));
  }
  for (; k < count; ++k) {
    v[k] = u[k] - v[k];
    n0 = std::max(n0, std::abs(v[k]));
  }
  return std::max(std::max(n0, n1), std::max(n2, n3));
}

inline double Dot(const std::vector<double>& u, const std::vector<double>& v) {
  double sum = 0.0;
  for (std::size_t k = 0; k < u.size(); ++k) sum += u[k] * v[k];
  return sum;
}

// Infinity norm of v scaled elementwise: v[k] / w[k] when divide is set,
// else v[k] * w[k].
inline double ScaledInfNorm(const std::vector<double>& v, const std::vector<double>& w, bool divide) {
  const std::size_t count = v.size();
  double n0 = 0.0, n1 = 0.0;
  std::size_t k = 0;
  if (divide) {
    for (; k + 2 <= count; k += 2) {
      n0 = std::max(n0, std::abs(v[k] / w[k]));
      n1 = std::max(n1, std::abs(v[k + 1] / w[k + 1]));
    }
  } else {
    for (; k + 2 <= count; k += 2) {
      n0 = std::max(n0, std::abs(v[k] * w[k]));
      n1 = std::max(n1, std::abs(v[k + 1] * w[k + 1]));
    }
  }
  for (; k < count; ++k) n0 = std::max(n0, std::abs(divide ? v[k] / w[k] : v[k] * w[k]));
  return std::max(n0, n1);
}

inline bool AllFinite(const double* v, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    if (!std::isfinite(v[k])) return false;
  }
  return true;
}

inline bool AllFinite(const std::vector<double>& v) { return AllFinite(v.data(), v.size()); }

}  // namespace vantrel::conisol
