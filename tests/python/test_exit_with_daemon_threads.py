"""A daemon thread inside a call of either module while the main thread exits:
the process ends with the program's exit status and prints nothing, as it
does when the daemon thread runs only Python code. Where the daemon is when
the exit begins varies from run to run, so each case is repeated: every kind
of call; the places where a call hands the interpreter lock on and takes it
back while it runs Python code (a print of the module's own, an argument's
conversion); and a daemon whose ik_solver runs while the backend holds its
shaper's lock, with an object finalised at exit that reads that shaper. Only
the interpreter's own exit stops the threads: not exit hooks that Python code
runs early, and not the exit of an interpreter that an embedding program
then starts again; nor does a forked child's exit wait for the threads of its
parent.

A kind's runs are forked, one process each, from a child that made the
imports and the objects the call needs; the forked process starts the
daemon, lets it complete one call and ends the main thread with status 7,
and its exit goes through the interpreter's whole finalisation. The other
cases run in fresh interpreters. A run keeps the head of its output, and its
exit waits for a report that the sanitizer is writing, so a failure shows
the report's error and stack. Each run is bounded by a deadline that only a
hang reaches (bounded_runs.py): a run that hangs is reported with its
stacks, and the other runs of its kind still are."""

import concurrent.futures
import json
import os
import subprocess
import sys

import pytest

from bounded_runs import FORKED_RUN_BOUND_S, RUN_DEADLINE_S
from check_fixtures import run_bounded, run_child
from exit_fixtures import _BUILD, EXIT_STATUS, KINDS, OUTPUT_KEPT

# Runs of each kind; the fork keeps each to the call and the exit itself.
RUNS = 30


def _run_sweep(kind, work_directory):
    """The [exit status, output] of each run of the kind's sweep; a sweep
    that fails or hangs itself adds what it says after the runs it
    reported."""
    try:
        child = run_child(f"import exit_fixtures; exit_fixtures.sweep({kind!r}, {RUNS}, {str(work_directory)!r})",
                          timeout_s=RUNS * FORKED_RUN_BOUND_S + 300)
        lines, ending = child.stdout, None if child.returncode == 0 else [
            f"sweep ended with {child.returncode}", child.stderr[:OUTPUT_KEPT]]
    except subprocess.TimeoutExpired as hung:
        lines, ending = hung.stdout or "", ["the sweep itself did not end", ""]
    if isinstance(lines, bytes):
        lines = lines.decode(errors="replace")
    outcomes = [json.loads(line) for line in lines.splitlines() if line.startswith("[")]
    return outcomes + ([ending] if ending else [])


def _pool():
    """A few children at a time: each is mostly one thread's work."""
    return concurrent.futures.ThreadPoolExecutor(max(2, min(4, len(os.sched_getaffinity(0)))))


@pytest.fixture(scope="module")
def sweeps(tmp_path_factory):
    """Every kind's sweep."""
    directories = [tmp_path_factory.mktemp(kind) for kind in KINDS]
    with _pool() as pool:
        return dict(zip(KINDS, pool.map(_run_sweep, KINDS, directories)))


@pytest.mark.parametrize("kind", KINDS)
def test_a_daemon_inside_a_call_at_exit_leaves_the_exit_status_alone(kind, sweeps):
    failed = [outcome for outcome in sweeps[kind] if outcome != [EXIT_STATUS, ""]]
    assert not failed, f"{len(failed)} of {len(sweeps[kind])} runs: {failed[:3]}"


# ---- where a call hands the interpreter lock on ---------------------------
# Fresh interpreters: the first of these needs a process that has not
# imported numpy yet. Each program's main thread waits until the daemon
# is where the route begins.

_PROLOGUE = """
import os, sys, threading, time
import _korrin_shaper
from exit_fixtures import wait_for_sanitizer_reports_at_exit
wait_for_sanitizer_reports_at_exit()
inside = threading.Event()
def start(work):
    def loop():
        while True:
            work()
    threading.Thread(target=loop, daemon=True).start()
    inside.wait()
"""

