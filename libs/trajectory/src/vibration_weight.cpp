/*
 * Checks the vibration-weight settings and mixes raw with shaped commands. BlendArrays mixes two
 * equal-shaped sample-by-joint matrices with one weight or one weight per row.
 * BlendTailWithHeldRawEndpoint uses it to fade a shaped tail against a raw position held still.
 * JointPathCoordinate turns joint positions into cumulative path length.
 */
#include "vantrel/control/shaper/vibration_weight.hpp"

#include <cmath>

#include "require.hpp"

namespace vantrel::control::shaper {

using trajectory_detail::Require;

// Each validator returns its input unchanged when it passes, and Require rejects NaN and
// infinities through std::isfinite.
double ValidateVibrationShapingWeight(double weight) {
  Require(std::isfinite(weight) && weight >= 0.0 && weight <= 1.0,
          "vibration_shaping_weight must be in [0.0, 1.0]");
  return weight;
}

// Zero is accepted here, while the rate below must be strictly positive.
double ValidateVibrationWeightTransitionS(double transition_s) {
  Require(std::isfinite(transition_s) && transition_s >= 0.0,
          "vibration_weight_transition_s must be non-negative");
  return transition_s;
}

double ValidateVibrationWeightRatePerS(double rate_per_s) {
  Require(std::isfinite(rate_per_s) && rate_per_s > 0.0,
          "vibration_weight_rate_per_s must be positive");
  return rate_per_s;
}

// Each entry is (1 - w) * raw + w * shaped; for example w = 0.25, raw 2 and shaped 6 give 3. A
// scalar weight is not range-checked here.
BlendMatrix BlendArrays(const BlendMatrix& raw, const BlendMatrix& shaped,
                        const std::variant<double, Eigen::VectorXd>& shaping_weight) {
  Require(raw.rows() == shaped.rows() && raw.cols() == shaped.cols(),
          "raw and shaped arrays must have the same shape");
  BlendMatrix out(raw.rows(), raw.cols());
  if (const double* single = std::get_if<double>(&shaping_weight)) {
    const double w = *single;
    out = (1.0 - w) * raw.array() + w * shaped.array();
    return out;
  }
  // Per-sample weights apply one weight to each row, so each row is one sample.
  const Eigen::VectorXd& weights = std::get<Eigen::VectorXd>(shaping_weight);
  Require(weights.size() == raw.rows(), "per-sample shaping weights must match the sample count");
  for (Eigen::Index i = 0; i < raw.rows(); ++i) {
    const double w = weights[i];
    out.row(i) = (1.0 - w) * raw.row(i).array() + w * shaped.row(i).array();
  }
  return out;
}

native::ShapedTrajectory BlendTailWithHeldRawEndpoint(const Eigen::VectorXd& raw_position,
                                                      const native::ShapedTrajectory& shaped_tail,
                                                      double shaping_weight) {
  const Eigen::Index rows = shaped_tail.positions.rows();
  const Eigen::Index joints = shaped_tail.positions.cols();
  Require(raw_position.size() == joints, "raw_position length mismatch");
  Require(shaped_tail.velocities.rows() == rows && shaped_tail.accelerations.rows() == rows &&
              shaped_tail.time.size() == rows && shaped_tail.velocities.cols() == joints &&
              shaped_tail.accelerations.cols() == joints,
          "shaped_tail fields must have matching sample and joint shapes");
  // The raw endpoint is copied into every row, with zero velocity and acceleration. At weight w
  // the velocities are therefore w times the shaped ones.
  const BlendMatrix held = raw_position.transpose().replicate(rows, 1);
  const BlendMatrix still = BlendMatrix::Zero(rows, joints);
  native::ShapedTrajectory result;
  result.positions = BlendArrays(held, shaped_tail.positions, shaping_weight);
  result.velocities = BlendArrays(still, shaped_tail.velocities, shaping_weight);
  result.accelerations = BlendArrays(still, shaped_tail.accelerations, shaping_weight);
  // Timestamps come only from the shaped tail.
  result.time = shaped_tail.time;
  return result;
}

// For rows (0,0), (3,4), (3,4) the result is 0, 5, 5: repeated rows add nothing, and an empty
// matrix gives an empty vector.
Eigen::VectorXd JointPathCoordinate(const BlendMatrix& positions) {
  const Eigen::Index n = positions.rows();
  Eigen::VectorXd coordinate(n);
  if (n == 0) {
    return coordinate;
  }
  coordinate[0] = 0.0;
  for (Eigen::Index i = 1; i < n; ++i) {
    double squared = 0.0;
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
      const double step = positions(i, k) - positions(i - 1, k);
      squared += step * step;
    }
    coordinate[i] = coordinate[i - 1] + std::sqrt(squared);
  }
  return coordinate;
}

}  // namespace vantrel::control::shaper
