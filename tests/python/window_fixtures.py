"""Small valid window records for the control.window tests."""

import numpy as np

from _korrin_shaper.control import window


def indexed_rows(start, rows, cols=2):
    """Rows whose every entry is its sample index."""
    return np.repeat(np.arange(start, start + rows, dtype=float)[:, None], cols, axis=1)


def payload(k=0, rows=4, compute_time_s=0.0, sample_time_s=0.004, **fields):
    """Window k of a stream of `rows`-sample payloads."""
    start = k * rows
    return window.WindowPayload(
        positions=indexed_rows(start, rows),
        time=np.arange(start, start + rows) * sample_time_s,
        start_index=start,
        stop_index=start + rows,
        compute_time_s=compute_time_s,
        **fields,
    )


def task_trajectory(rows=3, orientations=True):
    return window.TaskSpaceShapedTrajectory(
        positions=indexed_rows(0, rows, 3),
        orientations=np.tile([0.0, 0.0, 0.0, 1.0], (rows, 1)) if orientations else None,
        velocities=np.zeros((rows, 3)),
        accelerations=np.zeros((rows, 3)),
        joint_positions=indexed_rows(0, rows, 6),
        joint_velocities=np.zeros((rows, 6)),
        joint_accelerations=np.zeros((rows, 6)),
        time=np.arange(rows) * 0.004,
    )
