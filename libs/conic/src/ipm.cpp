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

// The static regularisation follows RegularisationSchedule. A long step
// (kLongStep or more) that left the residuals where they were, with the
// refinement against the true matrix short of its tolerance by more than
// kRefinementShortfall, lowers it for the next iteration (Served); a step
// shorter than kShortStep from a lowered regularisation is recomputed with a
// stronger one. The first run leaves its starting regularisation where the
// factorisation cannot do with it: regularising more than
// kDynamicPivotFraction of its pivots dynamically or leaving the first solve
// above kUnstableShortfall times its refinement tolerance.
constexpr double kRefinementShortfall = 1e3;
constexpr double kShortStep = 1e-2;
constexpr double kLongStep = 0.5;
constexpr double kDynamicPivotFraction = 0.01;
constexpr double kUnstableShortfall = 1e8;

// The centrality safeguard: after a step, no complementarity pair may fall
// below this fraction of the mean; the step is shortened by the factor up to
// the given number of times to keep it so.
constexpr double kCentralityFloor = 1e-2;
constexpr int kCentralityBacktracks = 20;
constexpr double kCentralityBacktrackFactor = 0.8;

// The iteration stops as stalled once this many long steps have brought no
// outcome closer (StallWatch). A Mehrotra step of kLongStep or
// more that solves its linearised equations shrinks the residuals it
// targets at least twofold, so that a few such steps without any halving
// mean the directions no longer do what they are meant to: on problems that
// are infeasible or feasible by a margin within the rounding of their data,
// where the iterate then only shrinks towards zero, the rest of the budget
// (400 iterations on the switch programs of the residual search) would buy
// nothing.
constexpr std::uint32_t kStalledLongSteps = 5;

// Bound of the split of the static regularisation between the two blocks
// (Balance).
constexpr double kBalanceLimit = 1e4;

// Each solve of a step is refined until its residual is below this fraction
// of the smaller of the iterate's two residuals (or the settings' refinement
// tolerance, when that is looser): the linearised residuals then fall as the
// step intends, and further refinement would buy nothing.
constexpr double kRefinementFraction = 1e-3;

// A residual that already meets the feasibility tolerance does not bound
// the refinement: held to the smaller of the two, a step after an exact
// start (whose primal residual is rounding noise) would refine every solve
// down to the settings' tolerance, several solves each on the ill-conditioned
// KKT systems of long integrator chains. The remaining residual bounds it
// instead, at this tighter fraction, so that the error the step leaves in the
// met residual stays far below the tolerance it meets.
constexpr double kOneSidedRefinementFraction = 1e-5;

// The weighted primal residual (Measures::weighted_primal_residual) beyond
// which a solution at full accuracy is in doubt (Solver::DoubtfulSolution),
// unless the reduced feasibility tolerance is looser. The weighting makes it
// larger than the residual judged against the data's largest terms on sound
// solutions too: up to 1e-5 on trajectory programs with weights of 1e12, and
// 1e-7 on the joint tracker's box programs solved to 1e-12, whose reduced
// tolerance of 1e-10 it would not meet. Points whose objective misses the
// optimum by 5e-5 to 70 % (the collection's rows in units of their own,
// trajectory programs of grids of 10 us) reach 2e-4 to 1.
constexpr double kDoubtfulResidual = 1e-4;

// How far, relative to the objective, the residuals of a solution in doubt
// (Solver::DoubtfulSolution) may move its objective (Measures::reach_rel)
// for a claim at reduced accuracy: the distance from the optimum that claim
// stands for. (The reach does not put a solution at full accuracy in doubt:
// on programs of 1e5 variables and more its sum of n terms, each at the
// residuals' tolerance, lies above 1e-6 of the objective at points that
// meet every row to 1e-13.)
constexpr double kReducedReach = 1e-4;

// Whether the residuals may move the objective by more than fraction of its
// size (of its unit, for an objective below it).
bool ReachBeyond(const Measures& measures, double fraction) {
  return !(measures.reach_abs < fraction * measures.objective_unit || measures.reach_rel < fraction);
}

// A solution or an infeasibility certificate that meets the full
// tolerances.
bool FinalAtFullAccuracy(Status status) {
  return status == Status::kSolved || status == Status::kPrimalInfeasible || status == Status::kDualInfeasible;
}

// A solution or a certificate, at full or at reduced accuracy.
bool ClaimsAnOutcome(Status status) {
  return FinalAtFullAccuracy(status) || status == Status::kAlmostSolved ||
         status == Status::kAlmostPrimalInfeasible || status == Status::kAlmostDualInfeasible;
}

