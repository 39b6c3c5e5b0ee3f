"""Pieces every binding test may use: an exception with exactly a given
message, float arrays that numpy leaves unaligned, the bound classes of a
module, a fresh interpreter to run a script in, and whether a call lets go of
the interpreter lock."""

import gc
import itertools
import os
import queue
import re
import subprocess
import sys
import threading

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


def lets_go_of_the_interpreter_lock(call, calls_per_round=100, verdicts=20):
    """Whether call(), a callable of C code only (a bound method, a
    functools.partial of one), lets go of the interpreter lock, on a machine
    of any speed and load. Rounds of calls run back to back from C
    (list.extend over starmap), where no bytecode runs and the garbage
    collector is off: the interpreter can hand the lock over only inside a
    call that lets go of it, or between two rounds. Each round first wakes a
    witness thread, which then asks for the lock within microseconds (a short
    switch interval); the interpreter makes the next thread that lets go of
    the lock wait until the witness has taken it, so the witness sees where
    the calls stood: inside a round, or between two. The step between two
    rounds is short beside a round, so a call that lets go is seen inside
    long before `verdicts` witnesses have all found the rounds between; one
    that never does is only ever found between them. The verdict counts what
    the witness saw, not how long anything took."""
    ended = object()
    starts = queue.SimpleQueue()
    made, inside, between, finished = [], [], [], []

    def witness():
        while True:
            starts.get()                           # a round has begun
            if finished:
                return
            if made and made[-1] is not ended:
                inside.append(True)
                return
            between.append(True)
            while not starts.empty():              # wait for a round that begins after this look
                starts.get_nowait()

    collecting = gc.isenabled()
    previous = sys.getswitchinterval()
    thread = threading.Thread(target=witness)
    gc.disable()
    sys.setswitchinterval(1e-5)
    try:
        thread.start()
        while not inside and len(between) < verdicts:
            made.clear()
            made.extend(itertools.chain(itertools.starmap(starts.put, [(None,)]),
                                        itertools.starmap(call, itertools.repeat((), calls_per_round)), [ended]))
    finally:
        finished.append(True)
        starts.put(None)
        sys.setswitchinterval(previous)
        thread.join()
        if collecting:
            gc.enable()
    return bool(inside)
