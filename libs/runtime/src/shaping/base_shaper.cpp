#include "vantrel/control/runtime/base_shaper.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "shaping/shaper_internal.hpp"

namespace vantrel::control::runtime {

using shaper_internal::AgedBy;
using shaper_internal::CheckParamsShape;
using shaper_internal::kNoNonFiniteInput;
using shaper_internal::RequireArgument;
using shaper_internal::SecondsBetween;
using shaper_internal::SecondsSince;
using shaper_internal::SteadyClock;

namespace {

void CheckTrajectoryInput(const Eigen::Ref<const Eigen::VectorXd>& x) {
  RequireArgument(x.size() > 0, "x must be a non-empty 1D numpy array", "input");
}

// The input history: a contiguous run of values, element 0 the newest, in a
// buffer twice its length. A new input goes in front of the run, so shifting
// the history by one sample costs nothing until the run reaches the buffer's
// start; then the run moves to the buffer's end, once every `size()` inputs.
// A shaper at the longest impulse (262144 samples) therefore copies its two
// megabytes once per 262144 samples, not once per sample.
class History {
 public:
  std::size_t size() const { return length_; }
  double* data() { return buffer_.data() + start_; }
  const double* data() const { return buffer_.data() + start_; }
  double& operator[](std::size_t k) { return buffer_[start_ + k]; }
  double operator[](std::size_t k) const { return buffer_[start_ + k]; }

  void Assign(std::size_t length, double value) {
    buffer_.assign(2 * length, value);
    start_ = length;
    length_ = length;
  }

  void Fill(double value) { std::fill(data(), data() + length_, value); }

  // Keeps the newest min(length, size()) values; new older ones are `value`.
  void Resize(std::size_t length, double value) {
    if (length > length_) {
      std::vector<double> grown(2 * length, value);
      std::copy(data(), data() + length_, grown.data() + length);
      buffer_ = std::move(grown);
      start_ = length;
    }
    length_ = length;
  }

  // Makes room for `count` <= size() newer values in front: the run moves
  // `count` places older and its `count` oldest values drop out; the caller
  // writes elements 0 .. count).
  void ShiftOlder(std::size_t count) {
    if (start_ < count) {
      const std::size_t end_start = buffer_.size() - length_;
      std::memmove(buffer_.data() + end_start, data(), length_ * sizeof(double));
      start_ = end_start;
    }
    start_ -= count;
  }

 private:
  std::vector<double> buffer_;
  std::size_t start_ = 0;
  std::size_t length_ = 0;
};

}  // namespace

int BaseShaperContractVersion() { return 1; }

struct BaseShaper::Impl {
  double sample_time_s;
  std::optional<std::int64_t> max_delay_samples;
  shaper_internal::CurrentImpulse current;
  // window[0] is the newest input, window[k] the input k samples ago.
  History window;
  // The three newest shaped values, shaped[0] the newest.
  double shaped[3] = {0.0, 0.0, 0.0};
  bool input_seen = false;
  // Where in the window the newest input that is not finite sits.
  std::int64_t nonfinite_age = kNoNonFiniteInput;
  shaper_internal::ImpulseCache cache;
  BaseShaperDiagnostics diagnostics;
  // The inputs before a trajectory block that its first outputs reach,
  // followed by the block's first inputs; reused from call to call.
  std::vector<double> block_head;

  Impl(double ts, std::optional<std::int64_t> capacity)
      : sample_time_s(ts), max_delay_samples(capacity) {
    Reset();
  }

