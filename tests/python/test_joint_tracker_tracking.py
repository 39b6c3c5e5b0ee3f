"""What the joint tracker is for, checked with an independent simulation: each
joint's closed loop is simulated by scipy (zero-order hold on the measured
transfer function), driven once by the raw reference and once by the
tracker's commands.

Run with -s to see the RMS tracking errors."""

import numpy as np
import pytest
from scipy import signal

import _korrin_joint_tracker as jt
from joint_tracker_fixtures import second_order_record, smooth_move, write_model_directory

# Typical closed-loop joint position controllers of a 6-axis arm.
FREQUENCIES_HZ = np.array([6.0, 7.0, 8.0, 10.0, 12.0, 15.0])
DAMPING = np.array([0.55, 0.6, 0.65, 0.7, 0.7, 0.75])


def make_tracker(tmp_path, axes, sample_time_s, options=None):
    """A tracker whose joint j is the arm's axis axes[j]."""
    wn = 2.0 * np.pi * FREQUENCIES_HZ
    records = [second_order_record(column, wn[axis], DAMPING[axis]) for column, axis in enumerate(axes)]
    directory = write_model_directory(tmp_path / "arm", records)
    config = jt.JointTrackerConfig(len(axes), [], sample_time_s)
    if options is not None:
        config.optimizer_options = options
    tracker = jt.JointTracker(config)
    tracker.load_models(str(directory))
    return tracker


def closed_loop_rms_error(commands, reference, axes, sample_time_s):
    """RMS of joint output minus reference, per axis, with each joint at rest
    at its first reference position."""
    times = np.arange(reference.shape[0]) * sample_time_s
    errors = []
    for column, axis in enumerate(axes):
        wn = 2.0 * np.pi * FREQUENCIES_HZ[axis]
        plant = signal.TransferFunction([wn**2], [1.0, 2.0 * DAMPING[axis] * wn, wn**2])
        origin = reference[0, column]
        _, output, _ = signal.lsim(plant, commands[:, column] - origin, times, interp=False)
        errors.append(np.sqrt(np.mean((output + origin - reference[:, column]) ** 2)))
    return np.array(errors)


def test_tracked_move_follows_the_reference_better_than_the_raw_one(tmp_path):
    sample_time_s = 0.004
    axes = list(range(6))
    tracker = make_tracker(tmp_path, axes, sample_time_s)
    reference = smooth_move(500, 6, amplitudes=np.array([1.0, 0.8, 0.9, 1.2, 1.5, 2.0]))
    commands = tracker.optimize_trajectory(jt.JointTrajectory(reference, sample_time_s=sample_time_s)).positions_rad

    raw = closed_loop_rms_error(reference, reference, axes, sample_time_s)
    tracked = closed_loop_rms_error(commands, reference, axes, sample_time_s)
    for axis in axes:
        print(f"axis {axis}: RMS tracking error raw {raw[axis]:.5f} rad, tracked {tracked[axis]:.5f} rad")
    assert np.all(tracked < 0.75 * raw)
    np.testing.assert_allclose(commands[0], reference[0], atol=1e-9)


# With the whole reference known ahead, re-planning after every sample finds
# the plan of the window before, and the overlap blend reads that plan at the
# samples actually consumed: popping one sample at a time gives the commands
# of popping whole windows.
def test_popping_samples_gives_the_commands_of_whole_windows(tmp_path):
    sample_time_s = 0.004
    axes = [0, 4]
    options = jt.JointTrackerOptimizerOptions(
        is_command_window_overlap_enabled=True,
        moving_avg_window_samples=5,
        settle_consecutive_samples=5,
        zero_tol_ratio=1e-4,
    )
    tracker = make_tracker(tmp_path, axes, sample_time_s, options)
    reference = smooth_move(160, 2, amplitudes=np.array([1.0, 1.5]))

    def drain(pop):
        stream = tracker.create_stream()
        stream.append_reference(jt.JointTrajectory(reference, sample_time_s=sample_time_s))
        stream.finish()
        rows = []
        while (popped := pop(stream)) is not None:
            rows.extend(popped)
        return np.array(rows)

    by_window = drain(lambda s: None if (w := s.pop_window()) is None else w.trajectory.positions_rad.tolist())
    by_sample = drain(lambda s: None if (x := s.pop_sample()) is None else [x.positions_rad])
    assert by_window.shape == by_sample.shape == reference.shape
    np.testing.assert_allclose(by_sample, by_window, atol=1e-8)

    raw = closed_loop_rms_error(reference, reference, [0, 4], sample_time_s)
    streamed = closed_loop_rms_error(by_sample, reference, [0, 4], sample_time_s)
    print(f"streamed one sample at a time: RMS tracking error raw {raw}, tracked {streamed}")
    assert np.all(streamed < 0.5 * raw)
