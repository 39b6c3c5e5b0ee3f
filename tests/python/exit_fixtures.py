"""The calls that the exit tests put a daemon thread into, and the sweep
that runs a kind of call in their child process: a module of its own, so
that the child imports no pytest, whose finalisation would make every run
several times longer."""

import ctypes
import json
import os
import pathlib
import random
import sys
import tempfile
import threading
import time
import traceback

import numpy as np

import _korrin_joint_tracker as jt
import _korrin_shaper
from backend_fixtures import MODEL_DIRECTORY, Q_START, quintic_move, ur5_shaper
from bounded_runs import bound_forked_child, wait_bounded
from dynamics_fixtures import UR5_URDF
from instance_fixtures import glide_plan
from joint_tracker_fixtures import second_order_record, smooth_move, write_model_directory

runtime = _korrin_shaper.control.runtime
shaper = _korrin_shaper.control.shaper
window = _korrin_shaper.control.window
timing = _korrin_shaper.util.timing
trajopt = _korrin_shaper.util.trajopt

EXIT_STATUS = 7
# What a run's output keeps: its head, where a sanitizer's report names the
# error and the stack of the thread that made it.
OUTPUT_KEPT = 16000

_BUILD = pathlib.Path(os.environ.get("VANTREL_BUILD_DIR") or pathlib.Path(__file__).resolve().parents[2] / "build")


def wait_for_sanitizer_reports_at_exit():
    """Makes this process's exit wait for a report of AddressSanitizer that
    another thread is writing, which ends the process once written, instead of
    ending the process in the middle of it (nothing without the sanitizer)."""
    ctypes.CDLL(str(_BUILD / "lib" / "libvantrel_sanitizer_report_wait.so"))


# ---- kinds of call -------------------------------------------------------
# Each makes the objects its call needs and returns the call, which the
# daemon repeats.

def tool_path(native):
    start = native.compute_forward_kinematics(Q_START)
    s = np.clip(np.arange(120) / 90.0, 0.0, 1.0)
    return start + np.outer(s**3 * (10 - 15 * s + 6 * s * s), [0.06, -0.04, 0.05])


def _payloads(count):
    return [window.WindowPayload(np.zeros((25, 2)), start_index=25 * k, stop_index=25 * k + 25,
                                 compute_time_s=0.0) for k in range(count)]


# The directory the sweep may write into, set by sweep().
_work_directory = None


def _tracker():
    """A tracker of two joints with their controllers' models loaded: its
    calls solve the tracking QPs (without models they would pass the
    reference through)."""
    directory = write_model_directory(pathlib.Path(_work_directory) / "models",
                                      [second_order_record(0, 30.0, 0.5), second_order_record(1, 45.0, 0.3)])
    tracker = jt.JointTracker(jt.JointTrackerConfig(2, [0, 1], 0.01))
    tracker.load_models(str(directory))
    return tracker


def plan_trajectory_qp():
    def call():
        request = trajopt.TrajectoryQpRequest()
        request.N, request.dt = 400, 0.005
        request.q0, request.q1 = [0.0] * 3, [1.0] * 3
        request.limits = timing.JointStateLimits(qd=timing.JointStateBox([-3.0] * 3, [3.0] * 3))
        trajopt.plan_trajectory_qp(request)
    return call


def async_buffer_pop():
    payloads = _payloads(40)

    def call():
        buffer = window.AsyncWindowBuffer(payloads, max_buffered_windows=2)
        while buffer.pop() is not None:
            pass
    return call


def async_buffer_join():
    payloads = _payloads(200)

    def call():
        buffer = window.AsyncWindowBuffer(payloads)
        buffer.start()
        buffer.join()
    return call


def reference_buffer_wait():
    reference = window.AppendableReferenceBuffer(1)
    return lambda: reference.wait_until_samples(1, timeout_s=0.002)


def process_trajectory():
    native, command = ur5_shaper(), quintic_move()
    return lambda: native.process_trajectory(command, residual_shaping_strategy=None)


