"""What NativeShaper returns for generated commands: every call that asks for
an aligned tail keeps the promise of the outcome it names, whatever the
command, the configuration and the arguments.

- "handed_over": the last row is the command's last row (joints; for a tool
  path its position and orientation) within 1e-9, at rest, with no warning;
  the hand-over rule holds (peak |second difference| / Ts² and largest
  one-sample change within 1.5 times the larger of the raw and the
  plain-shaped command's), a switch planned without bounds of the caller's
  keeps per joint within 1.5 times the commands' peak speed and
  acceleration, and a tool turns to its last orientation by no larger steps
  than 1.5 times the path's own.
- "raw_command": the raw command held at its end (a tool path with its
  orientations), exactly one AlignedTailFallbackWarning, and a reason that
  tells the caller something true.
- "plain_shaping": bit for bit the call with residual_shaping_strategy=None,
  no warning.

The windows of a buffer add up to the whole call, and the outcome and the
diagnostics describe the latest call: each example runs a call with another
outcome on the same shaper first. Each property is a test of its own, so that
one that fails often does not keep Hypothesis from finding another. The
"ci" profile of conftest.py runs a fixed set of examples,
VANTREL_HYPOTHESIS_PROFILE=long many more (README, Testing)."""

import dataclasses
import warnings

import numpy as np
from hypothesis import assume, given, note
from hypothesis import strategies as st

import _korrin_shaper
from backend_fixtures import quintic_move
from property_fixtures import (ADAPTIVE, FINALIZE_TAIL, FIXED, POLICIES, RATES_HZ, Generated, ToolPath,
                               configured_shaper, joint_commands, margins, number,
                               residual_switch_limits, switch_limits, tool_paths)

Warning_ = _korrin_shaper.AlignedTailFallbackWarning
shaper = _korrin_shaper.control.shaper
timing = _korrin_shaper.util.timing
OUTCOMES = ("handed_over", "raw_command", "plain_shaping")
# A hand-over's last row lies on the command's last row, rad (m for the tool),
# and moves less than this in its last sample.
GOAL_TOLERANCE = 1e-9
STEP_RATIO_LIMIT = 1.5
# Texts of the planner's inner workings: a caller can change nothing by them.
INTERNAL_REASONS = ("planner_search_exhausted:", "output_stop_index must be")
NO_ALIGNMENT = "the shaped branch never produced a valid residual alignment"
# Only a windowed switch has an emission deadline; missing it is a matter of
# timing, and the windows then hold the raw command.
MISSED_DEADLINE = "missed its switch-start emission deadline"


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


def step_figures(positions, ts):
    """[peak |second difference| / Ts², largest one-sample change]."""
    second, first = np.diff(positions, n=2, axis=0), np.diff(positions, axis=0)
    return np.array([np.max(np.abs(second), initial=0.0) / ts**2, np.max(np.abs(first), initial=0.0)])


def rule_excess(positions, raw, plain, ts):
    """The figures of the hand-over rule that exceed their limit."""
    limits = STEP_RATIO_LIMIT * np.maximum(step_figures(raw, ts), step_figures(plain, ts))
    return {name: f"{figure:.6g} > {limit:.6g}" for name, figure, limit in
            zip(["second difference / Ts^2", "one-sample change"], step_figures(positions, ts), limits)
            if not figure <= limit * (1.0 + 1e-12)}


def envelope_excess(positions, raw, plain, ts, switch):
    """Per joint, the switch's peak speed and acceleration (the differences
    of JointTrajectory) beyond 1.5 times the larger of the raw and the plain
    command's, whose every row counts (a command may stop hard on its last
    samples), but the rest that repeats the raw command's last sample: the
    planner measures the command as given, ending in motion where it does.
    The switch's are taken on the rows whose differences lie
    inside it (its joins to the raw command and to the shaped branch keep
    the hand-over rule), and a joint the commands keep still may move by a
    thousandth of the largest joint's figure: the planner solves to a
    tolerance. The jerk is left out: the planner bounds its own, and the
    nested differences of JointTrajectory read a switch that keeps that
    bound up to twice as high."""
    def peaks(rows, first=0, last=None, inner=0):
        if len(rows) < 3:
            return np.zeros((2, rows.shape[1]))
        trajectory = timing.JointTrajectory(rows, dt=ts)
        return np.array([np.max(np.abs(values[first + inner * order:(last or len(rows)) - inner * order]),
                                axis=0, initial=0.0)
                         for order, values in enumerate((trajectory.velocities, trajectory.accelerations),
                                                        start=1)])
    moving = len(raw)
    while moving >= 2 and np.array_equal(raw[moving - 1], raw[moving - 2]):
        moving -= 1
    limits = STEP_RATIO_LIMIT * np.maximum(peaks(raw[:moving]), peaks(plain))
    limits += 1e-3 * np.max(limits, axis=1, keepdims=True)
    figures = peaks(positions, switch.switch_start_index, switch.switch_start_index + switch.duration_samples + 1,
                    inner=1)
    return {(name, joint): f"{figures[row, joint]:.6g} > {limits[row, joint]:.6g}"
            for row, name in enumerate(["speed", "acceleration"])
            for joint in range(positions.shape[1]) if not figures[row, joint] <= limits[row, joint]}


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


