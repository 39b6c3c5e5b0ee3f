// The explicit modal switch QP: validation, assembly of the cost and the
// constraint rows, conversion to conic form, the solve, and the result with
// its per-axis modal diagnostics.

#include "vantrel/control/shaper/explicit_modal_switch.hpp"

#include <Eigen/SparseCore>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "explicit_modal_switch_internals.hpp"
#include "modal_switch_checks.hpp"
#include "solver_report_support.hpp"
#include "vantrel/util/timing/instant_rounding.hpp"
#include "vantrel/util/timing/resampling.hpp"

namespace vantrel::control::shaper {
namespace detail {
namespace {

using native::solver::Cone;
using native::solver::Settings;
using native::solver::SparseMatrix;
using solver_internal::Clock;
using solver_internal::SecondsBetween;
using util::timing::JointTrajectory;
using util::timing::kRoundingsOfAStep;
using util::timing::RoundingsS;
using util::timing::RowMajorMatrix;
using Triplet = Eigen::Triplet<double, int>;

// Marks the open side of one-sided rows and the solver's unbounded time limit.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One modeled axis: its joint, cascade, initial state and place among the
// variables.
struct ModeledAxis {
  // Column of this axis in the reference, history, tail and limits.
  Eigen::Index joint = 0;
  DiscreteModalCascade cascade;
  Eigen::VectorXd initial_state;
  Eigen::Index states = 0;  // n_m
  // Modal states are laid out sample by sample after the joint variables; see Program::X.
  Eigen::Index offset = 0;  // index of x[0][0]
  double final_position = 0.0;
  // At least 1e-3, so an axis whose final position equals its start still gets a finite weight.
  double scale = 1.0;  // normalisation of the terminal residual
  // Only when post-switch states are predicted, per horizon sample h:
  // y[N + T + h] = output_of_last_state.row(h) . x[N - 1] + output_offset[h].
  Eigen::MatrixXd output_of_last_state;
  Eigen::VectorXd output_offset;
};

// Variable layout: positions occupy [0, N*dof), velocities [N*dof, 2N*dof), accelerations [2N*dof,
// 3N*dof), then each axis's L * n_m modal states. With N = 4 and dof = 2, Q(1,1) = 3, V(1,1) = 11,
// A(1,1) = 19.
struct Program {
  Eigen::Index n = 0;  // window samples N
  Eigen::Index dof = 0;
  Eigen::Index tail = 0;     // T
  Eigen::Index horizon = 0;  // H
  // N when post-switch states are predicted, otherwise N + T + H, so the modal state variables
  // reach through the tail and the horizon.
  Eigen::Index modal_samples = 0;  // L
  double dt = 0.0;
  bool predict = false;
  Eigen::VectorXd final_position;
  std::vector<ModeledAxis> axes;
  Eigen::Index variable_count = 0;

  Eigen::Index Q(Eigen::Index i, Eigen::Index j) const { return i * dof + j; }
  Eigen::Index V(Eigen::Index i, Eigen::Index j) const { return (n + i) * dof + j; }
  Eigen::Index A(Eigen::Index i, Eigen::Index j) const { return (2 * n + i) * dof + j; }
  // Index of state r of the axis at sample k; the axis's offset plus k whole state vectors, e.g.
  // offset 24, n_m 2, k 3, r 1 gives 31.
  Eigen::Index X(const ModeledAxis& axis, Eigen::Index k, Eigen::Index r) const {
    return axis.offset + k * axis.states + r;
  }
};

// Command of the axis at a sample at or after the window: the tail, then the
// final position held.
double CommandAfterWindow(const ExplicitModalSwitchRequest& request, const Program& program,
                          const ModeledAxis& axis, Eigen::Index k) {
  // Expects k >= N; when T is zero this branch is never taken, so a missing fixed_tail is never
  // dereferenced.
  if (k < program.n + program.tail) {
    return request.fixed_tail->positions(k - program.n, axis.joint);
  }
  return axis.final_position;
}

// Sum of squared affine terms w (g'x + d)^2: 2 w g g' into P, 2 w d g into the
// linear vector and w d^2 into a constant the solver never sees.
class CostBuilder {
 public:
  // One linear entry per variable, all starting at zero; the columns handed to AddSquare must be
  // below variable_count.
  explicit CostBuilder(Eigen::Index variable_count) : linear_(static_cast<std::size_t>(variable_count), 0.0) {}

  // Adds every ordered pair (a, b), so P is built as its full symmetric form and the duplicates
  // from overlapping squares are summed later by setFromTriplets. With weight 1, coefficients {1,
  // -1} and offset 0 the entries are 2, -2, -2, 2.
  void AddSquare(double weight, const Eigen::Index* columns, const double* coefficients, int count,
                 double offset) {
    for (int a = 0; a < count; ++a) {
      for (int b = 0; b < count; ++b) {
        const double value = 2.0 * weight * coefficients[a] * coefficients[b];
        // Zero products add no triplet, so a zero weight leaves P untouched, although the linear
        // and constant terms still receive (zero) contributions.
        if (value != 0.0) {
          triplets_.emplace_back(static_cast<int>(columns[a]), static_cast<int>(columns[b]), value);
        }
      }
      linear_[static_cast<std::size_t>(columns[a])] += 2.0 * weight * offset * coefficients[a];
    }
    // The constant is kept for the report's objective value only, as the solver is never given it.
    constant_ += weight * offset * offset;
  }

  // For a single variable w (x + d)^2: 2w on the diagonal, 2wd linear, wd^2 constant; tracking
  // weight 1 and reference 0.5 give 2, -1 and 0.25.
  void AddSquare(double weight, Eigen::Index column, double offset) {
    const double one = 1.0;
    AddSquare(weight, &column, &one, 1, offset);
  }

  std::vector<Triplet>& triplets() { return triplets_; }
  std::vector<double>& linear() { return linear_; }
  double constant() const { return constant_; }

 private:
  std::vector<Triplet> triplets_;
  std::vector<double> linear_;
  double constant_ = 0.0;
};

// Tags rows only so that FillRowDiagnostics can report dynamics and terminal residuals apart from
// plain rows.
enum RowMark : unsigned char { kPlainRow = 0, kDynamicsRow = 1, kTerminalRow = 2 };

// Two-sided constraint rows, stored row by row.
class RowBuilder {
 public:
  // The leading 0 makes row r's terms [start_[r], start_[r + 1]) once Close has been called r + 1
  // times.
  RowBuilder() { start_.push_back(0); }

