"""What NativeShaper returns for generated commands: every call that asks for
an aligned tail keeps the promise of the outcome it names, whatever the
command, the configuration and the arguments, as docs/python-api.md words
it (the backend section, `NativeShaper`).

- "handed_over": "Its last row is the command's last row within 1e-9 rad on
  every joint, and its last one-sample change is below 1e-9 rad (in task
  space the tool's position, within 1e-9 m)"; "It keeps the hand-over
  rule": "peak |second difference| / Ts² and their largest one-sample
  change both stay within 1.5 times the larger of the raw command's (as
  given, not held at its end) and the plain-shaped command's"; with switch
  limits, "without a velocity or an acceleration bound of yours the
  switched output must also keep the matching figure of the hand-over
  rule", and the switch keeps the bounds given, or the command's own
  envelope where they are left out.
- "raw_command": "the raw command, held at its end while the shaper's tail
  runs, with one AlignedTailFallbackWarning", carrying "command_dot and
  command_ddot when given, else those forward differences, ... and zeros
  where it is held", and a reason from the guide's table that is true for
  the call; a tool path comes back with "its orientations as sent, with the
  joints solved for them".
- "plain_shaping": "exactly what residual_shaping_strategy=None returns",
  which "a vibration_shaping_weight_profile or a weight of 0" always give.

A tool path's orientations keep the command's first orientation, end on its
last (with the shaper's tail, or handing over), turn no row further than
"1.25 times the command's largest turn in a sample", and turn when the
command turns: each turn ends in the output no later than the command's own
turn ends plus the delay shaping gives the path (the output's rows past the
command's last row bound it), and at rest the tool keeps the orientation it
reached; without the tail, plain shaping returns the leading rows of the call
with it; a held orientation that differs by rounding gives the noise-free
output within 1e-9 rad.

The windows of a buffer add up to the whole call, and the outcome and the
diagnostics describe the latest call: each example runs a call with another
outcome on the same shaper first. Each property is a test of its own, so that
one that fails often does not keep Hypothesis from finding another. The
"ci" profile of conftest.py runs a fixed set of examples,
VANTREL_HYPOTHESIS_PROFILE=long many more (README, Testing)."""

import dataclasses
import math
import re
import warnings

import numpy as np
import scipy.optimize
import scipy.sparse
from hypothesis import assume, event, given, note
from hypothesis import strategies as st

import _korrin_shaper
from backend_fixtures import quintic_move
from property_fixtures import (ADAPTIVE, DERIVATIVES, EVERY_HELD_SAMPLE, FINALIZE_TAIL, FIXED, POLICIES, RATES_HZ,
                               ROUNDING, ROUNDING_NOISE, SHAPING_WEIGHTS, SMALL_TURNS, SUB_THRESHOLD_TURNS,
                               TIME_ORIGINS, TURNS, Generated, ToolPath, command_derivatives, configured_shaper,
                               joint_commands, margins, number, position_box, residual_switch_limits, switch_limits,
                               time_vector, tool_paths, ur5_dynamics, weight_profile, weight_profiles)

Warning_ = _korrin_shaper.AlignedTailFallbackWarning
shaper = _korrin_shaper.control.shaper
timing = _korrin_shaper.util.timing
OUTCOMES = ("handed_over", "raw_command", "plain_shaping")
# A hand-over's last row lies on the command's last row, rad (m for the tool),
# and moves less than this in its last sample.
GOAL_TOLERANCE = 1e-9
STEP_RATIO_LIMIT = 1.5
# A tool turns no row further than this times the command's largest turn in
# a sample.
TURN_RATIO_LIMIT = 1.25
# A change of orientation from one sample to the next above this is a turn;
# below it, rounding of a held orientation.
HELD_TURN_RAD = 1e-9
# A turn has happened in the output once the tool is this close to the
# command's orientation at the turn's end.
TURNED_RAD = 1e-3
# The built-in inverse kinematics solves to 1e-8; a pose it returns lies
# well within this of its target (m, rad).
IK_POSE_TOLERANCE = 1e-6
WARNING_PREFIX = "the aligned tail returned the raw command, unshaped: "


# Calls with another outcome, run on the shaper before the call under test.
def _prime_raw(native, ts):
    native.process_trajectory(quintic_move(ts=ts))


def _prime_hand_over(native, ts):
    native.process_trajectory(quintic_move(ts=ts), residual_transition_margin_s=0.1)


def _prime_plain(native, ts):
    native.process_trajectory(quintic_move(ts=ts)[: int(round(0.25 / ts))])


def _prime_none(native, ts):
    native.process_trajectory(quintic_move(ts=ts), residual_shaping_strategy=None)


PRIMERS = {"raw_command": _prime_raw, "handed_over": _prime_hand_over,
           "plain_shaping": _prime_plain, "none": _prime_none}


def prime(native, primer, ts):
    """Runs the primer, then starts a new motion (reset() keeps what the
    primer left in the outcome and the diagnostics)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", Warning_)
        PRIMERS[primer](native, ts)
    native.reset()


def called(call):
    """call()'s result and the texts of the AlignedTailFallbackWarnings it
    issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", Warning_)
        result = call()
    return result, [str(w.message) for w in caught if issubclass(w.category, Warning_)]


def drained(handle):
    handle.fill_available()
    windows = []
    while (window := handle.pop_window()) is not None:
        windows.append(window)
    return windows


def held(rows, count):
    """`rows` held at their last row to `count` rows."""
    return np.vstack([rows, np.repeat(rows[-1:], max(count - len(rows), 0), axis=0)])


def held_with_zeros(rows, count):
    """`rows` followed by zeros to `count` rows: the derivatives of a command
    held at its end."""
    return np.vstack([rows, np.zeros((max(count - len(rows), 0), rows.shape[1]))])


def forward_differences(rows, ts):
    """(y[i+1] - y[i]) / Ts, the last one repeated."""
    if len(rows) < 2:
        return np.zeros_like(rows)
    differences = np.diff(rows, axis=0) / ts
    return np.vstack([differences, differences[-1:]])


def without_final_rest(rows):
    """The command as given, without the rest that repeats its last sample."""
    moving = len(rows)
    while moving >= 2 and np.array_equal(rows[moving - 1], rows[moving - 2]):
        moving -= 1
    return rows[:moving]


def path_length(rows):
    """The cumulative Euclidean length of a path of rows."""
    return np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(rows, axis=0), axis=1))])


def step_figures(positions, ts):
    """[peak |second difference| / Ts², largest one-sample change]."""
    second, first = np.diff(positions, n=2, axis=0), np.diff(positions, axis=0)
    return np.array([np.max(np.abs(second), initial=0.0) / ts**2, np.max(np.abs(first), initial=0.0)])


def rule_excess(positions, raw, plain, ts, figures=(0, 1)):
    """The figures of the hand-over rule (0: the second difference, 1: the
    one-sample change) that exceed their limit; the raw command counts as
    given, not held at its end."""
    limits = STEP_RATIO_LIMIT * np.maximum(step_figures(raw, ts), step_figures(plain, ts))
    names = ["second difference / Ts^2", "one-sample change"]
    measured = step_figures(positions, ts)
    return {names[k]: f"{measured[k]:.6g} > {limits[k]:.6g}" for k in figures
            if not measured[k] <= limits[k] * (1.0 + 1e-12)}