def process_sample():
    native, command = ur5_shaper(), quintic_move()

    def call():
        native.reset()
        for row in command[:40]:
            native.process_sample(row)
    return call


def windowed_buffer_fills():
    native, command = ur5_shaper(), quintic_move()

    def call():
        handle = native.create_windowed_buffer(command, window_s=0.1, residual_shaping_strategy=None)
        while handle.has_next():
            handle.fill_available()
            handle.pop_window()
    return call


def task_space_buffer_fills():
    native = ur5_shaper()
    path = tool_path(native)

    def call():
        handle = native.create_task_space_windowed_buffer(path, Q_START, window_s=0.1,
                                                          residual_shaping_strategy=None)
        while handle.has_next():
            handle.fill_available()
            handle.pop_window()
    return call


def qualify_windowed_buffer():
    native, command = ur5_shaper(), quintic_move()
    return lambda: native.qualify_windowed_buffer(command, window_s=0.1, residual_shaping_strategy=None)


def task_space_trajectory():
    native = ur5_shaper()
    path = tool_path(native)
    return lambda: native.process_task_space_trajectory(path, Q_START, residual_shaping_strategy=None)


def task_space_trajectory_with_ik_solver():
    native, dynamics = ur5_shaper(), _korrin_shaper.Dynamics(str(UR5_URDF))
    path = tool_path(native)

    def ik_solver(target, seed):
        orientation = dynamics.get_forward_kinematics(seed)[1]
        return dynamics.get_inverse_kinematics(np.concatenate([target, orientation]), seed)
    return lambda: native.process_task_space_trajectory(path, Q_START, ik_solver=ik_solver,
                                                        residual_shaping_strategy=None)


def inverse_kinematics():
    dynamics = _korrin_shaper.Dynamics(str(UR5_URDF))
    pose = np.concatenate(dynamics.get_forward_kinematics(Q_START + 0.3))
    return lambda: dynamics.get_inverse_kinematics(pose, Q_START)


def mass_matrices_batch():
    dynamics = _korrin_shaper.Dynamics(str(UR5_URDF))
    angles = np.tile(Q_START, (300, 1))
    return lambda: dynamics.get_mass_matrices_batch(angles)


def compute_zvd_shaper():
    base = runtime.BaseShaper(0.001)
    modes = np.array([[0.5, 0.05]] * 3)
    return lambda: base.compute_zvd_shaper(modes)


def finalize():
    base = runtime.BaseShaper(0.001)
    modes = np.array([[1.0, 0.05]])

    def call():
        base.shape_trajectory(np.ones(20), modes)
        base.finalize()
    return call


def shape_trajectory_per_sample():
    base = runtime.BaseShaper(0.004)
    x = np.linspace(0.0, 1.0, 300)
    modes = [np.array([[12.0 + 1e-3 * i, 0.05]]) for i in range(300)]
    return lambda: base.shape_trajectory(x, modes)


def shared_axis_session():
    session = runtime.SharedAxisShaperSession(6, 0.004)
    command = np.linspace(0.0, 1.0, 1800).reshape(300, 6)
    modes = [np.array([[12.0, 0.05]])] * 300
    return lambda: session.shape_trajectory(command, modes)


def weighting_profile():
    weighting = runtime.WeightingService(0.001)

    def call():
        weighting.profile(100_000, 0.3, None, 8.0, 0.25)
        weighting.profile(100_000, 0.9, None, 8.0, 0.25)
    return call


def model_inference():
    bundle = _korrin_shaper.model.ModelBundle.load(str(MODEL_DIRECTORY))
    workspace = _korrin_shaper.model.ModelWorkspace(bundle)
    features = np.zeros((100, bundle.axis_count, bundle.feature_schema.input_feature_count))
    return lambda: bundle.infer_sequence(features, workspace)


def model_loading():
    return lambda: _korrin_shaper.model.ModelBundle.load(str(MODEL_DIRECTORY))


def residual_switch_plan():
    request, planner, _ = glide_plan()
    return lambda: planner.plan(request)


