import gc
import importlib.util
import json
import os
import pathlib
import re
import threading
import warnings
import weakref
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest

import _korrin_shaper
from backend_fixtures import quintic_move, state, ur5_shaper
from dynamics_fixtures import UR5_URDF
from model_fixtures import (AxisNetwork, magnitude_bound, numpy_forward, random_networks,
                            write_joint_controller_directory, write_shaper_directory)

model = _korrin_shaper.model
EPS32 = float(np.finfo(np.float32).eps)
EXAMPLE_DIRECTORY = pathlib.Path(__file__).resolve().parents[2] / "examples" / "models" / "arm6_shaper"


@pytest.fixture
def bundle_directory(tmp_path):
    networks = random_networks(np.random.default_rng(3), axes=3, inputs=3, hidden=[8, 6])
    return write_shaper_directory(tmp_path / "bundle", networks), networks


# --- submodule, enumeration and constants ---------------------------------------------------

def test_submodule_and_model_type_enumeration():
    assert model.__name__ == "_korrin_shaper.model"
    assert model.__doc__ == "Native counterparts for persisted control-model types."
    assert _korrin_shaper.model is model
    model_type = model.ModelType
    assert list(model_type) == [model_type.JOINT_CONTROLLER, model_type.SHAPER]
    assert model_type.SHAPER == "shaper_nn_v1"
    assert str(model_type.SHAPER) == "shaper_nn_v1"
    assert model_type("joint_controller_tf_v1") is model_type.JOINT_CONTROLLER
    assert model_type.__module__ == model.__name__
    import enum
    assert issubclass(model_type, enum.StrEnum)


def test_constants():
    assert model.MODEL_BUNDLE_FILENAME == "model_bundle.json"
    assert model.JOINT_CONTROLLER_ARTIFACT_FILENAME == "joint_controller_models.json"
    assert model.KORRIN_SHAPER_ARTIFACT_FILENAME == "shaper_models.native.json"
    assert model.KORRIN_SHAPER_ARTIFACT_VERSION == 1
    assert type(model.KORRIN_SHAPER_ARTIFACT_VERSION) is int
    assert model.SHAPER_FEATURE_BASE_PREFIX == "j"
    assert model.SHAPER_FEATURE_BASE_SUFFIX == "_rad"
    assert model.JOINT_CONTROLLER_MODEL_TYPE is model.ModelType.JOINT_CONTROLLER
    assert model.MapFitterPy is model.ModelBundle


def test_layer_and_loaded_kinds_are_integer_enumerations():
    assert int(model.ShaperLayerKind.LINEAR_RELU) == 0
    assert not hasattr(model, "LINEAR_RELU")
    assert int(model.LoadedModelKind.SHAPER) == 0
    assert int(model.LoadedModelKind.JOINT_CONTROLLER) == 1
    assert model.LoadedModelKind(1) == model.LoadedModelKind.JOINT_CONTROLLER


@pytest.mark.parametrize("cls", ["ShaperRuntimeFeatureSchema", "JointControllerPole",
                                 "JointControllerAxis", "JointControllerModel", "ModelBundle",
                                 "ModelLoader"])
def test_records_have_no_constructor(cls):
    with pytest.raises(TypeError):
        getattr(model, cls)()


# --- feature schema ------------------------------------------------------------------------

def test_legacy_schema_is_a_new_object_each_time():
    schema = model.ShaperRuntimeFeatureSchema.legacy()
    assert schema.feature_names == ["v_deg", "r_mm", "inertia"]
    assert schema.feature_units == ["deg", "mm", "kg_m2"]
    assert schema.input_feature_count == 3
    assert schema.base_joint_count == 0
    assert schema.base_joint_reference_angles == []
    assert schema.calibration_schema_version == 1
    assert schema.is_legacy is True
    assert model.ShaperRuntimeFeatureSchema.legacy() is not schema
    names = schema.feature_names
    names.append("x")
    assert schema.feature_names == ["v_deg", "r_mm", "inertia"]
    with pytest.raises(AttributeError):
        schema.input_feature_count = 4


