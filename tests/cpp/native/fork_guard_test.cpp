#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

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

// Another thread that holds `mutex` from Hold() until Release().
template <typename Mutex>
class Holder {
 public:
  explicit Holder(ForkGuardedMutex<Mutex>& mutex) : mutex_(mutex) {}
  ~Holder() {
    Release();
    thread_.join();
  }
  void Hold() {
    std::unique_lock lock(state_);
    thread_ = std::thread([this] {
      mutex_.lock();
      {
        std::lock_guard inner(state_);
        holding_ = true;
      }
      changed_.notify_all();
      std::unique_lock wait(state_);
      changed_.wait(wait, [this] { return released_; });
      mutex_.unlock();
    });
    changed_.wait(lock, [this] { return holding_; });
  }
  void Release() {
    {
      std::lock_guard lock(state_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  ForkGuardedMutex<Mutex>& mutex_;
  std::mutex state_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  std::thread thread_;
};

TEST(ForkGuard, AChildRefusesALockThatAnotherThreadHeldAtTheForkAndLeavesItsStateAlone) {
  ForkGuardedMutex<std::mutex> mutex("Thing");
  Holder holder(mutex);
  holder.Hold();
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
  std::mutex state;
  std::condition_variable changed;
  bool inside = false;
  bool leave = false;
  std::thread caller([&] {
    const ForkGuard::Call call(guard, "Thing");
    std::unique_lock lock(state);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return leave; });
  });
  {
    std::unique_lock lock(state);
    changed.wait(lock, [&] { return inside; });
  }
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
  {
    std::lock_guard lock(state);
    leave = true;
  }
  changed.notify_all();
  caller.join();
  EXPECT_FALSE(guard.Abandoned());
}

// The thread that forks, inside a call: in the child it may not release what
// it held (a recursive lock records the parent's thread), so the object is
// refused once that thread has left, even to itself.
TEST(ForkGuard, TheForkingThreadLeavingACallInTheChildLeavesTheObjectRefused) {
  ForkGuardedMutex<std::recursive_mutex> mutex("Thing");
  mutex.lock();
  EXPECT_EQ(InChild([&] {
              mutex.unlock();
              return mutex.Abandoned() && RefusesForGood(mutex);
            }),
            0);
  mutex.unlock();
  EXPECT_FALSE(mutex.Abandoned());
}

}  // namespace
}  // namespace vantrel::native::detail
