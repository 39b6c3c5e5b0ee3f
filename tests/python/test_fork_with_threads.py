"""A process forked while a thread is inside a call: the child has only the
thread that forked. Whatever that other thread held in the
parent, a lock, a condition it waited on, the solver's shared cache, a thread
of an object's own, the child neither waits for it nor breaks: a call on an
object of its own returns, and a call on an object that the other thread was
using returns or refuses at once, for good, with a refusal of its own
(RuntimeError "<Class> was in use by another thread when this process was
forked ..."), not the refusal of an object busy for a while in another
thread, on which a caller might try again for ever. The child then exits
normally, finalising the objects it inherited (those that no frame of the
vanished thread still holds).

Where the parent's thread is when the process forks varies, so each case
forks several children, at a few moments of the other thread's calls; the
children of one case must all return or refuse, and exit. In the held cases
the parent's thread is inside the call at every fork, held in Python code
that the call runs (an ik_solver, an argument's conversion) or, for a buffer
with a producer thread of its own, in that thread: each child must refuse.
The thread that forked is not gone: forked from inside a call, from Python
code that the call runs, it carries on in the child, where its call ends as
it does in the parent and the object then serves the child as usual. Each
child is bounded by a deadline that only a hang reaches (bounded_runs.py)."""

import json
import os

import pytest

from bounded_runs import FORKED_RUN_BOUND_S
from check_fixtures import run_child
from exit_fixtures import OUTPUT_KEPT

# Checked on the release build only. GCC 12's address sanitizer runtime
# (libasan.so.8, which scripts/test.sh preloads) takes none of its own locks
# around fork(): it neither wraps fork nor registers a fork handler. A child
# forked while another thread of the parent held one of them, inside an
# allocation or a release of a block, inherits it held with no thread left to
# release it, and waits for good at the first allocation that needs it. The
# stacks of the hung children all end in that runtime: in a futex wait on the
# lock of one size class of the allocator's primary part, whose word reads
# "held by a writer, one writer waiting" (the child's one thread) -
#   __sanitizer::Mutex::Lock
#   SizeClassAllocator64<__asan::AP64<...>>::GetFromAllocator (class_id 2..50)
#   SizeClassAllocator64LocalCache<...>::Refill / ::Allocate
#   __asan::Allocator::Allocate <- malloc / operator new
# - or spinning on the lock of the quarantine's shared cache:
#   __sanitizer::StaticSpinMutex::LockSlow
#   Quarantine<__asan::QuarantineCallback, __asan::AsanChunk>::Drain / ::Put
#   __asan::Allocator::QuarantineChunk <- free / operator delete
# reached from our calls, from the interpreter's objects, and even from the
# interpreter's own set-up of the child (PyOS_AfterFork_Child re-making its
# import lock), before any code of ours ran. So the qp, tracker, shaper and
# window handle cases all met it: 52 hung children in some 4,400 forks (35
# runs of this file, 4 side by side), about one fork in 85. The release
# build's children allocate through glibc's malloc, whose locks fork() takes
# and releases on both sides.
pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="GCC 12's address sanitizer runtime keeps its allocator's locks over fork(): a child forked while another "
           "thread allocated can wait for good on a lock of the sanitizer's allocator")

FORKS = 12
# The solver cache's lock is held only briefly in each solve: more forks.
CACHE_FORKS = 40

SHAPER = """
import numpy as np
from backend_fixtures import quintic_move, ur5_shaper
native, command = ur5_shaper(), quintic_move(move_s=1.0, hold_s=0.5)
"""
BASE_SHAPER = """
import numpy as np
base = _korrin_shaper.control.runtime.BaseShaper(0.004)
x, modes = np.linspace(0.0, 1.0, 2000), np.array([[12.0, 0.05]])
"""



def refused_after_fork(class_name):
    return (f"{class_name} was in use by another thread when this process was forked and cannot be used in this "
            f"process; create a new {class_name} in this process")


