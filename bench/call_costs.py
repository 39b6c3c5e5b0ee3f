"""What the calls of the user guides cost: the time per call, on one core, of
the calls docs/python-api.md and docs/joint-tracker-api.md show, at the sizes
a 6- or 7-joint arm uses them, against the budget of a 250 Hz and a 1 kHz
control loop. The guides' cost tables quote this script.

Run: OMP_NUM_THREADS=1 .venv/bin/python bench/call_costs.py [SECTION ...]

With no argument every section of SECTIONS runs; otherwise the sections
named, where "conic" stands for the sections whose calls solve a conic QP
(CONIC_SECTIONS), to re-measure those rows after a change of the solver.

One line per figure: the call and its size, the median time per call, and
its ratio to the budget it has to fit, with a verdict: "fits" when the call
leaves at least HEADROOM times its time to the budget (a ratio of at most
1 / HEADROOM), "marginal" when it fits with less headroom (at most 1), "no"
above. The budget:
- a call made once per control cycle (shape_sample, process_sample, one row
  of a session, push_desired_sample), and a one-off call that a loop would
  make between two of its samples (plans, solves, whole trajectories,
  dynamics): the loop's period, 4 ms at 250 Hz and 1 ms at 1 kHz;
- a call that makes a window of samples (a windowed pop, a stream window):
  the window's own duration, since a producer beside the loop (a second
  thread; for the joint tracker, whose pops keep the interpreter lock, a
  second process) must make each window while the loop plays the one
  before.
The lines that begin "setting:" measure options that make a slow call fit,
with what they give up: how far their commands move from those of the
default options, or how far their residual lies above its bound.

The process pins itself to one core (the one idlest over a quarter of a
second at its start, else the one the fewest other processes are pinned to)
and numpy to one thread; figures from a loaded machine
are higher, and the first line gives the load average.
"""

import itertools
import os
import time

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_variable] = "1"


def _quietest_cpu(allowed, interval_s=0.25):
    """The allowed core that was idle longest over `interval_s` (/proc/stat),
    and among cores equally idle (on a saturated machine none is) the one
    the fewest other processes are pinned to alone: on a machine shared with
    other work, and with other runs of this script, a fixed core may be the
    busiest one."""
    def idle_times():
        times = {}
        with open("/proc/stat") as stat:
            for line in stat:
                name, *fields = line.split()
                if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in allowed:
                    times[int(name[3:])] = int(fields[3]) + int(fields[4])  # idle + iowait
        return times

    def pinned_alone():
        counts = dict.fromkeys(allowed, 0)
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != os.getpid():
                try:
                    cores = os.sched_getaffinity(int(entry))
                except OSError:  # gone, or not ours to read
                    continue
                if len(cores) == 1 and next(iter(cores)) in counts:
                    counts[next(iter(cores))] += 1
        return counts

    try:
        before = idle_times()
        time.sleep(interval_s)
        after = idle_times()
        pinned = pinned_alone()
    except OSError:
        return max(allowed)
    return max(allowed, key=lambda cpu: (after.get(cpu, 0) - before.get(cpu, 0), -pinned[cpu], cpu))


os.sched_setaffinity(0, {_quietest_cpu(os.sched_getaffinity(0))})

import pathlib  # noqa: E402
import re  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse  # noqa: E402

import _korrin_joint_tracker as jt  # noqa: E402
import _korrin_shaper  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
from build_dir import BUILD  # noqa: E402
sys.path.insert(0, str(ROOT / "tests" / "python"))
from backend_fixtures import envelope_s_curve, ur5_shaper  # noqa: E402
from dynamics_fixtures import PANDA_URDF, UR5_URDF  # noqa: E402
from joint_tracker_fixtures import second_order_record, smooth_move, write_model_directory  # noqa: E402

runtime = _korrin_shaper.control.runtime
shaper = _korrin_shaper.control.shaper
timing = _korrin_shaper.util.timing
trajopt = _korrin_shaper.util.trajopt
Strategy = shaper.ModalInferenceStrategy

