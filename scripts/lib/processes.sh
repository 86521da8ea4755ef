# Sourced by scripts/demo, scripts/soak and bench/e2e/run: the processes a script starts, kept
# in `pids` and stopped last first, and waiting for a condition.

pids=()
stop_grace=${stop_grace:-10} # seconds a process has to leave after TERM before it is killed

stop_all() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2>/dev/null
        for _ in $(seq $((stop_grace * 10))); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "${pids[i]}" 2>/dev/null
        wait "${pids[i]}" 2>/dev/null
    done
    pids=()
}

eventually() { # seconds, command…
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}
