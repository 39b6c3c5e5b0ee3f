/*
 * Adds the util submodule with one function that turns any Python number-like argument into a
 * double through ObjectToDouble and returns util::Smootherstep of it.
 */
#include <pybind11/pybind11.h>

#include "binding_units.hpp"
#include "conversions.hpp"
#include "vantrel/util/smootherstep.hpp"

namespace py = pybind11;

namespace vantrel::python {

void BindUtil(py::module_& root) {
  auto util = root.def_submodule("util", "Native counterparts for vantrel_core.util.");
  util.def(
      "smootherstep",
      [](const py::object& unit_progress) { return util::Smootherstep(ObjectToDouble(unit_progress)); },
      py::arg("unit_progress"), "Evaluate a clamped quintic transition.");
}

}  // namespace vantrel::python
