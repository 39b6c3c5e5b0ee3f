#pragma once

#include <cstdint>
#include <string>

#include <Eigen/Core>

namespace vantrel::control::runtime {

// Modal parameters travel as (m, 2) row-major matrices: one row per mode,
// [natural frequency in rad/s, damping ratio].
using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The sampled impulse response of a ZVD input shaper. impulse[k] weights the
// input sample taken k sample periods ago (impulse[0] the newest), and
// delay_samples is always impulse.size() - 1: the shapers size their input
// histories from it, so a record built by hand must keep that relation.
struct ZvdImpulse {
  Eigen::VectorXd impulse;
  std::int64_t delay_samples = 0;
};

// Longest delay, in samples, of a ZVD impulse the shapers build (4.4 min at
// 1 kHz), and so the largest fixed history capacity worth having. A vibration
// mode lasts far less; a longer impulse comes from a mistyped frequency
// (1e-6 rad/s at 4 ms: 1.6 billion samples, 12 GB and 25 s to build) and is
// refused with a length error before it is allocated.
inline constexpr std::int64_t kMaxZvdDelaySamples = std::int64_t{1} << 18;

// Most modes (rows) one impulse combines. Each mode convolves the impulse
// built so far with its own taps, so the work grows with the modes times the
// length: 256 modes (two for each of 128 axes) build the longest impulse in a
// third of a second, where 262144 modes of one sample each would take
// minutes.
inline constexpr std::int64_t kMaxZvdModes = 256;

// The delay, in samples, of the ZVD impulse of the (m, 2) matrix `params` at
// period `sample_time_s`: the modes' damped periods, each rounded up to a
// whole sample as its last tap is placed, added up (infinite once that
// overflows). Rows the impulse computation refuses (a natural frequency that
// is not finite and positive, a damping ratio outside (0, 1)) count nothing,
// so a caller may check the length before the rows and leave naming a bad row
// to the computation.
double ZvdDelaySamples(const Eigen::Ref<const RowMajorMatrix>& params, double sample_time_s);

// Empty while the ZVD impulse of `params` lasts at most kMaxZvdDelaySamples;
// otherwise the text that refuses it, naming `owner`'s modes ("params_array",
// "axis 2"), the impulse's length and the mode that lasts longest. The
// shapers and the backend refuse with the same text, each with its own error.
std::string ZvdDelayBeyondBound(const Eigen::Ref<const RowMajorMatrix>& params,
                                double sample_time_s, const std::string& owner);

}  // namespace vantrel::control::runtime
