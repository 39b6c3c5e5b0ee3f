#pragma once

#include <pybind11/pybind11.h>

// The binding units of _korrin_shaper. The module root runs them in a fixed
// order: later units extend submodules that earlier units created.
namespace vantrel::python {

void BindControlShaper(pybind11::module_& root);
void BindRuntimeShaper(pybind11::module_& root);
void BindDynamics(pybind11::module_& root);

}  // namespace vantrel::python
