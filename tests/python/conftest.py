import os
import pathlib
import sys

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


def pytest_configure(config):
    # A call whose aligned tail returns the raw command warns; a test that
    # expects that asserts the warning (pytest.warns), so that an unexpected
    # one, a new silent fallback, fails the test instead of joining the
    # warnings summary.
    config.addinivalue_line("filterwarnings", "error::_korrin_shaper.AlignedTailFallbackWarning")
