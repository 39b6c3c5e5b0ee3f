"""The UR5 of example-robot-data with the repository's example model
directory, the backend configurations the tests use, and a smooth
multi-joint move."""

import os
import pathlib
import subprocess
import sys
import types
import warnings

import numpy as np

import _korrin_shaper
from dynamics_fixtures import UR5_URDF

MODEL_DIRECTORY = pathlib.Path(__file__).resolve().parents[2] / "examples" / "models" / "arm6_shaper"
TS = 0.004
Q_START = np.array([0.0, -1.2, 1.5, -1.9, -1.57, 0.0])
Q_GOAL = np.array([0.9, -0.8, 1.0, -1.5, -1.2, 0.6])


def configuration_arguments(**changes):
    """The 15 constructor arguments of a UR5 configuration, by name."""
    arguments = dict(
        sample_time_s=TS, model_directory=str(MODEL_DIRECTORY), urdf_filepath=str(UR5_URDF),
        num_axes=6, side_length_m=0.0, base_height_m=0.089, num_joints=6,
        probability_threshold=0.5, shared_impulse_policy="per_axis",
        shared_impulse_shapes_all_joints=True, residual_path_scope="all_joints",
        aligned_tail_require_zero_acceleration_region=False, train_base_angles_rad=[0.0])
    arguments.update(changes)
    return arguments


def ur5_shaper(**changes):
    return _korrin_shaper.NativeShaper(
        _korrin_shaper.BackendConfiguration(**configuration_arguments(**changes)))


def quintic_move(move_s=0.6, hold_s=0.3, start=Q_START, goal=Q_GOAL, ts=TS):
    """Rest-to-rest move of every joint along a quintic blend, then at rest."""
    t = np.arange(int(round((move_s + hold_s) / ts))) * ts
    s = np.clip(t / move_s, 0.0, 1.0)
    blend = s**3 * (10.0 - 15.0 * s + 6.0 * s * s)
    return start + np.outer(blend, goal - start)


def envelope_s_curve(ts=0.001):
    """The guide's and the cost table's S-curve of the UR5: 0.05 s at rest, a
    1.5 s move whose speed rises and falls along sin² ramps over 30 % of it
    each, 0.2 s at rest."""
    start = np.array([0.4, -1.0, 1.25, -2.05, -1.1, 0.4])
    travel = np.array([-0.5, 0.75, 0.25, 0.45, -0.9, 0.05])
    t = np.arange(int(round(1.75 / ts))) * ts
    u = np.clip((t - 0.05) / 1.5, 0.0, 1.0)
    rise = lambda x: np.sin(0.5 * np.pi * np.clip(x, 0.0, 1.0)) ** 2  # noqa: E731
    speed = np.where((t < 0.05) | (t > 1.55), 0.0, np.minimum(rise(u / 0.3), rise((1.0 - u) / 0.3)))
    return start + np.outer(np.cumsum(speed) / np.sum(speed), travel)


def falls_back(match=None):
    """Expects the AlignedTailFallbackWarning of a call whose aligned tail
    returns the raw command (every default call without a margin does)."""
    # Imported here: child processes import this module without pytest
    # (exit_fixtures), and a process that imported pytest takes several
    # times longer to finalise.
    import pytest

    return pytest.warns(_korrin_shaper.AlignedTailFallbackWarning, match=match)


def warned_as_its_outcome(native, call):
    """Runs call() (calls of `native` whose last one decides an aligned tail:
    a whole call, or a windowed buffer's creation and first fill) and checks
    that the AlignedTailFallbackWarning came exactly when that tail returned
    the raw command, once; returns call()'s result."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", _korrin_shaper.AlignedTailFallbackWarning)
        result = call()
    fallbacks = [w for w in caught if issubclass(w.category, _korrin_shaper.AlignedTailFallbackWarning)]
    assert len(fallbacks) == int(native.last_aligned_tail_outcome == "raw_command"), (
        native.last_aligned_tail_outcome, [str(w.message) for w in fallbacks])
    return result


def state(joint_angles, tcp_position=None):
    return types.SimpleNamespace(joint_angles=joint_angles, tcp_position=tcp_position)


def run_in_child(module, function, timeout_s=300):
    """Runs module.function() in a fresh interpreter on the same build, for
    scenarios whose threads could wait for each other: a deadlock then fails
    the test after timeout_s instead of hanging the whole run."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(path for path in sys.path if path))
    try:
        child = subprocess.run([sys.executable, "-c", f"import {module}; {module}.{function}()"],
                               env=environment, capture_output=True, text=True, timeout=timeout_s)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{module}.{function} made no progress within {timeout_s} s") from None
    assert child.returncode == 0, child.stdout + child.stderr
