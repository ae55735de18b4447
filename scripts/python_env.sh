# Sourced by run.sh and test.sh: makes the virtual environment, installs the
# Python packages into it and installs the project with pip.
#
# Knobs (all optional): TORVEX_DEVICE=cuda|cpu forces a device (default: cuda
# when nvcc is found and a GPU is visible), TORVEX_VENV the environment's
# folder (default .venv), TORVEX_PYTHON the interpreter that makes it.
# Sets ROOT, PY (the environment's python) and BUILD_DIR (the CMake build
# folder of the installed module, reused by the C++ tests).

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${TORVEX_VENV:-$ROOT/.venv}"
PY="$venv/bin/python"
if [ ! -x "$PY" ]; then
  "${TORVEX_PYTHON:-python3}" -m venv "$venv"
  # Debian's bundled pip predates some of the options used below.
  "$PY" -m pip install --quiet --upgrade pip
fi
"$PY" -m pip install --quiet -r "$ROOT/scripts/requirements.txt"

# A fixed build folder per device request keeps rebuilds incremental and lets
# the C++ tests share the compiled core with the module. No build isolation:
# the environment already holds the build requirements.
device="${TORVEX_DEVICE:-}"
BUILD_DIR="$ROOT/build/py-${device:-auto}"
pip_args=(--no-build-isolation --config-settings="build-dir=$BUILD_DIR")
if [ -n "$device" ]; then
  pip_args+=(--config-settings="cmake.define.TORVEX_DEVICE=$device")
fi
echo "Building and installing torvex_module (CMake build folder $BUILD_DIR)"
"$PY" -m pip install "${pip_args[@]}" "$ROOT"
