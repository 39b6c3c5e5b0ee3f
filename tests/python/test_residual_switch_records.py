import pickle

import numpy as np
import pytest

import _korrin_shaper
from check_fixtures import raises_exactly

shaper = _korrin_shaper.control.shaper
timing = _korrin_shaper.util.timing
Limits = shaper.ResidualSwitchLimits
Request = shaper.ResidualSwitchRequest
Policy = shaper.ResidualSwitchSearchPolicy


@pytest.mark.parametrize(
    "enumeration, members",
    [
        (shaper.ResidualSwitchCandidateSource, {"COMMAND_SPACE": 0, "MODAL_AWARE": 1}),
        (shaper.ResidualSwitchSearchPolicy, {"FIRST_FEASIBLE": 0, "SHORTEST_FEASIBLE": 1, "RESIDUAL_OPTIMAL": 2}),
        (shaper.ResidualPathScope, {"SHAPED_AXES": 0, "ALL_JOINTS": 1}),
    ],
)
def test_enumerations(enumeration, members):
    name = enumeration.__name__
    assert {key: int(member) for key, member in enumeration.__members__.items()} == members
    for key, value in members.items():
        member = getattr(enumeration, key)
        assert member.value == value and member.name == key
        assert str(member) == f"{name}.{key}"
        assert repr(member) == f"<{name}.{key}: {value}>"
        assert enumeration(value) == member
        assert pickle.loads(pickle.dumps(member)) == member
        assert not hasattr(shaper, key)


def test_default_limits():
    limits = Limits()
    for name in [
        "max_velocity_rad_s",
        "max_acceleration_rad_s2",
        "max_jerk_rad_s3",
        "position_bounds_rad",
        "max_extra_duration_fraction",
        "max_search_s",
        "initial_duration_fraction",
    ]:
        assert getattr(limits, name) is None, name
    assert limits.window_target_margin_s == 0.0
    assert limits.search_resolution_s == 0.1
    assert limits.max_qp_attempts == 10
    assert (limits.tracking_weight, limits.acceleration_weight, limits.jerk_weight) == (1.0, 1.0, 0.01)
    assert limits.search_policy == Policy.FIRST_FEASIBLE
    config = limits.modal_config
    assert isinstance(config, shaper.ResidualSwitchModalConfig)
    assert config.objective_weight == shaper.DEFAULT_RESIDUAL_SWITCH_MODAL_OBJECTIVE_WEIGHT == 100000.0
    assert config.terminal_horizon_s == shaper.DEFAULT_RESIDUAL_SWITCH_MODAL_TERMINAL_HORIZON_S == 0.5
    assert config.optimization_frequency_hz is None and config.max_terminal_residual_rad is None
    assert "modal_config: object = <default ResidualSwitchModalConfig>" in Limits.__init__.__doc__


def test_modal_config_none_or_copied():
    assert Limits(modal_config=None).modal_config is None
    given = shaper.ResidualSwitchModalConfig(5.0, 0.25, 100.0, [0.01, 0.02])
    limits = Limits(modal_config=given)
    held = limits.modal_config
    assert held is not given
    assert (held.objective_weight, held.terminal_horizon_s, held.optimization_frequency_hz) == (5.0, 0.25, 100.0)
    assert held.max_terminal_residual_rad == (0.01, 0.02)
    with pytest.raises(RuntimeError):
        Limits(modal_config=3)


def test_limits_values_round_trip():
    limits = Limits(
        max_velocity_rad_s=[1, 2, 3, 4],
        max_acceleration_rad_s2=np.array([5.0, 0.0, 5.0, 5.0]),
        max_extra_duration_fraction=0.5,
        position_bounds_rad=([-1.0, -2.0, 0.5, 0.0], np.array([1.0, 2.0, 0.5, 3.0])),
        max_search_s=2,
        initial_duration_fraction=0.25,
        window_target_margin_s=-0.0,
        search_resolution_s=0.02,
        max_qp_attempts=3,
        tracking_weight=0.0,
        acceleration_weight=2.0,
        jerk_weight=0.5,
        search_policy=Policy.RESIDUAL_OPTIMAL,
    )
    first, second = limits.max_velocity_rad_s, limits.max_velocity_rad_s
    np.testing.assert_array_equal(first, [1.0, 2.0, 3.0, 4.0])
    assert first.dtype == np.float64 and first is not second and first.flags.writeable
    first[0] = 100.0
    assert limits.max_velocity_rad_s[0] == 1.0
    lower, upper = limits.position_bounds_rad
    np.testing.assert_array_equal(lower, [-1.0, -2.0, 0.5, 0.0])
    np.testing.assert_array_equal(upper, [1.0, 2.0, 0.5, 3.0])
    assert limits.max_search_s == 2.0 and isinstance(limits.max_search_s, float)
    assert limits.max_jerk_rad_s3 is None
    assert (limits.max_qp_attempts, limits.search_policy) == (3, Policy.RESIDUAL_OPTIMAL)
    assert Limits(position_bounds_rad=[[0.0], [1.0]]).position_bounds_rad[1][0] == 1.0
    with pytest.raises(AttributeError):
        limits.max_qp_attempts = 4


