#include <pybind11/pybind11.h>

#include "binding_units.hpp"
#include "conversions.hpp"

namespace py = pybind11;

namespace vantrel::python {

void BindControlShaper(py::module_& root) {
  // Before anything else, so that every later registration already maps the
  // error family to Python exceptions.
  py::register_exception_translator(&TranslateNativeError);
  auto control = root.def_submodule("control", "Native counterparts for vantrel_core.control.");
  auto shaper =
      control.def_submodule("shaper", "Native counterparts for vantrel_core.control.shaper.");
  BindShapedTrajectoryMembers(shaper);
}

}  // namespace vantrel::python
