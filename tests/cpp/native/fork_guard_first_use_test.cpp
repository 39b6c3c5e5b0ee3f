// A process forked while another thread makes the process's first fork
// guard: the child's own guard counts it in. An executable of its own, so
// that the other thread's guard is the first of the process; atfork_hold.hpp
// holds that thread inside the registration of the guards' fork handler, if
// the first guard makes it, until the child has been forked (a guard that
// made it under a function-local static's guard would leave the child
// waiting for that guard for good: the run's time-out tells that hang).

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "atfork_hold.hpp"
#include "vantrel/native/fork_guard.hpp"

namespace {

namespace hold = vantrel::testing::atfork_hold;
using vantrel::native::detail::ForkGuard;

bool first_guard_done = false;  // under hold::mutex

}  // namespace

TEST(ForkGuardFirstUse, ChildOfAProcessForkedDuringAnotherThreadsFirstGuardCountsIn) {
  hold::Arm();
  std::thread first([] {
    ForkGuard guard;
    if (guard.TryEnter()) guard.Leave();
    {
      const std::lock_guard<std::mutex> lock(hold::mutex);
      first_guard_done = true;
    }
    hold::Notify();
  });
  hold::WaitUntilHoldingOr([] { return first_guard_done; });
  const pid_t pid = fork();
  if (pid == 0) {
    ForkGuard guard;
    _exit(guard.TryEnter() ? 0 : 3);
  }
  ASSERT_GT(pid, 0);
  hold::Release();
  first.join();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