  void Term(Eigen::Index column, double coefficient) {
    // Zero coefficients are dropped, so a row may end up with fewer terms than appended, or none
    // at all.
    if (coefficient != 0.0) {
      columns_.push_back(static_cast<int>(column));
      values_.push_back(coefficient);
    }
  }

  // Ends the current row: every Term since the previous Close belongs to it. Equal bounds make it
  // an equality row; an infinite bound makes it one-sided.
  void Close(double lower, double upper, RowMark mark = kPlainRow) {
    start_.push_back(columns_.size());
    lower_.push_back(lower);
    upper_.push_back(upper);
    marks_.push_back(mark);
  }

  std::size_t row_count() const { return lower_.size(); }
  std::size_t term_count() const { return columns_.size(); }
  std::size_t begin(std::size_t row) const { return start_[row]; }
  std::size_t end(std::size_t row) const { return start_[row + 1]; }
  int column(std::size_t term) const { return columns_[term]; }
  double value(std::size_t term) const { return values_[term]; }
  double lower(std::size_t row) const { return lower_[row]; }
  double upper(std::size_t row) const { return upper_[row]; }
  RowMark mark(std::size_t row) const { return static_cast<RowMark>(marks_[row]); }

  void Reserve(std::size_t rows, std::size_t terms) {
    start_.reserve(rows + 1);
    lower_.reserve(rows);
    upper_.reserve(rows);
    marks_.reserve(rows);
    columns_.reserve(terms);
    values_.reserve(terms);
  }

  // The row's value at x, used after the solve to measure residuals against the stored bounds.
  double Product(std::size_t row, const std::vector<double>& x) const {
    double sum = 0.0;
    for (std::size_t t = start_[row]; t < start_[row + 1]; ++t) {
      sum += values_[t] * x[static_cast<std::size_t>(columns_[t])];
    }
    return sum;
  }

