#!/usr/bin/env bash
# Transfers that end before their end mark, between real twinline ends over a cable paced at
# 115200 baud (about 11 KB/s, so a file of a few hundred KB is still on its way when the event
# comes): an end restarted, a Send withdrawn, an announcement that waited for an end not yet
# running, crossing Sends, the receiver or the sender stopped by Escape or a signal, a TCP peer
# that goes away, the cable restarted. An end that must notice at once has to be back at its
# prompt within 2 s of the event (scaled by TWINLINE_TEST_TIME_SCALE); the rest is bounded by
# the protocol's own steps and time-outs.
#   dead_transfers_e2e.sh BUILD_DIR [CASE...]   (CASE: one of the case_ functions; default all)
set -u
build=$(cd "$1" && pwd)
shift
source "$(dirname "$0")/twin_ends.sh"
work=$(mktemp -d)
trap 'twin_cleanup; rm -rf "$work"' EXIT

scale=${TWINLINE_TEST_TIME_SCALE:-1}
at_once_ms=$((2000 * scale))
short_ms=5000 # the short time-out, TWINLINE_TIMEOUT unset
paced=(--baud 115200)
# Over a socket nothing paces the bytes: a larger file, well under way when its peer goes.
tcp_size=$((32 << 20))
tcp_under_way=$((1 << 20))

