"""Robots for the Dynamics tests and an independent numpy model of a URDF.

The reference composes the URDF's joint origins, axes and inertials directly
from the XML, so it shares nothing with pinocchio's parser or algorithms.
"""

import pathlib
import sysconfig
import xml.etree.ElementTree as ElementTree

import numpy as np

_SITE = pathlib.Path(sysconfig.get_paths()["purelib"])
ROBOTS_DIR = _SITE / "cmeel.prefix" / "share" / "example-robot-data" / "robots"
UR5_URDF = ROBOTS_DIR / "ur_description" / "urdf" / "ur5_robot.urdf"
PANDA_URDF = ROBOTS_DIR / "panda_description" / "urdf" / "panda.urdf"
TEST_URDF_DIR = pathlib.Path(__file__).resolve().parents[1] / "data" / "dynamics"


def data_urdf(name):
    return TEST_URDF_DIR / f"{name}.urdf"


def _vector(text, default="0 0 0"):
    return np.array([float(v) for v in (text or default).split()])


def rpy_matrix(roll, pitch, yaw):
    cr, sr, cp, sp, cy, sy = (np.cos(roll), np.sin(roll), np.cos(pitch), np.sin(pitch),
                              np.cos(yaw), np.sin(yaw))
    rx = np.array([[1, 0, 0], [0, cr, -sr], [0, sr, cr]])
    ry = np.array([[cp, 0, sp], [0, 1, 0], [-sp, 0, cp]])
    rz = np.array([[cy, -sy, 0], [sy, cy, 0], [0, 0, 1]])
    return rz @ ry @ rx


def axis_rotation(axis, angle):
    axis = axis / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * (k @ k)


def _origin(element):
    transform = np.eye(4)
    if element is not None:
        transform[:3, :3] = rpy_matrix(*_vector(element.get("rpy")))
        transform[:3, 3] = _vector(element.get("xyz"))
    return transform


class UrdfReference:
    """Forward kinematics and link inertials straight from the URDF XML."""

    def __init__(self, path):
        root = ElementTree.parse(path).getroot()
        self.joints = {}
        self.parent_joint_of_link = {}
        for joint in root.findall("joint"):
            name = joint.get("name")
            child = joint.find("child").get("link")
            self.joints[name] = {
                "type": joint.get("type"),
                "parent": joint.find("parent").get("link"),
                "child": child,
                "origin": _origin(joint.find("origin")),
                "axis": _vector(joint.find("axis").get("xyz") if joint.find("axis") is not None
                                else None, "1 0 0"),
            }
            self.parent_joint_of_link[child] = name
        self.inertials = {}
        for link in root.findall("link"):
            inertial = link.find("inertial")
            if inertial is None:
                continue
            origin = _origin(inertial.find("origin"))
            values = {k: float(v) for k, v in inertial.find("inertia").attrib.items()}
            tensor = np.array([[values["ixx"], values["ixy"], values["ixz"]],
                               [values["ixy"], values["iyy"], values["iyz"]],
                               [values["ixz"], values["iyz"], values["izz"]]])
            self.inertials[link.get("name")] = (
                float(inertial.find("mass").get("value")), origin, tensor)

    def link_transform(self, link, angles_by_joint):
        """World transform of a link: the chain of joint origins and motions."""
        transform = np.eye(4)
        while link in self.parent_joint_of_link:
            joint = self.joints[self.parent_joint_of_link[link]]
            motion = np.eye(4)
            q = angles_by_joint.get(self.parent_joint_of_link[link], 0.0)
            if joint["type"] in ("revolute", "continuous"):
                motion[:3, :3] = axis_rotation(joint["axis"], q)
            elif joint["type"] == "prismatic":
                motion[:3, 3] = joint["axis"] / np.linalg.norm(joint["axis"]) * q
            transform = joint["origin"] @ motion @ transform
            link = joint["parent"]
        return transform

    def links(self):
        names = set(self.parent_joint_of_link)
        names.update(j["parent"] for j in self.joints.values())
        return names


def rotation_vector(rotation):
    """SO(3) logarithm by the angle-axis formula (angles well below pi here)."""
    angle = np.arccos(np.clip((np.trace(rotation) - 1) / 2, -1.0, 1.0))
    if angle < 1e-12:
        return 0.5 * np.array([rotation[2, 1] - rotation[1, 2], rotation[0, 2] - rotation[2, 0],
                               rotation[1, 0] - rotation[0, 1]])
    return angle / (2 * np.sin(angle)) * np.array(
        [rotation[2, 1] - rotation[1, 2], rotation[0, 2] - rotation[2, 0],
         rotation[1, 0] - rotation[0, 1]])


def random_angles(dynamics, rng):
    lower, upper = dynamics.joint_limits
    return rng.uniform(np.maximum(lower, -3.0), np.minimum(upper, 3.0))
