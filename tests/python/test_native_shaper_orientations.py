"""The orientations of NativeShaper's task-space calls on a UR5: re-timed by
the shaped path's length, every call on a pose path starts on the command's
first orientation, ends on its last one, ends each turn no later than the
command does plus the rows the output has past the command, and never turns
further in a sample than 1.25 times the command's largest turn in a sample:
plain shaping, the aligned tail and its windowed buffer alike, on paths whose
shaped length falls short of the command's (an arc, the tool along a joint
move) and on commands that turn while their tool stands still. Without the
shaper's tail a call returns the leading rows of the call with it, and a
hand-over still ends on the last orientation. Rounding noise on a held
orientation changes nothing. The raw command, where an aligned tail returns
it, keeps its own orientations."""

import types

import numpy as np
import pytest
from scipy.spatial.transform import Rotation, Slerp

import _korrin_shaper
from backend_fixtures import Q_GOAL, Q_START, ur5_shaper, warned_as_its_outcome

GOAL_TOLERANCE_RAD = 1e-9
TURN_FACTOR = 1.25


def rotation_angles(a, b):
    """Rotation angles between rows of unit quaternions, accurate near 0."""
    sign = np.where(np.sum(a * b, axis=-1) < 0.0, -1.0, 1.0)[..., None]
    return 4.0 * np.arctan2(np.linalg.norm(a - sign * b, axis=-1), np.linalg.norm(a + sign * b, axis=-1))


def blend(count):
    s = np.linspace(0.0, 1.0, count)
    return s**3 * (10.0 - 15.0 * s + 6.0 * s * s)


def pose_paths(ts):
    """Tool paths (N x 7) from the tool pose at Q_START."""
    dynamics = _korrin_shaper.Dynamics(ur5_shaper().configuration.urdf_filepath)
    position, orientation = dynamics.get_forward_kinematics(Q_START)
    start = Rotation.from_quat(orientation)
    count = lambda seconds: int(round(seconds / ts))  # noqa: E731

    def piece(position, rotation, seconds, offset=np.zeros(3), rotvec=np.zeros(3), along=None):
        s = blend(count(seconds) + 1)[1:, None]
        points = position + (s * offset if along is None else along(s))
        turns = Rotation.from_rotvec(s * rotvec) * rotation
        return np.hstack([points, turns.as_quat()])

    def joined(*pieces):
        rows = [np.concatenate([position, start.as_quat()])[None]]
        for make in pieces:
            rows.append(make(rows[-1][-1, :3], Rotation.from_quat(rows[-1][-1, 3:])))
        return np.vstack(rows)

    rest = lambda seconds: lambda p, r: piece(p, r, seconds)  # noqa: E731
    arc = lambda s: 0.08 * np.hstack([np.cos(0.5 * np.pi * s) - 1.0, np.sin(0.5 * np.pi * s), 0.0 * s])  # noqa: E731
    joint_move = Q_START + np.outer(blend(count(0.8)), 0.3 * (Q_GOAL - Q_START))
    poses = np.array([np.concatenate(dynamics.get_forward_kinematics(q)) for q in joint_move])
    return {
        "quarter arc of 8 cm turning 0.4 rad": joined(
            rest(0.1), lambda p, r: piece(p, r, 1.0, along=arc, rotvec=[0.0, 0.0, 0.4]),
            rest(0.3)),
        "turning in place at its end": joined(
            rest(0.1), lambda p, r: piece(p, r, 0.6, offset=[0.03, -0.04, 0.0], rotvec=[0.2, 0.0, 0.0]),
            lambda p, r: piece(p, r, 0.3, rotvec=[0.0, 0.0, 0.3]), rest(0.2)),
        "turning in place mid-path": joined(
            rest(0.1), lambda p, r: piece(p, r, 0.5, offset=[0.04, 0.0, 0.02], rotvec=[0.0, 0.1, 0.0]),
            lambda p, r: piece(p, r, 0.2, rotvec=[0.0, 0.0, 0.3]),
            lambda p, r: piece(p, r, 0.5, offset=[0.0, 0.04, 0.0]), rest(0.3)),
        "tool along a joint move": np.vstack([poses, np.repeat(poses[-1:], count(0.3), axis=0)]),
        STRAIGHT: joined(
            rest(0.1), lambda p, r: piece(p, r, 0.5, offset=[0.03, 0.01, -0.02], rotvec=[0.0, 0.2, 0.1]),
            rest(0.15), lambda p, r: piece(p, r, 0.4, offset=[0.045, 0.015, -0.03], rotvec=[-0.3, 0.0, 0.0]),
            rest(0.3)),
    }


