"""Inference of the example 6-axis shaper bundle: ours (native and through
the Python bindings) beside a float32 numpy forward pass of the same weights,
all measured in this run.

Run: .venv/bin/python bench/model_inference.py   (after building into build/)
"""

import json
import os
import pathlib
import subprocess
import sys
import timeit

import numpy as np

import _korrin_shaper

ROOT = pathlib.Path(__file__).resolve().parents[1]
from build_dir import BUILD  # noqa: E402
MODEL_DIRECTORY = ROOT / "examples" / "models" / "arm6_shaper"
NATIVE_BENCH = BUILD / "bin" / "bench_model"
STATE_COUNTS = (1, 10, 100, 1000)


def load_weights(directory):
    document = json.loads((directory / "shaper_models.native.json").read_text())
    networks = []
    for axis in document["axes"]:
        layers = [(np.float32(layer["weight"]).T.copy(), np.float32(layer["bias"]))
                  for layer in axis["layers"]]
        order = (np.float32(axis["order_head"]["weight"]).T.copy(), np.float32(axis["order_head"]["bias"]))
        mode = (np.float32(axis["mode_head"]["weight"]).T.copy(), np.float32(axis["mode_head"]["bias"]))
        networks.append((layers, order, mode))
    return networks


def numpy_forward(networks, features):
    """features [..., axes, inputs] float32 -> (order [..., axes, 1], mode [..., axes, 4]);
    one vectorised pass per axis over all samples, weights pre-transposed."""
    order = np.empty(features.shape[:-1] + (1,), np.float32)
    mode = np.empty(features.shape[:-1] + (4,), np.float32)
    one = np.float32(1)
    for axis, (layers, (order_w, order_b), (mode_w, mode_b)) in enumerate(networks):
        h = features[..., axis, :]
        for weight, bias in layers:
            h = np.maximum(h @ weight + bias, np.float32(0))
        p = one / (np.exp(-(h @ order_w + order_b)) + one)
        order[..., axis, :] = np.clip(np.nan_to_num(p, nan=0.5), np.float32(1e-6), np.float32(0.999999))
        mode[..., axis, :] = h @ mode_w + mode_b
    return order, mode


def stacked_numpy(networks):
    """The same pass with the axes stacked into batched matmuls (fewer numpy
    calls; faster for few states, slower for many)."""
    def stack(select):
        return np.stack([select(network) for network in networks])

    layers = [(stack(lambda n, i=i: n[0][i][0]), stack(lambda n, i=i: n[0][i][1])[:, None, :])
              for i in range(len(networks[0][0]))]
    head_w = stack(lambda n: np.concatenate([n[1][0], n[2][0]], axis=1))
    head_b = stack(lambda n: np.concatenate([n[1][1], n[2][1]]))[:, None, :]
    one = np.float32(1)

    def forward(features):
        h = np.swapaxes(features.reshape(-1, *features.shape[-2:]), 0, 1)
        for weight, bias in layers:
            h = np.maximum(h @ weight + bias, np.float32(0))
        out = h @ head_w + head_b
        p = one / (np.exp(-out[..., :1]) + one)
        order = np.clip(np.nan_to_num(p, nan=0.5), np.float32(1e-6), np.float32(0.999999))
        shape = features.shape[:-1]
        return (np.swapaxes(order, 0, 1).reshape(shape + (1,)),
                np.swapaxes(out[..., 1:], 0, 1).reshape(shape + (4,)))
    return forward


def seconds_per_call(call, runs=15):
    """Median over runs of the mean time of a batch of calls."""
    timer = timeit.Timer(call)
    repeats, _ = timer.autorange()
    repeats = max(1, repeats // 4)
    return float(np.median(timer.repeat(repeat=runs, number=repeats))) / repeats


def native_seconds(states):
    """The native figure, measured by bench_model right now (0: InferBatch)."""
    if not NATIVE_BENCH.exists():
        return None
    output = subprocess.run([str(NATIVE_BENCH), str(MODEL_DIRECTORY), "--raw", "--states",
                             str(states)], check=True, capture_output=True, text=True).stdout
    return float(output.split()[-1])


def line(what, seconds, numpy_seconds, numpy_name):
    print(f"{what:<40} {seconds * 1e6:10.2f} us  ({seconds / numpy_seconds:.2f}x numpy float32 "
          f"{numpy_name}, {numpy_seconds * 1e6:.2f} us)")


def main():
    model = _korrin_shaper.model
    bundle = model.ModelBundle.load(str(MODEL_DIRECTORY))
    workspace = model.ModelWorkspace(bundle)
    networks = load_weights(MODEL_DIRECTORY)
    stacked = stacked_numpy(networks)
    axes = bundle.axis_count
    inputs = bundle.feature_schema.input_feature_count
    rng = np.random.default_rng(7)
    print(f"example bundle {MODEL_DIRECTORY.name}: {axes} axes, {inputs} features; numpy "
          f"{np.__version__}, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}; "
          "peer: the faster of numpy per axis and numpy stacked")

    def compare(label, native_label, features, ours, states):
        reference = numpy_forward(networks, features)
        for candidate in (ours(), stacked(features)):
            assert np.allclose(candidate[1], reference[1], rtol=1e-4, atol=1e-3)
        peers = {"per axis": seconds_per_call(lambda: numpy_forward(networks, features)),
                 "stacked": seconds_per_call(lambda: stacked(features))}
        peer_name = min(peers, key=peers.get)
        native = native_seconds(states)
        if native is not None:
            line(native_label, native, peers[peer_name], peer_name)
        line(label, seconds_per_call(ours), peers[peer_name], peer_name)

    features = rng.uniform(0.1, 1.0, (axes, inputs)).astype(np.float32)
    compare(f"Python infer_batch {axes} axes", f"native InferBatch {axes} axes", features,
            lambda: bundle.infer_batch(features, workspace), 0)
    for states in STATE_COUNTS:
        sequence = rng.uniform(0.1, 1.0, (states, axes, inputs)).astype(np.float32)
        compare(f"Python infer_sequence {states} states", f"native InferSequence {states} states",
                sequence, lambda: bundle.infer_sequence(sequence, workspace), states)
    if not NATIVE_BENCH.exists():
        print(f"(native figures skipped: {NATIVE_BENCH} is not built)", file=sys.stderr)


if __name__ == "__main__":
    main()