RATES = ((250, 0.004), (1000, 0.001))
# Closed position loops of a 7-joint arm: [natural frequency Hz, damping ratio].
JOINT_LOOPS = [(6.0, 0.7), (8.0, 0.6), (10.0, 0.5), (12.0, 0.5), (14.0, 0.4), (17.0, 0.4), (20.0, 0.3)]
MEASURE_S = 0.5  # wall time spent on one figure, at least MIN_RUNS runs
MIN_RUNS = 3
# A call fits when the budget is at least this many times its time: a
# loaded or slower machine must not turn it into an overrun.
HEADROOM = 1.5


def median_seconds(call, number=1, min_runs=MIN_RUNS, max_runs=200):
    """Median seconds per call over runs of `number` calls each."""
    runs, spent = [], 0.0
    while len(runs) < min_runs or (spent < MEASURE_S and len(runs) < max_runs):
        start = time.perf_counter()
        for _ in range(number):
            call()
        elapsed = time.perf_counter() - start
        runs.append(elapsed / number)
        spent += elapsed
    return statistics.median(runs)


def forget_solver_analyses():
    """Plans small trajectory QPs of 16 grids: the conic solver's process-wide
    cache, which keeps the sparsity analyses of its latest four patterns,
    then holds none of an earlier call's, and the next call that solves
    analyses its patterns again, as the first call of a new command does
    (bench/common/solver_analyses.hpp does the same natively)."""
    for samples in range(3, 19):
        request = trajopt.TrajectoryQpRequest()
        request.N, request.dt = samples, 0.01
        request.q0, request.q1 = [0.0], [1.0]
        trajopt.plan_trajectory_qp(request)


def first_call_seconds(make_owner, call, runs=MIN_RUNS):
    """Median seconds of `call(owner)` on a new owner each run, after
    forget_solver_analyses(): a caller's first call of a command, cold, with
    nothing of an earlier call in the owner (a shaper keeps its last switch
    solver) nor in the solver's cache."""
    seconds = []
    for _ in range(runs):
        owner = make_owner()
        forget_solver_analyses()
        start = time.perf_counter()
        call(owner)
        seconds.append(time.perf_counter() - start)
    return statistics.median(seconds)


def fits(ratio):
    """The verdict of a call that takes `ratio` of its budget."""
    if ratio <= 1.0 / HEADROOM:
        return "fits"
    return "marginal" if ratio <= 1.0 else "no"


def per_cycle(what, seconds, rates=RATES):
    """A call made once per cycle, or between two samples of the loop; judged
    against the loops of `rates` (a command sampled at one rate only against
    its own)."""
    ratios = [seconds / ts for _, ts in rates]
    print(f"{what}: {seconds * 1e3:.4g} ms per call; "
          + ", ".join(f"{ratio:.3g}x the {ts * 1e3:.0f} ms of a {rate} Hz cycle ({fits(ratio)})"
                      for (rate, ts), ratio in zip(rates, ratios)), flush=True)


def per_window(what, seconds, samples, ts):
    duration = samples * ts
    ratio = seconds / duration
    print(f"{what}: {seconds * 1e3:.4g} ms per window of {samples} samples ({duration * 1e3:.0f} ms at "
          f"{1 / ts:.0f} Hz); {ratio:.3g}x the window's duration ({fits(ratio)})", flush=True)


def quintic(samples, start, goal, move_fraction=0.7):
    s = np.clip(np.arange(samples) / (move_fraction * samples), 0.0, 1.0)
    return start + np.outer(s**3 * (10.0 - 15.0 * s + 6.0 * s * s), goal - start)


# ---------------------------------------------------------------- shaping

def shaping():
    two_modes = np.array([[2 * np.pi * 3.0, 0.05], [2 * np.pi * 11.0, 0.05]])
    one_mode = np.array([[2 * np.pi * 8.0, 0.05]])
    ts = 0.001
    move = quintic(1000, 0.0, 1.0)[:, 0]

    single = runtime.BaseShaper(ts)
    values = itertools.cycle(move)
    per_cycle("BaseShaper.shape_sample, one joint, 2 modes (3 and 11 Hz), 1 kHz",
              median_seconds(lambda: single.shape_sample(next(values), two_modes), number=1000))
    for label, modes in (("1 mode (8 Hz)", one_mode), ("2 modes (3 and 11 Hz)", two_modes)):
        whole = runtime.BaseShaper(ts)
        per_cycle(f"BaseShaper.shape_trajectory, one joint, {label}, 1 s at 1 kHz (1000 samples)",
                  median_seconds(lambda: whole.shape_trajectory(move, modes)))

    command = quintic(1000, np.zeros(6), np.linspace(0.5, 1.0, 6))
    session = runtime.SharedAxisShaperSession(6, ts)
    rows = itertools.cycle([command[k:k + 1] for k in range(len(command))])
    shared = [two_modes]
    per_cycle("SharedAxisShaperSession.shape_trajectory, 6 axes, 2 shared modes, one row per call, 1 kHz",
              median_seconds(lambda: session.shape_trajectory(next(rows), shared), number=500))
    whole_session = runtime.SharedAxisShaperSession(6, ts)
    per_sample = [two_modes] * len(command)
    per_cycle("SharedAxisShaperSession.shape_trajectory, 6 axes, 2 shared modes, 1 s at 1 kHz (1000 rows)",
              median_seconds(lambda: whole_session.shape_trajectory(command, per_sample)))


