import importlib
import sys

import pytest

import _korrin_shaper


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
