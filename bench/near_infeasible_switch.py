"""Aligned tails whose switch QP misses every trajectory by less than its
tolerances can tell: two UR5 commands found by a random sweep (in
bench/data/), each shaped with an aligned tail and switch limits as the
sweep shaped it, against the same command shaped plainly; then every switch
program the call solves, solved again cold by ours, clarabel and PIQP, as
bench/switch_qp_vs_peers.py solves them.

Run: OMP_NUM_THREADS=1 .venv/bin/python bench/near_infeasible_switch.py [--calls K]

Per command: the aligned call's median time over K calls (default 5), each
the first call on a new shaper with no analysis cached (cold, as a caller's
first call of the command is), the plain call's median over K calls on one
shaper (which keeps nothing between calls), their ratio and what the
aligned call returned; then per switch program its size and each solver's
status, iterations and time (best of three cold solves). The process pins
itself to one core as bench/call_costs.py does; the load average before and
after is printed: the times move with the machine's load.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_variable] = "1"

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from cold_solve import solve_files  # noqa: E402
from conic_fixtures import read_problem, solve_clarabel  # noqa: E402
from qp_compare import solve_piqp_form  # noqa: E402
from switch_qp_vs_peers import PRELOAD, piqp_form  # noqa: E402

# name, command file, sample time, policy, zero-acceleration region, modal strategy, margin, switch limits
CASES = (
    ("115 samples at 250 Hz", "near_infeasible_switch_250hz.npy", 0.004, "per_axis", False, "ADAPTIVE",
     0.16915488245992844, {}),
    ("550 samples at 1 kHz", "near_infeasible_switch_1khz.npy", 0.001, "combine_all_modes", True, "FIXED",
     0.4028760287099265, {"max_qp_attempts": 9, "max_extra_duration_fraction": 0.940701533801632}),
)


def setup(case):
    import _korrin_shaper
    from backend_fixtures import ur5_shaper

    name, file, ts, policy, zero_acc, strategy, margin, limits = case
    shaper = _korrin_shaper.control.shaper
    command = np.load(HERE / "data" / file)
    aligned = dict(residual_transition_margin_s=margin, residual_switch_limits=shaper.ResidualSwitchLimits(**limits),
                   modal_inference_strategy=getattr(shaper.ModalInferenceStrategy, strategy))
    plain = dict(residual_shaping_strategy=None, modal_inference_strategy=aligned["modal_inference_strategy"])

    def make():
        return ur5_shaper(sample_time_s=ts, shared_impulse_policy=policy,
                          aligned_tail_require_zero_acceleration_region=zero_acc)
    return command, aligned, plain, make


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=5)
    parser.add_argument("--export-case", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    import _korrin_shaper
    from call_costs import first_call_seconds, median_seconds

    warnings.simplefilter("ignore", _korrin_shaper.AlignedTailFallbackWarning)
    if args.export_case is not None:  # in a child with the export library preloaded
        command, aligned, _, make = setup(CASES[args.export_case])
        make().process_trajectory(command, **aligned)
        return 0
    print(f"load average {' '.join(f'{value:.1f}' for value in os.getloadavg())} before", flush=True)
    for index, case in enumerate(CASES):
        command, aligned, plain, make = setup(case)
        owner = make()
        plain_s = median_seconds(lambda: owner.process_trajectory(command, **plain), min_runs=args.calls,
                                 max_runs=args.calls)
        aligned_s = first_call_seconds(make, lambda shaper: shaper.process_trajectory(command, **aligned),
                                       runs=args.calls)
        owner.process_trajectory(command, **aligned)
        print(f"{case[0]} ({case[3]}, {case[5]}, margin {case[6]:.3f} s): aligned tail {aligned_s * 1e3:.1f} ms "
              f"(cold), {aligned_s / plain_s:.1f} times the plain call of {plain_s * 1e3:.2f} ms; "
              f"{owner.last_aligned_tail_outcome}", flush=True)
        with tempfile.TemporaryDirectory() as folder:
            environment = dict(os.environ, LD_PRELOAD=str(PRELOAD), BENCH_CONIC_EXPORT_DIR=folder)
            subprocess.run([sys.executable, __file__, "--export-case", str(index)], env=environment, check=True)
            programs = sorted(pathlib.Path(folder).glob("qp_*.txt"),
                              key=lambda path: int(path.stem.rsplit("_", 1)[1]))
            for number, (path, ours) in enumerate(zip(programs, solve_files(programs, 3))):
                P, q, A, b, cones, settings = read_problem(path)
                clarabel = solve_clarabel(P, q, A, b, cones, {"max_threads": 1, **settings}, 3)
                piqp = solve_piqp_form(*piqp_form(P, q, A, b, cones), repeat=3)
                print(f"  program {number}: {P.shape[0]} variables, {A.shape[0]} rows; "
                      + "; ".join(f"{name} {result['status']} {result['iterations']} it "
                                  f"{result['wall_time_s'] * 1e3:.2f} ms"
                                  for name, result in (("ours", ours), ("clarabel", clarabel), ("PIQP", piqp))),
                      flush=True)
    print(f"load average {' '.join(f'{value:.1f}' for value in os.getloadavg())} after")
    return 0


if __name__ == "__main__":
    sys.exit(main())
