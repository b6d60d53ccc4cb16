#!/usr/bin/env bash
# Builds riltobcp inside a parent project (consumers/embed, add_subdirectory)
# and checks that it leaves the parent alone: the parent's own program is
# compiled without riltobcp's warning, sanitizer or error flags, while
# riltobcp's targets get them; no tests, benchmarks or installation rules
# come along; the program links riltobcp::riltobcp and runs.
#
# Usage: scripts/embed-check.sh   (nothing is left behind; exit status 0 when all hold)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/riltobcp-embed-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "embed-check: FAIL: $*" >&2
    exit 1
}

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
build=$work/build
cmake -S "$source_dir/consumers/embed" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DRILTOBCP_SOURCE_DIR="$source_dir" -DRILTOBCP_WERROR=ON \
    -DRILTOBCP_SANITIZE=undefined >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configure"; }
cmake --build "$build" --target riltobcp_embedding_parent >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "build"; }

# The compile command of one source file, from compile_commands.json.
command_for() {
    grep -F "\"command\":" "$build/compile_commands.json" | grep -F "$1" | head -1
}
parent=$(command_for "consumers/embed/parent.c")
library=$(command_for "riltobcp/codec.cpp")
[[ -n $parent && -n $library ]] || fail "compile commands not found"
for flag in -Wall -Wextra -Werror -fsanitize=undefined; do
    [[ $parent != *" $flag"* ]] || fail "the parent's own program is compiled with $flag"
    [[ $library == *" $flag"* ]] || fail "riltobcp's own code is compiled without $flag"
done

[[ ! -e $build/riltobcp/tests/riltobcp && ! -e $build/riltobcp/bench ]] || fail "tests or benchmarks were configured"
[[ -z $(find "$build" -name CTestTestfile.cmake -print -quit) ]] || fail "tests were registered with CTest"
if grep -l 'file(INSTALL' "$build"/riltobcp/*/cmake_install.cmake >/dev/null 2>&1; then
    fail "installation rules were generated"
fi
"$build/riltobcp_embedding_parent" || fail "the parent's program failed"
echo "embed-check: riltobcp builds inside a parent project and leaves its flags, tests and installation alone"
