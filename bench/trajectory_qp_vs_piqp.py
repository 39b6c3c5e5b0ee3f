"""plan_trajectory_qp side by side with PIQP on the same fixed-grid trajectory
QP: 6 joints rest to rest over 2 s on N samples, velocity boxes, the default
acceleration and jerk weights (w_acc = 1, w_jerk = 0.01), for N = 100, 500
and 2000. One line per N with three pairs, each compared like with like:

- cold ("first"): the first plan of the grid in a process, which analyses
  the KKT pattern (ordering and symbolic factorisation), against PIQP
  setting up a new solver. With --fresh F each is the median of F runs,
  each in a process of its own started for it (a process's first solve also
  pays its page faults and lazy binding), ours and PIQP's alternated;
  without it, ours is the first plan of the grid in this process and PIQP
  the median of its new solvers below.
- a new solver for every plan in a running process ("new"): ours without a
  workspace, which builds a new solver and finds the pattern's analysis in
  the solver's process-wide cache (as every plan of a repeated grid does in
  a running program), against PIQP constructing, setting up and solving a
  new solver, which has no such cache: the same call a user makes, not the
  same work.
- warm ("wksp"): ours through a TrajectoryQpWorkspace, whose live solver
  takes the new numbers in place, against one PIQP solver kept across the
  plans that takes the same data through update() before each solve.

Run: .venv/bin/python bench/trajectory_qp_vs_piqp.py [--repeat K] [--fresh F] [--samples N ...] [--coupling-cost]
     [--no-speed-limits]

--coupling-cost adds to both a position cost that couples the joints at every
sample (the 6 x 6 block 2 * 40 * J'J of a 3 x 6 Jacobian J, a Cartesian
position term per sample), so that the factor is one wide band instead of one
chain per joint: running with and without it shows what that coupling costs
each solver. --no-speed-limits drops the velocity boxes from both, so that
the coupling's cost can be told apart from the iterations the boxes add.

Ours: the whole plan_trajectory_qp call from Python (checks, assembly,
solver construction or in-place update, solve, report). PIQP: the same QP in
its own form, the integration and boundary rows as equalities and the
velocity boxes as variable bounds, built once with scipy (the same cost and
rows as ours, written down from the documented QP), default settings, timed
around constructing SparseSolver, setup and solve (cold and new) or around
update and solve (warm). The new and warm runs of both are interleaved, K
times each, and the medians are compared. The load average before and after
is printed: the figures move with the machine's load."""

from __future__ import annotations

import os

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_variable] = "1"

import argparse  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import piqp  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import _korrin_shaper  # noqa: E402

trajopt = _korrin_shaper.util.trajopt
timing = _korrin_shaper.util.timing

DOF = 6
DURATION_S = 2.0
SPEED_LIMIT = 1.5  # rad/s; just above the fastest joint's peak speed at the optimum
TARGET = np.linspace(0.6, 1.8, DOF)


def coupling_block() -> np.ndarray:
    """2 w J'J for a fixed 3 x 6 position Jacobian J: semidefinite of rank 3."""
    jacobian = np.array([[0.3 * np.cos(1.0 + r + 2.0 * j) + (0.5 if r == j % 3 else 0.0) for j in range(DOF)]
                         for r in range(3)])
    return 2.0 * 40.0 * jacobian.T @ jacobian


def request_for(samples: int, coupling_cost: bool = False,
                speed_limits: bool = True) -> trajopt.TrajectoryQpRequest:
    request = trajopt.TrajectoryQpRequest()
    request.N, request.dt = samples, DURATION_S / (samples - 1)
    request.q0, request.qd0, request.qdd0 = np.zeros(DOF), np.zeros(DOF), np.zeros(DOF)
    request.q1, request.qd1, request.qdd1 = TARGET, np.zeros(DOF), np.zeros(DOF)
    if speed_limits:
        request.limits = timing.JointStateLimits(
            qd=timing.JointStateBox(-SPEED_LIMIT * np.ones(DOF), SPEED_LIMIT * np.ones(DOF)))
    if coupling_cost:
        cost = trajopt.TrajectoryQpPositionCost()
        cost.quadratic_matrix = sp.csc_matrix(sp.kron(sp.identity(samples), coupling_block()))
        cost.linear_vector = np.zeros(samples * DOF)
        cost.name = "coupling"
        request.additional_position_costs = [cost]
    return request


