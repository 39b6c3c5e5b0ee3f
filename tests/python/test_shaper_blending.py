"""control.shaper: ShapedTrajectory and the private weight and blending helpers."""

import numpy as np
import pytest

from _korrin_shaper.control import shaper
from check_fixtures import raises_exactly

WEIGHT_MESSAGE = "vibration_shaping_weight must be in [0.0, 1.0]"


def test_shaped_trajectory_properties_are_fresh_copies():
    tail = shaper.ShapedTrajectory([1.0, 2.0, 3.0], np.zeros((3, 1)), [[0.0], [0.0], [1.0]], [[0.0, 0.1, 0.2]])
    assert tail.positions.shape == (3, 1)
    first = tail.positions
    first[0, 0] = 42.0
    assert tail.positions[0, 0] == 1.0 and tail.positions is not tail.positions
    np.testing.assert_array_equal(tail.time, [0.0, 0.1, 0.2])
    with pytest.raises(ValueError, match="^velocities must be one-dimensional or two-dimensional, got 3.$"):
        shaper.ShapedTrajectory([1.0], np.zeros((1, 1, 1)), [0.0], [0.0])


# Every consumer indexes the four members together: they must agree in
# samples and joints, with one finite instant per sample.
@pytest.mark.parametrize(
    "velocities, accelerations, time, message",
    [
        (np.zeros((2, 2)), np.zeros((3, 2)), [0.0, 0.1, 0.2], "velocities must be shaped like positions"),
        (np.zeros((3, 1)), np.zeros((3, 2)), [0.0, 0.1, 0.2], "velocities must be shaped like positions"),
        (np.zeros((3, 2)), np.zeros((4, 2)), [0.0, 0.1, 0.2], "accelerations must be shaped like positions"),
        (np.zeros((3, 2)), np.zeros((3, 2)), [0.0, 0.1], "time must hold one finite time per row of positions"),
        (np.zeros((3, 2)), np.zeros((3, 2)), [0.0, 0.1, 0.2, 0.3],
         "time must hold one finite time per row of positions"),
        (np.zeros((3, 2)), np.zeros((3, 2)), [0.0, np.nan, 0.2],
         "time must hold one finite time per row of positions"),
        (np.zeros((3, 2)), np.zeros((3, 2)), [0.0, 0.1, np.inf],
         "time must hold one finite time per row of positions"),
    ],
)
def test_shaped_trajectory_refuses_members_that_disagree(velocities, accelerations, time, message):
    with raises_exactly(ValueError, message):
        shaper.ShapedTrajectory(np.zeros((3, 2)), velocities, accelerations, time)


@pytest.mark.parametrize("value, expected", [(0.0, 0.0), (1.0, 1.0), (1, 1.0), (np.bool_(True), 1.0), ("0.5", 0.5)])
def test_weight_validator_accepts(value, expected):
    assert shaper._validate_vibration_shaping_weight(value) == expected


@pytest.mark.parametrize("value", [True, False, 1.5, -1e-9, float("nan")])
def test_weight_validator_rejects(value):
    with pytest.raises(ValueError) as error:
        shaper._validate_vibration_shaping_weight(weight=value)
    assert str(error.value) == WEIGHT_MESSAGE


def test_transition_and_rate_validators():
    assert shaper._validate_vibration_weight_transition_s(0.0) == 0.0
    assert shaper._validate_vibration_weight_rate_per_s(True) == 1.0
    with pytest.raises(ValueError, match="^vibration_weight_transition_s must be non-negative$"):
        shaper._validate_vibration_weight_transition_s(float("inf"))
    with pytest.raises(ValueError, match="^vibration_weight_rate_per_s must be positive$"):
        shaper._validate_vibration_weight_rate_per_s(rate_per_s=0.0)
    with pytest.raises(TypeError):
        shaper._validate_vibration_weight_rate_per_s(None)


RNG = np.random.default_rng(0)


