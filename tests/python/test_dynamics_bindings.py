"""The Dynamics class of _korrin_shaper: construction and its conversions,
properties, method shapes and errors, inverse-kinematics options and warning,
and the GIL release around native work."""

import builtins
import functools
import json
import math
import os
import pathlib
import re
import threading

import numpy as np
import pytest

import _korrin_shaper
from _korrin_shaper import Dynamics
from backend_fixtures import ur5_shaper
from check_fixtures import lets_go_of_the_interpreter_lock, misaligned, raises_exactly, run_child
from dynamics_fixtures import PANDA_URDF, ROBOTS_DIR, UR5_URDF, data_urdf

Q0 = np.array([0.3, -1.1, 0.9, -0.4, 1.2, 0.7])


@pytest.fixture(scope="module")
def ur5():
    return Dynamics(UR5_URDF)


@pytest.fixture(scope="module")
def chain():
    return Dynamics(data_urdf("mixed_chain"))


def test_root_constants():
    assert _korrin_shaper.CONTINUOUS_JOINT_LIMIT == (-math.tau, math.tau)
    assert _korrin_shaper.PINOCCHIO_UNIVERSE_JOINT_INDEX == 0
    assert type(_korrin_shaper.PINOCCHIO_UNIVERSE_JOINT_INDEX) is int
    with pytest.raises(TypeError):
        _korrin_shaper.InverseKinematicsReport()


# ------------------------------------------------------------ construction

def test_path_forms_give_the_absolute_normalised_path(monkeypatch):
    expected = data_urdf("mixed_chain")
    monkeypatch.chdir(expected.parent)
    relative = os.path.join("..", expected.parent.name, expected.name)
    for given in (relative, pathlib.Path(relative), os.fsencode(relative)):
        dynamics = Dynamics(given)
        assert dynamics.urdf_file == expected
        assert isinstance(dynamics.urdf_file, pathlib.Path)


def test_defaults_and_properties(chain):
    assert chain.tcp_payload == 0.0
    np.testing.assert_array_equal(chain.tcp_payload_com, [0.0, 0.0, 0.0])
    assert chain.robot_object is None
    assert chain.num_joints == 4
    assert chain.joint_names == ["a_revolute", "b_continuous", "c_prismatic", "z_side"]
    assert chain.link_names[-1] == "side_link"
    lower, upper = chain.joint_limits
    np.testing.assert_array_equal(lower, [-2.0, -math.tau, -0.1, -1.5])
    np.testing.assert_array_equal(upper, [2.5, math.tau, 0.2, 1.5])
    assert chain.compute_params() is None
    assert chain.initialize_model() is None


def test_returned_values_are_fresh_copies(chain):
    chain.joint_limits[0][:] = 99.0
    chain.tcp_payload_com[:] = 99.0
    chain.joint_names.append("extra")
    assert chain.joint_limits[0][0] == -2.0
    assert chain.tcp_payload_com[0] == 0.0
    assert len(chain.joint_names) == 4
    for name in ("urdf_file", "robot_object", "tcp_payload", "num_joints", "joint_limits"):
        with pytest.raises(AttributeError):
            setattr(chain, name, None)


def test_payload_robot_object_and_initialize_are_kept():
    marker = object()
    dynamics = Dynamics(UR5_URDF, initialize=True, initial_angles=[0.0] * 6, robot_object=marker,
                        tcp_payload=2, tcp_payload_com=(0.0, 0.0, 0.1))
    assert dynamics.robot_object is marker
    assert dynamics.tcp_payload == 2.0
    np.testing.assert_array_equal(dynamics.tcp_payload_com, [0.0, 0.0, 0.1])
    plain = Dynamics(UR5_URDF, initialize=False)
    same = Dynamics(UR5_URDF, initialize=True)
    np.testing.assert_array_equal(plain.get_mass_matrix(Q0), same.get_mass_matrix(Q0))


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(urdf_file="missing.urdf"), FileNotFoundError, "URDF file not found at missing.urdf"),
    (dict(urdf_file="missing.urdf", tcp_payload="heavy"), ValueError,
     "could not convert string to float: 'heavy'"),
    (dict(urdf_file=UR5_URDF, tcp_payload=-1.0), ValueError,
     "tcp_payload must be a finite value greater than or equal to 0"),
    (dict(urdf_file=UR5_URDF, initial_angles=1.0), ValueError,
     "initial_angles must be one-dimensional"),
    (dict(urdf_file=UR5_URDF, initial_angles=[0.0] * 5), ValueError,
     "Expected 6 joint angles, received shape (5,)"),
    (dict(urdf_file=UR5_URDF, tcp_payload_com=[0.0, 1.0]), ValueError,
     "tcp_payload_com must be a 3-vector"),
    (dict(urdf_file=UR5_URDF, tcp_payload_com=[[0.0, 1.0, 2.0]]), ValueError,
     "tcp_payload_com must be one-dimensional"),
    (dict(urdf_file=UR5_URDF, tcp_payload_com=[0.0, float("nan"), 0.0]), ValueError,
     "tcp_payload_com must be a finite 3-vector"),
    # A modest payload far out overflows the mass matrix as a huge one does.
    (dict(urdf_file=UR5_URDF, tcp_payload=1.0, tcp_payload_com=[1e154, 0.0, 0.0]), ValueError,
     "tcp_payload must leave the mass matrix finite; received 1 kg with its centre of mass at [1e+154, 0, 0] m"),
    (dict(urdf_file=data_urdf("floating")), ValueError,
     f"Failed to load URDF model at {data_urdf('floating')}: joint free is of type \"floating\" "
     "(JointModelFreeFlyer): only revolute, continuous, prismatic and fixed URDF joints are supported"),
    (dict(urdf_file=data_urdf("fixed_only")), RuntimeError,
     f"Failed to load URDF model at {data_urdf('fixed_only')}: Cannot select TCP frame without moving links: "
     "the robot has no revolute, continuous or prismatic joint and no link named tool0"),
    (dict(urdf_file=data_urdf("malformed")), RuntimeError,
     f"Failed to load URDF model at {data_urdf('malformed')}: Error=XML_ERROR_PARSING ErrorID=15 (0xf) "
     "Line number=3"),
])
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error) as raised:
        Dynamics(**kwargs)
    assert str(raised.value) == message


def _arm_urdf(mass="1.0", ixx="0.01", axis="0 1 0"):
    inertial = (f'<inertial><origin xyz="0.1 0 0"/><mass value="{mass}"/><inertia ixx="{ixx}" ixy="0" '
                'ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial>')
    text = '<robot name="arm"><link name="base"/>'
    for i, parent in enumerate(("base", "l0")):
        text += (f'<link name="l{i}">{inertial}</link><joint name="j{i}" type="revolute"><parent link="{parent}"/>'
                 f'<child link="l{i}"/><origin xyz="0.3 0 0"/><axis xyz="{axis}"/>'
                 '<limit lower="-2.5" upper="2.5" effort="50" velocity="3"/></joint>')
    return text + "</robot>"