// Whether kappa / tau has passed the inverse of the feasibility tolerance:
// the terms of tau in the residuals then lie below every tolerance, and the
// iterate stands for a ray (a certificate, met or not), no longer for a
// point. The stall watch stops counting kappa / tau's growth there for the
// same reason.
bool TurnedIntoARay(const Measures& measures, const Settings& settings) {
  return !(measures.ktratio * settings.tol_feas < 1.0);
}

// a + b, held at the largest count rather than wrapping around.
std::uint32_t SaturatingSum(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

bool StoppedEarly(Status status) {
  return status == Status::kMaxIterations || status == Status::kMaxTime || status == Status::kNumericalError ||
         status == Status::kInsufficientProgress;
}

}  // namespace

void Solver::Allocate() {
  const std::int64_t n = p_data.cols;
  const std::int64_t m = a_data.rows;
  current_.Resize(n, m);
  affine_.Resize(n, m);
  step_.Resize(n, m);
  alternative_start_.Resize(n, m);
  closest_.Resize(n, m);
  residuals_.Resize(n, m);
  h_.assign(m, 0.0);
  ds_.assign(m, 0.0);
  ds_affine_.assign(m, 0.0);
  x1_.assign(n, 0.0);
  z1_.assign(m, 0.0);
  work_.assign(n + m, 0.0);
  temp_.assign(n, 0.0);
  temp_s_.assign(m, 0.0);
  temp_z_.assign(m, 0.0);
  terms_columns_.assign(n, 0.0);
  terms_rows_.assign(m, 0.0);
}

void Solver::LoadScaledData(bool balance_units) {
  // The scaling of P and A depends on them and on the objective's unit
  // alone: while none of them changes (an update of q that leaves the
  // largest entry of P and q as it was), the previous solve's scaled
  // matrices serve again, and only q, b and the cost scaling are worked out
  // anew.
  const DataNorms norms = DataNormsOf(p_data, q_data, a_data, b_data, settings);
  if (!matrices_scaled_ || norms.objective_unit != scaling.objective_unit ||
      balance_units != scaling.units_balanced) {
    p.values = p_data.values;
    a.values = a_data.values;
    EquilibrateMatrices(p, a, norms.objective_unit, norms.constraint_unit, balance_units, settings, scaling);
    p_scaled_values_ = p.values;
    matrices_scaled_ = true;
  } else {
    p.values = p_scaled_values_;
  }
  q = q_data;
  b = b_data;
  ScaleVectorsAndCost(p, q, b, settings, scaling);
  kkt.SetMatrices(p, a);
  p_diag_max_ = 0.0;
  for (std::int64_t j = 0; j < p.cols; ++j) {
    for (std::int64_t k = p.col_ptr[j]; k < p.col_ptr[j + 1]; ++k) {
      if (p.row_idx[k] == j) p_diag_max_ = std::max(p_diag_max_, std::abs(p.values[k]));
    }
  }
}

// The factor by which the static regularisation of the variables' block
// exceeds, and that of the constraints' block falls short of, the settings'
// value. The factorisation's accuracy depends on the product of the two,
// while the error the refinement must remove from a direction grows with
// each one times the size of the variables it multiplies. Where the duals
// are far larger than the primal values (a tight bound that the objective
// presses on, whose price the duals measure, on a problem whose objective
// is nearly flat), an even split leaves on the constraints' block an error
// that the refinement cannot remove, and the primal residual stalls;
// shifting the regularisation towards the variables' block in proportion to
// the two sizes keeps the product and moves the error to where it is
// harmless. The opposite shift is not made: a large regularisation on the
// constraints' block slows the refinement on every inequality row whose
// scaling is below it.
double Solver::Balance() const {
  const Variables& v = current_;
  const double z_size = std::max(1.0, InfNorm(v.z) / v.tau);
  const double x_size = std::max(1.0, InfNorm(v.x) / v.tau);
  return std::clamp(z_size / x_size, 1.0, kBalanceLimit);
}

// The static regularisation of the factorised matrix: the settings' constant
// plus their proportional part of the largest diagonal entry, times scale.
double Solver::StaticShift(const std::vector<double>& h, double scale) const {
  if (!settings.static_regularization_enable) return 0.0;
  const double max_diag = std::max(p_diag_max_, InfNorm(h));
  return scale *
         (settings.static_regularization_constant + settings.static_regularization_proportional * max_diag);
}

