"""The native conic solver (through the QP wrapper) against clarabel, an
established conic interior-point solver, on random QPs, infeasible and
unbounded problems and the Maros-Meszaros development subset."""

from __future__ import annotations

import functools
import glob
import math

import hypothesis
import hypothesis.strategies as st
import numpy as np
import pytest
import scipy.sparse as sp

from conic_fixtures import (QP_TESTSET, TOOL, load_maros_meszaros, outcome_class, relative_accuracy,
                            solve_clarabel, solve_native, trajectory_qp)

pytest.importorskip("clarabel")
pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="conic_qp_tool is not built")

TIGHT = {"tol_gap_abs": 1e-11, "tol_gap_rel": 1e-11, "tol_feas": 1e-11}


def random_feasible_qp(seed: int, kind: str):
    """Equality and inequality rows around a feasible point x0; PSD and LP
    problems get box rows so that they stay bounded."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(5, 50))
    equalities = int(rng.integers(1, max(2, n // 3)))
    inequalities = int(rng.integers(n // 2, 2 * n))
    if kind == "pd":
        factor = rng.standard_normal((n, n))
        P = factor @ factor.T / n + 0.1 * np.eye(n)
    elif kind == "psd":
        factor = rng.standard_normal((n, n // 2))
        P = factor @ factor.T
    else:
        P = np.zeros((n, n))
    q = rng.standard_normal(n)
    m = equalities + inequalities
    A = rng.standard_normal((m, n)) * (rng.random((m, n)) < 0.4)
    x0 = rng.standard_normal(n)
    b = A @ x0 + np.concatenate([np.zeros(equalities), rng.random(inequalities)])
    if kind != "pd":
        A = np.vstack([A, np.eye(n), -np.eye(n)])
        b = np.concatenate([b, x0 + 1.0 + rng.random(n), -x0 + 1.0 + rng.random(n)])
        inequalities += 2 * n
    return P, q, sp.csc_matrix(A), b, [(0, equalities), (1, inequalities)]


@pytest.mark.parametrize("kind", ["pd", "psd", "lp"])
@pytest.mark.parametrize("seed", range(8))
def test_random_feasible_qps_match_clarabel(kind, seed):
    P, q, A, b, cones = random_feasible_qp(seed, kind)
    ours = solve_native(P, q, A, b, cones)
    peer = solve_clarabel(P, q, A, b, cones)
    assert outcome_class(ours["status"]) == outcome_class(peer["status"]) == "solved"
    scale = max(1.0, abs(peer["objective"]))
    assert abs(ours["objective"] - peer["objective"]) <= 1e-7 * scale
    if kind == "pd":
        # The solution is unique; at default tolerances both solvers leave it
        # uncertain to about sqrt(1e-8 / smallest eigenvalue of P), so the
        # solutions are compared at tolerances that resolve it.
        ours = solve_native(P, q, A, b, cones, settings=TIGHT)
        peer = solve_clarabel(P, q, A, b, cones, settings=TIGHT)
        assert ours["status"] == peer["status"] == "Solved"
        assert np.abs(ours["x"] - peer["x"]).max() <= 1e-7 * max(1.0, np.abs(peer["x"]).max())


@pytest.mark.parametrize("steps, terminal_weight", [(250, 1e11), (1000, 1e11), (1000, 1e3)])
def test_badly_scaled_banded_problems_reach_1e9(steps, terminal_weight):
    """Trajectory-like QPs with cost weights up to 1e11 and constraint
    coefficients from about 1e-7 to 1e4 are solved to 1e-9 in residuals and
    gap (measured here from x, z and s), matching clarabel at the same
    tolerances."""
    problem = trajectory_qp(steps, terminal_weight=terminal_weight, seed=steps)
    settings = {"tol_gap_abs": 1e-10, "tol_gap_rel": 1e-10, "tol_feas": 1e-10}
    ours = solve_native(*problem, settings=settings, direct=True)
    assert ours["status"] == "Solved"
    assert max(relative_accuracy(*problem, ours["x"], ours["z"], ours["s"])) <= 1e-9
    peer = solve_clarabel(*problem, settings=settings)
    assert abs(ours["objective"] - peer["objective"]) <= 1e-9 * abs(peer["objective"])


def primal_infeasible_problem(seed: int):
    """Random inequalities plus a pair a'x <= -1 and -a'x <= -1."""
    rng = np.random.default_rng(seed)
    n = 12
    A = rng.standard_normal((20, n))
    b = A @ rng.standard_normal(n) + rng.random(20)
    row = rng.standard_normal(n)
    A = np.vstack([A, row, -row])
    b = np.concatenate([b, [-1.0, -1.0]])
    factor = rng.standard_normal((n, n))
    return factor @ factor.T, rng.standard_normal(n), sp.csc_matrix(A), b, [(1, 22)]


def dual_infeasible_problem(seed: int):
    """A direction d with P d = 0, A_eq d = 0, A_in d <= 0 and q'd < 0."""
    rng = np.random.default_rng(seed)
    n = 12
    d = rng.standard_normal(n)
    d /= np.linalg.norm(d)
    projector = np.eye(n) - np.outer(d, d)
    factor = projector @ rng.standard_normal((n, n))
    P = factor @ factor.T
    equalities = rng.standard_normal((3, n)) @ projector
    inequalities = rng.standard_normal((15, n))
    inequalities[inequalities @ d > 0] *= -1.0
    A = np.vstack([equalities, inequalities])
    x0 = rng.standard_normal(n)
    b = A @ x0 + np.concatenate([np.zeros(3), rng.random(15)])
    q = rng.standard_normal(n)
    q -= (q @ d + 1.0) * d
    return P, q, sp.csc_matrix(A), b, [(0, 3), (1, 15)]


