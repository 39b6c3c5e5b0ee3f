// A process forked while another thread makes the process's first solve: the
// child's own solve completes. An executable of its own, so that the solve
// of the other thread is the first of the process.
//
// The solver registers its fork handlers; atfork_hold.hpp holds the thread
// that registers them, once armed, until the child has been forked: a solver
// that made its shared state at the first solve (under a function-local
// static's guard) would be forked with that guard taken, and the child's
// solve would wait for it for good (the run's time-out tells that hang).
// State made while the library loads registers before main, unheld.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <thread>

#include "../native/atfork_hold.hpp"
#include "random_convex_qp.hpp"
#include "vantrel/conisol/conisol.hpp"

namespace cs = vantrel::conisol;

namespace {

namespace hold = vantrel::testing::atfork_hold;

bool first_solve_done = false;  // under hold::mutex

cs::Status SolveRandomProblem(std::uint64_t seed) {
  const cs::testing::Problem problem = cs::testing::RandomProblem(seed);
  const cs::SolverHandle solver = cs::testing::CreateSolverOf(problem);
  if (!solver) return cs::Status::kUnsolved;
  cs::Solve(*solver);
  return cs::ReadSolution(*solver).status;
}

}  // namespace

TEST(ConicFork, ChildOfAProcessForkedDuringAnotherThreadsFirstSolveSolves) {
  hold::Arm();
  std::thread first([] {
    static_cast<void>(SolveRandomProblem(1));
    {
      const std::lock_guard<std::mutex> lock(hold::mutex);
      first_solve_done = true;
    }
    hold::Notify();
  });
  hold::WaitUntilHoldingOr([] { return first_solve_done; });
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(SolveRandomProblem(2) == cs::Status::kSolved ? 0 : 3);
  }
  ASSERT_GT(pid, 0);
  hold::Release();
  first.join();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
