#!/usr/bin/env bash
# Prints the table of the README's "Spinning receive" section: a lone 4-byte
# read through the library with spinning on (the default cap) and off, beside
# a bare blocking ping-pong of the same datagrams, in four set-ups:
#
#   in-process, blocking      the emulator on a thread of the benchmark, asleep in ppoll between requests
#   in-process, busy-poll     the same emulator spinning (--emulator_busy_poll), as prompt hardware answers
#   separate cores, blocking  the emulator program pinned to a core of its own (run_on_separate_cores.sh)
#   separate cores, busy-poll the same, spinning
#
# Columns: microseconds per read from side_by_side_read/bytes:4 (the three
# contestants interleaved in random order, so load weighs on all alike), its
# ratios (a:b = reads per second of a / of b), and the client thread's CPU
# time per read from library_read/bytes:4 with spinning off and on.
# Medians over REPETITIONS (default 5) runs of each benchmark.
#
# Usage: bench/spin_figures.sh BUILD_DIR [REPETITIONS]
#   (separate cores: CLIENT_CPU, EMULATOR_CPU, PEER_CPU as run_on_separate_cores.sh)
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: $0 BUILD_DIR [REPETITIONS]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
repetitions=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/riltobcp-spin-figures.XXXXXX")
trap 'rm -rf "$work"' EXIT

# run SETUP NAME FILTER: the benchmark's medians as CSV in $work/NAME.csv.
run() {
    local setup=$1 name=$2 filter=$3
    local flags=(--benchmark_filter="$filter" --benchmark_repetitions="$repetitions"
                 --benchmark_report_aggregates_only=true
                 --benchmark_out="$work/$name.csv" --benchmark_out_format=csv)
    case $setup in
    in-process-blocking) "$build/bench/riltobcp-bench" "${flags[@]}" ;;
    in-process-busy-poll) "$build/bench/riltobcp-bench" --emulator_busy_poll "${flags[@]}" ;;
    separate-blocking) EMULATOR_MODE=blocking "$here/run_on_separate_cores.sh" "$build" "${flags[@]}" ;;
    separate-busy-poll) EMULATOR_MODE=busy-poll "$here/run_on_separate_cores.sh" "$build" "${flags[@]}" ;;
    esac >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; exit 1; }
}

# column FILE ROW COLUMN: the value in the median row whose name starts with ROW.
column() {
    awk -F, -v row="$2" -v column="$3" '
        /^name,/ { for (i = 1; i <= NF; ++i) { gsub(/"/, "", $i); index_of[$i] = i }; next }
        { name = $1; gsub(/"/, "", name) }
        index(name, row) == 1 && name ~ /_median$/ { print $(index_of[column]); exit }' "$1"
}

printf '%-26s %9s %9s %9s %9s %12s %12s %12s\n' "4-byte read" "spin us" "nospin us" "raw us" "spin:raw" "spin:nospin" \
    "CPU spin us" "CPU nospin us"
for setup in in-process-blocking in-process-busy-poll separate-blocking separate-busy-poll; do
    run "$setup" "$setup-side" '^side_by_side_read/bytes:4/'
    run "$setup" "$setup-alone" '^library_read/bytes:4/'
    side=$work/$setup-side.csv alone=$work/$setup-alone.csv
    awk -v setup="${setup/separate-/separate cores, }" \
        -v spin="$(column "$side" side_by_side_read spin/s)" -v nospin="$(column "$side" side_by_side_read nospin/s)" \
        -v raw="$(column "$side" side_by_side_read raw/s)" -v spin_raw="$(column "$side" side_by_side_read spin:raw)" \
        -v spin_nospin="$(column "$side" side_by_side_read spin:nospin)" \
        -v cpu_spin="$(column "$alone" library_read/bytes:4/spin_us:50 cpu_time)" \
        -v cpu_nospin="$(column "$alone" library_read/bytes:4/spin_us:0 cpu_time)" \
        'BEGIN { sub(/^in-process-/, "in-process, ", setup)
                 printf "%-26s %9.1f %9.1f %9.1f %9.2f %12.2f %12.1f %12.1f\n", setup, 1e6 / spin, 1e6 / nospin,
                        1e6 / raw, spin_raw, spin_nospin, cpu_spin / 1000, cpu_nospin / 1000 }'
done
echo "(medians of $repetitions repetitions; $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg))"
