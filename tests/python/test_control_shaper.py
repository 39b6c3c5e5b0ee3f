import math

import numpy as np
import pytest

import _korrin_shaper
from check_fixtures import raises_exactly

shaper = _korrin_shaper.control.shaper
Strategy = shaper.ModalInferenceStrategy
Config = shaper.ResidualSwitchModalConfig


def test_submodule_documentation():
    assert _korrin_shaper.control.__doc__ == "Native counterparts for vantrel_core.control."
    assert shaper.__doc__ == "Native counterparts for vantrel_core.control.shaper."


def test_strategy_members_values_and_text():
    assert int(Strategy.FIXED) == 0 and int(Strategy.ADAPTIVE) == 1
    assert Strategy.FIXED.value == "fixed" and Strategy.ADAPTIVE.value == "adaptive"
    assert type(Strategy.ADAPTIVE.value) is str
    assert str(Strategy.FIXED) == "ModalInferenceStrategy.FIXED"
    assert str(Strategy.ADAPTIVE) == "ModalInferenceStrategy.ADAPTIVE"
    assert Strategy.ADAPTIVE.name == "ADAPTIVE"
    assert set(Strategy.__members__) == {"FIXED", "ADAPTIVE"}
    assert Strategy(1) == Strategy.ADAPTIVE
    assert hash(Strategy.FIXED) == hash(Strategy(0))
    assert not hasattr(shaper, "FIXED") and not hasattr(shaper, "ADAPTIVE")


@pytest.mark.parametrize("member", [Strategy.FIXED, Strategy.ADAPTIVE])
def test_validate_strategy_accepts_members(member):
    validated = shaper.validate_modal_inference_strategy(member)
    assert isinstance(validated, Strategy) and validated == member


@pytest.mark.parametrize(
    "value, message",
    [
        ("fixed", "modal_inference_strategy must use ModalInferenceStrategy, not a string"),
        ("ADAPTIVE", "modal_inference_strategy must use ModalInferenceStrategy, not a string"),
        (0, "modal_inference_strategy must be a ModalInferenceStrategy"),
        (None, "modal_inference_strategy must be a ModalInferenceStrategy"),
        (1.0, "modal_inference_strategy must be a ModalInferenceStrategy"),
    ],
)
def test_validate_strategy_rejects_everything_else(value, message):
    with raises_exactly(ValueError, message):
        shaper.validate_modal_inference_strategy(value)


# The enumeration's class makes an object of any integer; only its members
# are strategies.
@pytest.mark.parametrize("value", [2, 7, -1])
def test_validate_strategy_rejects_a_value_outside_the_enumeration(value):
    with raises_exactly(ValueError, "modal_inference_strategy must be a ModalInferenceStrategy"):
        shaper.validate_modal_inference_strategy(Strategy(value))


def test_validate_strategy_documentation():
    assert "Validate a native modal-inference strategy enum." in shaper.validate_modal_inference_strategy.__doc__


@pytest.mark.parametrize(
    "name, value, kind",
    [
        ("DEFAULT_MODAL_OPTIMIZATION_FREQUENCY_HZ", 250.0, float),
        ("DEFAULT_RESIDUAL_SWITCH_MODAL_OBJECTIVE_WEIGHT", 100000.0, float),
        ("DEFAULT_RESIDUAL_SWITCH_MODAL_TERMINAL_HORIZON_S", 0.5, float),
        ("DEFAULT_WINDOW_APPLY_FRACTION", 0.9, float),
        ("MIN_DERIVATIVE_LOOKAHEAD_SAMPLES", 2, int),
        ("MIN_VIBRATION_SHAPING_WEIGHT", 0.0, float),
        ("MAX_VIBRATION_SHAPING_WEIGHT", 1.0, float),
        ("PATH_COORDINATE_COMPARE_ATOL_RAD", 1e-12, float),
        ("TIME_COMPARE_ATOL_S", 1e-12, float),
    ],
)
def test_constants(name, value, kind):
    constant = getattr(shaper, name)
    assert type(constant) is kind and constant == value


def test_config_defaults():
    config = Config()
    assert config.objective_weight == 100000.0 and type(config.objective_weight) is float
    assert config.terminal_horizon_s == 0.5
    assert config.optimization_frequency_hz is None
    assert config.max_terminal_residual_rad is None


def test_config_takes_numbers_in_any_float_form():
    config = Config("2.5", np.float32(0.25), True, 0.01)
    assert config.objective_weight == 2.5
    assert config.terminal_horizon_s == 0.25
    assert config.optimization_frequency_hz == 1.0 and type(config.optimization_frequency_hz) is float
    assert config.max_terminal_residual_rad == 0.01 and type(config.max_terminal_residual_rad) is float


