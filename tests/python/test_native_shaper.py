import functools
import gc
import re
import threading
import types
import warnings
import weakref

import numpy as np
import pytest

import _korrin_shaper
from backend_fixtures import (Q_GOAL, Q_START, TS, falls_back, quintic_move, state, ur5_shaper,
                              warned_as_its_outcome)
from check_fixtures import lets_go_of_the_interpreter_lock, raises_exactly
from model_fixtures import AxisNetwork, write_shaper_directory

Strategy = _korrin_shaper.control.shaper.ModalInferenceStrategy


@pytest.fixture(scope="module")
def shaper():
    """One UR5 shaper for the tests that only query it."""
    return ur5_shaper()


# --- construction and state ------------------------------------------------------------------

def test_construction_refuses_none_and_other_types():
    with pytest.raises(RuntimeError):
        _korrin_shaper.NativeShaper(None)
    with pytest.raises(TypeError):
        _korrin_shaper.NativeShaper("configuration")


def test_configuration_is_a_view_that_keeps_the_shaper_alive():
    native = ur5_shaper(tcp_payload_mass_kg=1.5)
    view = native.configuration
    assert view.tcp_payload_mass_kg == 1.5 and view.shared_impulse_policy == "per_axis"
    capabilities = native.capabilities
    assert capabilities.native_backend_available is True
    alive = weakref.ref(native)
    del native
    gc.collect()
    assert alive() is not None
    del view, capabilities
    gc.collect()
    assert alive() is None


def test_fresh_state_properties(shaper):
    fresh = ur5_shaper()
    assert fresh.current_vibration_shaping_weight == 1.0
    assert fresh.last_residual_switch_diagnostics is None
    diagnostics = fresh.shaping_diagnostics
    assert type(diagnostics) is _korrin_shaper.control.runtime.BaseShaperDiagnostics
    assert diagnostics.shaped_samples == 0


def test_closed_shaper_refuses_work_but_answers_reads():
    closed = ur5_shaper()
    closed.close()
    closed.close()
    with raises_exactly(RuntimeError, "NativeShaper is closed"):
        closed.process_sample(Q_START)
    with raises_exactly(RuntimeError, "NativeShaper is closed"):
        closed.reset()
    assert closed.configuration.num_joints == 6
    assert closed.current_vibration_shaping_weight == 1.0


def test_payload_changes_the_reflected_inertia():
    native = ur5_shaper()
    unloaded = native.compute_inertia(Q_START)
    view = native.configuration
    native.set_tcp_payload_mass_kg(3.0)
    assert native.compute_inertia(Q_START)[1] > unloaded[1] + 0.1
    # The configuration reports the payload in use, also through an older view.
    assert native.configuration.tcp_payload_mass_kg == 3.0 and view.tcp_payload_mass_kg == 3.0
    with pytest.raises(TypeError):
        native.set_tcp_payload_mass_kg("heavy")
    with raises_exactly(ValueError, "tcp_payload_mass_kg must be finite and nonnegative"):
        native.set_tcp_payload_mass_kg(-1.0)
    # Neither a refused payload nor one for a single command changes it.
    with falls_back(match="decelerates from its first sample"):
        native.process_trajectory(quintic_move(0.1, 0.0), tcp_payload_mass_kg=5.0)
    assert view.tcp_payload_mass_kg == 3.0
    np.testing.assert_array_equal(native.compute_inertia(Q_START),
                                  ur5_shaper(tcp_payload_mass_kg=3.0).compute_inertia(Q_START))


def test_a_payload_that_overflows_the_mass_matrix_is_refused_wherever_it_is_given():
    """1e308 kg passes the configuration's own check (finite, nonnegative) but
    would give the mass matrix, and so the inferred modes, infinities."""
    message = "tcp_payload must leave the mass matrix finite; received 1e+308 kg"
    with raises_exactly(ValueError, message):
        ur5_shaper(tcp_payload_mass_kg=1e308)
    native = ur5_shaper()
    with raises_exactly(ValueError, message):
        native.set_tcp_payload_mass_kg(1e308)
    with raises_exactly(ValueError, message):
        native.process_trajectory(quintic_move(0.1, 0.0), tcp_payload_mass_kg=1e308,
                                  residual_shaping_strategy=None)
    assert native.configuration.tcp_payload_mass_kg == 0.0
    assert np.isfinite(native.compute_inertia(Q_START)).all()


def test_a_shaper_built_from_a_configuration_whose_payload_is_being_set_gets_one_payload():
    """set_tcp_payload_mass_kg and the copy of the configuration a new shaper
    is built from both run without the interpreter lock: each copy holds one
    of the payloads set, whatever the interleaving (the field is atomic)."""
    native = ur5_shaper()
    payloads = (0.1, 1.5)

    def set_payloads():
        for k in range(200):
            native.set_tcp_payload_mass_kg(payloads[k % 2])

    setter = threading.Thread(target=set_payloads)
    setter.start()
    built = [_korrin_shaper.NativeShaper(native.configuration) for _ in range(20)]
    setter.join()
    assert {shaper.configuration.tcp_payload_mass_kg for shaper in built} <= {0.0, *payloads}
    assert native.configuration.tcp_payload_mass_kg == payloads[1]


# --- queries ---------------------------------------------------------------------------------

def test_kinematic_queries_match_the_dynamics_of_the_same_robot(shaper):
    dynamics = _korrin_shaper.Dynamics(shaper.configuration.urdf_filepath)
    position, _ = dynamics.get_forward_kinematics(Q_START)
    np.testing.assert_allclose(shaper.compute_forward_kinematics(list(Q_START)), position,
                               atol=1e-12)
    np.testing.assert_allclose(shaper.compute_inertia(Q_START),
                               np.diag(dynamics.get_mass_matrix(Q_START)), atol=1e-12)
    # The feature origin is (0, side_length_m, base_height_m) = (0, 0, 0.089).
    elevation, distance = shaper.cartesian_to_polar(position)
    offset = position - [0.0, 0.0, 0.089]
    assert distance == pytest.approx(np.linalg.norm(offset), abs=1e-12)
    assert elevation == pytest.approx(np.arctan2(offset[2], np.hypot(*offset[:2])), abs=1e-12)