// With H = I on the nonnegative rows, two solves with the one factorisation
// of [P A'; A -H]:
//   [x; y]  from right-hand side [0; b]:  x and s = -y satisfy A x + s = b;
//   [x'; z] from right-hand side [-q; 0]: z = A x' satisfies P x' + A'z = -q.
// Splitting the two keeps the point bounded when P + A'A is singular (an
// unbounded problem would otherwise start at a huge x), since each
// right-hand side lies in the range that the singular directions leave.
// s and z are then lifted into their cones.
bool Solver::StartingPoint() {
  const std::int64_t n = p_data.cols;
  const std::int64_t m = a_data.rows;
  Variables& v = current_;
  v.tau = 1.0;
  v.kappa = 1.0;
  cones.SetIdentityScaling(h_);
  if (!kkt.Factorise(h_, StaticShift(h_, 1.0), StaticShift(h_, 1.0), settings)) return false;
  std::fill(work_.begin(), work_.begin() + n, 0.0);
  std::copy(b.begin(), b.end(), work_.begin() + n);
  if (!kkt.Solve(work_, settings)) return false;
  std::copy(work_.begin(), work_.begin() + n, v.x.begin());
  for (std::int64_t i = 0; i < m; ++i) v.s[i] = -work_[n + i];
  // Kept for the combined point below.
  Variables& combined = affine_;
  for (std::int64_t i = 0; i < m; ++i) combined.z[i] = work_[n + i];
  for (std::int64_t j = 0; j < n; ++j) work_[j] = -q[j];
  std::fill(work_.begin() + n, work_.end(), 0.0);
  if (!kkt.Solve(work_, settings)) return false;
  std::copy(work_.begin() + n, work_.end(), v.z.begin());
  for (std::int64_t j = 0; j < n; ++j) combined.x[j] = v.x[j] + work_[j];
  for (std::int64_t i = 0; i < m; ++i) combined.z[i] += v.z[i];
  cones.ShiftToCone(v.s, v.z);
  // The alternative start of the first step's fallback: the combined
  // solution with s = -z, which satisfies both equality residuals.
  alternative_start_.x = combined.x;
  alternative_start_.z = combined.z;
  for (std::int64_t i = 0; i < m; ++i) alternative_start_.s[i] = -combined.z[i];
  cones.ShiftToCone(alternative_start_.s, alternative_start_.z);
  alternative_start_.tau = 1.0;
  alternative_start_.kappa = 1.0;
  return true;
}

// Without inequality rows the sum of the two starting solves solves
// [P A'; A 0] [x; z] = [-q; b], the optimality conditions themselves. When it
// meets the tolerances, it is the solution and no iteration is needed; when
// it does not (the system is singular along an unbounded ray), the split
// point stays.
bool Solver::AcceptCombinedStart(const DataNorms& norms, Measures& measures) {
  if (cones.degree() != 0) return false;
  Variables& combined = affine_;
  std::fill(combined.s.begin(), combined.s.end(), 0.0);
  combined.tau = 1.0;
  combined.kappa = 1.0;
  if (!AllFinite(combined.x) || !AllFinite(combined.z)) return false;
  residuals_.Compute(p, q, a, b, cones, combined);
  const Measures candidate = MeasureIterate(combined, norms);
  if (Judge(candidate, FullTolerances(settings), false) != Status::kSolved) return false;
  std::swap(current_, combined);
  measures = candidate;
  return true;
}

// The measures of an iterate whose residuals are in residuals_.
Measures Solver::MeasureIterate(const Variables& v, const DataNorms& norms) {
  return MeasureIterate(residuals_, v, norms);
}

Measures Solver::MeasureIterate(const Residuals& residuals, const Variables& v, const DataNorms& norms) {
  const double tolerance = std::max(settings.tol_infeas_rel, settings.reduced_tol_infeas_rel);
  return Measure(residuals, v, cones, scaling, norms, CertificateTerms{p, a, tolerance, terms_columns_, terms_rows_});
}

