#pragma once

// The few dense vector reductions shared by the KKT solve, the iteration and
// the entry checks.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace vantrel::conisol {

inline double InfNorm(const std::vector<double>& v) {
  double norm = 0.0;
  for (double e : v) norm = std::max(norm, std::abs(e));
  return norm;
}

inline double Dot(const std::vector<double>& u, const std::vector<double>& v) {
  double sum = 0.0;
  for (std::size_t k = 0; k < u.size(); ++k) sum += u[k] * v[k];
  return sum;
}

// Infinity norm of v scaled elementwise: v[k] / w[k] when divide is set,
// else v[k] * w[k].
inline double ScaledInfNorm(const std::vector<double>& v, const std::vector<double>& w, bool divide) {
  double norm = 0.0;
  for (std::size_t k = 0; k < v.size(); ++k) norm = std::max(norm, std::abs(divide ? v[k] / w[k] : v[k] * w[k]));
  return norm;
}

inline bool AllFinite(const double* v, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    if (!std::isfinite(v[k])) return false;
  }
  return true;
}

inline bool AllFinite(const std::vector<double>& v) { return AllFinite(v.data(), v.size()); }

}  // namespace vantrel::conisol
