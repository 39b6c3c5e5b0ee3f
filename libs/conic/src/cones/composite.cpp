/*
 * Holds the constraint rows as contiguous blocks, each a zero or a nonnegative cone, added in row
 * order, and applies each step of the interior-point iteration block by block. Every method walks
 * the blocks, switches on the kind and hands the matching per-cone function a pointer to the
 * block's first row and its length. Every vector passed must therefore hold at least rows()
 * entries, indexed like the rows. MinComplementarity and MaxStep thread one running value through
 * the blocks in order, and each block's function receives the value left by those before it.
 */
#include "composite.hpp"

#include <algorithm>

#include "nonnegative.hpp"
#include "zero.hpp"

namespace vantrel::conisol {

void CompositeCone::Add(ConeKind kind, std::int64_t dim) {
  // Each block starts where the last one ended, so rows_ is always the next free row; degree_
  // counts only nonnegative rows, the rows that take part in complementarity.
  blocks_.push_back(ConeBlock{kind, rows_, rows_ + dim});
  rows_ += dim;
  if (kind == ConeKind::kNonnegative) degree_ += dim;
}

std::vector<unsigned char> CompositeCone::NonnegativeRows() const {
  // One byte per row, 1 on nonnegative rows and 0 on zero-cone rows: with blocks of 2 zero rows
  // and then 3 nonnegative rows it is {0, 0, 1, 1, 1}.
  std::vector<unsigned char> marks(static_cast<std::size_t>(rows_), 0);
  for (const ConeBlock& block : blocks_) {
    if (block.kind == ConeKind::kNonnegative) std::fill(marks.begin() + block.start, marks.begin() + block.end, 1);
  }
  return marks;
}

void CompositeCone::ShiftToCone(std::vector<double>& s, std::vector<double>& z) const {
  for (const ConeBlock& b : blocks_) {
    switch (b.kind) {
      case ConeKind::kZero: zero_cone::ShiftToCone(&s[b.start], &z[b.start], b.dim()); break;
      case ConeKind::kNonnegative: nonnegative_cone::ShiftToCone(&s[b.start], &z[b.start], b.dim()); break;
    }
  }
}

void CompositeCone::SetScaling(const std::vector<double>& s, const std::vector<double>& z,
                               std::vector<double>& h) const {
  for (const ConeBlock& b : blocks_) {
    switch (b.kind) {
      case ConeKind::kZero: zero_cone::SetScaling(&s[b.start], &z[b.start], &h[b.start], b.dim()); break;
      case ConeKind::kNonnegative:
        nonnegative_cone::SetScaling(&s[b.start], &z[b.start], &h[b.start], b.dim());
        break;
    }
  }
}

void CompositeCone::SetIdentityScaling(std::vector<double>& h) const {
  for (const ConeBlock& b : blocks_) {
    switch (b.kind) {
      case ConeKind::kZero: zero_cone::SetIdentityScaling(&h[b.start], b.dim()); break;
      case ConeKind::kNonnegative: nonnegative_cone::SetIdentityScaling(&h[b.start], b.dim()); break;
    }
  }
}

double CompositeCone::Complementarity(const std::vector<double>& s, const std::vector<double>& z) const {
  double sum = 0.0;
  for (const ConeBlock& b : blocks_) {
    switch (b.kind) {
      case ConeKind::kZero: sum += zero_cone::Complementarity(&s[b.start], &z[b.start], b.dim()); break;
      case ConeKind::kNonnegative:
        sum += nonnegative_cone::Complementarity(&s[b.start], &z[b.start], b.dim());
        break;
    }
  }
  return sum;
}

double CompositeCone::MinComplementarity(const std::vector<double>& s, const std::vector<double>& z,
                                         double bound) const {
  // bound enters as the caller's starting value, and each block's function gets the value the
  // blocks before it left, so the result reflects every block; with no blocks the bound comes back
  // unchanged.
  for (const ConeBlock& b : blocks_) {
    switch (b.kind) {
      case ConeKind::kZero: bound = zero_cone::MinComplementarity(&s[b.start], &z[b.start], b.dim(), bound); break;
      case ConeKind::kNonnegative:
        bound = nonnegative_cone::MinComplementarity(&s[b.start], &z[b.start], b.dim(), bound);
        break;
    }
  }
  return bound;
}

void CompositeCone::AffineTarget(const std::vector<double>& s, const std::vector<double>& z,
                                 std::vector<double>& ds) const {
  for (const ConeBlock& b : blocks_) {
    switch (b.kind) {
      case ConeKind::kZero: zero_cone::AffineTarget(&s[b.start], &z[b.start], &ds[b.start], b.dim()); break;
      case ConeKind::kNonnegative:
        nonnegative_cone::AffineTarget(&s[b.start], &z[b.start], &ds[b.start], b.dim());
        break;
    }
  }
}

void CompositeCone::CombinedTarget(const std::vector<double>& s, const std::vector<double>& z,
                                   const std::vector<double>& affine_s, const std::vector<double>& affine_z,
                                   double sigma_mu, std::vector<double>& ds) const {
  // sigma_mu is the same for every block; only the slices of s, z, the affine steps and ds move
  // with the block.
  for (const ConeBlock& b : blocks_) {
    switch (b.kind) {
      case ConeKind::kZero:
        zero_cone::CombinedTarget(&s[b.start], &z[b.start], &affine_s[b.start], &affine_z[b.start], sigma_mu,
                                  &ds[b.start], b.dim());
        break;
      case ConeKind::kNonnegative:
        nonnegative_cone::CombinedTarget(&s[b.start], &z[b.start], &affine_s[b.start], &affine_z[b.start], sigma_mu,
                                         &ds[b.start], b.dim());
        break;
    }
  }
}

// rhs is a raw pointer, so it may point into a longer system vector; each block writes its rows at
// rhs + start, so rows() entries from rhs must exist.
void CompositeCone::TargetRhs(const std::vector<double>& ds, const std::vector<double>& z, double* rhs) const {
  for (const ConeBlock& b : blocks_) {
    switch (b.kind) {
      case ConeKind::kZero: zero_cone::TargetRhs(&ds[b.start], &z[b.start], rhs + b.start, b.dim()); break;
      case ConeKind::kNonnegative:
        nonnegative_cone::TargetRhs(&ds[b.start], &z[b.start], rhs + b.start, b.dim());
        break;
    }
  }
}

void CompositeCone::SlackStep(const std::vector<double>& ds, const std::vector<double>& s,
                              const std::vector<double>& z, const std::vector<double>& step_z,
                              std::vector<double>& step_s) const {
  for (const ConeBlock& b : blocks_) {
    switch (b.kind) {
      case ConeKind::kZero:
        zero_cone::SlackStep(&ds[b.start], &s[b.start], &z[b.start], &step_z[b.start], &step_s[b.start], b.dim());
        break;
      case ConeKind::kNonnegative:
        nonnegative_cone::SlackStep(&ds[b.start], &s[b.start], &z[b.start], &step_z[b.start], &step_s[b.start],
                                    b.dim());
        break;
    }
  }
}

double CompositeCone::MaxStep(const std::vector<double>& s, const std::vector<double>& step_s,
                              const std::vector<double>& z, const std::vector<double>& step_z, double cap) const {
  // cap seeds the running step, which passes through every block's function in row order; the
  // final value is clamped at 0, so the caller never gets a negative step. With no blocks, cap
  // itself comes back unless it is negative.
  double step = cap;
  for (const ConeBlock& b : blocks_) {
    switch (b.kind) {
      case ConeKind::kZero:
        step = zero_cone::MaxStep(&s[b.start], &step_s[b.start], &z[b.start], &step_z[b.start], b.dim(), step);
        break;
      case ConeKind::kNonnegative:
        step = nonnegative_cone::MaxStep(&s[b.start], &step_s[b.start], &z[b.start], &step_z[b.start], b.dim(),
                                         step);
        break;
    }
  }
  return std::max(step, 0.0);
}

}  // namespace vantrel::conisol
