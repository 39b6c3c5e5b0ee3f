/*
 * Computes the residuals of the homogeneous embedding at an iterate, with the matrix products and
 * sums they are built from. Resize must run first with the iterate's sizes, because Compute writes
 * the products straight into px, atz and ax and indexes q, b, s and z by the sizes of rx and rz.
 */
#include "residuals.hpp"

#include <algorithm>
#include <cmath>

#include "dense.hpp"

namespace vantrel::conisol {

void Residuals::Resize(std::int64_t n, std::int64_t m) {
  rx.assign(n, 0.0);
  rz.assign(m, 0.0);
  px.assign(n, 0.0);
  atz.assign(n, 0.0);
  ax.assign(m, 0.0);
}

void Residuals::Compute(const Csc& p, const std::vector<double>& q, const Csc& a, const std::vector<double>& b,
                        const CompositeCone& cones, const Variables& v) {
  MultiplySymmetricUpper(p, v.x.data(), px.data(), false);
  MultiplyCscTransposed(a, v.z.data(), atz.data(), false);
  MultiplyCsc(a, v.x.data(), ax.data(), false);
  // The sums are reset on every call, so one Residuals object can be recomputed at each iterate
  // without calling Resize again.
  x_rx_terms = 0.0;
  x_rx_largest = 0.0;
  zrz = 0.0;
  z_rz_terms = 0.0;
  z_row_terms = 0.0;
  for (std::size_t j = 0; j < rx.size(); ++j) {
    rx[j] = px[j] + atz[j] + q[j] * v.tau;
    const double term = std::abs(v.x[j] * rx[j]);
    x_rx_terms += term;
    x_rx_largest = std::max(x_rx_largest, term);
  }
  for (std::size_t i = 0; i < rz.size(); ++i) {
    rz[i] = ax[i] + v.s[i] - b[i] * v.tau;
    zrz += v.z[i] * rz[i];
    z_rz_terms += std::abs(v.z[i] * rz[i]);
    z_row_terms += std::abs(v.z[i]) * (std::abs(b[i] * v.tau) + std::abs(ax[i]) + std::abs(v.s[i]));
  }
  xpx = Dot(v.x, px);
  qx = Dot(q, v.x);
  bz = Dot(b, v.z);
  // The sizes of the terms are taken only when the product is negative, where a certificate is
  // judged; otherwise they are 0.
  qx_terms = qx < 0.0 ? DotTerms(q, v.x) : 0.0;
  bz_terms = bz < 0.0 ? DotTerms(b, v.z) : 0.0;
  rtau = qx + bz + v.kappa + xpx / v.tau;
  sz = cones.Complementarity(v.s, v.z);
}

}  // namespace vantrel::conisol
