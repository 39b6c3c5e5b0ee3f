// Assembly of the fixed-grid trajectory QP. The variables are three blocks of
// M = N * dof values, each ordered sample by sample: positions, velocities,
// accelerations. The cost goes in as summed triplets; the constraints are
// built as two-sided rows and then split into the solver's conic rows. The
// row and cone order is fixed, because it decides when a cached solver can be
// reused for the next problem.

#include <cmath>
#include <utility>
#include <vector>

#include <Eigen/SparseCore>

#include "trajectory_qp_problem.hpp"

namespace vantrel::util::trajopt::detail {
namespace {

using native::solver::Cone;
using native::solver::SparseMatrix;
using Triplet = Eigen::Triplet<double, int>;

// Appends rows to a TwoSidedRows: Entry adds to the row in progress until Close gives it bounds,
// so the entries of the next row must come after Close.
class RowBuilder {
 public:
  explicit RowBuilder(TwoSidedRows& rows) : rows_(rows) {}

  RowBuilder& Entry(int column, double coefficient) {
    rows_.columns.push_back(column);
    rows_.coefficients.push_back(coefficient);
    return *this;
  }

  // Records the closed row's bounds and its end offset in columns, which is also where the next
  // row starts; equal bounds make an equality row.
  void Close(double lower, double upper) {
    rows_.lower.push_back(lower);
    rows_.upper.push_back(upper);
    rows_.row_start.push_back(static_cast<int>(rows_.columns.size()));
  }

