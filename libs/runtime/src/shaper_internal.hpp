#pragma once

// Pieces shared by the single-axis shaper and the shared-axis session; not
// part of the runtime library's interface.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "vantrel/control/runtime/base_shaper_diagnostics.hpp"
#include "vantrel/control/runtime/zvd_impulse.hpp"
#include "runtime_checks.hpp"
#include "vantrel/native/error.hpp"

namespace vantrel::control::runtime::shaper_internal {

// The shape checks of an (m, 2) modal-parameter matrix named name: the
// impulse computation's own, also made up front by callers that must refuse
// a bad matrix before touching any state.
void CheckParamsShape(const RowMajorMatrix& params, const std::string& name);

// Sampled ZVD impulse of the (m, 2) modal-parameter matrix at sample period
// sample_time_s (finite and positive; the callers guarantee it). name is the
// caller's argument name, used only in the shape messages.
ZvdImpulse ComputeZvdImpulse(const RowMajorMatrix& params, const std::string& name,
                             double sample_time_s);

// out[i] = sum over k < taps of h[k] * newest[i - k], for i < count, each sum
// taken from k = 0 upwards starting at 0.0; newest[-(taps - 1)] must be
// readable.
void ConvolveStream(const double* h, std::int64_t taps, const double* newest, std::int64_t count,
                    double* out);

// out[j] = sum over k < taps of h[k] * ring[((head + k) mod slots) * axes + j]
// for every axis j < axes, each sum taken from k = 0 upwards starting at 0.0;
// taps <= slots.
void ConvolveRing(const double* h, std::int64_t taps, const double* ring, std::int64_t slots,
                  std::int64_t head, std::int64_t axes, double* out);

// The shapers' one throwing check for invalid argument values.
using checks::RequireArgument;

// Impulse reuse is decided by exact equality of the whole matrix: a change in
// the last bit of one element means new parameters.
inline bool SameParameters(const std::optional<RowMajorMatrix>& cached,
                           const RowMajorMatrix& params) {
  return cached.has_value() && cached->rows() == params.rows() &&
         cached->cols() == params.cols() && *cached == params;
}

using SteadyClock = std::chrono::steady_clock;

inline double SecondsSince(SteadyClock::time_point start) {
  const auto ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
  return static_cast<double>(ticks) / 1e9;
}

// A fresh impulse for parameters that missed the cache: the computation and
// its time are counted in the diagnostics whether or not it succeeds.
inline ZvdImpulse ComputeCountedImpulse(const RowMajorMatrix& params, const std::string& name,
                                        double sample_time_s,
                                        BaseShaperDiagnostics& diagnostics) {
  const auto start = SteadyClock::now();
  ++diagnostics.impulse_computations;
  ZvdImpulse computed;
  try {
    computed = ComputeZvdImpulse(params, name, sample_time_s);
  } catch (...) {
    diagnostics.impulse_computation_time_s += SecondsSince(start);
    throw;
  }
  diagnostics.impulse_computation_time_s += SecondsSince(start);
  return computed;
}

}  // namespace vantrel::control::runtime::shaper_internal
