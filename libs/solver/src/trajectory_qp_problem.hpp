#pragma once

// The fixed-grid trajectory QP between its steps: the checked grid, and the
// assembled problem in both the two-sided row form that the report checks
// and the conic form that the solver receives.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "vantrel/native/solver/conic_qp.hpp"
#include "vantrel/util/trajopt/trajectory_qp_request.hpp"

namespace vantrel::util::trajopt::detail {

struct TrajectoryQpGrid {
  int sample_count = 0;  // N
  double dt = 0.0;
  int dof = 0;
  int position_count = 0;  // M = N * dof; the variables are 3M
};

// Checks the request in the order its errors are reported and fixes N, dt and
// dof. Throws std::invalid_argument with the message of the first failure.
TrajectoryQpGrid CheckTrajectoryQpRequest(const TrajectoryQpRequest& request);

// lower <= a'x <= upper, one row per constraint, rows in compressed form with
// ascending columns.
struct TwoSidedRows {
  std::vector<int> row_start{0};
  std::vector<int> columns;
  std::vector<double> coefficients;
  std::vector<double> lower;
  std::vector<double> upper;

  int size() const { return static_cast<int>(lower.size()); }
};

struct TrajectoryQpProblem {
  native::solver::SparseMatrix quadratic;  // the whole symmetric P, both triangles
  std::vector<double> linear;              // f
  double constant = 0.0;                   // C, only added to the reported objective
  TwoSidedRows rows;
  native::solver::SparseMatrix conic_matrix;  // A: equality, then upper, then lower rows
  std::vector<double> conic_bound;            // b
  std::vector<native::solver::Cone> cones;
};

// Refuses an extra cost's matrix (positions x positions, finite entries) that
// is not symmetric or not positive semidefinite, with the decision the exact
// eigenvalues of its symmetric part give bar a band around the threshold for
// large components (the source says which, and how wide).
void CheckPositionCostMatrix(const TrajectoryQpPositionCost::SparseMatrix& quadratic, Eigen::Index positions);

// Whether the dense Cholesky factorisation of the lower triangle of
// `shifted` (overwritten with the factor) runs to completion with every
// pivot at least the smallest one that proves anything (2^-500, the scaled
// units of CheckPositionCostMatrix's factorisations). A pivot that is NaN
// proves nothing.
bool DenseCholeskyCertifies(Eigen::Ref<Eigen::MatrixXd> shifted);

TrajectoryQpProblem AssembleTrajectoryQp(const TrajectoryQpRequest& request, const TrajectoryQpGrid& grid);

[[noreturn]] void RejectRequest(const std::string& message);

inline void RequireRequest(bool condition, const char* message) {
  if (!condition) {
    RejectRequest(message);
  }
}

}  // namespace vantrel::util::trajopt::detail
