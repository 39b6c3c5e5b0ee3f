#pragma once

// Pieces shared by the single-axis shaper and the shared-axis session; not
// part of the runtime library's interface.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// The non-zero taps of an impulse in increasing delay order. A ZVD impulse
// is almost all zeros (five non-zero taps of 127 for one mode at 8 Hz sampled
// every millisecond), and a zero tap adds an exact zero to a sum of finite
// products, which changes no such sum (the running sum starts at +0.0 and so
// is never -0.0), so convolving with these taps alone gives the dense result
// bit for bit while the inputs it skips are finite. A zero tap on an infinite
// or NaN input gives NaN instead; the shapers convolve densely then.
struct SparseTaps {
  std::vector<std::int64_t> delays;
  std::vector<double> weights;

  // Keeps the vectors' storage: no allocation once they are long enough.
  // Every entry is written and only the non-zero ones are kept, without a
  // branch on the values.
  void Assign(const Eigen::VectorXd& impulse) {
    const auto length = static_cast<std::size_t>(impulse.size());
    delays.resize(length);
    weights.resize(length);
    std::size_t kept = 0;
    for (std::size_t k = 0; k < length; ++k) {
      const double weight = impulse[static_cast<Eigen::Index>(k)];
      delays[kept] = static_cast<std::int64_t>(k);
      weights[kept] = weight;
      kept += weight != 0.0 ? 1 : 0;
    }
    delays.resize(kept);
    weights.resize(kept);
  }

  std::int64_t count() const { return static_cast<std::int64_t>(delays.size()); }
};

// out[i] = sum over k < taps of h[k] * newest[i - k], for i < count, each sum
// taken from k = 0 upwards starting at 0.0; newest[-(taps - 1)] must be
// readable.
void ConvolveStream(const double* h, std::int64_t taps, const double* newest, std::int64_t count,
                    double* out);

// The same sums over the non-zero taps only: newest[-(largest delay)] must be
// readable.
void ConvolveStreamTaps(const SparseTaps& taps, const double* newest, std::int64_t count,
                        double* out);

// out[j] = sum over the non-zero taps t of weight(t) * ring[((head + delay(t))
// mod slots) * axes + j] for every axis j < axes, each sum taken in delay
// order starting at 0.0; every delay < slots.
void ConvolveRingTaps(const SparseTaps& taps, const double* ring, std::int64_t slots,
                      std::int64_t head, std::int64_t axes, double* out);

// The shapers' finite differences for samples first <= i < count of y (first
// >= 2): velocity[i] = (y[i] - y[i-1]) / ts and acceleration[i] =
// (velocity[i] - (y[i] - y[i-2]) / (2 ts)) / ts.
void DifferenceRun(const double* y, std::int64_t first, std::int64_t count, double ts,
                   double* velocity, double* acceleration);

// The same differences for one row of axes values y0 against the rows y1 and
// y2 before it.
void DifferenceRow(const double* y0, const double* y1, const double* y2, std::int64_t axes,
                   double ts, double* velocity, double* acceleration);

// True when no value is infinite or NaN.
bool AllFinite(const double* values, std::int64_t count);

// out[i] for i < count: a sum that starts at +0.0 and takes
// std::fma(source[i - delays[t]], weights[t], sum) for t = 0, 1, ... in turn;
// source[-(largest delay)] to source[count - 1] must be readable and must
// not overlap out.
void FusedTapSums(const std::int64_t* delays, const double* weights, std::int64_t taps,
                  const double* source, std::int64_t count, double* out);

// The shapers' one throwing check for invalid argument values.
using checks::RequireArgument;

// A moved-from shaper or session is refused instead of read through a null
// pointer.
using checks::LiveState;

// Impulse reuse is decided by exact equality of the whole matrix: a change in
// the last bit of one element means new parameters.
inline bool SameParameters(const std::optional<RowMajorMatrix>& cached,
                           const RowMajorMatrix& params) {
  return cached.has_value() && cached->rows() == params.rows() &&
         cached->cols() == params.cols() && *cached == params;
}

using SteadyClock = std::chrono::steady_clock;

inline double SecondsBetween(SteadyClock::time_point start, SteadyClock::time_point end) {
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return static_cast<double>(ticks) / 1e9;
}

