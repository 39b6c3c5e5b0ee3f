"""Windowed buffers and window qualification of NativeShaper."""

import gc
import re
import sys
import threading
import types
import weakref

import numpy as np
import pytest

import _korrin_shaper
from backend_fixtures import (Q_GOAL, Q_START, TS, falls_back, quintic_move, run_in_child,
                              ur5_shaper, warned_as_its_outcome)
from dynamics_fixtures import UR5_URDF

window = _korrin_shaper.control.window
Strategy = _korrin_shaper.control.shaper.ModalInferenceStrategy


def raises_exactly(exception, message):
    return pytest.raises(exception, match="^" + re.escape(message) + "$")


def drain(handle):
    """Every window of a joint-space handle, stacked, with the window records."""
    handle.fill_available()
    windows = []
    while (popped := handle.pop_window()) is not None:
        windows.append(popped)
    assert not handle.has_next()
    stack = lambda name: np.vstack([getattr(w, name) for w in windows])  # noqa: E731
    return stack("positions"), stack("velocities"), np.concatenate([w.time for w in windows]), windows


def tool_path(native, samples=80):
    start = native.compute_forward_kinematics(Q_START)
    s = np.clip(np.arange(samples) / (0.7 * samples), 0.0, 1.0)
    return start + np.outer(s * s * (3.0 - 2.0 * s), [0.06, -0.04, 0.05])


@pytest.mark.parametrize("policy, strategy, aligned, margin_s, window_s", [
    ("per_axis", Strategy.ADAPTIVE, None, 0.0, 0.05),
    ("combine_all_modes", Strategy.FIXED, "aligned_tail", 0.0, 0.1),
    ("combine_all_modes", Strategy.FIXED, "aligned_tail", 0.1, 0.1),
])
def test_windowed_output_equals_the_whole_command(policy, strategy, aligned, margin_s, window_s):
    command = quintic_move(0.8, 0.4)
    arguments = dict(residual_shaping_strategy=aligned, residual_transition_margin_s=margin_s,
                     modal_inference_strategy=strategy)
    native = ur5_shaper(shared_impulse_policy=policy)
    whole = warned_as_its_outcome(native, lambda: native.process_trajectory(command, **arguments))
    outcome = native.last_aligned_tail_outcome
    windowed = ur5_shaper(shared_impulse_policy=policy)
    handle = windowed.create_windowed_buffer(command, window_s=window_s, **arguments)
    assert isinstance(handle, window.TrajectoryWindowHandle)
    positions, velocities, time, windows = warned_as_its_outcome(windowed, lambda: drain(handle))
    assert windowed.last_aligned_tail_outcome == outcome
    np.testing.assert_allclose(positions, whole.positions, atol=1e-12)
    np.testing.assert_allclose(velocities, whole.velocities, atol=1e-9)
    np.testing.assert_allclose(time, whole.time, atol=1e-9)
    assert len(windows) > 3


def generated_plain_call(trial):
    """A plain call drawn from seed 20261 and `trial`: its shaper's settings
    and the arguments of its command, which may end in motion and may start
    at any instant (an epoch time too)."""
    rng = np.random.default_rng([20261, trial])
    ts = (0.004, 0.002, 0.001)[trial % 3]
    policy = ("per_axis", "combine_all_modes", "axis0", "max_delay_axis")[trial % 4]
    goal = Q_START + rng.uniform(-0.6, 0.6, 6)
    command = quintic_move(rng.uniform(0.1, 0.8), rng.choice([0.0, rng.uniform(0.0, 0.4)]),
                           goal=goal, ts=ts)
    if trial % 5 == 0:
        command = command[:int(0.7 * len(command))]
    start = (0.0, rng.uniform(0.0, 100.0), 1.7e9 + rng.uniform(0.0, 1e4), rng.uniform(1e3, 1e5))[trial % 4]
    arguments = dict(residual_shaping_strategy=None, time_vector=start + np.arange(len(command)) * ts,
                     vibration_shaping_weight=rng.choice([1.0, rng.uniform(0.2, 1.0)]),
                     modal_inference_strategy=(Strategy.FIXED, Strategy.ADAPTIVE)[trial % 2])
    return dict(sample_time_s=ts, shared_impulse_policy=policy), command, arguments, rng.uniform(0.008, 0.3)