# The URDF parser drops an inertial it cannot read (the link loads massless)
# and takes a negative or overflowing mass and an axis of no length: each is a
# file that describes no robot, refused with the link or joint and the value.
@pytest.mark.parametrize("values, payload, error, reason", [
    (dict(mass="nan"), 0.0, RuntimeError, 'link l0\'s inertial mass must be a finite number; received "nan"'),
    (dict(mass="heavy"), 0.0, RuntimeError,
     'link l0\'s inertial mass must be a finite number; received "heavy"'),
    (dict(mass="-1.0"), 0.0, RuntimeError, 'link l0\'s mass must not be negative; received "-1.0"'),
    (dict(ixx="nan"), 0.0, RuntimeError, 'link l0\'s inertial ixx must be a finite number; received "nan"'),
    (dict(mass="1e300"), 0.0, RuntimeError,
     "the inertials must leave the mass matrix finite at every configuration within the joint limits; "
     "received link l0's mass 1e300, the largest of them, on bodies within 0.7 m of the joints"),
    (dict(axis="0 0 0"), 0.0, RuntimeError,
     'joint j0\'s axis must be a direction of finite nonzero length; received "0 0 0"'),
    (dict(), 1e308, ValueError, "tcp_payload must leave the mass matrix finite; received 1e+308 kg"),
])
def test_physically_impossible_urdf_values_are_refused(tmp_path, values, payload, error, reason):
    path = tmp_path / "arm.urdf"
    path.write_text(_arm_urdf(**values))
    with pytest.raises(error) as raised:
        Dynamics(path, tcp_payload=payload)
    prefix = f"Failed to load URDF model at {path}: " if error is RuntimeError else ""
    assert str(raised.value) == prefix + reason


def test_indefinite_link_inertia_is_refused_naming_the_link(tmp_path):
    """ixx = iyy = 0.01 and ixy = -1 about the axis (1, 1, 0): the mass matrix
    was [[-0.99]]."""
    path = tmp_path / "arm.urdf"
    path.write_text(
        '<robot name="arm"><link name="base"/>'
        '<link name="l0"><inertial><origin xyz="0 0 0"/><mass value="1.0"/>'
        '<inertia ixx="0.01" ixy="-1.0" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial></link>'
        '<joint name="j0" type="revolute"><parent link="base"/><child link="l0"/><origin xyz="0 0 0"/>'
        '<axis xyz="1 1 0"/><limit lower="-2.5" upper="2.5" effort="50" velocity="3"/></joint></robot>')
    with pytest.raises(RuntimeError) as raised:
        Dynamics(path)
    assert str(raised.value) == (
        f"Failed to load URDF model at {path}: link l0's inertia must leave the mass matrix positive "
        'semidefinite; received ixx="0.01" ixy="-1.0" ixz="0" iyy="0.01" iyz="0" izz="0.01", whose '
        "smallest principal moment is -0.99, and the mass matrix at the neutral configuration has the "
        "eigenvalue -0.99")


@pytest.mark.parametrize("old, new, reason", [
    (b'name="j0"', b'name="j\xe9"', r'joint name must be UTF-8 text; received "j\xE9"'),
    (b'"l1"', b'"l\xe91"', r'link name must be UTF-8 text; received "l\xE91"'),
])
def test_names_that_are_not_utf8_are_refused_at_load(tmp_path, old, new, reason):
    """Such a name loaded, and joint_names or link_names then raised
    UnicodeDecodeError on every read."""
    path = tmp_path / "arm.urdf"
    path.write_bytes(_arm_urdf().encode().replace(old, new))
    with pytest.raises(RuntimeError) as raised:
        Dynamics(path)
    assert str(raised.value) == f"Failed to load URDF model at {path}: {reason}"


def _chain_urdf(count, joint_type="fixed", loop=False):
    """A chain of `count` joints of `joint_type` from link c0, then a revolute
    joint to a tip; with `loop`, the first joint takes its parent from the
    chain's last link instead, and the chain closes a loop beside the base."""
    limit = '<limit lower="-1" upper="1" effort="1" velocity="1"/>'
    parts = ['<robot name="chain"><link name="c0"/>']
    for k in range(1, count + 1):
        parent = f"c{count}" if loop and k == 1 else f"c{k - 1}"
        parts.append(f'<link name="c{k}"/><joint name="q{k}" type="{joint_type}"><parent link="{parent}"/>'
                     f'<child link="c{k}"/><origin xyz="0 0 0.001"/><axis xyz="0 0 1"/>'
                     f'{limit if joint_type != "fixed" else ""}</joint>')
    tip_parent = "base" if loop else f"c{count}"
    parts.append('<link name="base"/>' if loop else "")
    parts.append('<link name="tip"><inertial><mass value="1"/>'
                 '<inertia ixx="1" ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/></inertial></link>'
                 f'<joint name="qt" type="revolute"><parent link="{tip_parent}"/><child link="tip"/>'
                 f'<axis xyz="0 0 1"/>{limit}</joint></robot>')
    return "".join(parts)


def _fan_urdf(children):
    """One revolute joint to an arm link with `children` fixed children."""
    return (_chain_urdf(0)[:-len("</robot>")]
            + "".join(f'<link name="f{k}"/><joint name="fj{k}" type="fixed"><parent link="tip"/>'
                      f'<child link="f{k}"/></joint>' for k in range(children))
            + "</robot>")


_ISLAND = ('<link name="i1"/><link name="i2"/><joint name="k" type="fixed"><parent link="i1"/>'
           '<child link="i2"/></joint></robot>')


