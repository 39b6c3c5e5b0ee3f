"""The examples of the user guides run: every ```python block of README.md,
docs/python-api.md and docs/joint-tracker-api.md is executed on its own, from
the repository root, so the guides cannot drift away from the modules. The
figures and rules the guides' prose states are recomputed here from the same
calls."""

import json
import pathlib
import re
import warnings

import numpy as np
import pytest

import _korrin_shaper
from backend_fixtures import quintic_move, state, ur5_shaper
from residual_fixtures import modal_response

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "python-api.md"
JOINT_TRACKER_GUIDE = ROOT / "docs" / "joint-tracker-api.md"
README = ROOT / "README.md"

# The shaping guide's blocks keep their ids "line<N>"; the other guides'
# blocks are told apart by a prefix.
GUIDES = [(GUIDE, ""), (JOINT_TRACKER_GUIDE, "joint-tracker-"), (README, "readme-")]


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


def stated(pattern, guide=GUIDE):
    """The groups of the one place where the guide's prose (blank runs read
    as one blank) matches pattern."""
    text = " ".join(guide.read_text(encoding="utf-8").split())
    matches = re.findall(pattern, text)
    assert len(matches) == 1, f"{guide.name} states {pattern!r} {len(matches)} times"
    return matches[0]


def test_the_joint_tracker_figures_of_a_zero_in_either_half_plane_repeat(monkeypatch):
    """The joint-tracker guide's figures of where the windows help and where
    they do not, recomputed by its example: a zero at s = -10 rad/s, then at
    +10 rad/s (objective and RMS error of the raw reference against the
    tracker's commands, and the last command)."""
    monkeypatch.chdir(ROOT)
    figures = guide_block_namespace(JOINT_TRACKER_GUIDE, "zero_rad_s")["figures"]
    computed = [f"{figures[-10.0, 'raw'][1] * 1e3:.3g}", f"{figures[-10.0, 'default'][1] * 1e3:.3g}",
                f"{figures[-10.0, 'raw'][0]:.3g}", f"{figures[-10.0, 'default'][0]:.3g}",
                f"{figures[10.0, 'default'][0]:.3g}", f"{figures[10.0, 'raw'][0]:.3g}",
                f"{figures[10.0, 'default'][1] * 1e3:.3g}", f"{figures[10.0, 'raw'][1] * 1e3:.3g}",
                f"{figures[10.0, 'short'][0]:.3g}", f"{figures[10.0, 'short'][1] * 1e3:.3g}",
                f"{figures[10.0, 'default', 'end']:.3g}", f"{figures[10.0, 'short', 'end']:.3g}"]
    assert list(stated(
        r"from an RMS error of ([0-9.]+) mrad under the raw reference to ([0-9.]+) mrad with the default options "
        r"\(objective ([0-9.]+) to ([0-9.]+),.*? objective ([0-9.]+) against ([0-9.]+) and RMS error ([0-9.]+) "
        r"against ([0-9.]+) mrad with the default options, and ([0-9.]+) and ([0-9.]+) mrad with the short "
        r"horizons .*? their last command is ([0-9.]+) rad \(([0-9.]+) with the short horizons\)",
        guide=JOINT_TRACKER_GUIDE)) == computed


def modes_of_the_fixed_call(native, command):
    """Each axis's modes at the state whose modes, given as fixed modes,
    shape the command exactly as the FIXED call does: the final braking."""
    plain = native.process_trajectory(command, residual_shaping_strategy=None).positions
    for index, row in enumerate(command):
        modes = [np.array(axis_modes) for _, axis_modes in native.infer_fitted_modes(state(row))]
        given = native.process_trajectory(command, residual_shaping_strategy=None, fixed_modal_params_by_axis=modes)
        if np.array_equal(given.positions, plain):
            return index, modes
    raise AssertionError("no state's modes are those of the FIXED call")