@pytest.mark.parametrize(
    "shape, weight",
    [
        ((4, 3), 0.25),
        ((4, 3), np.array([0.0, 0.5, 1.0, 1.5])),
        ((5,), 0.3),
        ((5, 2, 3), np.linspace(0.0, 1.0, 5)),
        ((), 0.75),
        ((0, 2), np.zeros(0)),
    ],
)
def test_blend_arrays_against_numpy(shape, weight):
    raw, shaped = RNG.normal(size=shape), RNG.normal(size=shape)
    result = shaper._blend_arrays(raw, shaped, weight)
    w = np.asarray(weight, dtype=float).reshape((-1,) + (1,) * (len(shape) - 1)) if np.ndim(weight) else weight
    np.testing.assert_allclose(result, (1 - w) * raw + w * shaped, rtol=1e-15, atol=1e-15)
    assert result.shape == np.shape(raw)


def test_blend_extremes_are_exact():
    raw, shaped = RNG.normal(size=(6, 2)), RNG.normal(size=(6, 2))
    np.testing.assert_array_equal(shaper._blend_arrays(raw, shaped, 0.0), raw)
    np.testing.assert_array_equal(shaper._blend_arrays(raw, shaped, 1.0), shaped)


@pytest.mark.parametrize(
    "raw_shape, shaped_shape, weight, message",
    [
        ((4, 3), (3, 4), 0.5, "raw and shaped arrays must have the same shape"),
        ((6,), (6, 1), 0.5, "raw and shaped arrays must have the same shape"),
        ((4, 3), (4, 3), np.ones(3), "per-sample shaping weights must match the sample count"),
        ((4, 3), (4, 3), np.ones((4, 1)), "per-sample shaping weights must match the sample count"),
        ((), (), np.ones(1), "per-sample shaping weights must match the sample count"),
    ],
)
def test_blend_arrays_errors(raw_shape, shaped_shape, weight, message):
    with pytest.raises(ValueError) as error:
        shaper._blend_arrays(np.zeros(raw_shape), np.zeros(shaped_shape), weight)
    assert str(error.value) == message


def test_blend_tail_with_held_raw_endpoint():
    tail = shaper.ShapedTrajectory(RNG.normal(size=(4, 2)), RNG.normal(size=(4, 2)), RNG.normal(size=(4, 2)), [0, 1, 2, 3])
    held = shaper._blend_tail_with_held_raw_endpoint([0.5, -1.0], tail, 0)
    assert isinstance(held, shaper.ShapedTrajectory)
    np.testing.assert_array_equal(held.positions, np.tile([0.5, -1.0], (4, 1)))
    np.testing.assert_array_equal(held.velocities, np.zeros((4, 2)))
    np.testing.assert_array_equal(held.accelerations, np.zeros((4, 2)))
    np.testing.assert_array_equal(held.time, tail.time)
    part = shaper._blend_tail_with_held_raw_endpoint(raw_position=[0.5, -1.0], shaped_tail=tail, shaping_weight="0.25")
    np.testing.assert_allclose(part.positions, 0.75 * np.array([0.5, -1.0]) + 0.25 * tail.positions, rtol=1e-15)
    np.testing.assert_allclose(part.velocities, 0.25 * tail.velocities, rtol=1e-15)


@pytest.mark.parametrize(
    "raw_position, tail, error, message",
    [
        ([[0.0, 0.0]], "good", ValueError, "raw_position must be one-dimensional"),
        ([0.0], "good", ValueError, "raw_position length mismatch"),
        ([0.0, 0.0], None, TypeError, None),
    ],
)
def test_blend_tail_errors(raw_position, tail, error, message):
    tails = {
        "good": shaper.ShapedTrajectory(np.zeros((3, 2)), np.zeros((3, 2)), np.zeros((3, 2)), [0, 1, 2]),
        None: None,
    }
    with pytest.raises(error) as raised:
        shaper._blend_tail_with_held_raw_endpoint(raw_position, tails[tail], 0.5)
    if message is not None:
        assert str(raised.value) == message


def test_joint_path_coordinate():
    np.testing.assert_array_equal(shaper._joint_path_coordinate([[0, 0], [3, 4], [3, 4]]), [0.0, 5.0, 5.0])
    np.testing.assert_array_equal(shaper._joint_path_coordinate([[1.0, 2.0]]), [0.0])
    path = RNG.normal(size=(20, 7))
    expected = np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(path, axis=0), axis=1))])
    np.testing.assert_allclose(shaper._joint_path_coordinate(positions=path), expected, rtol=1e-14)
    with pytest.raises(ValueError, match="^positions must be two-dimensional$"):
        shaper._joint_path_coordinate([1.0, 2.0])
