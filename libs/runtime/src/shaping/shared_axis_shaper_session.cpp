#include "vantrel/control/runtime/shared_axis_shaper_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "shaping/shaper_internal.hpp"

namespace vantrel::control::runtime {

using shaper_internal::AgedBy;
using shaper_internal::kNoNonFiniteInput;
using shaper_internal::RequireArgument;
using shaper_internal::SecondsBetween;
using shaper_internal::SecondsSince;
using shaper_internal::SteadyClock;

namespace {

// Most values (512 MiB) a session keeps for its input history and shaped
// rows: forty times what six axes need for the longest impulse a shaper
// builds. Counts that need more, from a hostile axis count or a mode that
// lasts minutes on thousands of axes, are refused before anything is
// allocated instead of taking gigabytes (or the whole machine).
constexpr std::int64_t kMaxHistoryValues = std::int64_t{1} << 26;

}  // namespace

struct SharedAxisShaperSession::Impl {
  std::int64_t axis_count;
  double sample_time_s;
  std::optional<std::int64_t> max_delay_samples;

  shaper_internal::CurrentImpulse current;

  // Input ring: slot s holds one row of axis_count inputs at
  // ring[s * axis_count]. The input k samples ago lies in slot
  // (head + k) mod slots, for k < valid.
  std::vector<double> ring;
  std::int64_t slots = 1;
  std::int64_t valid = 1;
  std::int64_t head = 0;

  // The three newest shaped rows; derivative_index is the newest.
  std::vector<double> derivative_rows;
  std::int64_t derivative_index = 0;
  bool input_seen = false;
  // How many rows ago the newest row holding a value that is not finite was
  // pushed.
  std::int64_t nonfinite_age = kNoNonFiniteInput;
  // The same age for each axis on its own.
  std::vector<std::int64_t> axis_nonfinite_age;

  shaper_internal::ImpulseCache cache;
  BaseShaperDiagnostics diagnostics;

  // Most slots the ring can have within kMaxHistoryValues, next to the five
  // rows of axis_count values the session keeps besides it.
  std::int64_t max_slots = 0;
  // Scratch row, sized once.
  std::vector<double> fill_row;

  Impl(std::int64_t axes, double ts, std::optional<std::int64_t> capacity)
      : axis_count(axes), sample_time_s(ts), max_delay_samples(capacity) {
    const auto width = static_cast<std::size_t>(axis_count);
    max_slots = kMaxHistoryValues / axis_count - 5;
    if (max_slots < 1) {
      throw std::length_error("axis_count is too large to allocate");
    }
    if (max_delay_samples.has_value() && *max_delay_samples >= max_slots) {
      throw std::length_error("max_delay_samples is too large to allocate");
    }
    fill_row.assign(width, 0.0);
    Reset();
  }

  double* Slot(std::int64_t slot) { return ring.data() + slot * axis_count; }

  void Reset() {
    current.Reset();
    nonfinite_age = kNoNonFiniteInput;
    axis_nonfinite_age.assign(static_cast<std::size_t>(axis_count), kNoNonFiniteInput);
    if (max_delay_samples.has_value()) {
      slots = *max_delay_samples + 1;
      valid = slots;
    } else {
      slots = std::max<std::int64_t>(slots, 1);
      valid = 1;
    }
    head = 0;
    ring.assign(static_cast<std::size_t>(slots * axis_count), 0.0);
    derivative_rows.assign(static_cast<std::size_t>(3 * axis_count), 0.0);
    derivative_index = 0;
    input_seen = false;
  }

  const ZvdImpulse& Prepare(const RowMajorMatrix& params) {
    return cache.Prepare(params, "shared_modal_parameters_by_sample", sample_time_s, diagnostics,
                         [this](std::int64_t delay_samples) {
                           RequireArgument(!max_delay_samples.has_value() ||
                                               delay_samples <= *max_delay_samples,
                                           "computed ZVD delay exceeds fixed shaper history capacity",
                                           "shared_modal_parameters_by_sample");
                         });
  }

  void CopySlot(double* target, const double* source) const {
    std::memcpy(target, source, static_cast<std::size_t>(axis_count) * sizeof(double));
  }