@pytest.mark.parametrize("method, argument, message", [
    ("compute_forward_kinematics", np.zeros((2, 6)), "joint_angles must be one-dimensional"),
    ("compute_inertia", 0.5, "joint_angles must be one-dimensional"),
    ("cartesian_to_polar", np.zeros((1, 3)), "xyz must be one-dimensional"),
    ("finite_difference_first", np.zeros((2, 2, 2)),
     "samples must be one-dimensional or two-dimensional, got 3."),
    ("finite_difference_second", 1.0, "first must be one-dimensional or two-dimensional, got 0."),
])
def test_query_arguments_of_the_wrong_dimension(shaper, method, argument, message):
    with raises_exactly(ValueError, message):
        getattr(shaper, method)(argument)


def test_finite_differences_take_a_vector_as_one_column(shaper):
    samples = np.array([0.0, 0.004, 0.012, 0.024])
    first = shaper.finite_difference_first(samples)
    assert first.shape == (4, 1)
    np.testing.assert_allclose(first[:, 0], [1.0, 2.0, 3.0, 3.0])
    np.testing.assert_allclose(shaper.finite_difference_second(first)[:, 0],
                               [250.0, 250.0, 0.0, 0.0])


def test_network_inputs_read_states_by_attribute(shaper):
    tool = shaper.compute_forward_kinematics(Q_START)
    v_rad, r_m, inertia = shaper.compute_nn_inputs(state(Q_START))
    np.testing.assert_allclose(inertia, shaper.compute_inertia(Q_START))
    assert (v_rad, r_m) == pytest.approx(shaper.cartesian_to_polar(tool), abs=1e-12)
    # A measured tool position equal to the kinematic one changes nothing.
    assert shaper.compute_nn_inputs(state(Q_START, tool))[:2] == pytest.approx((v_rad, r_m))
    with raises_exactly(ValueError, "train_base_angles_rad must be one-dimensional"):
        shaper.compute_nn_inputs(state(Q_START), np.zeros((1, 1)))
    # The state is read first.
    with raises_exactly(ValueError, "state.joint_angles must be one-dimensional"):
        shaper.compute_nn_inputs(state(0.0), np.zeros((1, 1)))
    with raises_exactly(ValueError, "state.tcp_position must be one-dimensional"):
        shaper.compute_nn_inputs(state(Q_START, np.zeros((3, 1))))
    with pytest.raises(AttributeError):
        shaper.compute_nn_inputs(types.SimpleNamespace(joint_angles=Q_START))


def test_feature_tensor_stacks_one_matrix_per_state(shaper):
    empty = shaper.build_shaper_feature_tensor([])
    assert empty.dtype == np.float32 and empty.shape == (0, 0, 0)
    states = (state(Q_START), state(Q_GOAL), state(0.5 * (Q_START + Q_GOAL)))
    tensor = shaper.build_shaper_feature_tensor(states)
    assert tensor.dtype == np.float32 and tensor.shape == (3, 6, 4)
    # Features j0_rad, v_deg, r_mm, inertia; the inertia is the axis's own.
    for s, joint_state in enumerate(states):
        v_rad, r_m, inertia = shaper.compute_nn_inputs(joint_state)
        np.testing.assert_allclose(tensor[s, :, 3], inertia.astype(np.float32))
        assert tensor[s, 0, 0] == np.float32(joint_state.joint_angles[0])
    with pytest.raises(TypeError):
        shaper.build_shaper_feature_tensor({state(Q_START)})


def test_fitted_modes_come_back_as_tuples(shaper):
    modes = shaper.infer_fitted_modes(state(Q_START))
    assert isinstance(modes, tuple) and len(modes) == 6
    for axis, (axis_index, axis_modes) in enumerate(modes):
        assert axis_index == axis and isinstance(axis_modes, tuple)
        for frequency, damping in axis_modes:
            assert 2 * np.pi * 2.0 < frequency < 2 * np.pi * 80.0
            assert 0.0 < damping < 0.2
    sequence = shaper.infer_fitted_mode_sequence([state(Q_START), state(Q_GOAL)])
    assert len(sequence) == 2 and sequence[0] == modes
    assert shaper.infer_fitted_mode_sequence(()) == ()


# --- samples ---------------------------------------------------------------------------------

def test_process_sample_defaults_ramp_at_the_default_rate():
    """Without a transition time the ramp lasts |change| / 8 per s = 0.125 s:
    31 samples at 4 ms; the record's own 0.1 s would take 25."""
    native = ur5_shaper()
    weights = []
    for row in quintic_move(0.2, 0.0):
        native.process_sample(row, vibration_shaping_weight=0.0)
        weights.append(native.current_vibration_shaping_weight)
    assert weights[29] > 0.0 and weights[30] == 0.0


def test_process_sample_blends_the_shaped_sample_by_the_weight():
    command = quintic_move(0.3, 0.1)
    processed, shaped_only = ur5_shaper(), ur5_shaper()
    for row in command:
        positions, velocities, accelerations = processed.process_sample(
            row, vibration_shaping_weight=0.0, vibration_weight_transition_s=0.1)
        weight = processed.current_vibration_shaping_weight
        full, _, _ = shaped_only.shape_sample(row)
        assert positions.dtype == np.float64 and positions.shape == (6,)
        np.testing.assert_allclose(positions, (1.0 - weight) * row + weight * full, atol=1e-12)


def _shaper_differences(positions, ts):
    """The shapers' derivative rule applied to samples: backward differences,
    the acceleration half the second difference, the samples before the
    first counting as the first."""
    padded = np.vstack([positions[:1], positions[:1], positions])
    velocity = (padded[2:] - padded[1:-1]) / ts
    acceleration = (padded[2:] - 2.0 * padded[1:-1] + padded[:-2]) / (2.0 * ts * ts)
    return velocity, acceleration