# ---------------------------------------------------------------- backend

def ur5_move(samples):
    a = np.array([-0.6, -1.5, 1.7, -1.8, -1.57, 0.0])
    b = np.array([0.9, -0.8, 1.0, -1.4, -1.2, 0.8])
    return quintic(samples, a, b)


def aligned_tail_options():
    """The aligned tail with a residual switch, as the demo plans it."""
    limits = shaper.ResidualSwitchLimits(max_velocity_rad_s=[3.0] * 6, max_acceleration_rad_s2=[15.0] * 6,
                                         max_jerk_rad_s3=[2000.0] * 6, max_search_s=0.2, max_qp_attempts=8)
    return dict(residual_switch_limits=limits, residual_transition_margin_s=0.2,
                modal_inference_strategy=Strategy.ADAPTIVE)


def window_seconds(owner, command, options, count, window_s=0.1):
    """Seconds of fill_available(1) + pop_window for each of the first `count`
    windows of a fresh windowed buffer, and the windows."""
    handle = owner.create_windowed_buffer(command, window_s=window_s, **options)
    times, made = [], []
    while len(times) < count:
        start = time.perf_counter()
        handle.fill_available(1)
        window = handle.pop_window()
        if window is None:
            break
        times.append(time.perf_counter() - start)
        made.append(window)
    return times, made


def envelope_scurve():
    """The guide's envelope row: a 1.75 s S-curve of the UR5 at 1 kHz (rest,
    a move whose speed rises and falls along sin^2 ramps over 30 % of it each,
    rest), shaped with FIXED modes and an aligned tail whose switch has no
    bounds of its own (ResidualSwitchLimits()), so that it is planned within
    the command's envelope, with a 0.2 s margin."""
    ts = 0.001
    options = dict(residual_switch_limits=shaper.ResidualSwitchLimits(), residual_transition_margin_s=0.2,
                   modal_inference_strategy=Strategy.FIXED)
    return ts, envelope_s_curve(ts), options


