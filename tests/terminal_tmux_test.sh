#!/usr/bin/env bash
# The terminal console in a real terminal: tmux runs console_tmux_probe in an 80x25 pane, types
# with send-keys and reads the screen with capture-pane. It checks what the console draws, the
# PC key codes that the terminal's keys become (under three terminal descriptions), resizing,
# the size check, and that the terminal is restored after a normal exit, after Ctrl+C, after
# SIGQUIT and while stopped by SIGTSTP (and the screen drawn again on return), with Ctrl+\ and
# Ctrl+Z typed reaching the program as keys; a terminal made smaller than 80x25 shows one line
# asking for that size and has its keys read only once it is large enough again.
# Usage: terminal_tmux_test.sh PATH_TO_console_tmux_probe. Exit 77 (skipped) without tmux.
set -u

probe=${1:?usage: terminal_tmux_test.sh PATH_TO_console_tmux_probe}
if ! command -v tmux >/dev/null 2>&1; then
    echo "SKIP: tmux is not installed"
    exit 77
fi

# A server of our own, so no other tmux session is touched, and UTF-8 for the glyphs.
socket="twinline-test-$$-$RANDOM"
export LC_ALL=C.UTF-8 LANG=C.UTF-8
t() { tmux -L "$socket" -f /dev/null "$@"; }
socket_path=""
work=$(mktemp -d)
trap 't kill-server >/dev/null 2>&1; [ -z "$socket_path" ] || rm -f "$socket_path"; rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*"
    t capture-pane -p -t probe | sed 's/^/    | /'
    failures=$((failures + 1))
}
screen() { t capture-pane -p -t probe; }
row() { screen | sed -n "$(($1 + 1))p"; }

