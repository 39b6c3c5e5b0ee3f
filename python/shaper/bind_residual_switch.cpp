/*
 * Exposes the residual switch planner, its limits, request and result records, and the residual
 * alignment orchestrator to Python in the control.shaper submodule. Python arguments are checked
 * when a record is built. Per-joint bounds are read flat in C order, must be finite, and must
 * share one joint count, so each error names the keyword at fault. Result records have no Python
 * constructor: nested records are handed out as references that keep their owner alive, while
 * numbers, lists and arrays come back as fresh objects. A request copies its trajectories and
 * fills their derivatives while the GIL is held, so plan() can run the search with the GIL
 * released, one call per planner at a time.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding_units.hpp"
#include "conversions.hpp"
#include "exclusive_use.hpp"
#include "vantrel/control/shaper/residual_alignment.hpp"
#include "vantrel/control/shaper/residual_switch.hpp"
#include "vantrel/control/shaper/residual_switch_planner.hpp"
#include "vantrel/native/error.hpp"
#include "vantrel/native/received_matrix.hpp"

namespace py = pybind11;

namespace vantrel::python {
namespace {

using control::shaper::ResidualAlignmentOrchestrator;
using control::shaper::ResidualAlignmentPlan;
using control::shaper::ResidualAlignmentTarget;
using control::shaper::ResidualPathScope;
using control::shaper::ResidualSwitchCandidateDiagnostics;
using control::shaper::ResidualSwitchCandidateSource;
using control::shaper::ResidualSwitchLimits;
using control::shaper::ResidualSwitchModalConfig;
using control::shaper::ResidualSwitchPlanner;
using control::shaper::ResidualSwitchPlanResult;
using control::shaper::ResidualSwitchRequest;
using control::shaper::ResidualSwitchSearchDiagnostics;
using control::shaper::ResidualSwitchSearchPolicy;
using control::shaper::ResidualSwitchSolution;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;
using Candidate = ResidualSwitchCandidateDiagnostics;
using Search = ResidualSwitchSearchDiagnostics;

// Rejects negatives, NaN and both infinities; zero passes.
void ValidateFiniteNonnegative(const char* name, double value) {
  // Every comparison with NaN is false, so the negated test also rejects NaN, as well as negatives
  // and -inf; +inf needs its own check.
  if (!(value >= 0.0) || value == std::numeric_limits<double>::infinity()) {
    throw native::InvalidArgumentError(std::string(name) + " must be finite and nonnegative", name);
  }
}

// Same as ValidateFiniteNonnegative, except that zero is rejected as well: !(0.0 > 0.0) is true.
void ValidateFinitePositive(const char* name, double value) {
  // As above, the negated comparison rejects NaN; only +inf gets past it.
  if (!(value > 0.0) || value == std::numeric_limits<double>::infinity()) {
    throw native::InvalidArgumentError(std::string(name) + " must be finite and positive", name);
  }
}

// numpy's way of writing a shape: (2, 3), (4,), ().
std::string ShapeText(const py::array& array) {
  std::string text = "(";
  // Each extent is joined by ", ". The loop does not run for a zero-dimensional array, which gives
  // "()".
  for (py::ssize_t k = 0; k < array.ndim(); ++k) {
    text += (k > 0 ? ", " : "") + std::to_string(array.shape(k));
  }
  // A one-dimensional shape keeps numpy's trailing comma, as in (4,), so it is not read as a bare
  // number.
  return text + (array.ndim() == 1 ? ",)" : ")");
}

// Where the flat entry `flat` sits in an array of `array`'s shape, written as
// numpy indexes it: name[3] for a vector, name[1, 0] for a matrix.
std::string EntryText(const py::array& array, const std::string& name, std::size_t flat) {
  std::string index;
  // Peels the flat C-order index from the last axis to the first. Example: shape (2, 3) and flat
  // 4: axis 1 gives 4 % 3 = 1 and flat becomes 1; axis 0 gives 1 % 2 = 1, so the result is name[1,
  // 1]. Callers only pass non-empty arrays, so no extent here is zero.
  for (py::ssize_t k = array.ndim() - 1; k >= 0; --k) {
    const auto extent = static_cast<std::size_t>(array.shape(k));
    index = std::to_string(flat % extent) + (index.empty() ? "" : ", ") + index;
    flat /= extent;
  }
  return name + "[" + index + "]";
}

// A per-joint bound of the switch limits: one entry per joint, read flat in
// C order whatever the input's shape ([[1, 2], [3, 4]] bounds four joints, a
// number one), like every per-joint vector of the module. Each entry must be
// finite (and nonnegative for a bound on a derivative's size): checked when
// the record is built, where the keyword is known, rather than when a switch
// is planned from it. `name` names the keyword (and the part of it).
std::vector<double> PerJointBounds(const py::handle& object, const std::string& name, bool nonnegative) {
  // Converts the object to a contiguous float64 array, so any array-like or plain number is
  // accepted in one shape-agnostic form.
  const ContiguousArray<double> array = ToContiguousArray<double>(object);
  const std::string rule = name + " must hold finite " + (nonnegative ? "nonnegative " : "") +
                           "per-joint bounds, at least one; received ";
  const auto count = static_cast<std::size_t>(array.size());
  // Rejects every empty input, such as shape (0,) or (2, 0), and reports the shape because there
  // is no entry to point at.
  if (count == 0) {
    throw native::InvalidArgumentError(rule + "shape " + ShapeText(array), name);
  }
  // Copies the flat data, so the bounds outlive the converted array.
  std::vector<double> bounds(array.data(), array.data() + count);
  for (std::size_t j = 0; j < count; ++j) {
    // Lower-or-equal position bounds may be negative, so for them only finiteness is checked.
    if (!std::isfinite(bounds[j]) || (nonnegative && bounds[j] < 0.0)) {
      // A zero-dimensional input has no index to print, so only the received value is named.
      throw native::InvalidArgumentError(
          rule + native::ReceivedNumberText(bounds[j]) + (array.ndim() == 0 ? "" : " at " + EntryText(array, name, j)),
          name);
    }
  }
  return bounds;
}

std::optional<std::vector<double>> OptionalPerJointBounds(const py::object& object, const char* name) {
  // None means the bound is absent, not empty. A present value is a size limit, so negatives are
  // refused.
  if (object.is_none()) {
    return std::nullopt;
  }
  return PerJointBounds(object, name, /*nonnegative=*/true);
}