def backend():
    aligned = aligned_tail_options()
    plain = dict(residual_shaping_strategy=None, modal_inference_strategy=Strategy.ADAPTIVE)
    for rate, ts in RATES:
        command = ur5_move(int(round(2.5 / ts)))
        native = ur5_shaper(sample_time_s=ts)
        for strategy, label in ((Strategy.ADAPTIVE, "adaptive (network every sample)"),
                                (Strategy.FIXED, "fixed (network once per stream)")):
            native.reset()
            rows = itertools.cycle(list(command))
            per_cycle(f"NativeShaper.process_sample, UR5 6 joints, per-axis modes {label}, {rate} Hz",
                      median_seconds(lambda: native.process_sample(next(rows), modal_inference_strategy=strategy),
                                     number=200))
        size = f"2.5 s at {rate} Hz ({len(command)} samples)"
        per_cycle(f"NativeShaper.process_trajectory, UR5, per-axis, plain shaping, adaptive, {size}",
                  median_seconds(lambda: native.process_trajectory(command, **plain)))
        def tail_owner():
            return ur5_shaper(sample_time_s=ts, shared_impulse_policy="combine_all_modes")

        tail_shaper = tail_owner()
        per_cycle(f"NativeShaper.process_trajectory, UR5, combine_all_modes, aligned tail with a residual switch "
                  f"(0.2 s margin), adaptive, {size}, repeated (warm: the shaper's switch solver and the solver's "
                  f"cached analysis serve the repeats)",
                  median_seconds(lambda: tail_shaper.process_trajectory(command, **aligned)))
        per_cycle(f"NativeShaper.process_trajectory, the same, the first call on a new shaper (cold: nothing of an "
                  f"earlier call cached)",
                  first_call_seconds(tail_owner, lambda owner: owner.process_trajectory(command, **aligned)))

        times, made = window_seconds(native, command, plain, 10**6)
        per_window("NativeShaper windowed buffer, UR5, per-axis, plain shaping, adaptive, fill_available(1) + "
                   "pop_window", statistics.median(times), max(len(window.positions) for window in made), ts)
        first = [window_seconds(tail_shaper, command, aligned, 1)[0][0] for _ in range(MIN_RUNS)]
        per_window(f"NativeShaper windowed buffer, UR5, combine_all_modes, aligned tail with a residual switch, "
                   f"the first window (which shapes the whole {size} and plans the switch), repeated (warm)",
                   statistics.median(first), int(round(0.1 / ts)), ts)
        per_window(f"NativeShaper windowed buffer, the same first window, the first on a new shaper (cold)",
                   first_call_seconds(tail_owner, lambda owner: window_seconds(owner, command, aligned, 1)),
                   int(round(0.1 / ts)), ts)

    # A switch planned within the command's envelope, which its first
    # lengths (or all) cannot fit: against the same command shaped plainly.
    ts, command, options = envelope_scurve()
    for policy in ("per_axis", "combine_all_modes"):
        native = ur5_shaper(sample_time_s=ts, shared_impulse_policy=policy)
        plain_s = median_seconds(lambda: native.process_trajectory(
            command, residual_shaping_strategy=None, modal_inference_strategy=options["modal_inference_strategy"]))
        with warnings.catch_warnings():
            # The raw command comes back with its fallback warning.
            warnings.simplefilter("ignore", _korrin_shaper.AlignedTailFallbackWarning)
            seconds = median_seconds(lambda: native.process_trajectory(command, **options))
        diagnostics = native.last_residual_switch_diagnostics
        unreachable = sum("cannot reach the attach state" in outcome for outcome in diagnostics.attempt_outcomes)
        per_cycle(f"NativeShaper.process_trajectory, UR5, {policy}, fixed, aligned tail with ResidualSwitchLimits() "
                  f"(the switch within the command's envelope, 0.2 s margin), 1.75 s S-curve at 1 kHz "
                  f"({len(command)} samples; {native.last_aligned_tail_outcome} after "
                  f"{len(diagnostics.attempt_outcomes)} switch lengths, {unreachable} of them out of the envelope's "
                  f"reach): {seconds / plain_s:.3g}x the plain call of {plain_s * 1e3:.3g} ms", seconds,
                  rates=[(1000, ts)])


# ---------------------------------------------------------------- planning

def residual_switch_recipe():
    """The guide's recipe: two joints at 4 ms, a residual bound that holds from
    the command's first sample of rest (to 1e-12 rad per sample) on. Returns
    the sample time and the request's arguments, by name."""
    ts = 0.004
    speed = np.concatenate([np.linspace(0.0, 1.0, 50), np.ones(75), np.linspace(1.0, 0.0, 75), np.zeros(100)])
    raw = timing.JointTrajectory(np.outer(np.cumsum(speed) * ts, [0.8, -0.6]), dt=ts)
    modes = np.array([[2 * np.pi * 4.0, 0.04]])
    session = runtime.SharedAxisShaperSession(2, ts)
    values, *_ = session.shape_trajectory(raw.positions, [modes] * raw.N)
    tail, *_ = session.finalize()
    shaped = timing.JointTrajectory(np.vstack([values, tail]), dt=ts)
    orchestrator = shaper.ResidualAlignmentOrchestrator(ts, 2, 2, shaper.ResidualPathScope.ALL_JOINTS, False)
    limits = shaper.ResidualSwitchLimits(max_velocity_rad_s=[1.5, 1.5], max_acceleration_rad_s2=[20.0, 20.0],
                                         max_search_s=0.2,
                                         modal_config=shaper.ResidualSwitchModalConfig(max_terminal_residual_rad=2e-4))
    target = orchestrator.detect_target(orchestrator.path_values(raw.velocities),
                                        orchestrator.path_values(raw.accelerations), 0.1, limits, True)
    advance = shaper.find_alignment_advance(shaper._joint_path_coordinate(raw.positions),
                                            shaper._joint_path_coordinate(shaped.positions),
                                            shaped.time, raw.time, target.transition_start_index)
    aligned = timing.sample_trajectory_at_times(shaped, np.minimum(raw.time + advance, shaped.time[-1])).positions
    rest = np.nonzero(np.any(np.abs(np.diff(aligned, axis=0)) > 1e-12, axis=1))[0][-1] + 1
    state_limits = timing.JointStateLimits(qd=timing.JointStateBox([-1.5, -1.5], [1.5, 1.5]),
                                           qdd=timing.JointStateBox([-20.0, -20.0], [20.0, 20.0]))
    return ts, dict(
        raw_trajectory=raw, shaped_trajectory=shaped, attach_index=target.target_index,
        latest_start_index=target.transition_start_index, earliest_start_index=target.switch_earliest_start_index,
        advance_s=advance, shaping_weight=1.0, state_limits=state_limits, search_resolution_samples=25,
        max_qp_attempts=10, tracking_weight=1.0, acceleration_weight=1.0, jerk_weight=0.01,
        output_stop_index=int(rest) + 1, modal_params_by_axis=[modes, modes], modal_config=limits.modal_config)


