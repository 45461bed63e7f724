#!/usr/bin/env bash
# Two real twinline ends over an unthrottled twinline-cable: files of the awkward sizes and
# 5 MiB of random bytes go each way and arrive byte for byte; names the receiver will not use
# and files the sender cannot open are reported on stderr; a transfer that is cut off leaves
# the old file as it was and no temporary file.
#   transfer_end_to_end.sh BUILD_DIR [LARGE_SIZE]   (LARGE_SIZE: the large file, 5 MiB)
set -u
build=$(cd "$1" && pwd)
large=${2:-5242880}
source "$(dirname "$0")/twin_ends.sh"
work=$(mktemp -d)
trap 'twin_cleanup; rm -rf "$work"' EXIT

expect_same() { cmp -s "$1" "$2" || twin_fail "$2 differs from $1"; }

sizes=(0 1 1000 1001 131000 131001 "$large")

twin_start "$build" "$work/run1"
for end in a b; do
    for size in "${sizes[@]}"; do head -c "$size" /dev/urandom >"$work/run1/$end/$end$size.BIN"; done
done

for size in "${sizes[@]}"; do
    twin_send a b "a$size.BIN" "from_a$size.BIN" 120
    expect_same "$work/run1/a/a$size.BIN" "$work/run1/b/from_a$size.BIN"
    twin_send b a "b$size.BIN" "from_b$size.BIN" 120
    expect_same "$work/run1/b/b$size.BIN" "$work/run1/a/from_b$size.BIN"
done

# A shorter file replaces a longer one.
twin_send a b a1001.BIN from_a131000.BIN
expect_same "$work/run1/a/a1001.BIN" "$work/run1/b/from_a131000.BIN"

# The receiver keeps only the last part of a path; a name with no file name in it is refused.
twin_command a "Send ../escape.BIN to ESCAPED.BIN" # no such file
twin_send a b a1.BIN ../ESCAPE.BIN
[ -e "$work/run1/ESCAPE.BIN" ] && twin_fail "a received name left the receiver's directory"
expect_same "$work/run1/a/a1.BIN" "$work/run1/b/ESCAPE.BIN"
twin_send a b a1000.BIN ..
grep -q '^Not stored: \.\.: ' "$work/run1/b.out" || twin_fail "no 'Not stored:' line for the name '..'"

twin_stop
[ "$twin_status_a" -eq 1 ] || twin_fail "a: exit status $twin_status_a after a failed Send, not 1"
[ "$twin_status_b" -eq 1 ] || twin_fail "b: exit status $twin_status_b after a refused name, not 1"
[ "$(cat "$work/run1/a.err")" = "twinline: Not sent: ../escape.BIN: No such file or directory" ] ||
    twin_fail "a: stderr is not the one line about the file it could not send"
[ "$(wc -l <"$work/run1/b.err")" -eq 1 ] && grep -q '^twinline: Not stored: \.\.: ' "$work/run1/b.err" ||
    twin_fail "b: stderr is not the one 'Not stored:' line"
leftovers=$(find "$work/run1/a" "$work/run1/b" -name '.*' -type f)
[ -z "$leftovers" ] || twin_fail "temporary files left: $leftovers"

# A transfer cut off: the sender dies mid-way, the receiver is ended while it waits.
twin_start "$build" "$work/run2"
head -c 5242880 /dev/urandom >"$work/run2/a/BIG.BIN"
echo "the old contents" >"$work/run2/b/OLD.TXT"
cp "$work/run2/b/OLD.TXT" "$work/run2/old-copy"
twin_keys b Talk
twin_keys a "Send BIG.BIN to OLD.TXT"
# Under way once the first 131000 bytes have gone to the temporary file.
staged() { [ -n "$(find "$work/run2/b" -name '.*' -type f -size +0 2>/dev/null)" ]; }
twin_wait_for 30 staged || twin_fail "the transfer did not get under way"
kill -KILL "$twin_pid_a"
wait "$twin_pid_a" 2>/dev/null
kill -TERM "$twin_pid_b"
wait "$twin_pid_b"
status_b=$?
twin_pids=("$twin_cable_pid")
[ "$status_b" -eq 143 ] || twin_fail "b: exit status $status_b on SIGTERM, not 143"
expect_same "$work/run2/old-copy" "$work/run2/b/OLD.TXT"
[ "$(ls -A "$work/run2/b")" = "OLD.TXT" ] || twin_fail "left in b: $(ls -A "$work/run2/b")"

echo "transfer_end_to_end: ${sizes[*]} bytes each way, replace, names, cut-off transfer: all passed"
