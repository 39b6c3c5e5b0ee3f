"""The module root and the record classes of _korrin_joint_tracker: options,
configuration, samples, trajectories and windows, with their conversions."""

import importlib
import sys

import numpy as np
import pytest

import _korrin_joint_tracker as jt

OPTION_DEFAULTS = {
    "lam_u": 0.01,
    "input_bound_scale": 2.0,
    "n_apply_scale": 0.75,
    "n_apply_horizon_scale": 1.0,
    "is_command_window_overlap_enabled": False,
    "window_overlap_scale": 0.5,
    "output_du_smoothing_window_samples": 0,
    "moving_avg_window_samples": 25,
    "zero_tol_ratio": 1e-05,
    "settle_consecutive_samples": 20,
    "max_impulse_samples": 5000,
    "basis_mode": "identity",
    "basis_target_je": 0.1,
    "basis_max_jc_enabled": False,
    "basis_max_jc": 0.0,
    "basis_min_count": 1,
    "basis_max_count": 0,
    "basis_lam_c": 1e-06,
    "basis_lam_du": 0.0,
    "basis_lam_ddu": 0.0,
}

CLASS_ORDER = [
    "JointTrackerOptimizerOptions",
    "JointTrackerConfig",
    "JointSample",
    "JointTrajectory",
    "JointTrackerWindow",
    "JointTrackerStream",
    "JointTrackerSampleAdapterStatus",
    "JointTrackerSampleAdapter",
    "JointTracker",
]


def test_module_root():
    assert jt.__doc__ == "Python bindings for the native Vantrel Joint Tracker."
    assert jt.joint_tracker_backend_available is True
    assert type(jt.joint_tracker_backend_protocol_revision) is int
    assert jt.joint_tracker_backend_protocol_revision == 4
    assert [name for name in vars(jt) if isinstance(getattr(jt, name), type)] == CLASS_ORDER


def test_reimport_returns_the_same_module():
    module = sys.modules.pop("_korrin_joint_tracker")
    try:
        again = importlib.import_module("_korrin_joint_tracker")
        assert again is module
        assert again.JointTracker is module.JointTracker
    finally:
        sys.modules["_korrin_joint_tracker"] = module


def test_classes_carry_no_instance_attributes():
    options = jt.JointTrackerOptimizerOptions()
    with pytest.raises(AttributeError):
        options.undefined = 1
    with pytest.raises(AttributeError):
        jt.JointSample([1.0]).undefined = 1
    with pytest.raises(TypeError):
        jt.JointTrackerWindow()


def test_options_defaults_and_argument_order():
    options = jt.JointTrackerOptimizerOptions()
    for field, value in OPTION_DEFAULTS.items():
        assert getattr(options, field) == value, field
    first_only = jt.JointTrackerOptimizerOptions(0.5)
    assert first_only.lam_u == 0.5
    assert all(getattr(first_only, f) == v for f, v in OPTION_DEFAULTS.items() if f != "lam_u")
    every = jt.JointTrackerOptimizerOptions(**{f: v for f, v in OPTION_DEFAULTS.items()})
    assert every.basis_lam_c == 1e-06
    # Stored unchecked; the optimisers validate.
    assert jt.JointTrackerOptimizerOptions(basis_mode="anything", lam_u=-1.0).basis_mode == "anything"


@pytest.mark.parametrize("value", [1.5, 2**31, "3"])
def test_options_reject_values_of_the_wrong_kind(value):
    with pytest.raises(TypeError):
        jt.JointTrackerOptimizerOptions(max_impulse_samples=value)
    options = jt.JointTrackerOptimizerOptions()
    with pytest.raises(TypeError):
        options.max_impulse_samples = value
    assert options.max_impulse_samples == 5000


def test_config_construction_and_stored_objects():
    config = jt.JointTrackerConfig(3, [0, 2], 0.004)
    assert config.num_joints == 3
    assert config.modeled_axis_indices == [0, 2]
    assert config.sample_time_s == 0.004
    assert config.model_directory == ""
    assert config.optimizer_options.lam_u == 0.01

    # Each configuration holds its own copy of the default options.
    other = jt.JointTrackerConfig(3, (), 0.004)
    config.optimizer_options.lam_u = 0.2
    assert config.optimizer_options.lam_u == 0.2
    assert other.optimizer_options.lam_u == 0.01

    # Lists are copies; assigning replaces.
    config.modeled_axis_indices.append(1)
    assert config.modeled_axis_indices == [0, 2]
    config.modeled_axis_indices = range(2)
    assert config.modeled_axis_indices == [0, 1]

    # Options assigned are copied in; options read keep their owner alive.
    options = jt.JointTrackerOptimizerOptions(lam_u=0.3)
    config.optimizer_options = options
    options.lam_u = 0.9
    assert config.optimizer_options.lam_u == 0.3
    held = jt.JointTrackerConfig(2, [], 0.01, "models", options).optimizer_options
    assert held.lam_u == 0.9

    # Stored unchecked: a tracker checks them.
    assert jt.JointTrackerConfig(2, [5, 5], -1.0).modeled_axis_indices == [5, 5]
    with pytest.raises(TypeError):
        jt.JointTrackerConfig(-1, [], 0.01)
    with pytest.raises(TypeError):
        jt.JointTrackerConfig(2, "01", 0.01)