@pytest.mark.parametrize("make, expected", [(primal_infeasible_problem, "primal_infeasible"),
                                            (dual_infeasible_problem, "dual_infeasible")])
@pytest.mark.parametrize("seed", range(5))
def test_infeasible_problems_match_clarabel(make, expected, seed):
    P, q, A, b, cones = make(seed)
    ours = solve_native(P, q, A, b, cones)
    peer = solve_clarabel(P, q, A, b, cones)
    assert outcome_class(peer["status"]) == expected
    assert outcome_class(ours["status"]) == expected
    assert ours["objective"] is None


def one_variable(p, q, rows=(), bounds=()):
    A = sp.csc_matrix(np.array(rows, float).reshape(len(rows), 1))
    cones = [(1, len(rows))] if rows else []
    return sp.csc_matrix([[p]]), np.array([q]), A, np.array(bounds, float), cones


# Problems whose data lie far from unit size, with their optimum: flat but
# strictly convex objectives and bounded LPs (tiny rows, a huge linear term)
# that are solved, not unbounded, and an unbounded LP of tiny data that is not
# solved. Certificates and termination judged against absolute tolerances
# would get them wrong; judged relative to the data, they must not. Clarabel,
# an independent interior-point solver, agrees with the expected outcome on
# each.
EXTREME_SCALES = [
    ("curvature_1e-9", one_variable(1e-9, 1.0), "solved", -5e8),
    ("curvature_1e-10", one_variable(1e-10, 1.0), "solved", -5e9),
    ("curvature_1e-8_q_1e2", one_variable(1e-8, 1e2), "solved", -5e11),
    ("curvature_1e-6_q_1e4", one_variable(1e-6, 1e4), "solved", -5e13),
    ("rows_1e-9", one_variable(0.0, 1.0, [1e-9, -1e-9], [1e-9, 1e-9]), "solved", -1.0),
    ("linear_term_1e9", one_variable(0.0, 1e9, [1.0, -1.0], [1.0, 1.0]), "solved", -1e9),
    ("unbounded_data_1e-12", one_variable(0.0, -1e-12, [-1e-12], [0.0]), "dual_infeasible", None),
]


