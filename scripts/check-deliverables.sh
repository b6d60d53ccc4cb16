#!/usr/bin/env bash
# Holds the deliverables of a build to what each may call or need:
#   - each register-utility archive calls only its allowed functions;
#   - libriltobcp.so needs only the C runtime (libc, perhaps libgcc_s) and
#     leaves the socket layer's functions to the program that loads it;
#   - libriltobcp.a, the static twin, exists.
# Usage: scripts/check-deliverables.sh BUILD_DIR
# Meant for builds without sanitizers, which add references of their own.
set -euo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build_dir=$1
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

for tool in nm readelf; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool not found" >&2; exit 1; }
done

# Undefined symbols of an object or archive, one per line, sorted, unique.
undefined_symbols() {
    nm -u "$1" | awk 'NF == 2 && $1 ~ /^[Uvw]$/ { print $2 }' | sort -u
}

# check_calls ARCHIVE ALLOWED... : every undefined symbol must be in ALLOWED.
check_calls() {
    local archive=$1
    shift
    if [[ ! -f $archive ]]; then
        fail "$archive is missing"
        return
    fi
    local symbol allowed found
    while read -r symbol; do
        [[ -z $symbol ]] && continue
        found=0
        for allowed in "$@"; do
            [[ $symbol == "$allowed" ]] && found=1 && break
        done
        ((found)) || fail "$(basename "$archive") calls $symbol, which it may not"
    done < <(undefined_symbols "$archive")
}

check_calls "$build_dir/pm_reg/libfind_register.a" strncmp
# errno is __errno_location on glibc; glibc 2.38 and later may name the
# conversion __isoc23_strtoull.
check_calls "$build_dir/pm_reg/libfits_in_bytes.a" strtoull __isoc23_strtoull __errno_location
check_calls "$build_dir/pm_reg/libwrite_module_register.a" \
    psd_control_init psd_control_exit riltobcp_write_registers

shared=$build_dir/riltobcp/libriltobcp.so
if [[ ! -f $shared ]]; then
    fail "$shared is missing"
else
    while read -r needed; do
        case $needed in
            libc.so.* | libgcc_s.so.*) ;;
            *) fail "libriltobcp.so needs $needed; only libc and libgcc_s are allowed" ;;
        esac
    done < <(readelf -d "$shared" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')

    undefined=$(nm -D --undefined-only "$shared" | awk '{ print $NF }')
    defined=$(nm -D --defined-only "$shared" | awk '{ print $NF }')
    for fn in sock_open sock_connect_udp sock_write sock_read sock_write_all sock_read_all \
        sock_disconnect sock_close; do
        grep -qx "$fn" <<<"$undefined" || fail "libriltobcp.so does not leave $fn undefined"
    done
    while read -r symbol; do
        [[ -n $symbol ]] && fail "libriltobcp.so defines $symbol; the socket layer must stay outside"
    done < <(grep '^sock_' <<<"$defined" || true)
fi

[[ -f $build_dir/riltobcp/libriltobcp.a ]] || fail "$build_dir/riltobcp/libriltobcp.a is missing"

if ((failures)); then
    echo "$failures deliverable check(s) failed" >&2
    exit 1
fi
echo "deliverables: all checks passed"
