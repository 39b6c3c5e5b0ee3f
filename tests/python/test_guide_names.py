"""The guides describe every public name of both modules: each submodule,
function, class, constant and class member, and each keyword argument of a
function, constructor or method, appears in the prose of its module's guide
(inside `code`, outside the example blocks). A member or a keyword argument
counts only in a section (a heading of level 2 or 3 and what follows it up to
the next) that also names its class or function, or as `Class.member`; so a
new name, or one the guide drops, fails here naming it."""

import pathlib
import re
import types

import pytest

import _korrin_joint_tracker
import _korrin_shaper

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDES = {_korrin_shaper: ROOT / "docs" / "python-api.md",
          _korrin_joint_tracker: ROOT / "docs" / "joint-tracker-api.md"}
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# pybind11's signature line of a function or of one overload: "name(arguments) -> result".
SIGNATURE = re.compile(r"^(?:\d+\. )?\w+\((.*)\) -> ")


def prose_sections(guide):
    """For each section of the guide, the identifiers and the dotted names of
    its inline code, example blocks left out."""
    text = re.sub(r"^```.*?^```$", "", guide.read_text(encoding="utf-8"), flags=re.MULTILINE | re.DOTALL)
    sections = []
    for section in re.split(r"^#{2,3} ", text, flags=re.MULTILINE):
        spans = re.findall(r"`([^`]+)`", section)
        identifiers = {name for span in spans for name in IDENTIFIER.findall(span)}
        dotted = {name for span in spans for name in re.findall(r"[A-Za-z_][A-Za-z0-9_.]*", span)}
        sections.append((identifiers, dotted))
    return sections


def keyword_arguments(function):
    """The names a caller may pass by keyword, read from pybind11's signature
    lines (every overload's); unnamed arguments (arg0, ...) are left out."""
    names = []
    for line in (getattr(function, "__doc__", None) or "").splitlines():
        match = SIGNATURE.match(line)
        if not match:
            continue
        depth, argument, arguments = 0, "", []
        for character in match.group(1):
            depth += character in "([{"
            depth -= character in ")]}"
            if character == "," and depth == 0:
                arguments.append(argument)
                argument = ""
            else:
                argument += character
        arguments.append(argument)
        for argument in arguments:
            name = argument.split(":")[0].strip().lstrip("*")
            if name and name not in names and name != "self" and not re.fullmatch(r"arg\d+", name):
                names.append(name)
    return names


def public_names(module):
    """(qualified name, owner, name) of every public attribute of the module,
    its submodules and their classes, and of every keyword argument, owner
    being the class or function the name belongs to (None for a module's own
    attribute)."""
    found, seen = [], set()

    def visit_module(submodule, path):
        for name, value in vars(submodule).items():
            if name.startswith("__"):
                continue
            qualified = f"{path}.{name}"
            found.append((qualified, None, name))
            if isinstance(value, types.ModuleType):
                if value.__name__.startswith(module.__name__) and id(value) not in seen:
                    seen.add(id(value))
                    visit_module(value, qualified)
            elif isinstance(value, type):
                if id(value) not in seen:
                    seen.add(id(value))
                    visit_class(value, qualified)
            elif callable(value):
                found.extend((f"{qualified}({argument}=)", name, argument)
                             for argument in keyword_arguments(value))

    def visit_class(cls, path):
        # Members the class defines itself: what a builtin base (Exception,
        # str) brings is not the module's.
        for name, value in vars(cls).items():
            if name == "__init__":
                found.extend((f"{path}({argument}=)", cls.__name__, argument)
                             for argument in keyword_arguments(value))
            if name.startswith("_"):
                continue
            found.append((f"{path}.{name}", cls.__name__, name))
            function = value.__func__ if isinstance(value, (staticmethod, classmethod)) else value
            if callable(function) and not isinstance(function, type):
                found.extend((f"{path}.{name}({argument}=)", cls.__name__, argument)
                             for argument in keyword_arguments(function))

    visit_module(module, module.__name__)
    return found


def unmentioned(module):
    sections = prose_sections(GUIDES[module])
    everywhere = set().union(*(identifiers for identifiers, _ in sections))

    def mentioned(owner, name):
        if owner is None:
            return name in everywhere
        return any((owner in identifiers and name in identifiers) or
                   any(dotted_name.endswith(f"{owner}.{name}") for dotted_name in dotted)
                   for identifiers, dotted in sections)

    return [qualified for qualified, owner, name in public_names(module) if not mentioned(owner, name)]


@pytest.mark.parametrize("module", list(GUIDES), ids=lambda module: module.__name__)
def test_the_guide_mentions_every_public_name(module):
    missing = unmentioned(module)
    assert not missing, f"{GUIDES[module].name} does not mention: " + ", ".join(missing)


def test_the_walk_sees_members_and_keyword_arguments():
    """The walk reaches into submodules, classes and signatures; without that
    the test above would pass on anything."""
    names = {qualified for qualified, _, _ in public_names(_korrin_shaper)}
    assert {"_korrin_shaper.control.window.TaskSpaceWindowHandle.prefill",
            "_korrin_shaper.NativeShaper.process_trajectory(reset_on_discontinuity=)",
            "_korrin_shaper.util.timing.JointTrajectory(dt=)",
            "_korrin_shaper.model.ModelType.SHAPER"} <= names
    assert "_korrin_shaper.AlignedTailFallbackWarning.with_traceback" not in names
    assert "_korrin_shaper.model.ModelType.upper" not in names
