#!/usr/bin/env bash
# Makes sure the Debian packages that a job needs are installed. As root it
# installs what is missing; otherwise it prints the one command that does and
# fails.
# Usage: scripts/deps.sh [build|test]
#   build  what the libraries and programs need, and the demo (scripts/demo.sh)
#   test   also the test and benchmark frameworks, the benchmark's peer
#          library, and the sanitizer, fuzzing and memory-checking tools
set -euo pipefail

packages=(cmake ninja-build g++ libcli11-dev iproute2 util-linux)
# The Tango device server (found through pkg-config) and the demo's Tango client.
packages+=(pkg-config libtango-dev python3-tango)
if [ "${1:-build}" = test ]; then
    packages+=(pkg-config libgtest-dev libgmock-dev libbenchmark-dev libmodbus-dev
               clang clang-format libclang-rt-14-dev valgrind python3)
    # The Python package (pybind11 over the library), its tests and its pip install.
    packages+=(pybind11-dev python3-dev python3-numpy python3-pytest python3-venv python3-pip python3-setuptools
               python3-wheel)
    # The device server's tests: pytest, and a Tango database of their own (scripts/tango-db.sh).
    packages+=(python3-pytest mariadb-server tango-db)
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