 private:
  std::vector<std::size_t> start_;
  std::vector<int> columns_;
  std::vector<double> values_;
  std::vector<double> lower_;
  std::vector<double> upper_;
  std::vector<unsigned char> marks_;
};

// p_full holds the full symmetric P from CostBuilder; the solver only ever receives its upper
// triangle.
struct AssembledProgram {
  Program program;
  SparseMatrix p_full;
  std::vector<double> linear;
  double constant = 0.0;
  RowBuilder rows;
};

struct ConicForm {
  SparseMatrix constraints;
  std::vector<double> rhs;
  std::vector<Cone> cones;
};

// Copies one column out of the row-major matrix into a contiguous vector.
Eigen::VectorXd Column(const RowMajorMatrix& matrix, Eigen::Index column) { return matrix.col(column); }

// A NaN weight fails because isfinite rejects it before the sign test.
void ValidateWeight(double weight, const char* name) {
  Require(std::isfinite(weight) && weight >= 0.0, std::string(name) + " must be finite and nonnegative");
}

// Checks the request in the order callers can rely on and lays out the
// program: sizes, modeled axes with their cascades and initial states.
Program Prepare(const ExplicitModalSwitchRequest& request, bool coarse_grid) {
  const JointTrajectory& reference = request.native_reference;
  Program program;
  // The reference must have at least two uniformly spaced samples; its first step defines dt for
  // everything below.
  program.dt = RequireUniformSamplePeriod(reference, "native_reference");
  program.n = reference.positions.rows();
  program.dof = reference.positions.cols();
  const double dt = program.dt;

  const JointTrajectory& history = request.command_history;
  Require(history.positions.cols() == program.dof, "command_history and native_reference must have matching dof");
  // A single-sample history has no period of its own, so only its end instant is checked against
  // the reference.
  if (history.positions.rows() >= 2) {
    Require(PeriodsMatch(RequireUniformSamplePeriod(history, "command_history"), dt,
                         FirstStepsRoundingS(history, reference)),
            "command_history must use the native sample period");
  }
  const double history_end = history.time[history.time.size() - 1];
  // The last history instant plus one dt must meet the reference's first instant, e.g. history
  // ending at 0.99 s with dt 0.01 and reference starting at 1.00 s.
  Require(InstantsMatch(history_end + dt, reference.time[0], dt,
                        OneSampleAfterRoundingS(history_end, reference.time[0], reference.time[0], reference.time[1])),
          "command_history must end one native sample before the switch");
  if (request.fixed_tail) {
    const JointTrajectory& tail = *request.fixed_tail;
    Require(tail.positions.cols() == program.dof, "fixed_tail and native_reference must have matching dof");
    if (tail.positions.rows() >= 2) {
      Require(PeriodsMatch(RequireUniformSamplePeriod(tail, "fixed_tail"), dt, FirstStepsRoundingS(tail, reference)),
              "fixed_tail must use the native sample period");
    }
    // The tail must start one dt after the last reference sample, the attach instant.
    const double attach = reference.time[program.n - 1];
    Require(InstantsMatch(attach + dt, tail.time[0], dt,
                          OneSampleAfterRoundingS(attach, tail.time[0], reference.time[0], reference.time[1])),
            "fixed_tail must begin one native sample after attach");
  }
  Require(!request.modes_rad_s_by_axis.empty(), "modes_rad_s_by_axis must not be empty");
  ValidateWeight(request.modal_objective_weight, "modal_objective_weight");
  ValidateWeight(request.acceleration_weight, "acceleration_weight");
  ValidateWeight(request.jerk_weight, "jerk_weight");
  ValidateWeight(request.tracking_weight, "tracking_weight");
  Require(std::isfinite(request.terminal_horizon_s) && request.terminal_horizon_s > 0.0,
          "terminal_horizon_s must be finite and positive");
  for (const auto* box : {&request.limits.q, &request.limits.qd, &request.limits.qdd, &request.limits.qddd}) {
    if (box->has_value()) {
      // Only the size of each box's lower vector is compared with dof.
      Require((*box)->lower.size() == program.dof, "joint limits must match native_reference dof");
    }
  }
  // Axes are appended in the iteration order of modes_rad_s_by_axis, and max_terminal_residual_rad
  // is read by position in that same order.
  for (const auto& [joint, modes] : request.modes_rad_s_by_axis) {
    Require(joint < static_cast<std::uint64_t>(program.dof), "modeled axis is outside the reference joint range");
    ModeledAxis axis;
    axis.joint = static_cast<Eigen::Index>(joint);
    // Cascade construction validates the modes and the sample period and throws
    // std::invalid_argument on bad values.
    axis.cascade = BuildDiscreteModalCascade(modes, dt);
    // The state after the last history command, which the dynamics rows treat as x[-1].
    axis.initial_state =
        ModalCascadeStateFromCommandHistory(axis.cascade, Column(history.positions, axis.joint));
    axis.states = axis.cascade.a_matrix.rows();
    program.axes.push_back(std::move(axis));
  }
  if (request.max_terminal_residual_rad) {
    const std::vector<double>& bounds = *request.max_terminal_residual_rad;
    Require(bounds.size() == program.axes.size(), "max_terminal_residual_rad must contain one value per modeled axis");
    for (double bound : bounds) {
      Require(std::isfinite(bound) && bound >= 0.0, "max_terminal_residual_rad must contain finite nonnegative values");
    }
  }

  program.tail = request.fixed_tail ? request.fixed_tail->positions.rows() : 0;
  // Samples needed to cover terminal_horizon_s, at least one: 0.05 s at dt 0.01 gives 5, and a
  // horizon shorter than the tolerance, which would round to 0, still gives 1.
  program.horizon = std::max<Eigen::Index>(
      1, PeriodsToCover(request.terminal_horizon_s, dt,
                        DurationPeriodCountTolerance(request.terminal_horizon_s, dt, reference.time[0],
                                                     reference.time[1])));
  program.predict = request.predict_post_switch_states;
  // With prediction only the window's modal states are variables; the tail and horizon states
  // follow in closed form from x[N-1].
  program.modal_samples = program.predict ? program.n : program.n + program.tail + program.horizon;
  // Everything per sample (the cost and rows of the horizon, the prediction,
  // the diagnostics) is allocated only after this.
  ModalSwitchProgramShape shape;
  // The shape is checked before anything per sample is allocated; RequireRepresentableProgram
  // throws std::bad_alloc if any count exceeds the int range.
  shape.samples = program.n;
  shape.joints = program.dof;
  shape.tail = program.tail;
  shape.horizon = program.horizon;
  for (const ModeledAxis& axis : program.axes) {
    shape.states.push_back(axis.states);
  }
  shape.state_boxes = static_cast<int>(request.limits.q.has_value()) + static_cast<int>(request.limits.qd.has_value()) +
                      static_cast<int>(request.limits.qdd.has_value());
  shape.jerk_box = request.limits.qddd.has_value();
  shape.coarse_grid = coarse_grid;
  shape.residual_bounds = request.max_terminal_residual_rad.has_value();
  shape.predict = program.predict;
  RequireRepresentableProgram(shape);
  // The position the modes must settle to: the last tail sample when there is a tail, otherwise
  // the last reference sample.
  program.final_position = program.tail > 0 ? Eigen::VectorXd(request.fixed_tail->positions.row(program.tail - 1))
                                            : Eigen::VectorXd(reference.positions.row(program.n - 1));
  // Modal variables start right after the 3 * N * dof joint variables.
  Eigen::Index offset = 3 * program.n * program.dof;
  for (ModeledAxis& axis : program.axes) {
    axis.offset = offset;
    offset += axis.states * program.modal_samples;
    axis.final_position = program.final_position[axis.joint];
    // An axis moving 0.2 rad gets scale 0.2, so its modal weight is divided by 0.04; one moving
    // 1e-5 rad uses the 1e-3 floor instead.
    axis.scale = std::max(std::abs(axis.final_position - reference.positions(0, axis.joint)), 1e-3);
  }
  program.variable_count = offset;
  return program;
}

// With predicted post-switch states: the state at N + j is Phi_j x[N-1] + c_j,
// with Phi_j = Ad^(j+1) and c_j the response to the commands after the window.
// Only the horizon's outputs are kept.
void PredictPostSwitchOutputs(const ExplicitModalSwitchRequest& request, Program& program) {
  // Simulates the tail and the horizon past the window; only the last H steps produce outputs.
  const Eigen::Index simulated = program.tail + program.horizon;
  for (ModeledAxis& axis : program.axes) {
    const Eigen::MatrixXd ad = axis.cascade.a_matrix;
    const Eigen::VectorXd bd = axis.cascade.b_matrix.col(0);
    const Eigen::RowVectorXd cd = axis.cascade.c_matrix.row(0);
    axis.output_of_last_state.resize(program.horizon, axis.states);
    axis.output_offset.resize(program.horizon);
    // Starting at Ad means that in iteration j phi equals Ad^(j+1), the map from x[N-1] to x[N+j];
    // it is advanced only after use.
    Eigen::MatrixXd phi = ad;
    Eigen::VectorXd c = Eigen::VectorXd::Zero(axis.states);
    for (Eigen::Index j = 0; j < simulated; ++j) {
      // c accumulates the response from a zero state to the commands after the window, so c_j is
      // the part of x[N+j] that does not depend on x[N-1].
      c = ad * c + bd * CommandAfterWindow(request, program, axis, program.n + j);
      // With T = 2 and H = 3, iterations j = 2, 3, 4 fill horizon rows 0, 1, 2.
      if (j >= program.tail) {
        axis.output_of_last_state.row(j - program.tail) = cd * phi;
        axis.output_offset[j - program.tail] = cd.dot(c);
      }
      phi = ad * phi;
    }
  }
}

void AddCost(const ExplicitModalSwitchRequest& request, const Program& program, CostBuilder& cost) {
  const RowMajorMatrix& reference = request.native_reference.positions;
  const Eigen::Index n = program.n;
  const Eigen::Index dof = program.dof;
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < dof; ++j) {
      // tracking_weight (q - reference)^2 at every window sample and joint.
      cost.AddSquare(request.tracking_weight, program.Q(i, j), -reference(i, j));
    }
  }
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < dof; ++j) {
      cost.AddSquare(request.acceleration_weight, program.A(i, j), 0.0);
    }
  }
  // jerk_weight * dt * ((a[i] - a[i-1]) / dt)^2
  const double jerk_weight = request.jerk_weight / program.dt;
  const double difference[2] = {1.0, -1.0};
  for (Eigen::Index i = 1; i < n; ++i) {
    for (Eigen::Index j = 0; j < dof; ++j) {
      const Eigen::Index columns[2] = {program.A(i, j), program.A(i - 1, j)};
      cost.AddSquare(jerk_weight, columns, difference, 2, 0.0);
    }
  }
  std::vector<Eigen::Index> columns;
  std::vector<double> coefficients;
  for (const ModeledAxis& axis : program.axes) {
    // Dividing by scale^2 puts axes with different travel on a comparable footing, matching the
    // normalisation of the reported residual energy.
    const double weight = request.modal_objective_weight / (axis.scale * axis.scale);
    columns.resize(static_cast<std::size_t>(axis.states));
    coefficients.resize(static_cast<std::size_t>(axis.states));
    for (Eigen::Index h = 0; h < program.horizon; ++h) {
      // Sample index of horizon step h in the simulated sequence.
      const Eigen::Index k = n + program.tail + h;
      double offset = -axis.final_position;
      for (Eigen::Index r = 0; r < axis.states; ++r) {
        // With prediction the output at k is a function of x[N-1]; otherwise it is c . x[k] on
        // that sample's own state variables.
        if (program.predict) {
          columns[r] = program.X(axis, n - 1, r);
          coefficients[r] = axis.output_of_last_state(h, r);
        } else {
          columns[r] = program.X(axis, k, r);
          coefficients[r] = axis.cascade.c_matrix(0, r);
        }
      }
      if (program.predict) {
        offset += axis.output_offset[h];
      }
      // The squared term is the output minus final_position, plus the predicted offset when states
      // are predicted.
      cost.AddSquare(weight, columns.data(), coefficients.data(), static_cast<int>(axis.states), offset);
    }
  }
}