// The planner takes every per-joint bound for the same joints.
void RequireOneCountOfJoints(const ResidualSwitchLimits& limits) {
  // Records the name and length of the first bound present. Every later bound present must have
  // that length.
  std::optional<std::pair<const char*, std::size_t>> first;
  const auto same = [&first](const char* name, const std::optional<std::vector<double>>& bounds) {
    // Absent bounds take no part. If every bound is absent, the check passes with no joint count.
    if (!bounds.has_value()) {
      return;
    }
    if (!first.has_value()) {
      first.emplace(name, bounds->size());
    } else if (bounds->size() != first->second) {
      throw native::InvalidArgumentError(std::string(name) + " must have one entry per joint, as " + first->first +
                                             " has (" + std::to_string(first->second) + "); received " +
                                             std::to_string(bounds->size()),
                                         name);
    }
  };
  same("max_velocity_rad_s", limits.max_velocity_rad_s);
  same("max_acceleration_rad_s2", limits.max_acceleration_rad_s2);
  same("max_jerk_rad_s3", limits.max_jerk_rad_s3);
  if (limits.position_bounds_rad.has_value()) {
    // Only the lower vector is compared, because PositionBounds has already required upper to
    // match its length.
    same("position_bounds_rad", limits.position_bounds_rad->first);
  }
}

std::pair<std::vector<double>, std::vector<double>> PositionBounds(const py::object& object) {
  // A list or any other iterable is turned into a tuple, so ([...], [...]) and [[...], [...]] are
  // both accepted.
  const py::tuple bounds(object);  // Python's TypeError for a non-iterable
  // There must be exactly two parts, lower then upper; three vectors or one fail here.
  if (bounds.size() != 2) {
    throw native::InvalidArgumentError("position_bounds_rad must contain lower and upper vectors",
                                       std::nullopt);
  }
  // Each part gets its own keyword text, so an error points at [0] or [1]. Negative bounds are
  // allowed.
  std::vector<double> lower = PerJointBounds(bounds[0], "position_bounds_rad[0]", /*nonnegative=*/false);
  std::vector<double> upper = PerJointBounds(bounds[1], "position_bounds_rad[1]", /*nonnegative=*/false);
  if (lower.size() != upper.size()) {
    throw native::InvalidArgumentError("position_bounds_rad lower and upper must have as many entries; received " +
                                           std::to_string(lower.size()) + " and " + std::to_string(upper.size()),
                                       "position_bounds_rad");
  }
  // Equal bounds pass, which pins a joint to one position. Only a lower bound strictly above its
  // upper bound fails, and the error names the joint by its flat index.
  for (std::size_t j = 0; j < lower.size(); ++j) {
    if (lower[j] > upper[j]) {
      throw native::InvalidArgumentError(
          "position_bounds_rad lower must not exceed upper; received " + native::ReceivedNumberText(lower[j]) +
              " above " + native::ReceivedNumberText(upper[j]) + " at joint " + std::to_string(j),
          "position_bounds_rad");
    }
  }
  return {std::move(lower), std::move(upper)};
}

// The enumeration's Python class builds a value from any integer
// (ResidualSwitchSearchPolicy(7)); only its members are policies.
ResidualSwitchSearchPolicy RequireSearchPolicy(ResidualSwitchSearchPolicy policy) {
  // Rejects integers that are not one of the three members, such as ResidualSwitchSearchPolicy(7).
  if (!control::shaper::IsResidualSwitchSearchPolicy(policy)) {
    throw native::InvalidArgumentError(
        "search_policy must be FIRST_FEASIBLE, SHORTEST_FEASIBLE or RESIDUAL_OPTIMAL", "search_policy");
  }
  return policy;
}

// A new writable 1-D float64 array; the record keeps its own values.
py::array ListToArray(const std::vector<double>& values) {
  // The Map only views the vector's memory; constructing a Vector from it makes the owned copy
  // that is passed on.
  return VectorToArray(Vector(Eigen::Map<const Vector>(values.data(), static_cast<Eigen::Index>(values.size()))));
}

py::object OptionalListToArray(const std::optional<std::vector<double>>& values) {
  if (!values.has_value()) {
    return py::none();
  }
  return ListToArray(*values);
}

// The nested record `member` of the record held by `owner`, as a Python object
// that refers into the owner and keeps it alive. Owners are immutable from
// Python, so the record it refers to is never replaced under it.
template <typename Owner, typename Member>
py::object Nested(const py::object& owner, Member Owner::*member) {
  // The owner is the Python object itself, so the reference taken here points into the instance
  // Python holds, not into a copy.
  auto& record = owner.cast<Owner&>();
  // reference_internal ties the returned object to owner, so the owner stays alive as long as the
  // nested record is reachable from Python.
  return py::cast(&(record.*member), py::return_value_policy::reference_internal, owner);
}

