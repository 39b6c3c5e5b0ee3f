"""Dynamics against references that share nothing with pinocchio: the URDF's
own joint chain composed in numpy, finite differences, the potential and the
kinetic energy of the links, and inverse-kinematics round trips."""

import numpy as np
import pytest

import _korrin_shaper
from dynamics_fixtures import (PANDA_URDF, UR5_URDF, UrdfReference, data_urdf, random_angles,
                               rotation_vector)

ROBOTS = {
    "ur5": UR5_URDF,
    "panda": PANDA_URDF,
    "mixed_chain": data_urdf("mixed_chain"),
}


@pytest.fixture(scope="module", params=sorted(ROBOTS))
def robot(request):
    path = ROBOTS[request.param]
    return _korrin_shaper.Dynamics(path), UrdfReference(path)


def angles_by_joint(dynamics, q):
    return dict(zip(dynamics.joint_names, q))


def test_link_transforms_match_the_urdf_joint_chain(robot):
    dynamics, reference = robot
    rng = np.random.default_rng(1)
    assert set(dynamics.link_names) == reference.links()
    for _ in range(10):
        q = random_angles(dynamics, rng)
        transforms = dynamics.get_link_transform_dict(q)
        for link, transform in transforms.items():
            expected = reference.link_transform(link, angles_by_joint(dynamics, q))
            np.testing.assert_allclose(transform, expected, rtol=0, atol=1e-12, err_msg=link)


def test_tcp_jacobian_matches_central_differences_of_the_reference(robot):
    dynamics, reference = robot
    tcp = "tool0" if "tool0" in dynamics.link_names else None
    if tcp is None:  # the child link of the last public joint
        tcp = reference.joints[dynamics.joint_names[-1]]["child"]
    rng = np.random.default_rng(2)
    h = 1e-6
    for _ in range(3):
        q = random_angles(dynamics, rng)
        jacobian = dynamics.get_jacobian_matrix(q)
        for j in range(dynamics.num_joints):
            step = np.zeros_like(q)
            step[j] = h
            plus = reference.link_transform(tcp, angles_by_joint(dynamics, q + step))
            minus = reference.link_transform(tcp, angles_by_joint(dynamics, q - step))
            linear = (plus[:3, 3] - minus[:3, 3]) / (2 * h)
            angular = rotation_vector(plus[:3, :3] @ minus[:3, :3].T) / (2 * h)
            np.testing.assert_allclose(jacobian[:3, j], linear, atol=1e-8)
            np.testing.assert_allclose(jacobian[3:, j], angular, atol=1e-8)


def potential_energy(dynamics, reference, q, g_world):
    """-sum m g.c over the links, from the URDF inertials."""
    energy = 0.0
    for link, (mass, origin, _) in reference.inertials.items():
        com = (reference.link_transform(link, angles_by_joint(dynamics, q)) @ origin)[:3, 3]
        energy -= mass * g_world @ com
    return energy


@pytest.mark.parametrize("g_world", [(0.0, 0.0, -9.81), (1.5, -2.0, -9.0)])
def test_gravity_torque_is_minus_the_gradient_of_the_potential_energy(robot, g_world):
    dynamics, reference = robot
    g_world = np.array(g_world)
    rng = np.random.default_rng(3)
    h = 1e-6
    for _ in range(3):
        q = random_angles(dynamics, rng)
        gradient = np.array([
            (potential_energy(dynamics, reference, q + h * e, g_world)
             - potential_energy(dynamics, reference, q - h * e, g_world)) / (2 * h)
            for e in np.eye(dynamics.num_joints)])
        np.testing.assert_allclose(dynamics.get_gravity_torque(q, g_world), -gradient, atol=1e-6)


def kinetic_energy(dynamics, reference, q, q_dot, h=1e-6):
    """Sum over the links of 1/2 m v.v + 1/2 w.I w with numerical velocities."""
    energy = 0.0
    for link, (mass, origin, inertia) in reference.inertials.items():
        plus = reference.link_transform(link, angles_by_joint(dynamics, q + h * q_dot)) @ origin
        minus = reference.link_transform(link, angles_by_joint(dynamics, q - h * q_dot)) @ origin
        here = reference.link_transform(link, angles_by_joint(dynamics, q)) @ origin
        velocity = (plus[:3, 3] - minus[:3, 3]) / (2 * h)
        omega = rotation_vector(plus[:3, :3] @ minus[:3, :3].T) / (2 * h)
        inertia_world = here[:3, :3] @ inertia @ here[:3, :3].T
        energy += 0.5 * mass * velocity @ velocity + 0.5 * omega @ inertia_world @ omega
    return energy


def test_mass_matrix_reproduces_the_kinetic_energy_of_the_links(robot):
    dynamics, reference = robot
    rng = np.random.default_rng(4)
    for _ in range(3):
        q = random_angles(dynamics, rng)
        mass_matrix = dynamics.get_mass_matrix(q)
        for _ in range(3):
            q_dot = rng.normal(size=dynamics.num_joints)
            expected = kinetic_energy(dynamics, reference, q, q_dot)
            assert 0.5 * q_dot @ mass_matrix @ q_dot == pytest.approx(expected, rel=1e-7, abs=1e-9)


def test_inverse_kinematics_recovers_reachable_poses(capsys):
    dynamics = _korrin_shaper.Dynamics(UR5_URDF)
    rng = np.random.default_rng(5)
    for _ in range(10):
        target_q = random_angles(dynamics, rng)
        position, quaternion = dynamics.get_forward_kinematics(target_q)
        seed = target_q + rng.normal(scale=0.05, size=6)
        solved, report = dynamics.get_inverse_kinematics(
            np.r_[position, quaternion], seed, tol=1e-10, get_report=True)
        assert report.converged
        assert report.num_iterations < 200
        reached_position, reached_quaternion = dynamics.get_forward_kinematics(solved)
        np.testing.assert_allclose(reached_position, position, atol=1e-10)
        assert abs(reached_quaternion @ quaternion) == pytest.approx(1.0, abs=1e-12)
        assert np.hypot(report.position_error_mag, report.rotation_error_mag) < 1e-10
    assert capsys.readouterr().out == ""


def test_unreachable_pose_is_reported_and_warned(capsys):
    dynamics = _korrin_shaper.Dynamics(UR5_URDF)
    q = np.array([0.3, -1.1, 0.9, -0.4, 1.2, 0.7])
    _, quaternion = dynamics.get_forward_kinematics(q)
    solved, report = dynamics.get_inverse_kinematics(
        np.r_[3.0, 0.0, 0.5, quaternion], q, max_iters=50, get_report=True)
    assert not report.converged
    assert report.num_iterations == 50
    assert report.position_error_mag > 1.5
    np.testing.assert_allclose(report.position_error_mag, np.linalg.norm(report.position_error))
    assert solved.shape == (6,)
    assert capsys.readouterr().out == (
        "Warning: IK did not converge within the maximum iterations (50 iters).\n")
