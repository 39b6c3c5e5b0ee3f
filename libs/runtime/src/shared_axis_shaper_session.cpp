/*
 * Shapes a stream of multi-axis command rows with one impulse shared by every axis, so all axes
 * carry the same delay, and keeps the input history between calls. ShapeTrajectory takes one
 * parameter matrix per row: Prepare turns it into an impulse (reusing the cached one when the
 * parameters repeat), AdjustRing sizes the history to delay + 1 rows, Push stores the row,
 * Convolve sums the taps, and UpdateDerivatives differences the shaped rows into velocities and
 * accelerations. Finalize feeds the newest input in again to flush the delayed tail. ResetState
 * clears the history but keeps the impulse cache and diagnostics.
 */
#include "vantrel/control/runtime/shared_axis_shaper_session.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "shaper_internal.hpp"

namespace vantrel::control::runtime {

using shaper_internal::RequireArgument;
using shaper_internal::SameParameters;
using shaper_internal::SecondsSince;
using shaper_internal::SteadyClock;

struct SharedAxisShaperSession::Impl {
  std::int64_t axis_count;
  // Sample period used both to compute impulses and as the step of the finite differences.
  double sample_time_s;
  // When set, the ring is allocated once with this capacity plus one row, and any larger computed
  // delay is rejected; when empty, the ring grows as delays need.
  std::optional<std::int64_t> max_delay_samples;

  // Delay of the current impulse; Convolve uses delay + 1 taps, and every output row reports this
  // value.
  std::int64_t delay = 0;
  // Taps currently convolved; Reset makes this a single tap of one.
  Eigen::VectorXd impulse;

  // Input ring: slot s holds one row of axis_count inputs at
  // ring[s * axis_count]. The input k samples ago lies in slot
  // (head + k) mod slots, for k < valid.
  std::vector<double> ring;
  // Rows the ring can hold; when unbounded it never shrinks, since Reset keeps its size.
  std::int64_t slots = 1;
  // Slots, counted from head, that hold usable history; the unbounded ring sets it to delay + 1 on
  // every row, and the fixed ring keeps it at slots.
  std::int64_t valid = 1;
  // Slot of the newest input; Push moves it one slot back, modulo slots, before writing.
  std::int64_t head = 0;

  // The three newest shaped rows; derivative_index is the newest.
  std::vector<double> derivative_rows;
  std::int64_t derivative_index = 0;
  // Stays false until UpdateDerivatives finishes the first row, so AdjustRing and Push for that
  // row still fill the whole history with it.
  bool input_seen = false;

  std::optional<RowMajorMatrix> cached_params;
  std::optional<ZvdImpulse> cached_impulse;
  // Which cached impulse `impulse` holds (-1: none), so that a stream of equal
  // parameters copies the taps once.
  std::int64_t cache_generation = 0;
  // Reset sets this to -1, so the next row recopies the taps from the cache even when the
  // parameters have not changed.
  std::int64_t current_generation = -1;
  // Accumulates over the session's life; Reset leaves it untouched.
  BaseShaperDiagnostics diagnostics;

  // Most slots a ring of axis_count columns can have before its byte size
  // overflows.
  std::int64_t max_slots = 0;
  // Scratch row, sized once.
  std::vector<double> fill_row;

  Impl(std::int64_t axes, double ts, std::optional<std::int64_t> capacity)
      : axis_count(axes), sample_time_s(ts), max_delay_samples(capacity) {
    const auto width = static_cast<std::size_t>(axis_count);
    // Largest row count whose byte size fits in ptrdiff_t: with a 64-bit ptrdiff_t and 6 axes that
    // is about 9.22e18 / 8 / 6, roughly 1.9e17 slots.
    max_slots = static_cast<std::int64_t>(std::numeric_limits<std::ptrdiff_t>::max() /
                                          sizeof(double) / width);
    // A fixed ring needs max_delay_samples + 1 slots, so the capacity itself must stay below
    // max_slots.
    if (max_delay_samples.has_value() && *max_delay_samples >= max_slots) {
      throw std::length_error("max_delay_samples is too large to allocate");
    }
    fill_row.assign(width, 0.0);
    Reset();
  }

  // Points at the first value of a slot; the slot must be below slots.
  double* Slot(std::int64_t slot) { return ring.data() + slot * axis_count; }

