"""The first window of a windowed aligned tail with a residual switch: the
UR5 of example-robot-data with examples/models/arm6_shaper, combine_all_modes,
adaptive modes (the network at every sample), a 2.5 s move, a 0.2 s
transition margin and the demo's switch limits, as bench/call_costs.py and the
guide's cost table set it up, in windows of 0.1 s at 250 Hz and 1 kHz.

That window carries the whole generation: shaping the whole command (with the
network's modes at every sample), the alignment, and the residual switch's
plan. For each rate the script prints
- fill_available(1) + pop_window of the first window of a fresh buffer, the
  median and the slowest of RUNS runs, and their fraction of the 0.1 s window
  (the first run is the shaper's first switched call, cold: no analysis of
  the switch's pattern cached; the others find the shaper's switch solver or
  the solver's cached analysis), and the first run apart;
- the compute time the buffer charges that window, split into the switch's
  solve (the planner's `window_solve_time_s`) and the rest (shaping, modes,
  alignment), medians;
- qualify_windowed_buffer at the default compute fraction limit (0.5): the
  first emitted window holds 0.9 of a window's samples, and its charged compute
  time over that duration is the fraction qualification compares, slowest of
  QUALIFY_RUNS runs;
- the shortest of WINDOW_CANDIDATES_S that qualifies at 0.5 (select_qualified
  through qualify_windowed_buffer's window_candidates_s) in each of
  QUALIFY_RUNS runs.

The process pins itself to one core and numpy to one thread; the load average
is printed before and after, since a loaded machine gives higher figures.

Run: OMP_NUM_THREADS=1 .venv/bin/python bench/aligned_tail_window.py [RUNS]
"""

import os
import statistics
import sys

from call_costs import RATES, Strategy, aligned_tail_options, ur5_move, ur5_shaper, window_seconds

WINDOW_S = 0.1
LIMIT = 0.5
WINDOW_CANDIDATES_S = (0.05, 0.075, 0.1, 0.15, 0.2, 0.3)
QUALIFY_RUNS = 3


def load():
    return f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus"


def first_window(rate, ts, runs):
    command = ur5_move(int(round(2.5 / ts)))
    options = aligned_tail_options()
    owner = ur5_shaper(sample_time_s=ts, shared_impulse_policy="combine_all_modes")
    window_samples = int(round(WINDOW_S / ts))
    wall, charged, solve = [], [], []
    for _ in range(runs):
        times, made = window_seconds(owner, command, options, 1, WINDOW_S)
        wall.append(times[0])
        charged.append(made[0].compute_time_s)
        solve.append(owner.last_residual_switch_diagnostics.window_solve_time_s)
    emitted = len(made[0].positions)
    print(f"{rate} Hz, 2.5 s ({len(command)} samples), windows of {WINDOW_S * 1e3:.0f} ms ({window_samples} "
          f"samples; the aligned tail emits {emitted}): first window {statistics.median(wall) * 1e3:.1f} ms median, "
          f"{max(wall) * 1e3:.1f} ms slowest of {runs}; {statistics.median(wall) / WINDOW_S:.2f} / "
          f"{max(wall) / WINDOW_S:.2f} of the window; the first run (cold) {wall[0] * 1e3:.1f} ms", flush=True)
    print(f"    charged compute {statistics.median(charged) * 1e3:.1f} ms: switch solve "
          f"{statistics.median(solve) * 1e3:.1f} ms, shaping the whole command with its modes and aligning "
          f"{statistics.median([c - s for c, s in zip(charged, solve)]) * 1e3:.1f} ms (medians)", flush=True)

    qualify = dict(residual_switch_limits=options["residual_switch_limits"],
                   residual_transition_margin_s=options["residual_transition_margin_s"],
                   modal_inference_strategy=Strategy.ADAPTIVE)
    results = [owner.qualify_windowed_buffer(command, window_s=WINDOW_S, window_compute_fraction_limit=LIMIT,
                                             **qualify) for _ in range(QUALIFY_RUNS)]
    fractions = [result.max_window_s / (emitted * ts) for result in results]
    verdicts = ", ".join("passed" if result.passed else "failed" for result in results)
    print(f"    qualify_windowed_buffer(window_s={WINDOW_S}, limit {LIMIT}): {verdicts}; first window's compute "
          f"{max(fractions):.2f} of its {emitted * ts * 1e3:.0f} ms at the slowest", flush=True)

    shortest = []
    for _ in range(QUALIFY_RUNS):
        try:
            shortest.append(owner.qualify_windowed_buffer(
                command, window_candidates_s=list(WINDOW_CANDIDATES_S), window_compute_fraction_limit=LIMIT,
                **qualify).window_s)
        except RuntimeError:
            shortest.append(None)
    text = ", ".join("none" if value is None else f"{value * 1e3:.0f} ms" for value in shortest)
    print(f"    shortest qualifying window of {[round(c * 1e3) for c in WINDOW_CANDIDATES_S]} ms at {LIMIT}: {text}",
          flush=True)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    print(f"one core (cpu {sorted(os.sched_getaffinity(0))[0]}), numpy on one thread; {load()}", flush=True)
    for rate, ts in RATES:
        first_window(rate, ts, runs)
    print(f"after the runs: {load()}", flush=True)


if __name__ == "__main__":
    main()
