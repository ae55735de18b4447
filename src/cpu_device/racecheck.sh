#!/usr/bin/env bash
# Race-checks kernels on the CPU device under ThreadSanitizer: configures and
# builds the race-checking build (CPU_DEVICE_RACECHECK=ON, C++ tests only) in
# build/racecheck (or $CPU_DEVICE_RACECHECK_BUILD) and runs the C++ tests whose
# name matches the optional regular expression (all of them without one or
# with an empty one); further arguments go to ctest. A reported race fails the run.
# Never run: the CPU device's tests of how it schedules work that CUDA leaves
# unordered (the race checker reports each of them, as it must; its own table
# checks that), and whatever $CPU_DEVICE_RACECHECK_EXCLUDE (a regular
# expression) names.
#   src/cpu_device/racecheck.sh 'MyKernel'
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${CPU_DEVICE_RACECHECK_BUILD:-$root/build/racecheck}"
# Small inputs: tests that read the shared meshes skip here.
cmake -S "$root" -B "$build" -G Ninja -DTORVEX_DEVICE=cpu -DCPU_DEVICE_RACECHECK=ON \
      -DTORVEX_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g" \
      -DTORVEX_MESH_DIR="$build/no-meshes" >/dev/null
cmake --build "$build"
unordered='^(AsyncStreams\.(WaitTakesTheRecordOfItsCall|CopiesWaitWhereCudaWaits|LongQueuesKeepEveryLaunch)|Cases/StreamOrder\.ConsumerSeesWhatItIsOrderedAfter/(non_blocking_then_legacy|legacy_then_non_blocking|two_blocking_streams|two_non_blocking_streams))( |$)'
exclude="$unordered${CPU_DEVICE_RACECHECK_EXCLUDE:+|$CPU_DEVICE_RACECHECK_EXCLUDE}"
filter=()
if [ -n "${1:-}" ]; then
  filter=(-R "$1")
fi
[ $# -gt 0 ] && shift
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" -E "$exclude" "${filter[@]}" "$@"
