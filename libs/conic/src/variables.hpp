#pragma once

// The variables of the homogeneous embedding, (x, z, s, tau, kappa), used
// both for iterates and for step directions.

#include <cstdint>
#include <vector>

namespace vantrel::conisol {

struct Variables {
  std::vector<double> x;
  std::vector<double> z;
  std::vector<double> s;
  double tau = 1.0;
  double kappa = 1.0;

  void Resize(std::int64_t n, std::int64_t m) {
    x.assign(n, 0.0);
    z.assign(m, 0.0);
    s.assign(m, 0.0);
  }

  // this += alpha * step.
  void Add(double alpha, const Variables& step) {
    for (std::size_t j = 0; j < x.size(); ++j) x[j] += alpha * step.x[j];
    for (std::size_t i = 0; i < z.size(); ++i) {
      z[i] += alpha * step.z[i];
      s[i] += alpha * step.s[i];
    }
    tau += alpha * step.tau;
    kappa += alpha * step.kappa;
  }
};

}  // namespace vantrel::conisol
