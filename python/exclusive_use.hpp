#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "vantrel/native/fork_guard.hpp"

// How a bound object with mutable state and no lock of its own serves one
// call at a time. Its slow calls release the interpreter lock, and another
// Python thread may then reach the same object: two calls at once would
// reallocate and free its buffers under each other. Instead, each call that
// reads or changes the object's state holds an ExclusiveUse of it for its
// whole span, and a call that finds the object held raises RuntimeError
// "<Class> is in use by another thread" rather than wait, since waiting would
// only hide a misuse that the caller can always avoid (one object per
// thread). Marks are taken and dropped only with the interpreter lock held,
// which orders every access to them: a call declares its mark before it
// releases the lock, so the mark is dropped only after the lock is back. A
// thread that stops for good inside a call (at interpreter exit) leaves its
// mark set, and later calls on that object raise instead of waiting for it.
// So does a call that a thread of a parent process was inside when this
// process was forked, with a refusal of its own: that thread is not in this
// process, and a caller that tried again on "in use" would try for ever.
// The thread that forked carries on in the child: its call goes on and lets
// the object go there, as the fork guard that each mark holds tells.
namespace vantrel::python {

template <typename Object>
class ExclusiveUse {
 public:
  ExclusiveUse(const Object& object, const char* class_name) : object_(&object) {
    namespace detail = native::detail;
    const auto [mark, made] = Held().try_emplace(object_);
    if (!made) {
      if (mark->second.Abandoned()) {
        detail::ThrowInUseAtFork(class_name);
      }
      detail::ThrowInUse(class_name);
    }
    static_cast<void>(mark->second.TryEnter());  // a new guard: nobody is inside
  }
  ~ExclusiveUse() {
    const auto mark = Held().find(object_);
    mark->second.Leave();
    Held().erase(mark);
  }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

  static bool IsHeld(const Object& object) { return Held().count(&object) != 0; }

 private:
  // The objects of this class that a call holds, each with a guard that
  // counts the call's thread. A call keeps its object alive, so no address
  // is reused while it is held. Made once and never destroyed: a thread
  // that stops for good inside a call while the interpreter exits may still
  // hold a mark when exit() destroys static objects.
  static std::unordered_map<const Object*, native::detail::ForkGuard>& Held() {
    static std::unordered_map<const Object*, native::detail::ForkGuard>& held =
        *new std::unordered_map<const Object*, native::detail::ForkGuard>();
    return held;
  }

  const Object* object_;
};

// The deleter of the holder of such an object. A call keeps its object alive,
// so an object still held when its last owner lets it go was held by a thread
// that no longer runs its call: one that a fork left in the parent process,
// where it may have been changing the object. Such an object is left to the
// process instead of destroyed. (A thread parked at exit keeps its object
// alive.)
template <typename Object>
struct DeleteUnlessHeld {
  void operator()(Object* object) const {
    if (!ExclusiveUse<Object>::IsHeld(*object)) {
      delete object;
    }
  }
};

template <typename Object>
using ExclusiveHolder = std::unique_ptr<Object, DeleteUnlessHeld<Object>>;

// A method or property accessor that calls `member` (which returns by value)
// while it holds the object: for pybind11's def and def_property_readonly.
template <typename Object, typename Result, typename... Args>
auto Exclusively(Result (Object::*member)(Args...), const char* class_name) {
  static_assert(!std::is_reference_v<Result>, "a reference would be read after the object is let go");
  return [member, class_name](Object& self, Args... args) -> Result {
    const ExclusiveUse use(self, class_name);
    return (self.*member)(std::forward<Args>(args)...);
  };
}

template <typename Object, typename Result, typename... Args>
auto Exclusively(Result (Object::*member)(Args...) const, const char* class_name) {
  static_assert(!std::is_reference_v<Result>, "a reference would be read after the object is let go");
  return [member, class_name](const Object& self, Args... args) -> Result {
    const ExclusiveUse use(self, class_name);
    return (self.*member)(std::forward<Args>(args)...);
  };
}

}  // namespace vantrel::python
