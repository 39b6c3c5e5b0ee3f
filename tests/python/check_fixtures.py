"""Pieces every binding test may use: an exception with exactly a given
message, float arrays that numpy leaves unaligned, the bound classes of a
module, and a fresh interpreter to run a script in."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest


def raises_exactly(exception, message):
    return pytest.raises(exception, match="^" + re.escape(message) + "$")


def misaligned(values, dtype=np.float64):
    """The values as a view one byte into a buffer: numpy leaves it unaligned,
    so reading it in place would be a misaligned read."""
    values = np.asarray(values, dtype)
    buffer = bytearray(values.nbytes + 1)
    view = np.frombuffer(buffer, dtype, count=values.size, offset=1).reshape(values.shape)
    view[...] = values
    assert not view.flags.aligned
    return view


def bound_classes(root):
    """Every pybind11 class reachable from the module tree of `root`, once
    each, ordered by qualified name."""
    seen, found, modules = set(), [], [root]
    while modules:
        module = modules.pop()
        for value in vars(module).values():
            if id(value) in seen:
                continue
            seen.add(id(value))
            if isinstance(value, type(root)):
                if value.__name__.startswith(root.__name__ + "."):
                    modules.append(value)
            elif isinstance(value, type) and type(value).__name__ == "pybind11_type":
                found.append(value)
    return sorted(found, key=lambda cls: f"{cls.__module__}.{cls.__qualname__}")


def run_child(script, timeout_s=300):
    """Runs script in a fresh interpreter on the same build (and the same
    sanitizer preload, if any) and returns the finished process: a crash or
    an abort there fails the calling test instead of ending the run."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(path for path in sys.path if path))
    return subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True, text=True,
                          timeout=timeout_s)
