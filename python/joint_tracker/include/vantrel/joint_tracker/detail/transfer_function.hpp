#pragma once

// From a joint controller's measured transfer function to the linear
// prediction model of the optimisers: realisation, zero-order hold, impulse
// response, impulse horizon and lifted prediction matrices. Pure functions;
// every failure is std::invalid_argument unless noted.

#include <cstdint>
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
