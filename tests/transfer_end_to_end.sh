#!/usr/bin/env bash
# Two real twinline ends over an unthrottled twinline-cable: files of the awkward sizes and
# 5 MiB of random bytes go each way and arrive byte for byte; names the receiver will not use
# and files the sender cannot open are reported on stderr, as are a read-only file kept and a
# file replaced (no failure); a transfer that is cut off (the sender killed, the receiver
# ended, quit or killed) leaves the old file as it was and no other file; a file-size limit on
# the receiver is a file not stored, not a dead program; a replaced file keeps the old one's
# mode.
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

# A read-only file is kept.
echo "read-only" >"$work/run1/b/RO.TXT"
chmod 444 "$work/run1/b/RO.TXT"
twin_send a b a1000.BIN RO.TXT
[ "$(cat "$work/run1/b/RO.TXT")" = "read-only" ] || twin_fail "b: the read-only RO.TXT was replaced"

twin_stop
[ "$twin_status_a" -eq 1 ] || twin_fail "a: exit status $twin_status_a after a failed Send, not 1"
[ "$twin_status_b" -eq 1 ] || twin_fail "b: exit status $twin_status_b after a refused name, not 1"
[ "$(cat "$work/run1/a.err")" = "twinline: Not sent: ../escape.BIN: No such file or directory" ] ||
    twin_fail "a: stderr is not the one line about the file it could not send"
[ "$(wc -l <"$work/run1/b.err")" -eq 3 ] &&
    grep -Eqx 'twinline: stored from_a131000\.BIN, 1001 bytes in .*, replaced an existing file' "$work/run1/b.err" &&
    grep -qx 'twinline: Not stored: \.\.: the name gives no file name' "$work/run1/b.err" &&
    grep -qx 'twinline: Not stored: RO\.TXT: the file there is read-only' "$work/run1/b.err" ||
    twin_fail "b: stderr is not the line of the file replaced and the two 'Not stored:' lines"
leftovers=$(find "$work/run1/a" "$work/run1/b" -name '.*' -type f)
[ -z "$leftovers" ] || twin_fail "temporary files left: $leftovers"

# A transfer cut off: 5 MiB on its way to replace OLD.TXT once the first 131000 bytes are on
# disk, then `stop_it` runs. Whatever ends the receiver, the old file stays as it was and
# nothing else is left in its directory.
#   cut_off RUN_DIR WHAT STOP_IT
cut_off() {
    local run=$1 what=$2 stop_it=$3 dir
    twin_start "$build" "$run"
    dir=$(cd "$run/b" && pwd -P)
    head -c 5242880 /dev/urandom >"$run/a/BIG.BIN"
    echo "the old contents" >"$dir/OLD.TXT"
    cp "$dir/OLD.TXT" "$run/old-copy"
    twin_keys b Talk
    twin_keys a "Send BIG.BIN to OLD.TXT"
    staged() { local bytes; bytes=$(twin_unnamed_bytes "$twin_pid_b" "$dir"); [ "${bytes:-0}" -gt 0 ]; }
    twin_wait_for 30 staged || twin_fail "$what: the transfer did not get under way"
    [ "$(ls -A "$dir")" = "OLD.TXT" ] || twin_fail "$what: named files during the transfer: $(ls -A "$dir")"
    "$stop_it"
    twin_pids=("$twin_cable_pid" "$twin_pid_a") # the sender, if it still runs, and the cable
    twin_cleanup
    exec {twin_fd_a}>&- {twin_fd_b}>&-
    expect_same "$run/old-copy" "$dir/OLD.TXT"
    [ "$(ls -A "$dir")" = "OLD.TXT" ] || twin_fail "$what: left in b: $(ls -A "$dir")"
}

# Ends the receiver with `signal` and checks that it exits with `status`.
end_receiver() { # SIGNAL STATUS
    kill -"$1" "$twin_pid_b"
    wait "$twin_pid_b" 2>/dev/null
    local status=$?
    [ "$status" -eq "$2" ] || twin_fail "b: exit status $status on SIG$1, not $2"
}

sender_dies_then_receiver_ended() {
    kill -KILL "$twin_pid_a"
    wait "$twin_pid_a" 2>/dev/null
    end_receiver TERM 143
}
receiver_killed() { end_receiver KILL 137; }
receiver_quits() { end_receiver QUIT 131; }

cut_off "$work/run2" "sender killed" sender_dies_then_receiver_ended
cut_off "$work/run3" "receiver killed" receiver_killed
cut_off "$work/run4" "receiver quit" receiver_quits

# A file-size limit on the receiver: its write fails and the file is not stored, with the
# reason; the program is not ended by the limit's signal.
twin_file_limit_b=100 # KiB
twin_start "$build" "$work/run5"
unset twin_file_limit_b
head -c 300000 /dev/urandom >"$work/run5/a/LARGE.BIN"
echo "the old contents" >"$work/run5/b/OLD.TXT"
cp "$work/run5/b/OLD.TXT" "$work/run5/old-copy"
twin_send a b LARGE.BIN OLD.TXT
grep -q '^Not stored: OLD\.TXT: .*File too large$' "$work/run5/b.out" ||
    twin_fail "b: no 'Not stored: OLD.TXT: ... File too large' line under a file-size limit"
twin_stop
[ "$twin_status_b" -eq 1 ] || twin_fail "b: exit status $twin_status_b after a file it could not store, not 1"
expect_same "$work/run5/old-copy" "$work/run5/b/OLD.TXT"
[ "$(ls -A "$work/run5/b")" = "OLD.TXT" ] || twin_fail "left in b: $(ls -A "$work/run5/b")"

# Replacing a file is no failure: one line on stderr says so, the exit status is 0, and the old
# file's mode stays.
twin_start "$build" "$work/run6"
head -c 1000 /dev/urandom >"$work/run6/a/NEW.BIN"
echo "the old contents" >"$work/run6/b/OLD.TXT"
chmod 600 "$work/run6/b/OLD.TXT"
twin_send a b NEW.BIN OLD.TXT
twin_stop
[ "$twin_status_b" -eq 0 ] || twin_fail "b: exit status $twin_status_b after replacing a file, not 0"
expect_same "$work/run6/a/NEW.BIN" "$work/run6/b/OLD.TXT"
mode=$(stat -c %a "$work/run6/b/OLD.TXT")
[ "$mode" = 600 ] || twin_fail "b: the replaced OLD.TXT has mode $mode, not 600"
[ "$(wc -l <"$work/run6/b.err")" -eq 1 ] &&
    grep -Eqx 'twinline: stored OLD\.TXT, 1000 bytes in [0-9.]+ s( \([0-9]+ B/s\))?, 0 resends, replaced an existing file' \
        "$work/run6/b.err" || twin_fail "b: stderr is not the one line saying OLD.TXT was replaced"

echo "transfer_end_to_end: ${sizes[*]} bytes each way, replace, names, read-only, cut-off transfers, file-size limit: all passed"