_SHAPER = """
import numpy as np
from backend_fixtures import Q_START, ur5_shaper
from dynamics_fixtures import UR5_URDF
native = ur5_shaper()
dynamics = _korrin_shaper.Dynamics(str(UR5_URDF))
"""

ROUTES = {
    # The conversion of an argument runs the argument's Python code, here one
    # that gives the lock up for a while. (Python code that outlasts the exit
    # hook's wait is the README's other matter: an import inside a call, such
    # as scipy.sparse's at the first sparse matrix, can under the sanitizer.)
    "an argument's conversion": """
class SlowNumber:
    def __float__(self):
        inside.set()
        time.sleep(0.02)
        return 0.004
start(lambda: _korrin_shaper.control.runtime.BaseShaper(SlowNumber()))
""",
    # Inverse kinematics that does not converge prints through Python's print,
    # here one that gives the interpreter lock up for a while.
    "a print of the module's own": _SHAPER + """
import builtins
def slow_print(*args, **kwargs):
    inside.set()
    time.sleep(0.02)
builtins.print = slow_print
pose = np.concatenate(dynamics.get_forward_kinematics(Q_START + 0.3))
start(lambda: dynamics.get_inverse_kinematics(pose, Q_START, max_iters=1))
""",
}
ROUTE_RUNS = 12

# Python code that a call runs and that never returns: the exit hook stops
# waiting for it, and the interpreter stops the thread inside it once
# finalisation has begun. The runs last as long as the hook waits.
ENDLESS = {
    "an ik_solver": _SHAPER + """
from exit_fixtures import tool_path
path = tool_path(native)
def ik_solver(target, seed):
    inside.set()
    while True:
        pass
start(lambda: native.process_task_space_trajectory(path, Q_START, ik_solver=ik_solver, residual_shaping_strategy=None))
""",
    "a print of the module's own": _SHAPER + """
import builtins
def endless_print(*args, **kwargs):
    inside.set()
    while True:
        pass
builtins.print = endless_print
pose = np.concatenate(dynamics.get_forward_kinematics(Q_START + 0.3))
start(lambda: dynamics.get_inverse_kinematics(pose, Q_START, max_iters=1))
""",
}
ENDLESS_RUNS = 6

# A daemon whose ik_solver calls the module while the backend holds the
# shaper's lock, and an object in a cycle, with the collector off, which the
# interpreter finalises on the main thread once the exit has begun: it reads
# that shaper, which waits for the lock. A solver that first gives the
# interpreter lock up for a while is inside Python code when the exit begins;
# one that calls the module at once is mostly in native code; one that calls
# the module again and again would go on for longer than the exit hook
# waits.
EXIT_LOCK = _SHAPER + """
import gc
from exit_fixtures import tool_path
path = tool_path(native)
def ik_solver(target, seed):
    inside.set()
    {first_step}
    return dynamics.get_inverse_kinematics(np.concatenate([target, dynamics.get_forward_kinematics(seed)[1]]), seed)
start(lambda: native.process_task_space_trajectory(path, Q_START, ik_solver=ik_solver, residual_shaping_strategy=None))
class ReadsTheShaperWhenFinalised:
    def __init__(self):
        self.cycle = self
    def __del__(self):
        os.write(1, f"{{native.current_vibration_shaping_weight}}\\n".encode())
gc.disable()
ReadsTheShaperWhenFinalised()
"""
SOLVER_FIRST_STEPS = {"a solver that gives the lock up first": "time.sleep(0.02)",
                 "a solver that calls the module at once": "pass",
                 "a solver that calls the module again and again":
                     "for _ in range(10**8): dynamics.get_forward_kinematics(seed)"}


def _outcome(program):
    """[exit status, output] of the program in a fresh interpreter."""
    status, stdout, stderr = run_bounded(program)
    return [status, stdout + stderr[:OUTPUT_KEPT]]


