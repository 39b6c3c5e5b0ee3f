#include <pybind11/pybind11.h>

#include "binding_units.hpp"
#include "conversions.hpp"

namespace py = pybind11;

namespace vantrel::python {

void BindRuntimeShaper(py::module_& root) {
  py::module_ control = root.attr("control");
  control.def_submodule("runtime", "Native counterparts for vantrel_core.control.runtime.");
}

}  // namespace vantrel::python
