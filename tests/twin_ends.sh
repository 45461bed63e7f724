# Two twinline ends over a twinline-cable, for scripts that drive them (sourced, not run).
# Each end runs in transcript mode in a directory of its own, its keys coming from a FIFO that
# stays open, so the script types each command only once the previous one has finished (judged
# by the "Ready" prompts on the end's stdout). twin_stop, or twin_cleanup (for the caller's EXIT
# trap), ends everything the script started, by process id.
#
#   twin_start BUILD_DIR WORK_DIR [cable options...]   the cable, then both ends
#   twin_prepare BUILD_DIR WORK_DIR [cable options...] the cable alone; twin_start_end starts ends
#   twin_start_end END               starts END (again, once it has ended) on its line, its
#                                    stdout and stderr going on in the same files
#   twin_restart_cable               ends the cable and starts it again at once, on the same
#                                    links with the same options
#   twin_send FROM TO LOCAL REMOTE   FROM sends LOCAL from its directory; TO stores it as REMOTE
#   twin_command END LINE            types LINE at END and waits for its next prompt
#   twin_reap END                    waits for END to exit (it was killed, say); sets twin_status_END
#   twin_stop                        ends the input of both ends and waits for their exit status
#   twin_unnamed_bytes PID DIR       the size of the receive under way in DIR, or nothing
#
# Settings of an end, read when it starts: twin_file_limit_a/_b (ulimit -f, KiB), twin_env_a/_b
# (VAR=VALUE words for its environment), twin_line_a/_b (its line instead of the cable's link;
# when both are set, twin_start starts no cable).

twin_pids=() # still running, to be ended on the way out

twin_fail() {
    echo "FAIL: $*" >&2
    for end in a b; do
        [ -f "$twin_work/$end.err" ] && sed "s/^/  $end stderr: /" "$twin_work/$end.err" >&2
        [ -f "$twin_work/$end.out" ] && tail -n 5 "$twin_work/$end.out" | sed "s/^/  $end stdout: /" >&2
    done
    exit 1
}

twin_cleanup() {
    for pid in "${twin_pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${twin_pids[@]}"; do wait "$pid" 2>/dev/null; done
    twin_pids=()
}

# A process that has been waited for is not ended again: its id may belong to another by then.
twin_forget() {
    local pid kept=()
    for pid in "${twin_pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    twin_pids=("${kept[@]}")
}

# Waits until `test_command` succeeds, checking every 10 ms, for at most `seconds`.
twin_wait_for() {
    local seconds=$(($1 * ${TWINLINE_TEST_TIME_SCALE:-1}))
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.01
    done
}

twin_ready_count() { grep -c '^Ready$' "$twin_work/$1.out" 2>/dev/null || true; }
twin_ready_reached() { [ "$(twin_ready_count "$1")" -ge "$2" ]; }

# A key line typed at end a or b.
twin_keys() {
    local fd_var="twin_fd_$1"
    printf '%s\r' "$2" >&"${!fd_var}"
}

# In a process the script starts: the keys of the ends are not its to hold, or an end whose
# input the script ends would not see it end while this process runs.
twin_close_keys() {
    local end fd_var fd
    for end in a b; do
        fd_var="twin_fd_$end"
        fd=${!fd_var:-}
        [ -z "$fd" ] || exec {fd}>&-
    done
}

twin_start_cable() {
    (twin_close_keys && exec "$twin_build/twinline-cable" "${twin_cable_options[@]}" "$twin_work/LA" "$twin_work/LB" \
        >"$twin_work/cable.out" 2>>"$twin_work/cable.err") &
    twin_cable_pid=$!
    twin_pids+=($!)
    twin_wait_for 10 grep -q '^ready$' "$twin_work/cable.out" || twin_fail "the cable did not get ready"
}

twin_restart_cable() {
    kill -TERM "$twin_cable_pid"
    wait "$twin_cable_pid"
    twin_forget "$twin_cable_pid"
    twin_start_cable
}

