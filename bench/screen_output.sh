#!/usr/bin/env bash
# Screen output in a real terminal: runs bench_screen_output --here in an 80x25 tmux pane, so
# the terminal's own reading and drawing slows the program as it would for a user, and prints
# its figures. Usage: bench/screen_output.sh [BUILD_DIR] (default: build beside bench/).
set -eu
build=${1:-"$(dirname "$0")/../build"}
bench="$(cd "$build" && pwd)/bench_screen_output"
[ -x "$bench" ] || { echo "screen_output.sh: no $bench; build the project first" >&2; exit 1; }
command -v tmux >/dev/null || { echo "screen_output.sh: tmux is not installed" >&2; exit 1; }

socket="twinline-bench-$$"
result=$(mktemp)
socket_path=""
trap 'tmux -L "$socket" kill-server >/dev/null 2>&1 || true; rm -f "$result"; [ -z "$socket_path" ] || rm -f "$socket_path"' EXIT
export LC_ALL=C.UTF-8
tmux -L "$socket" -f /dev/null new-session -d -x 80 -y 25 \
    "'$bench' --here --result '$result'; tmux -L '$socket' wait-for -S bench-done"
socket_path=$(tmux -L "$socket" display-message -p '#{socket_path}')
tmux -L "$socket" wait-for bench-done
cat "$result"
