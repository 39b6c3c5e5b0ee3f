#include "info.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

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

namespace {

// How many times the gap's tolerances a single term x_j rd_j of the gap may
// reach in a solution at full accuracy (Judge). The gap sums those terms
// with their signs: a variable written in units far smaller than the rest
// (1e-3 against 1e3) takes values as much larger, and a dual residual that
// is rounding beside the data's largest entries makes its term alone move
// the objective by 1e-6 to 1e-3 of its size while other terms cancel it in
// the sum. The collection's problems with each variable in units of its
// own stopped so with objectives 1e-6 to 1e-2 off the optimum. The largest
// term, not the sum of them all (the reach, Measure): that sum of n terms,
// each at the residuals' tolerance, grows with n, and held programs of 1e5
// variables and more from a solution at full accuracy that they reach,
// where their largest terms lie below the gap's tolerance. A term can
// move the objective by more than itself (x_j far from the optimum's
// value), hence a bound near the tolerance; the terms of sound solutions
// of the test and benchmark programs reach 1e-8 of the objective.
constexpr double kGapTermFactor = 10.0;

// Whether the largest term of the gap lies within kGapTermFactor times the
// gap's tolerances (of the objective's unit, for an objective below it).
bool LargestTermWithin(const Measures& measures, const Tolerances& tol) {
  return measures.largest_term_abs < kGapTermFactor * tol.gap_abs * measures.objective_unit ||
         measures.largest_term_rel < kGapTermFactor * tol.gap_rel;
}

// How far the largest term of the gap is from LargestTermWithin, as a ratio
// to its nearer tolerance; at least 1.
double LargestTermShortfall(const Measures& measures, const Tolerances& tol) {
  return std::max(1.0, std::min(measures.largest_term_abs / (kGapTermFactor * tol.gap_abs * measures.objective_unit),
                                measures.largest_term_rel / (kGapTermFactor * tol.gap_rel)));
}

// residual / terms, what is left of a product against the size of the
// terms it sums; 0 when nothing is left, infinite when something is left of
// no terms.
double Relative(double residual, double terms) {
  if (residual == 0.0) return 0.0;
  return terms > 0.0 ? residual / terms : std::numeric_limits<double>::infinity();
}

}  // namespace

// The floors of the residuals' normalisations and the gap's absolute
// tolerance stand for absolute tolerances on data of unit size. On data
// below it they would accept anything: with rows of 1e-5, a point that
// violates them by a thousandth of their size would pass for feasible;
// min -1e-12 x subject to -1e-12 x <= 0, which is unbounded, would pass for
// solved at x = 0, its dual residual 2e-12 negligible against 1 though twice
// the data. The objective's data (P and q) and the constraints' (A) each
// take their own unit (UnitOf) in place of 1, the unit the equilibration
// brings them up by (EquilibrateMatrices): such a problem is solved and
// judged as its copy of unit size would be.
DataNorms DataNormsOf(const Csc& p, const std::vector<double>& q, const Csc& a, const std::vector<double>& b,
                      const Settings& settings) {
  DataNorms norms;
  norms.q = InfNorm(q);
  norms.b = InfNorm(b);
  norms.a = InfNorm(a.values);
  norms.objective_unit = UnitOf(std::max(InfNorm(p.values), norms.q), settings);
  norms.constraint_unit = UnitOf(norms.a, settings);
  return norms;
}