@pytest.mark.parametrize("name, problem, expected, optimum", EXTREME_SCALES, ids=[c[0] for c in EXTREME_SCALES])
def test_problems_at_extreme_scales_match_clarabel(name, problem, expected, optimum):
    ours = solve_native(*problem)
    peer = solve_clarabel(*problem)
    assert outcome_class(peer["status"]) == expected
    assert outcome_class(ours["status"]) == expected, ours["status"]
    if optimum is not None:
        assert ours["status"] == "Solved"
        assert abs(ours["objective"] - optimum) <= 1e-7 * abs(optimum)
        assert abs(ours["objective"] - peer["objective"]) <= 1e-7 * abs(peer["objective"])


def flat_valley(curvature):
    """min (x1 - x2)^2 / 2 + curvature (|x|^2 / 2 - 1000 (x1 + x2)) subject to
    x1 >= 0: flat but for `curvature` along x1 = x2, with its minimum
    -1e6 curvature at (1000, 1000)."""
    P = sp.csc_matrix(np.array([[1.0 + curvature, -1.0], [-1.0, 1.0 + curvature]]))
    return P, np.full(2, -1000.0 * curvature), sp.csc_matrix(np.array([[-1.0, 0.0]])), np.zeros(1), [(1, 1)]


# Bounded problems that come within one test of an infeasibility
# certificate: an interval pinned far from zero (prices whose A'z is a
# ten-billionth of b'z but a millionth of its own terms), a single point
# fixed by an equality row under a large linear term (a direction that lowers
# q'x by far more than it moves the row, yet moves the row by its whole size)
# and a flat valley (along which P x is a billionth of its terms but no small
# part of q'x). Both solvers solve them to their optimum.
NEAR_CERTIFICATES = [
    ("interval_at_1e10", one_variable(0.0, 1.0, [1.0, -1.0], [1e10 + 1e4, -1e10]), 1e10),
    ("point_under_linear_term_1e9",
     (sp.csc_matrix((1, 1)), np.array([1e9]), sp.csc_matrix(np.ones((2, 1))), np.array([-1.0, 2.0]), [(0, 1), (1, 1)]),
     -1e9),
    ("valley_curvature_1e-9", flat_valley(1e-9), -1e-3),
]


@pytest.mark.parametrize("name, problem, optimum", NEAR_CERTIFICATES, ids=[c[0] for c in NEAR_CERTIFICATES])
def test_bounded_problems_near_a_certificate_are_solved(name, problem, optimum):
    ours = solve_native(*problem)
    peer = solve_clarabel(*problem)
    assert outcome_class(peer["status"]) == "solved"
    assert abs(peer["objective"] - optimum) <= 1e-7 * max(1.0, abs(optimum))
    assert ours["status"] == "Solved"
    assert abs(ours["objective"] - optimum) <= 1e-7 * max(1.0, abs(optimum))


SCALINGS = [(1e-12, 1.0), (1.0, 1e-12), (1e-9, 1e-9), (1e9, 1.0), (1.0, 1e9), (1e12, 1e-12), (1e-12, 1e12)]
SCALED_PROBLEMS = ([(lambda seed, kind=kind: random_feasible_qp(seed, kind), kind) for kind in ("pd", "psd", "lp")]
                   + [(primal_infeasible_problem, "primal_infeasible"), (dual_infeasible_problem, "dual_infeasible")])


