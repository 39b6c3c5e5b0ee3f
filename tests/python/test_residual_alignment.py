import numpy as np
import pytest

import _korrin_shaper
from check_fixtures import raises_exactly
from shaper_fixtures import P21, TS, sampled_zvd, shape_with_numpy

shaper = _korrin_shaper.control.shaper
timing = _korrin_shaper.util.timing
Scope = shaper.ResidualPathScope
Orchestrator = shaper.ResidualAlignmentOrchestrator


def trapezoid_move(samples=200, rise=20, cruise=100, speed=1.0):
    """Joint positions of a 2-axis rest-to-rest move with linear ramps of the
    speed, sampled at TS; the path runs along (0.6, 0.8)."""
    profile = np.zeros(samples)
    profile[1 : rise + 1] = np.linspace(0.0, speed, rise)
    profile[rise + 1 : rise + 1 + cruise] = speed
    profile[rise + 1 + cruise : 2 * rise + 1 + cruise] = np.linspace(speed, 0.0, rise)
    path = np.cumsum(profile) * TS
    return np.outer(path, [0.6, 0.8])


# The shaped command of a cruise at constant speed lags the raw one by the
# first moment of the shaping impulse (a ramp through a unit-gain filter), so
# the alignment advance inside the cruise is that moment.
def test_advance_of_a_shaped_cruise_is_the_impulse_centroid():
    raw = trapezoid_move()
    impulse = sampled_zvd(P21, TS)
    shaped = np.column_stack([shape_with_numpy(raw[:, j], impulse) for j in range(2)])
    time = np.arange(len(raw)) * TS
    raw_path = np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(raw, axis=0), axis=1))])
    shaped_path = np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(shaped, axis=0), axis=1))])
    centroid_s = TS * np.dot(np.arange(len(impulse)), impulse)
    for index in (60, 90, 110):
        advance = shaper.find_alignment_advance(raw_path, shaped_path, time, time, index)
        assert advance == pytest.approx(centroid_s, abs=1e-9), index
    # Two-dimensional inputs are flattened first.
    advance = shaper.find_alignment_advance(raw_path[None, :], shaped_path[:, None], time, time[None, :], 60)
    assert advance == pytest.approx(centroid_s, abs=1e-9)


def test_find_alignment_advance_edges():
    time = np.arange(10) * 0.1
    path = np.arange(10.0)
    assert shaper.find_alignment_advance(path, path[:4], time[:4], time, 4) is None
    with raises_exactly(ValueError, "transition_start_index is outside the raw path"):
        shaper.find_alignment_advance(path, path, time, time, 10)
    with raises_exactly(ValueError, "paths and times must have matching one-dimensional lengths"):
        shaper.find_alignment_advance(path, path, time[:9], time, 0)
    with pytest.raises(TypeError):
        shaper.find_alignment_advance(path, path, time, time, -1)


# A value that is not a number compares false with every tolerance, so the
# search read it as "nothing found"; it is refused, naming the argument and
# the first such value.
NAN, INF = float("nan"), float("inf")


def _with(values, index, value):
    values = np.array(values, dtype=float)
    values[index] = value
    return values


@pytest.mark.parametrize(
    "spoil, message",
    [
        (lambda raw, shaped, time: (_with(raw, 4, NAN), shaped, time, time),
         "raw_path_rad must be finite; received nan at raw_path_rad[4]"),
        (lambda raw, shaped, time: (raw, _with(shaped, 7, -INF), time, time),
         "shaped_path_rad must be finite; received -inf at shaped_path_rad[7]"),
        (lambda raw, shaped, time: (raw, shaped, _with(time, 9, INF), time),
         "shaped_time_s must be finite; received inf at shaped_time_s[9]"),
        (lambda raw, shaped, time: (raw, shaped, time, _with(time, 4, NAN)),
         "raw_time_s must be finite; received nan at raw_time_s[4]"),
    ],
)
def test_find_alignment_advance_refuses_values_that_are_not_finite(spoil, message):
    time = np.arange(10) * 0.1
    raw = np.arange(10.0)
    shaped = np.concatenate([[0.0], raw[:-1]])        # one sample behind: an advance of 0.1 s at index 4
    assert shaper.find_alignment_advance(raw, shaped, time, time, 4) == pytest.approx(0.1)
    with raises_exactly(ValueError, message):
        shaper.find_alignment_advance(*spoil(raw, shaped, time), 4)


