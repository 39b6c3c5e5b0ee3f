"""The joint tracker's transfer-function numerics against scipy.signal:
realisation (tf2ss), zero-order hold (cont2discrete) and the responses that
the prediction matrices encode (dlsim). The native side runs through the
test driver build/bin/joint_tracker_numerics_tool."""

import json
import pathlib
import subprocess

import numpy as np
import pytest
from scipy import signal

TOOL = pathlib.Path(__file__).resolve().parents[2] / "build" / "bin" / "joint_tracker_numerics_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="joint_tracker_numerics_tool is not built")

HORIZON = 60

# numerator, denominator, and the agreement expected relative to the largest
# value of each response (the third-order canonical form is ill-conditioned).
MODELS = {
    "first_order_lag": ([4.0], [0.05, 1.0], 1e-12),
    "second_order_joint": ([62.5**2], [1.0, 2 * 0.6 * 62.5, 62.5**2], 1e-12),
    "lightly_damped_with_zero": ([8.0, 40.0**2], [1.0, 2 * 0.08 * 40.0, 40.0**2], 1e-12),
    "third_order": ([3.0e4, 6.0e5], [1.0, 90.0, 5.0e3, 6.0e5], 1e-10),
}


def run_tool(numerator, denominator, sample_time_s):
    request = {
        "numerator": numerator,
        "denominator": denominator,
        "sample_time_s": sample_time_s,
        "impulse_samples": HORIZON,
        "horizon_samples": HORIZON,
    }
    completed = subprocess.run([str(TOOL)], input=json.dumps(request), capture_output=True, text=True, check=True)
    return json.loads(completed.stdout)


@pytest.mark.parametrize("sample_time_s", [0.001, 0.004, 0.05])
@pytest.mark.parametrize("name", sorted(MODELS))
def test_numerics_match_scipy(name, sample_time_s):
    numerator, denominator, tolerance = MODELS[name]
    native = run_tool(numerator, denominator, sample_time_s)
    cont = {key: np.array(value) for key, value in native["continuous"].items()}
    disc = {key: np.array(value) for key, value in native["discrete"].items()}

    a, b, c, d = signal.tf2ss(numerator, denominator)
    np.testing.assert_allclose(cont["A"], a, rtol=1e-14)
    np.testing.assert_allclose(cont["B"], b, rtol=1e-14)
    np.testing.assert_allclose(cont["C"], c, rtol=1e-13, atol=1e-12 * np.abs(c).max())
    np.testing.assert_allclose(cont["D"], d, atol=1e-15)

    ad, bd, *_ = signal.cont2discrete((a, b, c, d), sample_time_s, method="zoh")
    np.testing.assert_allclose(disc["A"], ad, rtol=0, atol=tolerance * np.abs(ad).max())
    np.testing.assert_allclose(disc["B"], bd, rtol=0, atol=tolerance * np.abs(bd).max())

    # The prediction matrices leave D out: they predict y = C x.
    steps = np.arange(HORIZON + 1)
    strictly_proper = (ad, bd, c, np.zeros_like(d), sample_time_s)
    lifted = np.array(native["lifted_input"])
    free = np.array(native["free_response"])
    impulse_input = np.zeros(HORIZON + 1)
    impulse_input[0] = 1.0
    _, impulse_output, _ = signal.dlsim(strictly_proper, impulse_input, t=steps * sample_time_s)
    _, step_output, _ = signal.dlsim(strictly_proper, np.ones(HORIZON + 1), t=steps * sample_time_s)
    scale = np.abs(step_output).max()
    np.testing.assert_allclose(lifted[:, 0], impulse_output[1:, 0], atol=tolerance * np.abs(impulse_output).max())
    np.testing.assert_allclose(lifted @ np.ones(HORIZON), step_output[1:, 0], atol=tolerance * scale)
    np.testing.assert_allclose(np.tril(lifted), lifted)

    x0 = np.linspace(0.5, -0.5, a.shape[0])
    _, free_output, _ = signal.dlsim(strictly_proper, np.zeros(HORIZON + 1), t=steps * sample_time_s, x0=x0)
    np.testing.assert_allclose(free @ x0, free_output[1:, 0], atol=tolerance * np.abs(free_output).max())

    # The sampled continuous impulse response C exp(A k T) B: the discrete
    # state matrix driven from the continuous B.
    _, sampled, _ = signal.dlsim((ad, b, c, np.zeros_like(d), sample_time_s), impulse_input, t=steps * sample_time_s)
    np.testing.assert_allclose(native["impulse"], sampled[1:, 0], rtol=0, atol=tolerance * np.abs(sampled).max())


