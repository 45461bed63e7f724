#!/usr/bin/env bash
# Two twinline programs in the terminal back end, each in its own 80x25 tmux session, joined by
# twinline-cable: the prompt, Talk in both directions, Escape back to Ready, Depart with status 0,
# and the terminals handed back in canonical mode with echo.
# Usage: e2e_talk_tmux.sh BUILD_DIR   (exit 77: skipped, tmux missing)
set -euo pipefail

source "$(dirname "$0")/tmux_ends.sh" e2e "${1:?usage: e2e_talk_tmux.sh BUILD_DIR}"

# Row ROW (0-24) of SIDE's screen, trailing blanks cut by capture-pane.
row() { tmux_ capture-pane -p -t "$1" | sed -n "$(($2 + 1))p"; }
cursor() { tmux_ display -p -t "$1" '#{cursor_x} #{cursor_y}'; }

# expect SIDE WHAT "ROW=TEXT"... "cursor=X Y": waits until every condition holds at once.
expect() {
  local side=$1 what=$2
  shift 2
  local deadline=$((SECONDS + timeout_s)) all condition
  while :; do
    all=yes
    for condition in "$@"; do
      case $condition in
        cursor=*) [ "$(cursor "$side")" = "${condition#cursor=}" ] || all=no ;;
        *) [ "$(row "$side" "${condition%%=*}")" = "${condition#*=}" ] || all=no ;;
      esac
    done
    [ "$all" = yes ] && { echo "ok: $side $what"; return 0; }
    [ "$SECONDS" -ge "$deadline" ] && fail "$side $what: wanted $*"
    sleep 0.1
  done
}

type_text() { tmux_ send-keys -t "$1" -l "$2"; }
press() { tmux_ send-keys -t "$1" "$2"; }

# The cable, and both links before either program opens its end.
start_cable

# Each side: the program, then its exit status and the terminal's settings, then a shell that
# waits so the pane stays readable.
for side in A B; do
  link="$work/link-$(echo "$side" | tr AB ab)"
  script="$twinline 1 9600; echo \"exit=\$?\" >$work/status-$side; stty -a >$work/stty-$side; exec sleep 600"
  tmux_ new-session -d -s "$side" -x 80 -y 25 \
    "env -u TWINLINE_CONSOLE TWINLINE_COM1=$(printf %q "$link") sh -c $(printf %q "$script")"
done
expect_pane_size 80x25

# The prompt on row 23, the cursor at the start of row 24.
expect A "shows the prompt" "23=Ready" "24=" "cursor=0 24"
expect B "shows the prompt" "23=Ready" "24=" "cursor=0 24"

# Both into Talk: the command line stays on row 23 and no new prompt follows.
type_text A "Talk"; press A Enter
type_text B "talk"; press B Enter
expect A "is in Talk" "22=Ready" "23=Talk" "24=" "cursor=0 24"
expect B "is in Talk" "22=Ready" "23=talk" "24=" "cursor=0 24"

# A's typing: echoed on A, shown on B, on the same row of both.
type_text A "hello from a"
expect A "echoes what it types" "24=hello from a" "cursor=12 24"
expect B "shows what A typed" "24=hello from a" "cursor=12 24"
# Enter: only a carriage return goes over, yet both screens start a new row.
press A Enter
expect A "starts a new row after Enter" "23=hello from a" "24=" "cursor=0 24"
expect B "starts a new row after A's Enter" "23=hello from a" "24=" "cursor=0 24"

# And the other way.
type_text B "hi from b"; press B Enter
expect B "echoes its own line" "22=hello from a" "23=hi from b" "24=" "cursor=0 24"
expect A "shows B's line" "22=hello from a" "23=hi from b" "24=" "cursor=0 24"

# Escape leaves Talk: the prompt after one empty row, and nothing went to the peer.
press A Escape
expect A "is back at the prompt" "21=hi from b" "22=" "23=Ready" "24=" "cursor=0 24"
expect B "saw nothing of A's Escape" "23=hi from b" "24=" "cursor=0 24"
press B Escape
expect B "is back at the prompt" "21=hi from b" "22=" "23=Ready" "24=" "cursor=0 24"

# Depart at both ends.
type_text A "  depart "; press A Enter
type_text B "Depart"; press B Enter
for side in A B; do
  deadline=$((SECONDS + timeout_s))
  until [ -s "$work/status-$side" ] && [ -s "$work/stty-$side" ]; do
    [ "$SECONDS" -ge "$deadline" ] && fail "$side did not end after Depart"
    sleep 0.1
  done
  status=$(cat "$work/status-$side")
  [ "$status" = "exit=0" ] || fail "$side ended with $status"
  for setting in icanon echo; do
    tr ' ' '\n' <"$work/stty-$side" | grep -qx "$setting" ||
      { cat "$work/stty-$side"; fail "$side: the terminal was left without $setting"; }
  done
  echo "ok: $side departed with status 0 and its terminal restored"
done

# The cable counts what crossed it: both lines with their carriage return, no Escape, no NUL.
kill "$cable_pid"
wait "$cable_pid" || true
cable_pid=""
grep -q "13 bytes A to B, 10 bytes B to A" "$work/cable.err" ||
  { cat "$work/cable.err"; fail "the cable carried other bytes than the two typed lines"; }
echo "ok: only the typed lines crossed the cable"

echo "e2e Talk in tmux: passed"