void AddRows(const ExplicitModalSwitchRequest& request, const Program& program, bool coarse_grid,
             RowBuilder& rows) {
  const JointTrajectory& reference = request.native_reference;
  const Eigen::Index n = program.n;
  const Eigen::Index dof = program.dof;
  const double dt = program.dt;
  // Trapezoidal weight: each step adds dt/2 of the two neighbouring rates.
  const double half_dt = dt / 2.0;

  // 1. Trapezoidal integration of velocity into position and of acceleration
  // into velocity.
  for (Eigen::Index i = 1; i < n; ++i) {
    for (Eigen::Index j = 0; j < dof; ++j) {
      rows.Term(program.Q(i, j), 1.0);
      rows.Term(program.Q(i - 1, j), -1.0);
      rows.Term(program.V(i - 1, j), -half_dt);
      rows.Term(program.V(i, j), -half_dt);
      rows.Close(0.0, 0.0);
      rows.Term(program.V(i, j), 1.0);
      rows.Term(program.V(i - 1, j), -1.0);
      rows.Term(program.A(i - 1, j), -half_dt);
      rows.Term(program.A(i, j), -half_dt);
      rows.Close(0.0, 0.0);
    }
  }
  // 2-4. The window starts and ends on the reference's state.
  const RowMajorMatrix* pinned[3] = {&reference.positions, &reference.velocities(), &reference.accelerations()};
  for (int derivative = 0; derivative < 3; ++derivative) {
    // Pins q, v and a at samples 0 and N-1; with N = 1 both indices are 0, so each pin row appears
    // twice.
    for (Eigen::Index i : {Eigen::Index{0}, n - 1}) {
      for (Eigen::Index j = 0; j < dof; ++j) {
        const Eigen::Index column = derivative == 0 ? program.Q(i, j) : derivative == 1 ? program.V(i, j)
                                                                                         : program.A(i, j);
        const double value = (*pinned[derivative])(i, j);
        rows.Term(column, 1.0);
        rows.Close(value, value);
      }
    }
  }
  // 5. State boxes.
  const auto& limits = request.limits;
  // Each present box adds one two-sided row per sample and joint; an absent box adds none.
  const std::optional<util::timing::JointStateBox>* boxes[3] = {&limits.q, &limits.qd, &limits.qdd};
  for (int derivative = 0; derivative < 3; ++derivative) {
    if (!boxes[derivative]->has_value()) {
      continue;
    }
    const auto& box = **boxes[derivative];
    for (Eigen::Index i = 0; i < n; ++i) {
      for (Eigen::Index j = 0; j < dof; ++j) {
        const Eigen::Index column = derivative == 0 ? program.Q(i, j) : derivative == 1 ? program.V(i, j)
                                                                                         : program.A(i, j);
        rows.Term(column, 1.0);
        rows.Close(box.lower[j], box.upper[j]);
      }
    }
  }
  // 6. Jerk box on the acceleration differences; on a coarse grid also on the
  // scaled differences that bound the jerk of the quintic the native switch is
  // rebuilt from.
  if (limits.qddd) {
    const auto& box = *limits.qddd;
    // Each scale adds two one-sided rows, one per bound, so a coarse grid adds six rows per sample
    // and joint beyond the plain jerk row, as CountModalSwitchProgram assumes.
    const double scales[3] = {6.0, -9.0, 6.0};
    for (Eigen::Index i = 1; i < n; ++i) {
      for (Eigen::Index j = 0; j < dof; ++j) {
        rows.Term(program.A(i, j), 1.0 / dt);
        rows.Term(program.A(i - 1, j), -1.0 / dt);
        rows.Close(box.lower[j], box.upper[j]);
        if (!coarse_grid) {
          continue;
        }
        for (double scale : scales) {
          for (int side = 0; side < 2; ++side) {
            rows.Term(program.A(i, j), scale / dt);
            rows.Term(program.A(i - 1, j), -scale / dt);
            if (side == 0) {
              // One-sided, so ToConicForm places each of these rows in exactly one inequality
              // group.
              rows.Close(-kInfinity, box.upper[j]);
            } else {
              rows.Close(box.lower[j], kInfinity);
            }
          }
        }
      }
    }
  }
  // 7. Modal dynamics x[k] = Ad x[k-1] + Bd u[k], from x[-1] = x_init.
  for (const ModeledAxis& axis : program.axes) {
    const ModalMatrix& ad = axis.cascade.a_matrix;
    const ModalMatrix& bd = axis.cascade.b_matrix;
    // Folding x[-1] in as Ad x_init makes the k = 0 row read x[0] - Bd q[0] = Ad x_init.
    const Eigen::VectorXd start = ad * axis.initial_state;
    for (Eigen::Index k = 0; k < program.modal_samples; ++k) {
      // Inside the window the command is the position variable q[k, joint]; after it, the fixed
      // command goes to the right-hand side.
      const double command = k >= n ? CommandAfterWindow(request, program, axis, k) : 0.0;
      for (Eigen::Index r = 0; r < axis.states; ++r) {
        rows.Term(program.X(axis, k, r), 1.0);
        if (k > 0) {
          for (Eigen::Index t = 0; t < axis.states; ++t) {
            rows.Term(program.X(axis, k - 1, t), -ad(r, t));
          }
        }
        if (k < n) {
          rows.Term(program.Q(k, axis.joint), -bd(r, 0));
        }
        // Right-hand side: Ad x_init at k = 0, Bd u[k] for k >= N, zero in between.
        const double value = (k == 0 ? start[r] : 0.0) + (k >= n ? bd(r, 0) * command : 0.0);
        rows.Close(value, value, kDynamicsRow);
      }
    }
  }
  // 8. Terminal residual bounds.
  if (request.max_terminal_residual_rad) {
    const std::vector<double>& bounds = *request.max_terminal_residual_rad;
    for (std::size_t m = 0; m < program.axes.size(); ++m) {
      const ModeledAxis& axis = program.axes[m];
      for (Eigen::Index h = 0; h < program.horizon; ++h) {
        double offset = 0.0;
        for (Eigen::Index r = 0; r < axis.states; ++r) {
          if (program.predict) {
            rows.Term(program.X(axis, n - 1, r), axis.output_of_last_state(h, r));
          } else {
            rows.Term(program.X(axis, n + program.tail + h, r), axis.cascade.c_matrix(0, r));
          }
        }
        if (program.predict) {
          offset = axis.output_offset[h];
        }
        // The bounds are shifted by the predicted offset, since the row holds only the x-dependent
        // part of the output; final 1.0, bound 0.01 and offset 0.3 give [0.69, 0.71].
        rows.Close(axis.final_position - bounds[m] - offset, axis.final_position + bounds[m] - offset, kTerminalRow);
      }
    }
  }
}

