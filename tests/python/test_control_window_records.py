"""control.window value records: construction, validation and read-only copies."""

import collections

import numpy as np
import pytest

import _korrin_shaper
from _korrin_shaper.control import window
from window_fixtures import indexed_rows, payload, task_trajectory

CLASS_ORDER = [
    "WindowSlice", "WindowPayload", "WindowQualificationResult",
    "ShaperWindowQualificationResult", "TrajectoryWindow", "ShapedTrajectoryWindow",
    "TaskSpaceShapedTrajectory", "TaskSpaceShapedWindow", "TrajectoryWindowHandle",
    "TaskSpaceWindowHandle", "AppendableReferenceBuffer", "AsyncWindowBuffer",
    "AppendableWindowBuffer",
]
DIMENSION_MESSAGE = "{} must be one-dimensional or two-dimensional, got 3."


def test_submodule_holds_the_window_layer_in_registration_order():
    assert _korrin_shaper.control.window is window
    assert window.__doc__ == "Native controller-independent window buffering."
    assert [name for name in vars(window) if not name.startswith("_")] == CLASS_ORDER
    assert not any(hasattr(_korrin_shaper, name) for name in CLASS_ORDER)


def test_positional_and_keyword_slices_build_the_same_record():
    positions = indexed_rows(4, 3)
    by_position = window.WindowSlice(positions, None, None, None, 4, 7)
    by_keyword = window.WindowSlice(positions=positions, start_index=4, stop_index=7)
    for record in (by_position, by_keyword):
        np.testing.assert_array_equal(record.positions, positions)
        assert record.velocities is None and record.accelerations is None and record.time is None
        assert (record.start_index, record.stop_index) == (4, 7)
        assert record.metadata == {}


def test_array_arguments_are_converted_like_the_shared_helpers():
    column = window.WindowSlice(np.arange(3), start_index=0, stop_index=3)
    assert column.positions.shape == (3, 1) and column.positions.dtype == np.float64
    grid = window.WindowSlice(np.zeros((4, 1)), time=[[0.0, 1.0], [2.0, 3.0]], start_index=0,
                              stop_index=4)
    np.testing.assert_array_equal(grid.time, [0.0, 1.0, 2.0, 3.0])
    single = window.WindowSlice(np.zeros((1, 2)), time=2.5, start_index=0, stop_index=1)
    np.testing.assert_array_equal(single.time, [2.5])
    # The shape failure comes before the validator would see the bad range.
    with pytest.raises(ValueError, match=DIMENSION_MESSAGE.format("positions")):
        window.WindowSlice(np.zeros((2, 2, 2)), start_index=5, stop_index=1)
    with pytest.raises(ValueError, match=DIMENSION_MESSAGE.format("joint_velocities")):
        window.TaskSpaceShapedTrajectory(
            np.zeros((2, 3)), None, np.zeros((2, 3)), np.zeros((2, 3)), np.zeros((2, 6)),
            np.zeros((2, 1, 6)), np.zeros((2, 6)), [0.0, 1.0])


@pytest.mark.parametrize("index", [-1, 1.0, np.float64(1.0), None, 2**64])
def test_indexes_that_are_not_unsigned_integers_fail_matching(index):
    # The matching failure comes before the (invalid) array is converted.
    with pytest.raises(TypeError):
        window.WindowSlice(np.zeros((2, 2, 2)), start_index=index, stop_index=3)


def test_numpy_integer_indexes_are_accepted():
    record = window.WindowSlice(np.zeros((2, 1)), start_index=np.int64(1), stop_index=np.uint8(3))
    assert (record.start_index, record.stop_index) == (1, 3)
    assert type(record.start_index) is int


def _command_window(**fields):
    return window.TrajectoryWindow(
        np.zeros((2, 2)), np.zeros((2, 3)), np.zeros((2, 2)), np.zeros((2, 2)), [0.0, 0.1], 0, 2,
        **fields)


@pytest.mark.parametrize("given, expected",
                         [({}, True), ({"should_shape": None}, False),
                          ({"should_shape": np.bool_(False)}, False),
                          ({"should_shape": 1}, True)])
def test_should_shape_flag(given, expected):
    assert _command_window(**given).should_shape is expected


def test_reads_return_fresh_copies_that_do_not_reach_the_record():
    record = payload(metadata={"phase": "cruise"})
    first, second = record.positions, record.positions
    assert first is not second
    first[:] = -1.0
    record.time[:] = -1.0
    record.metadata["phase"] = "changed"
    np.testing.assert_array_equal(record.positions, indexed_rows(0, 4))
    assert record.time[0] == 0.0
    assert record.metadata == {"phase": "cruise"}
    assert record.positions.flags.writeable and record.positions.flags.c_contiguous