def turns_between(a, b):
    """Rotation angles between rows of quaternions (either sign), accurate
    for small angles too."""
    a, b = np.atleast_2d(a), np.atleast_2d(b)
    a = a / np.linalg.norm(a, axis=1, keepdims=True)
    b = b / np.linalg.norm(b, axis=1, keepdims=True)
    b = np.where(np.sum(a * b, axis=1, keepdims=True) < 0.0, -b, b)
    return 4.0 * np.arctan2(np.linalg.norm(a - b, axis=1), np.linalg.norm(a + b, axis=1))


def largest_turn(quaternions):
    """The largest turn from one sample to the next."""
    return np.max(turns_between(quaternions[1:], quaternions[:-1]), initial=0.0)


def off_goal(rows, goal):
    return np.max(np.abs(rows[-1] - goal))


def moving_at_end(rows):
    return np.max(np.abs(rows[-1] - rows[-2])) if len(rows) > 1 else 0.0


def differing(a, b, names=("positions", "velocities", "accelerations", "time")):
    return [name for name in names if not np.array_equal(getattr(a, name), getattr(b, name))]


def strategy_of(name):
    return ADAPTIVE if name == "ADAPTIVE" else FIXED


def labelled_time_excess(time, origin_s, samples, ts):
    """How the returned instants leave the time vector (k Ts without one):
    its labels on the command's rows, then steps of Ts, each to the rounding
    of the instants (a row held one sample more may take the instant before
    it plus Ts)."""
    given = time_vector(0.0 if origin_s is None else origin_s, samples, ts)
    rounding = 8 * np.spacing(max(abs(time[0]), abs(time[-1]), 1.0))
    rows = min(len(time), samples)
    if not np.all(np.abs(time[:rows] - given[:rows]) <= rounding):
        return "the time vector's labels are not kept"
    if len(time) > 1 and not np.all(np.abs(np.diff(time) - ts) <= 1e-9 * ts + 2 * rounding):
        return "the instants do not advance by Ts"
    return None


class OnConfiguredShaper:
    """A call's sample time and a fresh shaper configured for it."""

    @property
    def ts(self):
        return 1.0 / self.rate_hz

    def shaper(self):
        return configured_shaper(self.ts, self.policy, self.zero_acceleration)

    def orchestrator(self, columns):
        return shaper.ResidualAlignmentOrchestrator(self.ts, columns, columns, shaper.ResidualPathScope.ALL_JOINTS,
                                                    self.zero_acceleration)


@dataclasses.dataclass(frozen=True)
class JointCall(OnConfiguredShaper):
    """A joint command, the configuration and the arguments of the call
    under test, and the call run before it."""

    rate_hz: float
    policy: str
    zero_acceleration: bool
    strategy: str
    command: Generated
    form: str
    margin_s: float
    limits: dict
    finalize_tail: bool
    primer: str
    window_s: float
    weight: float
    profile: tuple
    time_origin_s: float
    derivatives: str

    @property
    def values(self):
        return self.command.values

    def derivative_rows(self):
        return command_derivatives(self.derivatives, self.values, self.ts)

    def switch_limits(self):
        return residual_switch_limits(self.limits, self.values)

    def arguments(self, **changes):
        """process_trajectory's keyword arguments."""
        command_dot, command_ddot = self.derivative_rows()
        arguments = dict(command_dot=command_dot, command_ddot=command_ddot,
                         time_vector=time_vector(self.time_origin_s, len(self.values), self.ts),
                         vibration_shaping_weight=self.weight,
                         vibration_shaping_weight_profile=weight_profile(self.profile, len(self.values)),
                         residual_transition_margin_s=self.margin_s,
                         residual_switch_limits=self.switch_limits(),
                         finalize_tail=self.finalize_tail,
                         modal_inference_strategy=strategy_of(self.strategy))
        arguments.update(changes)
        return arguments

    def call(self, native):
        if self.form == "shape_trajectory":
            arguments = self.arguments()
            return native.shape_trajectory(self.values, **{key: arguments[key] for key in (
                "command_dot", "command_ddot", "time_vector", "modal_inference_strategy")})
        return native.process_trajectory(self.values, **self.arguments())

    def velocities_and_accelerations(self):
        """The derivatives the call takes for the command: its own where
        given, else forward differences, each from the one below."""
        command_dot, command_ddot = self.derivative_rows()
        velocities = forward_differences(self.values, self.ts) if command_dot is None else command_dot
        accelerations = forward_differences(velocities, self.ts) if command_ddot is None else command_ddot
        return velocities, accelerations

    def target(self):
        """The alignment target the guide's residual alignment finds for the
        call (None: nothing to align)."""
        velocities, accelerations = self.velocities_and_accelerations()
        return self.orchestrator(self.values.shape[1]).detect_target(
            velocities, accelerations, self.margin_s, self.switch_limits(), True)


# shape_trajectory takes no margin, so it hands over only where the
# zero-acceleration requirement moves the transition back: one call in four.
@st.composite
def joint_calls(draw, forms=("process_trajectory",) * 3 + ("shape_trajectory",), limits=switch_limits()):
    rate_hz = draw(st.sampled_from(RATES_HZ))
    ts = 1.0 / rate_hz
    call = dict(rate_hz=rate_hz, policy=draw(st.sampled_from(POLICIES)),
                zero_acceleration=draw(st.booleans()),
                strategy=draw(st.sampled_from(["FIXED", "ADAPTIVE"])),
                command=draw(joint_commands(ts)), form=draw(st.sampled_from(forms)))
    if call["form"] == "shape_trajectory":
        # It takes no margin, limits, weights nor tail setting.
        call.update(margin_s=0.0, limits=None, finalize_tail=True, weight=1.0, profile=None)
    else:
        call.update(margin_s=draw(margins(ts)), limits=draw(limits), finalize_tail=draw(FINALIZE_TAIL),
                    weight=draw(SHAPING_WEIGHTS), profile=draw(weight_profiles()))
    call.update(primer=draw(st.sampled_from(list(PRIMERS))), window_s=draw(number(0.01, 0.3, 4)),
                time_origin_s=draw(TIME_ORIGINS), derivatives=draw(DERIVATIVES))
    return JointCall(**call)


def checked_outcome(run, case):
    """Notes what the call said, for a failing example's report, counts the
    branches it reached, and checks that its outcome is one of the three."""
    reasons = run.diagnostics.fallback_reasons if run.diagnostics else None
    note(f"outcome {run.outcome}, warnings {run.warned}, reasons {reasons}")
    event(f"outcome: {run.outcome}")
    if case.weight < 1.0 or case.profile is not None:
        event(f"outcome under a weight {'profile' if case.profile else 'below 1'}: {run.outcome}")
    if reasons and any("cannot reach the attach state" in reason for reason in reasons):
        event("the reach check refused a switch")
    assert run.outcome in OUTCOMES
    return run


@dataclasses.dataclass
class WholeCall:
    result: object
    warned: list
    outcome: str
    diagnostics: object
    plain: object


def run_whole_call(case):
    """The call under test, after another call on the same shaper, and the
    same call shaped plainly from a new motion as well."""
    native = case.shaper()
    native.reset()
    plain = native.process_trajectory(case.values, **case.arguments(residual_shaping_strategy=None,
                                                                    residual_switch_limits=None))
    prime(native, case.primer, case.ts)
    result, warned = called(lambda: case.call(native))
    run = WholeCall(result, warned, native.last_aligned_tail_outcome,
                    native.last_residual_switch_diagnostics, plain)
    return checked_outcome(run, case)


