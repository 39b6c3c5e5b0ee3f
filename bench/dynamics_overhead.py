"""Python per-call overhead of the Dynamics single-configuration methods.

For each method: the time of one Python call, the native cost of the same
work per configuration measured through the matching batch call in the same
run, and the difference (argument conversion, workspace, GIL release, result
arrays).

    .venv/bin/python bench/dynamics_overhead.py [urdf path]
"""

import pathlib
import sys
import sysconfig
import timeit

import numpy as np

import _korrin_shaper

ROBOTS = pathlib.Path(sysconfig.get_paths()["purelib"]) / "cmeel.prefix/share/example-robot-data/robots"
URDF = sys.argv[1] if len(sys.argv) > 1 else ROBOTS / "ur_description/urdf/ur5_robot.urdf"
BATCH = 2000
REPEATS = 7


def best_seconds(call, number):
    return min(timeit.repeat(call, number=number, repeat=REPEATS)) / number


def main():
    dynamics = _korrin_shaper.Dynamics(URDF)
    rng = np.random.default_rng(0)
    batch = rng.uniform(-2.5, 2.5, size=(BATCH, dynamics.num_joints))
    q = batch[0].copy()
    pairs = [
        ("get_forward_kinematics", dynamics.get_forward_kinematics,
         dynamics.get_forward_kinematics_batch),
        ("get_jacobian_matrix", dynamics.get_jacobian_matrix, dynamics.get_jacobian_matrices_batch),
        ("get_mass_matrix", dynamics.get_mass_matrix, dynamics.get_mass_matrices_batch),
        ("get_gravity_torque", dynamics.get_gravity_torque, dynamics.get_gravity_torques_batch),
    ]
    for name, single, batched in pairs:
        per_call = best_seconds(lambda: single(q), 2000)
        per_row = best_seconds(lambda: batched(batch), 5) / BATCH
        print(f"python {name} ({dynamics.num_joints} joints) per call: {per_call * 1e6:.2f} us; "
              f"batch per configuration {per_row * 1e6:.2f} us; "
              f"overhead {(per_call - per_row) * 1e6:.2f} us; ratio {per_call / per_row:.2f}")
    pose = np.concatenate(dynamics.get_forward_kinematics(q))
    per_ik = best_seconds(lambda: dynamics.get_inverse_kinematics(pose, q), 2000)
    print(f"python get_inverse_kinematics (seed on target) per call: {per_ik * 1e6:.2f} us; "
          f"ratio to get_forward_kinematics {per_ik / best_seconds(lambda: dynamics.get_forward_kinematics(q), 2000):.2f}")


if __name__ == "__main__":
    main()
