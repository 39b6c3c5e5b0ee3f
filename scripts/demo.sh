#!/usr/bin/env bash
# Builds everything, then runs the whole shaping pipeline on a UR5: a six-joint
# move shaped with pose-dependent modes, weighting ramps and a residual switch,
# with the residual vibration before and after per joint, when each command
# comes to rest, the reductions on plants with shifted modes, and a plot.
# examples/01_zvd_shaping_demo.py is the plain ZVD example.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/setup.sh
.venv/bin/python examples/02_ur5_shaping_pipeline.py "$@"
