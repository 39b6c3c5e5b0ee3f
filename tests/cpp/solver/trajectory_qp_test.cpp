// Tests of the fixed-grid trajectory QP: request checks, the planned
// trajectory and its report, the objective against the cost written out on
// the solution, the cone split, and solver reuse through a workspace.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "trajectory_qp_problem.hpp"
#include "vantrel/util/trajopt/trajectory_qp.hpp"

namespace trajopt = vantrel::util::trajopt;
namespace timing = vantrel::util::timing;
using timing::JointStateBox;
using timing::JointTrajectory;
using timing::RowMajorMatrix;
using trajopt::PlanTrajectoryQp;
using trajopt::TrajectoryQpPositionCost;
using trajopt::TrajectoryQpRequest;
using trajopt::TrajectoryQpWorkspace;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Eigen::VectorXd Vec(std::initializer_list<double> values) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double value : values) v[i++] = value;
  return v;
}

JointStateBox Box(double bound, int dof) {
  return JointStateBox(Eigen::VectorXd::Constant(dof, -bound), Eigen::VectorXd::Constant(dof, bound));
}

// A smooth two-joint reference sampled at the given instants.
JointTrajectory Reference(const Eigen::VectorXd& time) {
  RowMajorMatrix positions(time.size(), 2);
  for (Eigen::Index k = 0; k < time.size(); ++k) {
    const double s = static_cast<double>(k) / static_cast<double>(time.size());
    positions(k, 0) = std::sin(3.0 * s);
    positions(k, 1) = 0.5 * s * s;
  }
  return JointTrajectory(positions, std::nullopt, std::nullopt, time);
}

JointTrajectory UniformReference(int samples, double dt, double start = 0.0) {
  Eigen::VectorXd time(samples);
  for (int k = 0; k < samples; ++k) time[k] = start + k * dt;
  return Reference(time);
}

// Rest to rest from 0 to 1 in both joints, ten samples 10 ms apart.
TrajectoryQpRequest RestToRest() {
  TrajectoryQpRequest request;
  request.N = 10;
  request.dt = 0.01;
  request.q0 = Vec({0.0, 0.0});
  request.q1 = Vec({1.0, 1.0});
  return request;
}

TrajectoryQpPositionCost DiagonalCost(int positions, double scale, const char* name) {
  TrajectoryQpPositionCost cost;
  std::vector<Eigen::Triplet<double, int>> entries;
  for (int e = 0; e < positions; ++e) entries.emplace_back(e, e, scale * (1.0 + 0.1 * e));
  cost.quadratic_matrix.resize(positions, positions);
  cost.quadratic_matrix.setFromTriplets(entries.begin(), entries.end());
  cost.linear_vector = Eigen::VectorXd::LinSpaced(positions, -1.0, 1.0);
  cost.constant_term = 0.25;
  cost.name = name;
  return cost;
}

TrajectoryQpPositionCost DenseCost(const Eigen::MatrixXd& q, const char* name = "cost") {
  TrajectoryQpPositionCost cost;
  cost.quadratic_matrix = q.sparseView();
  cost.linear_vector = Eigen::VectorXd::Zero(q.rows());
  cost.name = name;
  return cost;
}

template <typename Error>
std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  return "no error";
}

struct RequestCheckCase {
  const char* name;
  std::function<void(TrajectoryQpRequest&)> change;
  const char* message;
};

class TrajectoryQpRequestCheck : public ::testing::TestWithParam<RequestCheckCase> {};

}  // namespace

