"""control.runtime modal inference bindings: SharedImpulsePolicy and the
standalone ModalInferenceService."""

import math
import re
from types import SimpleNamespace

import numpy as np
import pytest

import _korrin_shaper
from _korrin_shaper.control import runtime
from backend_fixtures import configuration_arguments

Policy = runtime.SharedImpulsePolicy
FOUR_PI = 4 * math.pi


def service(policy="per_axis", axes=2, threshold=0.5):
    return runtime.ModalInferenceService(axes, threshold, policy)


def fitted(axis_index, *modes):
    return SimpleNamespace(axis_index=axis_index, modes=[
        SimpleNamespace(natural_frequency_rad_s=f, damping_ratio=z) for f, z in modes])


def raises(kind, message):
    return pytest.raises(kind, match="^" + re.escape(message) + "$")


@pytest.mark.parametrize("member, number, text", [
    (Policy.PER_AXIS, 0, "per_axis"),
    (Policy.AXIS0, 1, "axis0"),
    (Policy.MAX_DELAY_AXIS, 2, "max_delay_axis"),
    (Policy.COMBINE_ALL_MODES, 3, "combine_all_modes"),
])
def test_policy_members(member, number, text):
    assert member.value == text
    assert int(member) == number
    assert member.name == text.upper()
    assert not hasattr(runtime, member.name)
    # The service takes the text and nothing else.
    assert service(member.value) is not None


def test_constructor_checks_policy_text_first():
    with pytest.raises(TypeError):
        runtime.ModalInferenceService(2, 0.5, Policy.AXIS0)
    for text in ("AXIS0", " axis0", ""):
        with raises(ValueError, "unsupported shared impulse policy"):
            runtime.ModalInferenceService(2, 0.5, text)
    with raises(ValueError, "unsupported shared impulse policy"):
        runtime.ModalInferenceService(0, 0.5, "nope")
    with raises(ValueError, "num_axes must be positive"):
        runtime.ModalInferenceService(0, 0.5, "axis0")
    with raises(ValueError, "probability_threshold must be finite"):
        runtime.ModalInferenceService(2, float("nan"), "axis0")
    # Keywords work and bytes are text as well.
    runtime.ModalInferenceService(num_axes=1, probability_threshold=0.2,
                                  shared_impulse_policy=b"combine_all_modes")


@pytest.mark.parametrize("threshold", [float("nan"), float("inf"), float("-inf")])
def test_probability_threshold_that_is_not_finite_is_refused(threshold):
    with raises(ValueError, "probability_threshold must be finite"):
        runtime.ModalInferenceService(2, threshold, "axis0")


@pytest.mark.parametrize("threshold, modes", [
    (-1e308, 2), (-7.0, 2), (-1e-300, 2), (0.0, 2), (1.0, 1), (7.0, 1), (1e308, 1),
])
@pytest.mark.parametrize("policy", ["per_axis", "axis0"])
def test_any_finite_threshold_is_taken(threshold, modes, policy):
    """A threshold below every order probability gives each axis two modes,
    one at or above them all a single mode, outside [0, 1] too."""
    outputs = np.array([[20.0, np.log(0.05), 60.0, np.log(0.10)]] * 3)
    params = runtime.ModalInferenceService(3, threshold, policy).axis_params_from_model_outputs(
        [1e-6, 0.999999, 1.0], outputs)
    assert [p.shape[0] for p in params] == [modes] * 3


@pytest.mark.parametrize("threshold, received", [
    (-1.0, "-1"), (-1e-12, "-1e-12"), (1.0000000000000002, "1.0000000000000002"), (2.0, "2"),
    (1e308, "1e+308"), (float("inf"), "inf"), (float("-inf"), "-inf"), (float("nan"), "nan"),
])
def test_backend_configuration_keeps_the_threshold_within_probabilities(threshold, received):
    """The backend's own network gives probabilities in [0, 1]: its
    configuration refuses a threshold outside, which would decide alone."""
    with raises(ValueError, f"probability_threshold must be in [0, 1]; received {received}"):
        _korrin_shaper.BackendConfiguration(**configuration_arguments(probability_threshold=threshold))


def test_axis_params_from_model_outputs_reference():
    """Rows [f1, log z1, f2, log z2]: exp of the damping, a second mode only
    above the threshold, exactly at the threshold one mode."""
    rng = np.random.default_rng(3)
    inference = service(axes=4, threshold=0.5)
    modes = np.column_stack([rng.uniform(15, 60, 4), np.log(rng.uniform(0.02, 0.3, 4)),
                             rng.uniform(60, 120, 4), np.log(rng.uniform(0.02, 0.3, 4))])
    orders = [0.5, 0.5000001, 0.9, 0.1]
    result = inference.axis_params_from_model_outputs(orders, modes)
    assert isinstance(result, tuple) and len(result) == 4
    for axis, params in enumerate(result):
        expected = [[modes[axis, 0], math.exp(modes[axis, 1])]]
        if orders[axis] > 0.5:
            expected.append([modes[axis, 2], math.exp(modes[axis, 3])])
        assert params.dtype == np.float64 and params.flags.writeable
        np.testing.assert_allclose(params, expected, rtol=1e-15)


