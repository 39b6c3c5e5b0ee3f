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
import pathlib
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
BENCH = ROOT / "build" / "bin" / "bench_trajectory_qp"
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
        peer_wall, peer_solve, peer_iterations, objective_gaps = [], [], [], []
        for index, (_, _, _, our_objective, _) in enumerate(ours, start=1):
            P, q, A, b, cones, trailer = read_problem(pathlib.Path(folder) / f"problem_{index}.txt")
            solution = solve_clarabel(P, q, A, b, cones)
            if solution["status"] != "Solved":
                print(f"clarabel: problem {index} ended {solution['status']}")
            peer_wall.append(solution["wall_time_s"])
            peer_solve.append(solution["solve_time_s"])
            peer_iterations.append(solution["iterations"])
            objective = solution["objective"] + trailer["constant"]
            objective_gaps.append(abs(objective - our_objective) / max(1.0, abs(our_objective)))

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
