#include <cstdint>

#include "shaper_internal.hpp"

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

[[gnu::always_inline]] inline Lanes LoadLanes(const double* source) {
  Lanes lanes;
  __builtin_memcpy(&lanes, source, sizeof(lanes));
  return lanes;
}

[[gnu::always_inline]] inline void StoreLanes(double* target, Lanes lanes) {
  __builtin_memcpy(target, &lanes, sizeof(lanes));
}

[[gnu::always_inline]] inline void ConvolveBody(const double* h, std::int64_t taps,
                                                const double* newest, std::int64_t count,
                                                double* out) {
  std::int64_t first = 0;
  for (; first + kOutputBlock <= count; first += kOutputBlock) {
    Lanes sum0 = {0.0, 0.0, 0.0, 0.0};
    Lanes sum1 = sum0;
    Lanes sum2 = sum0;
    Lanes sum3 = sum0;
    const double* base = newest + first;
    for (std::int64_t k = 0; k < taps; ++k) {
      const double tap = h[k];
      const Lanes weight = {tap, tap, tap, tap};
      const double* source = base - k;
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
    for (std::int64_t k = 0; k < taps; ++k) {
      sum += h[k] * newest[first - k];
    }
    out[first] = sum;
  }
}

// One output row of the session: for every axis, the taps against the ring
// rows from the head on, in two runs around the ring's end. Four axes share
// one vector of partial sums; leftover axes are summed one by one.
[[gnu::always_inline]] inline void ConvolveRingBody(const double* h, std::int64_t taps,
                                                    const double* ring, std::int64_t slots,
                                                    std::int64_t head, std::int64_t axes,
                                                    double* out) {
  const std::int64_t first_run = taps < slots - head ? taps : slots - head;
  std::int64_t axis = 0;
  for (; axis + kLaneCount <= axes; axis += kLaneCount) {
    Lanes sum = {0.0, 0.0, 0.0, 0.0};
    const double* column = ring + axis;
    for (std::int64_t k = 0; k < first_run; ++k) {
      const double tap = h[k];
      const Lanes weight = {tap, tap, tap, tap};
      sum += weight * LoadLanes(column + (head + k) * axes);
    }
    for (std::int64_t k = first_run; k < taps; ++k) {
      const double tap = h[k];
      const Lanes weight = {tap, tap, tap, tap};
      sum += weight * LoadLanes(column + (k - first_run) * axes);
    }
    StoreLanes(out + axis, sum);
  }
  for (; axis < axes; ++axis) {
    double sum = 0.0;
    const double* column = ring + axis;
    for (std::int64_t k = 0; k < first_run; ++k) {
      sum += h[k] * column[(head + k) * axes];
    }
    for (std::int64_t k = first_run; k < taps; ++k) {
      sum += h[k] * column[(k - first_run) * axes];
    }
    out[axis] = sum;
  }
}

void ConvolveRingBaseline(const double* h, std::int64_t taps, const double* ring,
                          std::int64_t slots, std::int64_t head, std::int64_t axes, double* out) {
  ConvolveRingBody(h, taps, ring, slots, head, axes, out);
}

[[gnu::target("avx2")]] void ConvolveRingAvx2(const double* h, std::int64_t taps,
                                              const double* ring, std::int64_t slots,
                                              std::int64_t head, std::int64_t axes, double* out) {
  ConvolveRingBody(h, taps, ring, slots, head, axes, out);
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

void ConvolveRing(const double* h, std::int64_t taps, const double* ring, std::int64_t slots,
                  std::int64_t head, std::int64_t axes, double* out) {
  if (__builtin_cpu_supports("avx2")) {
    ConvolveRingAvx2(h, taps, ring, slots, head, axes, out);
  } else {
    ConvolveRingBaseline(h, taps, ring, slots, head, axes, out);
  }
}

}  // namespace vantrel::control::runtime::shaper_internal
