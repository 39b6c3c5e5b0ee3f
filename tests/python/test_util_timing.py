"""util and util.timing bindings: conversions, messages, copies and the
cubic-resampling fallback warning."""

import builtins

import numpy as np
import pytest

from _korrin_shaper import util
from _korrin_shaper.util import timing

WARNING_START = "\x1b[33mWarning: cubic resampling failed; falling back to linear. Original exception: ValueError('"


def test_submodules_and_constants():
    assert util.__doc__ == "Native counterparts for vantrel_core.util."
    assert timing.__doc__ == "Native counterparts for vantrel_core.util.timing."
    assert util.timing is timing
    assert timing.ANSI_YELLOW == "\x1b[33m"
    assert timing.ANSI_RESET == "\x1b[0m"
    assert "Evaluate a clamped quintic transition." in util.smootherstep.__doc__


@pytest.mark.parametrize(
    "argument, expected",
    [(0.5, 0.5), (-1, 0.0), (2, 1.0), ("0.25", 0.103515625), (np.float32(0.25), 0.103515625), (True, 1.0)],
)
def test_smootherstep(argument, expected):
    assert util.smootherstep(argument) == expected


@pytest.mark.parametrize("argument", [float("inf"), float("nan")])
def test_smootherstep_rejects_non_finite(argument):
    with pytest.raises(ValueError, match=r"^unit_progress must be finite$"):
        util.smootherstep(unit_progress=argument)


def test_smootherstep_propagates_python_conversion_errors():
    with pytest.raises(TypeError):
        util.smootherstep(None)


def test_joint_state_box_bounds_are_read_only_copies():
    box = timing.JointStateBox([0, -1], [1, 1])
    lower = box.lower
    assert lower.dtype == np.float64 and not lower.flags.writeable
    with pytest.raises(ValueError):
        lower[0] = 5.0
    assert box.lower is not lower
    np.testing.assert_array_equal(box.upper, [1.0, 1.0])


@pytest.mark.parametrize(
    "lower, upper, message",
    [
        ([[0, 0]], [[1, 1]], "Joint-state limits must be one-dimensional."),
        (3.0, [1.0], "Joint-state limits must be one-dimensional."),
        ([0, 0], [1], "Lower and upper limits must have matching shapes."),
        ([0, np.nan], [1, 1], "Joint-state limits must contain only finite values."),
        ([1], [0], "Lower limits cannot exceed upper limits."),
    ],
)
def test_joint_state_box_errors(lower, upper, message):
    with pytest.raises(ValueError) as error:
        timing.JointStateBox(lower, upper)
    assert str(error.value) == message


def test_joint_state_limits():
    empty = timing.JointStateLimits()
    assert (empty.q, empty.qd, empty.qdd, empty.qddd) == (None, None, None, None)
    limits = timing.JointStateLimits(q=timing.JointStateBox([0, 0], [1, 2]), qddd=timing.JointStateBox([-1, -1], [1, 1]))
    box = limits.q
    del limits
    np.testing.assert_array_equal(box.upper, [1.0, 2.0])  # the box keeps its owner alive
    with pytest.raises(ValueError, match="must have matching shapes"):
        timing.JointStateLimits(timing.JointStateBox([0], [1]), timing.JointStateBox([0, 0], [1, 1]))
    with pytest.raises(TypeError):
        timing.JointStateLimits(q=[0, 1])


def test_joint_trajectory_from_dt_and_its_arrays():
    trajectory = timing.JointTrajectory([0.0, 1.0, 2.0], dt=0.5)
    assert (trajectory.N, trajectory.dof) == (3, 1)
    np.testing.assert_array_equal(trajectory.time, [0.0, 0.5, 1.0])
    positions = trajectory.positions
    assert positions.shape == (3, 1) and positions.flags.writeable
    positions[0, 0] = 99.0
    assert trajectory.positions[0, 0] == 0.0
    np.testing.assert_array_equal(trajectory.q, trajectory.positions)
    np.testing.assert_array_equal(trajectory.t, trajectory.time)
    np.testing.assert_allclose(trajectory.velocities, [[2.0], [2.0], [2.0]])
    np.testing.assert_array_equal(trajectory.qd, trajectory.velocities)
    np.testing.assert_allclose(trajectory.qdd, np.zeros((3, 1)), atol=1e-12)
    np.testing.assert_allclose(trajectory.qddd, np.zeros((3, 1)), atol=1e-12)


def test_joint_trajectory_copy_keeps_derived_velocities():
    trajectory = timing.JointTrajectory(np.array([[0.0, 1.0], [1.0, 0.0], [4.0, 2.0]]), time=[[0.0, 0.1, 0.3]])
    velocities = trajectory.velocities
    duplicate = trajectory.copy()
    assert duplicate is not trajectory
    np.testing.assert_array_equal(duplicate.velocities, velocities)
    np.testing.assert_array_equal(duplicate.time, [0.0, 0.1, 0.3])  # any shape of time is flattened


