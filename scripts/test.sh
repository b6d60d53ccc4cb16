#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: an optimised build
# (warnings are errors in it: the release preset sets RILTOBCP_WERROR),
# then a build under AddressSanitizer and UndefinedBehaviorSanitizer. Then the
# hardening checks: short fuzz runs, the short fault soak, valgrind memcheck
# and the thread tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

echo "=== the sources follow .clang-format"
scripts/format.sh --check

jobs=$(nproc)
for preset in release asan; do
    echo "=== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "=== $preset: tests"
    ctest --preset "$preset" -j "$jobs"
done

scripts/hardening.sh