  // Makes the ring hold delay_samples + 1 usable slots; before the first input
  // they all receive the incoming row.
  void AdjustRing(std::int64_t delay_samples, const double* row) {
    const std::int64_t needed = delay_samples + 1;
    if (max_delay_samples.has_value()) {
      if (!input_seen) {
        for (std::int64_t s = 0; s < slots; ++s) {
          CopySlot(Slot(s), row);
        }
      }
      return;
    }
    if (input_seen && valid >= needed) {
      // The same or a shorter delay: a shorter one forgets the older rows for
      // good.
      valid = needed;
      return;
    }
    // A longer delay than the valid history repeats the oldest valid row.
    const double* oldest = valid > 0 ? Slot((head + valid - 1) % slots) : row;
    if (slots < needed) {
      if (needed > max_slots) {
        throw std::length_error("ZVD delay is too long for the session history");
      }
      std::vector<double> grown(static_cast<std::size_t>(needed * axis_count));
      for (std::int64_t k = 0; k < valid; ++k) {
        CopySlot(grown.data() + k * axis_count, Slot((head + k) % slots));
      }
      for (std::int64_t k = valid; k < needed; ++k) {
        CopySlot(grown.data() + k * axis_count, oldest);
      }
      ring = std::move(grown);
      head = 0;
      slots = needed;
    } else if (valid < needed) {
      CopySlot(fill_row.data(), oldest);
      for (std::int64_t k = valid; k < needed; ++k) {
        CopySlot(Slot((head + k) % slots), fill_row.data());
      }
    }
    valid = needed;
    if (!input_seen) {
      for (std::int64_t k = 0; k < needed; ++k) {
        CopySlot(Slot((head + k) % slots), row);
      }
    }
  }

  static bool RowFinite(const double* row, std::int64_t width) {
    bool finite = true;
    for (std::int64_t j = 0; j < width; ++j) {
      finite = finite && std::isfinite(row[j]);
    }
    return finite;
  }

  void Push(const double* row) {
    const bool finite = RowFinite(row, axis_count);
    if (input_seen) {
      head = head == 0 ? slots - 1 : head - 1;
      CopySlot(Slot(head), row);
      nonfinite_age = finite ? AgedBy(nonfinite_age, 1) : 0;
    } else {
      for (std::int64_t k = 0; k < valid; ++k) {
        CopySlot(Slot((head + k) % slots), row);
      }
      nonfinite_age = finite ? kNoNonFiniteInput : 0;
    }
    if (!finite || nonfinite_age != kNoNonFiniteInput) {
      for (std::int64_t j = 0; j < axis_count; ++j) {
        std::int64_t& age = axis_nonfinite_age[static_cast<std::size_t>(j)];
        age = !std::isfinite(row[j]) ? 0 : input_seen ? AgedBy(age, 1) : kNoNonFiniteInput;
      }
    }
  }

  // Axis j's dense sum of its taps from the newest input on, or the NaN term
  // that decides it.
  double ConvolveAxisDensely(std::int64_t j) const {
    // head + k < 2 slots for every k <= delay: one subtraction wraps it.
    const auto input = [this, j](std::int64_t k) {
      const std::int64_t slot = head + k;
      return ring[static_cast<std::size_t>((slot >= slots ? slot - slots : slot) * axis_count + j)];
    };
    const double* h = current.dense().data();
    double sum = 0.0;
    if (shaper_internal::FindNanTerm(h, current.delay,
                                     axis_nonfinite_age[static_cast<std::size_t>(j)], input,
                                     sum)) {
      return sum;
    }
    for (std::int64_t k = 0; k <= current.delay; ++k) {
      sum += h[k] * input(k);
    }
    return sum;
  }

  // Every axis sums its taps from the newest input on: over the non-zero
  // taps, or over all of them while its own inputs that they would skip may
  // hold a value that is not finite (the row's other axes keep their non-zero
  // taps, which give their dense sums bit for bit).
  void Convolve(double* out) const {
    shaper_internal::ConvolveRingTaps(current.taps(), ring.data(), slots, head, axis_count, out);
    if (nonfinite_age <= current.delay) {
      for (std::int64_t j = 0; j < axis_count; ++j) {
        if (axis_nonfinite_age[static_cast<std::size_t>(j)] <= current.delay) {
          out[j] = ConvolveAxisDensely(j);
        }
      }
    }
  }