@pytest.mark.parametrize(
    "keywords, name, check",
    [
        (dict(window_target_margin_s=-1.0), "window_target_margin_s", "nonnegative"),
        (dict(window_target_margin_s=float("inf")), "window_target_margin_s", "nonnegative"),
        (dict(search_resolution_s=0.0), "search_resolution_s", "positive"),
        (dict(search_resolution_s=float("nan")), "search_resolution_s", "positive"),
        (dict(tracking_weight=-0.1), "tracking_weight", "nonnegative"),
        (dict(acceleration_weight=float("nan")), "acceleration_weight", "nonnegative"),
        (dict(jerk_weight=float("-inf")), "jerk_weight", "nonnegative"),
        (dict(max_extra_duration_fraction=float("nan")), "max_extra_duration_fraction", "nonnegative"),
        (dict(max_search_s=-0.5), "max_search_s", "nonnegative"),
        (dict(initial_duration_fraction=0.0), "initial_duration_fraction", "positive"),
        # The checks run in a fixed order: the margin before the resolution,
        # the weights before the optional settings.
        (dict(window_target_margin_s=-1.0, search_resolution_s=0.0), "window_target_margin_s", "nonnegative"),
        (dict(jerk_weight=-1.0, max_search_s=-1.0), "jerk_weight", "nonnegative"),
    ],
)
def test_limits_reject_invalid_scalars(keywords, name, check):
    with raises_exactly(ValueError, f"{name} must be finite and {check}"):
        Limits(**keywords)


BOUNDS = "must hold finite nonnegative per-joint bounds, at least one; received"
POSITIONS = "must hold finite per-joint bounds, at least one; received"


# Per-joint vectors are read flat in C order whatever their shape, the
# position bounds' two vectors as well; only their values are checked.
@pytest.mark.parametrize(
    "given, flat",
    [
        ([[1, 2], [3, 4]], [1.0, 2.0, 3.0, 4.0]),
        (np.arange(1.0, 7.0).reshape(3, 2).T, [1.0, 3.0, 5.0, 2.0, 4.0, 6.0]),
        (np.arange(8, dtype=np.int64).reshape(2, 2, 2), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]),
        (3.0, [3.0]),
        (np.float32(0.5), [0.5]),
        ([[2.5]], [2.5]),
    ],
)
def test_limits_read_per_joint_vectors_flat(given, flat):
    limits = Limits(max_velocity_rad_s=given, max_acceleration_rad_s2=given, max_jerk_rad_s3=given,
                    position_bounds_rad=(np.negative(given), given))
    for vector in (limits.max_velocity_rad_s, limits.max_acceleration_rad_s2, limits.max_jerk_rad_s3,
                   limits.position_bounds_rad[1]):
        assert vector.ndim == 1 and vector.dtype == np.float64
        np.testing.assert_array_equal(vector, flat)
    np.testing.assert_array_equal(limits.position_bounds_rad[0], np.negative(flat))


# Per-joint bounds are refused when the record is built, naming the keyword
# and what it held, not when a switch is first planned from them (where the
# message names neither).
@pytest.mark.parametrize(
    "keywords, message",
    [
        (dict(max_velocity_rad_s=[1.0, float("nan")]), f"max_velocity_rad_s {BOUNDS} nan at max_velocity_rad_s[1]"),
        (dict(max_velocity_rad_s=[float("-inf")]), f"max_velocity_rad_s {BOUNDS} -inf at max_velocity_rad_s[0]"),
        (dict(max_velocity_rad_s=[float("inf")]), f"max_velocity_rad_s {BOUNDS} inf at max_velocity_rad_s[0]"),
        (dict(max_acceleration_rad_s2=[2.0, -1.0]),
         f"max_acceleration_rad_s2 {BOUNDS} -1 at max_acceleration_rad_s2[1]"),
        (dict(max_velocity_rad_s=[[1.0, 2.0], [float("nan"), 4.0]]),
         f"max_velocity_rad_s {BOUNDS} nan at max_velocity_rad_s[1, 0]"),
        (dict(max_jerk_rad_s3=np.full((1, 2, 2), 3.0) - np.eye(2) * 4.0),
         f"max_jerk_rad_s3 {BOUNDS} -1 at max_jerk_rad_s3[0, 0, 0]"),
        (dict(max_velocity_rad_s=-3.0), f"max_velocity_rad_s {BOUNDS} -3"),
        (dict(max_jerk_rad_s3=[]), f"max_jerk_rad_s3 {BOUNDS} shape (0,)"),
        (dict(max_jerk_rad_s3=np.zeros((2, 0))), f"max_jerk_rad_s3 {BOUNDS} shape (2, 0)"),
        (dict(position_bounds_rad=([0.0, float("nan")], [1.0, 1.0])),
         f"position_bounds_rad[0] {POSITIONS} nan at position_bounds_rad[0][1]"),
        (dict(position_bounds_rad=([0.0], [[float("inf")]])),
         f"position_bounds_rad[1] {POSITIONS} inf at position_bounds_rad[1][0, 0]"),
        (dict(position_bounds_rad=([], [])), f"position_bounds_rad[0] {POSITIONS} shape (0,)"),
        (dict(position_bounds_rad=([-1.0, 0.5], [1.0, 0.25])),
         "position_bounds_rad lower must not exceed upper; received 0.5 above 0.25 at joint 1"),
        (dict(position_bounds_rad=([[-1.0, 0.5]], [[1.0], [0.25]])),
         "position_bounds_rad lower must not exceed upper; received 0.5 above 0.25 at joint 1"),
        (dict(position_bounds_rad=([0.0], [1.0, 2.0])),
         "position_bounds_rad lower and upper must have as many entries; received 1 and 2"),
        (dict(max_velocity_rad_s=[1.0, 1.0], max_jerk_rad_s3=[9.0, 9.0, 9.0]),
         "max_jerk_rad_s3 must have one entry per joint, as max_velocity_rad_s has (2); received 3"),
        (dict(max_acceleration_rad_s2=[1.0], position_bounds_rad=([0.0, 0.0], [1.0, 1.0])),
         "position_bounds_rad must have one entry per joint, as max_acceleration_rad_s2 has (1); received 2"),
    ],
)
def test_limits_reject_invalid_per_joint_bounds(keywords, message):
    with raises_exactly(ValueError, message):
        Limits(**keywords)