// Like Nested, but an empty optional gives None, and a present value is referenced in place inside
// the optional.
template <typename Owner, typename Member>
py::object NestedOptional(const py::object& owner, std::optional<Member> Owner::*member) {
  auto& record = owner.cast<Owner&>();
  auto& value = record.*member;
  if (!value.has_value()) {
    return py::none();
  }
  // The pointer is to the contained value inside the owner's optional, which stays valid while the
  // owner is alive.
  return py::cast(&*value, py::return_value_policy::reference_internal, owner);
}

// The switch search and the aligned blend read the trajectories' derivatives;
// filled now, while the interpreter lock is held, so that planning a request
// only ever reads it, also from several planners at once.
JointTrajectory PlanningCopy(const JointTrajectory& trajectory) {
  JointTrajectory copy = trajectory.Copy();
  // Called only to fill the derivatives; the returned values are discarded.
  static_cast<void>(copy.velocities());
  static_cast<void>(copy.accelerations());
  return copy;
}

// Builds validated limits. Per-joint bounds come first, then the joint-count check, then the
// scalars, so a bad bound is reported before a bad scalar. Any failure throws, and the partly
// filled record is dropped.
ResidualSwitchLimits MakeLimits(const py::object& max_velocity_rad_s,
                                const py::object& max_acceleration_rad_s2,
                                const py::object& max_jerk_rad_s3,
                                std::optional<double> max_extra_duration_fraction,
                                const py::object& position_bounds_rad,
                                std::optional<double> max_search_s,
                                std::optional<double> initial_duration_fraction,
                                double window_target_margin_s, double search_resolution_s,
                                std::uint64_t max_qp_attempts, double tracking_weight,
                                double acceleration_weight, double jerk_weight,
                                const py::object& modal_config, ResidualSwitchSearchPolicy search_policy,
                                const py::object& omitted_marker) {
  ResidualSwitchLimits limits;
  limits.max_velocity_rad_s = OptionalPerJointBounds(max_velocity_rad_s, "max_velocity_rad_s");
  limits.max_acceleration_rad_s2 = OptionalPerJointBounds(max_acceleration_rad_s2, "max_acceleration_rad_s2");
  limits.max_jerk_rad_s3 = OptionalPerJointBounds(max_jerk_rad_s3, "max_jerk_rad_s3");
  // Stored before it is checked further down; a throw there discards limits, so the order does no
  // harm.
  limits.max_extra_duration_fraction = max_extra_duration_fraction;
  if (!position_bounds_rad.is_none()) {
    limits.position_bounds_rad = PositionBounds(position_bounds_rad);
  }
  // Must follow every per-joint bound assignment, since it compares the lengths that are already
  // stored.
  RequireOneCountOfJoints(limits);
  limits.max_search_s = max_search_s;
  limits.initial_duration_fraction = initial_duration_fraction;
  ValidateFiniteNonnegative("window_target_margin_s", window_target_margin_s);
  limits.window_target_margin_s = window_target_margin_s;
  ValidateFinitePositive("search_resolution_s", search_resolution_s);
  limits.search_resolution_s = search_resolution_s;
  // A negative Python integer already fails pybind11's unsigned conversion, so zero is the only
  // invalid count left to catch here.
  if (max_qp_attempts == 0) {
    throw native::InvalidArgumentError("max_qp_attempts must be positive", "max_qp_attempts");
  }
  limits.max_qp_attempts = max_qp_attempts;
  limits.search_policy = RequireSearchPolicy(search_policy);
  ValidateFiniteNonnegative("tracking_weight", tracking_weight);
  limits.tracking_weight = tracking_weight;
  ValidateFiniteNonnegative("acceleration_weight", acceleration_weight);
  limits.acceleration_weight = acceleration_weight;
  ValidateFiniteNonnegative("jerk_weight", jerk_weight);
  limits.jerk_weight = jerk_weight;
  if (max_extra_duration_fraction.has_value()) {
    ValidateFiniteNonnegative("max_extra_duration_fraction", *max_extra_duration_fraction);
  }
  if (max_search_s.has_value()) {
    ValidateFiniteNonnegative("max_search_s", *max_search_s);
  }
  if (initial_duration_fraction.has_value()) {
    ValidateFinitePositive("initial_duration_fraction", *initial_duration_fraction);
  }
  // Compared by identity with the marker capsule: an omitted argument gets the default
  // configuration built here, while an explicit None leaves no configuration at all.
  if (modal_config.is(omitted_marker)) {
    limits.modal_config = ResidualSwitchModalConfig(100000.0, 0.5, std::nullopt, std::nullopt);
  } else if (modal_config.is_none()) {
    limits.modal_config.reset();
  } else {
    // Any other object must be a ResidualSwitchModalConfig, or the cast throws. The record stores
    // a copy of it.
    limits.modal_config = modal_config.cast<const ResidualSwitchModalConfig&>();
  }
  return limits;
}

