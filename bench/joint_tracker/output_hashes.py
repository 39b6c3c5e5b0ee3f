"""Hashes of the joint tracker's outputs on realistic joint models, to show
that a change to how the tracker computes leaves every result bit as it was:
run it on the build before and after the change and compare the hashes.

Run: .venv/bin/python bench/joint_tracker/output_hashes.py [--slow-1khz]

One line per case: what was computed, the SHA-256 (first 16 hex digits) of
the commands' positions, velocities and accelerations (float64 bytes, in
that order), and the seconds it took. The cases: a 7-joint arm with 6-20 Hz
loops at 250 Hz and 1 kHz (the whole trajectory with the default options,
with window overlap and increment smoothing, with a truncated-SVD basis, and
the first windows of a stream), a joint with a zero pair and a third-order
loop, and the slowest realistic loop (6 Hz, damping ratio 0.1) at 250 Hz and
500 Hz (and 1 kHz with --slow-1khz, about half a minute).
"""

import hashlib
import pathlib
import sys
import tempfile
import time

import numpy as np

import _korrin_joint_tracker as jt

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from joint_tracker_fixtures import second_order_record, smooth_move, write_model_directory  # noqa: E402

JOINT_LOOPS = [(6.0, 0.7), (8.0, 0.6), (10.0, 0.5), (12.0, 0.5), (14.0, 0.4), (17.0, 0.4), (20.0, 0.3)]


def digest(trajectory):
    hasher = hashlib.sha256()
    for values in (trajectory.positions_rad, trajectory.velocities_rad_s, trajectory.accelerations_rad_s2):
        hasher.update(np.ascontiguousarray(values, dtype=np.float64).tobytes())
    return hasher.hexdigest()[:16]


def report(what, call):
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    print(f"{what}: {result} ({seconds:.2f} s)", flush=True)


def tracker(directory, joints, ts, **options):
    config = jt.JointTrackerConfig(joints, [], ts, optimizer_options=jt.JointTrackerOptimizerOptions(**options))
    result = jt.JointTracker(config)
    result.load_models(str(directory))
    return result


def whole(directory, joints, ts, seconds, **options):
    reference = jt.JointTrajectory(smooth_move(int(round(seconds / ts)), joints), sample_time_s=ts)
    return digest(tracker(directory, joints, ts, **options).optimize_trajectory(reference))


def stream(directory, joints, ts, windows, **options):
    handle = tracker(directory, joints, ts, **options).create_stream()
    handle.append_reference(jt.JointTrajectory(smooth_move(int(round(2.0 / ts)), joints), sample_time_s=ts))
    return " ".join(digest(handle.pop_window().trajectory) for _ in range(windows))


def main():
    slow_1khz = "--slow-1khz" in sys.argv[1:]
    base = pathlib.Path(tempfile.mkdtemp())
    arm = write_model_directory(base / "arm", [second_order_record(j, 2 * np.pi * f, zeta)
                                               for j, (f, zeta) in enumerate(JOINT_LOOPS)])
    for rate, ts in ((250, 0.004), (1000, 0.001)):
        name = f"7-joint arm, 6-20 Hz loops, {rate} Hz"
        report(f"{name}, optimize_trajectory of 1 s", lambda: whole(arm, 7, ts, 1.0))
        report(f"{name}, optimize_trajectory of 3 s", lambda: whole(arm, 7, ts, 3.0))
        report(f"{name}, optimize_trajectory of 3 s, overlap and smoothing",
               lambda: whole(arm, 7, ts, 3.0, is_command_window_overlap_enabled=True,
                             output_du_smoothing_window_samples=15))
        report(f"{name}, stream, 3 windows", lambda: stream(arm, 7, ts, 3))
    report("7-joint arm, 250 Hz, optimize_trajectory of 2 s, truncated_svd",
           lambda: whole(arm, 7, 0.004, 2.0, basis_mode="truncated_svd"))
    report("7-joint arm, 250 Hz, stream, 2 windows, truncated_svd",
           lambda: stream(arm, 7, 0.004, 2, basis_mode="truncated_svd", basis_lam_du=0.1, basis_lam_ddu=0.05))

    # A loop with a zero pair and a third-order one (numerator and
    # denominator, highest power of s first).
    shaped = second_order_record(0, 2 * np.pi * 9.0, 0.45)
    shaped["numerator"] = [0.02 * shaped["denominator"][2], 0.5 * shaped["denominator"][2],
                           shaped["denominator"][2]]
    third = second_order_record(1, 2 * np.pi * 11.0, 0.5)
    pole = 2 * np.pi * 30.0
    third["numerator"] = [third["numerator"][0] * pole]
    third["denominator"] = list(np.polymul(third["denominator"], [1.0, pole]))
    mixed = write_model_directory(base / "mixed", [shaped, third])
    for rate, ts in ((250, 0.004), (1000, 0.001)):
        report(f"zero pair and third-order loops, {rate} Hz, optimize_trajectory of 2 s",
               lambda: whole(mixed, 2, ts, 2.0))

    slow = write_model_directory(base / "slow", [second_order_record(0, 2 * np.pi * 6.0, 0.1)])
    rates = ((250, 0.004), (500, 0.002)) + (((1000, 0.001),) if slow_1khz else ())
    for rate, ts in rates:
        report(f"6 Hz zeta 0.1 loop, {rate} Hz, optimize_trajectory of 3 s", lambda: whole(slow, 1, ts, 3.0))


if __name__ == "__main__":
    main()
