"""The tracker, stream and sample adapter classes of _korrin_joint_tracker."""

import gc
import re
import threading

import numpy as np
import pytest

import _korrin_joint_tracker as jt
from joint_tracker_fixtures import second_order_record, smooth_move, write_model_directory

DT = 0.01


def quick_options(**changes):
    """Short impulse horizons keep the window QPs small."""
    values = dict(moving_avg_window_samples=5, settle_consecutive_samples=5, zero_tol_ratio=1e-4)
    values.update(changes)
    return jt.JointTrackerOptimizerOptions(**values)


@pytest.fixture
def model_directory(tmp_path):
    return str(write_model_directory(tmp_path / "arm", [second_order_record(0, 30.0, 0.5), second_order_record(1, 45.0, 0.7)]))


@pytest.fixture
def loaded_tracker(model_directory):
    tracker = jt.JointTracker(jt.JointTrackerConfig(2, [], DT, optimizer_options=quick_options()))
    tracker.load_models(model_directory)
    return tracker


def reference(samples=60, joints=2):
    return jt.JointTrajectory(smooth_move(samples, joints), sample_time_s=DT)


def test_stream_and_status_cannot_be_constructed():
    for cls in (jt.JointTrackerStream, jt.JointTrackerSampleAdapterStatus):
        with pytest.raises(TypeError):
            cls()


def test_tracker_checks_its_configuration():
    with pytest.raises(ValueError) as raised:
        jt.JointTracker(jt.JointTrackerConfig(6, [1, 1], DT))
    assert str(raised.value) == "JointTrackerConfig.modeled_axis_indices must not contain duplicate axes."
    with pytest.raises(TypeError):
        jt.JointTracker(None)


def test_tracker_without_models_returns_an_equal_copy():
    tracker = jt.JointTracker(jt.JointTrackerConfig(2, [], DT))
    ref = reference(10)
    for result in (tracker.optimize_trajectory(ref), tracker.optimize_trajectory(ref, None)):
        assert result is not ref
        np.testing.assert_array_equal(result.positions_rad, ref.positions_rad)
        np.testing.assert_array_equal(result.time_s, ref.time_s)
    with pytest.raises(ValueError, match="^JointTrajectory joint count must match JointTrackerConfig.$"):
        tracker.optimize_trajectory(jt.JointTrajectory([0.0, 1.0], sample_time_s=DT))


SPACING_MESSAGE = "JointTrajectory sample timestamps must be uniformly spaced by JointTrackerConfig.sample_time_s."


# A 1 ms grid t0 + k Ts anywhere from 0 s to epoch times: exactly uniform it
# passes; a spacing off by one part in a million is refused wherever the time
# stamps can resolve it (their ulp is 3.6e-12 s at 3e4 s, 1.2e-10 s at 1e6 s,
# 2.4e-7 s at 1.7e9 s); off by one part in a thousand it is refused at any start.
@pytest.mark.parametrize("start_s", [0.0, 3e4, 1e6, 1.7e9])
@pytest.mark.parametrize(
    "spacing_error, refused_below_s",
    [(0.0, 0.0), (1e-6, 1e8), (1e-3, np.inf)],
    ids=["exact", "part_in_a_million", "part_in_a_thousand"],
)
def test_reference_spacing_allows_the_rounding_of_large_time_stamps(start_s, spacing_error, refused_below_s):
    ts = 0.001
    times = start_s + np.arange(2000) * (ts * (1.0 + spacing_error))
    grid = jt.JointTrajectory(np.linspace(0.0, 1.0, times.size), time_s=times)
    tracker = jt.JointTracker(jt.JointTrackerConfig(1, [], ts))
    stream = tracker.create_stream()
    if start_s < refused_below_s:
        with pytest.raises(ValueError, match=f"^{SPACING_MESSAGE}$"):
            tracker.optimize_trajectory(grid)
        with pytest.raises(ValueError, match=f"^{SPACING_MESSAGE}$"):
            stream.append_reference(grid)
        assert stream.reference_sample_count == 0
    else:
        np.testing.assert_array_equal(tracker.optimize_trajectory(grid).time_s, times)
        stream.append_reference(grid)
        assert stream.reference_sample_count == times.size


