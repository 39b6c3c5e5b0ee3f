#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "binding_units.hpp"
#include "bound_class_guards.hpp"

namespace py = pybind11;

// pybind11's two-phase module definition gives us the interpreter-version
// check, creation through the module cache (a re-import or reload returns the
// same, fully populated module) and the ImportError mapping of failures; the
// body below runs once per interpreter.
PYBIND11_MODULE(_korrin_shaper, root) {
  root.attr("__doc__") = "Python compatibility bindings for the native Vantrel shaper.";
  root.attr("solver_capability_revision") = 1;
  root.attr("complete_backend_available") = true;
  root.attr("complete_backend_protocol_revision") = 1;

  // numpy's interface, imported here on the importing thread. Imported at the
  // first array conversion instead, on whichever thread makes it, the import
  // would hold numpy's module lock while other threads run, and a process
  // forked meanwhile would wait for that lock for ever. numpy loads once per
  // process: in an interpreter that an embedding program started again after
  // one that imported it, the import fails, and so does every conversion
  // (ImportError), while the calls that take no array still work.
  try {
    static_cast<void>(py::dtype::of<double>());
  } catch (const py::error_already_set&) {  // the error is dropped with the exception
  }

  // Fixed order: each unit reads attributes that the units before it created.
  vantrel::python::BindControlShaper(root);
  vantrel::python::BindRuntimeShaper(root);
  vantrel::python::BindRuntimeWeighting(root);
  vantrel::python::BindModelModule(root);
  vantrel::python::BindModel(root);
  vantrel::python::BindUtil(root);
  vantrel::python::BindUtilTiming(root);
  vantrel::python::BindUtilTrajopt(root);
  vantrel::python::BindResidualSwitch(root);
  vantrel::python::BindBackend(root);
  vantrel::python::BindDynamics(root);
  vantrel::python::BindControlWindow(root);

  // The three classes that Python code may derive from; every other class
  // is final.
  const py::module_ window = root.attr("control").attr("window");
  vantrel::python::GuardBoundClasses(root, {window.attr("TrajectoryWindowHandle"),
                                            window.attr("TaskSpaceWindowHandle"),
                                            window.attr("AsyncWindowBuffer")});
}
