#pragma once

// The solver object behind the handle: the problem as given, its scaled copy,
// the KKT system analysed once for the pattern, the iterates, directions and
// scratch vectors allocated once at creation, and the latest solution.

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "cones/composite.hpp"
#include "csc.hpp"
#include "equilibration.hpp"
#include "info.hpp"
#include "kkt.hpp"
#include "regularisation.hpp"
#include "residuals.hpp"
#include "variables.hpp"
#include "vantrel/conisol/conisol.hpp"

namespace vantrel::conisol {

class Solver {
 public:
  Settings settings;

  // The problem as given (P upper triangle). A's pattern, the larger one,
  // is held once, by the working copy a: a_data has A's dimensions and
  // values only.
  Csc p_data;
  Csc a_data;
  std::vector<double> q_data;
  std::vector<double> b_data;
  CompositeCone cones;

  // Working copies, equilibrated afresh at the start of every solve so that a
  // solve depends only on the current data.
  Csc p;
  Csc a;
  std::vector<double> q;
  std::vector<double> b;
  Equilibration scaling;
  KktSystem kkt;

  // Latest solution in the original scaling.
  std::vector<double> x_out;
  std::vector<double> z_out;
  std::vector<double> s_out;
  Status status = Status::kUnsolved;
  double objective_value = 0.0;
  double solve_time_s = 0.0;
  // While a run goes on, its own iterations (max_iter bounds them); after
  // the solve, those of all its runs and of the ray check.
  std::uint32_t iterations = 0;
  std::uint32_t runs = 0;
  double primal_residual = 0.0;
  double dual_residual = 0.0;

  // Sizes every vector of the iteration once, after the data are in place.
  void Allocate();

  // Runs the interior-point iteration on the current data.
  void Run();

  // Whether a reduced-accuracy solution is checked against a ray of the
  // problem (LookForRay); off for the linear program of that check.
  bool look_for_rays = true;

  // Whether a solve that ends without any outcome, or with a doubtful
  // solution (DoubtfulSolution), is run again with the units balanced (Run);
  // off for the linear program of the ray check.
  bool balance_units_again = true;
  // The iterations all runs of a solve may take together, beyond
  // settings.max_iter for each: the linear program of the ray check is held
  // to settings.ray_check_max_iter in all.
  std::uint32_t iteration_budget = std::numeric_limits<std::uint32_t>::max();

  // To be called when the values of P or A change.
  void MatricesChanged() { matrices_scaled_ = false; }

 private:
  using Clock = std::chrono::steady_clock;

  // Equilibrates the current data, with the units balanced first or not
  // (EquilibrateMatrices).
  void LoadScaledData(bool balance_units);
  double StaticShift(const std::vector<double>& h, double scale) const;
  double Balance() const;
  // One run of the iteration from the starting point, from starting_scale
  // times the settings' static regularisation, of at most max_iterations;
  // allow_lowering lets it lower the regularisation where the refinement
  // falls short (RegularisationSchedule).
  void Iterate(Clock::time_point start, double starting_scale, bool allow_lowering, std::uint32_t max_iterations,
               bool& have_measures, Measures& measures);
  // Whether the status is a solution at full accuracy whose primal
  // residual, each row weighted by its dual, exceeds the reduced
  // feasibility tolerance (or kDoubtfulResidual) beside the terms it
  // balances, and whose rows' products with their duals, taken at their
  // sizes, exceed the reduced gap tolerances beside the objective
  // (Measures): the residual judged against
  // the data's largest terms can be rounding beside them and violate the
  // rows written in the smallest units by a sizeable share of their own
  // terms, and the gap counts only the signed sum z'rp, which such rows can
  // cancel (Run). Rows of zeros whose slacks carry the residual of their
  // tiny bounds weigh nothing in the objective, and leave no doubt.
  bool DoubtfulSolution(bool have_measures, const Measures& measures) const;
  // The runs of the iteration on the scaled data as loaded: the first, and
  // those the regularisation schedule asks for after it; counts them in runs
  // and their iterations in all_iterations.
  void IterateRuns(Clock::time_point start, bool& have_measures, Measures& measures, std::uint32_t& all_iterations);
  // The iterations a run may take after spent ones: max_iter, and no more
  // than what is left of the iteration budget.
  std::uint32_t RunLimit(std::uint32_t spent) const;
  bool StartingPoint();
  bool AcceptCombinedStart(const DataNorms& norms, Measures& measures);
  Measures MeasureIterate(const Variables& v, const DataNorms& norms);
  Measures MeasureIterate(const Residuals& residuals, const Variables& v, const DataNorms& norms);
  // residuals_stalled: the latest long step left the residuals about where
  // they were.
  bool ComputeStep(double mu, bool residuals_stalled, double& step_length);
  bool SolveDirection(double residual_weight, const std::vector<double>& ds_target, double dkappa,
                      Variables& out);
  double MaxStep(const Variables& direction) const;
  double KeepCentred(double alpha);
  void WriteSolution(bool have_measures, const Measures& measures);
  // Looks for a ray along which the problem is unbounded, within time_left
  // seconds and settings.ray_check_max_iter iterations: the status of the
  // certificate it makes (kUnsolved for none), the ray as an iterate of the
  // scaled problem, and the iterations it took. The solver's own iterate,
  // residuals and measures stay as the iteration left them.
  Status LookForRay(const DataNorms& norms, double time_left, Variables& ray, std::uint32_t& iterations_taken);

  // The iterate, the predictor, the combined step and the start the first
  // step falls back to.
  Variables current_;
  Variables affine_;
  Variables step_;
  Variables alternative_start_;
  // The final iterate of a run with a lowered regularisation, while the
  // iteration runs again without (sized only when that happens).
  Variables first_run_;
  // The latest iterate that brought a solution closer (StallWatch), kept
  // while the iteration runs.
  Variables closest_;
  Residuals residuals_;
  // Cone scaling, complementarity targets, the constant solution (x1, z1) of
  // [P A'; A -H] [x1; z1] = [-q; b], the KKT right-hand side and scratch.
  std::vector<double> h_;
  std::vector<double> ds_;
  std::vector<double> ds_affine_;
  std::vector<double> x1_;
  std::vector<double> z1_;
  std::vector<double> work_;
  std::vector<double> temp_;
  std::vector<double> temp_s_;
  std::vector<double> temp_z_;
  // Scratch of the certificates' measures (CertificateTerms).
  std::vector<double> terms_columns_;
  std::vector<double> terms_rows_;
  // The tau step's denominator for the latest factorisation.
  double tau_denominator_ = 0.0;
  // The largest diagonal entry of the scaled P.
  double p_diag_max_ = 0.0;
  // The refinement tolerance of this iteration's solves.
  double refine_floor_ = 0.0;
  RegularisationSchedule schedule_;
  // Whether the latest residuals meet the feasibility tolerance.
  bool primal_met_ = false;
  bool dual_met_ = false;
  // Whether p and a hold the equilibrated P and A of the current data, and
  // the equilibrated P before the cost scaling.
  bool matrices_scaled_ = false;
  std::vector<double> p_scaled_values_;
};

}  // namespace vantrel::conisol