def test_joint_trajectory_keeps_given_derivatives():
    given = np.full((3, 2), 7.0)
    trajectory = timing.JointTrajectory(np.zeros((3, 2)), accelerations=given, dt=0.1)
    np.testing.assert_array_equal(trajectory.accelerations, given)
    np.testing.assert_array_equal(trajectory.velocities, np.zeros((3, 2)))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(positions=np.zeros((2, 2, 2)), dt=0.1),
         "JointTrajectory.positions must be one-dimensional or two-dimensional, got 3."),
        (dict(positions=[1.0, 2.0], velocities=5.0, dt=0.1),
         "JointTrajectory.velocities must be one-dimensional or two-dimensional, got 0."),
        (dict(positions=[1.0, 2.0]), "Either `time` or `dt` must be provided."),
        (dict(positions=[1.0, 2.0], dt=-1.0), "JointTrajectory.dt must be finite and positive."),
        (dict(positions=np.zeros((0, 2)), dt=0.1),
         "JointTrajectory requires at least 1 sample to support velocity and acceleration evaluation, got 0."),
        (dict(positions=[1.0, np.inf], dt=0.1), "JointTrajectory.positions must contain only finite values."),
        (dict(positions=[1.0, 2.0], time=[0.0, 0.0]), "JointTrajectory.time must be strictly increasing."),
        (dict(positions=[1.0, 2.0], time=[0.0]), "JointTrajectory.positions must align with JointTrajectory.time."),
        (dict(positions=[1.0, 2.0], jerks=[[1.0, 2.0]], dt=0.1),
         "JointTrajectory.jerks must match JointTrajectory.positions shape."),
    ],
)
def test_joint_trajectory_errors(kwargs, message):
    with pytest.raises(ValueError) as error:
        timing.JointTrajectory(**kwargs)
    assert str(error.value) == message


@pytest.mark.parametrize("dt, message", [
    (1e308, "JointTrajectory.time must contain only finite values."),
    (1e-320, "JointTrajectory.time steps must keep the finite-difference weights finite."),
])
def test_a_dt_is_refused_as_the_grid_it_spans(dt, message):
    """A dt whose grid overflows, or so short that the derivative weights do,
    gave infinite times or NaN velocities; the same instants given as the time
    were refused."""
    for kwargs in (dict(dt=dt), dict(time=[i * dt for i in range(5)])):
        with pytest.raises(ValueError) as error:
            timing.JointTrajectory(np.zeros((5, 1)), **kwargs)
        assert str(error.value) == message


def test_joint_trajectory_given_time_ignores_a_bad_dt():
    trajectory = timing.JointTrajectory([1.0, 2.0], time=[1.0, 2.0], dt=float("nan"))
    np.testing.assert_array_equal(trajectory.time, [1.0, 2.0])


@pytest.mark.parametrize(
    "spacing, expected",
    [(0.5, [2.0, 4.0, 4.0]), ([0.0, 1.0, 2.0], [1.0, 2.0, 2.0]), (np.float64(1.0), [1.0, 2.0, 2.0])],
)
def test_first_difference_dispatch(spacing, expected):
    result = timing.sample_aligned_first_difference([0.0, 1.0, 3.0], spacing)
    assert result.shape == (3,)
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize(
    "values, spacing, message",
    [
        (2.0, 1.0, "signal_values must have at least one dimension"),
        ([0.0, 1.0], 0.0, "sample_spacing must be finite and positive."),
        ([0.0, 1.0], [0.0, 1.0, 2.0], "sample_spacing length must match signal samples."),
        ([0.0, 1.0], [1.0, 1.0], "sample_spacing times must be strictly increasing."),
    ],
)
def test_first_difference_errors(values, spacing, message):
    with pytest.raises(ValueError) as error:
        timing.sample_aligned_first_difference(values, spacing)
    assert str(error.value) == message


def test_first_difference_of_one_sample_is_zero_whatever_the_spacing():
    np.testing.assert_array_equal(timing.sample_aligned_first_difference([[3.0, 4.0]], float("nan")), [[0.0, 0.0]])
    np.testing.assert_array_equal(timing.sample_aligned_first_difference([[3.0, 4.0]], [1.0, 0.0, -1.0]), [[0.0, 0.0]])


@pytest.fixture
def ramp():
    return timing.JointTrajectory(np.array([[0.0, 1.0], [1.0, 3.0], [4.0, 5.0]]), time=[0.0, 0.5, 1.0])


@pytest.mark.parametrize("anything", [None, 3, "text"])
def test_sampling_with_an_empty_query_returns_the_argument_itself(anything):
    assert timing.sample_trajectory_at_times(anything, []) is anything


