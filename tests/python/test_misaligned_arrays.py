"""Arrays that numpy hands over as views at an odd byte offset (a float64 view
into a byte buffer made by np.frombuffer(..., offset=1)) give the same results
as aligned arrays in every binding that reads array data. The plain build
reads misaligned doubles without complaint on x86; the sanitizer run of the
test command turns such a read into a failure."""

import pathlib

import numpy as np
import pytest

import _korrin_shaper
from check_fixtures import misaligned

shaper = _korrin_shaper.control.shaper
runtime = _korrin_shaper.control.runtime
model = _korrin_shaper.model

EXAMPLE_MODEL = pathlib.Path(__file__).resolve().parents[2] / "examples" / "models" / "arm6_shaper"


def aligned(values, dtype=np.float64):
    return np.array(values, dtype)


MODES = [[2.0 * np.pi * 8.0, 0.05], [2.0 * np.pi * 20.0, 0.1]]
SIGNAL = np.cumsum(np.linspace(-0.02, 0.03, 40))
COMMAND = np.column_stack([SIGNAL, 0.5 * SIGNAL, -SIGNAL])
MODEL_OUTPUTS = [[20.0, -3.0, 60.0, -2.0], [30.0, -3.0, 70.0, -2.5]]


def session_run(a):
    session = runtime.SharedAxisShaperSession(3, 0.004)
    return session.shape_trajectory(a(COMMAND), [a(MODES)] * len(COMMAND))


def example_inference(a):
    bundle = model.ModelBundle.load(str(EXAMPLE_MODEL))
    features = np.random.default_rng(3).normal(size=(5, 6, 4))
    return bundle.infer_sequence(a(features, np.float32), model.ModelWorkspace(bundle))


CASES = {
    "order_probabilities": lambda a: runtime.ModalInferenceService(2, 0.5, "per_axis")
    .axis_params_from_model_outputs(a([0.9, 0.2]), a(MODEL_OUTPUTS)),
    "shared_params_for_axes": lambda a: runtime.ModalInferenceService(2, 0.5, "axis0")
    .shared_params_for_axes([a(MODES), a(MODES[:1])]),
    "shape_trajectory": lambda a: runtime.BaseShaper(0.004).shape_trajectory(a(SIGNAL), a(MODES)),
    "shape_trajectory_per_sample": lambda a: runtime.BaseShaper(0.004).shape_trajectory(
        a(SIGNAL), a([MODES] * len(SIGNAL))),
    "shape_sample": lambda a: runtime.BaseShaper(0.004).shape_sample(0.5, a(MODES)),
    "compute_zvd_shaper": lambda a: runtime.BaseShaper(0.004).compute_zvd_shaper(a(MODES)),
    "session": session_run,
    "blend_scalar_weight": lambda a: shaper._blend_arrays(a(COMMAND), a(2.0 * COMMAND), a(0.25)),
    "blend_weight_per_sample": lambda a: shaper._blend_arrays(
        a(COMMAND), a(2.0 * COMMAND), a(np.linspace(0.0, 1.0, len(COMMAND)))),
    "joint_path_coordinate": lambda a: shaper._joint_path_coordinate(a(COMMAND)),
    "shaped_trajectory": lambda a: shaper.ShapedTrajectory(
        a(COMMAND), a(COMMAND), a(COMMAND), a(np.arange(len(COMMAND)))).positions,
    "terminal_residual_scalar": lambda a: shaper.ResidualSwitchModalConfig(
        max_terminal_residual_rad=a(0.01)).max_terminal_residual_rad,
    "terminal_residual_vector": lambda a: shaper.ResidualSwitchModalConfig(
        max_terminal_residual_rad=a([0.01, 0.02])).max_terminal_residual_rad,
    "dense_layer": lambda a: (lambda layer: (layer.weight, layer.bias))(
        model.ShaperDenseLayer(a([[1.5, -2.0], [0.25, 3.0]], np.float32), a([0.5, -0.5], np.float32))),
    "infer_sequence": example_inference,
}


def flatten(result):
    if isinstance(result, (tuple, list)):
        return [leaf for item in result for leaf in flatten(item)]
    return [np.asarray(result)]


@pytest.mark.parametrize("name", sorted(CASES))
def test_misaligned_views_give_the_aligned_results(name):
    expected = flatten(CASES[name](aligned))
    got = flatten(CASES[name](misaligned))
    assert len(got) == len(expected)
    for value, reference in zip(got, expected):
        assert value.dtype == reference.dtype
        np.testing.assert_array_equal(value, reference)
