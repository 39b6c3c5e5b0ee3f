import numpy as np
import pytest

import _korrin_shaper
from backend_fixtures import MODEL_DIRECTORY, configuration_arguments
from check_fixtures import raises_exactly

BackendConfiguration = _korrin_shaper.BackendConfiguration


def positional(**changes):
    return list(configuration_arguments(**changes).values())


def test_required_arguments_leave_translation_and_payload_at_their_defaults():
    configuration = BackendConfiguration(*positional()[:13])
    assert configuration.feature_frame_translation_m is None
    assert configuration.tcp_payload_mass_kg == 0.0
    assert configuration.sample_time_s == 0.004
    assert configuration.model_directory == str(MODEL_DIRECTORY)
    assert configuration.num_axes == 6 and configuration.num_joints == 6
    assert configuration.side_length_m == 0.0 and configuration.base_height_m == 0.089
    assert configuration.probability_threshold == 0.5
    assert configuration.shared_impulse_shapes_all_joints is True
    assert configuration.aligned_tail_require_zero_acceleration_region is False


@pytest.mark.parametrize("policy", ["per_axis", "axis0", "max_delay_axis", "combine_all_modes"])
def test_shared_impulse_policy_reads_back_as_its_text(policy):
    assert BackendConfiguration(**configuration_arguments(
        shared_impulse_policy=policy)).shared_impulse_policy == policy


@pytest.mark.parametrize("scope", ["shaped_axes", "all_joints"])
def test_residual_path_scope_reads_back_as_its_text(scope):
    assert BackendConfiguration(**configuration_arguments(
        residual_path_scope=scope)).residual_path_scope == scope


@pytest.mark.parametrize("changes, message", [
    ({"shared_impulse_policy": "AXIS0"}, "unsupported shared impulse policy"),
    ({"shared_impulse_policy": "first_axis"}, "unsupported shared impulse policy"),
    ({"residual_path_scope": "ALL_JOINTS"},
     "residual_path_scope must be 'shaped_axes' or 'all_joints'"),
    # Both wrong: the policy is converted first.
    ({"shared_impulse_policy": "Axis0", "residual_path_scope": "none"},
     "unsupported shared impulse policy"),
    ({"train_base_angles_rad": 0.0}, "train_base_angles_rad must be one-dimensional"),
    ({"train_base_angles_rad": None}, "train_base_angles_rad must be one-dimensional"),
    ({"train_base_angles_rad": [[0.0, 0.1]]}, "train_base_angles_rad must be one-dimensional"),
    ({"feature_frame_translation_m": np.zeros((1, 3))},
     "feature_frame_translation_m must be one-dimensional"),
])
def test_texts_and_vectors_that_do_not_convert(changes, message):
    with raises_exactly(ValueError, message):
        BackendConfiguration(**configuration_arguments(**changes))


@pytest.mark.parametrize("changes", [
    {"num_axes": 6.0}, {"num_joints": -1}, {"shared_impulse_policy": 1},
    {"sample_time_s": "fast"}, {"shared_impulse_shapes_all_joints": "yes"},
])
def test_wrong_argument_types_fail_to_match(changes):
    with pytest.raises(TypeError):
        BackendConfiguration(**configuration_arguments(**changes))


def test_vectors_read_back_as_fresh_copies():
    configuration = BackendConfiguration(**configuration_arguments(
        train_base_angles_rad=[0.25, -0.5], feature_frame_translation_m=(0.1, 0.2, 0.3)))
    angles = configuration.train_base_angles_rad
    assert angles.dtype == np.float64 and angles.shape == (2,)
    angles[0] = 99.0
    np.testing.assert_array_equal(configuration.train_base_angles_rad, [0.25, -0.5])
    assert configuration.train_base_angles_rad is not configuration.train_base_angles_rad
    np.testing.assert_array_equal(configuration.feature_frame_translation_m, [0.1, 0.2, 0.3])


def test_validation_runs_in_the_constructor():
    with raises_exactly(ValueError, "sample_time_s must be finite and positive"):
        BackendConfiguration(**configuration_arguments(sample_time_s=0.0))
    with raises_exactly(ValueError,
                        "num_axes and num_joints must satisfy 0 < num_axes <= num_joints"):
        BackendConfiguration(**configuration_arguments(num_axes=7))
    with raises_exactly(ValueError, "feature_frame_translation_m must hold three finite values"):
        BackendConfiguration(**configuration_arguments(feature_frame_translation_m=[0.0, 0.0]))


@pytest.mark.parametrize("attribute", list(configuration_arguments()) + [
    "feature_frame_translation_m", "tcp_payload_mass_kg"])
def test_attributes_are_read_only(attribute):
    configuration = BackendConfiguration(**configuration_arguments())
    with pytest.raises(AttributeError):
        setattr(configuration, attribute, getattr(configuration, attribute))


def test_classes_are_final_and_capabilities_cannot_be_built():
    with pytest.raises(TypeError):
        _korrin_shaper.BackendCapabilities()
    for cls in (BackendConfiguration, _korrin_shaper.BackendCapabilities,
                _korrin_shaper.NativeShaper):
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})
    with pytest.raises(AttributeError):
        BackendConfiguration(**configuration_arguments()).extra = 1