def test_the_aligned_tail_residual_figures_repeat():
    """The backend section's figures of an aligned tail without switch
    limits: each joint of the tests' UR5 move simulated with its own modes at
    the final braking for 2 s after the output ends, and the instants at which
    each output comes to rest (every joint within 1 µrad of its end from then
    on), recomputed from the same calls."""
    figures = stated(
        r'under `"axis0"` a 0\.05 s margin left (\d+) µrad on joint 3 against the raw command\'s (\d+), and a '
        r'0\.1 s margin (\d+), while joint 0 kept (\d+) and (\d+) µrad of the raw command\'s (\d+); under '
        r'`"per_axis"` a 0\.1 s margin left (\d+) µrad on joint 0\. Plain shaping left at most (\d+) µrad under '
        r'`"axis0"` \(joint (\d), whose own modes axis 0\'s impulse does not cancel\) and below 1 µrad under '
        r'`"per_axis"` and `"combine_all_modes"`, where a 0\.1 s margin\'s aligned tail still left (\d+) µrad on '
        r'joint 0\. The aligned tail takes out only the lag the shaped path shows at the transition start: this '
        r'move\'s final deceleration begins ([0-9.]+) s in, where that lag is short, so with a 0\.1 s margin the '
        r'output came to rest \(within 1 µrad\) ([0-9.]+) s after the raw command under `"axis0"` \(plain '
        r'shaping ([0-9.]+) s\) and ([0-9.]+) s after it under `"combine_all_modes"` \(plain shaping ([0-9.]+) s\)')
    ts = 0.004
    command = quintic_move(ts=ts)
    braking, modes = modes_of_the_fixed_call(ur5_shaper(), command)
    horizon = int(round(2.0 / ts))

    def microradians(positions):
        """Per joint, the largest |output - end| over the horizon, in µrad."""
        return [residual_after(positions[:, joint], modes[joint], ts, len(positions) - 1, horizon).max() * 1e6
                for joint in range(positions.shape[1])]

    def rest_s(positions):
        away = np.nonzero(np.any(np.abs(positions - positions[-1]) > 1e-6, axis=1))[0]
        return (away[-1] + 1) * ts

    outputs = {}
    for policy in ("axis0", "per_axis", "combine_all_modes"):
        native = ur5_shaper(sample_time_s=ts, shared_impulse_policy=policy)
        outputs[policy, "plain"] = native.process_trajectory(command, residual_shaping_strategy=None).positions
        for margin_s in (0.05, 0.1):
            outputs[policy, margin_s] = native.process_trajectory(
                command, residual_transition_margin_s=margin_s).positions
    raw = microradians(command)
    axis0 = {kind: microradians(outputs["axis0", kind]) for kind in ("plain", 0.05, 0.1)}
    computed = [axis0[0.05][3], raw[3], axis0[0.1][3], axis0[0.05][0], axis0[0.1][0], raw[0],
                microradians(outputs["per_axis", 0.1])[0], max(axis0["plain"]), int(np.argmax(axis0["plain"])),
                microradians(outputs["combine_all_modes", 0.1])[0]]
    assert [int(value) for value in figures[:10]] == [round(value) for value in computed]
    assert max(microradians(outputs["per_axis", "plain"]) + microradians(outputs["combine_all_modes", "plain"])) < 1
    assert figures[10] == f"{braking * ts:.2f}"
    raw_rest = rest_s(command)
    assert list(figures[11:]) == [f"{rest_s(outputs[key]) - raw_rest:.3f}" for key in
                                  (("axis0", 0.1), ("axis0", "plain"), ("combine_all_modes", 0.1),
                                   ("combine_all_modes", "plain"))]


def test_the_figures_of_a_continued_stream_repeat():
    """The backend section's move back after the tests' UR5 move left
    undrained (finalize_tail=False), against the same move back on a fresh
    shaper: plain shaping and a 0.1 s margin's aligned tail."""
    figures = stated(
        r'the move back shaped plainly came out as on a fresh stream under `"per_axis"`, whose impulses are shorter '
        r'than the rest; under `"axis0"` up to (\d+) mrad apart and (\d+) rows long instead of (\d+) \(the first '
        r'move\'s latched modes\), and under `"combine_all_modes"`, whose impulse outlasts the rest, up to (\d+) mrad '
        r'apart and (\d+) rows instead of (\d+)\. With a 0\.1 s margin its aligned tail handed over in (\d+) rows '
        r'instead of (\d+) under `"axis0"`, and under `"combine_all_modes"` returned the raw command where a fresh '
        r'stream hands over')
    move = quintic_move()
    back = quintic_move(start=move[-1], goal=move[0])

    def move_back(policy, undrained, **arguments):
        native = ur5_shaper(shared_impulse_policy=policy)
        if undrained:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", _korrin_shaper.AlignedTailFallbackWarning)
                native.process_trajectory(move, finalize_tail=False, **arguments)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", _korrin_shaper.AlignedTailFallbackWarning)
            positions = native.process_trajectory(back, **arguments).positions
        return positions, native.last_aligned_tail_outcome

    computed = []
    for policy in ("per_axis", "axis0", "combine_all_modes"):
        continued, _ = move_back(policy, True, residual_shaping_strategy=None)
        fresh, _ = move_back(policy, False, residual_shaping_strategy=None)
        if policy == "per_axis":
            assert np.array_equal(continued, fresh)
            continue
        rows = min(len(continued), len(fresh))
        computed += [round(np.abs(continued[:rows] - fresh[:rows]).max() * 1e3), len(continued), len(fresh)]
    margin = dict(residual_transition_margin_s=0.1)
    (continued, outcome), (fresh, fresh_outcome) = move_back("axis0", True, **margin), move_back("axis0", False, **margin)
    assert outcome == fresh_outcome == "handed_over"
    computed += [len(continued), len(fresh)]
    assert [int(value) for value in figures] == computed
    assert [move_back("combine_all_modes", undrained, **margin)[1] for undrained in (True, False)] == [
        "raw_command", "handed_over"]


