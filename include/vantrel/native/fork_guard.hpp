#pragma once

// What an object that several threads may call at once (through a lock, a
// condition or a thread of its own) does in a process forked while a thread
// was inside one of its calls.
//
// fork() copies only the thread that calls it. A lock that another thread
// held stays held in the child for good, a condition that another thread
// waited on keeps that waiter for good (signalling it, or destroying it, may
// then wait for ever), a thread of the object's own is gone, and the state
// such a thread was changing may be half changed. So each such object counts
// the threads inside its calls, stamped with the process they run in: in a
// child, an object that other threads of the parent were inside at the fork
// refuses every call (ThrowInUseAtFork) and is never torn down (its
// destructor leaves its state to the process), and any other object goes on
// as usual. The thread that forked is not gone: it carries on in the child,
// inside whatever calls it was inside, and it alone changed what it was
// changing. So an object that only that thread was inside goes on with it
// in the child (a fork handler carries its count over), and its call ends
// there as it would have in the parent.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <pthread.h>

namespace vantrel::native::detail {

class ForkGuard;

// The processes of one lineage, counted from 0: each fork advances the
// child's count. Trivially destructible, so nothing is torn down at exit.
inline std::atomic<std::uint32_t> fork_generation{0};

// The guards the calling thread is inside, innermost last, one entry per
// entry (a recursive lock is listed once per level). Entries past the
// capacity are only counted: a child refuses their objects as if another
// thread had been inside. Trivially destructible and zero at a thread's
// start, so no thread sets anything up or tears anything down for it.
struct GuardsEntered {
  static constexpr std::size_t kCapacity = 32;
  ForkGuard* listed[kCapacity];
  std::size_t listed_count;
  std::size_t unlisted_count;
};
inline thread_local GuardsEntered guards_entered{};

// An identity of the calling thread that it keeps in a child it forks and
// that no other thread of a process has while it runs.
inline const void* ThisThread() { return &guards_entered; }

inline void AfterForkInChild();

// Registered while each library that counts loads, not at the first count:
// a function-local static is made under a guard, and a process forked while
// another thread was making it would inherit the guard taken, so its first
// count would wait for it for good.
inline const bool fork_generation_counted = pthread_atfork(nullptr, nullptr, &AfterForkInChild) == 0;

inline std::uint32_t ForkGeneration() {
  static_cast<void>(fork_generation_counted);  // a use: each library that counts emits the registration
  return fork_generation.load(std::memory_order_relaxed);
}

// The refusal of a call on an object that a call of another thread of this
// process is inside: the caller may try again once that call has returned.
[[noreturn]] inline void ThrowInUse(const char* class_name) {
  throw std::runtime_error(std::string(class_name) + " is in use by another thread");
}

// The refusal of a call on an object that a thread of a parent process was
// inside when this process was forked: that thread is not in this process,
// so its call never ends here, and the refusal is for good; trying again
// would wait for ever.
[[noreturn]] inline void ThrowInUseAtFork(const char* class_name) {
  throw std::runtime_error(std::string(class_name) +
                           " was in use by another thread when this process was forked and cannot be used in "
                           "this process; create a new " +
                           class_name + " in this process");
}

class ForkGuard {
 public:
  ForkGuard() = default;
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;

  // Counts the calling thread in; false (and nothing counted) when threads
  // of a parent process were inside at the fork.
  bool TryEnter() {
    if (!TryEnterUnlisted()) {
      return false;
    }
    GuardsEntered& entered = guards_entered;
    if (entered.listed_count < GuardsEntered::kCapacity) {
      entered.listed[entered.listed_count++] = this;
    } else {
      ++entered.unlisted_count;
    }
    return true;
  }

  // Counts the calling thread out. A thread that entered in the parent and
  // leaves in the child without its count carried over (one past what it
  // lists) leaves the object abandoned.
  void Leave() {
    GuardsEntered& entered = guards_entered;
    std::size_t k = entered.listed_count;
    while (k != 0 && entered.listed[k - 1] != this) {
      --k;
    }
    if (k != 0) {
      for (; k < entered.listed_count; ++k) {
        entered.listed[k - 1] = entered.listed[k];
      }
      --entered.listed_count;
    } else if (entered.unlisted_count != 0) {
      --entered.unlisted_count;
    }
    LeaveUnlisted();
  }

  // Counts in a thread that no thread's list names: an object's own thread,
  // counted by the thread that starts it before it runs, and counted out by
  // itself (LeaveUnlisted) after its last use of the object. A child
  // refuses the object whichever thread forked.
  bool TryEnterUnlisted() {
    const std::uint64_t generation = Stamp(ForkGeneration());
    std::uint64_t seen = word_.load(std::memory_order_acquire);
    for (;;) {
      if ((seen & kAbandoned) != 0) {
        return false;
      }
      std::uint64_t next;
      if ((seen & kGenerationMask) == generation) {
        next = seen + 1;
      } else if ((seen & kCountMask) == 0) {
        next = generation | 1;  // first call in this process
      } else {
        next = seen | kAbandoned;
      }
      if (word_.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return (next & kAbandoned) == 0;
      }
    }
  }

