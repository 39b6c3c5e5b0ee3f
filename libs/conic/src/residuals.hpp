#pragma once

// Residuals of the homogeneous embedding at an iterate,
//   rx = P x + A'z + q tau,   rz = A x + s - b tau,
//   rtau = q'x + b'z + kappa + x'P x / tau,
// and the products and inner products they are made of, which the progress
// measures reuse.

#include <cstdint>
#include <vector>

#include "cones/composite.hpp"
#include "csc.hpp"
#include "variables.hpp"

namespace vantrel::conisol {

struct Residuals {
  std::vector<double> rx;
  std::vector<double> rz;
  double rtau = 0.0;
  std::vector<double> px;
  std::vector<double> atz;
  std::vector<double> ax;
  double xpx = 0.0;
  double qx = 0.0;
  double bz = 0.0;
  // The sizes of the terms of q'x and b'z, taken only where the product is
  // negative (a certificate's strength is judged against them).
  double qx_terms = 0.0;
  double bz_terms = 0.0;
  double sz = 0.0;
  // sum |x_j rx_j| and z'rz: how far the residuals may move the objective;
  // max |x_j rx_j|, the largest of the first sum's terms;
  // sum |z_i rz_i| and sum |z_i| (|b_i tau| + |ax_i| + |s_i|): the primal
  // residual and the terms it balances, each row weighted by its dual
  // (Measure).
  double x_rx_terms = 0.0;
  double x_rx_largest = 0.0;
  double zrz = 0.0;
  double z_rz_terms = 0.0;
  double z_row_terms = 0.0;

  void Resize(std::int64_t n, std::int64_t m);
  void Compute(const Csc& p, const std::vector<double>& q, const Csc& a, const std::vector<double>& b,
               const CompositeCone& cones, const Variables& v);
};

}  // namespace vantrel::conisol
