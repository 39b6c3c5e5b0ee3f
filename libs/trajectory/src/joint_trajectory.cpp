/*
 * Validates joint-state boxes, limit sets and trajectories, throwing on the first rule an input
 * breaks, and derives missing trajectory derivatives on first request. Each derivative accessor
 * differentiates the one below it, so a call to jerks() first fills accelerations and then
 * velocities. Derivatives that were given are kept and never recomputed. The constructor checks in
 * this order: positions, time, finiteness of the weights, then the given derivatives.
 */
#include "vantrel/util/timing/joint_trajectory.hpp"

#include <cmath>
#include <string>

#include "finite_difference.hpp"
#include "require.hpp"

namespace vantrel::util::timing {
namespace {

using trajectory_detail::Require;

// An absent derivative passes. A present one must have the shape of positions and hold only finite
// values.
void CheckDerivative(const std::optional<RowMajorMatrix>& derivative, const char* name,
                     const RowMajorMatrix& positions) {
  if (!derivative) {
    return;
  }
  const std::string prefix = std::string("JointTrajectory.") + name;
  if (derivative->rows() != positions.rows() || derivative->cols() != positions.cols()) {
    trajectory_detail::Reject(prefix + " must match JointTrajectory.positions shape.");
  }
  if (!derivative->allFinite()) {
    trajectory_detail::Reject(prefix + " must contain only finite values.");
  }
}

}  // namespace

JointStateBox::JointStateBox(Eigen::VectorXd lower_bounds, Eigen::VectorXd upper_bounds)
    : lower(std::move(lower_bounds)), upper(std::move(upper_bounds)) {
  Require(lower.size() == upper.size(), "Lower and upper limits must have matching shapes.");
  Require(lower.allFinite() && upper.allFinite(),
          "Joint-state limits must contain only finite values.");
  for (Eigen::Index i = 0; i < lower.size(); ++i) {
    // Equal bounds are allowed. NaN has already been refused by the finiteness check above.
    Require(!(upper[i] < lower[i]), "Lower limits cannot exceed upper limits.");
  }
}

JointStateLimits::JointStateLimits(std::optional<JointStateBox> q_box,
                                   std::optional<JointStateBox> qd_box,
                                   std::optional<JointStateBox> qdd_box,
                                   std::optional<JointStateBox> qddd_box)
    : q(std::move(q_box)), qd(std::move(qd_box)), qdd(std::move(qdd_box)), qddd(std::move(qddd_box)) {
  // The first present box fixes the joint count and each later one must match it. Comparing only
  // lower sizes is enough, because each box has already matched its lower and upper sizes. If
  // every box is absent, the set is accepted.
  std::optional<Eigen::Index> length;
  for (const auto* box : {&q, &qd, &qdd, &qddd}) {
    if (!box->has_value()) {
      continue;
    }
    const Eigen::Index box_length = (*box)->lower.size();
    Require(!length || *length == box_length,
            "Position, velocity, acceleration, and jerk limits must have matching shapes.");
    length = box_length;
  }
}

JointTrajectory::JointTrajectory(RowMajorMatrix positions_in,
                                 std::optional<RowMajorMatrix> velocities,
                                 std::optional<RowMajorMatrix> accelerations,
                                 std::optional<Eigen::VectorXd> time_in, std::optional<double> dt,
                                 std::optional<RowMajorMatrix> jerks)
    : positions(std::move(positions_in)),
      velocities_(std::move(velocities)),
      accelerations_(std::move(accelerations)),
      jerks_(std::move(jerks)) {
  const Eigen::Index n = positions.rows();
  // When there are zero rows, the finiteness check is skipped and the sample-count error below is
  // thrown instead.
  if (n > 0 && positions.cols() > 0) {
    Require(positions.allFinite(), "JointTrajectory.positions must contain only finite values.");
  }
  if (n == 0) {
    trajectory_detail::Reject(
        "JointTrajectory requires at least 1 sample to support velocity and acceleration "
        "evaluation, got 0.");
  }
  // A given time takes precedence, and dt is then ignored.
  if (time_in) {
    time = std::move(*time_in);
    Require(time.size() == n, "JointTrajectory.positions must align with JointTrajectory.time.");
  } else {
    Require(dt.has_value(), "Either `time` or `dt` must be provided.");
    Require(std::isfinite(*dt) && *dt > 0.0, "JointTrajectory.dt must be finite and positive.");
    time.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      // Each instant is i * dt with one rounding, starting at 0. For example, dt = 0.01 and three
      // samples give 0, 0.01 and 0.02.
      time[i] = static_cast<double>(i) * *dt;
    }
  }
  // The grid a dt spans is checked as a given one: a dt so long that the
  // grid overflows is refused as those instants given as the time are.
  Require(time.allFinite(), "JointTrajectory.time must contain only finite values.");
  // Equal neighbouring instants are refused, as well as decreasing ones.
  for (Eigen::Index i = 0; i + 1 < n; ++i) {
    Require(time[i + 1] > time[i], "JointTrajectory.time must be strictly increasing.");
  }
  // Steps so short (a subnormal dt) or so long that the derivative weights
  // overflow would derive NaN velocities from these finite positions.
  Require(trajectory_detail::FiniteDifferenceWeightsAreFinite(time),
          "JointTrajectory.time steps must keep the finite-difference weights finite.");
  // Given derivatives are checked only after the grid, so a bad grid is reported first.
  CheckDerivative(velocities_, "velocities", positions);
  CheckDerivative(accelerations_, "accelerations", positions);
  CheckDerivative(jerks_, "jerks", positions);
}

// The first call stores the result and every later call returns a reference to that same matrix.
const RowMajorMatrix& JointTrajectory::velocities() const {
  if (!velocities_) {
    velocities_ = trajectory_detail::FiniteDifference(positions, time);
  }
  return *velocities_;
}

// This differentiates the velocities as held, whether given or derived, so given velocities shape
// the derived accelerations.
const RowMajorMatrix& JointTrajectory::accelerations() const {
  if (!accelerations_) {
    accelerations_ = trajectory_detail::FiniteDifference(velocities(), time);
  }
  return *accelerations_;
}

const RowMajorMatrix& JointTrajectory::jerks() const {
  if (!jerks_) {
    jerks_ = trajectory_detail::FiniteDifference(accelerations(), time);
  }
  return *jerks_;
}

// The copy goes back through the constructor and is validated again. dt stays unset because time
// is given, and caches that were never filled stay empty in the copy.
JointTrajectory JointTrajectory::Copy() const {
  return JointTrajectory(positions, velocities_, accelerations_, time, std::nullopt, jerks_);
}

}  // namespace vantrel::util::timing