# Each refusal names the file and says why, naming the joint or link, and
# nothing reaches the standard error stream. The URDF parser refused these
# with only "Failed to load URDF model at <path>" and printed its reason on
# standard error; pinocchio refused a negative velocity limit without naming
# the joint; a floating joint, unordered limits and a robot without a
# movable joint were refused without the path.
@pytest.mark.parametrize("change, error, reason", [
    (lambda t: t.replace("</robot>", _ISLAND), RuntimeError, ["Two root links found", "[i1]"]),
    (lambda t: t.replace('<parent link="l0"/>', '<parent link="nosuch"/>'), RuntimeError,
     ["parent link [nosuch] of joint [j1] not found"]),
    (lambda t: t.replace('<child link="l1"/>', '<child link="nosuch"/>'), RuntimeError,
     ["child link [nosuch] of joint [j1] not found"]),
    (lambda t: t.replace('name="j1"', 'name="j0"'), RuntimeError, ["joint 'j0' is not unique"]),
    (lambda t: t.replace("</robot>", '<link name="l1"/></robot>'), RuntimeError, ["link 'l1' is not unique"]),
    (lambda t: t.replace('<parent link="l0"/>', ""), RuntimeError,
     ["Joint [j1] is missing a parent and/or child link"]),
    (lambda t: t.replace('<child link="l1"/>', ""), RuntimeError,
     ["Joint [j1] is missing a parent and/or child link"]),
    (lambda t: re.sub(r'(<child link="l1"/>.*?)<limit [^>]*/>', r"\1", t), RuntimeError,
     ["Joint [j1] is of type REVOLUTE but it does not specify limits"]),
    (lambda t: t.replace('lower="-2.5"', 'lower="nan"', 1), RuntimeError,
     ["joint [j0]: lower value (nan) is not a valid float"]),
    (lambda t: t.replace('upper="2.5"', 'upper="inf"', 1), RuntimeError,
     ["joint [j0]: upper value (inf) is not a valid float"]),
    (lambda t: t[:t.index("<joint")], RuntimeError, ["XML_ERROR"]),
    # The parser logs and goes on from a visual it cannot read: of its many
    # messages, the reason keeps those that ended the parse.
    (lambda t: re.sub(r'(<child link="l1"/>.*?)<limit [^>]*/>', r"\1", t).replace(
        "</robot>", "".join(f'<link name="v{k}"><visual><geometry><mesh/></geometry></visual></link>'
                            f'<joint name="vj{k}" type="fixed"><parent link="l1"/><child link="v{k}"/></joint>'
                            for k in range(30)) + "</robot>"), RuntimeError,
     ["Joint [j1] is of type REVOLUTE but it does not specify limits"]),
    (lambda t: t.replace('lower="-2.5" upper="2.5"', 'lower="1e308"', 1), ValueError,
     ["URDF public joint limits must be finite and ordered; joint j0 has lower 1e+308 and upper 0"]),
    (lambda t: t.replace('velocity="3"', 'velocity="-3"', 1), RuntimeError,
     ['joint j0\'s limit velocity must not be negative; received "-3"']),
    (lambda t: t.replace('<axis xyz="0 1 0"/>', '<axis xyz="0 1 0"/><dynamics friction="-0.5"/>', 1), RuntimeError,
     ['joint j0\'s dynamics friction must not be negative; received "-0.5"']),
    (lambda t: t.replace('type="revolute"', 'type="floating"', 1), ValueError,
     ['joint j0 is of type "floating" (JointModelFreeFlyer): only revolute, continuous, prismatic and fixed URDF '
      "joints are supported"]),
    (lambda t: t.replace('type="revolute"', 'type="planar"', 1), ValueError,
     ['joint j0 is of type "planar" (JointModelPlanar with nv=3): only revolute, continuous, prismatic and fixed '
      "URDF joints are supported"]),
    (lambda t: t.replace('type="revolute"', 'type="fixed"'), RuntimeError,
     ["Cannot select TCP frame without moving links: the robot has no revolute, continuous or prismatic joint and "
      "no link named tool0"]),
    (lambda t: t.replace('name="j0"', 'name="sh&#0;oulder"'), RuntimeError,
     ['the attribute name="sh&#0;oulder" of a <joint> element on line 1 holds the character reference "&#0;" to '
      "NUL, a character that XML does not allow"]),
    (lambda t: t.replace('<child link="l1"/>', '<child link="l&#x00;1"/>'), RuntimeError,
     ['the attribute link="l&#x00;1" of a <child> element on line 1 holds the character reference "&#x00;"']),
    # The XML reader takes a reference without digits for NUL too.
    (lambda t: t.replace('name="l1"', 'name="&#;"'), RuntimeError,
     ['the attribute name="&#;" of a <link> element on line 1 holds the character reference "&#;"']),
    (lambda t: t + "\0", RuntimeError, [f"byte {len(_arm_urdf())} is a NUL, which XML text never holds"]),
    (lambda t: _chain_urdf(128, "revolute"), RuntimeError,
     ["the file holds 129 movable joints, more than the 128 a robot may have"]),
    (lambda t: _chain_urdf(1001), RuntimeError,
     ["link tip lies 1002 joints below the root link c0, more than the 1000 a robot may chain"]),
    (lambda t: _fan_urdf(9999), RuntimeError, ["the file holds 10001 links, more than the 10000 a robot may have"]),
    # A loop of thousands of links is named by its first links and a count.
    (lambda t: _chain_urdf(9000, loop=True), RuntimeError,
     ["the joints q2, q3, q4, q5, q6, q7, q8, q9 and 8992 more close a loop through the links c1, c2, c3, c4, c5, "
      "c6, c7, c8 and 8992 more: the joints must form a tree"]),
], ids=["island", "unknown_parent", "unknown_child", "joint_twice", "link_twice", "no_parent", "no_child",
        "no_limit", "nan_limit", "infinite_limit", "truncated", "after_many_messages", "unordered_limits", "negative_velocity",
        "negative_friction", "floating", "planar", "no_movable_joint", "nul_reference_in_a_name",
        "nul_reference_in_a_link", "empty_reference", "nul_byte", "movable_joints", "depth", "links", "long_loop"])
def test_refusals_name_the_file_and_the_cause_and_print_nothing(tmp_path, capfd, change, error, reason):
    path = tmp_path / "robot.urdf"
    path.write_text(change(_arm_urdf()))
    with pytest.raises(error) as raised:
        Dynamics(path)
    message = str(raised.value)
    prefix = f"Failed to load URDF model at {path}: "
    assert message.startswith(prefix), message
    assert all(part in message[len(prefix):] for part in reason), message
    assert len(message) < len(prefix) + 600
    assert capfd.readouterr() == ("", "")


def test_robots_at_the_bounds_load(tmp_path):
    for name, text, joints in [("movable", _chain_urdf(127, "revolute"), 128), ("deep", _chain_urdf(999), 1),
                               ("wide", _fan_urdf(9998), 1)]:
        path = tmp_path / f"{name}.urdf"
        path.write_text(text)
        assert Dynamics(path).num_joints == joints


