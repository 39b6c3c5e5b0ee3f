"""control.window buffers: the reference buffer, the asynchronous window
buffer over fixed payload lists, and the time-out rule of the waiting calls."""

import math
import threading

import numpy as np
import pytest

from _korrin_shaper.control import window
from window_fixtures import indexed_rows, payload

TIMEOUT_MESSAGE = "timeout_s must be finite and non-negative when provided."


def drain(buffer):
    windows = []
    while (popped := buffer.pop()) is not None:
        windows.append(popped)
    return windows


def test_async_buffer_defaults_to_no_terminal_windows_no_cushion_and_no_limit():
    buffer = window.AsyncWindowBuffer([payload(k) for k in range(40)])
    # No limit: every window can be queued at once.
    assert buffer.prefill(40) == 40
    assert buffer.qualify(1.0).prefill_windows == 0
    assert [w.start_index for w in drain(buffer)] == [4 * k for k in range(40)]
    assert buffer.is_complete()


def test_terminal_windows_follow_the_windows_and_the_callers_payloads_stay_intact():
    windows = [payload(0), payload(1)]
    buffer = window.AsyncWindowBuffer(windows, terminal_windows=(payload(k) for k in (2, 3)),
                                      prefill_windows=1, max_buffered_windows=2)
    buffer.start()
    popped = drain(buffer)
    assert [w.start_index for w in popped] == [0, 4, 8, 12]
    assert all(type(w) is window.WindowPayload for w in popped)
    np.testing.assert_array_equal(windows[1].positions, indexed_rows(4, 4))
    assert buffer.join() is True
    assert buffer.last_error() is None


@pytest.mark.parametrize("windows", [
    lambda: (payload(0), payload(1)),
    lambda: map(payload, [0, 1]),
    lambda: {payload(0), payload(1)},
    lambda: {0: payload(0), 1: payload(1)}.values(),
])
def test_payload_sequences_of_many_kinds(windows):
    assert len(drain(window.AsyncWindowBuffer(windows()))) == 2


@pytest.mark.parametrize("arguments", [
    {"windows": "text"},
    {"windows": [payload(0), "not a payload"]},
    {"windows": [], "prefill_windows": -1},
    {"windows": [], "prefill_windows": 1.0},
    {"windows": [], "max_buffered_windows": -2},
    {"windows": None},
])
def test_async_buffer_argument_mismatches(arguments):
    with pytest.raises(TypeError):
        window.AsyncWindowBuffer(**arguments)


def test_async_buffer_refuses_limits_it_could_never_meet():
    with pytest.raises(ValueError, match="max_buffered_windows must be positive when provided"):
        window.AsyncWindowBuffer([], max_buffered_windows=0)
    with pytest.raises(ValueError, match="prefill_windows must not exceed max_buffered_windows"):
        window.AsyncWindowBuffer([], prefill_windows=3, max_buffered_windows=2)


def test_empty_results_come_back_as_none():
    buffer = window.AsyncWindowBuffer([])
    assert buffer.pop_nowait() is None
    assert buffer.pop() is None
    assert buffer.last_error() is None
    assert buffer.has_buffered_data() is False


def test_stop_keeps_queued_windows_and_close_drops_them():
    stopped = window.AsyncWindowBuffer([payload(k) for k in range(3)])
    assert stopped.prefill(3) == 3
    stopped.stop()
    assert len(drain(stopped)) == 3
    closed = window.AsyncWindowBuffer([payload(k) for k in range(3)])
    assert closed.prefill(3) == 3
    closed.close()
    assert closed.pop() is None and closed.pop_nowait() is None
    assert closed.has_buffered_data() is False
    assert closed.prefill(1) == 0


def test_qualify_replays_the_payload_compute_times():
    # 4 samples of 1/128 s: each window lasts 1/32 s.
    windows = [payload(k, compute_time_s=c, sample_time_s=1 / 128)
               for k, c in enumerate([1 / 64, 1 / 256])]
    buffer = window.AsyncWindowBuffer(windows, prefill_windows=1)
    assert buffer.join() is False  # not started yet
    buffer.start()
    assert buffer.join() is True
    result = buffer.qualify(compute_fraction_limit=0.5)
    assert type(result) is window.WindowQualificationResult
    assert result.passed is True
    assert (result.measured_windows, result.prefill_windows, result.underruns) == (2, 1, 0)
    assert result.max_window_s == 1 / 64
    assert result.min_buffer_margin_s == 1 / 32
    assert result.compute_fraction_limit == 0.5
    assert buffer.qualify(0.25).passed is False
    with pytest.raises(ValueError, match="compute_fraction_limit must be finite and positive."):
        buffer.qualify(0.0)


