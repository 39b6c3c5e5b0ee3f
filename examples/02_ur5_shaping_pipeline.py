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
   the arm rests after it;
3. emitted raw until the final deceleration of the move builds up, where an
   aligned tail hands over to the shaped command (shifted earlier by its lag)
   and a residual switch, planned as a constrained QP within joint limits,
   joins the two. The hand-over follows the joint-space path, so this shaper
   gives all joints one impulse that cancels every joint's modes.

Each joint's modes are then simulated along the executed path (a base-excited
oscillator per mode whose frequency and damping follow the network's modes at
the commanded pose), and the residual vibration left once the arm has come
to rest is printed per joint, raw against shaped. A plot of the commands, the
modes along the move and the vibration is written to examples/output/.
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


def simulate(command, modes_by_joint, horizon):
    """Deflection of each joint's modes, x'' + 2 zeta wn x' + wn^2 x = -q'',
    with the modes of the commanded pose at every sample (exact zero-order
    hold of the acceleration over each sample)."""
    held = np.vstack([command, np.repeat(command[-1:], horizon - len(command), axis=0)])
    acceleration = np.gradient(np.gradient(held, TS, axis=0), TS, axis=0)
    deflections = np.zeros_like(held)
    for joint in range(6):
        modes = modes_by_joint[joint]
        modes = np.vstack([modes, np.repeat(modes[-1:], horizon - len(modes), axis=0)])
        for m in range(modes.shape[1]):
            wn, zeta = modes[:, m, 0], modes[:, m, 1]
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


def residual(deflection, time, rest_s):
    return np.max(np.abs(deflection[time >= rest_s - 1e-12]), axis=0)


def rest_time(time, command):
    moving = np.nonzero(np.any(np.abs(np.diff(command, axis=0)) > 1e-9, axis=1))[0]
    return time[moving[-1] + 1]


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

    # 3. Raw until the final deceleration, then the aligned tail with a
    # residual switch planned within joint limits; of the switch durations
    # tried, the one that leaves the least modal residual wins.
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
    vibration, residuals = {}, {}
    for name, command in commands.items():
        modes = modes_along(shaper, command)
        vibration[name] = simulate(command, modes, horizon)
        residuals[name] = residual(vibration[name], time, rest_time(time[: len(command)], command))

    print("\nresidual vibration once the arm is at rest, per joint (urad; reduction against raw)")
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
                cells.append(f"{value:13.2f} ({100 * (1 - residuals[name][joint] / residuals['raw'][joint]):6.1f}%)  ")
        print(f"  {joint + 1}   " + "".join(cells))
    if diagnostics is not None:
        selected = diagnostics.selected_candidate
        if selected is not None:
            print(f"\nresidual switch: {diagnostics.attempts} QP attempts, switch of "
                  f"{selected.duration_samples} samples from {selected.switch_start_index * TS:.3f} s, "
                  f"normalized terminal residual energy "
                  f"{selected.normalized_terminal_residual_energy:.2e}")
        else:
            print(f"\nresidual switch fell back to the raw command: {diagnostics.fallback_reasons}")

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
    grid[0][0].set_title("joint commands (grey band: fast move)")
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