def piqp_data(request: trajopt.TrajectoryQpRequest) -> tuple:
    """The same QP for PIQP: x = [positions, velocities, accelerations], each
    sample by sample (p[k * dof + j]), cost 1/2 x'Px, equalities A x = b,
    bounds on the velocities."""
    samples, dt = request.N, request.dt
    m = samples * DOF
    n = 3 * m
    acc = 2 * m
    diagonal = np.zeros(n)
    diagonal[acc:] = 2.0 * request.w_acc
    jerk = 2.0 * request.w_jerk / dt
    step = sp.diags([np.ones(m - DOF), -np.ones(m - DOF)], [0, DOF], shape=(m - DOF, m))  # x[k] - x[k+1]
    P = sp.diags(diagonal) + sp.block_diag([sp.csc_matrix((2 * m, 2 * m)), jerk * (step.T @ step)])
    for cost in request.additional_position_costs:
        P = P + sp.block_diag([cost.quadratic_matrix, sp.csc_matrix((2 * m, 2 * m))])
    P = sp.triu(P, format="csc")
    half = dt / 2.0
    zero = sp.csr_matrix((m - DOF, m))
    # q[k+1] - q[k] - dt/2 (qd[k] + qd[k+1]) = 0 and the same for qd and qdd.
    trapezoid = sp.diags([np.ones(m - DOF), np.ones(m - DOF)], [0, DOF], shape=(m - DOF, m))
    integration = sp.vstack([sp.hstack([-step, -half * trapezoid, zero]),
                             sp.hstack([zero, -step, -half * trapezoid])])
    boundary = []
    values = []
    for block, first, target in ((0, 0, request.q0), (1, 0, request.qd0), (2, 0, request.qdd0),
                                 (0, m - DOF, request.q1), (1, m - DOF, request.qd1), (2, m - DOF, request.qdd1)):
        rows = sp.csr_matrix((np.ones(DOF), (np.arange(DOF), block * m + first + np.arange(DOF))), shape=(DOF, n))
        boundary.append(rows)
        values.append(np.asarray(target, float))
    A = sp.csc_matrix(sp.vstack([integration] + boundary))
    b = np.concatenate([np.zeros(integration.shape[0])] + values)
    lower = np.full(n, -np.inf)
    upper = np.full(n, np.inf)
    if request.limits.qd is not None:
        lower[m:2 * m] = request.limits.qd.lower[0]
        upper[m:2 * m] = request.limits.qd.upper[0]
    return P, np.zeros(n), A, b, lower, upper


def solve_piqp(data: tuple) -> tuple[float, float, int, str]:
    P, c, A, b, lower, upper = data
    start = time.perf_counter()
    solver = piqp.SparseSolver()
    solver.settings.verbose = False
    solver.setup(P, c, A, b, None, None, None, lower, upper)
    status = solver.solve()
    seconds = time.perf_counter() - start
    return seconds, float(solver.result.info.primal_obj), int(solver.result.info.iter), str(status).split(".")[-1]


def solve_piqp_warm(solver, data: tuple) -> tuple[float, float, int, str]:
    """The kept solver takes the data again through update() and solves."""
    P, c, A, b, lower, upper = data
    start = time.perf_counter()
    solver.update(P=P, c=c, A=A, b=b, x_l=lower, x_u=upper)
    status = solver.solve()
    seconds = time.perf_counter() - start
    return seconds, float(solver.result.info.primal_obj), int(solver.result.info.iter), str(status).split(".")[-1]


