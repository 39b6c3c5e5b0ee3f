/*
 * Exposes the vibration-weight runtime to Python under control.runtime: a set of module constants,
 * two record types for a weight state and its transition, and a WeightingService wrapper. The
 * records are built from Python arguments and read back field by field, with a state's transition
 * handed out as a reference tied to the state instead of a copy. Every service call except the
 * sample-time read goes through an ExclusiveUse guard on the instance, and profile() runs its
 * computation with the interpreter lock released. The modal-inference bindings are added to the
 * same submodule as the last step.
 */
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding_units.hpp"
#include "conversions.hpp"
#include "exclusive_use.hpp"
#include "vantrel/control/runtime/weighting_service.hpp"

namespace py = pybind11;

namespace vantrel::python {

void BindRuntimeWeighting(py::module_& root) {
  using control::runtime::ShapingWeightState;
  using control::runtime::ShapingWeightTransition;
  using control::runtime::WeightingService;

  // Looking up the attributes raises if control or control.runtime does not exist yet, so an
  // earlier binding unit must have created them.
  py::module_ runtime = root.attr("control").attr("runtime");

  runtime.attr("DEFAULT_VIBRATION_WEIGHT_RATE_PER_S") = 8.0;
  // Only this minimum is read from the service itself; the other values are literals here, so
  // changing defaults on the C++ side does not update them.
  runtime.attr("MIN_VIBRATION_WEIGHT_TRANSITION_S") = WeightingService::kMinRateDerivedTransitionS;
  runtime.attr("MAX_VIBRATION_WEIGHT_TRANSITION_S") = 0.25;
  runtime.attr("FALLBACK_NATURAL_FREQUENCY_RAD_PER_S") = 31.41592653589793;
  runtime.attr("FALLBACK_DAMPING_RATIO") = 0.05;
  runtime.attr("MIN_OPERATIONAL_COMBINED_WN_RAD_PER_S") = 12.566370614359172;
  runtime.attr("MIN_OPERATIONAL_COMBINED_ZETA") = 0.05;
  runtime.attr("MAX_OPERATIONAL_COMBINED_ZETA") = 0.3;

  py::class_<ShapingWeightTransition>(runtime, "ShapingWeightTransition")
      .def(py::init([](double start_weight, double target_weight, std::uint64_t duration_samples,
                       std::uint64_t elapsed_samples) {
             // The four arguments fill the aggregate in declaration order, and elapsed_samples
             // defaults to 0 for a transition that has not started.
             return ShapingWeightTransition{start_weight, target_weight, duration_samples,
                                            elapsed_samples};
           }),
           py::arg("start_weight"), py::arg("target_weight"), py::arg("duration_samples"),
           py::arg("elapsed_samples") = 0)
      .def_readonly("start_weight", &ShapingWeightTransition::start_weight)
      .def_readonly("target_weight", &ShapingWeightTransition::target_weight)
      .def_readonly("duration_samples", &ShapingWeightTransition::duration_samples)
      .def_readonly("elapsed_samples", &ShapingWeightTransition::elapsed_samples);

  py::class_<ShapingWeightState>(runtime, "ShapingWeightState")
      .def(py::init([](double current_weight, double target_weight,
                       std::optional<ShapingWeightTransition> transition) {
             // Passing None, the default, leaves the optional empty, giving a state with no
             // transition in progress.
             return ShapingWeightState{current_weight, target_weight, std::move(transition)};
           }),
           py::arg("current_weight"), py::arg("target_weight"), py::arg("transition") = py::none())
      .def_readonly("current_weight", &ShapingWeightState::current_weight)
      .def_readonly("target_weight", &ShapingWeightState::target_weight)
      .def_property_readonly("transition", [](py::object self) -> py::object {
        // self is taken as a Python object rather than a C++ reference so that it can serve as the
        // parent that keeps the returned record alive.
        auto& state = self.cast<ShapingWeightState&>();
        if (!state.transition) {
          return py::none();
        }
        // Tied to the state that holds the record, which it keeps alive.
        return py::cast(&*state.transition, py::return_value_policy::reference_internal, self);
      });

  // The service takes no lock and profile() releases the interpreter lock:
  // every call but the sample time's holds it (ExclusiveUse).
  static constexpr const char* kName = "WeightingService";
  // The ExclusiveHolder holder is what the Exclusively wrappers and ExclusiveUse guards below work
  // with; kName is handed to each of them.
  py::class_<WeightingService, ExclusiveHolder<WeightingService>>(runtime, kName)
      .def(py::init<double, double>(), py::arg("sample_time_s"), py::arg("initial_weight") = 1.0)
      .def_property_readonly("sample_time_s", &WeightingService::sample_time_s)
      .def_property_readonly("current_weight", Exclusively(&WeightingService::current_weight, kName))
      .def("reset", Exclusively(&WeightingService::Reset, kName), py::arg("weight") = 1.0)
      .def("set_immediate", Exclusively(&WeightingService::SetImmediate, kName), py::arg("weight"))
      .def("snapshot", Exclusively(&WeightingService::Snapshot, kName))
      .def(
          "restore",
          [](WeightingService& self, const ShapingWeightState* state) {
            // None is a failed cast of the state (RuntimeError), not a call
            // with the wrong signature.
            if (state == nullptr) {
              throw py::cast_error("Unable to cast Python instance of type <class 'NoneType'> to "
                                   "C++ type 'ShapingWeightState'");
            }
            // The guard is taken only after the None check, so a None argument raises without
            // touching the service.
            const ExclusiveUse use(self, kName);
            self.Restore(*state);
          },
          py::arg("state"))
      .def(
          "profile",
          [](WeightingService& self, std::uint64_t samples, double target_weight,
             std::optional<double> transition_s, double rate_per_s, double max_transition_s) {
            const ExclusiveUse use(self, kName);
            // Only Profile runs without the interpreter lock; the guard taken above stays held
            // across it, so the other guarded calls stay out while the lock is released.
            auto weights = WithoutGil([&] {
              return self.Profile(samples, target_weight, transition_s, rate_per_s,
                                  max_transition_s);
            });
            // The weights are copied into a new NumPy array once the lock is back; an empty result
            // yields a zero-length array and skips the copy, so mutable_data() is never written
            // through for an empty buffer.
            py::array_t<double> array(static_cast<py::ssize_t>(weights.size()));
            if (!weights.empty()) {
              std::copy(weights.begin(), weights.end(), array.mutable_data());
            }
            return array;
          },
          py::arg("samples"), py::arg("target_weight"), py::arg("transition_s"),
          py::arg("rate_per_s"), py::arg("max_transition_s"));

  // Runs after the service and its records are registered on the same submodule.
  BindRuntimeModalInference(runtime);
}

}  // namespace vantrel::python
