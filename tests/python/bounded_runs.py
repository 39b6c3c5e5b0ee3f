"""Child processes of the exit and fork tests, each bounded by a deadline
that only a hang reaches. The parent blocks on the child's end with that
deadline (no polling, no clock that a slow run could meet); a child still
running then has hung, a fault to report with what it wrote and where its
threads were, after which it is killed and the test goes on with its other
runs. A forked child dies with the process that forked it, so no hung
process outlives its test."""

import ctypes
import faulthandler
import os
import select
import shutil
import signal
import subprocess

# Far above a run's length (well under a second, a few seconds under the
# sanitizer on a loaded machine): a run still going then has hung.
RUN_DEADLINE_S = 60
# How long a parent waits for a forked child: beyond RUN_DEADLINE_S, the
# child's own dump of its Python stacks.
FORKED_RUN_BOUND_S = RUN_DEADLINE_S + 30
_STACKS_TIMEOUT_S = 120
_PR_SET_PDEATHSIG = 1
# Loaded here, not in a child: a child forked while another thread loaded a
# library could wait for the loader's lock.
_C_LIBRARY = ctypes.CDLL(None)


def bound_forked_child(stacks_file):
    """First thing in a child forked by a test process: it dies with that
    process, and once RUN_DEADLINE_S have passed it writes the Python stacks
    of its threads to stacks_file (a file or a descriptor); its parent then
    reads the native ones and kills it (wait_bounded)."""
    _C_LIBRARY.prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
    faulthandler.dump_traceback_later(RUN_DEADLINE_S, file=stacks_file)


def native_stacks(pid):
    """The native stacks of the threads of the process `pid`, as gdb reads
    them (a note instead where there is no gdb)."""
    if shutil.which("gdb") is None:
        return "(no gdb for the native stacks)"
    # Without the sanitizer runtime that the tests may preload: gdb is not built for it.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    try:
        return subprocess.run(["gdb", "-p", str(pid), "-batch", "-iex", "set auto-load python-scripts off", "-ex",
                               "thread apply all bt"], capture_output=True, text=True, env=environment,
                              timeout=_STACKS_TIMEOUT_S).stdout
    except subprocess.TimeoutExpired:
        return "(gdb did not read the native stacks)"


def wait_bounded(pid, bound_s=FORKED_RUN_BOUND_S):
    """[exit status, ""] of the child `pid` (as os.waitstatus_to_exitcode
    gives it); for a child that runs longer than bound_s, ["hung", its native
    stacks], once it is killed."""
    ended_descriptor = os.pidfd_open(pid)
    try:
        ended, _, _ = select.select([ended_descriptor], [], [], bound_s)
    finally:
        os.close(ended_descriptor)
    stacks = ""
    if not ended:
        stacks = f"\n---- hung for {bound_s} s; its native stacks:\n" + native_stacks(pid)
        os.kill(pid, signal.SIGKILL)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    return [status if ended else "hung", stacks]

