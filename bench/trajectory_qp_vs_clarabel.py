"""The fixed-grid trajectory QP (6 joints, N = 500 at 4 ms, velocity,
acceleration and jerk boxes) planned repeatedly through one
TrajectoryQpWorkspace, side by side with clarabel solving the same conic data
in the same run, warm against warm. One line per figure, then the ratios
ours/clarabel.

Run: .venv/bin/python bench/trajectory_qp_vs_clarabel.py [--repeat K]

Ours: build/bin/bench_trajectory_qp, each plan a cache hit (the data of the
live solver updated in place; no new solver, no symbolic analysis), timed
around the whole PlanTrajectoryQp call. Clarabel: the conic data that plan
handed to our solver (written by the same binary), one DefaultSolver built
on the first plan's data and kept, each plan's data handed to it through
update() and solved, timed around update() and solve() and by its own
reported solve time; presolve off as in ours, one thread, other settings
clarabel's defaults. A clarabel solver built anew for every plan (cold) is
printed too, for scale: it is not the same work as ours."""

from __future__ import annotations

import argparse
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import clarabel

ROOT = pathlib.Path(__file__).resolve().parents[1]
from build_dir import BUILD  # noqa: E402
BENCH = BUILD / "bin" / "bench_trajectory_qp"
sys.path.insert(0, str(ROOT / "tests" / "python"))

from conic_fixtures import read_problem, solve_clarabel  # noqa: E402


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
        peer_wall, peer_solve, peer_iterations, objective_gaps, peer_cold = [], [], [], [], []
        kept = None
        for index, (_, _, _, our_objective, _) in enumerate(ours, start=1):
            P, q, A, b, cones, trailer = read_problem(pathlib.Path(folder) / f"problem_{index}.txt")
            peer_cold.append(solve_clarabel(P, q, A, b, cones, {"max_threads": 1})["wall_time_s"])
            if kept is None:
                settings = clarabel.DefaultSettings()
                settings.verbose, settings.presolve_enable, settings.max_threads = False, False, 1
                kept = clarabel.DefaultSolver(P, q, A, b, [clarabel.ZeroConeT(dim) if kind == 0 else
                                                           clarabel.NonnegativeConeT(dim) for kind, dim in cones],
                                              settings)
                kept.solve()
            start = time.perf_counter()
            kept.update(P=P, q=q, A=A, b=b)
            solution = kept.solve()
            peer_wall.append(time.perf_counter() - start)
            if str(solution.status) != "Solved":
                print(f"clarabel: problem {index} ended {solution.status}")
            peer_solve.append(solution.solve_time)
            peer_iterations.append(solution.iterations)
            objective = solution.obj_val + trailer["constant"]
            objective_gaps.append(abs(objective - our_objective) / max(1.0, abs(our_objective)))

    our_call = statistics.median(row[0] for row in ours)
    our_solver = statistics.median(row[2] for row in ours)
    peer = statistics.median(peer_wall)
    peer_own = statistics.median(peer_solve)
    print(f"clarabel on the same conic data, one solver kept and updated: median {peer * 1e3:.3f} ms per plan "
          f"(update + solve), its own solve time {peer_own * 1e3:.3f} ms, "
          f"{statistics.median(peer_iterations):.0f} iterations; built anew each plan (cold) "
          f"{statistics.median(peer_cold) * 1e3:.3f} ms")
    print(f"objectives agree within {max(objective_gaps):.1e} (relative)")
    print(f"ratio ours/clarabel, warm: whole plan (cache hit) against update + solve: {our_call / peer:.3f}")
    print(f"ratio ours/clarabel, warm: solver's own solve times: {our_solver / peer_own:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