STRAIGHT = "straight line turning on the way, stopping between"


def drained_orientations(handle):
    handle.fill_available()
    windows = []
    while (window := handle.pop_window()) is not None:
        windows.append(window.trajectory.orientations)
    return np.vstack(windows)


CALLS = {
    "plain shaping": lambda native, path: native.process_task_space_trajectory(
        path, Q_START, residual_shaping_strategy=None).orientations,
    "aligned tail": lambda native, path: warned_as_its_outcome(
        native, lambda: native.process_task_space_trajectory(
            path, Q_START, residual_transition_margin_s=0.1)).orientations,
    "windowed aligned tail": lambda native, path: drained_orientations(warned_as_its_outcome(
        native, lambda: native.create_task_space_windowed_buffer(
            path, Q_START, residual_transition_margin_s=0.1, window_s=0.05))),
}


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("policy", ["per_axis", "combine_all_modes"])
@pytest.mark.parametrize("rate_hz", [250.0, 1000.0])
def test_orientations_start_and_end_on_the_command_and_turn_no_faster(rate_hz, policy, call):
    ts = 1.0 / rate_hz
    native = ur5_shaper(sample_time_s=ts, shared_impulse_policy=policy)
    faults = []
    for name, path in pose_paths(ts).items():
        orientations = np.asarray(CALLS[call](native, path))
        command = path[:, 3:]
        first = rotation_angles(orientations[0], command[0])
        last = rotation_angles(orientations[-1], command[-1])
        steps = rotation_angles(orientations[:-1], orientations[1:]).max()
        largest = rotation_angles(command[:-1], command[1:]).max()
        if first > GOAL_TOLERANCE_RAD or last > GOAL_TOLERANCE_RAD or steps > (TURN_FACTOR + 1e-9) * largest:
            faults.append((name, native.last_aligned_tail_outcome, first, last, steps / largest))
    assert faults == []


RAW_CALLS = {
    "aligned tail": lambda native, path: native.process_task_space_trajectory(
        path, Q_START, residual_transition_margin_s=0.0),
    "windowed aligned tail": lambda native, path: drained_windows(native.create_task_space_windowed_buffer(
        path, Q_START, residual_transition_margin_s=0.0, window_s=0.05)),
}


TASK_SPACE_FIELDS = ("positions", "velocities", "accelerations", "orientations", "joint_positions",
                     "joint_velocities", "joint_accelerations", "time")


def drained_windows(handle):
    handle.fill_available()
    windows = []
    while (window := handle.pop_window()) is not None:
        windows.append(window.trajectory)
    return types.SimpleNamespace(**{name: np.concatenate([getattr(w, name) for w in windows])
                                    for name in TASK_SPACE_FIELDS})


@pytest.mark.parametrize("call", list(RAW_CALLS))
def test_the_raw_command_keeps_its_own_orientations_and_joints(call):
    """A zero margin leaves no sample to ramp over, so the aligned tail returns
    the raw path: the tool keeps the command's own orientation at every
    sample, its last pose held, and the joints put the tool there, also where
    the command turns the tool in place, which the path length cannot time."""
    native = ur5_shaper(sample_time_s=0.004)
    dynamics = _korrin_shaper.Dynamics(native.configuration.urdf_filepath)
    for name, path in pose_paths(0.004).items():
        result = warned_as_its_outcome(native, lambda: RAW_CALLS[call](native, path))
        assert native.last_aligned_tail_outcome == "raw_command", name
        rows = len(result.positions)
        held = np.vstack([path, np.repeat(path[-1:], rows - len(path), axis=0)])
        np.testing.assert_array_equal(result.positions, held[:, :3], err_msg=name)
        assert rotation_angles(np.asarray(result.orientations), held[:, 3:]).max() <= GOAL_TOLERANCE_RAD, name
        for k in range(0, rows, 25):
            position, orientation = dynamics.get_forward_kinematics(result.joint_positions[k])
            assert np.abs(np.asarray(position) - held[k, :3]).max() <= 1e-6, (name, k)
            assert rotation_angles(np.asarray(orientation), held[k, 3:]) <= 1e-6, (name, k)


