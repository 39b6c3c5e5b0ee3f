#include "info.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "dense.hpp"

namespace vantrel::conisol {

Tolerances FullTolerances(const Settings& settings) {
  return Tolerances{settings.tol_gap_abs, settings.tol_gap_rel, settings.tol_feas, settings.tol_infeas_abs,
                    settings.tol_infeas_rel};
}

Tolerances ReducedTolerances(const Settings& settings) {
  return Tolerances{settings.reduced_tol_gap_abs, settings.reduced_tol_gap_rel, settings.reduced_tol_feas,
                    settings.reduced_tol_infeas_abs, settings.reduced_tol_infeas_rel};
}

Measures Measure(const Residuals& r, const Variables& v, const Equilibration& scaling, double q_norm,
                 double b_norm) {
  const std::vector<double>& d = scaling.d;
  const std::vector<double>& e = scaling.e;
  const double c = scaling.c;
  const double tau_inv = 1.0 / v.tau;
  const double px_scaled = ScaledInfNorm(r.px, d, true);
  const double atz_scaled = ScaledInfNorm(r.atz, d, true);

  Measures measures;
  measures.pobj = (0.5 * r.xpx * tau_inv * tau_inv + r.qx * tau_inv) / c;
  measures.dobj = (-0.5 * r.xpx * tau_inv * tau_inv - r.bz * tau_inv) / c;
  // The duality gap, taken as the larger of the objective difference and the
  // complementarity s'z. The two agree at a feasible point; away from it, a
  // dual residual r along a large x shifts pobj - dobj by r'x and can cancel
  // s'z, which would stop the iteration with the objective still far from
  // the optimum.
  const double complementarity = r.sz * tau_inv * tau_inv / c;
  measures.gap_abs = std::max(std::abs(measures.pobj - measures.dobj), complementarity);
  measures.gap_rel = measures.gap_abs / std::max(1.0, std::min(std::abs(measures.pobj), std::abs(measures.dobj)));
  // Residuals relative to the terms they balance (A x, s and b; P x, A'z and
  // q): normalising by the size of x or z instead would let a large
  // multiplier hide a residual that still moves the objective.
  const double ax_norm = ScaledInfNorm(r.ax, e, true) * tau_inv;
  const double s_norm = ScaledInfNorm(v.s, e, true) * tau_inv;
  const double px_norm = px_scaled * tau_inv / c;
  const double atz_norm = atz_scaled * tau_inv / c;
  measures.res_primal = ScaledInfNorm(r.rz, e, true) * tau_inv / std::max(1.0, b_norm + ax_norm + s_norm);
  measures.res_dual = ScaledInfNorm(r.rx, d, true) * tau_inv / c / std::max(1.0, q_norm + px_norm + atz_norm);
  measures.ktratio = v.kappa / v.tau;

  // Certificates in the original scaling, up to a positive factor:
  // z' = E z, x' = D x, s' = s / E.
  const double z_cert_norm = ScaledInfNorm(v.z, e, false);
  measures.primal_cert_strength = z_cert_norm > 0.0 ? -r.bz / z_cert_norm : 0.0;
  measures.primal_cert_residual = r.bz < 0.0 ? atz_scaled / -r.bz : std::numeric_limits<double>::infinity();
  const double x_cert_norm = ScaledInfNorm(v.x, d, false);
  const double qx_cert = r.qx / c;
  measures.dual_cert_strength = x_cert_norm > 0.0 ? -qx_cert / x_cert_norm : 0.0;
  if (qx_cert < 0.0) {
    double residual = px_scaled / c;
    for (std::size_t i = 0; i < v.s.size(); ++i) residual = std::max(residual, std::abs((r.ax[i] + v.s[i]) / e[i]));
    measures.dual_cert_residual = residual / -qx_cert;
  }
  return measures;
}

Status Judge(const Measures& measures, const Tolerances& tol, bool reduced) {
  // kappa outgrowing tau means the iterate heads for a certificate rather
  // than a solution, however small its scaled residuals look.
  const bool gap_ok = measures.gap_abs < tol.gap_abs || measures.gap_rel < tol.gap_rel;
  if (gap_ok && measures.res_primal < tol.feas && measures.res_dual < tol.feas && measures.ktratio <= 1.0) {
    return reduced ? Status::kAlmostSolved : Status::kSolved;
  }
  if (measures.primal_cert_strength > tol.infeas_abs && measures.primal_cert_residual < tol.infeas_rel) {
    return reduced ? Status::kAlmostPrimalInfeasible : Status::kPrimalInfeasible;
  }
  if (measures.dual_cert_strength > tol.infeas_abs && measures.dual_cert_residual < tol.infeas_rel) {
    return reduced ? Status::kAlmostDualInfeasible : Status::kDualInfeasible;
  }
  return Status::kUnsolved;
}

void PrintHeader(std::int64_t n, std::int64_t m, std::int64_t p_nnz, std::int64_t a_nnz, std::int64_t factor_nnz) {
  std::printf("Conisol: variables %lld, constraints %lld, nnz(P) %lld, nnz(A) %lld, nnz(L) %lld\n",
              static_cast<long long>(n), static_cast<long long>(m), static_cast<long long>(p_nnz),
              static_cast<long long>(a_nnz), static_cast<long long>(factor_nnz));
  std::printf("iter    pcost          dcost         gap      pres     dres     k/t      mu       step\n");
}

void PrintIteration(std::uint32_t iteration, const Measures& measures, double mu, double step) {
  std::printf("%4u  %+.6e  %+.6e  %.2e  %.2e  %.2e  %.2e  %.2e  %.2e\n", iteration, measures.pobj, measures.dobj,
              measures.gap_abs, measures.res_primal, measures.res_dual, measures.ktratio, mu, step);
}

void PrintSummary(Status status, std::uint32_t iterations, double objective, double seconds) {
  std::printf("Conisol: status %s after %u iterations, objective %+.10e, %.3e s\n", StatusName(status), iterations,
              objective, seconds);
}

}  // namespace vantrel::conisol
