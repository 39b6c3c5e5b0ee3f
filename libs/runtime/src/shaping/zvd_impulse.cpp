#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shaping/shaper_internal.hpp"

namespace vantrel::control::runtime::shaper_internal {
namespace {

// Longest impulse we ever try to allocate: the largest element count whose
// byte size still fits a signed size. Positions are compared against it as
// doubles before any conversion to an integer, so a tiny natural frequency or
// a damping ratio next to 1 (positions far beyond 2^63, or infinite) ends in
// a length error instead of an out-of-range float-to-integer conversion.
constexpr std::int64_t kMaxImpulseLength =
    std::numeric_limits<std::ptrdiff_t>::max() / static_cast<std::int64_t>(sizeof(double));

// One mode's taps in delay order: up to two samples for each of its three
// impulses (one for the first, which falls on sample 0), and the last delay.
struct ModeTaps {
  std::array<std::int64_t, 5> delays{};
  std::array<double, 5> weights{};
  std::int64_t count = 0;
  std::int64_t longest = 0;
};

[[noreturn]] void ThrowTooLong() {
  throw std::length_error("ZVD impulse is too long to allocate");
}

// Validates every row as the computation below does, then refuses, before
// anything is allocated, modes whose impulse would be longer than
// kMaxZvdDelaySamples, naming the mode that lasts longest.
void RequireDelayWithinBound(const RowMajorMatrix& params, const std::string& name, double ts) {
  if (params.rows() > kMaxZvdModes) {
    throw native::InvalidArgumentError(name + " must hold at most 256 modes", name);
  }
  for (Eigen::Index row = 0; row < params.rows(); ++row) {
    RequireArgument(std::isfinite(params(row, 0)) && params(row, 0) > 0.0,
                    "Natural frequency must be positive", "modal_parameters");
    RequireArgument(params(row, 1) > 0.0 && params(row, 1) < 1.0,
                    "Damping ratio must be between 0 and 1", "modal_parameters");
  }
  const std::string refusal = ZvdDelayBeyondBound(params, ts, name);
  if (!refusal.empty()) {
    throw std::length_error(refusal);
  }
}

}  // namespace

void CheckParamsShape(const RowMajorMatrix& params, const std::string& name) {
  if (params.cols() != 2) {
    throw native::InvalidShapeError(name + " must have shape (m, 2)", name, std::nullopt);
  }
  if (params.rows() == 0) {
    throw native::InvalidArgumentError(name + " cannot be empty", name);
  }
}

ZvdImpulse ComputeZvdImpulse(const RowMajorMatrix& params, const std::string& name,
                             double sample_time_s) {
  CheckParamsShape(params, name);
  RequireDelayWithinBound(params, name, sample_time_s);

  constexpr double kPi = std::numbers::pi;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  const double ts = sample_time_s;

  // Every mode's taps first: they fix the impulse's length and the zeros the
  // sums below read around it. The usual few modes keep them on the stack.
  constexpr std::size_t kStackModes = 8;
  std::array<ModeTaps, kStackModes> stack_modes{};
  std::vector<ModeTaps> heap_modes;
  const auto mode_count = static_cast<std::size_t>(params.rows());
  ModeTaps* modes = stack_modes.data();
  if (mode_count > kStackModes) {
    heap_modes.resize(mode_count);
    modes = heap_modes.data();
  }
  std::int64_t length = 1;
  std::int64_t widest = 0;
  for (Eigen::Index row = 0; row < params.rows(); ++row) {
    // Every row was checked by RequireDelayWithinBound.
    const double wn = params(row, 0);
    const double zeta = params(row, 1);
    const double g = std::sqrt(std::fma(-zeta, zeta, 1.0));
    const double wd = wn * g;
    const double k = std::exp(-zeta * kPi / g);
    const double d = k * k + 2.0 * k + 1.0;
    const std::array<double, 3> amplitudes = {1.0 / d, 2.0 * k / d, k * k / d};
    const std::array<double, 3> positions = {0.0 / ts, (kPi / wd) / ts, (kTwoPi / wd) / ts};

    ModeTaps& mode = modes[row];
    for (std::size_t i = 0; i < 3; ++i) {
      const double p = positions[i];
      // Also rejects an infinite position; p is never negative or NaN here.
      if (!(p < static_cast<double>(kMaxImpulseLength))) {
        ThrowTooLong();
      }
      const double whole = std::floor(p);
      const auto j = static_cast<std::int64_t>(whole);
      const double f = p - whole;
      mode.delays[mode.count] = j;
      mode.weights[mode.count++] = amplitudes[i] * (1.0 - f);
      mode.longest = std::max(mode.longest, j);
      if (f > 0.0) {
        mode.delays[mode.count] = j + 1;
        mode.weights[mode.count++] = amplitudes[i] * f;
        mode.longest = std::max(mode.longest, j + 1);
      }
    }
    if (mode.longest > kMaxImpulseLength - length) {
      ThrowTooLong();
    }
    length += mode.longest;
    widest = std::max(widest, mode.longest);
  }

  // Each mode adds its taps, by fused multiply-adds in tap order, onto the
  // impulse of the modes before it. The first mode meets the impulse [1] of
  // no modes: each of its taps adds fma(1, w, sum) on its own sample.
  const auto place_first_mode = [&modes](double* target) {
    const ModeTaps& first = modes[0];
    std::fill(target, target + 1 + first.longest, 0.0);
    for (std::int64_t t = 0; t < first.count; ++t) {
      double& sum = target[first.delays[static_cast<std::size_t>(t)]];
      sum = std::fma(1.0, first.weights[static_cast<std::size_t>(t)], sum);
    }
  };
  ZvdImpulse result;
  result.impulse.resize(length);
  result.delay_samples = length - 1;
  if (mode_count == 1) {
    place_first_mode(result.impulse.data());
    return result;
  }
  // The impulse of the modes so far lies at offset `widest` of one of two
  // buffers, with zeros on both sides; the next mode's impulse goes into the
  // other (the last one's into the result). Each sample sums the mode's taps
  // in order, each its weight times the impulse `delay` samples before. A
  // tap that lies beyond the impulse for a sample reads one of the zeros
  // around it: fma(+0, w, sum) is sum exactly, since every weight and every
  // partial sum here is finite and non-negative (so never -0), and the sums
  // are those of the taps that reach the sample. Neither buffer is written
  // before `widest` or past the longest impulse it has held, so the zeros
  // stay.
  const auto size = static_cast<std::size_t>(widest + length + widest);
  std::vector<double> buffers(2 * size, 0.0);
  double* from = buffers.data();
  double* to = from + size;
  place_first_mode(from + widest);
  std::int64_t current = 1 + modes[0].longest;
  for (std::size_t m = 1; m < mode_count; ++m) {
    const ModeTaps& mode = modes[m];
    double* target = m + 1 == mode_count ? result.impulse.data() : to + widest;
    FusedTapSums(mode.delays.data(), mode.weights.data(), mode.count, from + widest,
                 current + mode.longest, target);
    current += mode.longest;
    std::swap(from, to);
  }
  return result;
}

}  // namespace vantrel::control::runtime::shaper_internal

