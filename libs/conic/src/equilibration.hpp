#pragma once

// Ruiz equilibration of the KKT matrix [P A'; A 0]: diagonal scalings D
// (variables) and E (constraint rows) that bring every column of the KKT
// matrix to unit infinity norm, then a cost scaling c. The scaled problem is
//   P^ = c D P D,  q^ = c D q,  A^ = E A D,  b^ = E b,
// and the original variables follow as x = D x^, s = s^ / E, z = E z^ / c.
//
// Before the Ruiz steps the objective (P and q) and the constraints (A and
// b) are each divided by their units (UnitOf: the largest entry of P and q,
// and of A), so that the steps, which trust no norm below
// equilibrate_min_scaling and scale by no more than equilibrate_max_scaling,
// see a problem whose size does not depend on the units it is written in:
// rows in units a million times larger, or an objective in units a million
// times smaller, are equilibrated and solved as the problem in its own units
// is, to the rounding of that one division. E includes the constraints'
// factor and c the objective's (objective_factor).

#include <vector>

#include "csc.hpp"
#include "vantrel/conisol/settings.hpp"

namespace vantrel::conisol {

struct Equilibration {
  std::vector<double> d;
  std::vector<double> e;
  double c = 1.0;
  double objective_factor = 1.0;
  // The objective's unit the scaled matrices were made for: P's scaling
  // depends on q's size through it (EquilibrateMatrices).
  double objective_unit = 1.0;
};

// The equilibration in two steps, which scale p, q, a and b in place. The
// first depends on P and A and the objective's unit: it sets d and e and
// scales p and a (whose values must hold the original data). The second
// scales q and b (original data) by them and sets the cost scaling c from p
// as the first step left it and q, applying it to p and q. While P, A and
// the objective's unit stay the same, the second may follow a copy of the
// first's p and a.
void EquilibrateMatrices(Csc& p, Csc& a, double objective_unit, double constraint_unit, const Settings& settings,
                         Equilibration& scaling);
void ScaleVectorsAndCost(Csc& p, std::vector<double>& q, std::vector<double>& b, const Settings& settings,
                         Equilibration& scaling);

// The unit of data whose largest entry is norm: the norm itself, or the
// smallest unit (SmallestUnit) if that is larger; 1 for data of zeros. The
// equilibration divides the data by its unit and the tolerances are judged
// in it (DataNormsOf), so that both follow the data into other units.
double UnitOf(double norm, const Settings& settings);

// The smallest unit, a power of two: data whose norm lies below it is
// scaled only as far as data of this norm would be. Its reciprocal stays
// finite, and so does each row's scaling, which is it times a Ruiz scaling
// of up to equilibrate_max_scaling; the unit stays a normal number, so that
// the tolerances judged in it keep their precision.
double SmallestUnit(const Settings& settings);

}  // namespace vantrel::conisol
