"""Trajectory timing checked against independent references: scipy's
not-a-knot CubicSpline, numpy.interp and first differences computed here."""

import numpy as np
import pytest
from scipy.interpolate import CubicSpline

from _korrin_shaper.util import timing

MODES = [
    "exact_dt_append_endpoint",
    "exact_dt_trim",
    "exact_duration_adjust_dt",
    "exact_dt_extend_endpoint",
]


def uneven_times(count, seed, start=0.3):
    rng = np.random.default_rng(seed)
    # Steps spanning two orders of magnitude exercise the pivoting of the
    # not-a-knot system.
    return start + np.concatenate([[0.0], np.cumsum(rng.uniform(0.001, 0.1, count - 1))])


def signals(t, dof, seed):
    rng = np.random.default_rng(seed)
    columns = [np.sin(2.0 * np.pi * rng.uniform(0.2, 3.0) * t + rng.uniform(0, 6)) for _ in range(dof)]
    columns[-1] = columns[-1] + rng.normal(0.0, 0.05, t.size)  # not smooth at all
    return np.column_stack(columns)


def assert_close(actual, expected):
    # 1e-9 relative to the signal's magnitude, so near-zero crossings count too.
    scale = np.max(np.abs(expected), axis=0, keepdims=True)
    excess = np.abs(actual - expected) - 1e-9 * (np.abs(expected) + scale)
    assert actual.shape == expected.shape
    assert np.all(excess <= 0.0), f"worst relative error {np.max(np.abs(actual - expected) / scale):.3g}"


GRIDS = {
    "uneven": lambda n: uneven_times(n, n),
    "even": lambda n: np.arange(n) * 0.004 - 1.0,
}


@pytest.mark.parametrize("grid", sorted(GRIDS))
@pytest.mark.parametrize("count", [3, 4, 5, 17, 400])
@pytest.mark.parametrize("mode", MODES)
def test_cubic_resampling_matches_scipy_not_a_knot(grid, count, mode):
    t = GRIDS[grid](count)
    q = signals(t, 3, count)
    result = timing.resample_trajectory(
        timing.JointTrajectory(q, time=t), 0.0013, method="cubic", time_grid_mode=mode, strict=True
    )
    spline = CubicSpline(t, q, bc_type="not-a-knot")
    instants = np.minimum(result.time, t[-1])
    assert result.time[0] == t[0]
    assert_close(result.positions, spline(instants))
    assert_close(result.velocities, spline(instants, 1))
    assert_close(result.accelerations, spline(instants, 2))


@pytest.mark.parametrize("grid", sorted(GRIDS))
@pytest.mark.parametrize("mode", MODES)
def test_linear_resampling_matches_numpy_interp(grid, mode):
    t = GRIDS[grid](50)
    q = signals(t, 2, 9)
    result = timing.resample_trajectory(
        timing.JointTrajectory(q, time=t), 0.0071, method="linear", time_grid_mode=mode
    )
    instants = np.minimum(result.time, t[-1])
    expected = np.column_stack([np.interp(instants, t, q[:, k]) for k in range(2)])
    np.testing.assert_allclose(result.positions, expected, rtol=1e-12, atol=1e-12)
    spacing = np.diff(result.time)
    if mode == "exact_duration_adjust_dt":
        np.testing.assert_allclose(spacing, spacing[0], rtol=1e-9)
    elif mode != "exact_dt_append_endpoint":
        np.testing.assert_allclose(spacing, 0.0071, rtol=1e-9)


def test_sampling_at_times_matches_numpy_interp_for_positions_and_derivatives():
    t = uneven_times(40, 2)
    q = signals(t, 3, 2)
    trajectory = timing.JointTrajectory(q, time=t)
    rng = np.random.default_rng(4)
    query = np.sort(rng.uniform(t[0], t[-1], 64))
    query[0], query[-1] = t[0], t[-1]
    sampled = timing.sample_trajectory_at_times(trajectory, query)
    for actual, source in [
        (sampled.positions, q),
        (sampled.velocities, trajectory.velocities),
        (sampled.accelerations, trajectory.accelerations),
    ]:
        expected = np.column_stack([np.interp(query, t, source[:, k]) for k in range(3)])
        np.testing.assert_allclose(actual, expected, rtol=1e-12, atol=1e-12)


def second_order_derivative(values, t):
    """Derivative at each node of the parabola through it and its two
    neighbours (one-sided at the ends): Lagrange basis derivatives."""
    n = len(t)
    out = np.zeros_like(values)
    for j in range(n):
        nodes = [0, 1, 2] if j == 0 else ([n - 3, n - 2, n - 1] if j == n - 1 else [j - 1, j, j + 1])
        for a in nodes:
            o1, o2 = (t[b] for b in nodes if b != a)
            weight = ((t[j] - o1) + (t[j] - o2)) / ((t[a] - o1) * (t[a] - o2))
            out[j] += weight * values[a]
    return out


def test_derived_velocities_match_three_point_lagrange_on_uneven_grid():
    t = uneven_times(30, 8)
    q = signals(t, 2, 8)
    trajectory = timing.JointTrajectory(q, time=t)
    np.testing.assert_allclose(trajectory.velocities, second_order_derivative(q, t), rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(
        trajectory.accelerations,
        second_order_derivative(trajectory.velocities, t),
        rtol=1e-9,
        atol=1e-7,
    )


@pytest.mark.parametrize("shape", [(12,), (12, 3), (12, 2, 2)])
def test_first_difference_on_uneven_instants(shape):
    rng = np.random.default_rng(1)
    values = rng.normal(size=shape)
    t = uneven_times(shape[0], 5)
    result = timing.sample_aligned_first_difference(values, t)
    assert result.shape == shape
    steps = (t[1:] - t[:-1]).reshape((-1,) + (1,) * (len(shape) - 1))
    expected = np.concatenate([(values[1:] - values[:-1]) / steps, ((values[-1] - values[-2]) / steps[-1])[None]])
    np.testing.assert_allclose(result, expected, rtol=1e-13)
    uniform = timing.sample_aligned_first_difference(values, 0.25)
    np.testing.assert_allclose(uniform[:-1], np.diff(values, axis=0) / 0.25, rtol=1e-13)
    np.testing.assert_array_equal(uniform[-1], uniform[-2])


def test_long_trajectory_cubic_resampling_matches_scipy():
    """20,000 x 7 onto a 1 ms grid: dense factorisation would need 3.2 GB."""
    t = uneven_times(20_000, 3, start=0.0) / 5.0
    q = signals(t, 7, 3)
    result = timing.resample_trajectory(timing.JointTrajectory(q, time=t), 0.001, strict=True)
    spline = CubicSpline(t, q, bc_type="not-a-knot")
    assert_close(result.positions, spline(result.time))
    assert_close(result.accelerations, spline(result.time, 2))
