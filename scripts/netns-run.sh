#!/usr/bin/env bash
# Runs a command inside a fresh private network namespace that has nothing but
# its own loopback device (brought up), so fixed addresses and ports (the
# register write's UDP port 4660, say) never touch the host's network.
# Refuses, with status 3, when no namespace can be made.
#
# usage: netns-run.sh COMMAND [ARG...]
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
    shift
    for device in $(sed -n '3,$s/^ *\([^:]*\):.*/\1/p' /proc/self/net/dev); do
        [ "$device" = lo ] || { echo "netns-run.sh: device $device present, not a private namespace" >&2; exit 3; }
    done
    ip link set lo up
    exec "$@"
fi

[ $# -ge 1 ] || { echo "usage: netns-run.sh COMMAND [ARG...]" >&2; exit 2; }
self=$(readlink -f "$0")
if [ "$(id -u)" -eq 0 ]; then flags=-n; else flags=-rn; fi
if ! unshare $flags true 2>/dev/null; then
    echo "netns-run.sh: cannot create a private network namespace (unshare $flags refused); not running $1" >&2
    exit 3
fi
exec unshare $flags "$self" --inside "$@"
