// The solver's state shared by every solve of a process (its cache of
// analysed patterns, and the fork handlers that leave that cache usable in a
// child) is made as the library is loaded, not by the first solve. Made by
// the first solve, it could be half made at the moment another thread forks
// (the handlers' registration waits while a fork is under way), and a child
// that solves would wait for good on a construction no thread of its own
// finishes. This executable links the solver with pthread_atfork wrapped, so
// that it can count the registrations.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "vantrel/conisol/conisol.hpp"

namespace cs = vantrel::conisol;

std::atomic<int> fork_handler_registrations{0};

extern "C" int __real_pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)());

extern "C" int __wrap_pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)()) {
  ++fork_handler_registrations;
  return __real_pthread_atfork(prepare, parent, child);
}

namespace {

// min x^2 / 2 + x subject to x >= -10, solved at x = -1.
cs::Status SolveSmallProblem() {
  std::vector<std::uint64_t> p_col{0, 1}, p_row{0}, a_col{0, 1}, a_row{0};
  std::vector<double> p_val{1.0}, q{1.0}, a_val{-1.0}, b{10.0};
  const cs::ConeSpec cone{cs::ConeKind::kNonnegative, 1};
  cs::SolverHandle solver =
      cs::CreateSolver(cs::DescribeCscMatrix(1, 1, p_col.data(), p_row.data(), p_val.data()), q.data(),
                       cs::DescribeCscMatrix(1, 1, a_col.data(), a_row.data(), a_val.data()), b.data(), 1, &cone,
                       cs::DefaultSettings());
  if (!solver) return cs::Status::kNumericalError;
  cs::Solve(*solver);
  return cs::ReadSolution(*solver).status;
}

}  // namespace

TEST(ConisolFork, TheFirstSolveOfAProcessRegistersNothingForFork) {
  const int at_start = fork_handler_registrations.load();
  EXPECT_GE(at_start, 1) << "the pattern cache registers its fork handlers as the library is loaded";
  cs::Status status = cs::Status::kUnsolved;
  std::thread([&status] { status = SolveSmallProblem(); }).join();
  EXPECT_EQ(status, cs::Status::kSolved);
  EXPECT_EQ(fork_handler_registrations.load(), at_start);
}

// After that registration, a child forked by a process whose other thread
// has solved finds the cache usable.
TEST(ConisolFork, AChildSolvesAfterAnotherThreadOfItsParentSolved) {
  cs::Status status = cs::Status::kUnsolved;
  std::thread([&status] { status = SolveSmallProblem(); }).join();
  ASSERT_EQ(status, cs::Status::kSolved);
  const pid_t pid = fork();
  if (pid == 0) _exit(SolveSmallProblem() == cs::Status::kSolved ? 0 : 1);
  ASSERT_GT(pid, 0);
  int child_status = 0;
  ASSERT_EQ(waitpid(pid, &child_status, 0), pid);
  EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) << "child status " << child_status;
}
