#pragma once

#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include <pybind11/pybind11.h>

// What every class of both modules gets once all of its module's binding
// units have run. A pybind11 instance whose native object was never
// constructed is raw memory that any method would read, and pybind11's common
// base, reached by pickling's fallbacks or called directly, throws a C++
// exception through the interpreter when asked for an instance of no bound
// class. So:
//  - the common base's allocation turns that exception into a TypeError;
//  - a class is final unless its module names it as open to Python
//    subclasses;
//  - `Class.__new__(Class)` is refused, and so is the same call through every
//    base above the class; calling the class, or a Python subclass of it,
//    still constructs;
//  - an enumeration restores itself through __setstate__, so its __new__
//    allocates, as pickling's reconstruction needs;
//  - `__new__` is the class's own, bound to it: copyreg's protocol 0 and 1
//    reduction, which walks the bases for the nearest class with a `__new__`
//    of its own, stops at the class and refuses, instead of asking the
//    common base for an instance;
//  - `__reduce__` is the class's own: an enumeration reduces as at protocol 2
//    at every protocol; every other class raises TypeError, at every protocol
//    and for copy.copy and copy.deepcopy too, naming what to send between
//    processes instead. A Python subclass's own __reduce__ still wins.
namespace vantrel::python {

namespace bound_class_guards_detail {

namespace py = pybind11;

// The Python subclass whose construction is under way on this thread, until
// its __new__ has allocated it.
inline thread_local PyTypeObject* subclass_under_construction = nullptr;

// pybind11's own allocation, as its common base held it before
// CatchingAllocation took its place.
inline newfunc common_base_allocation = nullptr;

// The common base's constructor slot: pybind11's allocation throws a C++
// exception when the type has no bound class among its bases (the common
// base itself, or a Python class derived from it alone), and from a slot that
// exception would end the process. It becomes the TypeError any other
// uninstantiable type raises.
inline PyObject* CatchingAllocation(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    return common_base_allocation(type, args, kwargs);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances: %s", type->tp_name, error.what());
    return nullptr;
  }
}

// Every pybind11 module of the process shares the common base; a module that
// finds another's CatchingAllocation in place wraps that one, which is as
// safe.
inline void GuardCommonBase() {
  auto* common_base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  if (common_base->tp_new == &CatchingAllocation) {
    return;
  }
  common_base_allocation = common_base->tp_new;
  common_base->tp_new = &CatchingAllocation;
  PyType_Modified(common_base);
}

// The constructor slot of every bound class: pybind11's own allocation,
// reached through a function of our own. Python refuses `Base.__new__(Class)`
// (for `object` and pybind11's common base alike) when Class's slot differs
// from Base's; with the inherited slot that call would hand out an
// unconstructed instance. The common base is called directly: the next class
// up may itself be guarded.
inline PyObject* AllocateBoundInstance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto* common_base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  return common_base->tp_new(type, args, kwargs);
}

// The constructor slot of a Python subclass: its construction runs the
// `__new__` it resolves to (a user's own, or the bound base's refusing one)
// with leave to allocate that one subclass once. pybind11 then insists that
// __init__ constructs the native base.
inline PyObject* ConstructSubclass(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<PyObject*>(type);
  PyObject* new_function = PyObject_GetAttrString(self, "__new__");
  if (new_function == nullptr) {
    return nullptr;
  }
  PyObject* const self_only = PyTuple_Pack(1, self);
  PyObject* const self_and_args = self_only != nullptr ? PySequence_Concat(self_only, args) : nullptr;
  Py_XDECREF(self_only);
  PyTypeObject* const outer = subclass_under_construction;
  subclass_under_construction = type;
  PyObject* instance = nullptr;
  if (self_and_args != nullptr) {
    instance = PyObject_Call(new_function, self_and_args, kwargs);
  }
  subclass_under_construction = outer;
  Py_XDECREF(self_and_args);
  Py_DECREF(new_function);
  return instance;
}