@given(case=joint_calls())
def test_a_hand_over_ends_on_the_goal_at_rest(case):
    """And says so: no warning; diagnostics only of a planned switch; the
    derivatives are the forward differences of the positions; the time
    vector labels the rows."""
    run = run_whole_call(case)
    if run.outcome != "handed_over":
        return
    native, command, positions = case.shaper(), case.values, run.result.positions
    assert case.weight > 0.0 and case.profile is None
    assert run.warned == []
    assert off_goal(positions, command[-1]) <= GOAL_TOLERANCE
    assert moving_at_end(positions) <= GOAL_TOLERANCE
    assert np.array_equal(run.result.velocities, native.finite_difference_first(positions))
    assert np.array_equal(run.result.accelerations, native.finite_difference_second(run.result.velocities))
    assert labelled_time_excess(run.result.time, case.time_origin_s, len(command), case.ts) is None
    if case.limits is None:
        assert run.diagnostics is None, run.diagnostics.fallback_reasons
    else:
        assert run.diagnostics is not None and run.diagnostics.selected_candidate is not None


@given(case=joint_calls())
def test_a_hand_over_keeps_the_step_rule(case):
    """Without switch limits both figures; with them the figure whose bound
    the caller left out (the second difference without an acceleration
    bound, the one-sample change without a velocity bound)."""
    run = run_whole_call(case)
    if run.outcome != "handed_over":
        return
    limits = case.limits or {}
    figures = [figure for figure, bound in ((0, "max_acceleration_rad_s2"), (1, "max_velocity_rad_s"))
               if case.limits is None or bound not in limits]
    event(f"hand-over judged on {len(figures)} figures")
    assert rule_excess(run.result.positions, case.values, run.plain.positions, case.ts, figures) == {}


# A switch QP is accepted with its rows off by up to 1e-6 of the data's size
# (some rad): a position may leave the caller's box by that much.
POSITION_BOX_TOLERANCE_RAD = 1e-5
# The derivatives a switch is bounded in, and the caller's bound of each;
# one the caller leaves out is the command's envelope: per joint 1.5 times
# the larger peak of the raw and the plain-shaped command.
ENVELOPE_BOUNDS = (("velocities", "max_velocity_rad_s"), ("accelerations", "max_acceleration_rad_s2"))


def switch_bound_excess(case, run):
    """Per joint, the planned switch's peak speed and acceleration (in the
    differences of JointTrajectory over its own rows, raw samples
    switch_start_index to the attach sample) beyond the caller's bound, or,
    where the caller gives none, beyond 1.5 times the larger peak of the
    raw command (without the rest that repeats its last sample) and of the
    plain-shaped command; and its positions outside the caller's box. Each is taken on the instants the call returns,
    its time vector's where it has one. A planner solves to a tolerance: a
    figure may pass its bound by a thousandth of the largest bound of that
    derivative. The jerk is left out: the switch bounds the jerk of its own
    accelerations, which three nested differences of its positions read up
    to twice as high."""
    switch = run.diagnostics.selected_candidate
    rows = slice(switch.switch_start_index, switch.switch_start_index + switch.duration_samples)
    if rows.stop - rows.start < 3:
        return {}
    figures = timing.JointTrajectory(run.result.positions[rows], time=run.result.time[rows])
    raw_rows = without_final_rest(case.values)
    commands = [timing.JointTrajectory(run.plain.positions, time=run.plain.time)]
    if len(raw_rows) >= 3:
        commands.append(timing.JointTrajectory(raw_rows, time=run.plain.time[:len(raw_rows)]))
    limits = case.limits or {}
    excess = {}
    for name, bound in ENVELOPE_BOUNDS:
        if bound in limits:
            allowed = np.asarray(limits[bound], dtype=float)
        else:
            allowed = STEP_RATIO_LIMIT * np.max([np.max(np.abs(getattr(command, name)), axis=0)
                                                 for command in commands], axis=0)
        allowed = allowed + 1e-3 * np.max(allowed)
        peak = np.max(np.abs(getattr(figures, name)), axis=0)
        excess.update({(name, joint): f"{peak[joint]:.6g} > {allowed[joint]:.6g}"
                       for joint in range(len(peak)) if not peak[joint] <= allowed[joint]})
    if "position_margin_rad" in limits:
        lower, upper = case.switch_limits().position_bounds_rad
        outside = np.maximum(lower - run.result.positions[rows], run.result.positions[rows] - upper)
        excess.update({("positions", joint): f"{np.max(outside[:, joint]):.6g} outside"
                       for joint in range(outside.shape[1]) if not np.max(outside[:, joint]) <= POSITION_BOX_TOLERANCE_RAD})
    return excess


@given(case=joint_calls(forms=("process_trajectory",), limits=switch_limits(required=True)))
def test_a_switch_keeps_the_bounds_given_or_the_commands_envelope(case):
    run = run_whole_call(case)
    if run.outcome != "handed_over":
        return
    event("a switch with bounds of the caller's" if set(case.limits) & {bound for _, bound in ENVELOPE_BOUNDS}
          else "a switch in the command's envelope")
    assert switch_bound_excess(case, run) == {}


@given(case=joint_calls())
def test_the_raw_command_comes_with_one_warning_and_a_true_reason(case):
    run = run_whole_call(case)
    assert len(run.warned) == (run.outcome == "raw_command"), run.warned
    if run.outcome != "raw_command":
        return
    command, result = case.values, run.result
    assert case.weight > 0.0 and case.profile is None
    # Held at its end while the shaper's tail runs, with its own derivatives.
    assert len(result.positions) == len(run.plain.positions)
    np.testing.assert_array_equal(result.positions, held(command, len(result.positions)))
    velocities, accelerations = case.velocities_and_accelerations()
    np.testing.assert_array_equal(result.velocities, held_with_zeros(velocities, len(result.positions)))
    np.testing.assert_array_equal(result.accelerations, held_with_zeros(accelerations, len(result.positions)))
    assert labelled_time_excess(result.time, case.time_origin_s, len(command), case.ts) is None
    assert_true_reason(case, run, JointFacts(case, run))


@given(case=joint_calls())
def test_plain_shaping_is_the_call_without_an_aligned_tail(case):
    """Which a weight profile or a weight of 0 always give."""
    run = run_whole_call(case)
    if case.profile is not None or case.weight == 0.0:
        assert run.outcome == "plain_shaping"
    if run.outcome != "plain_shaping":
        return
    assert run.warned == []
    assert run.diagnostics is None, run.diagnostics.fallback_reasons
    assert differing(run.result, run.plain) == []


@given(case=joint_calls(forms=("process_trajectory",)))
def test_windows_add_up_to_the_whole_call(case):
    """And say what it says, warning exactly when they hold the raw command."""
    native, command = case.shaper(), case.values
    native.reset()
    whole, _ = called(lambda: native.process_trajectory(command, **case.arguments()))
    outcome = native.last_aligned_tail_outcome
    prime(native, case.primer, case.ts)
    handle, warned = called(lambda: native.create_windowed_buffer(command, window_s=case.window_s,
                                                                  **case.arguments()))
    windows, warned_filling = called(lambda: drained(handle))
    windowed, diagnostics = native.last_aligned_tail_outcome, native.last_residual_switch_diagnostics
    warned += warned_filling
    note(f"whole {outcome}, windowed {windowed}, warnings {warned}")
    assert len(warned) == (windowed == "raw_command"), warned
    if missed_deadline(diagnostics):
        event("a windowed switch missed its deadline")
        return
    assert windowed == outcome
    for name in ("positions", "velocities", "accelerations"):
        np.testing.assert_array_equal(np.vstack([getattr(w, name) for w in windows]), getattr(whole, name),
                                      err_msg=name)
    np.testing.assert_allclose(np.concatenate([w.time for w in windows]), whole.time, rtol=0.0,
                               atol=64 * np.spacing(max(1.0, np.max(np.abs(whole.time)))))


