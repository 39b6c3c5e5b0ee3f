"""ZVD input shaping of a 6-joint point-to-point move.

A robot arm moves all six joints from one pose to another with a trapezoidal
velocity profile, sampled at 4 ms. Every joint carries one or two lightly
damped structural modes. The joint commands are shaped twice:

* per axis, each joint with a BaseShaper tuned to its own modes;
* all axes together, with one SharedAxisShaperSession whose shared impulse
  cancels the modes of every joint (one parameter array per sample, the
  session's typical request).

Each mode is then simulated (scipy.signal.lsim, a base-excited damped
oscillator: deflection'' + 2 zeta wn deflection' + wn^2 deflection = -q'')
under the raw and the shaped commands, and the residual vibration left once
each command has come to rest is printed with its reduction. A plot of the
commands and deflections is written to examples/output/.
"""

import pathlib
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy import signal  # noqa: E402

import _korrin_shaper  # noqa: E402

TS = 0.004  # s, 250 Hz command rate
MOVE_S = 1.0  # duration of the point-to-point move
BLEND_S = 0.25  # acceleration and deceleration phases of the trapezoid
HOLD_S = 3.0  # time at rest after the move
START_RAD = np.array([0.0, -0.6, 0.9, 0.0, 0.4, 0.0])
GOAL_RAD = np.array([1.4, 0.2, -0.5, 1.6, -0.5, 2.2])
# Lightly damped modes of each joint: (frequency in Hz, damping ratio).
MODES = [
    [(3.2, 0.02)],
    [(2.6, 0.03), (7.8, 0.04)],
    [(4.1, 0.025)],
    [(6.5, 0.03), (14.0, 0.05)],
    [(9.0, 0.04)],
    [(11.5, 0.03), (23.0, 0.06)],
]
OUTPUT = pathlib.Path(__file__).resolve().parent / "output" / "01_zvd_shaping_demo.png"


def trapezoidal_move(t):
    """Normalised path 0 -> 1 with constant acceleration, cruise, deceleration."""
    peak_velocity = 1.0 / (MOVE_S - BLEND_S)
    acceleration = peak_velocity / BLEND_S
    s = np.where(
        t < BLEND_S,
        0.5 * acceleration * t**2,
        np.where(
            t < MOVE_S - BLEND_S,
            0.5 * acceleration * BLEND_S**2 + peak_velocity * (t - BLEND_S),
            1.0 - 0.5 * acceleration * np.clip(MOVE_S - t, 0.0, None) ** 2,
        ),
    )
    return np.clip(s, 0.0, 1.0)


def modal_params(modes):
    """(m, 2) rows of [natural frequency in rad/s, damping ratio]."""
    return np.array([[2.0 * np.pi * hz, zeta] for hz, zeta in modes])


def deflection(command, t, modes):
    """Sum of the modal deflections excited by a sampled joint command
    (linearly interpolated between samples)."""
    total = np.zeros_like(command)
    for hz, zeta in modes:
        wn = 2.0 * np.pi * hz
        # Base excitation: the deflection responds to the command's acceleration.
        system = signal.lti([-1.0, 0.0, 0.0], [1.0, 2.0 * zeta * wn, wn * wn])
        _, response, _ = signal.lsim(system, command - command[0], t)
        total += response
    return total


def residual_amplitude(vibration, t, rest_s):
    """Largest deflection once the command is at rest."""
    return np.max(np.abs(vibration[t >= rest_s - 1e-12]))


