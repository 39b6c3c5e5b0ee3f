#pragma once

#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "interpreter_exit.hpp"

// What every class and function of both modules gets once all of its
// module's binding units have run. A pybind11 instance whose native object was never
// constructed is raw memory that any method would read; so is an object whose
// class was swapped for another bound class, or None taken for a missing
// object. pybind11's common base, reached by pickling's fallbacks or called
// directly, throws a C++ exception through the interpreter when asked for an
// instance of no bound class. So:
//  - the common base's allocation turns that exception into a TypeError;
//  - a class is final unless its module names it as open to Python
//    subclasses;
//  - `Class.__new__(Class)` is refused, and so is the same call through every
//    base above the class; calling the class, or a Python subclass of it,
//    still constructs;
//  - a Python subclass's instance is handed out only once its __init__ has
//    constructed every bound base, also when the class is called through
//    `type.__call__`, which skips pybind11's own check;
//  - every method and property of a class refuses, with a TypeError, a first
//    argument that is not a constructed instance of the class (None, another
//    class's object, an instance whose __init__ failed after leaking it);
//  - `obj.__class__ = Other` is refused unless Other is built on the same
//    bound classes as the object's class (two Python subclasses of one bound
//    class may trade places);
//  - `__new__` is the class's own, bound to it: copyreg's protocol 0 and 1
//    reduction, which walks the bases for the nearest class with a `__new__`
//    of its own, stops at the class and refuses, instead of asking the
//    common base for an instance;
//  - `__reduce__` is the class's own: an enumeration reduces to a call of its
//    class with its value, at every protocol; every other class raises
//    TypeError, at every protocol and for copy.copy and copy.deepcopy too,
//    naming what to send between processes instead. A Python subclass's own
//    __reduce__ still wins;
//  - every function of the module, methods, constructors and module
//    functions alike, runs in a BindingCall, so that a thread stops at its
//    entry while the interpreter exits (interpreter_exit.hpp), and the
//    module registers the exit hook that makes the threads in its calls stop.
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

// The first bound class among the instance's bases whose native object was
// never constructed, or null. An instance that does not own its object (one
// that a call handed out by reference) was made around an existing object.
inline PyTypeObject* UnconstructedBase(PyObject* self) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  if (!instance->owned) {
    return nullptr;
  }
  if (instance->simple_layout) {  // one bound class: no lookup on the way of every call
    return instance->simple_holder_constructed ? nullptr : py::detail::get_type_info(Py_TYPE(self))->type;
  }
  py::detail::values_and_holders values(instance);
  for (const auto& value : values) {
    if (!value.holder_constructed() && !values.is_redundant_value_and_holder(value)) {
      return value.type->type;
    }
  }
  return nullptr;
}

inline void SetUnconstructedError(PyTypeObject* base) {
  // pybind11's own words for the same fault.
  PyErr_Format(PyExc_TypeError, "%s.__init__() must be called when overriding __init__", base->tp_name);
}

// The constructor slot of a Python subclass: its construction runs the
// `__new__` it resolves to (a user's own, or the bound base's refusing one)
// with leave to allocate that one subclass once. InitialiseSubclassInstance
// then insists that __init__ constructs the native base.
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

// The initialiser slot of a Python subclass: what the interpreter's own slot
// does (the `__init__` the class resolves to, bound to the instance, must
// return None), then pybind11's check that every bound base was constructed.
// pybind11 makes that check in its metaclass's call, which
// `type.__call__(Subclass)` skips; here no way of calling the class hands out
// the instance.
inline int InitialiseSubclassInstance(PyObject* self, PyObject* args, PyObject* kwargs) {
  static PyObject* const init_name = PyUnicode_InternFromString("__init__");
  if (init_name == nullptr) {
    return -1;
  }
  PyTypeObject* const type = Py_TYPE(self);
  PyObject* const init = _PyType_Lookup(type, init_name);  // borrowed; `object` has one
  if (init == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s has no __init__", type->tp_name);
    return -1;
  }
  Py_INCREF(init);
  const descrgetfunc bind = Py_TYPE(init)->tp_descr_get;
  PyObject* const bound = bind != nullptr ? bind(init, self, reinterpret_cast<PyObject*>(type)) : Py_NewRef(init);
  Py_DECREF(init);
  if (bound == nullptr) {
    return -1;
  }
  PyObject* const result = PyObject_Call(bound, args, kwargs);
  Py_DECREF(bound);
  if (result == nullptr) {
    return -1;
  }
  if (result != Py_None) {
    PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    return -1;
  }
  Py_DECREF(result);
  if (PyTypeObject* const base = UnconstructedBase(self)) {
    SetUnconstructedError(base);
    return -1;
  }
  return 0;
}

// `__new__` of every bound class, bound to it.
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

