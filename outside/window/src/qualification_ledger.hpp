#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "vantrel/control/window/window_payload.hpp"

namespace vantrel::control::window::detail {

// What AsyncWindowBuffer::Qualify needs of every window the buffer produced,
// in memory that stops growing with the stream: a buffer that runs for weeks
// makes millions of windows, and a record per window would grow without
// bound.
//
// Everything but the 99th percentile is a running statistic over all
// windows, exact whatever the stream's length: the largest compute time and
// load ratio, and the buffer margins, summed in stream order as a full
// replay would sum them. A margin of the prefill cushion depends on the
// cushion's total compute time, which is known only once the cushion is
// complete, so the cushion's running sums wait until then (the queue holds
// those windows at the same time anyway). The percentile needs every compute
// time ranked: the first kExactWindows are kept one by one and ranked
// exactly; beyond that they move into a histogram with 128 buckets per
// octave, and the percentile reads the upper edge of the buckets that hold
// its ranks, clipped to the largest compute time. It is then never below the
// exact value and at most 1/128 above it (or at most 2^-40 s for compute
// times below 2^-40 s).
class QualificationLedger {
 public:
  static constexpr std::size_t kExactWindows = std::size_t{1} << 16;

  explicit QualificationLedger(std::uint64_t prefill_windows) : prefill_windows_(prefill_windows) {}

  // One more window, in production order: its compute time and duration.
  void Add(double compute_time_s, double duration_s);

  std::uint64_t windows() const { return windows_; }

  // Fills measured_windows, max_window_s, p99_window_s, min_buffer_margin_s,
  // underruns and passed of `result`; with no window, passed and zeros.
  void Summarise(double compute_fraction_limit, WindowQualificationResult& result) const;

 private:
  void SettleMargin(double margin_s);
  void RankComputeTime(double compute_time_s);
  double RankedComputeTime(std::uint64_t rank) const;

  std::uint64_t prefill_windows_;
  std::uint64_t windows_ = 0;
  double largest_compute_s_ = 0.0;
  double largest_ratio_ = 0.0;

  // Buffer margins: the cushion's compute time is the consumer's head start.
  double credit_s_ = 0.0;
  double played_s_ = 0.0;
  double computed_s_ = 0.0;
  // (played, computed) after each cushion window, until the cushion is full.
  std::vector<std::pair<double, double>> cushion_sums_;
  double min_margin_s_ = std::numeric_limits<double>::infinity();
  std::uint64_t underruns_ = 0;

  // The compute times in production order while there are at most
  // kExactWindows; afterwards empty, and `histogram_` counts them.
  std::vector<double> compute_times_;
  std::vector<std::uint64_t> histogram_;
};

}  // namespace vantrel::control::window::detail
