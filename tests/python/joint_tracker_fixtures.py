"""Shared pieces of the joint tracker's Python tests: joint-controller model
directories and smooth joint references."""

import json

import numpy as np


def second_order_record(axis, wn_rad_s, zeta):
    """A closed-loop joint position controller wn^2 / (s^2 + 2 zeta wn s + wn^2)."""
    return {
        "axis": axis,
        "selected_pose": 0,
        "numerator": [wn_rad_s**2],
        "denominator": [1.0, 2.0 * zeta * wn_rad_s, wn_rad_s**2],
        "poles": [{"real": -zeta * wn_rad_s, "imag": wn_rad_s * np.sqrt(1.0 - zeta**2)}],
        "natural_frequency_rad_s": wn_rad_s,
        "natural_frequency_hz": wn_rad_s / (2.0 * np.pi),
        "damping_ratio": zeta,
        "measured_frequency_min_hz": 0.5,
        "measured_frequency_max_hz": 60.0,
    }


def write_model_directory(directory, records, manifest=True):
    """Writes the artifact (and a manifest) for the given axis records."""
    directory.mkdir(parents=True, exist_ok=True)
    artifact = {
        "schema_version": 1,
        "model_type": "joint_controller_tf_v1",
        "num_axes": len(records),
        "output_sensor": "joint_encoder",
        "axes": records,
    }
    (directory / "joint_controller_models.json").write_text(json.dumps(artifact))
    if manifest:
        (directory / "model_bundle.json").write_text(
            json.dumps({"schema_version": 1, "model_type": "joint_controller_tf_v1"})
        )
    return directory


def smooth_move(samples, joints, amplitudes=None):
    """Rest-to-rest minimum-jerk moves of different lengths, one per joint, from
    different start positions; samples by joints."""
    amplitudes = amplitudes if amplitudes is not None else 0.4 + 0.2 * np.arange(joints)
    tau = np.linspace(0.0, 1.0, samples)[:, None]
    durations = 0.55 + 0.05 * np.arange(joints)[None, :]
    s = np.clip((tau - 0.1) / durations, 0.0, 1.0)
    shape = 10 * s**3 - 15 * s**4 + 6 * s**5
    return -0.3 + 0.1 * np.arange(joints)[None, :] + amplitudes[None, :] * shape
