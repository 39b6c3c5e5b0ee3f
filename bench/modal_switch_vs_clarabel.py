"""Explicit modal switch for a 1 s window of a 6-axis arm at 1 kHz, two modes
per axis, optimised on a 250 Hz grid: time per solve, and the same QP solved
by clarabel in the same run.

Run: .venv/bin/python bench/modal_switch_vs_clarabel.py [--repeat K]

build/bin/bench_modal_switch times our whole solve (grid, assembly, QP,
native-rate rebuild and checks) and the QP solve alone, with joint-state boxes
and a terminal residual bound, in the planner's form (post-switch states
predicted, one workspace reused, so the solver is updated in place) and in the
Python functions' form (post-switch states as variables, no workspace), and
exports each form's conic program. Clarabel then solves exactly those
programs with the same tolerances and iteration limits (construction and
solve, best of K, one thread: cold); build/bin/bench_conic_cold_solve solves
them once more through our one-shot wrapper, cold (construction and the
sparsity analysis included, none cached), for the like-for-like figure. The
ratios of the switch's own times to clarabel's are printed for scale only:
the planner form's solver is warm (updated in place), the Python form's
finds its analysis cached from the run before."""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
from build_dir import BUILD  # noqa: E402
BENCH = BUILD / "bin" / "bench_modal_switch"
FORMS = {"planner": "planner form", "python": "python form"}
sys.path.insert(0, str(ROOT / "tests" / "python"))

from cold_solve import solve_files  # noqa: E402
from conic_fixtures import read_problem, solve_clarabel  # noqa: E402


def solve_one_shot(path, repeat):
    ours = solve_files([path], repeat)[0]
    return ours["wall_time_s"], ours["status"], ours["iterations"]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        completed = subprocess.run([str(BENCH), "--repeat", str(args.repeat), "--export", folder],
                                   capture_output=True, text=True, check=True)
        ours = {}
        for line in completed.stdout.splitlines():
            print(line, flush=True)
            for key, label in FORMS.items():
                if line.startswith(label) and "QP solve alone" in line:
                    ours[key] = float(line.split("alone ")[1].split(" ms")[0]) / 1e3
                if line.startswith(label) and "whole solve" in line:
                    ours[key + "_whole"] = float(line.split("whole solve ")[1].split(" ms")[0]) / 1e3
        for key, label in FORMS.items():
            path = pathlib.Path(folder) / f"{key}.qp"
            P, q, A, b, cones, settings = read_problem(path)
            peer = solve_clarabel(P, q, A, b, cones, {"max_threads": 1, **settings}, args.repeat)
            peer_s, peer_status, peer_iterations = peer["wall_time_s"], peer["status"], peer["iterations"]
            one_shot_s, one_shot_status, one_shot_iterations = solve_one_shot(path, args.repeat)
            print(f"{label}: clarabel {peer_s * 1e3:.3f} ms ({peer_status}, {peer_iterations} it, construction "
                  f"and solve, best of {args.repeat})")
            print(f"{label}: ours one-shot, cold {one_shot_s * 1e3:.3f} ms ({one_shot_status}, "
                  f"{one_shot_iterations} it, construction, analysis and solve), ratio ours/clarabel, cold against "
                  f"cold {one_shot_s / peer_s:.3f}")
            state = "warm, updated in place" if key == "planner" else "its analysis cached"
            print(f"{label}: ours QP solve in the switch ({state}) {ours[key] * 1e3:.3f} ms, against clarabel's "
                  f"cold solve {ours[key] / peer_s:.3f}")
            print(f"{label}: ours whole switch ({state}) {ours[key + '_whole'] * 1e3:.3f} ms, against clarabel's "
                  f"cold solve {ours[key + '_whole'] / peer_s:.3f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
