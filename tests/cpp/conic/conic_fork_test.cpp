// A process forked while another thread makes the process's first solve: the
// child's own solve completes. An executable of its own, so that the solve
// of the other thread is the first of the process.
//
// The solver registers its fork handlers (glibc's __register_atfork, which
// pthread_atfork calls). This executable's own __register_atfork passes each
// registration on and, once armed, holds the thread that registers until the
// child has been forked: a solver that made its shared state at the first
// solve (under a function-local static's guard) would be forked with that
// guard taken, and the child's solve would wait for it for good (the run's
// time-out tells that hang). State made while the library loads registers
// before main, unheld.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "random_convex_qp.hpp"
#include "vantrel/conisol/conisol.hpp"

namespace cs = vantrel::conisol;

namespace {

std::mutex hold_mutex;
std::condition_variable hold_changed;
bool armed = false;        // hold the next registration made by another thread
bool registering = false;  // a registration is held
bool released = false;
bool first_solve_done = false;
std::thread::id main_thread;

cs::Status SolveRandomProblem(std::uint64_t seed) {
  const cs::testing::Problem problem = cs::testing::RandomProblem(seed);
  const cs::SolverHandle solver = cs::CreateSolver(
      cs::DescribeCscMatrix(problem.n, problem.n, problem.p_col.data(), problem.p_row.data(), problem.p_val.data()),
      problem.q.data(),
      cs::DescribeCscMatrix(problem.m, problem.n, problem.a_col.data(),
                            problem.a_row.empty() ? nullptr : problem.a_row.data(),
                            problem.a_val.empty() ? nullptr : problem.a_val.data()),
      problem.b.data(), problem.cones.size(), problem.cones.data(), cs::DefaultSettings());
  if (!solver) return cs::Status::kUnsolved;
  cs::Solve(*solver);
  return cs::ReadSolution(*solver).status;
}

}  // namespace

extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso_handle) {
  using Register = int (*)(void (*)(), void (*)(), void (*)(), void*);
  const auto next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__register_atfork"));
  const int registered = next(prepare, parent, child, dso_handle);
  std::unique_lock<std::mutex> lock(hold_mutex);
  if (armed && std::this_thread::get_id() != main_thread) {
    armed = false;
    registering = true;
    hold_changed.notify_all();
    hold_changed.wait(lock, [] { return released; });
  }
  return registered;
}

TEST(ConicFork, ChildOfAProcessForkedDuringAnotherThreadsFirstSolveSolves) {
  main_thread = std::this_thread::get_id();
  {
    const std::lock_guard<std::mutex> lock(hold_mutex);
    armed = true;
  }
  std::thread first([] {
    static_cast<void>(SolveRandomProblem(1));
    const std::lock_guard<std::mutex> lock(hold_mutex);
    first_solve_done = true;
    hold_changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(hold_mutex);
    hold_changed.wait(lock, [] { return registering || first_solve_done; });
  }
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(SolveRandomProblem(2) == cs::Status::kSolved ? 0 : 3);
  }
  ASSERT_GT(pid, 0);
  {
    const std::lock_guard<std::mutex> lock(hold_mutex);
    released = true;
    hold_changed.notify_all();
  }
  first.join();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
