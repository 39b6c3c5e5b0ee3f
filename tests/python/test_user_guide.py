"""The examples of the user guides run: every ```python block of
docs/python-api.md and docs/joint-tracker-api.md is executed on its own, from
the repository root, so the guides cannot drift away from the modules."""

import pathlib
import re
import warnings

import numpy as np
import pytest

import _korrin_shaper
from backend_fixtures import quintic_move, ur5_shaper
from residual_fixtures import modal_response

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
    """An example that returns the raw command where it means to shape fails:
    AlignedTailFallbackWarning is an error unless the example records it."""
    monkeypatch.chdir(ROOT)
    with warnings.catch_warnings():
        warnings.simplefilter("error", _korrin_shaper.AlignedTailFallbackWarning)
        exec(compile(source, str(guide), "exec"), {"__name__": "__guide__"})


def guide_block_namespace(guide, marker):
    """Runs the one example of the guide that contains marker and returns the
    names it defined."""
    blocks = [param.values[1] for param in python_blocks(guide, "") if marker in param.values[1]]
    assert len(blocks) == 1, f"{len(blocks)} examples of {guide.name} contain {marker!r}"
    namespace = {"__name__": "__guide__"}
    exec(compile(blocks[0], str(guide), "exec"), namespace)
    return namespace


def residual_after(command, mode, ts, start, horizon):
    """|output - final position| of the joint's mode (simulated by scipy in
    residual_fixtures) at the horizon samples after sample start, the command
    held at its last value; under the zero-order hold the output at sample
    i + 1 is the first to answer command i."""
    held = np.concatenate([command, np.full(start + horizon + 1 - len(command), command[-1])])
    return np.abs(modal_response(held, mode, ts)[start + 1:start + horizon + 1] - command[-1])


def test_the_residual_switch_recipe_bounds_the_command_it_returns(monkeypatch):
    monkeypatch.chdir(ROOT)
    recipe = guide_block_namespace(GUIDE, "output_stop_index=rest + 1")
    ts, rest, bound, modes = recipe["ts"], recipe["rest"], recipe["bound"], recipe["modes"]
    command, raw = recipe["command"], recipe["raw"].positions
    # The first sample after which the command changes by no more than
    # 1e-12 rad: rounding keeps an exactly equal rest 28 samples later.
    assert rest == first_rest(command)
    # Two seconds from the first rest sample on: the bound holds from rest,
    # not only over the solver's half-second horizon.
    horizon = int(round(2.0 / ts))
    for joint in range(command.shape[1]):
        executed = residual_after(command[:, joint], modes[0], ts, rest, horizon)
        unswitched = residual_after(raw[:, joint], modes[0], ts, rest, horizon)
        assert executed.max() <= bound + 1e-7
        assert unswitched.max() > 10 * bound                  # the raw command alone rings far more


def test_a_residual_bound_without_output_stop_leaves_the_executed_command_unbounded(monkeypatch):
    """The trap the recipe avoids: planned up to the attach sample only, the
    bound says nothing about the aligned rows the arm runs after it."""
    monkeypatch.chdir(ROOT)
    recipe = guide_block_namespace(GUIDE, "output_stop_index=rest + 1")
    shaper = recipe["shaper"]
    ts, rest, bound, modes, target = recipe["ts"], recipe["rest"], recipe["bound"], recipe["modes"], recipe["target"]
    request = shaper.ResidualSwitchRequest(
        recipe["raw"], recipe["shaped"], target.target_index, target.transition_start_index,
        target.switch_earliest_start_index, recipe["advance"], 1.0, recipe["state_limits"], 25, 10, 1.0, 1.0, 0.01,
        modal_params_by_axis=[modes, modes], modal_config=recipe["limits"].modal_config)
    solution = shaper.ResidualSwitchPlanner(ts).plan(request).solution
    command = recipe["raw"].positions.copy()
    command[solution.start_index:target.target_index + 1] = solution.trajectory.positions
    attach_only = residual_after(command[:target.target_index + 1, 0], modes[0], ts,
                                 target.target_index + 1, int(round(0.5 / ts)))
    assert attach_only.max() <= bound + 1e-7                  # what the planner checked
    command[target.target_index + 1:] = recipe["aligned"][target.target_index + 1:]
    assert residual_after(command[:, 0], modes[0], ts, rest, int(round(2.0 / ts))).max() > 10 * bound


