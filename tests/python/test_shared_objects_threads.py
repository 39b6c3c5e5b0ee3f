"""An object with state and no lock of its own serves one call at a time.
Its slow calls release the interpreter lock, so another Python thread may
reach it meanwhile; that thread's call raises RuntimeError ("<Class> is in use
by another thread") instead of sharing the object's buffers, which would
free memory under the running call. Each scenario runs in a child process,
where such a fault ends only the child."""

import itertools
import threading

import numpy as np
import pytest

import _korrin_shaper
from check_fixtures import run_child
from residual_fixtures import glide_request
from shaper_fixtures import P10, P21, P32, TS

runtime = _korrin_shaper.control.runtime
trajopt = _korrin_shaper.util.trajopt
Planner = _korrin_shaper.control.shaper.ResidualSwitchPlanner

X = np.sin(np.linspace(0.0, 6.0, 3000))
COMMAND = np.column_stack([X, -X, 0.5 * X])
# Impulses of 33, 22 and 11 taps: a call with the next set reallocates them.
PARAMETER_SETS = (P32, P21, P10)


def base_shaper():
    shaper = runtime.BaseShaper(TS)
    expected = [runtime.BaseShaper(TS).shape_trajectory(X, params) for params in PARAMETER_SETS]
    turns = itertools.cycle(range(len(PARAMETER_SETS)))

    def shape():
        # reset=True: whatever ran before, a call shapes from a fresh stream,
        # through one native call or (a list) one per sample.
        k = next(turns)
        for params in (PARAMETER_SETS[k], [PARAMETER_SETS[k]]):
            result = shaper.shape_trajectory(X, params)
            assert all(np.array_equal(got, want) for got, want in zip(result, expected[k]))
        shaper.finalize()

    uses = [lambda: shaper.shape_sample(0.5, P32), lambda: shaper.shape_trajectory(X[:5], [P32]),
            shaper.finalize, shaper.reset_state, lambda: shaper.M, lambda: shaper.impulse,
            lambda: shaper.held_input, lambda: shaper.diagnostics]
    constants = [lambda: shaper.Ts, lambda: shaper.max_delay_samples, lambda: shaper.compute_zvd_shaper(P32)]
    return shape, uses, constants


def shared_axis_shaper_session():
    session = runtime.SharedAxisShaperSession(3, TS)
    sequences = [[params] * len(COMMAND) for params in PARAMETER_SETS]
    expected = [runtime.SharedAxisShaperSession(3, TS).shape_trajectory(COMMAND, sequence) for sequence in sequences]
    turns = itertools.cycle(range(len(PARAMETER_SETS)))

    def shape():
        # The stream goes on from whatever ran before; once the impulse has
        # passed over that history, every row is the fresh stream's.
        k = next(turns)
        values, velocities, accelerations, delays = session.shape_trajectory(COMMAND, sequences[k])
        delay = expected[k][3][0]
        assert np.all(delays == delay)
        for got, want in zip((values, velocities, accelerations), expected[k][:3]):
            assert np.array_equal(got[delay + 2:], want[delay + 2:])
        session.finalize()

    uses = [lambda: session.shape_trajectory(COMMAND[:3], [P32] * 3), session.finalize, session.reset_state,
            lambda: session.held_inputs, lambda: session.delay_samples_by_axis, lambda: session.diagnostics]
    return shape, uses, [lambda: session.axis_count]


def weighting_service():
    service = runtime.WeightingService(0.001, 1.0)
    start = service.snapshot()
    targets = itertools.cycle([0.0, 1.0])

    def ramp():
        # From any weight in [0, 1], a ramp moves toward its target only and
        # arrives.
        target = next(targets)
        weights = service.profile(100000, target, 0.05, 8.0, 0.25)
        steps = np.diff(weights) if target == 1.0 else -np.diff(weights)
        assert np.all(steps >= 0.0) and weights[-1] == target

    uses = [lambda: service.profile(10, 0.5, None, 8.0, 0.25), lambda: service.set_immediate(0.5),
            service.reset, lambda: service.restore(start), service.snapshot, lambda: service.current_weight]
    return ramp, uses, [lambda: service.sample_time_s]


