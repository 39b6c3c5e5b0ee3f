"""Random strictly convex QPs made infeasible by a small margin, solved by
ours, by clarabel and, with --compare-build, by a second build of ours (for
example one whose stall rule is switched off), to count the problems where
ours claims a solution that another certifies infeasible.

Each problem: n in [1, 30] variables, P = M M' / rank + d I scaled, equality
rows (fewer than n) and inequality rows (up to 3n) feasible at a point x0 (a
third of the inequalities active there), as in bench/conic/conic_fuzz_bench.cpp,
and two opposite rows a'x <= u and -a'x <= -(u + margin |u|): no x meets
both. The margin is log-uniform in [1e-9, 1e-3] of the bound; u is a'x0 plus
a random slack, so that the rest of the problem is feasible there.

With --unbounded, the problems are barely unbounded instead (dual
infeasible): n in [2, 30], P of rank n - 1 with the null direction d,
equality rows orthogonal to d and inequality rows with a'd <= 0, feasible at
x0, and q = q0 - margin |q0| d with q0 in P's range, so that the objective
falls along d by the margin (log-uniform in [1e-9, 1e-3]) of q's size.

Run: .venv/bin/python bench/conic/barely_infeasible_family.py [--seed S] [--count N] [--compare-build DIR]
     [--unbounded]
(ours is build/bin/conic_qp_tool, or VANTREL_BUILD_DIR's; --compare-build DIR
runs DIR/bin/conic_qp_tool too). Prints one line per problem whose outcomes
differ in kind (a solution, a certificate, neither), then the counts.
"""

from __future__ import annotations

import argparse
import collections
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import scipy.sparse as sp

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "tests" / "python"))

from conic_fixtures import TOOL, solve_clarabel, write_problem  # noqa: E402

SOLUTIONS = {"Solved", "AlmostSolved"}
CERTIFICATES = {"PrimalInfeasible", "AlmostPrimalInfeasible", "DualInfeasible", "AlmostDualInfeasible"}


def log_uniform(rng: np.random.Generator, low: float, high: float) -> float:
    return float(np.exp(np.log(low) + rng.uniform() * np.log(high / low)))


def random_row(rng: np.random.Generator, n: int, density: float) -> np.ndarray:
    values = log_uniform(rng, 1e-1, 1e1) * rng.normal(size=n) * (rng.uniform(size=n) < density)
    if not values.any():
        values[int(rng.uniform() * n)] = 1.0
    return values


def met_at_a_point(rng: np.random.Generator, rows, n: int, equalities: int, inequalities: int):
    """A random point x0 (of scale x_scale) and right-hand sides b that it
    meets: the equalities and a third of the inequalities exactly, the other
    inequalities with a random slack. Returns (x_scale, x0, b)."""
    x_scale = log_uniform(rng, 1e-1, 1e1)
    x0 = x_scale * rng.normal(size=n)
    b = [float(r @ x0) for r in rows]
    for i in range(equalities, equalities + inequalities):
        if rng.uniform() > 1.0 / 3.0:
            b[i] += log_uniform(rng, 1e-3, 1e1) * x_scale
    return x_scale, x0, b


def barely_infeasible(rng: np.random.Generator):
    """One problem of the family: (P, q, A, b, cones, margin)."""
    n = 1 + int(rng.uniform() * 30)
    equalities = int(rng.uniform() * n)
    inequalities = int(rng.uniform() * 3 * n)
    rank = 1 + int(rng.uniform() * n)
    factor = rng.normal(size=(n, rank))
    P = log_uniform(rng, 1e-2, 1e2) * (factor @ factor.T / rank + log_uniform(rng, 1e-2, 1.0) * np.eye(n))
    density = 0.2 + 0.8 * rng.uniform()

    def row():
        return random_row(rng, n, density)

    rows = [row() for _ in range(equalities + inequalities)]
    x_scale, x0, b = met_at_a_point(rng, rows, n, equalities, inequalities)
    q = log_uniform(rng, 1e-2, 1e2) * rng.normal(size=n)
    a = row()
    upper = float(a @ x0) + log_uniform(rng, 1e-3, 1e1) * x_scale
    margin = log_uniform(rng, 1e-9, 1e-3)
    rows += [a, -a]
    b += [upper, -(upper + margin * abs(upper))]
    cones = [(kind, dim) for kind, dim in ((0, equalities), (1, inequalities + 2)) if dim > 0]
    return sp.csc_matrix(P), q, sp.csc_matrix(np.array(rows)), np.array(b), cones, margin


