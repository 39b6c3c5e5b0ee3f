"""Writes the example shaper model of a 6-axis arm into arm6_shaper/.

The network stands in for one trained on a real arm: per axis it maps the
features j0_rad (base joint angle), v_deg and r_mm (elevation and distance of
the tool from the shoulder) and inertia (the axis's diagonal entry of the
joint-space mass matrix, kg m^2) to the order probability (does the axis show
a second mode?) and the mode outputs [f1 rad/s, log zeta1, f2 rad/s, log zeta2].

The targets follow the usual behaviour of a serial arm: each axis rings at a
few Hz (base) to a few tens of Hz (wrist), lower with more reflected inertia
and a longer reach, with damping ratios of 0.02 to 0.1; long reaches excite a
second mode on the proximal axes. The body is two ReLU layers of 16 units;
the network is fitted to the targets by a full-batch Adam run in numpy
(deterministic seed, a few minutes on one core).

Run: OMP_NUM_THREADS=1 .venv/bin/python examples/models/make_arm6_shaper.py
"""

import json
import pathlib

import numpy as np

AXES = 6
FEATURES = (("j0_rad", "rad"), ("v_deg", "deg"), ("r_mm", "mm"), ("inertia", "kg_m2"))
BASE_FREQUENCY_HZ = np.array([8.0, 6.5, 10.0, 16.0, 21.0, 27.0])
# Diagonal of the joint-space mass matrix per axis (kg m^2), wide enough for a
# UR5-class arm (example-robot-data's ur5_robot.urdf) with a few kg of payload.
INERTIA_RANGE = np.array([[0.2, 5.0], [0.5, 5.0], [0.2, 2.0], [0.1, 0.6], [0.1, 0.6],
                          [0.005, 0.1]])
SECOND_MODE_RATIO = np.array([2.9, 2.7, 2.6, 2.4, 2.3, 2.2])
HIDDEN = (16, 16)


def sample_features(rng, count, axis):
    low, high = INERTIA_RANGE[axis]
    return np.column_stack([rng.uniform(-np.pi, np.pi, count), rng.uniform(-60.0, 90.0, count),
                            rng.uniform(250.0, 1300.0, count), rng.uniform(low, high, count)])


def targets(features, axis):
    j0, v_deg, r_mm, inertia = features.T
    low, high = INERTIA_RANGE[axis]
    reference = 0.5 * (low + high)
    reach = (r_mm - 250.0) / 1050.0  # 0 .. 1
    f1_hz = (BASE_FREQUENCY_HZ[axis] * np.sqrt(reference / (reference + inertia))
             * (1.15 - 0.3 * reach) * (1.0 + 0.04 * np.sin(np.radians(v_deg))))
    if axis == 0:
        f1_hz *= 1.0 + 0.03 * np.cos(j0)
    f2_hz = SECOND_MODE_RATIO[axis] * f1_hz
    load = (inertia - low) / (high - low)
    zeta1 = 0.03 + 0.02 * reach + 0.01 * load
    zeta2 = 0.055 + 0.025 * reach + 0.01 * load
    logit = 4.0 * (reach - 0.5) + (1.5 if axis < 3 else -2.0)
    return logit, np.column_stack([2 * np.pi * f1_hz, np.log(zeta1), 2 * np.pi * f2_hz,
                                   np.log(zeta2)])