# A value the switch solve refuses is refused here, at the call, not later as
# a raw-command fallback of the first planned switch. Zero stays meaningful
# where the solve takes it: no residual cost, a residual pinned to zero.
FINITE_POSITIVE = [math.nan, math.inf, -math.inf, -1.0, 0.0]
FINITE_NONNEGATIVE = [math.nan, math.inf, -math.inf, -1e-9]


@pytest.mark.parametrize(
    "name, bad, message",
    [("objective_weight", bad, "objective_weight must be finite and nonnegative") for bad in FINITE_NONNEGATIVE]
    + [("terminal_horizon_s", bad, "terminal_horizon_s must be finite and positive") for bad in FINITE_POSITIVE]
    + [("optimization_frequency_hz", bad, "optimization_frequency_hz must be finite and positive")
       for bad in FINITE_POSITIVE]
    + [("max_terminal_residual_rad", bad, "max_terminal_residual_rad must contain finite nonnegative values")
       for bad in FINITE_NONNEGATIVE + [[0.01, math.nan], [-0.01, 0.02]]],
)
def test_config_refuses_values_the_switch_solve_refuses(name, bad, message):
    with raises_exactly(ValueError, message):
        Config(**{name: bad})


def test_config_keeps_zero_where_it_means_something():
    config = Config(objective_weight=0.0, max_terminal_residual_rad=[0.0, 0.01])
    assert config.objective_weight == 0.0 and config.max_terminal_residual_rad == (0.0, 0.01)
    assert Config(max_terminal_residual_rad=0).max_terminal_residual_rad == 0.0


@pytest.mark.parametrize("name", ["objective_weight", "terminal_horizon_s", "optimization_frequency_hz"])
@pytest.mark.parametrize("bad", ["abc", object(), [1.0]])
def test_config_rejects_non_numbers_by_name(name, bad):
    with raises_exactly(ValueError, name + " must be finite"):
        Config(**{name: bad})


@pytest.mark.parametrize(
    "bound, expected",
    [
        (0.01, 0.01),
        (np.float64(0.02), 0.02),
        ([0.01, 0.02], (0.01, 0.02)),
        (np.array([0.03, 0.02, 0.01])[::-1], (0.01, 0.02, 0.03)),
        (np.arange(6.0)[::2], (0.0, 2.0, 4.0)),
        ([1], (1.0,)),
    ],
)
def test_config_terminal_residual_reads_back_in_index_order(bound, expected):
    value = Config(max_terminal_residual_rad=bound).max_terminal_residual_rad
    assert value == expected and type(value) is type(expected)
    if isinstance(value, tuple):
        assert all(type(item) is float for item in value)


@pytest.mark.parametrize("bound", [[], [[0.01]], np.ones((2, 2))])
def test_config_terminal_residual_must_be_scalar_or_nonempty_vector(bound):
    with raises_exactly(ValueError, "max_terminal_residual_rad must be a scalar or nonempty vector"):
        Config(max_terminal_residual_rad=bound)


def test_config_terminal_residual_conversion_error_is_numpy_own():
    with pytest.raises(ValueError, match="could not convert"):
        Config(max_terminal_residual_rad="abc")


def test_resolve_optimization_frequency():
    resolved = Config().resolve_optimization_frequency_hz(0.004)
    assert type(resolved) is float and resolved > 0.0
    assert Config(optimization_frequency_hz=125.0).resolve_optimization_frequency_hz("0.004") == 125.0
    with raises_exactly(ValueError, "sample_time_s must be finite and positive"):
        Config().resolve_optimization_frequency_hz("soon")
    assert (
        Config.resolve_optimization_frequency_hz.__doc__.strip().endswith(
            "Return the explicit or qualified-default optimization frequency."
        )
    )


def misaligned(values):
    """float64 view at an odd byte offset of a buffer (numpy flags it unaligned)."""
    values = np.asarray(values, dtype=np.float64)
    view = np.frombuffer(b"\0" + values.tobytes(), dtype=np.float64, offset=1).reshape(values.shape)
    assert not view.flags.aligned
    return view


@pytest.mark.parametrize(
    "read, expected",
    [
        (lambda: Config(max_terminal_residual_rad=misaligned(0.25)).max_terminal_residual_rad, 0.25),
        (lambda: Config(max_terminal_residual_rad=misaligned([0.5, 0.75])).max_terminal_residual_rad, (0.5, 0.75)),
        (lambda: float(shaper._blend_arrays(misaligned(2.0), misaligned(4.0), 0.5)), 3.0),
    ],
)
def test_misaligned_buffers_are_read_by_value(read, expected):
    assert read() == expected