void BindEnumerations(py::module_& shaper) {
  // None of these enumerations is arithmetic; integers reach the native code only through a
  // constructor call such as ResidualSwitchSearchPolicy(7), which RequireSearchPolicy refuses.
  py::enum_<ResidualSwitchCandidateSource>(shaper, "ResidualSwitchCandidateSource")
      .value("COMMAND_SPACE", ResidualSwitchCandidateSource::COMMAND_SPACE)
      .value("MODAL_AWARE", ResidualSwitchCandidateSource::MODAL_AWARE);
  py::enum_<ResidualSwitchSearchPolicy>(shaper, "ResidualSwitchSearchPolicy")
      .value("FIRST_FEASIBLE", ResidualSwitchSearchPolicy::FIRST_FEASIBLE)
      .value("SHORTEST_FEASIBLE", ResidualSwitchSearchPolicy::SHORTEST_FEASIBLE)
      .value("RESIDUAL_OPTIMAL", ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL);
  py::enum_<ResidualPathScope>(shaper, "ResidualPathScope")
      .value("SHAPED_AXES", ResidualPathScope::SHAPED_AXES)
      .value("ALL_JOINTS", ResidualPathScope::ALL_JOINTS);
}

// Read-only property `name` returning a copy of `member` converted by pybind11
// (numbers, texts, booleans, lists, dicts and None for an empty optional).
template <typename Class, typename Record, typename Member>
void CopyProperty(Class& cls, const char* name, Member Record::*member) {
  // The lambda returns by value, so each read gives a fresh Python object, and editing a returned
  // list leaves the record unchanged.
  cls.def_property_readonly(name, [member](const Record& self) { return self.*member; });
}

void BindLimits(py::module_& shaper, const py::object& omitted_marker) {
  py::class_<ResidualSwitchLimits> limits(shaper, "ResidualSwitchLimits");
  // The init lambda holds its own reference to the marker, so the marker lives as long as the
  // bound constructor.
  limits
      .def(py::init([omitted_marker](const py::object& max_velocity_rad_s,
                                     const py::object& max_acceleration_rad_s2,
                                     const py::object& max_jerk_rad_s3,
                                     std::optional<double> max_extra_duration_fraction,
                                     const py::object& position_bounds_rad,
                                     std::optional<double> max_search_s,
                                     std::optional<double> initial_duration_fraction,
                                     double window_target_margin_s, double search_resolution_s,
                                     std::uint64_t max_qp_attempts, double tracking_weight,
                                     double acceleration_weight, double jerk_weight,
                                     const py::object& modal_config,
                                     const ResidualSwitchSearchPolicy* search_policy) {
             // search_policy is taken by pointer so that pybind11 can pass None as nullptr, which
             // is then handed to RequireRecord. The modal_config default is the marker itself,
             // shown in signatures by its description, so MakeLimits can tell an omitted argument
             // from an explicit None.
             return MakeLimits(max_velocity_rad_s, max_acceleration_rad_s2, max_jerk_rad_s3,
                               max_extra_duration_fraction, position_bounds_rad, max_search_s,
                               initial_duration_fraction, window_target_margin_s,
                               search_resolution_s, max_qp_attempts, tracking_weight,
                               acceleration_weight, jerk_weight, modal_config,
                               RequireRecord(search_policy, "ResidualSwitchSearchPolicy"), omitted_marker);
           }),
           py::arg("max_velocity_rad_s") = py::none(), py::arg("max_acceleration_rad_s2") = py::none(),
           py::arg("max_jerk_rad_s3") = py::none(),
           py::arg("max_extra_duration_fraction") = py::none(),
           py::arg("position_bounds_rad") = py::none(), py::arg("max_search_s") = py::none(),
           py::arg("initial_duration_fraction") = py::none(),
           py::arg("window_target_margin_s") = 0.0, py::arg("search_resolution_s") = 0.1,
           py::arg("max_qp_attempts") = 10, py::arg("tracking_weight") = 1.0,
           py::arg("acceleration_weight") = 1.0, py::arg("jerk_weight") = 0.01,
           py::arg_v("modal_config", omitted_marker, "<default ResidualSwitchModalConfig>"),
           py::arg("search_policy") = ResidualSwitchSearchPolicy::FIRST_FEASIBLE)
      .def_property_readonly("max_velocity_rad_s",
                             [](const ResidualSwitchLimits& self) {
                               // A new array on every read, so writing into it does not change the
                               // limits.
                               return OptionalListToArray(self.max_velocity_rad_s);
                             })
      .def_property_readonly("max_acceleration_rad_s2",
                             [](const ResidualSwitchLimits& self) {
                               return OptionalListToArray(self.max_acceleration_rad_s2);
                             })
      .def_property_readonly("max_jerk_rad_s3",
                             [](const ResidualSwitchLimits& self) {
                               return OptionalListToArray(self.max_jerk_rad_s3);
                             })
      .def_property_readonly("position_bounds_rad",
                             [](const ResidualSwitchLimits& self) -> py::object {
                               // None when no position bounds were given; otherwise a new (lower,
                               // upper) tuple of fresh arrays.
                               if (!self.position_bounds_rad.has_value()) {
                                 return py::none();
                               }
                               return py::make_tuple(ListToArray(self.position_bounds_rad->first),
                                                     ListToArray(self.position_bounds_rad->second));
                             })
      .def_property_readonly("modal_config",
                             [](const py::object& self) {
                               // A live reference to the stored configuration that keeps the
                               // limits alive; None when modal_config was passed as None.
                               return NestedOptional(self, &ResidualSwitchLimits::modal_config);
                             });
  // An empty optional reads as None.
  CopyProperty(limits, "max_extra_duration_fraction", &ResidualSwitchLimits::max_extra_duration_fraction);
  CopyProperty(limits, "max_search_s", &ResidualSwitchLimits::max_search_s);
  CopyProperty(limits, "initial_duration_fraction", &ResidualSwitchLimits::initial_duration_fraction);
  CopyProperty(limits, "window_target_margin_s", &ResidualSwitchLimits::window_target_margin_s);
  CopyProperty(limits, "search_resolution_s", &ResidualSwitchLimits::search_resolution_s);
  CopyProperty(limits, "max_qp_attempts", &ResidualSwitchLimits::max_qp_attempts);
  CopyProperty(limits, "tracking_weight", &ResidualSwitchLimits::tracking_weight);
  CopyProperty(limits, "acceleration_weight", &ResidualSwitchLimits::acceleration_weight);
  CopyProperty(limits, "jerk_weight", &ResidualSwitchLimits::jerk_weight);
  // Returns the enumeration member itself, not its integer.
  CopyProperty(limits, "search_policy", &ResidualSwitchLimits::search_policy);
}

