"""A process forked while another of its threads is inside a call: the child
has only the thread that forked. Whatever that other thread held in the
parent, a lock, a condition it waited on, the solver's shared cache, a thread
of an object's own, the child neither waits for it nor breaks: a call on an
object of its own returns, and a call on an object that the other thread was
using returns or refuses at once (RuntimeError "<Class> is in use by another
thread", as for an object busy in another thread of the same process). The
child then exits normally, finalising the objects it inherited (those that
no frame of the vanished thread still holds).

Where the parent's thread is when the process forks varies, so each case
forks several children, at a few moments of the other thread's calls; the
children of one case must all return or refuse, and exit."""

import json
import os

import pytest

from bounded_runs import RUN_DEADLINE_S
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

# Each case: the objects (setup), what another thread of the parent repeats
# (work, None when the objects run a thread of their own), the call of the
# child, and the class whose refusal the child may meet (None: the child's
# call uses objects of its own and must return).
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
    "NativeShaper": dict(setup="""
from backend_fixtures import quintic_move, ur5_shaper
native, command = ur5_shaper(), quintic_move(move_s=1.0, hold_s=0.5)
""", work="native.process_trajectory(command, residual_shaping_strategy=None)",
        child="native.process_trajectory(command, residual_shaping_strategy=None)", busy="NativeShaper"),
    # A window handle's own lock, which its fills hold with the shaper's.
    "TrajectoryWindowHandle": dict(setup="""
from backend_fixtures import quintic_move, ur5_shaper
native, command = ur5_shaper(), quintic_move(move_s=1.0, hold_s=0.5)
handle = native.create_windowed_buffer(command, window_s=0.02, residual_shaping_strategy=None)
def fill():
    global handle
    if not handle.has_next():
        handle = native.create_windowed_buffer(command, window_s=0.02, residual_shaping_strategy=None)
    handle.fill_available(max_windows=1)
    handle.pop_window()
""", work="fill()", child="handle.has_next()", busy="TrajectoryWindowHandle"),
    # A buffer whose producer thread waits for room: the child has no
    # producer.
    "AsyncWindowBuffer": dict(setup="""
import numpy as np
window = _korrin_shaper.control.window
payloads = [window.WindowPayload(np.zeros((25, 2)), start_index=25 * k, stop_index=25 * k + 25, compute_time_s=0.0)
            for k in range(40)]
buffer = window.AsyncWindowBuffer(payloads, max_buffered_windows=1)
buffer.start()
buffer.prefill(1)
""", work=None, child="buffer.pop(timeout_s=0.0)", busy="AsyncWindowBuffer"),
    # A reference that another thread waits on to grow.
    "AppendableReferenceBuffer": dict(setup="""
import numpy as np
reference = _korrin_shaper.control.window.AppendableReferenceBuffer(2)
""", work="reference.wait_until_samples(10**6, timeout_s=0.01)", child="reference.append_reference(np.zeros((3, 2)))",
        busy="AppendableReferenceBuffer"),
    # An object that serves one call at a time without a lock of its own.
    "BaseShaper": dict(setup="""
import numpy as np
base = _korrin_shaper.control.runtime.BaseShaper(0.004)
x, modes = np.linspace(0.0, 1.0, 2000), np.array([[12.0, 0.05]])
""", work="base.shape_trajectory(x, modes)", child="base.shape_trajectory(x, modes)", busy="BaseShaper"),
}

_PROGRAM = """
import json, os, sys, threading, time
import _korrin_shaper
import _korrin_joint_tracker as jt
{setup}
def repeat():
    while True:
        working.set()
        {work}
working = threading.Event()
if {has_work}:
    threading.Thread(target=repeat, daemon=True).start()
    working.wait()
outcomes = []
for attempt in range({forks}):
    time.sleep(0.002 * (attempt % 5))
    sys.stdout.flush()
    sys.stderr.flush()
    said, says = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(said)
        try:
            {child}
            os.write(says, b"returned")
        except RuntimeError as error:
            os.write(says, str(error).encode())
        sys.exit(0)
    os.close(says)
    # A child that hangs hangs this program too: run_child's time-out is the
    # only clock, and it judges a hang, not how fast a child was.
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    outcomes.append([status, os.read(said, 4096).decode()])
    os.close(said)
print(json.dumps(outcomes), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("case", CASES)
def test_a_child_forked_while_another_thread_is_inside_a_call_neither_waits_nor_breaks(case):
    spec = CASES[case]
    forks = spec.get("forks", FORKS)
    program = _PROGRAM.format(setup=spec["setup"], work=spec["work"] or "pass", has_work=spec["work"] is not None,
                              child=spec["child"], forks=forks)
    child = run_child(program, timeout_s=forks * RUN_DEADLINE_S + 300)
    assert child.returncode == 0, child.stderr[:OUTPUT_KEPT]
    allowed = [[0, "returned"]] + ([[0, f"{spec['busy']} is in use by another thread"]] if spec["busy"] else [])
    outcomes = json.loads(child.stdout)
    assert [outcome for outcome in outcomes if outcome not in allowed] == [], child.stderr[:OUTPUT_KEPT]