namespace vantrel::control::runtime {
namespace {

// The samples of delay one mode adds: the index of its last tap, the ceiling
// of its full damped period in samples (infinite when that overflows); NaN
// for a row the impulse computation refuses.
double ModeDelaySamples(double wn, double zeta, double ts) {
  if (!(std::isfinite(wn) && wn > 0.0 && zeta > 0.0 && zeta < 1.0)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const double damped = wn * std::sqrt(std::fma(-zeta, zeta, 1.0));
  return std::ceil((2.0 * std::numbers::pi / damped) / ts);
}

std::string SampleCountText(double samples) {
  std::ostringstream text;
  text.precision(6);
  if (samples < 1e15) {
    text << static_cast<std::int64_t>(samples);
  } else {
    text << samples;
  }
  return text.str();
}

}  // namespace

double ZvdDelaySamples(const Eigen::Ref<const RowMajorMatrix>& params, double sample_time_s) {
  double total = 0.0;
  if (params.cols() == 2) {
    for (Eigen::Index row = 0; row < params.rows(); ++row) {
      const double delay = ModeDelaySamples(params(row, 0), params(row, 1), sample_time_s);
      if (delay >= 0.0) {
        total += delay;
      }
    }
  }
  return total;
}

std::string ZvdDelayBeyondBound(const Eigen::Ref<const RowMajorMatrix>& params,
                                double sample_time_s, const std::string& owner) {
  const double total = ZvdDelaySamples(params, sample_time_s);
  if (total <= static_cast<double>(kMaxZvdDelaySamples)) {
    return {};
  }
  double longest = 0.0;
  Eigen::Index longest_mode = 0;
  for (Eigen::Index row = 0; row < params.rows(); ++row) {
    const double delay = ModeDelaySamples(params(row, 0), params(row, 1), sample_time_s);
    if (delay > longest) {
      longest = delay;
      longest_mode = row;
    }
  }
  std::ostringstream message;
  message.precision(6);
  message << "the modes of " << owner << " need a ZVD impulse of " << SampleCountText(total)
          << " samples, longer than the " << kMaxZvdDelaySamples
          << " samples a shaper builds; mode " << longest_mode << " (natural frequency "
          << params(longest_mode, 0) << " rad/s, damping ratio " << params(longest_mode, 1)
          << ") alone lasts " << SampleCountText(longest) << " samples of " << sample_time_s
          << " s";
  return message.str();
}

}  // namespace vantrel::control::runtime
