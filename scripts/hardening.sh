#!/usr/bin/env bash
# The hardening checks that CI runs, in this order:
#   1. every fuzz target for FUZZ_SECONDS over its seed corpus (fuzz preset);
#   2. the short fault soak, then the end-to-end tests under valgrind
#      memcheck (release preset);
#   3. the thread tests, the many-module and lifecycle tests, the end-to-end
#      tests and the short soak under ThreadSanitizer (tsan preset).
# Any finding fails the script. The soak's long run (100,000 transactions)
# is not part of it: riltobcp-soak 100000 SEED by hand.
#
# Usage: scripts/hardening.sh [FUZZ_SECONDS]   (default 15)
#   HARDENING_BUILD_ROOT  where the three builds go (default build, the
#                         presets' own directories build/fuzz, build/release
#                         and build/tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

fuzz_seconds=${1:-15}
jobs=$(nproc)
root=${HARDENING_BUILD_ROOT:-build}
soak_short=(5000 20261218)

echo "=== fuzz: every target for ${fuzz_seconds} s"
FUZZ_BUILD_DIR="$root/fuzz" scripts/fuzz.sh "$fuzz_seconds"

echo "=== release: short soak, end-to-end tests under valgrind"
cmake --preset release -B "$root/release" >/dev/null
cmake --build "$root/release" -j "$jobs"
if [ ! -x "$root/release/soak/riltobcp-soak" ]; then
    echo "soak/ is not part of the build: the top-level CMakeLists.txt needs add_subdirectory(soak)" >&2
    exit 1
fi
"$root/release/soak/riltobcp-soak" "${soak_short[@]}"
scripts/valgrind.sh "$root/release"

echo "=== tsan: thread-related tests under ThreadSanitizer"
thread_tests=(
    tests/hardening/hardening_threads_test
    tests/hardening/hardening_module_register_netns_test
    tests/hardening/hardening_test
    tests/hardening/hardening_free_local_port_netns_test
    tests/e2e/e2e_test
)
cmake --preset tsan -B "$root/tsan" >/dev/null
cmake --build "$root/tsan" -j "$jobs" --target riltobcp-soak "${thread_tests[@]##*/}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
for binary in "${thread_tests[@]}"; do
    echo "--- $binary"
    "$root/tsan/$binary" --gtest_brief=1
done
echo "--- soak"
"$root/tsan/soak/riltobcp-soak" "${soak_short[@]}"
echo "=== hardening: all clean"
