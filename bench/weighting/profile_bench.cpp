// WeightingService::Profile over 100,000 samples: a whole-length ramp (one
// smootherstep per sample) and a hold, against a bare loop of the same
// smootherstep blend as the peer.
//
// Run: build/bin/bench_weighting_profile

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "vantrel/control/runtime/weighting_service.hpp"
#include "vantrel/util/smootherstep.hpp"

namespace {

using vantrel::control::runtime::WeightingService;
constexpr std::uint64_t kSamples = 100000;
constexpr double kSampleTimeS = 0.001;

// Runs the call 50 times and keeps the fastest wall time, divided by kSamples; for example, a best
// run of 2,000,000 ns gives 20 ns/sample.
template <typename Call>
double BestNsPerSample(Call call) {
  // Starts far above any real duration, so the first run always replaces it.
  double best = 1e300;
  for (int r = 0; r < 50; ++r) {
    const auto start = std::chrono::steady_clock::now();
    call();
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count());
  }
  return best / static_cast<double>(kSamples);
}

}  // namespace

int main() {
  double sink = 0.0;
  const double ramp = BestNsPerSample([&] {
    // The service is built inside the timed call, so its construction counts toward the per-sample
    // figure.
    WeightingService service(kSampleTimeS, 0.0);
    // A ramp as long as the request: every sample is an easing step.
    const std::vector<double> weights =
        service.Profile(kSamples, 1.0, kSamples * kSampleTimeS, 8.0, 0.25);
    // Reads one middle weight into sink so the computed vector is used.
    sink += weights[kSamples / 2];
  });
  const double hold = BestNsPerSample([&] {
    WeightingService service(kSampleTimeS, 0.5);
    const std::vector<double> weights = service.Profile(kSamples, 0.5, std::nullopt, 8.0, 0.25);
    sink += weights[kSamples / 2];
  });
  const double bare = BestNsPerSample([&] {
    std::vector<double> weights(kSamples);
    for (std::uint64_t i = 0; i < kSamples; ++i) {
      // Dividing by kSamples - 1 makes u run from 0 at i = 0 to exactly 1 at i = 99999.
      const double u = vantrel::util::Smootherstep(static_cast<double>(i) / (kSamples - 1));
      // Blends from 0.0 to 1.0, which is just u, matching the service ramp's endpoints.
      weights[i] = std::fma(1.0 - u, 0.0, u * 1.0);
    }
    sink += weights[kSamples / 2];
  });
  std::printf("WeightingService.Profile ramp, 100000 samples: %.2f ns/sample; ratio to bare smootherstep loop %.2fx; target 20 ns/sample\n",
              ramp, ramp / bare);
  std::printf("WeightingService.Profile hold, 100000 samples: %.2f ns/sample; ratio to bare smootherstep loop %.2fx\n",
              hold, hold / bare);
  std::printf("bare smootherstep blend loop, 100000 samples: %.2f ns/sample; ratio 1.00x\n", bare);
  // Makes the exit status depend on sink, so the timed work cannot be discarded.
  return sink == 12345.0 ? 1 : 0;
}
