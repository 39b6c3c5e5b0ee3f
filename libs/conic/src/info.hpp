#pragma once

// Progress of the iteration: the measures of an iterate in the original
// scaling, the status they amount to under full or reduced tolerances, and
// the progress lines printed when the settings ask for them.

#include <cstdint>
#include <limits>

#include "cones/composite.hpp"
#include "csc.hpp"
#include "equilibration.hpp"
#include "residuals.hpp"
#include "variables.hpp"
#include "vantrel/conisol/conisol.hpp"

namespace vantrel::conisol {

struct Measures {
  double pobj = 0.0;
  double dobj = 0.0;
  double gap_abs = 0.0;
  double gap_rel = 0.0;
  // The primal residual relative to the terms it balances, each row weighted
  // by its dual: sum |z_i rp_i| / sum |z_i| (|b_i| + |a_i'x| + |s_i|), the
  // same whatever units the rows, the variables and the objective are
  // written in; and its numerator, how far the rows may move the objective
  // if their duals are off, absolute and relative to the objective as the
  // gap is (Solver::DoubtfulSolution).
  double weighted_primal_residual = 0.0;
  // How far the residuals may move the objective, absolute and relative to
  // the objective as the gap is (Measure).
  double reach_abs = 0.0;
  double reach_rel = 0.0;
  // The largest term |x_j rd_j| of the reach's dual side, absolute and
  // relative to the objective as the gap is (Judge).
  double largest_term_abs = 0.0;
  double largest_term_rel = 0.0;
  double primal_products_abs = 0.0;
  double primal_products_rel = 0.0;
  double res_primal = 0.0;
  double res_dual = 0.0;
  double ktratio = 0.0;
  // The residuals against the data vectors alone that they must reproduce
  // (b, q), each at least its unit (LostItsData).
  double primal_data_residual = 0.0;
  double dual_data_residual = 0.0;
  // The gap's absolute tolerance is in this unit (DataNorms).
  double objective_unit = 1.0;
  // Infeasibility certificates: the strength of b'z (resp. -q'x) against
  // the sizes of the terms it sums, and the violated equations relative to
  // that value and to their own terms (Measure).
  double primal_cert_strength = 0.0;
  double primal_cert_residual = std::numeric_limits<double>::infinity();
  double dual_cert_strength = 0.0;
  double dual_cert_residual = std::numeric_limits<double>::infinity();
};

// Infinity norms of q, b and A as given, and the units in which the
// objective's and the constraints' residuals and gap are judged
// (DataNormsOf).
struct DataNorms {
  double q = 0.0;
  double b = 0.0;
  double a = 0.0;
  double objective_unit = 1.0;
  double constraint_unit = 1.0;
};

// The units are those of UnitOf: the largest entry of P and q, and of A,
// where it lies below 1 (no smaller than SmallestUnit), else 1.
DataNorms DataNormsOf(const Csc& p, const std::vector<double>& q, const Csc& a, const std::vector<double>& b,
                      const Settings& settings);

struct Tolerances {
  double gap_abs;
  double gap_rel;
  double feas;
  double infeas_abs;
  double infeas_rel;
};

Tolerances FullTolerances(const Settings& settings);
Tolerances ReducedTolerances(const Settings& settings);

// What the certificates' equations are judged against beyond the data's
// norms: the sizes of their terms, |P| |x|, |A| |x| and |A'| |z| of the
// scaled matrices p and a, worked out in the scratch vectors (of the
// variables' and of the rows' length) only for an iterate whose certificate
// passes the cheaper tests within `tolerance`, the loosest infeasibility
// tolerance in use.
struct CertificateTerms {
  const Csc& p;
  const Csc& a;
  double tolerance;
  std::vector<double>& columns;
  std::vector<double>& rows;
};

Measures Measure(const Residuals& residuals, const Variables& v, const CompositeCone& cones,
                 const Equilibration& scaling, const DataNorms& norms, const CertificateTerms& terms);

// Whether an iterate reproduces neither b nor q: both residuals are at
// least half the data vector they balance. Its terms have outgrown
// the data until the data is lost in their rounding; the iterate solves the
// problem with b and q set to zero as well as this one, a direction rather
// than a point, however small its residuals are beside those terms. An
// unbounded problem's iterate that climbed towards a direction that is no
// ray and turned back ends so, at an objective of -1e26 on data of unit size.
bool LostItsData(const Measures& measures);

// kSolved, an infeasibility status or kUnsolved; with reduced set, the
// corresponding Almost statuses.
Status Judge(const Measures& measures, const Tolerances& tol, bool reduced);

// Whether the iteration still gets anywhere. Each iterate is recorded with
// whether a long step reached it; an outcome is blocked once a given number
// of long steps since it last came closer have not brought it closer (short
// steps count for nothing either way), and the iteration has stalled when
// every outcome is blocked: the rest of its iteration budget would only
// shrink the iterate (tau and kappa together) without changing what it
// stands for. Every measure an outcome is judged on counts, so that a run
// ends only when none of them moves.
//
// Closer means, for a solution, that a residual which does not meet the
// feasibility tolerance, or the gap's distance from its tolerances, has
// halved since the last such progress, or that kappa / tau, above 1, has
// halved since the previous iterate (the iterate turning back from a
// certificate's ray); while both residuals meet the tolerance only the gap
// is left, which may close however slowly, and the solution is not blocked.
// For a certificate, it means that its strength's shortfall below
// tol_infeas_abs or its residual against tol_infeas_rel has halved, or that
// kappa / tau has doubled from its lowest value since then, while below the
// inverse of the feasibility tolerance: beyond it the terms of tau in the
// residuals lie below every tolerance, so that a growing kappa / tau alone
// moves the certificate no nearer. The lowest value, not the one at the last
// progress: an iterate that first heads for an apparent solution (kappa / tau
// falling far below where the certificate last came closer) and then turns
// towards the certificate climbs from there, and that climb is progress long
// before it passes the early value.
//
// kappa / tau's movement alone counts only while it is sustained: a climb
// only where it rises above every value since kappa / tau was last at its
// lowest, a turn back only where it falls below every value since it was
// last at its highest (its extremes since an outcome last came closer by
// another measure). kappa / tau that swings back and forth (1e-3, 3e-3, 1e-3,
// ...) while nothing else moves doubles or halves at every swing, yet
// reaches nothing it had not reached before: the run stalls instead of
// spending its budget on the swings.
class StallWatch {
 public:
  // Returns whether the iterate brought a solution closer.
  bool Record(const Measures& measures, const Tolerances& tol, bool long_step);
  bool Stalled(std::uint32_t long_steps) const;

