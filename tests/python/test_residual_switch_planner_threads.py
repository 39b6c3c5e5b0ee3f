"""One ResidualSwitchPlanner shared by several Python threads."""

import threading

import numpy as np

import _korrin_shaper
from test_residual_switch_planner import glide_request

Planner = _korrin_shaper.control.shaper.ResidualSwitchPlanner


def test_threads_on_one_planner_get_the_serial_results():
    requests = [glide_request(initial_duration_samples=n) for n in (6, 8, 10, 12)]
    expected = [Planner(0.01).plan(request) for request in requests]
    planner = Planner(0.01)
    barrier = threading.Barrier(len(requests) + 1)
    failures = []

    def plan(index):
        barrier.wait()
        for _ in range(15):
            result = planner.plan(requests[index])
            if result.solution.start_index != expected[index].solution.start_index or not np.allclose(
                    result.solution.trajectory.positions,
                    expected[index].solution.trajectory.positions, atol=1e-9):
                failures.append(index)

    def meddle():
        barrier.wait()
        for _ in range(30):
            diagnostics = planner.last_diagnostics
            if diagnostics is not None and diagnostics.attempts != 1:
                failures.append("diagnostics")
            planner.reset()

    threads = [threading.Thread(target=plan, args=(k,)) for k in range(len(requests))]
    threads.append(threading.Thread(target=meddle))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
