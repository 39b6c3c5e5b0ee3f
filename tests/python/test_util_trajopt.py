"""util.trajopt: the trajectory QP records, their attribute semantics (copies
that survive reassignment, cost items that refer to the request), and
plan_trajectory_qp checked against its constraints and against clarabel
solving the same QP, formulated here from the cost and constraint definitions."""

from __future__ import annotations

import gc
from fractions import Fraction
import threading

import clarabel
import numpy as np
import pytest
import scipy.sparse as sp

import _korrin_shaper
from _korrin_shaper.util.timing import JointStateBox, JointStateLimits, JointTrajectory
from _korrin_shaper.util.trajopt import (TrajectoryQpPositionCost, TrajectoryQpRequest, TrajectoryQpWorkspace,
                                         TrajOptReport, plan_trajectory_qp)

trajopt = _korrin_shaper.util.trajopt


def box(bound, dof):
    return JointStateBox(-np.full(dof, float(bound)), np.full(dof, float(bound)))


def rest_to_rest(samples=10, dt=0.01):
    request = TrajectoryQpRequest()
    request.N = samples
    request.dt = dt
    request.q0 = [0.0, 0.0]
    request.q1 = [1.0, 1.0]
    return request


def cost(positions, scale=1.0, name="cost"):
    item = TrajectoryQpPositionCost()
    item.quadratic_matrix = sp.diags(scale * np.linspace(1.0, 2.0, positions), format="csc")
    item.linear_vector = np.linspace(-1.0, 1.0, positions)
    item.constant_term = 0.5
    item.name = name
    return item


def churn_vectors(request, length):
    """Reassigns q0 a few times, so that freed buffers of this size are handed
    out again with other numbers in them."""
    for value in (7.0, 8.0, 9.0):
        request.q0 = np.full(length, value)
    gc.collect()


# ------------------------------------------------------------------ classes

def test_module_and_classes():
    assert trajopt.__name__ == "_korrin_shaper.util.trajopt"
    assert trajopt.__doc__ == "Native constrained trajectory optimization."
    for cls in (TrajectoryQpPositionCost, TrajOptReport, TrajectoryQpRequest, TrajectoryQpWorkspace):
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})
    for instance in (TrajectoryQpPositionCost(), TrajectoryQpRequest(), TrajectoryQpWorkspace()):
        with pytest.raises(AttributeError):
            instance.not_an_attribute = 1
    with pytest.raises(TypeError):
        TrajOptReport()


@pytest.mark.parametrize("name, default", [
    ("w_acc", 1.0), ("w_jerk", 0.01), ("w_track", 0.0), ("feasible_only", False), ("q0", None), ("qd0", None),
    ("qdd0", None), ("q1", None), ("qd1", None), ("qdd1", None), ("N", None), ("dt", None), ("qtraj_ref", None),
    ("additional_position_costs", []),
])
def test_request_defaults(name, default):
    assert getattr(TrajectoryQpRequest(), name) == default


def test_request_limits_default_to_no_box():
    limits = TrajectoryQpRequest().limits
    assert (limits.q, limits.qd, limits.qdd, limits.qddd) == (None, None, None, None)


def test_position_cost_defaults():
    item = TrajectoryQpPositionCost()
    assert item.quadratic_matrix.shape == (0, 0) and item.quadratic_matrix.nnz == 0
    assert isinstance(item.quadratic_matrix, sp.csc_matrix)
    assert item.linear_vector.shape == (0,)
    assert item.constant_term == 0.0 and item.name == ""


@pytest.mark.parametrize("name", ["q0", "qd0", "qdd0", "q1", "qd1", "qdd1"])
def test_optional_vectors_assign_read_only_and_empty_with_none(name):
    request = TrajectoryQpRequest()
    setattr(request, name, [1, 2, 3])
    value = getattr(request, name)
    assert value.dtype == np.float64 and value.tolist() == [1.0, 2.0, 3.0]
    with pytest.raises(ValueError):
        value[0] = 5.0
    setattr(request, name, np.array([[4.0], [5.0]]))  # a column is a vector too
    assert getattr(request, name).tolist() == [4.0, 5.0]
    setattr(request, name, None)
    assert getattr(request, name) is None


@pytest.mark.parametrize("name, value", [
    ("q0", [[1.0, 2.0], [3.0, 4.0]]), ("q0", "text"), ("q0", 1.5), ("N", -1), ("N", 2.0), ("dt", "0.1"),
    ("w_acc", None), ("limits", 3), ("qtraj_ref", np.zeros((3, 2))), ("additional_position_costs", [1]),
    ("additional_position_costs", TrajectoryQpPositionCost()),
])
def test_wrong_attribute_types_raise_type_error(name, value):
    with pytest.raises(TypeError):
        setattr(TrajectoryQpRequest(), name, value)


def test_position_cost_attributes():
    item = TrajectoryQpPositionCost()
    item.quadratic_matrix = np.array([[2.0, 0.0], [0.0, 0.0]])
    first, second = item.quadratic_matrix, item.quadratic_matrix
    assert first is not second
    assert isinstance(first, sp.csc_matrix) and first.nnz == 1
    assert (first != second).nnz == 0
    first.data[0] = 99.0  # a copy: the record keeps its value
    assert item.quadratic_matrix.toarray().tolist() == [[2.0, 0.0], [0.0, 0.0]]
    item.quadratic_matrix = sp.coo_matrix(([1.0, 3.0], ([0, 1], [1, 0])), shape=(2, 2))
    assert item.quadratic_matrix.toarray().tolist() == [[0.0, 1.0], [3.0, 0.0]]
    for wrong in ("text", None, object()):
        with pytest.raises(TypeError):
            item.quadratic_matrix = wrong
    item.linear_vector = [1, 2]
    with pytest.raises(ValueError):
        item.linear_vector[0] = 0.0
    item.constant_term = 2
    item.name = "pull"
    assert (item.linear_vector.tolist(), item.constant_term, item.name) == ([1.0, 2.0], 2.0, "pull")