def plan(request: trajopt.TrajectoryQpRequest, workspace=None) -> tuple[float, float, int, str]:
    start = time.perf_counter()
    _, report = trajopt.plan_trajectory_qp(request, workspace)
    seconds = time.perf_counter() - start
    return seconds, report.objective_value, report.num_iters, report.status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=21)
    parser.add_argument("--samples", type=int, nargs="*", default=[100, 500, 2000])
    parser.add_argument("--fresh", type=int, default=0)
    parser.add_argument("--coupling-cost", action="store_true")
    parser.add_argument("--no-speed-limits", dest="speed_limits", action="store_false")
    # One first plan (or PIQP solve) in this process, its seconds printed:
    # what --fresh runs.
    parser.add_argument("--first-plan", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--first-piqp", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.first_plan is not None:
        print(plan(request_for(args.first_plan, args.coupling_cost, args.speed_limits))[0])
        return 0
    if args.first_piqp is not None:
        print(solve_piqp(piqp_data(request_for(args.first_piqp, args.coupling_cost, args.speed_limits)))[0])
        return 0
    boxes = f"velocity boxes +-{SPEED_LIMIT} rad/s" if args.speed_limits else "no velocity boxes"
    print(f"trajectory QP, {DOF} joints rest to rest in {DURATION_S} s, {boxes}, "
          f"w_acc 1, w_jerk 0.01{', a 6 x 6 position cost at every sample' if args.coupling_cost else ''}; "
          f"new and warm: medians of {args.repeat} interleaved runs"
          + (f"; cold: first plans (ours and PIQP's) in {args.fresh} fresh processes each" if args.fresh > 0 else
             "; cold: the first plan of the grid in this process against PIQP's new solvers"))
    print(f"load average {' '.join(f'{value:.1f}' for value in os.getloadavg())} before")
    print(f"{'N':>5} {'first ms':>9} {'PIQP 1st':>9} {'first/PIQP':>10} {'new ms':>9} {'PIQP new':>9} "
          f"{'new/PIQP':>8} {'wksp ms':>9} {'PIQP upd':>9} {'wksp/PIQP':>9} {'iters ours/PIQP':>15}  "
          f"objectives ours, PIQP (relative gap)")
    worst_gap = 0.0
    for samples in args.samples:
        request = request_for(samples, args.coupling_cost, args.speed_limits)
        data = piqp_data(request)
        first = plan(request)[0]
        first_peer = None
        if args.fresh > 0:
            fresh = {"--first-plan": [], "--first-piqp": []}
            for _ in range(args.fresh):  # interleaved, as the medians below
                for option, runs in fresh.items():
                    command = [sys.executable, __file__, option, str(samples)]
                    command += ["--coupling-cost"] if args.coupling_cost else []
                    command += [] if args.speed_limits else ["--no-speed-limits"]
                    runs.append(float(subprocess.run(command, check=True, capture_output=True, text=True).stdout))
            first, first_peer = (statistics.median(runs) for runs in fresh.values())
        workspace = trajopt.TrajectoryQpWorkspace()
        plan(request, workspace)  # the workspace's first plan builds its solver
        kept = piqp.SparseSolver()  # PIQP's counterpart: a solver set up once
        kept.settings.verbose = False
        P, c, A, b, lower, upper = data
        kept.setup(P, c, A, b, None, None, None, lower, upper)
        kept.solve()
        cold, warm, peer, peer_warm = [], [], [], []
        for _ in range(args.repeat):
            cold.append(plan(request))
            peer.append(solve_piqp(data))
            warm.append(plan(request, workspace))
            peer_warm.append(solve_piqp_warm(kept, data))
        for name, runs in (("ours", cold), ("ours with a workspace", warm)):
            if runs[-1][3] != "Solved":
                print(f"{name} ended {runs[-1][3]} at N = {samples}")
        for name, runs in (("PIQP", peer), ("PIQP updated", peer_warm)):
            if runs[-1][3] != "PIQP_SOLVED":
                print(f"{name} ended {runs[-1][3]} at N = {samples}")
        cold_s, warm_s, peer_s, peer_warm_s = (statistics.median(run[0] for run in runs)
                                               for runs in (cold, warm, peer, peer_warm))
        first_peer = peer_s if first_peer is None else first_peer
        ours_objective, peer_objective = cold[-1][1], peer[-1][1]
        gap = max(abs(ours_objective - peer_objective), abs(warm[-1][1] - peer_objective),
                  abs(peer_warm[-1][1] - peer_objective)) / max(1.0, abs(peer_objective))
        worst_gap = max(worst_gap, gap)
        print(f"{samples:>5} {first * 1e3:>9.3f} {first_peer * 1e3:>9.3f} {first / first_peer:>10.3f} "
              f"{cold_s * 1e3:>9.3f} {peer_s * 1e3:>9.3f} {cold_s / peer_s:>8.3f} "
              f"{warm_s * 1e3:>9.3f} {peer_warm_s * 1e3:>9.3f} {warm_s / peer_warm_s:>9.3f} "
              f"{cold[-1][2]:>7d}/{peer[-1][2]:<7d}  "
              f"{ours_objective:.12g}, {peer_objective:.12g} ({gap:.1e})", flush=True)
    print(f"objectives agree within {worst_gap:.1e} (relative)")
    print(f"load average {' '.join(f'{value:.1f}' for value in os.getloadavg())} after")
    return 0


if __name__ == "__main__":
    sys.exit(main())