# Each window length cuts the shaper's tail into chunks of its own, and the
# windows still add up to the whole call bit for bit, their instants too; a
# buffer drained before on the same shaper (here of the command's first half)
# leaves nothing behind.
@pytest.mark.parametrize("trial", range(24))
def test_plain_windows_add_up_to_the_whole_call_bit_for_bit(trial):
    settings, command, arguments, window_s = generated_plain_call(trial)
    whole = ur5_shaper(**settings).process_trajectory(command, **arguments)
    native = ur5_shaper(**settings)
    half = len(command) // 2
    drain(native.create_windowed_buffer(command[:half], window_s=window_s,
                                        **dict(arguments, time_vector=arguments["time_vector"][:half])))
    _, _, _, windows = drain(native.create_windowed_buffer(command, window_s=window_s, **arguments))
    assert sum(window.is_tail for window in windows) >= 1
    for name in ("positions", "velocities", "accelerations", "time"):
        stacked = np.concatenate([getattr(window, name) for window in windows])
        np.testing.assert_array_equal(stacked, getattr(whole, name), err_msg=name)


@pytest.mark.parametrize("finalize_tail", [False, True])
def test_a_switch_that_cannot_be_planned_emits_the_whole_raw_command(finalize_tail):
    """With no margin the switch has no sample to start on, so the plan fails:
    whole and windowed calls alike fall back to the whole raw command, which
    ends at rest on the raw endpoint, not cut short while the arm still moves."""
    command = quintic_move(0.8, 0.4)
    limits = _korrin_shaper.control.shaper.ResidualSwitchLimits(max_velocity_rad_s=[3.0] * 6)
    arguments = dict(residual_switch_limits=limits, finalize_tail=finalize_tail)
    native = ur5_shaper()
    no_room = re.escape("the transition margin leaves no sample to start a switch on")
    with falls_back(match=no_room):
        whole = native.process_trajectory(command, **arguments)
    assert native.last_residual_switch_diagnostics.fallback_reasons
    with falls_back(match=no_room):
        positions, _, time, _ = drain(ur5_shaper().create_windowed_buffer(command, window_s=0.1,
                                                                           **arguments))
    np.testing.assert_array_equal(whole.positions, positions)
    np.testing.assert_allclose(whole.time, time, atol=1e-9)
    np.testing.assert_array_equal(whole.positions[:len(command)], command)
    np.testing.assert_array_equal(whole.positions[-1], command[-1])


TAKEN_OVER = ("the joint stream of this window handle was taken over by another buffer or call "
              "of the same NativeShaper; its remaining windows cannot be shaped: close it and "
              "create a new buffer")
OTHER_MOVE = quintic_move(0.8, 0.4, start=Q_GOAL, goal=Q_START)


def another_buffer_shapes(native):
    native.create_windowed_buffer(OTHER_MOVE, residual_shaping_strategy=None,
                                  window_s=0.1).fill_available(1)


def another_buffer_continues(native):
    native.create_windowed_buffer(OTHER_MOVE, residual_shaping_strategy=None, window_s=0.1,
                                  reset_on_start=False).fill_available(1)


def a_whole_call_runs(native):
    native.process_trajectory(OTHER_MOVE, residual_shaping_strategy=None)


def a_sample_is_shaped(native):
    native.process_sample(Q_GOAL)


# The buffers of the two modes: plain shaping window by window, and the
# aligned tail (handing over with a margin), which makes every window at its
# first fill.
MODES = {
    "plain": dict(policy="per_axis", residual_shaping_strategy=None, residual_transition_margin_s=0.0),
    "aligned": dict(policy="combine_all_modes", residual_shaping_strategy="aligned_tail",
                    residual_transition_margin_s=0.1),
}


def mode_buffer(native, mode, **arguments):
    return native.create_windowed_buffer(
        quintic_move(0.8, 0.4), window_s=0.1,
        residual_shaping_strategy=MODES[mode]["residual_shaping_strategy"],
        residual_transition_margin_s=MODES[mode]["residual_transition_margin_s"], **arguments)


@pytest.mark.parametrize("disturb", [another_buffer_shapes, another_buffer_continues,
                                     a_whole_call_runs, a_sample_is_shaped])