def explicit_modal_switch():
    dt, samples = 0.004, 31
    s = np.linspace(0.0, 1.0, samples)[:, None]
    blend = s**3 * (10 - 15 * s + 6 * s * s)
    reference = timing.JointTrajectory(0.3 * blend, time=dt * np.arange(samples))
    history = timing.JointTrajectory(np.zeros((10, 1)), time=-dt * np.arange(10, 0, -1))
    return lambda: shaper.solve_explicit_modal_switch_trajectory(
        native_reference=reference, command_history=history, fixed_tail=None, limits=timing.JointStateLimits(),
        modes_rad_s_by_axis={0: [[2 * np.pi * 8.0, 0.05]]}, terminal_horizon_s=0.1, modal_objective_weight=100.0,
        acceleration_weight=1e-3, jerk_weight=1e-5)


def resample_trajectory():
    trajectory = timing.JointTrajectory(np.linspace(0.0, 1.0, 1500).reshape(500, 3), dt=0.002)
    return lambda: timing.resample_trajectory(trajectory, 0.0013)


def optimize_trajectory():
    tracker = _tracker()
    reference = jt.JointTrajectory(smooth_move(150, 2), sample_time_s=0.01)
    return lambda: tracker.optimize_trajectory(reference)


def tracker_stream():
    tracker = _tracker()
    reference = jt.JointTrajectory(smooth_move(150, 2), sample_time_s=0.01)

    def call():
        stream = tracker.create_stream()
        stream.append_reference(reference)
        stream.finish()
        while stream.pop_window() is not None:
            pass
    return call


def tracker_sample_adapter():
    tracker = _tracker()
    positions = smooth_move(8, 2)

    def call():
        adapter = jt.JointTrackerSampleAdapter(tracker, 2)
        for k, position in enumerate(positions):
            adapter.push_desired_sample(jt.JointSample(position, time_s=0.01 * k))
    return call


KINDS = {kind.__name__: kind for kind in [
    plan_trajectory_qp, async_buffer_pop, async_buffer_join, reference_buffer_wait, process_trajectory,
    process_sample, windowed_buffer_fills, task_space_buffer_fills, qualify_windowed_buffer, task_space_trajectory,
    task_space_trajectory_with_ik_solver, inverse_kinematics, mass_matrices_batch, compute_zvd_shaper, finalize,
    shape_trajectory_per_sample, shared_axis_session, weighting_profile, model_inference, model_loading,
    residual_switch_plan, explicit_modal_switch, resample_trajectory, optimize_trajectory, tracker_stream,
    tracker_sample_adapter]}


# ---- the sweep, in the child ----------------------------------------------

def _exit_during(call, run):
    """The forked process: the daemon repeats `call`; once one call is done,
    the main thread ends, a little later each run, with EXIT_STATUS."""
    done_one = threading.Event()

    def work():
        try:
            while True:
                call()
                done_one.set()
        except BaseException:  # a call that fails is a fault of the sweep itself
            traceback.print_exc()
            os._exit(3)

    threading.Thread(target=work, daemon=True).start()
    done_one.wait()
    time.sleep(random.Random(run).uniform(0.0, 0.01))
    sys.exit(EXIT_STATUS)


def sweep(kind, runs, work_directory):
    """Runs `kind` `runs` times, each in a forked process bounded by its
    deadline; prints one JSON [exit status, output] line per run as it
    ends, so that the runs before one that hangs the sweep itself are
    kept."""
    global _work_directory
    _work_directory = work_directory
    wait_for_sanitizer_reports_at_exit()
    call = KINDS[kind]()
    for run in range(runs):
        with tempfile.TemporaryFile() as output:
            pid = os.fork()
            if pid == 0:
                os.dup2(output.fileno(), 1)
                os.dup2(output.fileno(), 2)
                bound_forked_child(2)
                _exit_during(call, run)
            status, stacks = wait_bounded(pid)
            output.seek(0)
            print(json.dumps([status, output.read().decode(errors="replace")[:OUTPUT_KEPT] + stacks]), flush=True)