@pytest.mark.parametrize("bad", [-1.0, math.inf, -math.inf, math.nan])
def test_invalid_timeouts_fail_before_the_buffer_is_touched(bad):
    buffer = window.AsyncWindowBuffer([payload(0)])
    for call in (lambda: buffer.pop(timeout_s=bad), lambda: buffer.join(bad)):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == TIMEOUT_MESSAGE
    # pop would have launched production; it never ran.
    assert buffer.join(0) is False and buffer.has_buffered_data() is False
    reference = window.AppendableReferenceBuffer()
    with pytest.raises(ValueError) as raised:
        reference.wait_until_samples(1, timeout_s=bad)
    assert str(raised.value) == TIMEOUT_MESSAGE


@pytest.mark.parametrize("zero", [0, 0.0, -0.0, False])
def test_zero_timeouts_only_look(zero):
    reference = window.AppendableReferenceBuffer(num_joints=1)
    assert reference.wait_until_samples(1, timeout_s=zero) is False
    assert reference.wait_until_samples(0, zero) is True
    assert window.AsyncWindowBuffer([], prefill_windows=0).pop(timeout_s=zero) is None


def test_timeouts_must_be_numbers():
    with pytest.raises(TypeError):
        window.AppendableReferenceBuffer().wait_until_samples(1, timeout_s="1")


def test_reference_buffer_appends_and_reads():
    reference = window.AppendableReferenceBuffer()
    assert reference.append_reference(indexed_rows(0, 3)) == (0, 3)
    assert reference.append_reference(indexed_rows(3, 2)) == (3, 5)
    assert reference.available_samples() == 5
    assert reference.is_finished() is False
    np.testing.assert_array_equal(reference.positions_copy(), indexed_rows(0, 5))
    assert reference.extend_hold_to(7) == 2
    rows, padded = reference.window_with_terminal_padding(2, 5)
    assert type(rows) is np.ndarray and type(padded) is int
    np.testing.assert_array_equal(rows, indexed_rows(2, 3))
    rows, padded = reference.window_with_terminal_padding(6, 9)
    assert padded == 2
    np.testing.assert_array_equal(rows, np.full((3, 2), 4.0))
    reference.finish()
    assert reference.is_finished() is True
    with pytest.raises(RuntimeError, match="reference buffer is finished"):
        reference.append_reference(indexed_rows(7, 1))


def test_reference_buffer_argument_checks():
    with pytest.raises(TypeError):
        window.AppendableReferenceBuffer(num_joints=-1)
    with pytest.raises(ValueError, match="num_joints must be positive when provided"):
        window.AppendableReferenceBuffer(num_joints=0)
    reference = window.AppendableReferenceBuffer(num_joints=2)
    with pytest.raises(ValueError, match=r"command must be one-dimensional or two-dimensional, "
                                         r"got 3\."):
        reference.append_reference(np.zeros((1, 1, 2)))
    with pytest.raises(ValueError, match="reference command must have 2 columns, got 1"):
        reference.append_reference([1.0, 2.0])
    reference.append_reference(indexed_rows(0, 1))
    with pytest.raises(ValueError, match="start_index must not exceed stop_index"):
        reference.window_with_terminal_padding(2, 1)


def test_a_waiter_on_another_thread_sees_samples_and_the_finish():
    # The waits release the interpreter lock, so this thread can append
    # while the others wait.
    reference = window.AppendableReferenceBuffer(num_joints=1)
    results = {}

    def wait(name, count):
        results[name] = reference.wait_until_samples(count)

    waiters = [threading.Thread(target=wait, args=("reached", 3)),
               threading.Thread(target=wait, args=("short", 10))]
    for waiter in waiters:
        waiter.start()
    for k in range(3):
        reference.append_reference([[float(k)]])
    waiters[0].join()
    reference.finish()
    waiters[1].join()
    assert results == {"reached": True, "short": False}


def test_the_appendable_window_buffer_is_an_async_buffer_without_a_python_constructor():
    assert issubclass(window.AppendableWindowBuffer, window.AsyncWindowBuffer)
    with pytest.raises(TypeError):
        window.AppendableWindowBuffer()
    for name in ("append_reference", "finish", "reference_positions",
                 "available_reference_samples", "pop", "qualify"):
        assert callable(getattr(window.AppendableWindowBuffer, name))


def test_releasing_a_running_buffer_stops_its_producer():
    # The producer waits for room in a full queue; releasing the buffer (with
    # the interpreter lock held) must stop and join it without waiting for
    # anything Python-side.
    buffer = window.AsyncWindowBuffer([payload(k) for k in range(50)], max_buffered_windows=1)
    assert buffer.prefill(1) == 1
    del buffer
