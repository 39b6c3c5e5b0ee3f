#pragma once

#include <pybind11/pybind11.h>

namespace vantrel::python {

// Pickle protocols 0 and 1 reduce an object through copyreg._reduce_ex, which
// copies the state by calling the nearest base that has a __new__ of its own:
// pybind11's common base, whose allocation of an instance of no bound type
// throws a C++ exception through the interpreter and aborts it. Every bound
// class therefore reduces at those protocols as at protocol 2: enumerations
// through their __getstate__/__setstate__, every other class with the
// TypeError that protocol 2 and copy.copy raise. object.__reduce_ex__ still
// does the work, so a Python subclass's own __reduce__ is honoured.
inline PyObject* ReduceAsProtocolTwoAtLeast(PyObject* /*unbound*/, PyObject* args) {
  PyObject* self = nullptr;
  int protocol = 0;
  if (!PyArg_ParseTuple(args, "Oi:__reduce_ex__", &self, &protocol)) {
    return nullptr;
  }
  PyObject* object_reduce_ex =
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__reduce_ex__");
  if (object_reduce_ex == nullptr) {
    return nullptr;
  }
  PyObject* reduced = PyObject_CallFunction(object_reduce_ex, "Oi", self, protocol < 2 ? 2 : protocol);
  Py_DECREF(object_reduce_ex);
  return reduced;
}

inline PyMethodDef kReduceAsProtocolTwoAtLeast = {"__reduce_ex__", &ReduceAsProtocolTwoAtLeast, METH_VARARGS,
                                                  nullptr};

// Writes the reduction into `type`'s own dictionary; the caller marks the type
// modified once its dictionary is complete.
inline void ReduceEveryProtocolAsTwo(PyTypeObject* type) {
  namespace py = pybind11;
  const py::object function =
      py::reinterpret_steal<py::object>(PyCFunction_New(&kReduceAsProtocolTwoAtLeast, nullptr));
  if (!function) {
    throw py::error_already_set();
  }
  // Bound to the instance like a method defined in Python.
  const py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
  if (!method || PyDict_SetItemString(type->tp_dict, "__reduce_ex__", method.ptr()) != 0) {
    throw py::error_already_set();
  }
}

}  // namespace vantrel::python