def test_sample_construction():
    sample = jt.JointSample([1, 2])
    assert sample.positions_rad == [1.0, 2.0]
    assert sample.velocities_rad_s == []
    assert sample.accelerations_rad_s2 == []
    assert sample.time_s == 0.0
    full = jt.JointSample(np.array([1.0, 2.0]), (0.1, 0.2), np.array([3, 4], dtype=np.int64), time_s=1.5)
    assert full.velocities_rad_s == [0.1, 0.2]
    assert full.accelerations_rad_s2 == [3.0, 4.0]
    assert jt.JointSample([], []).velocities_rad_s == []
    # Attribute writes are not validated.
    sample.velocities_rad_s = [1.0, 2.0, 3.0]
    assert sample.velocities_rad_s == [1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    "arguments, message",
    [
        (([[1, 2]],), "positions_rad must be one-dimensional."),
        ((3.0,), "positions_rad must be one-dimensional."),
        ((None,), "positions_rad must be one-dimensional."),
        (([1, 2], [0.1]), "velocities_rad_s must match positions_rad length."),
        (([1, 2], [[0.1, 0.2]]), "velocities_rad_s must be one-dimensional."),
        (([1, 2], None, [0.1, 0.2, 0.3]), "accelerations_rad_s2 must match positions_rad length."),
    ],
)
def test_sample_rejects_bad_arrays(arguments, message):
    with pytest.raises(ValueError) as raised:
        jt.JointSample(*arguments)
    assert str(raised.value) == message


def test_sample_passes_numpy_errors_through():
    with pytest.raises(ValueError, match="could not convert"):
        jt.JointSample(["a", "b"])


def test_trajectory_from_arrays():
    single = jt.JointTrajectory([0.0, 0.1, 0.2], sample_time_s=0.01)
    assert single.sample_count == 3
    assert single.joint_count == 1
    assert single.positions_rad.shape == (3, 1)
    np.testing.assert_array_equal(single.time_s, [0.0, 0.01, 0.02])
    assert single.velocities_rad_s is None
    assert single.accelerations_rad_s2 is None

    reference = jt.JointTrajectory(np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]), time_s=[0.0, 0.5, 0.7])
    for variant in (
        np.asfortranarray([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]),
        np.array([[1, 2], [3, 4], [5, 6]], dtype=np.int64),
        [[1, 2], [3, 4], [5, 6]],
    ):
        converted = jt.JointTrajectory(variant, time_s=np.array([0.0, 0.5, 0.7]), sample_time_s="ignored")
        np.testing.assert_array_equal(converted.positions_rad, reference.positions_rad)
        np.testing.assert_array_equal(converted.time_s, reference.time_s)

    # Time stamps are index times step, not a running sum.
    many = jt.JointTrajectory(np.zeros(1000), sample_time_s=0.1)
    assert many.time_s[999] == 999 * 0.1

    empty = jt.JointTrajectory(np.zeros((0, 3)), sample_time_s=0.01)
    assert (empty.sample_count, empty.joint_count) == (0, 0)
    assert empty.positions_rad.shape == (0, 0)
    assert empty.time_s.shape == (0,)
    assert empty.velocities_rad_s is None


def test_trajectory_arrays_are_fresh_copies():
    trajectory = jt.JointTrajectory([[1.0, 2.0], [3.0, 4.0]], sample_time_s=0.1)
    positions = trajectory.positions_rad
    assert positions.flags.c_contiguous and positions.flags.writeable and positions.dtype == np.float64
    positions[0, 0] = 99.0
    times = trajectory.time_s
    times[0] = 99.0
    assert trajectory.positions_rad[0, 0] == 1.0
    assert trajectory.time_s[0] == 0.0
    assert trajectory.positions_rad is not trajectory.positions_rad
    with pytest.raises(AttributeError):
        trajectory.positions_rad = positions


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(positions_rad=np.zeros((4, 2))), ValueError, "JointTrajectory requires time_s or sample_time_s."),
        (dict(positions_rad=np.zeros((2, 2, 2))), ValueError, "positions_rad must be one-dimensional or two-dimensional."),
        (dict(positions_rad=np.zeros((3, 2)), time_s=[0.0, 1.0]), ValueError, "time_s must be one-dimensional and sample-aligned."),
        (dict(positions_rad=np.zeros((2, 2)), time_s=[[0.0, 1.0]]), ValueError, "time_s must be one-dimensional and sample-aligned."),
        (dict(positions_rad=np.zeros((3, 0)), sample_time_s=0.1), ValueError, "JointTrajectory samples must contain at least one joint."),
        (dict(positions_rad=[0.0, np.nan], sample_time_s=0.1), ValueError, "JointTrajectory sample must contain only finite values."),
        (dict(positions_rad=[0.0, 1.0], time_s=[1.0, 1.0]), ValueError, "JointTrajectory sample timestamps must be strictly increasing."),
        (dict(positions_rad=[0.0, 1.0], sample_time_s="fast"), RuntimeError, None),
    ],
)
def test_trajectory_rejections(kwargs, error, message):
    with pytest.raises(error) as raised:
        jt.JointTrajectory(**kwargs)
    if message is not None:
        assert str(raised.value) == message


def test_from_positions():
    assert jt.JointTrajectory.from_positions([[1.0]], 0.0).time_s.tolist() == [0.0]
    with pytest.raises(ValueError, match="^JointTrajectory sample timestamps must be strictly increasing.$"):
        jt.JointTrajectory.from_positions([[1.0], [2.0]], 0.0)
    for bad in (np.nan, np.inf):
        with pytest.raises(ValueError, match="^JointTrajectory sample must contain only finite values.$"):
            jt.JointTrajectory.from_positions([[1.0], [2.0]], bad)
    with pytest.raises(TypeError):
        jt.JointTrajectory.from_positions([[1.0]], "0.1")
    trajectory = jt.JointTrajectory.from_positions(positions_rad=np.ones((2, 3)), sample_time_s=0.5)
    assert trajectory.time_s.tolist() == [0.0, 0.5]
    assert trajectory.joint_count == 3