@pytest.mark.parametrize("policy", ["per_axis", "axis0"])
@pytest.mark.parametrize("first, then, transition_s", [(1.0, 0.0, None), (0.0, 1.0, None),
                                                        (1.0, 0.0, 0.02), (0.0, 1.0, 0.02)])
def test_a_weight_ramp_moves_the_derivatives_with_the_positions(first, then, transition_s,
                                                                policy):
    """Mid-move, a ramp of the weight between the raw and the shaped command
    moves the returned positions: the returned velocities and accelerations
    are the derivatives of those positions (the shaped and raw branches both
    follow the shapers' rule, so their blend does too)."""
    ts = 0.002
    native = ur5_shaper(sample_time_s=ts, shared_impulse_policy=policy)
    rows = [native.process_sample(row, vibration_shaping_weight=first if k < 120 else then,
                                  vibration_weight_transition_s=transition_s)
            for k, row in enumerate(quintic_move(0.6, 0.3, ts=ts))]
    positions, velocities, accelerations = (np.array(column) for column in zip(*rows))
    velocity, acceleration = _shaper_differences(positions, ts)
    assert native.current_vibration_shaping_weight == then
    np.testing.assert_allclose(velocities, velocity, rtol=0.0, atol=1e-9)
    np.testing.assert_allclose(accelerations, acceleration, rtol=0.0, atol=1e-6)


@pytest.mark.parametrize("method", ["process_sample", "shape_sample"])
def test_sample_argument_errors(method):
    native = ur5_shaper()
    call = getattr(native, method)
    with raises_exactly(ValueError, "command must be one-dimensional"):
        call(np.zeros((1, 6)))
    with raises_exactly(ValueError, "command_dot must be one-dimensional"):
        call(Q_START, np.zeros((6, 1)))
    with pytest.raises(RuntimeError):
        call(Q_START, modal_inference_strategy=None)
    with pytest.raises(TypeError):
        call(Q_START, modal_inference_strategy="adaptive")
    assert native.shaping_diagnostics.shaped_samples == 0


def _with_nan(values, index):
    values = np.array(values, dtype=float)
    values[index] = np.nan
    return values


# Ten samples of a tool 2 m from the UR5's base along every axis: out of its reach.
UNREACHABLE_TOOL_PATH = np.full((10, 3), 2.0)


def _tool_path(native):
    return native.compute_forward_kinematics(Q_START) + np.outer(np.linspace(0.0, 1.0, 30), [0.05, 0.0, 0.03])


UNSOLVED_TOOL_PATH = ("the inverse kinematics cannot solve the tool path into joints (task-space IK did not "
                      "converge at sample 0): pass a tool path the robot can reach, each sample solved from the "
                      "joints of the one before and the first from initial_joint_angles, or an ik_solver that "
                      "solves it")
WINDOW_LENGTH_NOT_A_NUMBER = "window_s must be a number of seconds or None; received str"


# A refusal says what the argument must be and what it received, so that the
# caller knows what to change.
@pytest.mark.parametrize("call, exception, message", [
    pytest.param(lambda native: native.process_sample(Q_START[:5]), ValueError,
                 "command must hold num_joints finite values; received shape [5] for num_joints 6",
                 id="process_sample, a short row"),
    pytest.param(lambda native: native.process_sample(_with_nan(Q_START, 3)), ValueError,
                 "command must hold num_joints finite values; received nan at command[3]",
                 id="process_sample, nan"),
    pytest.param(lambda native: native.shape_sample(Q_START, command_dot=np.zeros(7)), ValueError,
                 "command_dot must hold num_joints finite values; received shape [7] for num_joints 6",
                 id="shape_sample, a long velocity"),
    pytest.param(lambda native: native.process_sample(Q_START, command_ddot=np.full(6, -np.inf)), ValueError,
                 "command_ddot must hold num_joints finite values; received -inf at command_ddot[0]",
                 id="process_sample, an infinite acceleration"),
    pytest.param(lambda native: native.process_task_space_trajectory(_tool_path(native), Q_START[:5]), ValueError,
                 "initial_joint_angles must hold num_joints finite values; received shape [5] for num_joints 6",
                 id="task space, a short seed"),
    pytest.param(lambda native: native.create_task_space_windowed_buffer(_tool_path(native), _with_nan(Q_START, 1)),
                 ValueError, "initial_joint_angles length or values are invalid; received nan at "
                 "initial_joint_angles[1]", id="task-space buffer, nan seed"),
    pytest.param(lambda native: native.create_task_space_windowed_buffer(np.zeros((0, 3)), Q_START), ValueError,
                 "task command must be finite and shaped [N, 3] or [N, 7]; received shape [0, 3]",
                 id="task-space buffer, an empty path"),
    pytest.param(lambda native: native.create_task_space_windowed_buffer(_tool_path(native), Q_START, window_s="a"),
                 RuntimeError, WINDOW_LENGTH_NOT_A_NUMBER, id="task-space buffer, a text window"),
    pytest.param(lambda native: native.qualify_windowed_buffer(quintic_move(), window_s=[0.1, 0.2]), RuntimeError,
                 "window_s must be a number of seconds or None; received list", id="qualification, a list window"),
    pytest.param(lambda native: native.process_task_space_trajectory(UNREACHABLE_TOOL_PATH, Q_START,
                                                                     residual_shaping_strategy=None),
                 RuntimeError, UNSOLVED_TOOL_PATH, id="task space, a path out of reach"),
    pytest.param(lambda native: native.create_task_space_windowed_buffer(UNREACHABLE_TOOL_PATH, Q_START),
                 RuntimeError, UNSOLVED_TOOL_PATH, id="task-space buffer, a path out of reach"),
])
def test_a_refusal_says_what_was_received(call, exception, message):
    with raises_exactly(exception, message):
        call(ur5_shaper())


