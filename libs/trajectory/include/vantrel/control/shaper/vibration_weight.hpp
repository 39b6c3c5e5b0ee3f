#pragma once

// The vibration-shaping weight mixes a raw command (weight 0) with its fully
// shaped form (weight 1). These are the checks of the weight and of its
// transition parameters, and the blends that apply it.

#include <variant>

#include <Eigen/Core>

#include "vantrel/native/shaped_trajectory.hpp"

namespace vantrel::control::shaper {

using BlendMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Each returns its argument when accepted and throws otherwise.
double ValidateVibrationShapingWeight(double weight);        // finite, in [0, 1]
double ValidateVibrationWeightTransitionS(double transition_s);  // finite, >= 0
double ValidateVibrationWeightRatePerS(double rate_per_s);       // finite, > 0

// (1 - w) * raw + w * shaped, with one weight for every sample or one per row.
// Weights are not range-checked: callers validate them first.
BlendMatrix BlendArrays(const BlendMatrix& raw, const BlendMatrix& shaped,
                        const std::variant<double, Eigen::VectorXd>& shaping_weight);

// Blends a shaped tail toward `raw_position` held still (zero velocity and
// acceleration) with one weight; the time is the tail's.
native::ShapedTrajectory BlendTailWithHeldRawEndpoint(const Eigen::VectorXd& raw_position,
                                                      const native::ShapedTrajectory& shaped_tail,
                                                      double shaping_weight);

// Cumulative Euclidean path length along the rows, starting at 0.
Eigen::VectorXd JointPathCoordinate(const BlendMatrix& positions);

}  // namespace vantrel::control::shaper
