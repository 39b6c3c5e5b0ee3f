/*
 * Keeps the constraint rows as contiguous blocks, each a zero or a nonnegative cone, laid end to
 * end by Add in call order, and applies the iteration's row operations block by block. Zero-cone
 * rows get slack 0 and scaling 0, and take no part in complementarity or step limits; nonnegative
 * rows carry every positivity rule.
 */
#include "cones.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantrel::conisol {

namespace {

// Lifts a block only when its smallest entry lies below sqrt(eps), about 1.5e-8: {-3, 2} gets
// shift 4 and becomes {1, 6}, while {0.5, 2} stays as it is.
void ShiftNonnegative(double* v, std::int64_t count) {
  if (count == 0) return;
  double smallest = std::numeric_limits<double>::infinity();
  for (std::int64_t k = 0; k < count; ++k) smallest = std::min(smallest, v[k]);
  // A point already well inside keeps its shape; otherwise lift the block so
  // that its smallest entry becomes 1.
  if (smallest < std::sqrt(std::numeric_limits<double>::epsilon())) {
    const double shift = 1.0 - smallest;
    for (std::int64_t k = 0; k < count; ++k) v[k] += shift;
  }
}

}  // namespace

void ConeSet::Add(bool nonnegative, std::int64_t dim) {
  blocks_.push_back(ConeBlock{nonnegative, rows_, rows_ + dim});
  rows_ += dim;
  if (nonnegative) degree_ += dim;
}

void ConeSet::ShiftSlacksToCone(std::vector<double>& s) const {
  for (const ConeBlock& block : blocks_) {
    if (block.nonnegative) {
      ShiftNonnegative(s.data() + block.start, block.end - block.start);
    } else {
      // Zero-cone slacks must be exactly 0; their duals are free, so ShiftDualsToCone skips those
      // blocks.
      std::fill(s.begin() + block.start, s.begin() + block.end, 0.0);
    }
  }
}

void ConeSet::ShiftDualsToCone(std::vector<double>& z) const {
  for (const ConeBlock& block : blocks_) {
    if (block.nonnegative) ShiftNonnegative(z.data() + block.start, block.end - block.start);
  }
}

void ConeSet::Scaling(const std::vector<double>& s, const std::vector<double>& z, std::vector<double>& h) const {
  for (const ConeBlock& block : blocks_) {
    // Dividing by z needs every nonnegative dual to be nonzero; after ShiftDualsToCone each such
    // entry is at least sqrt(eps).
    for (std::int64_t i = block.start; i < block.end; ++i) h[i] = block.nonnegative ? s[i] / z[i] : 0.0;
  }
}

void ConeSet::IdentityScaling(std::vector<double>& h) const {
  for (const ConeBlock& block : blocks_) {
    for (std::int64_t i = block.start; i < block.end; ++i) h[i] = block.nonnegative ? 1.0 : 0.0;
  }
}

double ConeSet::Complementarity(const std::vector<double>& s, const std::vector<double>& z) const {
  double sum = 0.0;
  for (const ConeBlock& block : blocks_) {
    if (!block.nonnegative) continue;
    for (std::int64_t i = block.start; i < block.end; ++i) sum += s[i] * z[i];
  }
  return sum;
}

double ConeSet::MaxStep(const std::vector<double>& s, const std::vector<double>& ds, const std::vector<double>& z,
                        const std::vector<double>& dz, double cap) const {
  double step = cap;
  for (const ConeBlock& block : blocks_) {
    if (!block.nonnegative) continue;
    for (std::int64_t i = block.start; i < block.end; ++i) {
      // Only entries moving toward 0 limit the step: s = 2, ds = -4 caps it at 0.5. An entry that
      // is already negative yields a negative ratio, which the clamp below turns into 0.
      if (ds[i] < 0.0) step = std::min(step, -s[i] / ds[i]);
      if (dz[i] < 0.0) step = std::min(step, -z[i] / dz[i]);
    }
  }
  return std::max(step, 0.0);
}

}  // namespace vantrel::conisol