@pytest.mark.parametrize("mode", MODES)
def test_a_handle_whose_stream_was_taken_over_refuses_to_shape(mode, disturb):
    """The handles and calls of one shaper share its joint stream: a handle
    whose stream another buffer or call has moved must not go on emitting
    samples computed from that other state. The windows made before are
    still its own and are handed out; then every call that would need a new
    window says why there is none."""
    reference, _, _, reference_windows = drain(
        mode_buffer(ur5_shaper(shared_impulse_policy=MODES[mode]["policy"]), mode))
    native = ur5_shaper(shared_impulse_policy=MODES[mode]["policy"])
    handle = mode_buffer(native, mode)
    if mode == "plain":
        assert handle.fill_available(2) == 2
        np.testing.assert_array_equal(handle.pop_window().positions, reference_windows[0].positions)
    else:
        # Makes nothing in aligned-tail mode: the windows are all still to make.
        assert handle.finalize_tail() is None
    disturb(native)
    if mode == "plain":
        # Made before the takeover: handed out as it was.
        assert handle.has_next()
        np.testing.assert_array_equal(handle.pop_window().positions, reference_windows[1].positions)
    with raises_exactly(RuntimeError, TAKEN_OVER):
        handle.has_next()
    with raises_exactly(RuntimeError, TAKEN_OVER):
        handle.pop_window()
    with raises_exactly(RuntimeError, TAKEN_OVER):
        handle.fill_available()
    with raises_exactly(RuntimeError, TAKEN_OVER):
        handle.finalize_tail()
    with raises_exactly(RuntimeError, TAKEN_OVER):
        handle.prefill()
    handle.close()
    assert not handle.has_next() and handle.pop_window() is None and handle.fill_available() == 0
    assert len(reference) > 0


def test_a_fill_is_refused_before_the_ready_windows_are_popped():
    command = quintic_move(0.8, 0.4)
    native = ur5_shaper()
    handle = native.create_windowed_buffer(command, residual_shaping_strategy=None, window_s=0.1)
    assert handle.fill_available(1) == 1
    a_whole_call_runs(native)
    with raises_exactly(RuntimeError, TAKEN_OVER):
        handle.fill_available(1)
    # The window made before is still handed out; nothing after it.
    assert handle.pop_window().start_index == 0
    with raises_exactly(RuntimeError, TAKEN_OVER):
        handle.pop_window()


def test_windows_a_fill_made_before_one_of_its_windows_failed_are_handed_out():
    """At this sample period the UR5's slow modes at the zero pose need an
    impulse beyond the bound while those of the stretched pose fit: the fill
    makes the stretched windows, then refuses the first window at the zero
    pose. The windows it made are queued and stay the handle's own after the
    stream is taken over."""
    sample_time_s = 7.6e-7
    stretched = np.array([0.0, -2.5, 2.5, 0.0, 0.0, 0.0])
    command = np.vstack([stretched] * 3 + [np.zeros(6)] * 3)
    native = ur5_shaper(sample_time_s=sample_time_s)
    handle = native.create_windowed_buffer(command, window_s=sample_time_s,
                                           residual_shaping_strategy=None,
                                           modal_inference_strategy=Strategy.ADAPTIVE)
    with pytest.raises(ValueError, match="^the modes of axis 0 need a ZVD impulse of "):
        handle.fill_available()
    native.process_sample(stretched)
    for start in range(3):
        assert handle.has_next()
        assert handle.pop_window().start_index == start
    with raises_exactly(RuntimeError, TAKEN_OVER):
        handle.has_next()
    with raises_exactly(RuntimeError, TAKEN_OVER):
        handle.pop_window()


def test_an_aligned_handle_makes_all_its_windows_at_its_first_fill():
    """Nothing of an aligned buffer is left to make after its first fill, so a
    later takeover of the stream takes nothing from it."""
    expected, _, _, _ = drain(mode_buffer(ur5_shaper(shared_impulse_policy="combine_all_modes"),
                                          "aligned"))
    native = ur5_shaper(shared_impulse_policy="combine_all_modes")
    handle = mode_buffer(native, "aligned")
    assert handle.fill_available(1) == 1
    a_whole_call_runs(native)
    positions, _, _, _ = drain(handle)
    np.testing.assert_array_equal(positions, expected)