def test_axis_params_hold_and_structure_over_calls():
    inference = service(axes=2, threshold=0.5)
    inference.axis_params_from_model_outputs([0.1, 0.9], [[20, -2, 40, -2], [30, -2, 60, -2]])
    later = inference.axis_params_from_model_outputs([0.9, 0.1], [[25, -2, 45, -2], [35, -2, 65, -2]])
    assert later[0].shape == (1, 2)  # first seen with one mode
    np.testing.assert_allclose(later[1], [[35, math.exp(-2)], [60, math.exp(-2)]])
    # log damping 0 gives damping 1: invalid, the held parameters come back.
    held = inference.axis_params_from_model_outputs([0.1, 0.1], [[99, 0.0, 0, 0], [99, 0.0, 0, 0]])
    np.testing.assert_allclose(held[0], [[25, math.exp(-2)]])
    np.testing.assert_allclose(held[1], later[1])
    inference.reset()
    fresh = inference.axis_params_from_model_outputs([0.1, 0.1], [[99, 0.0, 0, 0], [20, -2, 0, 0]])
    np.testing.assert_array_equal(fresh[0], [[99, 0.999999]])


def test_axis_params_from_model_outputs_errors():
    inference = service(axes=2)
    with raises(ValueError, "order_probabilities must be one-dimensional"):
        inference.axis_params_from_model_outputs(np.zeros((2, 1)), "not looked at")
    with raises(ValueError, "mode_parameters must be two-dimensional"):
        inference.axis_params_from_model_outputs([0.1, 0.2], np.zeros(8))
    with raises(ValueError, "model outputs must have shapes [axes] and [axes, 4]"):
        inference.axis_params_from_model_outputs([0.1, 0.2], np.zeros((2, 3)))
    with raises(ValueError, "model outputs must have shapes [axes] and [axes, 4]"):
        inference.axis_params_from_model_outputs([0.1], np.zeros((2, 4)))
    with pytest.raises(ValueError):  # numpy's own conversion error
        inference.axis_params_from_model_outputs(["x", "y"], np.zeros((2, 4)))


def test_axis_params_from_fitted_modes():
    cls = runtime.ModalInferenceService
    assert cls.axis_params_from_fitted_modes([]) == ()
    result = cls.axis_params_from_fitted_modes(
        (fitted(0, (20.0, 0.1)), fitted(1, (30.0, 0.2), (60, 0.3))))
    np.testing.assert_array_equal(result[0], [[20.0, 0.1]])
    np.testing.assert_array_equal(result[1], [[30.0, 0.2], [60.0, 0.3]])
    # Also through an instance; static, so no service state is involved.
    assert len(service().axis_params_from_fitted_modes([fitted(0, (1.0, 0.5))])) == 1
    message = "fitted modes must use consecutive axes and nonempty modes"
    with raises(ValueError, message):
        cls.axis_params_from_fitted_modes([fitted(0, (1.0, 0.1)), fitted(2, (1.0, 0.1))])
    with raises(ValueError, message):
        cls.axis_params_from_fitted_modes([fitted(0)])
    with pytest.raises(AttributeError):
        cls.axis_params_from_fitted_modes([SimpleNamespace(axis_index=0)])
    with pytest.raises(RuntimeError):
        cls.axis_params_from_fitted_modes([SimpleNamespace(axis_index=-1, modes=[])])
    with pytest.raises(RuntimeError):
        cls.axis_params_from_fitted_modes([fitted(0, ("fast", 0.1))])
    with pytest.raises(TypeError):
        cls.axis_params_from_fitted_modes([SimpleNamespace(axis_index=0, modes=5)])
    with pytest.raises(TypeError):
        cls.axis_params_from_fitted_modes(7)


