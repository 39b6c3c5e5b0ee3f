"""Hypothesis strategies for what an integrator sends a UR5 NativeShaper: the
commands of the families a planner or a teach pendant produces, tool paths
along straight lines, arcs, corners, turns on the spot and turns at the end,
held orientations with a planner's rounding on them, and the arguments of
the call (weights, weight profiles, time vectors, the command's own
derivatives, switch limits with bounds of the caller's); and the shapers
they run on, one per configuration, built once.

Every drawn command is a `Generated` record whose repr is its recipe (the
family and the drawn figures), so a falsifying example reads as the command
it stands for; `build_command` and `build_tool_path` rebuild it."""

import functools

import numpy as np
from hypothesis import strategies as st
from scipy.spatial.transform import Rotation, Slerp

import _korrin_shaper
from backend_fixtures import ur5_shaper
from dynamics_fixtures import UR5_URDF

shaper = _korrin_shaper.control.shaper
FIXED = shaper.ModalInferenceStrategy.FIXED
ADAPTIVE = shaper.ModalInferenceStrategy.ADAPTIVE
RATES_HZ = (250.0, 1000.0)
POLICIES = ("per_axis", "axis0", "max_delay_axis", "combine_all_modes")
SEARCH_POLICIES = tuple(shaper.ResidualSwitchSearchPolicy.__members__)
# Joint speeds stay below the UR5's 3.15 rad/s, tool speeds below what its
# joints allow near the poses drawn here.
MAX_JOINT_SPEED_RAD_S = 2.5
MAX_TOOL_SPEED_M_S = 0.5


@functools.lru_cache(maxsize=None)
def configured_shaper(sample_time_s, policy, zero_acceleration):
    return ur5_shaper(sample_time_s=sample_time_s, shared_impulse_policy=policy,
                      aligned_tail_require_zero_acceleration_region=zero_acceleration)


@functools.lru_cache(maxsize=None)
def ur5_dynamics():
    return _korrin_shaper.Dynamics(str(UR5_URDF))


class Generated:
    """A drawn command: its recipe, shown in a falsifying example, and the
    array it makes (`values`, left out of the repr)."""

    def __init__(self, kind, sample_time_s, recipe, values):
        self.kind, self.sample_time_s, self.recipe, self.values = kind, sample_time_s, recipe, values

    def __repr__(self):
        figures = ", ".join(f"{key}={_short(value)}" for key, value in self.recipe.items())
        return (f"{self.kind}[{len(self.values)} x {self.values.shape[1]} at "
                f"{1.0 / self.sample_time_s:g} Hz]({figures})")


def _short(value):
    if isinstance(value, (float, np.floating)):
        return f"{value:.6g}"
    if isinstance(value, (tuple, list)):
        return "(" + ", ".join(_short(item) for item in value) + ")"
    return repr(value)


# Unit progress profiles: u(t) from 0 to 1 over the move, sampled on a grid.

def smootherstep(s):
    s = np.clip(s, 0.0, 1.0)
    return s**3 * (10.0 - 15.0 * s + 6.0 * s * s)


def _from_speed(speed):
    path = np.concatenate([[0.0], np.cumsum(0.5 * (speed[1:] + speed[:-1]))])
    return path / path[-1]


def progress(profile, samples, shape=(0.25, 0.3)):
    """`samples` values of a move's progress from 0 to 1 (at rest at both ends
    for every profile): a quintic, a trapezoidal speed with speed-up and
    slow-down taking `shape[0]` of the move each, or a seven-phase S-curve
    whose jerk phases take `shape[0]` and constant accelerations `shape[1]`
    of each half."""
    s = np.linspace(0.0, 1.0, samples)
    if profile == "quintic" or samples < 4:
        return smootherstep(s)
    if profile == "trapezoid":
        ramp = max(shape[0], 1e-3)
        return _from_speed(np.minimum(np.minimum(s / ramp, 1.0), (1.0 - s) / ramp).clip(0.0))
    # The speed of the S-curve: half of it is a speed-up of jerk phases
    # `jerk`, a constant acceleration `accelerate` between them, then cruise.
    jerk, accelerate = 0.5 * max(shape[0], 0.02), 0.5 * shape[1]
    # The speed-up and the slow-down fill at most the whole move.
    squeeze = min(1.0, 0.5 / (2.0 * jerk + accelerate))
    jerk, accelerate = squeeze * jerk, squeeze * accelerate
    jerk_profile = np.select(
        [s < jerk, s < jerk + accelerate, s < 2 * jerk + accelerate],
        [1.0, 0.0, -1.0], 0.0)
    half = np.cumsum(np.cumsum(jerk_profile))
    speed = np.minimum(half, half[::-1])
    return _from_speed(speed.clip(0.0))


