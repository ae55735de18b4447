#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those that
# are missing (so a prepared machine runs no apt-get at all).
set -euo pipefail

# libclang-rt-14-dev: LLVM's ThreadSanitizer runtime, linked by the CPU
# device's race-checking build (src/cpu_device/racecheck.sh).
packages=(build-essential cmake ninja-build python3-venv python3-dev
          libgtest-dev libbenchmark-dev graphviz libclang-rt-14-dev)
# Thrust comes from the CUDA toolkit's headers when the toolkit is installed.
if [ ! -f /usr/local/cuda/include/cccl/thrust/version.h ] &&
   [ ! -f /usr/local/cuda/include/thrust/version.h ]; then
  packages+=(libthrust-dev libcub-dev)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "Installing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