def internal_reasons(diagnostics):
    reason = diagnostics.fallback_reasons[-1]
    return [reason for internal in INTERNAL_REASONS if internal in reason]


def missed_deadline(diagnostics):
    return diagnostics is not None and any(MISSED_DEADLINE in reason for reason in diagnostics.fallback_reasons)


def strategy_of(name):
    return ADAPTIVE if name == "ADAPTIVE" else FIXED


class OnConfiguredShaper:
    """A call's sample time and a fresh shaper configured for it."""

    @property
    def ts(self):
        return 1.0 / self.rate_hz

    def shaper(self):
        return configured_shaper(self.ts, self.policy, self.zero_acceleration)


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

    def arguments(self, **changes):
        """process_trajectory's keyword arguments."""
        arguments = dict(residual_transition_margin_s=self.margin_s,
                         residual_switch_limits=residual_switch_limits(self.limits),
                         finalize_tail=self.finalize_tail,
                         modal_inference_strategy=strategy_of(self.strategy))
        arguments.update(changes)
        return arguments

    def call(self, native):
        if self.form == "shape_trajectory":
            return native.shape_trajectory(self.command.values,
                                           modal_inference_strategy=strategy_of(self.strategy))
        return native.process_trajectory(self.command.values, **self.arguments())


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
        # It takes no margin, limits nor tail setting.
        call.update(margin_s=0.0, limits=None, finalize_tail=True)
    else:
        call.update(margin_s=draw(margins(ts)), limits=draw(limits), finalize_tail=draw(FINALIZE_TAIL))
    call.update(primer=draw(st.sampled_from(list(PRIMERS))), window_s=draw(number(0.01, 0.3, 4)))
    return JointCall(**call)


def checked_outcome(run):
    """Notes what the call said, for a failing example's report, and checks
    that its outcome is one of the three."""
    note(f"outcome {run.outcome}, warnings {run.warned}, reasons "
         f"{run.diagnostics.fallback_reasons if run.diagnostics else None}")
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
    plain = native.process_trajectory(case.command.values, residual_shaping_strategy=None,
                                      finalize_tail=case.finalize_tail,
                                      modal_inference_strategy=strategy_of(case.strategy))
    prime(native, case.primer, case.ts)
    result, warned = called(lambda: case.call(native))
    run = WholeCall(result, warned, native.last_aligned_tail_outcome,
                    native.last_residual_switch_diagnostics, plain)
    return checked_outcome(run)


@given(case=joint_calls())
def test_a_hand_over_ends_on_the_goal_at_rest(case):
    """And says so: no warning; diagnostics only of a planned switch; the
    derivatives are the forward differences of the positions."""
    run = run_whole_call(case)
    if run.outcome != "handed_over":
        return
    native, command, positions = case.shaper(), case.command.values, run.result.positions
    assert run.warned == []
    assert off_goal(positions, command[-1]) <= GOAL_TOLERANCE
    assert moving_at_end(positions) <= GOAL_TOLERANCE
    assert np.array_equal(run.result.velocities, native.finite_difference_first(positions))
    assert np.array_equal(run.result.accelerations, native.finite_difference_second(run.result.velocities))
    if case.limits is None:
        assert run.diagnostics is None, run.diagnostics.fallback_reasons
    else:
        assert run.diagnostics is not None and run.diagnostics.selected_candidate is not None