def _failed_runs(program, runs, expected_output="", before_the_import=""):
    program = before_the_import + _PROLOGUE + program + f"sys.exit({EXIT_STATUS})\n"
    with _pool() as pool:
        outcomes = list(pool.map(_outcome, [program] * runs))
    return [outcome for outcome in outcomes if outcome != [EXIT_STATUS, expected_output]]


@pytest.mark.parametrize("route", ROUTES)
def test_a_daemon_where_a_call_hands_the_lock_on_at_exit_leaves_the_exit_status_alone(route):
    failed = _failed_runs(ROUTES[route], ROUTE_RUNS)
    assert not failed, f"{len(failed)} of {ROUTE_RUNS} runs: {failed[:3]}"


# Exit hooks run early by Python code (as some test harnesses do) are not the
# exit: the module's hook registers itself again for the exit, which then
# still stops the daemon in its ik_solver. The run calls the exit functions
# registered before the module's after it (logging registers one when
# imported): Python code that runs before the run has dropped every
# registration, where a registration made then would go too. Each: what runs
# before the module's import, and after it.
_RUN_EARLY = "import atexit; atexit._run_exitfuncs()\n"
EARLY_HOOKS = {
    "": ("", ""),
    "after the exit hooks ran early": ("", _RUN_EARLY),
    "after the exit hooks ran early, with a Python exit function registered before the module's":
        ("import atexit; atexit.register(lambda: None)\n", _RUN_EARLY),
}


@pytest.mark.parametrize("early", EARLY_HOOKS.values(), ids=EARLY_HOOKS.keys())
@pytest.mark.parametrize("first_step", SOLVER_FIRST_STEPS.values(), ids=SOLVER_FIRST_STEPS.keys())
def test_a_shaper_whose_ik_solver_runs_at_exit_can_be_read_by_a_finaliser(first_step, early):
    before_the_import, after_it = early
    failed = _failed_runs(after_it + EXIT_LOCK.format(first_step=first_step), ROUTE_RUNS, expected_output="1.0\n",
                          before_the_import=before_the_import)
    assert not failed, f"{len(failed)} of {ROUTE_RUNS} runs: {failed[:3]}"


@pytest.mark.parametrize("code", ENDLESS)
def test_a_daemon_in_endless_python_code_of_a_call_at_exit_leaves_the_exit_status_alone(code):
    failed = _failed_runs(ENDLESS[code], ENDLESS_RUNS)
    assert not failed, f"{len(failed)} of {ENDLESS_RUNS} runs: {failed[:3]}"


# ---- when the threads are not stopped -------------------------------------
# A call that another thread makes once the exit hooks ran early, or in an
# interpreter that an embedding program started again after ending one,
# returns instead of parking for ever.

# Calls that convert no array: numpy loads once per process, so an
# interpreter started again cannot import it.
CALLS = {
    "_korrin_shaper": "_korrin_shaper.control.runtime.BaseShaper(0.004)",
    "_korrin_joint_tracker": "_korrin_joint_tracker.JointTrackerConfig(2, [0, 1], 0.01)",
}

_CALL_ON_ANOTHER_THREAD = f"""
import sys, threading
import _korrin_shaper, _korrin_joint_tracker
{{before}}
done = threading.Event()
thread = threading.Thread(target=lambda: ({{call}}, done.set()), daemon=True)
thread.start()
print("returned" if done.wait({RUN_DEADLINE_S}) else "parked", flush=True)
"""


@pytest.mark.parametrize("module", CALLS)
def test_a_call_on_another_thread_after_the_exit_hooks_ran_early_returns(module):
    program = _CALL_ON_ANOTHER_THREAD.format(before="import atexit; atexit._run_exitfuncs()", call=CALLS[module])
    assert _outcome(program + f"sys.exit({EXIT_STATUS})\n") == [EXIT_STATUS, "returned\n"]


# Each early run drops the module's registration once it has called every
# hook, and the module registers its hook again, once: a second registration
# would be called twice at the exit, and each early run would double them.
# A Python function's call between a run and the count runs the pending
# registration.
_EARLY_RUNS = """
import atexit
import {module}
counts = []
for run in range(3):
    atexit._run_exitfuncs()
    (lambda: None)()
    counts.append(atexit._ncallbacks())
print(counts, flush=True)
"""


