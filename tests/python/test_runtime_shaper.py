import numpy as np
import pytest

import _korrin_shaper
from check_fixtures import raises_exactly
from shaper_fixtures import P10, P21, P32, TS, random_walk, sampled_zvd, shape_with_numpy

runtime = _korrin_shaper.control.runtime
BaseShaper = runtime.BaseShaper

DIAGNOSTIC_FIELDS = [
    "impulse_computations",
    "impulse_reuse_hits",
    "shaped_samples",
    "tail_samples",
    "impulse_computation_time_s",
    "convolution_time_s",
    "derivative_update_time_s",
    "tail_finalization_time_s",
]


def test_fresh_shaper_reads_empty():
    shaper = BaseShaper(0.004)
    assert shaper.Ts == 0.004
    assert shaper.M == 0
    assert shaper.max_delay_samples is None
    assert shaper.held_input is None
    np.testing.assert_array_equal(shaper.impulse, [1.0])
    assert shaper.impulse.dtype == np.float64
    diagnostics = shaper.diagnostics
    assert [getattr(diagnostics, name) for name in DIAGNOSTIC_FIELDS] == [0] * 8
    assert BaseShaper(0.004, 30).max_delay_samples == 30


@pytest.mark.parametrize(
    "args, message",
    [
        ((0.0,), "Sampling time must be positive"),
        ((-1.0,), "Sampling time must be positive"),
        ((float("nan"),), "Sampling time must be positive"),
        ((0.004, -1), "max_delay_samples must be non-negative"),
        # No impulse is longer than 2^18 samples, so a longer history is
        # refused before it is allocated (2^31 samples would take 16 GB).
        ((0.004, 2**18 + 1), "max_delay_samples must be at most 262144"),
        ((0.004, 2**31), "max_delay_samples must be at most 262144"),
    ],
)
def test_constructor_rejects_bad_arguments(args, message):
    with raises_exactly(ValueError, message):
        BaseShaper(*args)


def test_classes_live_on_the_root_as_the_same_objects():
    assert _korrin_shaper.BaseShaper is runtime.BaseShaper
    assert _korrin_shaper.SharedAxisShaperSession is runtime.SharedAxisShaperSession
    assert not hasattr(_korrin_shaper, "BaseShaperDiagnostics")
    assert runtime.__doc__ == "Native input-shaping runtime."
    with pytest.raises(TypeError):
        runtime.BaseShaperDiagnostics()


@pytest.mark.parametrize(
    "params, ts",
    [
        (P21, TS),
        (P32, TS),
        (np.array([[2 * np.pi * 8.0, 0.05]]), 0.001),
        (np.array([[2 * np.pi * 1.7, 0.15], [2 * np.pi * 4.1, 0.03]]), 0.004),
        (np.array([[3000.0, 0.1]]), 0.004),  # half period below one sample
    ],
)
def test_compute_zvd_shaper_matches_the_textbook_impulses(params, ts):
    shaper = BaseShaper(ts)
    impulse, delay = shaper.compute_zvd_shaper(params)
    expected = sampled_zvd(params, ts)
    assert isinstance(delay, int) and delay == len(impulse) - 1
    np.testing.assert_allclose(impulse, expected, rtol=0, atol=1e-12)
    assert impulse.sum() == pytest.approx(1.0, abs=1e-13)
    assert shaper.M == 0 and shaper.diagnostics.impulse_computations == 0


def test_worked_example_of_one_mode():
    impulse, delay = BaseShaper(0.01).compute_zvd_shaper(P21)
    assert delay == 21
    assert list(np.flatnonzero(impulse)) == [0, 10, 11, 20, 21]
    np.testing.assert_allclose(
        impulse[[0, 10, 11, 20, 21]],
        [0.290778, 0.490698, 0.00622318, 0.206984, 0.00531751],
        rtol=2e-5,
    )
    assert BaseShaper(0.01).compute_zvd_shaper(P32)[1] == 32


def test_compute_zvd_shaper_leaves_the_shaper_unchanged():
    shaper = BaseShaper(TS)
    shaper.shape_trajectory(random_walk(30), P21)
    before = shaper.diagnostics
    impulse_before = shaper.impulse
    shaper.compute_zvd_shaper(P32)
    assert shaper.M == 21
    np.testing.assert_array_equal(shaper.impulse, impulse_before)
    after = shaper.diagnostics
    assert [getattr(after, n) for n in DIAGNOSTIC_FIELDS] == [getattr(before, n) for n in DIAGNOSTIC_FIELDS]