TEST_P(TrajectoryQpRequestCheck, RejectsWithTheFirstFailingCheck) {
  TrajectoryQpRequest request = RestToRest();
  GetParam().change(request);
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { PlanTrajectoryQp(request, nullptr); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, TrajectoryQpRequestCheck,
    ::testing::Values(
        RequestCheckCase{"no_sample_count", [](auto& r) { r.N.reset(); },
                         "N must be at least 2 or inferred from qtraj_ref."},
        RequestCheckCase{"one_sample", [](auto& r) { r.N = 1; }, "N must be at least 2 or inferred from qtraj_ref."},
        RequestCheckCase{"grid_before_weights",
                         [](auto& r) {
                           r.N.reset();
                           r.w_acc = -1.0;
                         },
                         "N must be at least 2 or inferred from qtraj_ref."},
        RequestCheckCase{"no_period", [](auto& r) { r.dt.reset(); },
                         "dt must be finite and greater than zero or inferred from qtraj_ref."},
        RequestCheckCase{"zero_period", [](auto& r) { r.dt = 0.0; },
                         "dt must be finite and greater than zero or inferred from qtraj_ref."},
        RequestCheckCase{"nan_period", [](auto& r) { r.dt = kNan; },
                         "dt must be finite and greater than zero or inferred from qtraj_ref."},
        RequestCheckCase{"reference_of_one_sample",
                         [](auto& r) { r.qtraj_ref = Reference(Vec({0.0})); },
                         "qtraj_ref must contain at least 2 samples."},
        // JointTrajectory refuses such a grid; its time is a public member
        // that a caller may still overwrite.
        RequestCheckCase{"reference_step_overflows",
                         [](auto& r) {
                           r.N.reset();
                           r.qtraj_ref = Reference(Vec({0.0, 1.0, 2.0}));
                           r.qtraj_ref->time = Vec({-1e308, 1e308, 1.5e308});
                         },
                         "qtraj_ref timestamps must be finite and strictly increasing."},
        RequestCheckCase{"uneven_reference",
                         [](auto& r) {
                           r.N.reset();
                           r.qtraj_ref = Reference(Vec({0.0, 0.01, 0.0201}));
                         },
                         "qtraj_ref must be uniformly sampled to define a fixed-grid QP."},
        RequestCheckCase{"sample_count_differs_from_reference",
                         [](auto& r) { r.qtraj_ref = UniformReference(12, 0.01); },
                         "N must match qtraj_ref.N when both are supplied."},
        RequestCheckCase{"period_differs_from_reference",
                         [](auto& r) { r.qtraj_ref = UniformReference(10, 0.0100002); },
                         "dt must match the sample period of qtraj_ref when both are supplied."},
        RequestCheckCase{"negative_w_acc", [](auto& r) { r.w_acc = -1e-12; }, "w_acc must be finite and nonnegative."},
        RequestCheckCase{"nan_w_jerk", [](auto& r) { r.w_jerk = kNan; }, "w_jerk must be finite and nonnegative."},
        RequestCheckCase{"infinite_w_track", [](auto& r) { r.w_track = kInf; },
                         "w_track must be finite and nonnegative."},
        RequestCheckCase{"weights_checked_when_feasible_only",
                         [](auto& r) {
                           r.feasible_only = true;
                           r.w_jerk = -1.0;
                         },
                         "w_jerk must be finite and nonnegative."},
        RequestCheckCase{"tracking_without_reference",
                         [](auto& r) {
                           r.feasible_only = true;
                           r.w_track = 0.5;
                         },
                         "w_track requires qtraj_ref."},
        RequestCheckCase{"costs_when_feasible_only",
                         [](auto& r) {
                           r.feasible_only = true;
                           r.additional_position_costs.push_back(DiagonalCost(20, 1.0, "c"));
                         },
                         "additional_position_costs cannot be supplied when feasible_only is True."},
        RequestCheckCase{"no_joint_count",
                         [](auto& r) {
                           r.q0.reset();
                           r.q1.reset();
                         },
                         "Provide qtraj_ref or at least one constraint."},
        RequestCheckCase{"boundary_length", [](auto& r) { r.q1 = Vec({1.0, 1.0, 1.0}); }, "q1 must have shape (2,)."},
        RequestCheckCase{"boundary_not_finite", [](auto& r) { r.qd0 = Vec({0.0, kNan}); },
                         "qd0 must contain only finite values."},
        RequestCheckCase{"shape_before_finiteness_of_later_vector",
                         [](auto& r) {
                           r.qdd0 = Vec({kInf, 0.0});
                           r.qdd1 = Vec({0.0});
                         },
                         "qdd0 must contain only finite values."},
        RequestCheckCase{"box_length", [](auto& r) { r.limits.qdd = Box(1.0, 3); }, "limits.qdd must have shape (2,)."},
        RequestCheckCase{"reference_sets_joint_count",
                         [](auto& r) {
                           r.N.reset();
                           r.qtraj_ref = JointTrajectory(RowMajorMatrix::Zero(10, 3), std::nullopt, std::nullopt,
                                                         std::nullopt, 0.01);
                         },
                         "q0 must have shape (3,)."},
        RequestCheckCase{"blank_cost_name",
                         [](auto& r) { r.additional_position_costs.push_back(DiagonalCost(20, 1.0, " \t\r\n")); },
                         "position cost name must be nonempty."},
        RequestCheckCase{"cost_matrix_shape",
                         [](auto& r) { r.additional_position_costs.push_back(DiagonalCost(19, 1.0, "c")); },
                         "position cost quadratic_matrix has the wrong shape."},
        RequestCheckCase{"cost_vector_shape",
                         [](auto& r) {
                           auto cost = DiagonalCost(20, 1.0, "c");
                           cost.linear_vector = Eigen::VectorXd::Zero(21);
                           r.additional_position_costs.push_back(cost);
                         },
                         "position cost linear_vector has the wrong shape."},
        RequestCheckCase{"cost_constant_not_finite",
                         [](auto& r) {
                           auto cost = DiagonalCost(20, 1.0, "c");
                           cost.constant_term = kNan;
                           r.additional_position_costs.push_back(cost);
                         },
                         "position cost values and constant_term must be finite."},
        RequestCheckCase{"cost_matrix_not_finite",
                         [](auto& r) {
                           auto cost = DiagonalCost(20, 1.0, "c");
                           cost.quadratic_matrix.coeffRef(3, 3) = kInf;
                           r.additional_position_costs.push_back(cost);
                         },
                         "position cost values and constant_term must be finite."},
        RequestCheckCase{"cost_not_symmetric",
                         [](auto& r) {
                           Eigen::MatrixXd q = Eigen::MatrixXd::Identity(20, 20);
                           q(0, 1) = 2e-9;
                           r.additional_position_costs.push_back(DenseCost(q));
                         },
                         "position cost quadratic_matrix must be symmetric."},
        RequestCheckCase{"cost_indefinite",
                         [](auto& r) {
                           Eigen::MatrixXd q = Eigen::MatrixXd::Identity(20, 20);
                           q(4, 4) = -1e-6;
                           r.additional_position_costs.push_back(DenseCost(q));
                         },
                         "position cost quadratic_matrix must be positive semidefinite."},
        RequestCheckCase{"second_cost_checked",
                         [](auto& r) {
                           r.additional_position_costs.push_back(DiagonalCost(20, 1.0, "first"));
                           r.additional_position_costs.push_back(DiagonalCost(20, 1.0, ""));
                         },
                         "position cost name must be nonempty."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrajectoryQp, ReferenceStepsWithinThePeriodToleranceAreUniform) {
  TrajectoryQpRequest request;
  request.qtraj_ref = Reference(Vec({0.0, 0.01, 0.02000005}));
  request.dt = 0.01 + 1e-7;
  request.N = 3;
  const auto [trajectory, report] = PlanTrajectoryQp(request, nullptr);
  EXPECT_EQ(report.sample_count, 3u);
  EXPECT_EQ(report.sample_period_s, 0.01);  // the reference's first step, not the given dt
}

// A 1 ms reference is uniform wherever it starts, epoch times included: its
// instants round to about 2.4e-7 s there, which the spacing tests allow for on
// top of 1e-8 s + 1e-5 of the period. A step off by a part in a thousand
// (1e-6 s) is refused at any start; one off by a part in ten thousand (1e-7 s)
// where the instants resolve it, and a part in a million lies within the
// period tolerance everywhere.
struct ReferenceGridCase {
  const char* name;
  double start_s;
  double step_error_s;  // added to the 6th instant: one step longer, the next shorter
  double period_s;      // of the reference; dt is given as 1 ms
  const char* message;
};

class TrajectoryQpReferenceGrid : public ::testing::TestWithParam<ReferenceGridCase> {};

TEST_P(TrajectoryQpReferenceGrid, AllowsTheRoundingOfItsInstants) {
  const ReferenceGridCase& c = GetParam();
  Eigen::VectorXd time(12);
  for (int k = 0; k < 12; ++k) time[k] = c.start_s + k * c.period_s;
  time[5] += c.step_error_s;
  TrajectoryQpRequest request;
  request.qtraj_ref = Reference(time);
  request.dt = 1e-3;
  std::string message = "accepted";
  try {
    const auto [trajectory, report] = PlanTrajectoryQp(request, nullptr);
    EXPECT_EQ(report.sample_period_s, time[1] - time[0]);
  } catch (const std::invalid_argument& error) {
    message = error.what();
  }
  EXPECT_EQ(message, c.message);
}

constexpr char kUneven[] = "qtraj_ref must be uniformly sampled to define a fixed-grid QP.";
constexpr char kOtherPeriod[] = "dt must match the sample period of qtraj_ref when both are supplied.";

INSTANTIATE_TEST_SUITE_P(
    Starts, TrajectoryQpReferenceGrid,
    ::testing::Values(ReferenceGridCase{"exact_at_0", 0.0, 0.0, 1e-3, "accepted"},
                      ReferenceGridCase{"exact_at_8h", 3e4, 0.0, 1e-3, "accepted"},
                      ReferenceGridCase{"exact_at_11_days", 1e6, 0.0, 1e-3, "accepted"},
                      ReferenceGridCase{"exact_at_3_years", 1e8 + 0.0123, 0.0, 1e-3, "accepted"},
                      ReferenceGridCase{"exact_at_epoch", 1.7e9, 0.0, 1e-3, "accepted"},
                      ReferenceGridCase{"exact_at_epoch_off_the_second", 1.7e9 + 0.3337, 0.0, 1e-3, "accepted"},
                      ReferenceGridCase{"thousandth_at_0", 0.0, 1e-6, 1e-3, kUneven},
                      ReferenceGridCase{"thousandth_at_8h", 3e4, 1e-6, 1e-3, kUneven},
                      ReferenceGridCase{"thousandth_at_epoch", 1.7e9, 1e-6, 1e-3, kUneven},
                      ReferenceGridCase{"thousandth_early_at_epoch", 1.7e9 + 0.3337, -1e-6, 1e-3, kUneven},
                      ReferenceGridCase{"ten_thousandth_at_0", 0.0, 1e-7, 1e-3, kUneven},
                      ReferenceGridCase{"ten_thousandth_at_11_days", 1e6, 1e-7, 1e-3, kUneven},
                      ReferenceGridCase{"ten_thousandth_at_epoch", 1.7e9, 1e-7, 1e-3, "accepted"},
                      ReferenceGridCase{"millionth_at_0", 0.0, 1e-9, 1e-3, "accepted"},
                      ReferenceGridCase{"period_a_thousandth_long_at_0", 0.0, 0.0, 1.001e-3, kOtherPeriod},
                      ReferenceGridCase{"period_a_thousandth_long_at_epoch", 1.7e9, 0.0, 1.001e-3, kOtherPeriod},
                      ReferenceGridCase{"period_a_thousandth_short_at_epoch", 1.7e9, 0.0, 0.999e-3, kOtherPeriod}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrajectoryQp, SemidefiniteCostWithinRoundingPasses) {
  // A rank-one cost: its zero eigenvalues come out of the eigen-solver as
  // tiny negatives, which the tolerance accepts.
  TrajectoryQpRequest request = RestToRest();
  const Eigen::VectorXd u = Eigen::VectorXd::LinSpaced(20, 0.3, 7.0);
  request.additional_position_costs.push_back(DenseCost(u * u.transpose(), "rank one"));
  const auto [trajectory, report] = PlanTrajectoryQp(request, nullptr);
  EXPECT_TRUE(report.is_optimal);
  EXPECT_EQ(report.additional_position_cost_names, std::vector<std::string>{"rank one"});
}

TEST(TrajectoryQp, GridsBeyondTheSolverIndicesAreRefused) {
  for (const std::uint64_t samples : {std::uint64_t{1} << 40, std::uint64_t{1} << 63}) {
    TrajectoryQpRequest request;
    request.N = samples;
    request.dt = 0.01;
    request.q0 = Vec({0.0, 0.0});  // with two joints, 2^63 samples wrap N * dof around to 0
    EXPECT_THROW(PlanTrajectoryQp(request, nullptr), std::bad_alloc) << samples;
  }
}

TEST(TrajectoryQp, PlansBetweenBoundaryStates) {
  TrajectoryQpRequest request = RestToRest();
  request.qd0 = Vec({0.0, 0.0});
  request.qd1 = Vec({0.0, 0.0});
  const auto [trajectory, report] = PlanTrajectoryQp(request, nullptr);

  ASSERT_EQ(trajectory.positions.rows(), 10);
  ASSERT_EQ(trajectory.positions.cols(), 2);
  for (int j = 0; j < 2; ++j) {
    EXPECT_NEAR(trajectory.positions(0, j), 0.0, 1e-6);
    EXPECT_NEAR(trajectory.positions(9, j), 1.0, 1e-6);
    EXPECT_NEAR(trajectory.velocities()(0, j), 0.0, 1e-6);
    EXPECT_NEAR(trajectory.velocities()(9, j), 0.0, 1e-6);
  }
  for (int k = 0; k < 10; ++k) EXPECT_DOUBLE_EQ(trajectory.time[k], k * 0.01);
  // Jerks: the first difference of the accelerations, the last row repeated.
  for (int k = 0; k < 9; ++k) {
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(trajectory.jerks()(k, j),
                  (trajectory.accelerations()(k + 1, j) - trajectory.accelerations()(k, j)) / 0.01, 1e-9);
    }
  }
  EXPECT_EQ(trajectory.jerks().row(9), trajectory.jerks().row(8));

  EXPECT_EQ(report.status, "Solved");
  EXPECT_EQ(report.solver_name, "CONISOL_DIRECT");
  EXPECT_TRUE(report.is_optimal);
  EXPECT_FALSE(report.is_optimal_inaccurate);
  EXPECT_TRUE(report.objective_value.has_value());
  EXPECT_FALSE(report.setup_time_s.has_value());
  ASSERT_TRUE(report.solve_time_s.has_value());
  ASSERT_TRUE(report.num_iters.has_value());
  EXPECT_GT(*report.num_iters, 0u);
  EXPECT_GE(report.solve_call_time_s, *report.solve_time_s);
  EXPECT_EQ(report.sample_count, 10u);
  EXPECT_EQ(report.dof, 2u);
  EXPECT_EQ(report.sample_period_s, 0.01);
  EXPECT_EQ(report.acceleration_weight, 1.0);
  EXPECT_EQ(report.jerk_weight, 0.01);
  EXPECT_EQ(report.tracking_weight, 0.0);
  EXPECT_FALSE(report.feasible_only);
  EXPECT_TRUE(report.all_constraints_satisfied);
  EXPECT_LT(report.max_constraint_violation, 1e-6);
  EXPECT_LT(report.max_boundary_residual, 1e-6);
  EXPECT_LT(report.max_position_dynamics_residual_rad, 1e-6);
  EXPECT_LT(report.max_velocity_dynamics_residual_rad_s, 1e-6);
  EXPECT_TRUE(report.additional_position_cost_names.empty());
}

TEST(TrajectoryQp, ReferenceFixesTheGridAndThePlanStartsAtTimeZero) {
  TrajectoryQpRequest request;
  request.qtraj_ref = UniformReference(25, 0.004, 3.0);
  request.w_track = 50.0;
  request.limits.qdd = Box(40.0, 2);
  const auto [trajectory, report] = PlanTrajectoryQp(request, nullptr);
  EXPECT_EQ(report.sample_count, 25u);
  EXPECT_EQ(report.dof, 2u);
  EXPECT_EQ(report.sample_period_s, request.qtraj_ref->time[1] - request.qtraj_ref->time[0]);
  EXPECT_EQ(trajectory.time[0], 0.0);
  EXPECT_DOUBLE_EQ(trajectory.time[24], 24 * report.sample_period_s);
  EXPECT_EQ(report.tracking_weight, 50.0);
  EXPECT_LE(report.max_acceleration_limit_violation_rad_s2, 1e-6);
}

// The reported objective equals the cost written out on the returned
// trajectory: sum w_acc qdd^2 + w_track (q - r)^2 + w_jerk dt ((qdd[k] -
// qdd[k-1]) / dt)^2 plus each extra cost 1/2 p'Qp + l'p + c.
TEST(TrajectoryQp, ObjectiveIsTheCostOfThePlannedTrajectory) {
  TrajectoryQpRequest request;
  request.qtraj_ref = UniformReference(15, 0.02, 1.0);
  request.w_acc = 0.3;
  request.w_jerk = 0.05;
  request.w_track = 20.0;
  request.qd0 = Vec({0.0, 0.0});
  request.limits.qd = Box(2.0, 2);
  request.additional_position_costs.push_back(DiagonalCost(30, 4.0, "diagonal"));
  Eigen::MatrixXd coupling = Eigen::MatrixXd::Zero(30, 30);
  coupling(28, 28) = coupling(29, 29) = 10.0;
  coupling(28, 29) = coupling(29, 28) = -10.0;  // pulls the two joints together at the end
  request.additional_position_costs.push_back(DenseCost(coupling, "coupling"));
  request.additional_position_costs.back().constant_term = -3.0;

  const auto [trajectory, report] = PlanTrajectoryQp(request, nullptr);
  const double dt = report.sample_period_s;
  const RowMajorMatrix& q = trajectory.positions;
  const RowMajorMatrix& qdd = trajectory.accelerations();
  const RowMajorMatrix& r = request.qtraj_ref->positions;
  double cost = 0.0;
  for (int k = 0; k < 15; ++k) {
    for (int j = 0; j < 2; ++j) {
      cost += 0.3 * qdd(k, j) * qdd(k, j) + 20.0 * (q(k, j) - r(k, j)) * (q(k, j) - r(k, j));
      if (k > 0) {
        const double jerk = (qdd(k, j) - qdd(k - 1, j)) / dt;
        cost += 0.05 * dt * jerk * jerk;
      }
    }
  }
  const Eigen::Map<const Eigen::VectorXd> p(q.data(), 30);
  for (const auto& extra : request.additional_position_costs) {
    const Eigen::MatrixXd dense(extra.quadratic_matrix);
    cost += 0.5 * p.dot(dense * p) + extra.linear_vector.dot(p) + extra.constant_term;
  }
  ASSERT_TRUE(report.objective_value.has_value());
  EXPECT_NEAR(*report.objective_value, cost, 1e-6 * std::abs(cost));
  EXPECT_EQ(report.additional_position_cost_names, (std::vector<std::string>{"diagonal", "coupling"}));
}

TEST(TrajectoryQp, FeasibleOnlyDropsTheCost) {
  TrajectoryQpRequest request = RestToRest();
  request.w_acc = 7.0;
  request.w_jerk = 3.0;
  request.feasible_only = true;
  request.limits.qd = Box(200.0, 2);
  const auto [trajectory, report] = PlanTrajectoryQp(request, nullptr);
  ASSERT_TRUE(report.objective_value.has_value());
  EXPECT_EQ(*report.objective_value, 0.0);
  EXPECT_TRUE(report.feasible_only);
  EXPECT_EQ(report.acceleration_weight, 7.0);
  EXPECT_TRUE(report.all_constraints_satisfied);
  EXPECT_LT(report.max_boundary_residual, 1e-6);
}

namespace {

struct FeasibilityPlan {
  const char* name;
  std::function<TrajectoryQpRequest()> request;
};

void PrintTo(const FeasibilityPlan& plan, std::ostream* out) { *out << plan.name; }

class TrajectoryQpFeasibility : public ::testing::TestWithParam<FeasibilityPlan> {};

}  // namespace

// Without a cost the solver has only the rows to meet, and it meets them to
// rounding, as it does with one: a plan in feasibility mode that stopped once
// its rows' residual passed the tolerance beside the largest bound (1500
// rad/s^3) would leave its ends off by up to 1e-5.
TEST_P(TrajectoryQpFeasibility, MeetsEveryRowToRounding) {
  const auto [trajectory, report] = PlanTrajectoryQp(GetParam().request(), nullptr);
  EXPECT_EQ(report.status, "Solved");
  EXPECT_LE(report.max_constraint_violation, 1e-12);
  EXPECT_LE(report.max_boundary_residual, 1e-12);
}

namespace {

// Two joints rest to rest over 60 samples 10 ms apart under velocity,
// acceleration and jerk boxes, in feasibility mode; the weights are ignored.
TrajectoryQpRequest RestToRestWithinBoxes(const Eigen::VectorXd& start, const Eigen::VectorXd& end) {
  TrajectoryQpRequest request;
  request.N = 60;
  request.dt = 0.01;
  request.w_acc = 5.0;
  request.w_jerk = 0.3;
  request.feasible_only = true;
  request.q0 = start;
  request.q1 = end;
  request.qd0 = request.qdd0 = request.qd1 = request.qdd1 = Vec({0.0, 0.0});
  request.limits.qd = Box(2.2, 2);
  request.limits.qdd = Box(25.0, 2);
  request.limits.qddd = Box(1500.0, 2);
  return request;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Plans, TrajectoryQpFeasibility,
    ::testing::Values(
        FeasibilityPlan{"rest_to_rest_within_boxes",
                        [] { return RestToRestWithinBoxes(Vec({0.0, 0.0}), Vec({0.9, -0.5})); }},
        FeasibilityPlan{"tracking_reference_within_four_boxes",
                        [] {
                          TrajectoryQpRequest request;
                          request.qtraj_ref = UniformReference(80, 0.0125, 1.5);
                          request.w_track = 100.0;
                          request.feasible_only = true;
                          request.q0 = request.qtraj_ref->positions.row(0).transpose();
                          request.q1 = request.qtraj_ref->positions.row(79).transpose();
                          request.qd0 = request.qdd0 = request.qd1 = request.qdd1 = Vec({0.0, 0.0});
                          request.limits.q = Box(1.2, 2);
                          request.limits.qd = Box(3.0, 2);
                          request.limits.qdd = Box(60.0, 2);
                          request.limits.qddd = Box(3000.0, 2);
                          return request;
                        }},
        FeasibilityPlan{"equal_bound_position_box",
                        [] {
                          TrajectoryQpRequest request = RestToRestWithinBoxes(Vec({0.3, 0.0}), Vec({0.3, 0.5}));
                          request.limits.q = JointStateBox(Vec({0.3, -1.0}), Vec({0.3, 1.0}));
                          return request;
                        }},
        FeasibilityPlan{"ends_only",
                        [] {
                          TrajectoryQpRequest request = RestToRest();
                          request.feasible_only = true;
                          return request;
                        }}),
    [](const ::testing::TestParamInfo<FeasibilityPlan>& info) { return std::string(info.param.name); });

TEST(TrajectoryQp, TwoSampleReferenceGivesTheSmallestProblem) {
  TrajectoryQpRequest request;
  request.qtraj_ref = JointTrajectory(RowMajorMatrix::Zero(2, 1), std::nullopt, std::nullopt, Vec({0.0, 0.01}));
  const auto grid = trajopt::detail::CheckTrajectoryQpRequest(request);
  EXPECT_EQ(grid.sample_count, 2);
  EXPECT_EQ(grid.dt, 0.01);
  const auto problem = trajopt::detail::AssembleTrajectoryQp(request, grid);
  EXPECT_EQ(problem.quadratic.rows(), 6);
  EXPECT_EQ(problem.rows.size(), 2);  // position and velocity integration
  // Only the acceleration and jerk weights: entries in the acceleration block alone.
  const Eigen::MatrixXd p(problem.quadratic);
  EXPECT_EQ(p.topRows(4).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(p.leftCols(4).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_DOUBLE_EQ(p(4, 4), 2.0 * 1.0 + 2.0 * 0.01 / 0.01);
  EXPECT_DOUBLE_EQ(p(4, 5), -2.0 * 0.01 / 0.01);
  EXPECT_EQ(problem.constant, 0.0);
}

// Bounds equal within 1e-12 are equality rows in the zero cone; anything
// wider is a pair of inequality rows.
TEST(TrajectoryQp, NearlyEqualBoundsJoinTheZeroCone) {
  const int samples = 6;
  TrajectoryQpRequest request;
  request.N = samples;
  request.dt = 0.01;
  for (const double gap : {0.0, 5e-13, 1e-9}) {
    request.limits.qd = JointStateBox(Vec({0.5, -0.25}), Vec({0.5 + gap, -0.25 + gap}));
    const auto grid = trajopt::detail::CheckTrajectoryQpRequest(request);
    const auto problem = trajopt::detail::AssembleTrajectoryQp(request, grid);
    const std::uint64_t integration = 2 * (samples - 1) * 2;
    const std::uint64_t box = samples * 2;
    ASSERT_FALSE(problem.cones.empty());
    EXPECT_EQ(problem.cones[0].kind, 0u);
    if (gap <= 1e-12) {
      ASSERT_EQ(problem.cones.size(), 1u) << gap;
      EXPECT_EQ(problem.cones[0].dim, integration + box);
    } else {
      ASSERT_EQ(problem.cones.size(), 3u);
      EXPECT_EQ(problem.cones[0].dim, integration);
      EXPECT_EQ(problem.cones[1].kind, 1u);
      EXPECT_EQ(problem.cones[1].dim, box);
      EXPECT_EQ(problem.cones[2].dim, box);
    }
  }
}

TEST(TrajectoryQp, FailedSolveNamesStatusAndJerkLimits) {
  TrajectoryQpRequest request;
  request.N = 2;
  request.dt = 0.01;
  request.q0 = Vec({0.0});
  request.q1 = Vec({1.0});
  request.limits.qd = Box(1.0, 1);
  const std::string prefix = "Trajectory optimization failed with status: ";
  const std::string advice = "\n Try increasing N, increasing dt, or relaxing constraints";

  TrajectoryQpWorkspace workspace;
  const std::string plain = MessageOf<std::runtime_error>([&] { PlanTrajectoryQp(request, &workspace); });
  ASSERT_EQ(plain.rfind(prefix, 0), 0u) << plain;
  EXPECT_NE(plain.find("Infeasible"), std::string::npos) << plain;
  EXPECT_EQ(plain.substr(plain.size() - advice.size() - 1), advice + ".");

  // The refused solve still counted as a miss: the next one reuses it.
  request.limits.qddd = Box(1e9, 1);
  const std::string with_jerk = MessageOf<std::runtime_error>([&] { PlanTrajectoryQp(request, &workspace); });
  EXPECT_EQ(with_jerk.rfind(prefix, 0), 0u);
  const std::string jerk_suffix = advice + ", including jerk limits.";
  EXPECT_EQ(with_jerk.substr(with_jerk.size() - jerk_suffix.size()), jerk_suffix);
  request.limits.qd = Box(1000.0, 1);
  EXPECT_EQ(PlanTrajectoryQp(request, &workspace).second.solver_cache_hits, 1u);
}

// The solver judges its residuals against the data, the velocity box of
// 1e6 rad/s included, and accepts end velocities of 6e-4 rad/s where 0 is
// required; the report, which holds every row to 1e-6, calls the plan
// solved to reduced accuracy and shows the violation.
TEST(TrajectoryQp, PlanViolatingItsRowsIsNotReportedSolved) {
  TrajectoryQpRequest request;
  request.N = 91;
  request.dt = 1e-4;
  request.w_acc = 1e12;
  request.w_jerk = 1e10;
  request.q0 = Vec({-5e-6});
  request.q1 = Vec({4e-7});
  request.qd0 = request.qd1 = request.qdd0 = request.qdd1 = Vec({0.0});
  request.limits.qd = Box(1e6, 1);
  const auto [trajectory, report] = PlanTrajectoryQp(request, nullptr);
  EXPECT_EQ(report.status, "AlmostSolved");
  EXPECT_FALSE(report.is_optimal);
  EXPECT_TRUE(report.is_optimal_inaccurate);
  EXPECT_FALSE(report.all_constraints_satisfied);
  EXPECT_GT(report.max_constraint_violation, 1e-6);
  EXPECT_GT(report.max_boundary_residual, 1e-6);
  EXPECT_EQ(report.max_boundary_residual,
            std::max(std::abs(trajectory.velocities()(0, 0)), std::abs(trajectory.velocities()(90, 0))));
}

// How far a plan of the test below can carry each joint: with free end
// states, every velocity at the box, (N - 1) dt qd_max; with the end
// velocities and accelerations pinned to 0, the pinned end accelerations
// leave the alternating sum of the N - 2 inner velocities at 0, so at most
// 2 floor((N - 2) / 2) of them reach the box: dt qd_max 2 floor((N - 2) / 2).
double ReachOfPlan(const TrajectoryQpRequest& request) {
  const double samples = static_cast<double>(*request.N);
  const double steps = request.qd0.has_value() ? 2.0 * std::floor((samples - 2.0) / 2.0) : samples - 1.0;
  return *request.dt * request.limits.qd->upper[0] * steps;
}

std::string StatusOfFailure(const std::string& message) {
  const std::string prefix = "Trajectory optimization failed with status: ";
  if (message.rfind(prefix, 0) != 0) return "unexpected error: " + message;
  return message.substr(prefix.size(), message.find('\n') - prefix.size());
}

// Over grids of 10 us to 1 s and weights from 1e-6 to 1e12, each plan moves
// its joints rest to rest (or between free end states) under a velocity box,
// so whether it has a solution follows from how far the box lets each joint
// travel (ReachOfPlan). A plan that fits with room to spare is solved (a plan
// reported solved meets every row within the report's tolerance) or solved
// to reduced accuracy; a plan that does not fit is refused with the solver's
// infeasibility certificate, at full or reduced accuracy. Plans within 5 % of
// the reach, or off it by less than the solver's tolerance on the data, may
// go either way, short of the iteration limit. Two groups have their own
// outcome. Plans 17, 36 and 82 fit, but only with peak accelerations of 3e3
// to 3e6 rad/s^2 over steps of 28 to 138 us under acceleration weights of
// 2e10 to 4e11, a solution the iteration cannot tell from none: it reports
// them infeasible to reduced accuracy (clarabel reports them infeasible at
// full accuracy). Plans 23, 34 and 97 do not fit, and the iteration may
// stall before its certificate meets even the reduced tolerances (clarabel
// stalls on 23 and 34 too): they may end stalled.
TEST(TrajectoryQp, EachExtremePlanIsSolvedOrCertifiedInfeasibleAsItsReachDecides) {
  const std::vector<int> tells_only_reduced_infeasibility = {17, 36, 82};
  const std::vector<int> stalls_before_its_certificate = {23, 34, 97};
  auto listed = [](const std::vector<int>& plans, int plan) {
    return std::find(plans.begin(), plans.end(), plan) != plans.end();
  };
  std::mt19937 rng(33);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  auto log_uniform = [&](double low_exponent, double high_exponent) {
    return std::pow(10.0, low_exponent + (high_exponent - low_exponent) * uniform(rng));
  };
  for (int plan = 0; plan < 100; ++plan) {
    const int dof = 1 + static_cast<int>(uniform(rng) * 3);
    TrajectoryQpRequest request;
    request.N = 2 + static_cast<std::uint64_t>(uniform(rng) * 58);
    request.dt = log_uniform(-5.0, 0.0);
    request.w_acc = log_uniform(-6.0, 12.0);
    request.w_jerk = log_uniform(-6.0, 12.0);
    const double start_scale = log_uniform(-6.0, 0.0);
    const double end_scale = log_uniform(-6.0, 0.0);
    request.q0 = Eigen::VectorXd::NullaryExpr(dof, [&] { return start_scale * (2.0 * uniform(rng) - 1.0); });
    request.q1 = Eigen::VectorXd::NullaryExpr(dof, [&] { return end_scale * (2.0 * uniform(rng) - 1.0); });
    if (uniform(rng) < 0.7) request.qd0 = request.qd1 = request.qdd0 = request.qdd1 = Eigen::VectorXd::Zero(dof);
    const double max_velocity = log_uniform(-2.0, 6.0);
    request.limits.qd = Box(max_velocity, dof);

    const double need = (*request.q1 - *request.q0).cwiseAbs().maxCoeff();
    const double reach = ReachOfPlan(request);
    const double data_size = std::max({1.0, max_velocity, request.q0->cwiseAbs().maxCoeff(),
                                       request.q1->cwiseAbs().maxCoeff()});
    const bool fits = need <= 0.95 * reach;
    const bool does_not_fit = need >= 1.05 * reach && need - reach > 1e-6 * data_size;
    SCOPED_TRACE("plan " + std::to_string(plan) + ": travel " + std::to_string(need / reach) + " times the reach");

    std::string status;
    bool returned = false;
    try {
      const auto [trajectory, report] = PlanTrajectoryQp(request, nullptr);
      returned = true;
      status = report.status;
      EXPECT_EQ(report.is_optimal, report.status == "Solved");
      EXPECT_EQ(report.is_optimal_inaccurate, report.status == "AlmostSolved");
      if (report.is_optimal) {
        EXPECT_TRUE(report.all_constraints_satisfied) << "violation " << report.max_constraint_violation;
      }
    } catch (const std::runtime_error& error) {
      status = StatusOfFailure(error.what());
    }
    if (fits) {
      if (listed(tells_only_reduced_infeasibility, plan)) {
        EXPECT_TRUE(returned || status == "AlmostPrimalInfeasible") << status;
      } else {
        EXPECT_TRUE(returned) << status;
      }
    } else if (does_not_fit) {
      EXPECT_FALSE(returned) << status;
      if (listed(stalls_before_its_certificate, plan)) {
        EXPECT_TRUE(status == "PrimalInfeasible" || status == "AlmostPrimalInfeasible" ||
                    status == "InsufficientProgress")
            << status;
      } else {
        EXPECT_TRUE(status == "PrimalInfeasible" || status == "AlmostPrimalInfeasible") << status;
      }
    } else {
      // Within 5 % of the reach or of the tolerance: any verdict but the
      // iteration limit, and a plan returned meets the checks above.
      EXPECT_NE(status, "MaxIterations");
    }
  }
}

TEST(TrajectoryQp, WithoutWorkspaceReportsAOneShotSolve) {
  const auto [trajectory, report] = PlanTrajectoryQp(RestToRest(), nullptr);
  EXPECT_FALSE(report.solver_cache_hit);
  EXPECT_EQ(report.solver_cache_hits, 0u);
  EXPECT_EQ(report.solver_cache_misses, 1u);
  EXPECT_EQ(report.solver_cache_entry_count, 0u);
  EXPECT_EQ(report.solver_cache_estimated_bytes, 0u);
  EXPECT_EQ(report.solver_update_time_s, 0.0);
}

TEST(TrajectoryQp, WorkspaceReusesTheSolverForNewNumbers) {
  TrajectoryQpWorkspace workspace;
  TrajectoryQpRequest request = RestToRest();
  request.limits.qd = Box(20.0, 2);
  const auto first = PlanTrajectoryQp(request, &workspace).second;
  EXPECT_FALSE(first.solver_cache_hit);
  EXPECT_EQ(first.solver_cache_hits, 0u);
  EXPECT_EQ(first.solver_cache_misses, 1u);
  EXPECT_EQ(first.solver_cache_entry_count, 1u);
  EXPECT_GT(first.solver_cache_estimated_bytes, 0u);

  request.q1 = Vec({-0.5, 0.75});
  request.w_acc = 2.0;
  request.limits.qd = Box(15.0, 2);
  const auto [trajectory, second] = PlanTrajectoryQp(request, &workspace);
  EXPECT_TRUE(second.solver_cache_hit);
  EXPECT_EQ(second.solver_cache_hits, 1u);
  EXPECT_EQ(second.solver_cache_misses, 1u);
  EXPECT_EQ(second.solver_cache_estimated_bytes, first.solver_cache_estimated_bytes);
  const auto fresh = PlanTrajectoryQp(request, nullptr);
  EXPECT_LT((trajectory.positions - fresh.first.positions).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_NEAR(trajectory.positions(9, 0), -0.5, 1e-6);

  // A workspace keeps its counters and its solver through a move.
  TrajectoryQpWorkspace moved(std::move(workspace));
  const auto third = PlanTrajectoryQp(request, &moved).second;
  EXPECT_TRUE(third.solver_cache_hit);
  EXPECT_EQ(third.solver_cache_hits, 2u);
}

struct StructureChange {
  const char* name;
  std::function<void(TrajectoryQpRequest&)> change;
};

class TrajectoryQpStructure : public ::testing::TestWithParam<StructureChange> {};

TEST_P(TrajectoryQpStructure, ChangesTheProblemShapeAndRebuilds) {
  TrajectoryQpWorkspace workspace;
  TrajectoryQpRequest request = RestToRest();
  request.limits.qd = Box(20.0, 2);
  ASSERT_FALSE(PlanTrajectoryQp(request, &workspace).second.solver_cache_hit);
  GetParam().change(request);
  const auto report = PlanTrajectoryQp(request, &workspace).second;
  EXPECT_FALSE(report.solver_cache_hit);
  EXPECT_EQ(report.solver_cache_misses, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TrajectoryQpStructure,
    ::testing::Values(StructureChange{"sample_count", [](auto& r) { r.N = 11; }},
                      StructureChange{"boundary_added", [](auto& r) { r.qd1 = Vec({0.0, 0.0}); }},
                      StructureChange{"box_added", [](auto& r) { r.limits.qddd = Box(1e4, 2); }},
                      StructureChange{"zero_weight", [](auto& r) { r.w_jerk = 0.0; }},
                      StructureChange{"box_becomes_equality",
                                      [](auto& r) {
                                        // The constant speed that covers the move exactly.
                                        const double speed = 1.0 / 0.09;
                                        r.limits.qd = JointStateBox(Vec({speed, speed}), Vec({speed, speed}));
                                      }},
                      StructureChange{"extra_cost", [](auto& r) {
                                        r.additional_position_costs.push_back(DiagonalCost(20, 1.0, "c"));
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });
