"""The residual switch of a six-joint stop at 4 ms, planned with the default
switch limits and budget ("default") and with velocity, acceleration and jerk
boxes and a 1 mrad terminal residual bound ("bounded"), side by side in one
run with clarabel solving the same candidate programs. One line per figure,
then the ratios ours/clarabel per plan.

Run: .venv/bin/python bench/residual_switch_vs_clarabel.py [--repeat K]

Both cold. Ours: build/bin/bench_residual_switch, the whole Plan call (a new
planner each time, with no sparsity analysis of an earlier plan left in the
solver's cache: validation, seed, every candidate's assembly, solve,
native-rate reconstruction and checks). Clarabel: the conic program of every
candidate that plan solved, exactly as the planner handed it to our solver
(written by the same binary), with the same tolerances and iteration limits,
timed around building DefaultSolver and solve(), presolve off as in ours, one
thread."""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
from build_dir import BUILD  # noqa: E402
BENCH = BUILD / "bin" / "bench_residual_switch"
sys.path.insert(0, str(ROOT / "tests" / "python"))

from conic_fixtures import read_problem, solve_clarabel  # noqa: E402


def compare(folder, setting, repeat):
    rows = [line.split() for line in (folder / f"{setting}_ours.txt").read_text().splitlines()]
    plan_s = float(rows[0][3])
    peer_total = peer_own_total = ours_solver_total = peer_solved_own = 0.0
    for duration, candidate_s, solver_s, _ in rows:
        P, q, A, b, cones, settings = read_problem(folder / f"{setting}_candidate_{duration}.txt")
        solution = solve_clarabel(P, q, A, b, cones, {"max_threads": 1, **settings}, min(repeat, 5))
        wall = solution["wall_time_s"]
        peer_total += wall
        peer_own_total += solution["solve_time_s"]
        if solver_s == "nan":  # our solve failed: no time of its own in the diagnostics
            ours_text = "ours failed (no switch)"
        else:
            ours_solver_total += float(solver_s)
            peer_solved_own += solution["solve_time_s"]
            ours_text = (f"ours {float(candidate_s) * 1e3:.3f} ms whole candidate, "
                         f"{float(solver_s) * 1e3:.3f} ms solver call")
        print(f"{setting}: candidate {duration} samples ({P.shape[0]} variables, {A.shape[0]} rows): {ours_text}; "
              f"clarabel {wall * 1e3:.3f} ms build + solve ({solution['status']}, {solution['iterations']} iterations)")
    print(f"{setting}: per plan, ours {plan_s * 1e3:.3f} ms (median whole Plan), clarabel {peer_total * 1e3:.3f} ms "
          f"(build + solve of the same candidate programs), ratio {plan_s / peer_total:.3f}")
    print(f"{setting}: solver calls of the candidates that produced a switch, ours {ours_solver_total * 1e3:.3f} ms, "
          f"clarabel's own solve time {peer_solved_own * 1e3:.3f} ms, ratio {ours_solver_total / peer_solved_own:.3f}")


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
        for setting in ("default", "bounded"):
            compare(pathlib.Path(folder), setting, args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
