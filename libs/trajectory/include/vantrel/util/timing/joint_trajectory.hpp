#pragma once

// Joint-space trajectories and per-joint state limits: the values that the
// planners, QPs and windows of the toolkit pass around.

#include <optional>

#include <Eigen/Core>

namespace vantrel::util::timing {

// Samples by joints, one row per sample.
using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Lower and upper bound of one kind of joint state, one entry per joint.
struct JointStateBox {
  JointStateBox(Eigen::VectorXd lower, Eigen::VectorXd upper);

  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
};

// Optional position, velocity, acceleration and jerk boxes; the present ones
// share one joint count.
struct JointStateLimits {
  JointStateLimits(std::optional<JointStateBox> q = std::nullopt,
                   std::optional<JointStateBox> qd = std::nullopt,
                   std::optional<JointStateBox> qdd = std::nullopt,
                   std::optional<JointStateBox> qddd = std::nullopt);

  std::optional<JointStateBox> q;
  std::optional<JointStateBox> qd;
  std::optional<JointStateBox> qdd;
  std::optional<JointStateBox> qddd;
};

// Positions sampled at strictly increasing instants. Velocities, accelerations
// and jerks are either given or derived on first request by second-order
// finite differences on the (possibly uneven) time grid, then kept. The
// instants, given or spanned by a dt, must be finite and spaced so that the
// finite-difference weights are finite.
//
// The derivative accessors are const but fill the caches on first use without
// a lock: serialise the first call on an object shared between threads.
class JointTrajectory {
 public:
  JointTrajectory(RowMajorMatrix positions, std::optional<RowMajorMatrix> velocities = std::nullopt,
                  std::optional<RowMajorMatrix> accelerations = std::nullopt,
                  std::optional<Eigen::VectorXd> time = std::nullopt,
                  std::optional<double> dt = std::nullopt,
                  std::optional<RowMajorMatrix> jerks = std::nullopt);

  const RowMajorMatrix& velocities() const;
  const RowMajorMatrix& accelerations() const;
  const RowMajorMatrix& jerks() const;

  // A new trajectory built through the constructor from copies of everything
  // held now, derived caches included.
  JointTrajectory Copy() const;

  RowMajorMatrix positions;
  Eigen::VectorXd time;

 private:
  mutable std::optional<RowMajorMatrix> velocities_;
  mutable std::optional<RowMajorMatrix> accelerations_;
  mutable std::optional<RowMajorMatrix> jerks_;
};

}  // namespace vantrel::util::timing
