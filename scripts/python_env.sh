# Sourced by run.sh and test.sh: makes the virtual environment, installs the
# Python packages into it and installs the project with pip, each only when
# what it depends on changed since the last time (a `--help` then takes
# seconds, not a pip run).
#
# Knobs (all optional): TORVEX_DEVICE=cuda|cpu forces a device (default: cuda
# when nvcc is found and a GPU is visible), CUDA_PATH the CUDA toolkit's
# folder when nvcc is not on PATH (default /usr/local/cuda), TORVEX_VENV the environment's
# folder (default .venv), TORVEX_PYTHON the interpreter that makes it,
# TORVEX_REINSTALL=1 installs again whatever the stamps say.
# Sets ROOT, PY (the environment's python) and BUILD_DIR (the CMake build
# folder of the installed module, reused by the C++ tests).

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${TORVEX_VENV:-$ROOT/.venv}"
PY="$venv/bin/python"
device="${TORVEX_DEVICE:-}"

# A CUDA build asked for: say now what this machine lacks, not after a build.
cuda_home="${CUDA_PATH:-/usr/local/cuda}"
nvcc_path="$(command -v nvcc || true)"
if [ -z "$nvcc_path" ] && [ -x "$cuda_home/bin/nvcc" ]; then
  nvcc_path="$cuda_home/bin/nvcc"
fi
gpu_visible=0
if command -v nvidia-smi > /dev/null 2>&1 && nvidia-smi -L 2>/dev/null | grep -q GPU; then
  gpu_visible=1
fi
case "$device" in
  ""|cpu) ;;
  cuda)
    if [ -z "$nvcc_path" ]; then
      echo "torvex: TORVEX_DEVICE=cuda needs a CUDA compiler (nvcc), and none is on PATH or in $cuda_home/bin" >&2
      exit 1
    fi
    if [ "$gpu_visible" -eq 0 ]; then
      echo "torvex: note: TORVEX_DEVICE=cuda builds for the GPU, but this machine shows none (nvidia-smi):" \
           "the build compiles and links, its queries cannot run here (TORVEX_DEVICE=cpu runs on this machine)" >&2
    fi
    export CUDACXX="${CUDACXX:-$nvcc_path}"
    ;;
  *)
    echo "torvex: TORVEX_DEVICE must be cuda or cpu, not '$device'" >&2
    exit 1
    ;;
esac

# A stamp per step: the hash of what the step depends on, kept in the
# environment. A step runs when its hash differs from the stamp.
stamp_of() {  # stamp_of LABEL PATH...: the paths that do not exist count as empty
  local paths=() path
  for path in "${@:2}"; do
    if [ -e "$ROOT/$path" ]; then paths+=("$path"); fi
  done
  (cd "$ROOT" && { printf '%s\n' "$@"; "$PY" -c 'import sys; print(sys.version)';
    find "${paths[@]}" -type f ! -name '*.pyc' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum; } \
    | sha256sum | cut -d' ' -f1)
}
up_to_date() {  # up_to_date NAME HASH
  [ -z "${TORVEX_REINSTALL:-}" ] && [ -f "$venv/.torvex-$1" ] && [ "$(cat "$venv/.torvex-$1")" = "$2" ]
}

if [ ! -x "$PY" ]; then
  "${TORVEX_PYTHON:-python3}" -m venv "$venv"
  # Debian's bundled pip predates some of the options used below.
  "$PY" -m pip install --quiet --upgrade pip
fi
requirements="$(stamp_of requirements scripts/requirements.txt)"
if ! up_to_date requirements "$requirements"; then
  "$PY" -m pip install --quiet -r "$ROOT/scripts/requirements.txt"
  echo "$requirements" > "$venv/.torvex-requirements"
fi

# A fixed build folder per device request keeps rebuilds incremental and lets
# the C++ tests share the compiled core with the module. No build isolation:
# the environment already holds the build requirements.
BUILD_DIR="$ROOT/build/py-${device:-auto}"
pip_args=(--no-build-isolation --config-settings="build-dir=$BUILD_DIR")
if [ -n "$device" ]; then
  pip_args+=(--config-settings="cmake.define.TORVEX_DEVICE=$device")
fi
installed="$(stamp_of "install ${device:-auto} $BUILD_DIR" pyproject.toml CMakeLists.txt src cmake)"
if up_to_date "install-${device:-auto}" "$installed" && "$PY" -c "import torvex_module" 2>/dev/null; then
  echo "torvex_module is installed and its sources are unchanged (CMake build folder $BUILD_DIR)"
else
  echo "Building and installing torvex_module (CMake build folder $BUILD_DIR)"
  rm -f "$venv/.torvex-install-"*
  "$PY" -m pip install "${pip_args[@]}" "$ROOT"
  echo "$installed" > "$venv/.torvex-install-${device:-auto}"
fi
