"""Dynamics single-configuration methods from Python next to pinocchio's own
Python binding (PyPI `pin`, the pinocchio version the library links) doing the
same computation on the same robot and configuration, in one run.

One line per method: our time per call, pinocchio's, and the ratio. The
pinocchio side returns what our method returns (the same arrays, lists or
dict), built the way a pinocchio user would build it; a check before timing
makes sure both sides agree.

    .venv/bin/python bench/dynamics_vs_pinocchio.py [urdf path]

Defaults to the UR5 of example-robot-data. The tool frame is ours: "tool0"
when the robot has it, else the link that the last joint moves.
"""

import pathlib
import sys
import sysconfig
import timeit

import numpy as np
import pinocchio as pin

import _korrin_shaper

ROBOTS = pathlib.Path(sysconfig.get_paths()["purelib"]) / "cmeel.prefix/share/example-robot-data/robots"
URDF = sys.argv[1] if len(sys.argv) > 1 else str(ROBOTS / "ur_description/urdf/ur5_robot.urdf")
CALLS = 2000
ROUNDS = 9
LOCAL_WORLD_ALIGNED = pin.ReferenceFrame.LOCAL_WORLD_ALIGNED


def best_microseconds(ours, peer):
    """Best of several rounds, ours and the peer alternating round by round so
    that load from other processes hits both alike."""
    best_ours = best_peer = float("inf")
    for _ in range(ROUNDS):
        best_ours = min(best_ours, timeit.timeit(ours, number=CALLS) / CALLS)
        best_peer = min(best_peer, timeit.timeit(peer, number=CALLS) / CALLS)
    return best_ours * 1e6, best_peer * 1e6


class PinocchioPeer:
    """The same computations written against pinocchio's Python binding."""

    def __init__(self, urdf, dynamics):
        self.model = pin.buildModelFromUrdf(urdf)
        self.data = self.model.createData()
        if "tool0" in dynamics.link_names:
            self.tcp = self.model.getFrameId("tool0", pin.BODY)
        else:
            self.tcp = self.child_link(dynamics.joint_names[-1])
        self.links = [self.model.getFrameId(name, pin.BODY) for name in dynamics.link_names]
        self.link_names = list(dynamics.link_names)
        self.joints = list(range(1, self.model.njoints))
        # Jacobian rows of each joint's axis: linear for a prismatic joint.
        self.axis_rows = [slice(0, 3) if self.model.joints[j].shortname().startswith("JointModelP")
                          else slice(3, 6) for j in self.joints]
        self.lower = self.model.lowerPositionLimit
        self.upper = self.model.upperPositionLimit

    def child_link(self, joint_name):
        """The first link after a joint's frame: the link the joint moves."""
        frame = self.model.getFrameId(joint_name, pin.JOINT) + 1
        while self.model.frames[frame].type != pin.FrameType.BODY:
            frame += 1
        return frame

    def place(self, q, frame):
        pin.forwardKinematics(self.model, self.data, q)
        return pin.updateFramePlacement(self.model, self.data, frame)

    def forward_kinematics(self, q):
        # Position and quaternion (x, y, z, w) in one array.
        return pin.SE3ToXYZQUAT(self.place(q, self.tcp))

    def jacobian(self, q, frame=None):
        frame = self.tcp if frame is None else frame
        return pin.computeFrameJacobian(self.model, self.data, q, frame, LOCAL_WORLD_ALIGNED)

    def mass_matrix(self, q):
        return pin.crba(self.model, self.data, q)

    def gravity_torque(self, q):
        # The holding torque: the negative of ours, the torque gravity exerts.
        return pin.computeGeneralizedGravity(self.model, self.data, q)

    def transformation(self, q, frame=None):
        return self.place(q, self.tcp if frame is None else frame).homogeneous

    def rotation(self, q):
        return self.place(q, self.tcp).rotation

    def position_vectors(self, q):
        pin.forwardKinematics(self.model, self.data, q)
        return [self.data.oMi[j].translation for j in self.joints]

    def link_transforms(self, q):
        pin.framesForwardKinematics(self.model, self.data, q)
        return np.array([self.data.oMf[f].homogeneous for f in self.links])

    def link_transform_dict(self, q):
        pin.framesForwardKinematics(self.model, self.data, q)
        return {name: self.data.oMf[f].homogeneous for name, f in zip(self.link_names, self.links)}

    def joint_axes(self, q):
        jacobian = self.jacobian(q)
        return [jacobian[rows, j] for j, rows in enumerate(self.axis_rows)]

    def inverse_kinematics(self, pose, q, max_iters=200, tol=1e-8, step_limit=0.1, damping=1e-3):
        """Our iteration (position error and log3, damped least squares, step
        limit, clamping) written with pinocchio and numpy."""
        target = pin.XYZQUATToSE3(pose)
        q = np.array(q, dtype=float)
        regulariser = damping * damping * np.eye(6)
        error = np.empty(6)
        for _ in range(max_iters):
            placement = self.place(q, self.tcp)
            error[:3] = target.translation - placement.translation
            error[3:] = pin.log3(target.rotation @ placement.rotation.T)
            if np.linalg.norm(error) < tol:
                break
            jacobian = pin.computeFrameJacobian(self.model, self.data, q, self.tcp,
                                                LOCAL_WORLD_ALIGNED)
            step = jacobian.T @ np.linalg.solve(jacobian @ jacobian.T + regulariser, error)
            length = np.linalg.norm(step)
            if length > step_limit:
                step *= step_limit / length
            q = np.clip(q + step, self.lower, self.upper)
        return q


