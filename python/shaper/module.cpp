#include <string>
#include <unordered_set>
#include <vector>

#include <pybind11/pybind11.h>

#include "binding_units.hpp"
#include "reduce_as_protocol_two.hpp"

namespace py = pybind11;

namespace {

PyObject* RefuseUninitialisedInstance(PyObject* self, PyObject* args, PyObject* kwargs);

PyMethodDef kRefuseNewDef = {"__new__", reinterpret_cast<PyCFunction>(
                                            reinterpret_cast<void (*)()>(&RefuseUninitialisedInstance)),
                             METH_VARARGS | METH_KEYWORDS, nullptr};

// Whether `type` itself (not a base) carries the refusing `__new__`.
bool IsGuardedClass(PyTypeObject* type) {
  PyObject* entry = PyDict_GetItemString(type->tp_dict, "__new__");  // borrowed
  if (entry == nullptr || !PyObject_TypeCheck(entry, &PyStaticMethod_Type)) {
    return false;
  }
  py::object function = py::reinterpret_steal<py::object>(PyObject_GetAttrString(entry, "__func__"));
  if (!function) {
    PyErr_Clear();
    return false;
  }
  return PyCFunction_Check(function.ptr()) &&
         PyCFunction_GET_FUNCTION(function.ptr()) == kRefuseNewDef.ml_meth;
}

// `Class.__new__(Class)` would hand out an instance whose native object was
// never constructed, and any method would then read uninitialised memory.
// Normal construction goes through the type's C-level slot, which keeps
// pybind11's allocation; only the Python-visible `__new__` of each bound class
// is replaced by one that refuses. A Python subclass of a bound class reaches
// this `__new__` through its own construction, so for such a class it
// allocates through the guarded base's slot instead; pybind11 then insists
// that the subclass's `__init__` constructs the native object.
PyObject* RefuseUninitialisedInstance(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  PyTypeObject* cls = nullptr;
  if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 && PyType_Check(PyTuple_GET_ITEM(args, 0))) {
    cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(args, 0));
  }
  if (cls != nullptr && !IsGuardedClass(cls) && cls->tp_mro != nullptr) {
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(cls->tp_mro); ++i) {
      auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(cls->tp_mro, i));
      if (IsGuardedClass(base) && base->tp_new != nullptr) {
        py::object rest = py::reinterpret_steal<py::object>(
            PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args)));
        return rest ? base->tp_new(cls, rest.ptr(), kwargs) : nullptr;
      }
    }
  }
  PyErr_Format(PyExc_TypeError,
               "%s cannot be created without its constructor; call the class instead",
               cls != nullptr ? cls->tp_name : "object");
  return nullptr;
}

// The C-level constructor slot of every guarded class: pybind11's own
// allocation, reached through a function of our own. Python refuses
// `Base.__new__(Class)` (for `object` and pybind11's common base alike) when
// Class's slot differs from Base's; with the inherited slot that call would
// hand out the same unconstructed instance as `Class.__new__(Class)`. The
// common base is called directly rather than the next class up, which may be
// a guarded bound base or, for a Python subclass, the guarded class itself.
PyObject* NewInstance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto* common_base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  return common_base->tp_new(type, args, kwargs);
}

void GuardBoundClasses(const py::module_& root) {
  const std::string prefix = py::cast<std::string>(root.attr("__name__"));
  std::vector<py::handle> modules{root};
  std::unordered_set<PyObject*> seen{root.ptr()};
  py::object refuse = py::reinterpret_steal<py::object>(
      PyStaticMethod_New(py::reinterpret_steal<py::object>(PyCFunction_New(&kRefuseNewDef, nullptr))
                             .ptr()));
  if (!refuse) {
    throw py::error_already_set();
  }
  while (!modules.empty()) {
    const py::handle module = modules.back();
    modules.pop_back();
    for (const auto& item : py::reinterpret_borrow<py::dict>(module.attr("__dict__"))) {
      const py::handle value = item.second;
      if (!seen.insert(value.ptr()).second) {
        continue;
      }
      if (PyModule_Check(value.ptr())) {
        const std::string name = py::cast<std::string>(value.attr("__name__"));
        if (name.rfind(prefix + ".", 0) == 0) {
          modules.push_back(value);
        }
        continue;
      }
      if (!PyType_Check(value.ptr())) {
        continue;
      }
      auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
      if (py::detail::get_type_info(type) == nullptr) {
        continue;
      }
      vantrel::python::ReduceEveryProtocolAsTwo(type);
      // Types that restore themselves through __setstate__ (the bound
      // enumerations) need the plain __new__ for copying and pickling.
      if (PyDict_GetItemString(type->tp_dict, "__setstate__") != nullptr) {
        PyType_Modified(type);
        continue;
      }
      // Written straight into the type's dictionary: a setattr would also
      // re-point the C-level constructor slot at the refusing function.
      if (PyDict_SetItemString(type->tp_dict, "__new__", refuse.ptr()) != 0) {
        throw py::error_already_set();
      }
      type->tp_new = &NewInstance;
      PyType_Modified(type);
    }
  }
}

}  // namespace

// pybind11's two-phase module definition gives us the interpreter-version
// check, creation through the module cache (a re-import or reload returns the
// same, fully populated module) and the ImportError mapping of failures; the
// body below runs once per interpreter.
PYBIND11_MODULE(_korrin_shaper, root) {
  root.attr("__doc__") = "Python compatibility bindings for the native Vantrel shaper.";
  root.attr("solver_capability_revision") = 1;
  root.attr("complete_backend_available") = true;
  root.attr("complete_backend_protocol_revision") = 1;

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

  GuardBoundClasses(root);
}
