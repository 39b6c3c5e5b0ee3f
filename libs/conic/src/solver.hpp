#pragma once

// The solver object behind the handle: the problem as given, its scaled copy,
// the KKT system analysed once for the pattern, the iterates and the latest
// solution.

#include <cstdint>
#include <vector>

#include "cones.hpp"
#include "csc.hpp"
#include "equilibration.hpp"
#include "kkt.hpp"
#include "vantrel/conisol/conisol.hpp"

namespace vantrel::conisol {

class Solver {
 public:
  Settings settings;

  // The problem as given (P upper triangle).
  Csc p_data;
  Csc a_data;
  std::vector<double> q_data;
  std::vector<double> b_data;
  ConeSet cones;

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
  std::uint32_t iterations = 0;
  double primal_residual = 0.0;
  double dual_residual = 0.0;

  // Runs the interior-point iteration on the current data.
  void Run();
};

}  // namespace vantrel::conisol