def test_metadata_keys_come_back_in_ascending_byte_order():
    record = payload(metadata={"zeta": "1", "b": "2", "B": "3", "é": "4"})
    assert list(record.metadata) == ["B", "b", "zeta", "é"]


def test_metadata_accepts_mappings_and_bytes():
    class Frozen(collections.abc.Mapping):
        def __init__(self, items):
            self._items = dict(items)

        def __getitem__(self, key):
            return self._items[key]

        def __iter__(self):
            return iter(self._items)

        def __len__(self):
            return len(self._items)

    record = payload(metadata=Frozen({"mode": b"fast", b"axis": bytearray(b"2")}))
    assert record.metadata == {"axis": "2", "mode": "fast"}


@pytest.mark.parametrize("metadata", [[("k", "v")], {"k": 1}, {1: "v"}, "k=v"])
def test_metadata_must_map_text_to_text(metadata):
    with pytest.raises(TypeError):
        payload(metadata=metadata)


@pytest.mark.parametrize("metadata", [{b"\xff": "v"}, {"k": b"caf\xe9"}, {"k": b"\xed\xa0\x80"}])
def test_metadata_that_could_not_be_read_back_as_text_is_refused(metadata):
    # Metadata reads back as str; bytes that do not decode as UTF-8 would make
    # the record unreadable, so they are refused when it is built.
    for build in (lambda: payload(metadata=metadata),
                  lambda: window.WindowSlice(np.zeros((1, 1)), start_index=0, stop_index=1,
                                             metadata=metadata)):
        with pytest.raises(ValueError, match="metadata keys and values must be valid UTF-8 text"):
            build()


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: window.WindowSlice(np.zeros((3, 2)), start_index=0, stop_index=2),
         "WindowSlice.positions must be shaped [2, 2], got [3, 2]"),
        (lambda: window.WindowSlice(np.zeros((1, 2)), start_index=2, stop_index=2),
         "WindowSlice.stop_index must be greater than start_index"),
        (lambda: payload(compute_time_s=-1.0),
         "WindowPayload.compute_time_s must be finite and nonnegative"),
        (lambda: window.WindowPayload(np.zeros((2, 1)), velocities=[1.0, np.nan], start_index=0,
                                      stop_index=2, compute_time_s=0.0),
         "WindowPayload.velocities must be finite"),
        (lambda: _command_window(vibration_shaping_weight_profile=[0.0, 1.0000001]),
         "TrajectoryWindow.vibration_shaping_weight_profile must lie in [0, 1]"),
        (lambda: window.ShapedTrajectoryWindow(np.zeros((2, 2)), np.zeros((2, 2)),
                                               np.zeros((2, 2)), [0.1, 0.0], 0, 2, False, 0.0),
         "ShapedTrajectoryWindow.time must be nondecreasing"),
        (lambda: window.TaskSpaceShapedWindow(task_trajectory(3), 0, 2, False, 0.0),
         "TaskSpaceShapedWindow.trajectory.positions must be shaped [2, 3], got [3, 3]"),
    ],
)
def test_the_library_validator_decides(build, message):
    with pytest.raises(ValueError) as raised:
        build()
    assert str(raised.value) == message


@pytest.mark.parametrize("orientations, received", [
    (np.ones((3, 1)), "must be shaped [3, 4], got [3, 1]"),
    (np.ones((3, 3)), "must be shaped [3, 4], got [3, 3]"),
    (np.ones((3, 5)), "must be shaped [3, 4], got [3, 5]"),
    ([[0, 0, 0, 1], [0, 0, 0, 0], [0, 0, 0, 1]],
     "must hold quaternions [x, y, z, w] of nonzero finite norm; received [0, 0, 0, 0] at row 1"),
    ([[1e300, 0, 0, 0]] * 3,
     "must hold quaternions [x, y, z, w] of nonzero finite norm; received [1e+300, 0, 0, 0] at row 0"),
    ([[0, 0, 0, 1], [0, 0, 0, 1], [0, 0, np.nan, 1]], "must be finite"),
])
def test_task_space_orientations_are_quaternions(orientations, received):
    """As the task-space commands take them: four components whose norm the
    path can divide by (a component of 1e300 squares past the largest double)."""
    def build(value):
        return window.TaskSpaceShapedTrajectory(
            positions=np.zeros((3, 3)), orientations=value, velocities=np.zeros((3, 3)),
            accelerations=np.zeros((3, 3)), joint_positions=np.zeros((3, 6)), joint_velocities=np.zeros((3, 6)),
            joint_accelerations=np.zeros((3, 6)), time=np.arange(3) * 0.004)
    with pytest.raises(ValueError) as raised:
        build(orientations)
    assert str(raised.value) == "TaskSpaceShapedTrajectory.orientations " + received
    # A quaternion of any other norm is kept as given.
    np.testing.assert_array_equal(build([[0, 0, 0, 2.0]] * 3).orientations, [[0, 0, 0, 2.0]] * 3)


