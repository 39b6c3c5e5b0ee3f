"""Cubic resampling of a 20,000 x 7 trajectory onto a 1 ms grid, side by side
with scipy's not-a-knot CubicSpline (construction plus evaluation of values,
first and second derivatives) on the same data, in the same run.

Run: .venv/bin/python bench/trajectory_resample.py
"""

import time
import tracemalloc

import numpy as np
from scipy.interpolate import CubicSpline

from _korrin_shaper.util import timing

SAMPLES, JOINTS, REPEATS = 20_000, 7, 15


def best_of(call):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times), float(np.median(times))


def main():
    rng = np.random.default_rng(0)
    t = np.concatenate([[0.0], np.cumsum(rng.uniform(0.0005, 0.0015, SAMPLES - 1))])  # ~20 s, uneven
    q = np.cumsum(rng.normal(0.0, 1e-3, (SAMPLES, JOINTS)), axis=0)
    trajectory = timing.JointTrajectory(q, time=t)

    def ours():
        result = timing.resample_trajectory(trajectory, 0.001, method="cubic", strict=True)
        return result.positions, result.velocities, result.accelerations

    grid = timing.resample_trajectory(trajectory, 0.001, method="linear").time  # the same instants

    def scipy():
        spline = CubicSpline(t, q, bc_type="not-a-knot")
        return spline(grid), spline(grid, 1), spline(grid, 2)

    ours_positions = ours()[0]
    reference = scipy()[0]
    worst = np.max(np.abs(ours_positions - reference)) / np.max(np.abs(reference))

    ours_best, ours_median = best_of(ours)
    scipy_best, scipy_median = best_of(scipy)
    tracemalloc.start()
    ours()
    ours_peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()

    grid_points = ours_positions.shape[0]
    print(f"cubic resample {SAMPLES}x{JOINTS} -> {grid_points} samples (ours, incl. numpy copies): "
          f"{ours_best * 1e3:.2f} ms best, {ours_median * 1e3:.2f} ms median; "
          f"ratio to scipy {ours_best / scipy_best:.2f}x best, {ours_median / scipy_median:.2f}x median")
    print(f"cubic resample {SAMPLES}x{JOINTS} (scipy CubicSpline not-a-knot, build + 3 evaluations): "
          f"{scipy_best * 1e3:.2f} ms best, {scipy_median * 1e3:.2f} ms median; ratio 1.00x")
    print(f"numpy arrays allocated by one call (ours): {ours_peak / 1e6:.1f} MB "
          f"(input {q.nbytes / 1e6:.1f} MB); max relative difference to scipy {worst:.1e}")


if __name__ == "__main__":
    main()
