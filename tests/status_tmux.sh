#!/usr/bin/env bash
# The status line below the 80x25 screen, at two ends in 80x26 tmux panes joined by a cable paced
# at 115200 baud: the prompt's commands and the line, a line that ran nothing (for a few
# seconds), the wait for the peer, a 300 KB Send read while it runs at both ends (percent rising,
# the rate within 5% of the line's pace, time left falling, the name at the receiver), keys
# typed at the receiver meanwhile noted and not run, the outcome at both ends, the 25 screen
# rows the same with and without the status row, and the link's loss shown within 1 s; a
# listener and a connect waiting for their peer, the listener's peer named by its address, a
# second connection closed at once, Talk without a peer, and TWINLINE_STATUS=off.
# Usage: status_tmux.sh BUILD_DIR   (exit 77: skipped, tmux missing)
set -euo pipefail

source "$(dirname "$0")/tmux_ends.sh" status "${1:?usage: status_tmux.sh BUILD_DIR}"
export LC_ALL=C.UTF-8 LANG=C.UTF-8

timeout_s=30
line_bytes_per_second=11520 # 115200 baud, 10 bits a byte

status() { tmux_ capture-pane -p -t "$1" | sed -n 26p; }

# wait_status SIDE WHAT REGEX: until the status line matches.
wait_status() {
  local deadline=$((SECONDS + timeout_s))
  until status "$1" | grep -Eq -- "$3"; do
    [ "$SECONDS" -ge "$deadline" ] && fail "$1 $2: status line never matched '$3'"
    sleep 0.05
  done
  echo "ok: $1 $2"
}

type_line() { tmux_ send-keys -t "$1" -l "$2"; tmux_ send-keys -t "$1" Enter; }

start_cable --baud 115200

head -c 307200 /dev/urandom >"$work/data.bin"
for side in A B; do
  mkdir "$work/$side"
  link="$work/link-$(echo "$side" | tr AB ab)"
  script="cd $(printf %q "$work/$side") && $twinline 1 115200; exec sleep 600"
  tmux_ new-session -d -s "$side" -x 80 -y 26 \
    "env -u TWINLINE_CONSOLE -u TWINLINE_STATUS TWINLINE_COM1=$(printf %q "$link") sh -c $(printf %q "$script")"
done
cp "$work/data.bin" "$work/A/data.bin"
expect_pane_size 80x26

# The commands at the left, the line as opened at the right.
for side in A B; do
  wait_status "$side" "shows the commands and the line" \
    "^Talk · Send FILE to NAME · Depart +COM1 (.*/)?link-[ab] 115200 8N1 · connected$"
done
type_line A "Tlak"
wait_status A "names a line that ran nothing" "^not a command: Tlak +COM1 "
noted_at=$SECONDS
wait_status A "shows the commands again by itself" "^Talk · Send FILE to NAME · Depart +COM1 "
[ $((SECONDS - noted_at)) -ge 2 ] && [ $((SECONDS - noted_at)) -le 8 ] ||
  fail "the note lasted $((SECONDS - noted_at)) s, not a few"

# A listener that has no peer yet says so, and so does a connect whose peer is not listening
# yet; TWINLINE_STATUS=off leaves the row below blank.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
declare -A ports
for side in C D E; do
  port=$(free_port)
  ports[$side]=$port
  case $side in
    C) setting=on line=tcp-listen:$port ;;
    D) setting=off line=tcp-listen:$port ;;
    E) setting=on line=tcp:127.0.0.1:$port ;;
  esac
  tmux_ new-session -d -s "$side" -x 80 -y 26 \
    "env -u TWINLINE_CONSOLE TWINLINE_STATUS=$setting TWINLINE_COM1=$line $twinline 1 9600; exec sleep 600"
done
wait_status C "waits for its peer" "^Talk · Send FILE to NAME · Depart +COM1 tcp-listen:[0-9]+ · waiting for peer$"
wait_status E "waits for its peer" "^Talk · Send FILE to NAME · Depart +COM1 tcp:127\.0\.0\.1:[0-9]+ · waiting for peer$"
deadline=$((SECONDS + timeout_s))
until [ "$(tmux_ capture-pane -p -t D | sed -n 24p)" = Ready ]; do
  [ "$SECONDS" -ge "$deadline" ] && fail "D never prompted"
  sleep 0.05
done
sleep 0.5 # time for a status line to be drawn, were it on
[ -z "$(status D)" ] || fail "TWINLINE_STATUS=off drew '$(status D)'"
echo "ok: D drew no status line with TWINLINE_STATUS=off"