SLOW_LOOP_MESSAGE = (
    "Joint axis 0 has an impulse horizon of 4999 samples, which with an apply length of 3749 gives prediction "
    "windows of 8748 samples, above the limit of 6000; lower max_impulse_samples, which caps the horizon, or "
    "n_apply_scale."
)


def pop_first_window(tracker, reference):
    stream = tracker.create_stream()
    stream.append_reference(reference)
    return stream.pop_window()


def push_first_sample(tracker, reference):
    return jt.JointTrackerSampleAdapter(tracker, 1).push_desired_sample(jt.JointSample(reference.positions_rad[0]))


# Models whose window problems would run for minutes and take gigabytes
# (8748 lifted samples: 7 minutes and 8 GB per call) are refused before
# anything is built, on every path that optimises.
@pytest.mark.parametrize(
    "record, message",
    [
        # 1 Hz, damping ratio 0.02, at 250 Hz: never settles within 5000 samples.
        (second_order_record(0, 2.0 * np.pi, 0.02), SLOW_LOOP_MESSAGE),
        (
            dict(second_order_record(0, 1.0, 1.0), denominator=[1.0] + [0.0] * 4999 + [1.0]),
            "Joint axis 0 model is of order 5000, above the limit of 32.",
        ),
    ],
    ids=["lightly_damped_1_hz", "order_5000"],
)
@pytest.mark.parametrize(
    "optimise",
    [lambda tracker, ref: tracker.optimize_trajectory(ref), pop_first_window, push_first_sample],
    ids=["optimize_trajectory", "stream", "adapter"],
)
def test_window_problems_beyond_the_limit_are_refused_before_they_are_built(tmp_path, record, message, optimise):
    tracker = jt.JointTracker(jt.JointTrackerConfig(1, [], 0.004))
    tracker.load_models(str(write_model_directory(tmp_path / "slow", [record])))
    reference = jt.JointTrajectory(np.linspace(0.0, 0.3, 60), sample_time_s=0.004)
    with pytest.raises(ValueError) as raised:
        optimise(tracker, reference)
    assert str(raised.value) == message


NEVER_SETTLES = "its impulse response never settles."
TOO_SLOW = (
    "too slow to settle: its impulse response does not fall to zero_tol_ratio of its peak within the 65536 samples "
    "an impulse horizon may span."
)