def test_sampling_at_times(ramp):
    with_derivatives = timing.sample_trajectory_at_times(ramp, [0.25, 0.5])
    np.testing.assert_allclose(with_derivatives.velocities[1], ramp.velocities[1])
    positions_only = timing.sample_trajectory_at_times(ramp, [0.25, 0.5], include_derivatives=False)
    np.testing.assert_allclose(positions_only.positions, [[0.5, 2.0], [1.0, 3.0]])
    np.testing.assert_allclose(positions_only.velocities, [[2.0, 4.0], [2.0, 4.0]])  # from the two samples


@pytest.mark.parametrize(
    "query, message",
    [
        ([[0.1]], "query_time_s must be one-dimensional."),
        ([0.5, 1.0 + 1e-9], "query_time_s must lie inside trajectory.time."),
        ([0.5, 0.25], "JointTrajectory.time must be strictly increasing."),
    ],
)
def test_sampling_errors(ramp, query, message):
    with pytest.raises(ValueError) as error:
        timing.sample_trajectory_at_times(ramp, query)
    assert str(error.value) == message


def test_sampling_a_non_trajectory_is_a_cast_error():
    with pytest.raises(RuntimeError):
        timing.sample_trajectory_at_times(None, [0.0])


def test_failed_cubic_resampling_warns_and_falls_back(capsys):
    single = timing.JointTrajectory([[1.0, 2.0]], dt=0.1)
    result = timing.resample_trajectory(single, 0.01)
    assert capsys.readouterr().out == WARNING_START + "`x` must contain at least 2 elements.')\x1b[0m\n"
    np.testing.assert_array_equal(result.positions, [[1.0, 2.0]])

    with pytest.raises(ValueError, match=r"^`x` must contain at least 2 elements\.$"):
        timing.resample_trajectory(single, 0.01, strict=True)
    timing.resample_trajectory(single, 0.01, method="linear")
    assert capsys.readouterr().out == ""


def test_bad_sample_time_warns_then_raises(ramp, capsys):
    with pytest.raises(ValueError, match=r"^sample_time_s must be positive\.$"):
        timing.resample_trajectory(ramp, -0.01)
    assert capsys.readouterr().out == WARNING_START + "sample_time_s must be positive.')\x1b[0m\n"


@pytest.mark.parametrize("strict", [False, True])
@pytest.mark.parametrize("time_grid_mode", ["exact_dt_trim", "exact_dt_append_endpoint"])
def test_running_out_of_memory_is_a_memory_error_without_a_fallback(strict, time_grid_mode, capsys):
    # No grid of 1e-300 s steps over a second fits in memory: the allocation
    # failure is not a cubic fit that linear samples could replace.
    line = timing.JointTrajectory([[0.0], [1.0]], time=[0.0, 1.0])
    with pytest.raises(MemoryError):
        timing.resample_trajectory(line, 1e-300, time_grid_mode=time_grid_mode, strict=strict)
    assert capsys.readouterr().out == ""


def test_failing_print_propagates_and_stops_the_fallback(monkeypatch):
    def broken_print(*args, **kwargs):
        raise KeyError("print is broken")

    monkeypatch.setattr(builtins, "print", broken_print)
    with pytest.raises(KeyError):
        timing.resample_trajectory(timing.JointTrajectory([1.0], dt=0.1), 0.01)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(method="Cubic", time_grid_mode="nope"), ValueError, "Unsupported resampling method: 'Cubic'."),
        (dict(time_grid_mode="exact"), ValueError, "Unsupported resampling time-grid mode: 'exact'."),
    ],
)
def test_resampling_text_errors(ramp, kwargs, error, message, capsys):
    with pytest.raises(error) as raised:
        timing.resample_trajectory(ramp, 0.1, **kwargs)
    assert str(raised.value) == message
    assert capsys.readouterr().out == ""


def test_resampling_argument_types(ramp):
    with pytest.raises(TypeError):
        timing.resample_trajectory(ramp, None)  # float(None)
    with pytest.raises(TypeError):
        timing.resample_trajectory([1.0, 2.0], 0.1)
    with pytest.raises(RuntimeError):
        timing.resample_trajectory(None, 0.1)


def test_resampling_keywords_and_result(ramp):
    result = timing.resample_trajectory(
        trajectory=ramp, sample_time_s="0.25", method="linear", time_grid_mode="exact_dt_trim", strict=None
    )
    assert isinstance(result, timing.JointTrajectory)
    np.testing.assert_allclose(result.time, [0.0, 0.25, 0.5, 0.75, 1.0])
    np.testing.assert_allclose(result.positions[:, 1], [1.0, 2.0, 3.0, 4.0, 5.0])