// Solves for a direction with residual targets (rx, rz, rtau scaled by
// residual_weight) and complementarity targets (ds_target, dkappa), given
// the constant solution (x1, z1) and the tau denominator of the latest
// factorisation.
bool Solver::SolveDirection(double residual_weight, const std::vector<double>& ds_target, double dkappa,
                            Variables& out) {
  const std::int64_t n = p_data.cols;
  const std::int64_t m = a_data.rows;
  const Variables& v = current_;
  const Residuals& r = residuals_;
  for (std::int64_t j = 0; j < n; ++j) work_[j] = -residual_weight * r.rx[j];
  cones.TargetRhs(ds_target, v.z, work_.data() + n);
  for (std::int64_t i = 0; i < m; ++i) work_[n + i] += -residual_weight * r.rz[i];
  // The residuals are judged on the point divided by tau, so an error of the
  // direction counts 1 / tau times. With tau small (a solution far larger
  // than the data on the scaled problem), the settings' refinement tolerance
  // alone leaves errors that hold the dual residual above the feasibility
  // tolerance, and the steps that follow shrink the whole iterate instead of
  // closing the gap; the cap keeps the error, so judged, a small fraction of
  // the feasibility tolerance.
  const double cap = kRefinementFraction * settings.tol_feas * v.tau;
  if (!kkt.Solve(work_, settings, refine_floor_, cap)) return false;
  double numerator = -residual_weight * r.rtau + dkappa / v.tau;
  for (std::int64_t j = 0; j < n; ++j) numerator -= temp_[j] * work_[j];
  for (std::int64_t i = 0; i < m; ++i) numerator -= b[i] * work_[n + i];
  out.tau = numerator / tau_denominator_;
  for (std::int64_t j = 0; j < n; ++j) out.x[j] = work_[j] + out.tau * x1_[j];
  for (std::int64_t i = 0; i < m; ++i) out.z[i] = work_[n + i] + out.tau * z1_[i];
  cones.SlackStep(ds_target, v.s, v.z, out.z, out.s);
  out.kappa = -(dkappa + v.kappa * out.tau) / v.tau;
  return std::isfinite(out.tau) && std::isfinite(out.kappa) && AllFinite(out.x) && AllFinite(out.z) &&
         AllFinite(out.s);
}

double Solver::MaxStep(const Variables& direction) const {
  const Variables& v = current_;
  double alpha = cones.MaxStep(v.s, direction.s, v.z, direction.z, 1.0);
  if (direction.tau < 0.0) alpha = std::min(alpha, -v.tau / direction.tau);
  if (direction.kappa < 0.0) alpha = std::min(alpha, -v.kappa / direction.kappa);
  return alpha;
}

// Shortens a step that would leave some complementarity pair (s_i z_i or
// tau kappa) far below the mean mu of the new point. Such a pair pins the
// next steps to the cone boundary: from a badly centred start the iteration
// then alternates long and short steps, and mu falls while the gap does not,
// until the iteration limit. The floor is a fraction of mu, never more than
// half the current iterate's own smallest ratio, so that an iterate already
// off centre is not held to a bound that no step reaches.
double Solver::KeepCentred(double alpha) {
  const Variables& v = current_;
  const double degree = static_cast<double>(cones.degree());
  const double mu_now = (cones.Complementarity(v.s, v.z) + v.tau * v.kappa) / (degree + 1.0);
  const double ratio_now = cones.MinComplementarity(v.s, v.z, v.tau * v.kappa) / mu_now;
  const double bound = std::min(kCentralityFloor, 0.5 * ratio_now);
  for (int trial = 0; trial < kCentralityBacktracks; ++trial, alpha *= kCentralityBacktrackFactor) {
    for (std::size_t i = 0; i < v.s.size(); ++i) {
      temp_z_[i] = v.z[i] + alpha * step_.z[i];
      temp_s_[i] = v.s[i] + alpha * step_.s[i];
    }
    const double tau = v.tau + alpha * step_.tau;
    const double kappa = v.kappa + alpha * step_.kappa;
    const double mu = (cones.Complementarity(temp_s_, temp_z_) + tau * kappa) / (degree + 1.0);
    if (cones.MinComplementarity(temp_s_, temp_z_, tau * kappa) >= bound * mu) return alpha;
  }
  return alpha;
}

