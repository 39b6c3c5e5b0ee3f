/*
 * Registers the control and shaper Python submodules: the modal-inference strategy enum and its
 * validator, the residual-switch modal configuration class and a set of module constants, then
 * passes the shaper submodule to BindShapedTrajectoryMembers. Python arguments arrive as plain
 * objects and go through NamedScalar or TerminalResidualFromObject, so a failed conversion raises
 * the library's InvalidArgumentError naming the argument instead of pybind11's own argument-type
 * error. Getters turn stored values back into floats, None or tuples. The error translator is
 * registered before any of this, so every later registration can rely on it.
 */
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "binding_units.hpp"
#include "conversions.hpp"
#include "vantrel/control/shaper/modal_inference_strategy.hpp"
#include "vantrel/control/shaper/residual_switch_modal_config.hpp"
#include "vantrel/native/error.hpp"

namespace py = pybind11;

namespace vantrel::python {
namespace {

using control::shaper::ModalInferenceStrategy;
using control::shaper::ResidualSwitchModalConfig;
using control::shaper::TerminalResidualBound;

// float() of any object; the conversion's own Python error is replaced by the
// caller's message. No range test: the common library judges the values.
double NamedScalar(const py::handle& object, const std::string& message, const char* name) {
  // Exact floats and float subclasses are read directly, skipping the new reference that
  // PyNumber_Float would create.
  if (PyFloat_Check(object.ptr())) {
    return PyFloat_AS_DOUBLE(object.ptr());
  }
  // PyNumber_Float follows Python's float(), so ints, bools and numeric strings convert too: True
  // gives 1.0 and "0.5" gives 0.5.
  PyObject* as_float = PyNumber_Float(object.ptr());
  if (as_float == nullptr) {
    // The pending Python error is cleared before throwing, so only the translated
    // InvalidArgumentError reaches Python and no stale error indicator stays set.
    PyErr_Clear();
    throw native::InvalidArgumentError(message, name);
  }
  const double value = PyFloat_AS_DOUBLE(as_float);
  // PyNumber_Float returned a new reference; the value is read out first, then the reference is
  // released.
  Py_DECREF(as_float);
  return value;
}

double ConfigScalar(const py::handle& object, const char* name) {
  // A conversion failure reports as, for example, "objective_weight must be finite", so each
  // parameter's error names that parameter.
  return NamedScalar(object, std::string(name) + " must be finite", name);
}

// Maps the Python bound onto the optional variant: None means no bound, a 0-d value a scalar
// bound, and a nonempty 1-D array one bound per element.
std::optional<TerminalResidualBound> TerminalResidualFromObject(const py::object& object) {
  if (object.is_none()) {
    return std::nullopt;
  }
  // numpy's own error propagates when the cast fails.
  const ContiguousArray<double> array = ToContiguousArray<double>(object);
  if (array.ndim() == 0) {
    // A 0-d array such as 0.02 holds exactly one element, read through the data pointer.
    return TerminalResidualBound(*array.data());
  }
  if (array.ndim() == 1 && array.shape(0) > 0) {
    std::vector<double> bounds(static_cast<std::size_t>(array.shape(0)));
    // The memcpy relies on the contiguous double storage that ToContiguousArray returns; [0.01,
    // 0.02] becomes a two-element vector.
    std::memcpy(bounds.data(), array.data(), bounds.size() * sizeof(double));
    return TerminalResidualBound(std::move(bounds));
  }
  // An empty 1-D array, or anything with two or more dimensions such as [[0.01]], ends up here.
  throw native::InvalidArgumentError("max_terminal_residual_rad must be a scalar or nonempty vector",
                                     "max_terminal_residual_rad");
}

// Inverse of TerminalResidualFromObject for the getter, except that a vector bound comes back as a
// tuple: [0.01, 0.02] reads back as (0.01, 0.02).
py::object TerminalResidualToObject(const std::optional<TerminalResidualBound>& bound) {
  if (!bound.has_value()) {
    return py::none();
  }
  if (const double* scalar = std::get_if<double>(&*bound)) {
    return py::float_(*scalar);
  }
  const auto& values = std::get<std::vector<double>>(*bound);
  py::tuple result(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    result[i] = py::float_(values[i]);
  }
  return result;
}

// Supplies the member name for __str__; the fallback covers an enum value outside the two named
// cases.
const char* StrategyName(ModalInferenceStrategy strategy) {
  switch (strategy) {
    case ModalInferenceStrategy::FIXED:
      return "FIXED";
    case ModalInferenceStrategy::ADAPTIVE:
      return "ADAPTIVE";
  }
  return "???";
}

}  // namespace

void BindControlShaper(py::module_& root) {
  // Before anything else, so that every later registration already maps the
  // error family to Python exceptions.
  py::register_exception_translator(&TranslateNativeError);
  // The shaper submodule is nested under control, so Python reaches it as control.shaper below the
  // root module.
  auto control = root.def_submodule("control", "Native counterparts for vantrel_core.control.");
  py::module_ shaper =
      control.def_submodule("shaper", "Native counterparts for vantrel_core.control.shaper.");

  py::enum_<ModalInferenceStrategy>(shaper, "ModalInferenceStrategy")
      .value("FIXED", ModalInferenceStrategy::FIXED)
      .value("ADAPTIVE", ModalInferenceStrategy::ADAPTIVE)
      .def_property_readonly("value",
                             [](ModalInferenceStrategy strategy) {
                               // ToString returns a string_view, which need not be
                               // null-terminated, so the Python string is built from pointer and
                               // length.
                               const std::string_view text = control::shaper::ToString(strategy);
                               return py::str(text.data(), text.size());
                             })
      .def("__str__", [](ModalInferenceStrategy strategy) {
        // Gives, for example, "ModalInferenceStrategy.FIXED".
        return std::string("ModalInferenceStrategy.") + StrategyName(strategy);
      });

  shaper.def(
      "validate_modal_inference_strategy",
      [](const py::object& strategy) {
        // Strings are tested first so that a name such as "FIXED" gets this specific message
        // rather than the generic type error below.
        if (PyUnicode_Check(strategy.ptr())) {
          throw native::InvalidArgumentError(
              "modal_inference_strategy must use ModalInferenceStrategy, not a string",
              "modal_inference_strategy");
        }
        if (!py::isinstance<ModalInferenceStrategy>(strategy)) {
          throw native::InvalidArgumentError("modal_inference_strategy must be a ModalInferenceStrategy",
                                             "modal_inference_strategy");
        }
        // Only a real enum instance reaches the native check, and its result is returned to
        // Python.
        return RequireModalInferenceStrategy(strategy.cast<ModalInferenceStrategy>());
      },
      py::arg("strategy"), "Validate a native modal-inference strategy enum.");

  // These three repeat literal defaults used by the constructor below and by the resampled solve;
  // changing one without the others makes them disagree.
  shaper.attr("DEFAULT_MODAL_OPTIMIZATION_FREQUENCY_HZ") = 250.0;
  shaper.attr("DEFAULT_RESIDUAL_SWITCH_MODAL_OBJECTIVE_WEIGHT") = 100000.0;
  shaper.attr("DEFAULT_RESIDUAL_SWITCH_MODAL_TERMINAL_HORIZON_S") = 0.5;

  py::class_<ResidualSwitchModalConfig>(shaper, "ResidualSwitchModalConfig")
      .def(py::init([](const py::object& objective_weight, const py::object& terminal_horizon_s,
                       const py::object& optimization_frequency_hz,
                       const py::object& max_terminal_residual_rad) {
             // Arguments are taken as plain objects and converted in parameter order, so the first
             // unconvertible one is the one reported.
             const double weight = ConfigScalar(objective_weight, "objective_weight");
             const double horizon = ConfigScalar(terminal_horizon_s, "terminal_horizon_s");
             // None leaves the frequency unset; resolve_optimization_frequency_hz then settles it
             // from a sample time.
             std::optional<double> frequency;
             if (!optimization_frequency_hz.is_none()) {
               frequency = ConfigScalar(optimization_frequency_hz, "optimization_frequency_hz");
             }
             // Fields are exposed only through the read-only properties below, so a built config
             // cannot be reassigned from Python.
             return ResidualSwitchModalConfig(weight, horizon, frequency,
                                              TerminalResidualFromObject(max_terminal_residual_rad));
           }),
           py::arg("objective_weight") = 100000.0, py::arg("terminal_horizon_s") = 0.5,
           py::arg("optimization_frequency_hz") = py::none(),
           py::arg("max_terminal_residual_rad") = py::none())
      .def_property_readonly(
          "objective_weight",
          [](const ResidualSwitchModalConfig& self) { return py::float_(self.objective_weight); })
      .def_property_readonly(
          "terminal_horizon_s",
          [](const ResidualSwitchModalConfig& self) { return py::float_(self.terminal_horizon_s); })
      .def_property_readonly("optimization_frequency_hz",
                             [](const ResidualSwitchModalConfig& self) -> py::object {
                               // An unset frequency reads back as None, matching the constructor's
                               // default.
                               if (!self.optimization_frequency_hz.has_value()) {
                                 return py::none();
                               }
                               return py::float_(*self.optimization_frequency_hz);
                             })
      .def_property_readonly("max_terminal_residual_rad",
                             [](const ResidualSwitchModalConfig& self) {
                               return TerminalResidualToObject(self.max_terminal_residual_rad);
                             })
      .def(
          "resolve_optimization_frequency_hz",
          [](const ResidualSwitchModalConfig& self, const py::object& sample_time_s) {
            // Only conversion happens here; the message mentions positivity, but any range test is
            // left to ResolveOptimizationFrequencyHz.
            const double ts =
                NamedScalar(sample_time_s, "sample_time_s must be finite and positive",
                            "sample_time_s");
            return self.ResolveOptimizationFrequencyHz(ts);
          },
          py::arg("sample_time_s"), "Return the explicit or qualified-default optimization frequency.");

  // Plain module attributes; nothing in these bindings reads them back.
  shaper.attr("DEFAULT_WINDOW_APPLY_FRACTION") = 0.9;
  shaper.attr("MIN_DERIVATIVE_LOOKAHEAD_SAMPLES") = 2;
  shaper.attr("MIN_VIBRATION_SHAPING_WEIGHT") = 0.0;
  shaper.attr("MAX_VIBRATION_SHAPING_WEIGHT") = 1.0;
  shaper.attr("PATH_COORDINATE_COMPARE_ATOL_RAD") = 1e-12;
  shaper.attr("TIME_COMPARE_ATOL_S") = 1e-12;

  // Adds the ShapedTrajectory record and the blending helpers to the same shaper submodule, after
  // the translator is in place.
  BindShapedTrajectoryMembers(shaper);
}

}  // namespace vantrel::python