def _limited_samples(seconds, distance, peak_factor, max_speed, ts):
    """Samples of a move lasting `seconds`, lengthened so that its peak speed
    (`peak_factor` times its mean speed) stays below `max_speed`."""
    seconds = max(seconds, peak_factor * distance / max_speed)
    return max(int(round(seconds / ts)) + 1, 2)


def _cut(rows, start_fraction, end_fraction):
    """The rows between two fractions of a move: a command that starts or
    ends in motion."""
    first = int(start_fraction * (len(rows) - 1))
    last = max(int(np.ceil(end_fraction * (len(rows) - 1))), first + 1)
    return rows[first:last + 1]


def _rest(pose, seconds, ts):
    return np.repeat(np.asarray(pose)[None], int(round(seconds / ts)), axis=0)


# Joint commands.

def point_to_point(ts, start, delta, profile, move_s, shape, rest_before_s, rest_after_s,
                   start_fraction, end_fraction):
    samples = _limited_samples(move_s, np.max(np.abs(delta)), 2.2, MAX_JOINT_SPEED_RAD_S, ts)
    move = _cut(start + np.outer(progress(profile, samples, shape), delta), start_fraction,
                end_fraction)
    before = _rest(move[0], rest_before_s, ts) if start_fraction == 0.0 else move[:0]
    after = _rest(move[-1], rest_after_s, ts) if end_fraction == 1.0 else move[:0]
    return np.vstack([before, move, after])


def segments_with_stops(ts, start, deltas, moves_s, stops_s, profile, rest_after_s,
                        end_fraction):
    """Moves through waypoints, each from rest to rest with a stop after it
    (a stop of 0 s passes the waypoint at rest for one sample); the last move
    may be cut short of its waypoint."""
    rows, pose = [start[None]], start
    for index, (delta, move_s, stop_s) in enumerate(zip(deltas, moves_s, stops_s)):
        samples = _limited_samples(move_s, np.max(np.abs(delta)), 2.2, MAX_JOINT_SPEED_RAD_S, ts)
        move = pose + np.outer(progress(profile, samples), delta)
        last = index == len(deltas) - 1
        if last:
            move = _cut(move, 0.0, end_fraction)
        rows.append(move[1:])
        pose = move[-1]
        rows.append(_rest(pose, rest_after_s if last else stop_s, ts)
                    if not (last and end_fraction < 1.0) else move[:0])
    return np.vstack(rows)


def piecewise_linear(ts, start, deltas, moves_s, stops_s, rest_before_s, rest_after_s, end_fraction):
    """Straight joint-space lines between knots at constant speed, stopping
    at a knot for its stop (0: not at all): the speed steps at every knot."""
    rows, knot = [start[None]], start
    for delta, move_s, stop_s in zip(deltas, moves_s, stops_s):
        count = _limited_samples(move_s, np.max(np.abs(delta)), 1.0, MAX_JOINT_SPEED_RAD_S, ts) - 1
        rows.append(knot + np.outer(np.arange(1, count + 1) / count, delta))
        knot = knot + delta
        rows.append(_rest(knot, stop_s, ts))
    move = _cut(np.vstack(rows), 0.0, end_fraction)
    after = _rest(move[-1], rest_after_s, ts) if end_fraction == 1.0 else move[:0]
    return np.vstack([_rest(start, rest_before_s, ts), move, after])


def sine_sweep(ts, start, amplitudes, f0_hz, f1_hz, sweep_s, fade_in_s, fade_out_s,
               rest_before_s, rest_after_s):
    """Every joint swept from f0 to f1 (its own amplitude and phase), faded in
    and out over the given times (0: it starts or ends in motion)."""
    t = np.arange(int(round(sweep_s / ts)) + 1) * ts
    phase = 2.0 * np.pi * (f0_hz * t + 0.5 * (f1_hz - f0_hz) * t * t / sweep_s)
    envelope = np.ones_like(t)
    if fade_in_s > 0.0:
        envelope *= smootherstep(t / fade_in_s)
    if fade_out_s > 0.0:
        envelope *= smootherstep((t[-1] - t) / fade_out_s)
    fastest = 2.0 * np.pi * max(f0_hz, f1_hz) + 2.0 / max(min(fade_in_s or 1.0, fade_out_s or 1.0), ts)
    scale = min(1.0, MAX_JOINT_SPEED_RAD_S / (fastest * max(np.max(np.abs(amplitudes)), 1e-9)))
    offsets = np.arange(len(start)) * 0.7
    move = start + scale * envelope[:, None] * np.sin(phase[:, None] + offsets) * amplitudes
    before = _rest(move[0], rest_before_s, ts) if fade_in_s > 0.0 else move[:0]
    after = _rest(move[-1], rest_after_s, ts) if fade_out_s > 0.0 else move[:0]
    return np.vstack([before, move, after])