@given(case=joint_calls(forms=("process_trajectory",)))
def test_a_qualification_warns_exactly_when_it_returns_the_raw_command(case):
    native, command = case.shaper(), case.values
    # It always runs the tail, and takes no weight profile.
    arguments = case.arguments(vibration_shaping_weight_profile=None)
    del arguments["finalize_tail"], arguments["vibration_shaping_weight_profile"]
    native.reset()
    called(lambda: native.process_trajectory(command, **arguments))
    outcome = native.last_aligned_tail_outcome
    prime(native, case.primer, case.ts)
    _, warned = called(lambda: native.qualify_windowed_buffer(command, window_s=case.window_s, **arguments))
    qualified = native.last_aligned_tail_outcome
    note(f"whole {outcome}, qualification {qualified}, warnings {warned}")
    assert len(warned) == (qualified == "raw_command"), warned
    if missed_deadline(native.last_residual_switch_diagnostics):
        return
    assert qualified == outcome


# Why the raw command came back: each reason of the guide's table, as a
# pattern, and what it claims about the call.

MISSED_DEADLINE = "missed its switch-start emission deadline"


def missed_deadline(diagnostics):
    return diagnostics is not None and any(MISSED_DEADLINE in reason for reason in diagnostics.fallback_reasons)


def printed(figure, text, digits=3):
    """Whether `text`, a figure of a reason printed to `digits` significant
    digits, reads `figure`, up to the rounding of the last digit (and of
    the instants the call took the figure from)."""
    value = float(text)
    last_digit = 10.0 ** (math.floor(math.log10(abs(value))) - digits + 1) if value else 0.0
    return abs(figure - value) <= 0.5 * last_digit * (1.0 + 1e-6) + 1e-6


def above_the_limit(text, digits=3):
    """Whether a ratio a reason prints to `digits` significant digits may lie
    above 1.5: a ratio just above it prints as 1.5."""
    value = float(text)
    return value + 0.5 * 10.0 ** (math.floor(math.log10(abs(value))) - digits + 1) > STEP_RATIO_LIMIT


class JointFacts:
    """What a joint call's reason may be checked against: the call's
    arguments, its plain-shaped and its fully shaped command."""

    unit = "rad"
    task_space = False

    def __init__(self, case, run):
        self.case, self.run = case, run
        self.command = case.values
        self.limits = case.limits
        self.plain_positions = run.plain.positions
        self._shaped = None

    def target(self):
        return self.case.target()

    def shaped(self):
        """The command shaped plainly at full weight: the shaped branch."""
        if self._shaped is None:
            native = self.case.shaper()
            native.reset()
            self._shaped = native.process_trajectory(self.command, **self.case.arguments(
                residual_shaping_strategy=None, residual_switch_limits=None, vibration_shaping_weight=1.0))
        return self._shaped


class ToolFacts(JointFacts):
    """What a tool call's reason may be checked against: its positions, the
    plain-shaped path or the error that solving it into joints raised."""

    unit = "m"
    task_space = True

    def __init__(self, case, run):
        self.case, self.run = case, run
        self.command = case.path.values[:, :3]
        self.limits = None
        self.plain_positions = None if run.plain is None else run.plain.positions
        self.plain_error = run.plain_error

    def target(self):
        return tool_target(self.case)


def tool_target(case):
    """The alignment target of a tool path's positions (None: nothing to
    align)."""
    velocities = forward_differences(case.path.values[:, :3], case.ts)
    return case.orchestrator(3).detect_target(velocities, forward_differences(velocities, case.ts), case.margin_s)


def starts_in_motion(command):
    return len(command) >= 2 and not np.array_equal(command[0], command[1])


def _decelerates_from_the_start(facts, match):
    assert facts.limits is None
    target = facts.target()
    assert target is not None and target.target_index == 0
    assert starts_in_motion(facts.command)


def _margin_leaves_no_ramp(facts, match):
    # A margin of 0, and no calm sample before the target to move the
    # transition back to where the zero-acceleration requirement asks for
    # one.
    assert facts.limits is None
    assert facts.case.margin_s == 0.0
    target = facts.target()
    assert target is not None and 0 < target.target_index == target.transition_start_index


def _no_ramp_keeps_the_rule(facts, match):
    assert facts.limits is None
    target = facts.target()
    assert target is not None and target.transition_start_index < target.target_index
    if match["best"] is not None:
        assert above_the_limit(match["second"]) or above_the_limit(match["change"])
        assert 1 <= int(match["best"]) < len(facts.command)
        assert match["rows"] == "positions" or facts.task_space


def _branch_short_of_the_goal(facts, match):
    assert not facts.case.finalize_tail
    assert match["unit"] == facts.unit
    if facts.plain_positions is not None:
        # The plain-shaped command ends where the weighted branch does.
        distance = off_goal(facts.plain_positions, facts.command[-1])
        assert distance > GOAL_TOLERANCE
        assert math.isclose(distance, float(match["distance"]), rel_tol=5e-3, abs_tol=1e-12)


def _safeguard(facts, match):
    raise AssertionError("a safeguard the guide knows no command to reach: " + match.string)


def _margin_leaves_no_switch_start(facts, match):
    assert facts.limits is not None and facts.case.margin_s == 0.0
    target = facts.target()
    assert target is not None and 0 < target.target_index == target.transition_start_index


def _search_starts_after_the_transition(facts, match):
    assert "max_search_s" in facts.limits
    target = facts.target()
    earliest_s = (target.target_index - target.switch_earliest_start_index) * facts.case.ts
    start_s = (target.target_index - target.transition_start_index) * facts.case.ts
    assert earliest_s < start_s
    assert printed(earliest_s, match["earliest"]) and printed(start_s, match["start"])


def _search_too_short(facts, match):
    assert "max_search_s" in facts.limits
    count = int(match["count"])
    assert count < 4
    assert count == math.ceil(facts.limits["max_search_s"] / facts.case.ts - 1e-12) + 1


def _target_among_the_first_samples(facts, match):
    assert facts.limits is not None
    target = facts.target()
    assert target.target_index == int(match["target"]) and int(match["count"]) == target.target_index + 1 < 4
    assert starts_in_motion(facts.command)


def _transition_start(facts, match):
    target = facts.target()
    start = target.transition_start_index
    assert printed(start * facts.case.ts, match["when"])
    return start


def _shaped_does_not_trail(facts, match):
    assert facts.limits is not None
    start = _transition_start(facts, match)
    shaped = path_length(facts.shaped().positions)
    raw = path_length(facts.command)
    assert shaped[start] >= raw[start] - 1e-9


def _shaped_never_covers(facts, match):
    assert facts.limits is not None
    start = _transition_start(facts, match)
    assert np.max(path_length(facts.shaped().positions)) < path_length(facts.command)[start] + 1e-9


def _shaped_arrives_before_the_target(facts, match):
    assert facts.limits is not None
    lag_s = float(match["lag"])
    assert lag_s > 0.0
    # Shifted earlier by its lag, the shaped command is on its last row at
    # the target: every row from the target's instant plus the lag on is.
    target = facts.target()
    shaped = facts.shaped().positions
    first = math.ceil(target.target_index + lag_s * (1.0 - 5e-3) / facts.case.ts - 1e-9)
    if first < len(shaped):
        assert np.max(np.abs(shaped[first:] - shaped[-1])) <= GOAL_TOLERANCE