def test_shape_trajectory_matches_numpy_convolution():
    x = random_walk(500, seed=1)
    shaper = BaseShaper(TS)
    values, velocities, accelerations = shaper.shape_trajectory(x, P32)
    h = sampled_zvd(P32, TS)
    expected = shape_with_numpy(x, h)
    np.testing.assert_allclose(values, expected, rtol=0, atol=1e-12)
    y1 = np.concatenate([[expected[0]], expected[:-1]])
    y2 = np.concatenate([[expected[0]] * 2, expected[:-2]])
    np.testing.assert_allclose(velocities, (expected - y1) / TS, rtol=0, atol=1e-8)
    np.testing.assert_allclose(accelerations, (expected - 2 * y1 + y2) / (2 * TS * TS), rtol=0, atol=1e-5)
    assert velocities[0] == 0.0 and accelerations[0] == 0.0
    for array in (values, velocities, accelerations):
        assert array.dtype == np.float64 and array.shape == (500,) and array.flags.writeable
    diagnostics = shaper.diagnostics
    assert (diagnostics.impulse_computations, diagnostics.impulse_reuse_hits) == (1, 499)
    assert diagnostics.shaped_samples == 500


def test_every_form_of_one_parameter_set_gives_the_same_arrays():
    x = random_walk(60, seed=2)
    n = len(x)
    forms = [P21, [P21], [P21] * n, np.repeat(P21[None, :, :], n, axis=0)]
    results = [BaseShaper(TS).shape_trajectory(x, form) for form in forms]
    for result in results[1:]:
        for got, expected in zip(result, results[0]):
            np.testing.assert_array_equal(got, expected)


def test_per_sample_parameters_follow_shape_sample():
    x = random_walk(80, seed=3)
    params = [P21] * 20 + [P32] * 30 + [P10] * 30
    shaped = BaseShaper(TS).shape_trajectory(x, params)
    stepper = BaseShaper(TS)
    expected = np.array([stepper.shape_sample(value, p) for value, p in zip(x, params)])
    np.testing.assert_array_equal(np.column_stack(shaped), expected)


def test_reset_false_continues_the_stream():
    x = random_walk(100, seed=4)
    whole = BaseShaper(TS).shape_trajectory(x, P21)
    shaper = BaseShaper(TS)
    first = shaper.shape_trajectory(x[:37], P21)
    second = shaper.shape_trajectory(x[37:], P21, reset=False)
    for i in range(3):
        np.testing.assert_array_equal(np.concatenate([first[i], second[i]]), whole[i])
    restarted = shaper.shape_trajectory(x[37:], P21)
    assert restarted[0][0] == pytest.approx(x[37])


def test_shape_sample_returns_three_floats_and_integer_input_is_accepted():
    shaper = BaseShaper(TS)
    sample = shaper.shape_sample(2, P21.astype(np.float32))
    assert isinstance(sample, tuple) and len(sample) == 3
    assert all(type(value) is float for value in sample)
    assert sample == pytest.approx((2.0, 0.0, 0.0))
    values, _, _ = BaseShaper(TS).shape_trajectory(np.arange(5), P21)
    np.testing.assert_allclose(values, shape_with_numpy(np.arange(5.0), sampled_zvd(P21, TS)), atol=1e-12)
    nan_values, _, _ = BaseShaper(TS).shape_trajectory(np.array([0.0, np.nan, 1.0]), P21)
    assert np.isnan(nan_values[1:]).all()


N = 5
X = np.linspace(0.0, 1.0, N)


