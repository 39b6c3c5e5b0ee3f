#pragma once

// Progress of the iteration: the measures of an iterate in the original
// scaling, the status they amount to under full or reduced tolerances, and
// the progress lines printed when the settings ask for them.

#include <cstdint>
#include <limits>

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

Tolerances FullTolerances(const Settings& settings);
Tolerances ReducedTolerances(const Settings& settings);

// q_norm and b_norm: infinity norms of q and b as given.
Measures Measure(const Residuals& residuals, const Variables& v, const Equilibration& scaling, double q_norm,
                 double b_norm);

// kSolved, an infeasibility status or kUnsolved; with reduced set, the
// corresponding Almost statuses.
Status Judge(const Measures& measures, const Tolerances& tol, bool reduced);

void PrintHeader(std::int64_t n, std::int64_t m, std::int64_t p_nnz, std::int64_t a_nnz, std::int64_t factor_nnz);
void PrintIteration(std::uint32_t iteration, const Measures& measures, double mu, double step);
void PrintSummary(Status status, std::uint32_t iterations, double objective, double seconds);

}  // namespace vantrel::conisol