void BindResults(py::module_& shaper) {
  // No constructor is bound for these result classes, so Python cannot create them; instances come
  // only from the planner and from the records that hold them.
  py::class_<Candidate> candidate(shaper, "ResidualSwitchCandidateDiagnostics");
  CopyProperty(candidate, "duration_samples", &Candidate::duration_samples);
  CopyProperty(candidate, "switch_start_index", &Candidate::switch_start_index);
  CopyProperty(candidate, "peak_jerk_rad_s3", &Candidate::peak_jerk_rad_s3);
  CopyProperty(candidate, "switch_start_acceleration_jump_rad_s2",
               &Candidate::switch_start_acceleration_jump_rad_s2);
  CopyProperty(candidate, "attach_acceleration_jump_rad_s2", &Candidate::attach_acceleration_jump_rad_s2);
  CopyProperty(candidate, "acceleration_limit_margin_rad_s2", &Candidate::acceleration_limit_margin_rad_s2);
  CopyProperty(candidate, "velocity_limit_margin_rad_s", &Candidate::velocity_limit_margin_rad_s);
  CopyProperty(candidate, "extra_duration_fraction", &Candidate::extra_duration_fraction);
  CopyProperty(candidate, "normalized_terminal_residual_energy",
               &Candidate::normalized_terminal_residual_energy);
  CopyProperty(candidate, "terminal_rms_residual_by_axis_rad", &Candidate::terminal_rms_residual_by_axis_rad);
  CopyProperty(candidate, "terminal_peak_residual_by_axis_rad",
               &Candidate::terminal_peak_residual_by_axis_rad);
  CopyProperty(candidate, "smoothness_rejection_reason", &Candidate::smoothness_rejection_reason);
  CopyProperty(candidate, "source", &Candidate::source);
  CopyProperty(candidate, "optimization_sample_count", &Candidate::optimization_sample_count);
  CopyProperty(candidate, "qp_variable_count", &Candidate::qp_variable_count);
  CopyProperty(candidate, "qp_constraint_count", &Candidate::qp_constraint_count);
  CopyProperty(candidate, "qp_matrix_storage_bytes", &Candidate::qp_matrix_storage_bytes);
  CopyProperty(candidate, "native_sample_count", &Candidate::native_sample_count);
  CopyProperty(candidate, "planning_time_s", &Candidate::planning_time_s);
  CopyProperty(candidate, "preparation_time_s", &Candidate::preparation_time_s);
  CopyProperty(candidate, "assembly_time_s", &Candidate::assembly_time_s);
  CopyProperty(candidate, "conic_conversion_time_s", &Candidate::conic_conversion_time_s);
  CopyProperty(candidate, "solve_time_s", &Candidate::solve_time_s);
  CopyProperty(candidate, "solver_setup_time_s", &Candidate::solver_setup_time_s);
  CopyProperty(candidate, "solver_iteration_time_s", &Candidate::solver_iteration_time_s);
  CopyProperty(candidate, "solver_cache_hit", &Candidate::solver_cache_hit);
  CopyProperty(candidate, "solver_update_time_s", &Candidate::solver_update_time_s);
  CopyProperty(candidate, "solver_cache_hits", &Candidate::solver_cache_hits);
  CopyProperty(candidate, "solver_cache_misses", &Candidate::solver_cache_misses);
  CopyProperty(candidate, "solver_cache_entry_count", &Candidate::solver_cache_entry_count);
  CopyProperty(candidate, "solver_cache_estimated_bytes", &Candidate::solver_cache_estimated_bytes);
  CopyProperty(candidate, "reconstruction_and_validation_time_s",
               &Candidate::reconstruction_and_validation_time_s);
  CopyProperty(candidate, "position_limit_margin_rad", &Candidate::position_limit_margin_rad);
  CopyProperty(candidate, "jerk_limit_margin_rad_s3", &Candidate::jerk_limit_margin_rad_s3);
  CopyProperty(candidate, "continuous_jerk_limit_margin_rad_s3",
               &Candidate::continuous_jerk_limit_margin_rad_s3);

  py::class_<Search> search(shaper, "ResidualSwitchSearchDiagnostics");
  CopyProperty(search, "attempts", &Search::attempts);
  CopyProperty(search, "seed_duration_samples", &Search::seed_duration_samples);
  // A reference into these diagnostics, or None when no candidate was selected.
  search.def_property_readonly("selected_candidate", [](const py::object& self) {
    return NestedOptional(self, &Search::selected_candidate);
  });
  search.def_property_readonly("candidates", [](const py::object& self) {
    // Cast to a reference, so the list entries below point at the stored candidates, not at
    // copies.
    auto& diagnostics = self.cast<Search&>();
    // A new list on each read; each entry is a reference that keeps these diagnostics alive.
    py::list candidates;
    for (auto& element : diagnostics.candidates) {
      candidates.append(py::cast(&element, py::return_value_policy::reference_internal, self));
    }
    return candidates;
  });
  // Vectors and other containers come back as new Python lists, one per read.
  CopyProperty(search, "fallback_reasons", &Search::fallback_reasons);
  CopyProperty(search, "attempted_duration_samples", &Search::attempted_duration_samples);
  CopyProperty(search, "attempt_outcomes", &Search::attempt_outcomes);
  CopyProperty(search, "window_solve_time_s", &Search::window_solve_time_s);
  CopyProperty(search, "window_deadline_s", &Search::window_deadline_s);
  CopyProperty(search, "window_deadline_margin_s", &Search::window_deadline_margin_s);
  CopyProperty(search, "window_timing_qualified", &Search::window_timing_qualified);

  py::class_<ResidualSwitchSolution>(shaper, "ResidualSwitchSolution")
      .def_property_readonly("start_index",
                             [](const ResidualSwitchSolution& self) { return self.start_index; })
      .def_property_readonly("trajectory", [](const py::object& self) {
        // The trajectory is a reference into the solution, not a copy, and it keeps the solution
        // alive.
        return Nested(self, &ResidualSwitchSolution::trajectory);
      });

  py::class_<ResidualSwitchPlanResult>(shaper, "ResidualSwitchPlanResult")
      .def_property_readonly("solution",
                             [](const py::object& self) {
                               // Both parts of a result are references that keep the whole result
                               // alive.
                               return Nested(self, &ResidualSwitchPlanResult::solution);
                             })
      .def_property_readonly("diagnostics", [](const py::object& self) {
        return Nested(self, &ResidualSwitchPlanResult::diagnostics);
      });
}

