"""What every class of both modules guarantees: it is final unless it is one
of the three window classes that Python code may derive from; neither it nor
a Python subclass of it hands out an instance whose native object was never
constructed (whose first method call would read raw memory); its methods and
properties refuse an object that is not a constructed instance of it; its
objects keep their class; and a thread that comes back from a native call
while the interpreter finalises stops without ending the process. The
classes are found by walking the modules, so a new class is covered as soon
as it is bound. What could crash runs in a child interpreter."""

import tempfile

import pytest

import _korrin_joint_tracker
import _korrin_shaper
from check_fixtures import bound_classes, run_child
from instance_fixtures import NO_PYTHON_INSTANCES, PROBES, instance_of
from window_fixtures import payload

window = _korrin_shaper.control.window
OPEN_TO_SUBCLASSES = {window.TrajectoryWindowHandle, window.TaskSpaceWindowHandle, window.AsyncWindowBuffer}
EVERY_CLASS = bound_classes(_korrin_shaper) + bound_classes(_korrin_joint_tracker)
UNCONSTRUCTED = "cannot be created without its constructor"


def class_id(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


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


@pytest.mark.parametrize("cls", EVERY_CLASS, ids=class_id)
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


@pytest.mark.parametrize("call", [lambda cls: cls(), type.__call__], ids=["called", "type.__call__"])
@pytest.mark.parametrize("cls", sorted(OPEN_TO_SUBCLASSES, key=class_id), ids=class_id)
def test_python_subclass_must_still_construct_its_native_base(cls, call):
    # type.__call__ skips pybind11's metaclass, which checks this after
    # __init__ on its own.
    class Forgetful(cls):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=rf"^{class_id(cls)}.__init__\(\) must be called when overriding __init__$"):
        call(Forgetful)


def test_python_subclass_init_must_return_none():
    class Returning(window.AsyncWindowBuffer):
        def __init__(self, windows):
            super().__init__(windows)
            return 1

    with pytest.raises(TypeError, match=r"^__init__\(\) should return None, not 'int'$"):
        Returning([payload()])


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
    child = run_child(script, timeout_s=120)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.startswith("TypeError cannot create"), child.stdout


def methods_and_properties(cls):
    """(name, call taking the object) for every method and property accessor
    that cls itself defines."""
    for name, value in vars(cls).items():
        if type(value).__name__ == "instancemethod":
            yield name, value.__func__
        elif type(value) is property:  # not pybind11's static properties, which take the class
            yield f"{name} getter", value.fget
            if value.fset is not None:
                yield f"{name} setter", lambda obj, setter=value.fset: setter(obj, None)


def _leaked_unconstructed(cls):
    """An instance of a subclass of cls whose __init__ leaks it and fails
    before constructing the native base."""
    leaked = []

    class Leaking(cls):
        def __init__(self):
            leaked.append(self)
            raise RuntimeError("failed before constructing the base")

    with pytest.raises(RuntimeError):
        Leaking()
    return leaked[0]


def check_members(module_name):
    """Run in the child: every method and property accessor of every class,
    called with None, a plain object and another module's object, and with an
    instance whose native object was never constructed, raises TypeError.
    Each member is printed before its calls so that a crash names it."""
    root = __import__(module_name)
    other_module = _korrin_joint_tracker.JointSample([0.1]) if root is _korrin_shaper else \
        _korrin_shaper.util.timing.JointStateLimits()
    for cls in bound_classes(root):
        for name, call in methods_and_properties(cls):
            print(class_id(cls), name, flush=True)
            for wrong in (None, object(), other_module):
                with pytest.raises(TypeError):
                    call(wrong)
    if root is _korrin_shaper:
        for cls in sorted(OPEN_TO_SUBCLASSES, key=class_id):
            unconstructed = _leaked_unconstructed(cls)
            for owner in [base for base in cls.__mro__ if base in EVERY_CLASS]:
                for name, call in methods_and_properties(owner):
                    if name == "__init__":  # constructs it
                        continue
                    print("unconstructed", class_id(cls), class_id(owner), name, flush=True)
                    with pytest.raises(TypeError):
                        call(unconstructed)