# --- trajectories ----------------------------------------------------------------------------

def test_shape_trajectory_with_and_without_the_aligned_tail():
    command = quintic_move(0.8, 0.4)
    plain = ur5_shaper().shape_trajectory(command, residual_shaping_strategy=None)
    same = ur5_shaper().process_trajectory(command, residual_shaping_strategy=None)
    np.testing.assert_array_equal(plain.positions, same.positions)
    # Without a transition margin the aligned tail would hand over to the
    # shaped branch in one sample: the raw command stays, held at its end
    # while the plainly shaped command runs on.
    with pytest.warns(_korrin_shaper.AlignedTailFallbackWarning, match="transition margin"):
        aligned = ur5_shaper().shape_trajectory(command)
    assert type(aligned) is _korrin_shaper.control.shaper.ShapedTrajectory
    held = np.repeat(command[-1:], len(plain.positions) - len(command), axis=0)
    np.testing.assert_array_equal(aligned.positions, np.vstack([command, held]))
    np.testing.assert_array_equal(aligned.time, plain.time)
    # With one it hands over (over a ramp lengthened to the start of the move,
    # where the margin's own ramp would step the command): raw at first, at
    # rest at the goal before the plainly shaped command is.
    native = ur5_shaper()
    handed_over = native.process_trajectory(command, residual_transition_margin_s=0.05)
    assert native.last_aligned_tail_outcome == "handed_over"
    assert handed_over.positions.shape[0] <= plain.positions.shape[0]
    np.testing.assert_array_equal(handed_over.positions[:2], command[:2])
    assert np.any(handed_over.positions[: len(command)] != command)
    np.testing.assert_allclose(handed_over.positions[-1], command[-1], atol=1e-9)
    np.testing.assert_array_equal(handed_over.positions[-1], handed_over.positions[-2])
    np.testing.assert_allclose(plain.time[: len(command)], np.arange(len(command)) * TS)


@pytest.mark.parametrize("strategy, exception, message", [
    ("ALIGNED_TAIL", ValueError, "residual_shaping_strategy must be 'aligned_tail' or None"),
    ("", ValueError, "residual_shaping_strategy must be 'aligned_tail' or None"),
    (0, RuntimeError, None),
])
def test_residual_shaping_strategy_text(strategy, exception, message):
    native = ur5_shaper()
    for method in (native.shape_trajectory, native.process_trajectory):
        with pytest.raises(exception, match=None if message is None else re.escape(message)):
            method(quintic_move(), residual_shaping_strategy=strategy)


def test_process_trajectory_argument_conversions():
    native = ur5_shaper()
    # A 1-D command is one column: not the six joints of the robot.
    with raises_exactly(ValueError, "command must be finite and shaped [N, num_joints] with N >= 1; "
                                    "received shape [50, 1] for num_joints 6"):
        native.process_trajectory(np.linspace(0.0, 1.0, 50))
    with raises_exactly(ValueError, "command must be one-dimensional or two-dimensional, got 3."):
        native.process_trajectory(np.zeros((2, 2, 6)))
    with raises_exactly(ValueError, "command_dot must be one-dimensional or two-dimensional, got 0."):
        native.process_trajectory(quintic_move(), command_dot=1.0)
    with raises_exactly(ValueError, "time_vector must be one-dimensional"):
        native.process_trajectory(quintic_move(), time_vector=np.zeros((3, 1)))
    # An empty list is an explicit, empty set of modes.
    with raises_exactly(ValueError, "fixed modal parameters length must match num_axes"):
        native.process_trajectory(quintic_move(), fixed_modal_params_by_axis=[])
    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'sequence'$"):
        native.process_trajectory(quintic_move(), fixed_modal_params_by_axis=3)
    with pytest.raises(TypeError):
        native.process_trajectory(quintic_move(), residual_switch_limits=object())
    assert native.shaping_diagnostics.shaped_samples == 0


def test_fixed_modes_and_payload_of_one_command():
    command = quintic_move()
    modes = [np.array([[2 * np.pi * 3.0, 0.06]])] * 6
    shaped = ur5_shaper().process_trajectory(command, residual_shaping_strategy=None,
                                             fixed_modal_params_by_axis=modes)
    reference = _korrin_shaper.SharedAxisShaperSession(6, TS)
    values, _, _, delays = reference.shape_trajectory(command, [modes[0]] * len(command))
    np.testing.assert_allclose(shaped.positions[: len(command)], values, atol=1e-12)
    assert shaped.positions.shape[0] == len(command) + delays[-1]

    loaded = ur5_shaper(tcp_payload_mass_kg=3.0).process_trajectory(
        command, residual_shaping_strategy=None, modal_inference_strategy=Strategy.ADAPTIVE)
    native = ur5_shaper()
    once = native.process_trajectory(command, residual_shaping_strategy=None,
                                     modal_inference_strategy=Strategy.ADAPTIVE,
                                     tcp_payload_mass_kg=3.0)
    np.testing.assert_array_equal(once.positions, loaded.positions)
    np.testing.assert_array_equal(native.compute_inertia(Q_START),
                                  ur5_shaper().compute_inertia(Q_START))


def _weight_dip(samples):
    """Fully shaped, down to raw and back in smooth ramps while the arm moves."""
    k = np.arange(samples)
    down = np.clip((k - 30) / 40.0, 0.0, 1.0)
    up = np.clip((k - 90) / 30.0, 0.0, 1.0)
    return 1.0 - 0.5 * (1 - np.cos(np.pi * down)) + 0.5 * (1 - np.cos(np.pi * up))