def test_a_parse_deeper_than_the_threads_stack_holds_is_refused(tmp_path):
    """A thread started with a small stack overflowed it in the parser's
    descent (2.2 KiB per joint); such a load is refused before the parser
    starts, and the same robot loads where the stack holds it."""
    deep = tmp_path / "deep.urdf"
    deep.write_text(_chain_urdf(300))
    outcomes = []

    def load(path):
        try:
            outcomes.append(Dynamics(path).num_joints)
        except RuntimeError as error:
            outcomes.append(str(error))

    previous = threading.stack_size(768 * 1024)
    try:
        for path in (deep, UR5_URDF):
            thread = threading.Thread(target=load, args=(path,))
            thread.start()
            thread.join()
    finally:
        threading.stack_size(previous)
    assert re.fullmatch(rf"Failed to load URDF model at {re.escape(str(deep))}: link tip lies 301 joints below "
                        r"the root link c0, more than the \d+ the calling thread's stack holds while the URDF "
                        r"parser descends them", outcomes[0]), outcomes[0]
    assert outcomes[1] == 6
    assert Dynamics(deep).num_joints == 1


def test_a_loop_of_symbolic_links_is_named_as_such(tmp_path):
    link = tmp_path / "robot.urdf"
    link.symlink_to(link)
    with raises_exactly(FileNotFoundError, f"URDF file not found at {link}: Too many levels of symbolic links"):
        Dynamics(link)