inline double SecondsSince(SteadyClock::time_point start) {
  return SecondsBetween(start, SteadyClock::now());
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

// An impulse, dense (what a shaper reports, and what it convolves inputs that
// are not finite with) and as its non-zero taps. The cache and the shaper
// that convolves with it share one: handing an impulse over copies nothing.
struct ImpulseTaps {
  ZvdImpulse impulse;
  SparseTaps taps;

  void Assign(const ZvdImpulse& made) {
    impulse = made;
    taps.Assign(impulse.impulse);
  }
};

inline std::shared_ptr<ImpulseTaps> MakeImpulseTaps(ZvdImpulse made) {
  auto shared = std::make_shared<ImpulseTaps>();
  shared->impulse = std::move(made);
  shared->taps.Assign(shared->impulse.impulse);
  return shared;
}

// The last parameter matrix an impulse was computed for, with that impulse
// and its non-zero taps: the reuse rule that the single-axis shaper and the
// session share. It survives their resets.
class ImpulseCache {
 public:
  // The impulse of params: the cached one when params equal the cached matrix
  // exactly (a reuse hit), otherwise a fresh one, computed under the argument
  // name, counted and timed. check_delay may refuse the fresh impulse's delay
  // by throwing; only an accepted impulse replaces the cached one.
  template <typename DelayCheck>
  const ZvdImpulse& Prepare(const RowMajorMatrix& params, const char* name, double sample_time_s, BaseShaperDiagnostics& diagnostics,
                            DelayCheck&& check_delay) {
    if (SameParameters(params_, params)) {
      ++diagnostics.impulse_reuse_hits;
      return shared_->impulse;
    }
    ZvdImpulse computed = ComputeCountedImpulse(params, name, sample_time_s, diagnostics);
    check_delay(computed.delay_samples);
    std::shared_ptr<ImpulseTaps> made;
    if (spare_ != nullptr && spare_.use_count() == 1) {
      // The impulse before the cached one, which no shaper holds any more:
      // its storage takes the new one.
      made = std::move(spare_);
      made->impulse = std::move(computed);
      made->taps.Assign(made->impulse.impulse);
    } else {
      made = MakeImpulseTaps(std::move(computed));
    }
    params_ = params;
    spare_ = std::move(shared_);
    shared_ = std::move(made);
    ++generation_;
    return shared_->impulse;
  }

  const ZvdImpulse& impulse() const { return shared_->impulse; }
  const std::shared_ptr<ImpulseTaps>& shared() const { return shared_; }
  // Goes up by one with every impulse the cache takes; 0 while it holds none.
  std::int64_t generation() const { return generation_; }

 private:
  std::optional<RowMajorMatrix> params_;
  std::shared_ptr<ImpulseTaps> shared_ = std::make_shared<ImpulseTaps>();
  std::shared_ptr<ImpulseTaps> spare_;
  std::int64_t generation_ = 0;
};

// The impulse a shaper convolves with now.
struct CurrentImpulse {
  std::int64_t delay = 0;
  // Never changed while the cache holds it too.
  std::shared_ptr<ImpulseTaps> shared;
  // The cache generation the impulse was taken from (-1: none), so that a
  // stream of equal parameters takes the cache's impulse only when it changes.
  std::int64_t generation = -1;

  const Eigen::VectorXd& dense() const { return shared->impulse.impulse; }
  const SparseTaps& taps() const { return shared->taps; }

  void Reset() {
    delay = 0;
    shared = MakeImpulseTaps(ZvdImpulse{Eigen::VectorXd::Ones(1), 0});
    generation = -1;
  }

  void TakeCached(const ImpulseCache& cache) {
    if (generation != cache.generation()) {
      shared = cache.shared();
      generation = cache.generation();
    }
    delay = cache.impulse().delay_samples;
  }

  // An impulse held by this shaper alone is overwritten in place, keeping
  // its storage; one the cache holds too is left to the cache.
  void TakePrepared(const ZvdImpulse& impulse) {
    if (shared.use_count() == 1) {
      shared->Assign(impulse);
    } else {
      shared = MakeImpulseTaps(impulse);
    }
    generation = -1;
    delay = impulse.delay_samples;
  }
};

// How many samples ago the newest input that is not finite entered a
// history; kNoNonFiniteInput when the history holds none. A shaper convolves
// densely while that age is within its delay.
constexpr std::int64_t kNoNonFiniteInput = std::numeric_limits<std::int64_t>::max();

inline std::int64_t AgedBy(std::int64_t age, std::int64_t samples) {
  return age >= kNoNonFiniteInput - samples ? kNoNonFiniteInput : age + samples;
}

// While an input that is not finite lies within the delay, the dense sum
// cannot be finite, and one NaN term makes it NaN whatever the other terms:
// a NaN input, or an infinite one on a zero tap. Looks for such a term in the
// run of inputs that are not finite from the newest of them (`age`) on, up to
// the delay, reading the input k samples ago as input(k); stores it in `nan`
// and returns true, or returns false when the run ends first and the dense sum
// must be taken. Before an input of the run meets a zero tap the run can only
// cover non-zero taps, so this takes a few steps where the dense sum takes
// delay + 1 (262145 at the longest impulse, for every sample of a tail).
template <typename Input>
bool FindNanTerm(const double* h, std::int64_t delay, std::int64_t age, const Input& input,
                 double& nan) {
  for (std::int64_t k = age; k <= delay; ++k) {
    const double value = input(k);
    if (std::isfinite(value)) {
      return false;
    }
    const double term = h[k] * value;
    if (std::isnan(term)) {
      nan = term;
      return true;
    }
  }
  return false;
}

}  // namespace vantrel::control::runtime::shaper_internal
