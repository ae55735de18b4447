#!/usr/bin/env bash
# The main job, from a fresh machine: system packages, virtual environment,
# pip install of the engine, then the winding-number demo. Arguments go to
# the demo (try --help).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/system_deps.sh"
source "$here/python_env.sh"
"$PY" "$ROOT/examples/winding_demo.py" "$@"