def barely_unbounded(rng: np.random.Generator):
    """One problem of the --unbounded family: (P, q, A, b, cones, margin)."""
    n = 2 + int(rng.uniform() * 29)
    equalities = int(rng.uniform() * (n - 1))
    inequalities = int(rng.uniform() * 3 * n)
    basis, _ = np.linalg.qr(rng.normal(size=(n, n)))
    d, rest = basis[:, 0], basis[:, 1:]
    weights = np.array([log_uniform(rng, 1e-2, 1e2) for _ in range(n - 1)])
    P = rest @ np.diag(weights) @ rest.T
    P = 0.5 * (P + P.T)
    density = 0.2 + 0.8 * rng.uniform()
    rows = []
    for _ in range(equalities):
        values = random_row(rng, n, density)
        rows.append(values - (values @ d) * d)
    for _ in range(inequalities):
        values = random_row(rng, n, density)
        if values @ d > 0:
            values = values - (values @ d) * d
        if rng.uniform() < 0.5:
            values = values - (values @ d) * d
        rows.append(values)
    _, _, b = met_at_a_point(rng, rows, n, equalities, inequalities)
    q0 = rest @ (log_uniform(rng, 1e-2, 1e2) * rng.normal(size=n - 1))
    margin = log_uniform(rng, 1e-9, 1e-3)
    q = q0 - margin * np.linalg.norm(q0, np.inf) * d
    A = sp.csc_matrix(np.array(rows)) if rows else sp.csc_matrix((0, n))
    cones = [(kind, dim) for kind, dim in ((0, equalities), (1, inequalities)) if dim > 0]
    return sp.csc_matrix(P), q, A, np.array(b), cones, margin


def solve_tool(tool: pathlib.Path, path: str) -> str:
    completed = subprocess.run([str(tool), path, "--direct"], capture_output=True, text=True, check=False)
    fields = dict(line.split(" ", 1) for line in completed.stdout.splitlines() if " " in line)
    return f"{fields.get('status', 'error')} {fields.get('iterations', '?')}"


def kind(status: str) -> str:
    name = status.split()[0]
    return "solution" if name in SOLUTIONS else "certificate" if name in CERTIFICATES else "neither"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=4747)
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--compare-build", type=pathlib.Path)
    parser.add_argument("--unbounded", action="store_true")
    args = parser.parse_args()
    draw = barely_unbounded if args.unbounded else barely_infeasible
    rng = np.random.default_rng(args.seed)
    solvers = {"ours": TOOL}
    if args.compare_build:
        solvers["compared"] = args.compare_build / "bin" / "conic_qp_tool"
    counts = collections.Counter()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "problem.txt")
        for index in range(args.count):
            P, q, A, b, cones, margin = draw(rng)
            write_problem(path, P, q, A, b, cones)
            outcomes = {name: solve_tool(tool, path) for name, tool in solvers.items()}
            clarabel = solve_clarabel(P, q, A, b, cones, {"max_threads": 1})
            outcomes["clarabel"] = f"{clarabel['status']} {clarabel['iterations']}"
            kinds = {name: kind(status) for name, status in outcomes.items()}
            for name, status in outcomes.items():
                counts[f"{name} {status.split()[0]}"] += 1
            for other in kinds:
                if other != "ours" and kinds["ours"] == "solution" and kinds[other] == "certificate":
                    counts[f"ours claims a solution that {other} certifies infeasible"] += 1
            ours_iterations = outcomes["ours"].split()[1]
            if ours_iterations.isdigit():
                counts["ours iterations"] += int(ours_iterations)
            if len(set(kinds.values())) > 1:
                print(f"problem {index} (margin {margin:.1e}): "
                      + ", ".join(f"{name} {status}" for name, status in outcomes.items()), flush=True)
    print(f"seed {args.seed}, {args.count} problems:")
    for key in sorted(counts):
        print(f"  {key}: {counts[key]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
