"""What an AlignedTailFallbackWarning advises beyond plain shaping, fitted to
the call that warned: a planned switch only to a call that takes
residual_switch_limits, the per_axis sentence wherever a switch is advised
under per_axis, and neither a margin nor a switch to a command whose
alignment target leaves the shortest switch (four samples up to the target)
no room, whatever the call passes."""

import warnings

import numpy as np
import pytest

import _korrin_shaper
from backend_fixtures import quintic_move, ur5_shaper

Warning_ = _korrin_shaper.AlignedTailFallbackWarning
Limits = _korrin_shaper.control.shaper.ResidualSwitchLimits
PREFIX = "the aligned tail returned the raw command, unshaped: "
PLAIN = "Pass residual_shaping_strategy=None to shape the whole command"
PER_AXIS = " Under per_axis each joint lags by its own impulse's delay"


def entered(samples):
    """The tests' quintic entered `samples` samples into its move: it starts in
    motion, and its final braking builds up soon after its first sample."""
    return quintic_move()[samples:]


def tool_path(native, joints):
    return np.array([native.compute_forward_kinematics(q) for q in joints])


# Each call that can warn, with the command's joints and its keywords.
CALLS = {
    "process_trajectory": lambda native, joints, **given: native.process_trajectory(joints, **given),
    "create_windowed_buffer": lambda native, joints, **given: native.create_windowed_buffer(
        joints, window_s=0.1, **given).fill_available(),
    "qualify_windowed_buffer": lambda native, joints, **given: native.qualify_windowed_buffer(
        joints, window_s=0.1, **given),
    "process_task_space_trajectory": lambda native, joints, **given: native.process_task_space_trajectory(
        tool_path(native, joints), joints[0], **given),
    "create_task_space_windowed_buffer": lambda native, joints, **given: native.create_task_space_windowed_buffer(
        tool_path(native, joints), joints[0], window_s=0.1, **given),
}


def advice_of(native, call, joints, **given):
    """The reason and the advice of the one warning that `call` gives."""
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always", Warning_)
        CALLS[call](native, joints, **given)
    [text] = [str(entry.message) for entry in record if issubclass(entry.category, Warning_)]
    reason = native.last_residual_switch_diagnostics.fallback_reasons[-1]
    assert native.last_aligned_tail_outcome == "raw_command"
    assert text.startswith(PREFIX + reason + ". ")
    return reason, text[len(PREFIX + reason + ". "):]


@pytest.mark.parametrize("policy", ["axis0", "per_axis"])
@pytest.mark.parametrize("call", list(CALLS))
def test_a_switch_is_advised_only_to_the_calls_that_take_switch_limits(call, policy):
    """Every ramp of this command steps the output where the shaped command
    lags: a planned switch is what a joint-space call could pass instead, the
    windowed buffer's fill and its qualification included. A task-space call
    takes no residual_switch_limits and is not advised them; under per_axis
    every call adds why per_axis needs longer hand-overs."""
    native = ur5_shaper(shared_impulse_policy=policy)
    reason, advice = advice_of(native, call, entered(24), residual_transition_margin_s=0.004)
    assert reason.startswith("no ramp the command leaves room for keeps the hand-over free of a step")
    offered = ("; a task-space call has no other hand-over to offer." if "task_space" in call else
               ", or plan the hand-over as a switch with residual_switch_limits.")
    assert advice.startswith(PLAIN + offered)
    assert advice[len(PLAIN + offered):].startswith(PER_AXIS) == (policy == "per_axis")