// `__new__` of every bound class but the enumerations, bound to that class.
inline PyObject* RefuseUnconstructedInstance(PyObject* bound_class, PyObject* args, PyObject* kwargs) {
  PyObject* requested = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (requested != nullptr && PyType_Check(requested)) {
    auto* cls = reinterpret_cast<PyTypeObject*>(requested);
    if (cls == subclass_under_construction &&
        PyType_IsSubtype(cls, reinterpret_cast<PyTypeObject*>(bound_class))) {
      subclass_under_construction = nullptr;
      PyObject* rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
      PyObject* instance = rest != nullptr ? AllocateBoundInstance(cls, rest, kwargs) : nullptr;
      Py_XDECREF(rest);
      return instance;
    }
    if (cls->tp_new != &AllocateBoundInstance && cls->tp_new != &ConstructSubclass &&
        PyType_IsSubtype(cls, reinterpret_cast<PyTypeObject*>(bound_class))) {
      // The subclass lost the constructor slot that __init_subclass__ gives
      // it: an __init_subclass__ between did not go on along the chain, or
      // __new__ was assigned after the class statement.
      PyErr_Format(PyExc_TypeError,
                   "%s cannot be created: it was not set up by %s.__init_subclass__ (an __init_subclass__ "
                   "of a class between must call super().__init_subclass__(), and __new__ must be defined "
                   "in the class body)",
                   cls->tp_name, reinterpret_cast<PyTypeObject*>(bound_class)->tp_name);
      return nullptr;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s cannot be created without its constructor; call the class instead",
               requested != nullptr && PyType_Check(requested)
                   ? reinterpret_cast<PyTypeObject*>(requested)->tp_name
                   : reinterpret_cast<PyTypeObject*>(bound_class)->tp_name);
  return nullptr;
}

// `__new__` of an enumeration, bound to it: the allocation that pickling's
// reconstruction fills through __setstate__.
inline PyObject* AllocateEnumerationMember(PyObject* enumeration, PyObject* args, PyObject* kwargs) {
  auto* type = reinterpret_cast<PyTypeObject*>(enumeration);
  PyObject* requested = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (requested == nullptr || !PyType_Check(requested) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(requested), type)) {
    PyErr_Format(PyExc_TypeError, "%s.__new__(X): X must be a subtype of %s", type->tp_name, type->tp_name);
    return nullptr;
  }
  PyObject* rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
  PyObject* instance =
      rest != nullptr ? type->tp_new(reinterpret_cast<PyTypeObject*>(requested), rest, kwargs) : nullptr;
  Py_XDECREF(rest);
  return instance;
}

// `__reduce__` of an enumeration: protocol 2's reduction, whatever the
// protocol, so pickles of every protocol restore through __setstate__.
inline PyObject* ReduceEnumerationMember(PyObject* /*enumeration*/, PyObject* member) {
  py::object copyreg = py::reinterpret_steal<py::object>(PyImport_ImportModule("copyreg"));
  if (!copyreg) {
    return nullptr;
  }
  py::object newobj =
      py::reinterpret_steal<py::object>(PyObject_GetAttrString(copyreg.ptr(), "__newobj__"));
  py::object state =
      py::reinterpret_steal<py::object>(PyObject_CallMethod(member, "__getstate__", nullptr));
  if (!newobj || !state) {
    return nullptr;
  }
  return Py_BuildValue("(O(O)O)", newobj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(member)), state.ptr());
}

// `__reduce__` of every other class, bound to it; the message names the
// module the class comes from.
inline PyObject* RefusePickling(PyObject* bound_class, PyObject* object) {
  const std::string class_name = reinterpret_cast<PyTypeObject*>(bound_class)->tp_name;
  const std::string module_name = class_name.substr(0, class_name.find('.'));
  PyErr_Format(PyExc_TypeError,
               "cannot pickle '%s' object: %s objects do not pickle or copy; send arrays and numbers between "
               "processes and build the objects from them there",
               Py_TYPE(object)->tp_name, module_name.c_str());
  return nullptr;
}

// `__init_subclass__` of a class open to Python subclasses, bound to it: gives
// the new subclass its constructor slot, then goes on along the chain.
inline PyObject* GuardSubclass(PyObject* bound_class, PyObject* subclass) {
  auto* type = reinterpret_cast<PyTypeObject*>(subclass);
  type->tp_new = &ConstructSubclass;
  PyType_Modified(type);
  py::object next = py::reinterpret_steal<py::object>(
      PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), bound_class, subclass, nullptr));
  if (!next) {
    return nullptr;
  }
  py::object init_subclass =
      py::reinterpret_steal<py::object>(PyObject_GetAttrString(next.ptr(), "__init_subclass__"));
  return init_subclass ? PyObject_CallNoArgs(init_subclass.ptr()) : nullptr;
}

