#include "vantrel/control/runtime/base_shaper.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "shaper_internal.hpp"

namespace vantrel::control::runtime {

using shaper_internal::CheckParamsShape;
using shaper_internal::RequireArgument;
using shaper_internal::SameParameters;
using shaper_internal::SecondsSince;
using shaper_internal::SteadyClock;

namespace {

void CheckTrajectoryInput(const Eigen::VectorXd& x) {
  RequireArgument(x.size() > 0, "x must be a non-empty 1D numpy array", "input");
}

}  // namespace

int BaseShaperContractVersion() { return 1; }

struct BaseShaper::Impl {
  double sample_time_s;
  std::optional<std::int64_t> max_delay_samples;
  std::int64_t delay = 0;
  Eigen::VectorXd impulse;
  // window[0] is the newest input, window[k] the input k samples ago.
  std::vector<double> window;
  // The three newest shaped values, shaped[0] the newest.
  double shaped[3] = {0.0, 0.0, 0.0};
  bool input_seen = false;
  std::optional<RowMajorMatrix> cached_params;
  std::optional<ZvdImpulse> cached_impulse;
  // Bumped whenever the cache takes a new impulse; current_generation says
  // which cached impulse `impulse` holds (-1: none), so the per-sample path
  // copies the taps only when they change.
  std::int64_t cache_generation = 0;
  std::int64_t current_generation = -1;
  BaseShaperDiagnostics diagnostics;

  Impl(double ts, std::optional<std::int64_t> capacity)
      : sample_time_s(ts), max_delay_samples(capacity) {
    Reset();
  }

  void Reset() {
    delay = 0;
    impulse = Eigen::VectorXd::Ones(1);
    const std::size_t length =
        max_delay_samples.has_value() ? static_cast<std::size_t>(*max_delay_samples) + 1 : 1;
    window.assign(length, 0.0);
    shaped[0] = shaped[1] = shaped[2] = 0.0;
    input_seen = false;
    current_generation = -1;
  }

  void CheckCapacity(std::int64_t delay_samples) const {
    if (max_delay_samples.has_value() && delay_samples > *max_delay_samples) {
      throw native::InvalidArgumentError(
          "computed ZVD delay exceeds fixed shaper history capacity: " +
              std::to_string(delay_samples) + " > " + std::to_string(*max_delay_samples) +
              " samples",
          "modal_parameters");
    }
  }

  const ZvdImpulse& Prepare(const RowMajorMatrix& params) {
    if (SameParameters(cached_params, params)) {
      ++diagnostics.impulse_reuse_hits;
      return *cached_impulse;
    }
    ZvdImpulse computed =
        shaper_internal::ComputeCountedImpulse(params, "frf_params", sample_time_s, diagnostics);
    CheckCapacity(computed.delay_samples);
    cached_params = params;
    cached_impulse = std::move(computed);
    ++cache_generation;
    return *cached_impulse;
  }

  // Brings the history to the length the delay needs (growing history) or
  // primes a fixed one before the first input.
  void AdjustHistory(std::int64_t new_delay, double x) {
    if (max_delay_samples.has_value()) {
      if (!input_seen) {
        std::fill(window.begin(), window.end(), x);
      }
      return;
    }
    if (new_delay == delay) {
      return;
    }
    const auto new_length = static_cast<std::size_t>(new_delay) + 1;
    const std::size_t kept = std::min(window.size(), new_length);
    // A longer delay repeats the oldest input still known; a shorter one
    // forgets the older inputs for good.
    window.resize(new_length, window[kept - 1]);
  }

  void Push(double x) {
    if (input_seen) {
      std::memmove(window.data() + 1, window.data(), (window.size() - 1) * sizeof(double));
      window[0] = x;
    } else {
      std::fill(window.begin(), window.end(), x);
    }
  }

  double Convolve() const {
    const double* h = impulse.data();
    const double* w = window.data();
    double y = 0.0;
    for (std::int64_t k = 0; k <= delay; ++k) {
      y += h[k] * w[k];
    }
    return y;
  }

  ShapedSample UpdateDerivatives(double y) {
    if (!input_seen) {
      shaped[0] = shaped[1] = shaped[2] = y;
      input_seen = true;
      return {y, 0.0, 0.0};
    }
    shaped[2] = shaped[1];
    shaped[1] = shaped[0];
    shaped[0] = y;
    const double ts = sample_time_s;
    const double velocity = (shaped[0] - shaped[1]) / ts;
    const double acceleration = (velocity - (shaped[0] - shaped[2]) / (2.0 * ts)) / ts;
    return {y, velocity, acceleration};
  }

