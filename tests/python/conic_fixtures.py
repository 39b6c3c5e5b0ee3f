"""Helpers to hand QPs in conic form to the native solver (through the
conic_qp_tool driver) and to clarabel, and to read Maros-Meszaros files."""

from __future__ import annotations

import json
import math
import os
import pathlib
import subprocess
import tempfile
import time

import numpy as np
import scipy.io
import scipy.sparse as sp

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = pathlib.Path(os.environ.get("VANTREL_BUILD_DIR") or ROOT / "build") / "bin" / "conic_qp_tool"
QP_TESTSET = ROOT.parent / "shared" / "qp-testset"

SOLVED = {"Solved", "AlmostSolved"}
PRIMAL_INFEASIBLE = {"PrimalInfeasible", "AlmostPrimalInfeasible"}
DUAL_INFEASIBLE = {"DualInfeasible", "AlmostDualInfeasible"}


def outcome_class(status: str) -> str:
    if status in SOLVED:
        return "solved"
    if status in PRIMAL_INFEASIBLE:
        return "primal_infeasible"
    if status in DUAL_INFEASIBLE:
        return "dual_infeasible"
    return "failed"


def _write_csc(out, matrix: sp.csc_matrix) -> None:
    matrix = sp.csc_matrix(matrix)
    matrix.sort_indices()
    out.write(f"{matrix.nnz}\n")
    out.write(" ".join(str(v) for v in matrix.indptr) + "\n")
    out.write(" ".join(str(v) for v in matrix.indices) + "\n")
    out.write(" ".join(repr(float(v)) for v in matrix.data) + "\n")


def write_problem(path, P, q, A, b, cones, settings=None) -> None:
    """cones: list of (kind, dim); kind 0 = zero cone, 1 = nonnegative."""
    P = sp.triu(sp.csc_matrix(P), format="csc")
    A = sp.csc_matrix(A)
    n, m = P.shape[0], A.shape[0]
    with open(path, "w") as out:
        out.write(f"{n} {m}\n")
        _write_csc(out, P)
        out.write(" ".join(repr(float(v)) for v in q) + "\n")
        _write_csc(out, A)
        out.write(" ".join(repr(float(v)) for v in b) + "\n")
        out.write(f"{len(cones)}\n")
        for kind, dim in cones:
            out.write(f"{kind} {dim}\n")
        for name, value in (settings or {}).items():
            out.write(f"{name} {int(value) if isinstance(value, bool) else value}\n")


def read_problem(path):
    """Reads a file of write_problem's format (also written by the native
    benchmarks). Returns (P, q, A, b, cones, trailer): P the upper triangle as
    stored, trailer the "name value" lines after the cones, each value an int
    for a name ending in "iter", a bool for one ending in "enable", else a
    float, as clarabel's settings take them."""
    tokens = iter(pathlib.Path(path).read_text().split())

    def csc(rows, cols):
        nnz = int(next(tokens))
        indptr = np.array([int(next(tokens)) for _ in range(cols + 1)])
        indices = np.array([int(next(tokens)) for _ in range(nnz)])
        data = np.array([float(next(tokens)) for _ in range(nnz)])
        return sp.csc_matrix((data, indices, indptr), shape=(rows, cols))

    n, m = int(next(tokens)), int(next(tokens))
    P = csc(n, n)
    q = np.array([float(next(tokens)) for _ in range(n)])
    A = csc(m, n)
    b = np.array([float(next(tokens)) for _ in range(m)])
    cones = [(int(next(tokens)), int(next(tokens))) for _ in range(int(next(tokens)))]
    trailer = {}
    for name in tokens:
        value = next(tokens)
        if name.endswith("iter"):
            trailer[name] = int(value)
        elif name.endswith("enable"):
            trailer[name] = bool(int(value))
        else:
            trailer[name] = float(value)
    return P, q, A, b, cones, trailer


