"""Paths whose names are not UTF-8, in every binding of both modules that
takes a path. On Linux a name is bytes, and Python gives one that is not
UTF-8 as a str whose stray bytes are lone surrogates (os.fsdecode,
os.listdir, pathlib, sys.argv): such a str, its bytes and (where a binding
takes one) its pathlib.Path open the same file, as they do with open(); a
path a binding gives back reads back as that str, and opens the file again
when given back. A str that no bytes give fails as os.fsencode does."""

import os
import pathlib
import shutil

import pytest

import _korrin_joint_tracker as jt
import _korrin_shaper
from backend_fixtures import MODEL_DIRECTORY, Q_START, configuration_arguments
from dynamics_fixtures import UR5_URDF
from joint_tracker_fixtures import second_order_record, write_model_directory
from model_fixtures import write_joint_controller_directory

model = _korrin_shaper.model

# Latin-1 "é", which UTF-8 cannot decode: a name of a file system written by
# a program of another locale.
NOT_UTF8 = b"caf\xe9"


def copy_shaper_model(directory):
    shutil.copytree(MODEL_DIRECTORY, directory)
    return directory


def copy_ur5(directory):
    directory.mkdir()
    shutil.copy(UR5_URDF, directory / "ur5.urdf")
    return directory / "ur5.urdf"


def write_tracker_models(directory):
    return write_model_directory(directory, [second_order_record(0, 30.0, 0.5), second_order_record(1, 45.0, 0.7)])


def shaper(**paths):
    return _korrin_shaper.NativeShaper(_korrin_shaper.BackendConfiguration(**configuration_arguments(**paths)))


def tracker_loaded(directory):
    tracker = jt.JointTracker(jt.JointTrackerConfig(2, [0, 1], 0.01))
    tracker.load_models(directory)
    return tracker


# Each binding that takes a path: what the path names (made by the function,
# from a directory to put it in) and what the binding gives for it.
LOADERS = {
    "ModelBundle.load": (copy_shaper_model, lambda path: model.ModelBundle.load(path).feature_schema.feature_names),
    "ModelLoader.load": (copy_shaper_model, lambda path: model.ModelLoader.load(path).axis_count),
    "ModelLoader.inspect": (write_joint_controller_directory, lambda path: model.ModelLoader.inspect(path)),
    "JointControllerModel.load": (write_joint_controller_directory,
                                  lambda path: [axis.axis for axis in model.JointControllerModel.load(path).axes]),
    "load_shaper_runtime_feature_schema": (copy_shaper_model,
                                           lambda path: model.load_shaper_runtime_feature_schema(path).feature_names),
    "Dynamics": (copy_ur5, lambda path: _korrin_shaper.Dynamics(path).joint_names),
    "BackendConfiguration.model_directory": (
        copy_shaper_model, lambda path: list(shaper(model_directory=path).infer_fitted_modes(
            type("State", (), dict(joint_angles=Q_START, tcp_position=None))))),
    "BackendConfiguration.urdf_filepath": (
        copy_ur5, lambda path: list(shaper(urdf_filepath=path).compute_forward_kinematics(Q_START))),
    "JointTracker.load_models": (write_tracker_models, lambda path: tracker_loaded(path).loaded_model_count),
}
# The forms of a path: the model loaders, the configuration and the tracker
# take a str, bytes or bytearray; Dynamics takes what os.fspath takes.
FORMS = {
    "str": os.fsdecode,
    "bytes": os.fsencode,
    "bytearray": lambda path: bytearray(os.fsencode(path)),
    "pathlib.Path": pathlib.Path,
}
OS_FSPATH_FORMS = {"Dynamics": ("str", "bytes", "pathlib.Path")}


@pytest.fixture
def beside(tmp_path):
    """(a directory whose name is not UTF-8, one whose name is), each given
    as pathlib gives it."""
    odd = tmp_path / os.fsdecode(NOT_UTF8)
    plain = tmp_path / "plain"
    odd.mkdir()
    plain.mkdir()
    return odd, plain


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("binding", LOADERS)
def test_a_name_that_is_not_utf8_loads_what_the_same_file_loads_under_a_plain_name(beside, binding, form):
    make, load = LOADERS[binding]
    odd, plain = beside
    given = FORMS[form](make(odd / "artifact"))
    if form not in OS_FSPATH_FORMS.get(binding, ("str", "bytes", "bytearray")):
        with pytest.raises(TypeError):
            load(given)
        return
    assert load(given) == load(str(make(plain / "artifact")))