AssembledProgram Assemble(const ExplicitModalSwitchRequest& request, bool coarse_grid) {
  AssembledProgram assembled;
  assembled.program = Prepare(request, coarse_grid);
  Program& program = assembled.program;
  // Must run before AddCost and AddRows, which both read output_of_last_state and output_offset
  // when predicting.
  if (program.predict) {
    PredictPostSwitchOutputs(request, program);
  }
  CostBuilder cost(program.variable_count);
  AddCost(request, program, cost);
  // The int cast stays in range because Prepare already checked the variable count with
  // RequireRepresentableProgram.
  const int n = static_cast<int>(program.variable_count);
  assembled.p_full.resize(n, n);
  // Duplicate (row, column) triplets are summed here, which merges overlapping squares such as
  // adjacent jerk terms.
  assembled.p_full.setFromTriplets(cost.triplets().begin(), cost.triplets().end());
  assembled.p_full.makeCompressed();
  assembled.linear = std::move(cost.linear());
  assembled.constant = cost.constant();
  AddRows(request, program, coarse_grid, assembled.rows);
  return assembled;
}

// Finite bounds no more than 1e-12 apart count as equality; all the pin and dynamics rows qualify.
bool IsEqualityRow(double lower, double upper) {
  return std::isfinite(lower) && std::isfinite(upper) && std::abs(upper - lower) <= 1e-12;
}

// Equality rows into the zero cone, then every finite upper bound, then every
// finite lower bound (negated) into the nonnegative cone, each group in the
// order its rows were appended.
ConicForm ToConicForm(const RowBuilder& rows, Eigen::Index variable_count) {
  std::vector<int> equalities;
  std::vector<int> uppers;
  std::vector<int> lowers;
  for (std::size_t row = 0; row < rows.row_count(); ++row) {
    const double lower = rows.lower(row);
    const double upper = rows.upper(row);
    // An equality row goes only to the zero cone; any other row can enter both inequality groups,
    // e.g. [0, 3] yields one upper and one lower conic row, [-inf, 2] only an upper one.
    if (IsEqualityRow(lower, upper)) {
      equalities.push_back(static_cast<int>(row));
      continue;
    }
    if (std::isfinite(upper)) {
      uppers.push_back(static_cast<int>(row));
    }
    if (std::isfinite(lower)) {
      lowers.push_back(static_cast<int>(row));
    }
  }
  ConicForm form;
  std::vector<Triplet> triplets;
  triplets.reserve(2 * rows.term_count());
  int conic_row = 0;
  // Copies a group's terms scaled by sign and its bound as right-hand side, numbering conic rows
  // consecutively in append order.
  auto append = [&](const std::vector<int>& group, double sign, bool lower_bound) {
    for (int row : group) {
      const auto r = static_cast<std::size_t>(row);
      for (std::size_t t = rows.begin(r); t < rows.end(r); ++t) {
        triplets.emplace_back(conic_row, rows.column(t), sign * rows.value(t));
      }
      form.rhs.push_back(lower_bound ? -rows.lower(r) : rows.upper(r));
      ++conic_row;
    }
  };
  form.rhs.reserve(equalities.size() + uppers.size() + lowers.size());
  append(equalities, 1.0, false);
  append(uppers, 1.0, false);
  // Lower bounds are negated so that a . x >= lower becomes -a . x <= -lower, the same shape as
  // the upper rows.
  append(lowers, -1.0, true);
  form.constraints.resize(conic_row, static_cast<int>(variable_count));
  form.constraints.setFromTriplets(triplets.begin(), triplets.end());
  form.constraints.makeCompressed();
  // Empty groups add no cone, so the list holds zero to three cones; upper and lower rows form two
  // separate nonnegative cones.
  if (!equalities.empty()) {
    form.cones.push_back(Cone{0, equalities.size()});
  }
  if (!uppers.empty()) {
    form.cones.push_back(Cone{1, uppers.size()});
  }
  if (!lowers.empty()) {
    form.cones.push_back(Cone{1, lowers.size()});
  }
  return form;
}

