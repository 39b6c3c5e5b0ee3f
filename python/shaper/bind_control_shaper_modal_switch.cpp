#include <pybind11/pybind11.h>

#include "binding_units.hpp"

namespace py = pybind11;

namespace vantrel::python {

void BindModalSwitchMembers(py::module_& /*shaper*/) {}

}  // namespace vantrel::python