now_ms() { local t=${EPOCHREALTIME//[.,]/}; echo $((t / 1000)); }

# A new pair over a paced cable, in a directory of its own under the work directory.
#   pair NAME [cable options...]
pair() {
    local name=$1
    shift
    twin_start "$build" "$work/$name" "${paced[@]}" "$@"
}

random_file() { head -c "$2" /dev/urandom >"$twin_work/$1"; } # END/NAME SIZE

# Waits until END's receive has BYTES in its unnamed file (a transfer well under way).
receiving() { # END BYTES
    local pid_var="twin_pid_$1" dir
    dir=$(cd "$twin_work/$1" && pwd -P)
    received_at_least() { local n; n=$(twin_unnamed_bytes "${!pid_var}" "$dir"); [ "${n:-0}" -ge "$2" ]; }
    twin_wait_for 30 received_at_least "$1" "$2" || twin_fail "$1: no receive under way with $2 bytes"
}

# FROM sends LOCAL to TO as REMOTE, until TO has BYTES of it (1 to 2 s in). Notes each end's
# prompt count, for back_within.
send_under_way() { # FROM TO LOCAL REMOTE BYTES
    ready_a=$(twin_ready_count a)
    ready_b=$(twin_ready_count b)
    twin_keys "$2" Talk
    twin_keys "$1" "Send $3 to $4"
    receiving "$2" "$5"
}

# END is back at its prompt (the one after those noted by send_under_way, or after COUNT)
# within LIMIT ms of `event_ms`.
back_within() { # END LIMIT_MS WHAT [COUNT]
    local noted="ready_$1" deadline=$((event_ms + $2))
    local count=${4:-$((${!noted} + 1))}
    until twin_ready_reached "$1" "$count"; do
        [ "$(now_ms)" -le "$deadline" ] || twin_fail "$1: not back at its prompt within $2 ms of $3"
        sleep 0.01
    done
    took_ms=$(($(now_ms) - event_ms))
    echo "ok: $1 back at its prompt $took_ms ms after $3"
}

# END's last line on stderr is the outcome LINE, exactly.
last_outcome() { # END LINE
    local last
    last=$(tail -n 1 "$twin_work/$1.err")
    [ "$last" = "twinline: $2" ] || twin_fail "$1: last outcome '$last', not '$2'"
}

# END's directory holds exactly the NAMEs.
only_files() { # END [NAME...]
    local end=$1
    shift
    [ "$(ls -A "$twin_work/$end")" = "$(printf '%s\n' "$@" | sed '/^$/d')" ] ||
        twin_fail "$end: its directory holds: $(ls -A "$twin_work/$end" | tr '\n' ' ')"
}

# END's process has exited within LIMIT ms of `event_ms`, with STATUS.
exits_within() { # END LIMIT_MS STATUS WHAT
    local pid_var="twin_pid_$1" status_var="twin_status_$1" deadline=$((event_ms + $2))
    # The shell reaps its children as they exit, keeping their status for `wait`.
    while [ -e "/proc/${!pid_var}" ] && [ "$(cut -d ' ' -f 3 "/proc/${!pid_var}/stat" 2>/dev/null)" != Z ]; do
        [ "$(now_ms)" -le "$deadline" ] || twin_fail "$1: still running $2 ms after $4"
        sleep 0.01
    done
    echo "ok: $1 exited $(($(now_ms) - event_ms)) ms after $4"
    twin_reap "$1"
    [ "${!status_var}" -eq "$3" ] || twin_fail "$1: exit status ${!status_var} after $4, not $3"
}

# The Send typed at END has begun (its command line has gone to the transcript) and its
# announcement has had time to cross the line.
send_begun() { # END LOCAL REMOTE
    twin_keys "$1" "Send $2 to $3"
    twin_wait_for 5 grep -qx "Send $2 to $3" "$twin_work/$1.out" || twin_fail "$1: the Send did not begin"
    sleep 0.2
}

crossing_line() { echo "Not sent: $1: the peer is sending a file; enter Talk to receive it"; }

# Once the cable has ended: it carried exactly these bytes each way.
cable_carried() { # A_TO_B B_TO_A WHAT
    local counts
    counts=$(tail -n 1 "$twin_work/cable.err")
    [ "$counts" = "twinline-cable: $1 bytes A to B, $2 bytes B to A, 0 damaged, 0 dropped, 0 inserted" ] ||
        twin_fail "the cable did not carry $3: $counts"
}

stdout_size() { stat -c %s "$twin_work/$1.out"; }
stdout_since() { tail -c +$(($2 + 1)) "$twin_work/$1.out"; } # END OFFSET

# B has just typed Talk. It is in Talk and shows nothing but chat: A enters Talk and types a
# line, which B shows (a receive would take it for a name); both then leave with Escape. B's
# stdout from OFFSET is BEFORE (what it showed before its Talk), its Talk line, the chat and
# its next prompt, and A shows nothing from B (a receive's grant would show there). STOP_MARK:
# the sender gave up after B was gone, and its stop mark (18h, which frees a receiver that waits
# for a block) reached B's Talk ahead of the chat: the one byte of the old transfer it may show.
talk_shows_only_chat() { # B_STDOUT_OFFSET [BEFORE [STOP_MARK]]
    local ready_a ready_b a_offset shown expected
    ready_a=$(twin_ready_count a)
    ready_b=$(twin_ready_count b)
    a_offset=$(stdout_size a)
    twin_keys a Talk
    twin_keys a "hello from a"
    chat_shown() { stdout_since b "$1" | grep -q 'hello from a$'; }
    twin_wait_for 5 chat_shown "$1" || twin_fail "b: not in Talk: the chat did not show"
    printf '\033' >&"$twin_fd_a"
    printf '\033' >&"$twin_fd_b"
    twin_wait_for 5 twin_ready_reached b $((ready_b + 1)) || twin_fail "b: Escape did not end its Talk"
    twin_wait_for 5 twin_ready_reached a $((ready_a + 1)) || twin_fail "a: Escape did not end its Talk"
    shown=$(stdout_since b "$1")
    expected="${2:-}Talk"$'\n'"${3:+$'\x18'}hello from a"$'\n\n'"Ready"
    [ "$shown" = "$expected" ] || twin_fail "b: its Talk showed more than the chat: $(od -c <<<"$shown" | head -n 20)"
    [ "$(stdout_since a "$a_offset")" = "Talk"$'\n'"hello from a"$'\n\n'"Ready" ] ||
        twin_fail "a: its Talk showed bytes from b: $(stdout_since a "$a_offset" | od -c | head -n 20)"
}

case_receiver_restarted() {
    twin_env_a="TWINLINE_TIMEOUT=0.5" # the long wait: 6 s
    pair restarted
    unset twin_env_a
    random_file a/F.BIN 300000
    send_under_way a b F.BIN G.BIN 20000
    kill -KILL "$twin_pid_b"
    twin_reap b
    local offset
    offset=$(stdout_size b)
    twin_start_end b
    twin_keys b Talk
    event_ms=$(now_ms)
    back_within a $((6000 * scale + at_once_ms)) "the receiver's restart (its long wait)"
    grep -Eqx 'twinline: Not sent: F\.BIN: no answer from the peer after [0-9]+ bytes' <(tail -n 1 "$twin_work/a.err") ||
        twin_fail "a: last outcome '$(tail -n 1 "$twin_work/a.err")', not 'no answer from the peer'"
    [ ! -s "$twin_work/b.err" ] || twin_fail "b: after its restart: $(cat "$twin_work/b.err")"
    only_files b
    talk_shows_only_chat "$offset" $'\nReady\n' stop-mark # its start-up prompt, then the Talk
    twin_stop
}

case_withdrawn_before_talk() {
    pair withdrawn
    random_file a/F.BIN 300000
    local ready offset
    ready=$(twin_ready_count a)
    send_begun a F.BIN G.BIN # b is at its prompt, not in Talk
    printf '\033' >&"$twin_fd_a"
    event_ms=$(now_ms)
    back_within a "$at_once_ms" "its Escape" $((ready + 1))
    last_outcome a "Abandoned: Send F.BIN"
    offset=$(stdout_size b)
    twin_keys b Talk
    talk_shows_only_chat "$offset"
    [ ! -s "$twin_work/b.err" ] || twin_fail "b: $(cat "$twin_work/b.err")"
    only_files b
    twin_stop
    cable_carried $((3 + 13)) 0 "the announcement, its stop mark and the chat line, and nothing back"
}

# The cable keeps each end's pty open itself, so what is sent to an end that is not running
# waits in its pty until the end opens it.
case_announcement_waits_for_start() {
    twin_prepare "$build" "$work/waiting" "${paced[@]}"
    twin_start_end a
    random_file a/F.BIN 40000
    ready_a=$(twin_ready_count a)
    send_begun a F.BIN G.BIN
    twin_start_end b
    ready_b=$(twin_ready_count b)
    twin_keys b Talk
    twin_wait_for 30 twin_ready_reached a $((ready_a + 1)) || twin_fail "a: the Send did not end"
    twin_wait_for 30 twin_ready_reached b $((ready_b + 1)) || twin_fail "b: the receive did not end"
    cmp -s "$twin_work/a/F.BIN" "$twin_work/b/G.BIN" || twin_fail "b: G.BIN is not F.BIN"
    [ ! -s "$twin_work/a.err" ] && [ ! -s "$twin_work/b.err" ] || twin_fail "a failure was reported"
    twin_stop
}

# Sends typed at both ends at once cross exactly when each announces before the other's
# announcement arrives: the line's latency (100 ms here) makes that window wide enough for two
# processes woken together to hit it every time.
case_crossing_sends() {
    pair crossing --delay-ms 100
    random_file a/F.BIN 300000
    random_file b/H.BIN 300000
    local offset
    ready_a=$(twin_ready_count a)
    ready_b=$(twin_ready_count b)
    twin_keys a "Send F.BIN to G.BIN"
    twin_keys b "Send H.BIN to I.BIN"
    event_ms=$(now_ms)
    back_within a "$at_once_ms" "Sends that crossed"
    back_within b "$at_once_ms" "Sends that crossed"
    last_outcome a "$(crossing_line F.BIN)"
    last_outcome b "$(crossing_line H.BIN)"
    # Each kept the other's announcement until its stop mark came, one latency after the
    # crossing; an end in Talk before that would start a receive.
    sleep 0.2
    offset=$(stdout_size b)
    twin_keys b Talk # both withdrew their Sends: nothing to receive
    talk_shows_only_chat "$offset"
    only_files b H.BIN
    twin_stop
    cable_carried $((3 + 13)) 3 "an announcement and its stop mark each way, and the chat line"
}

# A Send that finds the peer's waiting sends nothing, and the peer's goes through once this
# end enters Talk.
case_send_finds_peers_waiting() {
    pair finds_waiting
    random_file a/F.BIN 40000
    random_file b/H.BIN 1000
    local lines_a
    ready_a=$(twin_ready_count a)
    send_begun a F.BIN G.BIN
    ready_b=$(twin_ready_count b)
    lines_a=$(wc -l <"$twin_work/a.err")
    twin_keys b "Send H.BIN to I.BIN"
    event_ms=$(now_ms)
    back_within b "$at_once_ms" "a Send that found the peer's waiting"
    last_outcome b "$(crossing_line H.BIN)"
    twin_ready_reached a $((ready_a + 1)) && twin_fail "a: its Send ended with b's"
    ready_b=$(twin_ready_count b)
    twin_keys b Talk
    twin_wait_for 30 twin_ready_reached a $((ready_a + 1)) || twin_fail "a: the Send did not end"
    twin_wait_for 30 twin_ready_reached b $((ready_b + 1)) || twin_fail "b: the receive did not end"
    cmp -s "$twin_work/a/F.BIN" "$twin_work/b/G.BIN" || twin_fail "b: G.BIN is not F.BIN"
    [ ! -s "$twin_work/a.err" ] || twin_fail "a: $(cat "$twin_work/a.err")"
    twin_stop
}

case_receiver_stops() {
    pair receiver_stops
    random_file a/F.BIN 300000
    send_under_way a b F.BIN G.BIN 20000
    printf '\033' >&"$twin_fd_b"
    event_ms=$(now_ms)
    back_within a "$at_once_ms" "the receiver's Escape"
    last_outcome a "Not sent: F.BIN: the receiver stopped"
    back_within b "$at_once_ms" "its Escape"
    last_outcome b "Abandoned: G.BIN"
    only_files b

    send_under_way a b F.BIN G.BIN 20000
    kill -TERM "$twin_pid_b"
    event_ms=$(now_ms)
    back_within a "$at_once_ms" "SIGTERM at the receiver"
    last_outcome a "Not sent: F.BIN: the receiver stopped"
    exits_within b "$at_once_ms" 143 "SIGTERM"
    last_outcome b "Not stored: G.BIN: ended by a signal"
    only_files b
    twin_cleanup
}

case_sender_ended_by_signals() {
    pair sender_signals
    random_file a/F.BIN 300000
    local signal status
    for signal in TERM:143 INT:130 HUP:129; do
        status=${signal#*:}
        signal=${signal%:*}
        send_under_way a b F.BIN G.BIN 20000
        kill -"$signal" "$twin_pid_a"
        event_ms=$(now_ms)
        back_within b "$at_once_ms" "SIG$signal at the sender"
        last_outcome b "Not stored: G.BIN: the sender stopped"
        exits_within a "$at_once_ms" "$status" "SIG$signal"
        last_outcome a "Not sent: F.BIN: ended by a signal"
        only_files b
        twin_start_end a
    done
    twin_stop
}

# A port nothing on this host answers on.
free_port() {
    local port try
    for try in $(seq 50); do
        port=$((20000 + RANDOM % 40000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
    done
    twin_fail "no free port found"
}

case_tcp_peer_goes() {
    local port
    port=$(free_port)
    twin_line_a="tcp-listen:127.0.0.1:$port"
    twin_line_b="tcp:127.0.0.1:$port"
    twin_start "$build" "$work/tcp" # no cable: the ends are joined by the socket
    random_file a/F.BIN "$tcp_size"
    send_under_way a b F.BIN G.BIN "$tcp_under_way"
    kill -KILL "$twin_pid_b"
    event_ms=$(now_ms)
    twin_reap b # at once, or the shell reports the kill on stderr
    back_within a "$at_once_ms" "the receiver's end of the socket closed"
    last_outcome a "Not sent: F.BIN: the peer went away"

    twin_start_end b # connects again
    send_under_way a b F.BIN G.BIN "$tcp_under_way"
    kill -KILL "$twin_pid_a"
    event_ms=$(now_ms)
    twin_reap a
    back_within b "$at_once_ms" "the sender's end of the socket closed"
    last_outcome b "Not stored: G.BIN: the peer went away"
    only_files b
    unset twin_line_a twin_line_b
    twin_cleanup
}

# The cable ended and started again at once, DELAY_MS being its latency, AFTER_S after the
# receiver stored a block: the ends' ptys go away and come back behind the same links. Whether
# the transfer goes on depends on where each end was when the line went; either way both ends
# tell the same story, and a stored file is the file.
cable_restarted_mid_transfer() { # NAME DELAY_MS AFTER_S
    twin_env_a="TWINLINE_PROGRESS=1" # the clean outcome, on stderr
    twin_env_b="TWINLINE_PROGRESS=1"
    pair "$1" --delay-ms "$2"
    unset twin_env_a twin_env_b
    local size=200000 under_way=15000 rest_ms limit took_a outcome_a outcome_b
    random_file a/F.BIN "$size"
    send_under_way a b F.BIN G.BIN "$under_way"
    sleep "$3"
    twin_restart_cable
    event_ms=$(now_ms)
    # If the transfer goes on, the rest of the file still has to cross the line (10% more for
    # the blocks' framing and turns), and each block waits out the latency both ways.
    rest_ms=$(((size - under_way) * 1000 / 11520 * 11 / 10 + (size - under_way) / 1000 * 2 * $2))
    limit=$(((short_ms + 3000) * scale))
    back_within a $((limit + rest_ms * scale)) "the cable's restart"
    took_a=$took_ms
    back_within b $((limit + rest_ms * scale)) "the cable's restart"
    outcome_a=$(tail -n 1 "$twin_work/a.err")
    outcome_b=$(tail -n 1 "$twin_work/b.err")
    if [[ $outcome_a == "twinline: sent F.BIN, $size bytes in "* ]]; then
        [[ $outcome_b == "twinline: stored G.BIN, $size bytes in "* ]] || twin_fail "a sent F.BIN, but b: $outcome_b"
        cmp -s "$twin_work/a/F.BIN" "$twin_work/b/G.BIN" || twin_fail "b: the stored G.BIN is not F.BIN"
        echo "ok: the transfer went on: ${outcome_a#twinline: }"
    else
        last_outcome a "Not sent: F.BIN: the line went down during the transfer"
        last_outcome b "Not stored: G.BIN: the line went down during the transfer"
        [ "$took_a" -le "$limit" ] && [ "$took_ms" -le "$limit" ] ||
            twin_fail "the ends took $took_a and $took_ms ms to say the line went down"
        only_files b
        echo "ok: both ends said the line went down"
    fi
    twin_stop
}

# On the paced cable the receiver is inside a block nearly all the time: the line goes while a
# block is on its way. With 60 ms of latency each way it spends most of a block's turn waiting
# for the next block to start, which it is doing 50 ms after storing one.
case_cable_restarted() {
    cable_restarted_mid_transfer cable_restarted 0 0
    cable_restarted_mid_transfer cable_restarted_between_blocks 60 0.05
}

all_cases=(case_receiver_restarted case_withdrawn_before_talk case_announcement_waits_for_start
    case_crossing_sends case_send_finds_peers_waiting case_receiver_stops case_sender_ended_by_signals case_tcp_peer_goes
    case_cable_restarted)
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=("${all_cases[@]}")
failed=()
for case in "${cases[@]}"; do
    started=$SECONDS
    # A case that fails ends its own processes and no other case.
    if (trap twin_cleanup EXIT && "$case"); then
        echo "passed: $case ($((SECONDS - started)) s)"
    else
        echo "FAILED: $case ($((SECONDS - started)) s)"
        failed+=("$case")
    fi
done
[ ${#failed[@]} -eq 0 ] || { echo "dead_transfers_e2e: failed: ${failed[*]}"; exit 1; }
echo "dead_transfers_e2e: ${cases[*]}: all passed"
