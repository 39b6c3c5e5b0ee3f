"""control.window handle classes, driven over the in-memory handles of the
test-only _window_probe module that the C++ test build makes."""

import pathlib
import sys

import numpy as np
import pytest

from _korrin_shaper.control import window

_PROBES = pathlib.Path(__file__).resolve().parents[2] / "build" / "python_probes"


@pytest.fixture(scope="module")
def probe():
    if not any(_PROBES.glob("_window_probe*")):
        pytest.skip(f"window probe module not built in {_PROBES}")
    sys.path.insert(0, str(_PROBES))
    try:
        import _window_probe
    finally:
        sys.path.remove(str(_PROBES))
    return _window_probe


@pytest.mark.parametrize("cls", [window.TrajectoryWindowHandle, window.TaskSpaceWindowHandle])
def test_handles_come_only_from_native_code(cls):
    with pytest.raises(TypeError):
        cls()


def test_handles_reach_python_as_the_bound_classes(probe):
    assert type(probe.trajectory_handle(2, 3)) is window.TrajectoryWindowHandle
    assert type(probe.task_space_handle(2, 3)) is window.TaskSpaceWindowHandle


@pytest.mark.parametrize("make", ["trajectory", "task_space"])
def test_fill_available_passes_none_as_no_limit_and_zero_as_zero(probe, make):
    def handle():
        if make == "trajectory":
            return probe.trajectory_handle(3, 2, tail=False)
        return probe.task_space_handle(3, 2)

    assert handle().fill_available() == 3
    assert handle().fill_available(None) == 3
    limited = handle()
    assert limited.fill_available(0) == 0
    assert limited.pop_window() is None
    assert limited.has_next() is True
    assert limited.fill_available(max_windows=2) == 2


@pytest.mark.parametrize("make", ["trajectory", "task_space"])
def test_a_closed_handle_answers_but_yields_nothing(probe, make):
    handle = probe.trajectory_handle(3, 2) if make == "trajectory" else probe.task_space_handle(3, 2)
    assert handle.pop_window() is None
    assert handle.fill_available(1) == 1
    popped = handle.pop_window()
    assert handle.fill_available(1) == 1
    handle.close()
    assert handle.pop_window() is None
    assert handle.fill_available() == 0
    assert handle.has_next() is False
    # A popped window owns its record: closing and releasing the handle leave it intact.
    del handle
    positions = popped.positions if make == "trajectory" else popped.trajectory.positions
    np.testing.assert_array_equal(positions[:, 0], [0.0, 1.0])


def test_prefill_signatures_differ_between_the_two_handles(probe):
    trajectory, task_space = probe.trajectory_handle(3, 2, prefill=2), probe.task_space_handle(3, 2)
    with pytest.raises(TypeError):
        trajectory.prefill(3)
    with pytest.raises(TypeError):
        task_space.prefill()
    assert trajectory.prefill() == 2
    assert task_space.prefill(2) == 2
    assert not hasattr(task_space, "finalize_tail")


@pytest.mark.parametrize("count", [None, -1, 1.0, np.float64(2.0)])
def test_counts_must_be_unsigned_integers(probe, count):
    with pytest.raises(TypeError):
        probe.task_space_handle(3, 2).prefill(count)
    if count is not None:
        with pytest.raises(TypeError):
            probe.trajectory_handle(3, 2).fill_available(count)


def test_finalize_tail_returns_the_tail_and_queues_it_as_well(probe):
    handle = probe.trajectory_handle(1, 2, tail=True)
    assert handle.fill_available(1) == 1
    tail = handle.finalize_tail()
    assert isinstance(tail, window.ShapedTrajectoryWindow)
    assert tail.is_tail and (tail.start_index, tail.stop_index) == (2, 4)
    assert handle.finalize_tail() is None
    popped = [handle.pop_window(), handle.pop_window()]
    assert [w.is_tail for w in popped] == [False, True]
    np.testing.assert_array_equal(popped[1].positions, tail.positions)
    assert handle.has_next() is False


def test_production_and_close_run_without_the_interpreter_lock(probe):
    trajectory = probe.trajectory_handle(2, 2)
    trajectory.prefill()
    trajectory.fill_available()
    trajectory.pop_window()
    trajectory.has_next()
    trajectory.finalize_tail()
    trajectory.close()
    assert probe.lock_held(trajectory) == {
        "Close": False, "FillAvailable": False, "FinalizeTail": False, "HasNext": True,
        "PopWindow": True, "Prefill": False}
    task_space = probe.task_space_handle(2, 2)
    task_space.prefill(1)
    task_space.fill_available()
    task_space.pop_window()
    task_space.has_next()
    task_space.close()
    assert probe.lock_held(task_space) == {
        "Close": False, "FillAvailable": False, "HasNext": True, "PopWindow": True,
        "Prefill": False}