def _no_switch_found(facts, match):
    limits, diagnostics = facts.limits, facts.run.diagnostics
    assert limits is not None
    tried = list(diagnostics.attempted_duration_samples)
    assert "feasible" not in diagnostics.attempt_outcomes
    if match["count"] is not None:
        assert (int(match["count"]), int(match["shortest"]), int(match["longest"])) == (
            len(tried), min(tried), max(tried))
    elif match["only"] is not None:
        assert tried == [int(match["only"])]
    else:
        assert tried == []
    budget = limits.get("max_qp_attempts", 10)
    spent = match["spent"] or match["spent_all"] or ("1" if match["spent_one"] else None)
    assert (spent is not None) == (diagnostics.attempts >= budget)
    if spent is not None:
        event("reason: the search spent every attempt")
        assert int(spent) == budget
    target = facts.target()
    longest = target.target_index - target.switch_earliest_start_index + 1
    assert (match["reach"] is not None) == bool(tried and max(tried) >= longest)
    if match["reach"] is not None:
        assert (match["reach"] == "max_search_s before the alignment target") == (
            target.switch_earliest_start_index > 0)
    for reason in diagnostics.fallback_reasons[:-1]:
        if (refusal := REACH_REFUSAL.search(reason)) is not None:
            assert_unreachable(facts, refusal)


def _planned_switch_breaks_the_rule(facts, match):
    limits = facts.limits
    assert limits is not None
    assert ((above_the_limit(match["second"]) and "max_acceleration_rad_s2" not in limits) or
            (above_the_limit(match["change"]) and "max_velocity_rad_s" not in limits))


def _missed_deadline(facts, match):
    raise AssertionError("a whole call has no switch-start deadline to miss: " + match.string)


def _ik_failed(facts, match):
    assert facts.task_space
    if match["path"].startswith("the plain-shaped"):
        # The same call shaped plainly raises the same error.
        assert facts.plain_error is not None and re.search(f"at sample {match['sample']}\\b", facts.plain_error)


# The guide's table of reasons, each with its check.
REASONS = [(re.compile(pattern), check) for pattern, check in [
    (r"the command decelerates from its first sample on, which leaves no sample to ramp over: the hand-over "
     r"would step the command's velocity", _decelerates_from_the_start),
    (r"the transition margin leaves no sample to ramp over, so the hand-over would step the command's velocity",
     _margin_leaves_no_ramp),
    (r"no ramp the command leaves room for keeps the hand-over free of a step(: the best \((?P<best>\d+) "
     r"samples\) would raise the peak second difference of the (?P<rows>positions|executed positions) to "
     r"(?P<second>\S+) times and their largest one-sample change to (?P<change>\S+) times the larger of the raw "
     r"and the plain-shaped command's \(1\.5 allowed\))?", _no_ramp_keeps_the_rule),
    (r"the shaped branch ends (?P<distance>\S+) (?P<unit>rad|m) from the command's last sample, short of the "
     r"goal: without the shaper's final tail it has not arrived there", _branch_short_of_the_goal),
    (r"the hand-over would end \S+ (rad|m) from the command's last sample, still moving \S+ (rad|m) in its last "
     r"sample", _safeguard),
    (r"the transition margin leaves no sample to start a switch on before the alignment target",
     _margin_leaves_no_switch_start),
    (r"max_search_s lets the switch start at most (?P<earliest>\S+) s before the alignment target, later than "
     r"the transition start (?P<start>\S+) s before it, so no sample is left to start it on",
     _search_starts_after_the_transition),
    (r"max_search_s leaves the switch (?P<count>\d+) samples up to the alignment target, fewer than the 4 the "
     r"shortest switch spans", _search_too_short),
    (r"the alignment target lies on the command's sample (?P<target>\d+), which leaves (?P<count>\d+) samples "
     r"up to the alignment target, fewer than the 4 the shortest switch spans", _target_among_the_first_samples),
    (r"the shaped command does not trail the raw one along the path at the transition start, (?P<when>\S+) s "
     r"into the command, so a switch has no lag to take out", _shaped_does_not_trail),
    (r"the shaped command's path, which cuts the raw command's corners, never covers the length the raw one "
     r"has covered at the transition start, (?P<when>\S+) s into the command, so a switch has no lag to take "
     r"out", _shaped_never_covers),
    (r"the shaped command, shifted earlier by its lag of (?P<lag>\S+) s, has arrived before the alignment "
     r"target, so no switch can attach to it there", _shaped_arrives_before_the_target),
    (r"no switch within the limits was found( among the (?P<count>\d+) switch durations the search tried "
     r"\((?P<shortest>\d+) to (?P<longest>\d+) samples\)| in the one switch duration the search tried "
     r"\((?P<only>\d+) samples\))?(; it spent (all (?P<spent>\d+) max_qp_attempts|all (?P<spent_all>\d+) attempts "
     r"max_qp_attempts allows|(?P<spent_one>the one attempt) max_qp_attempts allows))?(; the longest starts "
     r"(?P<reach>on the command's first sample|max_search_s before the alignment target))?", _no_switch_found),
    (r"the planned switch would raise the peak second difference of the positions to (?P<second>\S+) times and "
     r"their largest one-sample change to (?P<change>\S+) times the larger of the raw and the plain-shaped "
     r"command's \(1\.5 allowed\), and the limits give no velocity or acceleration bound of their own",
     _planned_switch_breaks_the_rule),
    (r"the selected candidate missed its switch-start emission deadline \(solve_time_s=(?P<solve>\S+), "
     r"deadline_s=(?P<deadline>\S+)\)", _missed_deadline),
    (r"no switch could be planned: .*", _safeguard),
    (r"the inverse kinematics cannot solve (?P<path>the plain-shaped tool path the hand-over is judged against|"
     r"the hand-over's tool path) into joints \(task-space IK did not converge at sample (?P<sample>\d+)\)",
     _ik_failed),
]]


def assert_true_reason(case, run, facts):
    """The raw command's reason is one of the guide's table, the warning
    gives it, and what it says holds for the call."""
    assert run.diagnostics is not None and run.diagnostics.fallback_reasons
    reason = run.diagnostics.fallback_reasons[-1]
    assert run.warned[0].startswith(WARNING_PREFIX + reason), run.warned
    for pattern, check in REASONS:
        if (match := pattern.fullmatch(reason)) is not None:
            event(f"reason: {check.__name__.strip('_').replace('_', ' ')}")
            check(facts, match)
            return
    raise AssertionError(f"a reason the guide's table does not give: {reason!r}")


# A switch candidate the planner refused as out of the bounds' reach.
REACH_REFUSAL = re.compile(r"(?P<kind>modal_aware|command_space) duration=(?P<duration>\d+): joint (?P<joint>\d+) "
                           r"cannot reach the attach state in (?P<seconds>\S+) s within the (?P<bounds>.+) bounds?")


def _bound_names(limits):
    """The boxes a switch is planned in: the caller's position box, and a
    velocity, acceleration and jerk box each (the caller's or the
    command's envelope)."""
    names = (["position"] if "position_margin_rad" in limits else []) + ["velocity", "acceleration", "jerk"]
    return ", ".join(names[:-1]) + " and " + names[-1]


