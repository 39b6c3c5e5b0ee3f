"""The joint tracker's window QPs against clarabel, in one run.

Runs build/bin/bench_joint_tracker (whole-trajectory optimisation of a 6-axis
reference with typical second-order joint models at 1 kHz, the per-window cost
of a stream at its default window), which also writes every window QP of the
whole-trajectory run; then solves the same QPs with clarabel under the
tracker's settings. One line per figure: what, value, and the ratio to
clarabel where there is one.

Run: .venv/bin/python bench/joint_tracker_vs_clarabel.py [--seconds S] [--rate HZ]

Our QP time is measured inside the native benchmark around each window QP
(gradient, unconstrained Cholesky pass, conic assembly, build and solve);
clarabel's around DefaultSolver(...) and solve() from Python, on matrices
prepared beforehand. A stream window solves one QP per axis, so clarabel's
per-window figure is the sum of its mean times of one QP of each axis. Both
build a new solver for every QP, as the tracker does, but not the same work:
the windows of an axis share one sparsity pattern, whose analysis our
solver's process-wide cache keeps from the axis's first window on, while
clarabel analyses every QP anew; the ratios are those of the tracker's calls
as a user meets them, not of cold solves (bench/conic_vs_clarabel.py and
bench/conic/maros_meszaros.py compare cold against cold)."""

from __future__ import annotations

import argparse
import pathlib
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

ROOT = pathlib.Path(__file__).resolve().parents[1]
from build_dir import BUILD  # noqa: E402
BENCH = BUILD / "bin" / "bench_joint_tracker"

# The tracker's own solver settings.
SETTINGS = dict(max_iter=2000, tol_gap_abs=1e-12, tol_gap_rel=1e-12, tol_feas=1e-12, reduced_tol_gap_abs=1e-10,
                reduced_tol_gap_rel=1e-10, reduced_tol_feas=1e-10, iterative_refinement_enable=True,
                iterative_refinement_max_iter=50, max_threads=1, presolve_enable=False, verbose=False)


def read_qps(directory):
    raw = np.fromfile(directory / "qps.bin", dtype=np.float64)
    qps, at = [], 0
    while at < raw.size:
        axis, n, pinned, lower, upper = raw[at:at + 5]
        n = int(n)
        qps.append((int(axis), bool(pinned), lower, upper, raw[at + 5:at + 5 + n]))
        at += 5 + n
    return qps


def solve_with_clarabel(P, g, pinned, lower, upper):
    import clarabel

    n = g.size
    identity = sp.identity(n, format="csc")
    blocks = ([sp.csc_matrix(([1.0], ([0], [0])), shape=(1, n))] if pinned else []) + [identity, -identity]
    A = sp.vstack(blocks, format="csc")
    b = np.concatenate([[0.0] if pinned else [], np.full(n, upper), np.full(n, -lower)])
    cones = ([clarabel.ZeroConeT(1)] if pinned else []) + [clarabel.NonnegativeConeT(2 * n)]
    settings = clarabel.DefaultSettings()
    for name, value in SETTINGS.items():
        setattr(settings, name, value)
    start = time.perf_counter()
    solver = clarabel.DefaultSolver(P, g, A, b, cones, settings)
    solution = solver.solve()
    return time.perf_counter() - start, str(solution.status), np.array(solution.x)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--rate", type=float, default=1000.0)
    parser.add_argument("--windows", type=int, default=10)
    args = parser.parse_args()
    if not BENCH.exists():
        print(f"{BENCH} is not built; run scripts/setup.sh first", file=sys.stderr)
        return 1

    with tempfile.TemporaryDirectory() as scratch:
        directory = pathlib.Path(scratch)
        completed = subprocess.run([str(BENCH), "--seconds", str(args.seconds), "--rate", str(args.rate),
                                    "--windows", str(args.windows), "--dump", str(directory)],
                                   capture_output=True, text=True, check=True)
        print(completed.stdout, end="", flush=True)
        qps = read_qps(directory)
        hessians = {}
        for axis in sorted({qp[0] for qp in qps}):
            dense = np.fromfile(directory / f"hessian_{axis}.bin", dtype=np.float64)
            n = int(round(np.sqrt(dense.size)))
            hessians[axis] = sp.triu(sp.csc_matrix(dense.reshape(n, n)), format="csc")

        total, statuses, by_axis = 0.0, {}, {}
        for axis, pinned, lower, upper, gradient in qps:
            seconds, status, _ = solve_with_clarabel(hessians[axis], gradient, pinned, lower, upper)
            total += seconds
            statuses[status] = statuses.get(status, 0) + 1
            by_axis.setdefault(axis, []).append(seconds)

    ours = float(re.search(r"total ([0-9.]+) s", completed.stdout).group(1))
    print(f"clarabel on the same {len(qps)} QPs: total {total:.3f} s, mean {1e3 * total / len(qps):.3f} ms "
          f"({', '.join(f'{k} {v}' for k, v in sorted(statuses.items()))}); ours / clarabel {ours / total:.3f}")
    window = re.search(r"stream window of (\d+) samples \(([0-9.]+) s of motion\): mean ([0-9.]+) ms", completed.stdout)
    clarabel_window = sum(np.mean(times) for times in by_axis.values())
    stream_ms = float(window.group(3))
    print(f"clarabel per stream window (one QP per axis): {1e3 * clarabel_window:.3f} ms, "
          f"/ window duration {clarabel_window / float(window.group(2)):.3f}; "
          f"our stream window / clarabel {stream_ms / (1e3 * clarabel_window):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
