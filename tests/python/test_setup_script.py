"""scripts/setup.sh: a failed PyPI install stops the set-up with pip's own
message, and a good one goes on. Run against a copy of the script whose
virtual environment holds a stand-in pip, so nothing is downloaded."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _executable(path, text):
    path.write_text(text)
    path.chmod(0o755)


@pytest.fixture
def checkout(tmp_path):
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "setup.sh", tmp_path / "scripts" / "setup.sh")
    (tmp_path / "requirements.txt").write_text("numpy\n")
    bin_dir = tmp_path / ".venv" / "bin"
    bin_dir.mkdir(parents=True)
    # The real interpreter behind a wrapper, so the import check after the
    # install finds the packages of the test's own environment.
    _executable(bin_dir / "python", f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    return tmp_path


def run_setup(checkout, pip_body):
    _executable(checkout / ".venv" / "bin" / "pip", "#!/bin/sh\n" + pip_body)
    environment = dict(os.environ, VANTREL_SETUP_NO_BUILD="1")
    return subprocess.run(["bash", str(checkout / "scripts" / "setup.sh")], env=environment,
                          capture_output=True, text=True, check=False)


def test_a_failed_install_stops_with_pips_message(checkout):
    completed = run_setup(
        checkout,
        "echo 'ERROR: No matching distribution found for numpy' >&2\nexit 3\n")
    assert completed.returncode == 3
    assert "ERROR: No matching distribution found for numpy" in completed.stderr
    # Nothing after the install ran: the requirements are not marked as installed.
    assert not (checkout / ".venv" / ".requirements.sha256").exists()


def test_a_good_install_goes_on_and_shows_only_useful_warnings(checkout):
    completed = run_setup(
        checkout,
        "echo 'WARNING: Location x is ignored' >&2\necho 'WARNING: something else' >&2\n")
    assert completed.returncode == 0, completed.stderr
    output = completed.stdout + completed.stderr
    assert "WARNING: something else" in output
    assert "WARNING: Location" not in output
    assert (checkout / ".venv" / ".requirements.sha256").exists()
