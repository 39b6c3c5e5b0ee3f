#pragma once

#include <Eigen/Core>

#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::trajectory_detail {

// Second-order three-point derivative of every column of `values` along the
// (possibly uneven) instants `time`: one-sided at both ends, central inside.
util::timing::RowMajorMatrix FiniteDifference(const util::timing::RowMajorMatrix& values,
                                              const Eigen::VectorXd& time);

}  // namespace vantrel::trajectory_detail
