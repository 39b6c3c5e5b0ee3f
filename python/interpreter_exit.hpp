#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <pthread.h>

#include <pybind11/pybind11.h>

// How the threads of a module stop while the interpreter exits.
//
// Once finalisation has begun, the interpreter ends every thread but the
// finalising one that asks for the interpreter lock, with pthread_exit, which
// under glibc unwinds the thread's C++ frames as a forced unwind: through a
// noexcept frame that ends the whole process (std::terminate), and the
// destructors of the frames' Python objects would run without the lock while
// the finalising thread frees memory. A thread that runs only Python code
// stops without harm. A thread inside one of our calls must not be stopped
// that way: it may ask for the lock back after native work, lose the lock to
// the finalising thread while the binding runs Python code (a conversion
// calling __float__ or __array__, a warning, a finaliser run by a release,
// numpy releasing the lock around a copy), or run a Python callable that
// native code called (an ik_solver), whose native callers hold the shaper's
// lock.
//
// So the module registers an exit hook. Python runs exit hooks after the
// non-daemon threads have ended and before finalisation begins, while every
// thread still runs. The hook marks the exit and, with the interpreter lock
// released, waits until no other thread is exposed: holding the lock inside
// a binding's own code, or inside a Python callable that native code called.
// Each such thread leaves that state within its call, at one of the points
// below; the wait ends after kExitWaitLimit for a callable that does not
// return (such a thread is left to the interpreter). From the mark on, every
// thread but the exiting one
//  - parks at a binding's entry: it releases the lock and sleeps until the
//    process ends, holding no native lock;
//  - parks where it would take the lock back after native work, having
//    released every native lock its call took;
//  - inside a Python callable that native code called: a binding it calls
//    raises RuntimeError "the interpreter is exiting", and native code that
//    would call the callable again throws InterpreterExiting instead, so the
//    native frames unwind normally, releasing their locks, to the binding's
//    release of the lock, where the thread parks.
// A parked thread's Python frames stay as the interpreter leaves those of a
// thread it stopped: never unwound, their objects never freed. None of this
// touches the exiting thread: it may still make calls, from another exit
// hook or a finaliser, and they run normally.
//
// Python code may also run the exit hooks early: atexit._run_exitfuncs() (as
// some test harnesses call it) runs them, drops their registrations, and the
// program goes on. The interpreter's exit runs them once the program's code
// has ended, with no Python frame under way; a run with one marks nothing.
// The hook registers itself again once its registration is dropped, which
// such a run does only after it has called every hook: registered while the
// run still calls the others, it would be dropped with them. An embedding
// program that ends the interpreter and starts it again imports the module
// again, which clears the mark; a thread that released the lock before that
// exit began still parks where it would take the lock back.
namespace vantrel::python {

// Thrown into native code in place of a call of Python code on a thread that
// has to stop because the interpreter exits; the thread parks where its
// binding takes the interpreter lock back.
class InterpreterExiting : public std::runtime_error {
 public:
  InterpreterExiting() : std::runtime_error("the interpreter is exiting") {}
};

namespace interpreter_exit_detail {

// The longest the exit hook waits for the exposed threads.
inline constexpr std::chrono::seconds kExitWaitLimit{2};

// Each module has its own copy of these: the hook of each module looks after
// the threads in its own calls.
inline std::atomic<bool> exiting{false};
// How many times the hook has marked an exit: an interpreter of an embedding
// program may end and start again, and a thread that released the lock
// before an exit must not take back the lock of the interpreter after it.
inline std::atomic<unsigned> exits_marked{0};
// Threads with a positive exposure.
inline std::atomic<int> exposed_threads{0};

struct ThreadRole {
  // Bindings under way that hold the interpreter lock, plus Python callables
  // that native code called and that have not returned.
  int exposure = 0;
  // Python callables that native code called and that have not returned.
  int callbacks = 0;
  // The thread that ran the exit hook.
  bool exiting_thread = false;
  // exits_marked when the innermost release of the lock under way on this
  // thread began; kNoRelease outside every release.
  unsigned release_began_after = kNoRelease;
  static constexpr unsigned kNoRelease = ~0U;
};
inline thread_local ThreadRole this_thread;

inline void Expose() {
  if (++this_thread.exposure == 1) {
    exposed_threads.fetch_add(1);
  }
}

inline void Conceal() {
  if (this_thread.exposure-- == 1) {
    exposed_threads.fetch_sub(1);
  }
}

// Whether this thread has to stop rather than run Python code or hold the
// interpreter lock again.
inline bool MustStop() { return exiting.load() && !this_thread.exiting_thread; }

// Whether an exit began after the innermost release of the lock under way on
// this thread. Read before the mark: the hook sets the mark first, so when
// this is true and the mark is not set, the interpreter that the release
// belongs to has ended and another one has started.
inline bool ExitSinceRelease() {
  const unsigned began = this_thread.release_began_after;
  return began != ThreadRole::kNoRelease && began != exits_marked.load() && !this_thread.exiting_thread;
}

// Sleeps until the process ends. The caller does not hold the interpreter
// lock.
[[noreturn]] inline void Park() {
  if (this_thread.exposure > 0) {
    this_thread.exposure = 0;
    exposed_threads.fetch_sub(1);
  }
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(24));
  }
}