  // Restores a fresh session's state without dropping the impulse cache: with a fixed capacity
  // every slot counts as valid zero history, otherwise only one slot does while the ring keeps its
  // grown size.
  void Reset() {
    delay = 0;
    impulse = Eigen::VectorXd::Ones(1);
    current_generation = -1;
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

  // Computes an impulse only when the matrix differs from the cached one. A delay beyond the fixed
  // capacity throws before the cache changes, so the previous impulse stays cached.
  const ZvdImpulse& Prepare(const RowMajorMatrix& params) {
    if (SameParameters(cached_params, params)) {
      ++diagnostics.impulse_reuse_hits;
      return *cached_impulse;
    }
    ZvdImpulse computed =
        shaper_internal::ComputeCountedImpulse(params, "params_array", sample_time_s, diagnostics);
    RequireArgument(!max_delay_samples.has_value() || computed.delay_samples <= *max_delay_samples,
                    "computed ZVD delay exceeds fixed shaper history capacity",
                    "shared_modal_parameters_by_sample");
    cached_params = params;
    cached_impulse = std::move(computed);
    // A new generation tells ShapeTrajectory to copy these taps into impulse.
    ++cache_generation;
    return *cached_impulse;
  }

  void CopySlot(double* target, const double* source) const {
    std::memcpy(target, source, static_cast<std::size_t>(axis_count) * sizeof(double));
  }

  // Makes the ring hold delay_samples + 1 usable slots; before the first input
  // they all receive the incoming row.
  void AdjustRing(std::int64_t delay_samples, const double* row) {
    const std::int64_t needed = delay_samples + 1;
    // A fixed ring is already long enough for any accepted delay; it only needs filling with the
    // first row.
    if (max_delay_samples.has_value()) {
      if (!input_seen) {
        for (std::int64_t s = 0; s < slots; ++s) {
          CopySlot(Slot(s), row);
        }
      }
      return;
    }
    // A longer delay than the valid history repeats the oldest valid row; a
    // shorter one forgets the older rows for good.
    const double* oldest = valid > 0 ? Slot((head + valid - 1) % slots) : row;
    if (slots < needed) {
      if (needed > max_slots) {
        throw std::length_error("ZVD delay is too long for the session history");
      }
      std::vector<double> grown(static_cast<std::size_t>(needed * axis_count));
      // Growing unrolls the valid history into the new buffer in age order, so head restarts at 0.
      // Example: 3 valid rows and a delay grown to 5 copy ages 0 to 2, then repeat age 2 into ages
      // 3 to 5.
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
      // The oldest row is copied into the scratch row first, and each newly valid slot is written
      // from that copy.
      CopySlot(fill_row.data(), oldest);
      for (std::int64_t k = valid; k < needed; ++k) {
        CopySlot(Slot((head + k) % slots), fill_row.data());
      }
    }
    // Shrinking only lowers valid; the rows past it stay in the ring, but they are overwritten
    // with the oldest valid row if the delay grows again.
    valid = needed;
    if (!input_seen) {
      for (std::int64_t k = 0; k < needed; ++k) {
        CopySlot(Slot((head + k) % slots), row);
      }
    }
  }

  // Once input has been seen, the row takes the slot before head, which is the oldest one; before
  // that, it fills every valid slot.
  void Push(const double* row) {
    if (input_seen) {
      head = (head + slots - 1) % slots;
      CopySlot(Slot(head), row);
    } else {
      for (std::int64_t k = 0; k < valid; ++k) {
        CopySlot(Slot((head + k) % slots), row);
      }
    }
  }

  // Every axis sums its taps from the newest input on; the ring is read in at
  // most two contiguous runs.
  void Convolve(double* out) const {
    shaper_internal::ConvolveRing(impulse.data(), delay + 1, ring.data(), slots, head, axis_count,
                                  out);
  }

  // Velocity is the backward difference of the two newest shaped rows, and acceleration works out
  // to (v - v_prev) / (2 ts). Example with ts 1 and shaped rows 0, 1, 3: v = 2, (3 - 0) / 2 = 1.5,
  // acceleration = (2 - 1.5) / 1 = 0.5.
  void UpdateDerivatives(const double* shaped, double* velocity, double* acceleration) {
    const std::int64_t width = axis_count;
    // The first shaped row fills all three rows, so later differences start from rest; its own
    // velocity and acceleration are zero.
    if (!input_seen) {
      for (std::int64_t r = 0; r < 3; ++r) {
        std::copy(shaped, shaped + width, derivative_rows.data() + r * width);
      }
      input_seen = true;
      std::fill(velocity, velocity + width, 0.0);
      std::fill(acceleration, acceleration + width, 0.0);
      return;
    }
    // Stepping the index back by one, modulo 3, lands on the oldest row, which the new row
    // overwrites; y1 and y2 are then the two previous rows.
    derivative_index = (derivative_index + 2) % 3;
    double* y0 = derivative_rows.data() + derivative_index * width;
    const double* y1 = derivative_rows.data() + ((derivative_index + 1) % 3) * width;
    const double* y2 = derivative_rows.data() + ((derivative_index + 2) % 3) * width;
    std::copy(shaped, shaped + width, y0);
    const double ts = sample_time_s;
    const double two_ts = 2.0 * ts;
    for (std::int64_t j = 0; j < width; ++j) {
      const double v = (y0[j] - y1[j]) / ts;
      velocity[j] = v;
      acceleration[j] = (v - (y0[j] - y2[j]) / two_ts) / ts;
    }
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
  impl_ = std::make_unique<Impl>(axis_count, sample_time_s, max_delay_samples);
}

SharedAxisShaperSession::~SharedAxisShaperSession() = default;
SharedAxisShaperSession::SharedAxisShaperSession(SharedAxisShaperSession&& other) noexcept =
    default;
SharedAxisShaperSession& SharedAxisShaperSession::operator=(
    SharedAxisShaperSession&& other) noexcept = default;

std::int64_t SharedAxisShaperSession::axis_count() const { return impl_->axis_count; }

// Every axis reports the same delay.
DelayVector SharedAxisShaperSession::delay_samples_by_axis() const {
  return DelayVector::Constant(impl_->axis_count, impl_->delay);
}

Eigen::VectorXd SharedAxisShaperSession::held_inputs() const {
  // Empty until a row has been shaped; after that, the newest input, read from the head slot.
  if (!impl_->input_seen) {
    return Eigen::VectorXd();
  }
  return Eigen::Map<const Eigen::VectorXd>(impl_->ring.data() + impl_->head * impl_->axis_count,
                                           impl_->axis_count);
}

BaseShaperDiagnostics SharedAxisShaperSession::diagnostics() const { return impl_->diagnostics; }

SharedAxisShapedSequence SharedAxisShaperSession::ShapeTrajectory(
    const RowMajorMatrix& command,
    const std::vector<RowMajorMatrix>& shared_modal_parameters_by_sample) {
  Impl& impl = *impl_;
  // Both shape checks run before any state changes.
  if (command.cols() != impl.axis_count) {
    throw native::InvalidShapeError("command axis count must match axis_count", "command",
                                    std::nullopt);
  }
  RequireArgument(
      shared_modal_parameters_by_sample.size() == static_cast<std::size_t>(command.rows()),
      "shared modal parameter count must match command samples",
      "shared_modal_parameters_by_sample");
  const std::int64_t rows = command.rows();
  SharedAxisShapedSequence out = Impl::Allocate(rows, impl.axis_count);
  // A throw in a later row leaves the earlier rows of this call in the history and discards their
  // output.
  for (std::int64_t i = 0; i < rows; ++i) {
    const ZvdImpulse& prepared =
        impl.Prepare(shared_modal_parameters_by_sample[static_cast<std::size_t>(i)]);
    const double* row = command.data() + i * impl.axis_count;

    auto start = SteadyClock::now();
    // The ring is sized for the new delay before the row is pushed, so the convolution finds delay
    // + 1 valid rows.
    impl.AdjustRing(prepared.delay_samples, row);
    // Taps are copied only after Prepare starts a new generation or after a reset.
    if (impl.current_generation != impl.cache_generation) {
      impl.impulse = prepared.impulse;
      impl.current_generation = impl.cache_generation;
    }
    impl.delay = prepared.delay_samples;
    impl.Push(row);
    impl.Convolve(out.values.data() + i * impl.axis_count);
    impl.diagnostics.convolution_time_s += SecondsSince(start);

    start = SteadyClock::now();
    impl.UpdateDerivatives(out.values.data() + i * impl.axis_count,
                           out.velocities.data() + i * impl.axis_count,
                           out.accelerations.data() + i * impl.axis_count);
    impl.diagnostics.derivative_update_time_s += SecondsSince(start);

    // Counts values, not rows: a row of 3 axes adds 3.
    impl.diagnostics.shaped_samples += impl.axis_count;
    out.delay_samples[i] = impl.delay;
  }
  return out;
}

SharedAxisShapedSequence SharedAxisShaperSession::Finalize(
    std::optional<std::int64_t> sample_count) {
  Impl& impl = *impl_;
  RequireArgument(!sample_count.has_value() || *sample_count >= 0,
                  "sample_count must be non-negative", "sample_count");
  // Without a count, the tail is as long as the current delay, e.g. 4 rows for a delay of 4.
  const std::int64_t count = sample_count.value_or(impl.delay);
  const auto start = SteadyClock::now();
  SharedAxisShapedSequence out;
  // Nothing is emitted before the first input or with zero delay; an empty sequence with
  // axis_count columns is returned instead.
  if (count > 0 && impl.input_seen && impl.delay > 0) {
    // Allocated up front: an absurd count fails here, before the history moves.
    out = Impl::Allocate(count, impl.axis_count);
    // The newest input is copied out because Push writes into the same ring slots it would
    // otherwise be read from.
    std::vector<double> held(impl.Slot(impl.head), impl.Slot(impl.head) + impl.axis_count);
    for (std::int64_t i = 0; i < count; ++i) {
      auto step = SteadyClock::now();
      impl.Push(held.data());
      impl.Convolve(out.values.data() + i * impl.axis_count);
      impl.diagnostics.convolution_time_s += SecondsSince(step);
      step = SteadyClock::now();
      impl.UpdateDerivatives(out.values.data() + i * impl.axis_count,
                             out.velocities.data() + i * impl.axis_count,
                             out.accelerations.data() + i * impl.axis_count);
      impl.diagnostics.derivative_update_time_s += SecondsSince(step);
      out.delay_samples[i] = impl.delay;
    }
    impl.diagnostics.tail_samples += count * impl.axis_count;
  } else {
    out = Impl::Allocate(0, impl.axis_count);
  }
  // Time is charged even when nothing is emitted.
  impl.diagnostics.tail_finalization_time_s += SecondsSince(start);
  return out;
}

// Clears history, delay and taps, but not the impulse cache or diagnostics.
void SharedAxisShaperSession::ResetState() { impl_->Reset(); }

}  // namespace vantrel::control::runtime
