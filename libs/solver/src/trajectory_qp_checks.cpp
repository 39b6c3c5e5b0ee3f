// Checks of a trajectory QP request, in the order their errors are reported:
// grid, weights, weight combinations, joint count, shapes, then the extra
// position costs (their symmetry and convexity in trajectory_qp_convexity.cpp).

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "trajectory_qp_problem.hpp"
#include "vantrel/util/timing/instant_rounding.hpp"

namespace vantrel::util::trajopt::detail {

// Every rejection below ends here as std::invalid_argument.
void RejectRequest(const std::string& message) { throw std::invalid_argument(message); }

namespace {

using timing::JointStateBox;

struct GridSize {
  std::uint64_t sample_count = 0;
  double dt = 0.0;
};

// With qtraj_ref, N and dt come from the reference, its sample count and first step; without it, N
// and dt must both be supplied.
GridSize CheckGrid(const TrajectoryQpRequest& request) {
  if (request.qtraj_ref) {
    const timing::JointTrajectory& reference = *request.qtraj_ref;
    const Eigen::Index count = reference.positions.rows();
    RequireRequest(count >= 2, "qtraj_ref must contain at least 2 samples.");
    const Eigen::VectorXd& time = reference.time;
    // Each step must be finite and positive before uniformity is tested.
    for (Eigen::Index k = 0; k + 1 < count; ++k) {
      const double step = time[k + 1] - time[k];
      RequireRequest(std::isfinite(step) && step > 0.0, "qtraj_ref timestamps must be finite and strictly increasing.");
    }
    // Steps match the first one as util::timing::StepsMatchFirstStep tests
    // them; the given dt (exact as given) matches the first step within the
    // same tolerance plus the rounding of the first step's two instants.
    RequireRequest(timing::StepsMatchFirstStep(time), "qtraj_ref must be uniformly sampled to define a fixed-grid QP.");
    const double period = time[1] - time[0];
    // A 0.01 s period gives 1e-8 + 1e-7 = 1.1e-7 s, to which the rounding of time[0] and time[1]
    // is added.
    const double tolerance = 1e-8 + 1e-5 * std::abs(period);
    RequireRequest(!request.N || *request.N == static_cast<std::uint64_t>(count),
                   "N must match qtraj_ref.N when both are supplied.");
    const double first_step_rounding = timing::RoundingsS(timing::kRoundingsOfAStep, {time[0], time[1]});
    RequireRequest(!request.dt || !(std::abs(*request.dt - period) > tolerance + first_step_rounding),
                   "dt must match the sample period of qtraj_ref when both are supplied.");
    // The reference's period is returned, so a given dt within tolerance never changes the grid.
    return {static_cast<std::uint64_t>(count), period};
  }
  // N = 2 is the fewest allowed, giving a single step.
  RequireRequest(request.N && *request.N >= 2, "N must be at least 2 or inferred from qtraj_ref.");
  RequireRequest(request.dt && std::isfinite(*request.dt) && *request.dt > 0.0,
                 "dt must be finite and greater than zero or inferred from qtraj_ref.");
  return {*request.N, *request.dt};
}

// Written as a negation so that NaN, which fails every comparison, is rejected too.
void CheckWeight(double weight, const char* name) {
  if (!(std::isfinite(weight) && weight >= 0.0)) {
    RejectRequest(std::string(name) + " must be finite and nonnegative.");
  }
}

struct NamedVector {
  const char* name;
  const std::optional<Eigen::VectorXd>* vector;
};

struct NamedBox {
  const char* name;
  const std::optional<JointStateBox>* box;
};

// dof comes from the first source present: qtraj_ref's columns, else the first given target in q0
// to qdd1 order, else the first given box's lower bound; a 3-entry q1 beside a 4-joint q box gives
// dof 3, and the box then fails its shape check.
std::optional<Eigen::Index> JointCount(const TrajectoryQpRequest& request, const NamedVector (&boundaries)[6],
                                       const NamedBox (&boxes)[4]) {
  if (request.qtraj_ref) {
    return request.qtraj_ref->positions.cols();
  }
  for (const NamedVector& boundary : boundaries) {
    if (*boundary.vector) {
      return (*boundary.vector)->size();
    }
  }
  for (const NamedBox& box : boxes) {
    if (*box.box) {
      return (*box.box)->lower.size();
    }
  }
  // No reference, target or box leaves nothing to size the problem from.
  return std::nullopt;
}

std::string ShapeMessage(const std::string& name, Eigen::Index dof) {
  return name + " must have shape (" + std::to_string(dof) + ",).";
}

// The QP indexes its variables, rows and nonzeros with the solver's 32-bit
// indices; a grid beyond them cannot be represented (and the unchecked
// product N * dof could wrap around). Each position carries at most 32
// stored constraint entries, which bounds every count below.
void CheckRepresentable(std::uint64_t sample_count, Eigen::Index dof) {
  // With a 32-bit int this is 2147483647 / 32 = 67108863 positions; at dof = 7 at most 9586980
  // samples pass.
  constexpr std::uint64_t kMaxPositions = static_cast<std::uint64_t>(std::numeric_limits<int>::max()) / 32;
  const std::uint64_t joints = static_cast<std::uint64_t>(dof);
  // Dividing avoids forming N * dof itself; dof = 0 leaves only the sample bound.
  if (sample_count > kMaxPositions || (joints != 0 && sample_count > kMaxPositions / joints)) {
    // Reported as an allocation failure rather than as an invalid request.
    throw std::bad_alloc();
  }
}

void CheckPositionCost(const TrajectoryQpPositionCost& cost, Eigen::Index positions) {
  // A name that is empty or only spaces, tabs or line breaks is refused.
  RequireRequest(cost.name.find_first_not_of(" \t\n\r") != std::string::npos, "position cost name must be nonempty.");
  const auto& quadratic = cost.quadratic_matrix;
  RequireRequest(quadratic.rows() == positions && quadratic.cols() == positions,
                 "position cost quadratic_matrix has the wrong shape.");
  RequireRequest(cost.linear_vector.size() == positions, "position cost linear_vector has the wrong shape.");

  // Gathered over every stored entry so one message covers the constant, the vector and the
  // matrix.
  bool finite = std::isfinite(cost.constant_term) && cost.linear_vector.allFinite();
  for (Eigen::Index column = 0; column < quadratic.outerSize(); ++column) {
    for (TrajectoryQpPositionCost::SparseMatrix::InnerIterator entry(quadratic, column); entry; ++entry) {
      finite = finite && std::isfinite(entry.value());
    }
  }
  RequireRequest(finite, "position cost values and constant_term must be finite.");
  // Runs only after the shape and finiteness checks above have passed.
  CheckPositionCostMatrix(quadratic, positions);
}

}  // namespace

TrajectoryQpGrid CheckTrajectoryQpRequest(const TrajectoryQpRequest& request) {
  const GridSize size = CheckGrid(request);

  CheckWeight(request.w_acc, "w_acc");
  CheckWeight(request.w_jerk, "w_jerk");
  CheckWeight(request.w_track, "w_track");
  // Tracking needs reference positions to follow.
  RequireRequest(request.w_track == 0.0 || request.qtraj_ref.has_value(), "w_track requires qtraj_ref.");
  // feasible_only leaves the cost empty, so extra costs would have no effect; they are refused
  // instead.
  RequireRequest(!request.feasible_only || request.additional_position_costs.empty(),
                 "additional_position_costs cannot be supplied when feasible_only is True.");

  const NamedVector boundaries[6] = {{"q0", &request.q0},   {"qd0", &request.qd0}, {"qdd0", &request.qdd0},
                                     {"q1", &request.q1},   {"qd1", &request.qd1}, {"qdd1", &request.qdd1}};
  const NamedBox boxes[4] = {{"q", &request.limits.q},
                             {"qd", &request.limits.qd},
                             {"qdd", &request.limits.qdd},
                             {"qddd", &request.limits.qddd}};
  const std::optional<Eigen::Index> joint_count = JointCount(request, boundaries, boxes);
  RequireRequest(joint_count.has_value(), "Provide qtraj_ref or at least one constraint.");
  const Eigen::Index dof = *joint_count;

  // Targets must match dof and be finite; boxes are checked for shape only.
  for (const NamedVector& boundary : boundaries) {
    if (!*boundary.vector) {
      continue;
    }
    const Eigen::VectorXd& values = **boundary.vector;
    if (values.size() != dof) {
      RejectRequest(ShapeMessage(boundary.name, dof));
    }
    if (!values.allFinite()) {
      RejectRequest(std::string(boundary.name) + " must contain only finite values.");
    }
  }
  for (const NamedBox& box : boxes) {
    if (*box.box && ((*box.box)->lower.size() != dof || (*box.box)->upper.size() != dof)) {
      RejectRequest(ShapeMessage(std::string("limits.") + box.name, dof));
    }
  }

  // Sizes are cast to int only after this check, so position_count below cannot overflow.
  CheckRepresentable(size.sample_count, dof);
  TrajectoryQpGrid grid;
  grid.sample_count = static_cast<int>(size.sample_count);
  grid.dt = size.dt;
  grid.dof = static_cast<int>(dof);
  grid.position_count = grid.sample_count * grid.dof;

  // Extra costs come last because their expected shape depends on position_count.
  for (const TrajectoryQpPositionCost& cost : request.additional_position_costs) {
    CheckPositionCost(cost, grid.position_count);
  }
  return grid;
}

}  // namespace vantrel::util::trajopt::detail
