import copy
import importlib
import pickle
import sys

import pytest

import _korrin_shaper
from check_fixtures import bound_classes


def test_root_attributes_have_their_values_and_types():
    assert _korrin_shaper.__doc__ == "Python compatibility bindings for the native Vantrel shaper."
    assert _korrin_shaper.solver_capability_revision == 1
    assert type(_korrin_shaper.solver_capability_revision) is int
    assert _korrin_shaper.complete_backend_available is True
    assert _korrin_shaper.complete_backend_protocol_revision == 1
    assert type(_korrin_shaper.complete_backend_protocol_revision) is int


def test_reimport_and_reload_return_the_same_populated_module():
    first = sys.modules.pop("_korrin_shaper")
    try:
        second = importlib.import_module("_korrin_shaper")
        assert second is first
        assert importlib.reload(second) is first
        assert hasattr(second, "control")
    finally:
        sys.modules["_korrin_shaper"] = first


@pytest.mark.parametrize(
    "path", ["control", "control.shaper", "control.runtime", "model", "util", "util.timing"]
)
def test_submodules_are_reachable_from_the_root(path):
    node = _korrin_shaper
    for name in path.split("."):
        node = getattr(node, name)
    assert node.__name__ == "_korrin_shaper." + path


@pytest.mark.parametrize("cls", bound_classes(_korrin_shaper), ids=lambda cls: cls.__qualname__)
def test_no_class_hands_out_an_unconstructed_instance(cls):
    if "__setstate__" in vars(cls):
        # Enumerations restore themselves through __setstate__; copying and
        # pickling them must keep working.
        member = next(iter(cls.__members__.values()))
        assert copy.copy(member) == member
        assert pickle.loads(pickle.dumps(member)) == member
        return
    with pytest.raises(TypeError, match="cannot be created without its constructor"):
        cls.__new__(cls)
    # Through every class above it as well: a bound base, pybind11's common
    # base and object.
    for base in cls.__mro__[1:]:
        with pytest.raises(TypeError):
            base.__new__(cls)


class _RecordingBuffer(_korrin_shaper.control.window.AsyncWindowBuffer):
    """A Python subclass as user code writes one: extra state, own method."""

    def __init__(self, windows, **keywords):
        super().__init__(windows, **keywords)
        self.popped = 0

    def pop_counted(self):
        window = self.pop()
        if window is not None:
            self.popped += 1
        return window


def test_python_subclass_of_a_bound_class_is_created_and_works():
    from window_fixtures import payload

    buffer = _RecordingBuffer([payload(k) for k in range(3)])
    assert isinstance(buffer, _korrin_shaper.control.window.AsyncWindowBuffer)
    starts = []
    while (window := buffer.pop_counted()) is not None:
        starts.append(window.start_index)
    assert starts == [payload(k).start_index for k in range(3)]
    assert buffer.popped == 3


def test_python_subclass_must_still_construct_its_native_base():
    class Forgetful(_korrin_shaper.control.window.AsyncWindowBuffer):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="__init__"):
        Forgetful()
    # The subclass does not open the bound class itself to __new__.
    with pytest.raises(TypeError, match="cannot be created without its constructor"):
        _korrin_shaper.control.window.AsyncWindowBuffer.__new__(
            _korrin_shaper.control.window.AsyncWindowBuffer
        )
    # Nor can the bases above the bound class allocate the subclass.
    for base in Forgetful.__mro__[2:]:
        with pytest.raises(TypeError):
            base.__new__(Forgetful)