void BindRequest(py::module_& shaper) {
  // Unlike ResidualSwitchLimits, a request has no omitted marker: modal_config defaults to None,
  // which means no modal configuration.
  py::class_<ResidualSwitchRequest>(shaper, "ResidualSwitchRequest")
      .def(py::init([](const JointTrajectory* raw_trajectory, const JointTrajectory* shaped_trajectory,
                       std::uint64_t attach_index, std::uint64_t latest_start_index,
                       std::uint64_t earliest_start_index, double advance_s, double shaping_weight,
                       const JointStateLimits* state_limits, std::uint64_t search_resolution_samples,
                       std::uint64_t max_qp_attempts, double tracking_weight,
                       double acceleration_weight, double jerk_weight,
                       std::optional<double> max_extra_duration_fraction,
                       std::optional<double> raw_command_duration_s,
                       std::optional<std::uint64_t> output_stop_index,
                       std::optional<std::uint64_t> initial_duration_samples,
                       std::vector<util::timing::RowMajorMatrix> modal_params_by_axis,
                       const ResidualSwitchModalConfig* modal_config,
                       const ResidualSwitchSearchPolicy* search_policy) {
             // Designated initializers must appear in the struct's declaration order. Reordering
             // these fields does not compile unless the struct changes too.
             return ResidualSwitchRequest{
                 .raw_trajectory = PlanningCopy(RequireRecord(raw_trajectory, "JointTrajectory")),
                 .shaped_trajectory = PlanningCopy(RequireRecord(shaped_trajectory, "JointTrajectory")),
                 .attach_index = attach_index,
                 .latest_start_index = latest_start_index,
                 .earliest_start_index = earliest_start_index,
                 .advance_s = advance_s,
                 .shaping_weight = shaping_weight,
                 .state_limits = RequireRecord(state_limits, "JointStateLimits"),
                 .search_resolution_samples = search_resolution_samples,
                 .max_qp_attempts = max_qp_attempts,
                 .tracking_weight = tracking_weight,
                 .acceleration_weight = acceleration_weight,
                 .jerk_weight = jerk_weight,
                 .max_extra_duration_fraction = max_extra_duration_fraction,
                 .raw_command_duration_s = raw_command_duration_s,
                 .output_stop_index = output_stop_index,
                 .modal_params_by_axis = std::move(modal_params_by_axis),
                 .modal_config = modal_config == nullptr
                                     ? std::nullopt
                                     : std::optional<ResidualSwitchModalConfig>(*modal_config),
                 .initial_duration_samples = initial_duration_samples,
                 .search_policy = RequireSearchPolicy(RequireRecord(search_policy, "ResidualSwitchSearchPolicy")),
             };
           }),
           py::arg("raw_trajectory"), py::arg("shaped_trajectory"), py::arg("attach_index"),
           py::arg("latest_start_index"), py::arg("earliest_start_index"), py::arg("advance_s"),
           py::arg("shaping_weight"), py::arg("state_limits"), py::arg("search_resolution_samples"),
           py::arg("max_qp_attempts"), py::arg("tracking_weight"), py::arg("acceleration_weight"),
           py::arg("jerk_weight"), py::arg("max_extra_duration_fraction") = py::none(),
           py::arg("raw_command_duration_s") = py::none(), py::arg("output_stop_index") = py::none(),
           py::arg("initial_duration_samples") = py::none(),
           py::arg("modal_params_by_axis") = std::vector<util::timing::RowMajorMatrix>{},
           py::arg("modal_config") = py::none(),
           py::arg("search_policy") = ResidualSwitchSearchPolicy::FIRST_FEASIBLE);
}

