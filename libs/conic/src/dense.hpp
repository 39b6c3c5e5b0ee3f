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

inline bool AllFinite(const double* v, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    if (!std::isfinite(v[k])) return false;
  }
  return true;
}

inline bool AllFinite(const std::vector<double>& v) { return AllFinite(v.data(), v.size()); }

}  // namespace vantrel::conisol
