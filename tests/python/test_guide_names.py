"""The guides describe every public name of both modules: each submodule,
function, class, constant and class member, and each keyword argument of a
function, constructor or method, appears in the prose of its module's guide
(inside `code`, outside the example blocks). A member counts only in a
section (a heading of level 2 or 3 and what follows it up to the next) that
also names its class, or as `Class.member`. Each function, method and
constructor has an entry of its own that shows it called (`name(...)`; a
record's constructor may instead head a table row, `Class`), and its keyword
arguments are named there, in that entry: a paragraph, a list item or a
table row with the paragraph that introduces its table. So a new name, one
the guide drops, an entry deleted and a keyword misnamed (`tool_path` for
`command`) fail here, naming it."""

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


def guide_sections(guide):
    """The text of each section of the guide, example blocks left out."""
    text = re.sub(r"^```.*?^```$", "", guide.read_text(encoding="utf-8"), flags=re.MULTILINE | re.DOTALL)
    return re.split(r"^#{2,3} ", text, flags=re.MULTILINE)


def code_spans(text):
    return re.findall(r"`([^`]+)`", text)


def prose_sections(guide):
    """For each section of the guide, the identifiers and the dotted names of
    its inline code."""
    sections = []
    for section in guide_sections(guide):
        spans = code_spans(section)
        identifiers = {name for span in spans for name in IDENTIFIER.findall(span)}
        dotted = {name for span in spans for name in re.findall(r"[A-Za-z_][A-Za-z0-9_.]*", span)}
        sections.append((identifiers, dotted))
    return sections


def guide_entries(guide):
    """(section index, text) of every entry of the guide: a paragraph, a list
    item with its continuation lines, or a table row joined to the paragraph
    before its table."""
    entries = []
    for index, section in enumerate(guide_sections(guide)):
        blocks, block = [], []
        for line in section.splitlines() + [""]:
            starts_item = re.match(r"\s*(?:- |\d+\. )", line) and block and not block[0].startswith("|")
            if not line.strip() or starts_item:
                if block:
                    blocks.append(block)
                block = [line] if line.strip() else []
            else:
                block.append(line)
        introduction = ""
        for block in blocks:
            if block[0].startswith("|"):
                entries += [(index, row + "\n" + introduction) for row in block]
            else:
                introduction = "\n".join(block)
                entries.append((index, introduction))
    return entries


def signatures(function):
    """The parameter names of each of pybind11's signature lines of a
    function (one per overload), self left out; an unnamed one reads arg0,
    arg1, ..."""
    found = []
    for line in (getattr(function, "__doc__", None) or "").splitlines():
        match = SIGNATURE.match(line)
        if match:
            names = [argument.split(":")[0].strip().lstrip("*") for argument in top_level_items(match.group(1))]
            found.append([name for name in names if name and name != "self"])
    return found


def top_level_items(text):
    """The comma-separated items of an argument list, brackets respected."""
    depth, item, items = 0, "", []
    for character in text:
        depth += character in "([{"
        depth -= character in ")]}"
        if character == "," and depth == 0:
            items.append(item)
            item = ""
        else:
            item += character
    return items + [item]


def keyword_arguments(function):
    """The names a caller may pass by keyword, read from pybind11's signature
    lines (every overload's); unnamed arguments (arg0, ...) are left out."""
    names = []
    for signature in signatures(function):
        names += [name for name in signature if name not in names and not re.fullmatch(r"arg\d+", name)]
    return names


def misnamed_arguments(span, owner, called, function):
    """The names a call of `called` shown in a code span gives its arguments
    that are not the function's own: a keyword it does not take, or a
    positional argument named otherwise than the parameter in its place (an
    unnamed parameter takes any name). Items that are not plain names
    (`...`, values, expressions) say nothing."""
    overloads = signatures(function)
    misnamed = []
    for match in re.finditer(rf"(?<![\w.]){re.escape(called)}\(|(?<![\w.]){re.escape(owner)}\.{re.escape(called)}\("
                             if owner else rf"(?<![\w.]){re.escape(called)}\(", span):
        depth, end = 1, match.end()
        while end < len(span) and depth:
            depth += span[end] in "([{"
            depth -= span[end] in ")]}"
            end += 1
        items = [item.strip() for item in top_level_items(span[match.end():end - 1])]
        for position, item in enumerate(items):
            named = re.fullmatch(r"([A-Za-z_]\w*)\s*(=.*)?", item, flags=re.DOTALL)
            if not named:
                continue
            name, keyword = named.group(1), named.group(2) is not None
            if keyword or "..." in items[:position]:
                fits = any(name in signature for signature in overloads)
            else:
                fits = any(position < len(signature) and re.fullmatch(rf"{name}|arg\d+", signature[position])
                           for signature in overloads)
            if not fits and name not in ("None", "True", "False"):
                misnamed.append(name)
    return misnamed


def attributes(module):
    """(qualified name, owner, name, value) of every public attribute of the
    module, its submodules and their classes, owner being the class the
    attribute belongs to (None for a module's own); a class's constructor
    comes as `__init__`."""
    found, seen = [], set()

    def visit_module(submodule, path):
        for name, value in vars(submodule).items():
            if name.startswith("__"):
                continue
            qualified = f"{path}.{name}"
            found.append((qualified, None, name, value))
            if isinstance(value, types.ModuleType):
                if value.__name__.startswith(module.__name__) and id(value) not in seen:
                    seen.add(id(value))
                    visit_module(value, qualified)
            elif isinstance(value, type) and id(value) not in seen:
                seen.add(id(value))
                visit_class(value, qualified)

    def visit_class(cls, path):
        # Members the class defines itself: what a builtin base (Exception,
        # str) brings is not the module's.
        for name, value in vars(cls).items():
            if name == "__init__" or not name.startswith("_"):
                found.append((f"{path}.{name}", cls, name, value))

    visit_module(module, module.__name__)
    return found


