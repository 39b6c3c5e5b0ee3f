// The interior-point iteration: a homogeneous self-dual embedding of
//
//   P x + A'z + q tau = 0,   A x + s - b tau = 0,
//   kappa + q'x + b'z + x'P x / tau = 0,   s, z in K x K*,  tau, kappa >= 0,
//
// solved by Mehrotra predictor-corrector steps. A solution has tau > 0 and
// gives (x, s, z) / tau; tau -> 0 with kappa > 0 yields a certificate of
// primal infeasibility (b'z < 0, A'z = 0) or dual infeasibility (q'x < 0,
// P x = 0, A x + s = 0).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "dense.hpp"
#include "solver.hpp"

namespace vantrel::conisol {

namespace {

using Clock = std::chrono::steady_clock;

double Dot(const std::vector<double>& u, const std::vector<double>& v) {
  double sum = 0.0;
  for (std::size_t k = 0; k < u.size(); ++k) sum += u[k] * v[k];
  return sum;
}

// Infinity norm of v scaled elementwise: v[k] * factor / w[k] (or * w[k]).
double ScaledInfNorm(const std::vector<double>& v, const std::vector<double>& w, bool divide) {
  double norm = 0.0;
  for (std::size_t k = 0; k < v.size(); ++k) norm = std::max(norm, std::abs(divide ? v[k] / w[k] : v[k] * w[k]));
  return norm;
}

// Progress measures of the current iterate in the original scaling.
struct Measures {
  double pobj = 0.0;
  double dobj = 0.0;
  double gap_abs = 0.0;
  double gap_rel = 0.0;
  double res_primal = 0.0;
  double res_dual = 0.0;
  double ktratio = 0.0;
  // Infeasibility certificates: strength of b'z (resp. -q'x) per unit of the
  // certificate's norm, and the violated equations relative to that value.
  double primal_cert_strength = 0.0;
  double primal_cert_residual = std::numeric_limits<double>::infinity();
  double dual_cert_strength = 0.0;
  double dual_cert_residual = std::numeric_limits<double>::infinity();
};

struct Tolerances {
  double gap_abs;
  double gap_rel;
  double feas;
  double infeas_abs;
  double infeas_rel;
};

Status Judge(const Measures& measures, const Tolerances& tol, bool reduced) {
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

// Attempts per iteration at factorising and solving, each with a hundred
// times the static regularisation of the previous one.
constexpr int kRegularisationAttempts = 4;

struct Direction {
  std::vector<double> x;
  std::vector<double> z;
  std::vector<double> s;
  double tau = 0.0;
  double kappa = 0.0;

  void Resize(std::int64_t n, std::int64_t m) {
    x.assign(n, 0.0);
    z.assign(m, 0.0);
    s.assign(m, 0.0);
  }
};

}  // namespace

void Solver::Run() {
  const Clock::time_point start = Clock::now();
  const std::int64_t n = p_data.cols;
  const std::int64_t m = a_data.rows;
  const std::int64_t size = n + m;

  p.values = p_data.values;
  a.values = a_data.values;
  q = q_data;
  b = b_data;
  Equilibrate(p, q, a, b, settings, scaling);
  kkt.SetMatrices(p, a);
  const std::vector<double>& d = scaling.d;
  const std::vector<double>& e = scaling.e;
  const double c = scaling.c;
  const double q_norm = InfNorm(q_data);
  const double b_norm = InfNorm(b_data);

  std::vector<double> x(n, 0.0), z(m, 0.0), s(m, 0.0), h(m, 0.0);
  std::vector<double> px(n), atz(n), ax(m), rx(n), rz(m), x1(n), z1(m), work(size), temp(n);
  std::vector<double> ds(m), ds_aff(m);
  double tau = 1.0;
  double kappa = 1.0;
  Direction step;
  step.Resize(n, m);
  Direction affine;
  affine.Resize(n, m);

  status = Status::kUnsolved;
  iterations = 0;
  Measures measures;
  bool have_measures = false;

  if (settings.verbose) {
    std::printf("Conisol: variables %lld, constraints %lld, nnz(P) %lld, nnz(A) %lld, nnz(L) %lld\n",
                static_cast<long long>(n), static_cast<long long>(m), static_cast<long long>(p_data.nnz()),
                static_cast<long long>(a_data.nnz()), static_cast<long long>(kkt.factor_nnz()));
  }

  // Starting point. With H = I on the nonnegative rows, two solves with the
  // one factorisation of [P A'; A -H]:
  //   [x; y]  from right-hand side [0; b]:  x and s = -y satisfy A x + s = b;
  //   [x'; z] from right-hand side [-q; 0]: z = A x' satisfies P x' + A'z = -q.
  // Splitting the two keeps the point bounded when P + A'A is singular (an
  // unbounded problem would otherwise start at a huge x), since each
  // right-hand side lies in the range that the singular directions leave.
  // s and z are then lifted into their cones.
  cones.IdentityScaling(h);
  bool ok = kkt.Factorise(h, settings);
  if (ok) {
    std::fill(work.begin(), work.begin() + n, 0.0);
    for (std::int64_t i = 0; i < m; ++i) work[n + i] = b[i];
    ok = kkt.Solve(work, p, a, settings);
    std::copy(work.begin(), work.begin() + n, x.begin());
    for (std::int64_t i = 0; i < m; ++i) s[i] = -work[n + i];
  }
  if (ok) {
    for (std::int64_t j = 0; j < n; ++j) work[j] = -q[j];
    std::fill(work.begin() + n, work.end(), 0.0);
    ok = kkt.Solve(work, p, a, settings);
    std::copy(work.begin() + n, work.end(), z.begin());
  }
  if (!ok) {
    status = Status::kNumericalError;
  } else {
    cones.ShiftSlacksToCone(s);
    cones.ShiftDualsToCone(z);
  }

  const auto& blocks = cones.blocks();
  const double degree = static_cast<double>(cones.degree());
  double last_step = 0.0;
  double mu = 0.0;

  while (status == Status::kUnsolved) {
    // Residuals of the embedding.
    MultiplySymmetricUpper(p, x.data(), px.data(), false);
    MultiplyCscTransposed(a, z.data(), atz.data(), false);
    MultiplyCsc(a, x.data(), ax.data(), false);
    for (std::int64_t j = 0; j < n; ++j) rx[j] = px[j] + atz[j] + q[j] * tau;
    for (std::int64_t i = 0; i < m; ++i) rz[i] = ax[i] + s[i] - b[i] * tau;
    const double xpx = Dot(x, px);
    const double qx = Dot(q, x);
    const double bz = Dot(b, z);
    const double rtau = qx + bz + kappa + xpx / tau;

    // s'z, the scaled norms of P x and A'z: each feeds more than one measure.
    const double sz = cones.Complementarity(s, z);
    const double px_scaled = ScaledInfNorm(px, d, true);
    const double atz_scaled = ScaledInfNorm(atz, d, true);

    // Measures in the original scaling.
    {
      const double tau_inv = 1.0 / tau;
      measures.pobj = (0.5 * xpx * tau_inv * tau_inv + qx * tau_inv) / c;
      measures.dobj = (-0.5 * xpx * tau_inv * tau_inv - bz * tau_inv) / c;
      // The duality gap, taken as the larger of the objective difference and
      // the complementarity s'z. The two agree at a feasible point; away
      // from it, a dual residual r along a large x shifts pobj - dobj by
      // r'x and can cancel s'z, which would stop the iteration with the
      // objective still far from the optimum.
      const double complementarity = sz * tau_inv * tau_inv / c;
      measures.gap_abs = std::max(std::abs(measures.pobj - measures.dobj), complementarity);
      measures.gap_rel = measures.gap_abs / std::max(1.0, std::min(std::abs(measures.pobj), std::abs(measures.dobj)));
      // Residuals relative to the terms they balance (A x, s and b; P x,
      // A'z and q): normalising by the size of x or z instead would let a
      // large multiplier hide a residual that still moves the objective.
      const double ax_norm = ScaledInfNorm(ax, e, true) * tau_inv;
      const double s_norm = ScaledInfNorm(s, e, true) * tau_inv;
      const double px_norm = px_scaled * tau_inv / c;
      const double atz_norm = atz_scaled * tau_inv / c;
      measures.res_primal = ScaledInfNorm(rz, e, true) * tau_inv / std::max(1.0, b_norm + ax_norm + s_norm);
      measures.res_dual = ScaledInfNorm(rx, d, true) * tau_inv / c / std::max(1.0, q_norm + px_norm + atz_norm);
      measures.ktratio = kappa / tau;

      // Certificates in the original scaling, up to a positive factor:
      // z' = E z, x' = D x, s' = s / E.
      const double z_cert_norm = ScaledInfNorm(z, e, false);
      measures.primal_cert_strength = z_cert_norm > 0.0 ? -bz / z_cert_norm : 0.0;
      measures.primal_cert_residual = bz < 0.0 ? atz_scaled / -bz
                                               : std::numeric_limits<double>::infinity();
      const double x_cert_norm = ScaledInfNorm(x, d, false);
      const double qx_cert = qx / c;
      measures.dual_cert_strength = x_cert_norm > 0.0 ? -qx_cert / x_cert_norm : 0.0;
      if (qx_cert < 0.0) {
        double residual = px_scaled / c;
        for (std::int64_t i = 0; i < m; ++i) residual = std::max(residual, std::abs((ax[i] + s[i]) / e[i]));
        measures.dual_cert_residual = residual / -qx_cert;
      } else {
        measures.dual_cert_residual = std::numeric_limits<double>::infinity();
      }
      have_measures = true;
    }
    mu = (sz + tau * kappa) / (degree + 1.0);

    if (settings.verbose) {
      if (iterations == 0) {
        std::printf("iter    pcost          dcost         gap      pres     dres     k/t      mu       step\n");
      }
      std::printf("%4u  %+.6e  %+.6e  %.2e  %.2e  %.2e  %.2e  %.2e  %.2e\n", iterations, measures.pobj,
                  measures.dobj, measures.gap_abs, measures.res_primal, measures.res_dual, measures.ktratio, mu,
                  last_step);
    }

    status = Judge(measures,
                   Tolerances{settings.tol_gap_abs, settings.tol_gap_rel, settings.tol_feas, settings.tol_infeas_abs,
                              settings.tol_infeas_rel},
                   false);
    if (status != Status::kUnsolved) break;
    if (iterations >= settings.max_iter) {
      status = Status::kMaxIterations;
      break;
    }
    if (std::chrono::duration<double>(Clock::now() - start).count() >= settings.time_limit) {
      status = Status::kMaxTime;
      break;
    }

    // Solves for a direction with residual targets (dx, dz, dtau) and
    // complementarity targets (ds on nonnegative rows, dkappa), given the
    // constant solution (x1, z1) and the tau denominator of this iterate.
    double denominator = 0.0;
    auto solve_direction = [&](double residual_weight, const std::vector<double>& ds_target, double dkappa,
                               Direction& out) {
      for (std::int64_t j = 0; j < n; ++j) work[j] = -residual_weight * rx[j];
      for (const ConeBlock& block : blocks) {
        for (std::int64_t i = block.start; i < block.end; ++i) {
          work[n + i] = -residual_weight * rz[i] + (block.nonnegative ? ds_target[i] / z[i] : 0.0);
        }
      }
      if (!kkt.Solve(work, p, a, settings)) return false;
      double numerator = -residual_weight * rtau + dkappa / tau;
      for (std::int64_t j = 0; j < n; ++j) numerator -= temp[j] * work[j];
      for (std::int64_t i = 0; i < m; ++i) numerator -= b[i] * work[n + i];
      out.tau = numerator / denominator;
      for (std::int64_t j = 0; j < n; ++j) out.x[j] = work[j] + out.tau * x1[j];
      for (std::int64_t i = 0; i < m; ++i) out.z[i] = work[n + i] + out.tau * z1[i];
      for (const ConeBlock& block : blocks) {
        for (std::int64_t i = block.start; i < block.end; ++i) {
          out.s[i] = block.nonnegative ? -(ds_target[i] + s[i] * out.z[i]) / z[i] : 0.0;
        }
      }
      out.kappa = -(dkappa + kappa * out.tau) / tau;
      return std::isfinite(out.tau) && std::isfinite(out.kappa) && AllFinite(out.x) && AllFinite(out.z) &&
             AllFinite(out.s);
    };
    auto max_step = [&](const Direction& dir) {
      double alpha = cones.MaxStep(s, dir.s, z, dir.z, 1.0);
      if (dir.tau < 0.0) alpha = std::min(alpha, -tau / dir.tau);
      if (dir.kappa < 0.0) alpha = std::min(alpha, -kappa / dir.kappa);
      return alpha;
    };

    // Factorise the KKT matrix for this iterate, solve the constant system
    // [P A'; A -H] [x1; z1] = [-q; b] that couples every direction to tau,
    // then the predictor and the corrector. Near an infeasibility
    // certificate the system becomes nearly singular and a chain of
    // dynamically regularised pivots can overflow; the attempt is then
    // repeated with a stronger static regularisation, whose error the
    // iterative refinement against the true matrix removes again.
    cones.Scaling(s, z, h);
    for (const ConeBlock& block : blocks) {
      for (std::int64_t i = block.start; i < block.end; ++i) ds_aff[i] = block.nonnegative ? s[i] * z[i] : 0.0;
    }
    bool computed = false;
    double sigma = 0.0;
    double regularisation_scale = 1.0;
    for (int attempt = 0; attempt < kRegularisationAttempts && !computed; ++attempt, regularisation_scale *= 100.0) {
      if (!kkt.Factorise(h, settings, regularisation_scale)) continue;
      for (std::int64_t j = 0; j < n; ++j) work[j] = -q[j];
      for (std::int64_t i = 0; i < m; ++i) work[n + i] = b[i];
      if (!kkt.Solve(work, p, a, settings)) continue;
      std::copy(work.begin(), work.begin() + n, x1.begin());
      std::copy(work.begin() + n, work.end(), z1.begin());

      // Denominator of the tau step, (q + 2 P xi)'x1 + b'z1 - xi'P xi - kappa/tau
      // with xi = x / tau. It equals -((x1 - xi)'P(x1 - xi) + z1'H z1 + kappa/tau)
      // for an exact solve, but the direct form stays consistent with x1 as
      // actually computed when the regularisation matters (singular systems
      // of unbounded problems), where the two can differ by orders of magnitude.
      for (std::int64_t j = 0; j < n; ++j) temp[j] = q[j] + 2.0 * px[j] / tau;
      denominator = Dot(temp, x1) + Dot(b, z1) - xpx / (tau * tau) - kappa / tau;

      // Predictor: the affine-scaling direction.
      if (!solve_direction(1.0, ds_aff, tau * kappa, affine)) continue;
      const double alpha_affine = max_step(affine);
      sigma = std::pow(1.0 - alpha_affine, 3);

      // Corrector: centring plus the second-order term of the predictor.
      const double sigma_mu = sigma * mu;
      for (const ConeBlock& block : blocks) {
        for (std::int64_t i = block.start; i < block.end; ++i) {
          ds[i] = block.nonnegative ? s[i] * z[i] - sigma_mu + affine.s[i] * affine.z[i] : 0.0;
        }
      }
      const double dkappa = tau * kappa - sigma_mu + affine.tau * affine.kappa;
      if (!solve_direction(1.0 - sigma, ds, dkappa, step)) continue;
      computed = true;
    }
    if (!computed) {
      status = Status::kNumericalError;
      break;
    }
    const double alpha = std::min(1.0, settings.max_step_fraction * max_step(step));
    last_step = alpha;
    if (alpha < settings.min_terminate_step_length) {
      status = Status::kInsufficientProgress;
      break;
    }
    for (std::int64_t j = 0; j < n; ++j) x[j] += alpha * step.x[j];
    for (std::int64_t i = 0; i < m; ++i) {
      z[i] += alpha * step.z[i];
      s[i] += alpha * step.s[i];
    }
    tau += alpha * step.tau;
    kappa += alpha * step.kappa;
    ++iterations;
  }

  // An iteration that stopped early may still meet the reduced tolerances.
  if (have_measures && (status == Status::kMaxIterations || status == Status::kMaxTime ||
                        status == Status::kNumericalError || status == Status::kInsufficientProgress)) {
    const Status reduced =
        Judge(measures,
              Tolerances{settings.reduced_tol_gap_abs, settings.reduced_tol_gap_rel, settings.reduced_tol_feas,
                         settings.reduced_tol_infeas_abs, settings.reduced_tol_infeas_rel},
              true);
    if (reduced != Status::kUnsolved) status = reduced;
  }

  // Solution in the original scaling.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  x_out.assign(n, nan);
  z_out.assign(m, nan);
  s_out.assign(m, nan);
  objective_value = nan;
  primal_residual = have_measures ? measures.res_primal : nan;
  dual_residual = have_measures ? measures.res_dual : nan;
  if (status == Status::kPrimalInfeasible || status == Status::kAlmostPrimalInfeasible) {
    // Farkas certificate scaled to b'z = -1.
    const double bz = Dot(b, z);
    for (std::int64_t i = 0; i < m; ++i) z_out[i] = e[i] * z[i] / -bz;
    objective_value = std::numeric_limits<double>::infinity();
  } else if (status == Status::kDualInfeasible || status == Status::kAlmostDualInfeasible) {
    // Unbounded direction scaled to q'x = -1.
    const double qx = Dot(q, x) / c;
    for (std::int64_t j = 0; j < n; ++j) x_out[j] = d[j] * x[j] / -qx;
    for (std::int64_t i = 0; i < m; ++i) s_out[i] = s[i] / e[i] / -qx;
    objective_value = -std::numeric_limits<double>::infinity();
  } else if (have_measures) {
    for (std::int64_t j = 0; j < n; ++j) x_out[j] = d[j] * x[j] / tau;
    for (std::int64_t i = 0; i < m; ++i) {
      z_out[i] = e[i] * z[i] / (c * tau);
      s_out[i] = s[i] / (e[i] * tau);
    }
    // The objective of the reported x, evaluated on the original data.
    MultiplySymmetricUpper(p_data, x_out.data(), temp.data(), false);
    objective_value = 0.5 * Dot(x_out, temp) + Dot(q_data, x_out);
  }
  solve_time_s = std::chrono::duration<double>(Clock::now() - start).count();
  if (settings.verbose) {
    std::printf("Conisol: status %s after %u iterations, objective %+.10e, %.3e s\n", StatusName(status),
                iterations, objective_value, solve_time_s);
  }
}

}  // namespace vantrel::conisol