  void Reset() {
    current.Reset();
    const std::size_t length =
        max_delay_samples.has_value() ? static_cast<std::size_t>(*max_delay_samples) + 1 : 1;
    window.Assign(length, 0.0);
    shaped[0] = shaped[1] = shaped[2] = 0.0;
    input_seen = false;
    nonfinite_age = kNoNonFiniteInput;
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

  // `name` is the caller's argument that holds `params`, for the refusals.
  const ZvdImpulse& Prepare(const RowMajorMatrix& params, const char* name) {
    return cache.Prepare(params, name, sample_time_s, diagnostics,
                         [this](std::int64_t delay) { CheckCapacity(delay); });
  }

  // Brings the history to the length the delay needs (growing history) or
  // primes a fixed one before the first input.
  void AdjustHistory(std::int64_t new_delay, double x) {
    if (max_delay_samples.has_value()) {
      if (!input_seen) {
        window.Fill(x);
      }
      return;
    }
    if (new_delay == current.delay) {
      return;
    }
    const auto new_length = static_cast<std::size_t>(new_delay) + 1;
    const std::size_t kept = std::min(window.size(), new_length);
    // A longer delay repeats the oldest input still known; a shorter one
    // forgets the older inputs for good. Neither moves the newest input that
    // is not finite closer to the present.
    window.Resize(new_length, window[kept - 1]);
  }

  void Push(double x) {
    if (input_seen) {
      window.ShiftOlder(1);
      window[0] = x;
      nonfinite_age = std::isfinite(x) ? AgedBy(nonfinite_age, 1) : 0;
    } else {
      window.Fill(x);
      nonfinite_age = std::isfinite(x) ? kNoNonFiniteInput : 0;
    }
  }

  bool ConvolvesDensely() const { return nonfinite_age <= current.delay; }

  double Convolve() const {
    const double* w = window.data();
    double y = 0.0;
    if (ConvolvesDensely()) {
      const double* h = current.dense().data();
      if (shaper_internal::FindNanTerm(h, current.delay, nonfinite_age,
                                       [w](std::int64_t k) { return w[k]; }, y)) {
        return y;
      }
      for (std::int64_t k = 0; k <= current.delay; ++k) {
        y += h[k] * w[k];
      }
      return y;
    }
    const std::int64_t* delays = current.taps().delays.data();
    const double* weights = current.taps().weights.data();
    const std::int64_t taps = current.taps().count();
    for (std::int64_t t = 0; t < taps; ++t) {
      y += weights[t] * w[delays[t]];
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

  // One sample with the impulse already made current.
  ShapedSample ShapeCurrent(double x) {
    Push(x);
    const auto start = SteadyClock::now();
    const double y = Convolve();
    const auto convolved = SteadyClock::now();
    diagnostics.convolution_time_s += SecondsBetween(start, convolved);
    const ShapedSample sample = UpdateDerivatives(y);
    diagnostics.derivative_update_time_s += SecondsSince(convolved);
    ++diagnostics.shaped_samples;
    return sample;
  }

  ShapedSample ShapeCached(double x) {
    CheckCapacity(cache.impulse().delay_samples);
    AdjustHistory(cache.impulse().delay_samples, x);
    current.TakeCached(cache);
    return ShapeCurrent(x);
  }

  ShapedSample ShapePrepared(double x, const ZvdImpulse& prepared) {
    CheckCapacity(prepared.delay_samples);
    AdjustHistory(prepared.delay_samples, x);
    current.TakePrepared(prepared);
    return ShapeCurrent(x);
  }

  // Shapes count outputs whose newest inputs are newest[0 .. count), with
  // the current impulse: over its non-zero taps, or densely when an input
  // the taps skip may not be finite.
  void ConvolveBlock(bool dense, const double* newest, std::int64_t count, double* out) const {
    if (dense) {
      shaper_internal::ConvolveStream(current.dense().data(), current.delay + 1, newest, count, out);
    } else {
      shaper_internal::ConvolveStreamTaps(current.taps(), newest, count, out);
    }
  }

  // Shapes every sample of x with one parameter matrix into values,
  // velocities and accelerations (n entries each, none of them overlapping
  // x). The result, the history and the counters are those of feeding the
  // samples one by one; the work is done a block at a time, timing the
  // convolution and the derivative passes as a whole.
  void ShapeFixed(const double* x, std::int64_t n, const RowMajorMatrix& params, double* values,
                  double* velocities, double* accelerations) {
    Prepare(params, "varying_params");
    CheckCapacity(cache.impulse().delay_samples);
    AdjustHistory(cache.impulse().delay_samples, x[0]);
    current.TakeCached(cache);

    const std::int64_t delay = current.delay;

    const auto start = SteadyClock::now();
    // Before the first input the shaper starts as if x[0] had always been
    // applied.
    if (!input_seen) {
      window.Fill(x[0]);
    }
    const bool x_finite = shaper_internal::AllFinite(x, n);
    // Output i reads the inputs back to i - delay: the first outputs reach
    // into the history, window[0 .. delay).
    const bool dense = !x_finite || nonfinite_age < delay;
    const std::int64_t lead = std::min(n, delay);
    if (lead > 0) {
      // block_head: the delay inputs before the block, oldest first, then the
      // block's first lead inputs.
      block_head.resize(static_cast<std::size_t>(delay + lead));
      for (std::int64_t k = 0; k < delay; ++k) {
        block_head[static_cast<std::size_t>(delay - 1 - k)] = window[static_cast<std::size_t>(k)];
      }
      std::memcpy(block_head.data() + delay, x, static_cast<std::size_t>(lead) * sizeof(double));
      ConvolveBlock(dense, block_head.data() + delay, lead, values);
    }
    if (n > lead) {
      // From output `delay` on every input read lies in x itself.
      ConvolveBlock(dense, x + lead, n - lead, values + lead);
    }
    // The window after the block: its newest inputs are the block's last.
    const auto w = static_cast<std::int64_t>(window.size());
    const std::int64_t from_block = std::min(n, w);
    window.ShiftOlder(static_cast<std::size_t>(from_block));
    for (std::int64_t k = 0; k < from_block; ++k) {
      window[static_cast<std::size_t>(k)] = x[n - 1 - k];
    }
    if (x_finite) {
      nonfinite_age = AgedBy(nonfinite_age, n);
    } else {
      std::int64_t newest = n - 1;
      while (std::isfinite(x[newest])) {
        --newest;
      }
      nonfinite_age = n - 1 - newest;
    }
    const auto convolved = SteadyClock::now();
    diagnostics.convolution_time_s += SecondsBetween(start, convolved);

    // The first two samples may involve the start rule or the shaped values
    // of the previous call; from the third on, the three values a sample's
    // derivatives read are this call's own outputs.
    const std::int64_t derivative_lead = std::min<std::int64_t>(n, 2);
    for (std::int64_t i = 0; i < derivative_lead; ++i) {
      const ShapedSample sample = UpdateDerivatives(values[i]);
      velocities[i] = sample.velocity;
      accelerations[i] = sample.acceleration;
    }
    if (n > derivative_lead) {
      shaper_internal::DifferenceRun(values, derivative_lead, n, sample_time_s, velocities,
                                     accelerations);
      shaped[0] = values[n - 1];
      shaped[1] = values[n - 2];
      shaped[2] = values[n - 3];
    }
    diagnostics.derivative_update_time_s += SecondsSince(convolved);

    diagnostics.impulse_reuse_hits += n - 1;
    diagnostics.shaped_samples += n;
  }

  ShapedSequence ShapeFixed(const Eigen::VectorXd& x, const RowMajorMatrix& params) {
    ShapedSequence out;
    out.values.resize(x.size());
    out.velocities.resize(x.size());
    out.accelerations.resize(x.size());
    ShapeFixed(x.data(), x.size(), params, out.values.data(), out.velocities.data(),
               out.accelerations.data());
    return out;
  }
};

BaseShaper::BaseShaper(double sample_time_s, std::optional<std::int64_t> max_delay_samples) {
  RequireArgument(std::isfinite(sample_time_s) && sample_time_s > 0.0,
                  "Sampling time must be positive", "sample_time_s");
  RequireArgument(!max_delay_samples.has_value() || *max_delay_samples >= 0,
                  "max_delay_samples must be non-negative", "max_delay_samples");
  // A longer history could never be used: no impulse is longer than this.
  RequireArgument(!max_delay_samples.has_value() || *max_delay_samples <= kMaxZvdDelaySamples,
                  "max_delay_samples must be at most 262144", "max_delay_samples");
  impl_ = std::make_unique<Impl>(sample_time_s, max_delay_samples);
}

BaseShaper::~BaseShaper() = default;
BaseShaper::BaseShaper(BaseShaper&& other) noexcept = default;
BaseShaper& BaseShaper::operator=(BaseShaper&& other) noexcept = default;

namespace {

template <typename Impl>
Impl& State(const std::unique_ptr<Impl>& impl) {
  return shaper_internal::LiveState(impl, "BaseShaper");
}

}  // namespace

double BaseShaper::sample_time_s() const { return State(impl_).sample_time_s; }

std::optional<std::int64_t> BaseShaper::max_delay_samples() const {
  return State(impl_).max_delay_samples;
}

std::int64_t BaseShaper::delay_samples() const { return State(impl_).current.delay; }

Eigen::VectorXd BaseShaper::impulse() const { return State(impl_).current.dense(); }

std::optional<double> BaseShaper::held_input() const {
  const Impl& impl = State(impl_);
  if (!impl.input_seen) {
    return std::nullopt;
  }
  return impl.window[0];
}

BaseShaperDiagnostics BaseShaper::diagnostics() const { return State(impl_).diagnostics; }

ShapedSample BaseShaper::ShapeSample(double x, const RowMajorMatrix& frf_params) {
  Impl& impl = State(impl_);
  impl.Prepare(frf_params, "frf_params");
  return impl.ShapeCached(x);
}

ShapedSample BaseShaper::ShapePreparedSample(double x, const ZvdImpulse& impulse) {
  Impl& impl = State(impl_);
  // The history is sized from delay_samples and read up to the impulse's
  // length, so a hand-built record that breaks the relation is refused.
  RequireArgument(impulse.delay_samples >= 0 && impulse.impulse.size() - 1 == impulse.delay_samples,
                  "impulse must hold delay_samples + 1 amplitudes", "impulse");
  return impl.ShapePrepared(x, impulse);
}

ShapedSequence BaseShaper::ShapeTrajectory(const Eigen::VectorXd& x,
                                           const RowMajorMatrix& varying_params, bool reset) {
  Impl& impl = State(impl_);
  CheckTrajectoryInput(x);
  CheckParamsShape(varying_params, "varying_params");
  if (reset) {
    impl.Reset();
  }
  return impl.ShapeFixed(x, varying_params);
}

void BaseShaper::ShapeTrajectory(const Eigen::Ref<const Eigen::VectorXd>& x,
                                 const RowMajorMatrix& varying_params, bool reset,
                                 Eigen::Ref<Eigen::VectorXd> values,
                                 Eigen::Ref<Eigen::VectorXd> velocities,
                                 Eigen::Ref<Eigen::VectorXd> accelerations) {
  Impl& impl = State(impl_);
  CheckTrajectoryInput(x);
  CheckParamsShape(varying_params, "varying_params");
  RequireArgument(values.size() == x.size() && velocities.size() == x.size() &&
                      accelerations.size() == x.size(),
                  "values, velocities and accelerations must hold one entry per sample of x",
                  "values");
  if (reset) {
    impl.Reset();
  }
  impl.ShapeFixed(x.data(), x.size(), varying_params, values.data(), velocities.data(),
                  accelerations.data());
}

ShapedSequence BaseShaper::ShapeTrajectory(const Eigen::VectorXd& x,
                                           const std::vector<RowMajorMatrix>& varying_params,
                                           bool reset) {
  Impl& impl = State(impl_);
  CheckTrajectoryInput(x);
  const auto n = static_cast<std::size_t>(x.size());
  RequireArgument(varying_params.size() == 1 || varying_params.size() == n,
                  "varying_params list must have length 1 or N", "varying_params");
  CheckParamsShape(varying_params.front(), "varying_params");
  if (reset) {
    impl.Reset();
  }
  if (varying_params.size() == 1) {
    return impl.ShapeFixed(x, varying_params.front());
  }
  ShapedSequence out;
  out.values.resize(x.size());
  out.velocities.resize(x.size());
  out.accelerations.resize(x.size());
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    impl.Prepare(varying_params[static_cast<std::size_t>(i)], "varying_params");
    const ShapedSample sample = impl.ShapeCached(x[i]);
    out.values[i] = sample.value;
    out.velocities[i] = sample.velocity;
    out.accelerations[i] = sample.acceleration;
  }
  return out;
}

void BaseShaper::ResetState() { State(impl_).Reset(); }

std::vector<ShapedSample> BaseShaper::Finalize(std::optional<std::int64_t> sample_count) {
  Impl& impl = State(impl_);
  const auto start = SteadyClock::now();
  const std::int64_t count = sample_count.value_or(impl.current.delay);
  RequireArgument(count >= 0, "sample_count must be non-negative", "sample_count");
  std::vector<ShapedSample> tail;
  if (count > 0 && impl.input_seen && impl.current.delay > 0) {
    // Reserved up front: an absurd count fails here, before the history moves.
    tail.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      impl.Push(impl.window[0]);
      const auto step = SteadyClock::now();
      const double y = impl.Convolve();
      const auto convolved = SteadyClock::now();
      impl.diagnostics.convolution_time_s += SecondsBetween(step, convolved);
      tail.push_back(impl.UpdateDerivatives(y));
      impl.diagnostics.derivative_update_time_s += SecondsSince(convolved);
    }
    impl.diagnostics.tail_samples += count;
  }
  impl.diagnostics.tail_finalization_time_s += SecondsSince(start);
  return tail;
}

ZvdImpulse BaseShaper::ComputeZvdShaper(const RowMajorMatrix& params_array) const {
  return shaper_internal::ComputeZvdImpulse(params_array, "params_array",
                                            State(impl_).sample_time_s);
}

}  // namespace vantrel::control::runtime