def callables(module):
    """(qualified name, owner, name, function) of every function, method and
    constructor of the module that takes keyword arguments or is not a
    constructor. A constructor without keyword arguments (a record only a
    call returns) has nothing to name, and an enumeration's, which takes a
    member's int, is the conventions' matter."""
    found = []
    for qualified, owner, name, value in attributes(module):
        function = value.__func__ if isinstance(value, (staticmethod, classmethod)) else value
        if not callable(function) or isinstance(function, type):
            continue
        if name == "__init__" and (hasattr(owner, "__members__") or not keyword_arguments(function)):
            continue
        found.append((qualified, owner, name, function))
    return found


def public_names(module):
    """(qualified name, owner, name) of every public attribute of the module,
    its submodules and their classes, and of every keyword argument, owner
    being the class or function the name belongs to (None for a module's own
    attribute)."""
    found = [(qualified, owner and owner.__name__, name)
             for qualified, owner, name, _ in attributes(module) if name != "__init__"]
    for qualified, owner, name, function in callables(module):
        path = qualified[:-len(".__init__")] if name == "__init__" else qualified
        found += [(f"{path}({argument}=)", owner.__name__ if owner else name, argument)
                  for argument in keyword_arguments(function)]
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


def entries_of(entries, sections, owner, name, namesakes):
    """The entries that show a function, method or constructor called, and
    the table rows a record's constructor heads. owner is the name of the
    method's class (None for a function); namesakes, the classes with a
    method of the same name. A method's entry names its class, or, naming
    none of the namesakes, lies in a section that names its class."""
    called = owner if name == "__init__" else name
    found = []
    for index, text in entries:
        spans = code_spans(text)
        shown = any(re.search(rf"(?<!\w){re.escape(called)}\(", span) for span in spans)
        if shown and name != "__init__" and owner is not None:
            named = {identifier for span in spans for identifier in IDENTIFIER.findall(span)}
            shown = owner in named if named & namesakes else owner in sections[index][0]
        if shown or (name == "__init__" and text.startswith(f"| `{owner}` |")):
            found.append(text)
    return found


def without_their_entries(module):
    """The functions, methods and constructors that have no entry, and the
    keyword arguments their entries do not name."""
    entries = guide_entries(GUIDES[module])
    sections = prose_sections(GUIDES[module])
    missing = []
    found = callables(module)
    for qualified, owner, name, function in found:
        namesakes = {other.__name__ for _, other, same, _ in found if other is not None and same == name}
        own = entries_of(entries, sections, owner and owner.__name__, name, namesakes)
        if not own:
            missing.append(f"{qualified} (no entry)")
            continue
        named = {identifier for text in own for span in code_spans(text) for identifier in IDENTIFIER.findall(span)}
        missing += [f"{qualified}({argument}=)" for argument in keyword_arguments(function) if argument not in named]
        called = owner.__name__ if name == "__init__" else name
        missing += [f"{qualified}: {argument} is no argument of it"
                    for text in own for span in code_spans(text)
                    for argument in misnamed_arguments(span, owner and owner.__name__, called, function)]
    return missing


@pytest.mark.parametrize("module", list(GUIDES), ids=lambda module: module.__name__)
def test_the_guide_mentions_every_public_name(module):
    missing = unmentioned(module)
    assert not missing, f"{GUIDES[module].name} does not mention: " + ", ".join(missing)


@pytest.mark.parametrize("module", list(GUIDES), ids=lambda module: module.__name__)
def test_every_call_has_an_entry_that_names_its_keyword_arguments(module):
    missing = without_their_entries(module)
    assert not missing, f"{GUIDES[module].name} has no entry for, or does not name there: " + ", ".join(missing)


def test_the_walk_sees_members_and_keyword_arguments():
    """The walk reaches into submodules, classes and signatures; without that
    the tests above would pass on anything."""
    names = {qualified for qualified, _, _ in public_names(_korrin_shaper)}
    assert {"_korrin_shaper.control.window.TaskSpaceWindowHandle.prefill",
            "_korrin_shaper.NativeShaper.process_trajectory(reset_on_discontinuity=)",
            "_korrin_shaper.util.timing.JointTrajectory(dt=)",
            "_korrin_shaper.model.ModelType.SHAPER"} <= names
    assert "_korrin_shaper.AlignedTailFallbackWarning.with_traceback" not in names
    assert "_korrin_shaper.model.ModelType.upper" not in names
    calls = {qualified for qualified, _, _, _ in callables(_korrin_shaper)}
    assert {"_korrin_shaper.NativeShaper.process_task_space_trajectory", "_korrin_shaper.NativeShaper.__init__",
            "_korrin_shaper.util.smootherstep"} <= calls
    assert "_korrin_shaper.control.shaper.ModalInferenceStrategy.__init__" not in calls


def test_an_entry_is_a_paragraph_an_item_or_a_row_with_its_table_introduction(tmp_path):
    guide = tmp_path / "guide.md"
    guide.write_text("## A\n\nThe paragraph `f(a)`.\n- an item `g(b)`\n  continued `c`.\n- another `h()`\n\n"
                     "The table of `T`:\n\n| Name | Meaning |\n|---|---|\n| `T` | `x`, `y` |\n\n```python\nf(z)\n```\n")
    assert [text for _, text in guide_entries(guide)] == [
        "A", "The paragraph `f(a)`.", "- an item `g(b)`\n  continued `c`.", "- another `h()`", "The table of `T`:",
        "| Name | Meaning |\nThe table of `T`:", "|---|---|\nThe table of `T`:", "| `T` | `x`, `y` |\nThe table of `T`:"]