def few_samples(ts, start, steps):
    """A command of 2 to 10 samples: a setpoint a controller sends a few
    samples at a time."""
    return start + np.vstack([np.zeros(len(start)), np.cumsum(steps, axis=0)])


# Hypothesis shrinks a failing example towards the first family: the
# shortest commands come last, so that a fault is shown on a plain move
# where one shows it.
JOINT_FAMILIES = {function.__name__: function for function in (
    point_to_point, sine_sweep, segments_with_stops, piecewise_linear, few_samples)}


def build_command(kind, sample_time_s, recipe):
    figures = {key: np.array(value) if isinstance(value, tuple) else value
               for key, value in recipe.items()}
    return JOINT_FAMILIES[kind](sample_time_s, **figures)


@functools.lru_cache(maxsize=None)
def number(low, high, digits=6):
    """Numbers from low to high in a thousand steps, to `digits` decimals:
    the figures a planner writes, and a short falsifying example. Hypothesis
    draws a thousand steps about evenly, where floats, or integers over a
    wider range, would come as the bounds and small values more often than
    not."""
    return st.integers(0, 1000).map(lambda step: round(low + (high - low) * step / 1000, digits))


def _mostly(usual, rarely, one_in):
    """Draws from `usual` but one time in `one_in`, when `rarely` draws; a
    failing example shrinks towards `usual`."""
    return st.integers(0, one_in - 1).flatmap(lambda roll: rarely if roll == one_in - 1 else usual)


@functools.lru_cache(maxsize=None)
def _vector(size, low, high):
    return st.tuples(*[number(low, high) for _ in range(size)])


def _seconds(low, high):
    return number(low, high, 4)


@functools.lru_cache(maxsize=None)
def _fraction(in_motion_low, in_motion_high, whole):
    """A cut of the move: `whole` (none) or a fraction in the given range."""
    return st.one_of(st.just(whole), number(in_motion_low, in_motion_high, 4))


def poses(margin_rad, clear_of_singularities=False):
    """UR5 joint angles that stay within the joint limits (the elbow within
    ±pi, the others ±2 pi) after moves of up to `margin_rad`, the elbow bent
    by at least 0.3 rad; `clear_of_singularities` keeps the elbow and the
    second wrist joint 0.3 rad away from the stretched arm and the aligned
    wrist (0 and ±pi) all along such moves, where the inverse kinematics
    cannot follow."""
    def bend(low, high):
        return number(low, high, 4).flatmap(lambda angle: st.sampled_from([angle, -angle]))
    clear = margin_rad + 0.3 if clear_of_singularities else 0.3
    elbow = bend(clear, np.pi - margin_rad - 0.05)
    others = number(-2.0 * np.pi + margin_rad + 0.05, 2.0 * np.pi - margin_rad - 0.05, 4)
    wrist = bend(clear, np.pi - clear) if clear_of_singularities else others
    return st.tuples(others, others, elbow, others, wrist, others)


