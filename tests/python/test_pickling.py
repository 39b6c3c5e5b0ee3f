"""Pickling, copying and reducing every class of both modules, at every
protocol, in a child interpreter: a call that crashes the process fails its
test instead of ending the run. Enumerations pickle; every other class
refuses with a TypeError that says what to send between processes instead."""

import copy
import copyreg
import pickle
import sys
import tempfile

import pytest

import _korrin_joint_tracker as jt
import _korrin_shaper

from check_fixtures import bound_classes, run_child
from instance_fixtures import FACTORIES, NO_PYTHON_INSTANCES, PROBES, full_name, instance_of, is_enumeration
from window_fixtures import payload

window = _korrin_shaper.control.window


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
            function, arguments = reduce(member)
            assert function(*arguments) == member and arguments == (int(member),), way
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
        if is_enumeration(cls):
            _check_enumeration(instance_of(cls))
        else:
            _check_refused(instance_of(cls), full_name(cls), module_name)
    if root is _korrin_shaper:
        print("a Python subclass", flush=True)
        # Named by its class's own __name__, as Python names classes
        # defined in Python.
        _check_refused(_RecordingBuffer([payload()]), "_RecordingBuffer", module_name)


@pytest.mark.parametrize("root", [_korrin_shaper, jt], ids=lambda module: module.__name__)
def test_every_class_has_an_instance_factory(root):
    names = {full_name(cls) for cls in bound_classes(root) if not is_enumeration(cls)}
    assert names - NO_PYTHON_INSTANCES - FACTORIES.keys() == set()


@pytest.mark.parametrize("root", [_korrin_shaper, jt], ids=lambda module: module.__name__)
def test_every_way_of_reducing_pickles_enumerations_and_refuses_the_rest(root, tmp_path):
    if root is _korrin_shaper and not any(PROBES.glob("_window_probe*")):
        pytest.skip(f"window probe module not built in {PROBES}")
    child = run_child(f"import test_pickling; test_pickling.check_every_class({root.__name__!r}, {str(tmp_path)!r})")
    assert child.returncode == 0, child.stdout[-2000:] + child.stderr[-4000:]