def _parse(text: str) -> dict:
    result = {}
    for line in text.splitlines():
        name, _, rest = line.partition(" ")
        if name in ("x", "z", "s"):
            values = rest.split()[1:]
            result[name] = np.array([float(v) for v in values])
        elif name in ("status", "error"):
            result[name] = rest
        elif name == "objective":
            value = float(rest)
            result[name] = None if math.isnan(value) else value
        else:
            try:
                result[name] = float(rest)
            except ValueError:  # progress lines of a verbose solve
                result.setdefault("log", []).append(line)
    return result


def solve_native(P, q, A, b, cones, settings=None, direct=False, repeat=1) -> dict:
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "problem.txt")
        write_problem(path, P, q, A, b, cones, settings)
        command = [str(TOOL), path] + (["--direct"] if direct else []) + ["--repeat", str(repeat)]
        completed = subprocess.run(command, capture_output=True, text=True, check=False)
    result = _parse(completed.stdout)
    if "status" not in result:
        raise RuntimeError(f"conic_qp_tool failed: {completed.stdout} {completed.stderr}")
    return result


def solve_clarabel(P, q, A, b, cones, settings=None, repeat=1) -> dict:
    """Solves with clarabel under the same defaults as ours (no presolve).
    "wall_time_s" (best of `repeat`) and "solve_time_s" are for the benchmarks
    that share this fixture; the tests compare statuses, objectives and
    iterates only, never times."""
    import clarabel

    P = sp.triu(sp.csc_matrix(P), format="csc")
    A = sp.csc_matrix(A)
    clarabel_cones = [clarabel.ZeroConeT(dim) if kind == 0 else clarabel.NonnegativeConeT(dim)
                      for kind, dim in cones]
    overrides = settings or {}
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    settings.presolve_enable = False
    for name, value in overrides.items():
        setattr(settings, name, value)
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        solver = clarabel.DefaultSolver(P, np.asarray(q, float), A, np.asarray(b, float), clarabel_cones, settings)
        solution = solver.solve()
        best = min(best, time.perf_counter() - start)
    return {
        "status": str(solution.status),
        "objective": solution.obj_val,
        "x": np.array(solution.x),
        "z": np.array(solution.z),
        "s": np.array(solution.s),
        "iterations": solution.iterations,
        "wall_time_s": best,
        "solve_time_s": solution.solve_time,
    }


def maros_meszaros_collection():
    """The collection's problem files: those of the top folder, large/ and
    more/ (137 together, the whole collection as qpbenchmark gives it)."""
    return sorted(str(path) for folder in (QP_TESTSET, QP_TESTSET / "large", QP_TESTSET / "more")
                  for path in folder.glob("*.mat"))


def maros_meszaros_optima():
    """The collection's optimal objectives by problem name, the constant r
    included (optima.json; its README says how they were found), or {}
    where the collection has none."""
    path = QP_TESTSET / "optima.json"
    return json.loads(path.read_text()) if path.exists() else {}


def load_maros_meszaros(path):
    """Reads a qp-testset file and poses it in conic form. Returns
    (P, q, A, b, cones, r) with P the full symmetric matrix."""
    data = scipy.io.loadmat(path)
    P = sp.csc_matrix(data["P"], dtype=float)
    q = np.asarray(data["q"], float).ravel()
    A = sp.csr_matrix(data["A"], dtype=float)
    lower = np.asarray(data["l"], float).ravel()
    upper = np.asarray(data["u"], float).ravel()
    r = float(np.asarray(data["r"]).ravel()[0]) if "r" in data else 0.0
    big = 1e19
    equal = np.isfinite(lower) & np.isfinite(upper) & (lower == upper) & (np.abs(upper) < big)
    has_upper = ~equal & (upper < big)
    has_lower = ~equal & (lower > -big)
    blocks = []
    rhs = []
    cones = []
    if equal.any():
        blocks.append(A[equal])
        rhs.append(upper[equal])
        cones.append((0, int(equal.sum())))
    inequality_rows = []
    if has_upper.any():
        blocks.append(A[has_upper])
        rhs.append(upper[has_upper])
        inequality_rows.append(int(has_upper.sum()))
    if has_lower.any():
        blocks.append(-A[has_lower])
        rhs.append(-lower[has_lower])
        inequality_rows.append(int(has_lower.sum()))
    if inequality_rows:
        cones.append((1, sum(inequality_rows)))
    n = P.shape[0]
    A_conic = sp.vstack(blocks, format="csc") if blocks else sp.csc_matrix((0, n))
    b_conic = np.concatenate(rhs) if rhs else np.zeros(0)
    return P, q, A_conic, b_conic, cones, r