@st.composite
def joint_commands(draw, sample_time_s, max_delta_rad=1.0, clear_of_singularities=False):
    """(samples, 6) UR5 joint commands from poses drawn by `poses`."""
    kind = draw(st.sampled_from(list(JOINT_FAMILIES)))
    start = draw(poses(max_delta_rad, clear_of_singularities))
    delta = _vector(6, -max_delta_rad, max_delta_rad)
    recipe = dict(start=start)
    if kind == "point_to_point":
        recipe.update(delta=draw(delta), profile=draw(st.sampled_from(["quintic", "trapezoid", "s_curve"])),
                      move_s=draw(_seconds(0.02, 1.2)),
                      shape=draw(st.tuples(number(0.02, 0.5, 4), number(0.0, 0.4, 4))),
                      rest_before_s=draw(_seconds(0.0, 0.3)), rest_after_s=draw(_seconds(0.0, 0.4)),
                      start_fraction=draw(_fraction(0.05, 0.7, 0.0)),
                      end_fraction=draw(_fraction(0.3, 0.98, 1.0)))
    elif kind == "segments_with_stops":
        count = draw(st.integers(2, 3))
        deltas = [draw(delta) for _ in range(count)]
        moves_s = [draw(_seconds(0.05, 0.5)) for _ in range(count)]
        if draw(st.booleans()):
            # A short last move: the planner's final correction.
            deltas[-1] = tuple(0.05 * np.array(deltas[-1]))
            moves_s[-1] = draw(_seconds(0.008, 0.08))
        recipe.update(deltas=tuple(deltas), moves_s=tuple(moves_s),
                      stops_s=tuple(draw(_seconds(0.0, 0.25)) for _ in range(count)),
                      profile=draw(st.sampled_from(["quintic", "trapezoid"])),
                      rest_after_s=draw(_seconds(0.0, 0.4)),
                      end_fraction=draw(_fraction(0.3, 0.98, 1.0)))
    elif kind == "piecewise_linear":
        count = draw(st.integers(1, 6))
        recipe.update(deltas=tuple(draw(_vector(6, -0.4, 0.4)) for _ in range(count)),
                      moves_s=tuple(draw(_seconds(0.02, 0.4)) for _ in range(count)),
                      stops_s=tuple(draw(st.one_of(st.just(0.0), _seconds(0.02, 0.2))) for _ in range(count)),
                      rest_before_s=draw(_seconds(0.0, 0.2)), rest_after_s=draw(_seconds(0.0, 0.4)),
                      end_fraction=draw(_fraction(0.3, 0.98, 1.0)))
    elif kind == "sine_sweep":
        recipe.update(amplitudes=draw(_vector(6, -0.3, 0.3)), f0_hz=draw(number(0.2, 3.0, 4)),
                      f1_hz=draw(number(0.2, 5.0, 4)), sweep_s=draw(_seconds(0.3, 1.8)),
                      fade_in_s=draw(st.one_of(st.just(0.0), _seconds(0.05, 0.6))),
                      fade_out_s=draw(st.one_of(st.just(0.0), _seconds(0.05, 0.6))),
                      rest_before_s=draw(_seconds(0.0, 0.2)), rest_after_s=draw(_seconds(0.0, 0.4)))
    else:
        step = MAX_JOINT_SPEED_RAD_S * sample_time_s
        rows = draw(st.integers(1, 9))
        recipe.update(steps=tuple(draw(_vector(6, -step, step)) for _ in range(rows)))
    return Generated(kind, sample_time_s, recipe, build_command(kind, sample_time_s, recipe))


# Tool paths, (samples, 3) positions or (samples, 7) poses [x, y, z, qx, qy,
# qz, qw], starting at the tool's pose at the first joint row, the seed.

def _oriented(positions, rotations, with_orientation):
    if not with_orientation:
        return positions
    quaternions = rotations.as_quat()
    # One sign along the path, as a planner writes them.
    flips = np.cumprod(np.where(np.sum(quaternions[1:] * quaternions[:-1], axis=1) < 0.0, -1.0, 1.0))
    quaternions[1:] *= flips[:, None]
    return np.hstack([positions, quaternions])


def _turning(start_rotation, rotation_vector, unit_progress):
    """Rotations from the start orientation towards it turned by
    `rotation_vector`, along the unit progress."""
    ends = Rotation.concatenate([start_rotation, Rotation.from_rotvec(rotation_vector) * start_rotation])
    return Slerp([0.0, 1.0], ends)(np.clip(unit_progress, 0.0, 1.0))


def joint_move_path(ts, seed, command, with_orientation):
    """The tool along a joint command: curved in space."""
    positions, quaternions = ur5_dynamics().get_forward_kinematics_batch(np.asarray(command))
    return _oriented(positions, Rotation.from_quat(quaternions), with_orientation)