def test_a_urdf_path_reads_back_as_the_str_that_names_it_and_loads_again(beside):
    odd, _ = beside
    path = copy_ur5(odd / "robot")
    for given in (os.fsdecode(path), os.fsencode(path), path):
        read_back = _korrin_shaper.Dynamics(given).urdf_file
        assert read_back == path and str(read_back) == os.fsdecode(path)
        assert _korrin_shaper.Dynamics(read_back).urdf_file == path
        assert _korrin_shaper.Dynamics(str(read_back)).urdf_file == path


@pytest.mark.parametrize("form", ["str", "bytes", "bytearray"])
def test_configuration_paths_read_back_as_the_strs_that_name_them_and_load_again(beside, form):
    odd, _ = beside
    paths = dict(model_directory=copy_shaper_model(odd / "model"), urdf_filepath=copy_ur5(odd / "robot"))
    configuration = _korrin_shaper.BackendConfiguration(
        **configuration_arguments(**{name: FORMS[form](path) for name, path in paths.items()}))
    native = _korrin_shaper.NativeShaper(configuration)
    read_back = {name: getattr(native.configuration, name) for name in paths}
    assert read_back == {name: os.fsdecode(path) for name, path in paths.items()}
    again = shaper(**read_back)
    assert list(again.compute_forward_kinematics(Q_START)) == list(native.compute_forward_kinematics(Q_START))


@pytest.mark.parametrize("form", ["str", "bytes", "bytearray"])
def test_a_tracker_model_directory_reads_back_as_the_str_that_names_it_and_loads_again(beside, form):
    odd, _ = beside
    directory = write_tracker_models(odd / "models")
    tracker = tracker_loaded(FORMS[form](directory))
    assert tracker.config.model_directory == os.fsdecode(directory)
    assert tracker_loaded(tracker.config.model_directory).loaded_model_count == 2
    config = jt.JointTrackerConfig(2, [0, 1], 0.01, model_directory=FORMS[form](directory))
    assert config.model_directory == os.fsdecode(directory)
    config.model_directory = FORMS[form](directory / "other")
    assert config.model_directory == os.fsdecode(directory / "other")


# A lone surrogate that escapes no byte: no name on the file system gives it.
NO_NAME = "/tmp/\ud800"


@pytest.mark.parametrize("call", [
    lambda: model.ModelBundle.load(NO_NAME),
    lambda: model.ModelLoader.inspect(NO_NAME),
    lambda: model.load_shaper_runtime_feature_schema(NO_NAME),
    lambda: _korrin_shaper.Dynamics(NO_NAME),
    lambda: _korrin_shaper.Dynamics(pathlib.Path(NO_NAME)),
    lambda: _korrin_shaper.BackendConfiguration(**configuration_arguments(model_directory=NO_NAME)),
    lambda: _korrin_shaper.BackendConfiguration(**configuration_arguments(urdf_filepath=NO_NAME)),
    lambda: jt.JointTracker(jt.JointTrackerConfig(2, [0, 1], 0.01)).load_models(NO_NAME),
    lambda: jt.JointTrackerConfig(2, [0, 1], 0.01, model_directory=NO_NAME),
], ids=["ModelBundle.load", "ModelLoader.inspect", "load_shaper_runtime_feature_schema", "Dynamics",
        "Dynamics-Path", "BackendConfiguration.model_directory", "BackendConfiguration.urdf_filepath",
        "JointTracker.load_models", "JointTrackerConfig"])
def test_a_str_that_no_name_gives_fails_as_os_fsencode_does(call):
    with pytest.raises(UnicodeEncodeError) as expected:
        os.fsencode(NO_NAME)
    with pytest.raises(UnicodeEncodeError) as raised:
        call()
    assert str(raised.value) == str(expected.value)

