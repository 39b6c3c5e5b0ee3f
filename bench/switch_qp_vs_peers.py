"""The switch programs of a seeded aligned-tail sweep (the commands and
settings of bench/aligned_tail_switch_sweep.py), each solved again by ours,
clarabel and PIQP in one run: one line per program, then the ratios of our
time to the faster peer's.

Run: .venv/bin/python bench/switch_qp_vs_peers.py [--seed S] [--cases N] [--only INDEX ...] [--repeat K]

Each case's aligned-tail call runs once in a child process with
build/lib/libbench_conic_export_preload.so preloaded, which writes every
conic program the call hands the QP wrapper (the modal-aware switch programs
and the command-space trajectory QPs) exactly as handed. Then, per program,
every solver solves it cold, from its data, in a running process, as a
caller with one new program does: ours is build/bin/bench_conic_cold_solve
(the one-shot wrapper with the program's own settings, solver construction
and the sparsity analysis included), whose solves of small programs of
other patterns before each run empty the solver's process-wide cache of
analyses, so that no analysis of an earlier run serves the next; clarabel
gets the same conic form and settings (presolve off, one thread), PIQP the
program in its own form with its default settings: the equality rows, each
pair of inequality rows a'x <= u, -a'x <= -l as one row l <= a'x <= u, and
the rows of one entry as variable bounds. Each peer constructs, sets up and
solves a new solver in each of its K runs. Each time is the fastest of the
K runs. The faster peer is the faster of those that reached a verdict (a solution
or an infeasibility certificate); when neither did, the faster of the two.
The summary also counts PIQP's stops at its iteration limit and gives our
ratio to PIQP on the programs where both reach the same verdict. Nothing is
asserted: the figures are printed, with the load average before and after:
they move with the machine's load.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import warnings

import numpy as np
import scipy.sparse as sp

ROOT = pathlib.Path(__file__).resolve().parents[1]
from build_dir import BUILD  # noqa: E402
PRELOAD = BUILD / "lib" / "libbench_conic_export_preload.so"
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "bench"))

from cold_solve import COLD_SOLVE, solve_files  # noqa: E402
from conic_fixtures import read_problem, solve_clarabel  # noqa: E402
from qp_compare import solve_piqp_form  # noqa: E402

VERDICTS = ("Solved", "PrimalInfeasible", "DualInfeasible")


def export(seed: int, count: int, only: list[int] | None, folder: pathlib.Path) -> None:
    """Runs the switched call of each case, its programs written to folder/<index>/."""
    import _korrin_shaper
    from aligned_tail_switch_sweep import cases, ur5_shaper

    warnings.simplefilter("ignore", _korrin_shaper.AlignedTailFallbackWarning)
    shapers = {}
    for index, case in cases(seed, count):
        if only and index not in only:
            continue
        key = (case["ts"], case["policy"], case["zero_acc"])
        if key not in shapers:
            shapers[key] = ur5_shaper(sample_time_s=case["ts"], shared_impulse_policy=case["policy"],
                                      aligned_tail_require_zero_acceleration_region=case["zero_acc"])
        case_folder = folder / str(index)
        case_folder.mkdir()
        # The preloaded library reads the folder at every solve.
        os.environ["BENCH_CONIC_EXPORT_DIR"] = str(case_folder)
        shapers[key].process_trajectory(case["command"], residual_transition_margin_s=case["margin"],
                                        residual_switch_limits=case["limits"],
                                        modal_inference_strategy=case["strategy"])
        (case_folder / "case.txt").write_text(
            f"#{index} {case['kind']} {len(case['command'])} samples at {1 / case['ts']:.0f} Hz, {case['policy']}, "
            f"margin {case['margin']:.3f} s, {case['strategy'].name}, {case['limits_text']}")


def piqp_form(P, q, A, b, cones):
    """The conic program in PIQP's form (see the module's text)."""
    A = sp.csr_matrix(A)
    n = A.shape[1]
    kinds = np.concatenate([np.full(dim, kind) for kind, dim in cones])
    equal = np.flatnonzero(kinds == 0)
    x_lower = np.full(n, -np.inf)
    x_upper = np.full(n, np.inf)
    rows = {}  # (columns, coefficients) of a'x -> [row, upper, lower]
    for i in np.flatnonzero(kinds != 0):
        columns = A.indices[A.indptr[i]:A.indptr[i + 1]]
        values = A.data[A.indptr[i]:A.indptr[i + 1]]
        if len(columns) == 1:
            bound = b[i] / values[0]
            if values[0] > 0:
                x_upper[columns[0]] = min(x_upper[columns[0]], bound)
            else:
                x_lower[columns[0]] = max(x_lower[columns[0]], bound)
            continue
        mirrored = (columns.tobytes(), (-values).tobytes())
        if mirrored in rows:
            rows[mirrored][2] = -b[i]
        else:
            rows[(columns.tobytes(), values.tobytes())] = [i, b[i], -np.inf]
    kept = list(rows.values())
    G = sp.csc_matrix(A[[row for row, _, _ in kept]]) if kept else sp.csc_matrix((0, n))
    h_u = np.array([upper for _, upper, _ in kept])
    h_l = np.array([lower for _, _, lower in kept])
    return sp.triu(P, format="csc"), q, sp.csc_matrix(A[equal]), b[equal], G, h_l, h_u, x_lower, x_upper


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=20240)
    parser.add_argument("--cases", type=int, default=240)
    parser.add_argument("--only", type=int, nargs="*")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--export-into", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.export_into:
        export(args.seed, args.cases, args.only, pathlib.Path(args.export_into))
        return 0
    for needed in (PRELOAD, COLD_SOLVE):
        if not needed.exists():
            print(f"{needed} is missing: build the benchmarks first", file=sys.stderr)
            return 1
    print(f"load average {' '.join(f'{value:.1f}' for value in os.getloadavg())} before", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        command = [sys.executable, __file__, "--seed", str(args.seed), "--cases", str(args.cases),
                   "--export-into", folder] + (["--only", *map(str, args.only)] if args.only else [])
        environment = dict(os.environ, LD_PRELOAD=str(PRELOAD), OMP_NUM_THREADS="1")
        subprocess.run(command, env=environment, check=True)
        ratios = []
        piqp_limits = 0
        against_piqp = []
        for case_folder in sorted(pathlib.Path(folder).iterdir(), key=lambda path: int(path.name)):
            programs = sorted(case_folder.glob("qp_*.txt"), key=lambda path: int(path.stem.rsplit("_", 1)[1]))
            if not programs:
                continue
            print((case_folder / "case.txt").read_text(), flush=True)
            solved = solve_files(programs, args.repeat)
            for number, (path, ours) in enumerate(zip(programs, solved)):
                P, q, A, b, cones, settings = read_problem(path)
                clarabel = solve_clarabel(P, q, A, b, cones, {"max_threads": 1, **settings}, args.repeat)
                piqp = solve_piqp_form(*piqp_form(P, q, A, b, cones), repeat=args.repeat)
                peers = [("clarabel", clarabel), ("PIQP", piqp)]
                decided = [(name, peer) for name, peer in peers if peer["status"] in VERDICTS] or peers
                faster, peer = min(decided, key=lambda item: item[1]["wall_time_s"])
                ratio = ours["wall_time_s"] / peer["wall_time_s"]
                ratios.append((ratio, f"{case_folder.name}/{number}"))
                piqp_limits += piqp["status"] == "MaxIterations"
                if piqp["status"] == ours["status"] and ours["status"] in VERDICTS:
                    against_piqp.append(ours["wall_time_s"] / piqp["wall_time_s"])
                print(f"  program {number}: {P.shape[0]} variables, {A.shape[0]} rows; "
                      + "; ".join(f"{name} {result['status']} {result['iterations']} it "
                                  f"{result['wall_time_s'] * 1e3:.2f} ms"
                                  for name, result in [("ours", ours), *peers])
                      + f"; ours / {faster} {ratio:.2f}", flush=True)
    if not ratios:
        print("no program was solved")
        return 0
    values = sorted(ratio for ratio, _ in ratios)
    print(f"seed {args.seed}, {len(values)} programs, each solver cold (best of {args.repeat}): ours / faster peer "
          f"median {statistics.median(values):.2f}, 95th percentile {np.percentile(values, 95):.2f}, "
          f"worst {values[-1]:.2f}; {sum(value > 3.0 for value in values)} above 3")
    print(f"PIQP stopped at its iteration limit on {piqp_limits} of {len(values)} programs"
          + (f"; where PIQP and ours reach the same verdict ({len(against_piqp)}), ours / PIQP median "
             f"{statistics.median(against_piqp):.2f}" if against_piqp else ""))
    print("slowest against the faster peer: " + ", ".join(
        f"{name} {ratio:.2f}" for ratio, name in sorted(ratios, reverse=True)[:8]))
    print(f"load average {' '.join(f'{value:.1f}' for value in os.getloadavg())} after")
    return 0


if __name__ == "__main__":
    sys.exit(main())
