"""control.runtime weighting bindings: constants, records and the service."""

import math

import numpy as np
import pytest

from _korrin_shaper.control import runtime
from _korrin_shaper.util import smootherstep

WEIGHT_MESSAGE = "vibration_shaping_weight must be in [0.0, 1.0]"


@pytest.mark.parametrize(
    "name, value",
    [
        ("DEFAULT_VIBRATION_WEIGHT_RATE_PER_S", 8.0),
        ("MIN_VIBRATION_WEIGHT_TRANSITION_S", 0.02),
        ("MAX_VIBRATION_WEIGHT_TRANSITION_S", 0.25),
        ("FALLBACK_NATURAL_FREQUENCY_RAD_PER_S", 10 * math.pi),
        ("FALLBACK_DAMPING_RATIO", 0.05),
        ("MIN_OPERATIONAL_COMBINED_WN_RAD_PER_S", 4 * math.pi),
        ("MIN_OPERATIONAL_COMBINED_ZETA", 0.05),
        ("MAX_OPERATIONAL_COMBINED_ZETA", 0.3),
    ],
)
def test_constants(name, value):
    constant = getattr(runtime, name)
    assert type(constant) is float and constant == value


def test_transition_record():
    transition = runtime.ShapingWeightTransition(0.0, 1.0, 10)
    assert (transition.start_weight, transition.target_weight) == (0.0, 1.0)
    assert (transition.duration_samples, transition.elapsed_samples) == (10, 0)
    for bad in (-1, 2.5, 2**64):
        with pytest.raises(TypeError):
            runtime.ShapingWeightTransition(0.0, 1.0, bad)
    for name in ("start_weight", "target_weight", "duration_samples", "elapsed_samples"):
        with pytest.raises(AttributeError):
            setattr(transition, name, 1)


def test_state_record_ties_its_transition_to_itself():
    state = runtime.ShapingWeightState(0.5, 0.7, runtime.ShapingWeightTransition(0.5, 0.7, 4, 1))
    transition = state.transition
    del state
    assert transition.elapsed_samples == 1
    assert runtime.ShapingWeightState(current_weight=0.1, target_weight=0.1).transition is None
    with pytest.raises(AttributeError):
        runtime.ShapingWeightState(0.1, 0.1).current_weight = 0.2


def test_service_defaults():
    service = runtime.WeightingService(0.004)
    assert service.sample_time_s == 0.004 and service.current_weight == 1.0
    service.set_immediate(0.3)
    assert service.current_weight == 0.3
    service.reset()
    assert service.current_weight == 1.0


@pytest.mark.parametrize(
    "sample_time_s, weight, message",
    [(0.0, 0.5, "sample_time_s must be positive"), (0.0, 1.5, WEIGHT_MESSAGE), (float("inf"), 0.5, "sample_time_s must be positive")],
)
def test_service_construction_errors(sample_time_s, weight, message):
    with pytest.raises(ValueError) as error:
        runtime.WeightingService(sample_time_s, weight)
    assert str(error.value) == message


def test_rate_derived_ramp():
    service = runtime.WeightingService(0.004, 1.0)
    weights = service.profile(20, 0.5, None, 8.0, 0.25)
    assert weights.dtype == np.float64 and weights.shape == (20,)
    u = np.array([smootherstep(k / 15) for k in range(16)])
    np.testing.assert_allclose(weights[:16], (1 - u) * 1.0 + u * 0.5, rtol=0, atol=1e-15)
    assert weights[0] == 1.0 and np.all(weights[15:] == 0.5)
    assert service.current_weight == 0.5
    assert service.snapshot().transition is None


def test_profile_without_samples_changes_nothing_but_checks():
    service = runtime.WeightingService(0.001, 0.4)
    empty = service.profile(0, 0.9, None, 8.0, 0.25)
    assert empty.shape == (0,) and empty.dtype == np.float64
    assert service.current_weight == 0.4
    with pytest.raises(ValueError, match=r"^vibration_shaping_weight must be in \[0\.0, 1\.0\]$"):
        service.profile(0, 1.5, None, 8.0, 0.25)


