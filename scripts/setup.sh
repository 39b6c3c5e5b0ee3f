#!/usr/bin/env bash
# Idempotent, incremental set-up shared by the README's commands: installs
# what is missing, then builds into build/ and makes the extension modules
# importable from .venv/bin/python.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

log() { printf '[setup] %s\n' "$*" >&2; }

# pip_install ARGS...: a failed install stops the set-up here, with pip's own
# output and exit status; a successful one only shows pip's warnings.
pip_install() {
  local output status=0
  output="$(.venv/bin/pip install "$@" 2>&1)" || status=$?
  if [ "$status" -ne 0 ]; then
    printf '%s\n' "$output" >&2
    log "pip install $* failed"
    exit "$status"
  fi
  if [ -n "$output" ]; then
    printf '%s\n' "$output" | grep -v '^WARNING: Location' >&2 || true
  fi
}

# System packages: the compiler toolchain and GoogleTest.
apt_needed=()
for package in g++ libgtest-dev; do
  dpkg -s "$package" >/dev/null 2>&1 || apt_needed+=("$package")
done
if ((${#apt_needed[@]})); then
  log "installing ${apt_needed[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${apt_needed[@]}" >/dev/null
fi

# Python 3.11 virtual environment with the PyPI dependencies.
PYTHON_BOOT="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  "$PYTHON_BOOT" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' ||
    { echo "Python 3.11 is required (found $("$PYTHON_BOOT" --version))" >&2; exit 1; }
  log "creating .venv"
  "$PYTHON_BOOT" -m venv .venv
  pip_install -q --upgrade pip
fi
requirements_hash="$(sha256sum requirements.txt | cut -d' ' -f1)"
if [ "$(cat .venv/.requirements.sha256 2>/dev/null || true)" != "$requirements_hash" ]; then
  log "installing PyPI requirements"
  pip_install -q -r requirements.txt
  .venv/bin/python -c 'import pybind11, numpy, scipy, pytest, cmeel, nlohmann_json' 
  echo "$requirements_hash" > .venv/.requirements.sha256
fi

PY=.venv/bin/python
# The build tools come with the virtual environment, so a machine without a
# system CMake or Ninja builds all the same.
export PATH="$ROOT/.venv/bin:$PATH"
SITE="$($PY -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
CMEEL_PREFIX="$SITE/cmeel.prefix"
PYBIND11_DIR="$($PY -m pybind11 --cmakedir)"
NLOHMANN_INCLUDE="$($PY -c 'import nlohmann_json, os; print(os.path.join(os.path.dirname(nlohmann_json.__file__), "include"))')"

# configure_and_build <build dir> [extra cmake arguments...]
configure_and_build() {
  local build_dir="$1"; shift
  # Library folders are picked up at configure time, so a new or removed
  # CMakeLists.txt (or different options) means configuring again.
  local layout
  layout="$(printf '%s\n' "$@"; find . -name CMakeLists.txt -not -path './.venv/*' -not -path './build*' | sort)"
  layout="$(printf '%s' "$layout" | sha256sum | cut -d' ' -f1)"
  if [ ! -f "$build_dir/build.ninja" ] || [ "$(cat "$build_dir/.vantrel-layout" 2>/dev/null || true)" != "$layout" ]; then
    log "configuring $build_dir"
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPython_EXECUTABLE="$ROOT/$PY" \
      -DCMAKE_PREFIX_PATH="$CMEEL_PREFIX;$PYBIND11_DIR" \
      -DVANTREL_NLOHMANN_INCLUDE_DIR="$NLOHMANN_INCLUDE" "$@" >/dev/null
    echo "$layout" > "$build_dir/.vantrel-layout"
  fi
  cmake --build "$build_dir" --parallel "${VANTREL_JOBS:-$(nproc)}"
}

if [ "${VANTREL_SETUP_NO_BUILD:-0}" != "1" ]; then
  configure_and_build build
  # Make the freshly built modules importable from the virtual environment.
  echo "$ROOT/build/python" > "$SITE/vantrel_build.pth"
fi