def line_path(ts, seed, offsets_m, turn_rad, profile, move_s, rest_before_s, rest_after_s,
              start_fraction, end_fraction, with_orientation):
    """Straight lines through the offsets (one: a line; more: corners, passed
    in one motion), the orientation turning along the progress."""
    position, quaternion = ur5_dynamics().get_forward_kinematics(np.asarray(seed))
    corners = position + np.vstack([np.zeros(3), np.cumsum(offsets_m, axis=0)])
    lengths = np.linalg.norm(np.diff(corners, axis=0), axis=1)
    total = max(np.sum(lengths), 1e-9)
    samples = _limited_samples(move_s, total, 2.2, MAX_TOOL_SPEED_M_S, ts)
    u = _cut(progress(profile, samples), start_fraction, end_fraction)
    along = np.concatenate([[0.0], np.cumsum(lengths)]) / total
    positions = np.column_stack([np.interp(u, along, corners[:, axis]) for axis in range(3)])
    rotations = _turning(Rotation.from_quat(quaternion), np.asarray(turn_rad), u)
    path = _oriented(positions, rotations, with_orientation)
    before = _rest(path[0], rest_before_s, ts) if start_fraction == 0.0 else path[:0]
    after = _rest(path[-1], rest_after_s, ts) if end_fraction == 1.0 else path[:0]
    return np.vstack([before, path, after])


def arc_path(ts, seed, radius_m, sweep_rad, normal, turn_rad, profile, move_s, rest_after_s,
             end_fraction, with_orientation):
    """A circular arc that starts at the tool, in the plane of `normal`."""
    position, quaternion = ur5_dynamics().get_forward_kinematics(np.asarray(seed))
    normal = np.asarray(normal) / np.linalg.norm(normal)
    radial = np.cross(normal, [1.0, 0.0, 0.0] if abs(normal[0]) < 0.9 else [0.0, 1.0, 0.0])
    radial /= np.linalg.norm(radial)
    tangent = np.cross(normal, radial)
    samples = _limited_samples(move_s, radius_m * abs(sweep_rad), 2.2, MAX_TOOL_SPEED_M_S, ts)
    u = _cut(progress(profile, samples), 0.0, end_fraction)
    angle = sweep_rad * u
    centre = position - radius_m * radial
    positions = centre + radius_m * (np.outer(np.cos(angle), radial) + np.outer(np.sin(angle), tangent))
    rotations = _turning(Rotation.from_quat(quaternion), np.asarray(turn_rad), u)
    path = _oriented(positions, rotations, with_orientation)
    after = _rest(path[-1], rest_after_s, ts) if end_fraction == 1.0 else path[:0]
    return np.vstack([_rest(path[0], 0.1, ts), path, after])


def turn_on_the_spot_path(ts, seed, offsets_m, turn_rad, moves_s, turn_s, rest_after_s,
                          with_orientation):
    """A line, a stop where the tool turns without moving, another line."""
    position, quaternion = ur5_dynamics().get_forward_kinematics(np.asarray(seed))
    rotation = Rotation.from_quat(quaternion)
    positions, rotations = [position[None]], [rotation]
    for what, amount, seconds in [("move", offsets_m[0], moves_s[0]), ("turn", turn_rad, turn_s),
                                  ("move", offsets_m[1], moves_s[1])]:
        amount = np.asarray(amount)
        speed_limit = MAX_TOOL_SPEED_M_S if what == "move" else 2.0
        u = progress("quintic", _limited_samples(seconds, np.linalg.norm(amount), 1.875,
                                                 speed_limit, ts))[1:]
        if what == "move":
            positions.append(position + np.outer(u, amount))
            rotations.append(Rotation.concatenate([rotation] * len(u)))
            position = positions[-1][-1]
        else:
            positions.append(np.repeat(position[None], len(u), axis=0))
            rotations.append(_turning(rotation, amount, u))
            rotation = rotations[-1][-1]
    path = _oriented(np.vstack(positions), Rotation.concatenate(rotations), with_orientation)
    return np.vstack([_rest(path[0], 0.1, ts), path, _rest(path[-1], rest_after_s, ts)])


def turn_at_the_end_path(ts, seed, offset_m, turn_rad, move_s, pause_s, turn_s, rest_after_s,
                         with_orientation):
    """A pick-and-place's approach: a line, a pause, a turn of the tool in
    place, then rest."""
    position, quaternion = ur5_dynamics().get_forward_kinematics(np.asarray(seed))
    rotation = Rotation.from_quat(quaternion)
    move = progress("quintic", _limited_samples(move_s, np.linalg.norm(offset_m), 1.875, MAX_TOOL_SPEED_M_S, ts))
    turn = progress("quintic", _limited_samples(turn_s, np.linalg.norm(turn_rad), 1.875, 2.0, ts))[1:]
    end = position + np.asarray(offset_m)
    positions = np.vstack([position + np.outer(move, offset_m), np.repeat(end[None], len(turn), axis=0)])
    rotations = Rotation.concatenate([Rotation.concatenate([rotation] * len(move)),
                                      _turning(rotation, np.asarray(turn_rad), turn)])
    path = _oriented(positions, rotations, with_orientation)
    turn_first = len(move)
    path = np.vstack([path[:turn_first], _rest(path[turn_first - 1], pause_s, ts), path[turn_first:]])
    return np.vstack([_rest(path[0], 0.1, ts), path, _rest(path[-1], rest_after_s, ts)])


