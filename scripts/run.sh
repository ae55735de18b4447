#!/usr/bin/env bash
# The main job, from a fresh machine: system packages, virtual environment,
# pip install of the engine, then the command-line tool `torvex`. With no
# arguments it runs `torvex slice` on a torus; arguments go to the tool, and
# a first argument that is no command of it (a model file, an option) means
# `torvex slice` with those arguments. Try `scripts/run.sh --help`.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/system_deps.sh"
source "$here/python_env.sh"
case "${1:-}" in
  slice|grid|-h|--help|--version) ;;
  *) set -- slice "$@" ;;
esac
exec "$(dirname "$PY")/torvex" "$@"
