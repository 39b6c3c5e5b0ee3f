"""Every reader of model and robot files, over what can stand where a file
belongs: a named pipe (which would block a reader for ever), a device that
never ends, a terminal (which a session leader that opens it takes as its
controlling terminal), a socket (which cannot be opened at all), a
directory, symbolic links to them, a link loop, an empty file and a dangling
link. Each reader runs in a child interpreter that leads a session of its
own without a terminal, so a reader that blocks fails the test after the
timeout instead of hanging the run, and a reader that opens a terminal shows
it by taking that terminal."""

import fcntl
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import termios

import pytest

import _korrin_joint_tracker as jt
import _korrin_shaper
from backend_fixtures import MODEL_DIRECTORY, configuration_arguments
from dynamics_fixtures import UR5_URDF
from joint_tracker_fixtures import second_order_record, write_model_directory

model = _korrin_shaper.model


def _tracker_load(directory):
    jt.JointTracker(jt.JointTrackerConfig(1, [], 0.004)).load_models(str(directory))


def _native_shaper(directory):
    _korrin_shaper.NativeShaper(
        _korrin_shaper.BackendConfiguration(**configuration_arguments(model_directory=str(directory))))


def _shaper_directory(directory):
    shutil.copytree(MODEL_DIRECTORY, directory)


def _joint_controller_directory(directory):
    write_model_directory(directory, [second_order_record(0, 40.0, 0.3)])


def _urdf_directory(directory):
    directory.mkdir()
    shutil.copy(UR5_URDF, directory / "robot.urdf")


def _not_regular_model_file(path):
    return "RuntimeError", path + " is not a regular file"


def _not_regular_tracker_file(path):
    return "RuntimeError", path + " is not a regular file."


def _not_regular_urdf(path):
    return "FileNotFoundError", "URDF file not found at " + path + ": the path is not a regular file"


# reader name: (directory maker, file replaced, call, the error for a file
# that is not regular, given its path)
READERS = {
    "ModelBundle.load manifest": (_shaper_directory, "model_bundle.json",
                                  lambda d: model.ModelBundle.load(str(d)), _not_regular_model_file),
    "ModelBundle.load weights": (_shaper_directory, "shaper_models.native.json",
                                 lambda d: model.ModelBundle.load(str(d)), _not_regular_model_file),
    "JointControllerModel.load": (_joint_controller_directory, "joint_controller_models.json",
                                  lambda d: model.JointControllerModel.load(str(d)), _not_regular_model_file),
    "ModelLoader.inspect": (_joint_controller_directory, "model_bundle.json",
                            lambda d: model.ModelLoader.inspect(str(d)), _not_regular_model_file),
    "ModelLoader.load": (_joint_controller_directory, "joint_controller_models.json",
                         lambda d: model.ModelLoader.load(str(d)), _not_regular_model_file),
    "load_shaper_runtime_feature_schema": (_shaper_directory, "model_bundle.json",
                                           lambda d: model.load_shaper_runtime_feature_schema(str(d)),
                                           _not_regular_model_file),
    "NativeShaper": (_shaper_directory, "shaper_models.native.json", _native_shaper, _not_regular_model_file),
    "JointTracker.load_models manifest": (_joint_controller_directory, "model_bundle.json", _tracker_load,
                                          _not_regular_tracker_file),
    "JointTracker.load_models artifact": (_joint_controller_directory, "joint_controller_models.json",
                                          _tracker_load, _not_regular_tracker_file),
    "Dynamics": (_urdf_directory, "robot.urdf", lambda d: _korrin_shaper.Dynamics(str(d / "robot.urdf")),
                 _not_regular_urdf),
}

NOT_REGULAR = ["fifo", "link to fifo", "directory", "link to /dev/zero", "socket", "link to a terminal"]

# What a case leaves open until it has been read: the bound socket, the
# terminal's two ends.
_KEPT = []


