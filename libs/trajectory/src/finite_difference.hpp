#pragma once

#include <Eigen/Core>

#include "vantrel/util/timing/joint_trajectory.hpp"

namespace vantrel::trajectory_detail {

// Second-order three-point derivative of every column of `values` along the
// (possibly uneven) instants `time`: one-sided at both ends, central inside.
util::timing::RowMajorMatrix FiniteDifference(const util::timing::RowMajorMatrix& values,
                                              const Eigen::VectorXd& time);

// Whether every weight that FiniteDifference gives a value on the grid `time`
// (strictly increasing) is finite: the reciprocal step of two samples, the
// three weights of each row of more. A step so short that the weights
// overflow, or so long that it overflows itself, would give non-finite
// derivatives of finite values (NaN for constant ones).
bool FiniteDifferenceWeightsAreFinite(const Eigen::VectorXd& time);

}  // namespace vantrel::trajectory_detail
