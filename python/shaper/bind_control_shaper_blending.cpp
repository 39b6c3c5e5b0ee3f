/*
 * Adds to the shaper submodule the ShapedTrajectory record and private helpers for
 * vibration-weight validation, raw/shaped blending and the joint path coordinate. Each binding
 * converts Python objects into row-major matrices, vectors or doubles, checks the shapes that the
 * native functions index together, calls into control::shaper and converts the result back into
 * numpy arrays. BindShapedTrajectoryMembers is called from BindControlShaper after the native
 * error translator is registered, so the InvalidArgumentError thrown here reaches Python
 * translated.
 */
#include <utility>
#include <variant>

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>

#include "binding_units.hpp"
#include "conversions.hpp"
#include "vantrel/control/shaper/vibration_weight.hpp"
#include "vantrel/native/error.hpp"
#include "vantrel/native/shaped_trajectory.hpp"

namespace py = pybind11;

namespace vantrel::python {
namespace {

py::array BlendArraysBinding(const py::object& raw, const py::object& shaped,
                             const py::object& shaping_weight) {
  // Both inputs keep their original shape, so the blend, done on matrices, can be returned in
  // raw's shape.
  MatrixWithShape raw_matrix = ObjectToMatrixWithShape(raw, "raw", true);
  MatrixWithShape shaped_matrix = ObjectToMatrixWithShape(shaped, "shaped", true);
  // Shapes must match exactly: (100, 6) against (100, 6) passes, while (100, 6) against (6, 100)
  // fails even though the element counts agree.
  if (raw_matrix.shape != shaped_matrix.shape) {
    throw native::InvalidArgumentError("raw and shaped arrays must have the same shape",
                                       std::nullopt);
  }
  // numpy's own error propagates when the weight does not convert.
  const ContiguousArray<double> weight_array = ToContiguousArray<double>(shaping_weight);
  std::variant<double, Eigen::VectorXd> weight;
  // A 0-d weight such as 0.5 applies to every sample.
  if (weight_array.ndim() == 0) {
    weight = *weight_array.data();
  } else if (!raw_matrix.shape.empty() && weight_array.ndim() == 1 &&
             static_cast<std::int64_t>(weight_array.shape(0)) == raw_matrix.shape.front()) {
    // A 1-D weight is per sample: for raw of shape (100, 6) it needs 100 entries, and a 6-entry
    // weight falls through to the error; a raw input with an empty shape accepts only a scalar
    // weight.
    weight = ObjectToFlatVector(weight_array);
  } else {
    throw native::InvalidArgumentError("per-sample shaping weights must match the sample count",
                                       std::nullopt);
  }
  const RowMajorMatrix blended =
      control::shaper::BlendArrays(raw_matrix.matrix, shaped_matrix.matrix, weight);
  // The blended matrix is put back into raw's original shape.
  return MatrixToArrayWithShape(blended, raw_matrix.shape);
}

// The record's members must agree in samples and joints, with one finite
// instant per sample: every consumer of the record indexes them together.
void RequireConsistent(const native::ShapedTrajectory& record) {
  const auto shaped_like_positions = [&record](const RowMajorMatrix& matrix) {
    // Positions fix the expected row and column counts; velocities and accelerations are compared
    // against them.
    return matrix.rows() == record.positions.rows() && matrix.cols() == record.positions.cols();
  };
  if (!shaped_like_positions(record.velocities)) {
    throw native::InvalidArgumentError("velocities must be shaped like positions", "velocities");
  }
  if (!shaped_like_positions(record.accelerations)) {
    throw native::InvalidArgumentError("accelerations must be shaped like positions",
                                       "accelerations");
  }
  // Time is checked last: with 50 rows of positions it needs 50 entries, and a single NaN or
  // infinity fails.
  if (record.time.size() != record.positions.rows() || !record.time.allFinite()) {
    throw native::InvalidArgumentError("time must hold one finite time per row of positions",
                                       "time");
  }
}

}  // namespace

void BindShapedTrajectoryMembers(py::module_& shaper) {
  using native::ShapedTrajectory;
  // Fields are exposed only through read-only getters, so the constructor's consistency check
  // cannot be undone by reassigning a field from Python.
  py::class_<ShapedTrajectory>(shaper, "ShapedTrajectory")
      .def(py::init([](const py::object& positions, const py::object& velocities,
                       const py::object& accelerations, const py::object& time) {
             ShapedTrajectory record;
             // Each field is converted under its own name, so a conversion error identifies the
             // offending argument.
             record.positions = ObjectToRowMajorMatrix(positions, "positions");
             record.velocities = ObjectToRowMajorMatrix(velocities, "velocities");
             record.accelerations = ObjectToRowMajorMatrix(accelerations, "accelerations");
             record.time = ObjectToFlatVector(time);
             // Checked before the record is returned, so this constructor never hands Python a
             // record whose members disagree.
             RequireConsistent(record);
             return record;
           }),
           py::arg("positions"), py::arg("velocities"), py::arg("accelerations"), py::arg("time"))
      .def_property_readonly("positions",
                             [](const ShapedTrajectory& self) { return MatrixToArray(self.positions); })
      .def_property_readonly(
          "velocities", [](const ShapedTrajectory& self) { return MatrixToArray(self.velocities); })
      .def_property_readonly("accelerations", [](const ShapedTrajectory& self) {
        return MatrixToArray(self.accelerations);
      })
      .def_property_readonly("time",
                             [](const ShapedTrajectory& self) { return VectorToArray(self.time); });

  shaper.def(
      "_validate_vibration_shaping_weight",
      [](const py::object& weight) {
        // A bool is a flag, never a weight, even though Python counts it as 0 or 1.
        if (PyBool_Check(weight.ptr())) {
          // The message matches the range error, so a bool and an out-of-range number look the
          // same to the caller.
          throw native::InvalidArgumentError("vibration_shaping_weight must be in [0.0, 1.0]",
                                             std::nullopt);
        }
        // ObjectToDouble does the conversion; the range test is left to
        // ValidateVibrationShapingWeight.
        return control::shaper::ValidateVibrationShapingWeight(ObjectToDouble(weight));
      },
      py::arg("weight"));
  shaper.def(
      "_validate_vibration_weight_transition_s",
      [](const py::object& transition_s) {
        return control::shaper::ValidateVibrationWeightTransitionS(ObjectToDouble(transition_s));
      },
      py::arg("transition_s"));
  shaper.def(
      "_validate_vibration_weight_rate_per_s",
      [](const py::object& rate_per_s) {
        return control::shaper::ValidateVibrationWeightRatePerS(ObjectToDouble(rate_per_s));
      },
      py::arg("rate_per_s"));
  shaper.def("_blend_arrays", &BlendArraysBinding, py::arg("raw"), py::arg("shaped"),
             py::arg("shaping_weight"));
  shaper.def(
      "_blend_tail_with_held_raw_endpoint",
      [](const py::object& raw_position, const ShapedTrajectory& shaped_tail,
         const py::object& shaping_weight) {
        // raw_position must be 1-D; shaped_tail must already be a ShapedTrajectory instance, which
        // pybind11 converts.
        const Vector position = ObjectToVector(raw_position, "raw_position must be one-dimensional");
        const double weight = ObjectToDouble(shaping_weight);
        return control::shaper::BlendTailWithHeldRawEndpoint(position, shaped_tail, weight);
      },
      py::arg("raw_position"), py::arg("shaped_tail"), py::arg("shaping_weight"));
  shaper.def(
      "_joint_path_coordinate",
      [](const py::object& positions) {
        // The dimension is tested on a separate contiguous array before the matrix conversion, so
        // 1-D or 3-D input gets this message.
        if (ToContiguousArray<double>(positions).ndim() != 2) {
          throw native::InvalidArgumentError("positions must be two-dimensional", std::nullopt);
        }
        return VectorToArray(
            control::shaper::JointPathCoordinate(ObjectToRowMajorMatrix(positions, "positions")));
      },
      py::arg("positions"));
}

}  // namespace vantrel::python
