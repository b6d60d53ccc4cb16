#!/bin/sh
# portprobe-netns.sh: runs portprobe against the emulator's data port, both
# inside a fresh private network namespace in which 192.168.0.16 is an
# address of the loopback device. portprobe talks to 192.168.0.16:23, a
# fixed address, so it is never run on the host's network: when no namespace
# can be made this script refuses and exits with status 3.
#
# usage: portprobe-netns.sh BUILD_DIR
#        portprobe-netns.sh PORTPROBE_PROGRAM EMULATOR_PROGRAM
#
# BUILD_DIR is a CMake build directory of this project (it holds
# portprobe/portprobe and emulator/riltobcp-emulator). portprobe's output goes
# to this script's stdout and stderr unchanged; the exit status is portprobe's.
# Needs unshare (util-linux) and ip (iproute2); as root it uses `unshare -n`,
# otherwise `unshare -rn` (unprivileged user namespaces).
#
# Exit status: portprobe's (0), 2 for a usage error, 3 when it refuses
# (no private namespace), 4 when the emulator does not come up.
set -eu

module_address=192.168.0.16
data_port=23
program=$(basename "$0")

refuse() {
    echo "$program: $*; portprobe not run" >&2
    exit 3
}

usage() {
    echo "usage: $program BUILD_DIR | $program PORTPROBE_PROGRAM EMULATOR_PROGRAM" >&2
    exit 2
}

current_netns() { readlink /proc/self/ns/net; }

# ---- inside the namespace: --inside OUTER_NETNS PORTPROBE EMULATOR ----
if [ "${1:-}" = "--inside" ]; then
    [ $# -eq 4 ] || usage
    outer_netns=$2 portprobe=$3 emulator=$4

    # The guard: this must be a namespace other than the caller's, with
    # nothing in it but the loopback device.
    [ "$(current_netns)" != "$outer_netns" ] || refuse "still in the caller's network namespace"
    # (/proc/self/net follows this process's namespace; /sys/class/net would
    # show the namespace /sys was mounted in.)
    for device in $(sed -n '3,$s/^ *\([^:]*\):.*/\1/p' /proc/self/net/dev); do
        [ "$device" = lo ] || refuse "network device $device present, not a private namespace"
    done

    ip link set lo up || refuse "cannot bring lo up"
    ip addr add "$module_address/32" dev lo || refuse "cannot add $module_address to lo"

    work_dir=$(mktemp -d)
    emulator_pid=
    cleanup() {
        if [ -n "$emulator_pid" ]; then
            kill -TERM "$emulator_pid" 2>/dev/null || true
            wait "$emulator_pid" 2>/dev/null || true
        fi
        rm -rf "$work_dir"
    }
    trap cleanup EXIT
    trap 'exit 130' INT TERM

    # The emulator says "listening tcp ADDR:PORT" once its data port accepts.
    mkfifo "$work_dir/emulator-out"
    "$emulator" --bind "$module_address" --data-port "$data_port" >"$work_dir/emulator-out" &
    emulator_pid=$!
    exec 3<"$work_dir/emulator-out"
    ready=
    while IFS= read -r line <&3; do
        case $line in
        "listening tcp $module_address:$data_port") ready=yes; break ;;
        esac
    done
    if [ -z "$ready" ]; then
        echo "$program: the emulator did not come up on $module_address:$data_port" >&2
        exit 4
    fi

    status=0
    "$portprobe" || status=$?
    exit "$status"
fi

# ---- outside: check the arguments, then enter a fresh namespace ----
case $# in
1)
    portprobe=$1/portprobe/portprobe
    emulator=$1/emulator/riltobcp-emulator
    ;;
2)
    portprobe=$1
    emulator=$2
    ;;
*) usage ;;
esac
[ -x "$portprobe" ] || { echo "$program: no portprobe program at $portprobe" >&2; exit 2; }
[ -x "$emulator" ] || { echo "$program: no emulator program at $emulator" >&2; exit 2; }
command -v unshare >/dev/null 2>&1 || refuse "unshare (util-linux) is not installed"
command -v ip >/dev/null 2>&1 || refuse "ip (iproute2) is not installed"

if [ "$(id -u)" -eq 0 ]; then
    unshare_options=-n
else
    unshare_options=-rn
fi
# Try first, so a failure to make the namespace is told apart from portprobe's own status.
unshare $unshare_options true 2>/dev/null || refuse "cannot make a private network namespace (unshare $unshare_options failed)"

# Absolute paths, since the script runs again from inside.
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
portprobe=$(cd "$(dirname "$portprobe")" && pwd)/$(basename "$portprobe")
emulator=$(cd "$(dirname "$emulator")" && pwd)/$(basename "$emulator")
exec unshare $unshare_options /bin/sh "$script" --inside "$(current_netns)" "$portprobe" "$emulator"