Settings ModalSwitchSettings(bool coarse_grid) {
  Settings settings;
  // Defaults for the fine grid; the coarse grid below makes the reduced tolerances equal the full
  // ones and doubles the iteration cap.
  settings.max_iter = 200;
  settings.time_limit = kInfinity;
  settings.verbose = false;
  settings.tol_gap_abs = 1e-9;
  settings.tol_gap_rel = 1e-9;
  settings.tol_feas = 1e-9;
  settings.reduced_tol_gap_abs = 5e-5;
  settings.reduced_tol_gap_rel = 5e-5;
  settings.reduced_tol_feas = 1e-4;
  settings.iterative_refinement_enable = true;
  settings.iterative_refinement_max_iter = 10;
  settings.max_threads = 1;
  if (coarse_grid) {
    settings.reduced_tol_gap_abs = 1e-9;
    settings.reduced_tol_gap_rel = 1e-9;
    settings.reduced_tol_feas = 1e-9;
    settings.iterative_refinement_max_iter = 20;
    settings.max_iter = 400;
  }
  return settings;
}

// The solver takes only the upper triangle; prune(0.0) drops entries that cancelled to exactly
// zero in the triplet sums.
SparseMatrix UpperTriangle(const SparseMatrix& full) {
  SparseMatrix upper = full.triangularView<Eigen::Upper>();
  upper.prune(0.0);
  upper.makeCompressed();
  return upper;
}

// Per modeled axis: the modal states over every simulated sample, the output,
// the terminal residual and its RMS and peak; and the totals over the axes.
void FillModalDiagnostics(const ExplicitModalSwitchRequest& request, const Program& program,
                          const std::vector<double>& x, const RowMajorMatrix& positions,
                          ExplicitModalSwitchOptimizationResult& result) {
  // Diagnostics cover N + T + H samples whether or not the states were variables.
  const Eigen::Index simulated = program.n + program.tail + program.horizon;
  double energy = 0.0;
  double largest_peak = 0.0;
  double peak_sum = 0.0;
  bool first = true;
  for (const ModeledAxis& axis : program.axes) {
    ModalMatrix states(simulated, axis.states);
    // With prediction only the window's states exist in x, so all states are re-simulated from
    // x_init with the solved positions and then the tail and final commands.
    if (program.predict) {
      const ModalMatrix& ad = axis.cascade.a_matrix;
      const Eigen::VectorXd bd = axis.cascade.b_matrix.col(0);
      Eigen::VectorXd state = axis.initial_state;
      for (Eigen::Index k = 0; k < simulated; ++k) {
        const double command =
            k < program.n ? positions(k, axis.joint) : CommandAfterWindow(request, program, axis, k);
        state = ad * state + bd * command;
        states.row(k) = state.transpose();
      }
    } else {
      // Without prediction modal_samples equals this count, so every simulated sample's state is
      // read directly from x.
      for (Eigen::Index k = 0; k < simulated; ++k) {
        for (Eigen::Index r = 0; r < axis.states; ++r) {
          states(k, r) = x[static_cast<std::size_t>(program.X(axis, k, r))];
        }
      }
    }
    ModalMatrix response = states * axis.cascade.c_matrix.transpose();
    // Only the last H outputs, the horizon, count as terminal residual.
    ModalMatrix residual = response.bottomRows(program.horizon).array() - axis.final_position;
    const double squares = residual.squaredNorm();
    const double rms = std::sqrt(squares / static_cast<double>(program.horizon));
    const double peak = residual.cwiseAbs().maxCoeff();
    // Each axis's squared residual is divided by scale^2, as in the modal cost weights.
    energy += squares / (axis.scale * axis.scale);
    // The flag seeds the maximum with the first axis's peak.
    if (first || peak > largest_peak) {
      largest_peak = peak;
      first = false;
    }
    peak_sum += peak;
    const auto key = static_cast<std::uint64_t>(axis.joint);
    result.modal_states_by_axis.emplace(key, std::move(states));
    result.modal_response_by_axis_rad.emplace(key, std::move(response));
    result.terminal_residual_by_axis_rad.emplace(key, std::move(residual));
    result.terminal_rms_residual_by_axis_rad.emplace(key, rms);
    result.terminal_peak_residual_by_axis_rad.emplace(key, peak);
  }
  result.normalized_terminal_residual_energy = energy;
  result.max_terminal_residual_rad = largest_peak;
  // Prepare rejects an empty modes_rad_s_by_axis, so the average never divides by zero.
  result.average_terminal_residual_rad = peak_sum / static_cast<double>(program.axes.size());
}

// Residuals of the appended rows at the solution.
void FillRowDiagnostics(const RowBuilder& rows, const std::vector<double>& x, ExplicitModalSwitchQpReport& report) {
  double violation = 0.0;
  double dynamics = 0.0;
  double terminal = 0.0;
  for (std::size_t row = 0; row < rows.row_count(); ++row) {
    const double value = rows.Product(row, x);
    const double lower = rows.lower(row);
    const double upper = rows.upper(row);
    // Zero when the row lies within its bounds; an infinite bound is never tested.
    double excess = 0.0;
    if (std::isfinite(lower)) {
      excess = std::max(excess, lower - value);
    }
    if (std::isfinite(upper)) {
      excess = std::max(excess, value - upper);
    }
    violation = std::max(violation, excess);
    if (rows.mark(row) == kDynamicsRow) {
      // Dynamics rows are equalities, so the distance to the lower bound is their residual.
      dynamics = std::max(dynamics, std::abs(value - lower));
    } else if (rows.mark(row) == kTerminalRow) {
      terminal = std::max(terminal, excess);
    }
  }
  report.max_constraint_violation = violation;
  report.max_modal_dynamics_residual = dynamics;
  report.max_terminal_residual_bound_violation_rad = terminal;
}

}  // namespace

double RequireUniformSamplePeriod(const JointTrajectory& trajectory, const std::string& name) {
  const Eigen::VectorXd& time = trajectory.time;
  Require(time.size() >= 2, name + " must be uniformly sampled with at least two samples");
  // Both failures carry the same message; the period is taken from the first step.
  Require(util::timing::StepsMatchFirstStep(time),
          name + " must be uniformly sampled with at least two samples");
  return time[1] - time[0];
}

