#!/usr/bin/env bash
# The main job, without hardware: starts a module emulator on loopback, then
# writes a block of registers and reads it back through the library with
# tracing on; then runs portprobe against the emulator's data port inside a
# private network namespace (never on the host network); reads and sets
# registers of a detector of four emulated modules with the tool; and serves
# a module through the Tango device server.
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
cmake --build --preset demo --target riltobcp-emulator register_roundtrip set_register portprobe riltobcp-reg >/dev/null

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

# ---- a detector: many modules, one sweep -----------------------------------
# Four emulated modules from one emulator process, named in a detector file;
# the tool reads a register of all of them in one sweep and sets a field on
# those whose names match a pattern.
(
    map=$PWD/examples/module.map
    work=$(mktemp -d)
    coproc DET { exec "$build/emulator/riltobcp-emulator" --bind 127.0.0.1 --port 0 --modules 4 --map "$map"; }
    det_pid=$DET_PID
    trap 'kill "$det_pid" 2>/dev/null || true; wait "$det_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
    echo
    echo "== a detector: 4 modules from one emulator (--modules 4); get reads them all in one sweep"
    echo "# name address port map" >"$work/detector.txt"
    for i in 0 1 2 3; do
        read -r -t 10 line <&"${DET[0]}"
        echo "mod$i 127.0.0.1 ${line##*:} $map" >>"$work/detector.txt"
    done
    reg() {
        echo "\$ riltobcp-reg --detector detector.txt $*"
        "$build/tool/riltobcp-reg" --detector "$work/detector.txt" "$@"
    }
    reg get temp
    reg --only 'mod[01]' set ctrl.gain 9
    reg get ctrl
)

# ---- Tango device server (riltobcp-tango), no database --------------------
# A module emulator with the example map, the device server on a fixed
# loopback endpoint with Tango's own property file, and a register written
# and read back through the Tango client (python3-tango).
(
    if ! cmake --build --preset demo --target riltobcp-tango >/dev/null 2>&1; then
        echo
        echo "== Tango device server: not built here (needs libtango-dev, scripts/deps.sh build)"
        exit 0
    fi
    map=$PWD/examples/module.map
    work=$(mktemp -d)
    coproc TANGO_EMU { exec "$build/emulator/riltobcp-emulator" --bind 127.0.0.1 --port 0 --map "$map"; }
    tango_emu_pid=$TANGO_EMU_PID
    tango_pid=""
    trap 'kill $tango_pid $tango_emu_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
    read -r -t 10 line <&"${TANGO_EMU[0]}"
    module_port=${line##*:}
    tango_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$work/demo.properties" <<PROPERTIES
riltobcp-tango/demo/DEVICE/DetectorModule: "demo/detector/module1"
demo/detector/module1->Address: "127.0.0.1"
demo/detector/module1->Port: $module_port
demo/detector/module1->MapFile: "$map"
demo/detector/module1->Timeout: 1
PROPERTIES
    echo
    echo "== Tango: riltobcp-tango demo -file=... -ORBendPoint giop:tcp:127.0.0.1:$tango_port (module on 127.0.0.1:$module_port)"
    "$build/tango/riltobcp-tango" demo -file="$work/demo.properties" -ORBendPoint "giop:tcp:127.0.0.1:$tango_port" \
        >"$work/server.log" 2>&1 &
    tango_pid=$!
    for _ in $(seq 100); do grep -q 'Ready to accept request' "$work/server.log" && break; sleep 0.1; done
    /usr/bin/python3 - "tango://127.0.0.1:$tango_port/demo/detector/module1#dbase=no" <<'CLIENT'
import sys
import tango

device = tango.DeviceProxy(sys.argv[1])
print("state:", device.state(), "-", device.status())
for info in device.attribute_list_query()[:6]:
    print(f"  attribute {info.name:16} {str(tango.CmdArgType.values[info.data_type]):10} {info.unit:5} {info.description}")
print("read  temp =", device.read_attribute("temp").value, device.get_attribute_config("temp").unit)
print("read  ctrl = 0x%04x" % device.read_attribute("ctrl").value)
device.write_attribute("ctrl_gain", 9)
print("write ctrl_gain = 9  ->  ctrl = 0x%04x (the other bits kept)" % device.read_attribute("ctrl").value)
print("ReadBlock [0x4, 2]:", " ".join("%02x" % b for b in device.command_inout("ReadBlock", [0x4, 2])))
CLIENT
)
