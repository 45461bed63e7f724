#!/usr/bin/env bash
# Where there is no status row (80x25 panes, and 80x26 with TWINLINE_STATUS=off), a transfer's
# outcome goes to the terminal's title at both ends, the stored file and a refused name alike.
# Usage: title_tmux.sh BUILD_DIR   (exit 77: skipped, tmux missing)
set -euo pipefail

source "$(dirname "$0")/tmux_ends.sh" title "${1:?usage: title_tmux.sh BUILD_DIR}"
export LC_ALL=C.UTF-8 LANG=C.UTF-8

title() { tmux_ display -p -t "$1" '#{pane_title}'; }

wait_title() { # SIDE REGEX
  local deadline=$((SECONDS + timeout_s))
  until title "$1" | grep -Eq -- "$2"; do
    [ "$SECONDS" -ge "$deadline" ] && fail "$1: the title '$(title "$1")' never matched '$2'"
    sleep 0.05
  done
  echo "ok: $1 title: $(title "$1")"
}

type_line() { tmux_ send-keys -t "$1" -l "$2"; tmux_ send-keys -t "$1" Enter; }

start_cable
for rows in 25 26; do
  # 25 rows leave no row for the status line; at 26 it is turned off.
  status=$([ "$rows" = 25 ] && echo "-u TWINLINE_STATUS" || echo "TWINLINE_STATUS=off")
  for side in A B; do
    mkdir -p "$work/$side"
    link="$work/link-$(echo "$side" | tr AB ab)"
    script="cd $(printf %q "$work/$side") && $twinline 1 115200; exec sleep 600"
    # A terminal whose description has a status line (tsl, fsl), as tmux's own has.
    tmux_ new-session -d -s "$side" -x 80 -y "$rows" \
      "env -u TWINLINE_CONSOLE $status TERM=tmux-256color TWINLINE_COM1=$(printf %q "$link") sh -c $(printf %q "$script")"
  done
  head -c 3000 /dev/urandom >"$work/A/f.bin"
  sleep 0.5
  type_line B Talk
  sleep 0.3
  type_line A "Send f.bin to got.bin"
  wait_title A "^sent f\.bin, 3000 bytes in [0-9.]+ s, 0 resends$"
  wait_title B "^stored got\.bin, 3000 bytes in [0-9.]+ s, 0 resends$"
  cmp -s "$work/A/f.bin" "$work/B/got.bin" || fail "the file arrived changed"
  # A failure goes there too.
  type_line B Talk
  sleep 0.3
  tmux_ send-keys -t A -l "Send f.bin to .x"
  tmux_ send-keys -t A Enter
  wait_title B "^Not stored: \.x: the name would make a hidden file$"
  for side in A B; do tmux_ kill-session -t "$side"; done
  rm -rf "$work/A" "$work/B"
done
echo "title_tmux: outcomes in the title where no status row shows them"
