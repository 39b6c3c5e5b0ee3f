import math
import threading

import numpy as np
import pytest

import _korrin_shaper
from check_fixtures import raises_exactly
from residual_fixtures import MODES, TS, StopScenario, glide_request, terminal_residual

shaper = _korrin_shaper.control.shaper
timing = _korrin_shaper.util.timing
Planner = shaper.ResidualSwitchPlanner
Policy = shaper.ResidualSwitchSearchPolicy


def too_slow():
    return timing.JointStateLimits(qd=timing.JointStateBox([-0.1, -0.1], [0.1, 0.1]))


@pytest.mark.parametrize("sample_time_s", [0.0, float("nan"), -0.004])
def test_planner_rejects_sample_times(sample_time_s):
    with raises_exactly(ValueError, "sample_time_s must be finite and positive"):
        Planner(sample_time_s)


def test_last_diagnostics_follow_the_searches():
    planner = Planner(0.01)
    assert planner.last_diagnostics is None
    result = planner.plan(glide_request())
    stored = planner.last_diagnostics
    assert stored is not result.diagnostics
    for name in ["attempts", "seed_duration_samples", "attempted_duration_samples", "attempt_outcomes",
                 "fallback_reasons"]:
        assert getattr(stored, name) == getattr(result.diagnostics, name), name
    assert stored.selected_candidate.duration_samples == result.solution.trajectory.N == 8
    assert result.solution.start_index == 23

    # A request the planner refuses leaves the stored diagnostics alone.
    mismatched = glide_request(shaped_trajectory=timing.JointTrajectory(np.zeros((60, 3)), dt=0.01))
    with raises_exactly(ValueError, "raw and shaped trajectories must have the same joint count"):
        planner.plan(mismatched)
    assert planner.last_diagnostics.attempts == 1

    with pytest.raises(RuntimeError, match=r"; attempts=4, seed_duration_samples=8$"):
        planner.plan(glide_request(state_limits=too_slow(), max_qp_attempts=4))
    failed = planner.last_diagnostics
    assert failed.selected_candidate is None and failed.candidates == []
    assert failed.fallback_reasons[-1].startswith("planner_search_exhausted: ")
    assert failed.attempted_duration_samples == [8, 10, 14, 20]

    planner.reset()
    assert planner.last_diagnostics is None
    with pytest.raises(RuntimeError):
        planner.plan(None)


# Objects handed out earlier keep reading what they showed, whatever the
# planner does afterwards.
def test_results_outlive_later_searches():
    planner = Planner(0.01)
    result = planner.plan(glide_request())
    stored = planner.last_diagnostics
    candidate = stored.selected_candidate
    trajectory = result.solution.trajectory
    diagnostics = result.diagnostics
    del result
    planner.reset()
    with pytest.raises(RuntimeError):
        planner.plan(glide_request(state_limits=too_slow(), max_qp_attempts=2))
    planner.plan(glide_request(initial_duration_samples=12))
    assert stored.attempts == 1 and stored.attempted_duration_samples == [8]
    assert candidate.duration_samples == 8 and candidate.switch_start_index == 23
    assert diagnostics.candidates[0].duration_samples == 8
    assert trajectory.positions.shape == (8, 2)


# Distinct planners may plan one request at once: the request is only read.
def test_distinct_planners_share_one_request():
    request = glide_request(search_policy=Policy.RESIDUAL_OPTIMAL, search_resolution_samples=1)
    expected = Planner(0.01).plan(request)
    outcomes = [[] for _ in range(4)]

    def plan_repeatedly(outcome):
        planner = Planner(0.01)
        for _ in range(10):
            result = planner.plan(request)
            outcome.append((result.solution.start_index, result.diagnostics.attempted_duration_samples,
                            result.solution.trajectory.positions.tobytes()))

    workers = [threading.Thread(target=plan_repeatedly, args=(outcome,)) for outcome in outcomes]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    reference = (expected.solution.start_index, expected.diagnostics.attempted_duration_samples,
                 expected.solution.trajectory.positions.tobytes())
    assert all(outcome == [reference] * 10 for outcome in outcomes)


def test_command_space_candidate_diagnostics():
    result = Planner(0.01).plan(glide_request())
    candidate = result.diagnostics.selected_candidate
    assert candidate.source == shaper.ResidualSwitchCandidateSource.COMMAND_SPACE
    assert candidate.smoothness_rejection_reason is None
    assert candidate.native_sample_count == 8
    assert len(candidate.peak_jerk_rad_s3) == 2 and all(isinstance(v, float) for v in candidate.peak_jerk_rad_s3)
    assert isinstance(candidate.solve_time_s, float) and isinstance(candidate.solver_update_time_s, float)
    assert candidate.solver_cache_hit is False and candidate.solver_cache_misses == 1
    for name in ["normalized_terminal_residual_energy", "terminal_rms_residual_by_axis_rad",
                 "terminal_peak_residual_by_axis_rad", "optimization_sample_count", "qp_variable_count",
                 "qp_constraint_count", "qp_matrix_storage_bytes", "planning_time_s", "preparation_time_s",
                 "assembly_time_s", "conic_conversion_time_s", "solver_setup_time_s", "solver_iteration_time_s",
                 "reconstruction_and_validation_time_s", "continuous_jerk_limit_margin_rad_s3",
                 "velocity_limit_margin_rad_s", "extra_duration_fraction"]:
        assert getattr(candidate, name) is None, name
    assert result.diagnostics.window_solve_time_s is None and result.diagnostics.window_timing_qualified is None