@pytest.mark.parametrize("convert", [str, lambda p: str(p).encode(), lambda p: bytearray(str(p).encode())])
def test_schema_loader_accepts_text_and_bytes(tmp_path, convert):
    (tmp_path / "model_bundle.json").write_text(json.dumps(
        {"feature_names": "j0_rad; r_mm", "base_joint_reference_angles": [0.3]}))
    schema = model.load_shaper_runtime_feature_schema(convert(tmp_path))
    assert schema.feature_names == ["j0_rad", "r_mm"]
    assert schema.feature_units == ["rad", "mm"]
    assert schema.base_joint_count == 1
    assert schema.base_joint_reference_angles == [0.3]
    assert schema.is_legacy is False


def test_schema_loader_without_manifest_and_with_a_path_object(tmp_path):
    assert model.load_shaper_runtime_feature_schema(str(tmp_path / "missing")).is_legacy
    with pytest.raises(TypeError):
        model.load_shaper_runtime_feature_schema(tmp_path)
    with pytest.raises(TypeError):
        model.load_shaper_runtime_feature_schema(directory=3)


def test_schema_loader_errors(tmp_path):
    manifest = tmp_path / "model_bundle.json"
    manifest.write_text(json.dumps({"feature_names": ["speed"]}))
    with pytest.raises(RuntimeError, match="unsupported feature speed$"):
        model.load_shaper_runtime_feature_schema(str(tmp_path))
    manifest.write_text("{")
    with pytest.raises(RuntimeError, match=" is not valid JSON: "):
        model.load_shaper_runtime_feature_schema(str(tmp_path))
    # An index whose successor overflows is the standard out-of-range error.
    manifest.write_text(json.dumps({"feature_names": ["j9223372036854775807_rad"]}))
    with pytest.raises(IndexError):
        model.load_shaper_runtime_feature_schema(str(tmp_path))
    # An absurd base count is refused rather than filled with default angles.
    manifest.write_text(json.dumps({"feature_names": ["r_mm"], "base_joint_count": 1e15}))
    with pytest.raises(ValueError, match="too large"):
        model.load_shaper_runtime_feature_schema(str(tmp_path))


# --- joint-controller models ---------------------------------------------------------------

def test_joint_controller_model_and_views_keep_their_owner_alive(tmp_path):
    directory = write_joint_controller_directory(tmp_path / "tf", axes=2)
    loaded = model.JointControllerModel.load(str(directory))
    assert loaded.schema_version == 1
    assert loaded.num_axes == 2
    assert loaded.output_sensor == "encoder"
    assert loaded.model_type is model.ModelType.JOINT_CONTROLLER
    axes = loaded.axes
    assert [axis.axis for axis in axes] == [0, 1]
    assert axes[1].numerator == [200.0]
    assert axes[1].denominator == [1.0, 2.0, 200.0]
    assert axes[0].natural_frequency_rad_s == 10.0
    assert axes[0].measured_frequency_max_hz == 30.0
    pole = loaded.axes[0].poles[1]
    del loaded, axes
    gc.collect()
    assert (pole.real, pole.imag) == (-1.0, -9.9)


def test_joint_controller_model_type_ignores_the_artifact(tmp_path):
    directory = write_joint_controller_directory(tmp_path / "tf", manifest=False)
    document = json.loads((directory / "joint_controller_models.json").read_text())
    document["model_type"] = "shaper_nn_v1"
    (directory / "joint_controller_models.json").write_text(json.dumps(document))
    assert model.JointControllerModel.load(str(directory)).model_type is model.ModelType.JOINT_CONTROLLER


def test_joint_controller_errors(tmp_path):
    directory = write_joint_controller_directory(tmp_path / "tf")
    artifact = directory / "joint_controller_models.json"
    document = json.loads(artifact.read_text())

    document["model_type"] = "tf"
    artifact.write_text(json.dumps(document))
    with pytest.raises(ValueError, match="^'tf' is not a valid ModelType$"):
        model.JointControllerModel.load(str(directory))

    del document["output_sensor"]
    document["model_type"] = "joint_controller_tf_v1"
    artifact.write_text(json.dumps(document))
    with pytest.raises(RuntimeError):
        model.JointControllerModel.load(str(directory))

    artifact.unlink()
    with pytest.raises(FileNotFoundError, match="joint_controller_models.json does not exist$"):
        model.JointControllerModel.load(str(directory))

    manifest = directory / "model_bundle.json"
    manifest.write_text(json.dumps({"model_type": "shaper_nn_v1"}))
    with pytest.raises(RuntimeError, match=f"^{manifest} uses unsupported model type shaper_nn_v1$"):
        model.JointControllerModel.load(str(directory))


# --- networks ------------------------------------------------------------------------------

