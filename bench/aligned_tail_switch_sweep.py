"""What an aligned tail with a residual switch costs against the same
command shaped plainly, over a seeded sweep of commands: the UR5 of
example-robot-data with examples/models/arm6_shaper, quintic, trapezoidal,
S-curve, multi-segment (some clipped at a joint bound, some ending in motion)
and sine commands at 250 Hz and 1 kHz, every shared-impulse policy, the
zero-acceleration region on and off, transition margins of 0.05-0.5 s, FIXED
and ADAPTIVE modes, and ResidualSwitchLimits() with its defaults or with the
search policy, the attempt budget and the extra-duration fraction varied.
With --short, the commands are short instead (60-150 samples, quintic,
trapezoidal and sine, at 250 Hz and 1 kHz, margins of 0.02-0.1 s) and every
call searches SHORTEST_FEASIBLE under a terminal residual bound (1e-6 to 1e-4
rad, log-uniform): the calls whose plain shaping costs least while their
search solves the most switch QPs near the bound's edge.

For each case it times process_trajectory with the switch limits once (the
first call of that command, as a caller meets a new command: the shaper
keeps between calls only what the cases before left in its planner and the
solver's cache of recent patterns) and with residual_shaping_strategy=None
(the plain call, which keeps nothing that would make a repeat cheaper: the
median of three calls, so that one slow or fast call under load moves
neither side more than the other) and prints one line per case (with --verbose) and then the worst ratio, the 95th
percentile and the median of the ratios, the slowest calls with what they
did, and how many calls handed over. Last, the solve time of the switches
solved along the way per sample of their QP's grid, by grid length: flat
when a switch's solve grows no faster than its length.

Run: OMP_NUM_THREADS=1 .venv/bin/python bench/aligned_tail_switch_sweep.py [--seed S] [--cases N]
     [--only INDEX ...] [--short] [--verbose]
--only re-runs the cases of those indexes of the same seed. The load average
before and after is printed: the figures move with the machine's load.
"""

import argparse
import os
import statistics
import sys
import time
import warnings

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_variable] = "1"

import numpy as np  # noqa: E402

import _korrin_shaper  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from backend_fixtures import ur5_shaper  # noqa: E402

shaper = _korrin_shaper.control.shaper
Strategy = shaper.ModalInferenceStrategy
Policy = shaper.ResidualSwitchSearchPolicy
POLICIES = ("per_axis", "axis0", "max_delay_axis", "combine_all_modes")
RATES = (0.004, 0.001)
KINDS = ("quintic", "trapezoid", "scurve", "multi", "sine")
HOME = np.array([0.0, -1.2, 1.5, -1.9, -1.57, 0.0])
# The box some commands are clipped to, as a planner's joint bounds clip a
# command that reaches them.
CLIP_RAD = 2.9


def quintic_blend(s):
    s = np.clip(s, 0.0, 1.0)
    return s**3 * (10.0 - 15.0 * s + 6.0 * s * s)


def integrate_twice(acceleration, ts):
    velocity = np.cumsum(acceleration, axis=0) * ts
    return np.cumsum(velocity, axis=0) * ts


def command_of(kind, rng, ts):
    """A (samples, 6) joint command of `kind` starting at rest near HOME."""
    start = HOME + rng.uniform(-0.5, 0.5, 6)
    rest_before = rng.uniform(0.0, 0.3)
    rest_after = rng.uniform(0.0, 0.5)
    move_s = rng.uniform(0.4, 2.0)
    t = np.arange(int(round((rest_before + move_s + rest_after) / ts))) * ts
    s = (t - rest_before) / move_s
    if kind == "quintic":
        goal = start + rng.uniform(-1.0, 1.0, 6)
        return start + np.outer(quintic_blend(s), goal - start)
    if kind in ("trapezoid", "scurve"):
        ramp = rng.uniform(0.1, 0.45)  # fraction of the move spent speeding up and again slowing down
        u = np.clip(s, 0.0, 1.0)
        if kind == "trapezoid":
            speed = np.minimum(np.minimum(u / ramp, (1.0 - u) / ramp), 1.0)
        else:
            rise = lambda x: np.where(x < 1.0, np.sin(0.5 * np.pi * np.clip(x, 0.0, 1.0)) ** 2, 1.0)
            speed = np.minimum(rise(u / ramp), rise((1.0 - u) / ramp))
        speed = np.where((s < 0.0) | (s > 1.0), 0.0, speed)
        travel = np.cumsum(speed)
        travel /= travel[-1]
        return start + np.outer(travel, rng.uniform(-1.0, 1.0, 6))
    if kind == "multi":
        segments = int(rng.integers(2, 4))
        points = [start]
        for _ in range(segments):
            points.append(points[-1] + rng.uniform(-0.8, 0.8, 6))
        positions = np.empty((len(t), 6))
        bounds = np.linspace(0.0, 1.0, segments + 1)
        for k in range(len(t)):
            x = np.clip(s[k], 0.0, 1.0 - 1e-12)
            i = int(np.searchsorted(bounds, x, side="right") - 1)
            local = (x - bounds[i]) / (bounds[i + 1] - bounds[i])
            positions[k] = points[i] + quintic_blend(local) * (points[i + 1] - points[i])
        if rng.random() < 0.5:
            # cut off mid-segment: the command ends in motion
            positions = positions[: int(len(positions) * rng.uniform(0.6, 0.95))]
        if rng.random() < 0.5:
            positions = np.clip(positions, -CLIP_RAD, CLIP_RAD)
        return positions
    # sine: every joint swings about its start, faded in or not, stopped at
    # a random phase (possibly in motion)
    amplitude = rng.uniform(0.05, 0.4, 6)
    frequency = rng.uniform(0.3, 1.5)
    fade = quintic_blend(s / 0.3) if rng.random() < 0.5 else (s >= 0.0).astype(float)
    swing = np.sin(2.0 * np.pi * frequency * np.clip(s * move_s, 0.0, None))
    return start + np.outer(fade * swing * (t - rest_before >= 0), amplitude)


