"""What every class of both modules guarantees: it is final unless it is one
of the three window classes that Python code may derive from, and neither it
nor a Python subclass of it hands out an instance whose native object was
never constructed (whose first method call would read raw memory). The
classes are found by walking the modules, so a new class is covered as soon
as it is bound."""

import os
import subprocess
import sys

import pytest

import _korrin_joint_tracker
import _korrin_shaper
from check_fixtures import bound_classes
from window_fixtures import payload

window = _korrin_shaper.control.window
OPEN_TO_SUBCLASSES = {window.TrajectoryWindowHandle, window.TaskSpaceWindowHandle, window.AsyncWindowBuffer}
EVERY_CLASS = bound_classes(_korrin_shaper) + bound_classes(_korrin_joint_tracker)
UNCONSTRUCTED = "cannot be created without its constructor"


def class_id(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


def is_enumeration(cls):
    # Enumerations restore themselves through __setstate__; their __new__
    # allocates for pickling (tests/python/test_pickling.py).
    return "__setstate__" in vars(cls)


def refuses_every_new(cls):
    """cls.__new__(cls), and the same through every class above it: each
    raises TypeError instead of returning an instance."""
    for owner in cls.__mro__:
        with pytest.raises(TypeError):
            owner.__new__(cls)


@pytest.mark.parametrize("cls", EVERY_CLASS, ids=class_id)
def test_only_the_window_handles_and_the_async_buffer_can_be_derived_from(cls):
    if cls in OPEN_TO_SUBCLASSES:
        assert issubclass(type("Derived", (cls,), {}), cls)
    else:
        with pytest.raises(TypeError, match="is not an acceptable base type"):
            type("Derived", (cls,), {})


@pytest.mark.parametrize("cls", [cls for cls in EVERY_CLASS if not is_enumeration(cls)], ids=class_id)
def test_no_class_hands_out_an_unconstructed_instance(cls):
    with pytest.raises(TypeError, match=UNCONSTRUCTED):
        cls.__new__(cls)
    refuses_every_new(cls)


@pytest.mark.parametrize("cls", sorted(OPEN_TO_SUBCLASSES, key=class_id), ids=class_id)
def test_no_python_subclass_hands_out_an_unconstructed_instance(cls):
    derived = type("Derived", (cls,), {})
    with pytest.raises(TypeError, match=UNCONSTRUCTED):
        derived.__new__(derived)
    refuses_every_new(derived)
    # Nor one more level down.
    again = type("Again", (derived,), {})
    refuses_every_new(again)


class _Plain(window.AsyncWindowBuffer):
    pass


class _Recording(window.AsyncWindowBuffer):
    """As user code writes one: extra state, an own method."""

    def __init__(self, windows, **keywords):
        super().__init__(windows, **keywords)
        self.popped = 0

    def pop_counted(self):
        popped = self.pop()
        self.popped += popped is not None
        return popped


class _OwnNew(_Recording):
    """Its own __new__, handing on to the bound class's."""

    def __new__(cls, *arguments, **keywords):
        instance = super().__new__(cls, *arguments, **keywords)
        instance.made_by_new = True
        return instance


@pytest.mark.parametrize("subclass", [_Plain, _Recording, _OwnNew], ids=lambda cls: cls.__name__)
def test_python_subclass_is_constructed_by_calling_it_and_works(subclass):
    buffer = subclass([payload(k) for k in range(3)])
    starts = []
    while (popped := buffer.pop()) is not None:
        starts.append(popped.start_index)
    assert starts == [payload(k).start_index for k in range(3)]
    # Calling the class left no leave to allocate behind.
    with pytest.raises(TypeError, match=UNCONSTRUCTED):
        subclass.__new__(subclass, [payload()])


def test_python_subclass_keeps_its_own_state_and_new():
    buffer = _OwnNew([payload(k) for k in range(2)])
    assert buffer.made_by_new
    assert buffer.pop_counted() is not None and buffer.popped == 1


def test_python_subclass_must_still_construct_its_native_base():
    class Forgetful(window.AsyncWindowBuffer):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"AsyncWindowBuffer.__init__\(\) must be called"):
        Forgetful()


def test_subclass_cut_off_from_init_subclass_is_refused_with_the_reason():
    class Uncooperative(window.AsyncWindowBuffer):
        def __init_subclass__(cls):
            pass

    class Below(Uncooperative):
        pass

    with pytest.raises(TypeError, match=r"must call super\(\).__init_subclass__\(\)"):
        Below([payload()])
    refuses_every_new(Below)


_COMMON_BASE_CALLS = {
    "called": "base()",
    "its __new__": "base.__new__(base)",
    "a Python class on it alone": "type('Loose', (base,), {})()",
}


@pytest.mark.parametrize("call", _COMMON_BASE_CALLS.values(), ids=_COMMON_BASE_CALLS.keys())
@pytest.mark.parametrize("module", ["_korrin_shaper", "_korrin_joint_tracker"])
def test_pybind11_common_base_refuses_an_instance_instead_of_aborting(module, call):
    # pybind11's common base, above every class, allocates only for a bound
    # class; asked for anything else it throws a C++ exception, which would
    # end the process if it crossed the interpreter. Each module alone (in a
    # child) must leave it raising TypeError.
    script = (f"import {module} as root\n"
              "from check_fixtures import bound_classes\n"
              "base = next(cls for cls in bound_classes(root)[0].__mro__ if cls.__name__ == 'pybind11_object')\n"
              f"try:\n    {call}\nexcept TypeError as error:\n    print('TypeError', error)\n")
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(path for path in sys.path if path))
    child = subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.startswith("TypeError cannot create"), child.stdout
