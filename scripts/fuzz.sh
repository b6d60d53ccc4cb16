#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang) and runs every target for
# SECONDS (default 10) over a scratch copy of its seed corpus in fuzz/corpus/,
# all targets at once, so the repository is never written to.
#
# Fails when any target finds something (a sanitizer report, a leak, a broken
# property, an input that runs longer than 10 s); the input that did it and
# the target's log stay in the scratch directory, whose path is printed.
# Prints each target's number of executions.
#
# Usage: scripts/fuzz.sh [SECONDS]
#   FUZZ_BUILD_DIR  build directory (default build/fuzz, the preset's)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
build=${FUZZ_BUILD_DIR:-build/fuzz}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/riltobcp-fuzz.XXXXXX")
targets=()
for corpus in fuzz/corpus/*/; do
    target=$(basename "$corpus")
    if [ -x "$build/fuzz/fuzz_$target" ]; then
        targets+=("$target")
    else
        echo "$target: not built (its component is not part of this build), skipped"
    fi
done

pids=()
for target in "${targets[@]}"; do
    cp -r "fuzz/corpus/$target" "$work/$target-corpus"
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$work/$target-" "$work/$target-corpus" >"$work/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then
        executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
        printf '%-16s ok, %s executions in %s s\n' "$target" "${executions:-?}" "$seconds"
    else
        printf '%-16s FOUND SOMETHING, see %s\n' "$target" "$work/$target.log"
        grep -E 'ERROR|property broken|runtime error|SUMMARY' "$work/$target.log" | head -5 || true
        failed=1
    fi
done

if [ "$failed" -ne 0 ]; then
    echo "fuzzing found problems; inputs and logs in $work" >&2
    exit 1
fi
rm -rf "$work"
