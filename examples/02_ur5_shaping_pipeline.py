"""The whole shaping pipeline on a real arm: a UR5 moving all six joints.

A NativeShaper is built from the UR5 of example-robot-data and the example
shaper network in examples/models/arm6_shaper. The network reads the arm's
pose (base angle, tool elevation and distance, reflected inertia of each
joint) and predicts each joint's vibration modes, which change along the
move. The same move is then commanded three ways:

1. shaped as a whole, each joint with its own modes inferred at every sample
   (adaptive inference);
2. streamed sample by sample, as a 250 Hz controller would: the slow
   approach is followed without shaping (and without the shaper's lag), the
   shaping weight ramps in during the dwell before the fast move and out once
   the arm rests after it. From the dwell on this is the command of 1 (the
   ramps fall where raw and shaped agree); the difference in residual is the
   ringing of the unshaped approach, not yet died out when the arm rests;
3. through an aligned tail with a residual switch, planned as a
   constrained QP within joint limits. The tail emits the raw command up to
   the transition that leads to its target, the onset of the final
   deceleration as the residual alignment finds it: it walks back from the
   steepest jerk of the last deceleration to where the jerk fades, which on
   this smooth (quintic) move is the acceleration peak, about 0.2 s into the
   0.9 s fast move. With the 0.2 s transition margin the switch starts during
   the dwell, so the output leaves the raw command as the fast move begins,
   and from the target on it is the shaped command shifted earlier by the lag
   that the shaped approach still had when the transition started. The
   hand-over follows the joint-space path, so this shaper gives all joints
   one impulse ("combine_all_modes") that convolves the modes of all six
   joints: it cancels every joint's modes and lasts longer than any joint's
   own impulse, so this command comes to rest last.

Each joint's modes are then simulated along the executed path (a base-excited
oscillator per mode whose frequency and damping follow the network's modes at
the commanded pose). The run prints, per joint, the residual vibration left
once each command has come to rest (raw against shaped), and, per command,
when it comes to rest (the first sample from which every joint stays within
1 urad of its final position) and its delay against raw, since less residual
is bought with more delay. The plant has exactly the modes the same network
predicts, the modes the shapers were built for, so these reductions are a
self-consistency result; the run therefore repeats the simulation on plants
whose mode frequencies are 0.8, 0.9, 1.1 and 1.2 times the predicted ones.
A plot of the commands, the modes along the move and the vibration, with the
rest instants marked, is written to examples/output/.
"""

import pathlib
import sys
import sysconfig
import types

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy.linalg import expm  # noqa: E402

import _korrin_shaper  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODEL_DIRECTORY = ROOT / "examples" / "models" / "arm6_shaper"
UR5_URDF = (pathlib.Path(sysconfig.get_paths()["purelib"]) / "cmeel.prefix" / "share"
            / "example-robot-data" / "robots" / "ur_description" / "urdf" / "ur5_robot.urdf")
OUTPUT = ROOT / "examples" / "output" / "02_ur5_shaping_pipeline.png"

TS = 0.004  # s, 250 Hz
REST_TOLERANCE_RAD = 1e-6
PLANT_FREQUENCY_SCALES = (0.8, 0.9, 1.0, 1.1, 1.2)  # 1.0: the plant of the table
APPROACH_S, DWELL_S, MOVE_S, REST_S = 0.5, 0.6, 0.9, 1.5
RAMP_S = 0.1  # length of a weight ramp
HOME = np.array([0.0, -1.6, 1.7, -1.7, -1.57, 0.0])
PICK = np.array([-0.1, -1.45, 1.6, -1.75, -1.57, 0.1])
PLACE = np.array([1.3, -0.9, 1.1, -1.6, -1.3, 0.9])
Strategy = _korrin_shaper.control.shaper.ModalInferenceStrategy


def blend(s):
    s = np.clip(s, 0.0, 1.0)
    return s**3 * (10.0 - 15.0 * s + 6.0 * s * s)


