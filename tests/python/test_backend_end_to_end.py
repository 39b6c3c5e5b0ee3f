"""The whole pipeline on a real arm: a NativeShaper over the UR5 of
example-robot-data and the example model shapes a six-joint move with modes
that follow the pose; each joint's modes are then simulated independently
(scipy) under the raw and the shaped command."""

import numpy as np
import pytest
from scipy import signal

import _korrin_shaper
from backend_fixtures import TS, quintic_move, state, ur5_shaper

Strategy = _korrin_shaper.control.shaper.ModalInferenceStrategy
MOVE_S = 0.8
HORIZON_S = 5.0


def deflection(command, modes):
    """Sum of the base-excited deflections of one joint's modes:
    x'' + 2 zeta wn x' + wn^2 x = -q'', from rest, over HORIZON_S."""
    t = np.arange(int(round(HORIZON_S / TS))) * TS
    held = np.concatenate([command, np.full(len(t) - len(command), command[-1])])
    total = np.zeros(len(t))
    for wn, zeta in modes:
        oscillator = signal.lti([-1.0, 0.0, 0.0], [1.0, 2.0 * zeta * wn, wn * wn])
        total += signal.lsim(oscillator, held - held[0], t)[1]
    return t, total


def rest_time(time, positions):
    """First instant after which the command stays within 1e-12 rad per sample."""
    moving = np.nonzero(np.any(np.abs(np.diff(positions, axis=0)) > 1e-12, axis=1))[0]
    return time[moving[-1] + 1]


@pytest.mark.parametrize("policy", ["per_axis", "combine_all_modes"])
def test_shaping_with_pose_dependent_modes_removes_the_residual_vibration(policy):
    command = quintic_move(MOVE_S, 0.6)
    native = ur5_shaper(shared_impulse_policy=policy)
    shaped = native.process_trajectory(command, residual_shaping_strategy=None,
                                       modal_inference_strategy=Strategy.ADAPTIVE)
    # After the move the arm rings at the modes of its final pose.
    modes = native.infer_fitted_modes(state(command[-1]))
    shaped_rest = rest_time(shaped.time, shaped.positions)
    print(f"\n{policy}: residual vibration (urad) raw -> shaped")
    for joint, (_, joint_modes) in enumerate(modes):
        t, raw_vibration = deflection(command[:, joint], joint_modes)
        _, shaped_vibration = deflection(shaped.positions[:, joint], joint_modes)
        raw_residual = np.max(np.abs(raw_vibration[t >= MOVE_S]))
        shaped_residual = np.max(np.abs(shaped_vibration[t >= shaped_rest]))
        print(f"  joint {joint + 1}: {raw_residual * 1e6:8.1f} -> {shaped_residual * 1e6:7.2f}")
        assert shaped_residual < 0.2 * raw_residual
    # The shaped command still ends where the raw one does.
    np.testing.assert_allclose(shaped.positions[-1], command[-1], atol=1e-9)