def test_limits_argument_types():
    with raises_exactly(ValueError, "max_qp_attempts must be positive"):
        Limits(max_qp_attempts=0)
    with raises_exactly(ValueError, "position_bounds_rad must contain lower and upper vectors"):
        Limits(position_bounds_rad=([0.0], [1.0], [2.0]))
    with pytest.raises(TypeError):
        Limits(max_qp_attempts=-1)
    with pytest.raises(TypeError):
        Limits(position_bounds_rad=1.0)
    with pytest.raises(TypeError):
        Limits(search_policy=shaper.ResidualPathScope.ALL_JOINTS)
    with pytest.raises(RuntimeError):
        Limits(search_policy=None)


# The enumeration builds a value from any integer; only its members are
# policies, so both records refuse any other value instead of searching with
# it as if it were SHORTEST_FEASIBLE.
@pytest.mark.parametrize("value", [7, -1, 3])
def test_records_refuse_a_policy_outside_the_enumeration(value):
    message = "search_policy must be FIRST_FEASIBLE, SHORTEST_FEASIBLE or RESIDUAL_OPTIMAL"
    with raises_exactly(ValueError, message):
        Limits(search_policy=Policy(value))
    with raises_exactly(ValueError, message):
        Request(**request_arguments(search_policy=Policy(value)))


def small_trajectory(rows=10):
    return timing.JointTrajectory(np.linspace(0.0, 1.0, rows * 2).reshape(rows, 2), dt=0.01)


def request_arguments(**overrides):
    trajectory = small_trajectory()
    arguments = dict(
        raw_trajectory=trajectory,
        shaped_trajectory=trajectory,
        attach_index=5,
        latest_start_index=3,
        earliest_start_index=0,
        advance_s=0.0,
        shaping_weight=1.0,
        state_limits=timing.JointStateLimits(),
        search_resolution_samples=1,
        max_qp_attempts=3,
        tracking_weight=1.0,
        acceleration_weight=1.0,
        jerk_weight=0.01,
    )
    arguments.update(overrides)
    return arguments


def test_request_is_built_without_checks():
    # Indexes and weights the planner would refuse.
    request = Request(**request_arguments(attach_index=50, latest_start_index=60, shaping_weight=7.0, advance_s=-1.0))
    assert isinstance(request, Request)
    positional = Request(*request_arguments().values(), 0.1, 1.0, 9, 4, [np.eye(2)], None, Policy.SHORTEST_FEASIBLE)
    assert not [name for name in dir(positional) if not name.startswith("_")]


@pytest.mark.parametrize(
    "overrides, exception",
    [
        (dict(raw_trajectory=None), RuntimeError),
        (dict(shaped_trajectory=None), RuntimeError),
        (dict(state_limits=None), RuntimeError),
        (dict(search_policy=None), RuntimeError),
        (dict(attach_index=-1), TypeError),
        (dict(attach_index=5.0), TypeError),
        (dict(output_stop_index=-2), TypeError),
        (dict(advance_s="0.1"), TypeError),
        (dict(modal_config=3), TypeError),
        (dict(modal_params_by_axis=[np.zeros((2, 2, 2))]), TypeError),
    ],
)
def test_request_argument_failures(overrides, exception):
    with pytest.raises(exception):
        Request(**request_arguments(**overrides))


@pytest.mark.parametrize(
    "cls",
    [
        shaper.ResidualSwitchCandidateDiagnostics,
        shaper.ResidualSwitchSearchDiagnostics,
        shaper.ResidualSwitchSolution,
        shaper.ResidualSwitchPlanResult,
        shaper.ResidualAlignmentTarget,
        shaper.ResidualAlignmentPlan,
    ],
)
def test_result_records_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("cls", [Limits, Request, shaper.ResidualSwitchSearchDiagnostics, shaper.ResidualAlignmentOrchestrator])
def test_classes_are_final(cls):
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