 private:
  struct Trend {
    double first = std::numeric_limits<double>::infinity();
    double second = std::numeric_limits<double>::infinity();
    double third = std::numeric_limits<double>::infinity();
    double ktratio = 0.0;
    std::uint32_t idle = 0;
  };

  // kappa / tau's lowest and highest values since an outcome last halved
  // one of its ratios, its highest value since it was last at that lowest,
  // and its lowest since it was last at that highest.
  struct KtratioSpan {
    double lowest = 0.0;
    double highest = 0.0;
    double highest_since_lowest = 0.0;
    double lowest_since_highest = 0.0;
    // restart: the iterate halved a ratio (or is the first).
    void Record(double ktratio, bool restart);
  };

  // Whether any of three ratios to a tolerance (at least 1: a ratio that
  // meets its tolerance comes no closer) has halved since the outcome last
  // came closer; everything counts for the first iterate.
  bool Halved(const Trend& trend, double first, double second, double third) const;
  // Moves the reference values to the iterate's where it brought the outcome
  // closer, and kappa / tau's to its lowest value in between; counts a long
  // step that did not.
  static void Advance(Trend& trend, double first, double second, double third, bool progress, double ktratio,
                      bool long_step);

  bool started_ = false;
  double last_ktratio_ = 0.0;
  KtratioSpan span_;
  Trend solution_;
  Trend primal_certificate_;
  Trend dual_certificate_;
};

void PrintHeader(std::int64_t n, std::int64_t m, std::int64_t p_nnz, std::int64_t a_nnz, std::int64_t factor_nnz);
void PrintIteration(std::uint32_t iteration, const Measures& measures, double mu, double step);
void PrintSummary(Status status, std::uint32_t iterations, double objective, double seconds);

}  // namespace vantrel::conisol
