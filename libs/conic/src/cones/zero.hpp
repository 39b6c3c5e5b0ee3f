#pragma once

// The zero cone {0} of equality rows: its slacks are pinned at 0 and its duals
// are free, so it adds nothing to the complementarity, bounds no step and
// takes no scaling (H = 0 on its rows). Each operation acts on the cone's own
// rows, passed as pointers to their first entry.

#include <algorithm>
#include <cstdint>

namespace vantrel::conisol::zero_cone {

// Slacks are pinned at 0; the free duals stay as they are.
inline void ShiftToCone(double* s, double*, std::int64_t dim) { std::fill(s, s + dim, 0.0); }

inline void SetScaling(const double*, const double*, double* h, std::int64_t dim) { std::fill(h, h + dim, 0.0); }

inline void SetIdentityScaling(double* h, std::int64_t dim) { std::fill(h, h + dim, 0.0); }

inline double Complementarity(const double*, const double*, std::int64_t) { return 0.0; }

inline void AffineTarget(const double*, const double*, double* ds, std::int64_t dim) { std::fill(ds, ds + dim, 0.0); }

inline void CombinedTarget(const double*, const double*, const double*, const double*, double, double* ds,
                           std::int64_t dim) {
  std::fill(ds, ds + dim, 0.0);
}

inline void TargetRhs(const double*, const double*, double* rhs, std::int64_t dim) { std::fill(rhs, rhs + dim, 0.0); }

inline void SlackStep(const double*, const double*, const double*, const double*, double* step_s, std::int64_t dim) {
  std::fill(step_s, step_s + dim, 0.0);
}

inline double MaxStep(const double*, const double*, const double*, const double*, std::int64_t, double cap) {
  return cap;
}

inline double MinComplementarity(const double*, const double*, std::int64_t, double bound) { return bound; }

}  // namespace vantrel::conisol::zero_cone