# C's peer is named by its address; a second connection while it is there is closed at once.
# Talk without a peer sends, counts and echoes no key, and says so; with the next peer the
# keys go to it.
peer_pids=()
trap 'for pid in "${peer_pids[@]}"; do kill "$pid" 2>/dev/null || true; done; cleanup' EXIT
# tcp_peer PORT FILE: connects, writes its own port to FILE.port, then what comes to FILE.
tcp_peer() {
  python3 -c '
import os, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
with open(sys.argv[2] + ".new", "w") as f: f.write(str(s.getsockname()[1]))
os.rename(sys.argv[2] + ".new", sys.argv[2] + ".port")
with open(sys.argv[2], "ab", buffering=0) as out:
    while data := s.recv(4096): out.write(data)
' "$1" "$2" &
  peer_pids+=($!)
  local deadline=$((SECONDS + timeout_s))
  until [ -s "$2.port" ]; do
    [ "$SECONDS" -ge "$deadline" ] && fail "the test's peer did not connect"
    sleep 0.05
  done
}
# refused_ms PORT: connects and sends, and prints how soon the line closed the connection.
refused_ms() {
  python3 -c '
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
made = time.monotonic()
s.settimeout(5)
try:
    s.sendall(b"intruder")
    closed = s.recv(1) == b""
except ConnectionResetError:
    closed = True
except socket.timeout:
    closed = False
print(int((time.monotonic() - made) * 1000) if closed else "open")
' "$1"
}
sep=" · "
tcp_peer "${ports[C]}" "$work/peer1"
peer1=$(cat "$work/peer1.port")
wait_status C "names its peer" "^Talk${sep}Send FILE to NAME${sep}Depart +COM1 tcp-listen:[0-9]+${sep}peer 127\.0\.0\.1:$peer1$"
refused=$(refused_ms "${ports[C]}")
[[ $refused =~ ^[0-9]+$ ]] && [ "$refused" -lt 1000 ] || fail "C left a second connection $refused"
echo "ok: C closed a second connection after $refused ms"
wait_status C "still names its first peer" "${sep}peer 127\.0\.0\.1:$peer1$"
kill "${peer_pids[0]}"
wait_status C "waits for its next peer" "^Talk${sep}Send FILE to NAME${sep}Depart +COM1 tcp-listen:[0-9]+${sep}waiting for peer$"
type_line C "Talk"
wait_status C "says keys are not sent without a peer" \
  "^Talk${sep}Esc returns${sep}no peer${sep}keys are not sent +COM1( .*)?${sep}waiting for peer$"
tmux_ send-keys -t C -l "lost"
sleep 0.5
! tmux_ capture-pane -p -t C | grep -q lost || fail "C echoed keys it did not send"
wait_status C "counted none" "^Talk${sep}Esc returns${sep}no peer${sep}keys are not sent "
tcp_peer "${ports[C]}" "$work/peer2"
peer2=$(cat "$work/peer2.port")
wait_status C "counts with its next peer" "^Talk${sep}Esc returns${sep}0 sent, 0 received +COM1( .*)?${sep}peer 127\.0\.0\.1:$peer2$"
tmux_ send-keys -t C -l "hi"
wait_status C "counts what went" "^Talk${sep}Esc returns${sep}2 sent, 0 received "
deadline=$((SECONDS + timeout_s))
until [ "$(cat "$work/peer2" 2>/dev/null)" = hi ]; do
  [ "$SECONDS" -ge "$deadline" ] && fail "the next peer got '$(cat "$work/peer2" 2>/dev/null)', not 'hi'"
  sleep 0.05
done
echo "ok: C's next peer got only the keys typed while it was there"
for side in C D E; do tmux_ kill-session -t "$side"; done

# A Send before the peer is in Talk says what it waits for.
type_line A "Send data.bin to got.bin"
wait_status A "waits for the peer" "^waiting for the peer to enter Talk · Esc abandons +COM1"
type_line B "Talk"
wait_status B "names the file it receives" "^got\.bin [0-9]+ bytes received "

