"""The aligned tail of NativeShaper on a UR5: every hand-over without switch
limits stays free of a step, a tail that returns the raw command says so,
and a planned switch returns derivatives that are its positions' own.

A step is measured by two figures of the returned positions: the peak
|second difference| over Ts² and the largest one-sample change, each divided
by the larger of the raw command's and the plain-shaped command's
(residual_shaping_strategy=None). Ramps of one sample showed 5 to 6,700 times
the peak second difference, and per_axis 4.8 times at a 0.1 s margin."""

import os
import warnings

import numpy as np
import pytest

import _korrin_shaper
from backend_fixtures import Q_GOAL, Q_START, ur5_shaper

Warning_ = _korrin_shaper.AlignedTailFallbackWarning
STEP_RATIO_LIMIT = 1.5
POLICIES = ["per_axis", "axis0", "max_delay_axis", "combine_all_modes"]
MARGINS_S = [0.0, "one sample", 0.02, 0.05, 0.1, 0.2]
# The sanitizer run (the interpreter preloads the address sanitizer) takes the
# table at 250 Hz only; the main build runs both rates.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
RATES_HZ = [250.0] if SANITIZED else [250.0, 1000.0]


def smooth(s):
    s = np.clip(s, 0.0, 1.0)
    return s**3 * (10.0 - 15.0 * s + 6.0 * s * s)


