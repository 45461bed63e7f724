#!/usr/bin/env bash
# Transfer benchmarks between two real twinline ends over twinline-cable; builds nothing.
#   bench/transfer.sh BUILD_DIR
# memory: the receiving process's peak resident size (VmHWM) after a 200 MiB transfer is within
#         1 MiB of that after a 1 MiB transfer (each in a fresh pair of processes);
# speed:  the rate over an unthrottled cable, and over a cable paced at 115200 baud as a fraction
#         of the format's lock-step limit: 1000 data bytes per 1009 bytes on the line, 11417 B/s.
# BENCH_BIG_MIB and BENCH_PACED_KIB change the sizes (defaults 200 and 512).
set -u
build=$(cd "${1:?usage: bench/transfer.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/../tests/twin_ends.sh"
work=$(mktemp -d)
trap 'twin_cleanup; rm -rf "$work"' EXIT

big_mib=${BENCH_BIG_MIB:-200}
paced_kib=${BENCH_PACED_KIB:-512}
lock_step_limit=$((115200 / 10 * 1000 / 1009)) # bytes per second

peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# One file of `bytes` random bytes from a to b in a fresh pair. Sets seconds and receiver_peak_kib.
run_transfer() {
    local name=$1 bytes=$2
    shift 2
    local dir=$work/$name
    twin_start "$build" "$dir" "$@"
    head -c "$bytes" /dev/urandom >"$dir/a/DATA.BIN"
    local start=$EPOCHREALTIME
    twin_send a b DATA.BIN COPY.BIN 3600
    seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
    receiver_peak_kib=$(peak_kib "$twin_pid_b")
    cmp -s "$dir/a/DATA.BIN" "$dir/b/COPY.BIN" || twin_fail "$name: the copy differs"
    twin_stop
    rm -rf "$dir"
}

row() { printf '%-44s %16s %14s %6s\n' "$@"; }

row "measure" "figure" "goal" "met"
row "-------" "------" "----" "---"

run_transfer small 1048576
small_peak=$receiver_peak_kib
run_transfer big $((big_mib * 1048576))
big_peak=$receiver_peak_kib
big_seconds=$seconds
growth=$((big_peak - small_peak))
row "receiver VmHWM, 1 MiB transfer" "$small_peak kB" "" ""
row "receiver VmHWM, $big_mib MiB transfer" "$big_peak kB" "" ""
row "growth from 1 MiB to $big_mib MiB" "$growth kB" "<= 1024 kB" "$([ "$growth" -le 1024 ] && echo yes || echo NO)"
row "unthrottled rate, $big_mib MiB" "$(awk -v m="$big_mib" -v s="$big_seconds" 'BEGIN { printf "%.2f MB/s", m * 1.048576 / s }')" "" ""

run_transfer paced $((paced_kib * 1024)) --baud 115200
rate=$(awk -v k="$paced_kib" -v s="$seconds" 'BEGIN { print k * 1024 / s }')
fraction=$(awk -v r="$rate" -v l="$lock_step_limit" 'BEGIN { print 100 * r / l }')
row "115200 baud rate, $paced_kib KiB" "$(printf '%.0f B/s' "$rate")" "" ""
row "  of the lock-step limit ($lock_step_limit B/s)" "$(printf '%.2f %%' "$fraction")" ">= 99 %" \
    "$(awk -v f="$fraction" 'BEGIN { print (f >= 99 ? "yes" : "NO") }')"