# Both ends read once a second while the file crosses. Once it comes in, B's user types a line
# and a command, which nothing shows then: they must not run once it is stored, and the status
# line says so.
percents=() rates=() lefts=() receiver_names=0 typed_at_b=no noted_at_b=no
deadline=$((SECONDS + 60))
while :; do
  sender=$(status A) receiver=$(status B)
  if [ "$typed_at_b" = no ] && [[ $receiver == got.bin* ]]; then
    type_line B "thanks, got it"
    type_line B "Talk"
    typed_at_b=yes
  fi
  [[ $receiver == "keys typed during a transfer are not kept "* ]] && noted_at_b=yes
  if [[ $sender =~ ^data\.bin\ [#.]{10}\ ([0-9]+)%\ ([0-9]+)\ B/s\ ([0-9]+):([0-9]{2})\ left\ 0\ resends ]]; then
    percents+=("${BASH_REMATCH[1]}")
    rates+=("${BASH_REMATCH[2]}")
    lefts+=("$((10#${BASH_REMATCH[3]} * 60 + 10#${BASH_REMATCH[4]}))")
  fi
  [[ $receiver =~ ^got\.bin\ [0-9]+\ bytes\ received\ [0-9]+\ B/s\ 0\ resends\ asked ]] && receiver_names=$((receiver_names + 1))
  [[ $sender == sent* ]] && break
  [ "$SECONDS" -ge "$deadline" ] && fail "the Send never ended"
  sleep 1
done
echo "sender's readings: percent ${percents[*]}; B/s ${rates[*]}; seconds left ${lefts[*]}"
[ "${#percents[@]}" -ge 10 ] || fail "only ${#percents[@]} progress readings at the sender"
[ "$receiver_names" -ge 10 ] || fail "the receiver showed its name in only $receiver_names readings"
for ((i = 1; i < ${#percents[@]}; i++)); do
  [ "${percents[i]}" -gt "${percents[i - 1]}" ] || fail "percent did not rise: ${percents[*]}"
  [ "${lefts[i]}" -le "${lefts[i - 1]}" ] || fail "time left did not fall: ${lefts[*]}"
done
[ "${lefts[-1]}" -lt "${lefts[0]}" ] || fail "time left did not fall: ${lefts[*]}"
# The rate from the third reading on, once the window of the last few seconds is full.
for rate in "${rates[@]:2}"; do
  [ $((rate * 100)) -ge $((line_bytes_per_second * 95)) ] && [ $((rate * 100)) -le $((line_bytes_per_second * 105)) ] ||
    fail "rate $rate B/s is not within 5% of $line_bytes_per_second: ${rates[*]}"
done
echo "ok: percent rose, the rate kept within 5% of the line's pace, time left fell"

wait_status A "tells what it sent" "^sent data\.bin, 307200 bytes in [0-9]+\.[0-9] s \([0-9]+ B/s\), 0 resends +COM1"
deadline=$((SECONDS + timeout_s))
until [ "$(tmux_ capture-pane -p -t B | grep -c '^Ready$')" -ge 2 ]; do
  [ "$SECONDS" -ge "$deadline" ] && fail "B never came back to its prompt after the receive"
  sleep 0.05
done
sleep 0.5 # time for keys that were kept to run
screen_b=$(tmux_ capture-pane -p -t B | head -n 25)
{ [ "$(sed -n 24p <<<"$screen_b")" = Ready ] && [ -z "$(sed -n 25p <<<"$screen_b")" ] &&
  ! grep -q thanks <<<"$screen_b"; } || fail "B: the keys typed during the receive ran afterwards"
[ "$noted_at_b" = yes ] || fail "B: the status line never said the keys typed during the receive are not kept"
echo "ok: B ran none of the keys typed during the receive and said so"
wait_status B "tells what it stored" "^stored got\.bin, 307200 bytes in [0-9]+\.[0-9] s \([0-9]+ B/s\), 0 resends +COM1"
cmp -s "$work/data.bin" "$work/B/got.bin" || fail "the stored file differs from the one sent"
echo "ok: the file arrived whole"

# The screen's 25 rows, with the status row below them and then without it.
for side in A B; do
  tmux_ capture-pane -p -t "$side" | head -n 25 >"$work/with-$side"
  tmux_ resize-window -t "$side" -x 80 -y 25
  deadline=$((SECONDS + timeout_s))
  until [ "$(tmux_ display -p -t "$side" '#{pane_height}')" = 25 ] &&
        tmux_ capture-pane -p -t "$side" >"$work/without-$side" && [ "$(wc -l <"$work/without-$side")" = 25 ] &&
        ! grep -q "COM1" "$work/without-$side"; do
    [ "$SECONDS" -ge "$deadline" ] && fail "$side: the status row stayed at 25 rows"
    sleep 0.05
  done
  sleep 0.3 # a redraw after the resize would show here
  tmux_ capture-pane -p -t "$side" >"$work/without-$side"
  grep -q "^Send data.bin to got.bin$" "$work/with-$side" || grep -q "^Talk$" "$work/with-$side" ||
    fail "$side: the screen rows hold neither command"
  diff "$work/with-$side" "$work/without-$side" || fail "$side: the 25 rows differ without the status row"
  tmux_ resize-window -t "$side" -x 80 -y 26
done
echo "ok: the 25 screen rows are the same with and without the status row"

# Both in Talk, then the cable goes: the status line says so within 1 s.
type_line A "Talk"
type_line B "Talk"
wait_status A "is in Talk" "^Talk · Esc returns · 0 sent, 0 received +COM1 .* · connected$"
wait_status B "is in Talk" "^Talk · Esc returns · 0 sent, 0 received +COM1 .* · connected$"
tmux_ send-keys -t A -l "hi"
wait_status B "counts what came" "^Talk · Esc returns · 0 sent, 2 received "
wait_status A "counts what went" "^Talk · Esc returns · 2 sent, 0 received "
gone_at=$(date +%s%N)
kill "$cable_pid"
wait "$cable_pid" || true
cable_pid=""
for side in A B; do
  until status "$side" | grep -q "line gone, retrying$"; do
    [ $(($(date +%s%N) - gone_at)) -gt 5000000000 ] && fail "$side never said the line was gone"
    sleep 0.02
  done
  took_ms=$((($(date +%s%N) - gone_at) / 1000000))
  [ "$took_ms" -le 1000 ] || fail "$side said the line was gone only after $took_ms ms"
  echo "ok: $side said the line was gone within $took_ms ms"
done

echo "status line in tmux: passed"
