#!/usr/bin/env bash
# Every test, from a fresh machine: system packages, virtual environment, pip
# install of the engine, the C++ tests (CMake build + ctest) and the Python
# tests (pytest, against the installed module).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/system_deps.sh"
source "$here/python_env.sh"

# The pip build folder, reconfigured with the tests on: the core library
# compiled for the module is reused, not compiled again.
cmake -S "$ROOT" -B "$BUILD_DIR" -DTORVEX_BUILD_TESTS=ON
cmake --build "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error \
      --timeout 600 -j "$(nproc)"
# ctest lists skipped tests without their reasons: count them by reason here
# (GoogleTest logs each reason on the line after "Skipped").
log="$BUILD_DIR/Testing/Temporary/LastTest.log"
if [ -f "$log" ] && grep -q ": Skipped$" "$log"; then
  echo "Skipped C++ tests, by reason:"
  grep -A1 ": Skipped$" "$log" | grep -v -e ": Skipped$" -e "^--$" | LC_ALL=C sort | uniq -c | sort -rn
fi

cd "$ROOT"
status=0
"$PY" -m pytest -ra || status=$?
if [ "$status" -eq 5 ]; then
  echo "pytest collected no tests: failing" >&2
  exit 1
fi
exit "$status"