def assert_unreachable(facts, refusal):
    """What a refusal names holds: the switch's length and bounds, and, on
    the native grid (modal-aware candidates are optimised at 250 Hz by
    default), that no trajectory tied by trapezoidal integration, as the
    switch QP is, carries the joint from the switch's start state to its
    attach state within the bounds. The bounds are taken 2 % tighter: a
    trajectory found within them reaches with room to spare for the
    rounding of the states rebuilt here and for the tolerance the planner
    solves to."""
    case, limits = facts.case, facts.limits
    duration, joint = int(refusal["duration"]), int(refusal["joint"])
    assert 0 <= joint < facts.command.shape[1]
    assert printed((duration - 1) * case.ts, refusal["seconds"])
    assert refusal["bounds"] == _bound_names(limits)
    if refusal["kind"] == "modal_aware" and case.rate_hz != 250.0:
        event("reach refusal on a coarser grid: its text checked")
        return
    event("reach refusal checked against a linear program")
    states = switch_states(facts, duration)
    if states is None:
        return
    bounds = switch_bounds(facts, joint)
    assert not reachable(states[0][:, joint], states[1][:, joint], case.ts, duration,
                         {name: None if bound is None else bound * 0.98 if name != "position" else bound
                          for name, bound in bounds.items()}), (
        f"joint {joint} reaches from {states[0][:, joint]} to {states[1][:, joint]} within {bounds}")


def switch_states(facts, duration):
    """The states a switch of `duration` samples leaves the raw command in
    and attaches to the aligned branch in: position, velocity and
    acceleration of the raw command (its derivatives as the call takes
    them) at the switch's first sample, and of the blend of the raw command
    and the shaped branch, shifted earlier by its lag, at the target."""
    case = facts.case
    target = facts.target()
    attach = target.target_index
    start = attach - duration + 1
    shaped = facts.shaped()
    time = np.arange(len(shaped.positions)) * case.ts
    advance = shaper.find_alignment_advance(path_length(facts.command), path_length(shaped.positions), time,
                                            time[:len(facts.command)], target.transition_start_index)
    if advance is None or start < 0:
        return None
    velocities, accelerations = case.velocities_and_accelerations()
    leave = np.array([facts.command[start], velocities[start], accelerations[start]])
    at = min(attach * case.ts + advance, time[-1])
    branch = np.array([[np.interp(at, time, values[:, j]) for j in range(values.shape[1])]
                       for values in (shaped.positions, shaped.velocities, shaped.accelerations)])
    raw = np.array([facts.command[attach], velocities[attach], accelerations[attach]])
    return leave, (1.0 - case.weight) * raw + case.weight * branch


def switch_bounds(facts, joint):
    """The bounds of one joint's switch: the caller's, or 1.5 times the
    larger peak of the raw and the plain-shaped command."""
    limits, case = facts.limits, facts.case
    raw_rows = without_final_rest(facts.command)
    trajectories = [timing.JointTrajectory(rows, dt=case.ts) for rows in (raw_rows, facts.plain_positions)
                    if len(rows) >= 3]
    bounds = {}
    for name, key, attribute in (("velocity", "max_velocity_rad_s", "velocities"),
                                 ("acceleration", "max_acceleration_rad_s2", "accelerations"),
                                 ("jerk", "max_jerk_rad_s3", "jerks")):
        if key in limits:
            bounds[name] = float(limits[key][joint])
        else:
            bounds[name] = STEP_RATIO_LIMIT * max(np.max(np.abs(getattr(t, attribute)[:, joint]))
                                                  for t in trajectories) if trajectories else None
    if "position_margin_rad" in limits:
        lower, upper = position_box(facts.command, limits["position_margin_rad"])
        bounds["position"] = (lower[joint], upper[joint])
    else:
        bounds["position"] = None
    return bounds


def reachable(leave, attach, ts, samples, bounds):
    """Whether positions q, velocities v and accelerations a on `samples`
    instants Ts apart, with q[k+1] = q[k] + Ts/2 (v[k] + v[k+1]) and
    v[k+1] = v[k] + Ts/2 (a[k] + a[k+1]), go from the state `leave` to the
    state `attach` ([q, v, a]) with |v|, |a| and |a[k+1] - a[k]| / Ts
    within their bounds and q within its box: a linear program."""
    n = samples
    rows, right = [], []

    def index(kind, k):
        return kind * n + k

    for k in range(n - 1):
        for value, rate in ((0, 1), (1, 2)):
            row = np.zeros(3 * n)
            row[index(value, k + 1)], row[index(value, k)] = 1.0, -1.0
            row[index(rate, k)] = row[index(rate, k + 1)] = -0.5 * ts
            rows.append(row)
            right.append(0.0)
    for kind in range(3):
        for k, value in ((0, leave[kind]), (n - 1, attach[kind])):
            row = np.zeros(3 * n)
            row[index(kind, k)] = 1.0
            rows.append(row)
            right.append(value)
    boxes = [bounds["position"] or (None, None)] * n
    boxes += [(-bounds["velocity"], bounds["velocity"]) if bounds["velocity"] is not None else (None, None)] * n
    boxes += [(-bounds["acceleration"], bounds["acceleration"]) if bounds["acceleration"] is not None
              else (None, None)] * n
    inequalities, limits = None, None
    if bounds["jerk"] is not None and n > 1:
        steps = scipy.sparse.diags([-np.ones(n - 1), np.ones(n - 1)], [0, 1], shape=(n - 1, n))
        jerk = scipy.sparse.hstack([scipy.sparse.csr_matrix((n - 1, 2 * n)), steps]) / ts
        inequalities = scipy.sparse.vstack([jerk, -jerk])
        limits = np.full(2 * (n - 1), bounds["jerk"])
    result = scipy.optimize.linprog(np.zeros(3 * n), A_ub=inequalities, b_ub=limits, A_eq=np.array(rows),
                                    b_eq=np.array(right), bounds=boxes, method="highs")
    return result.status == 0


@dataclasses.dataclass(frozen=True)
class ToolCall(OnConfiguredShaper):
    rate_hz: float
    policy: str
    zero_acceleration: bool
    strategy: str
    path: ToolPath
    margin_s: float
    finalize_tail: bool
    primer: str
    window_s: float
    weight: float
    profile: tuple
    time_origin_s: float

    def arguments(self, **changes):
        samples = len(self.path.values)
        arguments = dict(time_vector=time_vector(self.time_origin_s, samples, self.ts),
                         vibration_shaping_weight=self.weight,
                         vibration_shaping_weight_profile=weight_profile(self.profile, samples),
                         residual_transition_margin_s=self.margin_s, finalize_tail=self.finalize_tail,
                         modal_inference_strategy=strategy_of(self.strategy))
        arguments.update(changes)
        return arguments

    def call(self, native, values=None, **changes):
        return native.process_task_space_trajectory(self.path.values if values is None else values,
                                                    self.path.seed, **self.arguments(**changes))


@st.composite
def tool_calls(draw, orientation=st.booleans(), noise=ROUNDING_NOISE, turned=st.just(0.0), every_held=st.just(0.0),
               turns=TURNS):
    rate_hz = draw(st.sampled_from(RATES_HZ))
    ts = 1.0 / rate_hz
    return ToolCall(rate_hz=rate_hz, policy=draw(st.sampled_from(POLICIES)),
                    zero_acceleration=draw(st.booleans()), strategy=draw(st.sampled_from(["FIXED", "ADAPTIVE"])),
                    path=draw(tool_paths(ts, orientation, noise, turned, every_held, turns)),
                    margin_s=draw(margins(ts)),
                    finalize_tail=draw(FINALIZE_TAIL), primer=draw(st.sampled_from(list(PRIMERS))),
                    window_s=draw(number(0.01, 0.3, 4)), weight=draw(SHAPING_WEIGHTS),
                    profile=draw(weight_profiles()), time_origin_s=draw(TIME_ORIGINS))


@dataclasses.dataclass
class ToolRun:
    result: object
    warned: list
    outcome: str
    diagnostics: object
    raw_joints: np.ndarray
    plain: object
    plain_error: str