  void SetImpulse(const ZvdImpulse& prepared, std::int64_t generation) {
    if (generation < 0 || generation != current_generation) {
      impulse = prepared.impulse;
    }
    current_generation = generation;
    delay = prepared.delay_samples;
  }

  // generation: cache_generation when `prepared` is the cached impulse, -1
  // for an impulse the caller built.
  ShapedSample ShapePrepared(double x, const ZvdImpulse& prepared, std::int64_t generation) {
    CheckCapacity(prepared.delay_samples);
    AdjustHistory(prepared.delay_samples, x);
    SetImpulse(prepared, generation);
    Push(x);
    auto start = SteadyClock::now();
    const double y = Convolve();
    diagnostics.convolution_time_s += SecondsSince(start);
    start = SteadyClock::now();
    const ShapedSample sample = UpdateDerivatives(y);
    diagnostics.derivative_update_time_s += SecondsSince(start);
    ++diagnostics.shaped_samples;
    return sample;
  }

  // Shapes every sample of x with one parameter matrix. The result, the
  // history and the counters are those of feeding the samples one by one;
  // the work is done a block at a time, timing the convolution and the
  // derivative passes as a whole.
  ShapedSequence ShapeFixed(const Eigen::VectorXd& x, const RowMajorMatrix& params) {
    const ZvdImpulse& prepared = Prepare(params);
    CheckCapacity(prepared.delay_samples);
    AdjustHistory(prepared.delay_samples, x[0]);
    SetImpulse(prepared, cache_generation);

    const auto n = static_cast<std::int64_t>(x.size());
    const auto w = static_cast<std::int64_t>(window.size());
    // extended[w - 1 + i] is input i; the w - 1 entries before it are the
    // history that the pushes keep, oldest first.
    std::vector<double> extended(static_cast<std::size_t>(w - 1 + n));
    for (std::int64_t m = 0; m < w - 1; ++m) {
      extended[static_cast<std::size_t>(w - 2 - m)] = input_seen ? window[m] : x[0];
    }
    std::memcpy(extended.data() + (w - 1), x.data(), static_cast<std::size_t>(n) * sizeof(double));

    ShapedSequence out;
    out.values.resize(n);
    out.velocities.resize(n);
    out.accelerations.resize(n);

    auto start = SteadyClock::now();
    shaper_internal::ConvolveStream(impulse.data(), delay + 1, extended.data() + (w - 1), n,
                                    out.values.data());
    for (std::int64_t k = 0; k < w; ++k) {
      window[static_cast<std::size_t>(k)] = extended[static_cast<std::size_t>(w - 1 + n - 1 - k)];
    }
    diagnostics.convolution_time_s += SecondsSince(start);

    start = SteadyClock::now();
    const double* y = out.values.data();
    double* velocities = out.velocities.data();
    double* accelerations = out.accelerations.data();
    // The first two samples may involve the start rule or the shaped values
    // of the previous call; from the third on, the three values a sample's
    // derivatives read are this call's own outputs.
    const std::int64_t lead = std::min<std::int64_t>(n, 2);
    for (std::int64_t i = 0; i < lead; ++i) {
      const ShapedSample sample = UpdateDerivatives(y[i]);
      velocities[i] = sample.velocity;
      accelerations[i] = sample.acceleration;
    }
    const double ts = sample_time_s;
    const double two_ts = 2.0 * ts;
    for (std::int64_t i = lead; i < n; ++i) {
      const double velocity = (y[i] - y[i - 1]) / ts;
      velocities[i] = velocity;
      accelerations[i] = (velocity - (y[i] - y[i - 2]) / two_ts) / ts;
    }
    if (n > lead) {
      shaped[0] = y[n - 1];
      shaped[1] = y[n - 2];
      shaped[2] = y[n - 3];
    }
    diagnostics.derivative_update_time_s += SecondsSince(start);

    diagnostics.impulse_reuse_hits += n - 1;
    diagnostics.shaped_samples += n;
    return out;
  }
};

BaseShaper::BaseShaper(double sample_time_s, std::optional<std::int64_t> max_delay_samples) {
  RequireArgument(std::isfinite(sample_time_s) && sample_time_s > 0.0,
                  "Sampling time must be positive", "sample_time_s");
  RequireArgument(!max_delay_samples.has_value() || *max_delay_samples >= 0,
                  "max_delay_samples must be non-negative", "max_delay_samples");
  impl_ = std::make_unique<Impl>(sample_time_s, max_delay_samples);
}

BaseShaper::~BaseShaper() = default;
BaseShaper::BaseShaper(BaseShaper&& other) noexcept = default;
BaseShaper& BaseShaper::operator=(BaseShaper&& other) noexcept = default;

double BaseShaper::sample_time_s() const { return impl_->sample_time_s; }

std::optional<std::int64_t> BaseShaper::max_delay_samples() const {
  return impl_->max_delay_samples;
}

std::int64_t BaseShaper::delay_samples() const { return impl_->delay; }

Eigen::VectorXd BaseShaper::impulse() const { return impl_->impulse; }

std::optional<double> BaseShaper::held_input() const {
  if (!impl_->input_seen) {
    return std::nullopt;
  }
  return impl_->window[0];
}

BaseShaperDiagnostics BaseShaper::diagnostics() const { return impl_->diagnostics; }

ShapedSample BaseShaper::ShapeSample(double x, const RowMajorMatrix& frf_params) {
  const ZvdImpulse& prepared = impl_->Prepare(frf_params);
  return impl_->ShapePrepared(x, prepared, impl_->cache_generation);
}

ShapedSample BaseShaper::ShapePreparedSample(double x, const ZvdImpulse& impulse) {
  // The history is sized from delay_samples and read up to the impulse's
  // length, so a hand-built record that breaks the relation is refused.
  RequireArgument(impulse.delay_samples >= 0 && impulse.impulse.size() - 1 == impulse.delay_samples,
                  "impulse must hold delay_samples + 1 amplitudes", "impulse");
  return impl_->ShapePrepared(x, impulse, -1);
}

ShapedSequence BaseShaper::ShapeTrajectory(const Eigen::VectorXd& x,
                                           const RowMajorMatrix& varying_params, bool reset) {
  CheckTrajectoryInput(x);
  CheckParamsShape(varying_params, "varying_params");
  if (reset) {
    impl_->Reset();
  }
  return impl_->ShapeFixed(x, varying_params);
}

ShapedSequence BaseShaper::ShapeTrajectory(const Eigen::VectorXd& x,
                                           const std::vector<RowMajorMatrix>& varying_params,
                                           bool reset) {
  CheckTrajectoryInput(x);
  const auto n = static_cast<std::size_t>(x.size());
  RequireArgument(varying_params.size() == 1 || varying_params.size() == n,
                  "varying_params list must have length 1 or N", "varying_params");
  CheckParamsShape(varying_params.front(), "varying_params");
  if (reset) {
    impl_->Reset();
  }
  if (varying_params.size() == 1) {
    return impl_->ShapeFixed(x, varying_params.front());
  }
  ShapedSequence out;
  out.values.resize(x.size());
  out.velocities.resize(x.size());
  out.accelerations.resize(x.size());
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    const ShapedSample sample = ShapeSample(x[i], varying_params[static_cast<std::size_t>(i)]);
    out.values[i] = sample.value;
    out.velocities[i] = sample.velocity;
    out.accelerations[i] = sample.acceleration;
  }
  return out;
}