// After a fork: the child has only the thread that forked, and the exposure
// of the others would keep its exit hook waiting.
inline void CountOnlyThisThread() {
  exposed_threads.store(this_thread.exposure > 0 ? 1 : 0);
}

inline PyObject* OnInterpreterExit(PyObject* /*registration*/, PyObject* /*unused*/);

inline PyMethodDef exit_hook = {"_stop_threads_at_exit",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&OnInterpreterExit)),
                                METH_NOARGS, nullptr};

inline void OnRegistrationDropped(PyObject* /*registration*/);

// Registers the hook, with an object that only its registration holds: the
// object goes when atexit drops the registration, and tells the module so.
inline bool RegisterHook() {
  PyObject* const registration = PyCapsule_New(&exit_hook, nullptr, &OnRegistrationDropped);
  if (registration == nullptr) {
    return false;
  }
  PyObject* const hook = PyCFunction_New(&exit_hook, registration);
  Py_DECREF(registration);
  if (hook == nullptr) {
    return false;
  }
  PyObject* const atexit = PyImport_ImportModule("atexit");
  PyObject* const registered =
      atexit == nullptr ? nullptr : PyObject_CallMethod(atexit, "register", "O", hook);
  Py_XDECREF(registered);
  Py_XDECREF(atexit);
  Py_DECREF(hook);
  return registered != nullptr;
}

inline int RegisterAgain(void* /*unused*/) {
  if (!RegisterHook()) {
    // Without its hook the module's threads are left to the interpreter at
    // exit, as a pure Python thread is; the program itself goes on.
    PyErr_Clear();
  }
  return 0;
}

// The registration is dropped by a run of the exit hooks once it has called
// them all (or by atexit's unregister or _clear). Before the exit, the hook
// is registered again, from a pending call, which the main thread runs when
// it next runs Python code, and at the latest before the interpreter's exit
// runs its hooks: that is after the run has dropped every registration,
// where one made now could be dropped with them. (Should the main thread run
// Python code before then, from the finaliser of another registration the
// run drops, the new registration is dropped too and comes here again.)
inline void OnRegistrationDropped(PyObject* /*registration*/) {
  if (exiting.load()) {
    return;
  }
  if (Py_AddPendingCall(&RegisterAgain, nullptr) != 0) {
    RegisterAgain(nullptr);  // no room for a pending call: better early than not at all
  }
}

inline PyObject* OnInterpreterExit(PyObject* /*registration*/, PyObject* /*unused*/) {
  // The interpreter runs the exit hooks after the program's code has ended,
  // with no Python frame under way; Python code that runs them early has one.
  if (PyEval_GetFrame() != nullptr) {
    Py_RETURN_NONE;
  }
  this_thread.exiting_thread = true;
  exiting.store(true);
  exits_marked.fetch_add(1);
  const int own = this_thread.exposure > 0 ? 1 : 0;
  if (exposed_threads.load() > own) {
    PyThreadState* const state = PyEval_SaveThread();
    const auto deadline = std::chrono::steady_clock::now() + kExitWaitLimit;
    while (exposed_threads.load() > own && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(state);
  }
  Py_RETURN_NONE;
}

}  // namespace interpreter_exit_detail

// Registers the module's exit hook; once per module, at each import: an
// embedding program that ends the interpreter and starts it again imports
// the module again, into an interpreter that is not exiting.
inline void RegisterInterpreterExitHook() {
  namespace d = interpreter_exit_detail;
  if (!d::RegisterHook()) {
    throw pybind11::error_already_set();
  }
  d::this_thread.exiting_thread = false;
  d::exiting.store(false);
  static const bool count_after_fork = pthread_atfork(nullptr, nullptr, &d::CountOnlyThisThread) == 0;
  static_cast<void>(count_after_fork);
}