def test_dense_layers_and_heads_copy_float32_arrays():
    weight = np.arange(6, dtype=np.float64).reshape(2, 3)
    layer = model.ShaperDenseLayer(weight=weight, bias=[1, 2])
    assert layer.weight.dtype == np.float32 and layer.weight.shape == (2, 3)
    assert layer.bias.dtype == np.float32 and layer.bias.tolist() == [1.0, 2.0]
    returned = layer.weight
    returned[0, 0] = 99
    assert layer.weight[0, 0] == 0
    head = model.ShaperLinearHead(weight[:, ::2], np.float32([0.5, 0.25]))
    np.testing.assert_array_equal(head.weight, np.float32([[0, 2], [3, 5]]))


@pytest.mark.parametrize("weight, bias, message", [
    ([1.0], [1.0], "weight must be two-dimensional"),
    ([[1.0]], [[1.0]], "bias must be one-dimensional"),
    ([[[1.0]]], 1.0, "weight must be two-dimensional"),
    ([[1.0]], 1.0, "bias must be one-dimensional"),
])
def test_dense_layer_dimension_errors(weight, bias, message):
    for cls in (model.ShaperDenseLayer, model.ShaperLinearHead):
        with pytest.raises(ValueError, match=f"^{message}$"):
            cls(weight, bias)


def _head(rows, cols):
    return model.ShaperLinearHead(np.ones((rows, cols)), np.zeros(rows))


def test_shaper_net_widths_and_errors():
    net = model.ShaperNet(3, [], _head(3, 3), _head(2, 3))
    assert (net.input_feature_count, net.order_feature_count, net.mode_feature_count) == (3, 3, 2)
    layer = model.ShaperDenseLayer(weight=[[1.0, 2.0]], bias=[1.0, 2.0])
    with pytest.raises(ValueError, match="^body layer dimensions are disconnected$"):
        model.ShaperNet(2, [layer], _head(1, 1), _head(4, 1))
    with pytest.raises(ValueError, match="^input_feature_count must be positive$"):
        model.ShaperNet(0, [layer], _head(1, 1), _head(4, 1))
    with pytest.raises(ValueError, match="^order_head dimensions are invalid$"):
        model.ShaperNet(3, (), _head(1, 2), _head(4, 2))
    with pytest.raises(ValueError, match="^mode_head dimensions are invalid$"):
        model.ShaperNet(3, [], _head(1, 3), _head(4, 2))
    with pytest.raises(TypeError):
        model.ShaperNet(3, "layers", _head(1, 3), _head(4, 3))
    with pytest.raises(TypeError):
        model.ShaperNet(3, [_head(1, 3)], _head(1, 3), _head(4, 3))


# --- bundles and inference -----------------------------------------------------------------

def test_bundle_loads_and_infers_float32(bundle_directory):
    directory, _ = bundle_directory
    bundle = model.ModelBundle.load(str(directory))
    assert bundle.axis_count == 3
    assert bundle.feature_schema.is_legacy
    workspace = model.ModelWorkspace(bundle)
    order, mode = bundle.infer_batch(np.ones((3, 3)), workspace)
    assert order.dtype == np.float32 and order.shape == (3, 1)
    assert mode.dtype == np.float32 and mode.shape == (3, 4)
    assert np.all((order >= np.float32(1e-6)) & (order <= np.float32(0.999999)))
    assert order.flags.writeable and order.flags.c_contiguous


def test_inference_errors_and_check_order(bundle_directory):
    directory, _ = bundle_directory
    bundle = model.ModelBundle.load(str(directory))
    other = model.ModelBundle.load(str(directory))
    workspace = model.ModelWorkspace(bundle)
    foreign = model.ModelWorkspace(other)
    with pytest.raises(ValueError, match="^features must be two-dimensional$"):
        bundle.infer_batch(np.ones(3), foreign)
    with pytest.raises(ValueError, match=r"^features must be \[axes, input_features\]$"):
        bundle.infer_batch(np.ones((4, 3)), workspace)
    with pytest.raises(ValueError, match="^workspace belongs to a different model bundle$"):
        bundle.infer_batch(np.ones((4, 3)), foreign)
    with pytest.raises(ValueError, match=r"^features must be \[samples, axes, input_features\]$"):
        bundle.infer_sequence(np.ones((3, 3)), workspace)
    with pytest.raises(ValueError, match=r"^features must be \[axes, input_features\]$"):
        bundle.infer_sequence(np.ones((2, 3, 2)), workspace)
    with pytest.raises(ValueError, match="^workspace belongs to a different model bundle$"):
        bundle.infer_sequence(np.ones((2, 3, 3)), foreign)
    with pytest.raises(TypeError):
        bundle.infer_batch(np.ones((3, 3)), bundle)
    order, mode = bundle.infer_sequence(np.ones((0, 7, 2)), foreign)
    assert order.shape == (0, 7, 1) and mode.shape == (0, 7, 4)
    assert order.dtype == np.float32