def build_move():
    """A slow approach to PICK, a dwell, a fast move to PLACE, then rest.
    Returns the instants, the command and the fast move's start and end."""
    segments = [(APPROACH_S, HOME, PICK), (DWELL_S, PICK, PICK), (MOVE_S, PICK, PLACE)]
    total_s = sum(duration for duration, _, _ in segments) + REST_S
    t = np.arange(int(round(total_s / TS))) * TS
    command = np.empty((len(t), 6))
    start_s = 0.0
    for duration, start, goal in segments:
        inside = t >= start_s - 1e-12
        command[inside] = start + np.outer(blend((t[inside] - start_s) / duration), goal - start)
        start_s += duration
    fast_start = APPROACH_S + DWELL_S
    return t, command, (fast_start, fast_start + MOVE_S)


def shaping_wanted(t, fast_start, fast_end):
    """Full shaping from shortly before the fast move until its shaped tail
    has died out: both ramps fall where the arm rests and raw and shaped
    command agree."""
    return fast_start - 0.15 <= t < fast_end + 0.9


def states_of(command):
    return [types.SimpleNamespace(joint_angles=row, tcp_position=None) for row in command]


def modes_along(shaper, command):
    """Per joint, per sample: the network's [frequency rad/s, damping] rows."""
    sequence = shaper.infer_fitted_mode_sequence(states_of(command))
    return [np.array([step[joint][1] for step in sequence]) for joint in range(6)]


def simulate(command, modes_by_joint, horizon, frequency_scale=1.0):
    """Deflection of each joint's modes, x'' + 2 zeta wn x' + wn^2 x = -q'',
    with the modes of the commanded pose at every sample (exact zero-order
    hold of the acceleration over each sample); frequency_scale scales every
    natural frequency of the plant away from the network's prediction."""
    held = np.vstack([command, np.repeat(command[-1:], horizon - len(command), axis=0)])
    acceleration = np.gradient(np.gradient(held, TS, axis=0), TS, axis=0)
    deflections = np.zeros_like(held)
    for joint in range(6):
        modes = modes_by_joint[joint]
        modes = np.vstack([modes, np.repeat(modes[-1:], horizon - len(modes), axis=0)])
        for m in range(modes.shape[1]):
            wn, zeta = frequency_scale * modes[:, m, 0], modes[:, m, 1]
            system = np.zeros((horizon, 3, 3))
            system[:, 0, 1] = 1.0
            system[:, 1, 0] = -wn * wn
            system[:, 1, 1] = -2.0 * zeta * wn
            system[:, 1, 2] = -1.0
            steps = expm(system * TS)
            x = np.zeros(3)
            for k in range(horizon):
                x[2] = acceleration[k, joint]
                x = steps[k] @ x
                deflections[k, joint] += x[0]
    return deflections


def rest_index(command):
    """The first sample from which every joint stays within REST_TOLERANCE_RAD
    of its final position (the command is held there afterwards), so its speed
    stays below 2 * REST_TOLERANCE_RAD / TS."""
    away = np.nonzero(np.any(np.abs(command - command[-1]) > REST_TOLERANCE_RAD, axis=1))[0]
    return int(away[-1]) + 1 if len(away) else 0


def residual(deflection, rest):
    """Per joint, the largest deflection from the rest sample on."""
    return np.max(np.abs(deflection[rest:]), axis=0)


def reduction_text(reduced, raw):
    return f"{100 * (1 - reduced / raw):.1f}%"


def ur5_shaper(shared_impulse_policy):
    """The UR5 with the example network; the polar origin of the network's
    features is the shoulder, 0.089 m above the base."""
    configuration = _korrin_shaper.BackendConfiguration(
        sample_time_s=TS, model_directory=str(MODEL_DIRECTORY), urdf_filepath=str(UR5_URDF),
        num_axes=6, side_length_m=0.0, base_height_m=0.089, num_joints=6,
        probability_threshold=0.5, shared_impulse_policy=shared_impulse_policy,
        shared_impulse_shapes_all_joints=True, residual_path_scope="all_joints",
        aligned_tail_require_zero_acceleration_region=False, train_base_angles_rad=[0.0])
    return _korrin_shaper.NativeShaper(configuration)


