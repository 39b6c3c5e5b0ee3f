/*
 * Adds a model submodule and builds ModelType in it as a Python enum.StrEnum. The class is created
 * when the module is bound, by calling the enum module's functional API with a name-to-text dict.
 */
#include <pybind11/pybind11.h>

#include "binding_units.hpp"
#include "vantrel/control/model/model_type.hpp"

namespace py = pybind11;

namespace vantrel::python {

void BindModelModule(py::module_& root) {
  py::module_ model =
      root.def_submodule("model", "Native counterparts for persisted control-model types.");

  // The member values are the library's own texts, so the two never drift.
  py::dict members;
  for (const auto& [name, type] :
       {std::pair{"JOINT_CONTROLLER", control::model::ModelType::JOINT_CONTROLLER},
        std::pair{"SHAPER", control::model::ModelType::SHAPER}}) {
    const auto text = control::model::ToString(type);
    // Built from data and size, so the text is read by its length and need not end in a null.
    members[name] = py::str(text.data(), text.size());
  }
  py::object str_enum = py::module_::import("enum").attr("StrEnum");
  const auto module_name = model.attr("__name__").cast<std::string>();
  // The module keyword sets the class's __module__ to the submodule's dotted name, so repr and
  // pickling look ModelType up there rather than in enum.
  model.attr("ModelType") = str_enum("ModelType", members, py::arg("module") = module_name);
}

}  // namespace vantrel::python
