"""The build whose programs the benchmarks run: VANTREL_BUILD_DIR names one,
as it does for the tests, else this checkout's build/. The Python modules
come from the interpreter's path (the set-up script's .pth names build/)."""

from __future__ import annotations

import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("VANTREL_BUILD_DIR") or ROOT / "build")
