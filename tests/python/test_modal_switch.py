"""control.shaper's discrete modal cascade and explicit modal switch: the
cascade against scipy's zero-order hold, switch trajectories replayed through
an independent simulation of the modes, argument conversion and the
read-only result records."""

import gc
import types

import numpy as np
import pytest
import scipy.linalg
import scipy.signal

from _korrin_shaper.control import shaper
from _korrin_shaper.util import timing

DT = 0.004


# ---------------------------------------------------------------------------
# Independent model of the modes: scipy's zero-order hold of each continuous
# mode (2 zeta wn s + wn^2) / (s^2 + 2 zeta wn s + wn^2), the first mode's
# output driving the second one sample later.


def continuous_mode(wn, zeta):
    a = np.array([[0.0, 1.0], [-(wn**2), -2.0 * zeta * wn]])
    b = np.array([[0.0], [wn**2]])
    c = np.array([[1.0, 2.0 * zeta / wn]])
    return a, b, c, np.zeros((1, 1))


def held_modes(modes, dt):
    return [scipy.signal.cont2discrete(continuous_mode(wn, zeta), dt, method="zoh")[:3] for wn, zeta in modes]


def simulate_modes(modes, dt, commands, rest_command):
    """Output of the mode chain for each command, starting at rest under
    `rest_command`; the input of each later mode is the previous mode's
    output one sample earlier."""
    signal = np.asarray(commands, dtype=float)
    rest = float(rest_command)
    for a, b, c in held_modes(modes, dt):
        state = np.linalg.solve(np.eye(2) - a, b[:, 0] * rest)
        outputs = np.empty_like(signal)
        for k, u in enumerate(signal):
            state = a @ state + b[:, 0] * u
            outputs[k] = (c @ state)[0]
        signal = np.concatenate([[rest], outputs[:-1]])  # next mode sees it one sample later
        last_outputs = outputs
    return last_outputs


# ---------------------------------------------------------------------------
# Cascades