# A 0.0 extra-duration bound refuses every switch of this request (each output
# is far longer than 0.01 s); a bound or a duration that is not finite, or a
# negative bound, is refused before the search instead of letting every
# switch pass or planning against a bound no switch can meet.
@pytest.mark.parametrize(
    "overrides, message",
    [
        (dict(max_extra_duration_fraction=float("nan")), "max_extra_duration_fraction must be finite and nonnegative"),
        (dict(max_extra_duration_fraction=float("inf")), "max_extra_duration_fraction must be finite and nonnegative"),
        (dict(max_extra_duration_fraction=-1.0), "max_extra_duration_fraction must be finite and nonnegative"),
        (dict(max_extra_duration_fraction=-1e-300), "max_extra_duration_fraction must be finite and nonnegative"),
        (dict(raw_command_duration_s=float("inf")), "raw_command_duration_s must be finite"),
        (dict(raw_command_duration_s=float("nan")), "raw_command_duration_s must be finite"),
    ],
)
def test_plan_refuses_an_extra_duration_bound_that_is_not_finite_and_nonnegative(overrides, message):
    arguments = dict(raw_command_duration_s=0.01, max_extra_duration_fraction=0.0)
    with pytest.raises(RuntimeError, match="^no candidate switch was attempted"):
        Planner(0.01).plan(glide_request(**arguments))
    arguments.update(overrides)
    planner = Planner(0.01)
    with raises_exactly(ValueError, message):
        planner.plan(glide_request(**arguments))
    assert planner.last_diagnostics is None


# With no transition margin and no zero-acceleration requirement the
# transition start is the target itself, so the switch has no sample to start
# on before its attach sample: the planner refuses such a request.
def test_zero_transition_margin_leaves_no_room_for_a_switch():
    scenario = StopScenario(0.0, shaper.ResidualSwitchLimits())
    assert scenario.target.transition_start_index == scenario.target.target_index
    with raises_exactly(ValueError, "residual switch search indexes are invalid"):
        Planner(TS).plan(scenario.request())


# The planned switch of a six-joint stop, replayed with the rest of the output
# through an independent simulation of each joint's mode, leaves the residual
# vibration within the configured bound, and keeps every limit box.
@pytest.mark.parametrize("policy", [Policy.FIRST_FEASIBLE, Policy.RESIDUAL_OPTIMAL])
def test_planned_stop_settles_within_the_bound(policy):
    bound = 1e-3
    config = shaper.ResidualSwitchModalConfig(max_terminal_residual_rad=bound)
    limits = shaper.ResidualSwitchLimits(
        max_velocity_rad_s=np.full(6, 3.2), max_acceleration_rad_s2=np.full(6, 25.0),
        max_jerk_rad_s3=np.full(6, 800.0), modal_config=config, search_policy=policy)
    scenario = StopScenario(0.2, limits)
    result = Planner(TS).plan(scenario.request())
    solution = result.solution
    selected = result.diagnostics.selected_candidate
    assert selected.source == shaper.ResidualSwitchCandidateSource.MODAL_AWARE
    assert selected.smoothness_rejection_reason is None
    assert solution.start_index == selected.switch_start_index
    assert solution.start_index + solution.trajectory.N == scenario.target.target_index + 1

    command = scenario.spliced_command(solution)
    for j, modes in enumerate(MODES):
        replayed = terminal_residual(command[:, j], modes, TS, config.terminal_horizon_s)
        assert replayed <= bound + 1e-7, j
        assert replayed == pytest.approx(selected.terminal_peak_residual_by_axis_rad[j], abs=1e-9)

    switch = solution.trajectory
    for values, bounds in [(switch.velocities, limits.max_velocity_rad_s),
                           (switch.accelerations, limits.max_acceleration_rad_s2),
                           (switch.jerks, limits.max_jerk_rad_s3)]:
        assert np.all(np.abs(values) <= bounds + 1e-7)
    # The switch leaves the raw command and joins the aligned branch.
    start = solution.start_index
    np.testing.assert_allclose(switch.positions[0], scenario.raw.positions[start], atol=1e-7)
    np.testing.assert_allclose(command[start - 1], scenario.raw.positions[start - 1])