@pytest.mark.parametrize("shape", [(2**40, 0, 3), (2**40, 3, 0)])
def test_sequence_of_empty_samples_fails_without_a_matrix_per_sample(bundle_directory, shape):
    # numpy allocates nothing for these arrays; neither may the conversion.
    directory, _ = bundle_directory
    bundle = model.ModelBundle.load(str(directory))
    other = model.ModelBundle.load(str(directory))
    features = np.empty(shape, dtype=np.float32)
    with pytest.raises(ValueError, match=r"^features must be \[axes, input_features\]$"):
        bundle.infer_sequence(features, model.ModelWorkspace(bundle))
    with pytest.raises(ValueError, match="^workspace belongs to a different model bundle$"):
        bundle.infer_sequence(features, model.ModelWorkspace(other))


def test_sequence_slices_equal_batch_results(bundle_directory):
    directory, _ = bundle_directory
    bundle = model.ModelBundle.load(str(directory))
    workspace = model.ModelWorkspace(bundle)
    features = np.random.default_rng(4).normal(size=(70, 3, 3))
    order, mode = bundle.infer_sequence(features, workspace)
    assert order.shape == (70, 3, 1) and mode.shape == (70, 3, 4)
    for index in range(features.shape[0]):
        batch_order, batch_mode = bundle.infer_batch(features[index], workspace)
        np.testing.assert_array_equal(order[index], batch_order)
        np.testing.assert_array_equal(mode[index], batch_mode)


def test_workspace_keeps_its_bundle_alive_and_schema_outlives_the_bundle(bundle_directory):
    directory, _ = bundle_directory
    bundle = model.ModelBundle.load(str(directory))
    schema = bundle.feature_schema
    workspace = model.ModelWorkspace(bundle)
    reference = weakref.ref(bundle)
    del bundle
    gc.collect()
    assert reference() is not None
    reloaded = model.ModelBundle.load(str(directory))
    with pytest.raises(ValueError, match="different model bundle"):
        reloaded.infer_batch(np.ones((3, 3)), workspace)
    del workspace
    gc.collect()
    assert schema.feature_names == ["v_deg", "r_mm", "inertia"]
    del schema
    gc.collect()
    assert reference() is None


def test_bundle_load_errors(tmp_path, bundle_directory):
    with pytest.raises(FileNotFoundError, match="model_bundle.json does not exist$"):
        model.ModelBundle.load(str(tmp_path / "nothing"))
    directory, _ = bundle_directory
    weights = directory / "shaper_models.native.json"
    document = json.loads(weights.read_text())
    document["axes"][1]["order_head"]["clamp_max"] = 0.99999
    weights.write_text(json.dumps(document))
    with pytest.raises(RuntimeError, match=f"^{weights} unsupported order postprocessing constants$"):
        model.ModelBundle.load(str(directory))
    manifest = directory / "model_bundle.json"
    document = json.loads(manifest.read_text())
    document["model_type"] = "joint_controller_tf_v1"
    manifest.write_text(json.dumps(document))
    with pytest.raises(RuntimeError, match=f"^{manifest} uses unsupported model type joint_controller_tf_v1$"):
        model.ModelBundle.load(str(directory))
    with pytest.raises(TypeError):
        model.ModelBundle.load(directory)


# --- agreement with an independent float32 forward pass ------------------------------------

def _assert_matches_numpy(bundle, networks, features):
    workspace = model.ModelWorkspace(bundle)
    order, mode = bundle.infer_sequence(features, workspace)
    expected_order, expected_mode = numpy_forward(networks, features)
    order_scale, mode_scale = magnitude_bound(networks, features)
    # Rounding of any float32 summation order stays within a few units of
    # float32 precision of the sum of absolute terms; the logistic function
    # shrinks the logit's error by at least four.
    mode_tolerance = 16 * EPS32 * mode_scale
    order_tolerance = 4 * EPS32 * order_scale + 4 * EPS32
    assert np.all(np.abs(mode - expected_mode) <= mode_tolerance)
    assert np.all(np.abs(order - expected_order) <= order_tolerance)