@pytest.mark.parametrize(
    "x, varying_params, message",
    [
        (list(X), P21, "x must be a non-empty 1D numpy array"),
        (np.array([]), P21, "x must be a non-empty 1D numpy array"),
        (np.ones((N, 1)), P21, "x must be a non-empty 1D numpy array"),
        (X, (P21,), "varying_params must be a list or numpy array"),
        (X, None, "varying_params must be a list or numpy array"),
        (X, np.ones((N + 1, 1, 2)), "varying_params must be (m,2) or (N,m,2) ndarray"),
        (X, np.ones((N, 1, 3)), "varying_params must be (m,2) or (N,m,2) ndarray"),
        (X, np.ones(2), "varying_params must be (m,2) or (N,m,2) ndarray"),
        (X, [P21, P21], "varying_params list must have length 1 or N"),
        (X, np.ones((1, 3)), "varying_params must have shape (m, 2)"),
        (X, np.ones((0, 2)), "varying_params cannot be empty"),
        (X, [[[10.0, 0.05]]], "varying_params must be a non-empty (m,2) numpy array"),
        (X, [np.ones((1, 3))], "varying_params must have shape (m, 2)"),
        (X, np.zeros((N, 0, 2)), "varying_params cannot be empty"),
    ],
)
def test_shape_trajectory_argument_errors_leave_the_shaper_untouched(x, varying_params, message):
    shaper = BaseShaper(TS)
    shaper.shape_sample(0.25, P21)
    with raises_exactly(ValueError, message):
        shaper.shape_trajectory(x, varying_params, reset=True)
    assert shaper.held_input == 0.25
    assert shaper.diagnostics.shaped_samples == 1


def test_bad_later_item_fails_after_the_samples_before_it():
    shaper = BaseShaper(TS)
    params = [P21, P21, P21, np.array([10.0, 0.05]), P21]
    with raises_exactly(ValueError, "varying_params must have shape (m, 2)"):
        shaper.shape_trajectory(X, params)
    assert shaper.held_input == X[2]
    params[3] = [[10.0, 0.05]]
    with raises_exactly(ValueError, "varying_params must be a non-empty (m,2) numpy array"):
        shaper.shape_trajectory(X, params)


@pytest.mark.parametrize(
    "params, message",
    [
        (np.array([[0.0, 0.05]]), "Natural frequency must be positive"),
        (np.array([[np.inf, 0.05]]), "Natural frequency must be positive"),
        (np.array([[10.0, 0.0]]), "Damping ratio must be between 0 and 1"),
        (np.array([[10.0, 1.0]]), "Damping ratio must be between 0 and 1"),
        (np.array([[10.0, 0.1], [10.0, np.nan]]), "Damping ratio must be between 0 and 1"),
        (np.array([[10.0, 0.1, 3.0]]), "frf_params must have shape (m, 2)"),
        ([[10.0, 0.1]], "frf_params must be a non-empty (m,2) numpy array"),
    ],
)
def test_shape_sample_rejects_bad_modal_parameters(params, message):
    shaper = BaseShaper(TS)
    with raises_exactly(ValueError, message):
        shaper.shape_sample(1.0, params)
    assert shaper.held_input is None


def _mode_lasting(samples, ts, zeta=0.05):
    """A mode whose full damped period lasts `samples` periods of ts."""
    return [2.0 * np.pi / (samples * ts) / np.sqrt(1.0 - zeta**2), zeta]


BOUND_TS = 0.001


@pytest.mark.parametrize(
    "params, ts, samples",
    [
        (np.array([_mode_lasting(262144.5, BOUND_TS)]), BOUND_TS, "262145"),
        (np.array([[60.0, 0.1], _mode_lasting(131072.5, BOUND_TS), _mode_lasting(131072.5, BOUND_TS)]),
         BOUND_TS, "262252"),
        # A mistyped frequency: 1.6 billion samples, 12 GB and 25 s to build.
        (np.array([[1e-6, 0.05]]), 0.004, "1572763512"),
        (np.array([[1e-300, 0.05]]), 1e-9, "inf"),
        (np.array([[1e-3, np.nextafter(1.0, 0.0)]]), 1e-9, "4.21657e\\+20"),
        (np.array([[5e-324, 0.5]]), 1e-9, "inf"),
    ],
    ids=["one_sample_over", "modes_add_up", "mistyped_frequency", "tiny_frequency", "damping_next_to_one",
         "denormal_frequency"],
)
def test_impulse_beyond_the_bound_is_refused_before_it_is_built(params, ts, samples):
    """Impulses are built up to 2^18 samples of delay, the modes' delays added
    up; a longer one raises ValueError naming its length and longest mode."""
    shaper = BaseShaper(ts)
    expected = f"the modes of params_array need a ZVD impulse of {samples} samples, longer than the 262144"
    with pytest.raises(ValueError, match=f"^{expected}"):
        shaper.compute_zvd_shaper(params)
    # Each call names the argument its caller passed the modes in.
    for varying_params in (params, [params], [params, params]):
        with pytest.raises(ValueError, match="^the modes of varying_params need a ZVD impulse of"):
            shaper.shape_trajectory(np.ones(2), varying_params)
    with pytest.raises(ValueError, match="^the modes of frf_params need a ZVD impulse of"):
        shaper.shape_sample(1.0, params)
    assert shaper.M == 0 and shaper.held_input is None
    session = runtime.SharedAxisShaperSession(2, ts)
    with pytest.raises(ValueError, match="^the modes of shared_modal_parameters_by_sample need a ZVD impulse of"):
        session.shape_trajectory(np.ones((1, 2)), [params])
    assert session.held_inputs.shape == (0,)