void BaseShaper::ResetState() { impl_->Reset(); }

std::vector<ShapedSample> BaseShaper::Finalize(std::optional<std::int64_t> sample_count) {
  const auto start = SteadyClock::now();
  Impl& impl = *impl_;
  const std::int64_t count = sample_count.value_or(impl.delay);
  RequireArgument(count >= 0, "sample_count must be non-negative", "sample_count");
  std::vector<ShapedSample> tail;
  if (count > 0 && impl.input_seen && impl.delay > 0) {
    // Reserved up front: an absurd count fails here, before the history moves.
    tail.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      impl.Push(impl.window[0]);
      auto step = SteadyClock::now();
      const double y = impl.Convolve();
      impl.diagnostics.convolution_time_s += SecondsSince(step);
      step = SteadyClock::now();
      tail.push_back(impl.UpdateDerivatives(y));
      impl.diagnostics.derivative_update_time_s += SecondsSince(step);
    }
    impl.diagnostics.tail_samples += count;
  }
  impl.diagnostics.tail_finalization_time_s += SecondsSince(start);
  return tail;
}

ZvdImpulse BaseShaper::ComputeZvdShaper(const RowMajorMatrix& params_array) const {
  return shaper_internal::ComputeZvdImpulse(params_array, "params_array", impl_->sample_time_s);
}

}  // namespace vantrel::control::runtime