// Tolerance 1e-8 + 1e-5 |b| + rounding; for b = 0.01 with no rounding that is 1.1e-7 s.
bool PeriodsMatch(double a, double b, double rounding_s) {
  return std::abs(a - b) <= 1e-8 + 1e-5 * std::abs(b) + rounding_s;
}

bool InstantsMatch(double a, double b, double sample_period_s, double rounding_s) {
  // The relative part scales with the sample period, not with the size of the instants compared.
  return std::abs(a - b) <= 1e-8 + 1e-5 * std::abs(sample_period_s) + rounding_s;
}

double FirstStepsRoundingS(const JointTrajectory& a, const JointTrajectory& b) {
  return RoundingsS(util::timing::kRoundingsOfTwoSteps, {a.time[0], a.time[1], b.time[0], b.time[1]});
}

double OneSampleAfterRoundingS(double earlier, double later, double first, double second) {
  // The second instant passed is one reference step after `earlier`, the instant expected to meet
  // `later`.
  return RoundingsS(kRoundingsOfOneSampleAfter, {earlier, earlier + (second - first), later, first, second});
}

// Counts in double so that products of large sizes cannot overflow before being compared against
// the int range; terms dropped for zero coefficients make these upper bounds. For N = 3, dof 1,
// one two-state axis, T = 0, H = 2, no boxes and no prediction: 4 integration + 6 pin + 10
// dynamics = 20 rows.
ModalSwitchProgramSizes CountModalSwitchProgram(const ModalSwitchProgramShape& shape) {
  const auto n = static_cast<double>(shape.samples);
  const auto dof = static_cast<double>(shape.joints);
  const auto tail = static_cast<double>(shape.tail);
  const auto horizon = static_cast<double>(shape.horizon);
  const double modal_samples = shape.predict ? n : n + tail + horizon;
  const double window = n * dof;              // (i, j) of the window
  const double successive = (n - 1.0) * dof;  // (i, j) with a predecessor
  double states = 0.0;
  double dynamics_terms = 0.0;
  double state_products = 0.0;
  for (const Eigen::Index count : shape.states) {
    const auto m = static_cast<double>(count);
    states += m;
    // x[k]: 1, x[k-1]: Ad's row for k > 0, q[k]: -Bd for k < N.
    dynamics_terms += m * (modal_samples + (modal_samples - 1.0) * m + n);
    state_products += m * m;
  }
  const double box_rows = static_cast<double>(shape.state_boxes) * window;
  const double jerk_rows = shape.jerk_box ? successive : 0.0;
  const double coarse_jerk_rows = shape.jerk_box && shape.coarse_grid ? 6.0 * successive : 0.0;
  const double terminal_rows = shape.residual_bounds ? horizon * static_cast<double>(shape.states.size()) : 0.0;
  const double terminal_terms = shape.residual_bounds ? horizon * states : 0.0;

  ModalSwitchProgramSizes sizes;
  sizes.steps = n + tail + horizon;
  // Three joint blocks of N * dof plus L states for each modeled state.
  sizes.variables = 3.0 * window + modal_samples * states;
  sizes.rows = 2.0 * successive + 6.0 * dof + box_rows + jerk_rows + coarse_jerk_rows + modal_samples * states +
               terminal_rows;
  // The boxes, the jerk box and the residual bounds are two-sided.
  sizes.conic_rows = sizes.rows + box_rows + jerk_rows + terminal_rows;
  // Integration rows have four terms each, two rows per successive pair; two-sided box, jerk and
  // terminal rows are counted once per side.
  sizes.conic_nonzeros = 8.0 * successive + 6.0 * dof + 2.0 * box_rows + 4.0 * jerk_rows + 2.0 * coarse_jerk_rows +
                         dynamics_terms + 2.0 * terminal_terms;
  // Tracking and acceleration one entry each, jerk four, and per horizon
  // sample the outer product of each axis's output row.
  sizes.cost_entries = 2.0 * window + 4.0 * successive + horizon * state_products;
  return sizes;
}

void RequireIndexable(double count) {
  // Written negated so that a NaN count also fails; too large a program surfaces as
  // std::bad_alloc.
  if (!(count <= static_cast<double>(std::numeric_limits<int>::max()))) {
    throw std::bad_alloc();
  }
}

void RequireRepresentableProgram(const ModalSwitchProgramShape& shape) {
  const ModalSwitchProgramSizes sizes = CountModalSwitchProgram(shape);
  for (const double count :
       {sizes.steps, sizes.variables, sizes.conic_rows, sizes.conic_nonzeros, sizes.cost_entries}) {
    RequireIndexable(count);
  }
}

Eigen::Index CountFromDouble(double count) {
  // 2^62: beyond what any grid can hold, and safely inside the index range.
  if (!(count < 4611686018427387904.0)) {
    throw std::bad_alloc();
  }
  return static_cast<Eigen::Index>(count);
}

Eigen::Index WholePeriodsIn(double span, double period, double tolerance_s) {
  // The tolerance lets a span that is a whole number of periods up to rounding count fully: 0.05 /
  // 0.01 slightly below 5 still floors to 5.
  return CountFromDouble(std::max(0.0, std::floor((span + tolerance_s) / period)));
}

Eigen::Index PeriodsToCover(double span, double period, double tolerance_s) {
  // The tolerance is subtracted so rounding slightly above a whole count does not add one: a ratio
  // just over 5 still gives 5, not 6.
  return CountFromDouble(std::max(0.0, std::ceil((span - tolerance_s) / period)));
}

double PeriodCountTolerance(double span, double period, double sample_period_s, double largest_instant_s) {
  const double periods = std::abs(span / period);
  // Rounding grows with the number of periods plus two, and is capped below at a quarter period.
  const double rounding = (periods + 2.0) * RoundingsS(kRoundingsOfAGridPeriod, {largest_instant_s});
  // Beyond a quarter period the count would no longer be the nearest whole
  // number but a guess.
  return 1e-8 + 1e-5 * std::abs(sample_period_s) + std::min(rounding, 0.25 * std::abs(period));
}

