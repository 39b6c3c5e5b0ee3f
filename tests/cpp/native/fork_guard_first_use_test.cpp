// A process forked while another thread makes the process's first fork
// guard: the child's own guard counts it in. An executable of its own, so
// that the other thread's guard is the first of the process; atfork_hold.hpp
// holds that thread inside the registration of the guards' fork handler, if
// the first guard makes it, until the child has been forked (a guard that
// made it under a function-local static's guard would leave the child
// waiting for that guard for good: the run's time-out tells that hang).

#include <gtest/gtest.h>

#include <sys/wait.h>


#include "atfork_hold.hpp"
#include "vantrel/native/fork_guard.hpp"

namespace {

namespace hold = vantrel::testing::atfork_hold;
using vantrel::native::detail::ForkGuard;

}  // namespace

TEST(ForkGuardFirstUse, ChildOfAProcessForkedDuringAnotherThreadsFirstGuardCountsIn) {
  const int status = hold::ForkDuringFirstUse(
      [] {
        ForkGuard guard;
        if (guard.TryEnter()) guard.Leave();
      },
      [] {
        ForkGuard guard;
        return guard.TryEnter() ? 0 : 3;
      });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
