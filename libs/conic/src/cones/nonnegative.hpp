#pragma once

// The nonnegative cone of inequality rows: slacks and duals stay positive,
// and the Nesterov-Todd scaling is the diagonal H = s / z. Each operation
// acts on the cone's own rows, passed as pointers to their first entry.
//
// A direction (ds, dz) satisfies the linearised complementarity
//   z ds + s dz = -target,
// so ds = -(target + s dz) / z, and eliminating ds from A dx + ds = r leaves
// the KKT row A dx - H dz = r + target / z.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vantrel::conisol::nonnegative_cone {

// A block already well inside keeps its shape; otherwise it is lifted so that
// its smallest entry becomes 1.
inline void ShiftToInterior(double* v, std::int64_t dim) {
  if (dim == 0) return;
  const double smallest = *std::min_element(v, v + dim);
  if (smallest < std::sqrt(std::numeric_limits<double>::epsilon())) {
    const double shift = 1.0 - smallest;
    for (std::int64_t k = 0; k < dim; ++k) v[k] += shift;
  }
}

// Moves a starting pair into the interior, slacks and duals each on their own.
inline void ShiftToCone(double* s, double* z, std::int64_t dim) {
  ShiftToInterior(s, dim);
  ShiftToInterior(z, dim);
}

inline void SetScaling(const double* s, const double* z, double* h, std::int64_t dim) {
  for (std::int64_t k = 0; k < dim; ++k) h[k] = s[k] / z[k];
}

inline void SetIdentityScaling(double* h, std::int64_t dim) { std::fill(h, h + dim, 1.0); }

inline double Complementarity(const double* s, const double* z, std::int64_t dim) {
  double sum = 0.0;
  for (std::int64_t k = 0; k < dim; ++k) sum += s[k] * z[k];
  return sum;
}

// The predictor drives s z to zero.
inline void AffineTarget(const double* s, const double* z, double* ds, std::int64_t dim) {
  for (std::int64_t k = 0; k < dim; ++k) ds[k] = s[k] * z[k];
}

// The corrector aims at sigma*mu with Mehrotra's second-order term.
inline void CombinedTarget(const double* s, const double* z, const double* affine_s, const double* affine_z,
                           double sigma_mu, double* ds, std::int64_t dim) {
  for (std::int64_t k = 0; k < dim; ++k) ds[k] = s[k] * z[k] - sigma_mu + affine_s[k] * affine_z[k];
}

inline void TargetRhs(const double* ds, const double* z, double* rhs, std::int64_t dim) {
  for (std::int64_t k = 0; k < dim; ++k) rhs[k] = ds[k] / z[k];
}

inline void SlackStep(const double* ds, const double* s, const double* z, const double* step_z, double* step_s,
                      std::int64_t dim) {
  for (std::int64_t k = 0; k < dim; ++k) step_s[k] = -(ds[k] + s[k] * step_z[k]) / z[k];
}

inline double MaxStep(const double* s, const double* step_s, const double* z, const double* step_z, std::int64_t dim,
                      double cap) {
  double step = cap;
  for (std::int64_t k = 0; k < dim; ++k) {
    if (step_s[k] < 0.0) step = std::min(step, -s[k] / step_s[k]);
    if (step_z[k] < 0.0) step = std::min(step, -z[k] / step_z[k]);
  }
  return step;
}

inline double MinComplementarity(const double* s, const double* z, std::int64_t dim, double bound) {
  for (std::int64_t k = 0; k < dim; ++k) bound = std::min(bound, s[k] * z[k]);
  return bound;
}

}  // namespace vantrel::conisol::nonnegative_cone