def test_a_weight_profile_moves_the_derivatives_with_the_positions():
    """Given the command's derivatives in the shapers' rule, the whole command
    and its windows return exactly the derivatives of their positions."""
    command = quintic_move(0.6, 0.3)
    velocity, acceleration = _shaper_differences(command, TS)
    profile = _weight_dip(len(command))
    arguments = dict(command_dot=velocity, command_ddot=acceleration,
                     vibration_shaping_weight_profile=profile, residual_shaping_strategy=None)
    whole = ur5_shaper().process_trajectory(command, **arguments)
    expected_velocity, expected_acceleration = _shaper_differences(whole.positions, TS)
    np.testing.assert_allclose(whole.velocities, expected_velocity, rtol=0.0, atol=1e-9)
    np.testing.assert_allclose(whole.accelerations, expected_acceleration, rtol=0.0, atol=1e-6)

    handle = ur5_shaper().create_windowed_buffer(command, window_s=0.1, **arguments)
    handle.fill_available()
    windows = []
    while (window := handle.pop_window()) is not None:
        windows.append(window)
    for name in ("positions", "velocities", "accelerations"):
        np.testing.assert_array_equal(np.vstack([getattr(w, name) for w in windows]),
                                      getattr(whole, name))


def test_a_task_space_weight_profile_moves_the_path_derivatives_with_the_path():
    """The raw tool path's own derivatives are forward differences, the shaped
    path's backward ones: apart from that blend of the two rules, the path
    velocities are the differences of the returned path."""
    native = ur5_shaper(shared_impulse_policy="axis0")
    tool = native.compute_forward_kinematics(Q_START) + np.outer(
        quintic_move(0.4, 0.2, start=np.zeros(1), goal=np.ones(1))[:, 0], [0.1, -0.05, 0.08])
    profile = _weight_dip(len(tool))
    path = native.process_task_space_trajectory(tool, Q_START,
                                                vibration_shaping_weight_profile=profile,
                                                residual_shaping_strategy=None)
    n = len(tool)
    backward, _ = _shaper_differences(tool, TS)
    forward = np.vstack([np.diff(tool, axis=0), np.diff(tool, axis=0)[-1:]]) / TS
    velocity, _ = _shaper_differences(path.positions, TS)
    np.testing.assert_allclose(path.velocities[:n] - velocity[:n],
                               (1.0 - profile)[:, None] * (forward - backward),
                               rtol=0.0, atol=1e-9)


def test_pieces_of_a_command_equal_the_whole_command():
    command = quintic_move()
    whole = ur5_shaper().process_trajectory(command, residual_shaping_strategy=None,
                                            modal_inference_strategy=Strategy.ADAPTIVE)
    native = ur5_shaper()
    first = native.process_trajectory(command[:100], residual_shaping_strategy=None,
                                      modal_inference_strategy=Strategy.ADAPTIVE,
                                      finalize_tail=False)
    second = native.process_trajectory(command[100:], residual_shaping_strategy=None,
                                       modal_inference_strategy=Strategy.ADAPTIVE)
    np.testing.assert_allclose(np.vstack([first.positions, second.positions]), whole.positions,
                               atol=1e-12)


def short_move(rows):
    """The quintic blend from Q_START to Q_GOAL in `rows` samples: each step
    a large share of the whole move."""
    s = np.linspace(0.0, 1.0, rows)
    return Q_START + np.outer(s**3 * (10.0 - 15.0 * s + 6.0 * s * s), Q_GOAL - Q_START)


@pytest.mark.parametrize("rows", [2, 3, 4, 5])
@pytest.mark.parametrize("policy", ["per_axis", "axis0", "combine_all_modes"])
@pytest.mark.parametrize("strategy", [Strategy.FIXED, Strategy.ADAPTIVE])
@pytest.mark.parametrize("residual_shaping_strategy", [None, "aligned_tail"])
def test_a_command_after_a_finished_one_equals_its_windows_and_its_stream(
        rows, policy, strategy, residual_shaping_strategy):
    """A command given again after its tail was emitted starts over from its
    first row, as a fresh windowed buffer and (plain shaping) a fresh stream
    of samples do, however few rows it has."""
    command = short_move(rows)
    arguments = dict(modal_inference_strategy=strategy,
                     residual_shaping_strategy=residual_shaping_strategy)
    native = ur5_shaper(shared_impulse_policy=policy)
    warned_as_its_outcome(native, lambda: native.process_trajectory(command, **arguments))
    whole = warned_as_its_outcome(native, lambda: native.process_trajectory(command, **arguments))

    handle = native.create_windowed_buffer(command, window_s=2 * TS, **arguments)
    warned_as_its_outcome(native, handle.fill_available)
    windows = []
    while (popped := handle.pop_window()) is not None:
        windows.append(popped.positions)
    np.testing.assert_array_equal(np.vstack(windows), whole.positions)

    if residual_shaping_strategy is None:
        native.reset()
        feed = list(command) + [command[-1]] * (len(whole.positions) - rows)
        streamed = [native.process_sample(row, modal_inference_strategy=strategy)[0]
                    for row in feed]
        np.testing.assert_array_equal(np.array(streamed), whole.positions)


# --- time base and impulse length ------------------------------------------------------------

def _tool_path(native, samples=60):
    return native.compute_forward_kinematics(Q_START) + np.outer(
        np.linspace(0.0, 1.0, samples), [0.05, 0.0, 0.03])


# Every call that takes a time vector, as (name, call(native, instants_for(samples))).
TIMED_CALLS = [
    ("process_trajectory", lambda native, times: native.process_trajectory(
        quintic_move(), time_vector=times(len(quintic_move())))),
    ("shape_trajectory", lambda native, times: native.shape_trajectory(
        quintic_move(), time_vector=times(len(quintic_move())))),
    ("create_windowed_buffer", lambda native, times: native.create_windowed_buffer(
        quintic_move(), time_vector=times(len(quintic_move())), window_s=0.1).fill_available()),
    ("qualify_windowed_buffer", lambda native, times: native.qualify_windowed_buffer(
        quintic_move(), time_vector=times(len(quintic_move())), window_s=0.1,
        window_compute_fraction_limit=1e9)),
    ("process_task_space_trajectory", lambda native, times: native.process_task_space_trajectory(
        _tool_path(native), Q_START, time_vector=times(60))),
    ("create_task_space_windowed_buffer", lambda native, times:
        native.create_task_space_windowed_buffer(_tool_path(native), Q_START,
                                                 time_vector=times(60), window_s=0.1)),
]