 private:
  TwoSidedRows& rows_;
};

// The entries read as 1/2 x'Px + q'x plus a constant, as the tracking terms show: 1/2 * 2w x^2 -
// 2w ref x + w ref^2 = w (x - ref)^2. linear and quadratic are sized to all 3M variables even for
// feasible_only, which leaves the cost zero.
void AddCost(const TrajectoryQpRequest& request, const TrajectoryQpGrid& grid, TrajectoryQpProblem& problem) {
  const int positions = grid.position_count;
  const int accelerations = 2 * positions;
  const int dof = grid.dof;
  problem.linear.assign(3 * static_cast<std::size_t>(positions), 0.0);
  problem.quadratic.resize(3 * positions, 3 * positions);
  if (request.feasible_only) {
    return;
  }

  // Every entry below, counted beforehand: the extra costs' matrices can hold
  // many times the entries of the rest, and growing the list to fit them
  // would copy it over and over.
  std::size_t entry_count = 2 * static_cast<std::size_t>(positions);
  // Same condition as the jerk loop below, so the count matches what that loop adds.
  if (request.w_jerk != 0.0 && grid.sample_count > 1 && dof > 0) {
    entry_count += 4 * static_cast<std::size_t>(grid.sample_count - 1) * static_cast<std::size_t>(dof);
  }
  for (const TrajectoryQpPositionCost& cost : request.additional_position_costs) {
    entry_count += static_cast<std::size_t>(cost.quadratic_matrix.nonZeros());
  }
  std::vector<Triplet> entries;
  entries.reserve(entry_count);
  // Position index e is sample e / dof, joint e % dof; with dof = 3, e = 7 is sample 2, joint 1.
  // The acceleration diagonal adds w_acc a^2 for each acceleration value.
  for (int e = 0; e < positions; ++e) {
    if (request.w_acc != 0.0) {
      entries.emplace_back(accelerations + e, accelerations + e, 2.0 * request.w_acc);
    }
    if (request.w_track != 0.0) {
      const double reference = request.qtraj_ref->positions(e / dof, e % dof);
      entries.emplace_back(e, e, 2.0 * request.w_track);
      problem.linear[e] += -2.0 * request.w_track * reference;
      problem.constant += request.w_track * reference * reference;
    }
  }
  if (request.w_jerk != 0.0 && grid.sample_count > 1 && dof > 0) {
    // Each adjacent pair gets W, W, -W, -W with W = 2 w_jerk / dt, giving (W / 2)(a_before -
    // a_after)^2 = w_jerk dt ((a_after - a_before) / dt)^2; an interior acceleration receives W
    // from two pairs, summed to 2W.
    const double weight = 2.0 * request.w_jerk / grid.dt;
    for (int k = 1; k < grid.sample_count; ++k) {
      for (int j = 0; j < dof; ++j) {
        const int before = accelerations + (k - 1) * dof + j;
        const int after = accelerations + k * dof + j;
        entries.emplace_back(before, before, weight);
        entries.emplace_back(after, after, weight);
        entries.emplace_back(before, after, -weight);
        entries.emplace_back(after, before, -weight);
      }
    }
  }
  for (const TrajectoryQpPositionCost& cost : request.additional_position_costs) {
    const auto& quadratic = cost.quadratic_matrix;
    // The extra cost's matrix is M by M, so its indices fall in the position block only; both
    // triangles go in here and UpperTriangle later keeps the upper one.
    for (Eigen::Index column = 0; column < quadratic.outerSize(); ++column) {
      for (TrajectoryQpPositionCost::SparseMatrix::InnerIterator entry(quadratic, column); entry; ++entry) {
        entries.emplace_back(static_cast<int>(entry.row()), static_cast<int>(entry.col()), entry.value());
      }
    }
    // Adds onto the tracking term already in the first M entries of linear.
    for (int e = 0; e < positions; ++e) {
      problem.linear[e] += cost.linear_vector[e];
    }
    problem.constant += cost.constant_term;
  }
  // Duplicate triplets are summed, so diagonals shared by several terms add up.
  problem.quadratic.setFromTriplets(entries.begin(), entries.end());
}

// Rows go in a fixed order: dynamics, boundary values, state boxes, then jerk limits; ToConic
// keeps this order within each group of conic rows.
void AddRows(const TrajectoryQpRequest& request, const TrajectoryQpGrid& grid, TwoSidedRows& rows) {
  const int n_samples = grid.sample_count;
  const int dof = grid.dof;
  const int positions = grid.position_count;
  const int velocities = positions;
  const int accelerations = 2 * positions;
  const double half_dt = grid.dt / 2.0;
  RowBuilder row(rows);

  // Trapezoidal integration of velocity into position and acceleration into
  // velocity.
  if (n_samples > 1 && dof >= 1) {
    // Per sample pair and joint, two equality rows, position then velocity; the first reads p[k] -
    // p[k-1] - dt/2 (v[k-1] + v[k]) = 0.
    for (int k = 1; k < n_samples; ++k) {
      for (int j = 0; j < dof; ++j) {
        const int before = (k - 1) * dof + j;
        const int after = k * dof + j;
        row.Entry(before, -1.0).Entry(after, 1.0);
        row.Entry(velocities + before, -half_dt).Entry(velocities + after, -half_dt).Close(0.0, 0.0);
        row.Entry(velocities + before, -1.0).Entry(velocities + after, 1.0);
        row.Entry(accelerations + before, -half_dt).Entry(accelerations + after, -half_dt).Close(0.0, 0.0);
      }
    }
  }

  // Offset of the last sample within a block; with N = 3 and dof = 2 it is 4, so q1 fixes columns
  // 4 and 5, and qd1 fixes M + 4 and M + 5.
  const int last = (n_samples - 1) * dof;
  const std::pair<const std::optional<Eigen::VectorXd>*, int> boundaries[] = {
      {&request.q0, 0},          {&request.qd0, velocities},       {&request.qdd0, accelerations},
      {&request.q1, last},       {&request.qd1, velocities + last}, {&request.qdd1, accelerations + last}};
  // Each given target adds dof equality rows, one per joint, in the order q0, qd0, qdd0, q1, qd1,
  // qdd1.
  for (const auto& [target, first_column] : boundaries) {
    if (*target) {
      for (int j = 0; j < dof; ++j) {
        row.Entry(first_column + j, 1.0).Close((**target)[j], (**target)[j]);
      }
    }
  }

  const std::pair<const std::optional<timing::JointStateBox>*, int> boxes[] = {
      {&request.limits.q, 0}, {&request.limits.qd, velocities}, {&request.limits.qdd, accelerations}};
  // The q, qd and qdd boxes bound every sample of their block, N * dof rows each; qddd is handled
  // apart because jerk is not a variable.
  for (const auto& [box, block] : boxes) {
    if (*box) {
      for (int k = 0; k < n_samples; ++k) {
        for (int j = 0; j < dof; ++j) {
          row.Entry(block + k * dof + j, 1.0).Close((*box)->lower[j], (*box)->upper[j]);
        }
      }
    }
  }

  // Jerk is the first difference of the accelerations.
  if (request.limits.qddd && n_samples > 1) {
    const timing::JointStateBox& jerk = *request.limits.qddd;
    const double inverse_dt = 1.0 / grid.dt;
    // Each row holds (a[k] - a[k-1]) / dt between the joint's jerk bounds.
    for (int k = 1; k < n_samples; ++k) {
      for (int j = 0; j < dof; ++j) {
        row.Entry(accelerations + (k - 1) * dof + j, -inverse_dt);
        row.Entry(accelerations + k * dof + j, inverse_dt).Close(jerk.lower[j], jerk.upper[j]);
      }
    }
  }
}

enum class ConicRole { kNone, kEquality, kBounded };

// Each two-sided row becomes one equality row, or an upper and/or a lower
// inequality row; a bound that is infinite or NaN gives no row.
void ToConic(const TwoSidedRows& rows, int variables, TrajectoryQpProblem& problem) {
  // First pass: classify and count the rows, so the bound vector can be reserved and the cone
  // sizes are known before the second pass emits rows.
  const int count = rows.size();
  std::vector<ConicRole> roles(count, ConicRole::kNone);
  int equalities = 0;
  int uppers = 0;
  int lowers = 0;
  for (int r = 0; r < count; ++r) {
    const double lower = rows.lower[r];
    const double upper = rows.upper[r];
    // Finite bounds within 1e-12 of each other make one equality row carrying the upper bound,
    // e.g. [0.5, 0.5] becomes row·x = 0.5.
    if (std::isfinite(lower) && std::isfinite(upper) && std::abs(lower - upper) <= 1e-12) {
      roles[r] = ConicRole::kEquality;
      ++equalities;
      continue;
    }
    // A bounded row yields two, one or no conic rows: [-1, 1] gives both, [-inf, 1] only the upper
    // one, and both bounds infinite give none.
    roles[r] = ConicRole::kBounded;
    uppers += std::isfinite(upper) ? 1 : 0;
    lowers += std::isfinite(lower) ? 1 : 0;
  }

  // Rows in conic order, compressed by row, then turned column-major.
  std::vector<int> row_start{0};
  std::vector<int> columns;
  std::vector<double> values;
  columns.reserve(2 * rows.columns.size());
  // At most twice the entries, since a row with two finite bounds is written twice.
  values.reserve(2 * rows.columns.size());
  problem.conic_bound.clear();
  problem.conic_bound.reserve(static_cast<std::size_t>(equalities + uppers + lowers));
  // Copies one two-sided row into the conic rows with every coefficient times sign, and records
  // its right-hand side.
  auto emit = [&](int r, double sign, double bound) {
    for (int e = rows.row_start[r]; e < rows.row_start[r + 1]; ++e) {
      columns.push_back(rows.columns[e]);
      values.push_back(sign * rows.coefficients[e]);
    }
    row_start.push_back(static_cast<int>(columns.size()));
    problem.conic_bound.push_back(bound);
  };
  // All equality rows first, then all upper rows, then all lower rows, each group in the original
  // row order; the cones below follow the same grouping.
  for (int r = 0; r < count; ++r) {
    if (roles[r] == ConicRole::kEquality) emit(r, 1.0, rows.upper[r]);
  }
  for (int r = 0; r < count; ++r) {
    if (roles[r] == ConicRole::kBounded && std::isfinite(rows.upper[r])) emit(r, 1.0, rows.upper[r]);
  }
  for (int r = 0; r < count; ++r) {
    // A lower bound l on row·x is negated into -row·x against -l, taking the same form as the
    // upper rows.
    if (roles[r] == ConicRole::kBounded && std::isfinite(rows.lower[r])) emit(r, -1.0, -rows.lower[r]);
  }
  const int conic_rows = equalities + uppers + lowers;
  // A row-major view over the arrays just built; assigning it to conic_matrix copies the entries
  // out, so the local vectors may go when the function returns.
  const Eigen::Map<const Eigen::SparseMatrix<double, Eigen::RowMajor, int>> by_row(
      conic_rows, variables, static_cast<int>(columns.size()), row_start.data(), columns.data(), values.data());
  problem.conic_matrix = by_row;
  problem.conic_matrix.makeCompressed();

  problem.cones.clear();
  // One cone per nonempty group, sized to its row count, so the cone sizes add up to conic_rows;
  // an empty group adds no cone.
  if (equalities > 0) problem.cones.push_back(Cone{0, static_cast<std::uint64_t>(equalities)});
  if (uppers > 0) problem.cones.push_back(Cone{1, static_cast<std::uint64_t>(uppers)});
  if (lowers > 0) problem.cones.push_back(Cone{1, static_cast<std::uint64_t>(lowers)});
}

}  // namespace

// Cost, then rows, then the conic split of those rows; the two-sided rows stay in the problem for
// CheckRows after the solve.
TrajectoryQpProblem AssembleTrajectoryQp(const TrajectoryQpRequest& request, const TrajectoryQpGrid& grid) {
  TrajectoryQpProblem problem;
  AddCost(request, grid, problem);
  AddRows(request, grid, problem.rows);
  ToConic(problem.rows, 3 * grid.position_count, problem);
  return problem;
}

}  // namespace vantrel::util::trajopt::detail
