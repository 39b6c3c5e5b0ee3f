/*
 * Creates util.timing and binds the joint-trajectory types and three timing functions to it.
 * JointStateBox and JointStateLimits have no setters from Python: a box's bounds come back as
 * read-only copies, while a limits object hands out its boxes as references tied to itself.
 * JointTrajectory is built from array-like inputs with optional derivatives, time and dt, and
 * exposes each array under a long name and a short alias. The free functions convert their Python
 * inputs with the shared conversion helpers and forward to util::timing, and resample_trajectory
 * adds a linear retry when a non-strict cubic resample throws. util must already exist on root, so
 * BindUtil has to run first.
 */
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding_units.hpp"
#include "conversions.hpp"
#include "vantrel/util/timing/joint_trajectory.hpp"
#include "vantrel/util/timing/resampling.hpp"

namespace py = pybind11;

namespace vantrel::python {
namespace {

using util::timing::JointStateBox;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;

// Colour codes that wrap the fallback warning printed below; they are also exported on the
// submodule as ANSI_YELLOW and ANSI_RESET.
constexpr const char* kAnsiYellow = "\x1b[33m";
constexpr const char* kAnsiReset = "\x1b[0m";

// The box inside `self` selected by `member`, tied to `self`; None when absent.
py::object BoxOf(const py::object& self, std::optional<JointStateBox> JointStateLimits::*member) {
  // The member pointer lets one helper serve all four optional boxes; the box lives inside the
  // object self holds, so reference_internal keeps self alive as long as the returned box, and
  // without setters the box cannot be replaced under it.
  auto& limits = self.cast<JointStateLimits&>();
  auto& box = limits.*member;
  if (!box) {
    return py::none();
  }
  return py::cast(&*box, py::return_value_policy::reference_internal, self);
}

py::object SampleAlignedFirstDifferenceBinding(const py::object& signal_values,
                                               const py::object& sample_spacing) {
  // The input's original shape is kept so that the difference can be handed back in that same
  // shape at the end.
  MatrixWithShape signal = ObjectToMatrixWithShape(signal_values, "signal_values", false);
  // The spacing is wrapped only to read its dimension count: a scalar such as 0.01 gives a 0-d
  // array and takes the double overload, while a list such as [0.01, 0.02] is flattened and takes
  // the vector overload.
  const py::array spacing_array(sample_spacing);  // numpy's own dtype choice
  RowMajorMatrix difference;
  if (spacing_array.ndim() >= 1) {
    difference = util::timing::SampleAlignedFirstDifference(signal.matrix,
                                                            ObjectToFlatVector(sample_spacing));
  } else {
    difference =
        util::timing::SampleAlignedFirstDifference(signal.matrix, ObjectToDouble(sample_spacing));
  }
  return MatrixToArrayWithShape(difference, signal.shape);
}

py::object SampleTrajectoryAtTimesBinding(const py::object& trajectory,
                                          const py::object& query_time_s,
                                          bool include_derivatives) {
  const Vector query = ObjectToVector(query_time_s, "query_time_s must be one-dimensional.");
  // An empty query returns the very object the caller passed, without sampling or copying it.
  if (query.size() == 0) {
    return trajectory;
  }
  // Casting to a pointer lets None through as nullptr, and RequireRecord receives that pointer and
  // yields the reference used below.
  const JointTrajectory& source = RequireRecord(trajectory.cast<const JointTrajectory*>(), "JointTrajectory");
  return py::cast(util::timing::SampleTrajectoryAtTimes(source, query, include_derivatives));
}

// The trajectory arrives as a pointer so that None reaches RequireRecord; the method and grid mode
// are parsed from their strings before any resampling is tried.
JointTrajectory ResampleTrajectoryBinding(const JointTrajectory* trajectory_or_none,
                                          const py::object& sample_time_s,
                                          const std::string& method_text,
                                          const std::string& time_grid_mode_text, bool strict) {
  using util::timing::ResamplingMethod;
  const JointTrajectory& trajectory = RequireRecord(trajectory_or_none, "JointTrajectory");
  const double sample_time = ObjectToDouble(sample_time_s);
  const ResamplingMethod method = util::timing::ParseResamplingMethod(method_text);
  const auto mode = util::timing::ParseResamplingTimeGridMode(time_grid_mode_text);
  // Non-cubic methods and strict calls resample once, and any exception they raise reaches Python
  // unchanged.
  if (method != ResamplingMethod::Cubic || strict) {
    return util::timing::ResampleTrajectory(trajectory, sample_time, method, mode, strict);
  }
  std::string failure;
  try {
    // Both attempts here pass true for strict; strict=false from Python only chooses this
    // try-then-fall-back path.
    return util::timing::ResampleTrajectory(trajectory, sample_time, method, mode, true);
  } catch (const std::bad_alloc&) {
    throw;  // MemoryError, as with strict: not a failed fit to fall back from
  } catch (const std::exception& error) {
    // Only the message is kept; the retry happens after the handler has been left, so an exception
    // from the linear attempt propagates on its own rather than from inside a catch block.
    failure = error.what();
  }
  // The failure is printed through Python in yellow instead of raised; a message text of x appears
  // as ValueError('x') inside the warning line.
  PythonPrint(std::string(kAnsiYellow) +
              "Warning: cubic resampling failed; falling back to linear. Original exception: "
              "ValueError('" +
              failure + "')" + kAnsiReset);
  // If the linear attempt also throws, that exception goes to the caller and nothing further is
  // tried.
  return util::timing::ResampleTrajectory(trajectory, sample_time, ResamplingMethod::Linear, mode,
                                          true);
}

}  // namespace

void BindUtilTiming(py::module_& root) {
  // This lookup raises unless BindUtil has already created util on root.
  py::module_ util_module = root.attr("util");
  auto timing =
      util_module.def_submodule("timing", "Native counterparts for vantrel_core.util.timing.");
  timing.attr("ANSI_YELLOW") = kAnsiYellow;
  timing.attr("ANSI_RESET") = kAnsiReset;

  // Bounds are read back as read-only copies, so no Python array can alias or modify the box's
  // storage.
  py::class_<JointStateBox>(timing, "JointStateBox")
      .def(py::init([](const py::object& lower, const py::object& upper) {
             // Each bound must convert to a one-dimensional vector; both use the same error text
             // and are moved into the box.
             Vector lower_bounds = ObjectToVector(lower, "Joint-state limits must be one-dimensional.");
             Vector upper_bounds = ObjectToVector(upper, "Joint-state limits must be one-dimensional.");
             return JointStateBox(std::move(lower_bounds), std::move(upper_bounds));
           }),
           py::arg("lower"), py::arg("upper"))
      .def_property_readonly("lower",
                             [](const JointStateBox& self) { return ReadOnlyVectorCopy(self.lower); })
      .def_property_readonly(
          "upper", [](const JointStateBox& self) { return ReadOnlyVectorCopy(self.upper); });

  // All four boxes are optional and default to None; every getter goes through BoxOf, so it
  // returns None or a reference tied to this limits object.
  py::class_<JointStateLimits>(timing, "JointStateLimits")
      .def(py::init<std::optional<JointStateBox>, std::optional<JointStateBox>,
                    std::optional<JointStateBox>, std::optional<JointStateBox>>(),
           py::arg("q") = py::none(), py::arg("qd") = py::none(), py::arg("qdd") = py::none(),
           py::arg("qddd") = py::none())
      .def_property_readonly("q", [](py::object self) { return BoxOf(self, &JointStateLimits::q); })
      .def_property_readonly("qd",
                             [](py::object self) { return BoxOf(self, &JointStateLimits::qd); })
      .def_property_readonly("qdd",
                             [](py::object self) { return BoxOf(self, &JointStateLimits::qdd); })
      .def_property_readonly("qddd",
                             [](py::object self) { return BoxOf(self, &JointStateLimits::qddd); });

  // The getters are named lambdas so that each array is defined once and bound under both its long
  // name and its short alias below.
  auto positions = [](const JointTrajectory& self) { return MatrixToArray(self.positions); };
  auto time = [](const JointTrajectory& self) { return VectorToArray(Vector(self.time)); };
  // Derivatives are read through accessor calls, while positions and time are read from plain
  // fields.
  auto velocities = [](const JointTrajectory& self) { return MatrixToArray(self.velocities()); };
  auto accelerations = [](const JointTrajectory& self) {
    return MatrixToArray(self.accelerations());
  };
  auto jerks = [](const JointTrajectory& self) { return MatrixToArray(self.jerks()); };
  py::class_<JointTrajectory>(timing, "JointTrajectory")
      .def(py::init([](const py::object& positions_object, const py::object& velocities_object,
                       const py::object& accelerations_object, const py::object& time_object,
                       const py::object& dt_object, const py::object& jerks_object) {
             // time and dt stay empty when given as None, leaving it to the constructor to work
             // from whichever of them is present.
             std::optional<Vector> time_vector;
             if (!time_object.is_none()) {
               time_vector = ObjectToFlatVector(time_object);
             }
             std::optional<double> dt;
             if (!dt_object.is_none()) {
               dt = ObjectToDouble(dt_object);
             }
             // Positions are required; the three derivative matrices go through OptionalMatrix,
             // each labelled with its attribute name.
             RowMajorMatrix position_matrix =
                 ObjectToRowMajorMatrix(positions_object, "JointTrajectory.positions");
             auto velocity_matrix = OptionalMatrix(velocities_object, "JointTrajectory.velocities");
             auto acceleration_matrix =
                 OptionalMatrix(accelerations_object, "JointTrajectory.accelerations");
             auto jerk_matrix = OptionalMatrix(jerks_object, "JointTrajectory.jerks");
             return JointTrajectory(std::move(position_matrix), std::move(velocity_matrix),
                                    std::move(acceleration_matrix), std::move(time_vector), dt,
                                    std::move(jerk_matrix));
           }),
           py::arg("positions"), py::arg("velocities") = py::none(),
           py::arg("accelerations") = py::none(), py::arg("time") = py::none(),
           py::arg("dt") = py::none(), py::arg("jerks") = py::none())
      .def_property_readonly("positions", positions)
      .def_property_readonly("time", time)
      .def_property_readonly("velocities", velocities)
      .def_property_readonly("accelerations", accelerations)
      .def_property_readonly("jerks", jerks)
      .def_property_readonly("N", [](const JointTrajectory& self) { return self.positions.rows(); })
      .def_property_readonly("dof",
                             [](const JointTrajectory& self) { return self.positions.cols(); })
      .def("copy", &JointTrajectory::Copy)
      .def_property_readonly("q", positions)
      .def_property_readonly("qd", velocities)
      .def_property_readonly("qdd", accelerations)
      .def_property_readonly("qddd", jerks)
      .def_property_readonly("t", time);

  timing.def("sample_aligned_first_difference", &SampleAlignedFirstDifferenceBinding,
             py::arg("signal_values"), py::arg("sample_spacing"));
  // include_derivatives defaults to True, so derivatives are sampled unless the caller turns them
  // off.
  timing.def("sample_trajectory_at_times", &SampleTrajectoryAtTimesBinding, py::arg("trajectory"),
             py::arg("query_time_s"), py::arg("include_derivatives") = true);
  // By default resampling is cubic on the exact_dt_append_endpoint grid and non-strict, so a
  // failing cubic fit falls back to linear with a printed warning.
  timing.def("resample_trajectory", &ResampleTrajectoryBinding, py::arg("trajectory"),
             py::arg("sample_time_s"), py::arg("method") = "cubic",
             py::arg("time_grid_mode") = "exact_dt_append_endpoint", py::arg("strict") = false);
}

}  // namespace vantrel::python
