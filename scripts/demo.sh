#!/usr/bin/env bash
# The main job, without hardware: starts a module emulator on loopback, then
# writes a block of registers and reads it back through the library with
# tracing on; then runs portprobe against the emulator's data port inside a
# private network namespace (never on the host network).
set -euo pipefail
cd "$(dirname "$0")/.."

# Inside the private namespace: the emulator on 127.0.0.1:4660, where the
# register write always goes, then a register set by name and read back.
if [ "${1:-}" = "--set-register-inside" ]; then
    build=$2
    coproc EMU { exec "$build/emulator/riltobcp-emulator" --bind 127.0.0.1 --port 4660; }
    emu_pid=$EMU_PID
    trap 'kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true' EXIT
    read -r -t 10 line <&"${EMU[0]}"
    echo "== emulator: $line (private namespace)"
    "$build/examples/set_register" thresh 0x1234
    exit
fi

scripts/deps.sh build

# Only what the demo runs: the demo preset leaves the tests and benchmarks
# (and what they need) out.
build=build/demo
cmake --preset demo >/dev/null
cmake --build --preset demo --target riltobcp-emulator register_roundtrip set_register portprobe >/dev/null

# The emulator picks a free loopback port and says which on its first line.
coproc EMU { exec "$build/emulator/riltobcp-emulator" --bind 127.0.0.1 --port 0; }
emu_pid=$EMU_PID
trap 'kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true' EXIT
read -r -t 10 line <&"${EMU[0]}"
port=${line##*:}
echo "== emulator: $line"

echo "== write 16 bytes at 0x100, read them back (riltobcp_debug = 1)"
"$build/examples/register_roundtrip" 127.0.0.1 "$port" 0x100

echo
echo "== set register 'thresh' (abbreviates threshold) to 0x1234 through the register utilities, read it back"
scripts/netns-run.sh "$PWD/scripts/demo.sh" --set-register-inside "$PWD/$build"

echo
echo "== portprobe against the emulator's data port at 192.168.0.16:23, inside a private network namespace"
scripts/portprobe-netns.sh "$build"
