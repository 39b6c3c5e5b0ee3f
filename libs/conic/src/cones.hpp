#pragma once

// The cones of the constraint rows. A zero cone pins its slacks at 0 and
// leaves its duals free; a nonnegative cone keeps slacks and duals positive.
// Each cone covers a contiguous block of rows; the composite applies the
// operations of the interior-point iteration cone by cone.

#include <cstdint>
#include <vector>

namespace vantrel::conisol {

struct ConeBlock {
  bool nonnegative = false;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

class ConeSet {
 public:
  void Add(bool nonnegative, std::int64_t dim);

  std::int64_t rows() const { return rows_; }
  // Rows that take part in the complementarity measure.
  std::int64_t degree() const { return degree_; }
  const std::vector<ConeBlock>& blocks() const { return blocks_; }

  // Moves a starting point into the interior: slacks of zero cones become 0,
  // nonnegative blocks are shifted so that their smallest entry is at least 1
  // whenever it was not already safely positive.
  void ShiftSlacksToCone(std::vector<double>& s) const;
  void ShiftDualsToCone(std::vector<double>& z) const;

  // H = s / z on nonnegative rows, 0 on zero-cone rows (the initial point
  // uses H = 1 on nonnegative rows).
  void Scaling(const std::vector<double>& s, const std::vector<double>& z, std::vector<double>& h) const;
  void IdentityScaling(std::vector<double>& h) const;

  // s'z over the nonnegative rows.
  double Complementarity(const std::vector<double>& s, const std::vector<double>& z) const;

  // Largest step in [0, cap] keeping s + a*ds and z + a*dz in the cones.
  double MaxStep(const std::vector<double>& s, const std::vector<double>& ds, const std::vector<double>& z,
                 const std::vector<double>& dz, double cap) const;

 private:
  std::vector<ConeBlock> blocks_;
  std::int64_t rows_ = 0;
  std::int64_t degree_ = 0;
};

}  // namespace vantrel::conisol
