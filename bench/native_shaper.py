"""NativeShaper from Python on the UR5 of example-robot-data with the example
model, adaptive modes (the network at every sample), every joint shaped with
its own modes: process_sample per 6-joint sample of a streamed move at 250 Hz
and 1 kHz, beside the same samples shaped in one process_trajectory call (the
same native work without a Python round trip per sample); target 25 us per
sample. The native figures come from build/bin/bench_native_shaper.

Run: .venv/bin/python bench/native_shaper.py
"""

import pathlib
import sys
import time

import numpy as np

import _korrin_shaper

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from backend_fixtures import ur5_shaper  # noqa: E402

Strategy = _korrin_shaper.control.shaper.ModalInferenceStrategy
REPEATS = 5


def best_seconds(function):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def move(samples, ts):
    """Back and forth between two poses, a quintic blend per 1.25 s stroke."""
    a = np.array([-0.6, -1.5, 1.7, -1.8, -1.57, 0.0])
    b = np.array([0.9, -0.8, 1.0, -1.4, -1.2, 0.8])
    phase = np.fmod(np.arange(samples) * ts / 1.25, 2.0)
    s = np.where(phase < 1.0, phase, 2.0 - phase)
    return a + np.outer(s**3 * (10.0 - 15.0 * s + 6.0 * s * s), b - a)


def main():
    for ts in (0.004, 0.001):
        samples = int(round(2.5 / ts))
        command = move(samples, ts)
        rows = list(command)
        shaper = ur5_shaper(sample_time_s=ts)
        adaptive = Strategy.ADAPTIVE

        def streamed():
            shaper.reset()
            for row in rows:
                shaper.process_sample(row, modal_inference_strategy=adaptive)

        def whole():
            shaper.reset()
            shaper.process_trajectory(command, residual_shaping_strategy=None, finalize_tail=False,
                                      modal_inference_strategy=adaptive)

        per_sample = best_seconds(streamed) / samples
        peer = best_seconds(whole) / samples
        print(f"NativeShaper.process_sample from Python, 6-joint UR5 sample, adaptive per-axis modes "
              f"at {1 / ts:.0f} Hz: {per_sample * 1e6:.2f} us/sample; ratio to the same samples in one "
              f"process_trajectory call ({peer * 1e6:.2f} us/sample) {per_sample / peer:.2f}x; "
              f"ratio to 25 us {per_sample * 1e6 / 25:.2f}")


if __name__ == "__main__":
    main()
