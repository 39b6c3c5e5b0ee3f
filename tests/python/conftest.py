import os
import pathlib
import shutil
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, Phase, settings

# The set-up script installs a .pth file for the build; this keeps the tests
# runnable from a plain checkout with an existing build as well.
# VANTREL_BUILD_DIR names another build to test instead (scripts/test.sh
# points it at the sanitizer build); it goes ahead of the .pth entry.
_BUILD_DIR = os.environ.get("VANTREL_BUILD_DIR")
_BUILD_PYTHON = pathlib.Path(_BUILD_DIR or pathlib.Path(__file__).resolve().parents[2] / "build") / "python"
if _BUILD_DIR:
    sys.path.insert(0, str(_BUILD_PYTHON))
elif _BUILD_PYTHON.is_dir() and str(_BUILD_PYTHON) not in sys.path:
    sys.path.insert(0, str(_BUILD_PYTHON))


# Every test removes what it writes. The files that a test, a fixture, a
# guide example or a child process writes through tempfile (or under TMPDIR),
# and the tmp_path folders, go into one folder of the session, removed when
# the session ends: a guide example keeps what it writes, as a reader's copy
# would, and pytest would keep the last three sessions' tmp_path folders.
_session_folder = None
_given_tmpdir = None


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    global _session_folder, _given_tmpdir
    _session_folder = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-tests-"))
    if config.option.basetemp is None:
        config.option.basetemp = str(_session_folder / "pytest")
    scratch = _session_folder / "tmp"
    scratch.mkdir()
    _given_tmpdir = os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = tempfile.tempdir = str(scratch)
    # A call whose aligned tail returns the raw command warns; a test that
    # expects that asserts the warning (pytest.warns), so that an unexpected
    # one, a new silent fallback, fails the test instead of joining the
    # warnings summary.
    config.addinivalue_line("filterwarnings", "error::_korrin_shaper.AlignedTailFallbackWarning")


def pytest_unconfigure(config):
    tempfile.tempdir = None
    if _given_tmpdir is None:
        os.environ.pop("TMPDIR", None)
    else:
        os.environ["TMPDIR"] = _given_tmpdir
    if _session_folder is not None:
        shutil.rmtree(_session_folder, ignore_errors=True)


# The property tests' examples. "ci", the default: a fixed set (derandomised,
# the same at every run) of 300 per test, 60 in the sanitizer run (the
# interpreter preloads the address sanitizer), which looks for memory faults
# rather than for commands that break a promise. "long", chosen with
# VANTREL_HYPOTHESIS_PROFILE=long or --hypothesis-profile=long: 20,000 per
# test, drawn anew at every run (--hypothesis-seed repeats one). A failure
# prints the blob that replays it (@reproduce_failure); the explain phase,
# which would rerun a failing example thousands of times to tell which of its
# parts may vary, is left out.
_SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
_PROPERTY_SETTINGS = dict(deadline=None, print_blob=True, database=None,
                          phases=[phase for phase in Phase if phase != Phase.explain],
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("ci", max_examples=60 if _SANITIZED else 300, derandomize=True,
                          **_PROPERTY_SETTINGS)
settings.register_profile("long", max_examples=20_000, **_PROPERTY_SETTINGS)
settings.load_profile(os.environ.get("VANTREL_HYPOTHESIS_PROFILE", "ci"))