# Alignment targets on the command's sample 2 and 1: the longest switch, from
# the first sample, spans 3 and 2 samples.
@pytest.mark.parametrize("policy", ["combine_all_modes", "per_axis"])
@pytest.mark.parametrize("samples, target", [(30, 2), (32, 1)])
def test_a_target_that_leaves_no_room_for_a_switch_is_advised_no_margin(policy, samples, target):
    """With switch limits and no margin the warning names the target, not
    the margin, and advises nothing but plain shaping: a margin that spans
    the hand-over leaves the same switch no room."""
    native = ur5_shaper(shared_impulse_policy=policy)
    listed = (f"the alignment target lies on the command's sample {target}, which leaves {target + 1} samples "
              "up to the alignment target, fewer than the 4 the shortest switch spans")
    for margin_s in (0.0, 0.1):
        reason, advice = advice_of(native, "process_trajectory", entered(samples),
                                   residual_transition_margin_s=margin_s, residual_switch_limits=Limits())
        assert (reason, advice) == (listed, PLAIN + "; no transition margin or switch gives this command room "
                                                   "to hand over.")


@pytest.mark.parametrize("policy", ["combine_all_modes", "per_axis"])
def test_a_target_on_the_fourth_sample_leaves_the_shortest_switch_room(policy):
    """A target on the command's sample 3 leaves 4 samples up to it, as many
    as the shortest switch spans: the switch from the first sample is
    searched for (the default limits find none), not refused as too short."""
    native = ur5_shaper(shared_impulse_policy=policy)
    reason, _ = advice_of(native, "process_trajectory", entered(29), residual_transition_margin_s=0.008,
                          residual_switch_limits=Limits())
    assert list(native.last_residual_switch_diagnostics.attempted_duration_samples) == [4]
    assert reason == ("no switch within the limits was found in the one switch duration the search tried "
                      "(4 samples); the longest starts on the command's first sample")


@pytest.mark.parametrize("policy", ["combine_all_modes", "per_axis"])
def test_no_ramp_before_a_target_too_early_for_a_switch_is_advised_no_switch(policy):
    """The ramps before a target on the command's sample 2 step the output,
    and the switch that could replace them would span at most 3 samples: the
    warning advises plain shaping alone, and the switch it leaves out indeed
    returns the raw command."""
    native = ur5_shaper(shared_impulse_policy=policy)
    reason, advice = advice_of(native, "process_trajectory", entered(30), residual_transition_margin_s=0.004)
    assert reason.startswith("no ramp the command leaves room for keeps the hand-over free of a step")
    assert advice == PLAIN + "."
    reason, _ = advice_of(native, "process_trajectory", entered(30), residual_transition_margin_s=0.004,
                          residual_switch_limits=Limits())
    assert reason.startswith("the alignment target lies on the command's sample 2")


def test_a_search_names_the_attempts_and_the_longest_switch_only_as_far_as_it_went():
    """One attempt tries a short switch: the reason says the attempt was spent
    and nothing of the longest switch, which it did not try, and the advice
    is more attempts. Three attempts reach the longest switch, from the
    command's first sample, with one left over: the reason says where it
    starts, and neither more attempts nor a longer max_search_s is advised."""
    native = ur5_shaper(shared_impulse_policy="combine_all_modes")

    def search(attempts):
        reason, advice = advice_of(native, "process_trajectory", quintic_move(), residual_transition_margin_s=0.02,
                                   residual_switch_limits=Limits(max_velocity_rad_s=[0.3] * 6,
                                                                 max_qp_attempts=attempts))
        return reason, advice, list(native.last_residual_switch_diagnostics.attempted_duration_samples)

    reason, advice, [short] = search(1)
    assert reason == ("no switch within the limits was found in the one switch duration the search tried "
                      f"({short} samples); it spent the one attempt max_qp_attempts allows")
    assert advice.endswith(", or more max_qp_attempts.") and "max_search_s" not in advice
    reason, advice, tried = search(3)
    assert len(tried) == 2 and max(tried) > short
    assert reason == ("no switch within the limits was found among the 2 switch durations the search tried "
                      f"({min(tried)} to {max(tried)} samples); the longest starts on the command's first sample")
    assert "max_qp_attempts" not in advice and "max_search_s" not in advice