def test_loads_on_several_threads_keep_their_own_reasons(tmp_path, capfd):
    """The parser says why through one process-wide channel: each load,
    whichever thread runs it beside the others, reports its own file's
    reason, and nothing is printed."""
    # Links that the parser reads before it comes to the fault make each
    # parse long beside the rest of a NativeShaper's construction, so that
    # the loads overlap.
    padding = "".join(f'<link name="p{k}"/><joint name="pj{k}" type="fixed"><parent link="l1"/>'
                      f'<child link="p{k}"/></joint>' for k in range(1500))
    arm = _arm_urdf().replace('<robot name="arm">', '<robot name="arm">' + padding)
    texts = {"island": arm.replace("</robot>", _ISLAND),
             "unknown": arm.replace('<parent link="l0"/>', '<parent link="nosuch"/>'),
             "nolimit": re.sub(r'(<child link="l1"/>.*?)<limit [^>]*/>', r"\1", arm),
             "good": arm}
    expected = {"island": "Two root links found", "unknown": "parent link [nosuch] of joint [j1] not found",
                "nolimit": "Joint [j1] is of type REVOLUTE but it does not specify limits", "good": None}
    paths = {}
    for name, text in texts.items():
        paths[name] = tmp_path / f"{name}.urdf"
        paths[name].write_text(text)
    failures = []

    def load(name):
        for _ in range(40):
            try:
                ur5_shaper(urdf_filepath=str(paths[name]), num_joints=2, num_axes=2)
                outcome = None
            except RuntimeError as error:
                outcome = str(error)
            except ValueError as error:  # the two-joint arm against the six-axis model
                outcome = None if "axis count" in str(error) else str(error)
            if expected[name] is None and outcome is not None or (
                    expected[name] is not None and (outcome is None or expected[name] not in outcome
                                                    or str(paths[name]) not in outcome)):
                failures.append((name, outcome))

    threads = [threading.Thread(target=load, args=(name,)) for name in texts for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures[:3]
    assert capfd.readouterr() == ("", "")


def test_a_path_that_is_not_utf8_reads_back_and_is_quoted_escaped(tmp_path):
    directory = os.fsencode(tmp_path)
    path = os.path.join(directory, b"arm\xe9.urdf")
    with open(path, "wb") as file:
        file.write(_arm_urdf().encode())
    dynamics = Dynamics(path)
    assert os.fsencode(dynamics.urdf_file) == path
    with pytest.raises(FileNotFoundError) as raised:
        Dynamics(os.path.join(directory, b"missing\xe9.urdf"))
    assert str(raised.value) == f"URDF file not found at {tmp_path}/missing\\xE9.urdf"


_INERTIA_ENTRY = re.compile(r'\b(ixx|ixy|ixz|iyy|iyz|izz)="([^"]*)"')
_JOINT_OFFSET = re.compile(r'(<joint\b[^>]*type="(?:revolute|continuous|prismatic)"[^>]*>\s*'
                           r'(?:<[^>]*>\s*)*?<origin\b[^>]*?\bxyz=")([^"]*)"')
_PRISMATIC_UPPER = re.compile(r'(<joint\b[^>]*type="prismatic"[^>]*>\s*(?:<[^>]*>\s*)*?'
                              r'<limit\b[^>]*?\bupper=")([^"]*)"')


def _mutant(text, kind, rng):
    """`text` with one moment or product of inertia between 1e296 and the
    largest double (kind 0), one joint offset between 1e150 and 1e156 m
    (kind 1), or one prismatic joint's upper limit between 1e150 and 1e160 m
    (kind 2)."""
    pattern = (_INERTIA_ENTRY, _JOINT_OFFSET, _PRISMATIC_UPPER)[kind]
    matches = list(pattern.finditer(text))
    match = matches[rng.integers(len(matches))]
    if kind == 0:
        value = float(10.0 ** rng.uniform(296.0, 308.25))
        if match.group(1)[1] != match.group(1)[2] and rng.random() < 0.5:
            value = -value
        new = repr(value)
    elif kind == 1:
        new = f"{float(10.0 ** rng.uniform(150.0, 156.0))!r} 0 0"
    else:
        new = repr(float(10.0 ** rng.uniform(150.0, 160.0)))
    start, end = match.span(2)
    return text[:start] + new + text[end:]


@pytest.mark.parametrize("seed", [4701, 4702])
def test_inertials_that_load_keep_the_dynamics_finite_at_every_configuration(tmp_path, seed):
    """Seeded copies of UR5, Panda and the test chain with a huge inertia,
    joint offset or prismatic travel: a copy that loads has a finite mass
    matrix and gravity torque wherever its joints go within their limits
    (UR5 with iyy=1e308 loaded with an infinite mass matrix; a product of
    -1e308, or a prismatic travel of 1e160 m, gave infinite entries away
    from the zero configuration)."""
    rng = np.random.default_rng(seed)
    texts = [pathlib.Path(path).read_text() for path in (UR5_URDF, PANDA_URDF, data_urdf("mixed_chain"))]
    outcomes = []
    for i in range(45):
        kind = i % 3
        candidates = [text for text in texts if kind != 2 or _PRISMATIC_UPPER.search(text)]
        path = tmp_path / f"mutant{i}.urdf"
        path.write_text(_mutant(candidates[rng.integers(len(candidates))], kind, rng))
        try:
            dynamics = Dynamics(path)
        except RuntimeError as error:
            assert "must leave the mass matrix" in str(error)
            outcomes.append("refused")
            continue
        outcomes.append("loaded")
        lower, upper = dynamics.joint_limits
        for q in [np.zeros(len(lower)), upper] + [lower + (upper - lower) * rng.random(len(lower))
                                                  for _ in range(20)]:
            assert np.isfinite(dynamics.get_mass_matrix(q)).all(), (i, q)
            assert np.isfinite(dynamics.get_gravity_torque(q)).all(), (i, q)
    assert "loaded" in outcomes and "refused" in outcomes


def test_every_example_robot_passes_the_value_checks():
    """Exported robots carry moments rounded below zero and link inertias
    outside the physical set (TIAGo's antennas, a moving link of Romeo's):
    none of them is refused for its values, names or mass matrix. (Three are
    refused for their structure: a file the parser cannot read, and two
    without a movable joint or a tool0 link.)"""
    refused = {}
    for path in sorted(ROBOTS_DIR.rglob("*.urdf")):
        try:
            Dynamics(path)
        except (RuntimeError, ValueError) as error:
            refused[path.relative_to(ROBOTS_DIR).as_posix()] = str(error).split(": ", 1)[1]
    without_joints = "Cannot select TCP frame without moving links: the robot has no revolute, continuous or " \
                     "prismatic joint and no link named tool0"
    assert refused == {"hector_description/robots/quadrotor_base.urdf": without_joints,
                       "iris_description/robots/iris_simple.urdf": without_joints,
                       "ur_description/urdf/ur3.urdf": "No name given for the robot."}


def _joint_graph(rng, fault):
    """Joints (name, parent link, child link) of a random tree from "base",
    with one fault added: a second parent joint of a link, a link its own
    child, a loop of 2 or 3 links beside the tree, or a chain hanging from
    such a loop. Returns the joints in random file order and the links that
    the refusal must name (none for the tree alone)."""
    links = ["base"] + [f"l{i}" for i in range(1, int(rng.integers(2, 9)))]
    joints = [(f"j{i}", links[int(rng.integers(i))], links[i]) for i in range(1, len(links))]
    named = []
    if fault == "two_parents":
        child = links[int(rng.integers(1, len(links)))]
        parent = rng.choice([link for link in links if link != child])
        joints.append(("x", str(parent), child))
        named = [child]
    elif fault == "own_child":
        link = links[int(rng.integers(len(links)))]
        joints.append(("x", link, link))
        named = [link]
    elif fault in ("loop2", "loop3", "below_loop"):
        loop = [f"m{i}" for i in range(3 if fault == "loop3" else 2)]
        joints += [(f"x{i}", loop[i], loop[(i + 1) % len(loop)]) for i in range(len(loop))]
        if fault == "below_loop":
            joints += [("y0", loop[0], "n0"), ("y1", "n0", "n1")]
        named = loop
    order = rng.permutation(len(joints))
    return [joints[i] for i in order], named


def _graph_urdf(joints):
    links = []
    for _, parent, child in joints:
        links += [link for link in (parent, child) if link not in links]
    inertial = ('<inertial><origin xyz="0.1 0 0"/><mass value="1"/>'
                '<inertia ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial>')
    text = '<robot name="graph">' + "".join(f'<link name="{link}">{inertial}</link>' for link in links)
    for name, parent, child in joints:
        text += (f'<joint name="{name}" type="revolute"><parent link="{parent}"/><child link="{child}"/>'
                 '<origin xyz="0.3 0 0"/><axis xyz="0 0 1"/>'
                 '<limit lower="-2" upper="2" effort="10" velocity="1"/></joint>')
    return text + "</robot>"


_TREE = ": the joints must form a tree"


def _faulty_robot(rng, fault):
    """The URDF text of a random tree from "base" with one fault, the names
    its refusal must give and a phrase it must hold (None for a robot that
    loads). The faults: those of _joint_graph, a link joined to nothing that
    leads to the root, a joint naming a link that does not exist, two joints
    of one name, a revolute joint without limits, a NUL character reference
    in a joint's name, a chain deeper than 1,000 joints below a link (and one
    that is not), and a file cut short."""
    joints, named = _joint_graph(rng, fault if fault in _GRAPH_FAULTS else "none")
    phrase = None if fault == "none" else _TREE
    joint = joints[int(rng.integers(len(joints)))][0]
    if fault == "island":
        joints.append(("k", "i1", "i2"))
        named, phrase = ["i1"], "Two root links found"
    text = _graph_urdf(joints)
    if fault == "unknown_link":
        text = re.sub(rf'(<joint name="{joint}" type="revolute"><parent link=")[^"]*"', r'\1nowhere"', text)
        named, phrase = [joint, "nowhere"], "not found"
    elif fault == "joint_twice":
        other = next(name for name, _, _ in joints if name != joint)
        text = text.replace(f'name="{other}"', f'name="{joint}"')
        named, phrase = [joint], "is not unique"
    elif fault == "no_limit":
        text = re.sub(rf'(<joint name="{joint}" .*?)<limit [^>]*/>', r"\1", text)
        named, phrase = [joint], "does not specify limits"
    elif fault == "nul_name":
        text = text.replace(f'name="{joint}"', f'name="{joint[:1]}&#0;{joint[1:]}"')
        named, phrase = [f"{joint[:1]}&#0;{joint[1:]}"], "to NUL"
    elif fault in ("deep", "deep_enough"):
        depth = int(rng.integers(1001, 3000)) if fault == "deep" else int(rng.integers(100, 990))
        parent = joints[int(rng.integers(len(joints)))][2]
        chain = "".join(f'<link name="d{k}"/><joint name="dj{k}" type="fixed"><parent link="{parent if k == 0 else f"d{k - 1}"}"/>'
                        f'<child link="d{k}"/></joint>' for k in range(depth))
        text = text.replace("</robot>", chain + "</robot>")
        named, phrase = ([f"d{depth - 1}"], "joints below the root link base") if fault == "deep" else ([], None)
    elif fault == "cut":
        text = text[:int(rng.integers(len(text) - 1))]
        named, phrase = [], "XML_ERROR"
    return text, named, phrase


_GRAPH_FAULTS = ["none", "two_parents", "own_child", "loop2", "loop3", "below_loop"]


def test_faulty_robots_are_refused_naming_the_cause(tmp_path):
    """Seeded robots, each with one fault of _faulty_robot or none, loaded by
    Dynamics and NativeShaper in a child process, so that a crash fails this
    test: each fault is refused naming the file and its joints or links, the
    same by both, with nothing on the standard error stream, and each sound
    robot loads. pinocchio's parser walked a loop until the stack overflowed,
    and a chain of 4,000 joints alike; the parser's own refusals said why on
    standard error only."""
    rng = np.random.default_rng(20261216)
    faults = _GRAPH_FAULTS + ["island", "unknown_link", "joint_twice", "no_limit", "nul_name", "deep",
                              "deep_enough", "cut"]
    cases = []
    for i in range(6 * len(faults)):
        fault = faults[i % len(faults)]
        text, named, phrase = _faulty_robot(rng, fault)
        path = tmp_path / f"robot{i}.urdf"
        path.write_text(text)
        cases.append((str(path), fault, named, phrase))
    script = f"""
import json, sys
sys.path.insert(0, {str(pathlib.Path(__file__).resolve().parent)!r})
import _korrin_shaper
from backend_fixtures import ur5_shaper
for path in {[path for path, _, _, _ in cases]!r}:
    outcome = []
    for load in (_korrin_shaper.Dynamics, lambda path: ur5_shaper(urdf_filepath=path)):
        try:
            load(path)
            outcome.append("loaded")
        except Exception as error:
            outcome.append(type(error).__name__ + ": " + str(error))
    print(json.dumps(outcome), flush=True)
"""
    child = run_child(script)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stderr == ""
    outcomes = [json.loads(line) for line in child.stdout.splitlines()]
    assert len(outcomes) == len(cases)
    for (path, fault, named, phrase), (dynamics, shaper) in zip(cases, outcomes):
        if phrase is None:
            assert dynamics == "loaded", (path, dynamics)
            continue
        prefix = f"RuntimeError: Failed to load URDF model at {path}: "
        assert shaper == dynamics, (fault, dynamics, shaper)
        assert dynamics.startswith(prefix) and phrase in dynamics[len(prefix):], (fault, dynamics)
        assert all(re.search(rf"(?<![\w&#;]){re.escape(name)}(?![\w&#;])", dynamics[len(prefix):])
                   for name in named), (fault, named, dynamics)


@pytest.mark.parametrize("kwargs", [dict(urdf_file=3), dict(urdf_file=UR5_URDF, initialize="yes")])
def test_construction_type_errors(kwargs):
    with pytest.raises(TypeError):
        Dynamics(**kwargs)


# ----------------------------------------------------------------- methods

def test_single_configuration_shapes_and_inputs(ur5):
    assert ur5.get_mass_matrix(Q0.tolist()).shape == (6, 6)
    assert ur5.get_jacobian_matrix(tuple(Q0)).shape == (6, 6)
    assert ur5.get_transformation_matrix(Q0).shape == (4, 4)
    assert ur5.get_rotation_matrix(Q0).shape == (3, 3)
    assert ur5.get_individual_transformation_matrix(2, Q0).shape == (4, 4)
    assert ur5.get_individual_rotation_matrix(5, Q0).shape == (3, 3)
    np.testing.assert_array_equal(ur5.get_mass_matrix(np.zeros(6, dtype=np.int64)),
                                  ur5.get_mass_matrix(np.zeros(6)))
    position, quaternion = ur5.get_forward_kinematics(Q0)
    np.testing.assert_array_equal(position, ur5.get_transformation_matrix(Q0)[:3, 3])
    assert quaternion.shape == (4,)
    assert np.linalg.norm(quaternion) == pytest.approx(1.0, abs=1e-14)
    positions = ur5.get_position_vectors()
    assert len(positions) == 6 and all(p.shape == (3,) for p in positions)
    np.testing.assert_array_equal(np.array(positions), np.array(ur5.get_position_vectors(np.zeros(6))))
    axes = ur5.get_joint_axes(Q0)
    np.testing.assert_array_equal(np.array(axes).T, ur5.get_jacobian_matrix(Q0)[3:])
    result = ur5.get_mass_matrix(Q0)
    assert result.flags.writeable and result.flags.c_contiguous and result.dtype == np.float64


def test_gravity_defaults_to_standard_gravity(ur5):
    np.testing.assert_array_equal(ur5.get_gravity_torque(Q0),
                                  ur5.get_gravity_torque(Q0, [0.0, 0.0, -9.81]))
    np.testing.assert_array_equal(ur5.get_gravity_torques_batch(np.array([Q0])),
                                  ur5.get_gravity_torque(Q0)[None, :])
    with pytest.raises(ValueError, match=r"^g_world must be a 3-vector$"):
        ur5.get_gravity_torque(Q0, [0.0, -9.81])
    with pytest.raises(ValueError, match=r"^g_world must be one-dimensional$"):
        ur5.get_gravity_torque(Q0, [[0.0, 0.0, -9.81]])
    with pytest.raises(ValueError, match=r"^gravity vector must be a finite shape \(3,\) vector$"):
        ur5.get_gravity_torque(Q0, [0.0, np.inf, 0.0])


def test_link_transforms_and_dict_agree(chain):
    q = [0.3, 1.2, 0.05, -0.7]
    stack = chain.get_link_transforms(q)
    entries = chain.get_link_transform_dict(q)
    assert stack.shape == (len(chain.link_names), 4, 4)
    assert list(entries) == chain.link_names
    for transform, (name, value) in zip(stack, entries.items()):
        np.testing.assert_array_equal(transform, value)
        np.testing.assert_array_equal(value, chain.get_transformation_matrix(q, name))


def test_link_transforms_of_a_robot_without_joints():
    fixed = Dynamics(data_urdf("fixed_only_tool0"))
    assert fixed.num_joints == 0
    assert fixed.get_jacobian_matrix([]).shape == (6, 0)
    assert fixed.get_mass_matrix([]).shape == (0, 0)
    assert fixed.get_position_vectors() == []
    with pytest.raises(IndexError, match=r"^Joint index 0 out of range for 0 transforms$"):
        fixed.get_individual_transformation_matrix(0, [])
    for damping in (0.0, 1e-3):
        solved, report = fixed.get_inverse_kinematics([1.0, 0.2, 0.3, 0.0, 0.0, 0.0, 1.0], [],
                                                      max_iters=3, damping=damping, get_report=True)
        assert solved.shape == (0,)
        assert not report.converged and report.num_iterations == 3
        np.testing.assert_allclose(report.position_error, [0.9, 0.0, 0.0], atol=1e-15)


BATCH_METHODS = [
    ("get_mass_matrices_batch", "get_mass_matrix", lambda n: (n, n)),
    ("get_jacobian_matrices_batch", "get_jacobian_matrix", lambda n: (6, n)),
    ("get_transformation_matrices_batch", "get_transformation_matrix", lambda n: (4, 4)),
    ("get_rotation_matrices_batch", "get_rotation_matrix", lambda n: (3, 3)),
]


@pytest.mark.parametrize("batch_name, single_name, shape", BATCH_METHODS)
def test_batch_rows_equal_single_results(ur5, batch_name, single_name, shape):
    rng = np.random.default_rng(0)
    batch = rng.uniform(-2.0, 2.0, size=(5, 6))
    stacked = getattr(ur5, batch_name)(batch)
    assert stacked.shape == (5,) + shape(6)
    for row, result in zip(batch, stacked):
        np.testing.assert_array_equal(result, getattr(ur5, single_name)(row))
    assert getattr(ur5, batch_name)(np.empty((0, 6))).shape == (0,) + shape(6)


def test_forward_kinematics_and_gravity_batches(ur5):
    batch = np.array([Q0, -Q0])
    positions, quaternions = ur5.get_forward_kinematics_batch(batch)
    for k, row in enumerate(batch):
        position, quaternion = ur5.get_forward_kinematics(row)
        np.testing.assert_array_equal(positions[k], position)
        np.testing.assert_array_equal(quaternions[k], quaternion)
    empty_positions, empty_quaternions = ur5.get_forward_kinematics_batch(np.empty((0, 6)))
    assert empty_positions.shape == (0, 3) and empty_quaternions.shape == (0, 4)
    assert ur5.get_gravity_torques_batch(np.empty((0, 6))).shape == (0, 6)


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.get_mass_matrix([Q0]), ValueError, "joint_angles must be one-dimensional"),
    (lambda d: d.get_mass_matrix(Q0[:5]), ValueError,
     "Expected 6 joint angles, received shape (5,)"),
    (lambda d: d.get_jacobian_matrix(np.r_[Q0[:5], np.nan]), ValueError,
     "joint angles must contain only finite values"),
    (lambda d: d.get_mass_matrices_batch(Q0), ValueError,
     "joint_angles_batch must be two-dimensional"),
    (lambda d: d.get_forward_kinematics_batch(np.zeros((2, 5))), ValueError,
     "Expected joint angle batch shape (num_samples, 6), received shape (2, 5)"),
    (lambda d: d.get_gravity_torques_batch(np.full((1, 6), np.inf)), ValueError,
     "joint angle batch must contain only finite values"),
    (lambda d: d.get_individual_transformation_matrix(-1, "not angles"), IndexError,
     "Joint index -1 out of range"),
    (lambda d: d.get_individual_rotation_matrix(6, Q0), IndexError,
     "Joint index 6 out of range for 6 transforms"),
])
def test_method_errors(ur5, call, error, message):
    with pytest.raises(error) as raised:
        call(ur5)
    assert str(raised.value) == message


