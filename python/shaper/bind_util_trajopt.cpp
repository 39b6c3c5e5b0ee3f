#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding_units.hpp"
#include "conversions.hpp"
#include "exclusive_use.hpp"
#include "vantrel/util/timing/joint_trajectory.hpp"
#include "vantrel/util/trajopt/trajectory_qp.hpp"

namespace py = pybind11;

namespace vantrel::python {
namespace {

using util::timing::JointStateLimits;
using util::timing::JointTrajectory;
using util::trajopt::TrajectoryQpPositionCost;
using util::trajopt::TrajectoryQpRequest;
using util::trajopt::TrajectoryQpWorkspace;
using util::trajopt::TrajOptReport;

// Vector fields read back as read-only copies: a view into the field would
// outlive the field's storage once Python assigns the attribute again.
py::object OptionalReadOnlyCopy(const std::optional<Eigen::VectorXd>& vector) {
  if (!vector) {
    return py::none();
  }
  return ReadOnlyVectorCopy(*vector);
}

template <std::optional<Eigen::VectorXd> TrajectoryQpRequest::*Field>
void DefineOptionalVector(py::class_<TrajectoryQpRequest>& request, const char* name) {
  request.def_property(
      name, [](const TrajectoryQpRequest& self) { return OptionalReadOnlyCopy(self.*Field); },
      [](TrajectoryQpRequest& self, std::optional<Eigen::VectorXd> value) { self.*Field = std::move(value); });
}

py::list CostItems(const py::object& self) {
  auto& request = self.cast<TrajectoryQpRequest&>();
  py::list items;
  for (TrajectoryQpPositionCost& cost : request.additional_position_costs) {
    items.append(py::cast(&cost, py::return_value_policy::reference_internal, self));
  }
  return items;
}

// Items read from the list refer to the stored costs, so that changing an
// item changes the request. When the list is replaced, the old costs move
// (buffer and all, so every item's address stays valid) into storage that
// each item still alive keeps alive; an item then refers to its old cost,
// detached from the request, never to freed memory.
void ReplaceCosts(const py::object& self, std::vector<TrajectoryQpPositionCost> costs) {
  using CostList = std::vector<TrajectoryQpPositionCost>;
  auto& request = self.cast<TrajectoryQpRequest&>();
  // Everything that may fail to allocate comes before the swap.
  auto retired = std::make_unique<CostList>();
  std::vector<py::handle> live_items;
  live_items.reserve(request.additional_position_costs.size());
  *retired = std::move(request.additional_position_costs);
  request.additional_position_costs = std::move(costs);

  const py::detail::type_info* cost_type = py::detail::get_type_info(typeid(TrajectoryQpPositionCost));
  for (const TrajectoryQpPositionCost& cost : *retired) {
    if (py::handle item = py::detail::get_object_handle(&cost, cost_type)) {
      live_items.push_back(item);
    }
  }
  if (live_items.empty()) {
    return;
  }
  const py::capsule keeper(retired.release(), [](void* pointer) { delete static_cast<CostList*>(pointer); });
  for (const py::handle& item : live_items) {
    py::detail::keep_alive_impl(item, keeper);
  }
}

// scipy.sparse keeps the arrays a compressed matrix is built from as they
// are, byte order included, yet refuses a byte-swapped dtype in its own copy
// and conversions; numpy converts byte-swapped arrays like any other. The
// values of such a matrix, or a dense byte-swapped array, are therefore
// brought to the machine's byte order first, in a new matrix or array that
// leaves the caller's as it was. Index arrays scipy converts itself.
py::object WithNativeByteOrder(const py::module_& sparse, const py::object& value) {
  const auto native = [](const py::object& array) {
    const py::object dtype = array.attr("dtype");
    if (py::cast<bool>(dtype.attr("isnative"))) {
      return array;
    }
    return array.attr("astype")(dtype.attr("newbyteorder")("="));
  };
  if (py::isinstance<py::array>(value)) {
    return native(value);
  }
  if (!py::cast<bool>(sparse.attr("issparse")(value)) || !py::hasattr(value, "indptr") ||
      !py::hasattr(value, "data")) {
    return value;
  }
  const py::object data = value.attr("data");
  if (!py::isinstance<py::array>(data) || py::cast<bool>(data.attr("dtype").attr("isnative"))) {
    return value;
  }
  return py::type::handle_of(value)(py::make_tuple(native(data), value.attr("indices"), value.attr("indptr")),
                                    py::arg("shape") = value.attr("shape"));
}

// The conversion of pybind11 (scipy.sparse.csc_matrix(value) unless it is
// one already, then a copy of data, indices and indptr), preceded by scipy's
// full check of those arrays: a matrix built from raw arrays is not checked
// by its constructor, and a row index or column pointer out of range would
// send the copy, and every later loop over the entries, outside the arrays.
// pybind11 reads the three arrays as contiguous blocks, while scipy keeps
// the arrays a matrix was built from as they are (a reversed, strided or
// misaligned view), so the check and the conversion work on scipy's own copy,
// whose arrays are new, contiguous and aligned; the caller's matrix is left
// as it was.
void SetQuadraticMatrix(TrajectoryQpPositionCost& self, const py::object& value) {
  const py::module_ sparse = py::module_::import("scipy.sparse");
  const py::object csc_matrix = sparse.attr("csc_matrix");
  py::object matrix;
  try {
    matrix = WithNativeByteOrder(sparse, value);
    if (!py::type::handle_of(matrix).is(csc_matrix)) {
      matrix = csc_matrix(matrix);
    }
  } catch (const py::error_already_set&) {
    throw py::type_error("quadratic_matrix must convert to scipy.sparse.csc_matrix");
  }
  matrix = matrix.attr("copy")();
  matrix.attr("check_format")(py::arg("full_check") = true);
  py::detail::make_caster<TrajectoryQpPositionCost::SparseMatrix> caster;
  if (!caster.load(matrix, true)) {
    throw py::type_error("quadratic_matrix must convert to scipy.sparse.csc_matrix");
  }
  self.quadratic_matrix = py::detail::cast_op<TrajectoryQpPositionCost::SparseMatrix&&>(std::move(caster));
}

py::tuple PlanTrajectoryQpBinding(const TrajectoryQpRequest* request_or_none, TrajectoryQpWorkspace* workspace) {
  // The plan runs without the interpreter lock, while other Python threads
  // may assign the request's attributes (or change a cost item, which refers
  // into the request) and free what the plan reads; it plans a copy, taken
  // with the lock held. The copy is small beside the assembly and the solve.
  const TrajectoryQpRequest request = RequireRecord(request_or_none, "TrajectoryQpRequest");
  // Two plans on one workspace would rebuild and free its cached solver under
  // each other.
  std::optional<ExclusiveUse<TrajectoryQpWorkspace>> use;
  if (workspace != nullptr) {
    use.emplace(*workspace, "TrajectoryQpWorkspace");
  }
  auto result = [&] {
    const ReleasedGil released;
    return util::trajopt::PlanTrajectoryQp(request, workspace);
  }();
  return py::make_tuple(py::cast(std::move(result.first)), py::cast(std::move(result.second)));
}

void BindPositionCost(py::module_& trajopt) {
  py::class_<TrajectoryQpPositionCost>(trajopt, "TrajectoryQpPositionCost")
      .def(py::init<>())
      .def_property(
          "quadratic_matrix", [](const TrajectoryQpPositionCost& self) { return self.quadratic_matrix; },
          &SetQuadraticMatrix)
      .def_property(
          "linear_vector", [](const TrajectoryQpPositionCost& self) { return ReadOnlyVectorCopy(self.linear_vector); },
          [](TrajectoryQpPositionCost& self, Eigen::VectorXd value) { self.linear_vector = std::move(value); })
      .def_readwrite("constant_term", &TrajectoryQpPositionCost::constant_term)
      .def_readwrite("name", &TrajectoryQpPositionCost::name);
}

void BindReport(py::module_& trajopt) {
  py::class_<TrajOptReport>(trajopt, "TrajOptReport")
      .def_readonly("status", &TrajOptReport::status)
      .def_readonly("solver_name", &TrajOptReport::solver_name)
      .def_readonly("is_optimal", &TrajOptReport::is_optimal)
      .def_readonly("is_optimal_inaccurate", &TrajOptReport::is_optimal_inaccurate)
      .def_readonly("objective_value", &TrajOptReport::objective_value)
      .def_readonly("solve_call_time_s", &TrajOptReport::solve_call_time_s)
      .def_readonly("setup_time_s", &TrajOptReport::setup_time_s)
      .def_readonly("solve_time_s", &TrajOptReport::solve_time_s)
      .def_readonly("num_iters", &TrajOptReport::num_iters)
      .def_readonly("solver_cache_hit", &TrajOptReport::solver_cache_hit)
      .def_readonly("solver_update_time_s", &TrajOptReport::solver_update_time_s)
      .def_readonly("solver_cache_hits", &TrajOptReport::solver_cache_hits)
      .def_readonly("solver_cache_misses", &TrajOptReport::solver_cache_misses)
      .def_readonly("solver_cache_entry_count", &TrajOptReport::solver_cache_entry_count)
      .def_readonly("solver_cache_estimated_bytes", &TrajOptReport::solver_cache_estimated_bytes)
      .def_readonly("sample_count", &TrajOptReport::sample_count)
      .def_readonly("dof", &TrajOptReport::dof)
      .def_readonly("sample_period_s", &TrajOptReport::sample_period_s)
      .def_readonly("acceleration_weight", &TrajOptReport::acceleration_weight)
      .def_readonly("jerk_weight", &TrajOptReport::jerk_weight)
      .def_readonly("tracking_weight", &TrajOptReport::tracking_weight)
      .def_readonly("feasible_only", &TrajOptReport::feasible_only)
      .def_readonly("max_constraint_violation", &TrajOptReport::max_constraint_violation)
      .def_readonly("l2_constraint_violation", &TrajOptReport::l2_constraint_violation)
      .def_readonly("all_constraints_satisfied", &TrajOptReport::all_constraints_satisfied)
      .def_readonly("max_position_limit_violation_rad", &TrajOptReport::max_position_limit_violation_rad)
      .def_readonly("max_velocity_limit_violation_rad_s", &TrajOptReport::max_velocity_limit_violation_rad_s)
      .def_readonly("max_acceleration_limit_violation_rad_s2",
                    &TrajOptReport::max_acceleration_limit_violation_rad_s2)
      .def_readonly("max_jerk_limit_violation_rad_s3", &TrajOptReport::max_jerk_limit_violation_rad_s3)
      .def_readonly("max_position_dynamics_residual_rad", &TrajOptReport::max_position_dynamics_residual_rad)
      .def_readonly("max_velocity_dynamics_residual_rad_s", &TrajOptReport::max_velocity_dynamics_residual_rad_s)
      .def_readonly("max_boundary_residual", &TrajOptReport::max_boundary_residual)
      .def_readonly("additional_position_cost_names", &TrajOptReport::additional_position_cost_names);
}

void BindRequest(py::module_& trajopt) {
  py::class_<TrajectoryQpRequest> request(trajopt, "TrajectoryQpRequest");
  request.def(py::init<>());
  // The limits and the reference come back as copies: their classes are
  // read-only from Python, and a reference into the request would dangle
  // once the attribute is assigned again (or emptied).
  request.def_property(
      "limits", [](const TrajectoryQpRequest& self) { return JointStateLimits(self.limits); },
      [](TrajectoryQpRequest& self, const JointStateLimits* limits) {
        self.limits = RequireRecord(limits, "JointStateLimits");
      });
  DefineOptionalVector<&TrajectoryQpRequest::q0>(request, "q0");
  DefineOptionalVector<&TrajectoryQpRequest::qd0>(request, "qd0");
  DefineOptionalVector<&TrajectoryQpRequest::qdd0>(request, "qdd0");
  DefineOptionalVector<&TrajectoryQpRequest::q1>(request, "q1");
  DefineOptionalVector<&TrajectoryQpRequest::qd1>(request, "qd1");
  DefineOptionalVector<&TrajectoryQpRequest::qdd1>(request, "qdd1");
  request.def_readwrite("N", &TrajectoryQpRequest::N)
      .def_readwrite("dt", &TrajectoryQpRequest::dt)
      .def_readwrite("w_acc", &TrajectoryQpRequest::w_acc)
      .def_readwrite("w_jerk", &TrajectoryQpRequest::w_jerk)
      .def_readwrite("w_track", &TrajectoryQpRequest::w_track)
      .def_readwrite("feasible_only", &TrajectoryQpRequest::feasible_only)
      .def_property(
          "qtraj_ref",
          [](const TrajectoryQpRequest& self) -> py::object {
            if (!self.qtraj_ref) {
              return py::none();
            }
            return py::cast(JointTrajectory(*self.qtraj_ref));
          },
          [](TrajectoryQpRequest& self, const JointTrajectory* reference) {
            if (reference == nullptr) {
              self.qtraj_ref.reset();
            } else {
              self.qtraj_ref = *reference;
            }
          })
      .def_property("additional_position_costs", &CostItems, &ReplaceCosts);
}

}  // namespace

void BindUtilTrajopt(py::module_& root) {
  py::module_ util = root.attr("util");
  auto trajopt = util.def_submodule("trajopt", "Native constrained trajectory optimization.");
  auto shaper = py::reinterpret_borrow<py::module_>(root.attr("control").attr("shaper"));

  BindPositionCost(trajopt);
  BindReport(trajopt);
  BindRequest(trajopt);
  py::class_<TrajectoryQpWorkspace, ExclusiveHolder<TrajectoryQpWorkspace>>(trajopt, "TrajectoryQpWorkspace")
      .def(py::init<>());
  trajopt.def("plan_trajectory_qp", &PlanTrajectoryQpBinding, py::arg("request"),
              py::arg("workspace") = py::none());

  BindModalSwitchMembers(shaper);
}

}  // namespace vantrel::python
