#pragma once

#include <vector>

#include <Eigen/Core>

#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::trajectory_detail {

// LU factorisation with partial (row) pivoting of an n x n matrix with `lower`
// sub-diagonals and `upper` super-diagonals, stored and factorised within the
// band: O(n) memory and time for a fixed bandwidth. Pivoting may widen U by
// `lower` diagonals, which the storage reserves. A zero pivot is not trapped:
// it yields non-finite solutions, which the caller checks.
class BandedLu {
 public:
  BandedLu(Eigen::Index size, int lower, int upper);

  // Entry (row, column) of the matrix before Factorize(); |column - row| must
  // lie within the band.
  double& at(Eigen::Index row, Eigen::Index column) {
    return band_[static_cast<std::size_t>(row * width_ + (column - row + lower_))];
  }

  void Factorize();
  // Overwrites every column of `rhs` (n rows) with the solution.
  void Solve(util::timing::RowMajorMatrix& rhs) const;

 private:
  double entry(Eigen::Index row, Eigen::Index column) const {
    return band_[static_cast<std::size_t>(row * width_ + (column - row + lower_))];
  }

  Eigen::Index size_;
  int lower_;
  int upper_;
  Eigen::Index width_;  // lower (multipliers) + 1 + upper + lower (pivoting fill)
  std::vector<double> band_;
  std::vector<Eigen::Index> pivots_;
};

}  // namespace vantrel::trajectory_detail