def test_hold_returns_copies_of_the_weight():
    service = runtime.WeightingService(0.001, 0.6)
    np.testing.assert_array_equal(service.profile(5, 0.6, None, 8.0, 0.25), np.full(5, 0.6))


def test_interrupted_ramp_continues_and_snapshot_restores():
    service = runtime.WeightingService(0.001, 0.0)
    first = service.profile(10, 1.0, 0.05, 8.0, 0.25)
    snapshot = service.snapshot()
    assert snapshot.transition.elapsed_samples == 10 and snapshot.transition.duration_samples == 50
    rest = service.profile(45, 1.0, None, 8.0, 0.25)
    whole = runtime.WeightingService(0.001, 0.0).profile(55, 1.0, 0.05, 8.0, 0.25)
    np.testing.assert_array_equal(np.concatenate([first, rest]), whole)
    service.restore(snapshot)
    assert service.current_weight == first[-1]
    np.testing.assert_array_equal(service.profile(45, 1.0, None, 8.0, 0.25), rest)


@pytest.mark.parametrize(
    "args, message",
    [
        ((4, 1.5, None, 0.0, -1.0), WEIGHT_MESSAGE),
        ((4, 0.5, None, 0.0, -1.0), "vibration_weight_rate_per_s must be positive"),
        ((4, 0.5, None, 8.0, float("nan")), "max_transition_s must be non-negative"),
        ((4, 0.5, -0.1, 8.0, 0.25), "vibration_weight_transition_s must be non-negative"),
        # Ramp lengths a 64-bit sample counter cannot hold.
        ((4, 0.5, 1e300, 8.0, 0.25), "vibration_weight_transition_s must be non-negative"),
        ((4, 0.5, None, 1e-300, 1e300), "max_transition_s must be non-negative"),
    ],
)
def test_profile_errors_leave_the_service_alone(args, message):
    service = runtime.WeightingService(0.001, 1.0)
    with pytest.raises(ValueError) as error:
        service.profile(*args)
    assert str(error.value) == message
    assert service.current_weight == 1.0 and service.snapshot().transition is None


def test_profile_argument_types():
    service = runtime.WeightingService(0.001, 1.0)
    with pytest.raises(TypeError):
        service.profile(-1, 0.5, None, 8.0, 0.25)
    with pytest.raises(TypeError):
        service.profile(2.0, 0.5, None, 8.0, 0.25)
    with pytest.raises(TypeError):
        service.profile(2, 0.5, None, 8.0)  # every argument is required
    weights = service.profile(samples=np.int64(3), target_weight=1, transition_s=None, rate_per_s=8, max_transition_s=0.25)
    np.testing.assert_array_equal(weights, [1.0, 1.0, 1.0])


@pytest.mark.parametrize(
    "transition",
    [runtime.ShapingWeightTransition(0.5, 0.5, 0), runtime.ShapingWeightTransition(0.5, 0.5, 10, 11)],
)
def test_restore_rejects_invalid_counts(transition):
    service = runtime.WeightingService(0.001, 1.0)
    with pytest.raises(ValueError, match=r"^transition sample counts are invalid$"):
        service.restore(runtime.ShapingWeightState(0.5, 0.5, transition))
    assert service.current_weight == 1.0


def test_restore_of_none_is_a_cast_error():
    with pytest.raises(RuntimeError):
        runtime.WeightingService(0.001).restore(None)


@pytest.mark.parametrize("samples", [10, 2**64 - 1])
def test_restored_ramp_at_its_end_finishes_and_round_trips(samples):
    service = runtime.WeightingService(0.001, 1.0)
    transition = runtime.ShapingWeightTransition(0.3, 0.8, samples, samples)
    service.restore(runtime.ShapingWeightState(0.3, 0.8, transition))
    np.testing.assert_array_equal(service.profile(3, 0.8, None, 8.0, 0.25), [0.8, 0.8, 0.8])
    assert service.snapshot().transition is None
    service.restore(service.snapshot())
    assert service.current_weight == 0.8