// Factorises the KKT matrix for this iterate, solves the constant system
// that couples every direction to tau, then the predictor and the
// corrector. Near an infeasibility certificate the system becomes nearly
// singular and a chain of dynamically regularised pivots can overflow; the
// attempt is then repeated with a stronger static regularisation, whose
// error the iterative refinement against the true matrix removes again.
bool Solver::ComputeStep(double mu, bool residuals_stalled, double& step_length) {
  const std::int64_t n = p_data.cols;
  const Variables& v = current_;
  const Residuals& r = residuals_;
  cones.SetScaling(v.s, v.z, h_);
  cones.AffineTarget(v.s, v.z, ds_affine_);
  // A direction only has to be as accurate as the residuals it reduces; a
  // residual that already meets the feasibility tolerance does not count
  // (kOneSidedRefinementFraction).
  const double rx_norm = InfNorm(r.rx);
  const double rz_norm = InfNorm(r.rz);
  if (primal_met_ && !dual_met_) {
    refine_floor_ = kOneSidedRefinementFraction * rx_norm;
  } else if (dual_met_ && !primal_met_) {
    refine_floor_ = kOneSidedRefinementFraction * rz_norm;
  } else {
    refine_floor_ = kRefinementFraction * std::min(rx_norm, rz_norm);
  }
  const double pivots = static_cast<double>(kkt.size());
  for (double scale = schedule_.scale(); RegularisationSchedule::Within(scale);
       scale = RegularisationSchedule::Stronger(scale)) {
    kkt.ResetShortfall();
    const double shift = StaticShift(h_, scale);
    const double balance = Balance();
    if (!kkt.Factorise(h_, shift * balance, shift / balance, settings)) continue;
    if (schedule_.at_start() && static_cast<double>(kkt.dynamic_pivots()) > kDynamicPivotFraction * pivots) {
      schedule_.LeaveStart(scale);
      continue;
    }
    for (std::int64_t j = 0; j < n; ++j) work_[j] = -q[j];
    std::copy(b.begin(), b.end(), work_.begin() + n);
    if (!kkt.Solve(work_, settings, refine_floor_)) continue;
    if (schedule_.at_start() && kkt.shortfall() > kUnstableShortfall) {
      schedule_.LeaveStart(scale);
      continue;
    }
    std::copy(work_.begin(), work_.begin() + n, x1_.begin());
    std::copy(work_.begin() + n, work_.end(), z1_.begin());

    // Denominator of the tau step, (q + 2 P xi)'x1 + b'z1 - xi'P xi - kappa/tau
    // with xi = x / tau. It equals -((x1 - xi)'P(x1 - xi) + z1'H z1 + kappa/tau)
    // for an exact solve, but the direct form stays consistent with x1 as
    // actually computed when the regularisation matters (singular systems of
    // unbounded problems), where the two can differ by orders of magnitude.
    for (std::int64_t j = 0; j < n; ++j) temp_[j] = q[j] + 2.0 * r.px[j] / v.tau;
    tau_denominator_ = Dot(temp_, x1_) + Dot(b, z1_) - r.xpx / (v.tau * v.tau) - v.kappa / v.tau;

    // Predictor: the affine-scaling direction.
    if (!SolveDirection(1.0, ds_affine_, v.tau * v.kappa, affine_)) continue;
    const double alpha_affine = MaxStep(affine_);
    const double sigma = std::pow(1.0 - alpha_affine, 3);

    // Corrector: centring plus the second-order term of the predictor.
    const double sigma_mu = sigma * mu;
    cones.CombinedTarget(v.s, v.z, affine_.s, affine_.z, sigma_mu, ds_);
    const double dkappa = v.tau * v.kappa - sigma_mu + affine_.tau * affine_.kappa;
    if (!SolveDirection(1.0 - sigma, ds_, dkappa, step_)) continue;
    step_length = KeepCentred(std::min(1.0, settings.max_step_fraction * MaxStep(step_)));
    // A short step from a lowered regularisation is retried with a stronger
    // one.
    if (step_length < kShortStep && scale < 1.0) continue;
    schedule_.Served(scale, residuals_stalled && kkt.shortfall() > kRefinementShortfall);
    return true;
  }
  return false;
}