@pytest.mark.parametrize("modes", [[[10.0, 0.1]], [[25.0, 0.04], [90.0, 0.15]]])
def test_cascade_matches_scipy_zero_order_hold(modes):
    cascade = shaper.build_discrete_modal_cascade(np.array(modes), DT)
    held = held_modes(modes, DT)
    if len(modes) == 1:
        a, b, c = held[0]
    else:
        (a0, b0, c0), (a1, b1, c1) = held
        a = np.block([[a0, np.zeros((2, 2))], [b1 @ c0, a1]])
        b = np.vstack([b0, np.zeros((2, 1))])
        c = np.hstack([np.zeros((1, 2)), c1])
    np.testing.assert_allclose(cascade.a_matrix, a, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(cascade.b_matrix, b, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(cascade.c_matrix, c, rtol=0, atol=1e-15)
    np.testing.assert_array_equal(cascade.d_matrix, [[0.0]])
    # The mode matrices are exp(A_c T).
    for k, (wn, zeta) in enumerate(modes):
        block = cascade.a_matrix[2 * k : 2 * k + 2, 2 * k : 2 * k + 2]
        np.testing.assert_allclose(block, scipy.linalg.expm(continuous_mode(wn, zeta)[0] * DT), rtol=1e-13,
                                   atol=1e-13)
    gain = (cascade.c_matrix @ np.linalg.solve(np.eye(len(a)) - cascade.a_matrix, cascade.b_matrix))[0, 0]
    assert gain == pytest.approx(1.0, abs=1e-8)
    assert cascade.sample_period_s == DT
    np.testing.assert_array_equal(cascade.modes_rad_s, modes)


def test_cascade_response_matches_an_independent_simulation():
    modes = [[25.0, 0.04], [90.0, 0.15]]
    cascade = shaper.build_discrete_modal_cascade(modes, DT)
    history = 0.3 + 0.02 * np.sin(np.arange(40) * 0.3)
    state = shaper.modal_cascade_state_from_command_history(cascade, history)
    commands = np.concatenate([np.linspace(0.3, 0.8, 30), np.full(50, 0.8)])
    ours = shaper.predict_modal_cascade_response(cascade, commands, state)
    reference = simulate_modes(modes, DT, np.concatenate([history, commands]), history[0])[len(history) :]
    np.testing.assert_allclose(ours, reference, rtol=0, atol=1e-12)
    rest = shaper.steady_state_modal_cascade_state(cascade, 0.8)
    np.testing.assert_allclose(shaper.predict_modal_cascade_response(cascade, np.full(10, 0.8), rest), 0.8,
                               rtol=0, atol=1e-12)


def test_cascade_attributes_are_read_only_views_that_keep_it_alive():
    cascade = shaper.build_discrete_modal_cascade([[10.0, 0.1]], DT)
    a = cascade.a_matrix
    expected = a.copy()
    assert a.dtype == np.float64 and a.ndim == 2 and not a.flags.writeable
    with pytest.raises(ValueError):
        a[0, 0] = 1.0
    with pytest.raises(AttributeError):
        cascade.a_matrix = expected
    del cascade
    gc.collect()
    np.testing.assert_array_equal(a, expected)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: shaper.build_discrete_modal_cascade(np.zeros((3, 2)) + [5.0, 0.1], DT),
         "modes_rad_s must contain one or two [wn, zeta] rows"),
        (lambda: shaper.build_discrete_modal_cascade([[5.0, 0.1]], 0.0), "sample_period_s must be finite and positive"),
        (lambda: shaper.build_discrete_modal_cascade([[5.0, 1.0]], DT),
         "modal damping ratios must be between zero and one"),
        (lambda: shaper.steady_state_modal_cascade_state(CASCADE, float("nan")), "command_rad must be finite"),
        (lambda: shaper.modal_cascade_state_from_command_history(CASCADE, []),
         "command_history_rad must be a nonempty finite vector"),
        (lambda: shaper.predict_modal_cascade_response(CASCADE, [1.0], [0.0, 0.0, 0.0]),
         "initial_state has the wrong shape or contains non-finite values"),
    ],
)
def test_cascade_functions_raise_value_errors(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message


CASCADE = shaper.build_discrete_modal_cascade([[10.0, 0.1]], DT)


def test_cascade_functions_take_keywords_and_require_every_argument():
    state = shaper.steady_state_modal_cascade_state(cascade=CASCADE, command_rad=2)
    result = shaper.predict_modal_cascade_response(cascade=CASCADE, command_rad=[2.0, 2.0], initial_state=state)
    assert result.dtype == np.float64 and result.flags.writeable
    with pytest.raises(TypeError):
        shaper.predict_modal_cascade_response(CASCADE, [2.0])


@pytest.mark.parametrize(
    "name",
    ["DiscreteModalCascade", "ExplicitModalSwitchQpReport", "ExplicitModalSwitchOptimizationResult",
     "ResampledExplicitModalSwitchOptimizationResult"],
)
def test_record_classes_cannot_be_made_or_derived_from_in_python(name):
    record = getattr(shaper, name)
    with pytest.raises(TypeError):
        record()
    with pytest.raises(TypeError):
        type("Derived", (record,), {})


# ---------------------------------------------------------------------------
# Switch problems: a rest-to-rest quintic move, history at rest before it.

MODES = {0: [[2 * np.pi * 8.0, 0.05]], 1: [[2 * np.pi * 6.0, 0.03], [2 * np.pi * 15.0, 0.08]]}


def quintic_move(start, end, samples, dt=DT, t0=0.0):
    start = np.asarray(start, float)
    end = np.asarray(end, float)
    duration = dt * (samples - 1)
    s = np.linspace(0.0, 1.0, samples)[:, None]
    delta = end - start
    positions = start + delta * (10 * s**3 - 15 * s**4 + 6 * s**5)
    velocities = delta * 30 * s**2 * (1 - s) ** 2 / duration
    accelerations = delta * 60 * s * (1 - s) * (1 - 2 * s) / duration**2
    return timing.JointTrajectory(positions, velocities, accelerations, t0 + dt * np.arange(samples))


def rest_history(position, samples, t0=0.0, dt=DT):
    return timing.JointTrajectory(np.tile(np.asarray(position, float), (samples, 1)),
                                  time=t0 - dt * np.arange(samples, 0, -1))


START = [0.0, 0.2]
END = [0.3, -0.1]
REFERENCE = quintic_move(START, END, 61)
HISTORY = rest_history(START, 20)
NO_LIMITS = timing.JointStateLimits()


def solve(**overrides):
    arguments = dict(native_reference=REFERENCE, command_history=HISTORY, fixed_tail=None, limits=NO_LIMITS,
                     modes_rad_s_by_axis=MODES, terminal_horizon_s=0.2, modal_objective_weight=100.0,
                     acceleration_weight=1e-3, jerk_weight=1e-5)
    arguments.update(overrides)
    return shaper.solve_explicit_modal_switch_trajectory(**arguments)


def replayed_residual(modes, positions, axis, horizon, tail=None):
    """Terminal residual of one axis, from rest at the history, through the
    switch, the tail and the held final position."""
    commands = [positions[:, axis]]
    final = positions[-1, axis]
    if tail is not None:
        commands.append(tail[:, axis])
        final = tail[-1, axis]
    commands.append(np.full(horizon, final))
    outputs = simulate_modes(modes, DT, np.concatenate([HISTORY.positions[:, axis]] + commands),
                             HISTORY.positions[0, axis])
    return outputs[-horizon:] - final


@pytest.mark.parametrize("tail_samples", [0, 5])
def test_switch_replayed_through_the_modes_settles_within_the_bound(tail_samples):
    bounds = [2e-3, 1e-3]
    tail = None
    if tail_samples:
        tail_positions = np.tile(END, (tail_samples, 1)) + 0.002 * np.arange(1, tail_samples + 1)[:, None]
        tail = timing.JointTrajectory(tail_positions, time=REFERENCE.time[-1] + DT * np.arange(1, tail_samples + 1))
    result = solve(fixed_tail=tail, max_terminal_residual_rad=bounds)
    horizon = 50
    positions = result.trajectory.positions
    assert positions.shape == (61, 2)
    for axis, bound in zip((0, 1), bounds):
        residual = replayed_residual(MODES[axis], positions, axis, horizon, None if tail is None else tail.positions)
        assert np.max(np.abs(residual)) <= bound + 1e-7
        np.testing.assert_allclose(result.terminal_residual_by_axis_rad[axis], residual, rtol=0, atol=1e-6)
        # The bound is what keeps the residual down: the reference itself rings more.
        unshaped = replayed_residual(MODES[axis], REFERENCE.positions, axis, horizon,
                                     None if tail is None else tail.positions)
        assert np.max(np.abs(unshaped)) > 2 * bound
    assert result.report.status in ("Solved", "AlmostSolved")
    assert result.report.max_terminal_residual_bound_violation_rad < 1e-7


def test_resampled_switch_replayed_at_the_native_rate():
    bounds = [2e-3, 1e-3]
    result = shaper.solve_resampled_explicit_modal_switch_trajectory(
        REFERENCE, HISTORY, None, NO_LIMITS, MODES, 0.2, 100.0, optimization_frequency_hz=100.0,
        acceleration_weight=1e-3, jerk_weight=1e-5, max_terminal_residual_rad=bounds)
    assert result.optimization_frequency_hz == pytest.approx(100.0)
    assert result.coarse_result.trajectory.positions.shape == (25, 2)
    np.testing.assert_array_equal(result.trajectory.time, REFERENCE.time)
    excess = 0.0
    for axis, bound in zip((0, 1), bounds):
        residual = replayed_residual(MODES[axis], result.trajectory.positions, axis, 50)
        np.testing.assert_allclose(result.terminal_residual_by_axis_rad[axis], residual, rtol=0, atol=1e-12)
        assert result.terminal_peak_residual_by_axis_rad[axis] == pytest.approx(np.max(np.abs(residual)), abs=1e-12)
        excess = max(excess, np.max(np.abs(residual)) - bound)
        # On the optimisation grid the bound holds.
        assert np.max(np.abs(result.coarse_result.terminal_residual_by_axis_rad[axis])) <= bound + 1e-7
    # Between the grid's samples the rebuilt switch may ring a little more; the
    # result says by how much, and judges it.
    assert result.max_terminal_residual_bound_violation_rad == pytest.approx(excess, abs=1e-12)
    assert result.native_constraints_satisfied == (excess <= 1e-7)
    assert result.continuous_jerk_limit_margin_rad_per_s3 is None  # no jerk box


# On the native grid the resampled solve is the native one: the residual its
# program predicts is the residual of the command it returns, replayed through
# the modes, and a bound met there is met at the native rate. One joint moves
# 0.5 rad with a speed that rises linearly from the history's first sample (as
# a raw command that a switch takes over does), is held, and falls to rest at
# the end of a fixed tail after the switch; one lightly damped 10 Hz mode is
# bounded to 1e-5 rad over 0.5 s and not weighted otherwise, so the solve sits
# on the bound. Counted in grid periods between the rounded instants, the
# history and the tail come out a hair off whole numbers (the 355 tail periods
# at 1 kHz as 355.00000000000006).


def ramped_move(dt, start_s, history, window, tail):
    total = history + window + tail
    ramp = 0.4 * total
    i = np.arange(total)
    positions = np.cumsum(np.minimum(np.minimum(i / ramp, 1.0), (total - 1 - i) / ramp))
    positions *= 0.5 / positions[-1]

    def piece(first, count, first_time):
        return timing.JointTrajectory(positions[first:first + count, None], time=first_time + dt * np.arange(count))

    return (piece(history, window, start_s), piece(0, history, start_s - history * dt),
            piece(history + window, tail, start_s + window * dt))


@pytest.mark.parametrize(
    "dt, start_s, samples",
    [(0.001, 0.0, (200, 301, 355)), (0.001, 100.25, (200, 301, 355)), (0.002, 12.345, (100, 151, 178)),
     (0.002, 100.25, (100, 151, 178)), (0.004, 0.5, (50, 76, 89)), (0.004, 12.345, (50, 76, 89))],
    ids=["1khz-tail", "1khz-history", "500hz-history", "500hz-tail", "250hz-history", "250hz-tail"],
)
def test_on_the_native_grid_the_predicted_residual_is_the_native_one(dt, start_s, samples):
    reference, history, tail = ramped_move(dt, start_s, *samples)
    modes = {0: [[2 * np.pi * 10.0, 0.02]]}
    bound = 1e-5
    result = shaper.solve_resampled_explicit_modal_switch_trajectory(
        reference, history, tail, NO_LIMITS, modes, 0.5, 0.0, optimization_frequency_hz=1.0 / dt,
        acceleration_weight=1e-3, jerk_weight=1e-5, max_terminal_residual_rad=bound)
    coarse = result.coarse_result
    assert coarse.trajectory.positions.shape == (samples[1], 1)
    # The returned command replayed from the history's first sample: the
    # switch, the tail, and the final position held over 0.5 s.
    horizon = round(0.5 / dt)
    final = tail.positions[-1, 0]
    commands = np.concatenate([history.positions[:, 0], result.trajectory.positions[:, 0], tail.positions[:, 0],
                               np.full(horizon, final)])
    replayed = simulate_modes(modes[0], dt, commands, history.positions[0, 0])[-horizon:] - final
    np.testing.assert_allclose(result.terminal_residual_by_axis_rad[0], replayed, rtol=0, atol=1e-12)
    # What the program predicted on its grid: its modal states are solver
    # variables, so they agree to the solver's accuracy.
    predicted = coarse.terminal_residual_by_axis_rad[0]
    assert predicted.shape == (horizon,)
    np.testing.assert_allclose(predicted, replayed, rtol=0, atol=1e-9)
    assert coarse.terminal_peak_residual_by_axis_rad[0] == pytest.approx(bound, abs=5e-8)  # on the bound
    assert np.max(np.abs(replayed)) <= bound + 1e-7
    assert result.max_terminal_residual_bound_violation_rad <= 1e-7
    assert result.native_constraints_satisfied


# ---------------------------------------------------------------------------
# Arguments


def three_axis_problem():
    reference = quintic_move([0.0, 0.2, -0.1], [0.3, -0.1, 0.1], 61)
    history = rest_history([0.0, 0.2, -0.1], 20)
    modes = {0: [[50.0, 0.05]], 1: [[40.0, 0.04]], 2: [[60.0, 0.06]]}
    return reference, history, modes


def test_scalar_bound_applies_to_every_modeled_axis():
    reference, history, modes = three_axis_problem()
    result = shaper.solve_explicit_modal_switch_trajectory(reference, history, None, NO_LIMITS, modes, 0.2, 1.0,
                                                          max_terminal_residual_rad=0.005)
    listed = shaper.solve_explicit_modal_switch_trajectory(reference, history, None, NO_LIMITS, modes, 0.2, 1.0,
                                                          max_terminal_residual_rad=[0.005, 0.005, 0.005])
    unbounded = shaper.solve_explicit_modal_switch_trajectory(reference, history, None, NO_LIMITS, modes, 0.2, 1.0)
    assert min(unbounded.terminal_peak_residual_by_axis_rad.values()) > 0.005
    assert max(result.terminal_peak_residual_by_axis_rad.values()) <= 0.005 + 1e-7
    np.testing.assert_array_equal(result.trajectory.positions, listed.trajectory.positions)


def test_scalar_bound_may_be_a_misaligned_zero_dimensional_array():
    scalar = np.frombuffer(b"\0" + np.array([5e-4]).tobytes(), dtype=np.float64, offset=1).reshape(())
    result = solve(max_terminal_residual_rad=scalar)
    expected = solve(max_terminal_residual_rad=5e-4)
    np.testing.assert_array_equal(result.trajectory.positions, expected.trajectory.positions)


def test_bound_count_is_checked_by_the_solver_and_dimensions_by_the_binding():
    reference, history, modes = three_axis_problem()
    with pytest.raises(ValueError, match=r"^max_terminal_residual_rad must contain one value per modeled axis$"):
        shaper.solve_explicit_modal_switch_trajectory(reference, history, None, NO_LIMITS, modes, 0.2, 1.0,
                                                      max_terminal_residual_rad=[0.01, 0.02])
    with pytest.raises(ValueError,
                       match=r"^max_terminal_residual_rad must be a scalar or contain one value per modeled axis$"):
        shaper.solve_explicit_modal_switch_trajectory(reference, history, None, NO_LIMITS, modes, 0.2, 1.0,
                                                      max_terminal_residual_rad=[[0.01, 0.02, 0.03]])
    with pytest.raises(ValueError):  # numpy's own conversion error
        shaper.solve_explicit_modal_switch_trajectory(reference, history, None, NO_LIMITS, modes, 0.2, 1.0,
                                                      max_terminal_residual_rad="tight")


@pytest.mark.parametrize(
    "bounds",
    [np.array([2e-3, 99.0, 5e-4, 99.0])[::2], np.array([5e-4, 2e-3])[::-1], [2e-3, 5e-4],
     np.frombuffer(b"\0" + np.array([2e-3, 5e-4]).tobytes(), dtype=np.float64, offset=1)],
    ids=["strided", "reversed", "list", "misaligned"],
)
def test_one_dimensional_bounds_are_read_element_by_element(bounds):
    result = solve(max_terminal_residual_rad=bounds)
    expected = solve(max_terminal_residual_rad=np.array([2e-3, 5e-4]))
    np.testing.assert_array_equal(result.trajectory.positions, expected.trajectory.positions)
    assert result.terminal_peak_residual_by_axis_rad[1] <= 5e-4 + 1e-7


def test_defaults_and_optional_tail():
    explicit = solve(acceleration_weight=1.0, jerk_weight=0.01, tracking_weight=0.0)
    defaulted = shaper.solve_explicit_modal_switch_trajectory(REFERENCE, HISTORY, None, NO_LIMITS, MODES, 0.2, 100.0)
    np.testing.assert_array_equal(defaulted.trajectory.positions, explicit.trajectory.positions)
    resampled = shaper.solve_resampled_explicit_modal_switch_trajectory(REFERENCE, HISTORY, None, NO_LIMITS, MODES,
                                                                        0.2, 100.0)
    assert resampled.requested_optimization_frequency_hz == 250.0
    np.testing.assert_allclose(resampled.trajectory.positions, explicit.trajectory.positions, rtol=0, atol=1e-9)
    with pytest.raises(TypeError):
        shaper.solve_explicit_modal_switch_trajectory(REFERENCE, HISTORY, limits=NO_LIMITS, modes_rad_s_by_axis=MODES,
                                                      terminal_horizon_s=0.2, modal_objective_weight=1.0)
    for required in ("native_reference", "command_history", "limits"):
        with pytest.raises(TypeError):
            solve(**{required: None})


def test_modes_may_come_from_any_mapping_with_nonnegative_int_keys():
    proxied = solve(modes_rad_s_by_axis=types.MappingProxyType({1: MODES[1], 0: MODES[0]}))
    assert list(proxied.terminal_peak_residual_by_axis_rad) == [0, 1]
    with pytest.raises(TypeError):
        solve(modes_rad_s_by_axis={-1: MODES[0]})
    with pytest.raises(TypeError):
        solve(modes_rad_s_by_axis=[MODES[0]])
    with pytest.raises(ValueError, match=r"^modes_rad_s_by_axis must not be empty$"):
        solve(modes_rad_s_by_axis={})


def test_solver_errors_reach_python_with_their_messages():
    late_history = rest_history(START, 20, t0=-DT)
    with pytest.raises(ValueError, match=r"^command_history must end one native sample before the switch$"):
        solve(command_history=late_history)
    with pytest.raises(ValueError, match=r"^optimization_frequency_hz must be finite and positive$"):
        shaper.solve_resampled_explicit_modal_switch_trajectory(REFERENCE, HISTORY, None, NO_LIMITS, MODES, 0.2, 1.0,
                                                                optimization_frequency_hz=0.0)
    blocked = timing.JointStateLimits(q=timing.JointStateBox([0.25, 0.25], [1.0, 1.0]))
    with pytest.raises(RuntimeError, match=r"^Explicit modal switch optimization failed with status "):
        solve(limits=blocked)


@pytest.mark.parametrize("resampled", [False, True])
def test_programs_beyond_the_solver_indices_raise_memory_error(resampled):
    # 2.5e8 horizon samples at 4 ms: refused before any of it is allocated.
    arguments = (REFERENCE, HISTORY, None, NO_LIMITS, MODES, 1e6, 100.0)
    with pytest.raises(MemoryError):
        if resampled:
            shaper.solve_resampled_explicit_modal_switch_trajectory(*arguments, optimization_frequency_hz=1 / DT)
        else:
            shaper.solve_explicit_modal_switch_trajectory(*arguments)


def test_arguments_are_copied_before_the_solve():
    reference = REFERENCE.copy()
    result = solve(native_reference=reference)
    np.testing.assert_array_equal(result.trajectory.time, REFERENCE.time)
    assert result.trajectory is not reference


# ---------------------------------------------------------------------------
# Result records


def test_result_dicts_are_new_on_every_read_and_in_axis_order():
    result = solve(modes_rad_s_by_axis={1: MODES[1], 0: MODES[0]})
    first = result.modal_response_by_axis_rad
    second = result.modal_response_by_axis_rad
    assert first is not second and list(first) == [0, 1]
    np.testing.assert_array_equal(first[1], second[1])
    assert first[0].ndim == 1 and first[0].shape == (61 + 50,) and first[0].flags.writeable
    first[0][:] = 0.0
    assert np.any(result.modal_response_by_axis_rad[0] != 0.0)
    residual = result.terminal_residual_by_axis_rad
    assert residual[1].shape == (50,)
    assert isinstance(result.terminal_rms_residual_by_axis_rad[0], float)
    assert list(result.terminal_peak_residual_by_axis_rad) == [0, 1]


def test_state_views_and_references_keep_the_result_alive():
    result = shaper.solve_resampled_explicit_modal_switch_trajectory(REFERENCE, HISTORY, None, NO_LIMITS, MODES, 0.2,
                                                                     100.0, optimization_frequency_hz=100.0)
    coarse = result.coarse_result
    states = coarse.modal_states_by_axis
    report = coarse.report
    trajectory = result.trajectory
    copies = {axis: view.copy() for axis, view in states.items()}
    assert states[1].shape == (25 + 20, 4) and not states[1].flags.writeable
    with pytest.raises(ValueError):
        states[1][0, 0] = 1.0
    expected_positions = trajectory.positions
    del result, coarse
    gc.collect()
    for axis, view in states.items():
        np.testing.assert_array_equal(view, copies[axis])
    assert report.status in ("Solved", "AlmostSolved")
    np.testing.assert_array_equal(trajectory.positions, expected_positions)


def test_result_attributes_are_read_only():
    result = solve()
    for name in ("trajectory", "report", "normalized_terminal_residual_energy", "modal_states_by_axis"):
        with pytest.raises(AttributeError):
            setattr(result, name, None)
    with pytest.raises(AttributeError):
        result.report.status = "Solved"
    with pytest.raises(AttributeError):
        result.extra = 1


def test_report_fields():
    report = solve().report
    assert report.solver_cache_hits == 0 and report.solver_cache_misses == 1
    assert report.solver_cache_entry_count == 0 and report.solver_cache_estimated_bytes == 0
    assert report.solver_cache_hit is False
    assert isinstance(report.objective_value, float)
    assert report.variable_count == 3 * 61 * 2 + (61 + 50) * 6
    assert report.matrix_storage_bytes == 12 * (report.quadratic_nonzeros + report.constraint_nonzeros) + \
        8 * report.variable_count + 8
    assert report.max_constraint_violation < 1e-7


def test_resampled_result_fields():
    limits = timing.JointStateLimits(qddd=timing.JointStateBox([-2e4, -2e4], [2e4, 2e4]))
    result = shaper.solve_resampled_explicit_modal_switch_trajectory(REFERENCE, HISTORY, None, limits, MODES, 0.2,
                                                                     100.0, optimization_frequency_hz=90.0)
    assert result.requested_optimization_frequency_hz == 90.0
    assert result.optimization_frequency_hz == pytest.approx(22 / 0.24)
    margins = result.continuous_jerk_limit_margin_rad_per_s3
    assert isinstance(margins, list) and len(margins) == 2
    assert result.continuous_jerk_limit_margin_rad_per_s3 is not margins
    assert isinstance(result.native_constraints_satisfied, bool)
    assert result.total_time_s >= result.preparation_time_s >= 0.0
