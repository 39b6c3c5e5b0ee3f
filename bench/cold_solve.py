"""Ours solving conic programs cold in a running process, for the benchmarks
that set it beside a peer building a new solver: build/bin/bench_conic_cold_solve
solves each program through the one-shot wrapper with its sparsity analysis
(no cached analysis serves it; see that source) in one process that has
already solved, as a peer's new solver in a running Python process is.

solve_files(paths, repeat) solves program files of the conic text format;
solve_programs(programs, repeat) writes (P, q, A, b, cones[, settings])
tuples into a temporary folder first. Each returns, per program in order,
{"status", "iterations", "wall_time_s" (the fastest of `repeat` runs),
"setup_time_s", "objective" (None when the solver reports none)}."""

from __future__ import annotations

import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

from build_dir import BUILD  # noqa: E402
from conic_fixtures import write_problem  # noqa: E402

COLD_SOLVE = BUILD / "bin" / "bench_conic_cold_solve"


def solve_files(paths, repeat: int = 1) -> list[dict]:
    paths = [str(path) for path in paths]
    if not paths:
        return []
    if not COLD_SOLVE.exists():
        raise FileNotFoundError(f"{COLD_SOLVE} is missing: build the benchmarks first (bash scripts/setup.sh)")
    completed = subprocess.run([str(COLD_SOLVE), "--repeat", str(repeat), *paths], capture_output=True, text=True,
                               check=True)
    results = {}
    for line in completed.stdout.splitlines():
        path, *fields = line.split()
        if fields[0] == "error":
            raise RuntimeError(line)
        values = dict(zip(fields[0::2], fields[1::2]))
        results[path] = {"status": values["status"], "iterations": int(values["iterations"]),
                         "wall_time_s": float(values["wall_time_s"]),
                         "setup_time_s": float(values["setup_time_s"]),
                         "objective": None if values["objective"] == "none" else float(values["objective"])}
    return [results[path] for path in paths]


def solve_programs(programs, repeat: int = 1) -> list[dict]:
    with tempfile.TemporaryDirectory() as folder:
        paths = []
        for index, program in enumerate(programs):
            path = pathlib.Path(folder) / f"program_{index}.txt"
            write_problem(path, *program)
            paths.append(path)
        return solve_files(paths, repeat)