def limits_of(rng):
    choice = rng.random()
    if choice < 0.4:
        return shaper.ResidualSwitchLimits(), "ResidualSwitchLimits()"
    options = {}
    if rng.random() < 0.7:
        options["search_policy"] = [Policy.FIRST_FEASIBLE, Policy.SHORTEST_FEASIBLE,
                                    Policy.RESIDUAL_OPTIMAL][int(rng.integers(0, 3))]
    if rng.random() < 0.7:
        options["max_qp_attempts"] = int(rng.integers(1, 16))
    if rng.random() < 0.7:
        options["max_extra_duration_fraction"] = float(rng.uniform(0.0, 0.5))
    text = ", ".join(f"{name}={value.name if hasattr(value, 'name') else value:.6g}"
                     if isinstance(value, float) else
                     f"{name}={value.name if hasattr(value, 'name') else value}"
                     for name, value in options.items())
    return shaper.ResidualSwitchLimits(**options), f"ResidualSwitchLimits({text})"


def cases(seed, count):
    rng = np.random.default_rng(seed)
    for index in range(count):
        ts = RATES[int(rng.integers(0, 2))]
        kind = KINDS[int(rng.integers(0, len(KINDS)))]
        command = command_of(kind, rng, ts)
        limits, limits_text = limits_of(rng)
        yield index, dict(
            ts=ts, kind=kind, command=command, limits=limits, limits_text=limits_text,
            policy=POLICIES[int(rng.integers(0, len(POLICIES)))], zero_acc=bool(rng.random() < 0.5),
            margin=float(rng.uniform(0.05, 0.5)),
            strategy=Strategy.FIXED if rng.random() < 0.5 else Strategy.ADAPTIVE)


def short_command_of(kind, rng, ts):
    """A short (samples, 6) joint command of `kind` starting at rest near HOME."""
    samples = int(rng.integers(60, 151))
    total_s = samples * ts
    rest_before = rng.uniform(0.0, 0.2) * total_s
    move_s = total_s - rest_before - rng.uniform(0.0, 0.3) * total_s
    start = HOME + rng.uniform(-0.5, 0.5, 6)
    t = np.arange(samples) * ts
    s = (t - rest_before) / move_s
    scale = rng.uniform(0.05, 0.6)
    if kind == "quintic":
        return start + np.outer(quintic_blend(s), scale * rng.uniform(-1.0, 1.0, 6))
    if kind == "sine":
        amplitude = scale * rng.uniform(0.1, 0.5, 6)
        frequency = rng.uniform(1.0, 5.0)
        return start + np.outer(np.sin(2.0 * np.pi * frequency * np.clip(s * move_s, 0.0, None)) * (s >= 0.0),
                                amplitude)
    u = np.clip(s, 0.0, 1.0)
    ramp = rng.uniform(0.1, 0.45)
    speed = np.where((s < 0.0) | (s > 1.0), 0.0, np.minimum(np.minimum(u / ramp, (1.0 - u) / ramp), 1.0))
    travel = np.cumsum(speed)
    travel /= travel[-1]
    return start + np.outer(travel, scale * rng.uniform(-1.0, 1.0, 6))


def short_cases(seed, count):
    rng = np.random.default_rng(seed)
    for index in range(count):
        ts = RATES[int(rng.integers(0, 2))]
        kind = ("quintic", "trapezoid", "sine")[int(rng.integers(0, 3))]
        command = short_command_of(kind, rng, ts)
        bound = float(np.exp(rng.uniform(np.log(1e-6), np.log(1e-4))))
        limits = shaper.ResidualSwitchLimits(
            search_policy=Policy.SHORTEST_FEASIBLE,
            modal_config=shaper.ResidualSwitchModalConfig(max_terminal_residual_rad=bound))
        yield index, dict(
            ts=ts, kind=kind, command=command, limits=limits,
            limits_text=f"ResidualSwitchLimits(search_policy=SHORTEST_FEASIBLE, max_terminal_residual_rad={bound:.3g})",
            policy=POLICIES[int(rng.integers(0, len(POLICIES)))], zero_acc=bool(rng.random() < 0.5),
            margin=float(rng.uniform(0.02, 0.1)),
            strategy=Strategy.FIXED if rng.random() < 0.5 else Strategy.ADAPTIVE)