@pytest.mark.parametrize("mode", MODES)
def test_a_handle_left_alone_is_unaffected(mode):
    """Queries, task-space calls without a reset (with the shaper's tail or
    without it, which still shapes it), a finished handle's successor that
    continues the stream, and another shaper's work leave a handle's stream
    alone: its windows are bit for bit those of a handle drained in one go."""
    policy = MODES[mode]["policy"]
    expected, expected_velocities, _, _ = drain(
        mode_buffer(ur5_shaper(shared_impulse_policy=policy), mode))
    native = ur5_shaper(shared_impulse_policy=policy)
    elsewhere = ur5_shaper(shared_impulse_policy=policy)
    handle = mode_buffer(native, mode, prefill_windows=2)
    assert handle.prefill() == 2
    windows = []
    while handle.has_next():
        native.infer_fitted_modes(types.SimpleNamespace(joint_angles=Q_GOAL, tcp_position=None))
        native.compute_forward_kinematics(Q_GOAL)
        warned_as_its_outcome(native, lambda: native.process_task_space_trajectory(
            tool_path(native, 20), Q_START, reset_on_start=False, finalize_tail=len(windows) % 2 == 0))
        warned_as_its_outcome(elsewhere, lambda: elsewhere.process_trajectory(OTHER_MOVE))
        handle.fill_available(1)
        windows.append(handle.pop_window())
    np.testing.assert_array_equal(np.vstack([w.positions for w in windows]), expected)
    np.testing.assert_array_equal(np.vstack([w.velocities for w in windows]), expected_velocities)
    # A buffer that continues the stream after the first one finished.
    successor = native.create_windowed_buffer(quintic_move(0.4, 0.2, start=Q_GOAL, goal=Q_GOAL),
                                              residual_shaping_strategy=None, window_s=0.1,
                                              reset_on_start=False)
    drain(successor)


@pytest.mark.parametrize("limits, message", [
    (dict(max_velocity_rad_s=[1.0] * 5),
     "residual_switch_limits.max_velocity_rad_s must have one entry per joint of the command (6); received 5"),
    (dict(max_jerk_rad_s3=[50.0] * 7, max_acceleration_rad_s2=[9.0] * 7),
     "residual_switch_limits.max_acceleration_rad_s2 must have one entry per joint of the command (6); received 7"),
    (dict(position_bounds_rad=([-9.0], [9.0])),
     "residual_switch_limits.position_bounds_rad must have one entry per joint of the command (6); received 1"),
])
def test_switch_limits_for_other_joints_are_refused_by_whole_and_windows(limits, message):
    """Limits that are not the command's are an error of the caller, not a
    switch that could not be planned: a whole command must not quietly return
    the raw command for them while its windows refuse them. (A bound the
    record itself refuses never gets this far.)"""
    command = quintic_move(0.8, 0.4)
    limits = _korrin_shaper.control.shaper.ResidualSwitchLimits(**limits)
    arguments = dict(residual_switch_limits=limits, residual_transition_margin_s=0.1)
    with raises_exactly(ValueError, message):
        ur5_shaper().create_windowed_buffer(command, window_s=0.1, **arguments).fill_available()
    native = ur5_shaper()
    with raises_exactly(ValueError, message):
        native.process_trajectory(command, **arguments)
    assert native.last_residual_switch_diagnostics is None


def test_window_length_is_required_and_a_float():
    native = ur5_shaper()
    with pytest.raises(TypeError):
        native.create_windowed_buffer(quintic_move())
    with pytest.raises(TypeError):
        native.create_windowed_buffer(quintic_move(), window_s=None)
    with pytest.raises(TypeError):
        native.create_windowed_buffer(quintic_move(), window_s=0.1, prefill_windows=1.0)
    with pytest.raises(TypeError):
        native.create_windowed_buffer(quintic_move(), window_s=0.1, prefill_windows=-1)
    with pytest.raises(RuntimeError):
        native.create_windowed_buffer(quintic_move(), window_s=0.1, modal_inference_strategy=None)
    with raises_exactly(ValueError, "window_s must be finite and positive."):
        native.create_windowed_buffer(quintic_move(), window_s=0.0)


def test_handles_outlive_the_shaper_and_belong_to_their_object():
    command = quintic_move(0.4, 0.2)
    native = ur5_shaper()
    handle = native.create_windowed_buffer(command, residual_shaping_strategy=None, window_s=0.06,
                                           prefill_windows=2)
    assert handle.prefill() == 2
    alive = weakref.ref(native)
    del native
    gc.collect()
    assert alive() is None
    expected, _, _, _ = drain(ur5_shaper().create_windowed_buffer(
        command, residual_shaping_strategy=None, window_s=0.06))
    positions, _, _, _ = drain(handle)
    np.testing.assert_array_equal(positions, expected)
    gone = weakref.ref(handle)
    del handle
    assert gone() is None