# A loop that cannot settle is refused at the call with the pole that keeps it
# from settling, on every path that optimises and whatever max_impulse_samples
# caps the horizon at (3000 leaves its windows within the limit, where they
# would each take half a minute and plan commands for a truncated model).
@pytest.mark.parametrize(
    "denominator, message",
    [
        ([1.0, 37.7, -1.0], "Joint axis 0 model has a pole at 0.0265066, in the right half-plane: its loop is "
                            "unstable and its impulse response grows without bound."),
        ([1.0, 37.7, 0.0], "Joint axis 0 model has a pole at 0, on the imaginary axis (an integrator): " + NEVER_SETTLES),
        # Its pole, -1.3e-325, lies below the smallest double: it decays by nothing over a sample.
        ([1.0, 37.7, 5e-324], "Joint axis 0 model has a pole so close to the imaginary axis that it does not decay "
                              "over a sample of 0.004 s: " + NEVER_SETTLES),
        ([1.0, 0.0], "Joint axis 0 model has a pole at 0, on the imaginary axis (an integrator): " + NEVER_SETTLES),
        ([1.0, 37.7, 1.5], "Joint axis 0 model has a pole at -0.0398299, " + TOO_SLOW),
        ([1.0, 37.7, 355.3], None),
        # Poles at 1, 2 and -3: both unstable ones are counted, the farther named.
        ([1.0, 0.0, -7.0, 6.0], "Joint axis 0 model has 2 poles in the right half-plane, the farthest right at 2: its "
                                "loop is unstable and its impulse response grows without bound."),
        # (s + 0.1)(s^2 + 0.7) in decimals: 0.1 * 0.7 rounds, and the Routh array's row of zeros is one of roundings.
        ([1.0, 0.1, 0.7, 0.07], "Joint axis 0 model has a pole at 0 +/- 0.83666j, on the imaginary axis (an undamped "
                                "oscillation): " + NEVER_SETTLES),
        # Poles at -25 and -3.6e301: stable, but the realisation sampled every 0.004 s keeps a pole at 1.
        ([1e-300, 36.0, 900.0], "Joint axis 0 model has poles that all decay, but its realisation does not resolve "
                                "them in double precision (its eigenvalues put one at 0): " + TOO_SLOW[len("too slow to settle: "):]),
    ],
    ids=["right_half_plane", "at_the_origin", "subnormal_constant_term", "integrator", "too_slow", "settles",
         "two_unstable", "undamped_third_order", "unresolved"],
)
@pytest.mark.parametrize("max_impulse_samples", [5000, 3000])
@pytest.mark.parametrize(
    "optimise",
    [lambda tracker, ref: tracker.optimize_trajectory(ref), pop_first_window, push_first_sample],
    ids=["optimize_trajectory", "stream", "adapter"],
)
def test_loops_that_cannot_settle_are_refused_with_their_pole(tmp_path, denominator, message, max_impulse_samples,
                                                               optimise):
    record = dict(second_order_record(0, 1.0, 1.0), numerator=[1.0], denominator=denominator)
    options = jt.JointTrackerOptimizerOptions(max_impulse_samples=max_impulse_samples)
    tracker = jt.JointTracker(jt.JointTrackerConfig(1, [], 0.004, optimizer_options=options))
    tracker.load_models(str(write_model_directory(tmp_path / "loop", [record])))
    reference = jt.JointTrajectory(np.linspace(0.0, 0.3, 40), sample_time_s=0.004)
    if message is None:
        optimise(tracker, reference)
        return
    with pytest.raises(ValueError) as raised:
        optimise(tracker, reference)
    assert str(raised.value) == message


TRUNCATED_SVD_MESSAGE = (
    "Joint axis 0 has an impulse horizon of 1496 samples, which with an apply length of 1122 gives prediction "
    "windows of 2618 samples, above the limit of 1400 under basis_mode truncated_svd; use basis_mode identity, or "
    "lower max_impulse_samples, which caps the horizon, or n_apply_scale."
)


@pytest.mark.parametrize(
    "optimise",
    [lambda tracker, ref: tracker.optimize_trajectory(ref), pop_first_window, push_first_sample],
    ids=["optimize_trajectory", "stream", "adapter"],
)
def test_truncated_svd_windows_have_a_lower_limit(tmp_path, optimise):
    """The reduced basis makes the window QP's bounds dense: a realistic 6 Hz
    loop at 500 Hz (2618 lifted samples) would take about two minutes and
    3 GB per window under it, so it is refused; the identity basis takes it."""
    tracker = jt.JointTracker(jt.JointTrackerConfig(1, [], 0.002))
    tracker.load_models(str(write_model_directory(tmp_path / "loop", [second_order_record(0, 12.0 * np.pi, 0.1)])))
    tracker.config.optimizer_options = jt.JointTrackerOptimizerOptions(basis_mode="truncated_svd")
    reference = jt.JointTrajectory(np.linspace(0.0, 0.3, 60), sample_time_s=0.002)
    with pytest.raises(ValueError) as raised:
        optimise(tracker, reference)
    assert str(raised.value) == TRUNCATED_SVD_MESSAGE