// The scope of one call of a binding, entered with the interpreter lock held.
// Once the interpreter exits, another thread parks here, or, inside a Python
// callable that native code called, is refused: refused() is then true and
// the RuntimeError set.
class BindingCall {
 public:
  BindingCall() {
    namespace d = interpreter_exit_detail;
    d::Expose();
    if (d::MustStop()) {
      if (d::this_thread.callbacks == 0) {
        PyEval_SaveThread();
        d::Park();
      }
      d::Conceal();
      refused_ = true;
      PyErr_SetString(PyExc_RuntimeError, "the interpreter is exiting");
    }
  }
  BindingCall(const BindingCall&) = delete;
  BindingCall& operator=(const BindingCall&) = delete;
  ~BindingCall() {
    if (!refused_) {
      interpreter_exit_detail::Conceal();
    }
  }

  bool refused() const { return refused_; }

 private:
  bool refused_ = false;
};

// Releases the interpreter lock for its scope; for pybind11's call_guard or as
// a local around native work that holds no Python object.
//
// Once the interpreter exits, another thread parks instead of starting the
// native work, and where it would take the lock back; inside a Python
// callable that native code called it takes the lock back, as the exit hook
// waits for it. Should the interpreter stop the thread all the same (a
// callable that outlasted the hook's wait), the forced unwind is caught where
// it starts and the thread parks there: its handler never returns (leaving
// it without rethrowing would abort), and the callers' frames, which hold
// Python objects, are not unwound.
class ReleasedGil {
 public:
  ReleasedGil()
      : state_(PyEval_SaveThread()), enclosing_release_(interpreter_exit_detail::this_thread.release_began_after) {
    namespace d = interpreter_exit_detail;
    d::this_thread.release_began_after = d::exits_marked.load();
    d::Conceal();
    if (d::MustStop() && d::this_thread.callbacks == 0) {
      d::Park();
    }
  }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  ~ReleasedGil() {
    namespace d = interpreter_exit_detail;
    d::Expose();
    if ((d::ExitSinceRelease() && !d::exiting.load()) || (d::MustStop() && d::this_thread.callbacks == 0)) {
      d::Park();
    }
    try {
      PyEval_RestoreThread(state_);
    } catch (...) {  // the forced unwind, the one thing that leaves PyEval_RestoreThread
      d::Park();
    }
    d::this_thread.release_began_after = enclosing_release_;
  }

 private:
  PyThreadState* state_;
  unsigned enclosing_release_;
};

// PyObject_Call(callable, arguments, keywords) for a binding that calls
// Python code, with the interpreter lock held. Should the interpreter stop
// the thread inside that code (it outlasted the exit hook's wait), the thread
// parks where the forced unwind reaches C++, instead of unwinding the
// binding's frames, which hold Python objects (and, in a Python callable that
// native code called, the native callers' locks).
inline PyObject* CallPythonCode(PyObject* callable, PyObject* arguments, PyObject* keywords = nullptr) {
  try {
    return PyObject_Call(callable, arguments, keywords);
  } catch (...) {  // the forced unwind: nothing else leaves the interpreter's C code
    interpreter_exit_detail::Park();
  }
}

// PyErr_WarnEx(category, text, stack_level), which runs the warning filters
// and whatever shows a warning; parks as CallPythonCode does.
inline int WarnInPython(PyObject* category, const char* text, Py_ssize_t stack_level) {
  try {
    return PyErr_WarnEx(category, text, stack_level);
  } catch (...) {
    interpreter_exit_detail::Park();
  }
}

// Holds the interpreter lock, from native code that released it, for a call
// of a Python callable (through CallPythonCode) and the conversion of what it
// returned. Throws InterpreterExiting instead once the interpreter exits (on
// every thread but the exiting one).
class CallbackGil {
 public:
  CallbackGil() {
    namespace d = interpreter_exit_detail;
    d::Expose();
    ++d::this_thread.callbacks;
    if (d::MustStop() || d::ExitSinceRelease()) {
      Leave();
      throw InterpreterExiting();
    }
    try {
      state_ = PyGILState_Ensure();
    } catch (...) {  // stopped by the interpreter after the exit hook's wait
      d::Park();
    }
  }
  CallbackGil(const CallbackGil&) = delete;
  CallbackGil& operator=(const CallbackGil&) = delete;
  ~CallbackGil() {
    PyGILState_Release(state_);
    Leave();
  }

 private:
  static void Leave() {
    namespace d = interpreter_exit_detail;
    --d::this_thread.callbacks;
    d::Conceal();
  }

  PyGILState_STATE state_{};
};

}  // namespace vantrel::python