def residual_switch():
    ts, arguments = residual_switch_recipe()
    request = shaper.ResidualSwitchRequest(**arguments)
    planner = shaper.ResidualSwitchPlanner(ts)
    per_cycle("ResidualSwitchPlanner.plan, the guide's recipe (2 joints, 300 samples at 4 ms, residual bound)",
              median_seconds(lambda: planner.plan(request)))


def trajectory_qp():
    dof, dt = 6, 0.004
    for samples in (100, 500):
        request = trajopt.TrajectoryQpRequest()
        request.N, request.dt = samples, dt
        request.q0, request.qd0, request.qdd0 = np.zeros(dof), np.zeros(dof), np.zeros(dof)
        request.q1, request.qd1, request.qdd1 = np.linspace(0.2, 0.7, dof), np.zeros(dof), np.zeros(dof)
        request.limits = timing.JointStateLimits(qd=timing.JointStateBox(-3.0 * np.ones(dof), 3.0 * np.ones(dof)))
        workspace = trajopt.TrajectoryQpWorkspace()
        per_cycle(f"plan_trajectory_qp, {dof} joints, N = {samples} at 4 ms, velocity boxes, workspace",
                  median_seconds(lambda: trajopt.plan_trajectory_qp(request, workspace)))
        cost = trajopt.TrajectoryQpPositionCost()
        weights = np.zeros(samples * dof)
        weights[(samples // 2) * dof:(samples // 2 + 1) * dof] = 2e3
        cost.quadratic_matrix = scipy.sparse.diags(weights, format="csc")
        cost.linear_vector = -weights * 0.3
        cost.name = "via point"
        request.additional_position_costs = [cost]
        per_cycle(f"plan_trajectory_qp, {dof} joints, N = {samples} at 4 ms, velocity boxes, workspace, "
                  "one diagonal position cost",
                  median_seconds(lambda: trajopt.plan_trajectory_qp(request, workspace)))
        # A cost that couples the joints of one sample (what a tool-space via
        # point gives): neither diagonal nor a chain, so its convexity is
        # checked on its own 6 x 6 block.
        jacobian = np.random.default_rng(0).normal(size=(3, dof))
        coupled = scipy.sparse.lil_matrix((samples * dof, samples * dof))
        middle = slice((samples // 2) * dof, (samples // 2 + 1) * dof)
        coupled[middle, middle] = 2e3 * jacobian.T @ jacobian
        cost.quadratic_matrix = coupled.tocsc()
        cost.linear_vector = np.zeros(samples * dof)
        request.additional_position_costs = [cost]
        per_cycle(f"plan_trajectory_qp, {dof} joints, N = {samples} at 4 ms, velocity boxes, workspace, "
                  f"one position cost coupling the {dof} joints of one sample (a {dof} x {dof} block)",
                  median_seconds(lambda: trajopt.plan_trajectory_qp(request, workspace)))


def modal_switch():
    """The guide's explicit switch: a 0.2 s quintic of one joint, one 5 Hz mode."""
    modes = np.array([[2 * np.pi * 5.0, 0.05]])
    for ts in (0.004, 0.001):
        n = int(round(0.2 / ts)) + 1
        s = np.linspace(0.0, 1.0, n)
        duration = ts * (n - 1)
        reference = timing.JointTrajectory(0.5 * (10 * s**3 - 15 * s**4 + 6 * s**5),
                                           0.5 * 30 * s**2 * (1 - s) ** 2 / duration,
                                           0.5 * 60 * s * (1 - s) * (1 - 2 * s) / duration**2, ts * np.arange(n))
        history = timing.JointTrajectory(np.zeros(20), time=-ts * np.arange(20, 0, -1))
        per_cycle(f"solve_explicit_modal_switch_trajectory, one joint, 1 mode, 0.2 s at {1 / ts:.0f} Hz "
                  f"({n} samples), 0.3 s horizon, residual bound",
                  median_seconds(lambda: shaper.solve_explicit_modal_switch_trajectory(
                      reference, history, None, timing.JointStateLimits(), {0: modes}, 0.3, 100.0,
                      acceleration_weight=1e-3, jerk_weight=1e-5, max_terminal_residual_rad=1e-3)))
        if ts == 0.001:
            for grid_hz in (250.0, 125.0):
                def resampled():
                    return shaper.solve_resampled_explicit_modal_switch_trajectory(
                        reference, history, None, timing.JointStateLimits(), {0: modes}, 0.3, 100.0,
                        optimization_frequency_hz=grid_hz, acceleration_weight=1e-3, jerk_weight=1e-5,
                        max_terminal_residual_rad=1e-3)
                native = resampled().max_terminal_residual_rad / 1e-3
                default = " (the default)" if grid_hz == 250.0 else ""
                per_cycle(f"setting: solve_resampled_explicit_modal_switch_trajectory, the same at 1 kHz on a "
                          f"{grid_hz:.0f} Hz grid{default}, native residual {native:.3g}x the bound",
                          median_seconds(resampled))


def dynamics():
    # Working poses; the Panda's two finger joints (prismatic, 0-0.04 m) half open.
    poses = (("UR5, 6 joints", UR5_URDF, [0.0, -1.2, 1.5, -1.9, -1.57, 0.0], 6),
             ("Panda, 9 joints", PANDA_URDF, [0.1, -0.5, 0.2, -2.0, 0.1, 1.6, 0.7, 0.02, 0.02], 7))
    for name, urdf, pose, arm_joints in poses:
        robot = _korrin_shaper.Dynamics(urdf)
        q = np.array(pose)
        for call in ("get_forward_kinematics", "get_jacobian_matrix", "get_mass_matrix", "get_gravity_torque"):
            method = getattr(robot, call)
            per_cycle(f"Dynamics.{call}, {name}", median_seconds(lambda: method(q), number=1000))
        moved = q.copy()
        moved[:arm_joints] += 0.01
        target = np.concatenate(robot.get_forward_kinematics(moved))
        per_cycle(f"Dynamics.get_inverse_kinematics, {name}, seed 0.01 rad per arm joint from the target",
                  median_seconds(lambda: robot.get_inverse_kinematics(target, q), number=100))


# ---------------------------------------------------------------- joint tracker

def tracker(directory, ts, **options):
    config = jt.JointTrackerConfig(7, [], ts, optimizer_options=jt.JointTrackerOptimizerOptions(**options))
    result = jt.JointTracker(config)
    result.load_models(str(directory))
    return result


def stream_windows(directory, ts, windows, **options):
    """Seconds per pop_window of the first windows of a 2 s reference, the
    applied length, and the commands of those windows."""
    stream = tracker(directory, ts, **options).create_stream()
    stream.append_reference(jt.JointTrajectory(smooth_move(int(round(2.0 / ts)), 7), sample_time_s=ts))
    times, commands, applied = [], [], 0
    for _ in range(windows):
        start = time.perf_counter()
        window = stream.pop_window()
        times.append(time.perf_counter() - start)
        applied = max(applied, window.n_apply_samples)
        commands.append(window.trajectory.positions_rad)
    return statistics.median(times), applied, np.vstack(commands)


def joint_tracker():
    with tempfile.TemporaryDirectory() as folder:
        joint_tracker_in(pathlib.Path(folder))


def longest_tick_gap(call, tick_s=0.001):
    """Runs `call` while another Python thread wakes every `tick_s`; returns
    the longest the thread waited between two wake-ups: a call that keeps the
    interpreter lock stalls that thread for as long as it runs."""
    import threading

    stop = threading.Event()
    gaps = []

    def ticker():
        last = time.perf_counter()
        while not stop.is_set():
            time.sleep(tick_s)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.02)
    call()
    time.sleep(0.02)
    stop.set()
    thread.join()
    return max(gaps)


def joint_tracker_in(folder):
    directory = write_model_directory(folder / "arm", [second_order_record(j, 2 * np.pi * f, zeta)
                                                       for j, (f, zeta) in enumerate(JOINT_LOOPS)])
    loops = "7 joints, 6-20 Hz loops"
    for rate, ts in RATES:
        reference = jt.JointTrajectory(smooth_move(int(round(1.0 / ts)), 7), sample_time_s=ts)
        whole = tracker(directory, ts)
        per_cycle(f"JointTracker.optimize_trajectory, {loops}, 1 s at {rate} Hz",
                  median_seconds(lambda: whole.optimize_trajectory(reference), min_runs=1 if rate == 1000 else 3))

    defaults = {}
    for rate, ts in RATES:
        seconds, applied, commands = stream_windows(directory, ts, 3)
        defaults[rate] = commands
        per_window(f"JointTrackerStream.pop_window, {loops}, default options", seconds, applied, ts)
    # A pop keeps the interpreter lock: a thread of the loop's process that
    # ticks every millisecond waits for the whole pop.
    stream = tracker(directory, 0.004).create_stream()
    stream.append_reference(jt.JointTrajectory(smooth_move(500, 7), sample_time_s=0.004))
    print(f"JointTrackerStream.pop_window, {loops}, 250 Hz: a Python thread ticking every 1 ms waited "
          f"{longest_tick_gap(stream.pop_window) * 1e3:.3g} ms at most during one pop", flush=True)
    for rate, ts in RATES:
        seconds, applied, _ = stream_windows(directory, ts, 1, basis_mode="truncated_svd")
        per_window(f"JointTrackerStream.pop_window, {loops}, basis_mode=\"truncated_svd\"", seconds, applied, ts)

    for rate, ts in RATES:
        adapter = jt.JointTrackerSampleAdapter(tracker(directory, ts), 10)
        samples = iter([jt.JointSample(list(row)) for row in smooth_move(int(round(2.0 / ts)), 7)])
        for _ in range(10):
            adapter.push_desired_sample(next(samples))
        per_cycle(f"JointTrackerSampleAdapter.push_desired_sample, {loops}, readiness 10, {rate} Hz",
                  median_seconds(lambda: adapter.push_desired_sample(next(samples)),
                                 min_runs=3, max_runs=5 if rate == 1000 else 50))

    # A joint loop whose impulse response never settles within
    # max_impulse_samples (1 Hz, damping ratio 0.02): its window is refused
    # before anything is built.
    slow = write_model_directory(folder / "slow", [second_order_record(0, 2 * np.pi * 1.0, 0.02)])
    slow_tracker = jt.JointTracker(jt.JointTrackerConfig(1, [], 0.004))
    slow_tracker.load_models(str(slow))
    slow_reference = jt.JointTrajectory(smooth_move(60, 1), sample_time_s=0.004)

    def refused():
        try:
            slow_tracker.optimize_trajectory(slow_reference)
        except ValueError:
            return
        raise AssertionError("a window above the limit was solved")

    per_cycle("JointTracker.optimize_trajectory, one joint of 1 Hz, damping ratio 0.02 (never settles within "
              "max_impulse_samples), 60 samples at 250 Hz: refused with ValueError", median_seconds(refused))

    # Loops that cannot settle, refused at the call (the guide's examples):
    # by the denominator alone, after the zero-order hold of order 12, or
    # after following the response over the longest horizon.
    loops_refused = (("unstable, [1, 37.7, -1]", [1.0, 37.7, -1.0]),
                     ("an integrator, [1, 37.7, 0]", [1.0, 37.7, 0.0]),
                     ("poles at -20, -40, ..., -240 (the order-12 hold)", list(np.poly(-20.0 * np.arange(1, 13)))),
                     ("too slow, [1, 37.7, 1.5]", [1.0, 37.7, 1.5]),
                     ("a realisation that keeps a pole at 1, [1e-300, 36, 900]", [1e-300, 36.0, 900.0]))
    for index, (label, denominator) in enumerate(loops_refused):
        record = dict(second_order_record(0, 1.0, 1.0), numerator=[1.0], denominator=denominator)
        refusing = jt.JointTracker(jt.JointTrackerConfig(1, [], 0.004))
        refusing.load_models(str(write_model_directory(folder / f"refused_{index}", [record])))
        short = jt.JointTrajectory(np.linspace(0.0, 0.3, 40), sample_time_s=0.004)

        def refuse():
            try:
                refusing.optimize_trajectory(short)
            except ValueError:
                return
            raise AssertionError("a loop that cannot settle was optimised")

        per_cycle(f"JointTracker.optimize_trajectory, one joint whose loop cannot settle ({label}), 40 samples at "
                  f"250 Hz: refused with ValueError", median_seconds(refuse, min_runs=30))

    # What makes a 1 kHz stream keep up: a shorter impulse horizon, or the
    # tracker at 250 Hz with its commands interpolated to 1 kHz (the 250 Hz
    # default above).
    for options in (dict(max_impulse_samples=150), dict(zero_tol_ratio=1e-2)):
        seconds, applied, commands = stream_windows(directory, 0.001, 3, **options)
        rows = min(len(commands), len(defaults[1000]))
        change = np.max(np.abs(commands[:rows] - defaults[1000][:rows]))
        text = ", ".join(f"{key}={value}" for key, value in options.items())
        per_window(f"setting: JointTrackerStream.pop_window, {loops}, {text} (commands within {change:.2g} rad "
                   f"of the defaults' over the same samples)", seconds, applied, 0.001)


def joint_tracker_large_window():
    """The slowest joint loop the tracker is sized for (6 Hz, damping ratio
    0.1): the first pop of a stream at 250 Hz and 1 kHz, timed once by
    build/bin/bench_joint_tracker_large_window on this process's core, which
    runs each rate in a child of its own so that the peak memory it reports
    is that rate's."""
    binary = BUILD / "bin" / "bench_joint_tracker_large_window"
    if not binary.exists():
        print(f"joint tracker, slowest loop: {binary} is not built (bash scripts/setup.sh)", flush=True)
        return
    output = subprocess.run([str(binary), "--rates", "250,1000", "--stream", "--peer", "0"],
                            capture_output=True, text=True, check=True).stdout
    for line in output.splitlines():
        window = re.search(r"at (\d+) Hz, L = (\d+).*\((\d+) samples, ([\d.]+) s of motion\)", line)
        if window:
            rate, lifted, applied, window_s = window.groups()
            continue
        pop = re.search(r"stream first pop: ([\d.]+) s, .*peak RSS so far (\d+) MB", line)
        if pop:
            per_window(f"JointTrackerStream.pop_window, the first, one joint of 6 Hz, damping ratio 0.1, "
                       f"default options: a window of {lifted} lifted samples at {rate} Hz, peak memory "
                       f"{pop.group(2)} MB", float(pop.group(1)), int(applied), float(window_s) / int(applied))


SECTIONS = ("shaping", "backend", "residual_switch", "trajectory_qp", "modal_switch", "dynamics", "joint_tracker",
            "joint_tracker_large_window")
# The backend's aligned tail plans a residual switch; the joint tracker's
# windows are conic QPs too.
CONIC_SECTIONS = ("backend", "residual_switch", "trajectory_qp", "modal_switch", "joint_tracker",
                  "joint_tracker_large_window")


def main():
    names = [name for argument in sys.argv[1:] or SECTIONS
             for name in (CONIC_SECTIONS if argument == "conic" else (argument,))]
    unknown = [name for name in names if name not in SECTIONS]
    if unknown:
        sys.exit(f"unknown section {', '.join(unknown)}; the sections: {', '.join(SECTIONS)}")
    print(f"one core (cpu {sorted(os.sched_getaffinity(0))[0]}), numpy on one thread; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus", flush=True)
    for name in names:
        globals()[name]()


if __name__ == "__main__":
    main()