@pytest.mark.parametrize("module", CALLS)
def test_each_early_run_of_the_exit_hooks_leaves_the_module_registered_once(module):
    assert _outcome(_EARLY_RUNS.format(module=module)) == [0, "[1, 1, 1]\n"]


REINITIALISED_INTERPRETER = _BUILD / "bin" / "reinitialised_interpreter"
ROUNDS = 3


@pytest.mark.skipif(not REINITIALISED_INTERPRETER.exists(), reason="built only where Python's embedding library is")
@pytest.mark.parametrize("module", CALLS)
def test_a_call_on_another_thread_in_an_interpreter_started_again_returns(module, tmp_path):
    # Each round's thread has ended before the round ends the interpreter: a
    # daemon thread still running then can crash CPython 3.11 itself in the
    # next interpreter, calls of ours or not (one that wakes only after the
    # restart takes the new interpreter's lock with its freed state: a
    # program of plain Python daemon threads crashed so in 22 of 320 runs
    # under a full CPU load). A thread parked by an earlier round's exit
    # sleeps for good and touches no interpreter.
    program = _CALL_ON_ANOTHER_THREAD.format(before="", call=CALLS[module]) + """
if done.is_set():
    thread.join()
"""
    program_file = tmp_path / "program.py"
    program_file.write_text(program)
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(entry for entry in sys.path if entry))
    child = subprocess.run([str(REINITIALISED_INTERPRETER), str(program_file), str(ROUNDS)], env=environment,
                           capture_output=True, text=True, timeout=RUN_DEADLINE_S * ROUNDS)
    program_file.unlink()
    assert [child.returncode, child.stdout, child.stderr[:OUTPUT_KEPT]] == [0, "returned\n" * ROUNDS, ""]


# A child forked while a daemon thread of its parent sits in an ik_solver has
# only the thread that forked: its exit hook has no thread to wait for. One
# that waited would hand the interpreter lock to the child's other thread,
# which waits for an exit hook that runs just before the module's.
_FORKED_WHILE_IN_AN_IK_SOLVER = """
import atexit, os, sys, threading
import _korrin_shaper
import numpy as np
from backend_fixtures import Q_START, ur5_shaper
from bounded_runs import bound_forked_child, wait_bounded
native = ur5_shaper()
start = native.compute_forward_kinematics(Q_START)
path = start + np.outer(np.linspace(0.0, 1.0, 20), [0.01, 0.0, 0.0])
in_solver, leave = threading.Event(), threading.Event()
def ik_solver(target, seed):
    in_solver.set()
    leave.wait()
    return seed
threading.Thread(target=lambda: native.process_task_space_trajectory(
    path, Q_START, ik_solver=ik_solver, residual_shaping_strategy=None), daemon=True).start()
in_solver.wait()
sys.stdout.flush()
pid = os.fork()
if pid == 0:
    bound_forked_child(2)
    assert atexit._ncallbacks() == 1  # the module's hook alone: nothing runs Python code after it
    hook_before_the_modules = threading.Lock()
    hook_before_the_modules.acquire()
    def another_thread():
        hook_before_the_modules.acquire()
        os.write(1, b"the exit hook handed the lock on\\n")
    threading.Thread(target=another_thread, daemon=True).start()
    atexit.register(hook_before_the_modules.release)
    sys.exit(EXIT_STATUS)
leave.set()
status, stacks = wait_bounded(pid)
os.write(1, f"{status}\\n{stacks}".encode())
os._exit(0)
"""


def test_a_child_forked_while_a_daemon_runs_an_ik_solver_exits_without_waiting_for_it():
    program = _FORKED_WHILE_IN_AN_IK_SOLVER.replace("EXIT_STATUS", str(EXIT_STATUS))
    assert _outcome(program) == [0, f"{EXIT_STATUS}\n"]