def test_shared_params_combine_latch():
    inference = service("combine_all_modes")
    shared, sources = inference.shared_params_with_sources_for_axes([[[20, 0.1]], [[10, 0.1]]])
    np.testing.assert_array_equal(shared, [[20, 0.1], [FOUR_PI, 0.1]])
    np.testing.assert_array_equal(sources, [[0, 0], [1, 0]])
    np.testing.assert_array_equal(inference.last_valid_shared_params, shared)
    both = inference.shared_params_for_axes(np.array([[[25, 0.1]], [[30, 0.1]]]))
    assert len(both) == 2
    for params in both:
        np.testing.assert_array_equal(params, [[25, 0.1], [FOUR_PI, 0.1]])
    # Returned arrays are copies: changing one changes nothing in the service.
    both[0][0, 0] = -1.0
    inference.last_valid_shared_params[0, 0] = -1.0
    np.testing.assert_array_equal(inference.last_valid_shared_params, [[25, 0.1], [FOUR_PI, 0.1]])
    inference.reset()
    assert inference.last_valid_shared_params is None


@pytest.mark.parametrize("policy", ["combine_all_modes", "axis0"])
@pytest.mark.parametrize("bad", [[math.inf, 0.1], [math.nan, 0.1], [30.0, math.inf], [30.0, -math.inf]])
def test_shared_params_never_latch_values_that_are_not_finite(policy, bad):
    """modal_params_are_valid calls such a mode invalid, and the per-axis path
    replaces it: the shared path never returns or latches it either."""
    inference = service(policy)
    results = [inference.shared_params_for_axes([[[20.0, 0.05], [40.0, 0.1]], [[30.0, 0.1], bad]]),
               inference.shared_params_for_axes([[[21.0, 0.05], bad], [[31.0, 0.1], [50.0, 0.1]]])]
    for result in results:
        for params in result:
            assert runtime.ModalInferenceService.modal_params_are_valid(params)
    assert runtime.ModalInferenceService.modal_params_are_valid(inference.last_valid_shared_params)


def test_shared_params_axis0_clamps():
    inference = service("axis0")
    assert inference.last_valid_shared_params is None
    first = inference.shared_params_for_axes([[[20, 0.5]], [[99, 0.1]]])
    np.testing.assert_array_equal(first[1], [[20, 0.3]])
    again = inference.shared_params_for_axes([[[35, 0.1]], [[99, 0.1]]])
    np.testing.assert_array_equal(again[0], [[20, 0.3]])


@pytest.mark.parametrize("policy, method, message", [
    ("per_axis", "shared_params_with_sources_for_axes",
     "shared provenance is unavailable for per_axis policy"),
    ("max_delay_axis", "shared_params_for_axes", "max_delay_axis requires a delay evaluator"),
    ("max_delay_axis", "shared_params_with_sources_for_axes",
     "max_delay_axis requires a delay evaluator"),
])
def test_shared_params_policy_errors(policy, method, message):
    with raises(ValueError, message):
        getattr(service(policy), method)([[[20, 0.1]], [[30, 0.1]]])


@pytest.mark.parametrize("policy", ["per_axis", "axis0", "max_delay_axis", "combine_all_modes"])
def test_shared_params_argument_errors(policy):
    inference = service(policy)
    with raises(ValueError, "axis_params length must match num_axes"):
        inference.shared_params_for_axes([[[20, 0.1]]])
    with raises(ValueError, "axis_params must be two-dimensional"):
        inference.shared_params_for_axes([[20, 0.1], [[30, 0.1]]])
    with pytest.raises(TypeError):
        inference.shared_params_for_axes(5)


def test_per_axis_returns_inputs_and_combine_rejects_empty_axes():
    inputs = [np.array([[5.0, 0.9]]), np.array([[30.0, 0.1], [60.0, 0.2]])]
    result = service("per_axis").shared_params_for_axes(inputs)
    for given, returned in zip(inputs, result):
        np.testing.assert_array_equal(returned, given)
        assert returned is not given
    with raises(ValueError, "axis modal parameters must be nonempty [modes, 2]"):
        service("combine_all_modes").shared_params_for_axes([np.zeros((0, 2)), [[20, 0.1]]])


@pytest.mark.parametrize("parameters, valid", [
    ([[10.0, 0.05]], True),
    ([[10.0, 0.05], [40.0, 0.999]], True),
    ([[10.0, 1.0]], False),
    ([[10.0, 0.0]], False),
    ([[0.0, 0.1]], False),
    ([[float("nan"), 0.1]], False),
    ([[10.0, float("inf")]], False),
    (np.zeros((0, 2)), False),
    ([[10.0, 0.1, 1.0]], False),
])
def test_modal_params_are_valid(parameters, valid):
    assert runtime.ModalInferenceService.modal_params_are_valid(parameters) is valid
    assert service().modal_params_are_valid(parameters=parameters) is valid


def test_modal_params_are_valid_needs_a_matrix():
    with raises(ValueError, "parameters must be two-dimensional"):
        runtime.ModalInferenceService.modal_params_are_valid([10.0, 0.05])