def command_joints(case):
    """The joints of the command itself, with its own orientations, as a
    call solves them (what a hand-over's joints are judged against): each
    sample from the joints of the one before, the first from the seed, with
    the built-in solver's settings, the binding's defaults. None where a
    sample does not converge. (A call with no shaping weight would not do:
    the rows past the command re-time its turns.)"""
    dynamics = ur5_dynamics()
    joints = np.asarray(case.path.seed, dtype=float)
    rows = []
    for row in case.path.values:
        if len(row) == 7:
            # Normalised as the call normalises it, operation for operation.
            pose = np.array(row, dtype=float)
            x, y, z, w = pose[3:]
            pose[3:] = pose[3:] / math.sqrt(x * x + y * y + z * z + w * w)
        else:
            # A position alone keeps the orientation the tool has at the seed.
            pose = np.concatenate([row, dynamics.get_forward_kinematics(joints)[1]])
        joints, report = dynamics.get_inverse_kinematics(pose, joints, get_report=True)
        if not report.converged:
            return None
        rows.append(joints)
    return np.array(rows)


def run_tool_call(case):
    """The raw path's and the plain-shaped path's joints (None where the
    inverse kinematics cannot follow the plain path), then the call under
    test after another call on the same shaper; None if it raised where it
    may."""
    native = case.shaper()
    raw_joints = command_joints(case)
    if raw_joints is None:
        # The inverse kinematics cannot follow the path itself: no path an
        # integrator could send.
        note("the inverse kinematics cannot solve the command itself")
        assume(False)
    plain_error = None
    try:
        plain = case.call(native, residual_shaping_strategy=None)
    except RuntimeError as error:
        note(f"plain shaping: {error}")
        plain, plain_error = None, str(error)
    prime(native, case.primer, case.ts)
    try:
        result, warned = called(lambda: case.call(native))
    except RuntimeError as error:
        # Where the raw path solves, an aligned tail that cannot solve its
        # shaped branch returns the raw path; only plain shaping has nothing
        # else to return.
        assert plain is None and (case.weight == 0.0 or case.profile is not None
                                  or tool_target(case) is None), str(error)
        return None
    run = ToolRun(result, warned, native.last_aligned_tail_outcome, native.last_residual_switch_diagnostics,
                  raw_joints, plain, plain_error)
    return checked_outcome(run, case)


def solved_pose_excess(joints, positions, orientations):
    """How far the tool's pose at `joints` lies from the path's (m, rad)."""
    tool, quaternions = ur5_dynamics().get_forward_kinematics_batch(joints)
    excess = {"position": np.max(np.linalg.norm(tool - positions, axis=1))}
    if orientations is not None:
        excess["orientation"] = np.max(turns_between(quaternions, orientations))
    return {name: value for name, value in excess.items() if not value <= IK_POSE_TOLERANCE}


@given(case=tool_calls())
def test_a_tool_path_gets_what_its_outcome_promises(case):
    """On the goal at rest (tool and joints) and within the hand-over rule on
    both; the raw path with its own orientations, the joints solved for them,
    one warning and a true reason; or plain shaping."""
    run = run_tool_call(case)
    if run is None:
        return
    command, tool, ts = case.path.values, run.result.positions, case.ts
    assert len(run.warned) == (run.outcome == "raw_command"), run.warned
    assert labelled_time_excess(run.result.time, case.time_origin_s, len(command), ts) is None
    if case.profile is not None or case.weight == 0.0:
        assert run.outcome == "plain_shaping"
    if run.outcome == "plain_shaping":
        assert run.diagnostics is None, run.diagnostics.fallback_reasons
        assert run.plain is not None
        assert differing(run.result, run.plain, ("positions", "orientations", "joint_positions", "time")) == []
    elif run.outcome == "raw_command":
        np.testing.assert_array_equal(tool, held(command[:, :3], len(tool)))
        orientations = None if command.shape[1] == 3 else held(command[:, 3:], len(tool))
        assert solved_pose_excess(run.result.joint_positions, held(command[:, :3], len(tool)), orientations) == {}
        assert_true_reason(case, run, ToolFacts(case, run))
    else:
        joints = run.result.joint_positions
        assert off_goal(tool, command[-1, :3]) <= GOAL_TOLERANCE
        assert moving_at_end(tool) <= GOAL_TOLERANCE and moving_at_end(joints) <= GOAL_TOLERANCE
        if run.plain is not None:
            assert rule_excess(tool, command[:, :3], run.plain.positions, ts) == {}
            assert rule_excess(joints, run.raw_joints, run.plain.joint_positions, ts) == {}


def shaped_outputs(run):
    """The call's output and, where it solved, the plain-shaped one."""
    return [("call", run.result)] + ([("plain", run.plain)] if run.plain is not None else [])


@given(case=tool_calls(orientation=st.just(True)))
def test_the_tool_turns_to_the_goal_orientation_by_steps_of_the_path(case):
    """Each output starts on the first orientation; a hand-over ends on the
    last one, and so does plain shaping with the shaper's tail once the tool
    is back on its last position (without the tail it returns the leading
    rows of the call with it: test_each_turn_happens_in_time); neither turns
    by more in a sample than 1.25 times the path's largest turn from one
    sample to the next; the raw path keeps its orientations."""
    run = run_tool_call(case)
    if run is None:
        return
    command = case.path.values
    limit = TURN_RATIO_LIMIT * largest_turn(command[:, 3:]) + GOAL_TOLERANCE
    for name, output in shaped_outputs(run):
        assert turns_between(output.orientations[0], command[0, 3:])[0] <= GOAL_TOLERANCE, name
    orientations = run.result.orientations
    if run.outcome == "raw_command":
        assert np.max(turns_between(orientations, held(command[:, 3:], len(orientations)))) <= GOAL_TOLERANCE
    else:
        if run.outcome == "handed_over":
            assert turns_between(orientations[-1], command[-1, 3:])[0] <= GOAL_TOLERANCE
        assert largest_turn(orientations) <= limit
    if run.plain is not None and off_goal(run.plain.positions, command[-1, :3]) <= GOAL_TOLERANCE:
        if case.finalize_tail:
            assert turns_between(run.plain.orientations[-1], command[-1, 3:])[0] <= GOAL_TOLERANCE
        assert largest_turn(run.plain.orientations) <= limit


def turn_ends(quaternions):
    """The rows on which a turn of the command ends: its orientation turned
    into the row by more than rounding does, and does not into the next."""
    turning = turns_between(quaternions[1:], quaternions[:-1]) > HELD_TURN_RAD
    return [k + 1 for k in range(len(turning)) if turning[k] and (k + 1 == len(turning) or not turning[k + 1])]


def turns_off_path(orientations, path):
    """For each orientation, the rotation angle to the nearest orientation on
    the SLERP path through the rows of `path` (the shorter arc between each
    two neighbours), of either sign."""
    kept = np.append(True, np.any(path[1:] != path[:-1], axis=1))
    path = path[kept] if np.sum(kept) > 1 else path[[0, 0]]
    a, b = path[:-1], path[1:]
    b = np.where(np.sum(a * b, axis=1, keepdims=True) < 0.0, -b, b)
    arc = 2.0 * np.arctan2(np.linalg.norm(a - b, axis=1), np.linalg.norm(a + b, axis=1))
    normal = b - np.sum(a * b, axis=1, keepdims=True) * a
    length = np.linalg.norm(normal, axis=1, keepdims=True)
    normal = np.divide(normal, length, out=np.zeros_like(normal), where=length > 0.0)
    x, y = orientations @ a.T, orientations @ normal.T
    # q and -q are one rotation: the arc holds it where either lies over it.
    angle = np.arctan2(y, x)
    opposite = np.where(angle > 0.0, angle - np.pi, angle + np.pi)
    over = ((angle >= 0.0) & (angle <= arc)) | ((opposite >= 0.0) & (opposite <= arc))
    in_plane = np.minimum(np.hypot(x, y), 1.0)
    to_arc = 2.0 * np.arccos(in_plane)
    to_ends = 2.0 * np.arccos(np.minimum(np.maximum(np.abs(x), np.abs(orientations @ b.T)), 1.0))
    return np.min(np.where(over, np.minimum(to_arc, to_ends), to_ends), axis=1)


