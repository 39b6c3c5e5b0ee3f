"""Default calls of NativeShaper on a UR5: the aligned tail with no transition
margin and no switch limits must never step the command's velocity, which
would excite the very modes the shaper is there to calm.

Every default call (whole, windowed, task-space) is measured against the raw
command and against plain shaping (residual_shaping_strategy=None) of the same
call: its peak acceleration, the second difference of the returned positions
over Ts², and the residual vibration of each joint's modes, simulated with
scipy from the instant the command has come to rest."""

import functools

import numpy as np
import pytest
from scipy import signal

from backend_fixtures import Q_GOAL, Q_START, state, ur5_shaper, warned_as_its_outcome

TS = 0.002
MOVE_SAMPLES = 300
REST_SAMPLES = 100
HORIZON_S = 4.0
# A command whose acceleration stays below this multiple of the larger of the
# raw and plain-shaped peaks has no velocity step (a hand-over in one sample,
# a velocity step, gives 10 to 500 times those peaks).
PEAK_RATIO_LIMIT = 1.5


def seeded_move(seed):
    generator = np.random.default_rng(seed)
    start = Q_START + generator.uniform(-0.5, 0.5, 6)
    return start, start + generator.uniform(-0.8, 0.8, 6)


MOVES = {"quintic": (Q_START, Q_GOAL), **{f"random-{seed}": seeded_move(seed) for seed in range(3)}}


def rest_to_rest(start, goal):
    """Rest, a quintic blend over MOVE_SAMPLES samples, rest."""
    s = np.arange(MOVE_SAMPLES) / (MOVE_SAMPLES - 1)
    blend = s**3 * (10.0 - 15.0 * s + 6.0 * s * s)
    return np.vstack([np.repeat(start[None], REST_SAMPLES, axis=0),
                      start + np.outer(blend, goal - start),
                      np.repeat(goal[None], REST_SAMPLES, axis=0)])


def shaper(policy):
    return ur5_shaper(sample_time_s=TS, shared_impulse_policy=policy)


def drained(handle, positions_of):
    handle.fill_available()
    windows = []
    while (popped := handle.pop_window()) is not None:
        windows.append(positions_of(popped))
    return np.vstack(windows)


# Each call kind: (its command, made from the move's two poses; the returned
# joint positions of the call with the given strategy; the raw joint command).
def joint_command(policy, start, goal):
    return rest_to_rest(start, goal)


def tool_command(policy, start, goal):
    """The tool's straight path between the two poses, orientation kept."""
    native = shaper(policy)
    return rest_to_rest(native.compute_forward_kinematics(start),
                        native.compute_forward_kinematics(goal))


def process_trajectory(native, command, start, **strategy):
    return native.process_trajectory(command, **strategy).positions


def shape_trajectory(native, command, start, **strategy):
    return native.shape_trajectory(command, **strategy).positions


def windowed(native, command, start, **strategy):
    handle = native.create_windowed_buffer(command, window_s=0.05, **strategy)
    return drained(handle, lambda window: window.positions)


def task_space(native, command, start, **strategy):
    return native.process_task_space_trajectory(command, start, **strategy).joint_positions


def task_space_windowed(native, command, start, **strategy):
    handle = native.create_task_space_windowed_buffer(command, start, window_s=0.05, **strategy)
    return drained(handle, lambda window: window.trajectory.joint_positions)


def joint_raw(policy, command, start):
    return command


def task_space_raw(policy, command, start):
    """The inverse kinematics of the raw tool path: nothing shaped in."""
    return shaper(policy).process_task_space_trajectory(
        command, start, vibration_shaping_weight=0.0).joint_positions


CALLS = {
    "process_trajectory": (joint_command, process_trajectory, joint_raw),
    "shape_trajectory": (joint_command, shape_trajectory, joint_raw),
    "create_windowed_buffer": (joint_command, windowed, joint_raw),
    "process_task_space_trajectory": (tool_command, task_space, task_space_raw),
    "create_task_space_windowed_buffer": (tool_command, task_space_windowed, task_space_raw),
}


def peak_acceleration(positions):
    return np.max(np.abs(np.diff(positions, n=2, axis=0))) / TS**2


def residual_vibration(positions, modes_by_joint):
    """Per joint, the largest deflection of its modes once the command rests:
    x'' + 2 zeta wn x' + wn^2 x = -q'' for each mode [wn, zeta], from rest."""
    samples = int(round(HORIZON_S / TS))
    held = np.vstack([positions, np.repeat(positions[-1:], samples - len(positions), axis=0)])
    t = np.arange(samples) * TS
    moving = np.nonzero(np.any(np.abs(np.diff(positions, axis=0)) > 1e-9, axis=1))[0]
    at_rest = t >= t[moving[-1] + 1] - 1e-12
    residuals = []
    for joint, modes in enumerate(modes_by_joint):
        deflection = np.zeros(samples)
        for wn, zeta in modes:
            oscillator = signal.lti([-1.0, 0.0, 0.0], [1.0, 2.0 * zeta * wn, wn * wn])
            deflection += signal.lsim(oscillator, held[:, joint] - held[0, joint], t)[1]
        residuals.append(np.max(np.abs(deflection[at_rest])))
    return np.array(residuals)


@functools.cache
def references(call, policy, move):
    """The command, the raw joint command and the plain-shaped output."""
    make_command, run, raw = CALLS[call]
    start, goal = MOVES[move]
    command = make_command(policy, start, goal)
    return (command, raw(policy, command, start),
            run(shaper(policy), command, start, residual_shaping_strategy=None))


@pytest.mark.parametrize("move", MOVES)
@pytest.mark.parametrize("policy", ["combine_all_modes", "per_axis"])
@pytest.mark.parametrize("call", CALLS)
def test_a_default_call_has_no_velocity_step_and_no_more_vibration_than_raw(call, policy, move):
    command, raw, plain = references(call, policy, move)
    start, _ = MOVES[move]
    native = shaper(policy)
    # Without a margin the default aligned tail returns the raw command and
    # says so; were it to hand over or shape plainly, it would warn nothing.
    default = warned_as_its_outcome(native, lambda: CALLS[call][1](native, command, start))

    bound = max(peak_acceleration(raw), peak_acceleration(plain))
    assert peak_acceleration(default) <= PEAK_RATIO_LIMIT * bound

    # The arm rings at the modes of its final pose.
    modes = [joint_modes for _, joint_modes in shaper(policy).infer_fitted_modes(state(raw[-1]))]
    raw_residual = residual_vibration(raw, modes)
    assert np.all(residual_vibration(default, modes) <= raw_residual * (1.0 + 1e-6))
    # The command still ends where the raw one does.
    np.testing.assert_allclose(default[-1], raw[-1], atol=1e-6)
