#!/usr/bin/env bash
# Runs the end-to-end test binaries of a build (use a release build: valgrind
# and the sanitizers do not mix) under valgrind memcheck. Any invalid access,
# use of uninitialised memory or leak fails the run; children that a test
# starts (the portprobe program) are checked as well.
#
# Usage: scripts/valgrind.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 1 ]; then
    echo "usage: scripts/valgrind.sh BUILD_DIR" >&2
    exit 2
fi
build=$1

# The binaries and, where a test only waits on time-outs, a gtest filter that
# leaves it out (none needed so far: every test here takes seconds at most).
binaries=(
    tests/e2e/e2e_test
    tests/pm_reg/pm_reg_write_module_register_netns_test
    tests/portprobe/portprobe_netns_test
    tests/hardening/hardening_test
    tests/hardening/hardening_module_register_netns_test
    tests/hardening/hardening_free_local_port_netns_test
)
declare -A filters=()

log_dir=$(mktemp -d "${TMPDIR:-/tmp}/riltobcp-valgrind.XXXXXX")
failed=0
for binary in "${binaries[@]}"; do
    if [ ! -x "$build/$binary" ]; then
        echo "$binary: not built in $build" >&2
        failed=1
        continue
    fi
    log="$log_dir/$(basename "$binary").log"
    start=$SECONDS
    if valgrind -q --error-exitcode=1 --leak-check=full --trace-children=yes \
        "$build/$binary" --gtest_filter="${filters[$binary]:-*}" >"$log" 2>&1; then
        printf '%-56s clean (%d s)\n' "$binary" $((SECONDS - start))
    else
        printf '%-56s FAILED, log follows\n' "$binary"
        cat "$log"
        failed=1
    fi
done
rm -rf "$log_dir"
exit "$failed"