# Each case: the objects (setup), what another thread of the parent repeats
# (work), the call of the child, and the class whose refusal the child may
# meet (None: the child's call uses objects of its own and must return).
CASES = {
    # The conic solver's cache of analysed patterns, shared by every solve in
    # the process: each call plans a grid of a new size, a new pattern.
    "plan_trajectory_qp": dict(setup="""
trajopt = _korrin_shaper.util.trajopt
def request(n):
    r = trajopt.TrajectoryQpRequest()
    r.N, r.dt, r.q0, r.q1 = n, 0.01, [0.0, 0.0], [1.0, 1.0]
    return r
sizes = iter(range(40, 10**9))
""", work="trajopt.plan_trajectory_qp(request(40 + next(sizes) % 300))",
        child="trajopt.plan_trajectory_qp(request(77))", busy=None, forks=CACHE_FORKS),
    # The same cache as the joint tracker compiles it in.
    "JointTracker.optimize_trajectory": dict(setup="""
import pathlib, tempfile
from joint_tracker_fixtures import second_order_record, smooth_move, write_model_directory
directory = tempfile.TemporaryDirectory()
write_model_directory(pathlib.Path(directory.name),
                      [second_order_record(0, 30.0, 0.5), second_order_record(1, 45.0, 0.3)])
def tracker():
    made = jt.JointTracker(jt.JointTrackerConfig(2, [0, 1], 0.01))
    made.load_models(directory.name)
    return made
parents, own = tracker(), tracker()
lengths = iter(range(10**9))
""", work="parents.optimize_trajectory(jt.JointTrajectory(smooth_move(60 + next(lengths) % 90, 2), sample_time_s=0.01))",
        child="own.optimize_trajectory(jt.JointTrajectory(smooth_move(77, 2), sample_time_s=0.01))", busy=None,
        forks=CACHE_FORKS),
    # The shaper's lock, held by every call.
    "NativeShaper": dict(setup=SHAPER, work="native.process_trajectory(command, residual_shaping_strategy=None)",
                         child="native.process_trajectory(command, residual_shaping_strategy=None)",
                         busy="NativeShaper"),
    # A window handle's own lock, which its fills hold with the shaper's.
    "TrajectoryWindowHandle": dict(setup=SHAPER + """
handle = native.create_windowed_buffer(command, window_s=0.02, residual_shaping_strategy=None)
def fill():
    global handle
    if not handle.has_next():
        handle = native.create_windowed_buffer(command, window_s=0.02, residual_shaping_strategy=None)
    handle.fill_available(max_windows=1)
    handle.pop_window()
""", work="fill()", child="handle.has_next()", busy="TrajectoryWindowHandle"),
    # A reference that another thread waits on to grow.
    "AppendableReferenceBuffer": dict(setup="""
import numpy as np
reference = _korrin_shaper.control.window.AppendableReferenceBuffer(2)
""", work="reference.wait_until_samples(10**6, timeout_s=0.01)", child="reference.append_reference(np.zeros((3, 2)))",
        busy="AppendableReferenceBuffer"),
    # An object that serves one call at a time without a lock of its own.
    "BaseShaper": dict(setup=BASE_SHAPER, work="base.shape_trajectory(x, modes)",
                       child="base.shape_trajectory(x, modes)", busy="BaseShaper"),
}