@pytest.mark.parametrize("name, quoted", [
    ("gripper", "gripper"),
    # Not tool0, which the robot has: the message once ended at the NUL.
    ("tool0\x00x", "tool0\\x00x"),
])
def test_unknown_link_raises_key_error(ur5, name, quoted):
    with pytest.raises(KeyError) as raised:
        ur5.get_transformation_matrix(Q0, name)
    assert raised.value.args == (f"URDF link '{quoted}' not found in {UR5_URDF}",)
    with pytest.raises(KeyError) as raised:
        ur5.get_jacobian_matrix(Q0, link_name=name)
    assert raised.value.args == (f"URDF link '{quoted}' not found in {UR5_URDF}",)


def test_link_name_and_index_of_another_type_raise_type_error(ur5):
    with pytest.raises(TypeError):
        ur5.get_jacobian_matrix(Q0, 3)
    with pytest.raises(TypeError):
        ur5.get_individual_transformation_matrix(1.0, Q0)


# ------------------------------------------------------- inverse kinematics

def pose_of(dynamics, q):
    position, quaternion = dynamics.get_forward_kinematics(q)
    return np.r_[position, quaternion]


def test_inverse_kinematics_defaults_return_angles(ur5, capsys):
    solved = ur5.get_inverse_kinematics(pose_of(ur5, Q0), Q0 + 0.02)
    assert isinstance(solved, np.ndarray) and solved.shape == (6,)
    np.testing.assert_allclose(pose_of(ur5, solved)[:3], pose_of(ur5, Q0)[:3], atol=1e-8)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("kwargs, iterations", [(dict(max_iters=0), 0), (dict(tol=0.0), 200)])
