#include <pybind11/pybind11.h>

namespace py = pybind11;

// pybind11's two-phase module definition gives the interpreter-version check,
// creation through the module cache (a re-import returns the same module) and
// the ImportError mapping of failures; the body runs once per interpreter.
PYBIND11_MODULE(_korrin_joint_tracker, root) {
  root.doc() = "Python bindings for the native Vantrel Joint Tracker.";
  root.attr("joint_tracker_backend_available") = true;
  root.attr("joint_tracker_backend_protocol_revision") = 4;
}
