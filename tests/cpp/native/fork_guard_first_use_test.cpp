// A process forked while another thread makes the process's first use of a
// fork guard, the first lock of an object that counts its callers: the
// child's own guard counts it in. An executable of its own, so that the
// other thread's use is the process's first; fork_during_first_use.hpp forks
// at each latch that use passes (the object's lock among them, so the fork
// is inside it), and a guard that made its fork handler's registration under
// a function-local static's guard would leave the child waiting for that
// guard for good.

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "fork_during_first_use.hpp"
#include "vantrel/native/fork_guard.hpp"

namespace {

namespace first_use = vantrel::testing::first_use;
using vantrel::native::detail::ForkGuard;
using vantrel::native::detail::ForkGuardedMutex;

}  // namespace

TEST(ForkGuardFirstUse, ChildOfAProcessForkedDuringAnotherThreadsFirstGuardedLockCountsIn) {
  ForkGuardedMutex<std::mutex> object("Thing");
  const std::vector<first_use::Fork> forks = first_use::ForkDuringFirstUse(
      [&] {
        object.lock();
        object.unlock();
      },
      [] {
        ForkGuard own;
        if (!own.TryEnter()) return 3;
        own.Leave();
        return 0;
      });
  bool forked_inside_the_lock = false;
  for (const first_use::Fork& fork : forks) {
    EXPECT_TRUE(vantrel::testing::ExitedWith(fork.status, 0)) << first_use::Describe(forks);
    forked_inside_the_lock = forked_inside_the_lock || fork.latch == "pthread_mutex_lock";
  }
  EXPECT_TRUE(forked_inside_the_lock) << first_use::Describe(forks);
}
