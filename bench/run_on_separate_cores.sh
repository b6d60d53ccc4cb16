#!/usr/bin/env bash
# Runs the benchmark with the emulator as a process of its own, the client, the
# emulator and the peer's server each pinned to a processor of its own:
#
#   bench/run_on_separate_cores.sh BUILD_DIR [benchmark flags...]
#
# Environment: CLIENT_CPU (default 2), EMULATOR_CPU (4), PEER_CPU (6);
# EMULATOR_MODE=busy-poll (default: the emulator and the peer's server spin)
# or blocking (both sleep in the kernel between requests).
# The emulator listens on 127.0.0.1 only, on a port the kernel picks.
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: $0 BUILD_DIR [benchmark flags...]" >&2
    exit 2
fi
build=$1
shift
client_cpu=${CLIENT_CPU:-2}
emulator_cpu=${EMULATOR_CPU:-4}
peer_cpu=${PEER_CPU:-6}
mode=${EMULATOR_MODE:-busy-poll}

emulator_flags=(--bind 127.0.0.1 --port 0)
bench_flags=(--peer_server_cpu="$peer_cpu")
case $mode in
busy-poll)
    emulator_flags+=(--busy-poll)
    bench_flags+=(--emulator_busy_poll)
    ;;
blocking) ;;
*)
    echo "$0: EMULATOR_MODE is busy-poll or blocking" >&2
    exit 2
    ;;
esac

coproc EMULATOR { exec taskset -c "$emulator_cpu" "$build/emulator/riltobcp-emulator" "${emulator_flags[@]}"; }
emulator_pid=$EMULATOR_PID
trap 'kill "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true' EXIT

# The emulator's first line: "listening udp 127.0.0.1:PORT".
read -r listening <&"${EMULATOR[0]}"
port=${listening##*:}
if [[ $listening != "listening udp 127.0.0.1:"* || ! $port =~ ^[0-9]+$ ]]; then
    echo "$0: the emulator said: $listening" >&2
    exit 1
fi
echo "emulator pid $emulator_pid on cpu $emulator_cpu ($mode), client on cpu $client_cpu, peer server on cpu $peer_cpu"

taskset -c "$client_cpu" "$build/bench/riltobcp-bench" --emulator_port="$port" "${bench_flags[@]}" "$@"