Measures Measure(const Residuals& r, const Variables& v, const CompositeCone& cones, const Equilibration& scaling,
                 const DataNorms& norms, const CertificateTerms& terms) {
  const double q_norm = norms.q;
  const double b_norm = norms.b;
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
  measures.objective_unit = norms.objective_unit;
  const double objective_size =
      std::max(norms.objective_unit, std::min(std::abs(measures.pobj), std::abs(measures.dobj)));
  measures.gap_rel = measures.gap_abs / objective_size;
  // How far the objective may lie from the optimum. With rd and rp the dual
  // and primal residuals at (x, s, z), pobj - dobj = s'z + x'rd - z'rp. The
  // objective of x misses the optimum by about z'rp on the primal side and
  // by rd'(x - x*) on the dual side, which no product at the point shows:
  // x'rd can vanish while x lies far from x*, its terms cancelling. The
  // reach counts s'z, |z'rp| and sum |x_j rd_j| instead. Each term stays the
  // same whatever units the rows and the variables are written in (a row
  // times f divides its z by f, a variable in units d times smaller
  // multiplies its rd by d), where the residuals' norms do not. The reach
  // judges a solution at reduced accuracy (Judge) and one in doubt
  // (Solver::DoubtfulSolution); at full accuracy only its largest dual term
  // is held to the gap's tolerances (kGapTermFactor).
  measures.reach_abs = (r.sz + r.x_rx_terms + std::abs(r.zrz)) * tau_inv * tau_inv / c;
  measures.reach_rel = measures.reach_abs / objective_size;
  measures.largest_term_abs = r.x_rx_largest * tau_inv * tau_inv / c;
  measures.largest_term_rel = measures.largest_term_abs / objective_size;
  measures.weighted_primal_residual = Relative(r.z_rz_terms, r.z_row_terms);
  measures.primal_products_abs = r.z_rz_terms * tau_inv * tau_inv / c;
  measures.primal_products_rel = measures.primal_products_abs / objective_size;
  // Residuals relative to the terms they balance (A x, s and b; P x, A'z and
  // q): normalising by the size of x or z instead would let a large
  // multiplier hide a residual that still moves the objective.
  const double ax_norm = ScaledInfNorm(r.ax, e, true) * tau_inv;
  const double s_norm = ScaledInfNorm(v.s, e, true) * tau_inv;
  const double px_norm = px_scaled * tau_inv / c;
  const double atz_norm = atz_scaled * tau_inv / c;
  measures.res_primal =
      ScaledInfNorm(r.rz, e, true) * tau_inv / std::max(norms.constraint_unit, b_norm + ax_norm + s_norm);
  measures.res_dual =
      ScaledInfNorm(r.rx, d, true) * tau_inv / c / std::max(norms.objective_unit, q_norm + px_norm + atz_norm);
  measures.ktratio = v.kappa / v.tau;
  measures.primal_data_residual =
      ScaledInfNorm(r.rz, e, true) * tau_inv / std::max(norms.constraint_unit, b_norm);
  measures.dual_data_residual = ScaledInfNorm(r.rx, d, true) * tau_inv / c / std::max(norms.objective_unit, q_norm);

  // Certificates in the original scaling, up to a positive factor:
  // z' = E z, x' = D x, s' = s / E. Each is judged on the data as given and
  // relative to the sizes of its own terms, which no scaling of the rows,
  // of the objective or of the whole problem changes, so that a certificate
  // means the same whatever units the problem is posed in. Its strength is
  // b'z' (or -q'x') against the terms it sums. Every equation it must
  // satisfy (A'z' = 0; P x' = 0 and A x' in the cones' negative) is judged
  // against that strength and, once that passes, against the terms of the
  // product itself: a direction along which a tiny P or a tiny row still
  // bounds the problem must not pass for a ray merely because the linear
  // term is large (min 1e-9 x^2 / 2 + x is bounded, though P x is a
  // billionth of q'x along x = -1), nor dual prices that balance a tiny row
  // against a large one pass for a Farkas certificate.
  if (r.bz < 0.0) {
    measures.primal_cert_strength = -r.bz / r.bz_terms;
    measures.primal_cert_residual = atz_scaled / -r.bz;
    if (measures.primal_cert_residual < terms.tolerance) {
      MultiplyCscTransposedMagnitudes(terms.a, v.z.data(), terms.columns.data());
      measures.primal_cert_residual =
          std::max(measures.primal_cert_residual, Relative(atz_scaled, ScaledInfNorm(terms.columns, d, true)));
    }
  }
  const double qx_cert = r.qx / c;
  if (qx_cert < 0.0) {
    // The rows' residual against the strength counts the iterate's slacks;
    // against the terms, only how far A x' lies outside the cones' negative
    // (a ray needs no slack, and rows of zeros hold none).
    double rows = 0.0;
    for (std::size_t i = 0; i < v.s.size(); ++i) rows = std::max(rows, std::abs((r.ax[i] + v.s[i]) / e[i]));
    const double px_cert = px_scaled / c;
    measures.dual_cert_strength = -r.qx / r.qx_terms;
    // The rows are in the constraints' units, P x' and q'x' in the
    // objective's: the rows are taken per unit of A and q'x' per unit of q,
    // both per unit of x', so that the ratio stays the same in other units
    // of either. (The units of the tolerances would not do: they stop at 1,
    // and rows written a million times larger would leave the rounding of
    // A x' a million times larger against the same q'x', so that the ray
    // passed in one unit of the rows and not in another.)
    const double rows_per_objective =
        norms.a > 0.0 ? norms.q / norms.a : norms.objective_unit / norms.constraint_unit;
    measures.dual_cert_residual = std::max(px_cert, rows * rows_per_objective) / -qx_cert;
    if (measures.dual_cert_residual < terms.tolerance) {
      // Both sides of the rows' ratio in units of the constraints' data: on
      // data far below the smallest normal number, A x' in the original
      // scaling would lose its digits (or vanish) before the ratio is taken.
      const double unit = norms.constraint_unit;
      MultiplySymmetricUpperMagnitudes(terms.p, v.x.data(), terms.columns.data());
      MultiplyCscMagnitudes(terms.a, v.x.data(), terms.rows.data());
      double outside = 0.0;
      double rows_terms = 0.0;
      for (const ConeBlock& block : cones.blocks()) {
        const bool zero = block.kind == ConeKind::kZero;
        for (std::int64_t i = block.start; i < block.end; ++i) {
          const double row_scale = e[i] * unit;
          const double ax = r.ax[i] / row_scale;
          outside = std::max(outside, zero ? std::abs(ax) : ax);
          rows_terms = std::max(rows_terms, terms.rows[i] / row_scale);
        }
      }
      measures.dual_cert_residual =
          std::max({measures.dual_cert_residual, Relative(px_scaled, ScaledInfNorm(terms.columns, d, true)),
                    Relative(outside, rows_terms)});
    }
  }
  return measures;
}

