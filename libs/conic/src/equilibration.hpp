#pragma once

// Ruiz equilibration of the KKT matrix [P A'; A 0]: diagonal scalings D
// (variables) and E (constraint rows) that bring every column of the KKT
// matrix to unit infinity norm, then a cost scaling c. The scaled problem is
//   P^ = c D P D,  q^ = c D q,  A^ = E A D,  b^ = E b,
// and the original variables follow as x = D x^, s = s^ / E, z = E z^ / c.
//
// Before the Ruiz steps the objective (P and q) and the constraints (A and
// b), where they lie below unit size, are each divided by their unit
// (UnitOf: the largest entry of P and q, and of A), and a P of entries far
// above unit size is divided, with q, by a power of two; E includes the
// constraints' factor and c the objective's (objective_factor). Where the
// Ruiz steps leave P far below the rows, rows above unit size are divided
// by the geometric midpoint of their norms and equilibrated again, so that
// the balance of P against A does not depend on the units of the rows.
//
// The Ruiz steps' result depends on the units the rows and the variables
// are written in: many scalings leave every row and column of unit norm,
// and the steps stop at the one nearest the data as given. Asked to balance
// the units (BalanceUnits), the equilibration first scales the KKT matrix by
// powers of two that bring its entries as near unit size as a diagonal
// scaling can, in the least-squares sense of their logarithms, a scaling
// that every copy of the problem in other units shares.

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
  // Whether the scaled matrices were made with the units balanced first.
  bool units_balanced = false;
};

// The equilibration in two steps, which scale p, q, a and b in place. The
// first depends on P and A and the objective's unit: it sets d and e and
// scales p and a (whose values must hold the original data). The second
// scales q and b (original data) by them and sets the cost scaling c from p
// as the first step left it and q, applying it to p and q. While P, A and
// the objective's unit stay the same, the second may follow a copy of the
// first's p and a.
void EquilibrateMatrices(Csc& p, Csc& a, double objective_unit, double constraint_unit, bool balance_units,
                         const Settings& settings, Equilibration& scaling);
void ScaleVectorsAndCost(Csc& p, std::vector<double>& q, std::vector<double>& b, const Settings& settings,
                         Equilibration& scaling);

// The unit of data whose largest entry is norm: the norm itself where it
// lies below 1, or the smallest unit (SmallestUnit) if that is larger; 1
// for data of unit size or above, and for data of zeros. The equilibration
// brings data below unit size up by its unit, and the tolerances are judged
// in it (DataNormsOf): the floors of the residuals' normalisations and the
// gap's absolute tolerance, which stand for absolute tolerances on data of
// unit size, follow data written in smaller units down, and stay at their
// absolute values, tighter than relative ones, for data written in larger
// units.
double UnitOf(double norm, const Settings& settings);

// The smallest unit, a power of two: data whose norm lies below it is
// scaled only as far as data of this norm would be. Its reciprocal stays
// finite, and so does each row's scaling, which is it times a Ruiz scaling
// of up to equilibrate_max_scaling; the unit stays a normal number, so that
// the tolerances judged in it keep their precision.
double SmallestUnit(const Settings& settings);

}  // namespace vantrel::conisol
