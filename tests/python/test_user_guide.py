"""The examples of the user guides run: every ```python block of
docs/python-api.md and docs/joint-tracker-api.md is executed on its own, from
the repository root, so the guides cannot drift away from the modules."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "python-api.md"
JOINT_TRACKER_GUIDE = ROOT / "docs" / "joint-tracker-api.md"

# The shaping guide's blocks keep their ids "line<N>"; the other guides'
# blocks are told apart by a prefix.
GUIDES = [(GUIDE, ""), (JOINT_TRACKER_GUIDE, "joint-tracker-")]


def python_blocks(guide, prefix):
    text = guide.read_text(encoding="utf-8")
    blocks = []
    for match in re.finditer(r"^```python\n(.*?)^```$", text, flags=re.MULTILINE | re.DOTALL):
        line = text.count("\n", 0, match.start()) + 2
        # Blank lines ahead of the block make tracebacks name its line in the guide.
        source = "\n" * (line - 1) + match.group(1)
        blocks.append(pytest.param(guide, source, id=f"{prefix}line{line}"))
    return blocks


def all_python_blocks():
    return [block for guide, prefix in GUIDES for block in python_blocks(guide, prefix)]


def test_the_guide_has_examples():
    # An empty parameter list would skip the test below without a word.
    for guide, prefix in GUIDES:
        assert python_blocks(guide, prefix), guide.name


@pytest.mark.parametrize("guide, source", all_python_blocks())
def test_guide_example_runs(guide, source, monkeypatch):
    monkeypatch.chdir(ROOT)
    exec(compile(source, str(guide), "exec"), {"__name__": "__guide__"})