@pytest.mark.parametrize("policy", ["per_axis", "axis0", "combine_all_modes"])
@pytest.mark.parametrize("sample_time_s", [0.004, 0.001])
@pytest.mark.parametrize("residual_shaping_strategy", [None, "aligned_tail"])
def test_a_command_from_the_end_of_a_drained_call_shapes_as_on_a_fresh_stream(
        policy, sample_time_s, residual_shaping_strategy):
    move = quintic_move(ts=sample_time_s)
    back = quintic_move(start=move[-1], goal=move[0], ts=sample_time_s)
    arguments = dict(residual_shaping_strategy=residual_shaping_strategy, residual_transition_margin_s=0.1)
    native = ur5_shaper(sample_time_s=sample_time_s, shared_impulse_policy=policy)
    native.process_trajectory(move, **arguments)
    continued = native.process_trajectory(back, **arguments)
    fresh = ur5_shaper(sample_time_s=sample_time_s, shared_impulse_policy=policy).process_trajectory(back, **arguments)
    assert np.array_equal(continued.positions, fresh.positions)
    # The first row's derivatives come from the histories: equal to within rounding.
    np.testing.assert_allclose(continued.velocities, fresh.velocities, rtol=0.0, atol=1e-9)
    np.testing.assert_allclose(continued.accelerations, fresh.accelerations, rtol=0.0, atol=1e-6)


@pytest.mark.parametrize("after, distance, continues", [
    ("drained", 0.5e-9, True), ("drained", 2e-9, False),
    ("undrained", 1.9e-3, True), ("undrained", 2.1e-3, False),
    ("samples", 1.9e-3, True), ("samples", 2.1e-3, False)])
def test_a_whole_call_continues_the_stream_only_from_close_to_its_last_input(after, distance, continues):
    """The backend section's rule: within 1e-9 rad of the last input after a
    drained call, within twice the command's largest step (here 1 mrad) plus
    1e-9 rad after an undrained call or samples. A fresh stream starts on the
    command's first row (to rounding); a continued one eases into it from the
    last input, 0.5e-9 rad away at the least here."""
    native = ur5_shaper(shared_impulse_policy="axis0")
    move = quintic_move()
    if after == "samples":
        for row in move:
            native.process_sample(row)
    else:
        native.process_trajectory(move, residual_shaping_strategy=None, finalize_tail=after == "drained")
    command = move[-1] + distance + np.outer(np.arange(30) * 1e-3, np.ones(6))
    shaped = native.process_trajectory(command, residual_shaping_strategy=None).positions
    assert np.allclose(shaped[0], command[0], rtol=0.0, atol=1e-12) != continues


def test_train_base_angles_reach_a_legacy_network_only(tmp_path):
    """The configuration table's row: a legacy network with a manifest (the
    example network without its j0_rad input) sees the tool as if the base
    joint stood at train_base_angles_rad; the example network, whose features
    include j0_rad, uses its manifest's reference angles whatever the
    setting; without a manifest nothing loads. Seen from side_length_m 0.3,
    since a base turn about the origin moves neither elevation nor distance."""
    example = ROOT / "examples" / "models" / "arm6_shaper"
    legacy = tmp_path / "legacy"
    legacy.mkdir()
    weights = json.loads((example / "shaper_models.native.json").read_text())
    for axis in weights["axes"]:
        first = axis["layers"][0]
        first["weight"] = [row[1:] for row in first["weight"]]
        first["in_features"] = 3
    weights.update(feature_names=["v_deg", "r_mm", "inertia"], feature_units=["deg", "mm", "kg_m2"],
                   input_feature_count=3)
    (legacy / "shaper_models.native.json").write_text(json.dumps(weights))
    manifest = json.loads((example / "model_bundle.json").read_text())
    manifest.update(feature_names=weights["feature_names"], feature_units=weights["feature_units"],
                    input_feature_count=3, base_joint_count=0, base_joint_reference_angles=[])
    (legacy / "model_bundle.json").write_text(json.dumps(manifest))
    pose = state(quintic_move()[0])

    def first_mode(directory, angles):
        native = ur5_shaper(model_directory=str(directory), side_length_m=0.3, train_base_angles_rad=angles)
        return native.infer_fitted_modes(pose)[0][1][0][0]

    assert _korrin_shaper.model.ModelBundle.load(str(legacy)).feature_schema.is_legacy
    assert first_mode(legacy, [0.0]) != first_mode(legacy, [0.5])
    assert first_mode(example, [0.0]) == first_mode(example, [0.5])
    (legacy / "model_bundle.json").unlink()
    with pytest.raises(FileNotFoundError, match="model_bundle.json does not exist$"):
        ur5_shaper(model_directory=str(legacy))


