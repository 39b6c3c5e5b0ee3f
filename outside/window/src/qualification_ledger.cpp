#include "qualification_ledger.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vantrel::control::window::detail {
namespace {

// Histogram buckets: the exponent and the top kSubBucketBits bits of the
// mantissa of a double, so each octave splits into 128 buckets whose width
// is 1/128 of the octave's lower end. Compute times below 2^-40 s (about a
// picosecond) share the first bucket, those from 2^40 s (35,000 years) on
// the last.
constexpr int kSubBucketBits = 7;
constexpr int kShift = 52 - kSubBucketBits;
constexpr double kLowest = 0x1p-40;
constexpr double kHighest = 0x1p40;
constexpr std::uint64_t kLowestKey = std::bit_cast<std::uint64_t>(kLowest) >> kShift;
constexpr std::uint64_t kHighestKey = std::bit_cast<std::uint64_t>(kHighest) >> kShift;
constexpr std::size_t kBuckets = static_cast<std::size_t>(kHighestKey - kLowestKey) + 2;

std::size_t BucketOf(double value) {
  if (!(value >= kLowest)) {
    return 0;
  }
  if (value >= kHighest) {
    return kBuckets - 1;
  }
  return static_cast<std::size_t>((std::bit_cast<std::uint64_t>(value) >> kShift) - kLowestKey) + 1;
}

// Every value of the bucket lies below this edge, the next bucket's start.
double UpperEdge(std::size_t bucket) {
  if (bucket + 1 == kBuckets) {
    return std::numeric_limits<double>::infinity();
  }
  return std::bit_cast<double>((kLowestKey + bucket) << kShift);
}

}  // namespace

void QualificationLedger::Add(double compute_time_s, double duration_s) {
  const double ratio =
      duration_s > 0.0 ? compute_time_s / duration_s : std::numeric_limits<double>::infinity();
  largest_ratio_ = std::max(largest_ratio_, ratio);
  largest_compute_s_ = std::max(largest_compute_s_, compute_time_s);

  const bool in_cushion = windows_ < prefill_windows_;
  if (in_cushion) {
    credit_s_ += compute_time_s;
  }
  played_s_ += duration_s;
  computed_s_ += compute_time_s;
  ++windows_;
  if (!in_cushion) {
    SettleMargin(credit_s_ + played_s_ - computed_s_);
  } else {
    cushion_sums_.emplace_back(played_s_, computed_s_);
    if (windows_ == prefill_windows_) {
      // The credit is final: the cushion's margins can be settled in order.
      for (const auto& [played_s, computed_s] : cushion_sums_) {
        SettleMargin(credit_s_ + played_s - computed_s);
      }
      std::vector<std::pair<double, double>>().swap(cushion_sums_);
    }
  }
  RankComputeTime(compute_time_s);
}

void QualificationLedger::SettleMargin(double margin_s) {
  min_margin_s_ = std::min(min_margin_s_, margin_s);
  if (margin_s < 0.0) {
    ++underruns_;
  }
}

void QualificationLedger::RankComputeTime(double compute_time_s) {
  if (histogram_.empty()) {
    if (compute_times_.size() < kExactWindows) {
      compute_times_.push_back(compute_time_s);
      return;
    }
    histogram_.assign(kBuckets, 0);
    for (const double kept : compute_times_) {
      ++histogram_[BucketOf(kept)];
    }
    std::vector<double>().swap(compute_times_);
  }
  ++histogram_[BucketOf(compute_time_s)];
}

double QualificationLedger::RankedComputeTime(std::uint64_t rank) const {
  std::uint64_t below = 0;
  for (std::size_t bucket = 0; bucket < histogram_.size(); ++bucket) {
    below += histogram_[bucket];
    if (below > rank) {
      return std::min(UpperEdge(bucket), largest_compute_s_);
    }
  }
  return largest_compute_s_;
}

void QualificationLedger::Summarise(double compute_fraction_limit,
                                    WindowQualificationResult& result) const {
  const std::uint64_t n = windows_;
  result.measured_windows = n;
  if (n == 0) {
    result.passed = true;
    return;
  }
  result.max_window_s = largest_compute_s_;

  const double rank = static_cast<double>(n - 1) * 0.99;
  const auto lo = static_cast<std::uint64_t>(std::floor(rank));
  const auto hi = static_cast<std::uint64_t>(std::ceil(rank));
  double at_lo = 0.0;
  double at_hi = 0.0;
  if (histogram_.empty()) {
    std::vector<double> sorted = compute_times_;
    std::sort(sorted.begin(), sorted.end());
    at_lo = sorted[lo];
    at_hi = sorted[hi];
  } else {
    at_lo = RankedComputeTime(lo);
    at_hi = RankedComputeTime(hi);
  }
  result.p99_window_s = at_lo + (rank - static_cast<double>(lo)) * (at_hi - at_lo);

  // A cushion still filling is replayed with the credit it has so far, as
  // if the stream ended here.
  double min_margin_s = min_margin_s_;
  std::uint64_t underruns = underruns_;
  for (const auto& [played_s, computed_s] : cushion_sums_) {
    const double margin_s = credit_s_ + played_s - computed_s;
    min_margin_s = std::min(min_margin_s, margin_s);
    if (margin_s < 0.0) {
      ++underruns;
    }
  }
  result.min_buffer_margin_s = min_margin_s;
  result.underruns = underruns;
  result.passed = underruns == 0 && largest_ratio_ <= compute_fraction_limit;
}

}  // namespace vantrel::control::window::detail