# Optimised at the native rate, each candidate's program is the native one, so
# a switch that meets the residual bound there meets it at the native rate and
# is accepted. A two-joint stop (speed up from rest, cruise, slow down, hold)
# at 250 Hz and 1 kHz, one lightly damped 10 Hz mode per joint, a bound of
# 1e-5 rad, and the output running on after the attach sample to where the
# aligned branch comes to rest: a fixed tail, after a history that moves.
@pytest.mark.parametrize("ts", [0.004, 0.001], ids=["250hz", "1khz"])
def test_native_rate_candidates_meet_their_bound_at_the_native_rate(ts):
    runtime = _korrin_shaper.control.runtime
    per_4ms = round(0.004 / ts)
    speed = np.concatenate([np.linspace(0.0, 1.0, 50 * per_4ms), np.ones(75 * per_4ms),
                            np.linspace(1.0, 0.0, 75 * per_4ms), np.zeros(100 * per_4ms)])
    raw = timing.JointTrajectory(np.outer(np.cumsum(speed) * ts, [0.8, -0.6]), dt=ts)
    modes = np.array([[2 * np.pi * 10.0, 0.02]])
    session = runtime.SharedAxisShaperSession(2, ts)
    values, *_ = session.shape_trajectory(raw.positions, [modes] * raw.N)
    tail, *_ = session.finalize()
    shaped = timing.JointTrajectory(np.vstack([values, tail]), dt=ts)
    bound = 1e-5
    config = shaper.ResidualSwitchModalConfig(max_terminal_residual_rad=bound, optimization_frequency_hz=1.0 / ts)
    limits = shaper.ResidualSwitchLimits(max_velocity_rad_s=[1.5, 1.5], max_acceleration_rad_s2=[20.0, 20.0],
                                         max_search_s=0.2, modal_config=config)
    orchestrator = shaper.ResidualAlignmentOrchestrator(ts, 2, 2, shaper.ResidualPathScope.ALL_JOINTS, False)
    target = orchestrator.detect_target(raw.velocities, raw.accelerations, 0.1, limits, True)
    advance = shaper.find_alignment_advance(shaper._joint_path_coordinate(raw.positions),
                                            shaper._joint_path_coordinate(shaped.positions), shaped.time, raw.time,
                                            target.transition_start_index)
    aligned = timing.sample_trajectory_at_times(shaped, np.minimum(raw.time + advance, shaped.time[-1])).positions
    rest = np.nonzero(np.any(aligned != aligned[-1], axis=1))[0][-1] + 1
    assert rest > target.target_index + 80  # a long fixed tail
    state_limits = timing.JointStateLimits(qd=timing.JointStateBox([-1.5, -1.5], [1.5, 1.5]),
                                           qdd=timing.JointStateBox([-20.0, -20.0], [20.0, 20.0]))
    request = shaper.ResidualSwitchRequest(
        raw, shaped, target.target_index, target.transition_start_index, target.switch_earliest_start_index,
        advance, 1.0, state_limits, round(limits.search_resolution_s / ts), limits.max_qp_attempts,
        limits.tracking_weight, limits.acceleration_weight, limits.jerk_weight, output_stop_index=rest + 1,
        modal_params_by_axis=[modes, modes], modal_config=config)
    result = Planner(ts).plan(request)
    selected = result.diagnostics.selected_candidate
    assert selected.optimization_sample_count == selected.native_sample_count
    solution = result.solution
    command = raw.positions[:rest + 1].copy()
    command[solution.start_index:target.target_index + 1] = solution.trajectory.positions
    command[target.target_index + 1:] = aligned[target.target_index + 1:rest + 1]
    for j in range(2):
        replayed = terminal_residual(command[:, j], modes, ts, config.terminal_horizon_s)
        assert replayed <= bound + 1e-7, j
        assert replayed == pytest.approx(selected.terminal_peak_residual_by_axis_rad[j], abs=1e-10)


# One fault, one error: an output stop past the raw command, or at or before
# the attach sample, is refused before any candidate is solved, whether the
# request asks for command-space or modal-aware candidates, and the planner
# keeps no diagnostics of a search it did not run.
@pytest.mark.parametrize("stop, message", [
    (41, "output_stop_index cannot exceed raw trajectory length"),
    (30, "output_stop_index must be greater than attach_index"),
    (3, "output_stop_index must be greater than attach_index"),
])
@pytest.mark.parametrize("modal", ["command space", "modes only", "modal aware"])
def test_an_output_stop_outside_the_raw_command_is_one_value_error(stop, message, modal):
    modes = [MODES[0], MODES[1]]
    extra = {"command space": {}, "modes only": dict(modal_params_by_axis=modes),
             "modal aware": dict(modal_params_by_axis=modes,
                                 modal_config=shaper.ResidualSwitchLimits().modal_config)}[modal]
    planner = Planner(0.01)
    with raises_exactly(ValueError, message):
        planner.plan(glide_request(output_stop_index=stop, max_qp_attempts=4, **extra))
    assert planner.last_diagnostics is None