def test_limits_and_reference_are_copied_in():
    request = TrajectoryQpRequest()
    limits = JointStateLimits(qd=box(2.0, 2))
    request.limits = limits
    assert request.limits.qd.upper.tolist() == [2.0, 2.0]
    reference = JointTrajectory(np.zeros((4, 2)), dt=0.1)
    request.qtraj_ref = reference
    assert request.qtraj_ref.positions.shape == (4, 2)
    request.qtraj_ref = None
    assert request.qtraj_ref is None
    with pytest.raises(RuntimeError):  # the binding layer's cast error for a missing record
        request.limits = None


def test_cost_list_items_refer_to_the_request():
    request = TrajectoryQpRequest()
    request.additional_position_costs = (cost(4, name="a"), cost(4, name="b"))
    items = request.additional_position_costs
    items.append(cost(4, name="c"))  # a new list: the request keeps two costs
    assert [item.name for item in request.additional_position_costs] == ["a", "b"]
    items[1].name = "renamed"
    items[1].constant_term = 4.0
    assert request.additional_position_costs[1].name == "renamed"
    assert request.additional_position_costs[1].constant_term == 4.0


# ------------------------------------------------ values that outlive their field

def test_vector_read_before_reassignment_keeps_its_values():
    request = TrajectoryQpRequest()
    request.q0 = np.arange(64.0)
    old = request.q0
    churn_vectors(request, 64)
    assert old.tolist() == list(np.arange(64.0))

    item = TrajectoryQpPositionCost()
    item.linear_vector = np.arange(64.0)
    old = item.linear_vector
    for value in (7.0, 8.0, 9.0):
        item.linear_vector = np.full(64, value)
    assert old.tolist() == list(np.arange(64.0))


def test_limits_and_reference_read_before_reassignment_keep_their_values():
    request = TrajectoryQpRequest()
    request.limits = JointStateLimits(q=JointStateBox(-np.arange(1.0, 65.0), np.arange(1.0, 65.0)))
    request.qtraj_ref = JointTrajectory(np.arange(128.0).reshape(64, 2), dt=0.01)
    position_box = request.limits.q
    reference = request.qtraj_ref
    request.limits = JointStateLimits()
    request.qtraj_ref = None
    churn_vectors(request, 64)
    request.qtraj_ref = JointTrajectory(np.full((64, 2), 5.0), dt=0.02)
    assert position_box.upper.tolist() == list(np.arange(1.0, 65.0))
    assert reference.positions.tolist() == np.arange(128.0).reshape(64, 2).tolist()
    assert reference.time[1] == pytest.approx(0.01)


def test_cost_item_read_before_the_list_is_replaced_stays_usable():
    request = TrajectoryQpRequest()
    request.additional_position_costs = [cost(8, name="old")]
    item = request.additional_position_costs[0]
    request.additional_position_costs = []
    gc.collect()
    request.additional_position_costs = [cost(8, scale=3.0, name="new-" + "x" * 40) for _ in range(3)]
    assert item.name == "old"
    assert item.constant_term == 0.5
    assert item.linear_vector.tolist() == list(np.linspace(-1.0, 1.0, 8))
    assert item.quadratic_matrix.diagonal().tolist() == list(np.linspace(1.0, 2.0, 8))
    item.name = "detached"  # changes the old cost, not the request's new ones
    assert [c.name for c in request.additional_position_costs] == ["new-" + "x" * 40] * 3
    del request
    gc.collect()
    assert item.name == "detached"


# ------------------------------------------------------------------ planning

def test_plan_returns_trajectory_and_report():
    request = rest_to_rest()
    result = plan_trajectory_qp(request)
    assert isinstance(result, tuple) and len(result) == 2
    trajectory, report = result
    assert isinstance(trajectory, JointTrajectory) and isinstance(report, TrajOptReport)
    assert trajectory.positions[0] == pytest.approx([0.0, 0.0], abs=1e-6)
    assert trajectory.positions[-1] == pytest.approx([1.0, 1.0], abs=1e-6)
    assert trajectory.time.tolist() == pytest.approx([k * 0.01 for k in range(10)])
    assert (report.status, report.solver_name, report.is_optimal) == ("Solved", "CONISOL_DIRECT", True)
    assert (report.sample_count, report.dof, report.sample_period_s) == (10, 2, 0.01)
    assert report.setup_time_s is None and isinstance(report.num_iters, int)
    assert report.additional_position_cost_names == []
    assert (report.solver_cache_hits, report.solver_cache_misses, report.solver_cache_entry_count) == (0, 1, 0)

    with pytest.raises(RuntimeError):  # the binding layer's cast error for a missing record
        plan_trajectory_qp(None)
    with pytest.raises(TypeError):
        plan_trajectory_qp(request, request)
    again, again_report = plan_trajectory_qp(request, None)
    assert np.array_equal(again.positions, trajectory.positions)
    assert again_report.objective_value == report.objective_value


def test_workspace_reuses_the_solver():
    workspace = TrajectoryQpWorkspace()
    request = rest_to_rest()
    first = plan_trajectory_qp(request, workspace)[1]
    request.q1 = [0.5, -0.5]
    trajectory, second = plan_trajectory_qp(request, workspace=workspace)
    assert (first.solver_cache_hit, second.solver_cache_hit) == (False, True)
    assert (second.solver_cache_hits, second.solver_cache_misses, second.solver_cache_entry_count) == (1, 1, 1)
    assert trajectory.positions[-1] == pytest.approx([0.5, -0.5], abs=1e-6)