def test_more_than_256_modes_are_refused_before_the_impulse_is_built():
    """Each mode convolves the impulse built so far with its taps: 262144 modes
    of one sample each would take minutes; 256 modes of the longest impulse
    build in a fraction of a second."""
    fast = np.tile([[1e6, 0.05]], (257, 1))
    with raises_exactly(ValueError, "params_array must hold at most 256 modes"):
        BaseShaper(BOUND_TS).compute_zvd_shaper(fast)
    with raises_exactly(ValueError, "frf_params must hold at most 256 modes"):
        BaseShaper(BOUND_TS).shape_sample(1.0, fast)
    for varying_params in (fast, [fast], [fast, fast]):
        with raises_exactly(ValueError, "varying_params must hold at most 256 modes"):
            BaseShaper(BOUND_TS).shape_trajectory(np.ones(2), varying_params)
    with raises_exactly(ValueError, "shared_modal_parameters_by_sample must hold at most 256 modes"):
        runtime.SharedAxisShaperSession(2, BOUND_TS).shape_trajectory(np.ones((1, 2)), [fast])
    longest = np.tile(_mode_lasting(1023.5, BOUND_TS), (256, 1))
    assert BaseShaper(BOUND_TS).compute_zvd_shaper(longest)[1] == 2**18


def test_impulse_at_the_bound_is_built():
    params = np.array([_mode_lasting(131071.5, BOUND_TS), _mode_lasting(131071.5, BOUND_TS)])
    impulse, delay = BaseShaper(BOUND_TS).compute_zvd_shaper(params)
    assert delay == 2**18 and impulse.shape == (2**18 + 1,)
    assert impulse.sum() == pytest.approx(1.0)


def test_fixed_capacity_message_names_both_delays():
    with raises_exactly(
        ValueError, "computed ZVD delay exceeds fixed shaper history capacity: 21 > 20 samples"
    ):
        BaseShaper(TS, 20).shape_sample(1.0, P21)
    assert BaseShaper(TS, 21).shape_sample(1.0, P21) == pytest.approx((1.0, 0.0, 0.0))


def test_finalize():
    shaper = BaseShaper(TS)
    assert shaper.finalize() == []
    x = random_walk(40, seed=5)
    shaper.shape_trajectory(x, P21)
    assert shaper.finalize(0) == []
    with raises_exactly(ValueError, "sample_count must be non-negative"):
        shaper.finalize(-1)
    tail = shaper.finalize()
    assert len(tail) == 21 and all(isinstance(item, tuple) and len(item) == 3 for item in tail)
    extended = np.concatenate([x, np.full(21, x[-1])])
    expected = shape_with_numpy(extended, sampled_zvd(P21, TS))[40:]
    np.testing.assert_allclose([item[0] for item in tail], expected, rtol=0, atol=1e-12)
    assert tail[-1][0] == pytest.approx(x[-1], abs=1e-13)
    assert shaper.held_input == x[-1]
    assert shaper.diagnostics.tail_samples == 21
    assert len(shaper.finalize(3)) == 3


def test_snapshots_and_arrays_are_copies():
    shaper = BaseShaper(TS)
    before = shaper.diagnostics
    shaper.shape_trajectory(random_walk(10), P21)
    assert before.shaped_samples == 0
    impulse = shaper.impulse
    impulse[:] = 5.0
    assert shaper.impulse.sum() == pytest.approx(1.0)


def owns_its_memory(array, dtype, shape):
    return (array.dtype == dtype and array.shape == shape and array.flags.owndata and array.base is None
            and array.flags.writeable and array.flags.c_contiguous)