def first_rest(command):
    """The guide's first sample of rest: after it the command changes by no
    more than 1e-12 rad per sample."""
    return np.nonzero(np.any(np.abs(np.diff(command, axis=0)) > 1e-12, axis=1))[0][-1] + 1


def test_the_guide_states_a_comparison_the_reader_can_repeat(monkeypatch):
    """The figures the guide gives for a switch planned up to the attach
    sample only, each command measured from its own first sample of rest,
    as the guide says."""
    monkeypatch.chdir(ROOT)
    stated = re.search(
        r"swings\s+up to ([0-9.e-]+) rad about the goal over the 2 s from the command's first\s+"
        r"sample of rest \((\d+)\), ([0-9.]+) times the ([0-9.e-]+) rad of the raw command over the 2\s+"
        r"s from its own first sample of rest \((\d+)\)", GUIDE.read_text(encoding="utf-8"))
    assert stated, "the guide no longer states the comparison"
    executed_rad, executed_rest, ratio, raw_rad, raw_rest = stated.groups()
    recipe = guide_block_namespace(GUIDE, "output_stop_index=rest + 1")
    shaper = recipe["shaper"]
    ts, modes, target = recipe["ts"], recipe["modes"], recipe["target"]
    request = shaper.ResidualSwitchRequest(
        recipe["raw"], recipe["shaped"], target.target_index, target.transition_start_index,
        target.switch_earliest_start_index, recipe["advance"], 1.0, recipe["state_limits"], 25, 10, 1.0, 1.0, 0.01,
        modal_params_by_axis=[modes, modes], modal_config=recipe["limits"].modal_config)
    solution = shaper.ResidualSwitchPlanner(ts).plan(request).solution
    raw = recipe["raw"].positions
    command = raw.copy()
    command[solution.start_index:target.target_index + 1] = solution.trajectory.positions
    command[target.target_index + 1:] = recipe["aligned"][target.target_index + 1:]
    horizon = int(round(2.0 / ts))
    assert (first_rest(command), first_rest(raw)) == (int(executed_rest), int(raw_rest))
    swing = residual_after(command[:, 0], modes[0], ts, first_rest(command), horizon).max()
    raw_swing = residual_after(raw[:, 0], modes[0], ts, first_rest(raw), horizon).max()
    assert f"{swing:.3g}" == f"{float(executed_rad):.3g}"
    assert f"{raw_swing:.2g}" == f"{float(raw_rad):.2g}"
    assert f"{swing / raw_swing:.2g}" == ratio


@pytest.mark.parametrize("policy", ["per_axis", "combine_all_modes"])
@pytest.mark.parametrize("sample_time_s", [0.004, 0.001])
def test_a_drained_adaptive_stream_equals_the_whole_call(policy, sample_time_s):
    """The backend section's promise: a stream has no finalize, and feeding
    its last sample again drains the tail exactly as the whole call emits it;
    samples fed beyond the tail repeat the held end."""
    adaptive = _korrin_shaper.control.shaper.ModalInferenceStrategy.ADAPTIVE
    command = quintic_move(ts=sample_time_s)
    native = ur5_shaper(sample_time_s=sample_time_s, shared_impulse_policy=policy)
    whole = native.process_trajectory(command, residual_shaping_strategy=None, modal_inference_strategy=adaptive)
    native.reset()
    extra = 20
    feed = list(command) + [command[-1]] * (len(whole.positions) - len(command) + extra)
    streamed = [native.process_sample(row, modal_inference_strategy=adaptive) for row in feed]
    for index, expected in enumerate((whole.positions, whole.velocities, whole.accelerations)):
        values = np.array([sample[index] for sample in streamed])
        assert np.array_equal(values[:len(expected)], expected)
    positions = np.array([sample[0] for sample in streamed])
    assert np.all(positions[len(whole.positions):] == whole.positions[-1])