@pytest.mark.parametrize("name, call", TIMED_CALLS)
def test_a_time_vector_at_another_period_is_refused(name, call):
    """Impulses built for 2 ms applied to samples 4 ms apart leave most of the
    vibration in place: the call must say so instead of shaping."""
    native = ur5_shaper(sample_time_s=0.002)
    with raises_exactly(ValueError, "time_vector must advance by sample_time_s (0.002 s) from "
                                    "sample to sample, but samples 0 and 1 are 0.004 s apart"):
        call(native, lambda samples: np.arange(samples) * 0.004)
    assert native.shaping_diagnostics.shaped_samples == 0


@pytest.mark.parametrize("start_s", [0.0, 3.0e4, 1.7e9])
@pytest.mark.parametrize("name, call", TIMED_CALLS)
def test_exact_sample_grids_are_accepted_at_any_start(name, call, start_s):
    """Instants t0 + k Ts are rounded to the ulp of t0 (2.4e-7 s at epoch
    times), far more than a tolerance of the period alone allows."""
    native = ur5_shaper(sample_time_s=0.002)
    # Their default aligned tail (no margin) returns the raw command and warns.
    warned_as_its_outcome(native, lambda: call(native, lambda samples: start_s + np.arange(samples) * 0.002))
    with pytest.raises(ValueError, match="^time_vector must advance by sample_time_s"):
        call(native, lambda samples: start_s + np.arange(samples) * 0.002002)


def test_the_given_instants_label_the_shaped_samples_at_epoch_times():
    command = quintic_move()
    times = 1.7e9 + np.arange(len(command)) * TS
    shaped = ur5_shaper().process_trajectory(command, time_vector=times,
                                             residual_shaping_strategy=None)
    np.testing.assert_array_equal(shaped.time[: len(command)], times)


def test_an_impulse_beyond_the_bound_is_refused_before_it_is_built():
    """1e-3 rad/s at 4 ms is an impulse of 1.57 million samples: refused with
    the axis and the mode named, with nothing shaped."""
    native = ur5_shaper()
    modes = [np.array([[2 * np.pi * 3.0, 0.06]])] * 6
    modes[2] = np.array([[2 * np.pi * 3.0, 0.06], [1e-3, 0.05]])
    with raises_exactly(ValueError, "the modes of axis 2 need a ZVD impulse of 1572848 samples, "
                                    "longer than the 262144 samples a shaper builds; mode 1 "
                                    "(natural frequency 0.001 rad/s, damping ratio 0.05) alone "
                                    "lasts 1572764 samples of 0.004 s"):
        native.process_trajectory(quintic_move(), residual_shaping_strategy=None,
                                  fixed_modal_params_by_axis=modes)
    assert native.shaping_diagnostics.shaped_samples == 0
    # Just inside the bound: a mode of 262144 samples' period is shaped.
    period_s = 262144 * TS
    modes[2] = np.array([[2 * np.pi / period_s / np.sqrt(1 - 0.05**2) * (1 + 1e-9), 0.05]])
    shaped = native.process_trajectory(quintic_move(0.2, 0.0), residual_shaping_strategy=None,
                                       fixed_modal_params_by_axis=modes)
    assert shaped.positions.shape[0] == 50 + 262144


@pytest.mark.parametrize("policy, owner, rows", [
    ("per_axis", "axis 0", 257), ("axis0", "the shared impulse", 257),
    ("max_delay_axis", "the shared impulse", 257), ("combine_all_modes", "the shared impulse", 262)])
def test_more_modes_than_a_shaper_combines_are_refused(policy, owner, rows):
    """Each mode convolves the impulse built so far, so 262144 fast modes of
    one sample each would take minutes to build; more than 256 are refused
    (the shared impulse of combine_all_modes holds every axis's modes)."""
    native = ur5_shaper(shared_impulse_policy=policy)
    others = 5 if policy == "combine_all_modes" else 0
    modes = [np.array([[300.0, 0.05]])] * 6
    modes[0] = np.tile([[300.0, 0.05]], (257, 1))
    with raises_exactly(ValueError, f"the modes of {owner} number {rows}, more than the 256 modes "
                                    "a shaper combines"):
        native.process_trajectory(quintic_move(), residual_shaping_strategy=None,
                                  fixed_modal_params_by_axis=modes)
    assert native.shaping_diagnostics.shaped_samples == 0
    modes[0] = np.tile([[300.0, 0.05]], (256 - others, 1))
    shaped = native.process_trajectory(quintic_move(), residual_shaping_strategy=None,
                                       fixed_modal_params_by_axis=modes)
    assert len(shaped.positions) > len(quintic_move())


# A sample period so short that the network's slowest modes (about 4.4 Hz on
# the UR5) need impulses beyond the bound, for every call that shapes.
TINY_PERIOD_S = 5e-7
SHAPING_CALLS = [
    ("process_sample", lambda native: native.process_sample(Q_START)),
    ("shape_sample", lambda native: native.shape_sample(
        Q_START, modal_inference_strategy=Strategy.ADAPTIVE)),
    ("process_trajectory", lambda native: native.process_trajectory(
        quintic_move(ts=0.004)[::10], residual_shaping_strategy=None)),
    ("create_windowed_buffer", lambda native: native.create_windowed_buffer(
        quintic_move(ts=0.004)[::10], residual_shaping_strategy=None,
        window_s=10 * TINY_PERIOD_S).fill_available()),
    ("process_task_space_trajectory", lambda native: native.process_task_space_trajectory(
        _tool_path(native, 20), Q_START)),
]