@given(case=joint_calls())
def test_a_hand_over_keeps_the_step_rule(case):
    run = run_whole_call(case)
    if run.outcome != "handed_over":
        return
    command, positions = case.command.values, run.result.positions
    assert rule_excess(positions, command, run.plain.positions, case.ts) == {}
    if case.limits is not None:
        switch = run.diagnostics.selected_candidate
        assert envelope_excess(positions, command, run.plain.positions, case.ts, switch) == {}


@given(case=joint_calls())
def test_the_raw_command_comes_with_one_warning_and_a_reason(case):
    run = run_whole_call(case)
    assert len(run.warned) == (run.outcome == "raw_command"), run.warned
    if run.outcome != "raw_command":
        return
    command, positions = case.command.values, run.result.positions
    # Held at its end while the shaper's tail runs.
    assert len(positions) == len(run.plain.positions)
    np.testing.assert_array_equal(positions, held(command, len(positions)))
    assert run.diagnostics is not None and run.diagnostics.fallback_reasons
    assert internal_reasons(run.diagnostics) == []


@given(case=joint_calls(forms=("process_trajectory",), limits=switch_limits(required=True)))
def test_a_switch_that_fails_gives_a_true_reason(case):
    """A shaped branch that never aligned cannot be why a planned switch
    failed where the same call without limits hands over along a ramp."""
    run = run_whole_call(case)
    if run.outcome != "raw_command" or run.diagnostics.fallback_reasons[-1:] != [NO_ALIGNMENT]:
        return
    native = case.shaper()
    native.reset()
    called(lambda: native.process_trajectory(case.command.values, **case.arguments(residual_switch_limits=None)))
    assert native.last_aligned_tail_outcome != "handed_over"


@given(case=joint_calls())
def test_plain_shaping_is_the_call_without_an_aligned_tail(case):
    run = run_whole_call(case)
    if run.outcome != "plain_shaping":
        return
    assert run.warned == []
    assert run.diagnostics is None, run.diagnostics.fallback_reasons
    assert differing(run.result, run.plain) == []


@given(case=joint_calls(forms=("process_trajectory",)))
def test_windows_add_up_to_the_whole_call(case):
    """And say what it says, warning exactly when they hold the raw command."""
    native, command = case.shaper(), case.command.values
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
        return
    assert windowed == outcome
    for name in ("positions", "velocities", "accelerations"):
        np.testing.assert_array_equal(np.vstack([getattr(w, name) for w in windows]), getattr(whole, name),
                                      err_msg=name)
    np.testing.assert_allclose(np.concatenate([w.time for w in windows]), whole.time, rtol=0.0, atol=1e-12)


@given(case=joint_calls(forms=("process_trajectory",)))
def test_a_qualification_warns_exactly_when_it_returns_the_raw_command(case):
    native, command = case.shaper(), case.command.values
    arguments = case.arguments()
    del arguments["finalize_tail"]  # it always runs the tail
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

    def arguments(self, **changes):
        arguments = dict(residual_transition_margin_s=self.margin_s, finalize_tail=self.finalize_tail,
                         modal_inference_strategy=strategy_of(self.strategy))
        arguments.update(changes)
        return arguments

    def call(self, native, **changes):
        return native.process_task_space_trajectory(self.path.path.values, self.path.seed,
                                                    **self.arguments(**changes))


@st.composite
def tool_calls(draw, orientation=st.booleans()):
    rate_hz = draw(st.sampled_from(RATES_HZ))
    ts = 1.0 / rate_hz
    return ToolCall(rate_hz=rate_hz, policy=draw(st.sampled_from(POLICIES)),
                    zero_acceleration=draw(st.booleans()), strategy=draw(st.sampled_from(["FIXED", "ADAPTIVE"])),
                    path=draw(tool_paths(ts, orientation)), margin_s=draw(margins(ts)),
                    finalize_tail=draw(FINALIZE_TAIL), primer=draw(st.sampled_from(list(PRIMERS))),
                    window_s=draw(number(0.01, 0.3, 4)))


def has_alignment_target(case):
    """Whether the tool path has a final deceleration to align: without one
    an aligned tail is plain shaping."""
    positions = case.path.path.values[:, :3]
    velocities = timing.sample_aligned_first_difference(positions, case.ts)
    accelerations = timing.sample_aligned_first_difference(velocities, case.ts)
    orchestrator = shaper.ResidualAlignmentOrchestrator(case.ts, 3, 3, shaper.ResidualPathScope.ALL_JOINTS,
                                                        case.zero_acceleration)
    return orchestrator.detect_target(velocities, accelerations, case.margin_s) is not None


