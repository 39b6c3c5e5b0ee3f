/*
 * Measures whether a command's shaped windows can be produced in real time, and picks the first
 * window length that can. QualifyWindowedBuffer runs a whole request through a freshly reset
 * windowed buffer, records each popped window's compute time and covered duration, and hands both
 * lists to SummarizeWindowTimes for the margin and ratio checks. SelectQualifiedWindow repeats
 * that per candidate length, in the given order, and stops at the first pass.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "runtime_checks.hpp"
#include "vantrel/control/shaper/aligned_tail.hpp"
#include "vantrel/control/shaper/windowing_service.hpp"
#include "windowing/window_clock.hpp"
#include "windowing/window_timing_summary.hpp"
#include "windowing/windowing_service_impl.hpp"

namespace vantrel::control::shaper {
namespace {

using runtime::checks::RequireArgument;

// Takes the vector by value because it sorts it. It needs at least one value; SummarizeWindowTimes
// returns early on none.
double NinetyNinthPercentile(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Interpolates between the two ranks around (n - 1) * 0.99. For example, n = 3 gives rank 1.98,
  // so the result is v[1] + 0.98 * (v[2] - v[1]). With n = 101, rank 99 is whole and lo == hi.
  const double rank = static_cast<double>(values.size() - 1) * 0.99;
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = static_cast<std::size_t>(std::ceil(rank));
  return values[lo] + (rank - static_cast<double>(lo)) * (values[hi] - values[lo]);
}

}  // namespace

namespace detail {

WindowTimingSummary SummarizeWindowTimes(const std::vector<double>& compute_s,
                                         const std::vector<double>& duration_s,
                                         std::uint64_t prefill_windows,
                                         double compute_fraction_limit) {
  WindowTimingSummary summary;
  const std::size_t n = compute_s.size();
  if (n == 0) {
    return summary;
  }
  summary.max_window_s = *std::max_element(compute_s.begin(), compute_s.end());
  summary.p99_window_s = NinetyNinthPercentile(compute_s);

  double prefill_credit_s = 0.0;
  // The credit is clamped to the windows actually measured, so a prefill count above n credits
  // every window once.
  const auto prefill = static_cast<std::size_t>(std::min<std::uint64_t>(n, prefill_windows));
  for (std::size_t i = 0; i < prefill; ++i) {
    prefill_credit_s += compute_s[i];
  }
  double played_s = 0.0;
  double computed_s = 0.0;
  double largest_ratio = 0.0;
  summary.min_buffer_margin_s = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    played_s += duration_s[i];
    computed_s += compute_s[i];
    // For example, with credit 0.02, played 0.10 and computed 0.13, the margin is -0.01, which
    // counts as one underrun.
    const double margin = prefill_credit_s + played_s - computed_s;
    summary.min_buffer_margin_s = std::min(summary.min_buffer_margin_s, margin);
    if (margin < 0.0) {
      ++summary.underruns;
    }
    // A zero-duration window gets an infinite ratio, so the largest ratio can never be within the
    // finite limit.
    const double ratio = duration_s[i] > 0.0 ? compute_s[i] / duration_s[i]
                                             : std::numeric_limits<double>::infinity();
    largest_ratio = std::max(largest_ratio, ratio);
  }
  summary.passed = summary.underruns == 0 && largest_ratio <= compute_fraction_limit;
  return summary;
}

}  // namespace detail

ShaperWindowQualificationResult WindowingService::QualifyWindowedBuffer(
    const ShaperWindowRequest& request, double compute_fraction_limit) {
  RequireArgument(std::isfinite(compute_fraction_limit) && compute_fraction_limit > 0.0,
                  "compute_fraction_limit must be finite and positive.");
  const auto t0 = detail::WindowClock::now();
  // The copy forces a finalized tail and a runtime reset, so every sample of the command is
  // measured from a fresh state.
  ShaperWindowRequest complete = request;
  complete.finalize_tail = true;
  complete.reset_on_start = true;

  std::vector<double> compute_s;
  std::vector<double> duration_s;
  {
    const std::unique_ptr<window::TrajectoryWindowHandle> handle = CreateWindowedBuffer(complete);
    handle->FillAvailable(std::nullopt);
    // Drains every window the buffer holds until PopWindow returns none.
    while (std::optional<window::ShapedTrajectoryWindow> window = handle->PopWindow()) {
      compute_s.push_back(window->compute_time_s);
      // The covered duration is the row count times the sample period. For example, 250 rows at
      // 0.004 s is 1.0 s.
      duration_s.push_back(static_cast<double>(window->positions.rows()) *
                           impl_->runtime.SampleTimeS());
    }
    handle->Close();
  }

  // The prefill count comes from the caller's request, which the copy leaves unchanged.
  const detail::WindowTimingSummary summary = detail::SummarizeWindowTimes(
      compute_s, duration_s, request.prefill_windows, compute_fraction_limit);
  ShaperWindowQualificationResult result;
  result.window_s = request.window_s;
  result.passed = summary.passed;
  result.compute_fraction_limit = compute_fraction_limit;
  result.prefill_windows = request.prefill_windows;
  result.max_window_s = summary.max_window_s;
  result.p99_window_s = summary.p99_window_s;
  result.min_buffer_margin_s = summary.min_buffer_margin_s;
  result.underruns = summary.underruns;
  result.measured_windows = compute_s.size();
  result.qualification_elapsed_s = detail::SecondsBetween(t0, detail::WindowClock::now());
  return result;
}

ShaperWindowQualificationResult WindowingService::SelectQualifiedWindow(
    const ShaperWindowRequest& request, const std::vector<double>& window_candidates_s,
    double compute_fraction_limit) {
  RequireArgument(!window_candidates_s.empty(),
                  "window_candidates_s must contain at least one value.");
  const auto t0 = detail::WindowClock::now();
  for (const double candidate_s : window_candidates_s) {
    // A bad candidate only counts once its turn comes: an earlier passing
    // candidate wins without it being looked at.
    RequireArgument(std::isfinite(candidate_s) && candidate_s > 0.0,
                    "window candidate durations must be finite and positive.");
    ShaperWindowRequest candidate = request;
    candidate.window_s = candidate_s;
    // Only the returned candidate's aligned tail may warn: an earlier
    // candidate's fallback (a switch that missed a shorter window's
    // deadline) is not the caller's.
    TakeAlignedTailFallbackNote();
    ShaperWindowQualificationResult result =
        QualifyWindowedBuffer(candidate, compute_fraction_limit);
    if (result.passed) {
      // This replaces the passing run's own elapsed time with the time since the first candidate,
      // so it covers every candidate tried.
      result.qualification_elapsed_s = detail::SecondsBetween(t0, detail::WindowClock::now());
      return result;
    }
  }
  throw std::runtime_error("No window candidate passed real-time qualification.");
}

}  // namespace vantrel::control::shaper
