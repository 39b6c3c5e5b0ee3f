#!/usr/bin/env bash
# Builds everything, then shapes a 6-joint point-to-point move with ZVD
# impulses and reports the residual vibration with and without shaping.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/setup.sh
.venv/bin/python examples/01_zvd_shaping_demo.py "$@"
