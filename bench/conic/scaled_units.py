"""The native conic solver and clarabel on problems written in other units:
each problem of the collection (../shared/qp-testset with its large/ and
more/ folders: 137) with its rows
(A and b) multiplied by 1e-6, 1e-5, 1e-4, 1e4, 1e5 or 1e6, or its objective
(P and q) by 1e-6 or 1e6, and as given. Every claim (Solved, AlmostSolved)
is compared with the unit-scale optimum (the collection's optima.json; for a
file it does not list, PIQP's when it reports Solved, else clarabel's): a
claim further from it than 1e-6 relative (Solved) or 1e-4 (AlmostSolved)
is WRONG. Per scale: the problems each solver solves
(a claim within those bounds) and ours' wrong claims, and how many of them
are wrong also beside the objective as the solvers are given it: the
collection's objectives carry a constant r that no solver sees, and where
the optimum nearly cancels it (S268 and HS268: r = 14463, optimum 0;
LISWET5: 16001, optimum 25; GOULDQP3: 29650, optimum 2.06), 1e-6 of the
sum asks for far more digits of the posed objective than its tolerances
do. Then generated
unbounded problems so scaled (build/bin/bench_conic_fuzz --family
unbounded), which must never claim a solution.

Ours solves through build/bin/bench_conic_cold_solve (the one-shot
wrapper, default settings), clarabel with its defaults (presolve off, one
thread). Iteration counts and outcomes do not depend on the machine's load;
no time is measured.

Run: .venv/bin/python bench/conic/scaled_units.py [--jobs J] [--peers FILE.json] [--unbounded N]
     [--seed S] [--no-collection] [FILE.mat ...]
(default: the whole collection and 1000 unbounded problems per scaling).
VANTREL_BUILD_DIR names the build whose bench_conic_cold_solve and
bench_conic_fuzz run, as for the tests.
--peers keeps the peers' results in a JSON file and reads them back on the
next run, so that a change of ours is measured without solving the peers
again.
"""

from __future__ import annotations

import argparse
import json
import math
import multiprocessing
import os
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "tests" / "python"))
sys.path.insert(0, str(HERE.parents[1]))

from cold_solve import COLD_SOLVE, solve_programs  # noqa: E402
from conic_fixtures import (SOLVED, load_maros_meszaros, maros_meszaros_collection, maros_meszaros_optima,  # noqa: E402
                            solve_clarabel)
from qp_compare import solve_piqp  # noqa: E402

FUZZ = COLD_SOLVE.parent / "bench_conic_fuzz"
# (what is scaled, factor); "unit" is the problem as given.
SCALES = [("unit", 1.0)] + [("rows", s) for s in (1e-6, 1e-5, 1e-4, 1e4, 1e5, 1e6)] + \
         [("objective", s) for s in (1e-6, 1e6)]
# The scalings of the generated unbounded problems: those above and the two
# that move objective and rows apart.
UNBOUNDED_SCALES = [(1.0, s) for s in (1e-6, 1e-5, 1e-4, 1e4, 1e5, 1e6)] + [(1e-6, 1.0), (1e6, 1.0),
                                                                           (1e-6, 1e6), (1e6, 1e-6)]


def label(kind, factor):
    return "unit" if kind == "unit" else f"{kind} x{factor:g}"


def scaled(program, kind, factor):
    P, q, A, b, cones = program
    if kind == "rows":
        return P, q, A * factor, b * factor, cones
    if kind == "objective":
        return P * factor, q * factor, A, b, cones
    return program


def limit(status):
    return 1e-6 if status == "Solved" else 1e-4


def error(objective, reference, constant=0.0):
    """Relative to the optimum with the constant r; given r, relative to the
    larger of that and the objective as posed (without r)."""
    if objective is None or reference is None or not math.isfinite(objective):
        return math.inf
    return abs(objective - reference) / max(1.0, abs(reference), abs(reference - constant))


def peers_of(path):
    """clarabel at every scale and PIQP as given: {label: (status, objective in unit scale)}, "piqp": ...}."""
    P, q, A, b, cones, r = load_maros_meszaros(path)
    result = {}
    for kind, factor in SCALES:
        solution = solve_clarabel(*scaled((P, q, A, b, cones), kind, factor), {"max_threads": 1})
        objective = solution["objective"] / (factor if kind == "objective" else 1.0) + r
        result[label(kind, factor)] = (solution["status"], objective if math.isfinite(objective) else None)
    piqp = solve_piqp(path)
    result["piqp"] = (piqp["status"], piqp["objective"] + r)
    return result


def ours_of(path):
    P, q, A, b, cones, r = load_maros_meszaros(path)
    programs = [scaled((P, q, A, b, cones), kind, factor) for kind, factor in SCALES]
    result = {}
    for (kind, factor), solution in zip(SCALES, solve_programs(programs)):
        objective = solution["objective"]
        if objective is not None:
            objective = objective / (factor if kind == "objective" else 1.0) + r
        result[label(kind, factor)] = (solution["status"], objective, solution["iterations"])
    result["constant"] = r
    return result