@pytest.mark.parametrize("policy, owner", [("per_axis", "axis 0"),
                                           ("combine_all_modes", "the shared impulse")])
@pytest.mark.parametrize("name, call", SHAPING_CALLS)
def test_inferred_modes_beyond_the_bound_are_refused_on_every_path(name, call, policy, owner):
    native = ur5_shaper(sample_time_s=TINY_PERIOD_S, shared_impulse_policy=policy)
    expected = owner if name != "process_task_space_trajectory" else "the shared impulse"
    with pytest.raises(ValueError, match=f"^the modes of {expected} need a ZVD impulse of "):
        call(native)
    assert native.shaping_diagnostics.shaped_samples == 0


def test_shared_policies_raise_slow_modes_before_shaping_with_them():
    """The shared policies clamp every shared mode to at least 2 Hz, so a slow
    axis mode never becomes an impulse there and is not refused: the tail
    lasts at most six such modes' periods of about 0.5 s, not 1.57 million
    samples."""
    modes = [np.array([[1e-3, 0.05]])] * 6
    for policy in ("axis0", "max_delay_axis", "combine_all_modes"):
        shaped = ur5_shaper(shared_impulse_policy=policy).process_trajectory(
            quintic_move(), residual_shaping_strategy=None, fixed_modal_params_by_axis=modes)
        assert shaped.positions.shape[0] <= len(quintic_move()) + 6 * 0.53 / TS


# A mode so fast that its ZVD impulse spans one sample: its three impulses
# fall 0, 0.4 and 0.8 samples in, each split over the samples either side.
ONE_SAMPLE_ZETA = 0.05
ONE_SAMPLE_OMEGA = 2.0 * np.pi * 1.25 / TS / np.sqrt(1.0 - ONE_SAMPLE_ZETA**2)


def one_sample_impulse(command):
    """The command convolved with the mode's ZVD impulse (an independent
    reference), the command's first row before it, and the shaper's tail:
    one row."""
    g = np.sqrt(1.0 - ONE_SAMPLE_ZETA**2)
    k = np.exp(-ONE_SAMPLE_ZETA * np.pi / g)
    amplitudes = np.array([1.0, 2.0 * k, k * k]) / (1.0 + k) ** 2
    late = np.array([0.0, np.pi, 2.0 * np.pi]) / (ONE_SAMPLE_OMEGA * g * TS)
    assert np.all(late < 1.0)
    now = amplitudes @ (1.0 - late)
    before = amplitudes @ late
    held = np.vstack([command[:1], command, command[-1:]])
    return now * held[1:] + before * held[:-1]


def test_an_impulse_of_one_sample_leaves_a_tail_of_one_row(tmp_path):
    """The shaper's tail lasts as many rows as its impulse: one, for a mode
    whose impulse spans one sample. Plain shaping returns it after the
    command's rows, on the command's last row: joint commands with modes of
    the caller's, and tool paths with the network's (one that predicts that
    mode for every axis)."""
    command = quintic_move(0.2, 0.1)
    modes = [np.array([[ONE_SAMPLE_OMEGA, ONE_SAMPLE_ZETA]])] * 6
    native = ur5_shaper()
    shaped = native.process_trajectory(command, residual_shaping_strategy=None, fixed_modal_params_by_axis=modes)
    np.testing.assert_allclose(shaped.positions, one_sample_impulse(command), rtol=0.0, atol=1e-12)

    network = AxisNetwork([], (np.zeros((1, 4)), [-5.0]),
                          (np.zeros((4, 4)), [ONE_SAMPLE_OMEGA, np.log(ONE_SAMPLE_ZETA)] * 2))
    directory = write_shaper_directory(
        tmp_path / "fast", [network] * 6, (("j0_rad", "rad"), ("v_deg", "deg"), ("r_mm", "mm"), ("inertia", "kg_m2")),
        base_joint_count=1, reference_angles=[0.0])
    fast = ur5_shaper(model_directory=str(directory), shared_impulse_policy="axis0")
    tool = np.array([fast.compute_forward_kinematics(q) for q in command])
    path = fast.process_task_space_trajectory(tool, Q_START, residual_shaping_strategy=None)
    # Within the network's float32 rounding of the mode.
    np.testing.assert_allclose(path.positions, one_sample_impulse(tool), rtol=0.0, atol=1e-9)
    assert len(path.joint_positions) == len(tool) + 1


# --- the interpreter lock --------------------------------------------------------------------

# Each a callable of C code only, made for a shaper: the probe calls it from C.
@pytest.mark.parametrize("name, make_call", [
    ("process_sample", lambda s: functools.partial(s.process_sample, Q_START)),
    ("shape_sample", lambda s: functools.partial(s.shape_sample, Q_START)),
    # A move that decelerates from its first sample: the raw command, whose
    # warning is checked below and then ignored in the probe's rounds.
    ("process_trajectory", lambda s: functools.partial(s.process_trajectory, quintic_move(0.1, 0.0))),
    ("infer_fitted_modes", lambda s: functools.partial(s.infer_fitted_modes, state(Q_START))),
    ("compute_forward_kinematics", lambda s: functools.partial(s.compute_forward_kinematics, Q_START)),
    ("reset", lambda s: s.reset),
    ("current_vibration_shaping_weight", lambda s: functools.partial(getattr, s, "current_vibration_shaping_weight")),
    ("shaping_diagnostics", lambda s: functools.partial(getattr, s, "shaping_diagnostics")),
])
def test_native_calls_release_the_interpreter_lock(name, make_call):
    call = make_call(ur5_shaper())
    if name == "process_trajectory":
        with falls_back():
            call()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", _korrin_shaper.AlignedTailFallbackWarning)
        assert lets_go_of_the_interpreter_lock(call), name