def main():
    shaper = ur5_shaper("per_axis")
    t, raw, (fast_start, fast_end) = build_move()
    print(f"UR5 ({UR5_URDF.name}), model {MODEL_DIRECTORY.name}: {len(raw)} samples at "
          f"{TS * 1e3:.0f} ms; fast move {fast_start:.1f} s to {fast_end:.1f} s")

    # 1. The whole command, shaped with the modes of every pose.
    whole = shaper.process_trajectory(raw, residual_shaping_strategy=None,
                                      modal_inference_strategy=Strategy.ADAPTIVE)

    # 2. Streamed: full shaping for the fast move only.
    shaper.reset()
    streamed, weights = [], []
    for k, row in enumerate(raw):
        positions, _, _ = shaper.process_sample(
            row, vibration_shaping_weight=1.0 if shaping_wanted(t[k], fast_start, fast_end) else 0.0,
            # The stream starts unshaped at once; later changes ramp.
            vibration_weight_transition_s=RAMP_S if k else 0.0,
            modal_inference_strategy=Strategy.ADAPTIVE)
        streamed.append(positions)
        weights.append(shaper.current_vibration_shaping_weight)
    streamed = np.array(streamed)

    # 3. The aligned tail with a residual switch planned within joint limits;
    # of the switch durations tried, the one that leaves the least modal
    # residual wins.
    shaper_module = _korrin_shaper.control.shaper
    limits = shaper_module.ResidualSwitchLimits(
        max_velocity_rad_s=[3.0] * 6, max_acceleration_rad_s2=[15.0] * 6,
        max_jerk_rad_s3=[2000.0] * 6, max_search_s=0.2, max_qp_attempts=8,
        search_policy=shaper_module.ResidualSwitchSearchPolicy.RESIDUAL_OPTIMAL)
    tail_shaper = ur5_shaper("combine_all_modes")
    switched = tail_shaper.process_trajectory(raw, residual_switch_limits=limits,
                                              residual_transition_margin_s=0.2,
                                              modal_inference_strategy=Strategy.ADAPTIVE)
    diagnostics = tail_shaper.last_residual_switch_diagnostics

    horizon = int(round((t[-1] + 2.0) / TS))
    time = np.arange(horizon) * TS
    commands = {"raw": raw, "shaped (adaptive)": whole.positions,
                "streamed, weight ramps": streamed, "aligned tail + switch": switched.positions}
    modes = {name: modes_along(shaper, command) for name, command in commands.items()}
    rest = {name: rest_index(command) for name, command in commands.items()}
    vibration = {name: simulate(command, modes[name], horizon) for name, command in commands.items()}
    residuals = {name: residual(vibration[name], rest[name]) for name in commands}

    print(f"\nrest: the first sample from which every joint stays within {REST_TOLERANCE_RAD * 1e6:.0f} urad "
          "of its final position\nresidual: each joint's largest simulated deflection from rest on")
    print("\nresidual vibration once the command has come to rest, per joint (urad; reduction against raw)")
    header = "joint " + "".join(f"{name:>26}" for name in commands)
    print(header)
    print("-" * len(header))
    for joint in range(6):
        cells = []
        for name in commands:
            value = residuals[name][joint] * 1e6
            if name == "raw":
                cells.append(f"{value:26.1f}")
            else:
                reduction = reduction_text(residuals[name][joint], residuals["raw"][joint])
                cells.append(f"{value:13.2f} ({reduction:>7})  ")
        print(f"  {joint + 1}   " + "".join(cells))
    print("-" * len(header))
    print("rest  " + "".join(f"{rest[name] * TS:24.3f} s" for name in commands))
    print("delay " + "".join(f"{(rest[name] - rest['raw']) * TS:+24.3f} s" for name in commands))

    if diagnostics is not None:
        selected = diagnostics.selected_candidate
        if selected is not None:
            attach = selected.switch_start_index + selected.duration_samples - 1
            tail = switched.positions
            leaves = np.nonzero(np.any(np.abs(tail[: len(raw)] - raw) > REST_TOLERANCE_RAD, axis=1))[0][0]
            print(f"\naligned tail: residual switch of {selected.duration_samples} samples from "
                  f"{selected.switch_start_index * TS:.3f} s (QP attempts: {diagnostics.attempts}), "
                  f"attached to the shaped branch at {attach * TS:.3f} s, normalized terminal residual "
                  f"energy {selected.normalized_terminal_residual_energy:.2e}; the output leaves the raw "
                  f"command (by more than {REST_TOLERANCE_RAD * 1e6:.0f} urad) at {leaves * TS:.3f} s")
        else:
            print(f"\naligned tail: the residual switch fell back to the raw command: "
                  f"{diagnostics.fallback_reasons}")

    # The plant above has exactly the modes the network predicts, the modes the
    # shapers were built for; a real arm's modes are off by some percent.
    print("\nthe same commands on plants whose mode frequencies are scaled from the network's prediction\n"
          "(reduction against raw on the same plant, least to most over the six joints)")
    print("plant " + "".join(f"{name:>26}" for name in commands if name != "raw"))
    for scale in PLANT_FREQUENCY_SCALES:
        scaled = residuals if scale == 1.0 else {
            name: residual(simulate(command, modes[name], horizon, scale), rest[name])
            for name, command in commands.items()}
        cells = []
        for name in commands:
            if name != "raw":
                reductions = 1 - scaled[name] / scaled["raw"]
                cells.append(f"{100 * reductions.min():14.1f}% .. {100 * reductions.max():5.1f}%")
        print(f"{scale:4.1f}x " + "".join(cells))

    modes_raw = modes_along(shaper, raw)
    OUTPUT.parent.mkdir(parents=True, exist_ok=True)
    figure, grid = plt.subplots(6, 3, figsize=(16, 13), sharex=True)
    styles = {"raw": dict(color="0.5", lw=1.4), "shaped (adaptive)": dict(color="tab:blue", lw=1.1),
              "streamed, weight ramps": dict(color="tab:green", lw=1.0, ls="--"),
              "aligned tail + switch": dict(color="tab:red", lw=1.0, ls="-.")}
    for joint in range(6):
        left, middle, right = grid[joint]
        for name, command in commands.items():
            left.plot(np.arange(len(command)) * TS, command[:, joint], label=name, **styles[name])
            right.plot(time, vibration[name][:, joint] * 1e3, label=name, **styles[name])
            for axis in (left, right):
                axis.axvline(rest[name] * TS, color=styles[name]["color"], lw=0.8, ls=":")
        left.set_ylabel(f"joint {joint + 1}\n[rad]")
        for m in range(modes_raw[joint].shape[1]):
            middle.plot(t, modes_raw[joint][:, m, 0] / (2 * np.pi), color="tab:purple",
                        lw=1.2, ls="-" if m == 0 else ":", label=f"mode {m + 1}")
        middle.set_ylabel("[Hz]")
        right.set_ylabel("deflection\n[mrad]")
        for axis in (left, middle, right):
            axis.axvspan(fast_start, fast_end, color="0.92", zorder=0)
    weight_axis = grid[0][0].twinx()
    weight_axis.plot(t, weights, color="tab:green", lw=0.8, alpha=0.6)
    weight_axis.set_ylabel("stream weight", color="tab:green", fontsize=8)
    grid[0][0].set_title("joint commands (grey band: fast move; dotted: rest instants)")
    grid[0][1].set_title("modes along the raw move (network)")
    grid[0][2].set_title("simulated vibration of each joint's modes")
    grid[0][0].legend(loc="lower right", fontsize=7)
    grid[0][1].legend(loc="upper right", fontsize=7)
    for axis in grid[-1]:
        axis.set_xlabel("time [s]")
    figure.suptitle("UR5: pose-dependent ZVD shaping, weighting ramps and a residual switch "
                    f"(Ts = {TS * 1e3:.0f} ms)")
    figure.tight_layout()
    figure.savefig(OUTPUT, dpi=100)
    print(f"\nplot written to {OUTPUT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