def test_qualification_selects_or_qualifies_one_length():
    native = ur5_shaper()
    command = quintic_move(0.4, 0.2)
    with raises_exactly(ValueError, "window_candidates_s must be provided when window_s is None"):
        native.qualify_windowed_buffer(command)
    with raises_exactly(ValueError, "window_candidates_s must be one-dimensional"):
        native.qualify_windowed_buffer(command, window_candidates_s=[[0.1]])
    with raises_exactly(RuntimeError, "window_s must be a number of seconds or None; received str"):
        native.qualify_windowed_buffer(command, window_s="0.2")
    # With a window length the candidates are not even read. Every window
    # ready before the first plays and no bound on the compute fractions: it
    # passes on any machine, however slow.
    result = native.qualify_windowed_buffer(command, window_s=0.2, window_candidates_s=[[0.1]],
                                            window_compute_fraction_limit=1e9, prefill_windows=1000,
                                            residual_shaping_strategy=None)
    assert type(result) is window.ShaperWindowQualificationResult
    assert result.window_s == 0.2 and result.passed
    # The tail windows are made and measured too.
    _, _, _, windows = drain(native.create_windowed_buffer(
        command, residual_shaping_strategy=None, window_s=0.2))
    assert result.measured_windows == len(windows)
    # Its default aligned tail returns the raw command, and it says so, as the
    # buffer it measures would.
    with falls_back(match="transition margin"):
        selected = native.qualify_windowed_buffer(command, window_candidates_s=np.array([0.1, 0.3]),
                                                  window_compute_fraction_limit=1e9)
    assert selected.window_s == 0.1
    assert native.last_aligned_tail_outcome == "raw_command"
    with raises_exactly(RuntimeError, "No window candidate passed real-time qualification."):
        native.qualify_windowed_buffer(command, window_candidates_s=[0.1],
                                       window_compute_fraction_limit=1e-12)


# A command without rows is a buffer without windows (its other arrays have
# no sample to match, so they are not checked) and a qualification that
# measures no window and passes; with nothing to align, nothing warns.
@pytest.mark.parametrize("arguments", [
    dict(),
    dict(residual_shaping_strategy=None, finalize_tail=False),
    dict(residual_transition_margin_s=0.1, time_vector=np.zeros(5), command_dot=np.ones((3, 2))),
])
def test_an_empty_command_is_a_buffer_without_windows(arguments):
    native = ur5_shaper()
    empty = np.zeros((0, 6))
    handle = warned_as_its_outcome(native, lambda: native.create_windowed_buffer(empty, window_s=0.1,
                                                                                 **arguments))
    assert warned_as_its_outcome(native, handle.fill_available) == 0
    assert handle.pop_window() is None and handle.finalize_tail() is None and not handle.has_next()
    arguments.pop("finalize_tail", None)
    for window_length in (dict(window_s=0.1), dict(window_candidates_s=[0.05, -1.0])):
        result = warned_as_its_outcome(native, lambda: native.qualify_windowed_buffer(
            empty, **window_length, **arguments))
        assert result.passed and result.measured_windows == 0 and result.underruns == 0
        assert (result.max_window_s, result.p99_window_s, result.min_buffer_margin_s) == (0.0, 0.0, 0.0)
    assert native.shaping_diagnostics.shaped_samples == 0


# A tool path needs a row: the task-space buffer computes the whole shaped
# path, with its joints, before it has a window to cut.
def test_a_task_space_buffer_refuses_a_path_without_rows():
    with pytest.raises(ValueError, match="^" + re.escape(
            "task command must be finite and shaped [N, 3] or [N, 7]; received shape [0, 7]")):
        ur5_shaper().create_task_space_windowed_buffer(np.zeros((0, 7)), Q_START, window_s=0.1)


# The buffer it measures, with every window length passing: a default call
# (no margin) returns the raw command, a margin hands over, and no aligned
# tail shapes plainly.
@pytest.mark.parametrize("arguments, outcome", [
    (dict(window_s=0.1), "raw_command"),
    (dict(window_candidates_s=[0.05, 0.1]), "raw_command"),
    (dict(window_s=0.1, residual_transition_margin_s=0.1), "handed_over"),
    (dict(window_candidates_s=[0.05, 0.1], residual_transition_margin_s=0.1), "handed_over"),
    (dict(window_s=0.1, residual_shaping_strategy=None), None),
])
def test_qualification_warns_exactly_when_the_buffer_it_measures_returns_the_raw_command(arguments, outcome):
    native = ur5_shaper()
    warned_as_its_outcome(native, lambda: native.qualify_windowed_buffer(
        quintic_move(), window_compute_fraction_limit=1e9, **arguments))
    assert native.last_aligned_tail_outcome == outcome