def _replace(path, kind):
    path.unlink()
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "link to fifo":
        os.mkfifo(path.with_name("pipe"))
        path.symlink_to(path.with_name("pipe"))
    elif kind == "directory":
        path.mkdir()
    elif kind == "link to /dev/zero":
        path.symlink_to("/dev/zero")
    elif kind == "socket":
        bound = socket.socket(socket.AF_UNIX)
        bound.bind(str(path))
        _KEPT.append(bound)
    elif kind == "link to a terminal":
        controller, terminal = os.openpty()
        _KEPT.extend([controller, terminal])
        path.symlink_to(os.ttyname(terminal))
    elif kind == "link loop":
        path.symlink_to(path)
    elif kind == "empty":
        path.write_bytes(b"")
    elif kind == "dangling link":
        path.symlink_to(path.with_name("nowhere"))


def _took_the_terminal():
    """Whether the last terminal made is now this process's controlling
    terminal; if so it is given up again, for the next case."""
    terminal = _KEPT[-1]
    try:
        os.tcgetpgrp(terminal)  # answers for the controlling terminal only
    except OSError:
        return False
    fcntl.ioctl(terminal, termios.TIOCNOTTY)
    return True


def run_every_reader(work_directory, cases_json):
    """Run in the child: each case reads its directory and prints one JSON
    line with the outcome, flushed before the next case starts."""
    # Giving a terminal up hangs up this session's foreground group, this
    # process.
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    for index, (reader, kind) in enumerate(json.loads(cases_json)):
        make, filename, call, _ = READERS[reader]
        directory = pathlib.Path(work_directory) / str(index)
        make(directory)
        _replace(directory / filename, kind)
        try:
            call(directory)
            outcome = {"type": None, "message": None}
        except Exception as error:  # the outcome is what the parent checks
            outcome = {"type": type(error).__name__, "message": str(error)}
        if kind == "link to a terminal":
            outcome["took_terminal"] = _took_the_terminal()
        for kept in _KEPT:
            if isinstance(kept, socket.socket):
                kept.close()
            else:
                os.close(kept)
        _KEPT.clear()
        print(json.dumps({"case": [reader, kind], "path": str(directory / filename), **outcome}), flush=True)


CASES = [(reader, kind) for reader in READERS for kind in NOT_REGULAR] + [
    (reader, kind) for reader in ("ModelBundle.load manifest", "JointTracker.load_models artifact")
    for kind in ("link loop", "empty", "dangling link")]


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(path for path in sys.path if path))
    script = (f"import test_model_file_kinds as t; "
              f"t.run_every_reader({str(tmp_path_factory.mktemp('kinds'))!r}, {json.dumps(CASES)!r})")
    try:
        child = subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True, text=True,
                               timeout=120, start_new_session=True)
        output, failure = child.stdout, (None if child.returncode == 0 else child.stderr)
    except subprocess.TimeoutExpired as expired:
        output, failure = expired.stdout or "", "blocked"
        output = output.decode() if isinstance(output, bytes) else output
    found = {tuple(line["case"]): line for line in map(json.loads, output.splitlines())}
    return found, failure


@pytest.mark.parametrize("reader, kind", CASES, ids=[f"{reader}-{kind}" for reader, kind in CASES])
def test_reader_refuses_what_is_not_a_regular_file(outcomes, reader, kind):
    found, failure = outcomes
    assert (reader, kind) in found, f"the child stopped before this case: {failure}"
    outcome = found[(reader, kind)]
    path = outcome["path"]
    tracker = reader.startswith("JointTracker")
    if kind in NOT_REGULAR:
        assert (outcome["type"], outcome["message"]) == READERS[reader][3](path)
        assert not outcome.get("took_terminal", False)
    elif kind == "link loop":
        assert outcome["type"] == "RuntimeError"
        assert "Too many levels of symbolic links" in outcome["message"] and path in outcome["message"]
    elif kind == "empty":
        assert outcome["type"] == "RuntimeError"
        assert outcome["message"].startswith(path + " is not valid JSON: ")
    else:
        assert outcome["type"] == ("RuntimeError" if tracker else "FileNotFoundError")
        assert outcome["message"] == path + (" does not exist." if tracker else " does not exist")
