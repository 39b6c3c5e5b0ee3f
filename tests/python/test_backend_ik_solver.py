"""A Python callable as the inverse-kinematics solver of the task-space
methods of NativeShaper."""

import sys
import threading

import numpy as np
import pytest

import _korrin_shaper
from backend_fixtures import Q_START, TS, falls_back, run_in_child, ur5_shaper
from check_fixtures import raises_exactly
from dynamics_fixtures import UR5_URDF


@pytest.fixture(scope="module")
def dynamics():
    return _korrin_shaper.Dynamics(str(UR5_URDF))


@pytest.fixture(scope="module")
def native():
    return ur5_shaper()


def tool_pose_path(native, samples=120, with_orientation=False):
    """A reachable tool path: a short smooth line from the pose at Q_START,
    optionally with the start orientation kept."""
    start = native.compute_forward_kinematics(Q_START)
    s = np.clip(np.arange(samples) / (0.7 * samples), 0.0, 1.0)
    blend = s**3 * (10.0 - 15.0 * s + 6.0 * s * s)
    positions = start + np.outer(blend, [0.08, -0.05, 0.06])
    if not with_orientation:
        return positions
    _, quaternion = _korrin_shaper.Dynamics(str(UR5_URDF)).get_forward_kinematics(Q_START)
    return np.hstack([positions, np.tile(quaternion, (samples, 1))])


def python_ik(dynamics, calls=None):
    """The dynamics library's own inverse kinematics with its defaults; a
    position-only target keeps the tool orientation of the seed."""
    def solve(target, seed):
        if calls is not None:
            calls.append((target.copy(), seed.copy()))
        pose = target if len(target) == 7 else np.concatenate(
            [target, dynamics.get_forward_kinematics(seed)[1]])
        return dynamics.get_inverse_kinematics(pose, seed)
    return solve


@pytest.mark.parametrize("with_orientation", [False, True])
def test_python_solver_path_equals_the_built_in_one(native, dynamics, with_orientation):
    command = tool_pose_path(native, with_orientation=with_orientation)
    # Shaped plainly, so that both the raw path and the shaped one are solved.
    built_in = native.process_task_space_trajectory(command, Q_START, residual_shaping_strategy=None)
    calls = []
    through_python = native.process_task_space_trajectory(
        command, Q_START, ik_solver=python_ik(dynamics, calls), residual_shaping_strategy=None)
    assert type(through_python) is _korrin_shaper.control.window.TaskSpaceShapedTrajectory
    np.testing.assert_allclose(through_python.joint_positions, built_in.joint_positions,
                               atol=1e-12)
    np.testing.assert_array_equal(through_python.positions, built_in.positions)
    # One solve per raw sample (the poses that carry the modes), then one per
    # shaped sample; each seeded by the solution before it.
    assert len(calls) == len(command) + len(built_in.positions)
    np.testing.assert_array_equal(calls[0][1], Q_START)
    assert all(len(target) == command.shape[1] for target, _ in calls)
    # The joint path reaches the shaped tool path.
    for row in range(0, len(built_in.positions), 17):
        position, _ = dynamics.get_forward_kinematics(built_in.joint_positions[row])
        np.testing.assert_allclose(position, built_in.positions[row], atol=1e-7)
    np.testing.assert_allclose(built_in.time[: len(command)], np.arange(len(command)) * TS)


def test_changing_target_and_seed_inside_the_callable_changes_nothing(native, dynamics):
    command = tool_pose_path(native, 60)
    solve = python_ik(dynamics)

    def meddling(target, seed):
        solution = solve(target.copy(), seed.copy())
        target[:] = 1e3
        seed[:] = -1e3
        return solution

    with falls_back():
        meddled = native.process_task_space_trajectory(command, Q_START, ik_solver=meddling)
    with falls_back():
        solved = native.process_task_space_trajectory(command, Q_START, ik_solver=solve)
    np.testing.assert_array_equal(meddled.joint_positions, solved.joint_positions)


def test_a_list_of_floats_is_accepted(native, dynamics):
    solve = python_ik(dynamics)
    with falls_back():
        result = native.process_task_space_trajectory(
            tool_pose_path(native, 40), Q_START,
            ik_solver=lambda t, s: [float(v) for v in solve(t, s)])
    assert result.joint_positions.shape[1] == 6


@pytest.mark.parametrize("answer, message", [
    (lambda seed: seed.reshape(1, 6), "ik_solver result must be one-dimensional"),
    (lambda seed: 0.5, "ik_solver result must be one-dimensional"),
    (lambda seed: seed[:5], "ik_solver returned joint vector with wrong shape"),
    (lambda seed: np.append(seed, 0.0), "ik_solver returned joint vector with wrong shape"),
    (lambda seed: np.where(np.arange(6) == 2, np.nan, seed),
     "ik_solver returned non-finite joint angles"),
    (lambda seed: np.where(np.arange(6) == 5, np.inf, seed),
     "ik_solver returned non-finite joint angles"),
    (lambda seed: np.where(np.arange(6) == 0, -np.inf, seed),
     "ik_solver returned non-finite joint angles"),
])
def test_unusable_answers(native, answer, message):
    def solver(target, seed):
        return answer(seed)
    before = sys.getrefcount(solver)
    with raises_exactly(ValueError, message):
        native.process_task_space_trajectory(tool_pose_path(native, 20), Q_START, ik_solver=solver)
    assert sys.getrefcount(solver) == before