def residual_switch_planner():
    planner, other = Planner(0.01), Planner(0.01)
    request = glide_request()
    expected = Planner(0.01).plan(request).solution.start_index

    def plan():
        assert planner.plan(request).solution.start_index == expected

    uses = [planner.reset, lambda: planner.last_diagnostics, lambda: planner.plan(request)]
    # Another planner plans the same request meanwhile: only the object is held.
    return plan, uses, [lambda: other.plan(request)]


def trajectory_qp_workspace():
    workspace = trajopt.TrajectoryQpWorkspace()

    def rest_to_rest(samples):
        request = trajopt.TrajectoryQpRequest()
        request.N, request.dt, request.q0, request.q1 = samples, 0.01, [0.0, 0.0], [1.0, 1.0]
        return request

    # Two sizes in turn: each plan rebuilds the workspace's cached solver.
    requests = itertools.cycle([rest_to_rest(300), rest_to_rest(200)])

    def plan():
        trajectory, report = trajopt.plan_trajectory_qp(next(requests), workspace)
        assert report.all_constraints_satisfied and np.allclose(trajectory.positions[-1], 1.0, atol=1e-6)

    uses = [lambda: trajopt.plan_trajectory_qp(rest_to_rest(20), workspace)]
    # A plan without a workspace, or with another, goes on meanwhile.
    return plan, uses, [lambda: trajopt.plan_trajectory_qp(rest_to_rest(20)),
                        lambda: trajopt.plan_trajectory_qp(rest_to_rest(20), trajopt.TrajectoryQpWorkspace())]


CASES = {
    "BaseShaper": base_shaper,
    "SharedAxisShaperSession": shared_axis_shaper_session,
    "WeightingService": weighting_service,
    "ResidualSwitchPlanner": residual_switch_planner,
    "TrajectoryQpWorkspace": trajectory_qp_workspace,
}


def in_use_message(class_name):
    return f"{class_name} is in use by another thread"


def refuses_while_in_use(class_name):
    """A worker thread keeps making the object's slow call, each result
    checked; this thread repeats each other use of the object until one meets
    the worker inside its call, which it can only do because the call let go
    of the interpreter lock, and that use must be refused. The worker's calls
    that run are bounded, so that an object that never refuses fails here
    instead of keeping the child waiting."""
    slow, uses, constants = CASES[class_name]()
    message = in_use_message(class_name)
    stop = threading.Event()
    ran, refused = [], []

    def keep_calling():
        while len(ran) < 500 and not stop.is_set():
            try:
                slow()
            except RuntimeError as error:  # a use of this thread held the object
                refused.append(str(error))
            else:
                ran.append(True)

    worker = threading.Thread(target=keep_calling)
    worker.start()
    try:
        for use in uses:
            while True:
                assert worker.is_alive()
                for constant in constants:
                    constant()
                try:
                    use()
                except RuntimeError as error:
                    assert str(error) == message
                    break
    finally:
        stop.set()
        worker.join()
    assert ran and set(refused) <= {message}
    slow()  # free again


def threads_share_one_object(class_name):
    """Four threads make the object's slow call over and over, each result
    checked: every call runs whole or is refused."""
    slow, _, _ = CASES[class_name]()
    ran, refused, failed = [], [], []

    def work():
        for _ in range(15):
            try:
                slow()
            except RuntimeError as error:
                refused.append(str(error))
            except AssertionError:
                failed.append(True)
            else:
                ran.append(True)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failed and len(ran) + len(refused) == 60 and ran
    assert set(refused) <= {in_use_message(class_name)}


@pytest.mark.parametrize("scenario", ["refuses_while_in_use", "threads_share_one_object"])
@pytest.mark.parametrize("class_name", CASES)
def test_one_object_in_several_threads(class_name, scenario):
    child = run_child(f"import {__name__} as t; t.{scenario}({class_name!r})")
    assert child.returncode == 0, child.stdout + child.stderr