@pytest.mark.parametrize("params", [P21, [P21], [P21, P32] * 20], ids=["array", "one_item_list", "per_sample"])
def test_shape_trajectory_returns_new_arrays_of_its_own(params):
    """The native code writes into the result arrays: they are still new
    arrays that the caller owns, shared with nothing, not even the next call."""
    x = random_walk(40, seed=13)
    x_before = x.copy()
    shaper = BaseShaper(TS)
    first = shaper.shape_trajectory(x, params)
    kept = [array.copy() for array in first]
    second = shaper.shape_trajectory(x, params)
    for array in first + second:
        assert owns_its_memory(array, np.float64, (40,))
    for a in first + second + (x,):
        for b in first + second + (x,):
            assert a is b or not np.shares_memory(a, b)
    for array in first:
        array[:] = 7.0
    np.testing.assert_array_equal(x, x_before)
    for got, expected in zip(shaper.shape_trajectory(x, params), kept):
        np.testing.assert_array_equal(got, expected)


def test_reset_state_keeps_diagnostics_and_cache():
    shaper = BaseShaper(TS)
    shaper.shape_trajectory(random_walk(10), P21)
    shaper.reset_state()
    assert shaper.M == 0 and shaper.held_input is None
    np.testing.assert_array_equal(shaper.impulse, [1.0])
    assert shaper.diagnostics.shaped_samples == 10
    shaper.shape_sample(0.0, P21.copy())
    assert shaper.diagnostics.impulse_computations == 1
    assert shaper.diagnostics.impulse_reuse_hits == 10


def _runtime_library_loaded():
    with open("/proc/self/maps") as maps:
        return "libvantrel_shaper_runtime.so" in maps.read()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: BaseShaper(0.0), "Sampling time must be positive"),
        (lambda: BaseShaper(TS).shape_sample(0.0, np.array([[0.0, 0.1]])), "Natural frequency must be positive"),
        (lambda: BaseShaper(TS).finalize(-3), "sample_count must be non-negative"),
        (lambda: runtime.SharedAxisShaperSession(0, TS), "axis_count must be positive"),
        (
            lambda: runtime.SharedAxisShaperSession(2, TS, 5).shape_trajectory(np.ones((1, 2)), [P21]),
            "computed ZVD delay exceeds fixed shaper history capacity",
        ),
    ],
)
def test_errors_thrown_inside_the_runtime_library_arrive_by_their_class(call, message):
    # These checks live only in libvantrel_shaper_runtime. Were the error
    # family's type information private to that library, the module's
    # translator could not recognise the error and pybind11 would raise a
    # plain RuntimeError instead of the ValueError of its kind code.
    assert _runtime_library_loaded()
    with pytest.raises(Exception) as caught:
        call()
    assert type(caught.value) is ValueError
    assert str(caught.value) == message


# Shared-axis session -------------------------------------------------------

Session = runtime.SharedAxisShaperSession
AXES = 4


def test_fresh_session_reads_empty():
    session = Session(6, 0.004)
    assert session.axis_count == 6
    delays = session.delay_samples_by_axis
    assert delays.dtype == np.int64 and delays.tolist() == [0] * 6
    held = session.held_inputs
    assert held.dtype == np.float64 and held.shape == (0,)
    assert [getattr(session.diagnostics, name) for name in DIAGNOSTIC_FIELDS] == [0] * 8


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 0.004), "axis_count must be positive"),
        ((0, 0.0, -1), "axis_count must be positive"),
        ((2, 0.0, -1), "Sampling time must be positive"),
        ((2, 0.004, -1), "max_delay_samples must be non-negative"),
        ((2, 0.004, 2**18 + 1), "max_delay_samples must be at most 262144"),
        # The history and shaped rows stay within 2^26 values (512 MiB), so
        # 2^31 axes are refused instead of taking all the machine's memory.
        ((2**31, 0.004), "axis_count is too large to allocate"),
        ((2**24, 0.004), "axis_count is too large to allocate"),
        ((256, 0.004, 2**18), "max_delay_samples is too large to allocate"),
    ],
)
def test_session_constructor_checks_in_order(args, message):
    with raises_exactly(ValueError, message):
        Session(*args)


