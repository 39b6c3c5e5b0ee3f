#pragma once

#include <Eigen/Core>

namespace vantrel::native {

// Shaped joint positions with their derivatives and instants. A plain record:
// its producers keep the four members consistent.
struct ShapedTrajectory {
  using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

  Matrix positions;
  Matrix velocities;
  Matrix accelerations;
  Eigen::VectorXd time;
};

}  // namespace vantrel::native