  void UpdateDerivatives(const double* shaped, double* velocity, double* acceleration) {
    const std::int64_t width = axis_count;
    if (!input_seen) {
      for (std::int64_t r = 0; r < 3; ++r) {
        std::copy(shaped, shaped + width, derivative_rows.data() + r * width);
      }
      input_seen = true;
      std::fill(velocity, velocity + width, 0.0);
      std::fill(acceleration, acceleration + width, 0.0);
      return;
    }
    derivative_index = (derivative_index + 2) % 3;
    double* y0 = derivative_rows.data() + derivative_index * width;
    const double* y1 = derivative_rows.data() + ((derivative_index + 1) % 3) * width;
    const double* y2 = derivative_rows.data() + ((derivative_index + 2) % 3) * width;
    std::copy(shaped, shaped + width, y0);
    shaper_internal::DifferenceRow(y0, y1, y2, width, sample_time_s, velocity, acceleration);
  }

  static SharedAxisShapedSequence Allocate(std::int64_t rows, std::int64_t axes) {
    SharedAxisShapedSequence out;
    out.values.resize(rows, axes);
    out.velocities.resize(rows, axes);
    out.accelerations.resize(rows, axes);
    out.delay_samples.resize(rows);
    return out;
  }
};

SharedAxisShaperSession::SharedAxisShaperSession(std::int64_t axis_count, double sample_time_s,
                                                 std::optional<std::int64_t> max_delay_samples) {
  RequireArgument(axis_count > 0, "axis_count must be positive", "axis_count");
  RequireArgument(std::isfinite(sample_time_s) && sample_time_s > 0.0,
                  "Sampling time must be positive", "sample_time_s");
  RequireArgument(!max_delay_samples.has_value() || *max_delay_samples >= 0,
                  "max_delay_samples must be non-negative", "max_delay_samples");
  // A longer history could never be used: no impulse is longer than this.
  RequireArgument(!max_delay_samples.has_value() || *max_delay_samples <= kMaxZvdDelaySamples,
                  "max_delay_samples must be at most 262144", "max_delay_samples");
  impl_ = std::make_unique<Impl>(axis_count, sample_time_s, max_delay_samples);
}

SharedAxisShaperSession::~SharedAxisShaperSession() = default;
SharedAxisShaperSession::SharedAxisShaperSession(SharedAxisShaperSession&& other) noexcept =
    default;
SharedAxisShaperSession& SharedAxisShaperSession::operator=(
    SharedAxisShaperSession&& other) noexcept = default;

namespace {

template <typename Impl>
Impl& State(const std::unique_ptr<Impl>& impl) {
  return shaper_internal::LiveState(impl, "SharedAxisShaperSession");
}

}  // namespace

std::int64_t SharedAxisShaperSession::axis_count() const { return State(impl_).axis_count; }

DelayVector SharedAxisShaperSession::delay_samples_by_axis() const {
  const Impl& impl = State(impl_);
  return DelayVector::Constant(impl.axis_count, impl.current.delay);
}

Eigen::VectorXd SharedAxisShaperSession::held_inputs() const {
  const Impl& impl = State(impl_);
  if (!impl.input_seen) {
    return Eigen::VectorXd();
  }
  return Eigen::Map<const Eigen::VectorXd>(impl.ring.data() + impl.head * impl.axis_count,
                                           impl.axis_count);
}

BaseShaperDiagnostics SharedAxisShaperSession::diagnostics() const {
  return State(impl_).diagnostics;
}

SharedAxisShapedSequence SharedAxisShaperSession::ShapeTrajectory(
    const RowMajorMatrix& command,
    const std::vector<RowMajorMatrix>& shared_modal_parameters_by_sample) {
  // A moved-from session refuses before anything is allocated; the shape
  // checks follow in the call below.
  State(impl_);
  SharedAxisShapedSequence out = Impl::Allocate(command.rows(), command.cols());
  ShapeTrajectory(command, shared_modal_parameters_by_sample, out.values, out.velocities,
                  out.accelerations, out.delay_samples);
  return out;
}

void SharedAxisShaperSession::ShapeTrajectory(
    const Eigen::Ref<const RowMajorMatrix>& command,
    const std::vector<RowMajorMatrix>& shared_modal_parameters_by_sample,
    Eigen::Ref<RowMajorMatrix> values, Eigen::Ref<RowMajorMatrix> velocities,
    Eigen::Ref<RowMajorMatrix> accelerations, Eigen::Ref<DelayVector> delay_samples) {
  Impl& impl = State(impl_);
  if (command.cols() != impl.axis_count) {
    throw native::InvalidShapeError("command axis count must match axis_count", "command",
                                    std::nullopt);
  }
  RequireArgument(
      shared_modal_parameters_by_sample.size() == static_cast<std::size_t>(command.rows()),
      "shared modal parameter count must match command samples",
      "shared_modal_parameters_by_sample");
  const std::int64_t rows = command.rows();
  const std::int64_t width = impl.axis_count;
  for (const auto* out : {&values, &velocities, &accelerations}) {
    RequireArgument(out->rows() == rows && out->cols() == width,
                    "values, velocities and accelerations must have the shape of command",
                    "values");
  }
  RequireArgument(delay_samples.size() == rows,
                  "delay_samples must hold one entry per row of command", "delay_samples");
  // One clock reading ends a row's derivative span and starts the next row's
  // convolution span, unless an impulse computation (timed on its own) lies
  // between them.
  auto mark = SteadyClock::now();
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::int64_t computations = impl.diagnostics.impulse_computations;
    impl.Prepare(shared_modal_parameters_by_sample[static_cast<std::size_t>(i)]);
    if (impl.diagnostics.impulse_computations != computations) {
      mark = SteadyClock::now();
    }
    const double* row = command.data() + i * command.outerStride();
    double* shaped = values.data() + i * values.outerStride();

    impl.AdjustRing(impl.cache.impulse().delay_samples, row);
    impl.current.TakeCached(impl.cache);
    impl.Push(row);
    impl.Convolve(shaped);
    const auto convolved = SteadyClock::now();
    impl.diagnostics.convolution_time_s += SecondsBetween(mark, convolved);

    impl.UpdateDerivatives(shaped, velocities.data() + i * velocities.outerStride(),
                           accelerations.data() + i * accelerations.outerStride());
    mark = SteadyClock::now();
    impl.diagnostics.derivative_update_time_s += SecondsBetween(convolved, mark);

    impl.diagnostics.shaped_samples += width;
    delay_samples[i] = impl.current.delay;
  }
}

