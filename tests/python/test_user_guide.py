"""The examples of docs/python-api.md run: every ```python block of the guide
is executed on its own, from the repository root, so the guide cannot drift
away from the module."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "python-api.md"


def python_blocks():
    text = GUIDE.read_text(encoding="utf-8")
    blocks = []
    for match in re.finditer(r"^```python\n(.*?)^```$", text, flags=re.MULTILINE | re.DOTALL):
        line = text.count("\n", 0, match.start()) + 2
        blocks.append(pytest.param(match.group(1), id=f"line{line}"))
    return blocks


def test_the_guide_has_examples():
    # An empty parameter list would skip the test below without a word.
    assert python_blocks()


@pytest.mark.parametrize("source", python_blocks())
def test_guide_example_runs(source, monkeypatch):
    monkeypatch.chdir(ROOT)
    exec(compile(source, str(GUIDE), "exec"), {"__name__": "__guide__"})
