#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "binding_units.hpp"
#include "bound_class_guards.hpp"

namespace py = pybind11;

// pybind11's two-phase module definition gives the interpreter-version check,
// creation through the module cache (a re-import returns the same module) and
// the ImportError mapping of failures; the body runs once per interpreter.
PYBIND11_MODULE(_korrin_joint_tracker, root) {
  root.doc() = "Python bindings for the native Vantrel Joint Tracker.";
  root.attr("joint_tracker_backend_available") = true;
  root.attr("joint_tracker_backend_protocol_revision") = 4;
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
  vantrel::python::joint_tracker::BindRecords(root);
  vantrel::python::joint_tracker::BindTracker(root);
  vantrel::python::GuardBoundClasses(root);
}
