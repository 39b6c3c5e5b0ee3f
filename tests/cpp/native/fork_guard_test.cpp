#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "forked_child.hpp"
#include "vantrel/native/fork_guard.hpp"

namespace vantrel::native::detail {
namespace {

// Runs `child` in a forked process and returns its exit status (0 when it
// returns true, 1 when false, 2 when it throws, -1 when it hung or crashed).
template <typename Child>
int InChild(Child child) {
  const int status = vantrel::testing::RunInForkedChild([&] {
    try {
      return child() ? 0 : 1;
    } catch (...) {
      return 2;
    }
  });
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The refusal of "Thing" in a child forked while another thread was inside.
const std::string kRefusedAfterFork =
    "Thing was in use by another thread when this process was forked and cannot be used in this process; create a "
    "new Thing in this process";

// Whether lock() refuses for good, as in a child forked while another thread
// held it.
template <typename Mutex>
bool RefusesForGood(ForkGuardedMutex<Mutex>& mutex) {
  try {
    mutex.lock();
  } catch (const std::runtime_error& error) {
    return error.what() == kRefusedAfterFork;
  }
  mutex.unlock();
  return false;
}

// Another thread that stays inside something (a lock, a call) from Start()
// until Release(), Join() or the end of the scope: `inside` takes it, calls the
// `wait` it is given, and leaves it.
class ThreadInside {
 public:
  ~ThreadInside() { Join(); }
  template <typename Inside>
  void Start(Inside inside) {
    std::unique_lock lock(state_);
    thread_ = std::thread([this, inside] {
      inside([this] {
        {
          std::lock_guard entered(state_);
          inside_ = true;
        }
        changed_.notify_all();
        std::unique_lock wait(state_);
        changed_.wait(wait, [this] { return released_; });
      });
    });
    changed_.wait(lock, [this] { return inside_; });
  }
  void Release() {
    {
      std::lock_guard lock(state_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Releases the thread and waits until it has left.
  void Join() {
    Release();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex state_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool released_ = false;
  std::thread thread_;
};

// ThreadInside's `inside` for a call of "Thing" on `guard`.
auto CallOf(ForkGuard& guard) {
  return [&guard](const auto& wait) {
    const ForkGuard::Call call(guard, "Thing");
    wait();
  };
}

TEST(ForkGuard, AChildRefusesALockThatAnotherThreadHeldAtTheForkAndLeavesItsStateAlone) {
  ForkGuardedMutex<std::mutex> mutex("Thing");
  ThreadInside holder;
  holder.Start([&mutex](const auto& wait) {
    mutex.lock();
    wait();
    mutex.unlock();
  });
  EXPECT_EQ(InChild([&] { return RefusesForGood(mutex) && mutex.Abandoned() && RefusesForGood(mutex); }), 0);
  holder.Release();
  // In the parent, the lock only waits for its holder.
  mutex.lock();
  mutex.unlock();
  EXPECT_FALSE(mutex.Abandoned());
}

TEST(ForkGuard, AChildTakesALockThatNoThreadHeldAtTheFork) {
  ForkGuardedMutex<std::recursive_mutex> mutex("Thing");
  mutex.lock();
  mutex.unlock();
  EXPECT_EQ(InChild([&] {
              mutex.lock();
              mutex.lock();
              mutex.unlock();
              mutex.unlock();
              return !mutex.Abandoned();
            }),
            0);
  EXPECT_FALSE(mutex.Abandoned());
}

TEST(ForkGuard, ACallUnderWayInAnotherThreadAtTheForkIsRefusedInTheChildAndItsChildren) {
  ForkGuard guard;
  ThreadInside caller;
  caller.Start(CallOf(guard));
  EXPECT_EQ(InChild([&] {
              try {
                const ForkGuard::Call call(guard, "Thing");
                return false;
              } catch (const std::runtime_error& error) {
                // A grandchild inherits the refusal.
                return error.what() == kRefusedAfterFork &&
                       InChild([&] { return guard.Abandoned(); }) == 0;
              }
            }),
            0);
  caller.Join();
  EXPECT_FALSE(guard.Abandoned());
}

// The thread that forks, inside a call, carries on in the child: a call it
// was inside goes on there, its nested calls and its own lock's further
// levels are its own, and once it has left, the object serves the child's
// threads as usual (and so does the child's child).
TEST(ForkGuard, TheForkingThreadCarriesItsOwnCallsOnInTheChild) {
  ForkGuardedMutex<std::recursive_mutex> mutex("Thing");
  mutex.lock();
  mutex.lock();
  EXPECT_EQ(InChild([&] {
              mutex.lock();
              mutex.unlock();
              mutex.unlock();
              mutex.unlock();
              bool taken = false;
              std::thread([&] {
                mutex.lock();
                taken = true;
                mutex.unlock();
              }).join();
              return taken && !mutex.Abandoned() && InChild([&] {
                       mutex.lock();
                       mutex.unlock();
                       return !mutex.Abandoned();
                     }) == 0;
            }),
            0);
  mutex.unlock();
  mutex.unlock();
  EXPECT_FALSE(mutex.Abandoned());
  // A plain lock alike: the thread that forked releases it in the child.
  ForkGuardedMutex<std::mutex> plain("Thing");
  plain.lock();
  EXPECT_EQ(InChild([&] {
              plain.unlock();
              bool taken = false;
              std::thread([&] {
                plain.lock();
                taken = true;
                plain.unlock();
              }).join();
              return taken && !plain.Abandoned();
            }),
            0);
  plain.unlock();
}

// A thread of the child that calls while the thread that forked is still
// inside finds the object in use, as in any process, not refused for good.
TEST(ForkGuard, AChildsOtherThreadMeetsTheForkingThreadsCallAsAnyCall) {
  ForkGuard guard;
  const ForkGuard::Call call(guard, "Thing");
  EXPECT_EQ(InChild([&] {
              bool counted = false;
              std::thread([&] {
                counted = guard.TryEnter();
                if (counted) guard.Leave();
              }).join();
              const ForkGuard::Call nested(guard, "Thing");
              return counted;
            }),
            0);
}

// Another thread inside as well: what the forking thread left behind is
// shared with a thread the child has not, so the object is refused, to the
// forking thread too, and stays refused after it has left.
TEST(ForkGuard, TheForkingThreadSharingACallWithAnotherThreadLeavesTheObjectRefused) {
  ForkGuard guard;
  ThreadInside caller;
  caller.Start(CallOf(guard));
  {
    const ForkGuard::Call call(guard, "Thing");
    EXPECT_EQ(InChild([&] {
                try {
                  const ForkGuard::Call nested(guard, "Thing");
                  return false;
                } catch (const std::runtime_error& error) {
                  return error.what() == kRefusedAfterFork;
                }
              }),
              0);
    EXPECT_EQ(InChild([&] {
                guard.Leave();  // the forking thread's call ends
                return guard.Abandoned();
              }),
              0);
  }
  caller.Join();
  EXPECT_FALSE(guard.Abandoned());
}

// Calls nested deeper than a thread lists: the objects of the unlisted ones
// are refused in the child, as if another thread had been inside, and the
// listed ones carry on.
TEST(ForkGuard, CallsNestedPastWhatAThreadListsAreRefusedInTheChild) {
  constexpr std::size_t kDepth = GuardsEntered::kCapacity + 4;
  std::vector<ForkGuard> guards(kDepth);
  for (ForkGuard& guard : guards) {
    ASSERT_TRUE(guard.TryEnter());
  }
  EXPECT_EQ(InChild([&] {
              for (std::size_t k = 0; k < kDepth; ++k) {
                if (guards[k].Abandoned() != (k >= GuardsEntered::kCapacity)) return false;
              }
              return true;
            }),
            0);
  for (std::size_t k = kDepth; k-- > 0;) {
    guards[k].Leave();
  }
  for (ForkGuard& guard : guards) {
    EXPECT_FALSE(guard.Abandoned());
  }
}

}  // namespace
}  // namespace vantrel::native::detail
