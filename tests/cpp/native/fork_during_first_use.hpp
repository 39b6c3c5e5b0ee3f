#pragma once

// For tests of a process forked while another thread makes its first use of
// something that the process shares: a child must find nothing that use
// makes once half made, and no lock it takes held for good. Included by one
// source of a test executable, this defines three functions of the
// executable that such a use passes through, the latches:
//   __cxa_guard_acquire  a function-local static begins to be made, under a
//                        guard that the child would wait on for good;
//   __register_atfork    fork handlers are registered (pthread_atfork);
//   pthread_mutex_lock   a lock is taken (std::mutex and the like).
// Each passes the call on to the C and C++ libraries. ForkDuringFirstUse
// runs the use on another thread, holds that thread just after each latch it
// passes, one after the other, and forks a child there; so every child is
// forked while the other thread is provably inside the use, holding what the
// latch took. A fork handler that takes a lock the held thread holds makes
// the fork wait for it, as it would: the thread is let go, the fork happens
// once the lock is free, and the thread's later latches hold again from the
// fork's return on.

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.hpp"

namespace vantrel::testing::first_use {

// The functions the latches pass their calls on to, looked up at the first
// call (a function-local static would pass the guard latch).
template <typename Function>
Function* Next(std::atomic<Function*>& next, const char* name) {
  Function* found = next.load();
  if (found == nullptr) {
    found = reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
    if (found == nullptr) std::abort();
    next.store(found);
  }
  return found;
}

inline std::atomic<int (*)(__cxxabiv1::__guard*)> next_guard_acquire{nullptr};
inline std::atomic<int (*)(void (*)(), void (*)(), void (*)(), void*)> next_register_atfork{nullptr};
inline std::atomic<int (*)(pthread_mutex_t*)> next_mutex_lock{nullptr};
inline std::atomic<int (*)(pthread_mutex_t*)> next_mutex_trylock{nullptr};

// The state of the hold, under `mutex`, which the lock latch passes on
// unheld, as it does every lock a latch takes (in_latch).
inline std::mutex mutex;
inline std::condition_variable changed;
inline std::thread::id traced_thread;  // the thread of the use
inline bool tracing = false;           // its latches hold
inline const char* held_at = nullptr;  // the latch where it is held
inline bool let_go_by_fork = false;    // a fork handler let the held thread go
// The test's thread while it forks (set before forking is).
inline std::atomic<bool> forking{false};
inline std::thread::id forking_thread;
// Set in each child as it starts: it has one thread.
inline std::atomic<bool> in_child{false};
inline thread_local bool in_latch = false;

// Called by a latch once its call has returned: holds the use's thread until
// the test lets it go.
inline void Latch(const char* latch) {
  if (in_child.load() || in_latch) return;
  in_latch = true;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (tracing && std::this_thread::get_id() == traced_thread) {
      held_at = latch;
      changed.notify_all();
      changed.wait(lock, [] { return held_at == nullptr; });
    }
  }
  in_latch = false;
}

// Called by the lock latch before it waits for a lock: a fork handler that
// would wait for the held thread lets it go, and no latch holds until the
// fork has returned.
inline void BeforeWaitingForLock(pthread_mutex_t* lock_to_take) {
  if (in_child.load() || in_latch || !forking.load() || std::this_thread::get_id() != forking_thread) return;
  if (Next(next_mutex_trylock, "pthread_mutex_trylock")(lock_to_take) == 0) {
    pthread_mutex_unlock(lock_to_take);
    return;
  }
  in_latch = true;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (held_at != nullptr) {
      tracing = false;
      held_at = nullptr;
      let_go_by_fork = true;
      changed.notify_all();
    }
  }
  in_latch = false;
}

// The fork's own handlers: once a fork handler has let the held thread go,
// its latches hold again as soon as the fork has returned, while the child
// runs; and the child has one thread.
inline void AfterForkInParent() {
  if (!forking.load()) return;
  in_latch = true;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (let_go_by_fork) tracing = true;
  }
  in_latch = false;
}
inline void AfterForkInChild() { in_child.store(true); }
inline const bool fork_handlers_registered = pthread_atfork(nullptr, &AfterForkInParent, &AfterForkInChild) == 0;

// One child forked at a latch.
struct Fork {
  std::string latch;
  int status;
};

// Runs first() on another thread and forks at each latch it passes; each
// child runs child() and exits with the int it returns. Returns the forks in
// order; after a child that did not exit with 0 the use runs on unheld.
template <typename First, typename Child>
std::vector<Fork> ForkDuringFirstUse(First first, Child child) {
  if (!fork_handlers_registered) std::abort();
  std::vector<Fork> forks;
  bool done = false;  // under mutex
  std::thread other([&] {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      traced_thread = std::this_thread::get_id();
      tracing = true;
    }
    first();
    const std::lock_guard<std::mutex> lock(mutex);
    tracing = false;
    done = true;
    changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return held_at != nullptr || done; });
    if (done) break;
    const char* const latch = held_at;
    forking_thread = std::this_thread::get_id();
    forking.store(true);
    let_go_by_fork = false;
    lock.unlock();
    const int status = RunInForkedChild(child);
    lock.lock();
    forking.store(false);
    forks.push_back({latch, status});
    const bool passed = ExitedWith(status, 0);
    if (!let_go_by_fork) held_at = nullptr;
    tracing = passed && !done;
    changed.notify_all();
    if (!passed) break;
  }
  lock.unlock();
  other.join();
  return forks;
}

// The forks for a failing assertion.
inline std::string Describe(const std::vector<Fork>& forks) {
  std::string text;
  for (const Fork& fork : forks) text += "\n  at " + fork.latch + ": the child " + DescribeChild(fork.status);
  return text.empty() ? "\n  no fork: the use passed no latch" : text;
}

}  // namespace vantrel::testing::first_use

namespace __cxxabiv1 {
extern "C" int __cxa_guard_acquire(__guard* guard) {
  namespace first_use = vantrel::testing::first_use;
  const int make = first_use::Next(first_use::next_guard_acquire, "__cxa_guard_acquire")(guard);
  if (make != 0) first_use::Latch("__cxa_guard_acquire");
  return make;
}
}  // namespace __cxxabiv1

extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso_handle) {
  namespace first_use = vantrel::testing::first_use;
  const int registered =
      first_use::Next(first_use::next_register_atfork, "__register_atfork")(prepare, parent, child, dso_handle);
  first_use::Latch("__register_atfork");
  return registered;
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* lock) {
  namespace first_use = vantrel::testing::first_use;
  const auto next = first_use::Next(first_use::next_mutex_lock, "pthread_mutex_lock");
  if (lock == first_use::mutex.native_handle()) return next(lock);  // the hold's own
  first_use::BeforeWaitingForLock(lock);
  const int locked = next(lock);
  if (locked == 0) first_use::Latch("pthread_mutex_lock");
  return locked;
}