SharedAxisShapedSequence SharedAxisShaperSession::Finalize(
    std::optional<std::int64_t> sample_count) {
  Impl& impl = State(impl_);
  RequireArgument(!sample_count.has_value() || *sample_count >= 0,
                  "sample_count must be non-negative", "sample_count");
  const std::int64_t delay = impl.current.delay;
  const std::int64_t count = sample_count.value_or(delay);
  const std::int64_t width = impl.axis_count;
  const auto start = SteadyClock::now();
  SharedAxisShapedSequence out;
  if (count > 0 && impl.input_seen && delay > 0) {
    // Allocated up front: an absurd count fails here, before the history moves.
    out = Impl::Allocate(count, width);
    std::vector<double> held(impl.Slot(impl.head), impl.Slot(impl.head) + width);
    for (std::int64_t i = 0; i < count; ++i) {
      const auto step = SteadyClock::now();
      impl.Push(held.data());
      impl.Convolve(out.values.data() + i * width);
      const auto convolved = SteadyClock::now();
      impl.diagnostics.convolution_time_s += SecondsBetween(step, convolved);
      impl.UpdateDerivatives(out.values.data() + i * width, out.velocities.data() + i * width,
                             out.accelerations.data() + i * width);
      impl.diagnostics.derivative_update_time_s += SecondsSince(convolved);
      out.delay_samples[i] = delay;
    }
    impl.diagnostics.tail_samples += count * width;
  } else {
    out = Impl::Allocate(0, width);
  }
  impl.diagnostics.tail_finalization_time_s += SecondsSince(start);
  return out;
}

void SharedAxisShaperSession::ResetState() { State(impl_).Reset(); }

}  // namespace vantrel::control::runtime