@pytest.mark.parametrize("make, kind", SCALED_PROBLEMS, ids=[kind for _, kind in SCALED_PROBLEMS])
@pytest.mark.parametrize("seed", range(3))
def test_scaled_problems_claim_nothing_clarabel_contradicts_unscaled(make, kind, seed):
    """P and q scaled by alpha, A and b by beta pose the same problem in other
    units. Its outcome is the one both solvers agree on unscaled (clarabel
    itself strays at these scales), or no claim at all; a solved copy has the
    unscaled optimum times alpha."""
    P, q, A, b, cones = make(seed)
    ours = solve_native(P, q, A, b, cones)
    peer = solve_clarabel(P, q, A, b, cones)
    expected = outcome_class(peer["status"])
    assert outcome_class(ours["status"]) == expected != "failed"
    for alpha, beta in SCALINGS:
        scaled = solve_native(alpha * sp.csc_matrix(P), alpha * q, beta * A, beta * b, cones)
        assert outcome_class(scaled["status"]) in (expected, "failed"), (alpha, beta, scaled["status"])
        if scaled["status"] == "Solved":
            assert abs(scaled["objective"] / alpha - ours["objective"]) <= 1e-6 * max(1.0, abs(ours["objective"]))


TESTSET = sorted(glob.glob(str(QP_TESTSET / "*.mat")))


@pytest.fixture(scope="module")
def testset_results():
    results = {}
    for path in TESTSET:
        P, q, A, b, cones, _ = load_maros_meszaros(path)
        ours = solve_native(P, q, A, b, cones, direct=True)
        peer = solve_clarabel(P, q, A, b, cones)
        ours_accuracy = (max(relative_accuracy(P, q, A, b, cones, ours["x"], ours["z"], ours["s"]))
                         if ours["status"] == "Solved" else math.inf)
        peer_accuracy = max(relative_accuracy(P, q, A, b, cones, peer["x"], peer["z"], peer["s"]))
        results[path] = (ours, ours_accuracy, peer, peer_accuracy, (P, q, A, b, cones))
    return results


@pytest.mark.skipif(not TESTSET, reason="qp-testset not available")
def test_testset_objectives_at_default_settings_are_within_1e6_of_the_optimum(testset_results):
    """The default tolerances must stop the iteration close to the optimum,
    not merely where the objective difference looks small: a dual residual
    along a large x can cancel the complementarity s'z in pobj - dobj. The
    reference is clarabel at tolerances far below the defaults."""
    tight = {"tol_gap_abs": 1e-12, "tol_gap_rel": 1e-12, "tol_feas": 1e-12}
    far = []
    for path, (ours, _, _, _, problem) in testset_results.items():
        if ours["status"] != "Solved":
            continue
        reference = solve_clarabel(*problem, settings=tight)
        if outcome_class(reference["status"]) != "solved":
            continue
        error = abs(ours["objective"] - reference["objective"]) / max(1.0, abs(reference["objective"]))
        if not error <= 1e-6:
            far.append((path, error))
    assert not far


@pytest.mark.skipif(not TESTSET, reason="qp-testset not available")
def test_testset_is_solved_to_1e6(testset_results):
    failures = [path for path, (_, accuracy, _, _, _) in testset_results.items() if not accuracy <= 1e-6]
    assert len(failures) <= 0.1 * len(testset_results), failures


@pytest.mark.skipif(not TESTSET, reason="qp-testset not available")
def test_testset_objectives_agree_with_clarabel(testset_results):
    """Where both solvers succeed to 1e-6, the objectives agree to 1e-6
    relative; on a problem so sensitive that the default tolerances leave a
    larger spread, both solvers at tight tolerances must agree to 1e-8."""
    disagreements = []
    for path, (ours, ours_accuracy, peer, peer_accuracy, problem) in testset_results.items():
        if not (ours_accuracy <= 1e-6 and peer_accuracy <= 1e-6):
            continue
        scale = max(1.0, abs(peer["objective"]))
        if abs(ours["objective"] - peer["objective"]) <= 1e-6 * scale:
            continue
        tight_ours = solve_native(*problem, settings=TIGHT)
        tight_peer = solve_clarabel(*problem, settings=TIGHT)
        if abs(tight_ours["objective"] - tight_peer["objective"]) > 1e-8 * max(1.0, abs(tight_peer["objective"])):
            disagreements.append((path, ours["objective"], peer["objective"]))
    assert not disagreements


