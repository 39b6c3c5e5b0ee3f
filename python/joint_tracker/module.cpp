#include <pybind11/pybind11.h>

#include "binding_units.hpp"
#include "reduce_as_protocol_two.hpp"

namespace py = pybind11;

namespace {

// Calling `Class.__new__(Class)` directly would hand out an instance whose
// native object was never constructed (pybind11 allocates it lazily, raw),
// and its methods would then work on uninitialised memory. Construction by
// calling the class goes through the type's C-level slot and is unaffected:
// only the Python-visible `__new__` attribute is replaced by one that
// refuses.
PyObject* RefuseRawInstance(PyObject* /*self*/, PyObject* args, PyObject* /*kwargs*/) {
  const char* name = "object";
  if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 && PyType_Check(PyTuple_GET_ITEM(args, 0))) {
    name = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(args, 0))->tp_name;
  }
  PyErr_Format(PyExc_TypeError, "%s cannot be created by __new__ alone", name);
  return nullptr;
}

// The C-level constructor slot of every class: pybind11's own allocation,
// reached through a function of our own. Python refuses `Base.__new__(Class)`
// (for `object` and pybind11's common base alike) when Class's slot differs
// from Base's; with the inherited slot that call would hand out the same raw
// instance as `Class.__new__(Class)`.
PyObject* NewInstance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return type->tp_base->tp_new(type, args, kwargs);
}

PyMethodDef kRefuseRawInstance = {
    "__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&RefuseRawInstance)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

void RefuseRawInstances(const py::module_& root) {
  const py::object refuse = py::reinterpret_steal<py::object>(
      PyStaticMethod_New(py::reinterpret_steal<py::object>(PyCFunction_New(&kRefuseRawInstance, nullptr)).ptr()));
  if (!refuse) throw py::error_already_set();
  for (const auto& item : py::reinterpret_borrow<py::dict>(root.attr("__dict__"))) {
    if (!PyType_Check(item.second.ptr())) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(item.second.ptr());
    if (py::detail::get_type_info(type) == nullptr) continue;
    vantrel::python::ReduceEveryProtocolAsTwo(type);
    // Into the type's dictionary directly: setattr would also re-point the
    // C-level constructor slot at the refusing function.
    if (PyDict_SetItemString(type->tp_dict, "__new__", refuse.ptr()) != 0) throw py::error_already_set();
    type->tp_new = &NewInstance;
    PyType_Modified(type);
  }
}

}  // namespace

// pybind11's two-phase module definition gives the interpreter-version check,
// creation through the module cache (a re-import returns the same module) and
// the ImportError mapping of failures; the body runs once per interpreter.
PYBIND11_MODULE(_korrin_joint_tracker, root) {
  root.doc() = "Python bindings for the native Vantrel Joint Tracker.";
  root.attr("joint_tracker_backend_available") = true;
  root.attr("joint_tracker_backend_protocol_revision") = 4;
  vantrel::python::joint_tracker::BindRecords(root);
  vantrel::python::joint_tracker::BindTracker(root);
  RefuseRawInstances(root);
}
