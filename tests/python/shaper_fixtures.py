"""Independent references for the ZVD shaping tests: the textbook ZVD shaper
and numpy's convolution."""

import numpy as np

TS = 0.01
# Delays at TS: 21, 10 and 32 samples.
P21 = np.array([[10.0 * np.pi, 0.05]])
P10 = np.array([[21.0 * np.pi, 0.05]])
P32 = np.array([[10.0 * np.pi, 0.05], [20.0 * np.pi, 0.1]])


def textbook_zvd(wn, zeta):
    """Amplitudes and times (s) of the continuous ZVD shaper of one mode."""
    k = np.exp(-zeta * np.pi / np.sqrt(1.0 - zeta**2))
    amplitudes = np.array([1.0, 2.0 * k, k * k]) / (1.0 + k) ** 2
    wd = wn * np.sqrt(1.0 - zeta**2)
    return amplitudes, np.array([0.0, np.pi / wd, 2.0 * np.pi / wd])


def sampled_zvd(params, ts):
    """Each textbook impulse split linearly between its neighbouring samples;
    several modes convolved."""
    h = np.array([1.0])
    for wn, zeta in np.asarray(params, dtype=float):
        amplitudes, times = textbook_zvd(wn, zeta)
        positions = times / ts
        mode = np.zeros(int(np.floor(positions[-1])) + 2)
        for a, p in zip(amplitudes, positions):
            j = int(np.floor(p))
            f = p - j
            mode[j] += a * (1.0 - f)
            mode[j + 1] += a * f
        mode = np.trim_zeros(mode, "b")
        h = np.convolve(h, mode)
    return h


def shape_with_numpy(x, h):
    """Shaped stream that starts as if x[0] had always been applied."""
    x = np.asarray(x, dtype=float)
    d = len(h) - 1
    padded = np.concatenate([np.full(d, x[0]), x])
    return np.convolve(padded, h)[d : d + len(x)]


def random_walk(n, axes=None, seed=0):
    rng = np.random.default_rng(seed)
    shape = (n,) if axes is None else (n, axes)
    return 0.3 + np.cumsum(rng.normal(0.0, 0.01, size=shape), axis=0)