@dataclasses.dataclass
class ToolRun:
    result: object
    warned: list
    outcome: str
    diagnostics: object
    raw: object
    plain: object


def run_tool_call(case):
    """The raw path's and the plain-shaped path's joints (None where the
    inverse kinematics cannot follow the plain path), then the call under
    test after another call on the same shaper; None if it raised where it
    may."""
    native = case.shaper()
    try:
        raw = case.call(native, vibration_shaping_weight=0.0, residual_shaping_strategy=None)
    except RuntimeError as error:
        # The inverse kinematics cannot follow the path itself: no path an
        # integrator could send.
        note(str(error))
        assume(False)
    try:
        plain = case.call(native, residual_shaping_strategy=None)
    except RuntimeError as error:
        note(f"plain shaping: {error}")
        plain = None
    prime(native, case.primer, case.ts)
    try:
        result, warned = called(lambda: case.call(native))
    except RuntimeError as error:
        # Where the raw path solves, an aligned tail that cannot solve its
        # shaped branch returns the raw path; only plain shaping has nothing
        # else to return.
        assert plain is None and not has_alignment_target(case), str(error)
        return None
    run = ToolRun(result, warned, native.last_aligned_tail_outcome, native.last_residual_switch_diagnostics,
                  raw, plain)
    return checked_outcome(run)


@given(case=tool_calls())
def test_a_tool_path_gets_what_its_outcome_promises(case):
    """On the goal at rest (tool and joints) and within the hand-over rule on
    both; the raw path and one warning; or plain shaping."""
    run = run_tool_call(case)
    if run is None:
        return
    command, tool, ts = case.path.path.values, run.result.positions, case.ts
    assert len(run.warned) == (run.outcome == "raw_command"), run.warned
    if run.outcome == "plain_shaping":
        assert run.diagnostics is None, run.diagnostics.fallback_reasons
        assert run.plain is not None
        assert differing(run.result, run.plain, ("positions", "orientations", "joint_positions", "time")) == []
    elif run.outcome == "raw_command":
        assert run.diagnostics is not None and run.diagnostics.fallback_reasons
        assert internal_reasons(run.diagnostics) == []
        np.testing.assert_array_equal(tool, held(command[:, :3], len(tool)))
    else:
        joints = run.result.joint_positions
        assert off_goal(tool, command[-1, :3]) <= GOAL_TOLERANCE
        assert moving_at_end(tool) <= GOAL_TOLERANCE and moving_at_end(joints) <= GOAL_TOLERANCE
        if run.plain is not None:
            assert rule_excess(tool, command[:, :3], run.plain.positions, ts) == {}
            raw_joints = run.raw.joint_positions[: len(command)]
            assert rule_excess(joints, raw_joints, run.plain.joint_positions, ts) == {}


@given(case=tool_calls(orientation=st.just(True)))
def test_the_tool_turns_to_the_goal_orientation_on_the_way(case):
    """A hand-over ends on the last orientation, and so does plain shaping
    once the tool is back on its last position; neither turns by more in
    a sample than 1.5 times the path's largest turn from one sample to the
    next; the raw path keeps its orientations."""
    run = run_tool_call(case)
    if run is None:
        return
    command, orientations = case.path.path.values, run.result.orientations
    limit = STEP_RATIO_LIMIT * largest_turn(command[:, 3:]) + GOAL_TOLERANCE
    if run.outcome == "raw_command":
        assert np.max(turns_between(orientations, held(command[:, 3:], len(orientations)))) <= GOAL_TOLERANCE
    else:
        if run.outcome == "handed_over":
            assert turns_between(orientations[-1], command[-1, 3:])[0] <= GOAL_TOLERANCE
        assert largest_turn(orientations) <= limit
    if run.plain is not None and off_goal(run.plain.positions, command[-1, :3]) <= GOAL_TOLERANCE:
        assert turns_between(run.plain.orientations[-1], command[-1, 3:])[0] <= GOAL_TOLERANCE
        assert largest_turn(run.plain.orientations) <= limit


@given(case=tool_calls())
def test_task_space_windows_add_up_to_the_whole_call(case):
    native, command = case.shaper(), case.path.path.values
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
    for name in ("positions", "joint_positions", "velocities", "joint_velocities"):
        np.testing.assert_array_equal(np.vstack([getattr(w.trajectory, name) for w in windows]),
                                      getattr(whole, name), err_msg=name)