def without_the_tail(call, **arguments):
    """A task-space call and its windowed buffer's windows, joined, with the
    same arguments."""
    if call == "whole":
        return lambda native, path: native.process_task_space_trajectory(path, Q_START, **arguments)
    return lambda native, path: drained_windows(native.create_task_space_windowed_buffer(
        path, Q_START, window_s=0.05, **arguments))


# Calls without the tail whose positions are the leading rows of the same
# call with it, one per outcome, on a path that turns in place at its end
# and then rests (0.2 s, and for the hand-over 0.3 s more, which leaves it
# the time to turn), or that is cut 0.3 s before its end, mid-turn, where
# the joints still move into the rows the call leaves out: each turn is
# timed by the tail the call leaves out.
LEADING_ROWS = {
    "plain shaping": ("per_axis", 0.0, None, dict(residual_shaping_strategy=None)),
    "plain shaping cut mid-turn": ("per_axis", -0.3, None, dict(residual_shaping_strategy=None)),
    "aligned tail with a weight profile": (
        "per_axis", 0.0, "plain_shaping", dict(vibration_shaping_weight_profile=1.0)),
    "aligned tail without a margin": ("per_axis", 0.0, "raw_command", {}),
    "aligned tail without a margin cut mid-turn": ("per_axis", -0.3, "raw_command", {}),
    "aligned tail handing over": ("axis0", 0.3, "handed_over", dict(residual_transition_margin_s=0.1)),
}


@pytest.mark.parametrize("call", ["whole", "windows"])
@pytest.mark.parametrize("case", list(LEADING_ROWS))
def test_without_the_tail_a_call_returns_the_leading_rows_of_the_call_with_it(case, call):
    """Without the shaper's final tail a call returns, every field, the
    leading rows of what it returns with the tail: its turns take the same
    delay, where they run on into the rows it leaves out too (on the turn in
    place at the end, plain shaping leaves 0.3 rad of it to those rows), and
    the joints' velocities and accelerations on its last rows are the
    differences towards the rows it leaves out."""
    policy, rest_s, outcome, arguments = LEADING_ROWS[case]
    native = ur5_shaper(sample_time_s=0.004, shared_impulse_policy=policy)
    path = pose_paths(0.004)["turning in place at its end"]
    rows = int(round(rest_s / 0.004))
    path = np.vstack([path, np.repeat(path[-1:], rows, axis=0)]) if rows >= 0 else path[:rows]
    if "vibration_shaping_weight_profile" in arguments:
        arguments = dict(arguments, vibration_shaping_weight_profile=np.ones(len(path)))
    with_tail = warned_as_its_outcome(native, lambda: native.process_task_space_trajectory(
        path, Q_START, **arguments))
    assert native.last_aligned_tail_outcome == outcome
    result = warned_as_its_outcome(native, lambda: without_the_tail(call, finalize_tail=False, **arguments)(
        native, path))
    assert native.last_aligned_tail_outcome == outcome
    rows = len(result.positions)
    assert rows < len(with_tail.positions)
    for field in TASK_SPACE_FIELDS:
        np.testing.assert_array_equal(getattr(result, field), np.asarray(getattr(with_tail, field))[:rows],
                                      err_msg=field)


