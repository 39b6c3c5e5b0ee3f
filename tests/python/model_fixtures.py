"""Model directories for the model tests and benchmarks, and an independent
float32 numpy forward pass of the shaper network."""

import json
import pathlib

import numpy as np

ORDER_CLAMP_MIN = np.float32(1e-6)
ORDER_CLAMP_MAX = np.float32(0.999999)


class AxisNetwork:
    """Weights of one axis: body layers [(W, b)], order head and mode head,
    each W shaped [out, in], all float32."""

    def __init__(self, layers, order_head, mode_head):
        self.layers = [(np.asarray(w, np.float32), np.asarray(b, np.float32)) for w, b in layers]
        self.order_head = tuple(np.asarray(v, np.float32) for v in order_head)
        self.mode_head = tuple(np.asarray(v, np.float32) for v in mode_head)


def random_networks(rng, axes, inputs, hidden, scale=1.0):
    networks = []
    for _ in range(axes):
        layers = []
        width = inputs
        for out in hidden:
            layers.append((rng.uniform(-scale, scale, (out, width)),
                           rng.uniform(-0.5, 0.5, out)))
            width = out
        networks.append(AxisNetwork(layers,
                                    (rng.uniform(-scale, scale, (1, width)), rng.uniform(-0.5, 0.5, 1)),
                                    (rng.uniform(-scale, scale, (4, width)), rng.uniform(-0.5, 0.5, 4))))
    return networks


def _linear(kind, weight, bias):
    weight = np.asarray(weight, np.float32)
    return {"kind": kind, "in_features": int(weight.shape[1]), "out_features": int(weight.shape[0]),
            # float32 values written as the shortest decimal that reads back exactly
            "weight": [[float(v) for v in row] for row in weight],
            "bias": [float(v) for v in np.asarray(bias, np.float32)]}


def manifest_document(axes, feature_names, feature_units, base_joint_count=0,
                      reference_angles=()):
    return {
        "schema_version": 1,
        "model_type": "shaper_nn_v1",
        "num_axes": axes,
        "output_sensor": "tool_accelerometer",
        "artifact_filenames": ["shaper_models.native.json"],
        "native_artifact_schema_version": 1,
        "native_artifact_filename": "shaper_models.native.json",
        "feature_names": list(feature_names),
        "feature_units": list(feature_units),
        "input_feature_count": len(feature_names),
        "base_joint_count": base_joint_count,
        "base_joint_reference_angles": list(reference_angles),
        "calibration_schema_version": 1,
    }


def weights_document(networks, feature_names, feature_units):
    axes = []
    for index, network in enumerate(networks):
        order = _linear("linear_sigmoid_nan_to_num_clamp", *network.order_head)
        order.update({"nan_replacement": 0.5, "clamp_min": 1e-6, "clamp_max": 0.999999})
        axes.append({"axis": index,
                     "layers": [_linear("linear_relu", w, b) for w, b in network.layers],
                     "order_head": order,
                     "mode_head": _linear("linear", *network.mode_head)})
    return {"schema": "vantrel_shaper_weights", "version": 1, "scalar": "float32",
            "layout": "out_features_by_in_features", "feature_names": list(feature_names),
            "feature_units": list(feature_units), "input_feature_count": len(feature_names),
            "axes": axes}


DEFAULT_FEATURES = (("v_deg", "deg"), ("r_mm", "mm"), ("inertia", "kg_m2"))


def write_shaper_directory(directory, networks, features=DEFAULT_FEATURES, base_joint_count=0,
                           reference_angles=()):
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    names = [name for name, _ in features]
    units = [unit for _, unit in features]
    (directory / "model_bundle.json").write_text(json.dumps(
        manifest_document(len(networks), names, units, base_joint_count, reference_angles)))
    (directory / "shaper_models.native.json").write_text(
        json.dumps(weights_document(networks, names, units)))
    return directory


def write_joint_controller_directory(directory, manifest=True, axes=2):
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    if manifest:
        (directory / "model_bundle.json").write_text(json.dumps(
            {"schema_version": 1, "model_type": "joint_controller_tf_v1"}))
    records = [{"axis": axis, "selected_pose": 0, "numerator": [100.0 * (axis + 1)],
                "denominator": [1.0, 2.0, 100.0 * (axis + 1)],
                "poles": [{"real": -1.0, "imag": 9.9}, {"real": -1.0, "imag": -9.9}],
                "natural_frequency_rad_s": 10.0, "natural_frequency_hz": 1.59,
                "damping_ratio": 0.1, "measured_frequency_min_hz": 0.2,
                "measured_frequency_max_hz": 30.0} for axis in range(axes)]
    (directory / "joint_controller_models.json").write_text(json.dumps(
        {"schema_version": 1, "model_type": "joint_controller_tf_v1", "num_axes": axes,
         "output_sensor": "encoder", "axes": records}))
    return directory


def numpy_forward(networks, features):
    """The shaper network in float32 numpy. features: [..., axes, inputs].
    Returns (order [..., axes, 1], mode [..., axes, 4])."""
    features = np.asarray(features, np.float32)
    order = np.empty(features.shape[:-1] + (1,), np.float32)
    mode = np.empty(features.shape[:-1] + (4,), np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        for axis, network in enumerate(networks):
            h = features[..., axis, :]
            for weight, bias in network.layers:
                h = np.maximum(h @ weight.T + bias, np.float32(0))  # maximum keeps NaN
            z = h @ network.order_head[0].T + network.order_head[1]
            p = np.float32(1) / (np.exp(-z) + np.float32(1))
            p = np.where(np.isnan(p), np.float32(0.5), p)
            order[..., axis, :] = np.minimum(np.maximum(p, ORDER_CLAMP_MIN), ORDER_CLAMP_MAX)
            mode[..., axis, :] = h @ network.mode_head[0].T + network.mode_head[1]
    return order, mode


def magnitude_bound(networks, features):
    """Sum of absolute terms behind every mode output (float64), the scale of
    the rounding error that any float32 summation order can make."""
    features = np.abs(np.asarray(features, np.float64))
    order = np.empty(features.shape[:-1] + (1,))
    mode = np.empty(features.shape[:-1] + (4,))
    for axis, network in enumerate(networks):
        h = features[..., axis, :]
        for weight, bias in network.layers:
            h = h @ np.abs(weight.T.astype(np.float64)) + np.abs(bias)
        order[..., axis, :] = h @ np.abs(network.order_head[0].T.astype(np.float64)) + np.abs(
            network.order_head[1])
        mode[..., axis, :] = h @ np.abs(network.mode_head[0].T.astype(np.float64)) + np.abs(
            network.mode_head[1])
    return order, mode
