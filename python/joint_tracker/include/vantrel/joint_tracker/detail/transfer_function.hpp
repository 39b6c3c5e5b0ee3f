#pragma once

// From a joint controller's measured transfer function to the linear
// prediction model of the optimisers: realisation, zero-order hold, impulse
// response, impulse horizon and lifted prediction matrices. Pure functions;
// every failure is std::invalid_argument unless noted.

#include <cstdint>
#include <optional>
#include <vector>

#include "vantrel/joint_tracker/detail/matrix.hpp"

namespace vantrel::joint_tracker::detail {

// Single-input single-output: continuous dx/dt = A x + B u, y = C x + D u, or
// discrete x[k+1] = A x[k] + B u[k], y[k] = C x[k] + D u[k].
struct StateSpaceModel {
  Matrix A;  // n x n
  Matrix B;  // n x 1
  Matrix C;  // 1 x n
  Matrix D;  // 1 x 1
};

struct PredictionMatrices {
  Matrix free_response;  // N x n, row k = C A^(k+1)
  Matrix lifted_input;   // N x N, lower-triangular Toeplitz of C A^i B
};

void ValidateStateSpaceModel(const StateSpaceModel& model);

// Where the roots of a real polynomial lie against the imaginary axis, from
// its coefficients by the Routh-Hurwitz test: the count of roots in the
// right half-plane is exact in exact arithmetic, and here it takes one
// rounding per array entry, however the roots lie. A root finder on the same
// coefficients is ill-conditioned: on an order-32 denominator with poles
// from -5 to -160 it finds a pole at 0, and beside a leading coefficient of
// 1e-300 it loses the pole at -25. Array entries within the rounding of
// their own two products count as zero: a root on or within rounding of the
// imaginary axis.
// A zero first-column entry (or one within rounding of zero) in a row that
// is not all zero takes the customary epsilon. The array then still tells
// that not every root lies left of the axis, but no longer reliably how
// many lie right: after two epsilons in a row the count depends on how
// small each is taken against the other (s^7 - 2s^3 - 2s^2 + 2s - 1 counts
// 3 where 5 lie right). `counted_exactly` is false then. A row of zeros,
// which the derivative of the row above replaces, keeps the count exact.
struct RootsAgainstImaginaryAxis {
  int at_origin = 0;               // trailing zero coefficients: poles at 0
  int right_half_plane = 0;        // sign changes of the array's first column
  bool on_imaginary_axis = false;  // a pair +/- jw (a row of zeros, besides those at 0)
  bool counted_exactly = true;     // no epsilon stood in for a first-column entry
};

// Coefficients highest power first, finite, the first nonzero.
RootsAgainstImaginaryAxis CountRootsAgainstImaginaryAxis(const std::vector<double>& coefficients);

// The number of roots in the right half-plane, where a form of the
// polynomial with as many there counts them without an epsilon: the
// polynomial, its reversal (roots 1/r, on the same side) and both times
// (s + 1) or (s + 1)^2 (roots at -1 added, where every coefficient of the
// product is exact). None where every form needs an epsilon; the
// coefficients are those of CountRootsAgainstImaginaryAxis.
std::optional<int> CountRightHalfPlaneRootsExactly(const std::vector<double>& coefficients);

// Whether every root r of the polynomial has Re(r) < -margin (margin >= 0):
// the test above on the polynomial's Taylor shift p(s - margin), whose roots
// are p's moved right by the margin.
bool AllRootsLeftOf(const std::vector<double>& coefficients, double margin);

// Controllable canonical form; coefficients highest power of s first.
StateSpaceModel RealizeTransferFunction(const std::vector<double>& numerator, const std::vector<double>& denominator);

// exp([[A, B], [0, 0]] T) by scaling, a truncated Taylor series and squaring.
StateSpaceModel DiscretizeZeroOrderHold(const StateSpaceModel& model, double sample_time_s);

// h[k] = C exp(A k T) B of the continuous model; D is not included.
std::vector<double> ComputeImpulseResponse(const StateSpaceModel& model, double sample_time_s,
                                           std::uint64_t num_samples);

// The sample index after which the continuous impulse response has settled:
// max_samples - 1, or an index in [moving_avg_window_samples,
// max_samples - settle_consecutive_samples].
int EstimateImpulseHorizon(const StateSpaceModel& model, double sample_time_s, int moving_avg_window_samples,
                           double zero_tol_ratio, int settle_consecutive_samples, int max_samples);

// Whether EstimateImpulseHorizon with these arguments (which must pass its
// checks) finds the response settled, an index other than max_samples - 1
// (bar one settled exactly there). The response is computed sample by
// sample and the search stops at the first settled run, so that a response
// that settles early costs only its first samples.
bool ImpulseResponseSettles(const StateSpaceModel& model, double sample_time_s, int moving_avg_window_samples,
                            double zero_tol_ratio, int settle_consecutive_samples, int max_samples);

// Lifts a discrete model over horizon_samples steps; D is not used.
PredictionMatrices BuildPredictionMatrices(const StateSpaceModel& model, int horizon_samples);

}  // namespace vantrel::joint_tracker::detail