def main():
    t = np.arange(0.0, MOVE_S + HOLD_S, TS)
    path = trapezoidal_move(t)
    raw = START_RAD + np.outer(path, GOAL_RAD - START_RAD)
    samples, axes = raw.shape

    # Per axis: each joint shaped for its own modes.
    per_axis = np.empty_like(raw)
    per_axis_delay_s = []
    for axis in range(axes):
        shaper = _korrin_shaper.BaseShaper(TS)
        params = modal_params(MODES[axis])
        per_axis[:, axis], _, _ = shaper.shape_trajectory(raw[:, axis], params)
        per_axis_delay_s.append(shaper.M * TS)

    # Shared: one session, one impulse cancelling the modes of every joint.
    shared_params = modal_params([mode for modes in MODES for mode in modes])
    session = _korrin_shaper.SharedAxisShaperSession(axes, TS)
    shared, _, _, delays = session.shape_trajectory(raw, [shared_params] * samples)
    shared_delay_s = delays[-1] * TS

    print(f"6-joint move of {MOVE_S:.1f} s, then {HOLD_S:.1f} s at rest: {samples * TS:.1f} s sampled at "
          f"{TS * 1e3:.0f} ms ({samples} samples)")
    print(f"shared session: {len(shared_params)} modes combined, delay {shared_delay_s * 1e3:.0f} ms")
    print()
    header = "joint  modes (Hz)      raw residual   per-axis ZVD (delay)             shared ZVD"
    print(header)
    print("-" * len(header))
    vibrations = []
    totals = np.zeros(3)
    for axis in range(axes):
        modes = MODES[axis]
        v_raw = deflection(raw[:, axis], t, modes)
        v_axis = deflection(per_axis[:, axis], t, modes)
        v_shared = deflection(shared[:, axis], t, modes)
        vibrations.append((v_raw, v_axis, v_shared))
        r_raw = residual_amplitude(v_raw, t, MOVE_S)
        r_axis = residual_amplitude(v_axis, t, MOVE_S + per_axis_delay_s[axis])
        r_shared = residual_amplitude(v_shared, t, MOVE_S + shared_delay_s)
        totals += [r_raw, r_axis, r_shared]
        hz = ", ".join(f"{mode[0]:g}" for mode in modes)
        print(
            f"  {axis + 1}    {hz:<14}  {r_raw * 1e6:9.1f} urad  "
            f"{r_axis * 1e6:7.3g} urad {100 * (1 - r_axis / r_raw):6.2f}% ({per_axis_delay_s[axis] * 1e3:3.0f} ms)  "
            f"{r_shared * 1e6:7.3g} urad {100 * (1 - r_shared / r_raw):6.2f}%"
        )
    print("-" * len(header))
    print(
        f"sum of all joints      {totals[0] * 1e6:9.1f} urad  "
        f"{totals[1] * 1e6:7.3g} urad {100 * (1 - totals[1] / totals[0]):6.2f}%{'':10}  "
        f"{totals[2] * 1e6:7.3g} urad {100 * (1 - totals[2] / totals[0]):6.2f}%"
    )

    OUTPUT.parent.mkdir(parents=True, exist_ok=True)
    figure, grid = plt.subplots(axes, 2, figsize=(13, 2.1 * axes), sharex=True)
    for axis in range(axes):
        left, right = grid[axis]
        left.plot(t, raw[:, axis], color="0.45", lw=1.4, label="raw command")
        left.plot(t, per_axis[:, axis], color="tab:blue", lw=1.2, label="per-axis ZVD")
        left.plot(t, shared[:, axis], color="tab:orange", lw=1.0, ls="--", label="shared ZVD")
        left.set_ylabel(f"joint {axis + 1}\n[rad]")
        v_raw, v_axis, v_shared = vibrations[axis]
        right.plot(t, v_raw * 1e3, color="0.45", lw=1.0, label="raw")
        right.plot(t, v_axis * 1e3, color="tab:blue", lw=1.0, label="per-axis ZVD")
        right.plot(t, v_shared * 1e3, color="tab:orange", lw=1.0, ls="--", label="shared ZVD")
        right.axvline(MOVE_S, color="k", lw=0.6, ls=":")
        right.set_ylabel("deflection\n[mrad]")
        hz = ", ".join(f"{mode[0]:g} Hz" for mode in MODES[axis])
        right.set_title(f"joint {axis + 1} modes: {hz}", fontsize=9, loc="right")
    grid[0][0].set_title("joint commands")
    grid[0][0].legend(loc="lower right", fontsize=8)
    grid[0][1].legend(loc="upper right", fontsize=8)
    grid[-1][0].set_xlabel("time [s]")
    grid[-1][1].set_xlabel("time [s] (dotted: end of the raw move)")
    figure.suptitle("ZVD input shaping of a 6-joint point-to-point move (Ts = 4 ms)")
    figure.tight_layout()
    figure.savefig(OUTPUT, dpi=110)
    print(f"\nplot written to {OUTPUT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