def relative_accuracy(P, q, A, b, cones, x, z, s):
    """Relative primal residual, dual residual and duality gap of a solution."""
    P = sp.csc_matrix(P)
    A = sp.csc_matrix(A)
    Px = P @ x
    Ax = A @ x
    Atz = A.T @ z
    primal = np.linalg.norm(Ax + s - b, np.inf) / max(1.0, np.linalg.norm(Ax, np.inf), np.linalg.norm(s, np.inf),
                                                      np.linalg.norm(b, np.inf))
    dual = np.linalg.norm(Px + q + Atz, np.inf) / max(1.0, np.linalg.norm(Px, np.inf), np.linalg.norm(Atz, np.inf),
                                                      np.linalg.norm(q, np.inf))
    xPx = float(x @ Px)
    gap = abs(xPx + q @ x + b @ z) / max(1.0, abs(0.5 * xPx + q @ x), abs(-0.5 * xPx - b @ z))
    return primal, dual, gap


def trajectory_qp(steps: int, dt: float = 0.01, tracking_weight: float = 1e6, terminal_weight: float = 1e11,
                  jerk_weight: float = 1e-4, seed: int = 0):
    """A banded trajectory-like QP: a chain of position, velocity, acceleration
    and jerk variables per step (integrator dynamics as equality rows), a
    position reference to track, fixed start and end states, and box limits on
    velocity, acceleration and jerk. Returns (P, q, A, b, cones)."""
    rng = np.random.default_rng(seed)
    n = 4 * steps

    def index(k, part):
        return 4 * k + part  # parts: 0 position, 1 velocity, 2 acceleration, 3 jerk

    t = np.arange(steps) * dt
    reference = np.sin(2.0 * np.pi * 0.5 * t) + 0.1 * rng.standard_normal(steps)
    diagonal = np.zeros(n)
    q = np.zeros(n)
    for k in range(steps):
        weight = terminal_weight if k == steps - 1 else tracking_weight
        diagonal[index(k, 0)] = weight
        q[index(k, 0)] = -weight * reference[k]
        diagonal[index(k, 3)] = jerk_weight
    P = sp.diags(diagonal, format="csc")

    rows, cols, vals = [], [], []
    rhs = []
    row = 0

    def add(entries, value):
        nonlocal row
        for col, coefficient in entries:
            rows.append(row)
            cols.append(col)
            vals.append(coefficient)
        rhs.append(value)
        row += 1

    # Initial state at rest at the first reference sample.
    add([(index(0, 0), 1.0)], reference[0])
    add([(index(0, 1), 1.0)], 0.0)
    add([(index(0, 2), 1.0)], 0.0)
    for k in range(steps - 1):
        add([(index(k + 1, 0), 1.0), (index(k, 0), -1.0), (index(k, 1), -dt), (index(k, 2), -dt * dt / 2),
             (index(k, 3), -dt ** 3 / 6)], 0.0)
        add([(index(k + 1, 1), 1.0), (index(k, 1), -1.0), (index(k, 2), -dt), (index(k, 3), -dt * dt / 2)], 0.0)
        add([(index(k + 1, 2), 1.0), (index(k, 2), -1.0), (index(k, 3), -dt)], 0.0)
    # Final state at rest.
    add([(index(steps - 1, 1), 1.0)], 0.0)
    add([(index(steps - 1, 2), 1.0)], 0.0)
    equalities = row
    limits = {1: 2.0, 2: 10.0, 3: 1e4}
    for k in range(steps):
        for part, limit in limits.items():
            add([(index(k, part), 1.0)], limit)
            add([(index(k, part), -1.0)], limit)
    A = sp.csc_matrix((vals, (rows, cols)), shape=(row, n))
    return P, q, A, np.array(rhs), [(0, equalities), (1, row - equalities)]
