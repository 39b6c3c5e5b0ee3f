#pragma once

// Library-internal pieces of the explicit modal switch shared by the native
// and the resampled solve, and the conic data of the program for tools that
// compare the solver with a peer.

#include <string>
#include <vector>

#include "vantrel/control/shaper/explicit_modal_switch.hpp"
#include "vantrel/native/solver/conic_qp.hpp"

namespace vantrel::control::shaper::detail {

// t[1] - t[0], after checking that there are at least two samples and every
// step matches the first one.
double RequireUniformSamplePeriod(const util::timing::JointTrajectory& trajectory, const std::string& name);

// Two sample periods match within 1e-8 + 1e-5 |b|.
bool PeriodsMatch(double a, double b);

// Two instants match within 1e-8 + 1e-5 times the sample period: relative to
// the period, not to the instants, so that a history or tail one whole sample
// off is still told apart after hours of uptime.
bool InstantsMatch(double a, double b, double sample_period_s);

// A nonnegative step or sample count held as a double, as an index; counts no
// grid could hold throw std::bad_alloc instead of overflowing.
Eigen::Index CountFromDouble(double count);

ExplicitModalSwitchOptimizationResult SolveExplicitModalSwitchCore(const ExplicitModalSwitchRequest& request,
                                                                   bool coarse_grid,
                                                                   ModalSwitchWorkspace* workspace);

// The program exactly as the core hands it to the solver.
struct ModalSwitchConicProblem {
  native::solver::SparseMatrix p_upper;
  std::vector<double> linear;
  native::solver::SparseMatrix constraints;
  std::vector<double> rhs;
  std::vector<native::solver::Cone> cones;
  native::solver::Settings settings;
};

ModalSwitchConicProblem AssembleExplicitModalSwitchConicProblem(const ExplicitModalSwitchRequest& request,
                                                                bool coarse_grid);

// The request of the resampled solve on its optimisation grid, and whether
// that grid differs from the native one.
struct CoarseModalSwitchRequest {
  ExplicitModalSwitchRequest request;
  bool coarse_grid = false;
};

CoarseModalSwitchRequest BuildCoarseModalSwitchRequest(const ExplicitModalSwitchRequest& request,
                                                       double optimization_frequency_hz);

}  // namespace vantrel::control::shaper::detail