def test_a_hand_over_without_the_tail_ends_on_the_last_orientation_at_rest():
    """A hand-over ends on the goal at rest, tool and joints, with the tail or
    without: where the call with the tail still turns past the rows of the
    one without, that one catches up with the turn's end by its row before
    the last, its rows before the catch-up (shorter than the command's turn
    in place) unchanged, none turning faster than the rule allows."""
    native = ur5_shaper(sample_time_s=0.004, shared_impulse_policy="axis0")
    path = pose_paths(0.004)["turning in place at its end"]
    with_tail = native.process_task_space_trajectory(path, Q_START, residual_transition_margin_s=0.1)
    result = native.process_task_space_trajectory(path, Q_START, residual_transition_margin_s=0.1,
                                                  finalize_tail=False)
    assert native.last_aligned_tail_outcome == "handed_over"
    rows = len(result.positions)
    np.testing.assert_array_equal(result.positions, np.asarray(with_tail.positions)[:rows])
    orientations, joints = np.asarray(result.orientations), np.asarray(result.joint_positions)
    goal = np.repeat(path[-1:, 3:], len(with_tail.orientations), axis=0)
    assert rotation_angles(np.asarray(with_tail.orientations)[rows - 2], goal[0]) > GOAL_TOLERANCE_RAD
    assert rotation_angles(orientations[-2:], goal[:2]).max() <= GOAL_TOLERANCE_RAD
    assert np.abs(joints[-1] - joints[-2]).max() <= GOAL_TOLERANCE_RAD
    differing = np.flatnonzero(rotation_angles(orientations, np.asarray(with_tail.orientations)[:rows]) > 0.0)
    moved = np.flatnonzero(np.any(path[1:, :3] != path[:-1, :3], axis=1))[-1] + 1
    in_place_rows = np.sum(rotation_angles(path[moved:-1, 3:], path[moved + 1:, 3:]) > 0.0)
    assert differing[0] >= rows - in_place_rows, differing
    steps = rotation_angles(orientations[:-1], orientations[1:])
    assert steps.max() <= (TURN_FACTOR + 1e-9) * rotation_angles(path[:-1, 3:], path[1:, 3:]).max()


def test_a_hand_over_without_the_tail_takes_the_delay_of_the_call_with_it():
    """A turn in place from the first sample, a move at a trapezoidal speed,
    then rest for just the shaper's delay: without the tail the hand-over
    reaches the goal on its last row and holds it one sample more, a row
    that the call with the tail has too, among the rows it returns past
    these. The turn takes that call's delay: every field is the leading rows
    of that call's."""
    native = ur5_shaper(sample_time_s=0.004, shared_impulse_policy="axis0")
    dynamics = _korrin_shaper.Dynamics(native.configuration.urdf_filepath)
    position, orientation = dynamics.get_forward_kinematics(Q_START)
    turned = Rotation.from_rotvec(blend(70)[:, None] * [-0.0036, -0.0494, 0.0313]) * Rotation.from_quat(orientation)
    s = np.linspace(0.0, 1.0, 105)
    speed = np.minimum(np.minimum(s / 0.21, 1.0), (1.0 - s) / 0.21)
    along = np.concatenate([[0.0], np.cumsum(speed[1:] + speed[:-1])])
    path = np.vstack([
        np.hstack([np.repeat(position[None], 70, axis=0), turned.as_quat()]),
        np.hstack([position + np.outer(along[1:] / along[-1], [0.0069, -0.0013, 0.0658]),
                   np.repeat(turned[-1:].as_quat(), 104, axis=0)])])
    # The shaper's delay: the rows plain shaping returns past the command.
    plain = native.process_task_space_trajectory(path, Q_START, residual_shaping_strategy=None)
    path = np.vstack([path, np.repeat(path[-1:], len(plain.positions) - len(path), axis=0)])
    with_tail = native.process_task_space_trajectory(path, Q_START, residual_transition_margin_s=0.1)
    assert native.last_aligned_tail_outcome == "handed_over"
    result = native.process_task_space_trajectory(path, Q_START, residual_transition_margin_s=0.1,
                                                  finalize_tail=False)
    assert native.last_aligned_tail_outcome == "handed_over"
    positions = np.asarray(result.positions)
    assert np.array_equal(positions[-1], positions[-2]) and not np.array_equal(positions[-2], positions[-3])
    for field in TASK_SPACE_FIELDS:
        np.testing.assert_array_equal(np.asarray(getattr(result, field)),
                                      np.asarray(getattr(with_tail, field))[:len(positions)], err_msg=field)