twin_start_end() {
    local end=$1
    local link_var="twin_line_$end" file_limit="twin_file_limit_$end" env_var="twin_env_$end" fd_var="twin_fd_$end"
    local link=${!link_var:-$twin_work/L${end^^}} ready old_fd=${!fd_var:-}
    ready=$(twin_ready_count "$end")
    [ -p "$twin_work/$end.keys" ] || mkfifo "$twin_work/$end.keys"
    [ -z "$old_fd" ] || exec {old_fd}>&- # the keys of the end that was there before
    eval "twin_fd_$end="
    # shellcheck disable=SC2086 # twin_env_END is a list of words
    (twin_close_keys && cd "$twin_work/$end" && { [ -z "${!file_limit:-}" ] || ulimit -f "${!file_limit}"; } &&
        exec env TWINLINE_COM1="$link" TWINLINE_CONSOLE=transcript ${!env_var:-} "$twin_build/twinline" 1 115200 \
            <"$twin_work/$end.keys" >>"$twin_work/$end.out" 2>>"$twin_work/$end.err") &
    eval "twin_pid_$end=$!"
    twin_pids+=($!)
    local fd
    exec {fd}>"$twin_work/$end.keys"
    eval "twin_fd_$end=$fd"
    twin_wait_for 10 twin_ready_reached "$end" $((ready + 1)) || twin_fail "end $end did not prompt"
}

twin_prepare() {
    twin_build=$1
    twin_work=$2
    shift 2
    twin_cable_options=("$@")
    twin_fd_a= twin_fd_b= # a new pair: whatever ran before has been ended
    mkdir -p "$twin_work/a" "$twin_work/b"
    if [ -z "${twin_line_a:-}" ] || [ -z "${twin_line_b:-}" ]; then twin_start_cable; fi
}

twin_start() {
    twin_prepare "$@"
    twin_start_end a
    twin_start_end b
}

twin_send() {
    local from=$1 to=$2 local_name=$3 remote_name=$4 timeout=${5:-60}
    local from_ready to_ready
    from_ready=$(twin_ready_count "$from")
    to_ready=$(twin_ready_count "$to")
    twin_keys "$to" "Talk"
    twin_keys "$from" "Send $local_name to $remote_name"
    twin_wait_for "$timeout" twin_ready_reached "$from" $((from_ready + 1)) || twin_fail "$from: Send $local_name did not end"
    twin_wait_for "$timeout" twin_ready_reached "$to" $((to_ready + 1)) || twin_fail "$to: receive of $remote_name did not end"
}

twin_command() {
    local ready
    ready=$(twin_ready_count "$1")
    twin_keys "$1" "$2"
    twin_wait_for 10 twin_ready_reached "$1" $((ready + 1)) || twin_fail "$1: '$2' did not come back to the prompt"
}

twin_reap() {
    local pid_var="twin_pid_$1" fd_var="twin_fd_$1" status fd
    wait "${!pid_var}" 2>/dev/null
    status=$?
    eval "twin_status_$1=$status"
    twin_forget "${!pid_var}"
    fd=${!fd_var:-}
    [ -z "$fd" ] || exec {fd}>&-
    eval "twin_fd_$1="
}

# Ends both inputs; each end then leaves at its prompt. Sets twin_status_a and twin_status_b.
twin_stop() {
    local fd_a=$twin_fd_a fd_b=$twin_fd_b
    exec {fd_a}>&- {fd_b}>&-
    twin_fd_a= twin_fd_b=
    wait "$twin_pid_a"
    twin_status_a=$?
    wait "$twin_pid_b"
    twin_status_b=$?
    twin_forget "$twin_pid_a"
    twin_forget "$twin_pid_b"
    twin_cleanup
}

# The bytes in the receiver's file with no name in DIR (a receive under way), or nothing. DIR
# as the kernel names it (pwd -P).
twin_unnamed_bytes() { # PID DIR
    local fd target
    for fd in /proc/"$1"/fd/*; do
        target=$(readlink "$fd" 2>/dev/null) || continue
        case $target in
        "$2"/*" (deleted)") stat -L -c %s "$fd" 2>/dev/null && return ;;
        esac
    done
}
