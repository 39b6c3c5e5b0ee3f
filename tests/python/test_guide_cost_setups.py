"""The cost tables of the guides quote bench/call_costs.py; the guides' blocks
rebuild the setups of the rows a reader could not otherwise repeat (the
aligned tail's, the residual-switch recipe's and the joint tracker's 7-joint
arm). These tests hold the blocks to the benchmark's own setup, so that the
two cannot drift apart."""

import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

from test_user_guide import GUIDE, JOINT_TRACKER_GUIDE, ROOT, guide_block_namespace

# Run in a child: importing the benchmark pins its process to one core.
BENCH_SETUP = """
import json, sys
sys.path.insert(0, {bench!r})
import numpy as np
import call_costs
from joint_tracker_fixtures import second_order_record, smooth_move


def plain(value):
    return value.tolist() if hasattr(value, "tolist") else value


options = call_costs.aligned_tail_options()
limits = options["residual_switch_limits"]
envelope_ts, envelope_command, envelope_options = call_costs.envelope_scurve()
envelope_limits = envelope_options["residual_switch_limits"]
records = [second_order_record(j, 2 * np.pi * f, zeta) for j, (f, zeta) in enumerate(call_costs.JOINT_LOOPS)]
ts, recipe = call_costs.residual_switch_recipe()
switch = call_costs.shaper.ResidualSwitchPlanner(ts).plan(call_costs.shaper.ResidualSwitchRequest(**recipe)).solution
print(json.dumps(dict(
    command=call_costs.ur5_move(625).tolist(),
    limits={{name: plain(getattr(limits, name)) for name in LIMIT_NAMES}},
    margin_s=options["residual_transition_margin_s"],
    strategy=options["modal_inference_strategy"].name,
    envelope=dict(
        ts=envelope_ts, command=envelope_command.tolist(),
        limits={{name: plain(getattr(envelope_limits, name)) for name in LIMIT_NAMES}},
        margin_s=envelope_options["residual_transition_margin_s"],
        strategy=envelope_options["modal_inference_strategy"].name),
    loops=call_costs.JOINT_LOOPS,
    transfer_functions=[[record["numerator"], record["denominator"]] for record in records],
    reference_1s=smooth_move(250, 7).tolist(),
    reference_2s=smooth_move(500, 7).tolist(),
    recipe=dict(
        ts=ts, raw=recipe["raw_trajectory"].positions.tolist(), shaped=recipe["shaped_trajectory"].positions.tolist(),
        indexes=[recipe[name] for name in ("attach_index", "latest_start_index", "earliest_start_index",
                                           "output_stop_index")],
        advance_s=recipe["advance_s"],
        search=[recipe[name] for name in ("search_resolution_samples", "max_qp_attempts", "tracking_weight",
                                          "acceleration_weight", "jerk_weight")],
        bound=recipe["modal_config"].max_terminal_residual_rad,
        switch_start=switch.start_index, switch=switch.trajectory.positions.tolist()),
), default=str))
"""
LIMIT_NAMES = ("max_velocity_rad_s", "max_acceleration_rad_s2", "max_jerk_rad_s3", "max_search_s", "max_qp_attempts",
               "search_policy")


@pytest.fixture(scope="module")
def bench():
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(path for path in sys.path if path))
    script = f"LIMIT_NAMES = {LIMIT_NAMES!r}\n" + BENCH_SETUP.format(bench=str(ROOT / "bench"))
    child = subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True, text=True,
                           timeout=300, cwd=ROOT)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.splitlines()[-1])


def test_the_aligned_tail_block_is_the_benchmarks_setup(bench, monkeypatch):
    monkeypatch.chdir(ROOT)
    block = guide_block_namespace(GUIDE, "aligned tail, whole call")
    assert np.array_equal(block["command"], np.array(bench["command"]))
    limits = block["limits"]
    for name, value in bench["limits"].items():
        mine = getattr(limits, name)
        assert (str(mine) if name == "search_policy" else np.asarray(mine).tolist()) == value, name
    assert block["options"]["residual_transition_margin_s"] == bench["margin_s"]
    assert block["options"]["modal_inference_strategy"].name == bench["strategy"]
    assert block["native"].configuration.shared_impulse_policy == "combine_all_modes"


def test_the_residual_switch_recipe_is_the_benchmarks_request(bench, monkeypatch):
    """The cost row of ResidualSwitchPlanner.plan times the recipe the guide
    shows: the same trajectories, indexes (rest found to 1e-12 rad per
    sample, not by exact equality) and settings, and so the same switch."""
    monkeypatch.chdir(ROOT)
    block = guide_block_namespace(GUIDE, "output_stop_index=rest + 1")
    bench_recipe = bench["recipe"]
    target, limits, ts = block["target"], block["limits"], block["ts"]
    assert bench_recipe["ts"] == ts
    assert np.array_equal(block["raw"].positions, np.array(bench_recipe["raw"]))
    assert np.array_equal(block["shaped"].positions, np.array(bench_recipe["shaped"]))
    assert bench_recipe["indexes"] == [target.target_index, target.transition_start_index,
                                       target.switch_earliest_start_index, block["rest"] + 1]
    assert bench_recipe["advance_s"] == block["advance"]
    assert bench_recipe["search"] == [round(limits.search_resolution_s / ts), limits.max_qp_attempts,
                                      limits.tracking_weight, limits.acceleration_weight, limits.jerk_weight]
    assert bench_recipe["bound"] == block["bound"]
    assert bench_recipe["switch_start"] == block["solution"].start_index
    assert np.array_equal(np.array(bench_recipe["switch"]), block["switch"].positions)
    row = re.search(r"^\| `ResidualSwitchPlanner\.plan` \| the recipe above:[^|]*\((\d+)\) \|",
                    GUIDE.read_text(encoding="utf-8"), flags=re.MULTILINE)
    assert row and int(row.group(1)) == block["rest"] + 1


def test_the_envelope_block_is_the_benchmarks_setup(bench, monkeypatch):
    monkeypatch.chdir(ROOT)
    block = guide_block_namespace(GUIDE, "times the plain call")
    envelope = bench["envelope"]
    assert block["ts"] == envelope["ts"]
    assert np.array_equal(block["command"], np.array(envelope["command"]))
    limits = block["options"]["residual_switch_limits"]
    for name, value in envelope["limits"].items():
        mine = getattr(limits, name)
        assert (str(mine) if name == "search_policy" else np.asarray(mine).tolist()) == value, name
    assert block["options"]["residual_transition_margin_s"] == envelope["margin_s"]
    assert block["options"]["modal_inference_strategy"].name == envelope["strategy"]


def test_the_joint_tracker_block_is_the_benchmarks_arm(bench, monkeypatch):
    monkeypatch.chdir(ROOT)
    block = guide_block_namespace(JOINT_TRACKER_GUIDE, "pop_window, ")
    assert [list(loop) for loop in block["loops"]] == bench["loops"]
    assert [[record["numerator"], record["denominator"]] for record in block["records"]] == \
        bench["transfer_functions"]
    assert np.array_equal(block["reference"](250), np.array(bench["reference_1s"]))
    assert np.array_equal(block["reference"](500), np.array(bench["reference_2s"]))