@pytest.mark.parametrize(
    "changes, start",
    [
        (dict(basis_mode="truncated_svd", moving_avg_window_samples=1500),
         "moving_avg_window_samples of 1500 allows no impulse horizon below 1500 samples and every prediction "
         "window holds at least 2625 samples (with an apply length of at least 1125), above the limit of 1400 under "
         "basis_mode truncated_svd; use basis_mode identity, or lower"),
        (dict(moving_avg_window_samples=10**9), "moving_avg_window_samples and settle_consecutive_samples do not fit"),
        (dict(settle_consecutive_samples=10**9), "moving_avg_window_samples and settle_consecutive_samples do not fit"),
        (dict(moving_avg_window_samples=4000), "moving_avg_window_samples of 4000 allows no impulse horizon below"),
        (dict(n_apply_scale=1000.0), "moving_avg_window_samples of 25 allows no impulse horizon below 25 samples"),
        (dict(max_impulse_samples=2**31 - 1), "max_impulse_samples must be at most 65536."),
    ],
)
def test_options_that_allow_only_windows_beyond_the_limit_are_refused(loaded_tracker, changes, start):
    options = jt.JointTrackerOptimizerOptions(**changes)
    with pytest.raises(ValueError, match="^" + re.escape(start)):
        loaded_tracker.optimize_trajectory(reference(), options)
    loaded_tracker.config.optimizer_options = options
    for optimise in (pop_first_window, push_first_sample):
        with pytest.raises(ValueError, match="^" + re.escape(start)):
            optimise(loaded_tracker, jt.JointTrajectory(smooth_move(10, 2), sample_time_s=DT))


def test_load_models_errors_keep_the_tracker_unloaded(tmp_path):
    tracker = jt.JointTracker(jt.JointTrackerConfig(3, [], DT))
    with pytest.raises(ValueError, match="^model_directory must not be empty.$"):
        tracker.load_models("")
    with pytest.raises(RuntimeError, match="does not exist.$"):
        tracker.load_models(str(tmp_path / "missing"))
    with pytest.raises(TypeError):
        tracker.load_models(None)
    assert tracker.has_loaded_models is False
    assert tracker.loaded_model_count == 0


@pytest.mark.parametrize(
    "make_artifact, ending",
    [
        # The parser quotes the byte it stopped at; Python must still get the
        # load error, not a failure to decode its message.
        (lambda path: path.write_bytes(b'{"output_sensor": "\xff"}'), " is not valid JSON: "),
        (lambda path: path.mkdir(), " is not a regular file."),
    ],
    ids=["not-utf8", "directory"],
)
def test_unreadable_artifacts_are_reported_with_their_path(tmp_path, make_artifact, ending):
    artifact = tmp_path / "joint_controller_models.json"
    make_artifact(artifact)
    tracker = jt.JointTracker(jt.JointTrackerConfig(1, [], DT))
    with pytest.raises(RuntimeError) as raised:
        tracker.load_models(str(tmp_path))
    assert str(raised.value).startswith(str(artifact) + ending)


@pytest.mark.parametrize("tail", [b"\0", b"\0garbage", b"\0" + b'{"axes": []}', b" \0"],
                         ids=["nul", "nul-then-text", "nul-then-json", "space-then-nul"])
def test_an_artifact_with_a_nul_byte_is_not_json(tmp_path, tail):
    """The parser ends the text at a NUL byte, so a valid artifact followed by
    one, and by anything after it, would load; JSON text holds none, and text
    after the value is refused, whatever separates them."""
    directory = write_model_directory(tmp_path / "models", [second_order_record(0, 30.0, 0.6)])
    artifact = directory / "joint_controller_models.json"
    text = artifact.read_bytes()
    artifact.write_bytes(text + tail)
    tracker = jt.JointTracker(jt.JointTrackerConfig(1, [], DT))
    nul = len(text) + tail.index(b"\0")
    with pytest.raises(RuntimeError) as raised:
        tracker.load_models(str(directory))
    assert str(raised.value) == f"{artifact} is not valid JSON: byte {nul} is a NUL, which JSON text never holds."
    assert tracker.has_loaded_models is False
    artifact.write_bytes(text + b" trailing")
    with pytest.raises(RuntimeError, match="is not valid JSON: .*expected end of input"):
        tracker.load_models(str(directory))
    artifact.write_bytes(text)
    tracker.load_models(str(directory))
    assert tracker.loaded_model_count == 1


