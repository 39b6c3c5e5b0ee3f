// control.shaper's discrete modal cascade and explicit modal switch: the
// read-only result records, the cascade functions and the two solve functions
// that build a request from their arguments.
//
// Every record here is read-only from Python, so the matrix views it hands out
// can never outlive or see a replaced field: each view keeps its owner alive.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding_units.hpp"
#include "conversions.hpp"
#include "vantrel/control/shaper/discrete_modal_cascade.hpp"
#include "vantrel/control/shaper/explicit_modal_switch.hpp"

namespace py = pybind11;

namespace vantrel::python {
namespace {

using control::shaper::AxisMatrixMap;
using control::shaper::DiscreteModalCascade;
using control::shaper::ExplicitModalSwitchOptimizationResult;
using control::shaper::ExplicitModalSwitchQpReport;
using control::shaper::ExplicitModalSwitchRequest;
using control::shaper::ModalMatrix;
using control::shaper::ResampledExplicitModalSwitchOptimizationResult;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;

// Keys become Python ints; each value is a read-only view of the stored matrix with owner as its
// base, so the record stays alive as long as any view does.
py::dict ViewsByAxis(const AxisMatrixMap& matrices, const py::handle& owner) {
  py::dict views;
  for (const auto& [axis, matrix] : matrices) {
    views[py::int_(axis)] = ReadOnlyMatrixView(matrix, owner);
  }
  return views;
}

// One-column matrices become new 1-D arrays; anything else is refused before
// the dict is handed out.
py::dict ColumnsByAxis(const AxisMatrixMap& matrices) {
  py::dict columns;
  for (const auto& [axis, matrix] : matrices) {
    // The check runs per entry while the dict fills; a bad later axis throws and the partly filled
    // dict is discarded.
    if (matrix.cols() != 1) {
      throw std::runtime_error("modal response arrays must contain one column");
    }
    // The single column is materialized into a Vector before conversion to a 1-D array.
    columns[py::int_(axis)] = VectorToArray(Vector(matrix.col(0)));
  }
  return columns;
}

// None, a scalar for every modeled axis, or one value per modeled axis (the
// solver checks the count).
std::optional<std::vector<double>> TerminalBounds(const py::object& value, std::size_t modeled_axes) {
  // None means no bound at all, and nothing is broadcast.
  if (value.is_none()) {
    return std::nullopt;
  }
  // forcecast converts ints or other numeric input to float64; input numpy cannot convert raises
  // from this constructor.
  const py::array_t<double, py::array::forcecast> bounds(value);
  // Only 0-d and 1-D input continues; a 2-D input such as [[0.1], [0.2]] is refused here.
  if (bounds.ndim() > 1) {
    throw std::invalid_argument("max_terminal_residual_rad must be a scalar or contain one value per modeled axis");
  }
  // numpy hands a float64 view back as it is, strided or misaligned (a view
  // into a byte buffer); the shared conversion copies it out element by
  // element into aligned storage.
  const Vector values = ObjectToFlatVector(bounds);
  if (bounds.ndim() == 0) {
    // A scalar is broadcast: 0.01 with three modeled axes becomes [0.01, 0.01, 0.01].
    return std::vector<double>(modeled_axes, values[0]);
  }
  // A 1-D input keeps its own length, even when empty; whether that length equals the axis count
  // is left to the solver.
  return std::vector<double>(values.begin(), values.end());
}

// The request owns deep copies of every argument, so the solve may run
// without the interpreter lock while Python threads change the originals.
ExplicitModalSwitchRequest BuildRequest(const JointTrajectory& native_reference,
                                        const JointTrajectory& command_history, const JointTrajectory* fixed_tail,
                                        const JointStateLimits& limits, AxisMatrixMap modes_rad_s_by_axis,
                                        double terminal_horizon_s, double modal_objective_weight,
                                        double acceleration_weight, double jerk_weight, double tracking_weight,
                                        const py::object& max_terminal_residual_rad) {
  // The tail is optional: a null fixed_tail leaves it empty, otherwise it is deep-copied like the
  // other trajectories.
  std::optional<JointTrajectory> tail;
  if (fixed_tail != nullptr) {
    tail = fixed_tail->Copy();
  }
  // The axis count is read here, before modes_rad_s_by_axis is moved into the request in the next
  // statement; reversing the order would count a moved-from map.
  std::optional<std::vector<double>> bounds = TerminalBounds(max_terminal_residual_rad, modes_rad_s_by_axis.size());
  // Aggregate initialization: the values must follow the declaration order of
  // ExplicitModalSwitchRequest's fields.
  return ExplicitModalSwitchRequest{native_reference.Copy(),
                                    command_history.Copy(),
                                    std::move(tail),
                                    limits,
                                    std::move(modes_rad_s_by_axis),
                                    terminal_horizon_s,
                                    modal_objective_weight,
                                    acceleration_weight,
                                    jerk_weight,
                                    tracking_weight,
                                    std::move(bounds),
                                    false};
}

py::object SolveExplicit(const JointTrajectory& native_reference, const JointTrajectory& command_history,
                         const JointTrajectory* fixed_tail, const JointStateLimits& limits,
                         AxisMatrixMap modes_rad_s_by_axis, double terminal_horizon_s, double modal_objective_weight,
                         double acceleration_weight, double jerk_weight, double tracking_weight,
                         const py::object& max_terminal_residual_rad) {
  // The request is assembled while the interpreter lock is still held, because TerminalBounds
  // reads a Python object.
  const ExplicitModalSwitchRequest request =
      BuildRequest(native_reference, command_history, fixed_tail, limits, std::move(modes_rad_s_by_axis),
                   terminal_horizon_s, modal_objective_weight, acceleration_weight, jerk_weight, tracking_weight,
                   max_terminal_residual_rad);
  // Declared outside the released-lock block so the result outlives it; emplace constructs it
  // inside.
  std::optional<ExplicitModalSwitchOptimizationResult> result;
  {
    // The lock is released for the native solve only and reacquired when released leaves scope,
    // before py::cast touches Python objects.
    const ReleasedGil released;
    result.emplace(control::shaper::SolveExplicitModalSwitchTrajectory(request, nullptr));
  }
  // The result is moved into a new Python-owned ExplicitModalSwitchOptimizationResult.
  return py::cast(std::move(*result));
}

py::object SolveResampled(const JointTrajectory& native_reference, const JointTrajectory& command_history,
                          const JointTrajectory* fixed_tail, const JointStateLimits& limits,
                          AxisMatrixMap modes_rad_s_by_axis, double terminal_horizon_s, double modal_objective_weight,
                          double optimization_frequency_hz, double acceleration_weight, double jerk_weight,
                          double tracking_weight, const py::object& max_terminal_residual_rad) {
  // Same request as in SolveExplicit; the optimization frequency goes to the solver beside the
  // request rather than inside it.
  const ExplicitModalSwitchRequest request =
      BuildRequest(native_reference, command_history, fixed_tail, limits, std::move(modes_rad_s_by_axis),
                   terminal_horizon_s, modal_objective_weight, acceleration_weight, jerk_weight, tracking_weight,
                   max_terminal_residual_rad);
  std::optional<ResampledExplicitModalSwitchOptimizationResult> result;
  {
    // As in SolveExplicit, only the native solve runs without the lock.
    const ReleasedGil released;
    result.emplace(
        control::shaper::SolveResampledExplicitModalSwitchTrajectory(request, optimization_frequency_hz, nullptr));
  }
  // Moved into a Python-owned ResampledExplicitModalSwitchOptimizationResult once the lock is
  // back.
  return py::cast(std::move(*result));
}

// Shared by both result records, which must each carry these six members; the per-axis terminal
// residuals are converted to new 1-D arrays, and the rest are exposed as stored.
template <typename Record>
void BindCommonResultFields(py::class_<Record>& record) {
  record
      .def_property_readonly("terminal_residual_by_axis_rad",
                             [](const Record& self) { return ColumnsByAxis(self.terminal_residual_by_axis_rad); })
      .def_readonly("terminal_rms_residual_by_axis_rad", &Record::terminal_rms_residual_by_axis_rad)
      .def_readonly("terminal_peak_residual_by_axis_rad", &Record::terminal_peak_residual_by_axis_rad)
      .def_readonly("normalized_terminal_residual_energy", &Record::normalized_terminal_residual_energy)
      .def_readonly("max_terminal_residual_rad", &Record::max_terminal_residual_rad)
      .def_readonly("average_terminal_residual_rad", &Record::average_terminal_residual_rad);
}

}  // namespace

void BindModalSwitchMembers(py::module_& shaper) {
  // No constructor is bound: cascades come from build_discrete_modal_cascade, and their fields
  // cannot be reassigned from Python.
  py::class_<DiscreteModalCascade>(shaper, "DiscreteModalCascade")
      .def_readonly("modes_rad_s", &DiscreteModalCascade::modes_rad_s)
      .def_readonly("sample_period_s", &DiscreteModalCascade::sample_period_s)
      .def_readonly("a_matrix", &DiscreteModalCascade::a_matrix)
      .def_readonly("b_matrix", &DiscreteModalCascade::b_matrix)
      .def_readonly("c_matrix", &DiscreteModalCascade::c_matrix)
      .def_readonly("d_matrix", &DiscreteModalCascade::d_matrix);

  using Report = ExplicitModalSwitchQpReport;
  // Solver diagnostics for one QP solve, all read-only.
  py::class_<Report>(shaper, "ExplicitModalSwitchQpReport")
      .def_readonly("status", &Report::status)
      .def_readonly("objective_value", &Report::objective_value)
      .def_readonly("assembly_time_s", &Report::assembly_time_s)
      .def_readonly("conic_conversion_time_s", &Report::conic_conversion_time_s)
      .def_readonly("solve_time_s", &Report::solve_time_s)
      .def_readonly("solver_setup_time_s", &Report::solver_setup_time_s)
      .def_readonly("solver_iteration_time_s", &Report::solver_iteration_time_s)
      .def_readonly("solver_cache_hit", &Report::solver_cache_hit)
      .def_readonly("solver_update_time_s", &Report::solver_update_time_s)
      .def_readonly("solver_cache_hits", &Report::solver_cache_hits)
      .def_readonly("solver_cache_misses", &Report::solver_cache_misses)
      .def_readonly("solver_cache_entry_count", &Report::solver_cache_entry_count)
      .def_readonly("solver_cache_estimated_bytes", &Report::solver_cache_estimated_bytes)
      .def_readonly("variable_count", &Report::variable_count)
      .def_readonly("constraint_count", &Report::constraint_count)
      .def_readonly("quadratic_nonzeros", &Report::quadratic_nonzeros)
      .def_readonly("constraint_nonzeros", &Report::constraint_nonzeros)
      .def_readonly("matrix_storage_bytes", &Report::matrix_storage_bytes)
      .def_readonly("max_constraint_violation", &Report::max_constraint_violation)
      .def_readonly("max_modal_dynamics_residual", &Report::max_modal_dynamics_residual)
      .def_readonly("max_terminal_residual_bound_violation_rad", &Report::max_terminal_residual_bound_violation_rad);

  using Result = ExplicitModalSwitchOptimizationResult;
  // No constructor is bound; Python obtains these records from the solve functions below.
  py::class_<Result> result(shaper, "ExplicitModalSwitchOptimizationResult");
  result.def_readonly("trajectory", &Result::trajectory)
      .def_property_readonly("modal_states_by_axis",
                             [](const py::object& self) {
                               // self is taken as a Python object rather than const Result& so
                               // that it can be passed as the owner of the views.
                               return ViewsByAxis(self.cast<const Result&>().modal_states_by_axis, self);
                             })
      .def_property_readonly("modal_response_by_axis_rad",
                             [](const Result& self) { return ColumnsByAxis(self.modal_response_by_axis_rad); });
  // The shared terminal-residual fields, then the report, complete the record.
  BindCommonResultFields(result);
  result.def_readonly("report", &Result::report);

  using Resampled = ResampledExplicitModalSwitchOptimizationResult;
  py::class_<Resampled> resampled(shaper, "ResampledExplicitModalSwitchOptimizationResult");
  // coarse_result is exposed as stored, next to the final trajectory.
  resampled.def_readonly("trajectory", &Resampled::trajectory).def_readonly("coarse_result", &Resampled::coarse_result);
  BindCommonResultFields(resampled);
  // Besides the shared fields, timing and limit-violation figures are read-only members, while
  // native_constraints_satisfied is computed by a method on each access.
  resampled.def_readonly("requested_optimization_frequency_hz", &Resampled::requested_optimization_frequency_hz)
      .def_readonly("optimization_frequency_hz", &Resampled::optimization_frequency_hz)
      .def_readonly("preparation_time_s", &Resampled::preparation_time_s)
      .def_readonly("reconstruction_and_validation_time_s", &Resampled::reconstruction_and_validation_time_s)
      .def_readonly("total_time_s", &Resampled::total_time_s)
      .def_readonly("max_position_limit_violation_rad", &Resampled::max_position_limit_violation_rad)
      .def_readonly("max_velocity_limit_violation_rad_per_s", &Resampled::max_velocity_limit_violation_rad_per_s)
      .def_readonly("max_acceleration_limit_violation_rad_per_s2",
                    &Resampled::max_acceleration_limit_violation_rad_per_s2)
      .def_readonly("max_jerk_limit_violation_rad_per_s3", &Resampled::max_jerk_limit_violation_rad_per_s3)
      .def_readonly("continuous_jerk_limit_margin_rad_per_s3", &Resampled::continuous_jerk_limit_margin_rad_per_s3)
      .def_readonly("max_terminal_residual_bound_violation_rad", &Resampled::max_terminal_residual_bound_violation_rad)
      .def_property_readonly("native_constraints_satisfied", &Resampled::NativeConstraintsSatisfied);

  // The cascade functions are bound directly; their arguments and results go through pybind11's
  // Eigen and STL casters.
  shaper.def("build_discrete_modal_cascade", &control::shaper::BuildDiscreteModalCascade, py::arg("modes_rad_s"),
             py::arg("sample_period_s"));
  shaper.def("steady_state_modal_cascade_state", &control::shaper::SteadyStateModalCascadeState,
             py::arg("cascade"), py::arg("command_rad"));
  shaper.def("modal_cascade_state_from_command_history", &control::shaper::ModalCascadeStateFromCommandHistory,
             py::arg("cascade"), py::arg("command_history_rad"));
  shaper.def("predict_modal_cascade_response", &control::shaper::PredictModalCascadeResponse, py::arg("cascade"),
             py::arg("command_rad"), py::arg("initial_state"));

  // fixed_tail accepts None, which arrives as a null pointer and leaves the request's tail empty.
  shaper.def("solve_explicit_modal_switch_trajectory", &SolveExplicit, py::arg("native_reference"),
             py::arg("command_history"), py::arg("fixed_tail").none(true), py::arg("limits"),
             py::arg("modes_rad_s_by_axis"), py::arg("terminal_horizon_s"), py::arg("modal_objective_weight"),
             py::arg("acceleration_weight") = 1.0, py::arg("jerk_weight") = 0.01, py::arg("tracking_weight") = 0.0,
             py::arg("max_terminal_residual_rad") = py::none());
  // The 250.0 Hz default repeats DEFAULT_MODAL_OPTIMIZATION_FREQUENCY_HZ set on the module; the
  // two must change together.
  shaper.def("solve_resampled_explicit_modal_switch_trajectory", &SolveResampled, py::arg("native_reference"),
             py::arg("command_history"), py::arg("fixed_tail").none(true), py::arg("limits"),
             py::arg("modes_rad_s_by_axis"), py::arg("terminal_horizon_s"), py::arg("modal_objective_weight"),
             py::arg("optimization_frequency_hz") = 250.0, py::arg("acceleration_weight") = 1.0,
             py::arg("jerk_weight") = 0.01, py::arg("tracking_weight") = 0.0,
             py::arg("max_terminal_residual_rad") = py::none());
}

}  // namespace vantrel::python