def solve_problem(task):
    path, peers = task
    return pathlib.Path(path).stem, ours_of(path), peers if peers is not None else peers_of(path)


def collection(paths, jobs, peers_file):
    cache = json.loads(pathlib.Path(peers_file).read_text()) if peers_file and pathlib.Path(peers_file).exists() else {}
    tasks = [(path, cache.get(pathlib.Path(path).stem)) for path in paths]
    labels = [label(kind, factor) for kind, factor in SCALES]
    optima = maros_meszaros_optima()
    solved = {name: {lab: 0 for lab in labels} for name in ("ours", "clarabel")}
    wrong = {lab: [] for lab in labels}
    wrong_as_posed = {lab: 0 for lab in labels}
    changed = {lab: [] for lab in labels}
    with multiprocessing.Pool(jobs) as pool:
        for name, ours, peers in pool.imap_unordered(solve_problem, tasks):
            cache[name] = peers
            if peers_file:
                pathlib.Path(peers_file).write_text(json.dumps(cache, indent=1))
            reference = optima.get(name)
            for peer in ("piqp", "unit"):
                if reference is None and peers[peer][0] == "Solved":
                    reference = peers[peer][1]
            cells = []
            for lab in labels:
                status, objective, iterations = ours[lab]
                ours_error = error(objective, reference)
                ok = status in SOLVED and ours_error <= limit(status)
                solved["ours"][lab] += ok
                if status in SOLVED and not ok:
                    posed_error = error(objective, reference, ours["constant"])
                    wrong_as_posed[lab] += posed_error > limit(status)
                    wrong[lab].append(f"{name} {status} {ours_error:.1e} (as posed {posed_error:.1e})")
                if lab != "unit" and status != ours["unit"][0]:
                    changed[lab].append(name)
                peer_status, peer_objective = peers[lab]
                solved["clarabel"][lab] += peer_status in SOLVED and error(peer_objective, reference) <= limit(
                    peer_status)
                mark = "!" if status in SOLVED and not ok else ""
                cells.append(f"{lab}: {status} {iterations}{mark}")
            print(f"{name:<10} " + ", ".join(cells), flush=True)
    print()
    count = len(tasks)
    print(f"{'scale':<16} {'ours solved':>12} {'clarabel solved':>16} {'ours wrong':>11} {'as posed':>9} "
          f"{'ours status changed':>20}")
    for lab in labels:
        print(f"{lab:<16} {solved['ours'][lab]:>9}/{count} {solved['clarabel'][lab]:>13}/{count} "
              f"{len(wrong[lab]):>11} {wrong_as_posed[lab]:>9} {len(changed[lab]):>20}")
    for lab in labels:
        if wrong[lab]:
            print(f"wrong at {lab}: {'; '.join(sorted(wrong[lab]))}")
    return sum(len(w) for w in wrong.values())


def unbounded(count, seed):
    """bench_conic_fuzz's unbounded family at each scaling: the claims of a solution."""
    claims = 0
    for objective_scale, row_scale in [(1.0, 1.0)] + UNBOUNDED_SCALES:
        out = subprocess.run([str(FUZZ), str(count), str(seed), "--family", "unbounded", "--objective-scale",
                              repr(objective_scale), "--row-scale", repr(row_scale)], capture_output=True, text=True,
                             check=True).stdout
        outcomes = dict(re.findall(r"^  (\w+): (\d+)$", out, re.M))
        claimed = sum(int(outcomes.get(status, 0)) for status in SOLVED)
        claims += claimed
        print(f"unbounded, objective x{objective_scale:g}, rows x{row_scale:g}: "
              + ", ".join(f"{status} {number}" for status, number in sorted(outcomes.items()))
              + f"; claims of a solution {claimed}", flush=True)
    return claims


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--peers", help="JSON file caching the peers' results")
    parser.add_argument("--unbounded", type=int, default=1000, help="generated unbounded problems per scaling")
    parser.add_argument("--seed", type=int, default=1, help="first seed of the unbounded problems")
    parser.add_argument("--no-collection", action="store_true")
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args(argv)
    print(f"load average {' '.join(f'{value:.1f}' for value in os.getloadavg())} before")
    wrong = 0
    if not args.no_collection:
        paths = args.paths or maros_meszaros_collection()
        wrong = collection(paths, args.jobs, args.peers)
    claims = unbounded(args.unbounded, args.seed) if args.unbounded else 0
    print(f"wrong claims on the collection: {wrong}; claims of a solution on unbounded problems: {claims}")
    print(f"load average {' '.join(f'{value:.1f}' for value in os.getloadavg())} after")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