// The planner is built from sample_time_s alone; each plan() call brings its own request.
void BindPlanner(py::module_& shaper) {
  // The planner takes no lock, and plan() shares its workspaces and
  // diagnostics with the running search: one call at a time.
  static constexpr const char* kName = "ResidualSwitchPlanner";
  py::class_<ResidualSwitchPlanner>(shaper, kName)
      .def(py::init<double>(), py::arg("sample_time_s"))
      .def("reset",
           [](ResidualSwitchPlanner& self) {
             // reset takes the same exclusive use as plan(), so it cannot run while a search is
             // using the planner's state.
             const ExclusiveUse use(self, kName);
             self.Reset();
           })
      .def(
          "plan",
          [](ResidualSwitchPlanner& self, const ResidualSwitchRequest* request) {
            // The request is resolved before the planner is taken, so passing None fails without
            // touching the planner.
            const ResidualSwitchRequest& planned = RequireRecord(request, "ResidualSwitchRequest");
            // An optional, so that the result can be constructed inside the scope and still
            // outlive the GIL release and the exclusive use.
            std::optional<ResidualSwitchPlanResult> result;
            {
              const ExclusiveUse use(self, kName);
              // The request owns its trajectories with their derivatives
              // already filled (PlanningCopy), so the search only reads it.
              const ReleasedGil released;
              // Locals are destroyed in reverse order: the GIL is taken back before the exclusive
              // use ends.
              result.emplace(self.Plan(planned));
            }
            // Moved out of the optional after both guards have ended, and converted to Python with
            // the GIL held.
            return std::move(*result);
          },
          py::arg("request"))
      // A copy: the next plan() or reset() replaces the planner's record, and
      // an object handed out earlier must keep reading what it showed.
      .def_property_readonly("last_diagnostics", [](const ResidualSwitchPlanner& self) -> py::object {
        // Reading under the same exclusive use means the record cannot be read while a plan() is
        // replacing it.
        const ExclusiveUse use(self, kName);
        const auto& diagnostics = self.latest_diagnostics();
        if (!diagnostics.has_value()) {
          return py::none();
        }
        // The copy is moved into a new Python object, which owns it independently of the planner.
        return py::cast(ResidualSwitchSearchDiagnostics(*diagnostics));
      });
}