@pytest.mark.parametrize("seed, axes, inputs, hidden", [
    (11, 1, 3, []),
    (12, 6, 3, [16, 16]),
    (13, 2, 3, [64, 3, 32]),
    (14, 4, 3, [1]),
])
def test_random_networks_agree_with_numpy(tmp_path, seed, axes, inputs, hidden):
    rng = np.random.default_rng(seed)
    networks = random_networks(rng, axes, inputs, hidden)
    bundle = model.ModelBundle.load(str(write_shaper_directory(tmp_path / "m", networks)))
    features = rng.normal(scale=3.0, size=(257, axes, inputs)).astype(np.float32)
    _assert_matches_numpy(bundle, networks, features)


def test_hand_made_network_gives_exact_values(tmp_path):
    # h = [relu(x0), relu(-x0)], logit z = h0 - h1 = x0, modes from h.
    network = AxisNetwork(
        layers=[([[1, 0, 0], [-1, 0, 0]], [0, 0])],
        order_head=([[1, -1]], [0]),
        mode_head=([[1, 0], [0, 1], [1, 1], [2, -3]], [0.5, 0, 0, -1]))
    bundle = model.ModelBundle.load(str(write_shaper_directory(tmp_path / "m", [network])))
    workspace = model.ModelWorkspace(bundle)
    x = np.float32([20, -20, 0, 2, -3, np.nan, np.inf, -np.inf])
    features = np.zeros((x.size, 1, 3), np.float32)
    features[:, 0, 0] = x
    order, mode = bundle.infer_sequence(features, workspace)
    np.testing.assert_array_equal(order[:, 0, 0], np.float32(
        [0.999999, 1e-6, 0.5, 1 / (1 + np.exp(np.float32(-2))), 1 / (1 + np.exp(np.float32(3))),
         0.5, 0.999999, 1e-6]))
    np.testing.assert_array_equal(mode[3, 0], np.float32([2.5, 0, 2, 3]))
    np.testing.assert_array_equal(mode[4, 0], np.float32([0.5, 3, 3, -10]))
    assert np.all(np.isnan(mode[5, 0]))
    expected_order, expected_mode = numpy_forward([network], features)
    np.testing.assert_array_equal(order[[0, 1, 2, 5, 6, 7]], expected_order[[0, 1, 2, 5, 6, 7]])
    np.testing.assert_array_equal(mode[:6], expected_mode[:6])