def test_session_matches_numpy_convolution_per_axis():
    command = random_walk(300, AXES, seed=6)
    session = Session(AXES, TS)
    values, velocities, accelerations, delays = session.shape_trajectory(command, [P32] * 300)
    h = sampled_zvd(P32, TS)
    for axis in range(AXES):
        np.testing.assert_allclose(values[:, axis], shape_with_numpy(command[:, axis], h), rtol=0, atol=1e-12)
    assert values.shape == velocities.shape == accelerations.shape == (300, AXES)
    assert values.dtype == np.float64 and delays.dtype == np.int64
    assert delays.tolist() == [32] * 300
    assert session.delay_samples_by_axis.tolist() == [32] * AXES
    diagnostics = session.diagnostics
    assert diagnostics.impulse_computations == 1
    assert diagnostics.impulse_reuse_hits == 299
    assert diagnostics.shaped_samples == 300 * AXES


def test_session_matches_single_axis_shapers_under_changing_parameters():
    command = random_walk(120, AXES, seed=7)
    params = [P21] * 30 + [P10] * 25 + [P32] * 40 + [P21] * 25
    shaped = Session(AXES, TS).shape_trajectory(command, params)
    for axis in range(AXES):
        shaper = BaseShaper(TS)
        expected = np.array([shaper.shape_sample(value, p) for value, p in zip(command[:, axis], params)])
        for i in range(3):
            np.testing.assert_allclose(shaped[i][:, axis], expected[:, i], rtol=0, atol=1e-9)
    assert shaped[3].tolist() == [21] * 30 + [10] * 25 + [32] * 40 + [21] * 25


def test_parameters_as_an_array_tuple_or_list_are_equal():
    command = random_walk(20, AXES, seed=8)
    stacked = np.repeat(P21[None, :, :], 20, axis=0)
    results = [Session(AXES, TS).shape_trajectory(command, form) for form in (stacked, tuple([P21] * 20), [P21] * 20)]
    for result in results[1:]:
        for got, expected in zip(result, results[0]):
            np.testing.assert_array_equal(got, expected)


def test_two_halves_equal_one_call():
    command = random_walk(90, AXES, seed=9)
    whole = Session(AXES, TS).shape_trajectory(command, [P21] * 90)
    session = Session(AXES, TS)
    first = session.shape_trajectory(command[:41], [P21] * 41)
    second = session.shape_trajectory(command[41:], [P21] * 49)
    for i in range(4):
        np.testing.assert_array_equal(np.concatenate([first[i], second[i]]), whole[i])


def test_session_returns_new_arrays_of_its_own():
    command = random_walk(30, AXES, seed=14)
    command_before = command.copy()
    first = Session(AXES, TS).shape_trajectory(command, [P21] * 30)
    kept = [array.copy() for array in first]
    second = Session(AXES, TS).shape_trajectory(command, [P21] * 30)
    for array in first[:3] + second[:3]:
        assert owns_its_memory(array, np.float64, (30, AXES))
    assert owns_its_memory(first[3], np.int64, (30,)) and owns_its_memory(second[3], np.int64, (30,))
    for a in first + second + (command,):
        for b in first + second + (command,):
            assert a is b or not np.shares_memory(a, b)
    for array in first:
        array[:] = 7
    np.testing.assert_array_equal(command, command_before)
    for got, expected in zip(second, kept):
        np.testing.assert_array_equal(got, expected)


def test_empty_command_returns_empty_arrays_and_changes_nothing():
    session = Session(AXES, TS)
    result = session.shape_trajectory(np.zeros((0, AXES)), [])
    assert [array.shape for array in result] == [(0, AXES)] * 3 + [(0,)]
    assert [array.dtype for array in result] == [np.float64] * 3 + [np.int64]
    assert session.diagnostics.shaped_samples == 0


@pytest.mark.parametrize(
    "command, params, message",
    [
        (np.ones(3), [P21] * 3, "command must be a two-dimensional numpy array"),
        (np.ones((3, AXES, 1)), [P21] * 3, "command must be a two-dimensional numpy array"),
        ([[1.0] * AXES] * 3, [P21] * 3, "command must be a two-dimensional numpy array"),
        (np.ones((3, AXES + 1)), [P21] * 3, "command axis count must match axis_count"),
        (np.ones((3, AXES + 1)), None, "command axis count must match axis_count"),
        (np.ones((3, AXES)), None, "shared_modal_parameters_by_sample must be a sequence"),
        (np.ones((3, AXES)), {0: P21}, "shared_modal_parameters_by_sample must be a sequence"),
        (np.ones((3, AXES)), 3.0, "shared_modal_parameters_by_sample must be a sequence"),
        (np.ones((3, AXES)), [P21] * 2, "shared modal parameter count must match command samples"),
        (np.ones((3, AXES)), "abc", "shared_modal_parameters_by_sample must be a non-empty (m,2) numpy array"),
        (np.ones((3, AXES)), [np.ones((1, 3))] * 3, "shared_modal_parameters_by_sample must have shape (m, 2)"),
        (np.ones((3, AXES)), [np.ones((0, 2))] * 3, "shared_modal_parameters_by_sample cannot be empty"),
    ],
)
def test_session_argument_errors(command, params, message):
    session = Session(AXES, TS)
    with raises_exactly(ValueError, message):
        session.shape_trajectory(command, params)
    assert session.diagnostics.shaped_samples == 0


