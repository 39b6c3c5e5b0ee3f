#pragma once

// Ruiz equilibration of the KKT matrix [P A'; A 0]: diagonal scalings D
// (variables) and E (constraint rows) that bring every column of the KKT
// matrix to unit infinity norm, then a cost scaling c. The scaled problem is
//   P^ = c D P D,  q^ = c D q,  A^ = E A D,  b^ = E b,
// and the original variables follow as x = D x^, s = s^ / E, z = E z^ / c.
// An objective whose P has entries too large for the bounded scalings to
// bring near unit size is divided, P and q alike, by a power of two before
// the Ruiz steps (objective_factor), which c then includes.

#include <vector>

#include "csc.hpp"
#include "vantrel/conisol/settings.hpp"

namespace vantrel::conisol {

struct Equilibration {
  std::vector<double> d;
  std::vector<double> e;
  double c = 1.0;
  double objective_factor = 1.0;
};

// The equilibration in two steps, which scale p, q, a and b in place. The
// first depends on P and A alone: it sets d and e and scales p and a (whose
// values must hold the original data). The second scales q and b (original
// data) by them and sets the cost scaling c from p as the first step left it
// and q, applying it to p and q. While P and A stay the same, the second may
// follow a copy of the first's p and a.
void EquilibrateMatrices(Csc& p, Csc& a, const Settings& settings, Equilibration& scaling);
void ScaleVectorsAndCost(Csc& p, std::vector<double>& q, std::vector<double>& b, const Settings& settings,
                         Equilibration& scaling);

// The smallest norm that the equilibration brings to unit size, a power of
// two: data whose norm lies below equilibrate_min_scaling is scaled by the
// power of two that brings it to unit size, or, below this norm, by this
// norm's reciprocal. The reciprocal stays finite, and so does each row's
// scaling, which is it times a Ruiz scaling of up to
// equilibrate_max_scaling; the unit stays a normal number, so that the
// tolerances judged in it (DataNormsOf) keep their precision.
double SmallestUnit(const Settings& settings);

}  // namespace vantrel::conisol