def late_turns(orientations, command, delay_rows, goes_on=False):
    """The turns of the command (rows of its clean quaternions) that have not
    happened in `orientations` by the row the command's turn ends on plus
    `delay_rows`, or by the last row where that lies past it; and, once the
    last turn has happened so, the rows at rest that leave the orientation it
    reached. A turn has happened once a row comes within 1e-3 rad of the
    command's orientations from the turn's end on, the SLERP between its
    samples included: a shaped tool that does not stop where the command
    does passes the turn's end between two rows. Output that `goes_on` in
    rows it leaves out (plain shaping without the shaper's tail) is not held
    to a row past its last."""
    past_end = delay_rows
    late = {}
    for end in turn_ends(command):
        if goes_on and end + past_end > len(orientations) - 1:
            continue
        deadline = min(end + past_end, len(orientations) - 1)
        off = turns_off_path(orientations[:deadline + 1], command[end:])
        if not np.min(off) <= TURNED_RAD:
            reached = np.flatnonzero(turns_off_path(orientations, command[end:]) <= TURNED_RAD)
            late[end] = (f"by row {deadline} still {np.min(off):.3g} rad off; there from row "
                         f"{reached[0] if len(reached) else None} of {len(orientations)}")
    ends = turn_ends(command)
    if ends and ends[-1] not in late and not (goes_on and ends[-1] + past_end > len(orientations) - 1):
        deadline = min(ends[-1] + past_end, len(orientations) - 1)
        off = turns_between(orientations[deadline:], np.repeat(command[-1:], len(orientations) - deadline, axis=0))
        if not np.max(off) <= TURNED_RAD:
            late["at rest"] = f"{np.max(off):.3g} rad off after row {deadline}"
    return late


TASK_SPACE_FIELDS = ("positions", "velocities", "accelerations", "orientations", "joint_positions",
                     "joint_velocities", "joint_accelerations", "time")


@given(case=tool_calls(orientation=st.just(True)))
def test_each_turn_happens_in_time(case):
    """Each turn of the command, in place or on the way, ends in the output
    (within 1e-3 rad) no later than the command's own turn ends plus the
    delay shaping gives the path, bounded by the output's rows past the
    command's last row (those of the shaper's final tail where the call
    leaves it out); at rest the tool keeps the orientation it reached.
    Without the tail, plain shaping, and the raw command where the call
    with the tail returns it too, return the leading rows of the call with
    it, every field, bit for bit."""
    run = run_tool_call(case)
    if run is None:
        return
    clean = case.path.clean.values[:, 3:]
    ends = turn_ends(clean)
    if ends and ends[-1] < len(clean) - 1:
        event("the command rests after its last turn")
    if case.finalize_tail:
        tail_rows = None
    else:
        try:
            with_tail = case.call(case.shaper(), residual_shaping_strategy=None, finalize_tail=True)
            native = case.shaper()
            aligned_with_tail, _ = called(lambda: case.call(native, finalize_tail=True))
        except RuntimeError as error:
            note(str(error))
            return
        tail_rows = len(with_tail.positions)
        leading = [(run.plain, with_tail)] if run.plain is not None else []
        if run.outcome in ("raw_command", "plain_shaping") and native.last_aligned_tail_outcome == run.outcome:
            event(f"without the tail: {run.outcome}")
            leading.append((run.result, aligned_with_tail))
        for without, whole in leading:
            for name in TASK_SPACE_FIELDS:
                np.testing.assert_array_equal(np.asarray(getattr(without, name)),
                                              np.asarray(getattr(whole, name))[:len(without.positions)],
                                              err_msg=name)
    for name, output in shaped_outputs(run):
        delay_rows = max((len(output.positions) if tail_rows is None else tail_rows) - len(clean), 0)
        goes_on = not case.finalize_tail and (name == "plain" or run.outcome == "plain_shaping")
        assert late_turns(output.orientations, clean, delay_rows, goes_on) == {}, name


@given(case=tool_calls(orientation=st.just(True), noise=ROUNDING, turned=SUB_THRESHOLD_TURNS))
def test_a_held_orientation_with_rounding_is_held(case):
    """The output equals the noise-free one within 1e-9 rad: with a
    planner's rounding on the held orientations, and with one held sample
    turned by less than 1e-9 rad."""
    native = case.shaper()
    try:
        noisy, _ = called(lambda: case.call(native))
        noisy_outcome = native.last_aligned_tail_outcome
        clean, _ = called(lambda: case.call(native, case.path.clean.values))
    except RuntimeError as error:
        note(str(error))
        assume(False)
    assert native.last_aligned_tail_outcome == noisy_outcome
    assert noisy.orientations.shape == clean.orientations.shape
    assert np.max(turns_between(noisy.orientations, clean.orientations)) <= GOAL_TOLERANCE


@given(case=tool_calls(orientation=st.just(True), noise=st.just(0.0), every_held=EVERY_HELD_SAMPLE,
                       turns=SMALL_TURNS))
def test_noise_on_every_held_orientation_changes_nothing(case):
    """Every held sample turned by 1e-10 to 0.99e-9 rad about an axis of its
    own, so that no two neighbouring rows of a hold are equal (a planner
    that re-computes each sample): the outcome, the row count and every
    field are the noise-free call's, bit for bit, but the orientations of
    the raw command, which come back as sent (within 1e-9 rad)."""
    native = case.shaper()
    try:
        noisy, _ = called(lambda: case.call(native))
        noisy_outcome = native.last_aligned_tail_outcome
        clean, _ = called(lambda: case.call(native, case.path.clean.values))
    except RuntimeError as error:
        note(str(error))
        assume(False)
    assert native.last_aligned_tail_outcome == noisy_outcome
    event(f"outcome: {noisy_outcome}")
    for name in TASK_SPACE_FIELDS:
        if name == "orientations" and noisy_outcome == "raw_command":
            assert np.max(turns_between(noisy.orientations, clean.orientations)) <= GOAL_TOLERANCE
        else:
            np.testing.assert_array_equal(np.asarray(getattr(noisy, name)), np.asarray(getattr(clean, name)),
                                          err_msg=name)


@given(case=tool_calls())
def test_task_space_windows_add_up_to_the_whole_call(case):
    native, command = case.shaper(), case.path.values
    try:
        whole, warned = called(lambda: case.call(native))
    except RuntimeError as error:
        note(str(error))
        assume(False)
    outcome = native.last_aligned_tail_outcome
    prime(native, case.primer, case.ts)
    handle, warned = called(lambda: native.create_task_space_windowed_buffer(
        command, case.path.seed, window_s=case.window_s, **case.arguments()))
    assert native.last_aligned_tail_outcome == outcome
    assert len(warned) == (outcome == "raw_command"), warned
    windows = drained(handle)
    for name in ("positions", "orientations", "joint_positions", "velocities", "joint_velocities"):
        np.testing.assert_array_equal(np.vstack([getattr(w.trajectory, name) for w in windows]),
                                      getattr(whole, name), err_msg=name)
