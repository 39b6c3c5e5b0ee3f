#pragma once

// Library-internal pieces of the explicit modal switch shared by the native
// and the resampled solve, and the conic data of the program for tools that
// compare the solver with a peer.

#include <string>
#include <vector>

#include "vantrel/control/shaper/explicit_modal_switch.hpp"
#include "vantrel/native/solver/conic_qp.hpp"

namespace vantrel::control::shaper::detail {

// The instant and period tests below add to their tolerance the rounding of
// the instants they compare: every instant is the rounding of an ideal one,
// and every sum or difference of instants that is not exact rounds once more,
// each time by at most half a unit in the last place of the largest magnitude
// involved (util::timing::RoundingsS). The count of such roundings is given
// where each test is made; the counts only these tests use are named here.

// `later` one sample after `earlier` (OneSampleAfterRoundingS).
inline constexpr int kRoundingsOfOneSampleAfter = 5;
// An instant of the resampled switch's grid against the native instant that
// ideally equals it (resampled_explicit_modal_switch.cpp).
inline constexpr int kRoundingsOfAGridInstant = 7;
// The start of the command history against the instant one grid period
// before the switch (resampled_explicit_modal_switch.cpp).
inline constexpr int kRoundingsOfTheHistoryStart = 9;
// What a period counted in a span of instants carries (PeriodCountTolerance):
// a period of the resampled grid is the step between two of its instants, the
// first of which carries one rounding and the second a grid instant's seven.
inline constexpr int kRoundingsOfAGridPeriod = 8;

// t[1] - t[0], after checking that there are at least two samples and every
// step matches the first one (util::timing::StepsMatchFirstStep).
double RequireUniformSamplePeriod(const util::timing::JointTrajectory& trajectory, const std::string& name);

// Two sample periods match within 1e-8 + 1e-5 |b| + rounding_s.
bool PeriodsMatch(double a, double b, double rounding_s);

// Two instants match within 1e-8 + 1e-5 times the sample period plus
// rounding_s: relative to the period, not to the instants, so that a history
// or tail one whole sample off is still told apart after hours of uptime,
// while instants that only rounding sets apart still match at epoch times.
bool InstantsMatch(double a, double b, double sample_period_s, double rounding_s);

// The rounding in comparing the first steps of two grids (a[1] - a[0] against
// b[1] - b[0]): four instants, four roundings.
double FirstStepsRoundingS(const util::timing::JointTrajectory& a, const util::timing::JointTrajectory& b);

// The rounding in testing that `later` is one sample after `earlier`, the
// sample period taken from two instants first and second of one grid, as
// InstantsMatch(earlier + (second - first), later, ...): earlier, second and
// the sum round once each, first twice when it is `later` itself (it enters
// the period and the comparison) and once each in the period and in `later`
// otherwise: five roundings either way.
double OneSampleAfterRoundingS(double earlier, double later, double first, double second);

// A nonnegative step or sample count held as a double, as an index; counts no
// grid could hold throw std::bad_alloc instead of overflowing.
Eigen::Index CountFromDouble(double count);

// Whole periods in `span`, rounded down (WholePeriodsIn) or up
// (PeriodsToCover), as counts: a span within `tolerance_s` of a whole number
// of periods counts as that number, never as one period more or less. A
// negative result counts as 0.
Eigen::Index WholePeriodsIn(double span, double period, double tolerance_s);
Eigen::Index PeriodsToCover(double span, double period, double tolerance_s);

// The tolerance for counting periods in a span when both come from instants
// no larger than `largest_instant_s`: each carries their rounding (355 tail
// samples of 1 ms can span 355.00000000000006 grid periods), that of a grid
// period for every period counted and for each of the span's two ends; and on
// top the tolerance of InstantsMatch, 1e-8 + 1e-5 times `sample_period_s`, so
// that what the instant tests take as one sample apart counts as one period.
double PeriodCountTolerance(double span, double period, double sample_period_s, double largest_instant_s);

// The tolerance for counting periods in a duration (a length of time given as
// such, like terminal_horizon_s, not the difference of two instants): the
// duration carries no rounding of instants, and so no more the larger the
// clock's reading. The period, the step from `first_s` to `second_s` of a
// grid, carries the rounding of those two instants, once for every period
// counted; on top the tolerance of InstantsMatch with the period as the
// sample period.
double DurationPeriodCountTolerance(double duration_s, double period, double first_s, double second_s);

// What sets the size of a switch program, known before any of it is built.
struct ModalSwitchProgramShape {
  Eigen::Index samples = 0;          // N
  Eigen::Index joints = 0;           // dof
  Eigen::Index tail = 0;             // T
  Eigen::Index horizon = 0;          // H
  std::vector<Eigen::Index> states;  // state dimension of each modeled axis
  int state_boxes = 0;               // boxes present among q, qd and qdd
  bool jerk_box = false;
  bool coarse_grid = false;
  bool residual_bounds = false;
  bool predict = false;
};

// The program's sizes as the solver sees them, counted as if no coefficient
// were zero (so at least the stored counts). Held as doubles so that no count
// can wrap around; only their comparison with the 32-bit range matters.
struct ModalSwitchProgramSizes {
  double steps = 0.0;           // window, tail and horizon samples
  double variables = 0.0;
  double rows = 0.0;            // two-sided rows once
  double conic_rows = 0.0;      // two-sided rows twice
  double conic_nonzeros = 0.0;
  double cost_entries = 0.0;    // cost triplets before duplicates are summed
};

ModalSwitchProgramSizes CountModalSwitchProgram(const ModalSwitchProgramShape& shape);

// A count beyond the solver's 32-bit sparse indices throws std::bad_alloc.
void RequireIndexable(double count);

// Refuses, with std::bad_alloc, a program whose sizes the solver's 32-bit
// sparse indices cannot hold, before anything of it is allocated.
void RequireRepresentableProgram(const ModalSwitchProgramShape& shape);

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
