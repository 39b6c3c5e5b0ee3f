"""The aligned tail of NativeShaper on a UR5: what every call returns, and
what it says about it.

A call that asks for an aligned tail returns one of three outcomes, which
last_aligned_tail_outcome names: a hand-over ("handed_over") that ends on the
command's last sample at rest and keeps the hand-over rule, the raw command
held at its end ("raw_command") with one AlignedTailFallbackWarning, or plain
shaping ("plain_shaping") when the command has nothing to align.

The rule is measured by two figures of the returned positions: the peak
|second difference| over Ts² and the largest one-sample change, each divided
by the larger of the raw command's and the plain-shaped command's
(residual_shaping_strategy=None). The checks catch a hand-over that ends
short of the goal and still moving (9 µrad off at 13 mrad/s), a switch
planned without bounds and outside the command's envelope (107 and 1,650
times the peak second difference), and a task-space hand-over judged on the
tool path alone (50 times on the joints)."""

import os
import pathlib
import re
import warnings

import numpy as np
import pytest

import _korrin_shaper
import property_fixtures
from backend_fixtures import (Q_GOAL, Q_START, envelope_s_curve, falls_back, quintic_move, ur5_shaper,
                              warned_as_its_outcome)

Warning_ = _korrin_shaper.AlignedTailFallbackWarning
shaper = _korrin_shaper.control.shaper
STEP_RATIO_LIMIT = 1.5
# A hand-over ends on the command's last sample and at rest within this.
GOAL_TOLERANCE_RAD = 1e-9
POLICIES = ["per_axis", "axis0", "max_delay_axis", "combine_all_modes"]
MARGINS_S = [0.0, "one sample", 0.02, 0.05, 0.1, 0.2]
# The sanitizer run (the interpreter preloads the address sanitizer) takes the
# tables at 250 Hz only; the main build runs both rates.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
RATES_HZ = [250.0] if SANITIZED else [250.0, 1000.0]


def smooth(s):
    s = np.clip(s, 0.0, 1.0)
    return s**3 * (10.0 - 15.0 * s + 6.0 * s * s)


def margin_in_s(margin, ts):
    return ts if margin == "one sample" else margin