void BindAlignment(py::module_& shaper) {
  // Target and plan have no bound constructor; Python gets them only from the orchestrator's
  // methods.
  py::class_<ResidualAlignmentTarget>(shaper, "ResidualAlignmentTarget")
      .def_property_readonly("target_index",
                             [](const ResidualAlignmentTarget& self) { return self.target_index; })
      .def_property_readonly("transition_start_index",
                             [](const ResidualAlignmentTarget& self) { return self.transition_start_index; })
      .def_property_readonly("switch_earliest_start_index", [](const ResidualAlignmentTarget& self) {
        return self.switch_earliest_start_index;
      });

  py::class_<ResidualAlignmentPlan>(shaper, "ResidualAlignmentPlan")
      .def_property_readonly(
          "raw_positions_rad",
          [](const ResidualAlignmentPlan& self) { return MatrixToArray(self.raw_positions_rad); })
      .def_property_readonly("raw_path_rad",
                             [](const ResidualAlignmentPlan& self) { return VectorToArray(Vector(self.raw_path_rad)); })
      .def_property_readonly(
          "raw_velocities_rad_s",
          [](const ResidualAlignmentPlan& self) { return MatrixToArray(self.raw_velocities_rad_s); })
      .def_property_readonly(
          "raw_accelerations_rad_s2",
          [](const ResidualAlignmentPlan& self) { return MatrixToArray(self.raw_accelerations_rad_s2); })
      .def_property_readonly("time_s",
                             [](const ResidualAlignmentPlan& self) { return VectorToArray(Vector(self.time_s)); })
      .def_property_readonly(
          "weight_profile",
          [](const ResidualAlignmentPlan& self) { return VectorToArray(Vector(self.weight_profile)); })
      .def_property_readonly("target_index",
                             [](const ResidualAlignmentPlan& self) { return self.target_index; })
      .def_property_readonly("transition_start_index",
                             [](const ResidualAlignmentPlan& self) { return self.transition_start_index; })
      .def_property_readonly("shaping_weight",
                             [](const ResidualAlignmentPlan& self) { return self.shaping_weight; })
      .def_property_readonly("residual_switch_limits",
                             [](const py::object& self) {
                               // A reference into the plan that keeps it alive, or None when the
                               // plan carries no limits.
                               return NestedOptional(self, &ResidualAlignmentPlan::residual_switch_limits);
                             })
      .def_property_readonly(
          "switch_earliest_start_index",
          [](const ResidualAlignmentPlan& self) { return self.switch_earliest_start_index; })
      .def_property_readonly("modal_params_by_axis", [](const py::object& self) {
        // Views, not copies: a plan never changes after make_window_plan.
        const auto& plan = self.cast<const ResidualAlignmentPlan&>();
        py::list matrices;
        for (const auto& matrix : plan.modal_params_by_axis) {
          // Each view is based on the plan object, so the plan stays alive while any matrix view
          // does.
          matrices.append(ReadOnlyMatrixView(matrix, self));
        }
        return matrices;
      });

  shaper.def(
      "find_alignment_advance",
      [](const py::object& raw_path_rad, const py::object& shaped_path_rad,
         const py::object& shaped_time_s, const py::object& raw_time_s,
         std::uint64_t transition_start_index) {
        // Each argument is flattened into one vector before the call, so row and column shapes are
        // treated alike.
        return control::shaper::FindAlignmentAdvance(
            ObjectToFlatVector(raw_path_rad), ObjectToFlatVector(shaped_path_rad),
            ObjectToFlatVector(shaped_time_s), ObjectToFlatVector(raw_time_s), transition_start_index);
      },
      py::arg("raw_path_rad"), py::arg("shaped_path_rad"), py::arg("shaped_time_s"),
      py::arg("raw_time_s"), py::arg("transition_start_index"));

  py::class_<ResidualAlignmentOrchestrator>(shaper, "ResidualAlignmentOrchestrator")
      .def(py::init([](double sample_time_s, std::uint64_t num_axes, std::uint64_t num_joints,
                       const ResidualPathScope* residual_path_scope,
                       bool require_zero_acceleration_region) {
             // residual_path_scope is taken by pointer, so pybind11 accepts None, which is then
             // handed to RequireRecord.
             return ResidualAlignmentOrchestrator(sample_time_s, num_axes, num_joints,
                                                  RequireRecord(residual_path_scope, "ResidualPathScope"),
                                                  require_zero_acceleration_region);
           }),
           py::arg("sample_time_s"), py::arg("num_axes"), py::arg("num_joints"),
           py::arg("residual_path_scope"), py::arg("require_zero_acceleration_region"))
      .def(
          "detect_target",
          [](const ResidualAlignmentOrchestrator& self, const py::object& path_velocities_rad_s,
             const py::object& path_accelerations_rad_s2, double residual_transition_margin_s,
             const ResidualSwitchLimits* residual_switch_limits, bool apply_window_target_margin) {
            // The names given here label conversion errors with the Python keyword.
            const RowMajorMatrix velocities =
                ObjectToRowMajorMatrix(path_velocities_rad_s, "path_velocities_rad_s");
            const RowMajorMatrix accelerations =
                ObjectToRowMajorMatrix(path_accelerations_rad_s2, "path_accelerations_rad_s2");
            std::optional<ResidualSwitchLimits> limits;
            // None arrives as nullptr and becomes an empty optional; otherwise the limits are
            // copied into the optional that DetectTarget takes.
            if (residual_switch_limits != nullptr) {
              limits = *residual_switch_limits;
            }
            return self.DetectTarget(velocities, accelerations, residual_transition_margin_s, limits,
                                     apply_window_target_margin);
          },
          py::arg("path_velocities_rad_s"), py::arg("path_accelerations_rad_s2"),
          py::arg("residual_transition_margin_s"), py::arg("residual_switch_limits") = py::none(),
          py::arg("apply_window_target_margin") = false)
      .def(
          "make_window_plan",
          [](const ResidualAlignmentOrchestrator& self, const JointTrajectory* raw_trajectory,
             const ResidualAlignmentTarget* target, double shaping_weight,
             const ResidualSwitchLimits* residual_switch_limits,
             std::vector<util::timing::RowMajorMatrix> modal_params_by_axis) {
            // Same conversion as in detect_target: None gives no limits, and an object gives a
            // copy.
            std::optional<ResidualSwitchLimits> limits;
            if (residual_switch_limits != nullptr) {
              limits = *residual_switch_limits;
            }
            // The raw trajectory and target are required; modal_params_by_axis is moved in and
            // defaults to an empty list.
            return self.MakeWindowPlan(RequireRecord(raw_trajectory, "JointTrajectory"),
                                       RequireRecord(target, "ResidualAlignmentTarget"), shaping_weight, limits,
                                       std::move(modal_params_by_axis));
          },
          py::arg("raw_trajectory"), py::arg("target"), py::arg("shaping_weight"),
          py::arg("residual_switch_limits") = py::none(),
          py::arg("modal_params_by_axis") = std::vector<util::timing::RowMajorMatrix>{})
      .def("path_values",
           [](const ResidualAlignmentOrchestrator& self, const py::object& values) {
             // The values argument goes through the same matrix conversion as detect_target's
             // inputs.
             return MatrixToArray(self.PathValues(ObjectToRowMajorMatrix(values, "values")));
           })
      .def("weight_profile",
           [](const ResidualAlignmentOrchestrator& self, std::uint64_t sample_count,
              std::uint64_t target_index, std::uint64_t transition_start_index,
              double shaping_weight) {
             // The profile is copied into a Vector and returned as an array.
             return VectorToArray(
                 Vector(self.WeightProfile(sample_count, target_index, transition_start_index, shaping_weight)));
           });
}

}  // namespace

void BindResidualSwitch(py::module_& root) {
  // attr throws if root lacks control.shaper, so that submodule must already exist when this runs.
  py::module_ shaper = root.attr("control").attr("shaper");
  // Tells an omitted modal_config (the default configuration) from an
  // explicit None (no configuration); recognised by identity only.
  const py::capsule omitted_modal_config(reinterpret_cast<void*>(std::uintptr_t{1}),
                                         "vantrel_omitted_modal_config");
  // The enumerations are bound first, because pybind11 converts default arguments such as
  // FIRST_FEASIBLE when each function is defined, and that conversion needs the enum type
  // registered.
  BindEnumerations(shaper);
  // The local capsule dies here, but the init lambda's copy and the default argument each hold a
  // reference to it, so the marker lives on.
  BindLimits(shaper, omitted_modal_config);
  BindResults(shaper);
  BindRequest(shaper);
  BindPlanner(shaper);
  BindAlignment(shaper);
}

}  // namespace vantrel::python
