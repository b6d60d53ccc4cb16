#!/usr/bin/env bash
# Makes sure the Debian packages the build, the tests and the demo need are
# installed. As root it installs what is missing; otherwise it prints the one
# command that does and fails.
# Usage: scripts/deps.sh [build|test]   (test also brings the sanitizer and fuzzing tools)
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux
          libcli11-dev)
if [ "${1:-build}" = test ]; then
    packages+=(clang libclang-rt-14-dev strace valgrind libmodbus-dev python3)
    # The Python package (pybind11 over the library), its tests and its pip install.
    packages+=(pybind11-dev python3-dev python3-numpy python3-pytest python3-venv python3-pip python3-setuptools
               python3-wheel)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