def test_loaded_tracker_optimises_and_accepts_options(loaded_tracker, model_directory):
    assert loaded_tracker.has_loaded_models is True
    assert loaded_tracker.loaded_model_count == 2
    assert loaded_tracker.config.model_directory == model_directory
    ref = reference()
    result = loaded_tracker.optimize_trajectory(reference=ref)
    assert result.sample_count == ref.sample_count
    np.testing.assert_allclose(result.positions_rad[0], ref.positions_rad[0], atol=1e-9)
    assert result.velocities_rad_s.shape == (ref.sample_count, 2)
    with pytest.raises(ValueError, match="^lam_u must be finite and positive.$"):
        loaded_tracker.optimize_trajectory(ref, optimizer_options=quick_options(lam_u=0.0))
    with pytest.raises(TypeError):
        loaded_tracker.optimize_trajectory(ref, optimizer_options=1)


def test_config_is_the_trackers_own(loaded_tracker):
    config = loaded_tracker.config
    config.sample_time_s = 0.02
    assert loaded_tracker.config.sample_time_s == 0.02
    stream = loaded_tracker.create_stream()
    stream.append_reference_sample(jt.JointSample([0.0, 0.0]))
    stream.append_reference_sample(jt.JointSample([0.0, 0.0]))
    window = stream.pop_window(1)
    assert window.trajectory.time_s.tolist() == [0.0]
    assert stream.pop_sample().time_s == 0.02
    # The view keeps the tracker alive.
    del loaded_tracker
    gc.collect()
    assert config.num_joints == 2


# optimize_trajectory runs without the interpreter lock. Another thread that
# reloads models and rewrites the options meanwhile must not disturb it: the
# call works on copies taken before the lock was released.
def test_optimisation_is_undisturbed_by_concurrent_reconfiguration(loaded_tracker, model_directory):
    ref = reference(200)
    expected = loaded_tracker.optimize_trajectory(ref).positions_rad
    done = threading.Event()
    results = []

    def optimise():
        try:
            results.append(loaded_tracker.optimize_trajectory(ref).positions_rad)
        finally:
            done.set()

    worker = threading.Thread(target=optimise)
    worker.start()
    while True:
        loaded_tracker.load_models(model_directory)
        loaded_tracker.config.optimizer_options = quick_options()
        if done.is_set():
            break
    worker.join()
    assert len(results) == 1
    np.testing.assert_array_equal(results[0], expected)


def test_pass_through_stream():
    tracker = jt.JointTracker(jt.JointTrackerConfig(1, [], DT))
    stream = tracker.create_stream()
    assert stream.pop_window() is None
    assert stream.pop_sample() is None
    for k in range(7):
        stream.append_reference_sample(jt.JointSample([0.1 * k], time_s=42.0))
    window = stream.pop_window(2)
    assert (window.start_index, window.stop_index, window.n_apply_samples, window.solve_index) == (0, 2, 2, 0)
    assert (window.solve_start_index, window.solve_stop_index) == (0, 2)
    assert (window.terminal_padding_samples, window.hold_samples_added) == (0, 0)
    np.testing.assert_array_equal(window.trajectory.time_s, [0.0, DT])
    trajectory = window.trajectory
    del window
    gc.collect()
    assert trajectory.sample_count == 2  # keeps its window alive
    with pytest.raises(AttributeError):
        stream.pop_window(2).start_index = 3
    assert stream.pending_sample_count == 3
    assert stream.pop_sample().positions_rad == [pytest.approx(0.4)]
    assert stream.pop_window(max_samples=0).stop_index == 7
    assert stream.reference_sample_count == 7
    with pytest.raises(TypeError):
        stream.pop_window(-1)
    with pytest.raises(TypeError):
        stream.append_reference_sample(sample=jt.JointSample([1.0]))