bool LostItsData(const Measures& measures) {
  // Half, not all: data lost to the last digit leaves a residual of its
  // own size give or take the rounding, on either side of it.
  constexpr double kLost = 0.5;
  return measures.primal_data_residual >= kLost && measures.dual_data_residual >= kLost;
}

Status Judge(const Measures& measures, const Tolerances& tol, bool reduced) {
  // kappa outgrowing tau means the iterate heads for a certificate rather
  // than a solution, however small its scaled residuals look.
  // A solution at reduced accuracy stands for an objective within the
  // reduced gap of the optimum in any units: its gap counts the reach.
  const double gap_abs = reduced ? std::max(measures.gap_abs, measures.reach_abs) : measures.gap_abs;
  const double gap_rel = reduced ? std::max(measures.gap_rel, measures.reach_rel) : measures.gap_rel;
  // A solution at full accuracy also holds each term of its gap within
  // kGapTermFactor of its tolerances, which a sum that cancels hides; at
  // reduced accuracy the reach counts them all.
  const bool gap_ok = (gap_abs < tol.gap_abs * measures.objective_unit || gap_rel < tol.gap_rel) &&
                      (reduced || LargestTermWithin(measures, tol));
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

bool StallWatch::Halved(const Trend& trend, double first, double second, double third) const {
  return !started_ || first < 0.5 * trend.first || second < 0.5 * trend.second || third < 0.5 * trend.third;
}

void StallWatch::Advance(Trend& trend, double first, double second, double third, bool progress, double ktratio,
                         bool long_step) {
  if (progress) {
    trend.first = first;
    trend.second = second;
    trend.third = third;
    trend.ktratio = ktratio;
  } else {
    trend.ktratio = std::min(trend.ktratio, ktratio);
  }
  trend.idle = progress ? 0 : trend.idle + (long_step ? 1 : 0);
}

void StallWatch::KtratioSpan::Record(double ktratio, bool restart) {
  if (restart) {
    lowest = highest = highest_since_lowest = lowest_since_highest = ktratio;
    return;
  }
  if (ktratio < lowest) {
    lowest = ktratio;
    highest_since_lowest = ktratio;
  } else {
    highest_since_lowest = std::max(highest_since_lowest, ktratio);
  }
  if (ktratio > highest) {
    highest = ktratio;
    lowest_since_highest = ktratio;
  } else {
    lowest_since_highest = std::min(lowest_since_highest, ktratio);
  }
}

bool StallWatch::Record(const Measures& m, const Tolerances& tol, bool long_step) {
  const double inf = std::numeric_limits<double>::infinity();
  const double primal = std::max(1.0, m.res_primal / tol.feas);
  // The gap passes on either of its tolerances, so it is as far from passing
  // as the nearer of the two.
  const double gap =
      std::max(1.0, std::min(m.gap_abs / (tol.gap_abs * m.objective_unit), m.gap_rel / tol.gap_rel));
  // Once the gap passes, its largest term (a dual residual rd_j weighted by
  // x_j, Judge) counts with the dual residual: an iterate that meets every
  // other tolerance is held to bring that term closer, and stalls where it
  // no longer does, where only the gap left would never block it. Before,
  // the term counts for nothing, and the path to the gap is what it was.
  const double dual =
      std::max({1.0, m.res_dual / tol.feas, gap == 1.0 ? LargestTermShortfall(m, tol) : 1.0});
  const auto shortfall = [&](double strength) {
    return strength > 0.0 ? std::max(1.0, tol.infeas_abs / strength) : inf;
  };
  const auto residual = [&](double value) { return std::max(1.0, value / tol.infeas_rel); };
  const double primal_shortfall = shortfall(m.primal_cert_strength);
  const double primal_residual = residual(m.primal_cert_residual);
  const double dual_shortfall = shortfall(m.dual_cert_strength);
  const double dual_residual = residual(m.dual_cert_residual);
  const bool solution_halved = Halved(solution_, primal, dual, gap);
  const bool primal_halved = Halved(primal_certificate_, primal_shortfall, primal_residual, 1.0);
  const bool dual_halved = Halved(dual_certificate_, dual_shortfall, dual_residual, 1.0);

  const bool turning_back =
      m.ktratio > 1.0 && m.ktratio < 0.5 * last_ktratio_ && m.ktratio < span_.lowest_since_highest;
  const bool solution = solution_halved || turning_back;
  Advance(solution_, primal, dual, gap, solution, m.ktratio, long_step);
  if (primal == 1.0 && dual == 1.0) solution_.idle = 0;

  const auto growing = [&](const Trend& trend) {
    return m.ktratio * tol.feas < 1.0 && m.ktratio > 2.0 * trend.ktratio && m.ktratio > span_.highest_since_lowest;
  };
  Advance(primal_certificate_, primal_shortfall, primal_residual, 1.0, primal_halved || growing(primal_certificate_),
          m.ktratio, long_step);
  Advance(dual_certificate_, dual_shortfall, dual_residual, 1.0, dual_halved || growing(dual_certificate_), m.ktratio,
          long_step);
  span_.Record(m.ktratio, solution_halved || primal_halved || dual_halved);
  started_ = true;
  last_ktratio_ = m.ktratio;
  return solution;
}

bool StallWatch::Stalled(std::uint32_t long_steps) const {
  return solution_.idle >= long_steps && primal_certificate_.idle >= long_steps &&
         dual_certificate_.idle >= long_steps;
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