def test_a_tool_path_waits_for_the_delay_its_policy_picks():
    """The backend section's rows past a plainly shaped tool path: x, y and
    z share one impulse, which under per_axis convolves every joint's modes
    as combine_all_modes does (the longest delay), and under axis0 holds
    joint 0's alone (the least)."""
    import test_native_shaper_orientations as orientations

    policies = ("per_axis", "combine_all_modes", "max_delay_axis", "axis0")
    figures = []
    for ts in (0.004, 0.001):
        past = {policy: [] for policy in policies}
        for policy in policies:
            native = ur5_shaper(shared_impulse_policy=policy, sample_time_s=ts)
            for path in orientations.pose_paths(ts).values():
                for command in (path, path[:, :3]):
                    shaped = native.process_task_space_trajectory(command, orientations.Q_START,
                                                                  residual_shaping_strategy=None)
                    past[policy].append(len(shaped.positions) - len(command))
        assert all(abs(a - b) <= 1 for a, b in zip(past["per_axis"], past["combine_all_modes"]))
        assert all(a < m < c for a, m, c in zip(past["axis0"], past["max_delay_axis"], past["per_axis"]))
        shared = past["per_axis"] + past["combine_all_modes"]
        figures += [min(shared), max(shared), min(past["max_delay_axis"]), max(past["max_delay_axis"]),
                    min(past["axis0"]), max(past["axis0"])]
    assert [int(value) for value in stated(
        r"at 250 Hz (\d+)–(\d+) under `\"per_axis\"` and `\"combine_all_modes\"` \(the same to a row\), "
        r"(\d+)–(\d+) under `\"max_delay_axis\"`, (\d+)–(\d+) under `\"axis0\"`; at 1 kHz (\d+)–(\d+), "
        r"(\d+)–(\d+) and (\d+)–(\d+)")] == figures


def test_held_fingers_and_joints_beyond_the_model_pass_unshaped_where_nothing_shapes_them():
    """The backend section on the Panda with the 6-axis example model: plain
    shaping under per_axis, or with shared_impulse_shapes_all_joints=False,
    returns the seventh arm joint and the held fingers as commanded, bit for
    bit; a shared impulse over all joints, or a hand-over's blend, keeps the
    fingers within the rounding the guide states (its 96 moves, seed 46)."""
    from backend_fixtures import configuration_arguments
    from dynamics_fixtures import PANDA_URDF

    rng = np.random.default_rng(46)
    worst = 0.0
    for ts in (0.004, 0.001):
        for policy in ("per_axis", "axis0", "max_delay_axis", "combine_all_modes"):
            for all_joints in (True, False):
                native = _korrin_shaper.NativeShaper(_korrin_shaper.BackendConfiguration(**configuration_arguments(
                    sample_time_s=ts, urdf_filepath=str(PANDA_URDF), num_joints=9, shared_impulse_policy=policy,
                    shared_impulse_shapes_all_joints=all_joints)))
                for _ in range(6):
                    finger = rng.uniform(0.0, 0.04)
                    start = np.concatenate([[0.0, -0.5, 0.0, -2.0, 0.0, 1.5, 0.8] + rng.uniform(-0.2, 0.2, 7),
                                            [finger, finger]])
                    goal = start + np.concatenate([rng.uniform(-0.5, 0.5, 7), [0.0, 0.0]])
                    command = quintic_move(start=start, goal=goal, ts=ts)
                    plain = native.process_trajectory(command, residual_shaping_strategy=None).positions
                    aligned = native.process_trajectory(command, residual_transition_margin_s=0.1).positions
                    passes = policy == "per_axis" or not all_joints
                    assert np.array_equal(plain[:len(command), 6:], command[:, 6:]) == passes
                    if passes:
                        assert np.all(plain[len(command):, 6:] == command[-1, 6:])
                    worst = max(worst, np.abs(plain[:, 7:] - finger).max(), np.abs(aligned[:, 7:] - finger).max())
    assert f"{worst:.2g}" == stated(r"within rounding of the value held \(up to ([0-9.e-]+) m on fingers held")