TOOL_FAMILIES = {function.__name__: function for function in (
    line_path, joint_move_path, arc_path, turn_on_the_spot_path, turn_at_the_end_path)}


def build_tool_path(kind, sample_time_s, recipe):
    figures = {key: np.array(value) if isinstance(value, tuple) and key != "command" else value
               for key, value in recipe.items()}
    if kind == "joint_move_path":
        figures["command"] = build_command(*recipe["command"])
    return TOOL_FAMILIES[kind](sample_time_s, **figures)


def held_orientation_rows(path):
    """The rows of a pose path that hold the orientation of the row before
    them. Rounding on these changes the held orientation by less than a turn
    would; on the row a turn ends on, it would change the turn itself."""
    quaternions = path[:, 3:]
    return np.append(False, np.all(quaternions[1:] == quaternions[:-1], axis=1))


def _turned(quaternions, angles_rad, random):
    """Each quaternion turned by its angle about an axis of its own, with the
    sign it had."""
    axes = random.standard_normal((len(quaternions), 3))
    axes /= np.linalg.norm(axes, axis=1)[:, None]
    turned = (Rotation.from_rotvec(axes * np.asarray(angles_rad)[:, None]) * Rotation.from_quat(quaternions)).as_quat()
    return np.where(np.sum(turned * quaternions, axis=1)[:, None] < 0.0, -turned, turned)


class ToolPath:
    """A drawn tool path, the joint angles the tool starts from, the rounding
    a planner's re-normalisation leaves on the held orientations (`noise`
    per quaternion component), one held sample turned by `turned_rad` about
    an axis of its own, and every held sample turned by 1e-10 rad up to
    `every_held_rad` about an axis of its own, as a planner that re-computes
    each sample leaves them (the samples, axes and angles drawn, like the
    rounding, from `noise_seed`): `values` carries them, `clean.values` does
    not."""

    def __init__(self, clean, seed, noise=0.0, noise_seed=0, turned_rad=0.0, every_held_rad=0.0):
        self.clean, self.seed, self.noise, self.noise_seed = clean, seed, noise, noise_seed
        self.turned_rad, self.every_held_rad = turned_rad, every_held_rad
        self.values = clean.values.copy()
        held = held_orientation_rows(self.values)
        random = np.random.default_rng(noise_seed)
        if noise:
            self.values[held, 3:] += noise * random.standard_normal((int(np.sum(held)), 4))
        if every_held_rad and np.any(held):
            angles = random.uniform(1e-10, every_held_rad, int(np.sum(held)))
            self.values[held, 3:] = _turned(self.values[held, 3:], angles, random)
        if turned_rad and np.any(held):
            row = random.choice(np.flatnonzero(held))
            axis = random.standard_normal(3)
            turned = (Rotation.from_rotvec(turned_rad * axis / np.linalg.norm(axis))
                      * Rotation.from_quat(self.values[row, 3:])).as_quat()
            self.values[row, 3:] = turned if turned @ self.values[row, 3:] >= 0.0 else -turned

    def __repr__(self):
        return (repr(self.clean) + (f" with rounding {self.noise:g}" if self.noise else "")
                + (f" with a held sample turned by {self.turned_rad:g} rad" if self.turned_rad else "")
                + (f" with every held sample turned by up to {self.every_held_rad:g} rad"
                   if self.every_held_rad else "")
                + (f" (seed {self.noise_seed})" if self.noise or self.turned_rad or self.every_held_rad else ""))