def flattened(result):
    """All numbers of a result: an array, or the arrays of a tuple, list or dict."""
    if isinstance(result, dict):
        result = list(result.values())
    if isinstance(result, (tuple, list)):
        return np.concatenate([np.ravel(value) for value in result])
    return np.ravel(result)


def main():
    dynamics = _korrin_shaper.Dynamics(URDF)
    peer = PinocchioPeer(URDF, dynamics)
    if peer.model.nq != dynamics.num_joints:
        sys.exit("the comparison needs a robot without continuous joints")
    rng = np.random.default_rng(0)
    lower, upper = dynamics.joint_limits
    q = rng.uniform(np.maximum(lower, -2.5), np.minimum(upper, 2.5))
    middle = len(dynamics.link_names) // 2
    link = dynamics.link_names[middle]
    index = dynamics.num_joints - 2
    pose = np.concatenate(dynamics.get_forward_kinematics(q))
    near_seed = np.clip(q + 0.05, lower, upper)

    individual_frame = peer.child_link(dynamics.joint_names[index])
    methods = [
        ("get_forward_kinematics", lambda: dynamics.get_forward_kinematics(q),
         lambda: peer.forward_kinematics(q)),
        ("get_jacobian_matrix", lambda: dynamics.get_jacobian_matrix(q), lambda: peer.jacobian(q)),
        ("get_jacobian_matrix(link_name)", lambda: dynamics.get_jacobian_matrix(q, link),
         lambda: peer.jacobian(q, peer.links[middle])),
        ("get_mass_matrix", lambda: dynamics.get_mass_matrix(q), lambda: peer.mass_matrix(q)),
        ("get_gravity_torque", lambda: dynamics.get_gravity_torque(q),
         lambda: peer.gravity_torque(q)),
        ("get_transformation_matrix", lambda: dynamics.get_transformation_matrix(q),
         lambda: peer.transformation(q)),
        ("get_transformation_matrix(link_name)",
         lambda: dynamics.get_transformation_matrix(q, link),
         lambda: peer.transformation(q, peer.links[middle])),
        ("get_individual_transformation_matrix",
         lambda: dynamics.get_individual_transformation_matrix(index, q),
         lambda: peer.transformation(q, individual_frame)),
        ("get_rotation_matrix", lambda: dynamics.get_rotation_matrix(q), lambda: peer.rotation(q)),
        ("get_individual_rotation_matrix",
         lambda: dynamics.get_individual_rotation_matrix(index, q),
         lambda: peer.transformation(q, individual_frame)[:3, :3]),
        ("get_position_vectors", lambda: dynamics.get_position_vectors(q),
         lambda: peer.position_vectors(q)),
        ("get_link_transforms", lambda: dynamics.get_link_transforms(q),
         lambda: peer.link_transforms(q)),
        ("get_link_transform_dict", lambda: dynamics.get_link_transform_dict(q),
         lambda: peer.link_transform_dict(q)),
        ("get_joint_axes", lambda: dynamics.get_joint_axes(q), lambda: peer.joint_axes(q)),
        ("get_inverse_kinematics (seed on target)",
         lambda: dynamics.get_inverse_kinematics(pose, q),
         lambda: peer.inverse_kinematics(pose, q)),
        ("get_inverse_kinematics (seed 0.05 rad off)",
         lambda: dynamics.get_inverse_kinematics(pose, near_seed),
         lambda: peer.inverse_kinematics(pose, near_seed)),
    ]
    for name, ours, theirs in methods:
        mine, reference = flattened(ours()), flattened(theirs())
        assert mine.shape == reference.shape, name
        if name == "get_forward_kinematics":
            # q and -q are one orientation.
            assert np.allclose(mine[:3], reference[:3], atol=1e-9), name
            mine, reference = mine[3:], reference[3:]
        # Gravity and quaternions may come with the other sign; inverse
        # kinematics stops anywhere within its tolerance.
        tolerance = 1e-6 if name.startswith("get_inverse_kinematics") else 1e-9
        assert (np.allclose(mine, reference, atol=tolerance)
                or np.allclose(mine, -reference, atol=tolerance)), name

    print(f"{pathlib.Path(URDF).stem} ({dynamics.num_joints} joints), one call each, "
          f"best of {ROUNDS} rounds of {CALLS} calls; pin {pin.__version__}")
    for name, ours, theirs in methods:
        mine, reference = best_microseconds(ours, theirs)
        print(f"python {name} per call: ours {mine:.2f} us, pinocchio python {reference:.2f} us, "
              f"ratio {mine / reference:.2f}")


if __name__ == "__main__":
    main()
