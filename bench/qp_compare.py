"""Solves QP problem files (the MATLAB format of the qp-testset collection)
with the native conic solver, through the QP wrapper with default settings,
and with a peer solver (clarabel by default, or PIQP), and prints one line per
problem:

    name status_ours objective_ours seconds_ours status_peer objective_peer seconds_peer

followed by the success rates and the shifted geometric mean of the time
ratio (ours / peer).

Run: .venv/bin/python bench/qp_compare.py [--peer {clarabel,piqp}] FILE.mat [FILE.mat ...]

Both solve cold: the native side runs through build/bin/bench_conic_cold_solve;
its time is the wall time of the one-shot solve inside that process (solver
construction and the sparsity analysis included, no cached analysis). The
peer's time is the wall time of constructing, setting up and solving a new
solver from Python, default settings (clarabel on one thread). clarabel receives the same conic form
as ours; PIQP receives the problem in its own form (equality rows, two-sided
inequality rows and the variable bounds of the file's last n rows apart), the
form it is published with. Objectives include the file's constant r; PIQP's
statuses are printed under the names of ours ("Solved", "MaxIterations", ...).
"""

from __future__ import annotations

import argparse
import math
import pathlib
import sys
import time

import numpy as np
import scipy.io
import scipy.sparse as sp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from cold_solve import solve_programs  # noqa: E402
from conic_fixtures import SOLVED, load_maros_meszaros, solve_clarabel  # noqa: E402

SHIFT_S = 1e-3  # shift of the geometric mean, in seconds
BIG = 1e19  # bounds beyond this are absent


def solve_piqp(path: str) -> dict:
    """PIQP on the file's own form: rows with l = u become equalities, the
    other rows two-sided inequalities, the trailing identity block bounds."""
    data = scipy.io.loadmat(path)
    P = sp.csc_matrix(data["P"], dtype=float)
    q = np.asarray(data["q"], float).ravel()
    A = sp.csr_matrix(data["A"], dtype=float)
    lower = np.asarray(data["l"], float).ravel()
    upper = np.asarray(data["u"], float).ravel()
    n = P.shape[0]
    m = A.shape[0]
    x_lower = np.full(n, -np.inf)
    x_upper = np.full(n, np.inf)
    general = np.arange(m)
    tail = A[m - n:] if m >= n else None
    if tail is not None and tail.nnz == n and (tail != sp.identity(n, format="csr")).nnz == 0:
        x_lower = np.where(lower[m - n:] > -BIG, lower[m - n:], -np.inf)
        x_upper = np.where(upper[m - n:] < BIG, upper[m - n:], np.inf)
        general = np.arange(m - n)
    lower = lower[general]
    upper = upper[general]
    rows = A[general]
    equal = (lower == upper) & (np.abs(upper) < BIG)
    A_eq = sp.csc_matrix(rows[equal])
    b_eq = upper[equal]
    G = sp.csc_matrix(rows[~equal])
    h_l = np.where(lower[~equal] > -BIG, lower[~equal], -np.inf)
    h_u = np.where(upper[~equal] < BIG, upper[~equal], np.inf)
    return solve_piqp_form(P, q, A_eq, b_eq, G, h_l, h_u, x_lower, x_upper)


PIQP_STATUS_NAMES = {"PIQP_SOLVED": "Solved", "PIQP_MAX_ITER_REACHED": "MaxIterations",
                     "PIQP_PRIMAL_INFEASIBLE": "PrimalInfeasible", "PIQP_DUAL_INFEASIBLE": "DualInfeasible",
                     "PIQP_NUMERICS": "NumericalError", "PIQP_UNSOLVED": "Unsolved",
                     "PIQP_INVALID_SETTINGS": "InvalidSettings"}


def solve_piqp_form(P, q, A_eq, b_eq, G, h_l, h_u, x_lower, x_upper, repeat: int = 1) -> dict:
    """PIQP with its default settings on min 1/2 x'Px + q'x subject to
    A_eq x = b_eq, h_l <= G x <= h_u, x_lower <= x <= x_upper (empty blocks
    left out), timed around constructing, setting up and solving its solver
    (best of `repeat`). The status under the names of ours."""
    import piqp

    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        solver = piqp.SparseSolver()
        solver.settings.verbose = False
        solver.setup(P, q, A_eq if A_eq.shape[0] else None, b_eq if A_eq.shape[0] else None,
                     G if G.shape[0] else None, h_l if G.shape[0] else None, h_u if G.shape[0] else None,
                     x_lower, x_upper)
        status = solver.solve()
        best = min(best, time.perf_counter() - start)
    name = PIQP_STATUS_NAMES.get(str(status).split(".")[-1], str(status))
    return {"status": name, "objective": float(solver.result.info.primal_obj), "wall_time_s": best,
            "iterations": int(solver.result.info.iter)}


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--peer", choices=["clarabel", "piqp"], default="clarabel")
    parser.add_argument("paths", nargs="*", metavar="FILE.mat")
    args = parser.parse_args(argv)
    if not args.paths:
        parser.print_help()
        return 2
    rows = []
    for path in args.paths:
        name = pathlib.Path(path).stem
        P, q, A, b, cones, r = load_maros_meszaros(path)
        ours = solve_programs([(P, q, A, b, cones)])[0]
        peer = solve_clarabel(P, q, A, b, cones, {"max_threads": 1}) if args.peer == "clarabel" else solve_piqp(path)
        objective_ours = ours["objective"] + r if ours["objective"] is not None else math.nan
        objective_peer = peer["objective"] + r
        rows.append((name, ours["status"], objective_ours, ours["wall_time_s"], peer["status"], objective_peer,
                     peer["wall_time_s"]))
        print(f"{name} {ours['status']} {objective_ours:.10e} {ours['wall_time_s']:.6f} "
              f"{peer['status']} {objective_peer:.10e} {peer['wall_time_s']:.6f}", flush=True)
    count = len(rows)
    ours_ok = sum(row[1] in SOLVED for row in rows)
    peer_ok = sum(row[4] in SOLVED for row in rows)
    log_sum = sum(math.log((row[3] + SHIFT_S) / (row[6] + SHIFT_S)) for row in rows)
    ratio = math.exp(log_sum / count)
    print(f"success ours {ours_ok}/{count} ({100.0 * ours_ok / count:.1f}%) {args.peer} {peer_ok}/{count} "
          f"({100.0 * peer_ok / count:.1f}%) shifted-geomean time ratio ours/{args.peer} {ratio:.3f} "
          f"(shift {SHIFT_S} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
