"""The runnable examples say what they run: the plain ZVD example describes
the command it shapes as it is, the move and the rest after it, with the
samples they hold."""

import importlib.util
import re

from test_user_guide import ROOT


def load_example(name):
    module_spec = importlib.util.spec_from_file_location(name, ROOT / "examples" / f"{name}.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def test_the_zvd_example_describes_the_whole_command(tmp_path, capsys):
    example = load_example("01_zvd_shaping_demo")
    example.OUTPUT = tmp_path / "plot.png"
    assert example.main() == 0
    first = capsys.readouterr().out.splitlines()[0]
    found = re.fullmatch(r"6-joint move of ([\d.]+) s, then ([\d.]+) s at rest: ([\d.]+) s sampled at (\d+) ms "
                         r"\((\d+) samples\)", first)
    assert found, first
    move_s, rest_s, total_s, period_ms, samples = (float(value) for value in found.groups())
    assert (move_s, rest_s) == (example.MOVE_S, example.HOLD_S)
    assert total_s == move_s + rest_s
    assert samples == round(total_s / (period_ms * 1e-3)) == len(example.trapezoidal_move(
        example.np.arange(0.0, example.MOVE_S + example.HOLD_S, example.TS)))
    assert (tmp_path / "plot.png").is_file()