def test_property_reads_keep_the_interpreter_lock():
    """The probe above tells a call that keeps the lock too: the views of
    the configuration and capabilities are read with the lock held."""
    native = ur5_shaper()
    for name in ("configuration", "capabilities"):
        assert not lets_go_of_the_interpreter_lock(functools.partial(getattr, native, name)), name


def test_threads_on_one_shaper_take_turns():
    native = ur5_shaper(shared_impulse_policy="axis0")
    command = quintic_move(0.2, 0.0)
    expected_modes = native.infer_fitted_modes(state(Q_GOAL))
    barrier = threading.Barrier(4)
    failures = []

    def work(index):
        barrier.wait()
        for row in command:
            positions, _, _ = (native.process_sample(row) if index % 2 else native.shape_sample(
                row, modal_inference_strategy=Strategy.ADAPTIVE))
            if positions.shape != (6,) or not np.all(np.isfinite(positions)):
                failures.append(positions)
            if native.infer_fitted_modes(state(Q_GOAL)) != expected_modes:
                failures.append("modes")
            native.current_vibration_shaping_weight

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert native.shaping_diagnostics.shaped_samples == 4 * 6 * len(command)


def _spoiled(case):
    command = quintic_move()                                   # 225 samples of 6 joints
    if case == "transposed":
        return command.T
    if case == "one-dimensional":
        return command[:, 0]
    if case == "five columns":
        return command[:, :5]
    if case == "no rows":
        return command[:0]
    if case == "no rows of five columns":
        return command[:0, :5]
    command = command.copy()
    command[7, 2] = np.nan
    command[9, 0] = np.inf
    if case == "inf":
        command[7, 2] = 0.0
    return command


# A refused command says which fault it has: the shape it came in, or where
# its first value that is not finite lies. The rule stays the message's
# start, so callers that match it still do. The windowed calls refuse a
# command alike but take one without rows (a buffer without windows), so
# their rule does not ask for a row.
@pytest.mark.parametrize("case, received", [
    ("transposed", "shape [6, 225] for num_joints 6"),
    ("one-dimensional", "shape [225, 1] for num_joints 6"),
    ("five columns", "shape [225, 5] for num_joints 6"),
    ("no rows", "shape [0, 6] for num_joints 6"),
    ("no rows of five columns", "shape [0, 5] for num_joints 6"),
    ("nan", "nan at command[7, 2]"),
    ("inf", "inf at command[9, 0]"),
])
@pytest.mark.parametrize("call", ["process_trajectory", "shape_trajectory", "create_windowed_buffer",
                                  "qualify_windowed_buffer"])
def test_a_refused_command_says_what_it_received(case, received, call):
    native = ur5_shaper()
    windowed = call in ("create_windowed_buffer", "qualify_windowed_buffer")
    if windowed and case == "no rows":
        return                                                 # a buffer without windows
    window = {"window_s": 0.1} if windowed else {}
    rule = "[N, num_joints]" if windowed else "[N, num_joints] with N >= 1"
    with raises_exactly(ValueError, f"command must be finite and shaped {rule}; received {received}"):
        getattr(native, call)(_spoiled(case), residual_shaping_strategy=None, **window)
    assert native.shaping_diagnostics.shaped_samples == 0


# Every method that takes a modal_inference_strategy, handed `strategy`.
STRATEGY_CALLS = [
    ("process_sample", lambda native, strategy: native.process_sample(
        Q_START, modal_inference_strategy=strategy)),
    ("shape_sample", lambda native, strategy: native.shape_sample(
        Q_START, modal_inference_strategy=strategy)),
    ("process_task_space_trajectory", lambda native, strategy: native.process_task_space_trajectory(
        _tool_path(native), Q_START, modal_inference_strategy=strategy)),
    ("create_task_space_windowed_buffer", lambda native, strategy:
        native.create_task_space_windowed_buffer(_tool_path(native), Q_START, window_s=0.1,
                                                 modal_inference_strategy=strategy)),
    ("process_trajectory", lambda native, strategy: native.process_trajectory(
        quintic_move(), modal_inference_strategy=strategy)),
    ("qualify_windowed_buffer", lambda native, strategy: native.qualify_windowed_buffer(
        quintic_move(), window_s=0.1, modal_inference_strategy=strategy)),
    ("create_windowed_buffer", lambda native, strategy: native.create_windowed_buffer(
        quintic_move(), window_s=0.1, modal_inference_strategy=strategy)),
    ("shape_trajectory", lambda native, strategy: native.shape_trajectory(
        quintic_move(), modal_inference_strategy=strategy)),
]


# The enumeration's class makes an object of any integer; only FIXED and
# ADAPTIVE are strategies, so any other value is refused before anything is
# shaped, not run as whichever strategy its comparisons happen to pick.
# A str or an int is no member: the argument does not convert, and the call
# raises the binding's TypeError, which names the method and ends with the
# keyword arguments it was invoked with (after every positional one, the
# whole command included), not validate_modal_inference_strategy's ValueError.
@pytest.mark.parametrize("value", ["adaptive", 1])
@pytest.mark.parametrize("name, call", STRATEGY_CALLS)
def test_a_strategy_given_as_text_or_number_is_refused_by_the_arguments_type(name, call, value):
    native = ur5_shaper()
    with pytest.raises(TypeError) as raised:
        call(native, value)
    text = str(raised.value)
    assert text.startswith(f"{name}(): incompatible function arguments. The following argument types are "
                           "supported:\n")
    assert text.endswith(f"modal_inference_strategy={value!r}")
    assert native.shaping_diagnostics.shaped_samples == 0


@pytest.mark.parametrize("value", [2, -1])
@pytest.mark.parametrize("name, call", STRATEGY_CALLS)
def test_a_strategy_outside_the_enumeration_is_refused(name, call, value):
    native = ur5_shaper()
    with raises_exactly(ValueError, "modal_inference_strategy must be a ModalInferenceStrategy"):
        call(native, Strategy(value))
    assert native.shaping_diagnostics.shaped_samples == 0