def test_request_may_change_while_another_thread_plans_it():
    """Another thread replaces the cost list and the end state while plans of
    the request run without the interpreter lock; each plan is of the request
    as it was when the call began, never of freed costs."""
    request = rest_to_rest(samples=100)
    request.additional_position_costs = [cost(200)]
    stop = threading.Event()

    def change_repeatedly():
        ends = [[1.0, 1.0], [0.5, -0.5]]
        k = 0
        while not stop.is_set():
            request.additional_position_costs = [cost(200, scale=1.0 + k % 2)]
            request.q1 = ends[k % 2]
            k += 1

    changer = threading.Thread(target=change_repeatedly)
    changer.start()
    try:
        ends = [plan_trajectory_qp(request)[0].positions[-1] for _ in range(60)]
    finally:
        stop.set()
        changer.join()
    for end in ends:
        assert np.allclose(end, [1.0, 1.0], atol=1e-6) or np.allclose(end, [0.5, -0.5], atol=1e-6)


def test_threads_sharing_a_workspace_never_use_it_at_once():
    """plan_trajectory_qp runs without the interpreter lock; a call that finds
    its workspace in use by another thread is refused, and every call that
    ran is counted once. Shapes alternate, so most calls rebuild the cached
    solver that another call would otherwise still be using."""
    workspace = TrajectoryQpWorkspace()
    planned = []
    refused = []

    def plan_repeatedly(first):
        for k in range(25):
            request = rest_to_rest(samples=60 + 20 * ((first + k) % 3))
            try:
                trajectory, _ = plan_trajectory_qp(request, workspace)
            except RuntimeError as error:
                refused.append(str(error))
            else:
                planned.append(trajectory.positions[-1].tolist())

    threads = [threading.Thread(target=plan_repeatedly, args=(first,)) for first in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(planned) + len(refused) == 150
    assert set(refused) <= {"TrajectoryQpWorkspace is in use by another thread"}
    assert np.allclose(planned, 1.0, atol=1e-6)
    report = plan_trajectory_qp(rest_to_rest(), workspace)[1]
    assert report.solver_cache_hits + report.solver_cache_misses == len(planned) + 1


@pytest.mark.parametrize("change, message", [
    (lambda r: setattr(r, "N", None), "N must be at least 2 or inferred from qtraj_ref."),
    (lambda r: setattr(r, "w_track", 0.5), "w_track requires qtraj_ref."),
    (lambda r: (setattr(r, "q0", None), setattr(r, "q1", None)), "Provide qtraj_ref or at least one constraint."),
    (lambda r: setattr(r, "qd1", [0.0]), "qd1 must have shape (2,)."),
    (lambda r: setattr(r, "additional_position_costs", [cost(20, name=" ")]), "position cost name must be nonempty."),
])
def test_invalid_requests_raise_value_error_and_stay_unchanged(change, message):
    request = rest_to_rest()
    change(request)
    before = (request.N, request.w_track, request.q0, request.q1, request.qd1)
    with pytest.raises(ValueError) as raised:
        plan_trajectory_qp(request)
    assert str(raised.value) == message
    after = (request.N, request.w_track, request.q0, request.q1, request.qd1)
    assert repr(before) == repr(after)


@pytest.mark.parametrize("indices, indptr", [
    ([1000000], [0, 1] + [1] * 19),  # a row index outside the matrix
    ([0], [0, 10**9] + [1] * 19),  # a column running far past the stored entries
    ([0], [0, 1, 0] + [1] * 18),  # column pointers running backwards
])
def test_malformed_position_cost_matrix_is_refused(indices, indptr):
    """scipy checks none of these in a matrix built from raw arrays; copying
    one as it is would read and write outside its arrays."""
    item = cost(20)
    malformed = sp.csc_matrix((np.ones(len(indices)), indices, indptr), shape=(20, 20))
    with pytest.raises(ValueError):
        item.quadratic_matrix = malformed
    assert item.quadratic_matrix.diagonal().tolist() == list(np.linspace(1.0, 2.0, 20))


def every_other(values, filler):
    """A strided view of `values`, with `filler` in the gaps of its buffer."""
    buffer = np.empty(2 * len(values), dtype=values.dtype)
    buffer[::2] = values
    buffer[1::2] = filler
    return buffer[::2]


VIEW_ROWS = np.array([5, 3, 1, 0, 2, 4], dtype=np.int32)
VIEW_VALUES = np.arange(1.0, 7.0)
VIEW_POINTERS = np.arange(7, dtype=np.int32)


@pytest.mark.parametrize("data, indices, indptr", [
    (VIEW_VALUES[::-1].copy()[::-1], VIEW_ROWS, VIEW_POINTERS),  # reversed
    (every_other(VIEW_VALUES, -1.0), VIEW_ROWS, VIEW_POINTERS),
    (np.frombuffer(b"\0" + VIEW_VALUES.tobytes(), dtype=np.float64, offset=1), VIEW_ROWS, VIEW_POINTERS),
    # Rows in range in the gaps here; rows out of range there would be written
    # outside the dense copy the cost checks make.
    (VIEW_VALUES, every_other(VIEW_ROWS, (VIEW_ROWS + 1) % 6), VIEW_POINTERS),
    (VIEW_VALUES, VIEW_ROWS, every_other(VIEW_POINTERS, VIEW_POINTERS)),
], ids=["reversed_data", "strided_data", "misaligned_data", "strided_rows", "strided_column_pointers"])
def test_position_cost_matrix_built_on_array_views_is_stored_as_scipy_reads_it(data, indices, indptr):
    """scipy keeps the arrays a matrix is built from as they are; reading a
    view as a contiguous block would take other numbers (past the end of the
    buffer for a reversed one)."""
    matrix = sp.csc_matrix((data, indices, indptr), shape=(6, 6))
    item = TrajectoryQpPositionCost()
    item.quadratic_matrix = matrix
    np.testing.assert_array_equal(item.quadratic_matrix.toarray(), matrix.toarray())


def swapped(array):
    """The same values in the other byte order."""
    return array.astype(array.dtype.newbyteorder())


@pytest.mark.parametrize("make, transposed", [
    (lambda: sp.csc_matrix((swapped(VIEW_VALUES), VIEW_ROWS, VIEW_POINTERS), shape=(6, 6)), False),
    (lambda: sp.csc_matrix((swapped(VIEW_VALUES), swapped(VIEW_ROWS), swapped(VIEW_POINTERS)), shape=(6, 6)),
     False),
    (lambda: sp.csc_array((swapped(VIEW_VALUES), VIEW_ROWS, VIEW_POINTERS), shape=(6, 6)), False),
    (lambda: sp.csr_matrix((swapped(VIEW_VALUES), VIEW_ROWS, VIEW_POINTERS), shape=(6, 6)), True),
    (lambda: swapped(sp.csc_matrix((VIEW_VALUES, VIEW_ROWS, VIEW_POINTERS), shape=(6, 6)).toarray()), False),
], ids=["csc_values", "csc_values_and_indexes", "csc_array", "csr_matrix", "dense"])
def test_byte_swapped_position_cost_matrix_is_read_by_value(make, transposed):
    """Every other array argument takes byte-swapped input; scipy refuses
    to copy or convert a matrix holding such values, so they are read in the
    machine's order first, and the caller's matrix is left as it was."""
    matrix = make()
    item = TrajectoryQpPositionCost()
    item.quadratic_matrix = matrix
    expected = sp.csc_matrix((VIEW_VALUES, VIEW_ROWS, VIEW_POINTERS), shape=(6, 6)).toarray()
    np.testing.assert_array_equal(item.quadratic_matrix.toarray(), expected.T if transposed else expected)
    assert not matrix.dtype.isnative


def test_infeasible_request_raises_runtime_error():
    request = TrajectoryQpRequest()
    request.N, request.dt, request.q0, request.q1 = 2, 0.01, [0.0], [1.0]
    request.limits = JointStateLimits(qd=box(1.0, 1))
    with pytest.raises(RuntimeError) as raised:
        plan_trajectory_qp(request)
    text = str(raised.value)
    assert text.startswith("Trajectory optimization failed with status: ")
    assert text.endswith("\n Try increasing N, increasing dt, or relaxing constraints.")
    request.limits = JointStateLimits(qd=box(1.0, 1), qddd=box(1e6, 1))
    with pytest.raises(RuntimeError, match="including jerk limits.$"):
        plan_trajectory_qp(request)


def test_oversized_grid_is_refused_without_allocating():
    request = TrajectoryQpRequest()
    request.N, request.dt, request.q0 = 2**63, 0.01, [0.0, 0.0]
    with pytest.raises(MemoryError):
        plan_trajectory_qp(request)


@pytest.mark.parametrize("start", [0.0, 3e4, 1.7e9, 1.7e9 + 0.3337])
@pytest.mark.parametrize("step_error, refused", [(0.0, False), (1e-6, True), (-1e-6, True)],
                         ids=["exact", "thousandth_long", "thousandth_short"])
def test_reference_grid_is_uniform_at_any_start(start, step_error, refused):
    """A 1 ms reference t0 + k Ts is uniform at epoch times too, where its
    instants round to 2.4e-7 s; a step a part in a thousand off is not."""
    time = start + np.arange(30) * 1e-3
    time[12] += step_error
    request = TrajectoryQpRequest()
    request.qtraj_ref = JointTrajectory(np.sin(np.arange(30.0))[:, None] * [1.0, 0.5], time=time)
    request.dt = 1e-3
    request.w_track = 1.0
    if refused:
        with pytest.raises(ValueError) as raised:
            plan_trajectory_qp(request)
        assert str(raised.value) == "qtraj_ref must be uniformly sampled to define a fixed-grid QP."
    else:
        trajectory, report = plan_trajectory_qp(request)
        assert report.sample_count == 30 and report.sample_period_s == time[1] - time[0]
        assert trajectory.time[0] == 0.0


# ------------------------------------ convexity of the extra position costs

INDEFINITE = "position cost quadratic_matrix must be positive semidefinite."


def threshold(Q):
    return max(Q.shape[0] * 2.0**-52 * np.abs(Q).max(), 1e-9)


def path_block(samples, smallest, coupling=-1.0):
    """a I + b (neighbours coupled), smallest eigenvalue a - 2|b| cos(pi / (n + 1))."""
    a = smallest + 2 * abs(coupling) * np.cos(np.pi / (samples + 1))
    return np.diag(np.full(samples, a)) + coupling * (np.eye(samples, k=1) + np.eye(samples, k=-1))


def smoothness_block(samples, weight):
    """weight (p[k+1] - p[k])^2 summed: semidefinite, smallest eigenvalue 0."""
    d = np.diff(np.eye(samples), axis=0)
    return weight * d.T @ d


def interleave(blocks):
    """Per-joint blocks (samples x samples) placed on positions k * dof + j."""
    dof, samples = len(blocks), blocks[0].shape[0]
    Q = np.zeros((samples * dof, samples * dof))
    for j, block in enumerate(blocks):
        Q[j::dof, j::dof] = block
    return Q


def exactly_indefinite(Q):
    """Whether the exact smallest eigenvalue of (Q + Q') / 2 lies below -tau:
    whether S + tau I fails to be positive semidefinite, by symmetric
    elimination in rationals (an index of fewest couplings first). A negative
    pivot, or a zero one with a nonzero row, means not semidefinite; a
    positive pivot leaves the Schur complement to decide."""
    tau = Fraction(threshold(Q))
    rows = [{} for _ in range(Q.shape[0])]
    for i, j in zip(*np.nonzero((Q != 0) | (Q.T != 0))):
        rows[i][j] = (Fraction(Q[i, j]) + Fraction(Q[j, i])) / 2
    for i, row in enumerate(rows):
        row[i] = row.get(i, 0) + tau
    remaining = set(range(Q.shape[0]))
    while remaining:
        v = min(remaining, key=lambda k: len(rows[k]))
        remaining.remove(v)
        pivot = rows[v].pop(v)
        coupled = {j: value for j, value in rows[v].items() if value != 0}
        if pivot < 0 or (pivot == 0 and coupled):
            return True
        for i in rows[v]:
            del rows[i][v]
        for i, a in coupled.items():
            for j, b in coupled.items():
                rows[i][j] = rows[i].get(j, 0) - a * b / pivot
    return False


def refused_as_indefinite(Q, dof):
    """Plans with Q as the one extra position cost: whether the check refuses
    it as not positive semidefinite."""
    request = TrajectoryQpRequest()
    request.N, request.dt = Q.shape[0] // dof, 0.01
    request.q0, request.q1 = np.zeros(dof), np.ones(dof)
    item = TrajectoryQpPositionCost()
    item.quadratic_matrix = sp.csc_matrix(Q)
    item.linear_vector = np.zeros(Q.shape[0])
    item.name = "cost"
    request.additional_position_costs = [item]
    try:
        plan_trajectory_qp(request)
    except ValueError as error:
        assert str(error) == INDEFINITE
        return True
    except RuntimeError as error:
        # Accepted by the checks; a cost this close to indefinite (or this
        # large) may leave the solver without an optimum, which is not what is
        # tested here.
        assert str(error).startswith("Trajectory optimization failed with status: ")
    return False


COST_SAMPLES = 60
# Joint j of sample k at k * dof + j, dof = 3; `scale` sizes the entries that
# do not set the smallest eigenvalue.
PERMUTATION = np.random.default_rng(7).permutation(3 * COST_SAMPLES)


def per_joint_tridiagonal(smallest, scale):
    return interleave([path_block(COST_SAMPLES, 0.0, -scale), path_block(COST_SAMPLES, smallest, -scale),
                       path_block(COST_SAMPLES, 0.0, 0.5 * scale)])


def ring_block(samples, smallest, scale):
    """(smallest + 2 scale) I - scale (neighbours coupled, the last to the first)."""
    ring = np.roll(np.eye(samples), 1, axis=1)
    return (smallest + 2 * scale) * np.eye(samples) - scale * (ring + ring.T)


def lower_triangle_chains(smallest, scale):
    """Couplings small enough to pass the symmetry check stored below the
    diagonal only: the symmetric part couples by half of them."""
    coupling = -4e-10 * min(scale, 1.0)
    Q = interleave([np.tril(path_block(COST_SAMPLES, smallest, coupling / 2))] * 3)
    return np.tril(Q, -1) * 2 + np.diag(np.diag(Q))


def coupled_joints_at(samples, smallest, scale):
    """The joints of the listed samples coupled all to all, a I + b (ones - I)
    with smallest eigenvalue a - b; scale I elsewhere."""
    Q = scale * np.eye(3 * COST_SAMPLES)
    for k in samples:
        Q[3 * k:3 * k + 3, 3 * k:3 * k + 3] = scale * np.ones((3, 3)) + smallest * np.eye(3)
    return Q


COST_KINDS = {
    # Joint 1 carries the smallest eigenvalue; the others stay above it.
    "diagonal": lambda smallest, scale: interleave(
        [scale * np.eye(COST_SAMPLES)] + [np.diag(np.r_[np.full(30, scale), smallest, np.full(29, scale)])]
        + [2 * scale * np.eye(COST_SAMPLES)]),
    "per_joint_tridiagonal": per_joint_tridiagonal,
    "permuted_tridiagonal": lambda smallest, scale: per_joint_tridiagonal(smallest, scale)[
        np.ix_(PERMUTATION, PERMUTATION)],
    "lower_triangle_chains": lower_triangle_chains,
    "block_diagonal_one_indefinite": lambda smallest, scale: interleave(
        [smoothness_block(COST_SAMPLES, scale), path_block(COST_SAMPLES, smallest, -scale),
         smoothness_block(COST_SAMPLES, 3.0 * scale)]),
    "rings": lambda smallest, scale: interleave(
        [ring_block(COST_SAMPLES, 0.0, scale), ring_block(COST_SAMPLES, smallest, scale),
         ring_block(COST_SAMPLES, 0.0, 2 * scale)]),
    # Joints coupled within each sample, or within one sample only.
    "coupled_joints": lambda smallest, scale: np.kron(np.eye(COST_SAMPLES), scale * np.array(
        [[2.0, 1.0, 0.0], [1.0, 2.0, 1.0], [0.0, 1.0, 2.0]]) + (smallest - (2.0 - np.sqrt(2.0)) * scale) * np.eye(3)),
    "coupled_joints_of_one_sample": lambda smallest, scale: coupled_joints_at([30], smallest, scale),
}
# The smallest eigenvalue as a multiple of -tau: just above and below the
# threshold, clearly above and below it, semidefinite and far below.
SMALLEST_OVER_MINUS_TAU = [0.999, 1.001, 0.4, 1.6, 0.0, 1000.0]


def cost_with_smallest(kind, factor, scale):
    """The cost whose smallest eigenvalue is -factor tau, tau taken over the
    cost itself (which moves a little with the smallest eigenvalue)."""
    smallest = -factor * 1e-9
    for _ in range(3):
        Q = COST_KINDS[kind](smallest, scale)
        smallest = -factor * threshold(Q)
    return COST_KINDS[kind](smallest, scale)


@pytest.mark.parametrize("scale", [1e-12, 1.0, 1e12])
@pytest.mark.parametrize("factor", SMALLEST_OVER_MINUS_TAU)
@pytest.mark.parametrize("kind", COST_KINDS)
def test_position_cost_convexity_matches_the_exact_eigenvalues(kind, factor, scale):
    Q = cost_with_smallest(kind, factor, scale)
    indefinite = exactly_indefinite(Q)
    if abs(factor - 1.0) > 0.1:
        assert indefinite == (factor > 1.0), "the cost is not on the side it was built for"

    assert refused_as_indefinite(Q, dof=3) == indefinite


@pytest.mark.parametrize("column_three, message", [
    ([(3, -0.5), (4, 0.2), (3, 1.5), (4, 0.1)], None),
    ([(3, -0.5), (4, 0.2), (3, 1.5), (4, 0.2)], "position cost quadratic_matrix must be symmetric."),
    ([(3, -0.5), (4, 0.2), (3, -0.5), (4, 0.1)], INDEFINITE),
    ([(3, 1.5), (3, -0.5), (4, 0.2), (4, 0.1)], None),
], ids=["sum_semidefinite", "sum_asymmetric", "sum_indefinite", "adjacent_sum_semidefinite"])
def test_repeated_position_cost_entries_are_checked_as_their_sum(column_three, message):
    """scipy keeps repeated entries of a matrix built from raw arrays, and
    they add up in the cost: Q[3][3] and Q[4][3] below are given in two parts
    each, Q[3][4] = 0.3 once, every other diagonal entry 1. The parts lie
    apart, or side by side in rows that never decrease (as in a sorted
    column) yet repeat."""
    M = 20
    columns = [[(c, 1.0)] for c in range(M)]
    columns[3] = column_three
    columns[4] = [(3, 0.3), (4, 1.0)]
    indptr = np.cumsum([0] + [len(column) for column in columns])
    indices = [row for column in columns for row, _ in column]
    data = [value for column in columns for _, value in column]
    request = TrajectoryQpRequest()
    request.N, request.dt, request.q0, request.q1 = 10, 0.01, [0.0, 0.0], [1.0, 1.0]
    item = TrajectoryQpPositionCost()
    item.quadratic_matrix = sp.csc_matrix((data, indices, indptr), shape=(M, M))
    item.linear_vector = np.zeros(M)
    item.name = "repeated"
    request.additional_position_costs = [item]
    if message is None:
        plan_trajectory_qp(request)
    else:
        with pytest.raises(ValueError) as raised:
            plan_trajectory_qp(request)
        assert str(raised.value) == message


def block_on_threshold(size, seed, lowered, per_row=None):
    """A block G - tau I on the first `size` of 64 positions, G = C'C for an
    integer C of size - 1 rows (all entries, or `per_row` at random
    positions): semidefinite and singular, so the block's smallest
    eigenvalue is exactly -tau, with tau = 64 2^-52 2^20 = 2^-26 set by the
    entry 2^20 alone on the last position (every entry exact in binary).
    `lowered` takes one unit in the last place off the diagonal entry where
    a null vector of C is largest, which puts the block's smallest
    eigenvalue exactly below -tau."""
    rng = np.random.default_rng(seed)
    C = rng.integers(-3, 4, size=(size - 1, size)).astype(float)
    if per_row is not None:
        C *= np.array([np.isin(np.arange(size), rng.choice(size, per_row, replace=False))
                       for _ in range(size - 1)])
    Q = np.zeros((64, 64))
    Q[:size, :size] = C.T @ C - 2.0**-26 * np.eye(size)
    Q[63, 63] = 2.0**20
    if lowered:
        e = np.argmax(np.abs(np.linalg.svd(C)[2][-1]))
        Q[e, e] = np.nextafter(Q[e, e], -np.inf)
    return Q


# Blocks that couple every pair, and sparse ones whose couplings lie far
# apart in index order: each kind of factorisation that may prove a block
# convex meets them, and must not where they lie one unit below.
@pytest.mark.parametrize("lowered", [False, True], ids=["on_threshold", "one_unit_below"])
@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("size, per_row", [(9, None), (13, None), (24, None), (32, None), (24, 3), (32, 3)],
                         ids=["dense_9", "dense_13", "dense_24", "dense_32", "sparse_24", "sparse_32"])
def test_block_on_the_threshold_is_decided_exactly(size, per_row, seed, lowered):
    """Blocks of up to 32 positions are decided as their exact eigenvalues do,
    even on the threshold, where a dense eigen-solver's rounding falls on
    either side of it."""
    Q = block_on_threshold(size, seed, lowered, per_row)
    assert threshold(Q) == 2.0**-26
    assert exactly_indefinite(Q) == lowered, "the block is not on the side it was built for"
    assert refused_as_indefinite(Q, dof=1) == lowered


def random_graph(positions, smallest, seed):
    """A symmetric cost coupling random pairs of positions (about five per
    position, so not a chain, a ring or a band) by random weights in
    eighths, its diagonal shifted so that its smallest eigenvalue is
    `smallest`, to within the eigen-solver's rounding."""
    rng = np.random.default_rng(seed)
    W = np.zeros((positions, positions))
    order = rng.permutation(positions)
    pairs = np.c_[order[:-1], order[1:]]  # connected
    pairs = np.r_[pairs, rng.integers(0, positions, size=(2 * positions, 2))]
    for a, b in pairs:
        if a != b:
            W[a, b] = W[b, a] = rng.integers(-8, 9) / 8
    W += np.diag(rng.integers(0, 9, size=positions) / 8)
    return W + (smallest - np.linalg.eigvalsh(W)[0]) * np.eye(positions)


# The smallest eigenvalue as a multiple of -tau (tau = 1e-9 for these
# entries): clearly positive definite and clearly indefinite, semidefinite,
# and a tenth and a half of tau either side of the threshold, far outside
# the rounding of numpy's eigen-solve (about 1e-14 here), which is the
# reference.
@pytest.mark.parametrize("factor", [-1e9, 0.0, 0.5, 0.9, 1.1, 1.5, 1e9])
@pytest.mark.parametrize("seed", range(3))
def test_sparse_graph_cost_is_decided_as_its_eigenvalues(seed, factor):
    Q = random_graph(120, -factor * 1e-9, seed)
    assert threshold(Q) == 1e-9
    assert abs(np.linalg.eigvalsh(Q)[0] + factor * 1e-9) < 1e-12
    assert refused_as_indefinite(Q, dof=2) == (factor > 1.0)


@pytest.mark.parametrize("Q, refused", [
    (np.full((2, 2), 1e308), False),
    (np.full((3, 3), 1e308), False),
    (np.full((4, 4), 1e308), False),
    (np.full((12, 12), 1e308), False),
    (np.array([[1e308, -1.7e308], [-1.7e308, 1e308]]), True),
    (np.array([[1e308, 1.7e308, 0.0], [1.7e308, 1e308, 1.7e308], [0.0, 1.7e308, 1e308]]), True),
], ids=["chain", "ring", "block", "block_of_12", "indefinite_chain", "indefinite_chain_of_3"])
def test_position_cost_entries_near_dbl_max_are_checked(Q, refused):
    """The symmetric part of entries above DBL_MAX / 2 is formed without
    overflow: semidefinite ones (all equal, smallest eigenvalue 0) pass the
    check, indefinite ones are refused as such."""
    assert refused_as_indefinite(Q, dof=1) == refused


# ------------------------------------------------ against clarabel

def reference_positions(rng, samples, dt, dof):
    t = np.arange(samples) * dt
    positions = np.zeros((samples, dof))
    for j in range(dof):
        for frequency in (0.7, 1.9, 3.1):
            positions[:, j] += rng.uniform(0.1, 0.3) * np.sin(2 * np.pi * frequency * t + rng.uniform(0, 2 * np.pi))
    return positions


def independent_qp(request, samples, dt, dof, reference):
    """The QP written out from its definition: x = [q; qd; qdd], each sample
    by sample. Returns (P, f, constant, equality rows, two-sided rows)."""
    M = samples * dof
    eye = sp.identity(dof, format="csc")
    diff = sp.kron(sp.diags([-1.0, 1.0], [0, 1], shape=(samples - 1, samples)), eye, format="csc")
    pair_sum = sp.kron(sp.diags([1.0, 1.0], [0, 1], shape=(samples - 1, samples)), eye, format="csc")
    zero = sp.csc_matrix((M, M))
    pick = [sp.hstack([sp.identity(M) if b == block else zero for b in range(3)], format="csc") for block in range(3)]
    q, qd, qdd = pick

    P = sp.csc_matrix((3 * M, 3 * M))
    f = np.zeros(3 * M)
    constant = 0.0
    if not request.feasible_only:
        P = P + 2 * request.w_acc * (qdd.T @ qdd) + 2 * (request.w_jerk / dt) * ((diff @ qdd).T @ (diff @ qdd))
        if request.w_track:
            r = reference.reshape(-1)
            P = P + 2 * request.w_track * (q.T @ q)
            f += -2 * request.w_track * (q.T @ r)
            constant += request.w_track * r @ r
        for item in request.additional_position_costs:
            P = P + q.T @ item.quadratic_matrix @ q
            f += q.T @ item.linear_vector
            constant += item.constant_term

    equalities = [(diff @ q - dt / 2 * pair_sum @ qd, np.zeros(M - dof)),
                  (diff @ qd - dt / 2 * pair_sum @ qdd, np.zeros(M - dof))]
    for name, block, row in (("q0", q, 0), ("qd0", qd, 0), ("qdd0", qdd, 0),
                             ("q1", q, samples - 1), ("qd1", qd, samples - 1), ("qdd1", qdd, samples - 1)):
        value = getattr(request, name)
        if value is not None:
            equalities.append((block[row * dof:(row + 1) * dof], value))
    ranges = []
    limits = request.limits
    for bounds, block in ((limits.q, q), (limits.qd, qd), (limits.qdd, qdd), (limits.qddd, diff @ qdd / dt)):
        if bounds is not None:
            repeat = block.shape[0] // dof
            ranges.append((block, np.tile(bounds.lower, repeat), np.tile(bounds.upper, repeat)))
    return sp.csc_matrix(P), f, constant, equalities, ranges


def clarabel_objective(P, f, constant, equalities, ranges):
    A_eq = sp.vstack([a for a, _ in equalities], format="csc")
    b_eq = np.concatenate([b for _, b in equalities])
    A_in = sp.vstack([a for a, _, _ in ranges] + [-a for a, _, _ in ranges], format="csc")
    b_in = np.concatenate([u for _, _, u in ranges] + [-lo for _, lo, _ in ranges])
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    solver = clarabel.DefaultSolver(sp.triu(P, format="csc"), f, sp.vstack([A_eq, A_in], format="csc"),
                                    np.concatenate([b_eq, b_in]),
                                    [clarabel.ZeroConeT(A_eq.shape[0]), clarabel.NonnegativeConeT(A_in.shape[0])],
                                    settings)
    solution = solver.solve()
    assert str(solution.status) == "Solved"
    return solution.obj_val + constant


CASES = {
    # name: (seed, samples, dt, dof, boxes (q, qd, qdd, qddd), boundary names, weights, reference, extra cost)
    "tracking_all_boxes": (1, 80, 0.0125, 3, (0.45, 3.0, 60.0, 3000.0),
                           ("q0", "qd0", "qdd0", "q1", "qd1", "qdd1"), (1.0, 0.01, 100.0), True, False),
    "six_joints_velocity_jerk": (2, 60, 0.004, 6, (None, 1.5, None, 800.0), ("q0", "qd0"), (0.5, 0.02, 500.0),
                                 True, False),
    "extra_cost_without_reference": (3, 40, 0.02, 2, (None, 2.0, 30.0, None), ("q0", "qd0", "q1", "qd1"),
                                     (1.0, 0.05, 0.0), False, True),
    "no_jerk_weight": (4, 50, 0.01, 2, (0.5, None, 25.0, None), ("q0",), (0.2, 0.0, 50.0), True, True),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_solution_meets_every_constraint_and_matches_clarabel(case):
    seed, samples, dt, dof, bounds, boundaries, weights, with_reference, with_cost = CASES[case]
    rng = np.random.default_rng(seed)
    reference = reference_positions(rng, samples, dt, dof)
    request = TrajectoryQpRequest()
    request.w_acc, request.w_jerk, request.w_track = weights
    if with_reference:
        request.qtraj_ref = JointTrajectory(reference, time=1.5 + np.arange(samples) * dt)
    else:
        request.N, request.dt = samples, dt
    q_bound = bounds[0] if bounds[0] is not None else np.inf
    start = np.clip(reference[0], -0.9 * q_bound, 0.9 * q_bound)
    end = np.clip(reference[-1], -0.9 * q_bound, 0.9 * q_bound)
    targets = {"q0": start, "qd0": np.zeros(dof), "qdd0": np.zeros(dof),
               "q1": end, "qd1": np.zeros(dof), "qdd1": np.zeros(dof)}
    for name in boundaries:
        setattr(request, name, targets[name])
    request.limits = JointStateLimits(*(None if b is None else box(b, dof) for b in bounds))
    if with_cost:
        # Pulls the middle samples towards a random posture.
        M = samples * dof
        weights_diag = np.zeros(M)
        middle = slice((samples // 2) * dof, (samples // 2 + 1) * dof)
        weights_diag[middle] = 40.0
        posture = np.zeros(M)
        posture[middle] = rng.uniform(-0.3, 0.3, dof)
        item = TrajectoryQpPositionCost()
        item.quadratic_matrix = sp.diags(weights_diag, format="csc")
        item.linear_vector = -weights_diag * posture
        item.constant_term = 0.5 * posture @ (weights_diag * posture)
        item.name = "posture"
        request.additional_position_costs = [item]

    trajectory, report = plan_trajectory_qp(request, TrajectoryQpWorkspace())
    q, qd, qdd = trajectory.positions, trajectory.velocities, trajectory.accelerations
    assert q.shape == (samples, dof)
    tol = 1e-6
    # Boundary states.
    for name in boundaries:
        row = 0 if name.endswith("0") else -1
        values = {"q": q, "qd": qd, "qdd": qdd}[name[:-1]][row]
        assert np.abs(values - targets[name]).max() <= tol, name
    # Boxes, the jerk box on the first difference of the accelerations.
    jerk = np.diff(qdd, axis=0) / dt
    for bound, values in zip(bounds, (q, qd, qdd, jerk)):
        if bound is not None:
            assert np.abs(values).max() <= bound + tol
    # Trapezoidal integration.
    assert np.abs(q[1:] - q[:-1] - dt / 2 * (qd[1:] + qd[:-1])).max() <= tol
    assert np.abs(qd[1:] - qd[:-1] - dt / 2 * (qdd[1:] + qdd[:-1])).max() <= tol
    assert np.allclose(trajectory.jerks[:-1], jerk) and np.array_equal(trajectory.jerks[-1], trajectory.jerks[-2])

    assert report.all_constraints_satisfied and report.max_constraint_violation <= tol
    for field in ("max_position_limit_violation_rad", "max_velocity_limit_violation_rad_s",
                  "max_acceleration_limit_violation_rad_s2", "max_jerk_limit_violation_rad_s3",
                  "max_position_dynamics_residual_rad", "max_velocity_dynamics_residual_rad_s",
                  "max_boundary_residual"):
        assert 0.0 <= getattr(report, field) <= tol, field
    assert report.sample_period_s == pytest.approx(dt, rel=1e-12)

    expected = clarabel_objective(*independent_qp(request, samples, dt, dof, reference))
    assert report.objective_value == pytest.approx(expected, rel=1e-6)
