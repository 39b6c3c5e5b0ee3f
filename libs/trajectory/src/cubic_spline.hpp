#pragma once

#include <Eigen/Core>

#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::trajectory_detail {

// Not-a-knot cubic spline through the rows of `values` at `knots`, every
// column at once. On interval i: S_i(t) = y_i + b_i s + c_i s^2 + d_i s^3 with
// s = t - t_i.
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
  util::timing::RowMajorMatrix b_;
  util::timing::RowMajorMatrix c_;
  util::timing::RowMajorMatrix d_;
};

}  // namespace vantrel::trajectory_detail
