"""Pickling, copying and reducing every class of both modules, at every
protocol, in a child interpreter: a call that crashes the process fails its
test instead of ending the run. Enumerations pickle; every other class
refuses with a TypeError that says what to send between processes instead."""

import copy
import copyreg
import os
import pathlib
import pickle
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import _korrin_joint_tracker as jt
import _korrin_shaper

from backend_fixtures import MODEL_DIRECTORY, ur5_shaper
from check_fixtures import bound_classes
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

_PROBES = pathlib.Path(os.environ.get("VANTREL_BUILD_DIR") or pathlib.Path(__file__).resolve().parents[2] / "build")
_PROBES = _PROBES / "python_probes"

# Classes whose instances only native code makes, and that no call reachable
# from Python hands out.
NO_PYTHON_INSTANCES = {"_korrin_shaper.model.ModelLoader", "_korrin_shaper.control.window.AppendableWindowBuffer"}


def full_name(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


def _window_probe():
    sys.path.insert(0, str(_PROBES))
    try:
        import _window_probe
    finally:
        sys.path.remove(str(_PROBES))
    return _window_probe


def _glide_plan():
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
        lambda: _glide_plan()[2].diagnostics.candidates[0],
    "_korrin_shaper.control.shaper.ResidualSwitchLimits": shaper.ResidualSwitchLimits,
    "_korrin_shaper.control.shaper.ResidualSwitchModalConfig": shaper.ResidualSwitchModalConfig,
    "_korrin_shaper.control.shaper.ResidualSwitchPlanResult": lambda: _glide_plan()[2],
    "_korrin_shaper.control.shaper.ResidualSwitchPlanner": lambda: _glide_plan()[1],
    "_korrin_shaper.control.shaper.ResidualSwitchRequest": lambda: _glide_plan()[0],
    "_korrin_shaper.control.shaper.ResidualSwitchSearchDiagnostics": lambda: _glide_plan()[2].diagnostics,
    "_korrin_shaper.control.shaper.ResidualSwitchSolution": lambda: _glide_plan()[2].solution,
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


def _instance(cls):
    if "__setstate__" in vars(cls):  # an enumeration
        return next(iter(cls.__members__.values()))
    instance = FACTORIES[full_name(cls)]()
    assert type(instance) is cls, (full_name(cls), type(instance))
    return instance


def refusal(cls_name, module_name):
    return (f"cannot pickle '{cls_name}' object: {module_name} objects do not pickle or copy; "
            "send arrays and numbers between processes and build the objects from them there")


class _RecordingBuffer(window.AsyncWindowBuffer):
    """A Python subclass of the one class with a constructor that Python code
    may derive from."""


def _reductions(instance):
    """Every way an object is reduced or copied, each taking the instance."""
    ways = [(f"pickle protocol {protocol}", lambda obj, protocol=protocol: pickle.dumps(obj, protocol))
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    ways += [(f"__reduce_ex__({protocol})", lambda obj, protocol=protocol: obj.__reduce_ex__(protocol))
             for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    return ways + [("copy", copy.copy), ("deepcopy", copy.deepcopy), ("__reduce__", lambda obj: obj.__reduce__())]


def _check_refused(instance, class_name, module_name):
    # Protocols 0 and 1 reduce through copyreg, which must stop at the class
    # instead of asking pybind11's common base for an instance; reached
    # directly it gives its own TypeError.
    for protocol in (0, 1):
        with pytest.raises(TypeError):
            copyreg._reduce_ex(instance, protocol)
    with pytest.raises(TypeError):
        object.__reduce__(instance)
    for way, reduce in _reductions(instance):
        try:
            reduce(instance)
        except TypeError as error:
            assert str(error) == refusal(class_name, module_name), (way, str(error))
        else:
            raise AssertionError(f"{class_name} reduced by {way}")


def _check_enumeration(member):
    for way, reduce in _reductions(member):
        if way.startswith("pickle"):
            assert pickle.loads(reduce(member)) == member, way
        elif way in ("copy", "deepcopy"):
            assert reduce(member) == member, way
        else:
            function, arguments, state = reduce(member)[:3]
            rebuilt = function(*arguments)
            rebuilt.__setstate__(state)
            assert rebuilt == member, way
    for protocol in (0, 1):
        with pytest.raises(TypeError):
            copyreg._reduce_ex(member, protocol)


def check_every_class(module_name, work_directory):
    """Run in the child: reduces, pickles and copies one instance of each
    class in every way, printing each class before its attempts so that a
    crash names it. The model directories the factories write go below
    work_directory."""
    tempfile.tempdir = work_directory
    root = sys.modules.get(module_name) or __import__(module_name)
    for cls in bound_classes(root):
        if full_name(cls) in NO_PYTHON_INSTANCES:
            continue
        print(full_name(cls), flush=True)
        if "__setstate__" in vars(cls):
            _check_enumeration(_instance(cls))
        else:
            _check_refused(_instance(cls), full_name(cls), module_name)
    if root is _korrin_shaper:
        print("a Python subclass", flush=True)
        # Named by its class's own __name__, as Python names classes
        # defined in Python.
        _check_refused(_RecordingBuffer([payload()]), "_RecordingBuffer", module_name)


@pytest.mark.parametrize("root", [_korrin_shaper, jt], ids=lambda module: module.__name__)
def test_every_class_has_an_instance_factory(root):
    names = {full_name(cls) for cls in bound_classes(root) if "__setstate__" not in vars(cls)}
    assert names - NO_PYTHON_INSTANCES - FACTORIES.keys() == set()


@pytest.mark.parametrize("root", [_korrin_shaper, jt], ids=lambda module: module.__name__)
def test_every_way_of_reducing_pickles_enumerations_and_refuses_the_rest(root, tmp_path):
    if root is _korrin_shaper and not any(_PROBES.glob("_window_probe*")):
        pytest.skip(f"window probe module not built in {_PROBES}")
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(path for path in sys.path if path))
    child = subprocess.run(
        [sys.executable, "-c",
         f"import test_pickling; test_pickling.check_every_class({root.__name__!r}, {str(tmp_path)!r})"],
        env=environment, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stdout[-2000:] + child.stderr[-4000:]