# Reference optima (the files' constant r excluded) computed with PIQP, a
# proximal interior-point solver that solves all of them; clarabel stops short
# of the LISWET optima.
HARD_PROBLEMS = [
    # The first direction from the usual start is blocked at a step of 4e-4
    # (slacks up to 2e4 against duals of 1); the solver must restart rather
    # than give up with InsufficientProgress.
    ("HUESTIS", 348244638707.68585),
    # Degenerate, with nearly every constraint active at the optimum: the
    # static regularisation's error, which the refinement cannot remove
    # there, must not stall the primal residual (a residual of 1e-7 already
    # moves the objective by 30 %).
    ("LISWET1", -2489.2876028357905),
    ("LISWET10", -2476.464218736006),
    # From the lowered starting regularisation the dual residual stalls at
    # 5e-8, above the tolerance; the run that follows from the settings'
    # regularisation, lowering it only where the refinement falls short,
    # solves it.
    ("BOYD1", -61735219.64040765),
]


@pytest.mark.parametrize("name, optimum", HARD_PROBLEMS)
def test_hard_collection_problems_reach_the_optimum(name, optimum):
    path = QP_TESTSET / "large" / f"{name}.mat"
    if not path.exists():
        pytest.skip(f"{name} not available")
    P, q, A, b, cones, r = load_maros_meszaros(str(path))
    ours = solve_native(P, q, A, b, cones)
    assert ours["status"] == "Solved"
    assert abs(ours["objective"] - optimum) <= 1e-6 * max(1.0, abs(optimum + r))


# Collection problems whose Solved claims, with each variable in units of
# its own, lay 1e-5 to 1e-2 off their optima while every tolerance passed
# (the gap's terms x_j rd_j cancelling), and their optima.
UNITS_PROBLEMS = {"QSHARE1B": 720078.3181538486, "QBORE3D": 3100.200802372819}


@functools.lru_cache(maxsize=None)
def _collection_problem(name):
    return load_maros_meszaros(str(QP_TESTSET / f"{name}.mat"))


@pytest.mark.skipif(not all((QP_TESTSET / f"{name}.mat").exists() for name in UNITS_PROBLEMS),
                    reason="qp-testset not available")
@hypothesis.settings(max_examples=24)
@hypothesis.given(name=st.sampled_from(sorted(UNITS_PROBLEMS)), seed=st.integers(0, 2**32 - 1))
def test_claims_hold_whatever_units_each_variable_is_written_in(name, seed):
    """Each variable in units of its own (x = D y, D log-uniform in 1e-3 to
    1e3) leaves the problem and its optimum as they are: a Solved claim lies
    within 1e-6 of the optimum, an AlmostSolved one within 1e-4. The claim
    is the point's: its objective is the one reported, and it meets the rows
    it was given to that share of their largest terms."""
    P, q, A, b, cones, r = _collection_problem(name)
    d = 10.0 ** np.random.default_rng(seed).uniform(-3.0, 3.0, P.shape[0])
    D = sp.diags(d)
    P, q, A = sp.csc_matrix(D @ P @ D), q * d, sp.csr_matrix(A @ D)
    ours = solve_native(P, q, A, b, cones)
    assert ours["status"] in ("Solved", "AlmostSolved"), ours["status"]
    tolerance = 1e-6 if ours["status"] == "Solved" else 1e-4
    optimum = UNITS_PROBLEMS[name] - r
    assert abs(ours["objective"] - optimum) <= tolerance * max(1.0, abs(optimum))
    y = ours["x"]
    assert abs(0.5 * y @ (P @ y) + q @ y - ours["objective"]) <= 1e-9 * max(1.0, abs(optimum))
    rows = A @ y
    residual = rows - b
    equalities = cones[0][1] if cones[0][0] == 0 else 0
    broken = np.concatenate([np.abs(residual[:equalities]), np.maximum(residual[equalities:], 0.0)])
    assert broken.max() <= tolerance * max(1.0, np.abs(b).max(), np.abs(rows).max())