@pytest.mark.parametrize(
    "velocities, accelerations, message",
    [
        (np.full(5, NAN), np.zeros(5),
         "path_velocities_rad_s must be finite; received nan at path_velocities_rad_s[0, 0]"),
        (_with(np.linspace(1.0, 0.0, 5), 3, NAN), np.full(5, -25.0),
         "path_velocities_rad_s must be finite; received nan at path_velocities_rad_s[3, 0]"),
        (np.linspace(1.0, 0.0, 5), _with(np.full(5, -25.0), 2, -INF),
         "path_accelerations_rad_s2 must be finite; received -inf at path_accelerations_rad_s2[2, 0]"),
    ],
)
def test_detect_target_refuses_values_that_are_not_finite(velocities, accelerations, message):
    orchestrator = Orchestrator(0.01, 1, 1, Scope.ALL_JOINTS, False)
    with raises_exactly(ValueError, message):
        orchestrator.detect_target(velocities, accelerations, 0.0)


@pytest.mark.parametrize(
    "arguments, message",
    [
        ((0.0, 1, 2, Scope.SHAPED_AXES, False), "sample_time_s must be finite and positive"),
        ((float("nan"), 1, 2, Scope.SHAPED_AXES, False), "sample_time_s must be finite and positive"),
        ((0.01, 0, 2, Scope.SHAPED_AXES, False), "joint counts must satisfy 0 < num_axes <= num_joints"),
        ((0.01, 3, 2, Scope.ALL_JOINTS, False), "joint counts must satisfy 0 < num_axes <= num_joints"),
        # The enumeration's class makes an object of any integer; only its
        # members are scopes.
        ((0.01, 1, 2, Scope(2), False), "residual_path_scope must be SHAPED_AXES or ALL_JOINTS"),
        ((0.01, 1, 2, Scope(-1), False), "residual_path_scope must be SHAPED_AXES or ALL_JOINTS"),
    ],
)
def test_orchestrator_constructor_rejects(arguments, message):
    with raises_exactly(ValueError, message):
        Orchestrator(*arguments)


def test_orchestrator_constructor_argument_types():
    with pytest.raises(RuntimeError):
        Orchestrator(0.01, 1, 2, None, False)
    with pytest.raises(TypeError):
        Orchestrator(0.01, -1, 2, Scope.ALL_JOINTS, False)
    Orchestrator(0.01, 1, 2, Scope.ALL_JOINTS, np.bool_(True))


def test_path_values_and_weight_profile():
    values = np.arange(24.0).reshape(4, 6)
    np.testing.assert_array_equal(Orchestrator(0.01, 2, 6, Scope.SHAPED_AXES, False).path_values(values), values[:, :2])
    orchestrator = Orchestrator(0.01, 2, 6, Scope.ALL_JOINTS, False)
    np.testing.assert_array_equal(orchestrator.path_values(values), values)
    with raises_exactly(ValueError, "values must be one-dimensional or two-dimensional, got 3."):
        orchestrator.path_values(values[None])
    with raises_exactly(ValueError, "residual path values must be (N, num_joints)"):
        orchestrator.path_values(values[:, :5])
    with pytest.raises(TypeError):
        orchestrator.path_values(values=values)

    np.testing.assert_array_equal(orchestrator.weight_profile(5, 3, 1, 0.8), [0.0, 0.0, 0.4, 0.8, 0.8])
    np.testing.assert_array_equal(orchestrator.weight_profile(5, 2, 2, 0.8), [0.0, 0.0, 0.8, 0.8, 0.8])
    for target, start in [(5, 1), (2, 3)]:
        with raises_exactly(ValueError, "residual weight profile indexes are invalid"):
            orchestrator.weight_profile(5, target, start, 0.8)
    with pytest.raises(TypeError):
        orchestrator.weight_profile(5, 3, 1, shaping_weight=0.8)
    with pytest.raises(MemoryError):
        orchestrator.weight_profile(2**64 - 1, 0, 0, 0.8)


def test_detect_target_array_forms():
    orchestrator = Orchestrator(0.01, 1, 1, Scope.ALL_JOINTS, False)
    speed = np.concatenate([np.full(10, 1.0), np.linspace(1.0, 0.1, 10), np.zeros(5)])
    acceleration = np.gradient(speed, 0.01)
    one_dimensional = orchestrator.detect_target(speed, acceleration, 0.0)
    column = orchestrator.detect_target(speed[:, None], acceleration[:, None], 0.0, None, False)
    assert (one_dimensional.target_index, one_dimensional.transition_start_index) == (
        column.target_index,
        column.transition_start_index,
    )
    assert orchestrator.detect_target(np.zeros(5), np.zeros(5), 0.0) is None
    for name, arguments in [
        ("path_velocities_rad_s", (speed[None, None], acceleration)),
        ("path_accelerations_rad_s2", (speed, acceleration[None, None])),
    ]:
        with raises_exactly(ValueError, f"{name} must be one-dimensional or two-dimensional, got 3."):
            orchestrator.detect_target(*arguments, 0.0)