void Solver::Run() {
  const Clock::time_point start = Clock::now();
  bool have_measures = false;
  Measures measures;
  runs = 0;
  std::uint32_t all_iterations = 0;
  LoadScaledData(false);
  IterateRuns(start, have_measures, measures, all_iterations);
  // The equilibration in the units the problem is given in is the one its
  // copy in those units has always had. Where it leads to no outcome, or to
  // a doubtful solution (DoubtfulSolution), the problem may be written in
  // units that lead the Ruiz steps astray: with its rows or variables each
  // in units of its own, 1e-4 to 1e4 apart, a collection problem that its
  // copy in its own units solves in a few dozen iterations ends stalled, or
  // at a point that violates its rows in the smallest units by as much as
  // their own terms. It is solved again with its units balanced first
  // (EquilibrateMatrices), the equilibration that every copy of it in other
  // units shares. Any outcome of that solve replaces no outcome; a solution
  // at full accuracy that is not in doubt replaces a doubtful one, which
  // otherwise stands only at reduced accuracy. Every other outcome of the
  // first equilibration stands: a reduced one is the answer its tolerances
  // allow, and solving again would double the time of each solve that ends
  // so.
  const bool doubtful = DoubtfulSolution(have_measures, measures);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (balance_units_again && (!ClaimsAnOutcome(status) || doubtful) && status != Status::kMaxTime &&
      elapsed < settings.time_limit && RunLimit(all_iterations) > 0) {
    if (settings.verbose) std::printf("Conisol: again with the units balanced\n");
    const Status first_status = status;
    const bool first_have_measures = have_measures;
    const Measures first_measures = measures;
    Variables first = current_;
    LoadScaledData(true);
    IterateRuns(start, have_measures, measures, all_iterations);
    const bool replaces = doubtful ? status == Status::kSolved && !DoubtfulSolution(have_measures, measures)
                                   : ClaimsAnOutcome(status);
    if (!replaces) {
      status = first_status;
      have_measures = first_have_measures;
      measures = first_measures;
      std::swap(current_, first);
      LoadScaledData(false);
    }
  }
  // A solution still in doubt is claimed at reduced accuracy where its
  // objective lies within the reduced reach, and not at all beyond it.
  if (DoubtfulSolution(have_measures, measures)) {
    status = status == Status::kSolved && !ReachBeyond(measures, kReducedReach) ? Status::kAlmostSolved
                                                                               : Status::kInsufficientProgress;
  }
  iterations = all_iterations;
  // A solution is judged against the sizes of the terms it balances; one
  // whose terms have lost the data in their rounding (LostItsData) is no
  // answer to this problem, however it was reached.
  if ((status == Status::kSolved || status == Status::kAlmostSolved) && have_measures && LostItsData(measures)) {
    status = Status::kInsufficientProgress;
  }
  // A solution at reduced accuracy stands only where the problem has no ray
  // (LookForRay): a ray that meets the certificate's full tolerances is the
  // answer instead; one that meets only its reduced tolerances leaves two
  // answers at reduced accuracy that contradict each other, and no claim.
  // A ray at reduced accuracy gives way to one at full accuracy in the same
  // way: the point the iteration ends on is no better evidence of a ray than
  // of a solution (an unbounded problem's iterate can stop short of either,
  // its objective at -3e13). The check's iterations count with the solve's.
  // The residuals reported stay those of the iteration's last iterate,
  // whatever the check finds.
  // A problem whose linear term is zero has no ray to find: a ray lowers
  // the objective along it through q'd < 0 (P d = 0 leaves the quadratic
  // term unmoved), and with q = 0 the objective, x'Px / 2, is never below 0
  // on any feasible set. A trajectory in the feasibility mode, or a plan
  // whose cost is all quadratic, is not checked for what it cannot hold.
  const bool may_have_a_ray =
      std::any_of(q_data.begin(), q_data.end(), [](double v) { return v != 0.0; });
  const double time_left = settings.time_limit - std::chrono::duration<double>(Clock::now() - start).count();
  if ((status == Status::kAlmostSolved || status == Status::kAlmostDualInfeasible) && look_for_rays &&
      may_have_a_ray && settings.ray_check_max_iter > 0 && time_left > 0.0) {
    Variables ray;
    std::uint32_t ray_iterations = 0;
    const Status found =
        LookForRay(DataNormsOf(p_data, q_data, a_data, b_data, settings), time_left, ray, ray_iterations);
    iterations = SaturatingSum(iterations, ray_iterations);
    if (found == Status::kDualInfeasible) {
      status = found;
      std::swap(current_, ray);
    } else if (found == Status::kAlmostDualInfeasible && status == Status::kAlmostSolved) {
      status = Status::kInsufficientProgress;
    }
    if (settings.verbose) {
      std::printf("Conisol: a ray of the problem: %s after %u iterations\n", StatusName(found), ray_iterations);
    }
  }
  WriteSolution(have_measures, measures);
  solve_time_s = std::chrono::duration<double>(Clock::now() - start).count();
  if (settings.verbose) PrintSummary(status, iterations, objective_value, solve_time_s);
}

bool Solver::DoubtfulSolution(bool have_measures, const Measures& measures) const {
  if (status != Status::kSolved || !have_measures) return false;
  const bool rows_off = !(measures.weighted_primal_residual <= std::max(kDoubtfulResidual, settings.reduced_tol_feas));
  const bool objective_moves = !(measures.primal_products_abs < settings.reduced_tol_gap_abs * measures.objective_unit ||
                                 measures.primal_products_rel < settings.reduced_tol_gap_rel);
  return rows_off && objective_moves;
}

std::uint32_t Solver::RunLimit(std::uint32_t spent) const {
  return std::min(settings.max_iter, iteration_budget - std::min(iteration_budget, spent));
}

