# What the tests of two ends in the terminal back end share, sourced after `set -euo pipefail`:
# the two programs of BUILD_DIR checked ($twinline, $cable), a scratch directory ($work), a tmux
# server of the test's own (tmux_), one cleanup for all of it, the panes A and B shown when a
# check fails, and the cable started.
# Usage: source tmux_ends.sh NAME BUILD_DIR   (exits 77 when tmux is missing: skipped)
build_dir=$2
twinline="$build_dir/twinline"
cable="$build_dir/twinline-cable"
command -v tmux >/dev/null || { echo "tmux is not installed: skipped"; exit 77; }
for binary in "$twinline" "$cable"; do
  [ -x "$binary" ] || { echo "missing $binary"; exit 1; }
done

work=$(mktemp -d)
server="twinline-$1-$$-$RANDOM"
cable_pid=""
tmux_() { tmux -L "$server" -f /dev/null "$@"; }
cleanup() {
  tmux_ kill-server 2>/dev/null || true
  if [ -n "$cable_pid" ]; then kill "$cable_pid" 2>/dev/null || true; wait "$cable_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# CI runs tests in parallel, so every wait polls with a generous limit; a test may set its own.
timeout_s=20

show_panes() {
  for side in A B; do
    echo "--- screen $side (cursor $(tmux_ display -p -t "$side" '#{cursor_x},#{cursor_y}' 2>/dev/null)):"
    tmux_ capture-pane -p -t "$side" 2>/dev/null | cat -A || true
  done
}

fail() {
  echo "FAIL: $*"
  show_panes
  exit 1
}

# start_cable [OPTION...]: the cable between $work/link-a and $work/link-b, once it says ready.
start_cable() {
  "$cable" "$@" "$work/link-a" "$work/link-b" >"$work/cable.out" 2>"$work/cable.err" &
  cable_pid=$!
  local deadline=$((SECONDS + timeout_s))
  until grep -qx ready "$work/cable.out" 2>/dev/null; do
    [ "$SECONDS" -ge "$deadline" ] && { cat "$work/cable.err"; echo "FAIL: the cable never said ready"; exit 1; }
    sleep 0.05
  done
}

# expect_pane_size SIZE: panes A and B are SIZE (COLUMNSxROWS).
expect_pane_size() {
  local side size
  for side in A B; do
    size=$(tmux_ display -p -t "$side" '#{pane_width}x#{pane_height}')
    [ "$size" = "$1" ] || fail "$side: the pane is $size, not $1"
  done
}
