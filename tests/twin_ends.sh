# Two twinline ends over a twinline-cable, for scripts that drive them (sourced, not run).
# Each end runs in transcript mode in a directory of its own, its keys coming from a FIFO that
# stays open, so the script types each command only once the previous one has finished (judged
# by the "Ready" prompts on the end's stdout). twin_stop, or twin_cleanup (for the caller's EXIT
# trap), ends everything the script started, by process id.
#
#   twin_start BUILD_DIR WORK_DIR [cable options...]   (twin_file_limit_a/_b: ulimit -f of an end)
#   twin_send FROM TO LOCAL REMOTE   FROM sends LOCAL from its directory; TO stores it as REMOTE
#   twin_command END LINE            types LINE at END and waits for its next prompt
#   twin_stop                        ends the input of both ends and waits for their exit status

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

twin_start() {
    twin_build=$1
    twin_work=$2
    shift 2
    mkdir -p "$twin_work/a" "$twin_work/b"
    "$twin_build/twinline-cable" "$@" "$twin_work/LA" "$twin_work/LB" >"$twin_work/cable.out" 2>"$twin_work/cable.err" &
    twin_cable_pid=$!
    twin_pids+=($!)
    twin_wait_for 10 grep -q '^ready$' "$twin_work/cable.out" || twin_fail "the cable did not get ready"
    local end link
    for end in a b; do
        link=$twin_work/L${end^^}
        mkfifo "$twin_work/$end.keys"
        local file_limit="twin_file_limit_$end" # KiB, for one end's files
        (cd "$twin_work/$end" && { [ -z "${!file_limit:-}" ] || ulimit -f "${!file_limit}"; } &&
            exec env TWINLINE_COM1="$link" TWINLINE_CONSOLE=transcript "$twin_build/twinline" 1 115200 \
                <"$twin_work/$end.keys" >"$twin_work/$end.out" 2>"$twin_work/$end.err") &
        eval "twin_pid_$end=$!"
        twin_pids+=($!)
        exec {fd}>"$twin_work/$end.keys"
        eval "twin_fd_$end=$fd"
    done
    twin_wait_for 10 twin_ready_reached a 1 || twin_fail "end a did not prompt"
    twin_wait_for 10 twin_ready_reached b 1 || twin_fail "end b did not prompt"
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

# Ends both inputs; each end then leaves at its prompt. Sets twin_status_a and twin_status_b.
twin_stop() {
    local fd_a=$twin_fd_a fd_b=$twin_fd_b
    exec {fd_a}>&- {fd_b}>&-
    wait "$twin_pid_a"
    twin_status_a=$?
    wait "$twin_pid_b"
    twin_status_b=$?
    twin_pids=("$twin_cable_pid")
    twin_cleanup
}
