#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "vantrel/control/runtime/base_shaper.hpp"
#include "vantrel/control/runtime/zvd_impulse.hpp"
#include "vantrel/native/error.hpp"

namespace vantrel::control::runtime::test {

inline RowMajorMatrix Modes(std::initializer_list<std::pair<double, double>> rows) {
  RowMajorMatrix params(static_cast<Eigen::Index>(rows.size()), 2);
  Eigen::Index i = 0;
  for (const auto& [wn, zeta] : rows) {
    params(i, 0) = wn;
    params(i, 1) = zeta;
    ++i;
  }
  return params;
}

constexpr double kPi = std::numbers::pi;

// Textbook ZVD shaper of one mode: amplitudes [1, 2K, K^2] / (1 + K)^2 at
// times 0, half and one damped period, K = exp(-zeta pi / sqrt(1 - zeta^2)).
struct ContinuousZvd {
  double amplitudes[3];
  double times_s[3];
};

inline ContinuousZvd TextbookZvd(double wn, double zeta) {
  const double root = std::sqrt(1.0 - zeta * zeta);
  const double k = std::exp(-zeta * kPi / root);
  const double norm = (1.0 + k) * (1.0 + k);
  const double wd = wn * root;
  return {{1.0 / norm, 2.0 * k / norm, k * k / norm}, {0.0, kPi / wd, 2.0 * kPi / wd}};
}

// Shaped output of a stream that starts as if its first sample had always
// been applied: y[i] = sum_k h[k] x[max(i - k, 0)].
inline std::vector<double> ReferenceShaping(const Eigen::VectorXd& h, const std::vector<double>& x) {
  std::vector<double> y(x.size(), 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    long double sum = 0.0L;
    for (Eigen::Index k = 0; k < h.size(); ++k) {
      const long i_minus_k = static_cast<long>(i) - static_cast<long>(k);
      sum += static_cast<long double>(h[k]) * x[static_cast<std::size_t>(std::max(i_minus_k, 0L))];
    }
    y[i] = static_cast<double>(sum);
  }
  return y;
}

// Equal bit for bit, or both NaN (whose payloads the arithmetic may choose).
inline bool SameDouble(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The single-axis shaper as its rules read, convolving with every tap, zeros
// included, summed from the newest input on in double: the reference for the
// exact results of the shapers, non-finite inputs included.
class DenseReferenceShaper {
 public:
  struct Sample {
    double value;
    double velocity;
    double acceleration;
  };

  DenseReferenceShaper(double ts, std::optional<std::int64_t> capacity)
      : ts_(ts), capacity_(capacity) {
    Reset();
  }

  void Reset() {
    window_.assign(capacity_.has_value() ? static_cast<std::size_t>(*capacity_) + 1 : 1, 0.0);
    impulse_ = Eigen::VectorXd::Ones(1);
    seen_ = false;
  }

  std::optional<double> held_input() const {
    return seen_ ? std::optional<double>(window_[0]) : std::nullopt;
  }

  Sample Shape(double x, const Eigen::VectorXd& impulse) {
    const auto length = static_cast<std::size_t>(impulse.size());
    if (capacity_.has_value()) {
      if (!seen_) {
        std::fill(window_.begin(), window_.end(), x);
      }
    } else if (length != window_.size()) {
      // Growth repeats the oldest input still known; shrinking forgets.
      const double oldest = window_[std::min(window_.size(), length) - 1];
      window_.resize(length, oldest);
    }
    impulse_ = impulse;
    if (seen_) {
      window_.insert(window_.begin(), x);
      window_.pop_back();
    } else {
      std::fill(window_.begin(), window_.end(), x);
    }
    double y = 0.0;
    for (std::size_t k = 0; k < length; ++k) {
      y += impulse_[static_cast<Eigen::Index>(k)] * window_[k];
    }
    if (!seen_) {
      seen_ = true;
      shaped_[0] = shaped_[1] = shaped_[2] = y;
      return {y, 0.0, 0.0};
    }
    shaped_[2] = shaped_[1];
    shaped_[1] = shaped_[0];
    shaped_[0] = y;
    const double velocity = (shaped_[0] - shaped_[1]) / ts_;
    return {y, velocity, (velocity - (shaped_[0] - shaped_[2]) / (2.0 * ts_)) / ts_};
  }

  // The tail: the held input again with the current impulse.
  std::vector<Sample> Finalize(std::int64_t count) {
    std::vector<Sample> tail;
    if (seen_ && impulse_.size() > 1) {
      for (std::int64_t i = 0; i < count; ++i) {
        tail.push_back(Shape(window_[0], impulse_));
      }
    }
    return tail;
  }

 private:
  double ts_;
  std::optional<std::int64_t> capacity_;
  std::vector<double> window_;
  Eigen::VectorXd impulse_;
  bool seen_ = false;
  double shaped_[3] = {0.0, 0.0, 0.0};
};

// Sample period of the shaper tests and parameter sets whose ZVD delays at
// that period are 21, 10, 32 and 4 samples.
constexpr double kTs = 0.01;
inline const RowMajorMatrix kDelay21 = Modes({{10.0 * kPi, 0.05}});
inline const RowMajorMatrix kDelay10 = Modes({{21.0 * kPi, 0.05}});
inline const RowMajorMatrix kDelay32 = Modes({{10.0 * kPi, 0.05}, {20.0 * kPi, 0.1}});
inline const RowMajorMatrix kDelay4 = Modes({{60.0 * kPi, 0.2}});

// The parameter sets the random schedules pick from; a shaper whose history
// capacity is fixed (below 32 samples in these tests) is spared kDelay32.
inline std::vector<RowMajorMatrix> ScheduleChoices(const std::optional<std::int64_t>& capacity) {
  return capacity.has_value() ? std::vector<RowMajorMatrix>{kDelay21, kDelay10, kDelay4}
                              : std::vector<RowMajorMatrix>{kDelay21, kDelay10, kDelay32, kDelay4};
}

// The shaper's own impulse of each parameter set, for the dense reference.
inline std::vector<Eigen::VectorXd> ImpulsesOf(const std::vector<RowMajorMatrix>& choices) {
  std::vector<Eigen::VectorXd> impulses;
  for (const RowMajorMatrix& params : choices) {
    impulses.push_back(BaseShaper(kTs, std::nullopt).ComputeZvdShaper(params).impulse);
  }
  return impulses;
}

// The error of the family that `function` throws; a test failure if none.
template <typename Function>
native::Error CatchError(Function&& function) {
  try {
    function();
  } catch (const native::Error& error) {
    return error;
  }
  ADD_FAILURE() << "no error of the family";
  return native::Error(-1, "", std::nullopt, std::nullopt);
}

}  // namespace vantrel::control::runtime::test