# Waits (CI runs tests in parallel, so up to 10 s) until rows hold the expected text:
# wait_rows ROW TEXT [ROW TEXT]...
wait_rows() {
    local deadline=$((SECONDS + 10)) shot ok r
    while :; do
        shot=$(screen)
        ok=1
        for ((r = 1; r < $#; r += 2)); do
            local number=${!r} next=$((r + 1))
            [ "$(sed -n "$((number + 1))p" <<<"$shot")" == "${!next}" ] || ok=0
        done
        [ $ok -eq 1 ] && return 0
        if [ $SECONDS -ge $deadline ]; then
            fail "expected rows: $*"
            return 1
        fi
        sleep 0.05
    done
}

wait_text() {
    local deadline=$((SECONDS + 10))
    until t capture-pane -p -J -t probe | grep -qF -- "$1"; do # -J: a wrapped line as one
        if [ $SECONDS -ge $deadline ]; then
            fail "expected on screen: '$1'"
            return 1
        fi
        sleep 0.05
    done
}

# The shell's terminal modes, as the line "modes: echo icanon ixon" when all are on.
check_modes() {
    t send-keys -t probe "clear; echo \"modes: \$(stty -a | tr ' ;' '\n\n' | grep -xE -- '-?(icanon|echo|ixon)' | sort | tr '\n' ' ')\"" Enter
    wait_text "modes: echo icanon ixon" || echo "    (after $1)"
}

start_probe() { # TERM to run it under, or "" for tmux's own
    t send-keys -t probe "clear; ${1:+TERM=$1 }'$probe'; echo \"probe exit \$?\"" Enter
    # The banner, the glyphs of 01h 03h B3h E1h 82h 7Fh, the prompt, the field on row 24.
    wait_rows 21 "console probe" 22 "☺♥│ßé⌂" 23 "Ready" 24 "" || return 1
    local cursor
    cursor=$(t display -p -t probe '#{cursor_x},#{cursor_y}')
    [ "$cursor" == "0,24" ] || fail "cursor at $cursor at the start of the field, not 0,24"
}

# After each edit_line the probe leaves: the edited line on row 20, a blank row, the report,
# "Ready", and the next field. edit REPORT LINE KEYS...
edit() {
    local report=$1 line=$2
    shift 2
    t send-keys -t probe "$@"
    wait_rows 20 "$line" 21 "" 22 "$report" 23 "Ready" 24 ""
}

# Key mode shows each key's code on row 24; a marker key 'm' (6Dh) between keys makes two equal
# codes in a row visible. key_codes checks a table of "KEYS... => CODE" under one TERM.
key_codes() {
    local term=$1 entry keys code previous="key mode"
    t send-keys -t probe k e y s Enter
    wait_rows 23 "key 0Dh 13 [keys]" 24 "key mode" || return 1
    for entry in "${KEY_TABLE[@]}"; do
        keys=${entry% =>*}
        code=${entry#*=> }
        t send-keys -t probe m
        wait_rows 23 "$previous" 24 "code 6Dh" || return 1
        if [ "$keys" == "LITERAL_E_ACUTE" ]; then t send-keys -t probe -l "é"; else t send-keys -t probe $keys; fi
        if ! wait_rows 23 "code 6Dh" 24 "code $code"; then
            echo "    (TERM=${term:-tmux default}, keys $keys)"
            t send-keys -t probe q # back to editing, so the checks after this one still run
            return 1
        fi
        previous="code $code"
    done
    t send-keys -t probe q
    wait_rows 24 "" 23 "Ready"
}

# Keys that the PC lacks (Shift+F1, Shift+F10, Alt+letter, Ctrl+Left, Shift+Tab) give nothing:
# the 'a' after them is the next code shown.
KEY_TABLE=(
    "F1 => F1h" "F10 => FAh" "C-F1 => D1h" "C-F10 => DAh" "M-F1 => E1h" "M-F10 => EAh"
    "F5 => F5h" "C-F6 => D6h" "M-F7 => E7h"
    "Home => 84h" "End => 90h" "Up => 85h" "Down => 0Ah" "Left => 08h" "Right => 87h"
    "PPage => 86h" "NPage => 91h" "IC => 88h" "DC => 89h"
    "Escape => 1Bh" "Tab => 09h" "BSpace => 08h" "Enter => 0Dh" "C-a => 01h" "C-s => 13h"
    "C-\\ => 1Ch" "C-z => 1Ah"
    "KP- => 2Dh" "KP+ => 2Bh" "LITERAL_E_ACUTE => 82h"
    "S-F1 a => 61h" "S-F10 a => 61h" "M-x a => 61h" "C-Left a => 61h" "BTab a => 61h"
)

t new-session -d -x 80 -y 25 -s probe "HISTFILE= PS1='\$ ' exec bash --norc --noprofile"
socket_path=$(t display-message -p '#{socket_path}')
wait_text '$' || exit 1
check_modes "the shell started"

# ---- what edit_line draws, through real terminal keys ----
start_probe "" || exit 1
t send-keys -t probe a b c Left
wait_rows 24 "abc"
cursor=$(t display -p -t probe '#{cursor_x},#{cursor_y}')
[ "$cursor" == "2,24" ] || fail "cursor at $cursor after abc and Left, not 2,24"
edit "key 84h 132 [abX]" "abX" X Home                   # Left moves back, typing overwrites
edit "key 0Dh 13 [hi]" "hi" h i F10 Enter                # F10 changes nothing in the field
edit "key 0Dh 13 [abc]" "abc" a b c BSpace BSpace Enter  # Backspace erases nothing
edit "key 0Dh 13 [abd]" "abd" a b c BSpace d Enter
edit "key 0Dh 13 [ z]" " z" Right z Enter
edit "key 85h 133 []" "" Up
edit "key 90h 144 []" "" End
edit "key 86h 134 []" "" PPage
edit "key 91h 145 []" "" NPage
edit "key 0Ah 10 []" "" Down
# Escape before a control key is Escape alone; none of these keys changes the field.
edit "key 0Dh 13 [ok]" "ok" Escape Tab IC DC F1 o k Enter

# ---- resizing: smaller than 80x25 shows one line asking for 80x25 and reads no key; back at
# 80x25 everything is drawn again and the keys typed meanwhile are taken ----
# The terminal loses what did not fit; typing into the bottom row changes only that row, so the
# rest must come back from the redraw.
only_line() { # the screen holds this line and nothing else
    local deadline=$((SECONDS + 10))
    until [ "$(screen | grep -v '^$')" == "$1" ]; do
        if [ $SECONDS -ge $deadline ]; then
            fail "expected only the line '$1'"
            return 1
        fi
        sleep 0.05
    done
}
before=$(screen | head -n 24)
t resize-window -t probe -x 70 -y 20
only_line "twinline needs a terminal of at least 80x25; this one is 70x20"
t send-keys -t probe r
t resize-window -t probe -x 80 -y 24 # wide enough, one row short
only_line "twinline needs a terminal of at least 80x25; this one is 80x24"
t resize-window -t probe -x 80 -y 25
wait_rows 24 "r"
[ "$(screen | head -n 24)" == "$before" ] || fail "rows 0-23 not redrawn after the resize back to 80x25"
t send-keys -t probe s
edit "key 0Dh 13 [rs]" "rs" Enter

# ---- the PC key codes of terminal keys, with and without the terminal description's help ----
key_codes ""

# A line typed while the terminal is too small is not read then: the probe would end at once
# on "quit". It is read when the terminal is large enough again.
t resize-window -t probe -x 79 -y 25
only_line "twinline needs a terminal of at least 80x25; this one is 79x25"
t send-keys -t probe q u i t Enter
sleep 0.5
only_line "twinline needs a terminal of at least 80x25; this one is 79x25"
t resize-window -t probe -x 80 -y 25
wait_text "probe exit 0"
screen | grep -q "Ready" && fail "the probe's screen is still shown after it ended"
check_modes "a normal exit"

for term in screen vt100; do
    start_probe "$term" || continue
    key_codes "$term"
    t send-keys -t probe q u i t Enter
    wait_text "probe exit 0"
done

# ---- Ctrl+C ends the program through the signal path, and the terminal is restored ----
start_probe ""
t send-keys -t probe a C-c
wait_text "probe exit 130"
check_modes "Ctrl+C"

# ---- signals sent to the probe: it runs as a job of its own (job control on, as in a shell) in
# a script that, unlike an interactive shell, does not put the terminal's settings back itself;
# the script says whether the terminal has the settings it had before, while stopped and at the
# end. ----
cat >"$work/job.sh" <<'EOF'
set -m
probe=$1 pid_file=$2
before=$(stty -g)
report() { if [ "$(stty -g)" == "$before" ]; then echo "$1: terminal as before"; else echo "$1: terminal changed"; fi; }
sh -c 'echo $$ >"$1"; exec "$2"' sh "$pid_file" "$probe"
status=$?
while [ -n "$(jobs -ps)" ]; do
    echo "probe stopped ($status)"
    report stopped
    read -r _
    fg >/dev/null
    status=$?
done
echo "probe exit $status"
report ended
EOF
start_job() {
    rm -f "$work/pid"
    t send-keys -t probe "clear; bash '$work/job.sh' '$probe' '$work/pid'" Enter
    wait_rows 21 "console probe" 22 "☺♥│ßé⌂" 23 "Ready" 24 "" || return 1
}

start_job && {
    kill -QUIT "$(cat "$work/pid")"
    wait_text "probe exit 131"
    wait_text "ended: terminal as before"
}
check_modes "SIGQUIT"

start_job && {
    t send-keys -t probe a b
    wait_rows 24 "ab"
    before=$(screen)
    kill -TSTP "$(cat "$work/pid")"
    wait_text "probe stopped (148)"
    wait_text "stopped: terminal as before"
    [ "$(t display -p -t probe '#{alternate_on}')" == 0 ] || fail "stopped with the probe's screen still up"
    t send-keys -t probe Enter # the script brings the probe back
    deadline=$((SECONDS + 10))
    until [ "$(screen)" == "$before" ]; do
        [ $SECONDS -ge $deadline ] && { fail "the screen was not drawn again after SIGCONT"; break; }
        sleep 0.05
    done
    edit "key 0Dh 13 [abc]" "abc" c Enter # keys are read as before
    t send-keys -t probe q u i t Enter
    wait_text "probe exit 0"
    wait_text "ended: terminal as before"
}

# ---- a terminal smaller than 80x25 is refused and left as it was ----
t send-keys -t probe "clear; stty rows 20 cols 60; '$probe'; echo \"probe exit \$?\"; stty rows 25 cols 80" Enter
wait_text "console_tmux_probe: the terminal must be at least 80x25; this one is 60x20"
wait_text "probe exit 1"
check_modes "the size check"

if [ $failures -ne 0 ]; then
    echo "terminal_in_tmux: $failures check(s) failed"
    exit 1
fi
echo "terminal_in_tmux: all checks passed"