# Rounding of a unit quaternion's components: a few ulps, turning a held
# orientation by some 1e-15 rad, far below the 1e-9 rad of a turn.
ROUNDING = st.sampled_from([2.2e-16, 1e-15])
ROUNDING_NOISE = _mostly(st.just(0.0), ROUNDING, 2)
# A held sample turned by less than the 1e-9 rad a turn takes.
SUB_THRESHOLD_TURNS = st.one_of(st.just(0.0), st.floats(5e-10, 9.9e-10))
# Every held sample turned by up to this: no two neighbouring rows of a hold
# equal, each within the threshold of the row the hold begins on.
EVERY_HELD_SAMPLE = st.just(0.99e-9)
# Turns of the tool: up to 0.6 rad about each axis, or (SMALL_TURNS) up to
# 0.02 rad as well, whose last steps at 1 kHz fall below the 1e-9 rad of a
# turn, the rounding threshold.
TURNS = _vector(3, -0.6, 0.6)
SMALL_TURNS = st.one_of(TURNS, _vector(3, -0.02, 0.02))


@st.composite
def tool_paths(draw, sample_time_s, orientation=st.booleans(), noise=ROUNDING_NOISE, turned=st.just(0.0),
               every_held=st.just(0.0), turns=TURNS):
    """Tool paths with orientations or without, as `orientation` draws, with
    rounding on their held orientations as `noise` draws, one held sample
    turned as `turned` draws, every held sample turned up to what
    `every_held` draws, and turns of the tool as `turns` draws."""
    kind = draw(st.sampled_from(list(TOOL_FAMILIES)))
    with_orientation = draw(orientation)
    recipe = dict(with_orientation=with_orientation)
    if kind == "joint_move_path":
        moved = draw(joint_commands(sample_time_s, max_delta_rad=0.5, clear_of_singularities=True))
        seed = moved.values[0]
        recipe.update(seed=tuple(seed), command=(moved.kind, sample_time_s, moved.recipe))
    else:
        # Lines and arcs of a few decimetres, from poses well clear of the
        # singularities.
        seed = np.array(draw(poses(0.6, clear_of_singularities=True)))
        recipe.update(seed=tuple(seed))
        turn = turns
        if kind == "line_path":
            corners = draw(st.integers(1, 3))
            recipe.update(offsets_m=tuple(draw(_vector(3, -0.12, 0.12)) for _ in range(corners)),
                          turn_rad=draw(turn), profile=draw(st.sampled_from(["quintic", "trapezoid", "s_curve"])),
                          move_s=draw(_seconds(0.05, 1.2)), rest_before_s=draw(_seconds(0.0, 0.2)),
                          rest_after_s=draw(_seconds(0.0, 0.4)),
                          start_fraction=draw(_fraction(0.05, 0.7, 0.0)),
                          end_fraction=draw(_fraction(0.3, 0.98, 1.0)))
        elif kind == "arc_path":
            recipe.update(radius_m=draw(number(0.02, 0.12)), sweep_rad=draw(number(-3.0, 3.0)),
                          normal=draw(_vector(3, -1.0, 1.0).filter(lambda v: np.linalg.norm(v) > 0.1)),
                          turn_rad=draw(turn), profile=draw(st.sampled_from(["quintic", "trapezoid", "s_curve"])),
                          move_s=draw(_seconds(0.1, 1.2)), rest_after_s=draw(_seconds(0.0, 0.4)),
                          end_fraction=draw(_fraction(0.3, 0.98, 1.0)))
        elif kind == "turn_on_the_spot_path":
            recipe.update(offsets_m=(draw(_vector(3, -0.1, 0.1)), draw(_vector(3, -0.1, 0.1))),
                          turn_rad=draw(turn), moves_s=(draw(_seconds(0.1, 0.6)), draw(_seconds(0.1, 0.6))),
                          turn_s=draw(_seconds(0.05, 0.5)), rest_after_s=draw(_seconds(0.0, 0.4)))
        else:
            # Rest of up to 1.2 s: longer than the shaper's delay, so that
            # the shaped tool arrives well before the command ends.
            recipe.update(offset_m=draw(_vector(3, -0.1, 0.1)), turn_rad=draw(turn),
                          move_s=draw(_seconds(0.1, 0.8)), pause_s=draw(st.one_of(st.just(0.0), _seconds(0.0, 0.2))),
                          turn_s=draw(_seconds(0.05, 0.5)), rest_after_s=draw(_seconds(0.0, 1.2)))
    clean = Generated(kind, sample_time_s, recipe, build_tool_path(kind, sample_time_s, recipe))
    noise = draw(noise) if with_orientation else 0.0
    turned_rad = draw(turned) if with_orientation else 0.0
    every_held_rad = draw(every_held) if with_orientation else 0.0
    return ToolPath(clean, np.asarray(seed), noise,
                    draw(st.integers(0, 2**16)) if noise or turned_rad or every_held_rad else 0,
                    turned_rad, every_held_rad)