def exact_impulse(poles, times):
    """1/prod(s - p) for distinct integer poles: the sum of residue * e^(p t), in 60-digit decimals."""
    from decimal import Decimal, localcontext
    with localcontext() as context:
        context.prec = 60
        exact = [Decimal(int(p)) for p in poles]
        residues = []
        for i, p in enumerate(exact):
            product = Decimal(1)
            for j, q in enumerate(exact):
                if i != j:
                    product *= p - q
            residues.append(1 / product)
        return np.array([float(sum(r * (p * Decimal(repr(float(t)))).exp() for r, p in zip(residues, exact))) for t in times])


@pytest.mark.parametrize("order, resolved", [(8, True), (12, False)])
def test_the_tracker_takes_a_model_only_where_its_realisation_resolves_the_poles(tmp_path, order, resolved):
    """Poles at -20, -40, ...: every one decays, but from order 12 the zero-order
    hold of the canonical form, by scaling and squaring, loses them to rounding
    and its impulse response grows where the exact one falls. The tracker
    refuses such a model rather than plan with it."""
    import _korrin_joint_tracker as jt
    from joint_tracker_fixtures import second_order_record, write_model_directory

    poles = -20 * np.arange(1, order + 1)
    denominator = [float(c) for c in np.poly(poles)]
    native = np.array(run_tool([1.0], denominator, 0.004)["impulse"], dtype=float)
    exact = exact_impulse(poles, np.arange(HORIZON) * 0.004)
    # Order 8 agrees to 6e-6 of the peak; order 12 is off by 1e8 times it.
    matches = bool(np.all(np.abs(native - exact) <= 1e-4 * np.abs(exact).max()))
    assert matches is resolved

    record = dict(second_order_record(0, 1.0, 1.0), numerator=[1.0], denominator=denominator)
    tracker = jt.JointTracker(jt.JointTrackerConfig(1, [], 0.004))
    tracker.load_models(str(write_model_directory(tmp_path / "model", [record])))
    reference = jt.JointTrajectory(np.linspace(0.0, 0.3, 40), sample_time_s=0.004)
    if resolved:
        tracker.optimize_trajectory(reference)
        return
    with pytest.raises(ValueError, match="^Joint axis 0 model has poles that all decay, but its realisation does not "
                                         r"resolve them in double precision: sampled every 0\.004 s it has a pole at "):
        tracker.optimize_trajectory(reference)


def test_a_model_is_planned_alike_at_any_scale_of_its_coefficients(tmp_path):
    """A stable order-9 model (real poles and damped pairs between -18 and -106
    rad/s, unit DC gain), its numerator and denominator multiplied by one
    factor: the same transfer function, so the tracker's QP is solved at every
    factor, to the same plan. Its iterate meets the primal tolerance while the
    dual residual sits near 1e-10 and the gap closes: a run that counted only
    the residuals as progress ended it as stalled at some factors."""
    import _korrin_joint_tracker as jt
    from joint_tracker_fixtures import second_order_record, write_model_directory

    poles = [-64.192, complex(-19.938, 59.184), complex(-19.938, -59.184), -73.985, complex(-79.491, 106.432),
             complex(-79.491, -106.432), -46.027, -18.101, -45.735]
    denominator = np.real(np.poly(poles))
    reference = jt.JointTrajectory(np.linspace(0.0, 1.0, 40), sample_time_s=0.004)
    plans = []
    for index, factor in enumerate([1.0, 1e-50, 1.1086697294474283e-50, 1e-20, 1e20, 1e50]):
        scaled = denominator * factor
        record = dict(second_order_record(0, 30.0, 0.6), numerator=[float(scaled[-1])],
                      denominator=[float(c) for c in scaled], poles=[])
        tracker = jt.JointTracker(jt.JointTrackerConfig(1, [], 0.004))
        tracker.load_models(str(write_model_directory(tmp_path / f"model{index}", [record])))
        plans.append(np.asarray(tracker.optimize_trajectory(reference).positions_rad))
    for plan in plans[1:]:
        np.testing.assert_allclose(plan, plans[0], rtol=0, atol=1e-7)
