#pragma once

#include <Eigen/Core>

#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::trajectory_detail {

// Not-a-knot cubic spline through the rows of `values` at `knots`, every
// column at once, held by its second derivatives at the knots. On interval i:
// S_i(t) = y_i + b_i s + c_i s^2 + d_i s^3 with s = t - t_i, where
// b_i = (y_(i+1) - y_i) / h_i - h_i (2 M_i + M_(i+1)) / 6, c_i = M_i / 2 and
// d_i = (M_(i+1) - M_i) / (6 h_i). Keeps references to `knots` and `values`.
class NotAKnotCubicSpline {
 public:
  // Needs at least two knots; two give the straight line and three one
  // parabola.
  NotAKnotCubicSpline(const Eigen::VectorXd& knots, const util::timing::RowMajorMatrix& values);

  // Positions, velocities and accelerations at each of `instants`.
  void Evaluate(const Eigen::VectorXd& instants, util::timing::RowMajorMatrix& positions,
                util::timing::RowMajorMatrix& velocities,
                util::timing::RowMajorMatrix& accelerations) const;

 private:
  const Eigen::VectorXd& knots_;
  const util::timing::RowMajorMatrix& values_;
  util::timing::RowMajorMatrix moments_;
};

}  // namespace vantrel::trajectory_detail