STEP_RATIO_LIMIT = 1.5


def step_figures(positions, ts):
    """[peak |second difference| / Ts², largest one-sample change]."""
    return np.array([np.max(np.abs(np.diff(positions, n=2, axis=0))) / ts**2,
                     np.max(np.abs(np.diff(positions, axis=0)))])


@pytest.mark.parametrize("policy, margin_s", [("axis0", 0.1), ("axis0", 0.05), ("max_delay_axis", 0.1)])
def test_a_hand_over_without_the_tail_is_judged_against_plain_shaping_without_it(policy, margin_s):
    """Without the tail, the joints of a hand-over are judged against those of
    plain shaping without the tail, whose turns the rows it leaves out time:
    on the quarter arc at 250 Hz the hand-over keeps the rule against them
    (judged against the plain joints turned without those rows, the axis0
    call at a 0.1 s margin falls back to the raw command instead)."""
    ts = 0.004
    native = ur5_shaper(sample_time_s=ts, shared_impulse_policy=policy)
    path = pose_paths(ts)["quarter arc of 8 cm turning 0.4 rad"]
    call = lambda **arguments: native.process_task_space_trajectory(  # noqa: E731
        path, Q_START, finalize_tail=False, **arguments)
    raw = native.process_task_space_trajectory(path, Q_START, vibration_shaping_weight=0.0)
    plain = call(residual_shaping_strategy=None)
    result = warned_as_its_outcome(native, lambda: call(residual_transition_margin_s=margin_s))
    assert native.last_aligned_tail_outcome == "handed_over"
    joints = np.asarray(result.joint_positions)
    ratios = step_figures(joints, ts) / np.maximum(step_figures(raw.joint_positions[: len(path)], ts),
                                                   step_figures(plain.joint_positions, ts))
    assert np.all(ratios <= STEP_RATIO_LIMIT), ratios
    assert np.abs(joints[-1] - joints[-2]).max() <= GOAL_TOLERANCE_RAD


def turn_ends(command):
    """The samples on which the command's turns end: the last of each run of
    samples that turn."""
    turning = np.append(rotation_angles(command[:-1, 3:], command[1:, 3:]) > 0.0, False)
    return np.flatnonzero(turning[:-1] & ~turning[1:]) + 1


def turned_by(orientation, command):
    """How far along the command's turns an orientation is: the angle the
    command has turned by its sample nearest to it."""
    turned = np.concatenate([[0.0], np.cumsum(rotation_angles(command[:-1, 3:], command[1:, 3:]))])
    return turned[np.argmin(rotation_angles(orientation, command[:, 3:]))], turned


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("policy", ["per_axis", "combine_all_modes"])
@pytest.mark.parametrize("rate_hz", [250.0, 1000.0])
def test_each_turn_ends_no_later_than_the_command_plus_the_delay(rate_hz, policy, call):
    """The rows past the command's last one bound the delay shaping gives the
    path: each turn of the command, on the way or in place, is done in the
    output that many rows after the command ends it, or sooner."""
    ts = 1.0 / rate_hz
    native = ur5_shaper(sample_time_s=ts, shared_impulse_policy=policy)
    late = []
    for name, path in pose_paths(ts).items():
        orientations = np.asarray(CALLS[call](native, path))
        extra = len(orientations) - len(path)
        for end in turn_ends(path):
            reached, turned = turned_by(orientations[min(end + extra, len(orientations) - 1)], path)
            if reached < turned[end]:
                late.append((name, int(end), float(turned[end] - reached)))
    assert late == []


