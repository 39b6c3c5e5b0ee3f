"""Quaternion interpolation of the runtime library against
scipy.spatial.transform.Slerp, through the C probe library the C++ test build
makes (libvantrel_task_space_probe)."""

import ctypes
import os
import pathlib

import numpy as np
import pytest
from scipy.spatial.transform import Rotation, Slerp

_BUILD = os.environ.get("VANTREL_BUILD_DIR") or pathlib.Path(__file__).resolve().parents[2] / "build"
_LIBRARY = pathlib.Path(_BUILD) / "lib" / "libvantrel_task_space_probe.so"


@pytest.fixture(scope="module")
def probe():
    if not _LIBRARY.exists():
        pytest.skip(f"probe library not built: {_LIBRARY}")
    library = ctypes.CDLL(str(_LIBRARY))
    pointer = np.ctypeslib.ndpointer(dtype=np.float64, flags="C_CONTIGUOUS")
    library.vantrel_probe_slerp_pair.argtypes = [pointer, pointer, ctypes.c_double, pointer]
    library.vantrel_probe_slerp_pair.restype = ctypes.c_int
    library.vantrel_probe_slerp_sequence.argtypes = [ctypes.c_long, pointer, pointer,
                                                     ctypes.c_long, pointer, pointer]
    library.vantrel_probe_slerp_sequence.restype = ctypes.c_int
    return library


def slerp_pair(probe, q0, q1, fraction):
    out = np.empty(4)
    assert probe.vantrel_probe_slerp_pair(np.ascontiguousarray(q0, float),
                                          np.ascontiguousarray(q1, float), fraction, out) == 0
    return out


def slerp_sequence(probe, times, quaternions, queries):
    times = np.ascontiguousarray(times, float)
    quaternions = np.ascontiguousarray(quaternions, float)
    queries = np.ascontiguousarray(queries, float)
    out = np.empty((len(queries), 4))
    assert probe.vantrel_probe_slerp_sequence(len(times), times, quaternions, len(queries),
                                              queries, out) == 0
    return out


def assert_same_rotation(actual, expected, atol):
    """Equal up to the sign of the quaternion (q and -q are one rotation)."""
    actual = np.atleast_2d(actual)
    expected = np.atleast_2d(expected)
    np.testing.assert_allclose(np.linalg.norm(actual, axis=1), 1.0, atol=1e-12)
    sign = np.where(np.sum(actual * expected, axis=1) < 0, -1.0, 1.0)[:, None]
    np.testing.assert_allclose(actual, sign * expected, atol=atol)


def random_unit(rng, count):
    q = rng.normal(size=(count, 4))
    return q / np.linalg.norm(q, axis=1, keepdims=True)


def perturbed(rng, q, scale):
    p = q + scale * rng.normal(size=q.shape)
    return p / np.linalg.norm(p, axis=1, keepdims=True)


@pytest.mark.parametrize("kind, seed", [("random", 1), ("nearly_parallel", 2), ("nearly_opposite", 3),
                                        ("half_turn_apart", 4), ("unnormalised", 5)])
def test_pair_matches_scipy(probe, kind, seed):
    rng = np.random.default_rng(seed)
    count = 200
    q0 = random_unit(rng, count)
    atol = 1e-12
    if kind == "random":
        q1 = random_unit(rng, count)
    elif kind == "nearly_parallel":
        # Well inside the linear branch, where interpolating and renormalising
        # matches the great circle to rounding.
        q1 = perturbed(rng, q0, 1e-5)
    elif kind == "nearly_opposite":
        q1 = perturbed(rng, -q0, 1e-5)
    elif kind == "half_turn_apart":
        # Orthogonal quaternions: rotations 180 degrees apart, kept just off the
        # exact half turn, where the shortest path is not unique.
        q1 = random_unit(rng, count)
        q1 -= np.sum(q1 * q0, axis=1, keepdims=True) * q0
        q1 = perturbed(rng, q1 / np.linalg.norm(q1, axis=1, keepdims=True), 1e-3)
        atol = 1e-9
    else:
        q1 = random_unit(rng, count)
    scale0 = rng.uniform(0.1, 10.0, count) if kind == "unnormalised" else np.ones(count)
    fractions = rng.uniform(0.0, 1.0, count)
    for i in range(count):
        ours = slerp_pair(probe, scale0[i] * q0[i], 3.0 * q1[i], fractions[i])
        theirs = Slerp([0.0, 1.0], Rotation.from_quat([q0[i], q1[i]]))(fractions[i]).as_quat()
        assert_same_rotation(ours, theirs, atol)


def test_pair_linear_branch_stays_close_to_the_great_circle(probe):
    """Near the switch to linear interpolation (dot just above 0.9995) the
    result may leave the great circle by a tiny angle only."""
    rng = np.random.default_rng(17)
    q0 = random_unit(rng, 100)
    axes = rng.normal(size=(100, 3))
    axes /= np.linalg.norm(axes, axis=1, keepdims=True)
    for i in range(100):
        relative = Rotation.from_rotvec(axes[i] * 0.0630)  # half angle 0.0315 rad: dot ~ 0.9995
        q1 = (Rotation.from_quat(q0[i]) * relative).as_quat()
        for fraction in (0.25, 0.5, 0.75):
            ours = slerp_pair(probe, q0[i], q1, fraction)
            theirs = Slerp([0, 1], Rotation.from_quat([q0[i], q1]))(fraction)
            angle = (Rotation.from_quat(ours) * theirs.inv()).magnitude()
            assert angle < 1e-5


def test_sequence_matches_scipy(probe):
    rng = np.random.default_rng(5)
    times = np.cumsum(rng.uniform(0.05, 0.5, 12))
    key_quaternions = random_unit(rng, 12)
    queries = rng.uniform(times[0], times[-1], 300)
    ours = slerp_sequence(probe, times, key_quaternions, queries)
    theirs = Slerp(times, Rotation.from_quat(key_quaternions))(queries).as_quat()
    assert_same_rotation(ours, theirs, 1e-12)
    # Outside the sample times the ends are held.
    ends = slerp_sequence(probe, times, key_quaternions, [times[0] - 1.0, times[-1] + 1.0])
    assert_same_rotation(ends, key_quaternions[[0, -1]], 1e-15)


def test_failures_are_reported(probe):
    out = np.empty(4)
    zero = np.zeros(4)
    assert probe.vantrel_probe_slerp_pair(zero, np.array([0.0, 0, 0, 1]), 0.5, out) == 1