def test_inverse_kinematics_warns_when_it_does_not_converge(ur5, capsys, kwargs, iterations):
    solved, report = ur5.get_inverse_kinematics(pose_of(ur5, Q0), Q0, get_report=True, **kwargs)
    assert not report.converged
    assert report.num_iterations == iterations
    assert capsys.readouterr().out == (
        f"Warning: IK did not converge within the maximum iterations ({iterations} iters).\n")
    if iterations == 0:
        np.testing.assert_array_equal(solved, Q0)


def test_inverse_kinematics_report_fields(ur5):
    _, report = ur5.get_inverse_kinematics(pose_of(ur5, Q0), Q0 + 0.02, get_report=True)
    assert isinstance(report, _korrin_shaper.InverseKinematicsReport)
    assert report.converged is True
    assert report.position_error.shape == (3,) and report.rotation_error.dtype == np.float64
    assert report.position_error_mag == pytest.approx(np.linalg.norm(report.position_error))
    assert report.rotation_error_mag == pytest.approx(np.linalg.norm(report.rotation_error))
    assert type(report.num_iterations) is int


def test_inverse_kinematics_joint_limit_table(ur5, chain):
    pose = pose_of(ur5, Q0)
    table = np.column_stack([Q0 - 0.01, Q0 + 0.01])
    solved = ur5.get_inverse_kinematics(pose, np.zeros(6), joint_limits=table, max_iters=20)
    assert np.all(np.abs(solved - Q0) <= 0.01 + 1e-15)
    message = r"^joint_limits must provide one \(lower, upper\) pair per public joint$"
    for bad in (table.T, Q0):
        with pytest.raises(ValueError, match=message):
            ur5.get_inverse_kinematics(pose, Q0, joint_limits=bad)
    # With n = 4, a (4, 2) table is one row per joint.
    q = np.array([0.3, 1.2, 0.05, -0.7])
    square = np.array([[-0.5, 0.5], [-1.0, 2.0], [-0.1, 0.2], [-1.0, 1.0]])
    solved = chain.get_inverse_kinematics(pose_of(chain, q), np.zeros(4), joint_limits=square,
                                          max_iters=5)
    assert np.all((solved >= square[:, 0]) & (solved <= square[:, 1]))


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(target_pose="not a pose", max_iters=-1), ValueError, "max_iters must be nonnegative"),
    (dict(target_pose=np.zeros((1, 7))), ValueError, "target_pose must be one-dimensional"),
    (dict(target_pose=np.zeros(6)), ValueError,
     "Target position must be a finite shape (7,) vector"),
    (dict(target_pose=np.zeros(7)), ValueError, "target quaternion must have nonzero finite norm"),
    (dict(tol=-1.0), ValueError,
     "IK tolerance, step_limit, and damping must be finite and nonnegative"),
    (dict(link_name="gripper"), KeyError, None),
])
def test_inverse_kinematics_errors(ur5, kwargs, error, message):
    arguments = dict(target_pose=pose_of(ur5, Q0), initial_angles=Q0)
    arguments.update(kwargs)
    with pytest.raises(error) as raised:
        ur5.get_inverse_kinematics(**arguments)
    if message is not None:
        assert str(raised.value) == message


