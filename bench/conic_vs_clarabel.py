"""Solve times of the native conic solver against clarabel, measured in one
run on banded trajectory-like QPs (n = 1,000 to 20,000 variables) and on the
qp-testset problems. One line per figure: problem, our time, clarabel's time,
the ratio; then the shifted geometric mean of the ratios.

Run: .venv/bin/python bench/conic_vs_clarabel.py [--repeat K]

Both times cover building the solver and solving, cold (best of K runs, each
a new solver whose sparsity analysis nothing cached serves). Ours is
measured inside build/bin/bench_conic_cold_solve around the one-shot wrapper
call (SolveQp, default settings), its process-wide cache of analyses emptied
before each run; clarabel's around DefaultSolver(...) and solve() from
Python, so it includes clarabel's conversion of the scipy matrices."""

from __future__ import annotations

import argparse
import glob
import math
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from cold_solve import solve_programs  # noqa: E402
from conic_fixtures import QP_TESTSET, load_maros_meszaros, outcome_class, solve_clarabel, trajectory_qp  # noqa: E402

SHIFT_S = 1e-3


CONSERVATIVE = []  # ours (with construction) over clarabel's own reported solve time (without)


def measure(name, problem, repeat, ratios):
    ours = solve_programs([problem], repeat)[0]
    peer = solve_clarabel(*problem, repeat=repeat)
    ratio = ours["wall_time_s"] / peer["wall_time_s"]
    ratios.append((ours["wall_time_s"] + SHIFT_S) / (peer["wall_time_s"] + SHIFT_S))
    CONSERVATIVE.append((ours["wall_time_s"] + SHIFT_S) / (peer["solve_time_s"] + SHIFT_S))
    note = "" if outcome_class(ours["status"]) == outcome_class(peer["status"]) else " (outcomes differ)"
    print(f"{name}: ours {ours['wall_time_s'] * 1e3:.3f} ms ({ours['status']}, {int(ours['iterations'])} it), "
          f"clarabel {peer['wall_time_s'] * 1e3:.3f} ms ({peer['status']}, {peer['iterations']} it), "
          f"ratio {ratio:.3f}{note}", flush=True)


def geomean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    trajectory_ratios = []
    for steps in (250, 1000, 2500, 5000):
        measure(f"trajectory QP n={4 * steps}", trajectory_qp(steps), args.repeat, trajectory_ratios)
    print(f"trajectory QPs: shifted geometric mean of time ratio ours/clarabel {geomean(trajectory_ratios):.3f}")
    testset_ratios = []
    for path in sorted(glob.glob(str(QP_TESTSET / "*.mat"))):
        P, q, A, b, cones, _ = load_maros_meszaros(path)
        measure(pathlib.Path(path).stem, (P, q, A, b, cones), args.repeat, testset_ratios)
    if testset_ratios:
        print(f"qp-testset: shifted geometric mean of time ratio ours/clarabel {geomean(testset_ratios):.3f} "
              f"(shift {SHIFT_S} s)")
    print(f"all problems: shifted geometric mean of time ratio ours/clarabel "
          f"{geomean(trajectory_ratios + testset_ratios):.3f}")
    print(f"all problems, against clarabel's own reported solve time (its construction excluded): shifted "
          f"geometric mean of time ratio {geomean(CONSERVATIVE):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