def test_records_read_back_what_was_given():
    shaped = window.ShapedTrajectoryWindow(
        indexed_rows(2, 2), 2 * indexed_rows(2, 2), 3 * indexed_rows(2, 2), [0.1, 0.2], 2, 4,
        True, 0.25)
    np.testing.assert_array_equal(shaped.accelerations, 3 * indexed_rows(2, 2))
    assert (shaped.start_index, shaped.stop_index, shaped.is_tail, shaped.compute_time_s) == (
        2, 4, True, 0.25)
    command = _command_window(vibration_shaping_weight_profile=np.array([0.0, 1.0]))
    np.testing.assert_array_equal(command.vibration_shaping_weight_profile, [0.0, 1.0])
    assert command.states.shape == (2, 3)
    assert task_trajectory(orientations=False).orientations is None
    np.testing.assert_array_equal(task_trajectory().orientations[:, 3], 1.0)


def test_task_space_window_copies_its_trajectory_and_lends_a_view_of_it():
    given = task_trajectory(3)
    record = window.TaskSpaceShapedWindow(given, 5, 8, is_tail=False, compute_time_s=0.0)
    view = record.trajectory
    assert view is not given
    assert isinstance(view, window.TaskSpaceShapedTrajectory)
    del record
    np.testing.assert_array_equal(view.joint_positions, indexed_rows(0, 3, 6))
    for bad in (None, payload()):
        with pytest.raises(TypeError):
            window.TaskSpaceShapedWindow(bad, 0, 3, False, 0.0)


PROPERTIES = {
    "WindowSlice": ["positions", "velocities", "accelerations", "time", "start_index",
                    "stop_index", "metadata"],
    "WindowPayload": ["positions", "velocities", "accelerations", "time", "start_index",
                      "stop_index", "compute_time_s", "metadata"],
    "WindowQualificationResult": ["passed", "compute_fraction_limit", "prefill_windows",
                                  "max_window_s", "p99_window_s", "min_buffer_margin_s",
                                  "underruns", "measured_windows", "qualification_elapsed_s"],
    "TrajectoryWindow": ["command", "states", "command_velocity", "command_acceleration", "time",
                         "start_index", "stop_index", "vibration_shaping_weight_profile",
                         "should_shape"],
    "ShapedTrajectoryWindow": ["positions", "velocities", "accelerations", "time",
                               "start_index", "stop_index", "is_tail", "compute_time_s"],
    "TaskSpaceShapedTrajectory": ["positions", "orientations", "velocities", "accelerations",
                                  "joint_positions", "joint_velocities", "joint_accelerations",
                                  "time"],
    "TaskSpaceShapedWindow": ["trajectory", "start_index", "stop_index", "is_tail",
                              "compute_time_s"],
}
PROPERTIES["ShaperWindowQualificationResult"] = ["window_s"] + PROPERTIES[
    "WindowQualificationResult"]


@pytest.mark.parametrize("name", sorted(PROPERTIES))
def test_each_field_is_a_read_only_property(name):
    cls = getattr(window, name)
    declared = [attr for attr, value in vars(cls).items() if isinstance(value, property)]
    assert declared == PROPERTIES[name]
    samples = {"WindowSlice": lambda: window.WindowSlice(np.zeros((1, 1)), start_index=0,
                                                         stop_index=1),
               "WindowPayload": payload,
               "TrajectoryWindow": _command_window,
               "TaskSpaceShapedTrajectory": task_trajectory,
               "TaskSpaceShapedWindow": lambda: window.TaskSpaceShapedWindow(
                   task_trajectory(1), 0, 1, False, 0.0)}
    if name in samples:
        record = samples[name]()
        for attr in PROPERTIES[name]:
            with pytest.raises(AttributeError):
                setattr(record, attr, getattr(record, attr))


@pytest.mark.parametrize("name", ["WindowQualificationResult", "ShaperWindowQualificationResult"])
def test_result_records_have_no_constructor(name):
    with pytest.raises(TypeError):
        getattr(window, name)()


def test_records_carry_no_instance_dictionary():
    with pytest.raises(AttributeError):
        payload().extra = 1
