import pathlib
import sys

# The set-up script installs a .pth file for the build; this keeps the tests
# runnable from a plain checkout with an existing build as well.
_BUILD_PYTHON = pathlib.Path(__file__).resolve().parents[2] / "build" / "python"
if _BUILD_PYTHON.is_dir() and str(_BUILD_PYTHON) not in sys.path:
    sys.path.insert(0, str(_BUILD_PYTHON))