def build_axis(rng, axis):
    train = sample_features(rng, 8192, axis)
    mean, std = train.mean(axis=0), train.std(axis=0)
    x = (train - mean) / std
    logit, modes = targets(train, axis)
    y = np.column_stack([logit, modes])
    y_mean, y_std = y.mean(axis=0), y.std(axis=0)
    y = (y - y_mean) / y_std

    # Full-batch Adam on the mean squared error of the standardised targets.
    sizes = (x.shape[1],) + HIDDEN + (y.shape[1],)
    params = []
    for fan_in, fan_out in zip(sizes[:-1], sizes[1:]):
        params += [rng.normal(0.0, np.sqrt(2.0 / fan_in), (fan_in, fan_out)), np.zeros(fan_out)]
    moments = [np.zeros_like(p) for p in params]
    squares = [np.zeros_like(p) for p in params]
    for step in range(1, 6001):
        activations = [x]
        for index in range(0, len(params) - 2, 2):
            activations.append(np.maximum(activations[-1] @ params[index] + params[index + 1], 0))
        output = activations[-1] @ params[-2] + params[-1]
        delta = 2.0 * (output - y) / len(x)
        grads = [None] * len(params)
        for index in range(len(params) - 2, -1, -2):
            grads[index] = activations[index // 2].T @ delta
            grads[index + 1] = delta.sum(axis=0)
            if index > 0:
                delta = (delta @ params[index].T) * (activations[index // 2] > 0)
        rate = 3e-3 if step < 4000 else 1e-3
        for p, g, m, v in zip(params, grads, moments, squares):
            m *= 0.9
            m += 0.1 * g
            v *= 0.999
            v += 0.001 * g * g
            p -= rate * (m / (1 - 0.9 ** step)) / (np.sqrt(v / (1 - 0.999 ** step)) + 1e-8)

    # Fold the input and output scalings into the first layer and the heads.
    w1, b1 = params[0].T / std, params[1] - params[0].T @ (mean / std)
    layers = [(w1, b1)] + [(params[i].T, params[i + 1]) for i in range(2, len(params) - 2, 2)]
    head_weight = params[-2].T * y_std[:, None]
    head_bias = params[-1] * y_std + y_mean
    layers = [(w.astype(np.float32), b.astype(np.float32)) for w, b in layers]
    order_head = (head_weight[:1].astype(np.float32), head_bias[:1].astype(np.float32))
    mode_head = (head_weight[1:].astype(np.float32), head_bias[1:].astype(np.float32))

    check = sample_features(rng, 2000, axis)
    h = check.astype(np.float32)
    for weight, bias in layers:
        h = np.maximum(h @ weight.T + bias, 0)
    fitted = h @ mode_head[0].T + mode_head[1]
    _, expected = targets(check, axis)
    error = np.max(np.abs(fitted[:, [0, 2]] - expected[:, [0, 2]]) / expected[:, [0, 2]])
    zeta_error = np.max(np.abs(np.exp(fitted[:, [1, 3]]) - np.exp(expected[:, [1, 3]])))
    print(f"axis {axis}: first frequency {expected[:, 0].min() / 2 / np.pi:5.1f} .. "
          f"{expected[:, 0].max() / 2 / np.pi:5.1f} Hz, largest relative frequency error "
          f"{error:.3f}, largest damping error {zeta_error:.4f}")
    return layers, order_head, mode_head


def linear(kind, weight, bias):
    return {"kind": kind, "in_features": int(weight.shape[1]), "out_features": int(weight.shape[0]),
            "weight": [[float(v) for v in row] for row in weight], "bias": [float(v) for v in bias]}


def main():
    rng = np.random.default_rng(20261212)
    names = [name for name, _ in FEATURES]
    units = [unit for _, unit in FEATURES]
    axes = []
    for axis in range(AXES):
        layers, order_head, mode_head = build_axis(rng, axis)
        order = linear("linear_sigmoid_nan_to_num_clamp", *order_head)
        order.update({"nan_replacement": 0.5, "clamp_min": 1e-6, "clamp_max": 0.999999})
        axes.append({"axis": axis, "layers": [linear("linear_relu", w, b) for w, b in layers],
                     "order_head": order, "mode_head": linear("linear", *mode_head)})
    directory = pathlib.Path(__file__).resolve().parent / "arm6_shaper"
    directory.mkdir(exist_ok=True)
    manifest = {
        "schema_version": 1, "model_type": "shaper_nn_v1", "num_axes": AXES,
        "output_sensor": "tool_accelerometer",
        "artifact_filenames": ["shaper_models.native.json"],
        "native_artifact_schema_version": 1,
        "native_artifact_filename": "shaper_models.native.json",
        "feature_names": names, "feature_units": units, "input_feature_count": len(names),
        "base_joint_count": 1, "base_joint_reference_angles": [0.0],
        "calibration_schema_version": 1,
        "metadata": {"description": "example 6-axis arm model (synthetic targets)",
                     "generator": "examples/models/make_arm6_shaper.py"},
    }
    (directory / "model_bundle.json").write_text(json.dumps(manifest, indent=1) + "\n")
    weights = {"schema": "vantrel_shaper_weights", "version": 1, "scalar": "float32",
               "layout": "out_features_by_in_features", "feature_names": names,
               "feature_units": units, "input_feature_count": len(names), "axes": axes}
    (directory / "shaper_models.native.json").write_text(json.dumps(weights) + "\n")


if __name__ == "__main__":
    main()
