#include <pybind11/pybind11.h>

#include "binding_units.hpp"
#include "bound_class_guards.hpp"

// pybind11's two-phase module definition gives the interpreter-version check,
// creation through the module cache (a re-import returns the same module) and
// the ImportError mapping of failures; the body runs once per interpreter.
PYBIND11_MODULE(_korrin_joint_tracker, root) {
  root.doc() = "Python bindings for the native Vantrel Joint Tracker.";
  root.attr("joint_tracker_backend_available") = true;
  root.attr("joint_tracker_backend_protocol_revision") = 4;
  vantrel::python::joint_tracker::BindRecords(root);
  vantrel::python::joint_tracker::BindTracker(root);
  vantrel::python::GuardBoundClasses(root);
}