void Solver::IterateRuns(Clock::time_point start, bool& have_measures, Measures& measures,
                         std::uint32_t& all_iterations) {
  // Each run may take max_iter iterations, and all of them together no
  // more than the iteration budget; the solve reports those of every run,
  // not only of the one it keeps.
  ++runs;
  Iterate(start, RegularisationSchedule::kStartingScale, true, RunLimit(all_iterations), have_measures, measures);
  all_iterations = SaturatingSum(all_iterations, iterations);
  // A lowered regularisation is a gamble on an inaccurate refinement; when
  // it ends in no claim of full accuracy, the iteration is run again from
  // the settings' regularisation, lowering it only where the refinement
  // falls short, and when that too lowers it and claims nothing at full
  // accuracy, at the settings' regularisation throughout: the last runs are
  // the iteration as it would have run without the earlier ones.
  // An infeasibility certificate is a claim of full accuracy: it is judged
  // on the iterate against the data, whatever the directions that led there.
  // A first run that did not go apart from one started at the settings'
  // regularisation is the second run already, step for step: the iteration
  // goes straight on to the last.
  for (bool allow_lowering : {true, false}) {
    if (FinalAtFullAccuracy(status) || !schedule_.lowered()) break;
    // A run that ended on a ray that meets the infeasibility certificate's
    // reduced tolerances is not run again: the certificate is judged on the
    // data, whatever regularisation led there, and a problem that ends so is
    // infeasible by a margin near rounding, where another run would at best
    // turn the reduced certificate into a full one, or pass for a
    // reduced-accuracy solution a point within the tolerances, for the price
    // of a whole second iteration. (An unbounded problem's reduced
    // certificate is run again: the run from the settings' regularisation
    // mostly completes it.)
    if (status == Status::kAlmostPrimalInfeasible && have_measures && TurnedIntoARay(measures, settings)) break;
    if (allow_lowering && !schedule_.apart()) continue;
    if (RunLimit(all_iterations) == 0) break;
    if (settings.verbose) {
      std::printf(allow_lowering ? "Conisol: again from the full static regularisation\n"
                                 : "Conisol: again at the full static regularisation\n");
    }
    const Status first_status = status;
    const bool first_have_measures = have_measures;
    const Measures first_measures = measures;
    first_run_ = current_;
    ++runs;
    Iterate(start, 1.0, allow_lowering, RunLimit(all_iterations), have_measures, measures);
    all_iterations = SaturatingSum(all_iterations, iterations);
    // The earlier run is kept when it came closer: a reduced-accuracy
    // outcome against a later run that claims nothing, and a
    // reduced-accuracy solution against anything but a solution or a
    // certificate at full accuracy (which is judged on the data: a problem
    // infeasible by less than the reduced tolerances has both).
    const bool second_solved = status == Status::kSolved || status == Status::kAlmostSolved;
    if ((ClaimsAnOutcome(first_status) && !ClaimsAnOutcome(status)) ||
        (first_status == Status::kAlmostSolved && !second_solved && !FinalAtFullAccuracy(status))) {
      status = first_status;
      have_measures = first_have_measures;
      measures = first_measures;
      std::swap(current_, first_run_);
    }
  }
}

