"""Solves QP problem files (the MATLAB format of the qp-testset collection)
with the native conic solver, through the QP wrapper with default settings,
and with clarabel, and prints one line per problem:

    name status_ours objective_ours seconds_ours status_clarabel objective_clarabel seconds_clarabel

followed by the success rates and the shifted geometric mean of the time
ratio (ours / clarabel). Run: .venv/bin/python bench/qp_compare.py FILE.mat [FILE.mat ...]
The native side runs through build/bin/conic_qp_tool; its time is the wall
time of the one-shot solve inside that process (solver construction
included), clarabel's the wall time of constructing and solving its solver.
"""

from __future__ import annotations

import math
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from conic_fixtures import SOLVED, load_maros_meszaros, solve_clarabel, solve_native  # noqa: E402

SHIFT_S = 1e-3  # shift of the geometric mean, in seconds


def main(paths: list[str]) -> int:
    if not paths:
        print(__doc__)
        return 2
    rows = []
    for path in paths:
        name = pathlib.Path(path).stem
        P, q, A, b, cones, r = load_maros_meszaros(path)
        ours = solve_native(P, q, A, b, cones)
        peer = solve_clarabel(P, q, A, b, cones)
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
    print(f"success ours {ours_ok}/{count} ({100.0 * ours_ok / count:.1f}%) clarabel {peer_ok}/{count} "
          f"({100.0 * peer_ok / count:.1f}%) shifted-geomean time ratio ours/clarabel {ratio:.3f} "
          f"(shift {SHIFT_S} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