# The whole hand-over on a realistic move: target at the deceleration, the
# weight profile, the plan, and the advance of the shaped branch.
def test_alignment_of_a_shaped_move():
    raw = trapezoid_move()
    trajectory = timing.JointTrajectory(raw, dt=TS)
    orchestrator = Orchestrator(TS, 2, 2, Scope.SHAPED_AXES, False)
    path_velocities = orchestrator.path_values(trajectory.velocities)
    path_accelerations = orchestrator.path_values(trajectory.accelerations)
    limits = shaper.ResidualSwitchLimits(window_target_margin_s=0.05, max_search_s=0.3)
    target = orchestrator.detect_target(path_velocities, path_accelerations, 0.1, limits, True)
    # The deceleration ramp starts at sample 121; its onset is one sample
    # earlier, then the 5-sample window margin.
    deceleration_start = 1 + 20 + 100
    assert target.target_index == deceleration_start - 2 - 5
    assert target.transition_start_index == target.target_index - 10
    assert target.switch_earliest_start_index == target.target_index - 30

    plan = orchestrator.make_window_plan(trajectory, target, 0.75, limits, [np.array([40.0, 0.05])])
    assert plan.target_index == target.target_index and plan.shaping_weight == 0.75
    weights = plan.weight_profile
    assert np.all(weights[: target.transition_start_index] == 0.0)
    assert np.all(weights[target.target_index :] == 0.75)
    assert np.all(np.diff(weights) >= 0.0)
    expected_path = np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(raw, axis=0), axis=1))])
    np.testing.assert_allclose(plan.raw_path_rad, expected_path, atol=1e-12)
    np.testing.assert_array_equal(plan.raw_positions_rad, raw)
    np.testing.assert_array_equal(plan.time_s, trajectory.time)
    assert plan.residual_switch_limits.max_search_s == 0.3

    impulse = sampled_zvd(P21, TS)
    shaped = np.column_stack([shape_with_numpy(raw[:, j], impulse) for j in range(2)])
    shaped_path = np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(shaped, axis=0), axis=1))])
    advance = shaper.find_alignment_advance(
        plan.raw_path_rad, shaped_path, plan.time_s, plan.time_s, plan.transition_start_index
    )
    assert advance == pytest.approx(TS * np.dot(np.arange(len(impulse)), impulse), abs=1e-9)


def test_window_plan_arrays():
    trajectory = timing.JointTrajectory(trapezoid_move(40, 5, 10), dt=TS)
    orchestrator = Orchestrator(TS, 1, 2, Scope.SHAPED_AXES, False)
    target = orchestrator.detect_target(trajectory.velocities[:, :1], trajectory.accelerations[:, :1], 0.0)
    # With no margin and no zero-acceleration requirement the weight rises in
    # one step at the target.
    assert target.transition_start_index == target.target_index
    plan = orchestrator.make_window_plan(trajectory, target, 1.0, None, [np.array([30.0, 0.1]), [[40.0, 0.2], [80.0, 0.1]]])
    assert plan.residual_switch_limits is None

    first, second = plan.modal_params_by_axis, plan.modal_params_by_axis
    assert first[0].shape == (2, 1) and first[1].shape == (2, 2)
    assert np.shares_memory(first[1], second[1])
    with pytest.raises(ValueError):
        first[1][0, 0] = 0.0
    copy = plan.raw_positions_rad
    assert copy.flags.writeable and copy.flags.c_contiguous
    copy[:] = 0.0
    assert plan.raw_positions_rad[-1, 0] != 0.0
    del plan
    np.testing.assert_array_equal(first[1], [[40.0, 0.2], [80.0, 0.1]])  # views keep the plan alive

    for arguments, exception in [
        ((None, target, 1.0), RuntimeError),
        ((trajectory, None, 1.0), RuntimeError),
        ((trajectory, target, 1.0, None, [np.zeros((2, 2, 2))]), TypeError),
    ]:
        with pytest.raises(exception):
            orchestrator.make_window_plan(*arguments)
    with raises_exactly(ValueError, "raw trajectory joint count does not match the orchestrator"):
        Orchestrator(TS, 1, 3, Scope.SHAPED_AXES, False).make_window_plan(trajectory, target, 1.0)
