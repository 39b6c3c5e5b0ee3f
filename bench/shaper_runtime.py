"""ZVD shaping from Python: the shared-axis session over a 10,000 x 6 command
with one parameter array per sample beside numpy.convolve of the same signal
with the same impulse, and the single-axis shaper over 100,000 samples beside a
numpy loop over the impulse's non-zero taps that also forms the same
velocities and (half) accelerations, and beside numpy.convolve.

Run: .venv/bin/python bench/shaper_runtime.py (in a fresh interpreter: the
figures depend on the allocator's state; each is the best of 15 calls)
"""

import time

import numpy as np

import _korrin_shaper

REPEATS = 15


def best_seconds(function):
    best = float("inf")
    result = None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def numpy_shaping(x, h):
    """Direct convolution with the first sample held before the start."""
    d = len(h) - 1
    return np.convolve(np.concatenate([np.full(d, x[0]), x]), h)[d : d + len(x)]


def bench_session():
    ts = 0.001
    params = np.array([[2.0 * np.pi * 8.0, 0.05]])
    rng = np.random.default_rng(1)
    command = np.cumsum(rng.normal(0.0, 0.001, size=(10_000, 6)), axis=0)
    per_sample = [params.copy() for _ in range(len(command))]
    h, _ = _korrin_shaper.BaseShaper(ts).compute_zvd_shaper(params)

    def ours():
        session = _korrin_shaper.SharedAxisShaperSession(6, ts)
        return session.shape_trajectory(command, per_sample)

    def peer():
        return np.column_stack([numpy_shaping(command[:, j], h) for j in range(6)])

    ours_s, shaped = best_seconds(ours)
    peer_s, expected = best_seconds(peer)
    error = np.max(np.abs(shaped[0] - expected))
    n = len(command)
    print(
        f"SharedAxisShaperSession.shape_trajectory 10000x6 ({len(h)} taps): "
        f"{ours_s / n * 1e6:.3f} us per sample "
        f"({ours_s / peer_s:.2f}x numpy.convolve of the 6 axes; target 5 us; max |diff| {error:.1e})"
    )
    print(f"numpy.convolve, 6 axes (peer): {peer_s / n * 1e6:.3f} us per sample (1.00x)")


# The two impulses of the comparison (ZVD impulses are almost all zeros), and
# the share of the numpy loop's time each call is to stay within.
SINGLE_AXIS_CASES = [
    ("one mode 8 Hz", np.array([[2.0 * np.pi * 8.0, 0.05]]), 0.7),
    ("two modes 3 and 11 Hz", np.array([[2.0 * np.pi * 3.0, 0.05], [2.0 * np.pi * 11.0, 0.02]]), 0.5),
]


def nonzero_tap_shaping(x, h, ts):
    """What shape_trajectory returns, as a numpy loop over the non-zero taps
    (the first sample held before the start), with the velocities (first
    differences over ts) and the accelerations (half the second difference
    over ts^2: the velocity minus the central difference, over ts) that the
    shaper forms from its first sample on."""
    d = len(h) - 1
    padded = np.concatenate([np.full(d, x[0]), x])
    n = len(padded)
    y = np.zeros(n)
    for j in np.flatnonzero(h):
        y[j:] += h[j] * padded[: n - j]
    y = y[d:]
    velocities = np.empty_like(y)
    velocities[0] = 0.0
    np.subtract(y[1:], y[:-1], out=velocities[1:])
    velocities[1:] /= ts
    central = np.empty_like(y)
    central[0] = 0.0
    central[1] = y[1] - y[0]
    np.subtract(y[2:], y[:-2], out=central[2:])
    accelerations = (velocities - central / (2.0 * ts)) / ts
    return y, velocities, accelerations


def bench_single_axis():
    ts = 0.001
    rng = np.random.default_rng(2)
    x = np.cumsum(rng.normal(0.0, 0.001, size=100_000))
    shaper = _korrin_shaper.BaseShaper(ts)
    for label, params, target in SINGLE_AXIS_CASES:
        h, _ = shaper.compute_zvd_shaper(params)
        taps = f"{len(h)} taps, {np.count_nonzero(h)} non-zero"
        ours_s, shaped = best_seconds(lambda: shaper.shape_trajectory(x, params))
        loop_s, expected = best_seconds(lambda: nonzero_tap_shaping(x, h, ts))
        plain_s, _ = best_seconds(lambda: np.convolve(x, h))
        error = max(np.max(np.abs(ours - theirs)) for ours, theirs in zip(shaped, expected))
        print(
            f"BaseShaper.shape_trajectory 100000 samples, {label} ({taps}): {ours_s * 1e3:.3f} ms "
            f"({ours_s / loop_s:.2f}x the numpy non-zero-tap loop with derivatives, target {target}x; "
            f"{ours_s / plain_s:.2f}x numpy.convolve; max |diff| {error:.1e})"
        )
        # Where the time of one call goes, from the shaper's own diagnostics
        # (averages over the timed calls; the rest is the argument copy and
        # the allocation of the result arrays).
        timed = _korrin_shaper.BaseShaper(ts)
        for _ in range(REPEATS):
            timed.shape_trajectory(x, params)
        d = timed.diagnostics
        convolution_s = d.convolution_time_s / REPEATS
        derivative_s = d.derivative_update_time_s / REPEATS
        print(f"  of which convolution: {convolution_s * 1e3:.3f} ms ({convolution_s / loop_s:.2f}x the loop), "
              f"velocities and accelerations: {derivative_s * 1e3:.3f} ms")
        print(f"  numpy loop over the non-zero taps with derivatives (peer): {loop_s * 1e3:.3f} ms (1.00x)")
        print(f"  numpy.convolve(x, h): {plain_s * 1e3:.3f} ms ({plain_s / loop_s:.2f}x)")


if __name__ == "__main__":
    bench_session()
    bench_single_axis()