template <typename Function>
PyMethodDef Definition(const char* name, Function function, int flags) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), flags, nullptr};
}

// The functions made from a definition keep pointing at it: one each for the
// life of the process.
inline PyMethodDef refuse_new =
    Definition("__new__", &RefuseUnconstructedInstance, METH_VARARGS | METH_KEYWORDS);
inline PyMethodDef allocate_member =
    Definition("__new__", &AllocateEnumerationMember, METH_VARARGS | METH_KEYWORDS);
inline PyMethodDef reduce_member = Definition("__reduce__", &ReduceEnumerationMember, METH_O);
inline PyMethodDef refuse_pickling = Definition("__reduce__", &RefusePickling, METH_O);
inline PyMethodDef guard_subclass = Definition("__init_subclass__", &GuardSubclass, METH_O);

inline py::object Function(PyMethodDef* definition, py::handle self) {
  py::object function = py::reinterpret_steal<py::object>(PyCFunction_New(definition, self.ptr()));
  if (!function) {
    throw py::error_already_set();
  }
  return function;
}

inline void SetOwn(PyTypeObject* type, const char* name, const py::object& value) {
  if (!value || PyDict_SetItemString(type->tp_dict, name, value.ptr()) != 0) {
    throw py::error_already_set();
  }
}

// Every pybind11 class reachable from `root` through its own submodules, once.
inline std::vector<PyTypeObject*> BoundClasses(const py::module_& root) {
  const std::string prefix = py::cast<std::string>(root.attr("__name__")) + ".";
  std::vector<PyTypeObject*> classes;
  std::vector<py::handle> modules{root};
  std::unordered_set<PyObject*> seen{root.ptr()};
  while (!modules.empty()) {
    const py::handle module = modules.back();
    modules.pop_back();
    for (const auto& item : py::reinterpret_borrow<py::dict>(module.attr("__dict__"))) {
      const py::handle value = item.second;
      if (!seen.insert(value.ptr()).second) {
        continue;
      }
      if (PyModule_Check(value.ptr())) {
        if (py::cast<std::string>(value.attr("__name__")).rfind(prefix, 0) == 0) {
          modules.push_back(value);
        }
      } else if (PyType_Check(value.ptr()) &&
                 py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value.ptr())) != nullptr) {
        classes.push_back(reinterpret_cast<PyTypeObject*>(value.ptr()));
      }
    }
  }
  return classes;
}

}  // namespace bound_class_guards_detail

// Applies the guards above to every class of `root`'s module tree; only the
// classes in `open_to_subclasses` stay open to Python subclasses. Writes go
// straight into each type's dictionary: a setattr of __new__ would also
// re-point the constructor slot.
inline void GuardBoundClasses(const pybind11::module_& root,
                              std::initializer_list<pybind11::handle> open_to_subclasses = {}) {
  namespace py = pybind11;
  namespace d = bound_class_guards_detail;
  std::unordered_set<PyObject*> open;
  for (const py::handle cls : open_to_subclasses) {
    open.insert(cls.ptr());
  }
  // Bound like a method defined in Python: the instance is the argument.
  const auto method = [](const py::object& function) {
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
  };
  d::GuardCommonBase();
  for (PyTypeObject* type : d::BoundClasses(root)) {
    const py::handle cls(reinterpret_cast<PyObject*>(type));
    if (PyDict_GetItemString(type->tp_dict, "__setstate__") != nullptr) {
      d::SetOwn(type, "__new__", d::Function(&d::allocate_member, cls));
      d::SetOwn(type, "__reduce__", method(d::Function(&d::reduce_member, cls)));
    } else {
      d::SetOwn(type, "__new__", d::Function(&d::refuse_new, cls));
      d::SetOwn(type, "__reduce__", method(d::Function(&d::refuse_pickling, cls)));
      type->tp_new = &d::AllocateBoundInstance;
    }
    if (open.count(cls.ptr()) != 0) {
      const py::object guard = d::Function(&d::guard_subclass, cls);
      d::SetOwn(type, "__init_subclass__", py::reinterpret_steal<py::object>(PyClassMethod_New(guard.ptr())));
    } else {
      type->tp_flags &= ~Py_TPFLAGS_BASETYPE;
    }
    PyType_Modified(type);
  }
}

}  // namespace vantrel::python