# Each held case: the objects (setup), the call that another thread of the
# parent makes and that holds it inside (enter, calling held(value) in the
# Python code the call runs; None when the object's own thread is inside),
# the child's call, and the class that must refuse it.
HELD = {
    # An ik_solver, which the backend calls with the shaper's lock held.
    "NativeShaper": dict(setup=SHAPER + """
from backend_fixtures import Q_START
path = native.compute_forward_kinematics(Q_START) + np.outer(np.linspace(0.0, 1.0, 20), [0.01, 0.0, 0.0])
""", enter="native.process_task_space_trajectory(path, Q_START, ik_solver=lambda target, seed: held(seed), "
           "residual_shaping_strategy=None)",
        child="native.process_trajectory(command, residual_shaping_strategy=None)", refused="NativeShaper"),
    # A list of one parameter array per sample, whose items are read while
    # the shaper is held.
    "BaseShaper": dict(setup=BASE_SHAPER + """
class HeldAtTheSecondSample(list):
    def __getitem__(self, index):
        return held(modes) if index == 1 else modes
""", enter="base.shape_trajectory(np.zeros(2), HeldAtTheSecondSample([modes, modes]))",
        child="base.shape_trajectory(x, modes)", refused="BaseShaper"),
    # A producer thread that waits for room: the buffer holds one window,
    # which nobody pops.
    "AsyncWindowBuffer": dict(setup="""
import numpy as np
window = _korrin_shaper.control.window
payloads = [window.WindowPayload(np.zeros((25, 2)), start_index=25 * k, stop_index=25 * k + 25, compute_time_s=0.0)
            for k in range(40)]
buffer = window.AsyncWindowBuffer(payloads, max_buffered_windows=1)
buffer.start()
buffer.prefill(1)
""", enter=None, child="buffer.pop(timeout_s=0.0)", refused="AsyncWindowBuffer"),
}

_PROGRAM = """
import json, os, sys, threading, time
import _korrin_shaper
import _korrin_joint_tracker as jt
from bounded_runs import bound_forked_child, wait_bounded
{setup}
{start}
outcomes = []
for attempt in range({forks}):
    time.sleep(0.002 * (attempt % 5))
    sys.stdout.flush()
    sys.stderr.flush()
    said, says = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(said)
        bound_forked_child(says)
        try:
            {child}
            os.write(says, b"returned")
        except RuntimeError as error:
            os.write(says, str(error).encode())
        sys.exit(0)
    os.close(says)
    status, stacks = wait_bounded(pid)
    with os.fdopen(said, "rb") as answer:
        outcomes.append([status, answer.read().decode(errors="replace") + stacks])
print(json.dumps(outcomes), flush=True)
os._exit(0)
"""

# Another thread repeats the work.
_REPEAT = """
def repeat():
    while True:
        working.set()
        {work}
working = threading.Event()
threading.Thread(target=repeat, daemon=True).start()
working.wait()
"""

# Another thread is held inside the call until the program exits.
_HOLD = """
reached, leave = threading.Event(), threading.Event()
is_held = False
def held(value):
    global is_held
    is_held = True
    reached.set()
    leave.wait()
    return value
def enter():
    try:
        {enter}
    finally:
        reached.set()
threading.Thread(target=enter, daemon=True).start()
reached.wait()
assert is_held, "the call ended without running the Python code that holds it"
"""


def _outcomes(setup, start, child, forks):
    """[exit status, answer] of each forked child."""
    program = _PROGRAM.format(setup=setup, start=start, child=child, forks=forks)
    parent = run_child(program, timeout_s=forks * FORKED_RUN_BOUND_S + 300)
    assert parent.returncode == 0, parent.stderr[:OUTPUT_KEPT]
    return json.loads(parent.stdout)


@pytest.mark.parametrize("case", CASES)
def test_a_child_forked_while_another_thread_is_inside_a_call_neither_waits_nor_breaks(case):
    spec = CASES[case]
    outcomes = _outcomes(spec["setup"], _REPEAT.format(work=spec["work"]), spec["child"], spec.get("forks", FORKS))
    allowed = [[0, "returned"]] + ([[0, refused_after_fork(spec["busy"])]] if spec["busy"] else [])
    assert [outcome for outcome in outcomes if outcome not in allowed] == []


@pytest.mark.parametrize("case", HELD)
def test_a_child_forked_while_another_thread_is_held_inside_a_call_refuses_it_for_good(case):
    spec = HELD[case]
    start = _HOLD.format(enter=spec["enter"]) if spec["enter"] else ""
    outcomes = _outcomes(spec["setup"], start, spec["child"], FORKS)
    assert outcomes == [[0, refused_after_fork(spec["refused"])]] * FORKS


