"""What a trajectory QP costs as it grows and when it is badly scaled: each
named plan below planned once by plan_trajectory_qp (no workspace), in a
process of its own started for it, so that its peak memory is its own: the
wall time of the call, the solver's iterations and status, and the
process's peak resident memory.

Run: .venv/bin/python bench/trajectory_qp_scaling.py [--runs R] [--samples N ...] [--plans NAME ...]

The plans, 6 joints each (N samples, default 20,000 and 100,000):
- rest_to_rest: from rest at 0 to rest at 0.6 ... 1.8 rad (the targets of
  bench/trajectory_qp_vs_piqp.py), sampled every 1 ms (20 s for N = 20,000),
  velocity boxes of +-1.5 rad/s, the default weights (w_acc 1, w_jerk 0.01):
  a well-scaled plan;
- tiny_dt: the same plan sampled every 1e-6 s (20 ms for N = 20,000), its
  travel the distance the 2 s move of bench/trajectory_qp_vs_piqp.py covers
  in that time, so that speeds are of order 1 rad/s (0.006 ... 0.018 rad
  for N = 20,000);
- huge_weights: rest_to_rest with w_acc and w_jerk of 1e300.
A plan that ends without a solution raises; its line gives "raised:" and the
status the error names, and -1 iterations. R runs of each (default 3), alternated; the lines give each run, then the
range; every other plan's time is also given as a ratio to rest_to_rest of
the same size and run, which another machine reproduces better than the
times. The load average before and after is printed: the times move with
the machine's load.
"""

from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import time

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_variable] = "1"

import numpy as np  # noqa: E402

DOF = 6
TARGET = np.linspace(0.6, 1.8, DOF)
SPEED_LIMIT = 1.5  # rad/s
PLANS = ("rest_to_rest", "tiny_dt", "huge_weights")


def request_for(name: str, samples: int):
    import _korrin_shaper

    trajopt = _korrin_shaper.util.trajopt
    timing = _korrin_shaper.util.timing
    request = trajopt.TrajectoryQpRequest()
    dt = 1e-6 if name == "tiny_dt" else 1e-3
    # tiny_dt: the travel of a move from 0 to TARGET in 2 s over its own
    # (samples - 1) microseconds.
    target = TARGET * (samples - 1) * dt / 2.0 if name == "tiny_dt" else TARGET
    request.N, request.dt = samples, dt
    request.q0, request.qd0, request.qdd0 = np.zeros(DOF), np.zeros(DOF), np.zeros(DOF)
    request.q1, request.qd1, request.qdd1 = target, np.zeros(DOF), np.zeros(DOF)
    request.limits = timing.JointStateLimits(
        qd=timing.JointStateBox(-SPEED_LIMIT * np.ones(DOF), SPEED_LIMIT * np.ones(DOF)))
    if name == "huge_weights":
        request.w_acc, request.w_jerk = 1e300, 1e300
    return request


def plan_once(name: str, samples: int) -> str:
    """Plans in this process; returns the child's line."""
    import _korrin_shaper

    request = request_for(name, samples)
    start = time.perf_counter()
    try:
        _, report = _korrin_shaper.util.trajopt.plan_trajectory_qp(request)
        iterations, status = report.num_iters, report.status
    except RuntimeError as error:  # a solve that ends without a solution raises, naming its status
        iterations, status = -1, "raised:" + str(error).split("status: ")[-1].split()[0]
    seconds = time.perf_counter() - start
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    return f"{seconds:.6f} {iterations} {status} {peak_mb:.0f}"


WELL_SCALED = "rest_to_rest"


def ratio_to_well_scaled(results, name, run):
    """A plan's time over the well-scaled plan's of the same size and run
    (planned just before it), which a machine reproduces better than the
    times themselves; None without that plan."""
    well_scaled = results.get(WELL_SCALED, [])
    if run >= len(well_scaled) or run >= len(results[name]):
        return None
    return results[name][run][0] / well_scaled[run][0]


def ratio_text(results, name, run):
    ratio = ratio_to_well_scaled(results, name, run)
    return "" if ratio is None or name == WELL_SCALED else f" ({ratio:.2f}x {WELL_SCALED})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--samples", type=int, nargs="*", default=[20000, 100000])
    parser.add_argument("--plans", nargs="*", choices=PLANS, default=list(PLANS))
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(plan_once(args.child[0], int(args.child[1])))
        return 0
    print(f"load average {' '.join(f'{value:.1f}' for value in os.getloadavg())} before", flush=True)
    for samples in args.samples:
        results = {name: [] for name in args.plans}
        for run in range(args.runs):
            for name in args.plans:
                output = subprocess.run([sys.executable, __file__, "--child", name, str(samples)], check=True,
                                        capture_output=True, text=True).stdout.split()
                seconds, iterations, status, peak_mb = float(output[0]), int(output[1]), output[2], float(output[3])
                results[name].append((seconds, iterations, status, peak_mb))
                print(f"N = {samples}, {name}, run {run + 1}: {seconds:.3f} s{ratio_text(results, name, run)}, "
                      f"{iterations} iterations, {status}, peak memory {peak_mb:.0f} MB", flush=True)
        for name, runs in results.items():
            seconds = [run[0] for run in runs]
            iterations = sorted({run[1] for run in runs})
            statuses = sorted({run[2] for run in runs})
            memory = [run[3] for run in runs]
            ratios = [ratio_to_well_scaled(results, name, run) for run in range(len(runs))]
            ratio = (f" ({min(ratios):.2f}-{max(ratios):.2f}x {WELL_SCALED} of the same run)"
                     if None not in ratios and name != WELL_SCALED else "")
            print(f"N = {samples}, {name}: {min(seconds):.3f}-{max(seconds):.3f} s over {len(runs)} runs{ratio}, "
                  f"{'/'.join(map(str, iterations))} iterations, {'/'.join(statuses)}, peak memory "
                  f"{min(memory):.0f}-{max(memory):.0f} MB", flush=True)
    print(f"load average {' '.join(f'{value:.1f}' for value in os.getloadavg())} after")
    return 0


if __name__ == "__main__":
    sys.exit(main())