def test_task_space_buffer_cuts_the_processed_trajectory():
    native = ur5_shaper(shared_impulse_policy="axis0")
    command = tool_path(native)
    # Their default aligned tail (no margin) returns the raw path, and says so.
    with falls_back(match="transition margin"):
        whole = native.process_task_space_trajectory(command, Q_START)
    with falls_back(match="transition margin"):
        single = native.create_task_space_windowed_buffer(command, Q_START, prefill_windows=5)
    assert isinstance(single, window.TaskSpaceWindowHandle)
    only = single.pop_window()
    assert (only.start_index, only.stop_index) == (0, len(whole.positions))
    assert single.pop_window() is None and not single.has_next()
    with falls_back(match="transition margin"):
        handle = native.create_task_space_windowed_buffer(command, Q_START, window_s=0.1,
                                                          prefill_windows=0)
    assert handle.pop_window() is None and handle.has_next()
    handle.fill_available()
    joints = []
    while (popped := handle.pop_window()) is not None:
        joints.append(popped.trajectory.joint_positions)
    np.testing.assert_array_equal(np.vstack(joints), whole.joint_positions)


def test_task_space_buffer_argument_order():
    native = ur5_shaper()
    # window_s is converted before the command is read.
    with raises_exactly(RuntimeError, "window_s must be a number of seconds or None; received str"):
        native.create_task_space_windowed_buffer(np.zeros((2, 2, 3)), Q_START, window_s="long")
    with raises_exactly(ValueError, "ik_solver must be callable or None"):
        native.create_task_space_windowed_buffer(tool_path(native), Q_START, ik_solver=1)
    with pytest.raises(TypeError):
        native.create_task_space_windowed_buffer(tool_path(native), Q_START, prefill_windows=-1)


def test_task_space_buffer_solves_everything_during_the_call():
    native = ur5_shaper()
    dynamics = _korrin_shaper.Dynamics(str(UR5_URDF))
    calls = []

    def solve(target, seed):
        calls.append(1)
        pose = np.concatenate([target, dynamics.get_forward_kinematics(seed)[1]])
        return dynamics.get_inverse_kinematics(pose, seed)

    before = sys.getrefcount(solve)
    with falls_back(match="transition margin"):
        handle = native.create_task_space_windowed_buffer(tool_path(native), Q_START,
                                                          ik_solver=solve, window_s=0.05)
    solved = len(calls)
    assert solved > 0 and sys.getrefcount(solve) == before
    handle.fill_available()
    while handle.pop_window() is not None:
        pass
    assert len(calls) == solved


def popping_while_the_shaper_is_busy_in_a_python_solver():
    """A task-space call holds the shaper while its Python solver waits for
    the interpreter; a fill of a handle of the same shaper waits for the
    shaper without the interpreter lock; a pop on that handle, which holds the
    interpreter lock, must not wait for the fill. With a switch interval far
    longer than the scenario, threads change only where a call lets go of the
    interpreter lock, so the filler is inside its native wait before the
    popper runs."""
    native = ur5_shaper()
    dynamics = _korrin_shaper.Dynamics(str(UR5_URDF))
    handle = native.create_windowed_buffer(quintic_move(0.3, 0.1), residual_shaping_strategy=None,
                                           window_s=0.05, prefill_windows=1)
    assert handle.prefill() == 1
    inside, filling, popped = threading.Event(), threading.Event(), threading.Event()
    results = {}

    def solve(target, seed):
        if not inside.is_set():
            inside.set()
            popped.wait()
        pose = np.concatenate([target, dynamics.get_forward_kinematics(seed)[1]])
        return dynamics.get_inverse_kinematics(pose, seed)

    def filler():
        inside.wait()
        filling.set()
        results["filled"] = handle.fill_available()

    def popper():
        filling.wait()
        results["first"] = handle.pop_window()
        results["has_next"] = handle.has_next()
        popped.set()

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    threads = [threading.Thread(target=filler), threading.Thread(target=popper)]
    try:
        for thread in threads:
            thread.start()
        # Without its reset, which would take the joint stream from the handle.
        native.process_task_space_trajectory(tool_path(native, 30), Q_START, ik_solver=solve,
                                             reset_on_start=False)
    finally:
        sys.setswitchinterval(previous)
        for thread in threads:
            thread.join()
    assert results["first"].start_index == 0 and results["has_next"]
    assert results["filled"] > 0


def test_popping_never_waits_for_a_shaper_busy_in_a_python_solver():
    run_in_child(__name__, "popping_while_the_shaper_is_busy_in_a_python_solver")
