#include <cmath>
#include <cstdint>
#include <utility>

#include <immintrin.h>

#include "shaping/shaper_internal.hpp"

namespace vantrel::control::runtime::shaper_internal {
namespace {

// Sixteen outputs are computed together, their partial sums held in four
// vectors of four while the taps stream past. Every output still adds its
// taps one by one from the newest input on, with separate multiplies and adds
// (the build contracts nothing into fused operations), so the result is the
// same bit for bit as the one-sample loop, whatever the width of the
// hardware vectors these lanes are mapped onto.
using Lanes = double __attribute__((vector_size(32)));
// The lane helpers below are always inlined and never cross an ABI boundary,
// so the note about how 32-byte vectors are passed without AVX is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

constexpr std::int64_t kLaneCount = 4;
constexpr std::int64_t kOutputBlock = 4 * kLaneCount;

// Two lanes, for the axes left over after the groups of four.
using PairLanes = double __attribute__((vector_size(16)));

template <typename Vector = Lanes>
[[gnu::always_inline]] inline Vector LoadLanes(const double* source) {
  Vector lanes;
  __builtin_memcpy(&lanes, source, sizeof(lanes));
  return lanes;
}

template <typename Vector>
[[gnu::always_inline]] inline void StoreLanes(double* target, Vector lanes) {
  __builtin_memcpy(target, &lanes, sizeof(lanes));
}

// The stream sum of `taps` taps: tap t weighs the input `delay_of(t)` samples
// before each output's newest. The dense sum (every delay in turn) and the sum
// over the non-zero taps only share it, so both add their taps in the same
// order with the same lanes.
template <typename DelayOf>
[[gnu::always_inline]] inline void ConvolveStreamBody(const double* weights, DelayOf delay_of,
                                                      std::int64_t taps, const double* newest,
                                                      std::int64_t count, double* out) {
  std::int64_t first = 0;
  for (; first + kOutputBlock <= count; first += kOutputBlock) {
    Lanes sum0 = {0.0, 0.0, 0.0, 0.0};
    Lanes sum1 = sum0;
    Lanes sum2 = sum0;
    Lanes sum3 = sum0;
    const double* base = newest + first;
    for (std::int64_t t = 0; t < taps; ++t) {
      const double tap = weights[t];
      const Lanes weight = {tap, tap, tap, tap};
      const double* source = base - delay_of(t);
      sum0 += weight * LoadLanes(source);
      sum1 += weight * LoadLanes(source + kLaneCount);
      sum2 += weight * LoadLanes(source + 2 * kLaneCount);
      sum3 += weight * LoadLanes(source + 3 * kLaneCount);
    }
    StoreLanes(out + first, sum0);
    StoreLanes(out + first + kLaneCount, sum1);
    StoreLanes(out + first + 2 * kLaneCount, sum2);
    StoreLanes(out + first + 3 * kLaneCount, sum3);
  }
  for (; first < count; ++first) {
    double sum = 0.0;
    for (std::int64_t t = 0; t < taps; ++t) {
      sum += weights[t] * newest[first - delay_of(t)];
    }
    out[first] = sum;
  }
}

[[gnu::always_inline]] inline void ConvolveBody(const double* h, std::int64_t taps,
                                                const double* newest, std::int64_t count,
                                                double* out) {
  ConvolveStreamBody(h, [](std::int64_t k) { return k; }, taps, newest, count, out);
}

[[gnu::always_inline]] inline void ConvolveTapsBody(const std::int64_t* delays,
                                                    const double* weights, std::int64_t taps,
                                                    const double* newest, std::int64_t count,
                                                    double* out) {
  ConvolveStreamBody(weights, [delays](std::int64_t t) { return delays[t]; }, taps, newest, count,
                     out);
}

// The ring sums over the non-zero taps of the axes from `axis` on: kQuads
// groups of four, then kPair two and kSingle one more. Each axis adds its
// taps one by one in delay order, as a dense sum over every tap does; the
// axes share one pass over the taps so that their sums, each waiting on its
// own previous addition, advance side by side.
template <int kQuads, bool kPair, bool kSingle>
[[gnu::always_inline]] inline void RingTapsGroup(const std::int64_t* delays,
                                                 const double* weights, std::int64_t taps,
                                                 const double* ring, std::int64_t slots,
                                                 std::int64_t head, std::int64_t axes,
                                                 std::int64_t axis, double* out) {
  static_assert(kQuads >= 0 && kQuads <= 2);
  constexpr std::int64_t kPairAxis = kQuads * kLaneCount;
  constexpr std::int64_t kSingleAxis = kPairAxis + (kPair ? 2 : 0);
  Lanes quad0 = {0.0, 0.0, 0.0, 0.0};
  Lanes quad1 = quad0;
  PairLanes pair = {0.0, 0.0};
  double single = 0.0;
  for (std::int64_t t = 0; t < taps; ++t) {
    std::int64_t slot = head + delays[t];
    slot = slot >= slots ? slot - slots : slot;
    const double* row = ring + slot * axes + axis;
    const double tap = weights[t];
    if constexpr (kQuads >= 1) {
      const Lanes weight = {tap, tap, tap, tap};
      quad0 += weight * LoadLanes(row);
      if constexpr (kQuads >= 2) {
        quad1 += weight * LoadLanes(row + kLaneCount);
      }
    }
    if constexpr (kPair) {
      const PairLanes weight = {tap, tap};
      pair += weight * LoadLanes<PairLanes>(row + kPairAxis);
    }
    if constexpr (kSingle) {
      single += tap * row[kSingleAxis];
    }
  }
  if constexpr (kQuads >= 1) {
    StoreLanes(out + axis, quad0);
  }
  if constexpr (kQuads >= 2) {
    StoreLanes(out + axis + kLaneCount, quad1);
  }
  if constexpr (kPair) {
    StoreLanes(out + axis + kPairAxis, pair);
  }
  if constexpr (kSingle) {
    out[axis + kSingleAxis] = single;
  }
}

// The group for the last `rest` axes (one to seven): four of them when there
// are four, then two and one.
template <std::int64_t... kRests>
[[gnu::always_inline]] inline void RingTapsRest(std::integer_sequence<std::int64_t, kRests...>,
                                                std::int64_t rest, const std::int64_t* delays,
                                                const double* weights, std::int64_t taps,
                                                const double* ring, std::int64_t slots,
                                                std::int64_t head, std::int64_t axes,
                                                std::int64_t axis, double* out) {
  ((kRests > 0 && rest == kRests
        ? RingTapsGroup<static_cast<int>(kRests / kLaneCount), (kRests & 2) != 0,
                        (kRests & 1) != 0>(delays, weights, taps, ring, slots, head, axes, axis,
                                           out)
        : void()),
   ...);
}

// The ring sum over the non-zero taps only, in delay order: eight axes per
// pass, then the last one to seven.
[[gnu::always_inline]] inline void ConvolveRingTapsBody(const std::int64_t* delays,
                                                        const double* weights, std::int64_t taps,
                                                        const double* ring, std::int64_t slots,
                                                        std::int64_t head, std::int64_t axes,
                                                        double* out) {
  std::int64_t axis = 0;
  for (; axes - axis >= 2 * kLaneCount; axis += 2 * kLaneCount) {
    RingTapsGroup<2, false, false>(delays, weights, taps, ring, slots, head, axes, axis, out);
  }
  RingTapsRest(std::make_integer_sequence<std::int64_t, 2 * kLaneCount>{}, axes - axis, delays,
               weights, taps, ring, slots, head, axes, axis, out);
}

// The session's finite differences of one shaped row y0 against the two
// before it, axis by axis.
[[gnu::always_inline]] inline void DifferenceRowBody(const double* y0, const double* y1,
                                                     const double* y2, std::int64_t axes,
                                                     double ts, double* velocity,
                                                     double* acceleration) {
  const double two_ts = 2.0 * ts;
  for (std::int64_t j = 0; j < axes; ++j) {
    const double v = (y0[j] - y1[j]) / ts;
    velocity[j] = v;
    acceleration[j] = (v - (y0[j] - y2[j]) / two_ts) / ts;
  }
}

// Each division is rounded on its own whatever the lane width, so the
// vectorised loop gives the scalar formulas' results exactly.
[[gnu::always_inline]] inline void DifferenceBody(const double* y, std::int64_t first,
                                                  std::int64_t count, double ts,
                                                  double* velocity, double* acceleration) {
  const double two_ts = 2.0 * ts;
  for (std::int64_t i = first; i < count; ++i) {
    const double v = (y[i] - y[i - 1]) / ts;
    velocity[i] = v;
    acceleration[i] = (v - (y[i] - y[i - 2]) / two_ts) / ts;
  }
}

// x - x is 0 for a finite x and NaN for an infinite or NaN one; four
// independent lanes keep the loop free of a dependency on one sum.
[[gnu::always_inline]] inline bool AllFiniteBody(const double* values, std::int64_t count) {
  Lanes poison = {0.0, 0.0, 0.0, 0.0};
  std::int64_t i = 0;
  for (; i + kLaneCount <= count; i += kLaneCount) {
    const Lanes lanes = LoadLanes(values + i);
    poison += lanes - lanes;
  }
  double rest = poison[0] + poison[1] + poison[2] + poison[3];
  for (; i < count; ++i) {
    rest += values[i] - values[i];
  }
  return rest == 0.0;
}

void ConvolveBaseline(const double* h, std::int64_t taps, const double* newest,
                      std::int64_t count, double* out) {
  ConvolveBody(h, taps, newest, count, out);
}

// Wider vectors where the running CPU has them. Without fused multiply-adds
// (the build contracts nothing), wider lanes only compute more outputs at
// once; no output's arithmetic changes.
[[gnu::target("avx2")]] void ConvolveAvx2(const double* h, std::int64_t taps,
                                          const double* newest, std::int64_t count, double* out) {
  ConvolveBody(h, taps, newest, count, out);
}

void ConvolveTapsBaseline(const std::int64_t* delays, const double* weights, std::int64_t taps,
                          const double* newest, std::int64_t count, double* out) {
  ConvolveTapsBody(delays, weights, taps, newest, count, out);
}

[[gnu::target("avx2")]] void ConvolveTapsAvx2(const std::int64_t* delays, const double* weights,
                                              std::int64_t taps, const double* newest,
                                              std::int64_t count, double* out) {
  ConvolveTapsBody(delays, weights, taps, newest, count, out);
}

void ConvolveRingTapsBaseline(const std::int64_t* delays, const double* weights,
                              std::int64_t taps, const double* ring, std::int64_t slots,
                              std::int64_t head, std::int64_t axes, double* out) {
  ConvolveRingTapsBody(delays, weights, taps, ring, slots, head, axes, out);
}

[[gnu::target("avx2")]] void ConvolveRingTapsAvx2(const std::int64_t* delays,
                                                  const double* weights, std::int64_t taps,
                                                  const double* ring, std::int64_t slots,
                                                  std::int64_t head, std::int64_t axes,
                                                  double* out) {
  ConvolveRingTapsBody(delays, weights, taps, ring, slots, head, axes, out);
}

void DifferenceBaseline(const double* y, std::int64_t first, std::int64_t count, double ts,
                        double* velocity, double* acceleration) {
  DifferenceBody(y, first, count, ts, velocity, acceleration);
}

[[gnu::target("avx2")]] void DifferenceAvx2(const double* y, std::int64_t first,
                                            std::int64_t count, double ts, double* velocity,
                                            double* acceleration) {
  DifferenceBody(y, first, count, ts, velocity, acceleration);
}

void DifferenceRowBaseline(const double* y0, const double* y1, const double* y2,
                           std::int64_t axes, double ts, double* velocity, double* acceleration) {
  DifferenceRowBody(y0, y1, y2, axes, ts, velocity, acceleration);
}

[[gnu::target("avx2")]] void DifferenceRowAvx2(const double* y0, const double* y1,
                                               const double* y2, std::int64_t axes, double ts,
                                               double* velocity, double* acceleration) {
  DifferenceRowBody(y0, y1, y2, axes, ts, velocity, acceleration);
}

bool AllFiniteBaseline(const double* values, std::int64_t count) {
  return AllFiniteBody(values, count);
}

[[gnu::target("avx2")]] bool AllFiniteAvx2(const double* values, std::int64_t count) {
  return AllFiniteBody(values, count);
}

// A fused multiply-add rounds once, whether the C library computes it or the
// processor's instruction does, so both kernels give the same sums bit for bit.
void FusedTapSumsBaseline(const std::int64_t* delays, const double* weights, std::int64_t taps,
                          const double* source, std::int64_t count, double* out) {
  for (std::int64_t i = 0; i < count; ++i) {
    double sum = 0.0;
    for (std::int64_t t = 0; t < taps; ++t) {
      sum = std::fma(source[i - delays[t]], weights[t], sum);
    }
    out[i] = sum;
  }
}

// Sixteen outputs at a time in four vectors of independent sums, so that
// each sum's wait on its previous fused multiply-add overlaps the others'.
[[gnu::target("avx2,fma")]] void FusedTapSumsAvx2Fma(const std::int64_t* delays,
                                                     const double* weights, std::int64_t taps,
                                                     const double* source, std::int64_t count,
                                                     double* out) {
  std::int64_t first = 0;
  for (; first + kOutputBlock <= count; first += kOutputBlock) {
    __m256d sum0 = _mm256_setzero_pd();
    __m256d sum1 = sum0;
    __m256d sum2 = sum0;
    __m256d sum3 = sum0;
    for (std::int64_t t = 0; t < taps; ++t) {
      const __m256d weight = _mm256_set1_pd(weights[t]);
      const double* row = source + first - delays[t];
      sum0 = _mm256_fmadd_pd(_mm256_loadu_pd(row), weight, sum0);
      sum1 = _mm256_fmadd_pd(_mm256_loadu_pd(row + kLaneCount), weight, sum1);
      sum2 = _mm256_fmadd_pd(_mm256_loadu_pd(row + 2 * kLaneCount), weight, sum2);
      sum3 = _mm256_fmadd_pd(_mm256_loadu_pd(row + 3 * kLaneCount), weight, sum3);
    }
    _mm256_storeu_pd(out + first, sum0);
    _mm256_storeu_pd(out + first + kLaneCount, sum1);
    _mm256_storeu_pd(out + first + 2 * kLaneCount, sum2);
    _mm256_storeu_pd(out + first + 3 * kLaneCount, sum3);
  }
  FusedTapSumsBaseline(delays, weights, taps, source + first, count - first, out + first);
}

}  // namespace

void ConvolveStream(const double* h, std::int64_t taps, const double* newest, std::int64_t count,
                    double* out) {
  // A bit test of the CPU model that libgcc fills at load time; asked on
  // every call so the library keeps no state of its own.
  if (__builtin_cpu_supports("avx2")) {
    ConvolveAvx2(h, taps, newest, count, out);
  } else {
    ConvolveBaseline(h, taps, newest, count, out);
  }
}

void ConvolveStreamTaps(const SparseTaps& taps, const double* newest, std::int64_t count,
                        double* out) {
  if (__builtin_cpu_supports("avx2")) {
    ConvolveTapsAvx2(taps.delays.data(), taps.weights.data(), taps.count(), newest, count, out);
  } else {
    ConvolveTapsBaseline(taps.delays.data(), taps.weights.data(), taps.count(), newest, count,
                         out);
  }
}

void ConvolveRingTaps(const SparseTaps& taps, const double* ring, std::int64_t slots,
                      std::int64_t head, std::int64_t axes, double* out) {
  if (__builtin_cpu_supports("avx2")) {
    ConvolveRingTapsAvx2(taps.delays.data(), taps.weights.data(), taps.count(), ring, slots, head,
                         axes, out);
  } else {
    ConvolveRingTapsBaseline(taps.delays.data(), taps.weights.data(), taps.count(), ring, slots,
                             head, axes, out);
  }
}

void DifferenceRun(const double* y, std::int64_t first, std::int64_t count, double ts,
                   double* velocity, double* acceleration) {
  if (__builtin_cpu_supports("avx2")) {
    DifferenceAvx2(y, first, count, ts, velocity, acceleration);
  } else {
    DifferenceBaseline(y, first, count, ts, velocity, acceleration);
  }
}

void DifferenceRow(const double* y0, const double* y1, const double* y2, std::int64_t axes,
                   double ts, double* velocity, double* acceleration) {
  if (__builtin_cpu_supports("avx2")) {
    DifferenceRowAvx2(y0, y1, y2, axes, ts, velocity, acceleration);
  } else {
    DifferenceRowBaseline(y0, y1, y2, axes, ts, velocity, acceleration);
  }
}

bool AllFinite(const double* values, std::int64_t count) {
  return __builtin_cpu_supports("avx2") ? AllFiniteAvx2(values, count)
                                        : AllFiniteBaseline(values, count);
}

void FusedTapSums(const std::int64_t* delays, const double* weights, std::int64_t taps,
                  const double* source, std::int64_t count, double* out) {
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    FusedTapSumsAvx2Fma(delays, weights, taps, source, count, out);
  } else {
    FusedTapSumsBaseline(delays, weights, taps, source, count, out);
  }
}

}  // namespace vantrel::control::runtime::shaper_internal
