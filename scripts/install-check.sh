#!/usr/bin/env bash
# Installs a build into a temporary prefix, builds the two consumers against
# the installed tree four ways -- C and C++, each through find_package and
# through pkg-config -- links them, and runs each against the installed
# emulator on loopback (ephemeral port), with the installed riltobcp-reg
# reading back what they wrote.
#
# Usage: scripts/install-check.sh BUILD_DIR
# BUILD_DIR must be a built tree without sanitizers (the consumers are built
# without them). Nothing is left behind; exit status 0 when all four pass.
set -euo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/riltobcp-install-check.XXXXXX")
emulator_pid=

cleanup() {
    if [[ -n $emulator_pid ]]; then
        kill -TERM "$emulator_pid" 2>/dev/null || true
        wait "$emulator_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

step() { echo "=== $*"; }
fail() {
    echo "install-check: FAIL: $*" >&2
    exit 1
}

prefix=$work/prefix
step "install into $prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "cmake --install"; }
for path in include/riltobcp/riltobcp.h include/riltobcp/riltobcp_version.h include/riltobcp/riltobcp_protocol.h \
    include/sock/sock.h \
    include/psdmodule/psdmodule.h include/pm_reg/pm_reg.h bin/riltobcp-reg bin/riltobcp-emulator bin/portprobe; do
    [[ -e $prefix/$path ]] || fail "$path is not installed"
done
pc_file=$(find "$prefix" -name riltobcp.pc -print -quit)
[[ -n $pc_file ]] || fail "riltobcp.pc is not installed"

# A socket layer built as C++ must not need the C++ runtime: the C consumers
# link it with gcc alone.
step "the socket layer needs no C++ runtime"
sock_archive=$(find "$prefix" -name libriltobcp_sock.a -print -quit)
if nm -u "$sock_archive" | grep -E '__gxx_personality|__cxa_|_Znw|_Zdl|_ZSt|_ZNSt' >&2; then
    fail "libriltobcp_sock.a refers to the C++ runtime"
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

declare -A consumers
step "C and C++ consumers through find_package"
for language in c cpp; do
    cmake -S "$source_dir/consumers/$language" -B "$work/$language-cmake" "${generator[@]}" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >"$work/$language-cmake.log" 2>&1 &&
        cmake --build "$work/$language-cmake" >>"$work/$language-cmake.log" 2>&1 ||
        { cat "$work/$language-cmake.log" >&2; fail "$language consumer through find_package"; }
done
consumers[c-find_package]=$work/c-cmake/riltobcp_c_consumer
consumers[cpp-find_package]=$work/cpp-cmake/riltobcp_cpp_consumer

step "C and C++ consumers through pkg-config"
export PKG_CONFIG_PATH=$(dirname "$pc_file")
read -r -a pc_cflags <<<"$(pkg-config --cflags riltobcp)"
read -r -a pc_libs <<<"$(pkg-config --libs riltobcp)"
libdir=$(pkg-config --variable=libdir riltobcp)
gcc -std=c11 -Wall -Wextra -Werror -pedantic "${pc_cflags[@]}" "$source_dir/consumers/c/consumer.c" \
    -o "$work/c-pkgconfig" "${pc_libs[@]}" -Wl,-rpath,"$libdir" || fail "C consumer through pkg-config"
g++ -std=c++20 -Wall -Wextra -Werror "${pc_cflags[@]}" "$source_dir/consumers/cpp/consumer.cpp" \
    -o "$work/cpp-pkgconfig" "${pc_libs[@]}" -Wl,-rpath,"$libdir" || fail "C++ consumer through pkg-config"
consumers[c-pkg-config]=$work/c-pkgconfig
consumers[cpp-pkg-config]=$work/cpp-pkgconfig

step "run them against the installed emulator"
mkfifo "$work/emulator.out"
"$prefix/bin/riltobcp-emulator" --bind 127.0.0.1 --port 0 >"$work/emulator.out" &
emulator_pid=$!
exec 3<"$work/emulator.out"
read -r -t 10 listening <&3 || fail "the emulator did not start"
port=${listening##*:}
[[ $listening == "listening udp 127.0.0.1:"* && $port =~ ^[0-9]+$ ]] || fail "unexpected line from the emulator: $listening"

for way in c-find_package cpp-find_package c-pkg-config cpp-pkg-config; do
    output=$("${consumers[$way]}" "$port") || fail "$way consumer failed: $output"
    echo "$way: $output"
done
# The C consumer wrote c0 01 .. 07 at 0x200; the installed tool reads it back.
dump=$("$prefix/bin/riltobcp-reg" --port "$port" read 0x200 8)
[[ $dump == "00000200  c0 01 02 03 04 05 06 07"* ]] || fail "riltobcp-reg read back: $dump"
echo "riltobcp-reg: $dump"

kill -TERM "$emulator_pid"
wait "$emulator_pid" || fail "the emulator did not stop cleanly"
emulator_pid=
exec 3<&-
echo "install-check: 4 consumers built and run against the installed tree"
