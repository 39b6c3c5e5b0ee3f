#pragma once

#include <cmath>
#include <initializer_list>
#include <numbers>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "vantrel/control/runtime/zvd_impulse.hpp"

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

}  // namespace vantrel::control::runtime::test