def moves(ts, start=Q_START, goal=Q_GOAL):
    """Six commands of one kind each, sampled every ts."""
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
    return {
        "rest-to-rest quintic": np.vstack([rest(start, 0.2), quintic(start, goal, 0.8),
                                           rest(goal, 0.3)]),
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


def step_figures(positions, ts):
    """[peak |second difference| / Ts², largest one-sample change]."""
    return np.array([np.max(np.abs(np.diff(positions, n=2, axis=0))) / ts**2,
                     np.max(np.abs(np.diff(positions, axis=0)))])


def step_ratios(positions, raw, plain, ts):
    return step_figures(positions, ts) / np.maximum(step_figures(raw, ts), step_figures(plain, ts))


def drained(handle, positions_of=lambda window: window.positions):
    handle.fill_available()
    windows = []
    while (popped := handle.pop_window()) is not None:
        windows.append(positions_of(popped))
    return np.vstack(windows)


@pytest.mark.parametrize("zero_acceleration", [False, True])
@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("rate_hz", RATES_HZ)
def test_every_aligned_tail_without_limits_stays_free_of_a_step(rate_hz, policy, zero_acceleration):
    """Each move at each margin, and shape_trajectory (which takes none); the
    windowed twin of each call returns the same rows."""
    ts = 1.0 / rate_hz
    native = ur5_shaper(sample_time_s=ts, shared_impulse_policy=policy,
                        aligned_tail_require_zero_acceleration_region=zero_acceleration)
    twin = ur5_shaper(sample_time_s=ts, shared_impulse_policy=policy,
                      aligned_tail_require_zero_acceleration_region=zero_acceleration)
    too_steep = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", Warning_)
        for move, command in moves(ts).items():
            plain = native.process_trajectory(command, residual_shaping_strategy=None).positions
            calls = {"shape_trajectory": (native.shape_trajectory(command).positions, None)}
            for margin in MARGINS_S:
                margin_s = ts if margin == "one sample" else margin
                calls[f"margin {margin}"] = (
                    native.process_trajectory(command,
                                              residual_transition_margin_s=margin_s).positions,
                    margin_s)
            for call, (positions, margin_s) in calls.items():
                ratios = step_ratios(positions, command, plain, ts)
                if np.any(ratios > STEP_RATIO_LIMIT):
                    too_steep.append((move, call, ratios.round(2).tolist()))
                if margin_s is not None:
                    windows = drained(twin.create_windowed_buffer(
                        command, window_s=0.05, residual_transition_margin_s=margin_s))
                    np.testing.assert_array_equal(windows, positions, err_msg=f"{move}, {call}")
    assert too_steep == []


@pytest.mark.parametrize("policy", POLICIES)
def test_task_space_aligned_tails_stay_free_of_a_step(policy):
    """The tool path is handed over, the joints follow it: measured on the
    returned joint positions against the task-space raw and plain calls."""
    ts = 0.004
    native = ur5_shaper(sample_time_s=ts, shared_impulse_policy=policy,
                        aligned_tail_require_zero_acceleration_region=True)
    tool = lambda q: native.compute_forward_kinematics(q)  # noqa: E731
    goal = Q_START + 0.3 * (Q_GOAL - Q_START)
    commands = moves(ts, tool(Q_START), tool(goal))
    too_steep = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", Warning_)
        for move in ["rest-to-rest quintic", "cruise with a smooth deceleration"]:
            command = commands[move]
            call = lambda **arguments: native.process_task_space_trajectory(  # noqa: E731
                command, Q_START, **arguments).joint_positions
            raw, plain = call(vibration_shaping_weight=0.0), call(residual_shaping_strategy=None)
            for margin_s in [0.0, ts, 0.1]:
                positions = call(residual_transition_margin_s=margin_s)
                ratios = step_ratios(positions, raw, plain, ts)
                if np.any(ratios > STEP_RATIO_LIMIT):
                    too_steep.append((move, margin_s, ratios.round(2).tolist()))
                handle = native.create_task_space_windowed_buffer(
                    command, Q_START, window_s=0.05, residual_transition_margin_s=margin_s)
                windows = drained(handle, lambda window: window.trajectory.joint_positions)
                np.testing.assert_allclose(windows, positions, atol=1e-9)
    assert too_steep == []


def cruise_command(ts=0.004):
    return moves(ts)["cruise with a smooth deceleration"]


def only_fallback_warnings(record):
    return [entry for entry in record if issubclass(entry.category, Warning_)]


def task_space_path(native):
    """A rest-to-rest tool path over part of the joint move."""
    tool = native.compute_forward_kinematics
    return moves(0.004, tool(Q_START), tool(Q_START + 0.3 * (Q_GOAL - Q_START)))[
        "rest-to-rest quintic"]


def task_space_default(native, command):
    return native.process_task_space_trajectory(task_space_path(native), Q_START)


@pytest.mark.parametrize("call, reason, advice", [
    (lambda native, command: native.process_trajectory(command), "transition margin",
     "residual_transition_margin_s"),
    (lambda native, command: native.shape_trajectory(command), "transition margin",
     "call process_trajectory"),
    (lambda native, command: native.process_trajectory(command[200:],
                                                       residual_transition_margin_s=0.1),
     "decelerates from its first sample", "residual_switch_limits"),
    (lambda native, command: native.process_trajectory(command[150:],
                                                       residual_transition_margin_s=0.1),
     "no ramp the command leaves room for", "residual_switch_limits"),
    (task_space_default, "transition margin", "residual_transition_margin_s"),
], ids=["process_trajectory", "shape_trajectory", "decelerating from the start",
        "too little room before the deceleration", "task space"])
def test_a_call_that_returns_the_raw_command_warns_once_and_keeps_the_reason(call, reason, advice):
    native = ur5_shaper(shared_impulse_policy="combine_all_modes")
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        call(native, cruise_command())
    [warning] = only_fallback_warnings(record)
    text = str(warning.message)
    assert text.startswith("the aligned tail returned the raw command, unshaped: ")
    assert reason in text and advice in text and "residual_shaping_strategy=None" in text
    assert warning.filename == __file__
    # Also readable after the call, without switch limits.
    [kept] = native.last_residual_switch_diagnostics.fallback_reasons
    assert reason in kept


def test_a_per_axis_warning_says_why_per_axis_needs_longer_ramps():
    with pytest.warns(Warning_, match="Under per_axis each joint lags by its own impulse"):
        ur5_shaper(shared_impulse_policy="per_axis").process_trajectory(cruise_command())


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
    limits = _korrin_shaper.control.shaper.ResidualSwitchLimits()
    command = moves(ts)["rest-to-rest quintic"]
    arguments = dict(residual_transition_margin_s=0.1, residual_switch_limits=limits)
    if windowed:
        handle = native.create_windowed_buffer(command, window_s=0.05, **arguments)
        handle.fill_available()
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