# Each case of a fork inside one's own call: the objects (setup), the call
# whose Python code calls inside(value) (enter; its result's digest is
# compared), the call the child makes from inside that code while the call
# is under way there, what that nested call meets (as in any process: the
# shaper's lock is the calling thread's own, a one-call-at-a-time object is
# in use), and the child's next call once the call has ended.
OWN = {
    # The ik_solver forks, inside the shaper's lock.
    "NativeShaper": dict(setup=SHAPER + """
from backend_fixtures import Q_START
path = native.compute_forward_kinematics(Q_START) + np.outer(np.linspace(0.0, 1.0, 20), [0.01, 0.0, 0.0])
""", enter="native.process_task_space_trajectory(path, Q_START, ik_solver=lambda target, seed: inside(seed), "
           "residual_shaping_strategy=None).joint_positions",
        nested="native.compute_forward_kinematics(np.zeros(6))", meets="returned",
        next="native.process_trajectory(command, residual_shaping_strategy=None)"),
    # A parameter list whose second item forks, inside the shaper's mark.
    "BaseShaper": dict(setup=BASE_SHAPER + """
class ForkingAtTheSecondSample(list):
    def __getitem__(self, index):
        return inside(modes) if index == 1 else modes
""", enter="base.shape_trajectory(np.ones(2), ForkingAtTheSecondSample([modes, modes]))[0]",
        nested="base.shape_trajectory(x, modes)", meets="BaseShaper is in use by another thread",
        next="base.shape_trajectory(x, modes)"),
}

_OWN_PROGRAM = """
import hashlib, json, os, sys, threading
import _korrin_shaper
from bounded_runs import bound_forked_child, wait_bounded
{setup}
fork = {{}}
def inside(value):
    if not fork:
        sys.stdout.flush()
        sys.stderr.flush()
        said, says = os.pipe()
        fork.update(pid=os.fork(), said=said, says=says)
        if fork["pid"] == 0:
            os.close(said)
            bound_forked_child(says)
            try:
                {nested}
                fork["nested"] = "returned"
            except RuntimeError as error:
                fork["nested"] = str(error)
        else:
            os.close(says)
    return value
def call():
    result = np.ascontiguousarray({enter})
    digest = hashlib.sha256(result.tobytes()).hexdigest()
    if fork["pid"] == 0:
        try:
            {next}
            next_call = "returned"
        except RuntimeError as error:
            next_call = str(error)
        os.write(fork["says"], json.dumps(dict(nested=fork["nested"], result=digest, next=next_call)).encode())
        {end_child}
    status, stacks = wait_bounded(fork["pid"])
    with os.fdopen(fork["said"], "rb") as answer:
        print(json.dumps([status, answer.read().decode(errors="replace") + stacks, digest]), flush=True)
{run}
os._exit(0)
"""
# Where the call runs, and how its child ends: on the main thread by the
# interpreter's exit, which finalises the objects the call carried on with;
# a child of another thread has no main thread to return to.
RUNS_ON = {
    "main thread": ("call()", "sys.exit(0)"),
    "worker thread": ("worker = threading.Thread(target=call)\nworker.start()\nworker.join()", "os._exit(0)"),
}


@pytest.mark.parametrize("thread", RUNS_ON)
@pytest.mark.parametrize("case", OWN)
def test_a_child_forked_inside_its_own_call_finishes_it_and_goes_on_with_the_object(case, thread):
    spec = OWN[case]
    run, end_child = RUNS_ON[thread]
    program = _OWN_PROGRAM.format(setup=spec["setup"], enter=spec["enter"], nested=spec["nested"],
                                  next=spec["next"], run=run, end_child=end_child)
    parent = run_child(program, timeout_s=FORKED_RUN_BOUND_S + 300)
    assert parent.returncode == 0, parent.stderr[:OUTPUT_KEPT]
    status, answer, digest = json.loads(parent.stdout)
    assert [status, answer] == [0, json.dumps(dict(nested=spec["meets"], result=digest, next="returned"))]