double DurationPeriodCountTolerance(double duration_s, double period, double first_s, double second_s) {
  const double periods = std::abs(duration_s / period);
  // Rounding grows with the number of periods spanned by the duration, with the same
  // quarter-period cap.
  const double rounding = periods * RoundingsS(kRoundingsOfAStep, {first_s, second_s});
  return 1e-8 + 1e-5 * std::abs(period) + std::min(rounding, 0.25 * std::abs(period));
}

// Builds exactly the problem the core solve passes to the solver, including its settings, without
// solving it.
ModalSwitchConicProblem AssembleExplicitModalSwitchConicProblem(const ExplicitModalSwitchRequest& request,
                                                                bool coarse_grid) {
  AssembledProgram assembled = Assemble(request, coarse_grid);
  ConicForm form = ToConicForm(assembled.rows, assembled.program.variable_count);
  return ModalSwitchConicProblem{UpperTriangle(assembled.p_full), std::move(assembled.linear),
                                 std::move(form.constraints), std::move(form.rhs), std::move(form.cones),
                                 ModalSwitchSettings(coarse_grid)};
}

ExplicitModalSwitchOptimizationResult SolveExplicitModalSwitchCore(const ExplicitModalSwitchRequest& request,
                                                                   bool coarse_grid,
                                                                   ModalSwitchWorkspace* workspace) {
  const Clock::time_point entry = Clock::now();
  AssembledProgram assembled = Assemble(request, coarse_grid);
  const Program& program = assembled.program;
  const Clock::time_point assembled_at = Clock::now();
  ConicForm form = ToConicForm(assembled.rows, program.variable_count);
  const Clock::time_point converted_at = Clock::now();

  const Settings settings = ModalSwitchSettings(coarse_grid);
  native::solver::SolveResult solution;
  {
    SparseMatrix p_upper = UpperTriangle(assembled.p_full);
    std::vector<double> linear = std::move(assembled.linear);
    if (workspace != nullptr) {
      solution = ModalSwitchWorkspaceAccess::Solve(*workspace, std::move(p_upper), std::move(linear),
                                                   std::move(form.constraints), std::move(form.rhs),
                                                   std::move(form.cones), settings);
    } else {
      solution = native::solver::SolveQp(std::move(p_upper), std::move(linear), std::move(form.constraints),
                                         std::move(form.rhs), std::move(form.cones), settings);
    }
  }
  const Clock::time_point solved_at = Clock::now();

  // Only solved or almost-solved statuses are accepted; any other status throws, with a hint when
  // terminal residual bounds were requested.
  if (!solution.is_optimal && !solution.is_optimal_inaccurate) {
    std::string message = "Explicit modal switch optimization failed with status " + solution.status;
    if (request.max_terminal_residual_rad) {
      message += "; the configured terminal residual bound may be infeasible with the command constraints";
    }
    throw std::runtime_error(message);
  }
  // A solution vector of the wrong length is refused before x is indexed.
  if (solution.x.size() != static_cast<std::size_t>(program.variable_count)) {
    throw std::runtime_error("Conisol returned no explicit modal solution: " + solution.status);
  }
  const std::vector<double>& x = solution.x;

  const Eigen::Index n = program.n;
  const Eigen::Index dof = program.dof;
  RowMajorMatrix positions(n, dof);
  RowMajorMatrix velocities(n, dof);
  RowMajorMatrix accelerations(n, dof);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < dof; ++j) {
      positions(i, j) = x[static_cast<std::size_t>(program.Q(i, j))];
      velocities(i, j) = x[static_cast<std::size_t>(program.V(i, j))];
      accelerations(i, j) = x[static_cast<std::size_t>(program.A(i, j))];
    }
  }
  // Jerk is derived from the solved accelerations rather than being a variable of the program.
  RowMajorMatrix jerks = util::timing::SampleAlignedFirstDifference(accelerations, program.dt);
  // The diagnostic maps and totals start empty or zero and are filled by FillModalDiagnostics and
  // the report below.
  ExplicitModalSwitchOptimizationResult result{
      JointTrajectory(positions, std::move(velocities), std::move(accelerations), request.native_reference.time,
                      std::nullopt, std::move(jerks)),
      {}, {}, {}, {}, {}, 0.0, 0.0, 0.0, {}};
  FillModalDiagnostics(request, program, x, positions, result);

  ExplicitModalSwitchQpReport& report = result.report;
  report.status = solution.status;
  if (solution.objective_value) {
    // Adds back the constant that CostBuilder kept from the solver, so the value is the full cost.
    report.objective_value = *solution.objective_value + assembled.constant;
  }
  report.assembly_time_s = SecondsBetween(entry, assembled_at);
  report.conic_conversion_time_s = SecondsBetween(assembled_at, converted_at);
  report.solve_time_s = SecondsBetween(converted_at, solved_at);
  report.solver_setup_time_s = solution.setup_time_s;
  report.solver_iteration_time_s = solution.solve_call_time_s;
  report.solver_cache_hit = solution.solver_cache_hit;
  report.solver_update_time_s = solution.solver_update_time_s;
  solver_internal::FillSolverCacheCounters<ModalSwitchWorkspaceAccess>(report, workspace,
                                                                      solution.solver_cache_estimated_bytes);
  report.variable_count = static_cast<std::uint64_t>(program.variable_count);
  // Rows as appended, before the two-sided ones are split into conic rows.
  report.constraint_count = assembled.rows.row_count();
  report.quadratic_nonzeros = static_cast<std::uint64_t>(assembled.p_full.nonZeros());
  report.constraint_nonzeros = assembled.rows.term_count();
  // Estimated as 12 bytes per nonzero of P and the rows, 4 per entry of two arrays sized by the
  // variable count, plus 8; e.g. 10 and 20 nonzeros with 6 variables give 360 + 48 + 8 = 416.
  report.matrix_storage_bytes =
      12 * (report.quadratic_nonzeros + report.constraint_nonzeros) + 4 * (2 * report.variable_count) + 8;
  FillRowDiagnostics(assembled.rows, x, report);
  return result;
}

}  // namespace detail

ExplicitModalSwitchOptimizationResult SolveExplicitModalSwitchTrajectory(const ExplicitModalSwitchRequest& request,
                                                                         ModalSwitchWorkspace* workspace) {
  // The public entry always solves on the fine grid.
  return detail::SolveExplicitModalSwitchCore(request, false, workspace);
}

}  // namespace vantrel::control::shaper
