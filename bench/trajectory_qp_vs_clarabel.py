"""The fixed-grid trajectory QP (6 joints, N = 500 at 4 ms, velocity,
acceleration and jerk boxes) planned repeatedly through one
TrajectoryQpWorkspace, side by side with clarabel solving the same conic data
in the same run. One line per figure, then the ratios ours/clarabel.

Run: .venv/bin/python bench/trajectory_qp_vs_clarabel.py [--repeat K]

Ours: build/bin/bench_trajectory_qp, each plan a cache hit (the data of the
live solver updated in place; no new solver, no symbolic analysis), timed
around the whole PlanTrajectoryQp call. Clarabel: the conic data that plan
handed to our solver (written by the same binary), timed around building
DefaultSolver and solve(), and by its own reported solve time; presolve off
as in ours, other settings clarabel's defaults."""

from __future__ import annotations

import argparse
import math
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import clarabel
import numpy as np
import scipy.sparse as sp

ROOT = pathlib.Path(__file__).resolve().parents[1]
BENCH = ROOT / "build" / "bin" / "bench_trajectory_qp"


def read_problem(path):
    tokens = iter(pathlib.Path(path).read_text().split())

    def csc(rows, cols):
        nnz = int(next(tokens))
        indptr = np.array([int(next(tokens)) for _ in range(cols + 1)])
        indices = np.array([int(next(tokens)) for _ in range(nnz)])
        data = np.array([float(next(tokens)) for _ in range(nnz)])
        return sp.csc_matrix((data, indices, indptr), shape=(rows, cols))

    n, m = int(next(tokens)), int(next(tokens))
    P = csc(n, n)
    q = np.array([float(next(tokens)) for _ in range(n)])
    A = csc(m, n)
    b = np.array([float(next(tokens)) for _ in range(m)])
    cones = [(int(next(tokens)), int(next(tokens))) for _ in range(int(next(tokens)))]
    assert next(tokens) == "constant"
    constant = float(next(tokens))
    return P, q, A, b, cones, constant


def solve_clarabel(P, q, A, b, cones):
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    settings.presolve_enable = False
    clarabel_cones = [clarabel.ZeroConeT(dim) if kind == 0 else clarabel.NonnegativeConeT(dim) for kind, dim in cones]
    start = time.perf_counter()
    solver = clarabel.DefaultSolver(P, q, A, b, clarabel_cones, settings)
    solution = solver.solve()
    return time.perf_counter() - start, solution


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        completed = subprocess.run([str(BENCH), "--repeat", str(args.repeat), "--write-conic", folder],
                                   capture_output=True, text=True, check=False)
        print(completed.stdout, end="")
        if completed.returncode != 0:
            print(completed.stderr, file=sys.stderr)
            return 1
        ours = [list(map(float, line.split())) for line in (pathlib.Path(folder) / "ours.txt").read_text().splitlines()]
        peer_wall, peer_solve, peer_iterations, objective_gaps = [], [], [], []
        for index, (_, _, _, our_objective, _) in enumerate(ours, start=1):
            P, q, A, b, cones, constant = read_problem(pathlib.Path(folder) / f"problem_{index}.txt")
            wall, solution = solve_clarabel(P, q, A, b, cones)
            if str(solution.status) != "Solved":
                print(f"clarabel: problem {index} ended {solution.status}")
            peer_wall.append(wall)
            peer_solve.append(solution.solve_time)
            peer_iterations.append(solution.iterations)
            objective_gaps.append(abs(solution.obj_val + constant - our_objective) / max(1.0, abs(our_objective)))

    our_call = statistics.median(row[0] for row in ours)
    our_solver = statistics.median(row[2] for row in ours)
    peer = statistics.median(peer_wall)
    peer_own = statistics.median(peer_solve)
    print(f"clarabel on the same conic data: median {peer * 1e3:.3f} ms per solve (build + solve), "
          f"its own solve time {peer_own * 1e3:.3f} ms, {statistics.median(peer_iterations):.0f} iterations")
    print(f"objectives agree within {max(objective_gaps):.1e} (relative)")
    print(f"ratio ours/clarabel, whole plan (cache hit) against build + solve: {our_call / peer:.3f}")
    print(f"ratio ours/clarabel, solver's own solve times: {our_solver / peer_own:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
