#pragma once

// A child process for the fork tests, bounded by a deadline that only a hang
// reaches: a child that waits for good (for a lock or a guard that a thread
// of its parent held at the fork) is ended by SIGALRM and its status says
// so, while the test goes on and fails.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace vantrel::testing {

// Far above a child's work, milliseconds even on a loaded machine.
inline constexpr unsigned kChildDeadlineS = 120;

// Forks; the child runs child() and exits with the int it returns. Returns
// the child's status as waitpid gives it (-1 when the fork or the wait
// failed).
template <typename Child>
int RunInForkedChild(Child child) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(kChildDeadlineS);
    _exit(child());
  }
  if (pid < 0) return -1;
  int status = -1;
  while (waitpid(pid, &status, 0) != pid) {
    if (errno != EINTR) return -1;
  }
  return status;
}

inline bool ExitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// What a status from RunInForkedChild says, for a failing assertion.
inline std::string DescribeChild(int status) {
  if (status == -1) return "fork or wait failed";
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    return "hung, ended after " + std::to_string(kChildDeadlineS) + " s";
  }
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace vantrel::testing