// `__reduce__` of an enumeration: a call of its class with its value, which
// pickling makes at every protocol and copy.copy and copy.deepcopy make too.
inline PyObject* ReduceEnumerationMember(PyObject* /*enumeration*/, PyObject* member) {
  PyObject* const value = PyNumber_Index(member);
  if (value == nullptr) {
    return nullptr;
  }
  return Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(Py_TYPE(member)), value);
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
// the new subclass its constructor and initialiser slots, then goes on along
// the chain.
inline PyObject* GuardSubclass(PyObject* bound_class, PyObject* subclass) {
  auto* type = reinterpret_cast<PyTypeObject*>(subclass);
  type->tp_new = &ConstructSubclass;
  type->tp_init = &InitialiseSubclassInstance;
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

// pybind11's dispatcher of bound functions, which every method goes through.
struct Pybind11Function : py::cpp_function {
  using py::cpp_function::dispatcher;
};

// The instance a method is called on: the first positional argument, or the
// argument named self (pybind11 takes that name as a keyword too); null when
// there is none, which the dispatcher reports as a mismatch.
inline PyObject* SelfArgument(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
  if (positional > 0) {
    return args[0];
  }
  const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), "self") == 0) {
      return args[positional + k];
    }
  }
  return nullptr;
}

// The name under which `function` serves its class: its own, or for a
// property's accessor (pybind11 leaves those unnamed) the property's.
inline std::string MemberName(const py::detail::function_record& function, PyObject* record) {
  if (function.name != nullptr && function.name[0] != '\0') {
    return function.name;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  PyObject* const members = reinterpret_cast<PyTypeObject*>(function.scope.ptr())->tp_dict;
  while (PyDict_Next(members, &position, &key, &value)) {
    if (!PyObject_TypeCheck(value, &PyProperty_Type) || !PyUnicode_Check(key)) {
      continue;
    }
    for (const char* accessor : {"fget", "fset", "fdel"}) {
      PyObject* const accessor_object = PyObject_GetAttrString(value, accessor);
      PyErr_Clear();
      PyObject* const function_object = accessor_object != nullptr && PyInstanceMethod_Check(accessor_object)
                                            ? PyInstanceMethod_GET_FUNCTION(accessor_object)
                                            : accessor_object;
      const bool serves = function_object != nullptr && PyCFunction_Check(function_object) &&
                          PyCFunction_GET_SELF(function_object) == record;
      Py_XDECREF(accessor_object);
      if (serves) {
        const char* const name = PyUnicode_AsUTF8(key);
        PyErr_Clear();
        return name != nullptr ? name : "?";
      }
    }
  }
  return "?";
}

// The calling slot of every method and property accessor of a bound class:
// pybind11 would take None for a null object and, for a method it binds
// through a member pointer, call through it; another class's object reaches
// some members as an object they cast themselves (RuntimeError); and an
// instance whose native object was never constructed gets raw memory
// allocated in its place. Each is the TypeError Python raises for a method
// descriptor given the wrong object, before pybind11 sees the call.
inline PyObject* CheckSelfThenDispatch(PyObject* record, PyObject* const* args, size_t nargsf,
                                       PyObject* kwnames) {
  // Only pybind11's functions are given this slot: `record` is theirs.
  const BindingCall call;
  if (call.refused()) {
    return nullptr;
  }
  const py::detail::function_record* const function =
      reinterpret_cast<py::detail::function_record_PyObject*>(record)->cpp_func_rec;
  PyObject* const self = SelfArgument(args, nargsf, kwnames);
  if (self != nullptr) {
    auto* const scope = reinterpret_cast<PyTypeObject*>(function->scope.ptr());
    if (!PyObject_TypeCheck(self, scope)) {
      PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object",
                   MemberName(*function, record).c_str(), scope->tp_name, Py_TYPE(self)->tp_name);
      return nullptr;
    }
    if (PyTypeObject* const base = UnconstructedBase(self)) {
      SetUnconstructedError(base);
      return nullptr;
    }
  }
  return Pybind11Function::dispatcher(record, args, nargsf, kwnames);
}

// The calling slot of every other function of the module: constructors,
// static methods and module functions.
inline PyObject* EnterThenDispatch(PyObject* record, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const BindingCall call;
  if (call.refused()) {
    return nullptr;
  }
  return Pybind11Function::dispatcher(record, args, nargsf, kwnames);
}

// Puts CheckSelfThenDispatch in front of `function` when it is a pybind11
// method or property accessor of `scope` (constructors check their object
// themselves), EnterThenDispatch in front of any other pybind11 function.
inline void GuardFunction(PyObject* scope, PyObject* function) {
  if (function != nullptr && PyInstanceMethod_Check(function)) {
    function = PyInstanceMethod_GET_FUNCTION(function);
  }
  if (function == nullptr || !PyCFunction_Check(function)) {
    return;
  }
  py::detail::function_record* const record =
      py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function));
  if (record == nullptr || record->def == nullptr) {
    return;
  }
  const auto dispatch = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Pybind11Function::dispatcher));
  if (record->def->ml_meth != dispatch) {
    return;
  }
  const bool member = record->is_method && !record->is_constructor && record->scope.ptr() == scope &&
                      PyType_Check(scope);
  // The function object reads its definition's slot at every call.
  record->def->ml_meth = reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(member ? &CheckSelfThenDispatch : &EnterThenDispatch));
}

