"""One instance of every bound class of both modules, made as user code
makes it, for the tests that need an object of each class (pickling, the
guards every class has). Enumerations give their first member."""

import os
import pathlib
import sys
import tempfile

import numpy as np

import _korrin_joint_tracker as jt
import _korrin_shaper

from backend_fixtures import MODEL_DIRECTORY, ur5_shaper
from dynamics_fixtures import UR5_URDF
from joint_tracker_fixtures import second_order_record, write_model_directory
from model_fixtures import write_joint_controller_directory
from window_fixtures import indexed_rows, payload, task_trajectory

shaper = _korrin_shaper.control.shaper
runtime = _korrin_shaper.control.runtime
timing = _korrin_shaper.util.timing
trajopt = _korrin_shaper.util.trajopt
model = _korrin_shaper.model
window = _korrin_shaper.control.window

PROBES = pathlib.Path(os.environ.get("VANTREL_BUILD_DIR") or pathlib.Path(__file__).resolve().parents[2] / "build")
PROBES = PROBES / "python_probes"

# Classes whose instances only native code makes, and that no call reachable
# from Python hands out.
NO_PYTHON_INSTANCES = {"_korrin_shaper.model.ModelLoader", "_korrin_shaper.control.window.AppendableWindowBuffer"}


def full_name(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


def _window_probe():
    sys.path.insert(0, str(PROBES))
    try:
        import _window_probe
    finally:
        sys.path.remove(str(PROBES))
    return _window_probe


def glide_plan():
    """A request that plans easily (two joints gliding, the shaped branch the
    same glide later), a planner, and the planner's result for it."""
    time = np.arange(40) * 0.01
    speed = np.array([0.5, -0.3])
    request = shaper.ResidualSwitchRequest(
        raw_trajectory=timing.JointTrajectory(np.outer(time, speed), dt=0.01),
        shaped_trajectory=timing.JointTrajectory(np.outer(np.arange(60) * 0.01 - 0.05, speed), dt=0.01),
        attach_index=30, latest_start_index=25, earliest_start_index=11, advance_s=0.05, shaping_weight=1.0,
        state_limits=timing.JointStateLimits(), search_resolution_samples=2, max_qp_attempts=10,
        tracking_weight=1.0, acceleration_weight=1.0, jerk_weight=0.01, initial_duration_samples=8)
    planner = shaper.ResidualSwitchPlanner(0.01)
    return request, planner, planner.plan(request)


def _alignment():
    orchestrator = shaper.ResidualAlignmentOrchestrator(0.01, 1, 1, shaper.ResidualPathScope.ALL_JOINTS, False)
    speed = np.concatenate([np.full(10, 1.0), np.linspace(1.0, 0.1, 10), np.zeros(5)])
    positions = np.cumsum(speed)[:, None] * 0.01
    target = orchestrator.detect_target(speed, np.gradient(speed, 0.01), 0.0)
    plan = orchestrator.make_window_plan(timing.JointTrajectory(positions, dt=0.01), target, 1.0, None,
                                         [np.array([40.0, 0.05])])
    return orchestrator, target, plan


def _modal_switch(resampled):
    dt = 0.01
    reference = timing.JointTrajectory(np.linspace(0.0, 0.3, 21)[:, None], dt=dt)
    history = timing.JointTrajectory(np.zeros((5, 1)), time=-dt * np.arange(5, 0, -1))
    arguments = (reference, history, None, timing.JointStateLimits(), {0: [[20.0, 0.1]]}, 0.1, 100.0)
    if resampled:
        return shaper.solve_resampled_explicit_modal_switch_trajectory(*arguments, optimization_frequency_hz=50.0)
    return shaper.solve_explicit_modal_switch_trajectory(*arguments)


def _joint_controller_model():
    return model.JointControllerModel.load(str(write_joint_controller_directory(pathlib.Path(tempfile.mkdtemp()))))


def _tracker():
    directory = write_model_directory(pathlib.Path(tempfile.mkdtemp()), [second_order_record(0, 40.0, 0.3)])
    return jt.JointTracker(jt.JointTrackerConfig(1, [0], 0.004, str(directory)))


def _stream_window():
    stream = _tracker().create_stream()
    stream.append_reference(jt.JointTrajectory(np.zeros((200, 1)), sample_time_s=0.004))
    stream.finish()
    return stream.pop_window()


def _bundle():
    return model.ModelBundle.load(str(MODEL_DIRECTORY))


def _dense_layer():
    return model.ShaperDenseLayer(np.ones((2, 3), np.float32), np.zeros(2, np.float32))


def _shaper_net():
    head = model.ShaperLinearHead(np.ones((4, 2), np.float32), np.zeros(4, np.float32))
    order = model.ShaperLinearHead(np.ones((3, 2), np.float32), np.zeros(3, np.float32))
    return model.ShaperNet(3, [_dense_layer()], order, head)


_T4 = np.arange(4) * 0.004

FACTORIES = {
    "_korrin_shaper.BackendCapabilities": lambda: ur5_shaper().capabilities,
    "_korrin_shaper.BackendConfiguration": lambda: ur5_shaper().configuration,
    "_korrin_shaper.Dynamics": lambda: _korrin_shaper.Dynamics(str(UR5_URDF)),
    "_korrin_shaper.InverseKinematicsReport": lambda: _korrin_shaper.Dynamics(str(UR5_URDF)).get_inverse_kinematics(
        [0.3, 0.1, 0.4, 0.0, 0.0, 0.0, 1.0], np.zeros(6), max_iters=1, get_report=True)[1],
    "_korrin_shaper.NativeShaper": ur5_shaper,
    "_korrin_shaper.control.runtime.BaseShaper": lambda: runtime.BaseShaper(0.004),
    "_korrin_shaper.control.runtime.BaseShaperDiagnostics": lambda: runtime.BaseShaper(0.004).diagnostics,
    "_korrin_shaper.control.runtime.ModalInferenceService": lambda: runtime.ModalInferenceService(2, 0.5, "per_axis"),
    "_korrin_shaper.control.runtime.SharedAxisShaperSession": lambda: runtime.SharedAxisShaperSession(2, 0.004),
    "_korrin_shaper.control.runtime.ShapingWeightState": lambda: runtime.ShapingWeightState(1.0, 1.0),
    "_korrin_shaper.control.runtime.ShapingWeightTransition": lambda: runtime.ShapingWeightTransition(0.0, 1.0, 10),
    "_korrin_shaper.control.runtime.WeightingService": lambda: runtime.WeightingService(0.004),
    "_korrin_shaper.control.shaper.DiscreteModalCascade": lambda: shaper.build_discrete_modal_cascade(
        [[10.0, 0.1]], 0.01),
    "_korrin_shaper.control.shaper.ExplicitModalSwitchOptimizationResult": lambda: _modal_switch(False),
    "_korrin_shaper.control.shaper.ExplicitModalSwitchQpReport": lambda: _modal_switch(False).report,
    "_korrin_shaper.control.shaper.ResampledExplicitModalSwitchOptimizationResult": lambda: _modal_switch(True),
    "_korrin_shaper.control.shaper.ResidualAlignmentOrchestrator": lambda: _alignment()[0],
    "_korrin_shaper.control.shaper.ResidualAlignmentPlan": lambda: _alignment()[2],
    "_korrin_shaper.control.shaper.ResidualAlignmentTarget": lambda: _alignment()[1],
    "_korrin_shaper.control.shaper.ResidualSwitchCandidateDiagnostics":
        lambda: glide_plan()[2].diagnostics.candidates[0],
    "_korrin_shaper.control.shaper.ResidualSwitchLimits": shaper.ResidualSwitchLimits,
    "_korrin_shaper.control.shaper.ResidualSwitchModalConfig": shaper.ResidualSwitchModalConfig,
    "_korrin_shaper.control.shaper.ResidualSwitchPlanResult": lambda: glide_plan()[2],
    "_korrin_shaper.control.shaper.ResidualSwitchPlanner": lambda: glide_plan()[1],
    "_korrin_shaper.control.shaper.ResidualSwitchRequest": lambda: glide_plan()[0],
    "_korrin_shaper.control.shaper.ResidualSwitchSearchDiagnostics": lambda: glide_plan()[2].diagnostics,
    "_korrin_shaper.control.shaper.ResidualSwitchSolution": lambda: glide_plan()[2].solution,
    "_korrin_shaper.control.shaper.ShapedTrajectory": lambda: shaper.ShapedTrajectory(
        np.zeros((4, 1)), np.zeros((4, 1)), np.zeros((4, 1)), _T4),
    "_korrin_shaper.control.window.AppendableReferenceBuffer": window.AppendableReferenceBuffer,
    "_korrin_shaper.control.window.AsyncWindowBuffer": lambda: window.AsyncWindowBuffer([payload()]),
    "_korrin_shaper.control.window.ShapedTrajectoryWindow": lambda: window.ShapedTrajectoryWindow(
        indexed_rows(0, 4), np.zeros((4, 2)), np.zeros((4, 2)), _T4, 0, 4, False, 0.0),
    "_korrin_shaper.control.window.ShaperWindowQualificationResult":
        lambda: ur5_shaper().qualify_windowed_buffer(
            np.zeros((50, 6)), window_s=0.1, window_compute_fraction_limit=1e9),
    "_korrin_shaper.control.window.TaskSpaceShapedTrajectory": task_trajectory,
    "_korrin_shaper.control.window.TaskSpaceShapedWindow": lambda: window.TaskSpaceShapedWindow(
        task_trajectory(), 0, 3, False, 0.0),
    "_korrin_shaper.control.window.TaskSpaceWindowHandle": lambda: _window_probe().task_space_handle(2, 3),
    "_korrin_shaper.control.window.TrajectoryWindow": lambda: window.TrajectoryWindow(
        indexed_rows(0, 4), indexed_rows(0, 4), np.zeros((4, 2)), np.zeros((4, 2)), _T4, 0, 4),
    "_korrin_shaper.control.window.TrajectoryWindowHandle": lambda: _window_probe().trajectory_handle(2, 3),
    "_korrin_shaper.control.window.WindowPayload": payload,
    "_korrin_shaper.control.window.WindowQualificationResult":
        lambda: window.AsyncWindowBuffer([payload()]).qualify(1.0),
    "_korrin_shaper.control.window.WindowSlice": lambda: window.WindowSlice(
        indexed_rows(0, 4), time=_T4, start_index=0, stop_index=4),
    "_korrin_shaper.model.JointControllerAxis": lambda: _joint_controller_model().axes[0],
    "_korrin_shaper.model.JointControllerModel": _joint_controller_model,
    "_korrin_shaper.model.JointControllerPole": lambda: _joint_controller_model().axes[0].poles[0],
    "_korrin_shaper.model.ModelBundle": _bundle,
    "_korrin_shaper.model.ModelWorkspace": lambda: model.ModelWorkspace(_bundle()),
    "_korrin_shaper.model.ShaperDenseLayer": _dense_layer,
    "_korrin_shaper.model.ShaperLinearHead": lambda: model.ShaperLinearHead(
        np.ones((4, 2), np.float32), np.zeros(4, np.float32)),
    "_korrin_shaper.model.ShaperNet": _shaper_net,
    "_korrin_shaper.model.ShaperRuntimeFeatureSchema": model.ShaperRuntimeFeatureSchema.legacy,
    "_korrin_shaper.util.timing.JointStateBox": lambda: timing.JointStateBox([-1.0], [1.0]),
    "_korrin_shaper.util.timing.JointStateLimits": timing.JointStateLimits,
    "_korrin_shaper.util.timing.JointTrajectory": lambda: timing.JointTrajectory(np.zeros((3, 1)), dt=0.01),
    "_korrin_shaper.util.trajopt.TrajOptReport": lambda: trajopt.plan_trajectory_qp(_rest_to_rest())[1],
    "_korrin_shaper.util.trajopt.TrajectoryQpPositionCost": trajopt.TrajectoryQpPositionCost,
    "_korrin_shaper.util.trajopt.TrajectoryQpRequest": trajopt.TrajectoryQpRequest,
    "_korrin_shaper.util.trajopt.TrajectoryQpWorkspace": trajopt.TrajectoryQpWorkspace,
    "_korrin_joint_tracker.JointSample": lambda: jt.JointSample([0.1]),
    "_korrin_joint_tracker.JointTracker": _tracker,
    "_korrin_joint_tracker.JointTrackerConfig": lambda: jt.JointTrackerConfig(1, [0], 0.004),
    "_korrin_joint_tracker.JointTrackerOptimizerOptions": jt.JointTrackerOptimizerOptions,
    "_korrin_joint_tracker.JointTrackerSampleAdapter": lambda: jt.JointTrackerSampleAdapter(_tracker(), 1),
    "_korrin_joint_tracker.JointTrackerSampleAdapterStatus":
        lambda: jt.JointTrackerSampleAdapter(_tracker(), 1).status(),
    "_korrin_joint_tracker.JointTrackerStream": lambda: _tracker().create_stream(),
    "_korrin_joint_tracker.JointTrackerWindow": _stream_window,
    "_korrin_joint_tracker.JointTrajectory": lambda: jt.JointTrajectory([[0.0]], sample_time_s=0.004),
}


def _rest_to_rest():
    request = trajopt.TrajectoryQpRequest()
    request.N, request.dt, request.q0, request.q1 = 10, 0.01, [0.0, 0.0], [1.0, 1.0]
    return request


def is_enumeration(cls):
    return "__members__" in vars(cls)


def instance_of(cls):
    """An instance of cls; its model directories go below tempfile.tempdir."""
    if is_enumeration(cls):
        return next(iter(cls.__members__.values()))
    instance = FACTORIES[full_name(cls)]()
    assert type(instance) is cls, (full_name(cls), type(instance))
    return instance
