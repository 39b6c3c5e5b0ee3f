#pragma once

#include <vector>

#include "vantrel/joint_tracker/detail/matrix.hpp"

namespace vantrel::joint_tracker::detail {

// minimise 1/2 z'Hz + g'z  subject to  lower <= (K z)_k <= upper for every row
// of K, and a z = 0 when equality_row is given. Checks the problem, measures
// the unconstrained minimiser (its largest |K z| raises *peak when peak is
// given), then solves the constrained problem with the conic solver.
// solution is written only on success. Throws std::invalid_argument for a
// malformed problem and std::runtime_error for a Hessian that is not
// positive definite or a solve that does not reach optimality.
void SolveBoxConstrainedQp(std::vector<double>& solution, const Matrix& hessian, const std::vector<double>& gradient,
                           const Matrix& constraint, double* peak, const std::vector<double>* equality_row,
                           double lower, double upper);

// The same with K the identity of H's size, which is never stored: the same
// checks, results and errors as SolveBoxConstrainedQp with a dense identity
// K, without its n x n storage and scans.
void SolveIdentityBoxConstrainedQp(std::vector<double>& solution, const Matrix& hessian,
                                   const std::vector<double>& gradient, double* peak,
                                   const std::vector<double>* equality_row, double lower, double upper);

}  // namespace vantrel::joint_tracker::detail