def test_concurrent_inference_from_python_threads(bundle_directory):
    directory, networks = bundle_directory
    bundle = model.ModelBundle.load(str(directory))
    features = np.random.default_rng(5).normal(size=(500, 3, 3)).astype(np.float32)
    expected = bundle.infer_sequence(features, model.ModelWorkspace(bundle))
    results = []

    def run():
        workspace = model.ModelWorkspace(bundle)
        results.append([bundle.infer_sequence(features, workspace) for _ in range(5)])

    threads = [threading.Thread(target=run) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 4
    for runs in results:
        for order, mode in runs:
            np.testing.assert_array_equal(order, expected[0])
            np.testing.assert_array_equal(mode, expected[1])


# --- model loader --------------------------------------------------------------------------

def test_model_loader_kinds(tmp_path, bundle_directory):
    empty = tmp_path / "empty"
    empty.mkdir()
    assert model.ModelLoader.inspect(str(empty)) == model.LoadedModelKind.SHAPER
    with pytest.raises(FileNotFoundError):
        model.ModelLoader.load(str(empty))
    controllers = write_joint_controller_directory(tmp_path / "tf")
    assert model.ModelLoader.inspect(str(controllers)) == model.LoadedModelKind.JOINT_CONTROLLER
    assert isinstance(model.ModelLoader.load(str(controllers)), model.JointControllerModel)
    directory, _ = bundle_directory
    assert model.ModelLoader.inspect(str(directory)) == model.LoadedModelKind.SHAPER
    assert isinstance(model.ModelLoader.load(str(directory)), model.ModelBundle)
    (empty / "model_bundle.json").write_text("{}")
    with pytest.raises(RuntimeError, match="uses unsupported model type $"):
        model.ModelLoader.inspect(str(empty))


# --- files that are not UTF-8 --------------------------------------------------------------

# Latin-1 text where the readers expect UTF-8, in each file of a model
# directory that some reader parses: invalid JSON like any other, so a
# RuntimeError that names the file, with the bytes the parser quotes written
# as \xNN (not a UnicodeDecodeError).
# Every file of a model directory that some reader parses, with the reader.
READER_FILES = [
    pytest.param(model.JointControllerModel.load, "joint_controller", "model_bundle.json", id="controller-manifest"),
    pytest.param(model.JointControllerModel.load, "joint_controller", "joint_controller_models.json",
                 id="controller-models"),
    pytest.param(model.ModelBundle.load, "shaper", "model_bundle.json", id="bundle-manifest"),
    pytest.param(model.ModelBundle.load, "shaper", "shaper_models.native.json", id="bundle-weights"),
    pytest.param(model.load_shaper_runtime_feature_schema, "shaper", "model_bundle.json", id="schema"),
    pytest.param(model.ModelLoader.inspect, "shaper", "model_bundle.json", id="loader-inspect"),
    pytest.param(model.ModelLoader.load, "shaper", "shaper_models.native.json", id="loader-weights"),
    pytest.param(model.ModelLoader.load, "joint_controller", "joint_controller_models.json",
                 id="loader-controller-models"),
]


def model_directory(tmp_path, kind):
    if kind == "shaper":
        networks = random_networks(np.random.default_rng(5), axes=1, inputs=3, hidden=[2])
        return write_shaper_directory(tmp_path / "m", networks)
    return write_joint_controller_directory(tmp_path / "m")


@pytest.mark.parametrize("reader, kind, filename", READER_FILES)
def test_a_file_that_is_not_utf8_is_invalid_json(tmp_path, reader, kind, filename):
    directory = model_directory(tmp_path, kind)
    path = directory / filename
    path.write_bytes('{"schema_version": 1, "note": "Réglage fin"}'.encode("latin-1"))
    with pytest.raises(RuntimeError) as caught:
        reader(str(directory))
    message = str(caught.value)
    assert message.startswith(f"{path} is not valid JSON: "), message
    assert message.endswith("; last read: '\"R\\xE9g'"), message


# The parser ends its input at a NUL byte, so a valid file followed by one and
# anything after it would load as the part before the NUL.
@pytest.mark.parametrize("reader, kind, filename", READER_FILES)
def test_a_file_with_a_nul_byte_is_invalid_json(tmp_path, reader, kind, filename):
    directory = model_directory(tmp_path, kind)
    path = directory / filename
    text = path.read_bytes()
    path.write_bytes(text + b"\0garbage")
    with pytest.raises(RuntimeError) as caught:
        reader(str(directory))
    assert str(caught.value) == f"{path} is not valid JSON: byte {len(text)} is a NUL, which JSON text never holds"


# --- directories named by any bytes ---------------------------------------------------------

# A directory is bytes: a message quotes those that are not UTF-8, and a NUL,
# as \xNN (as they were, they raised UnicodeDecodeError in place of the
# error). Without a manifest, a reader fails on the file it needs, or gives
# the shaper kind and the legacy schema.
READERS = [
    pytest.param(model.ModelBundle.load, "model_bundle.json", id="bundle"),
    pytest.param(model.ModelLoader.load, "model_bundle.json", id="loader-load"),
    pytest.param(model.JointControllerModel.load, "joint_controller_models.json", id="controller"),
    pytest.param(model.ModelLoader.inspect, None, id="loader-inspect"),
    pytest.param(model.load_shaper_runtime_feature_schema, None, id="schema"),
]


@pytest.mark.parametrize("reader, needed", READERS)
@pytest.mark.parametrize("name, shown", [
    (b"missing-\xe9", "missing-\\xE9"),
    # A name too long for any file: the filesystem library's error quoted it raw.
    (b"\xe9" * 300, "\\xE9" * 300),
    # The system would take the model directory m before the NUL for the path.
    (b"m\0x", "m\\x00x"),
], ids=["not_utf8", "too_long", "nul"])
def test_a_directory_that_names_nothing_is_quoted_escaped(tmp_path, reader, needed, name, shown):
    model_directory(tmp_path, "shaper")
    directory = os.path.join(os.fsencode(tmp_path), name)
    if needed is None:
        assert reader(directory) is not None
        return
    with pytest.raises(FileNotFoundError) as caught:
        reader(directory)
    assert str(caught.value) == f"{tmp_path}/{shown}/{needed} does not exist"


@pytest.mark.parametrize("reader, needed", READERS)
def test_an_invalid_manifest_is_named_with_its_directory_escaped(tmp_path, reader, needed):
    directory = os.path.join(os.fsencode(tmp_path), b"m-\xe9")
    os.mkdir(directory)
    with open(os.path.join(directory, b"model_bundle.json"), "w") as manifest:
        manifest.write("{")
    with pytest.raises(RuntimeError) as caught:
        reader(directory)
    assert str(caught.value).startswith(f"{tmp_path}/m-\\xE9/model_bundle.json is not valid JSON: ")


# --- the example model ---------------------------------------------------------------------

def test_example_arm_model_predicts_plausible_modes():
    bundle = model.ModelBundle.load(str(EXAMPLE_DIRECTORY))
    schema = bundle.feature_schema
    assert bundle.axis_count == 6
    assert schema.feature_names == ["j0_rad", "v_deg", "r_mm", "inertia"]
    rng = np.random.default_rng(6)
    samples = 400
    features = np.empty((samples, 6, 4), np.float32)
    features[..., 0] = rng.uniform(-np.pi, np.pi, (samples, 1))
    features[..., 1] = rng.uniform(-60, 90, (samples, 1))
    features[..., 2] = rng.uniform(250, 1300, (samples, 1))
    # Reflected inertia of each axis, from the base to the wrist.
    low = np.float32([0.2, 0.5, 0.2, 0.1, 0.1, 0.005])
    high = np.float32([5.0, 5.0, 2.0, 0.6, 0.6, 0.1])
    features[..., 3] = rng.uniform(low, high, (samples, 6))
    order, mode = bundle.infer_sequence(features, model.ModelWorkspace(bundle))
    first_hz, second_hz = mode[..., 0] / (2 * np.pi), mode[..., 2] / (2 * np.pi)
    damping = np.exp(mode[..., [1, 3]])
    assert np.all((first_hz > 2.0) & (first_hz < 40.0))
    assert np.all((second_hz > 1.5 * first_hz) & (second_hz < 100.0))
    assert np.all((damping > 0.01) & (damping < 0.15))
    assert np.all((order > 0.0) & (order < 1.0))
    # A heavier load on the axis lowers its first natural frequency.
    light, heavy = features[:1].copy(), features[:1].copy()
    light[..., 3], heavy[..., 3] = low, high
    workspace = model.ModelWorkspace(bundle)
    assert np.all(bundle.infer_batch(heavy[0], workspace)[1][:, 0]
                  < bundle.infer_batch(light[0], workspace)[1][:, 0])


# --- features the runtime computes --------------------------------------------------------

MOVE = quintic_move()
# Every call of NativeShaper that computes the network's features.
INFERRING_CALLS = {
    "infer_fitted_modes": lambda native: native.infer_fitted_modes(state(MOVE[0])),
    "infer_fitted_mode_sequence": lambda native: native.infer_fitted_mode_sequence([state(MOVE[0])]),
    "build_shaper_feature_tensor": lambda native: native.build_shaper_feature_tensor([state(MOVE[0])]),
    "process_sample": lambda native: native.process_sample(MOVE[0]),
    "process_trajectory FIXED": lambda native: native.process_trajectory(MOVE, residual_shaping_strategy=None),
    "process_trajectory ADAPTIVE": lambda native: native.process_trajectory(
        MOVE, residual_shaping_strategy=None,
        modal_inference_strategy=_korrin_shaper.control.shaper.ModalInferenceStrategy.ADAPTIVE),
}


def constant_network(inputs):
    """One axis that predicts one 10 Hz mode, damping ratio 0.05, whatever
    its features hold (order probability sigmoid(-5): no second mode)."""
    return AxisNetwork([], (np.zeros((1, inputs)), [-5.0]),
                       (np.zeros((4, inputs)), [2 * np.pi * 10, np.log(0.05), 2 * np.pi * 25, np.log(0.08)]))


@pytest.mark.parametrize("call", list(INFERRING_CALLS))
@pytest.mark.parametrize("second_feature, computed", [("v_deg", True), ("elevation_deg", False)])
def test_a_feature_the_runtime_does_not_compute_loads_and_fails_at_the_first_inference(
        tmp_path, call, second_feature, computed):
    """A manifest may name any feature: the bundle loads and the shaper is
    built, and only inference, which computes the features, refuses a name
    it does not know, with a message that does not carry the name. Shaping
    with modes of the caller's computes no feature."""
    features = (("j0_rad", "rad"), (second_feature, "deg"), ("r_mm", "mm"), ("inertia", "kg_m2"))
    directory = write_shaper_directory(tmp_path / "own", [constant_network(4)] * 6, features, base_joint_count=1,
                                       reference_angles=[0.0])
    assert model.ModelBundle.load(str(directory)).feature_schema.feature_names[1] == second_feature
    native = ur5_shaper(model_directory=str(directory))
    given = [np.array([[30.0, 0.05]])] * 6
    native.process_trajectory(MOVE, residual_shaping_strategy=None, fixed_modal_params_by_axis=given)
    if computed:
        INFERRING_CALLS[call](native)
    else:
        with pytest.raises(ValueError) as refusal:
            INFERRING_CALLS[call](native)
        assert str(refusal.value) == "unsupported shaper runtime feature"


@pytest.mark.parametrize("names, refused", [(("v_deg", "r_mm", "inertia"), False),
                                             (("r_mm", "v_deg", "inertia"), True)])
def test_a_network_without_base_joints_serves_only_as_the_legacy_schema(tmp_path, names, refused):
    """A network of any other feature list takes its training angles from
    its base joints: without one the shaper refuses it; the legacy list in
    its own order takes the configuration's angles instead."""
    units = {"v_deg": "deg", "r_mm": "mm", "inertia": "kg_m2"}
    directory = write_shaper_directory(tmp_path / "own", [constant_network(3)] * 6,
                                       [(name, units[name]) for name in names])
    if refused:
        with pytest.raises(ValueError, match="^train_base_angles_rad must be a finite nonempty joint prefix$"):
            ur5_shaper(model_directory=str(directory))
    else:
        assert len(ur5_shaper(model_directory=str(directory)).infer_fitted_modes(state(MOVE[0]))) == 6


def _scaled_urdf(source, factor, destination):
    """The URDF with every link's mass and inertia tensor times factor."""
    tree = ElementTree.parse(source)
    for inertial in tree.iter("inertial"):
        mass = inertial.find("mass")
        mass.set("value", repr(float(mass.get("value")) * factor))
        tensor = inertial.find("inertia")
        for name, value in tensor.attrib.items():
            tensor.set(name, repr(float(value) * factor))
    tree.write(destination)
    return destination


def test_a_robot_outside_the_training_domain_gets_modes_without_a_word(tmp_path):
    """The README's limit: the example network, fitted on mass-matrix
    diagonals of 0.005 to 5 kg m^2, on a UR5 1000 times lighter gives modes
    that pass every check, and says nothing; the figures are the README's."""
    urdf = _scaled_urdf(UR5_URDF, 1e-3, tmp_path / "ur5_light.urdf")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        native = ur5_shaper(urdf_filepath=str(urdf))
        inertia = np.array([native.compute_inertia(row) for row in MOVE])
        modes = [native.infer_fitted_modes(state(row)) for row in MOVE]
    hz = np.array([mode[0] for pose in modes for _, axis in pose for mode in axis]) / (2 * np.pi)
    assert all(_korrin_shaper.control.runtime.ModalInferenceService.modal_params_are_valid(np.array(axis))
               for pose in modes for _, axis in pose)
    readme = " ".join((EXAMPLE_DIRECTORY.parents[2] / "README.md").read_text(encoding="utf-8").split())
    stated = re.findall(r"mass-matrix diagonals of ([0-9.e-]+) to ([0-9.]+) kg m², where the example network was "
                        r"fitted on ([0-9.]+) to ([0-9.]+) kg m²\) gets modes of ([0-9.]+) to ([0-9.]+) Hz", readme)
    generator = importlib.util.spec_from_file_location("make_arm6_shaper",
                                                       EXAMPLE_DIRECTORY.parent / "make_arm6_shaper.py")
    trained = importlib.util.module_from_spec(generator)
    generator.loader.exec_module(trained)
    assert stated == [(f"{inertia.min():.2g}", f"{inertia.max():.2g}", f"{trained.INERTIA_RANGE.min():g}",
                       f"{trained.INERTIA_RANGE.max():g}", f"{hz.min():.3g}", f"{hz.max():.3g}")]
    assert inertia.max() < trained.INERTIA_RANGE.min()