// Every function, method and property accessor in the class's own
// dictionary.
inline void GuardMembers(PyTypeObject* type) {
  PyObject* const scope = reinterpret_cast<PyObject*>(type);
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(type->tp_dict, &position, &key, &value)) {
    if (PyObject_TypeCheck(value, &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset", "fdel"}) {
        const py::object function = py::reinterpret_steal<py::object>(PyObject_GetAttrString(value, accessor));
        if (!function) {
          throw py::error_already_set();
        }
        GuardFunction(scope, function.ptr());
      }
    } else if (PyObject_TypeCheck(value, &PyStaticMethod_Type)) {
      const py::object function = py::reinterpret_steal<py::object>(PyObject_GetAttrString(value, "__func__"));
      if (!function) {
        throw py::error_already_set();
      }
      GuardFunction(scope, function.ptr());
    } else {
      GuardFunction(scope, value);
    }
  }
}

// `__class__` of every bound class, a data descriptor that the class's
// instances, and those of Python subclasses, find before `object`'s.
inline PyObject* ClassOf(PyObject* self, void* /*closure*/) {
  return Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

// Python accepts any class of the same memory layout, which every bound
// class shares: the object would then be read as the other class's native
// object. A class built on the same bound classes holds the same native
// objects, so it may take the object; `object`'s own setter then makes its
// usual checks.
inline int AssignClass(PyObject* self, PyObject* value, void* /*closure*/) {
  if (value != nullptr && PyType_Check(value)) {
    auto* const target = reinterpret_cast<PyTypeObject*>(value);
    auto* const common_base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (!PyType_IsSubtype(target, common_base) ||
        py::detail::all_type_info(target) != py::detail::all_type_info(Py_TYPE(self))) {
      PyErr_Format(PyExc_TypeError,
                   "__class__ assignment: a '%s' object cannot become '%s', whose native object differs",
                   Py_TYPE(self)->tp_name, target->tp_name);
      return -1;
    }
  }
  PyObject* const object_class = PyDict_GetItemString(PyBaseObject_Type.tp_dict, "__class__");  // borrowed
  if (object_class == nullptr) {
    PyErr_SetString(PyExc_TypeError, "__class__ assignment is not available");
    return -1;
  }
  return Py_TYPE(object_class)->tp_descr_set(object_class, self, value);
}

inline PyGetSetDef class_descriptor[] = {
    {"__class__", &ClassOf, &AssignClass, "The object's class.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <typename Function>
PyMethodDef Definition(const char* name, Function function, int flags) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), flags, nullptr};
}

// The functions made from a definition keep pointing at it: one each for the
// life of the process.
inline PyMethodDef refuse_new =
    Definition("__new__", &RefuseUnconstructedInstance, METH_VARARGS | METH_KEYWORDS);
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

// Every pybind11 class reachable from `root` through its own submodules, and
// every function of those modules with its module, once each.
struct ModuleTree {
  std::vector<PyTypeObject*> classes;
  std::vector<std::pair<PyObject*, PyObject*>> functions;
};

inline ModuleTree WalkModuleTree(const py::module_& root) {
  const std::string prefix = py::cast<std::string>(root.attr("__name__")) + ".";
  ModuleTree tree;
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
        tree.classes.push_back(reinterpret_cast<PyTypeObject*>(value.ptr()));
      } else if (PyCFunction_Check(value.ptr())) {
        tree.functions.emplace_back(module.ptr(), value.ptr());
      }
    }
  }
  return tree;
}

}  // namespace bound_class_guards_detail

// Applies the guards above to every class and function of `root`'s module
// tree, and registers the module's exit hook; only the classes in
// `open_to_subclasses` stay open to Python subclasses. Writes go straight
// into each type's dictionary: a setattr of __new__ would also re-point the
// constructor slot.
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
  const d::ModuleTree tree = d::WalkModuleTree(root);
  for (const auto& [module, function] : tree.functions) {
    d::GuardFunction(module, function);
  }
  for (PyTypeObject* type : tree.classes) {
    const py::handle cls(reinterpret_cast<PyObject*>(type));
    d::GuardMembers(type);
    d::SetOwn(type, "__new__", d::Function(&d::refuse_new, cls));
    type->tp_new = &d::AllocateBoundInstance;
    const bool enumeration = PyDict_GetItemString(type->tp_dict, "__members__") != nullptr;
    d::SetOwn(type, "__reduce__", method(d::Function(enumeration ? &d::reduce_member : &d::refuse_pickling, cls)));
    d::SetOwn(type, "__class__",
              py::reinterpret_steal<py::object>(PyDescr_NewGetSet(type, &d::class_descriptor[0])));
    if (open.count(cls.ptr()) != 0) {
      const py::object guard = d::Function(&d::guard_subclass, cls);
      d::SetOwn(type, "__init_subclass__", py::reinterpret_steal<py::object>(PyClassMethod_New(guard.ptr())));
    } else {
      type->tp_flags &= ~Py_TPFLAGS_BASETYPE;
    }
    PyType_Modified(type);
  }
  RegisterInterpreterExitHook();
}

}  // namespace vantrel::python
