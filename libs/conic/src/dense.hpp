#pragma once

// The few dense vector reductions shared by the KKT solve, the iteration and
// the entry checks.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The sum of |u[k] v[k]|: the size of the terms that Dot(u, v) adds up.
inline double DotTerms(const std::vector<double>& u, const std::vector<double>& v) {
  double sum = 0.0;
  for (std::size_t k = 0; k < u.size(); ++k) sum += std::abs(u[k] * v[k]);
  return sum;
}

// Infinity norm of v scaled elementwise: v[k] / w[k] when divide is set,
// else v[k] * w[k].
inline double ScaledInfNorm(const std::vector<double>& v, const std::vector<double>& w, bool divide) {
  const std::size_t count = v.size();
  double norm = 0.0;
  std::size_t k = 0;
#if defined(__SSE2__)
  // Two at a time: the same correctly rounded quotients and products, and a
  // packed maximum that, like std::max(norm, x), keeps the norm when x is
  // NaN (a maximum is exact, so the grouping does not matter).
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  __m128d norm2 = _mm_setzero_pd();
  for (; k + 2 <= count; k += 2) {
    const __m128d a = _mm_loadu_pd(v.data() + k);
    const __m128d b = _mm_loadu_pd(w.data() + k);
    const __m128d x = _mm_and_pd(divide ? _mm_div_pd(a, b) : _mm_mul_pd(a, b), magnitude);
    norm2 = _mm_max_pd(x, norm2);
  }
  norm = std::max(norm, std::max(_mm_cvtsd_f64(norm2), _mm_cvtsd_f64(_mm_unpackhi_pd(norm2, norm2))));
#endif
  for (; k < count; ++k) norm = std::max(norm, std::abs(divide ? v[k] / w[k] : v[k] * w[k]));
  return norm;
}

// v[k] * 0 is 0 for a finite entry and NaN for an infinite or NaN one, and
// a NaN survives the sums: one test at the end instead of one per entry.
inline bool AllFinite(const double* v, std::size_t count) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    s0 += v[k] * 0.0;
    s1 += v[k + 1] * 0.0;
    s2 += v[k + 2] * 0.0;
    s3 += v[k + 3] * 0.0;
  }
  for (; k < count; ++k) s0 += v[k] * 0.0;
  return !std::isnan(s0 + s1 + s2 + s3);
}

inline bool AllFinite(const std::vector<double>& v) { return AllFinite(v.data(), v.size()); }

}  // namespace vantrel::conisol