def test_inverse_kinematics_scaled_quaternion_gives_the_same_solution(ur5):
    pose = pose_of(ur5, Q0)
    scaled = pose.copy()
    scaled[3:] *= 4.0
    seed = Q0 + 0.05
    np.testing.assert_allclose(ur5.get_inverse_kinematics(scaled, seed, tol=1e-12, max_iters=5),
                               ur5.get_inverse_kinematics(pose, seed, tol=1e-12, max_iters=5),
                               atol=1e-12)


def test_warning_goes_through_the_current_print(ur5, monkeypatch, capsys):
    received = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: received.append((args, kwargs)))
    ur5.get_inverse_kinematics(pose_of(ur5, Q0), Q0, max_iters=0)
    assert received == [(("Warning: IK did not converge within the maximum iterations (0 iters).",),
                         {})]
    monkeypatch.delattr(builtins, "print")
    ur5.get_inverse_kinematics(pose_of(ur5, Q0), Q0, max_iters=0)
    monkeypatch.undo()
    assert capsys.readouterr().out == ""


# ------------------------------------------------------------ array views

def parts(result):
    """The arrays of a result: itself, or those of a tuple or list."""
    return list(result) if isinstance(result, (tuple, list)) else [result]


@pytest.mark.parametrize("call", [
    lambda d, view: d.get_mass_matrix(view(Q0)),
    lambda d, view: d.get_jacobian_matrix(view(Q0), "forearm_link"),
    lambda d, view: d.get_position_vectors(view(Q0)),
    lambda d, view: d.get_forward_kinematics_batch(view(np.array([Q0, -Q0]))),
    lambda d, view: d.get_gravity_torque(view(Q0), view([0.5, 1.0, -9.81])),
    lambda d, view: d.get_inverse_kinematics(
        view(pose_of(d, Q0)), view(Q0 + 0.02), joint_limits=view(np.column_stack([Q0 - 1, Q0 + 1])),
        max_iters=3),
    lambda d, view: Dynamics(UR5_URDF, initial_angles=view(Q0), tcp_payload=1.5,
                             tcp_payload_com=view([0.0, 0.02, 0.1])).get_mass_matrix(Q0),
], ids=["angles", "angles and link", "optional angles", "batch", "gravity", "ik", "constructor"])
def test_misaligned_views_read_like_aligned_arrays(ur5, call):
    from_views = parts(call(ur5, misaligned))
    from_arrays = parts(call(ur5, np.asarray))
    assert len(from_views) == len(from_arrays)
    for got, expected in zip(from_views, from_arrays):
        np.testing.assert_array_equal(got, expected)


# -------------------------------------------------------------------- GIL

def test_native_work_runs_without_the_gil(ur5):
    """A batch call lets go of the interpreter lock while it computes, and a
    single call too; reading a property keeps it."""
    # Already a contiguous float64 array: converting it runs no numpy work
    # that could let go of the GIL on its own.
    batch = np.tile(Q0, (5000, 1))
    assert lets_go_of_the_interpreter_lock(functools.partial(ur5.get_gravity_torques_batch, batch),
                                           calls_per_round=10)
    assert lets_go_of_the_interpreter_lock(functools.partial(ur5.get_forward_kinematics, Q0))
    assert not lets_go_of_the_interpreter_lock(functools.partial(getattr, ur5, "joint_names"))


def test_threads_share_one_dynamics_object(ur5):
    """Each call brings its own workspace: concurrent calls on one object agree
    with the same calls made one after another."""
    rng = np.random.default_rng(9)
    batches = [rng.uniform(-2.0, 2.0, size=(3000, 6)) for _ in range(4)]
    expected = [(ur5.get_mass_matrices_batch(b), ur5.get_gravity_torques_batch(b)) for b in batches]
    results = [None] * len(batches)

    def work(k):
        results[k] = (ur5.get_mass_matrices_batch(batches[k]),
                      ur5.get_gravity_torques_batch(batches[k]))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(batches))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for (mass, gravity), (expected_mass, expected_gravity) in zip(results, expected):
        np.testing.assert_array_equal(mass, expected_mass)
        np.testing.assert_array_equal(gravity, expected_gravity)


SINGLE_CALLS = [
    lambda d, q, g: d.get_forward_kinematics(q),
    lambda d, q, g: d.get_jacobian_matrix(q),
    lambda d, q, g: d.get_jacobian_matrix(q, "forearm_link"),
    lambda d, q, g: d.get_mass_matrix(q),
    lambda d, q, g: d.get_gravity_torque(q, g),
    lambda d, q, g: d.get_transformation_matrix(q, "wrist_1_link"),
    lambda d, q, g: d.get_individual_rotation_matrix(2, q),
    lambda d, q, g: d.get_position_vectors(q),
    lambda d, q, g: d.get_link_transforms(q),
    lambda d, q, g: d.get_joint_axes(q),
    lambda d, q, g: d.get_inverse_kinematics(pose_of(d, q), q + 0.01, get_report=True)[0],
]


def test_many_threads_hammering_one_dynamics_get_the_serial_results(ur5):
    """Single-configuration calls of every kind from many threads at once,
    each thread with a gravity of its own: no call sees another's workspace,
    so every result equals the one computed serially."""
    thread_count, rounds = 8, 30
    rng = np.random.default_rng(15)
    angles = rng.uniform(-2.0, 2.0, size=(thread_count, rounds, 6))
    gravities = rng.normal(scale=9.81, size=(thread_count, 3))

    def run(k, r, c):
        return parts(SINGLE_CALLS[c](ur5, angles[k, r], gravities[k]))

    # Each thread walks the calls in its own rotation, so kinds mix at once.
    plan = [[(r, (r + k) % len(SINGLE_CALLS)) for r in range(rounds)] for k in range(thread_count)]
    expected = [[run(k, r, c) for r, c in plan[k]] for k in range(thread_count)]
    results = [None] * thread_count
    failures = []
    barrier = threading.Barrier(thread_count)

    def work(k):
        barrier.wait()
        try:
            results[k] = [run(k, r, c) for r, c in plan[k]]
        except Exception as error:  # reported below, on the test's thread
            failures.append(error)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(thread_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    for got_thread, expected_thread in zip(results, expected):
        for got, wanted in zip(got_thread, expected_thread):
            assert len(got) == len(wanted)
            for got_part, wanted_part in zip(got, wanted):
                np.testing.assert_array_equal(got_part, wanted_part)
