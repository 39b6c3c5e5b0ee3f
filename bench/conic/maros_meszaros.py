"""The native conic solver, clarabel and PIQP side by side on Maros-Meszaros
problems, default settings, one run, each solver cold: ours through
build/bin/bench_conic_cold_solve (the one-shot wrapper, construction and the
sparsity analysis included, in a process that has solved before, with no
cached analysis), clarabel (the same conic form, presolve off, one thread)
and PIQP (the problem in its own form: equality rows, two-sided inequality
rows and variable bounds) each constructing, setting up and solving a new
solver in this process, after a first solve of a small program. The peers'
times include their Python bindings' handling of the data (a few tenths of
a millisecond on the smallest problems), which the 1 ms shift of the means
keeps from weighing. Per problem: each solver's status,
relative objective error against the reference optimum and wall time; then
per solver the problems solved (status Solved or AlmostSolved with the
objective within 1e-6 relative of the reference), the shifted geometric mean
of time (shift 1 ms) relative to clarabel and to PIQP, our worst time ratios
against the faster peer, and the problems a peer solves that we do not.

Run: .venv/bin/python bench/conic/maros_meszaros.py [--peers FILE.json] [FILE.mat ...]
(default: the whole collection, ../shared/qp-testset with its large/ and
more/ folders, 137 problems; about 5-8 minutes). VANTREL_BUILD_DIR names
the build whose bench_conic_cold_solve runs, as for the tests.
The load average before and after is printed: the times move with the
machine's load.

The reference optimum of a problem is the collection's own (optima.json,
the constant r included); for a file it does not list, the objective of PIQP
when it reports Solved, else clarabel's. --peers keeps the peers' results in
a JSON file and reads them back on the next run, so that a change of ours
is measured without solving the peers again (their times then come from the
run that wrote the file).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import sys

import numpy as np
import scipy.sparse as sp

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "tests" / "python"))
sys.path.insert(0, str(HERE.parents[1]))

from cold_solve import solve_programs  # noqa: E402
from conic_fixtures import (load_maros_meszaros, maros_meszaros_collection, maros_meszaros_optima,  # noqa: E402
                            solve_clarabel)
from qp_compare import solve_piqp, solve_piqp_form  # noqa: E402

SHIFT_S = 1e-3
ACCURACY = 1e-6


def relative_error(objective, reference):
    if objective is None or reference is None or not math.isfinite(objective) or not math.isfinite(reference):
        return math.inf
    return abs(objective - reference) / max(1.0, abs(reference))


def shifted_geomean(ratios):
    return math.exp(sum(math.log(r) for r in ratios) / len(ratios)) if ratios else math.nan


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--peers", help="JSON file caching the peers' results")
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args(argv)
    paths = args.paths or maros_meszaros_collection()
    optima = maros_meszaros_optima()
    cache = {}
    if args.peers and pathlib.Path(args.peers).exists():
        cache = json.loads(pathlib.Path(args.peers).read_text())
    # Each solver solves in a process that has solved before, as ours does in
    # bench_conic_cold_solve: the peers' first call in this process (their
    # loading and lazy binding) goes to a small program of no interest.
    warm_up = (sp.identity(2, format="csc"), np.ones(2), -sp.identity(2, format="csc"), np.ones(2), [(1, 2)])
    solve_clarabel(*warm_up, {"max_threads": 1})
    solve_piqp_form(sp.identity(2, format="csc"), np.ones(2), sp.csc_matrix((0, 2)), np.zeros(0),
                    sp.csc_matrix((0, 2)), np.zeros(0), np.zeros(0), -np.ones(2), np.full(2, np.inf))
    rows = []
    print(f"load average {' '.join(f'{value:.1f}' for value in os.getloadavg())} before")
    print(f"{'problem':<10} {'ours':>22} {'err':>8} {'time_s':>9} | {'clarabel':>14} {'err':>8} {'time_s':>9} | "
          f"{'piqp':>14} {'err':>8} {'time_s':>9}")
    for path in paths:
        name = pathlib.Path(path).stem
        P, q, A, b, cones, r = load_maros_meszaros(path)
        ours = solve_programs([(P, q, A, b, cones)])[0]
        if name not in cache:
            clarabel = solve_clarabel(P, q, A, b, cones, {"max_threads": 1})
            piqp = solve_piqp(path)
            cache[name] = {
                "clarabel": {"status": clarabel["status"], "objective": clarabel["objective"] + r,
                             "time": clarabel["wall_time_s"]},
                "piqp": {"status": piqp["status"], "objective": piqp["objective"] + r, "time": piqp["wall_time_s"]},
            }
            if args.peers:
                pathlib.Path(args.peers).write_text(json.dumps(cache, indent=1))
        peers = cache[name]
        reference = optima.get(name)
        for peer in ("piqp", "clarabel"):
            if reference is None and peers[peer]["status"] == "Solved":
                reference = peers[peer]["objective"]
        entry = {"name": name, "ours": {"status": ours["status"],
                                        "objective": ours["objective"] + r if ours["objective"] is not None else None,
                                        "time": ours["wall_time_s"], "iterations": int(ours["iterations"])}}
        entry.update(peers)
        for solver in ("ours", "clarabel", "piqp"):
            result = entry[solver]
            result["error"] = relative_error(result["objective"], reference)
            result["ok"] = result["status"] in ("Solved", "AlmostSolved") and result["error"] <= ACCURACY
        rows.append(entry)
        print(f"{name:<10} {entry['ours']['status'] + ' ' + str(entry['ours']['iterations']):>22} "
              f"{entry['ours']['error']:8.1e} {entry['ours']['time']:9.4f} | "
              f"{peers['clarabel']['status']:>14} {entry['clarabel']['error']:8.1e} {peers['clarabel']['time']:9.4f} | "
              f"{peers['piqp']['status']:>14} {entry['piqp']['error']:8.1e} {peers['piqp']['time']:9.4f}", flush=True)
    count = len(rows)
    print()
    for solver in ("ours", "clarabel", "piqp"):
        solved = sum(row[solver]["ok"] for row in rows)
        against = []
        for peer in ("clarabel", "piqp"):
            ratio = shifted_geomean([(row[solver]["time"] + SHIFT_S) / (row[peer]["time"] + SHIFT_S) for row in rows])
            against.append(f"{ratio:.3f}x {peer}")
        print(f"{solver:<9} solved to {ACCURACY:g} of the reference: {solved}/{count}; shifted geometric mean of "
              f"time: {', '.join(against)}")
    ratios = sorted(((row["ours"]["time"] / min(row["clarabel"]["time"], row["piqp"]["time"]), row["name"])
                     for row in rows), reverse=True)
    print("ours / faster peer, worst ten: " + ", ".join(f"{name} {ratio:.2f}" for ratio, name in ratios[:10]))
    print(f"problems slower than 1.5x the faster peer: {sum(ratio > 1.5 for ratio, _ in ratios)}")
    missed = [row["name"] for row in rows if not row["ours"]["ok"] and (row["clarabel"]["ok"] or row["piqp"]["ok"])]
    print(f"solved by a peer but not by ours: {', '.join(missed) if missed else 'none'}")
    print(f"load average {' '.join(f'{value:.1f}' for value in os.getloadavg())} after")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