def test_bad_item_fails_after_the_rows_before_it():
    command = random_walk(5, AXES, seed=10)
    session = Session(AXES, TS)
    with raises_exactly(ValueError, "shared_modal_parameters_by_sample must be a non-empty (m,2) numpy array"):
        session.shape_trajectory(command, [P21, P21, [[10.0, 0.05]], P21, P21])
    np.testing.assert_array_equal(session.held_inputs, command[1])
    assert session.diagnostics.shaped_samples == 2 * AXES


def test_session_finalize():
    session = Session(AXES, TS)
    tail = session.finalize()
    assert [array.shape for array in tail] == [(0, AXES)] * 3 + [(0,)]
    assert tail[3].dtype == np.int64
    with raises_exactly(ValueError, "sample_count must be non-negative"):
        session.finalize(-1)
    command = random_walk(50, AXES, seed=11)
    session.shape_trajectory(command, [P21] * 50)
    values, velocities, _, delays = session.finalize()
    assert values.shape == (21, AXES) and delays.tolist() == [21] * 21
    np.testing.assert_allclose(values[-1], command[-1], rtol=0, atol=1e-13)
    extended = np.vstack([command, np.repeat(command[-1:], 21, axis=0)])
    for axis in range(AXES):
        expected = shape_with_numpy(extended[:, axis], sampled_zvd(P21, TS))[50:]
        np.testing.assert_allclose(values[:, axis], expected, rtol=0, atol=1e-12)
    assert session.diagnostics.tail_samples == 21 * AXES
    assert session.finalize(0)[0].shape == (0, AXES)


def test_session_reset_state():
    session = Session(AXES, TS)
    session.shape_trajectory(random_walk(10, AXES), [P21] * 10)
    session.reset_state()
    assert session.held_inputs.shape == (0,)
    assert session.delay_samples_by_axis.tolist() == [0] * AXES
    assert session.diagnostics.shaped_samples == 10 * AXES


def test_session_fixed_capacity_error_keeps_earlier_rows():
    command = random_walk(3, 2, seed=12)
    session = Session(2, TS, 20)
    with raises_exactly(ValueError, "computed ZVD delay exceeds fixed shaper history capacity"):
        session.shape_trajectory(command, [P10, P10, P21])
    np.testing.assert_array_equal(session.held_inputs, command[1])


def test_absurd_tail_length_fails_cleanly_before_anything_moves():
    shaper = BaseShaper(TS)
    shaper.shape_trajectory(random_walk(30), P21)
    session = Session(AXES, TS)
    session.shape_trajectory(random_walk(30, AXES), [P21] * 30)
    for owner in (shaper, session):
        with pytest.raises((ValueError, MemoryError)):
            owner.finalize(2**62)
        assert owner.diagnostics.tail_samples == 0
    assert len(shaper.finalize()) == 21
    assert session.finalize()[0].shape == (21, AXES)


def test_command_is_read_once_even_if_an_item_fetch_frees_its_memory():
    # The item fetch runs Python code between samples; here it shrinks the
    # caller's command in place (numpy reallocates the buffer). The session
    # must keep shaping the rows it was given, never the freed memory.
    n = 20000  # large enough for numpy's buffer to be a separate mapping
    command = random_walk(n, 3, seed=13)
    expected = Session(3, TS).shape_trajectory(command.copy(), [P21] * n)

    class ShrinksTheCommand:
        def __len__(self):
            return n

        def __getitem__(self, index):
            if index == 1:
                command.resize((1, 3), refcheck=False)
            return P21

    got = Session(3, TS).shape_trajectory(command, ShrinksTheCommand())
    for got_array, expected_array in zip(got, expected):
        np.testing.assert_array_equal(got_array, expected_array)
