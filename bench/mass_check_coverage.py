"""How many robot files with an indefinite link inertia the loader's
mass-matrix check refuses, against how many have a mass matrix that is
indefinite somewhere within the joint limits.

Files: UR5, Panda and the test chain `mixed_chain.urdf`, each copy with one
moving link's inertia (as the file writes it) made indefinite along a random
direction by 1e-8 to 1 kg m^2 (log-uniform). A file counts as indefinite when
its mass matrix, at one of RANDOM_CONFIGURATIONS configurations drawn
uniformly within the limits, has an eigenvalue below -1e-6 of its largest
diagonal entry, the loader's threshold. For such files the script prints how
many the neutral configuration alone shows, and how many it shows together
with the first 8 and the first 16 configurations of a spread sequence: the
loader's (square roots of the primes) and, for comparison, the one it
replaced (square roots of j + 2, on which joints 2 and 7 never move). The
last line loads the indefinite files with `Dynamics` and counts the refusals,
which must equal the loader's column at 16.

    .venv/bin/python bench/mass_check_coverage.py [files] [seed]

Defaults: 300 files, seed 3. pinocchio's Python binding (PyPI `pin`, the
version the library links) computes the mass matrices.
"""

import math
import pathlib
import sys
import sysconfig
import tempfile
import xml.etree.ElementTree as ElementTree

import numpy as np
import pinocchio as pin

import _korrin_shaper

ROBOTS = pathlib.Path(sysconfig.get_paths()["purelib"]) / "cmeel.prefix/share/example-robot-data/robots"
SOURCES = [ROBOTS / "ur_description/urdf/ur5_robot.urdf", ROBOTS / "panda_description/urdf/panda.urdf",
           pathlib.Path(__file__).resolve().parents[1] / "tests/data/dynamics/mixed_chain.urdf"]
FILES = int(sys.argv[1]) if len(sys.argv) > 1 else 300
SEED = int(sys.argv[2]) if len(sys.argv) > 2 else 3
RANDOM_CONFIGURATIONS = 300
TOLERANCE = 1e-6


def loader_sequence(k, n):
    # R_n: the fractions 1/2 + k alpha_j, alpha_j = phi^-(j + 1), phi the root
    # above 1 of x^(n + 1) = x + 1.
    phi = 1.0
    for _ in range(100):
        phi = (1.0 + phi) ** (1.0 / (n + 1))
    fractions, step = [], 1.0
    for _ in range(n):
        step /= phi
        fractions.append(math.fmod(0.5 + k * step, 1.0))
    return fractions


def replaced_sequence(k, n):
    return [math.fmod(k * math.sqrt(j + 2), 1.0) for j in range(n)]


class Robot:
    def __init__(self, text):
        self.model = pin.buildModelFromXML(text)
        self.data = self.model.createData()
        self.continuous = [self.model.joints[j].nq == 2 for j in range(1, self.model.njoints)]
        self.lower = np.array([-2 * math.pi if c else self.model.lowerPositionLimit[self.model.joints[j + 1].idx_q]
                               for j, c in enumerate(self.continuous)])
        self.upper = np.array([2 * math.pi if c else self.model.upperPositionLimit[self.model.joints[j + 1].idx_q]
                               for j, c in enumerate(self.continuous)])

    def indefinite_at(self, angles):
        q = pin.neutral(self.model)
        for j, angle in enumerate(angles):
            index = self.model.joints[j + 1].idx_q
            if self.continuous[j]:
                q[index], q[index + 1] = math.cos(angle), math.sin(angle)
            else:
                q[index] = angle
        mass = pin.crba(self.model, self.data, q)
        mass = np.triu(mass) + np.triu(mass, 1).T
        return np.linalg.eigvalsh(mass)[0] < -TOLERANCE * np.abs(np.diag(mass)).max()

    def spread(self, sequence, k):
        return self.lower + (self.upper - self.lower) * np.array(sequence(k, len(self.lower)))


def indefinite_copy(source, random):
    """The source's text with one moving link's inertia made indefinite."""
    tree = ElementTree.parse(source)
    children = {joint.find("child").get("link") for joint in tree.getroot().findall("joint")
                if joint.get("type") in ("revolute", "continuous", "prismatic")}
    inertias = [link.find("inertial/inertia") for link in tree.getroot().findall("link")
                if link.get("name") in children and link.find("inertial/inertia") is not None]
    inertia = inertias[random.integers(len(inertias))]
    # A product of inertia makes the link indefinite, the moments stay as
    # written (a negative moment is refused before the mass matrix is built).
    first, second, product = [("ixx", "iyy", "ixy"), ("ixx", "izz", "ixz"), ("iyy", "izz", "iyz")][random.integers(3)]
    a, b = float(inertia.get(first)), float(inertia.get(second))
    depth = 10.0 ** random.uniform(-8.0, 0.0)
    # The 2x2 block's smallest eigenvalue (a + b) / 2 - sqrt(((a - b) / 2)^2 + p^2) becomes -depth.
    value = math.sqrt(((a + b) / 2 + depth) ** 2 - ((a - b) / 2) ** 2)
    inertia.set(product, repr(value if random.uniform() < 0.5 else -value))
    return ElementTree.tostring(tree.getroot(), encoding="unicode")


def main():
    random = np.random.default_rng(SEED)
    indefinite = []
    shown = {"neutral": 0}
    for index in range(FILES):
        text = indefinite_copy(SOURCES[index % len(SOURCES)], random)
        robot = Robot(text)
        draws = robot.lower + (robot.upper - robot.lower) * random.uniform(size=(RANDOM_CONFIGURATIONS, len(robot.lower)))
        if not any(robot.indefinite_at(angles) for angles in draws):
            continue
        indefinite.append(text)
        neutral = robot.indefinite_at(np.zeros(len(robot.lower)))
        shown["neutral"] += neutral
        for name, sequence in (("loader", loader_sequence), ("replaced", replaced_sequence)):
            first = next((k for k in range(1, 17) if robot.indefinite_at(robot.spread(sequence, k))), None)
            for count in (8, 16):
                shown[f"{name} {count}"] = shown.get(f"{name} {count}", 0) + (
                    neutral or (first is not None and first <= count))
    print(f"{FILES} files (seed {SEED}), {len(indefinite)} indefinite at some of {RANDOM_CONFIGURATIONS} "
          f"random configurations")
    print(f"shown by the neutral configuration alone: {shown['neutral']}")
    for name in ("loader", "replaced"):
        print(f"{name} sequence: with 8 more {shown[f'{name} 8']}, with 16 more {shown[f'{name} 16']}")
    refused = 0
    with tempfile.TemporaryDirectory() as folder:
        for index, text in enumerate(indefinite):
            path = pathlib.Path(folder) / f"indefinite_{index}.urdf"
            path.write_text(text)
            try:
                _korrin_shaper.Dynamics(str(path))
            except RuntimeError:
                refused += 1
    print(f"refused by Dynamics: {refused} of {len(indefinite)}")


if __name__ == "__main__":
    main()