def test_a_raising_callable_propagates_its_own_exception_and_leaks_nothing(native, dynamics):
    failure = KeyError("no solution for this pose")
    solve = python_ik(dynamics)
    calls = []

    def failing(target, seed):
        calls.append(1)
        if len(calls) == 7:
            raise failure
        return solve(target, seed)

    before_callable, before_error = sys.getrefcount(failing), sys.getrefcount(failure)
    with pytest.raises(KeyError) as raised:
        native.process_task_space_trajectory(tool_pose_path(native, 30), Q_START,
                                             ik_solver=failing)
    assert raised.value is failure
    # The traceback keeps the frames of the call, and with them the callable.
    del raised
    failure.__traceback__ = None
    assert sys.getrefcount(failing) == before_callable
    assert sys.getrefcount(failure) == before_error
    assert len(calls) == 7
    # The shaper is still usable.
    with falls_back():
        assert native.process_task_space_trajectory(tool_pose_path(native, 30), Q_START,
                                                    ik_solver=solve).joint_positions.shape[0] > 30


def test_the_reference_is_released_after_a_normal_call(native, dynamics):
    solve = python_ik(dynamics)
    before = sys.getrefcount(solve)
    with falls_back():
        native.process_task_space_trajectory(tool_pose_path(native, 30), Q_START, ik_solver=solve)
    assert sys.getrefcount(solve) == before


def test_solver_checks_and_argument_order(native):
    with raises_exactly(ValueError, "ik_solver must be callable or None"):
        native.process_task_space_trajectory(tool_pose_path(native, 10), Q_START, ik_solver=42)
    # The request is built before the solver is looked at.
    with raises_exactly(ValueError, "command must be one-dimensional or two-dimensional, got 3."):
        native.process_task_space_trajectory(np.zeros((2, 2, 3)), Q_START, ik_solver=42)
    with raises_exactly(ValueError, "initial_joint_angles must be one-dimensional"):
        native.process_task_space_trajectory(tool_pose_path(native, 10), Q_START[None, :])
    with raises_exactly(ValueError, "task command must be finite and shaped [N, 3] or [N, 7]; "
                                    "received shape [5, 4]"):
        native.process_task_space_trajectory(np.zeros((5, 4)), Q_START)
    path = tool_pose_path(native, 10)
    path[4, 1] = np.nan
    with raises_exactly(ValueError, "task command must be finite and shaped [N, 3] or [N, 7]; "
                                    "received nan at command[4, 1]"):
        native.process_task_space_trajectory(path, Q_START)


def test_joint_count_follows_the_configuration(native, dynamics):
    solve = python_ik(dynamics)
    with raises_exactly(ValueError, "ik_solver returned joint vector with wrong shape"):
        native.process_task_space_trajectory(
            tool_pose_path(native, 10), Q_START,
            ik_solver=lambda target, seed: np.append(solve(target, seed), 0.0))


def reads_while_a_solver_waits():
    """While a task-space call holds the shaper's lock, its callable needs the
    interpreter lock for every solve. A property read from another thread
    waits for the shaper's lock: it must do so with the interpreter lock
    released, or the two threads would wait for each other forever. With a
    switch interval far longer than the scenario, the reader keeps the
    interpreter lock from its signal into the read, so the callable's next
    solve only runs if the read let go of it."""
    native = ur5_shaper()
    solve = python_ik(_korrin_shaper.Dynamics(str(UR5_URDF)))
    inside, reading = threading.Event(), threading.Event()
    weights = []

    def solver(target, seed):
        if not inside.is_set():
            inside.set()
            reading.wait()
        return solve(target, seed)

    def reader():
        inside.wait()
        reading.set()
        weights.append(native.current_vibration_shaping_weight)
        weights.append(native.last_residual_switch_diagnostics)
        weights.append(native.shaping_diagnostics.shaped_samples)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=reader)
    try:
        thread.start()
        result = native.process_task_space_trajectory(tool_pose_path(native, 30), Q_START,
                                                      ik_solver=solver)
    finally:
        sys.setswitchinterval(previous)
        thread.join()
    assert result.joint_positions.shape[0] > 30
    # The read waited for the call: the default aligned tail's reason for
    # returning the raw command is there.
    assert weights[0] == native.current_vibration_shaping_weight
    assert weights[1].fallback_reasons == native.last_residual_switch_diagnostics.fallback_reasons


def test_reads_of_the_shaper_wait_without_the_interpreter_lock():
    run_in_child(__name__, "reads_while_a_solver_waits")


def solver_calling_back_into_its_shaper():
    """A callable may use the shaper that calls it, for example to check its
    answer with the shaper's own forward kinematics: the shaper's lock, held
    by the calling thread, lets that thread in again."""
    native = ur5_shaper()
    solve = python_ik(_korrin_shaper.Dynamics(str(UR5_URDF)))
    checked = []

    def checking(target, seed):
        solution = solve(target, seed)
        reached = native.compute_forward_kinematics(solution)
        checked.append(np.max(np.abs(reached - target[:3])))
        native.current_vibration_shaping_weight
        return solution

    command = tool_pose_path(native, 30)
    result = native.process_task_space_trajectory(command, Q_START, ik_solver=checking,
                                                  residual_shaping_strategy=None)
    np.testing.assert_array_equal(
        result.joint_positions,
        native.process_task_space_trajectory(command, Q_START, ik_solver=solve,
                                             residual_shaping_strategy=None).joint_positions)
    assert len(checked) == len(command) + len(result.positions) and max(checked) < 1e-6
    handle = native.create_task_space_windowed_buffer(command, Q_START, ik_solver=checking,
                                                      window_s=0.04)
    assert handle.prefill(1) == 1


def test_a_solver_may_call_back_into_its_own_shaper():
    run_in_child(__name__, "solver_calling_back_into_its_shaper")
