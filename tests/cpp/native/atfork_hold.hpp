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
