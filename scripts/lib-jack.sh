# shellcheck shell=bash
# Starting and stopping a private JACK server for the scripts (bash, sourced):
#   jack_server_start LOG [jackd options...] -d DRIVER [driver options...]
#     starts jackd under the name in $JACK_DEFAULT_SERVER, logging to LOG, and
#     returns once clients can connect; sets jack_server_pid. On failure it
#     prints the server's log and the reason to standard error and returns 1.
#   jack_server_stop
#     stops that server and waits for it, so that it gives its slot back.
#   wait_for PID SECONDS COMMAND...
#     waits for COMMAND to succeed while the process PID lives.
#   started PID
#     notes a process the script started in $VELVET_PID_LOG, when that is set.

# Clients must never start a server of their own when ours is not there, and
# a dummy server needs no audio device reservation.
export JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
jack_server_pid=""

started() {
    if [ -n "${VELVET_PID_LOG:-}" ]; then echo "$1" >> "$VELVET_PID_LOG"; fi
}

wait_for() {
    local pid="$1" tries="$(($2 * 10))"
    shift 2
    while [ "$tries" -gt 0 ]; do
        "$@" > /dev/null 2>&1 && return 0
        kill -0 "$pid" 2> /dev/null || return 1
        sleep 0.1
        tries=$((tries - 1))
    done
    return 1
}

jack_server_start() {
    local log="$1" attempt
    shift
    if [ -z "${JACK_DEFAULT_SERVER:-}" ]; then
        echo "${0##*/}: JACK_DEFAULT_SERVER is not set" >&2
        return 1
    fi
    # The machine holds only a few JACK servers at once: wait up to a minute
    # for a free slot.
    for attempt in $(seq 60); do
        jackd -n "$JACK_DEFAULT_SERVER" "$@" > "$log" 2>&1 &
        jack_server_pid=$!
        started "$jack_server_pid"
        wait_for "$jack_server_pid" 15 jack_lsp && return 0
        if kill -0 "$jack_server_pid" 2> /dev/null; then
            jack_server_stop
            cat "$log" >&2
            echo "${0##*/}: the JACK server \"$JACK_DEFAULT_SERVER\" did not accept clients within 15 s" >&2
            return 1
        fi
        jack_server_stop
        grep -qi 'too many servers' "$log" || break
        [ "$attempt" -eq 1 ] && echo "${0##*/}: waiting for room for another JACK server" >&2
        sleep 1
    done
    cat "$log" >&2
    echo "${0##*/}: the JACK server \"$JACK_DEFAULT_SERVER\" did not start" >&2
    return 1
}

jack_server_stop() {
    [ -n "$jack_server_pid" ] || return 0
    # SIGTERM lets jackd free its slot in the machine's server registry; a
    # server killed outright keeps it.
    kill -TERM "$jack_server_pid" 2> /dev/null || true
    local tries=100
    while [ "$tries" -gt 0 ] && kill -0 "$jack_server_pid" 2> /dev/null; do
        sleep 0.1
        tries=$((tries - 1))
    done
    kill -KILL "$jack_server_pid" 2> /dev/null || true
    wait "$jack_server_pid" 2> /dev/null || true
    jack_server_pid=""
}