# The arguments of a call.

def margins(sample_time_s):
    """Transition margins of 0 to 0.5 s: any, or a few whole samples (none
    among them)."""
    return st.one_of(number(0.0, 0.5), st.integers(0, 12).map(lambda count: count * sample_time_s))


# Most calls run the shaper's final tail; without it a hand-over can reach
# the goal only when the command rests at its end.
FINALIZE_TAIL = st.sampled_from([True, True, True, False])


def _bounds(low, high):
    """Per-joint bounds: one figure for every joint, or one per joint."""
    return st.one_of(number(low, high).map(lambda bound: (bound,) * 6), _vector(6, low, high))


def switch_limits(required=False):
    """None (unless `required`), or the keyword arguments of
    ResidualSwitchLimits: the defaults, another search, bounds of the
    caller's on the velocity, acceleration and jerk (from below the
    commands' speeds to far above them) and a position box around the
    command (`position_margin_rad` beyond its span on either side; a
    negative one cuts into it)."""
    limits = st.one_of(st.just({}), st.fixed_dictionaries({}, optional=dict(
        search_policy=st.sampled_from(SEARCH_POLICIES), max_qp_attempts=st.integers(1, 12),
        max_extra_duration_fraction=number(0.05, 1.0), max_search_s=number(0.02, 0.6),
        max_velocity_rad_s=_bounds(0.05, 4.0), max_acceleration_rad_s2=_bounds(0.5, 80.0),
        max_jerk_rad_s3=_bounds(5.0, 5000.0), position_margin_rad=number(-0.05, 0.5))))
    return limits if required else st.one_of(st.none(), limits)


def position_box(command, margin_rad):
    """Per joint, the command's span widened by `margin_rad` on either side;
    a negative margin narrows it, to its middle at most."""
    lower, upper = np.min(command, axis=0), np.max(command, axis=0)
    middle = 0.5 * (lower + upper)
    return np.minimum(lower - margin_rad, middle), np.maximum(upper + margin_rad, middle)


def residual_switch_limits(arguments, command):
    if arguments is None:
        return None
    arguments = dict(arguments)
    if "search_policy" in arguments:
        arguments["search_policy"] = shaper.ResidualSwitchSearchPolicy.__members__[arguments["search_policy"]]
    if "position_margin_rad" in arguments:
        arguments["position_bounds_rad"] = position_box(command, arguments.pop("position_margin_rad"))
    return shaper.ResidualSwitchLimits(**arguments)


# A shaping weight: full, mostly; one below it (one call in five), whose
# hand-over runs on until the raw command has arrived as well; or none (one
# in twenty), which keeps the aligned tail out.
SHAPING_WEIGHTS = _mostly(st.just(1.0), _mostly(number(0.05, 0.95, 4), st.just(0.0), 4), 5)


@st.composite
def weight_profiles(draw):
    """None, mostly, or (one call in twelve) a weight profile's recipe: from
    one weight to another along a smootherstep between two fractions of the
    command."""
    if draw(_mostly(st.just(True), st.just(False), 12)):
        return None
    return (draw(number(0.0, 1.0, 4)), draw(number(0.0, 1.0, 4)), draw(number(0.0, 0.6, 4)),
            draw(number(0.4, 1.0, 4)))


def weight_profile(recipe, samples):
    if recipe is None:
        return None
    first, last, begin, end = recipe
    s = np.linspace(0.0, 1.0, samples)
    return first + (last - first) * smootherstep((s - begin) / max(end - begin, 1e-3))


# The first instant of a time vector: none given, a shifted clock, or an
# epoch time.
TIME_ORIGINS = st.sampled_from([None, None, None, 0.0, -2.5, 12.3456, 1.7e9])


def time_vector(origin_s, samples, sample_time_s):
    return None if origin_s is None else origin_s + np.arange(samples) * sample_time_s


# The command's own derivatives, passed as command_dot (and command_ddot):
# central differences, which a planner's analytic derivatives resemble more
# than the forward differences the call takes without them.
DERIVATIVES = st.sampled_from([None, None, "velocity", "velocity_and_acceleration"])


def command_derivatives(which, command, sample_time_s):
    """command_dot and command_ddot for `which`."""
    if which is None or len(command) < 2:
        return None, None
    velocity = np.gradient(command, sample_time_s, axis=0)
    if which == "velocity":
        return velocity, None
    return velocity, np.gradient(velocity, sample_time_s, axis=0)