void Solver::Iterate(Clock::time_point start, double starting_scale, bool allow_lowering,
                     std::uint32_t max_iterations, bool& have_measures, Measures& measures) {
  const std::int64_t n = p_data.cols;
  const std::int64_t m = a_data.rows;
  const DataNorms norms = DataNormsOf(p_data, q_data, a_data, b_data, settings);
  const double degree = static_cast<double>(cones.degree());

  status = Status::kUnsolved;
  iterations = 0;
  schedule_.Start(starting_scale, allow_lowering);
  have_measures = false;
  if (settings.verbose) PrintHeader(n, m, p_data.nnz(), a.nnz(), kkt.factor_nnz());
  if (!StartingPoint()) {
    status = Status::kNumericalError;
  } else if (AcceptCombinedStart(norms, measures)) {
    have_measures = true;
    status = Status::kSolved;
    if (settings.verbose) PrintIteration(iterations, measures, 0.0, 0.0);
  }

  double last_step = 0.0;
  double last_infeasibility = 0.0;
  bool restarted = false;
  StallWatch watch;
  Measures closest_measures;
  bool have_closest = false;
  while (status == Status::kUnsolved) {
    residuals_.Compute(p, q, a, b, cones, current_);
    measures = MeasureIterate(current_, norms);
    have_measures = true;
    const double mu = (residuals_.sz + current_.tau * current_.kappa) / (degree + 1.0);
    if (settings.verbose) PrintIteration(iterations, measures, mu, last_step);

    status = Judge(measures, FullTolerances(settings), false);
    if (status != Status::kUnsolved) break;
    if (watch.Record(measures, FullTolerances(settings), last_step >= kLongStep)) {
      closest_ = current_;
      closest_measures = measures;
      have_closest = true;
    }
    if (watch.Stalled(kStalledLongSteps)) {
      status = Status::kInsufficientProgress;
      // The stalled steps may have carried the iterate away from a solution
      // that it had reached to reduced accuracy; that solution is kept. Only
      // a solution: a certificate's reduced tolerances are met by iterates
      // that still turn back towards a solution (kappa / tau above 1). And
      // only while the iterate has not become a ray (TurnedIntoARay): one
      // that left the solution for a certificate and shrank tau until its
      // terms lie below every tolerance is evidence that the problem has no
      // solution (two rows that contradict each other by a margin within the
      // reduced tolerances leave exactly this), even where the certificate's
      // own tolerance is not met in the iterations a stall allows.
      const Tolerances reduced = ReducedTolerances(settings);
      if (have_closest && !TurnedIntoARay(measures, settings) && Judge(measures, reduced, true) == Status::kUnsolved &&
          Judge(closest_measures, reduced, true) == Status::kAlmostSolved) {
        std::swap(current_, closest_);
        measures = closest_measures;
      }
      break;
    }
    if (iterations >= max_iterations) {
      status = Status::kMaxIterations;
      break;
    }
    if (std::chrono::duration<double>(Clock::now() - start).count() >= settings.time_limit) {
      status = Status::kMaxTime;
      break;
    }
    primal_met_ = measures.res_primal <= settings.tol_feas;
    dual_met_ = measures.res_dual <= settings.tol_feas;
    // The residuals stall when a long step leaves them about where they were:
    // the direction did not solve the linearised equations it was meant to.
    const double infeasibility = std::max(measures.res_primal, measures.res_dual);
    const bool residuals_stalled =
        iterations > 0 && last_step >= kLongStep && infeasibility > 0.5 * last_infeasibility;
    last_infeasibility = infeasibility;
    double alpha = 0.0;
    if (!ComputeStep(mu, residuals_stalled, alpha)) {
      status = Status::kNumericalError;
      break;
    }
    last_step = alpha;
    // The split start can leave the slacks and duals on scales so far apart
    // that the first direction is blocked at once; one restart from the
    // combined start, whose pairs come from one solve, gets such problems
    // going.
    if (alpha < settings.min_terminate_step_length && iterations == 0 && !restarted) {
      restarted = true;
      std::swap(current_, alternative_start_);
      continue;
    }
    if (alpha < settings.min_terminate_step_length) {
      status = Status::kInsufficientProgress;
      break;
    }
    current_.Add(alpha, step_);
    ++iterations;
  }

  // An iteration that stopped early may still meet the reduced tolerances.
  if (have_measures && StoppedEarly(status)) {
    const Status reduced = Judge(measures, ReducedTolerances(settings), true);
    if (reduced != Status::kUnsolved) status = reduced;
  }
}

// The solution in the original scaling: x = D x^ / tau, z = E z^ / (c tau),
// s = s^ / (E tau); certificates instead for the infeasibility statuses.
void Solver::WriteSolution(bool have_measures, const Measures& measures) {
  const std::int64_t n = p_data.cols;
  const std::int64_t m = a_data.rows;
  const std::vector<double>& d = scaling.d;
  const std::vector<double>& e = scaling.e;
  const double c = scaling.c;
  const Variables& v = current_;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  x_out.assign(n, nan);
  z_out.assign(m, nan);
  s_out.assign(m, nan);
  objective_value = nan;
  primal_residual = have_measures ? measures.res_primal : nan;
  dual_residual = have_measures ? measures.res_dual : nan;
  if (status == Status::kPrimalInfeasible || status == Status::kAlmostPrimalInfeasible) {
    // Farkas certificate scaled to b'z = -1.
    const double bz = Dot(b, v.z);
    for (std::int64_t i = 0; i < m; ++i) z_out[i] = e[i] * v.z[i] / -bz;
    objective_value = std::numeric_limits<double>::infinity();
  } else if (status == Status::kDualInfeasible || status == Status::kAlmostDualInfeasible) {
    // Unbounded direction scaled to q'x = -1.
    const double qx = Dot(q, v.x) / c;
    for (std::int64_t j = 0; j < n; ++j) x_out[j] = d[j] * v.x[j] / -qx;
    for (std::int64_t i = 0; i < m; ++i) s_out[i] = v.s[i] / e[i] / -qx;
    objective_value = -std::numeric_limits<double>::infinity();
  } else if (have_measures) {
    for (std::int64_t j = 0; j < n; ++j) x_out[j] = d[j] * v.x[j] / v.tau;
    for (std::int64_t i = 0; i < m; ++i) {
      z_out[i] = e[i] * v.z[i] / (c * v.tau);
      s_out[i] = v.s[i] / (e[i] * v.tau);
    }
    // The objective of the reported x, evaluated on the original data.
    MultiplySymmetricUpper(p_data, x_out.data(), temp_.data(), false);
    objective_value = 0.5 * Dot(x_out, temp_) + Dot(q_data, x_out);
  }
}

}  // namespace vantrel::conisol