  void LeaveUnlisted() {
    const std::uint64_t generation = Stamp(ForkGeneration());
    std::uint64_t seen = word_.load(std::memory_order_relaxed);
    for (;;) {
      std::uint64_t next = seen - 1;
      if ((seen & kGenerationMask) != generation) {
        next |= kAbandoned;
      }
      if (word_.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return;
      }
    }
  }

  // Whether threads of a parent process were inside at the fork; for
  // destructors, which must then leave the object's state alone.
  bool Abandoned() {
    if (!TryEnter()) {
      return true;
    }
    Leave();
    return false;
  }

  // In a child, at the fork, for each guard that the thread that forked is
  // listed in, `own` times: the object goes on in this process when that
  // thread's entries are all of its count, and is abandoned otherwise.
  void CarryOverFork(std::uint64_t own) {
    const std::uint64_t seen = word_.load(std::memory_order_relaxed);
    if ((seen & kAbandoned) != 0) {
      return;
    }
    word_.store((seen & kCountMask) == own ? Stamp(ForkGeneration()) | own : seen | kAbandoned,
                std::memory_order_relaxed);
  }

  // One call's span: refuses the call of an abandoned object.
  class Call {
   public:
    Call(ForkGuard& guard, const char* class_name) : guard_(guard) {
      if (!guard_.TryEnter()) {
        ThrowInUseAtFork(class_name);
      }
    }
    ~Call() { guard_.Leave(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    ForkGuard& guard_;
  };

 private:
  // The count of threads inside (low 32 bits), the generation of the process
  // they entered in (31 bits) and the abandonment, which is for good.
  static constexpr std::uint64_t kCountMask = 0xffffffffULL;
  static constexpr std::uint64_t kGenerationMask = 0x7fffffffULL << 32;
  static constexpr std::uint64_t kAbandoned = 1ULL << 63;
  static std::uint64_t Stamp(std::uint32_t generation) {
    return (static_cast<std::uint64_t>(generation) << 32) & kGenerationMask;
  }

  std::atomic<std::uint64_t> word_{0};
};

// Runs in each child, on the thread that forked, before any other thread
// of the child exists.
inline void AfterForkInChild() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  const GuardsEntered& entered = guards_entered;
  for (std::size_t k = 0; k < entered.listed_count; ++k) {
    ForkGuard* const guard = entered.listed[k];
    bool first = true;
    std::uint64_t own = 0;
    for (std::size_t j = 0; j < entered.listed_count; ++j) {
      if (entered.listed[j] == guard) {
        first = first && j >= k;
        ++own;
      }
    }
    if (first) {
      guard->CarryOverFork(own);
    }
  }
}

// A lock (std::mutex, or recursive with std::recursive_mutex) whose holders
// the guard counts: lock() refuses to wait for a holder that a fork left
// behind. For an object whose calls only take its lock; an object whose
// calls wait on a condition counts the whole call instead. The recursive
// form counts its levels itself over a plain lock: a recursive pthread lock
// records its holder's kernel thread id, which the thread that forked no
// longer has in the child, so it could never release it there.
template <typename Mutex>
class ForkGuardedMutex {
  static_assert(std::is_same_v<Mutex, std::mutex> || std::is_same_v<Mutex, std::recursive_mutex>);
  static constexpr bool kRecursive = std::is_same_v<Mutex, std::recursive_mutex>;

 public:
  explicit ForkGuardedMutex(const char* class_name) : class_name_(class_name) {}
  ForkGuardedMutex(const ForkGuardedMutex&) = delete;
  ForkGuardedMutex& operator=(const ForkGuardedMutex&) = delete;

  void lock() {
    if (!guard_.TryEnter()) {
      ThrowInUseAtFork(class_name_);
    }
    if constexpr (kRecursive) {
      if (holder_.load(std::memory_order_relaxed) == ThisThread()) {
        ++levels_;
        return;
      }
    }
    try {
      mutex_.lock();
    } catch (...) {
      guard_.Leave();
      throw;
    }
    if constexpr (kRecursive) {
      holder_.store(ThisThread(), std::memory_order_relaxed);
      levels_ = 1;
    }
  }
  void unlock() {
    if constexpr (kRecursive) {
      if (--levels_ != 0) {
        guard_.Leave();
        return;
      }
      holder_.store(nullptr, std::memory_order_relaxed);
    }
    mutex_.unlock();
    guard_.Leave();
  }
  bool Abandoned() { return guard_.Abandoned(); }

 private:
  const char* class_name_;
  ForkGuard guard_;
  std::mutex mutex_;
  // The recursive form's holder and its levels, changed only by the holder.
  std::atomic<const void*> holder_{nullptr};
  std::uint64_t levels_ = 0;
};

// Ends the life of `object` without its destructor, leaving whatever it owns
// or holds to the process (a half-changed container, a condition with a
// waiter that is not there, a share of an object another call may be
// changing), and puts a new empty object in its place for the destructor
// that follows: what an abandoned object's destructor does with its state.
template <typename T>
void Forget(T& object) {
  ::new (static_cast<void*>(std::addressof(object))) T();
}

}  // namespace vantrel::native::detail