def moves(ts, start=Q_START, goal=Q_GOAL):
    """Commands of every kind the tail must handle, sampled every ts: at rest
    at their end with rest after it, at rest on their last sample, ending in
    motion, and starting in motion."""
    count = lambda seconds: int(round(seconds / ts))  # noqa: E731
    rest = lambda pose, seconds: np.repeat(pose[None], count(seconds), axis=0)  # noqa: E731

    def quintic(a, b, seconds):
        return a + np.outer(smooth(np.arange(count(seconds)) / (count(seconds) - 1)), b - a)

    def along(path):
        return start + np.outer(path / path[-1], goal - start)

    def from_speed(speed):
        return np.concatenate([[0.0], np.cumsum(0.5 * (speed[1:] + speed[:-1]))])

    t = np.arange(count(0.8) + 1) * ts
    # A trapezoidal speed: constant acceleration 0.2 s, cruise 0.4 s, the same
    # deceleration.
    trapezoid = from_speed(np.minimum(np.minimum(t / 0.2, 1.0), np.maximum(0.8 - t, 0.0) / 0.2))
    t = np.arange(count(0.9) + 1) * ts
    cruise = from_speed(np.where(t < 0.2, smooth(t / 0.2), 1.0 - smooth((t - 0.6) / 0.3)))
    # The stop lies off the straight line between the two poses.
    stop = start + 0.5 * (goal - start) + 0.3 * np.roll(goal - start, 1)
    whole = quintic(start, goal, 1.0)
    move = np.vstack([rest(start, 0.2), quintic(start, goal, 0.8)])
    return {
        "rest-to-rest quintic": np.vstack([move, rest(goal, 0.3)]),
        "quintic at rest on its last sample": move,
        "quintic cut at 80 % of its move": move[: count(0.2) + int(0.8 * count(0.8))],
        "trapezoid": np.vstack([rest(start, 0.1), along(trapezoid), rest(goal, 0.3)]),
        "starting in motion": np.vstack([whole[len(whole) * 2 // 5:], rest(goal, 0.3)]),
        "two segments with a stop": np.vstack([rest(start, 0.1), quintic(start, stop, 0.5),
                                               rest(stop, 0.2), quintic(stop, goal, 0.5),
                                               rest(goal, 0.3)]),
        "40 ms move": np.vstack([rest(start, 0.1), quintic(start, start + 0.05 * (goal - start),
                                                           0.04), rest(start + 0.05 * (goal - start),
                                                                       0.3)]),
        "cruise with a smooth deceleration": np.vstack([rest(start, 0.1), along(cruise),
                                                        rest(goal, 0.3)]),
    }


def planner_segment(ts, peak_rad_s=2.6, end_rad_s=0.2):
    """A planner's segment: joint 0 (the others in proportion) speeds up along
    a quintic blend to 2.6 rad/s and is cut where it has slowed to 0.2 rad/s."""
    direction = (Q_GOAL - Q_START) / abs(Q_GOAL[0] - Q_START[0])
    duration_s = 2.8
    distance = peak_rad_s * duration_s / 1.875
    s = np.arange(int(round(duration_s / ts)) + 1) * ts / duration_s
    speed = 30.0 * s**2 * (1.0 - s) ** 2 * distance / duration_s
    cut = np.nonzero((s > 0.5) & (speed <= end_rad_s))[0][0]
    return Q_START + np.outer(smooth(s[: cut + 1]) * distance, direction)


def s_curve(seed, ts=0.004):
    """Seven phases of constant jerk (+j, 0, -j, 0, -j, 0, +j) of random
    lengths, then rest; random joint distances."""
    generator = np.random.default_rng(seed)
    jerk_s, accelerate_s, cruise_s, rest_s = (generator.uniform(0.02, 0.15), generator.uniform(0.0, 0.2),
                                              generator.uniform(0.0, 0.4), generator.uniform(0.0, 0.4))
    phases = [(jerk_s, 1.0), (accelerate_s, 0.0), (jerk_s, -1.0), (cruise_s, 0.0), (jerk_s, -1.0),
              (accelerate_s, 0.0), (jerk_s, 1.0), (rest_s, 0.0)]
    jerk = np.concatenate([np.full(int(round(seconds / ts)), sign) for seconds, sign in phases])
    path = np.concatenate([[0.0], np.cumsum(np.cumsum(np.cumsum(jerk)))])
    return Q_START + np.outer(path / path[-1], generator.uniform(-1.5, 1.5, 6))


def step_figures(positions, ts):
    """[peak |second difference| / Ts², largest one-sample change]."""
    return np.array([np.max(np.abs(np.diff(positions, n=2, axis=0))) / ts**2,
                     np.max(np.abs(np.diff(positions, axis=0)))])


def step_ratios(positions, raw, plain, ts):
    return step_figures(positions, ts) / np.maximum(step_figures(raw, ts), step_figures(plain, ts))


def drained(handle, of=lambda window: window.positions):
    handle.fill_available()
    windows = []
    while (popped := handle.pop_window()) is not None:
        windows.append(popped)
    return np.vstack([of(window) for window in windows]), np.concatenate(
        [window.time if hasattr(window, "time") else window.trajectory.time for window in windows])


def held(command, rows):
    """The raw command held at its end over `rows` rows."""
    return np.vstack([command, np.repeat(command[-1:], rows - len(command), axis=0)])


def outcome_faults(native, result, command, plain, ts):
    """What is wrong with a joint-space call's result for the outcome it
    reports (empty: nothing); `plain` is the same call's plain shaping."""
    outcome = native.last_aligned_tail_outcome
    diagnostics = native.last_residual_switch_diagnostics
    positions = result.positions
    if outcome == "handed_over":
        faults = []
        off_goal = np.max(np.abs(positions[-1] - command[-1]))
        moving = np.max(np.abs(positions[-1] - positions[-2]))
        if off_goal > GOAL_TOLERANCE_RAD or moving > GOAL_TOLERANCE_RAD:
            faults.append(f"ends {off_goal:.2g} rad off the goal, moving {moving:.2g} rad per sample")
        ratios = step_ratios(positions, command, plain.positions, ts)
        if np.any(ratios > STEP_RATIO_LIMIT):
            faults.append(f"steps {ratios.round(2).tolist()}")
        # Forward differences of the returned positions.
        if not (np.array_equal(result.velocities, native.finite_difference_first(positions)) and
                np.array_equal(result.accelerations,
                               native.finite_difference_second(result.velocities))):
            faults.append("derivatives are not the positions' forward differences")
        return faults
    if outcome == "raw_command":
        faults = [] if diagnostics is not None and diagnostics.fallback_reasons else ["no reason"]
        if len(positions) < len(command) or not np.array_equal(positions, held(command, len(positions))):
            faults.append("not the raw command held at its end")
        return faults
    if outcome == "plain_shaping":
        same = all(np.array_equal(getattr(result, name), getattr(plain, name))
                   for name in ("positions", "velocities", "accelerations", "time"))
        return ([] if same else ["not plain shaping"]) + (
            [] if diagnostics is None else ["diagnostics of another call"])
    return [f"outcome {outcome!r}"]


@pytest.mark.parametrize("zero_acceleration", [False, True])
@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("rate_hz", RATES_HZ)
def test_every_aligned_tail_ends_on_the_goal_at_rest_or_returns_the_raw_command(
        rate_hz, policy, zero_acceleration):
    """Every command at every margin, and shape_trajectory (which takes none):
    a hand-over on the goal, at rest and free of a step; or the raw command
    and the warning; or, with nothing to align, plain shaping. The windowed
    twin of each call returns the same rows and says the same."""
    ts = 1.0 / rate_hz
    configuration = dict(sample_time_s=ts, shared_impulse_policy=policy,
                         aligned_tail_require_zero_acceleration_region=zero_acceleration)
    native, twin = ur5_shaper(**configuration), ur5_shaper(**configuration)
    commands = moves(ts)
    if rate_hz == 1000.0 and policy == "axis0" and not zero_acceleration:
        # Ended 1.1 µrad off its goal, still moving at 4.8 mrad/s, at 0.183 s.
        commands["a planner's segment ending at 0.2 rad/s"] = planner_segment(ts)
    faults, outcomes = [], set()
    for move, command in commands.items():
        plain = native.process_trajectory(command, residual_shaping_strategy=None)
        calls = {"shape_trajectory": (lambda: native.shape_trajectory(command), None)}
        margins = MARGINS_S + ([0.183] if move.startswith("a planner's") else [])
        for margin in margins:
            margin_s = margin_in_s(margin, ts)
            calls[f"margin {margin}"] = (
                lambda margin_s=margin_s: native.process_trajectory(
                    command, residual_transition_margin_s=margin_s), margin_s)
        for call, (run, margin_s) in calls.items():
            result = warned_as_its_outcome(native, run)
            outcome = native.last_aligned_tail_outcome
            outcomes.add(outcome)
            faults += [(move, call, outcome, fault)
                       for fault in outcome_faults(native, result, command, plain, ts)]
            if margin_s is None:
                continue
            handle = twin.create_windowed_buffer(command, window_s=0.05,
                                                 residual_transition_margin_s=margin_s)
            windows, time = warned_as_its_outcome(twin, lambda: drained(handle))
            if (twin.last_aligned_tail_outcome != outcome or
                    not np.array_equal(windows, result.positions) or
                    not np.allclose(time, result.time, rtol=0.0, atol=1e-12)):
                faults.append((move, call, outcome, "windows differ"))
    assert faults == []
    assert outcomes >= {"handed_over", "raw_command"}


# Planned switches without velocity, acceleration or jerk bounds, on the
# commands that a switch planned outside the command's envelope steps: the
# tests' trapezoid (per_axis, one sample) to 107 and 4.7 times, a random
# S-curve (combine_all_modes, 0.018 s, a residual bound of 2.6e-5) to 1,650
# and 39 times, a 56 mrad jump in 4 ms.
def quoted_s_curve():
    return s_curve(35)


def as_given(command):
    """The command without the rows that hold its last one."""
    rows = len(command)
    while rows >= 2 and np.array_equal(command[rows - 1], command[rows - 2]):
        rows -= 1
    return command[:rows]


def derivative_peaks(positions, ts):
    """Per joint, the peak |velocity|, |acceleration| and |jerk| in the
    differences of util.timing.JointTrajectory."""
    trajectory = _korrin_shaper.util.timing.JointTrajectory(positions, time=np.arange(len(positions)) * ts)
    return np.array([np.max(np.abs(getattr(trajectory, name)), axis=0)
                     for name in ("velocities", "accelerations", "jerks")])


def envelope_excess(result, diagnostics, command, plain, ts):
    """The switch rows' per-joint peaks over the envelope a switch without
    bounds is planned in: 1.5 times the larger peak of the raw command (as
    given) and the plain-shaped command; at most 1 inside it."""
    selected = diagnostics.selected_candidate
    rows = result.positions[selected.switch_start_index:
                            selected.switch_start_index + selected.duration_samples]
    envelope = STEP_RATIO_LIMIT * np.maximum(derivative_peaks(as_given(command), ts),
                                             derivative_peaks(plain.positions, ts))
    return np.max(derivative_peaks(rows, ts) / np.maximum(envelope, 1e-9))


SWITCH_MARGINS = ["one sample", 0.05, 0.1, 0.2]
# What each of the tests' moves returns at each margin of SWITCH_MARGINS with
# ResidualSwitchLimits(): "H" a planned switch, "R" the raw command. At 0.2 s
# the quintics' transition starts in their rest before the move, where the
# shaped command does not lag; the move starting in motion has its target on
# its second sample, too soon for a switch; the 40 ms move starts its
# transition before the shaped command lags.
SWITCH_OUTCOMES = {
    "rest-to-rest quintic": "HHHR",
    "quintic at rest on its last sample": "HHHR",
    "quintic cut at 80 % of its move": "HHHR",
    "trapezoid": "HHHH",
    "starting in motion": "RRRR",
    "two segments with a stop": "HHHH",
    "40 ms move": "RRRR",
    "cruise with a smooth deceleration": "HHHH",
}
# Under per_axis the second segment's transition starts in the stop, where
# the shaped command does not lag either.
PER_AXIS_SWITCH_OUTCOMES = dict(SWITCH_OUTCOMES, **{"two segments with a stop": "RRRR"})


@pytest.mark.parametrize("policy", POLICIES)
def test_planned_switches_without_bounds_stay_inside_the_commands_envelope(policy):
    """Each switch's own rows keep, per joint, the peak velocity,
    acceleration and jerk within 1.5 times the larger of the raw and the
    plain-shaped command's, and the output keeps the hand-over rule."""
    ts = 0.004
    native, twin = ur5_shaper(shared_impulse_policy=policy), ur5_shaper(shared_impulse_policy=policy)
    limits = shaper.ResidualSwitchLimits()
    expected = PER_AXIS_SWITCH_OUTCOMES if policy == "per_axis" else SWITCH_OUTCOMES
    commands = moves(ts)
    cases = [(move, commands[move], margin_in_s(margin, ts), limits, letter)
             for move, letters in expected.items() for margin, letter in zip(SWITCH_MARGINS, letters)]
    if policy == "combine_all_modes":
        cases.append(("an S-curve", quoted_s_curve(), 0.018, shaper.ResidualSwitchLimits(
            modal_config=shaper.ResidualSwitchModalConfig(max_terminal_residual_rad=2.6e-5)), "H"))
    faults = []
    for move, command, margin_s, case_limits, letter in cases:
        plain = native.process_trajectory(command, residual_shaping_strategy=None)
        arguments = dict(residual_transition_margin_s=margin_s, residual_switch_limits=case_limits)
        result = warned_as_its_outcome(native, lambda: native.process_trajectory(command, **arguments))
        outcome = native.last_aligned_tail_outcome
        diagnostics = native.last_residual_switch_diagnostics
        if outcome != {"H": "handed_over", "R": "raw_command"}[letter]:
            faults.append((move, margin_s, outcome, diagnostics.fallback_reasons[-1:]))
            continue
        if outcome == "handed_over":
            if diagnostics.selected_candidate is None:
                faults.append((move, margin_s, "handed over without a switch"))
                continue
            excess = envelope_excess(result, diagnostics, command, plain, ts)
            if not excess <= 1.0 + 1e-6:
                faults.append((move, margin_s, f"the switch reaches {excess:.3g} times its envelope"))
        faults += [(move, margin_s, fault)
                   for fault in outcome_faults(native, result, command, plain, ts)
                   if fault != "diagnostics of another call"]
        handle = twin.create_windowed_buffer(command, window_s=0.05, **arguments)
        windows, _ = warned_as_its_outcome(twin, lambda: drained(handle))
        # The windows plan against an emission deadline the whole call has not.
        if twin.last_aligned_tail_outcome == outcome == "handed_over":
            np.testing.assert_array_equal(windows, result.positions, err_msg=move)
    assert faults == []
    # The record still reads the bounds back as absent.
    assert limits.max_velocity_rad_s is None and limits.max_acceleration_rad_s2 is None
    assert limits.max_jerk_rad_s3 is None


def triangular_speed_move(ts=0.004):
    """A trapezoidal speed that spends 45 % of its 0.8 s accelerating and as
    much decelerating: a near-triangle whose acceleration steps twice."""
    t = np.arange(int(round(0.8 / ts)) + 1) * ts / 0.8
    speed = np.minimum(np.minimum(t / 0.45, 1.0), np.maximum(1.0 - t, 0.0) / 0.45)
    path = np.concatenate([[0.0], np.cumsum(0.5 * (speed[1:] + speed[:-1]))])
    rest = lambda pose, seconds: np.repeat(pose[None], int(round(seconds / ts)), axis=0)  # noqa: E731
    return np.vstack([rest(Q_START, 0.1), Q_START + np.outer(path / path[-1], Q_GOAL - Q_START),
                      rest(Q_GOAL, 0.3)])


def test_a_switch_inside_the_envelope_that_steps_the_output_returns_the_raw_command():
    """The planner keeps each derivative of the switch within the envelope,
    but where the switch meets the raw rows and the shaped branch the
    output's second difference reaches 1.53 times the commands': without a
    velocity or acceleration bound of the caller's, the raw command."""
    ts = 0.004
    command = triangular_speed_move(ts)
    native = ur5_shaper(shared_impulse_policy="axis0")
    plain = native.process_trajectory(command, residual_shaping_strategy=None)
    with falls_back(match="the planned switch would raise the peak second difference"):
        result = native.process_trajectory(command, residual_transition_margin_s=0.05,
                                           residual_switch_limits=shaper.ResidualSwitchLimits())
    assert native.last_aligned_tail_outcome == "raw_command"
    assert outcome_faults(native, result, command, plain, ts) == []
    diagnostics = native.last_residual_switch_diagnostics
    assert diagnostics.selected_candidate is None
    reason = diagnostics.fallback_reasons[-1]
    assert float(re.search(r"second difference of the positions to ([0-9.]+) times", reason).group(1)) > 1.5
    # The refused switch was a candidate within every bound of the envelope.
    within = [candidate for candidate in diagnostics.candidates
              if min(min(candidate.velocity_limit_margin_rad_s), min(candidate.acceleration_limit_margin_rad_s2),
                     min(candidate.jerk_limit_margin_rad_s3)) >= -1e-9]
    assert within


def test_bounds_the_caller_gives_are_kept_as_given():
    """The guide's bounds (1.5 rad/s, 20 rad/s²) let this switch bend the
    command twice as hard as the command does; they are the caller's, so the
    switch stays."""
    ts = 0.004
    command = moves(ts)["trapezoid"]
    native = ur5_shaper(shared_impulse_policy="per_axis")
    plain = native.process_trajectory(command, residual_shaping_strategy=None)
    limits = shaper.ResidualSwitchLimits(max_velocity_rad_s=[1.5] * 6,
                                         max_acceleration_rad_s2=[20.0] * 6)
    result = native.process_trajectory(command, residual_transition_margin_s=ts,
                                       residual_switch_limits=limits)
    assert native.last_aligned_tail_outcome == "handed_over"
    selected = native.last_residual_switch_diagnostics.selected_candidate
    assert 0.0 <= min(selected.velocity_limit_margin_rad_s) and max(selected.velocity_limit_margin_rad_s) <= 1.5
    assert step_ratios(result.positions, command, plain.positions, ts)[0] > STEP_RATIO_LIMIT


def swing(ts, frequency_hz, cycles):
    """Every joint swings to and fro about its start, fading out to rest there
    over `cycles` periods, after 0.1 s at rest."""
    t = np.arange(int(round(cycles / frequency_hz / ts)) + 1) * ts
    wave = np.sin(2.0 * np.pi * frequency_hz * t) * smooth(2.0 * (1.0 - t / t[-1]))
    return np.vstack([np.repeat(Q_START[None], int(round(0.1 / ts)), axis=0),
                      Q_START + np.outer(wave, [0.05, 0.02, -0.08, 0.06, 0.04, 0.08])])


# The shaped swing is smaller than the raw one, so its path is shorter and the
# lag measured along it outlasts the shaper's delay: the shifted shaped
# branch arrives before the raw command does. A hand-over cut where the
# branch arrives stopped short while the raw command still weighed in,
# "handed_over" and silent: 40 mrad (joints), 4.4 mrad, 15 mm (tool).
@pytest.mark.parametrize("rate_hz, policy, frequency_hz, cycles, margin_s", [
    (250.0, "max_delay_axis", 1.5, 2, 0.3),
    (1000.0, "axis0", 2.0, 3, 0.4),
])
def test_a_hand_over_lasts_until_every_joint_has_arrived(rate_hz, policy, frequency_hz, cycles, margin_s):
    ts = 1.0 / rate_hz
    command = swing(ts, frequency_hz, cycles)
    native = ur5_shaper(sample_time_s=ts, shared_impulse_policy=policy)
    plain = native.process_trajectory(command, residual_shaping_strategy=None)
    result = warned_as_its_outcome(native, lambda: native.process_trajectory(
        command, residual_transition_margin_s=margin_s))
    assert native.last_aligned_tail_outcome == "handed_over"
    assert outcome_faults(native, result, command, plain, ts) == []
    handle = native.create_windowed_buffer(command, window_s=0.05, residual_transition_margin_s=margin_s)
    windows, _ = warned_as_its_outcome(native, lambda: drained(handle))
    assert native.last_aligned_tail_outcome == "handed_over"
    np.testing.assert_array_equal(windows, result.positions)


def test_a_task_space_hand_over_lasts_until_the_tool_has_arrived():
    ts = 0.004
    native = ur5_shaper(shared_impulse_policy="max_delay_axis")
    dynamics = _korrin_shaper.Dynamics(native.configuration.urdf_filepath)
    poses = np.array([np.concatenate(dynamics.get_forward_kinematics(q)) for q in swing(ts, 1.5, 2)])
    result = warned_as_its_outcome(native, lambda: native.process_task_space_trajectory(
        poses, Q_START, residual_transition_margin_s=0.3))
    assert native.last_aligned_tail_outcome == "handed_over"
    np.testing.assert_allclose(result.positions[-1], poses[-1, :3], rtol=0.0, atol=GOAL_TOLERANCE_RAD)
    np.testing.assert_array_equal(result.positions[-1], result.positions[-2])
    np.testing.assert_array_equal(result.joint_positions[-1], result.joint_positions[-2])


def tool_paths(native, ts):
    """The tool along three joint moves over part of the way: its position
    alone, and its pose (position and orientation)."""
    dynamics = _korrin_shaper.Dynamics(native.configuration.urdf_filepath)
    joint_moves = moves(ts, Q_START, Q_START + 0.3 * (Q_GOAL - Q_START))
    paths = {}
    for move in ["rest-to-rest quintic", "trapezoid", "quintic cut at 80 % of its move"]:
        poses = np.array([np.concatenate(dynamics.get_forward_kinematics(q)) for q in joint_moves[move]])
        paths[f"{move}, position"] = poses[:, :3]
        paths[f"{move}, pose"] = poses
    return paths


@pytest.mark.parametrize("zero_acceleration", [False, True])
@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("rate_hz", RATES_HZ)
def test_task_space_hand_overs_keep_the_rule_on_the_joints(rate_hz, policy, zero_acceleration):
    """The tool path is handed over, the robot executes the joints: a
    hand-over keeps the rule on both, against the raw path's and the plain
    call's joints (a pose path at 1 kHz, per_axis, zero-acceleration, with a
    ramp judged on the tool path alone reaches 51 times on the joints over
    one sample, 7.3 times over 0.14 s)."""
    ts = 1.0 / rate_hz
    native = ur5_shaper(sample_time_s=ts, shared_impulse_policy=policy,
                        aligned_tail_require_zero_acceleration_region=zero_acceleration)
    faults = []
    for path, command in tool_paths(native, ts).items():
        call = lambda **arguments: native.process_task_space_trajectory(command, Q_START, **arguments)  # noqa: E731
        raw = call(vibration_shaping_weight=0.0)
        plain = call(residual_shaping_strategy=None)
        for margin in [0.0, "one sample", 0.0165, 0.05, 0.1, 0.2]:
            margin_s = margin_in_s(margin, ts)
            result = warned_as_its_outcome(native, lambda: call(residual_transition_margin_s=margin_s))
            outcome = native.last_aligned_tail_outcome
            if outcome == "handed_over":
                tool, joints = result.positions, result.joint_positions
                if (np.max(np.abs(tool[-1] - command[-1, :3])) > GOAL_TOLERANCE_RAD or
                        np.max(np.abs(tool[-1] - tool[-2])) > GOAL_TOLERANCE_RAD or
                        np.max(np.abs(joints[-1] - joints[-2])) > GOAL_TOLERANCE_RAD):
                    faults.append((path, margin, "not at rest on the goal"))
                for name, ratios in [
                        ("tool", step_ratios(tool, command[:, :3], plain.positions, ts)),
                        ("joints", step_ratios(joints, raw.joint_positions[: len(command)],
                                               plain.joint_positions, ts))]:
                    if np.any(ratios > STEP_RATIO_LIMIT):
                        faults.append((path, margin, name, ratios.round(2).tolist()))
            elif outcome == "raw_command":
                np.testing.assert_array_equal(result.positions, held(command[:, :3], len(result.positions)))
            elif outcome == "plain_shaping":
                np.testing.assert_array_equal(result.joint_positions, plain.joint_positions)
            else:
                faults.append((path, margin, outcome))
        # The windowed twin of the last call.
        handle = warned_as_its_outcome(native, lambda: native.create_task_space_windowed_buffer(
            command, Q_START, window_s=0.05, residual_transition_margin_s=margin_s))
        windows, _ = drained(handle, lambda window: window.trajectory.joint_positions)
        np.testing.assert_array_equal(windows, result.joint_positions)
    assert faults == []


def cruise_command(ts=0.004):
    return moves(ts)["cruise with a smooth deceleration"]


def only_fallback_warnings(record):
    return [entry for entry in record if issubclass(entry.category, Warning_)]


def task_space_path(native):
    """A rest-to-rest tool path over part of the joint move."""
    tool = native.compute_forward_kinematics
    return moves(0.004, tool(Q_START), tool(Q_START + 0.3 * (Q_GOAL - Q_START)))[
        "rest-to-rest quintic"]


def accelerating(ts=0.004):
    """The tests' quintic cut before its deceleration: nothing to align."""
    return moves(ts)["rest-to-rest quintic"][: int(round(0.55 / ts))]


def test_the_outcome_and_the_diagnostics_describe_the_latest_call():
    """Each whole, windowed or task-space call replaces what the one before
    it left: a fallback's reason does not outlive it."""
    native = ur5_shaper(shared_impulse_policy="combine_all_modes")
    assert native.last_aligned_tail_outcome is None
    with falls_back(match="transition margin"):
        native.process_trajectory(cruise_command())
    assert native.last_aligned_tail_outcome == "raw_command"
    assert native.last_residual_switch_diagnostics.fallback_reasons
    # Nothing to align, no margin needed: plain shaping, said so, nothing else.
    plain = native.process_trajectory(accelerating())
    assert native.last_aligned_tail_outcome == "plain_shaping"
    assert native.last_residual_switch_diagnostics is None
    np.testing.assert_array_equal(
        plain.positions, native.process_trajectory(accelerating(), residual_shaping_strategy=None).positions)
    # No aligned tail asked for: no outcome.
    assert native.last_aligned_tail_outcome is None
    native.process_trajectory(cruise_command(), residual_transition_margin_s=0.1)
    assert native.last_aligned_tail_outcome == "handed_over"
    assert native.last_residual_switch_diagnostics is None
    # A windowed buffer decides at its first fill; plain shaping at its creation.
    handle = native.create_windowed_buffer(cruise_command(), window_s=0.05)
    assert native.last_aligned_tail_outcome is None
    with falls_back(match="transition margin"):
        handle.fill_available()
    assert native.last_aligned_tail_outcome == "raw_command"
    native.create_windowed_buffer(accelerating(), window_s=0.05)
    assert native.last_aligned_tail_outcome == "plain_shaping"
    assert native.last_residual_switch_diagnostics is None
    # A task-space call, and a sample, which is no aligned-tail call.
    native.process_task_space_trajectory(task_space_path(native), Q_START,
                                         residual_transition_margin_s=0.1)
    assert native.last_aligned_tail_outcome == "handed_over"
    native.process_sample(Q_START)
    assert native.last_aligned_tail_outcome == "handed_over"


def test_a_command_starting_in_motion_with_nothing_calm_to_start_on_is_shaped_plainly():
    """per_axis, zero-acceleration required, 0.1 s: no sample before the
    final deceleration is calm, so there is no target. The call returns plain
    shaping, says so in its outcome (not silently under an aligned tail's
    name) and carries plain shaping's derivatives, not the aligned tail's
    rule."""
    native = ur5_shaper(shared_impulse_policy="per_axis",
                        aligned_tail_require_zero_acceleration_region=True)
    command = moves(0.004)["starting in motion"]
    result = native.process_trajectory(command, residual_transition_margin_s=0.1)
    assert native.last_aligned_tail_outcome == "plain_shaping"
    assert native.last_residual_switch_diagnostics is None
    plain = native.process_trajectory(command, residual_shaping_strategy=None)
    np.testing.assert_array_equal(result.accelerations, plain.accelerations)
    # The shapers' rule: half the second difference.
    np.testing.assert_allclose(result.accelerations[2:],
                               np.diff(result.positions, 2, axis=0) / (2 * 0.004**2), atol=1e-9)


def braking_from_its_second_sample():
    """Eight samples at 1 kHz: three steps of a joint move at full speed from
    the first sample, half a step, then at rest; a start whose shaped first
    row is the raw one to the bit (an impulse's amplitudes times a position
    can round away from it)."""
    start = np.array([0.7023581687978631, -0.8002375685493572, -1.1955073344665097, 0.4310632318093863,
                      0.06342834316157253, -0.39024981346221477])
    step = np.array([-0.0008392088219189, -0.0011480146200724, 0.0028749546926190, 0.0012106367937855,
                     -0.0025512603619490, -0.0025814711054730])
    return start + np.outer([0.0, 1.0, 2.0, 3.0, 3.5, 3.5, 3.5, 3.5], step)


@pytest.mark.parametrize("margin_s", [0.001, 0.05, 0.182])
@pytest.mark.parametrize("call", ["whole", "windows"])
def test_a_ramp_whose_rows_are_plain_shapings_is_plain_shaping(call, margin_s):
    """Every margin starts the ramp on the first sample, where the shaped
    command does not lag, so it blends into the shaped command unshifted and
    keeps only the raw first row, which the shaped command shares: its rows
    are plain shaping's, bit for bit, and so are its outcome and its
    derivatives, whole or in windows (cut as an aligned tail's are)."""
    native = ur5_shaper(sample_time_s=0.001, shared_impulse_policy="max_delay_axis")
    command = braking_from_its_second_sample()
    plain = native.process_trajectory(command, residual_shaping_strategy=None)
    if call == "whole":
        result = native.process_trajectory(command, residual_transition_margin_s=margin_s)
        rows = {name: getattr(result, name) for name in ("positions", "velocities", "accelerations", "time")}
    else:
        handle = native.create_windowed_buffer(command, residual_transition_margin_s=margin_s, window_s=0.002)
        handle.fill_available()
        windows = []
        while (window := handle.pop_window()) is not None:
            windows.append(window)
        # Cut as an aligned tail's windows are: none of them marked as the tail.
        assert not any(window.is_tail for window in windows)
        rows = {name: np.vstack([getattr(window, name) for window in windows])
                for name in ("positions", "velocities", "accelerations")}
    assert native.last_aligned_tail_outcome == "plain_shaping"
    assert native.last_residual_switch_diagnostics is None
    for name, values in rows.items():
        np.testing.assert_array_equal(values, getattr(plain, name), err_msg=name)


@pytest.mark.parametrize("follow", ["held", "moving on"])
def test_a_ramp_shaped_plainly_leaves_the_stream_as_plain_shaping_does(follow):
    """What comes next blends from what plain shaping left, the shaper's tail
    included: a next command under a weight profile, whose derivatives take
    in the weight's change against the rows before it, gives plain
    shaping's rows after the ramp as after plain shaping itself."""
    command = braking_from_its_second_sample()
    step = command[3] - command[2]
    following = command[-1] + np.outer(np.arange(12) if follow == "moving on" else np.zeros(12), step)
    results = []
    for first in (dict(residual_transition_margin_s=0.05), dict(residual_shaping_strategy=None)):
        native = ur5_shaper(sample_time_s=0.001, shared_impulse_policy="max_delay_axis")
        native.process_trajectory(command, **first)
        assert native.last_aligned_tail_outcome == ("plain_shaping" if first.get("residual_transition_margin_s")
                                                    else None)
        results.append(native.process_trajectory(following,
                                                 vibration_shaping_weight_profile=np.linspace(0.5, 1.0, 12)))
    for name in ("positions", "velocities", "accelerations", "time"):
        np.testing.assert_array_equal(getattr(results[0], name), getattr(results[1], name), err_msg=name)


def test_each_outcome_has_its_derivative_rule():
    """A hand-over's derivatives are forward differences of its positions;
    the raw command keeps its own (command_dot and command_ddot as given);
    plain shaping has the shapers' (checked above)."""
    ts = 0.004
    native = ur5_shaper(shared_impulse_policy="combine_all_modes")
    command = cruise_command()
    handed_over = native.process_trajectory(command, residual_transition_margin_s=0.1)
    assert native.last_aligned_tail_outcome == "handed_over"
    np.testing.assert_allclose(handed_over.velocities[:-1], np.diff(handed_over.positions, axis=0) / ts,
                               rtol=1e-12, atol=1e-12)
    command_dot = np.gradient(command, ts, axis=0)
    command_ddot = np.gradient(command_dot, ts, axis=0)
    with falls_back(match="transition margin"):
        raw = native.process_trajectory(command, command_dot=command_dot, command_ddot=command_ddot)
    n = len(command)
    np.testing.assert_array_equal(raw.velocities[:n], command_dot)
    np.testing.assert_array_equal(raw.accelerations[:n], command_ddot)
    assert not raw.velocities[n:].any() and not raw.accelerations[n:].any()


@pytest.mark.parametrize("finalize_tail", [False, True])
def test_without_the_final_tail_a_hand_over_needs_the_branch_to_arrive(finalize_tail):
    """A command that ends in motion: without the shaper's final tail the
    shaped branch stops short of the goal, and a hand-over onto it would
    leave the robot there."""
    ts = 0.004
    command = moves(ts)["quintic cut at 80 % of its move"]
    native = ur5_shaper(shared_impulse_policy="combine_all_modes")
    arguments = dict(residual_transition_margin_s=0.1, finalize_tail=finalize_tail)
    if finalize_tail:
        result = native.process_trajectory(command, **arguments)
        assert native.last_aligned_tail_outcome == "handed_over"
        np.testing.assert_allclose(result.positions[-1], command[-1], rtol=0.0, atol=GOAL_TOLERANCE_RAD)
        return
    with falls_back(match=re.escape("pass finalize_tail=True")):
        result = native.process_trajectory(command, **arguments)
    np.testing.assert_array_equal(result.positions, command)
    assert native.last_residual_switch_diagnostics.fallback_reasons[0].startswith(
        "the shaped branch ends ")


GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python-api.md"


def guide_reasons():
    """The fallback reasons the guide's backend section lists, in its
    notation: <...> a number or a phrase, [...] a part left out where it does
    not apply."""
    lines = GUIDE.read_text(encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines)
                 if line.startswith("| Reason (the last entry of `fallback_reasons`) |"))
    reasons = []
    for line in lines[start + 2:]:
        if not line.startswith("| `"):
            break
        reasons.append(line[3:line.index("` |")])
    return reasons


def listed_reason(reason):
    """The one entry of the guide's list that `reason` is."""
    def pattern(listed):
        parts = re.split(r"(<[^>]*>|\[|\])", listed)
        return "".join(".+?" if part.startswith("<") else "(?:" if part == "[" else ")?" if part == "]"
                       else re.escape(part) for part in parts)
    matches = [listed for listed in guide_reasons() if re.fullmatch(pattern(listed), reason)]
    assert len(matches) == 1, (reason, matches)
    return matches[0]


def short_move_from_its_first_sample(ts=0.004):
    """A 0.08 s quintic that starts on its first sample, then 0.2 s at rest."""
    samples = int(round(0.08 / ts))
    move = Q_START + np.outer(smooth(np.arange(samples) / (samples - 1)), Q_GOAL - Q_START)
    return np.vstack([move, np.repeat(Q_GOAL[None], 50, axis=0)])


def wrist_move(native):
    """A 0.3 s move into a wrist pose (q5 = 0.2 rad) as a tool path, and its
    first joints: the built-in inverse kinematics solves the path but not
    its plain-shaped twin."""
    a = np.array([-1.443, -1.281, -1.172, 0.876, 0.754, -1.485])
    b = np.array([-1.873, -0.671, -1.407, 1.152, 0.2, -1.688])
    joints = np.vstack([np.repeat(a[None], 10, axis=0), a + np.outer(smooth(np.arange(76) / 75), b - a),
                        np.repeat(b[None], 10, axis=0)])
    return np.array([native.compute_forward_kinematics(q) for q in joints]), a


def solved_without_refusal(native):
    """An ik_solver that returns the built-in solver's answer, converged or
    not."""
    dynamics = _korrin_shaper.Dynamics(native.configuration.urdf_filepath)

    def solve(target, seed):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return dynamics.get_inverse_kinematics(
                np.concatenate([target, dynamics.get_forward_kinematics(seed)[1]]), seed)
    return solve


LIMITS = shaper.ResidualSwitchLimits
# Each reason an aligned tail gives, from one call that gives it (the policy
# of its shaper, the call), the entry of the guide's list it is, what the
# warning must advise and must not, and the call that takes the advice and
# so hands over (None: no advice to take but plain shaping, or nothing
# certain).
REASON_CASES = [
    pytest.param("combine_all_modes", lambda native: native.process_trajectory(cruise_command()),
                 "the transition margin leaves no sample to ramp over",
                 "residual_transition_margin_s that spans the hand-over, such as 0.1 s", None,
                 lambda native: native.process_trajectory(cruise_command(), residual_transition_margin_s=0.1),
                 id="no margin"),
    pytest.param("combine_all_modes", lambda native: native.shape_trajectory(cruise_command()),
                 "the transition margin leaves no sample to ramp over",
                 "call process_trajectory with a residual_transition_margin_s", None, None,
                 id="shape_trajectory"),
    pytest.param("combine_all_modes", lambda native: native.process_task_space_trajectory(
                     task_space_path(native), Q_START),
                 "the transition margin leaves no sample to ramp over",
                 "Pass residual_shaping_strategy=None to shape the whole command, or hand over with a "
                 "residual_transition_margin_s that spans the hand-over", None,
                 lambda native: native.process_task_space_trajectory(
                     task_space_path(native), Q_START, residual_transition_margin_s=0.1),
                 id="task space without a margin"),
    pytest.param("combine_all_modes", lambda native: native.process_trajectory(
                     cruise_command()[200:], residual_transition_margin_s=0.3),
                 "the command decelerates from its first sample on",
                 "no transition margin or switch gives this command room", "0.1 s", None,
                 id="decelerating from the first sample"),
    # A move so short that its braking builds up from its first sample.
    pytest.param("per_axis", lambda native: native.process_trajectory(
                     short_move_from_its_first_sample(), residual_transition_margin_s=0.1),
                 "the command decelerates from its first sample on",
                 "no transition margin or switch gives this command room", "0.1 s", None,
                 id="a short move from its first sample"),
    pytest.param("axis0", lambda native: native.process_trajectory(
                     cruise_command()[160:], residual_transition_margin_s=0.02),
                 "no ramp the command leaves room for",
                 "plan the hand-over as a switch with residual_switch_limits", "0.1 s",
                 lambda native: native.process_trajectory(
                     cruise_command()[160:], residual_transition_margin_s=0.02, residual_switch_limits=LIMITS()),
                 id="no ramp, a switch"),
    # The ramps reach the first sample, where the shaped command does not lag:
    # no switch could hand over either.
    pytest.param("combine_all_modes", lambda native: native.process_trajectory(
                     cruise_command()[150:], residual_transition_margin_s=0.3),
                 "no ramp the command leaves room for",
                 "Pass residual_shaping_strategy=None to shape the whole command.", "residual_switch_limits", None,
                 id="no ramp, no switch"),
    pytest.param("combine_all_modes", lambda native: native.process_trajectory(
                     moves(0.004)["quintic cut at 80 % of its move"], residual_transition_margin_s=0.1,
                     finalize_tail=False),
                 "the shaped branch ends", "pass finalize_tail=True", None,
                 lambda native: native.process_trajectory(
                     moves(0.004)["quintic cut at 80 % of its move"], residual_transition_margin_s=0.1),
                 id="without the final tail"),
    pytest.param("combine_all_modes", lambda native: native.process_trajectory(
                     cruise_command(), residual_switch_limits=LIMITS()),
                 "the transition margin leaves no sample to start a switch on",
                 "residual_transition_margin_s that spans the hand-over, such as 0.1 s", None,
                 lambda native: native.process_trajectory(
                     cruise_command(), residual_transition_margin_s=0.1, residual_switch_limits=LIMITS()),
                 id="a switch without a margin"),
    pytest.param("combine_all_modes", lambda native: native.process_trajectory(
                     cruise_command(), residual_transition_margin_s=0.1,
                     residual_switch_limits=LIMITS(max_search_s=0.05)),
                 "max_search_s lets the switch start at most", "max_search_s spans the transition margin",
                 "longer residual_transition_margin_s",
                 lambda native: native.process_trajectory(
                     cruise_command(), residual_transition_margin_s=0.1,
                     residual_switch_limits=LIMITS(max_search_s=0.3)),
                 id="max_search_s shorter than the margin"),
    pytest.param("combine_all_modes", lambda native: native.process_trajectory(
                     cruise_command(), residual_transition_margin_s=0.004,
                     residual_switch_limits=LIMITS(max_search_s=0.008)),
                 "max_search_s leaves the switch", "max_search_s spans the transition margin", None,
                 lambda native: native.process_trajectory(
                     cruise_command(), residual_transition_margin_s=0.004,
                     residual_switch_limits=LIMITS(max_search_s=0.2)),
                 id="max_search_s shorter than a switch"),
    pytest.param("combine_all_modes", lambda native: native.process_trajectory(
                     moves(0.004)["starting in motion"], residual_transition_margin_s=0.1,
                     residual_switch_limits=LIMITS()),
                 "the alignment target lies on the command's sample",
                 "no transition margin or switch gives this command room", "0.1 s", None,
                 id="a switch on a command starting in motion"),
    # The transition starts in the rest before the move.
    pytest.param("combine_all_modes", lambda native: native.process_trajectory(
                     moves(0.004)["rest-to-rest quintic"], residual_transition_margin_s=0.2,
                     residual_switch_limits=LIMITS()),
                 "the shaped command does not trail the raw one",
                 "hand over along a ramp: pass no residual_switch_limits", None,
                 lambda native: native.process_trajectory(
                     moves(0.004)["rest-to-rest quintic"], residual_transition_margin_s=0.2),
                 id="a switch where nothing lags"),
    pytest.param("axis0", lambda native: native.process_trajectory(
                     swing(0.004, 1.0, 2), residual_transition_margin_s=0.02, residual_switch_limits=LIMITS()),
                 "the shaped command's path, which cuts the raw command's corners",
                 "hand over along a ramp: pass no residual_switch_limits", None,
                 lambda native: native.process_trajectory(swing(0.004, 1.0, 2), residual_transition_margin_s=0.02),
                 id="a switch along a shorter shaped path"),
    pytest.param("max_delay_axis", lambda native: native.process_trajectory(
                     swing(0.004, 1.5, 2), residual_transition_margin_s=0.3, residual_switch_limits=LIMITS()),
                 "the shaped command, shifted earlier by its lag of",
                 "hand over along a ramp: pass no residual_switch_limits", None,
                 lambda native: native.process_trajectory(swing(0.004, 1.5, 2), residual_transition_margin_s=0.3),
                 id="a switch onto a branch that has arrived"),
    # The one duration tried starts on the first sample: neither more
    # attempts nor a longer search adds one, nor does a margin.
    pytest.param("combine_all_modes", lambda native: native.process_trajectory(
                     cruise_command(), residual_transition_margin_s=0.3,
                     residual_switch_limits=LIMITS(max_velocity_rad_s=[0.05] * 6, max_qp_attempts=1)),
                 "no switch within the limits was found",
                 "residual_switch_limits that give max_acceleration_rad_s2 and max_jerk_rad_s3 of your own "
                 "(without them the switch stays within 1.5 times the larger of the raw and the plain-shaped "
                 "command's peak acceleration and jerk), or a wider max_velocity_rad_s.",
                 ("max_qp_attempts", "max_search_s", "residual_transition_margin_s"),
                 lambda native: native.process_trajectory(
                     cruise_command(), residual_transition_margin_s=0.3,
                     residual_switch_limits=LIMITS(max_velocity_rad_s=[2.0] * 6, max_qp_attempts=1)),
                 id="a switch no candidate meets"),
    pytest.param("per_axis", lambda native: native.process_trajectory(
                     triangular_speed_move(), residual_transition_margin_s=0.05,
                     residual_switch_limits=LIMITS(max_qp_attempts=2)),
                 "no switch within the limits was found", "or more max_qp_attempts.", "max_search_s",
                 lambda native: native.process_trajectory(
                     triangular_speed_move(), residual_transition_margin_s=0.05, residual_switch_limits=LIMITS()),
                 id="a search that spends its attempts short of the longest switch"),
    pytest.param("per_axis", lambda native: native.process_trajectory(
                     triangular_speed_move(), residual_transition_margin_s=0.05,
                     residual_switch_limits=LIMITS(max_search_s=0.3)),
                 "no switch within the limits was found", "or a longer max_search_s.", "max_qp_attempts",
                 lambda native: native.process_trajectory(
                     triangular_speed_move(), residual_transition_margin_s=0.05, residual_switch_limits=LIMITS()),
                 id="a search that stops at max_search_s"),
    pytest.param("axis0", lambda native: native.process_trajectory(
                     moves(0.004)["quintic cut at 80 % of its move"], residual_transition_margin_s=0.1,
                     residual_switch_limits=LIMITS(modal_config=shaper.ResidualSwitchModalConfig(
                         max_terminal_residual_rad=1e-7))),
                 "no switch within the limits was found", "or a larger max_terminal_residual_rad in modal_config.",
                 ("max_qp_attempts", "max_search_s"),
                 lambda native: native.process_trajectory(
                     moves(0.004)["quintic cut at 80 % of its move"], residual_transition_margin_s=0.1,
                     residual_switch_limits=LIMITS(modal_config=shaper.ResidualSwitchModalConfig(
                         max_terminal_residual_rad=1e-4))),
                 id="a residual bound no switch meets"),
    pytest.param("axis0", lambda native: native.process_trajectory(
                     triangular_speed_move(), residual_transition_margin_s=0.05, residual_switch_limits=LIMITS()),
                 "the planned switch would raise",
                 "or give residual_switch_limits a max_acceleration_rad_s2 of your own, which holds the switch "
                 "instead of the hand-over rule's bound on the output's peak second difference.",
                 ("max_velocity_rad_s", "max_search_s", "max_qp_attempts"),
                 lambda native: native.process_trajectory(
                     triangular_speed_move(), residual_transition_margin_s=0.05,
                     residual_switch_limits=LIMITS(max_acceleration_rad_s2=[50.0] * 6)),
                 id="a switch that steps the output"),
    pytest.param("combine_all_modes", lambda native: native.process_task_space_trajectory(
                     *wrist_move(native), residual_transition_margin_s=0.1),
                 "the inverse kinematics cannot solve",
                 "Pass an ik_solver that solves the plain-shaped tool path", "shape the whole",
                 lambda native: native.process_task_space_trajectory(
                     *wrist_move(native), ik_solver=solved_without_refusal(native), residual_transition_margin_s=0.1),
                 id="a task-space path the inverse kinematics cannot solve"),
]
# Listed, but made by no call above: the goal rule's safeguard, which no
# known command reaches; a missed emission deadline, which depends on the
# machine's speed (the switch-window tests of the C++ suite check its text);
# and a planner refusal none of the checks foresees.
LISTED_WITHOUT_A_CALL = ["the hand-over would end", "the selected candidate missed its switch-start",
                         "no switch could be planned: "]


@pytest.mark.parametrize("policy, call, listed, advice, not_advised, advised_call", REASON_CASES)
def test_a_call_that_returns_the_raw_command_warns_once_with_a_listed_reason_and_advice_that_helps(
        policy, call, listed, advice, not_advised, advised_call):
    """The warning names the reason, as the guide lists it, and what the call
    could pass instead, fitted to why it fell back and to what it passed: no
    margin suggested to a command that no margin helps, nor 0.1 s to a
    caller who passed 0.3 s, nor a switch where none could hand over. Where
    the advice is a change of the call, the changed call hands over."""
    native = ur5_shaper(shared_impulse_policy=policy)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        call(native)
    [warning] = only_fallback_warnings(record)
    text = str(warning.message)
    reason = native.last_residual_switch_diagnostics.fallback_reasons[-1]
    assert native.last_aligned_tail_outcome == "raw_command"
    assert text.startswith("the aligned tail returned the raw command, unshaped: " + reason + ". ")
    assert listed_reason(reason).startswith(listed)
    assert advice in text and "residual_shaping_strategy=None" in text
    for word in [not_advised] if isinstance(not_advised, str) else not_advised or []:
        assert word not in text[len("the aligned tail returned the raw command, unshaped: " + reason):]
    assert warning.filename == __file__
    if advised_call is not None:
        warned_as_its_outcome(native, lambda: advised_call(native))
        assert native.last_aligned_tail_outcome == "handed_over"


@pytest.mark.parametrize("max_velocity, budget, budget_spent", [
    (0.05, 1, True),
    (0.05, 10, False),
    (0.6, 1, True),
    (0.6, 2, True),
    (0.6, 10, False),
])
def test_a_search_that_finds_no_switch_says_what_it_tried(max_velocity, budget, budget_spent):
    """The reason counts the durations the search tried and says when they
    used up max_qp_attempts: each is an attempt, though here the bounds are
    seen not to reach the attach state and no QP runs."""
    native = ur5_shaper(shared_impulse_policy="combine_all_modes")
    with falls_back(match="no switch within the limits was found"):
        native.process_trajectory(cruise_command(), residual_transition_margin_s=0.3,
                                  residual_switch_limits=LIMITS(max_velocity_rad_s=[max_velocity] * 6,
                                                                max_qp_attempts=budget))
    diagnostics = native.last_residual_switch_diagnostics
    tried = list(diagnostics.attempted_duration_samples)
    assert diagnostics.attempts == len(tried) and (len(tried) == budget) == budget_spent
    assert diagnostics.candidates == [] and all(" cannot reach the attach state in " in outcome
                                                for outcome in diagnostics.attempt_outcomes)
    counted = (f"in the one switch duration the search tried ({tried[0]} samples)" if len(tried) == 1 else
               f"among the {len(tried)} switch durations the search tried ({min(tried)} to {max(tried)} samples)")
    spent = ("" if not budget_spent else "; it spent the one attempt max_qp_attempts allows" if budget == 1
             else f"; it spent all {budget} attempts max_qp_attempts allows")
    reason = diagnostics.fallback_reasons[-1]
    assert reason in [f"no switch within the limits was found {counted}{spent}{reach}"
                      for reach in ("", "; the longest starts on the command's first sample")]
    listed_reason(reason)


@pytest.mark.parametrize("max_search_s, reach", [
    (None, "on the command's first sample"),
    (0.5, "on the command's first sample"),
    (0.16, "on the command's first sample"),
    (0.12, "max_search_s before the alignment target"),
])
def test_the_longest_switch_tried_is_placed_where_it_starts(max_search_s, reach):
    """max_search_s is named only when it keeps the longest switch from
    starting on the command's first sample: a horizon reaching past the
    first sample (0.5 s and 0.16 s before a target 0.156 s in) bounds nothing."""
    start = np.array([-0.5, -1.2, 1.5, -1.9, -1.57, 0.0])
    command = np.vstack([start + np.linspace(0.0, 0.4, 42)[:, None], np.repeat(start[None] + 0.4, 2, 0)])
    bounds = {} if max_search_s is None else {"max_search_s": max_search_s}
    native = ur5_shaper()
    with falls_back(match="no switch within the limits was found"):
        native.process_trajectory(command, residual_transition_margin_s=0.02,
                                  residual_switch_limits=LIMITS(max_velocity_rad_s=[0.5] * 6, **bounds))
    diagnostics = native.last_residual_switch_diagnostics
    assert diagnostics.fallback_reasons[-1].endswith(f"; the longest starts {reach}")
    # The target lies on sample 39: a switch of 40 samples starts on sample 0.
    starts_first = max(diagnostics.attempted_duration_samples) == 40
    assert starts_first == (reach == "on the command's first sample")


def test_a_task_space_path_whose_plain_shaped_twin_cannot_be_solved():
    """Plain shaping has to return the plain-shaped path's joints, and
    raises; an aligned tail returns the raw path and its joints instead."""
    native = ur5_shaper(shared_impulse_policy="combine_all_modes")
    path, seed = wrist_move(native)
    with pytest.raises(RuntimeError, match=r"^the inverse kinematics cannot solve the plain-shaped tool path into "
                                           r"joints \(task-space IK did not converge at sample \d+\): shaping moved "
                                           r"the tool through poses the command does not pass; pass an ik_solver "
                                           r"that solves it, or a tool path further inside the robot's reach$"):
        native.process_task_space_trajectory(path, seed, residual_shaping_strategy=None)
    raw = native.process_task_space_trajectory(path, seed, vibration_shaping_weight=0.0)
    with falls_back(match="the inverse kinematics cannot solve the plain-shaped tool path"):
        result = native.process_task_space_trajectory(path, seed, residual_transition_margin_s=0.1)
    for name in ("positions", "joint_positions", "time"):
        np.testing.assert_array_equal(getattr(result, name), getattr(raw, name), err_msg=name)


def test_the_guide_lists_every_reason_once():
    """Each listed reason is made by a call above or named as made by none,
    and each reason the calls make is listed."""
    listed = guide_reasons()
    assert len(set(listed)) == len(listed)
    made = {case.values[2] for case in REASON_CASES} | set(LISTED_WITHOUT_A_CALL)
    assert [entry for entry in listed if not any(entry.startswith(prefix) for prefix in made)] == []
    assert [prefix for prefix in made if not any(entry.startswith(prefix) for entry in listed)] == []


def test_a_search_held_to_the_envelope_is_advised_bounds_of_the_callers_own():
    """The guide's per_axis S-curve at 1 kHz with ResidualSwitchLimits():
    every duration up to one from the first sample is out of the envelope's
    reach, with attempts left over, so neither more attempts nor a longer
    search nor a margin is advised; bounds of the caller's are, and a jerk
    bound is what this command lacks. Given velocity and acceleration
    bounds, the advice names the jerk bound the call left out."""
    native = ur5_shaper(shared_impulse_policy="per_axis", sample_time_s=0.001)
    command = envelope_s_curve()

    def warning_of(limits):
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            native.process_trajectory(command, residual_transition_margin_s=0.2, residual_switch_limits=limits)
        assert native.last_aligned_tail_outcome == "raw_command"
        [warning] = only_fallback_warnings(record)
        text = str(warning.message)
        return text[len("the aligned tail returned the raw command, unshaped: " +
                        native.last_residual_switch_diagnostics.fallback_reasons[-1]):]

    advice = warning_of(LIMITS())
    diagnostics = native.last_residual_switch_diagnostics
    assert diagnostics.attempts < 10 and min(diagnostics.attempted_duration_samples) > 1
    assert ("residual_switch_limits that give max_velocity_rad_s, max_acceleration_rad_s2 and max_jerk_rad_s3 "
            "of your own") in advice
    for word in ("max_qp_attempts", "max_search_s", "residual_transition_margin_s"):
        assert word not in advice
    advice = warning_of(LIMITS(max_velocity_rad_s=[3.0] * 6, max_acceleration_rad_s2=[15.0] * 6))
    assert ("residual_switch_limits that give max_jerk_rad_s3 of your own (without it the switch stays within "
            "1.5 times the larger of the raw and the plain-shaped command's peak jerk), or a wider "
            "max_velocity_rad_s or max_acceleration_rad_s2.") in advice
    warned_as_its_outcome(native, lambda: native.process_trajectory(
        command, residual_transition_margin_s=0.2, residual_switch_limits=LIMITS(max_jerk_rad_s3=[2000.0] * 6)))
    assert native.last_aligned_tail_outcome == "handed_over"


def test_a_qualification_passes_on_time_whatever_its_buffer_returns():
    """passed is about the windows' compute times only: with every window
    ready at the start and no limit to the compute fraction it passes,
    and the buffer it measured returned the raw command, which the outcome,
    the diagnostics and the warning tell."""
    native = ur5_shaper(shared_impulse_policy="per_axis", sample_time_s=0.001)
    with falls_back(match="no switch within the limits was found"):
        result = native.qualify_windowed_buffer(
            envelope_s_curve(), residual_transition_margin_s=0.2, residual_switch_limits=LIMITS(), window_s=0.1,
            prefill_windows=1000, window_compute_fraction_limit=1e9)
    assert result.passed and result.underruns == 0 and result.measured_windows > 1
    assert native.last_aligned_tail_outcome == "raw_command"
    assert native.last_residual_switch_diagnostics.selected_candidate is None


@pytest.mark.parametrize("search_policy, advice", [
    (shaper.ResidualSwitchSearchPolicy.FIRST_FEASIBLE, "rest before the move lets it start later"),
    (shaper.ResidualSwitchSearchPolicy.RESIDUAL_OPTIMAL,
     "a search_policy other than RESIDUAL_OPTIMAL, which solves a switch for about every duration "
     "max_qp_attempts allows, or a max_search_s equal to the residual_transition_margin_s"),
])
def test_a_windowed_switch_from_the_first_sample_always_misses_its_deadline(search_policy, advice):
    """A switch that starts on the command's first sample is due at once,
    before any solve ends, on any machine: the advice is what starts it
    later, never a longer search; the whole call, which has no deadline,
    hands over. With 0.1 s of rest before the move the switch starts after
    the first sample (whether it is solved in time depends on the machine)."""
    native = ur5_shaper(shared_impulse_policy="combine_all_modes")
    command = quintic_move(move_s=0.6, hold_s=0.5)                 # moving from its first sample
    limits = LIMITS(search_policy=search_policy)
    handle = native.create_windowed_buffer(command, window_s=0.1, residual_transition_margin_s=0.1,
                                           residual_switch_limits=limits)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        handle.fill_available()
    [warning] = only_fallback_warnings(record)
    diagnostics = native.last_residual_switch_diagnostics
    assert diagnostics.window_deadline_s == 0.0 and diagnostics.window_solve_time_s > 0.0
    assert str(warning.message).endswith(
        "(solve_time_s=%.6f, deadline_s=0.000000). Pass residual_shaping_strategy=None to shape the whole "
        "command, or let the switch be solved before its first sample is due (it starts on the command's first "
        "sample, due before any plan can be solved): %s; process_trajectory, which returns nothing before its "
        "switch is planned, has no deadline." % (diagnostics.window_solve_time_s, advice))
    # The same arguments, the same words: the qualification of that buffer.
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        native.qualify_windowed_buffer(command, window_s=0.1, residual_transition_margin_s=0.1,
                                       residual_switch_limits=limits)
    [qualified] = only_fallback_warnings(record)
    solve = "solve_time_s=%.6f" % native.last_residual_switch_diagnostics.window_solve_time_s
    assert re.sub(r"solve_time_s=[0-9.]+", solve, str(warning.message)) == str(qualified.message)
    warned_as_its_outcome(native, lambda: native.process_trajectory(
        command, residual_transition_margin_s=0.1, residual_switch_limits=limits))
    assert native.last_aligned_tail_outcome == "handed_over"
    if search_policy == shaper.ResidualSwitchSearchPolicy.FIRST_FEASIBLE:
        rested = np.vstack([np.repeat(command[:1], 25, axis=0), command])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", Warning_)
            drained(native.create_windowed_buffer(rested, window_s=0.1, residual_transition_margin_s=0.1,
                                                  residual_switch_limits=limits))
        assert native.last_residual_switch_diagnostics.window_deadline_s > 0.0


@pytest.mark.parametrize("policy, arguments", [
    ("per_axis", dict(residual_transition_margin_s=0.05, residual_switch_limits=LIMITS(max_qp_attempts=2))),
    ("combine_all_modes", dict(residual_transition_margin_s=0.0)),
    ("axis0", dict(residual_transition_margin_s=0.05, residual_switch_limits=LIMITS())),
])
def test_a_windowed_buffer_and_its_qualification_warn_in_the_same_words(policy, arguments):
    """The fill of a buffer, long after create_windowed_buffer returned,
    advises what that call passed, under its policy, as the qualification of
    the same arguments does."""
    native = ur5_shaper(shared_impulse_policy=policy)
    texts = []
    for call in (lambda: native.create_windowed_buffer(triangular_speed_move(), window_s=0.1,
                                                       **arguments).fill_available(),
                 lambda: native.qualify_windowed_buffer(triangular_speed_move(), window_s=0.1, **arguments)):
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            call()
        [warning] = only_fallback_warnings(record)
        texts.append(str(warning.message))
    assert texts[0] == texts[1]
    assert ("Under per_axis" in texts[0]) == (policy == "per_axis")


def test_a_per_axis_warning_says_why_per_axis_needs_longer_switches():
    """Where a longer ramp or switch is what the call lacks, not where no
    margin was given."""
    native = ur5_shaper(shared_impulse_policy="per_axis")
    with pytest.warns(Warning_, match="Under per_axis each joint lags by its own impulse") as record:
        native.process_trajectory(cruise_command(), residual_transition_margin_s=0.3,
                                  residual_switch_limits=shaper.ResidualSwitchLimits(
                                      max_velocity_rad_s=[0.05] * 6))
    # The guide quotes the sentence as the warning gives it.
    [warning] = only_fallback_warnings(record)
    sentence = str(warning.message)[str(warning.message).index("Under per_axis"):]
    assert sentence in " ".join(GUIDE.read_text(encoding="utf-8").split())
    with falls_back() as record:
        native.process_trajectory(cruise_command())
    assert "per_axis" not in str(record[0].message)


def test_an_unexpected_fallback_fails_the_test():
    """The suite's configuration turns an AlignedTailFallbackWarning that no
    test asked for into an error: a new silent fallback cannot hide in the
    warnings summary."""
    with pytest.raises(Warning_):
        ur5_shaper().process_trajectory(cruise_command())


def test_plain_shaping_and_a_hand_over_warn_nothing():
    native = ur5_shaper(shared_impulse_policy="combine_all_modes")
    command = cruise_command()
    with warnings.catch_warnings():
        warnings.simplefilter("error", Warning_)
        native.process_trajectory(command, residual_shaping_strategy=None)
        native.shape_trajectory(command, residual_shaping_strategy=None)
        handed_over = native.process_trajectory(command, residual_transition_margin_s=0.1)
        assert native.last_residual_switch_diagnostics is None
        drained(native.create_windowed_buffer(command, window_s=0.05,
                                              residual_transition_margin_s=0.1))
    assert len(handed_over.positions) < len(native.process_trajectory(
        command, residual_shaping_strategy=None).positions)
    assert np.any(handed_over.positions[:len(command)] != command)


def test_a_task_space_buffer_warns_once_at_its_creation():
    native = ur5_shaper(shared_impulse_policy="combine_all_modes")
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        handle = native.create_task_space_windowed_buffer(
            task_space_path(native), Q_START, window_s=0.05)
        assert len(only_fallback_warnings(record)) == 1
        handle.fill_available()
        while handle.pop_window() is not None:
            pass
    assert len(only_fallback_warnings(record)) == 1


def test_a_windowed_buffer_warns_once_at_the_fill_that_decides():
    native = ur5_shaper(shared_impulse_policy="combine_all_modes")
    handle = native.create_windowed_buffer(cruise_command(), window_s=0.05)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        assert handle.fill_available(1) == 1
        assert len(only_fallback_warnings(record)) == 1
        while handle.fill_available(1):
            handle.pop_window()
        handle.prefill()
    assert len(only_fallback_warnings(record)) == 1
    assert "transition margin" in native.last_residual_switch_diagnostics.fallback_reasons[0]


@pytest.mark.parametrize("windowed", [False, True])
def test_a_planned_switch_returns_the_differences_of_its_positions(windowed):
    """Raw rows, the switch and the shaped branch after it: the velocities
    and accelerations returned are those of the returned positions, the
    acceleration the full second difference."""
    ts = 0.004
    native = ur5_shaper(shared_impulse_policy="combine_all_modes")
    limits = shaper.ResidualSwitchLimits()
    command = moves(ts)["rest-to-rest quintic"]
    arguments = dict(residual_transition_margin_s=0.1, residual_switch_limits=limits)
    if windowed:
        handle = native.create_windowed_buffer(command, window_s=0.05, **arguments)
        warned_as_its_outcome(native, handle.fill_available)
        if native.last_residual_switch_diagnostics.window_timing_qualified is False:
            # The windows plan against a real-time emission deadline, which a
            # loaded machine can miss: the raw command then comes back, and
            # warns, as checked above; its derivatives follow the raw rule.
            assert native.last_aligned_tail_outcome == "raw_command"
            return
        windows = []
        while (popped := handle.pop_window()) is not None:
            windows.append(popped)
        positions, velocities, accelerations = (
            np.vstack([getattr(w, name) for w in windows])
            for name in ("positions", "velocities", "accelerations"))
    else:
        whole = native.process_trajectory(command, **arguments)
        positions, velocities, accelerations = whole.positions, whole.velocities, whole.accelerations
    assert native.last_residual_switch_diagnostics.selected_candidate is not None
    np.testing.assert_array_equal(velocities, native.finite_difference_first(positions))
    np.testing.assert_array_equal(accelerations, native.finite_difference_second(velocities))


# --- a time vector labels the rows -----------------------------------------------------------

# First instants of the time vectors: the sample grid itself, a shifted clock,
# and an epoch time, whose instants are rounded to 2.4e-7 s.
LABEL_ORIGINS_S = [0.0, 12.3456, 1.7e9]


def labels_continued(labels, rows, ts):
    """The instants `rows` returned rows carry: the labels on the command's
    rows, past them the last label advanced by whole sample periods."""
    past = labels[-1] + np.arange(1, max(rows - len(labels), 0) + 1) * ts
    return np.concatenate([labels, past])[:rows]


def labelled_move(seed):
    """A seeded UR5 command, a quintic move or two moves with short stops,
    with the sample time, policy, margin and strategy it is shaped with."""
    generator = np.random.default_rng(seed)
    ts = float(generator.choice([0.004, 0.001]))
    policy = str(generator.choice(POLICIES))
    start = np.round(generator.uniform(-2.0, 2.0, 6), 4)
    start[2] = 1.2
    if generator.random() < 0.5:
        command = property_fixtures.point_to_point(
            ts, start, generator.uniform(-1.0, 1.0, 6), "quintic", generator.uniform(0.2, 0.8),
            (0.25, 0.3), 0.05, generator.uniform(0.1, 0.4), 0.0, 1.0)
    else:
        command = property_fixtures.segments_with_stops(
            ts, start, [generator.uniform(-1.0, 1.0, 6) for _ in range(2)],
            [generator.uniform(0.05, 0.4) for _ in range(2)],
            [generator.uniform(0.0, 0.1) for _ in range(2)], "quintic", generator.uniform(0.1, 0.4), 1.0)
    margin_s = float(generator.uniform(0.002, 0.1))
    strategy = shaper.ModalInferenceStrategy.ADAPTIVE if generator.random() < 0.5 else \
        shaper.ModalInferenceStrategy.FIXED
    return ts, policy, command, dict(residual_transition_margin_s=margin_s, modal_inference_strategy=strategy)


def stops_at_1khz():
    """Two 1 rad moves of every joint from rest to rest at 1 kHz, each
    lengthened to 0.88 s to stay below 2.5 rad/s: a switch of 195 samples,
    which the steps of instants rounded at an epoch time shorten to 194 where
    they decide it (0.82 mrad apart)."""
    ts = 0.001
    start = np.array([-5.2332, -5.2332, 0.3, -5.2332, -5.2332, -5.2332])
    command = property_fixtures.segments_with_stops(ts, start, ((-1.0,) * 6,) * 2, (0.05, 0.05),
                                                    (0.0, 0.0), "trapezoid", 0.0, 1.0)
    return ts, "per_axis", command, dict(residual_transition_margin_s=0.0035,
                                         modal_inference_strategy=shaper.ModalInferenceStrategy.ADAPTIVE)


# (command, with a switch, finalize_tail). The seeds hand over through a
# switch at 250 Hz (9 under combine_all_modes, 35 under axis0, 102 under
# per_axis) and at 1 kHz (18 under axis0), each switch starting more than
# 0.6 s into the output, which leaves a windowed buffer's search time to
# meet its emission deadline; seed 47 (max_delay_axis) without the final
# tail ends its hand-over on a row of the command held one sample more, with
# a switch and along a ramp.
LABELLED_JOINT_CASES = [
    pytest.param(stops_at_1khz, True, True, id="two moves with stops, 1 kHz"),
    *[pytest.param(lambda seed=seed: labelled_move(seed), True, True, id=f"seed {seed}")
      for seed in (9, 35, 102, 18)],
    pytest.param(lambda: labelled_move(47), True, False, id="seed 47, switch, no final tail"),
    pytest.param(lambda: labelled_move(47), False, False, id="seed 47, ramp, no final tail"),
]


@pytest.mark.parametrize("windowed", [False, True], ids=["whole", "windowed"])
@pytest.mark.parametrize("make, switch, finalize_tail", LABELLED_JOINT_CASES)
def test_a_time_vector_labels_an_aligned_tail_and_changes_nothing_else(make, switch, finalize_tail, windowed):
    """Everything that decides the output runs on the sample grid: the
    positions, velocities and accelerations are those of the call without a
    time vector bit for bit, and the rows carry the caller's instants,
    continued by whole sample periods past the command."""
    ts, policy, command, arguments = make()
    if SANITIZED and ts < 0.004:
        pytest.skip("the sanitizer run takes the 250 Hz commands")
    native = ur5_shaper(sample_time_s=ts, shared_impulse_policy=policy)
    arguments.update(residual_switch_limits=shaper.ResidualSwitchLimits() if switch else None,
                     finalize_tail=finalize_tail)

    def call(time_vector):
        native.reset()
        if windowed:
            with warnings.catch_warnings():
                # A missed emission deadline warns; it is told apart below.
                warnings.simplefilter("ignore", Warning_)
                handle = native.create_windowed_buffer(command, window_s=0.05, time_vector=time_vector,
                                                       **arguments)
                rows, time = drained(handle, lambda window: np.hstack(
                    [window.positions, window.velocities, window.accelerations]))
        else:
            result = native.process_trajectory(command, time_vector=time_vector, **arguments)
            rows = np.hstack([result.positions, result.velocities, result.accelerations])
            time = result.time
        diagnostics = native.last_residual_switch_diagnostics
        if windowed and switch and diagnostics.window_timing_qualified is False:
            # A loaded machine can miss the switch's emission deadline, which
            # returns the raw command: nothing to compare.
            assert native.last_aligned_tail_outcome == "raw_command"
            return None
        assert native.last_aligned_tail_outcome == "handed_over"
        assert (diagnostics is not None and diagnostics.selected_candidate is not None) == switch
        return rows, time

    unlabelled = call(None)
    for origin_s in LABEL_ORIGINS_S:
        labels = origin_s + np.arange(len(command)) * ts
        labelled = call(labels)
        if unlabelled is None or labelled is None:
            continue
        np.testing.assert_array_equal(labelled[0], unlabelled[0], err_msg=f"origin {origin_s}")
        np.testing.assert_array_equal(labelled[1], labels_continued(labels, len(labelled[1]), ts),
                                      err_msg=f"origin {origin_s}")
        if not finalize_tail:
            # The hand-over ends on a command row, held one sample more.
            assert len(labelled[1]) <= len(command)


def task_space_rows(trajectory):
    """The tool path, its orientations where it has them and the joints, side
    by side."""
    names = ("positions", "velocities", "accelerations", "orientations", "joint_positions",
             "joint_velocities", "joint_accelerations")
    return np.hstack([value for value in (getattr(trajectory, name) for name in names)
                      if value is not None])


@pytest.mark.parametrize("windowed", [False, True], ids=["whole", "windowed"])
@pytest.mark.parametrize("path", ["rest-to-rest quintic, position", "trapezoid, pose"])
@pytest.mark.parametrize("policy", ["per_axis", "max_delay_axis"])
def test_a_time_vector_labels_a_task_space_hand_over_and_changes_nothing_else(policy, path, windowed):
    """The tool path's hand-over, its orientations and the joints that
    execute it are those of the call without a time vector; only the
    instants are the caller's."""
    ts = 0.004
    native = ur5_shaper(sample_time_s=ts, shared_impulse_policy=policy)
    command = tool_paths(native, ts)[path]

    def call(time_vector):
        arguments = dict(time_vector=time_vector, residual_transition_margin_s=0.1)
        if windowed:
            handle = native.create_task_space_windowed_buffer(command, Q_START, window_s=0.05, **arguments)
            rows, time = drained(handle, lambda window: task_space_rows(window.trajectory))
        else:
            result = native.process_task_space_trajectory(command, Q_START, **arguments)
            rows, time = task_space_rows(result), result.time
        assert native.last_aligned_tail_outcome == "handed_over"
        return rows, time

    unlabelled, _ = call(None)
    for origin_s in LABEL_ORIGINS_S:
        labels = origin_s + np.arange(len(command)) * ts
        rows, time = call(labels)
        np.testing.assert_array_equal(rows, unlabelled, err_msg=f"origin {origin_s}")
        np.testing.assert_array_equal(time, labels_continued(labels, len(time), ts))
