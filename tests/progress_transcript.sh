#!/usr/bin/env bash
# TWINLINE_PROGRESS=1 in transcript mode: two ends over a cable paced at 115200 baud move a 40 kB
# file (about 3.5 s); each end's stderr logs the transfer's progress about once a second and its
# outcome at the end, stdout stays the screen's transcript alone, and both still exit with 0.
#   progress_transcript.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd)
source "$(dirname "$0")/twin_ends.sh"
work=$(mktemp -d)
trap 'twin_cleanup; rm -rf "$work"' EXIT
export TWINLINE_PROGRESS=1

twin_start "$build" "$work" --baud 115200
head -c 40000 /dev/urandom >"$work/a/f.bin"
started=$SECONDS
twin_send a b f.bin got.bin
took=$((SECONDS - started))
cmp -s "$work/a/f.bin" "$work/b/got.bin" || twin_fail "got.bin differs from f.bin"
twin_stop
[ "$twin_status_a" -eq 0 ] && [ "$twin_status_b" -eq 0 ] ||
    twin_fail "exit status $twin_status_a and $twin_status_b, not 0: progress is no failure"

# progress_lines END REGEX MIN: at least MIN progress lines, and no more than one a second.
check_progress() {
    local count
    count=$(grep -Ec "$2" "$work/$1.err")
    [ "$count" -ge "$3" ] && [ "$count" -le $((took + 2)) ] ||
        twin_fail "$1: $count progress lines in $took s on stderr"
    echo "ok: $1 logged $count progress lines in $took s"
}
check_progress a '^twinline: f\.bin [#.]{10} [0-9]+% ' 2
check_progress b '^twinline: got\.bin [0-9]+ bytes received ' 2
grep -Eq '^twinline: sent f\.bin, 40000 bytes in [0-9.]+ s \([0-9]+ B/s\), 0 resends$' "$work/a.err" ||
    twin_fail "a: no outcome line on stderr"
grep -Eq '^twinline: stored got\.bin, 40000 bytes in [0-9.]+ s \([0-9]+ B/s\), 0 resends$' "$work/b.err" ||
    twin_fail "b: no outcome line on stderr"
[ "$(tail -n 1 "$work/a.err")" = "$(grep '^twinline: sent' "$work/a.err")" ] || twin_fail "a: the outcome is not last"
if grep -q 'B/s' "$work/a.out" "$work/b.out"; then twin_fail "progress reached stdout"; fi
echo "transcript progress: passed"