@pytest.mark.parametrize("module", ["_korrin_shaper", "_korrin_joint_tracker"])
def test_methods_and_properties_refuse_an_object_that_is_not_a_constructed_instance(module):
    child = run_child(f"import test_bound_classes; test_bound_classes.check_members({module!r})")
    assert child.returncode == 0, child.stdout[-2000:] + child.stderr[-4000:]


class _Plain:
    pass


def check_class_assignment(work_directory):
    """Run in the child: an object of every class keeps its class when given
    any other bound class or a plain Python class; two Python subclasses of
    one bound class may trade places."""
    tempfile.tempdir = work_directory
    for cls in EVERY_CLASS:
        if class_id(cls) in NO_PYTHON_INSTANCES:
            continue
        print(class_id(cls), flush=True)
        instance = instance_of(cls)
        for other in [*EVERY_CLASS, _Plain]:
            if other is not cls:
                with pytest.raises(TypeError):
                    instance.__class__ = other
        assert type(instance) is cls
    print("Python subclasses", flush=True)

    class First(window.AsyncWindowBuffer):
        pass

    class Second(window.AsyncWindowBuffer):
        pass

    class Handle(window.TrajectoryWindowHandle):
        pass

    buffer = First([payload()])
    with pytest.raises(TypeError):
        buffer.__class__ = Handle
    buffer.__class__ = Second
    assert type(buffer) is Second
    assert buffer.pop().start_index == payload().start_index


def test_objects_keep_their_class(tmp_path):
    if not any(PROBES.glob("_window_probe*")):
        pytest.skip(f"window probe module not built in {PROBES}")
    child = run_child(f"import test_bound_classes; test_bound_classes.check_class_assignment({str(tmp_path)!r})")
    assert child.returncode == 0, child.stdout[-2000:] + child.stderr[-4000:]


# A daemon thread sits in a native call that released the interpreter lock
# while the main thread exits. The object below is unreachable, but only
# through a cycle, with the collector off: the interpreter collects it while
# it finalises, on the main thread, and its finaliser makes a native call of
# its own (the finalising thread may still release and take the lock) that
# wakes or outlasts the daemon's call, which then comes back into a
# finalising interpreter.
_FINALISING = """
import gc, os, threading
{setup}
inside = threading.Event()

def work():
    while True:
        inside.set()
        {daemon_call}

class AtFinalisation:
    def __init__(self):
        self.cycle = self

    def __del__(self):
        {finaliser_call}
        os.write(1, b"finaliser done\\n")

threading.Thread(target=work, daemon=True).start()
inside.wait()
gc.disable()
AtFinalisation()
"""

_FINALISING_CASES = {
    "a window-buffer wait the finaliser ends": dict(
        setup="import _korrin_shaper\nbuffer = _korrin_shaper.control.window.AppendableReferenceBuffer(1)",
        daemon_call="buffer.wait_until_samples(1)",
        finaliser_call="buffer.finish(); buffer.wait_until_samples(1, timeout_s=0.0)"),
    "a joint-tracker optimisation the finaliser outlasts": dict(
        setup=("import pathlib, tempfile\n"
               "import _korrin_joint_tracker as jt\n"
               "from joint_tracker_fixtures import second_order_record, smooth_move, write_model_directory\n"
               "directory = write_model_directory(pathlib.Path(tempfile.mkdtemp(dir={work_directory!r})), "
               "[second_order_record(0, 30.0, 0.5)])\n"
               "tracker = jt.JointTracker(jt.JointTrackerConfig(1, [0], 0.01, str(directory)))\n"
               "reference = jt.JointTrajectory(smooth_move(3000, 1), sample_time_s=0.01)"),
        daemon_call="tracker.optimize_trajectory(reference)",
        finaliser_call="tracker.optimize_trajectory(reference)"),
}


@pytest.mark.parametrize("case", _FINALISING_CASES.values(), ids=_FINALISING_CASES.keys())
def test_a_thread_back_from_native_work_in_a_finalising_interpreter_stops_quietly(case, tmp_path):
    script = _FINALISING.format(setup=case["setup"].format(work_directory=str(tmp_path)),
                                daemon_call=case["daemon_call"], finaliser_call=case["finaliser_call"])
    # Where the daemon is when finalisation begins varies; a few runs.
    for _ in range(3):
        child = run_child(script, timeout_s=120)
        assert (child.returncode, child.stdout, child.stderr) == (0, "finaliser done\n", "")
