#include <pybind11/pybind11.h>

#include "binding_units.hpp"

namespace py = pybind11;

namespace vantrel::python {

void BindUtilTrajopt(py::module_& root) {
  auto shaper = py::reinterpret_borrow<py::module_>(root.attr("control").attr("shaper"));
  BindModalSwitchMembers(shaper);
}

}  // namespace vantrel::python
