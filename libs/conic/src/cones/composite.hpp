#pragma once

// The product cone of the constraint rows: each cone covers a contiguous
// block of rows, and every operation of the interior-point iteration is
// applied block by block with the formulas of the block's cone kind
// (zero.hpp, nonnegative.hpp). Vectors are indexed by constraint row.

#include <cstdint>
#include <vector>

#include "vantrel/conisol/conisol.hpp"

namespace vantrel::conisol {

struct ConeBlock {
  ConeKind kind = ConeKind::kZero;
  std::int64_t start = 0;
  std::int64_t end = 0;

  std::int64_t dim() const { return end - start; }
};

class CompositeCone {
 public:
  void Add(ConeKind kind, std::int64_t dim);

  std::int64_t rows() const { return rows_; }
  // Rows that take part in the complementarity measure.
  std::int64_t degree() const { return degree_; }
  const std::vector<ConeBlock>& blocks() const { return blocks_; }
  // Marks each row that belongs to a nonnegative cone.
  std::vector<unsigned char> NonnegativeRows() const;

  // Moves a starting pair into the interior of the cone and its dual.
  void ShiftToCone(std::vector<double>& s, std::vector<double>& z) const;

  // The diagonal scaling H of the KKT system for the iterate (s, z), and the
  // one the starting point uses (the identity on nonnegative rows).
  void SetScaling(const std::vector<double>& s, const std::vector<double>& z, std::vector<double>& h) const;
  void SetIdentityScaling(std::vector<double>& h) const;

  // s'z.
  double Complementarity(const std::vector<double>& s, const std::vector<double>& z) const;
  // The smallest s_i z_i over rows with a complementarity, or bound when
  // there is none smaller.
  double MinComplementarity(const std::vector<double>& s, const std::vector<double>& z, double bound) const;

  // Complementarity targets of the predictor and of the corrector.
  void AffineTarget(const std::vector<double>& s, const std::vector<double>& z, std::vector<double>& ds) const;
  void CombinedTarget(const std::vector<double>& s, const std::vector<double>& z,
                      const std::vector<double>& affine_s, const std::vector<double>& affine_z, double sigma_mu,
                      std::vector<double>& ds) const;

  // The constraint-row right-hand side a target adds to the KKT system, and
  // the slack step that follows from the dual step.
  void TargetRhs(const std::vector<double>& ds, const std::vector<double>& z, double* rhs) const;
  void SlackStep(const std::vector<double>& ds, const std::vector<double>& s, const std::vector<double>& z,
                 const std::vector<double>& step_z, std::vector<double>& step_s) const;

  // Largest step in [0, cap] keeping s + a*step_s and z + a*step_z in the cones.
  double MaxStep(const std::vector<double>& s, const std::vector<double>& step_s, const std::vector<double>& z,
                 const std::vector<double>& step_z, double cap) const;

 private:
  std::vector<ConeBlock> blocks_;
  std::int64_t rows_ = 0;
  std::int64_t degree_ = 0;
};

}  // namespace vantrel::conisol