@pytest.mark.parametrize("call", ["plain shaping", "aligned tail"])
def test_a_turn_in_place_at_the_end_follows_the_command_delayed_then_holds(call):
    """The path length cannot time a turn the tool makes standing still: the
    command's own clock does, delayed so that its last sample falls on the
    row before the last. The output turns as the command does, over as many
    rows, and then holds the orientation it reached."""
    native = ur5_shaper(sample_time_s=0.004)
    path = pose_paths(0.004)["turning in place at its end"]
    orientations = np.asarray(CALLS[call](native, path))
    delay = len(orientations) - len(path) - 1
    # The samples after the tool's last move: the turn in place, then the rest.
    moved = np.flatnonzero(np.any(path[1:, :3] != path[:-1, :3], axis=1))[-1] + 1
    in_place = np.arange(moved + 1, len(path))
    assert rotation_angles(path[in_place[0], 3:], path[-1, 3:]) > 0.2
    turned = rotation_angles(orientations[in_place + delay], path[in_place, 3:])
    assert turned.max() <= GOAL_TOLERANCE_RAD
    held = rotation_angles(orientations[in_place[-1] + delay:], path[-1, 3:])
    assert held.max() <= GOAL_TOLERANCE_RAD


NOISE_CALLS = dict(CALLS, **{
    "plain shaping without the tail": lambda native, path: native.process_task_space_trajectory(
        path, Q_START, residual_shaping_strategy=None, finalize_tail=False).orientations})


@pytest.mark.parametrize("noise", [1e-15, 1e-12])
@pytest.mark.parametrize("call", list(NOISE_CALLS))
def test_rounding_noise_on_a_held_orientation_is_held(call, noise):
    """A planner's renormalisation leaves noise of 1e-16 to 1e-15 on an
    orientation it holds; a change that small is rounding, not a turn, and
    the output is the noise-free one within 1e-9 rad (also where the last
    turn is blended in over as long as the command turned, without the
    tail)."""
    native = ur5_shaper(sample_time_s=0.004)
    random = np.random.default_rng(41)
    for name, path in pose_paths(0.004).items():
        held = np.append(False, np.all(path[1:, 3:] == path[:-1, 3:], axis=1))
        noisy = path.copy()
        noisy[held, 3:] += noise * random.standard_normal((held.sum(), 4))
        clean = np.asarray(NOISE_CALLS[call](native, path))
        shaken = np.asarray(NOISE_CALLS[call](native, noisy))
        assert clean.shape == shaken.shape, name
        assert rotation_angles(clean, shaken).max() <= GOAL_TOLERANCE_RAD, name


def test_a_straight_path_takes_the_orientation_of_the_same_path_length():
    """Where the path length times every turn, as on a straight line that
    turns while its tool moves, each row takes the command's orientation at
    the instant the command had covered the tool's path length (SLERP
    between its samples, scipy's here; the two differ by up to 1e-8 rad
    between neighbouring samples)."""
    native = ur5_shaper(sample_time_s=0.004)
    path = pose_paths(0.004)[STRAIGHT]
    result = native.process_task_space_trajectory(path, Q_START, residual_shaping_strategy=None)
    covered = lambda points: np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(points, axis=0), axis=1))])  # noqa: E731
    raw, shaped = covered(path[:, :3]), covered(np.asarray(result.positions))
    # The first sample that reached each length.
    keys = np.concatenate([[0], np.flatnonzero(np.diff(raw) > 1e-12) + 1])
    instants = np.interp(shaped, raw[keys], keys.astype(float))
    expected = Slerp(np.arange(len(path)), Rotation.from_quat(path[:, 3:]))(instants).as_quat()
    assert rotation_angles(np.asarray(result.orientations), expected).max() <= 1e-7


@pytest.mark.parametrize("call", list(RAW_CALLS))
def test_the_raw_command_returns_its_orientations_divided_by_their_norms(call):
    """Every call reads a quaternion as its direction: the raw command comes
    back with each one divided by its norm, however it was scaled."""
    native = ur5_shaper(sample_time_s=0.004)
    path = next(iter(pose_paths(0.004).values())).copy()
    scales = np.resize([2.0, 0.5, 1.0, 3e-3, 7.0], len(path))
    path[:, 3:] *= scales[:, None]
    result = warned_as_its_outcome(native, lambda: RAW_CALLS[call](native, path))
    assert native.last_aligned_tail_outcome == "raw_command"
    orientations = np.asarray(result.orientations)[:len(path)]
    np.testing.assert_allclose(orientations, path[:, 3:] / scales[:, None], rtol=0.0, atol=4e-16)
    np.testing.assert_allclose(np.linalg.norm(orientations, axis=1), 1.0, rtol=0.0, atol=4e-16)
