#pragma once

#include <cstdint>
#include <limits>

namespace vantrel::conisol {

// Every option of the solver. DefaultSettings() returns these initialisers;
// CreateSolver refuses a record with a value outside its range (a NaN, a
// negative tolerance or time limit, a step fraction outside (0, 1], scaling
// limits that are not positive and ordered, a negative regularisation, a
// refinement stop ratio that is not positive).
struct Settings {
  // Termination. max_iter bounds each run of the iteration: a solve whose
  // first run ends without a claim at full accuracy may run it again, up to
  // three runs in all; one that then ends without any outcome, or with a
  // solution whose rows are violated beside their own terms (a problem
  // written in units that lead the equilibration astray), is solved again
  // with its units balanced, up to three runs more (Solution::runs), and so
  // takes up to six times max_iter iterations.
  //
  // A solution or a ray at reduced accuracy (kAlmostSolved,
  // kAlmostDualInfeasible) is then checked against a ray of the problem: a
  // linear program in the same variables, with P's rows as equality rows
  // beside A's and a bound on each variable, built and solved by the same
  // iteration. It costs one more analysis of a pattern and at most
  // ray_check_max_iter iterations in all its runs, each a factorisation
  // somewhat larger than one of the problem's own; 0 skips the check, and
  // such an outcome keeps its claim unchecked. A problem whose q is zero
  // has no ray and is not checked.
  //
  // Solution::iterations counts the iterations of every run and of the
  // check. time_limit bounds the whole solve, the check included.
  std::uint32_t max_iter = 200;
  double time_limit = std::numeric_limits<double>::infinity();  // seconds
  std::uint32_t ray_check_max_iter = 50;
  bool verbose = false;
  double max_step_fraction = 0.99;

  // Full-accuracy tolerances. The absolute gap tolerance and the floors of
  // the residuals' normalisations are in units of the data's largest entry
  // where that of the objective (P and q) or of the constraints (A) lies
  // below 1, down to the smallest unit (below); data at or above unit size
  // keeps them as they are. An infeasibility certificate needs a strength
  // (b'z, or -q'x) above tol_infeas_abs times the sum of the sizes of its
  // terms, and leaves its equations (A'z = 0; P x = 0 and A x in the
  // cones' negative) unsatisfied by less than tol_infeas_rel times that
  // strength and times the sizes of their own terms. The strength only has
  // to keep the product's sign clear of its rounding, at most the row count
  // times the unit roundoff of that sum; it says nothing of how far the
  // problem is from having a solution (data pinned far from zero make the
  // sum large beside a product that is robustly negative), which the
  // equations' tolerance decides.
  //
  // The reach of a solution is how far its residuals may move the objective:
  // s'z + |z'rp| + sum |x_j rd_j|, the same whatever units each row and each
  // variable is written in, relative to the objective as the gap is. A
  // solution at reduced accuracy needs its reach within the reduced gap
  // tolerances too. One at full accuracy needs each term |x_j rd_j| within
  // 10 times the gap tolerances (tol_gap_abs in the objective's unit, or
  // tol_gap_rel of the objective): the gap sums those terms with their
  // signs, and a variable written in units far smaller than the rest can
  // carry a term that moves the objective while others cancel it in the sum.
  // The iteration goes on until that term meets its bound or no longer comes
  // closer; a run that stops so ends at reduced accuracy at best. The term's
  // bound, not the reach's: the reach sums n terms, and on programs of 1e5
  // variables and more lies above the gap tolerances at points that meet
  // every row to 1e-13. One at full accuracy is in doubt where its primal
  // residual, each row weighted by its dual, exceeds 1e-4 (or
  // reduced_tol_feas) of the terms it balances and those rows may move the
  // objective beyond the reduced gap tolerances: solved again with its units
  // balanced, it keeps its claim only if that solve reaches a solution in no
  // doubt; otherwise it is claimed at reduced accuracy (kAlmostSolved) where
  // its reach lies within 1e-4, and not at all (kInsufficientProgress)
  // beyond.
  double tol_gap_abs = 1e-8;
  double tol_gap_rel = 1e-8;
  double tol_feas = 1e-8;
  double tol_infeas_abs = 1e-10;
  double tol_infeas_rel = 1e-8;

  // Reduced-accuracy tolerances, judged when the iteration stops early.
  double reduced_tol_gap_abs = 5e-5;
  double reduced_tol_gap_rel = 5e-5;
  double reduced_tol_feas = 1e-4;
  double reduced_tol_infeas_abs = 5e-12;
  double reduced_tol_infeas_rel = 5e-5;

  // Ruiz equilibration of the KKT matrix. Below the smallest unit, 2^(k + 1
  // - 1024) with k = max(1, ilogb(equilibrate_max_scaling)) (2^-1010 by
  // default), data is scaled only as far as data of that norm would be to
  // reach unit size, and the tolerances are in units of it, not of the
  // data's own norm: the scalings must stay finite. Data far smaller lies
  // within the tolerances of zero.
  bool equilibrate_enable = true;
  std::uint32_t equilibrate_max_iter = 10;
  double equilibrate_min_scaling = 1e-4;
  double equilibrate_max_scaling = 1e4;

  // Step-length control.
  double min_terminate_step_length = 1e-4;

  // Regularisation of the quasi-definite KKT system.
  bool static_regularization_enable = true;
  double static_regularization_constant = 1e-8;
  double static_regularization_proportional = 4.930380657631324e-32;  // eps^2
  bool dynamic_regularization_enable = true;
  double dynamic_regularization_eps = 1e-13;
  double dynamic_regularization_delta = 2e-7;

  // Iterative refinement of each KKT solve against the unregularised system.
  bool iterative_refinement_enable = true;
  double iterative_refinement_reltol = 1e-13;
  double iterative_refinement_abstol = 1e-12;
  std::uint32_t iterative_refinement_max_iter = 10;
  double iterative_refinement_stop_ratio = 5.0;

  // The solver has no presolve that drops or merges rows, so both values
  // behave alike; the flag stays because callers that require the rows to
  // stay as given switch it off explicitly.
  bool presolve_enable = true;

  // The solver is single-threaded; the limit is accepted for callers that set it.
  std::uint32_t max_threads = 0;
};

}  // namespace vantrel::conisol
