#pragma once

// For tests of a process forked while another thread makes state that the
// process makes once (under a function-local static's guard, say), and
// registers fork handlers for meanwhile. Included by one source of a test
// executable, it defines the executable's __register_atfork (which
// pthread_atfork calls): each registration is passed on to the C library's,
// and once armed, the next one made by a thread other than the arming one
// holds that thread there until Release(). A registration made while the
// libraries load, before main, is never held.

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vantrel::testing::atfork_hold {

inline std::mutex mutex;
inline std::condition_variable changed;
inline bool armed = false;
inline bool holding = false;
inline bool released = false;
inline std::thread::id arming_thread;

// Holds the next registration of another thread.
inline void Arm() {
  const std::lock_guard<std::mutex> lock(mutex);
  arming_thread = std::this_thread::get_id();
  armed = true;
}

// Waits until a registration is held or done() holds (under the lock).
template <typename Done>
void WaitUntilHoldingOr(Done done) {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return holding || done(); });
}

// Lets the held registration (if any) return.
inline void Release() {
  const std::lock_guard<std::mutex> lock(mutex);
  released = true;
  changed.notify_all();
}

// Wakes WaitUntilHoldingOr after its condition changed.
inline void Notify() {
  const std::lock_guard<std::mutex> lock(mutex);
  changed.notify_all();
}

// Runs first() on another thread and forks while it runs: held at its first
// registration for fork, or, if it makes none, once it has returned. The
// child runs child() and exits with the int it returns. Returns the child's
// status as waitpid gives it (-1 when the fork or the wait failed).
template <typename First, typename Child>
int ForkDuringFirstUse(First first, Child child) {
  Arm();
  bool done = false;  // under mutex
  std::thread other([&] {
    first();
    {
      const std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    Notify();
  });
  WaitUntilHoldingOr([&] { return done; });
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  Release();
  other.join();
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

}  // namespace vantrel::testing::atfork_hold

extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso_handle) {
  namespace hold = vantrel::testing::atfork_hold;
  using Register = int (*)(void (*)(), void (*)(), void (*)(), void*);
  const auto next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__register_atfork"));
  const int registered = next(prepare, parent, child, dso_handle);
  std::unique_lock<std::mutex> lock(hold::mutex);
  if (hold::armed && std::this_thread::get_id() != hold::arming_thread) {
    hold::armed = false;
    hold::holding = true;
    hold::changed.notify_all();
    hold::changed.wait(lock, [] { return hold::released; });
  }
  return registered;
}