def test_stream_append_errors():
    stream = jt.JointTracker(jt.JointTrackerConfig(2, [], DT)).create_stream()
    with pytest.raises(ValueError, match="^JointTrackerStream sample must match the joint count.$"):
        stream.append_reference_sample(jt.JointSample([1.0]))
    # A sample whose derivative availability differs from the earlier ones
    # could never be popped with them: it is refused and the stream goes on.
    stream.append_reference_sample(jt.JointSample([1.0, 2.0]))
    with pytest.raises(ValueError, match="^JointTrackerStream velocity availability must be uniform across samples.$"):
        stream.append_reference_sample(jt.JointSample([1.0, 2.0], [0.0, 0.0]))
    stream.append_reference_sample(jt.JointSample([1.5, 2.5]))
    assert stream.pop_window().trajectory.sample_count == 2
    stream.append_reference(jt.JointTrajectory(np.zeros((3, 2)), sample_time_s=DT))
    assert stream.reference_sample_count == 5
    stream.finish()
    assert stream.finished is True
    with pytest.raises(RuntimeError, match=r"^JointTrackerStream cannot append after Finish\(\).$"):
        stream.append_reference_sample(jt.JointSample([1.0, 2.0]))
    assert stream.reference_sample_count == 5


def test_stream_outlives_its_tracker(loaded_tracker):
    stream = loaded_tracker.create_stream()
    del loaded_tracker
    gc.collect()
    stream.append_reference(reference(30))
    window = stream.pop_window()
    assert window.trajectory.sample_count == window.n_apply_samples
    assert window.solve_index == 0
    assert stream.pop_window().solve_index == 1


def test_optimising_stream_holds_when_popped_faster_than_fed(loaded_tracker):
    stream = loaded_tracker.create_stream()
    stream.append_reference_sample(jt.JointSample([0.2, -0.1]))
    window = stream.pop_window()
    assert window.hold_samples_added == window.n_apply_samples - 1
    assert stream.hold_samples_added == window.hold_samples_added
    assert stream.reference_sample_count == window.n_apply_samples
    np.testing.assert_allclose(window.trajectory.positions_rad, [[0.2, -0.1]] * window.n_apply_samples, atol=1e-9)


def test_sample_adapter(loaded_tracker):
    adapter = jt.JointTrackerSampleAdapter(tracker=loaded_tracker, readiness_samples=3)
    positions = smooth_move(20, 2)
    commands = []
    for k, row in enumerate(positions):
        command = adapter.push_desired_sample(jt.JointSample(row))
        if k < 2:
            assert command is None
        else:
            commands.append(command)
    status = adapter.status()
    assert (status.desired_samples_appended, status.command_samples_emitted) == (20, 18)
    assert (status.pending_reference_samples, status.buffered_command_samples) == (2, 0)
    assert (status.committed_reference_samples, status.hold_samples_added, status.finished) == (20, 0, False)
    assert adapter.pop_command_sample() is None
    adapter.finish()
    assert adapter.finished is True
    commands += [adapter.pop_command_sample(), adapter.pop_command_sample()]
    assert adapter.pop_command_sample() is None
    assert [c.time_s for c in commands] == pytest.approx([DT * k for k in range(20)])
    np.testing.assert_allclose(commands[0].positions_rad, positions[0], atol=1e-9)
    assert adapter.status().finished is True
    with pytest.raises(RuntimeError, match=r"cannot append after Finish\(\)"):
        adapter.push_desired_sample(jt.JointSample(positions[0]))
    with pytest.raises(TypeError):
        jt.JointTrackerSampleAdapter(loaded_tracker)


def test_adapter_made_before_loading_passes_through(model_directory):
    tracker = jt.JointTracker(jt.JointTrackerConfig(2, [], DT))
    adapter = jt.JointTrackerSampleAdapter(tracker, 0)
    tracker.load_models(model_directory)
    command = adapter.push_desired_sample(jt.JointSample([0.5, 0.25], time_s=7.0))
    assert command.positions_rad == [0.5, 0.25]
    assert command.time_s == 0.0
