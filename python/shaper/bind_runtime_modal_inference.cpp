// control.runtime: the SharedImpulsePolicy enumeration and the standalone
// ModalInferenceService (built from an axis count, an order-probability
// threshold and a policy text, without network or robot model). Every call
// holds the interpreter lock: the work is a few small matrices.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "binding_units.hpp"
#include "conversions.hpp"
#include "vantrel/control/runtime/modal_inference_service.hpp"
#include "vantrel/control/runtime/shared_impulse_policy.hpp"
#include "vantrel/native/error.hpp"

namespace py = pybind11;

namespace vantrel::python {
namespace {

using control::runtime::FittedAxisModes;
using control::runtime::FittedMode;
using control::runtime::ModalInferenceService;
using control::runtime::SharedImpulsePolicy;

// Converts each matrix to a numpy float64 array in turn, keeping the input order; an empty vector
// gives an empty tuple.
py::tuple MatricesToArrayTuple(const std::vector<RowMajorMatrix>& matrices) {
  py::tuple tuple(matrices.size());
  for (std::size_t index = 0; index < matrices.size(); ++index) {
    tuple[index] = MatrixToArray<double>(matrices[index]);
  }
  return tuple;
}

// Every item is read as a float64 matrix labelled "axis_params", so a bad item raises an error
// that names axis_params whichever binding called this.
std::vector<RowMajorMatrix> MatrixListFromSequence(const py::sequence& sequence) {
  const std::size_t length = py::len(sequence);
  std::vector<RowMajorMatrix> matrices;
  matrices.reserve(length);
  for (std::size_t index = 0; index < length; ++index) {
    matrices.push_back(MatrixFromArray<double>(sequence[index], "axis_params"));
  }
  return matrices;
}

// Only a one-dimensional array is accepted, so a (1, 3) array is refused even though it holds
// three probabilities.
Vector OrderProbabilitiesFromObject(const py::object& object) {
  // numpy's own exception propagates when the object does not convert.
  const ContiguousArray<double> array = ToContiguousArray<double>(object);
  if (array.ndim() != 1) {
    throw native::InvalidShapeError("order_probabilities must be one-dimensional",
                                    std::string("order_probabilities"), std::nullopt);
  }
  return ObjectToFlatVector(array);
}

// Reads the records by attribute, so any object with axis_index and modes works, and each mode
// needs natural_frequency_rad_s and damping_ratio. A missing attribute or a failed cast raises a
// Python error before the service is called. Values are copied without any range check here.
std::vector<FittedAxisModes> FittedModesFromSequence(const py::sequence& sequence) {
  const std::size_t length = py::len(sequence);
  std::vector<FittedAxisModes> records;
  records.reserve(length);
  for (std::size_t index = 0; index < length; ++index) {
    const py::object item = sequence[index];
    FittedAxisModes record;
    record.axis_index = item.attr("axis_index").cast<std::uint64_t>();
    const py::object modes = item.attr("modes");
    // modes must support length and indexing: a generator or a plain iterator is refused.
    if (!PySequence_Check(modes.ptr())) {
      throw py::type_error("modes must be a sequence");
    }
    const auto mode_sequence = py::reinterpret_borrow<py::sequence>(modes);
    const std::size_t mode_count = py::len(mode_sequence);
    record.modes.reserve(mode_count);
    for (std::size_t mode_index = 0; mode_index < mode_count; ++mode_index) {
      const py::object mode = mode_sequence[mode_index];
      FittedMode fitted;
      fitted.natural_frequency_rad_s = mode.attr("natural_frequency_rad_s").cast<double>();
      fitted.damping_ratio = mode.attr("damping_ratio").cast<double>();
      record.modes.push_back(fitted);
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

// Registers the policy enumeration and the service class on the given module.
void BindRuntimeModalInference(py::module_& runtime) {
  py::enum_<SharedImpulsePolicy>(runtime, "SharedImpulsePolicy")
      .value("PER_AXIS", SharedImpulsePolicy::PER_AXIS)
      .value("AXIS0", SharedImpulsePolicy::AXIS0)
      .value("MAX_DELAY_AXIS", SharedImpulsePolicy::MAX_DELAY_AXIS)
      .value("COMBINE_ALL_MODES", SharedImpulsePolicy::COMBINE_ALL_MODES)
      .def_property_readonly("value", [](SharedImpulsePolicy policy) {
        // The value property yields the policy's text form from ToString rather than a number.
        const std::string_view text = control::runtime::ToString(policy);
        return py::str(text.data(), text.size());
      });

  py::class_<ModalInferenceService>(runtime, "ModalInferenceService")
      .def(py::init([](std::uint64_t num_axes, double probability_threshold,
                       const std::string& shared_impulse_policy) {
             // The policy text is judged before the numbers.
             const SharedImpulsePolicy policy =
                 control::runtime::ParseSharedImpulsePolicy(shared_impulse_policy);
             // Runs only after the text has parsed, so an unknown policy raises before the axis
             // count or threshold is examined.
             return ModalInferenceService(num_axes, probability_threshold, policy);
           }),
           py::arg("num_axes"), py::arg("probability_threshold"), py::arg("shared_impulse_policy"))
      .def("reset", &ModalInferenceService::Reset)
      .def(
          "axis_params_from_model_outputs",
          [](ModalInferenceService& self, const py::object& order_probabilities,
             const py::object& mode_parameters) {
            // Both outputs are converted before the service is called, so a badly shaped input
            // raises without touching the service.
            const Vector orders = OrderProbabilitiesFromObject(order_probabilities);
            const RowMajorMatrix modes = MatrixFromArray<double>(mode_parameters, "mode_parameters");
            // The service returns one matrix per axis; each becomes a separate array in the tuple.
            return MatricesToArrayTuple(self.AxisParamsFromModelOutputs(orders, modes));
          },
          py::arg("order_probabilities"), py::arg("mode_parameters"))
      .def_static(
          "axis_params_from_fitted_modes",
          [](const py::sequence& fitted_modes) {
            // Static: it uses no service state, so it can be called on the class without an
            // instance.
            return MatricesToArrayTuple(ModalInferenceService::AxisParamsFromFittedModes(
                FittedModesFromSequence(fitted_modes)));
          },
          py::arg("fitted_modes"))
      .def(
          "shared_params_for_axes",
          [](ModalInferenceService& self, const py::sequence& axis_params) {
            // Returns one array per matrix that the service produces for the given axis matrices.
            return MatricesToArrayTuple(
                self.SharedParamsForAxes(MatrixListFromSequence(axis_params)));
          },
          py::arg("axis_params"))
      .def(
          "shared_params_with_sources_for_axes",
          [](ModalInferenceService& self, const py::sequence& axis_params) {
            const auto shared =
                self.SharedParamsWithSourcesForAxes(MatrixListFromSequence(axis_params));
            // Returns a pair: the shared parameters first, then the matrix of their sources.
            return py::make_tuple(MatrixToArray<double>(shared.params),
                                  MatrixToArray<double>(shared.sources));
          },
          py::arg("axis_params"))
      .def_property_readonly("last_valid_shared_params",
                             [](const ModalInferenceService& self) -> py::object {
                               // Gives None while the service holds no shared parameters;
                               // otherwise a new array built from them.
                               const auto& shared = self.last_valid_shared_params();
                               if (!shared.has_value()) {
                                 return py::none();
                               }
                               return MatrixToArray<double>(*shared);
                             })
      .def_static(
          "modal_params_are_valid",
          [](const py::object& parameters) {
            // Static check; input that does not convert to a float64 matrix raises rather than
            // returning False.
            return ModalInferenceService::ModalParamsAreValid(
                MatrixFromArray<double>(parameters, "parameters"));
          },
          py::arg("parameters"));
}

}  // namespace vantrel::python