def timed(call, runs=1):
    """The median seconds of `runs` calls."""
    seconds = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        seconds.append(time.perf_counter() - start)
    return statistics.median(seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=20240)
    parser.add_argument("--cases", type=int, default=240)
    parser.add_argument("--only", type=int, nargs="*")
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    arguments = parser.parse_args()
    print(f"load average {' '.join(f'{value:.1f}' for value in os.getloadavg())} before", flush=True)
    shapers = {}
    rows = []
    solves = []  # (grid samples, solve seconds) of every switch QP solved
    warnings.simplefilter("ignore", _korrin_shaper.AlignedTailFallbackWarning)
    for index, case in (short_cases if arguments.short else cases)(arguments.seed, arguments.cases):
        if arguments.only and index not in arguments.only:
            continue
        key = (case["ts"], case["policy"], case["zero_acc"])
        if key not in shapers:
            shapers[key] = ur5_shaper(sample_time_s=case["ts"], shared_impulse_policy=case["policy"],
                                      aligned_tail_require_zero_acceleration_region=case["zero_acc"])
        native = shapers[key]
        command, strategy = case["command"], case["strategy"]
        plain = timed(lambda: native.process_trajectory(command, residual_shaping_strategy=None,
                                                        modal_inference_strategy=strategy), runs=3)
        switched = timed(lambda: native.process_trajectory(
            command, residual_transition_margin_s=case["margin"], residual_switch_limits=case["limits"],
            modal_inference_strategy=strategy))
        diagnostics = native.last_residual_switch_diagnostics
        for candidate in diagnostics.candidates if diagnostics else []:
            if candidate.optimization_sample_count and candidate.solve_time_s is not None:
                solves.append((candidate.optimization_sample_count, candidate.solve_time_s))
        attempts = list(diagnostics.attempted_duration_samples) if diagnostics else []
        outcomes = list(diagnostics.attempt_outcomes) if diagnostics else []
        row = dict(index=index, ratio=switched / plain, seconds=switched, plain=plain,
                   outcome=native.last_aligned_tail_outcome, attempts=attempts, outcomes=outcomes,
                   text=(f"#{index} {case['kind']} {len(command)} samples at {1 / case['ts']:.0f} Hz, "
                         f"{case['policy']}, zero-acceleration {'on' if case['zero_acc'] else 'off'}, "
                         f"margin {case['margin']:.3f} s, {case['strategy'].name}, {case['limits_text']}"))
        rows.append(row)
        if arguments.verbose:
            print(f"{row['text']}: {switched * 1e3:.1f} ms, {row['ratio']:.1f}x the plain {plain * 1e3:.2f} ms, "
                  f"{row['outcome']}, attempts {attempts}", flush=True)
    ratios = sorted(row["ratio"] for row in rows)
    p95 = float(np.percentile(ratios, 95))
    print(f"seed {arguments.seed}, {len(rows)} calls: worst {ratios[-1]:.1f}x, 95th percentile {p95:.1f}x, "
          f"median {statistics.median(ratios):.1f}x the plain call; "
          f"{sum(row['outcome'] == 'handed_over' for row in rows)} handed over, "
          f"{sum(row['outcome'] == 'raw_command' for row in rows)} returned the raw command")
    # The residual-optimal policy solves every length its budget allows, by
    # design; the other calls solve until a length fits.
    searching = [row["ratio"] for row in rows if "RESIDUAL_OPTIMAL" not in row["text"]]
    if searching:
        print(f"without RESIDUAL_OPTIMAL, {len(searching)} calls: worst {max(searching):.1f}x, 95th percentile "
              f"{np.percentile(searching, 95):.1f}x, {sum(ratio > 100.0 for ratio in searching)} above 100x")
    defaults = [row["seconds"] for row in rows
                if row["text"].endswith("ResidualSwitchLimits()") and "1000 Hz" in row["text"]]
    if defaults:
        print(f"ResidualSwitchLimits() at 1 kHz, {len(defaults)} calls: 95th percentile "
              f"{np.percentile(defaults, 95) * 1e3:.0f} ms, slowest {max(defaults) * 1e3:.0f} ms")
    for row in sorted(rows, key=lambda row: -row["ratio"])[:8]:
        reasons = sorted(set(row["outcomes"]))
        print(f"  {row['ratio']:.1f}x ({row['seconds'] * 1e3:.0f} ms, plain {row['plain'] * 1e3:.2f} ms) "
              f"{row['text']}: {row['outcome']}, attempts {row['attempts']} {reasons}")
    for low, high in ((0, 100), (100, 200), (200, 400), (400, 10**9)):
        per_sample = [seconds / samples for samples, seconds in solves if low <= samples < high]
        if per_sample:
            print(f"switch QPs of {low}-{high if high < 10**9 else 'more'} grid samples: {len(per_sample)} solved, "
                  f"median {statistics.median(per_sample) * 1e6:.0f} us per sample")
    print(f"load average {' '.join(f'{value:.1f}' for value in os.getloadavg())} after")


if __name__ == "__main__":
    main()
