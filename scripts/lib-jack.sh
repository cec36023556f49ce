# shellcheck shell=bash
# Starting and stopping a private JACK server for the scripts (bash, sourced):
#   enter_private_jack "$0" "$@"
#     runs the calling script again with its arguments in a mount namespace
#     with a /dev/shm of its own and in a PID namespace, and exits with its
#     status; in that run (and in every script it starts) it returns at once.
#     Where the kernel grants no namespace, it returns and the server takes
#     one of a few fixed names instead (see jack_slot_claim).
#   jack_server_start LOG [jackd options...] -d DRIVER [driver options...]
#     starts jackd under the name in $JACK_DEFAULT_SERVER, logging to LOG, and
#     returns once clients can connect; sets jack_server_pid. On failure it
#     prints the server's log and the reason to standard error and returns 1.
#   jack_server_stop
#     stops that server and waits for it, so that it gives its slot back.
#   wait_for PID SECONDS COMMAND...
#     waits for COMMAND to succeed while the process PID lives.
#   end_process PID SECONDS
#     sends the script's child PID SIGTERM and waits for it to end, killing it
#     outright after SECONDS.
#   started PID
#     notes a process the script started in $VELVET_PID_LOG, when that is set,
#     by the id it has on the machine.
#
# jackd2 keeps everything that names its servers and clients in /dev/shm: a
# registry of eight servers for the whole machine (jack-shm-registry), each
# server's and client's socket and semaphores, and a metadata database a
# user. A server that dies without a clean stop keeps its registry entry
# until a server of the same name starts, so servers with fresh names that
# are killed fill the machine's registry for every user. Inside a /dev/shm
# of our own all of that goes with the namespace, and the PID namespace ends
# every process of the run with it, however the run ends.
# Clients must never start a server of their own when ours is not there, and
# a dummy server needs no audio device reservation.
export JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
jack_server_pid="" jack_slot_fd=""

# The fixed server names a user's scripts take where no namespace is had;
# scripts/render_midi.py takes the same names under the same locks.
jack_slots=4
# Where a namespace's processes see the machine's /proc.
host_proc=/dev/shm/velvet-host-proc

# Run the calling script ($1, then its arguments) again in a namespace of its
# own and exit with its status; return at once inside one, or where none can
# be had (VELVET_JACK_STATE=slots asks for the fixed names instead).
enter_private_jack() {
    case "${VELVET_JACK_STATE:-}" in
        private) return 0 ;;
        slots) export VELVET_JACK_STATE=slots; return 0 ;;
    esac
    local ns=(unshare --mount --propagation private --pid --fork --kill-child)
    # An ordinary user gets the namespaces through a user namespace of its own.
    [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user "${ns[@]:1}")
    # A /proc of the namespace's own, for the programs that look up their own
    # id there; the machine's stays in reach for outer_pid.
    local mount_shm="mount -t tmpfs -o mode=1777 tmpfs /dev/shm && mkdir $host_proc &&
        mount --rbind /proc $host_proc && mount -t proc proc /proc"
    if ! "${ns[@]}" sh -c "$mount_shm" > /dev/null 2>&1; then
        echo "${0##*/}: no namespace of its own here (${ns[*]} failed), so the JACK" \
             "server takes one of $jack_slots fixed names that the next run reclaims" >&2
        export VELVET_JACK_STATE=slots
        return 0
    fi
    export VELVET_JACK_STATE=private
    # The run gets a process group of its own (job control), so that every
    # signal forwarded below reaches each of its processes once, as a
    # terminal's would; it reads nothing from the terminal. If this shell is
    # killed outright, the parent-death signal takes unshare and unshare
    # takes the namespace's first process, and with it every other.
    # The script runs as a child of that first process, not as it: the
    # kernel drops a signal from outside for a namespace's first process
    # whenever it has no handler in place, and bash, trapping the signal,
    # still missed one stop in about sixty that way and went on rendering.
    set -m
    setpriv --pdeathsig KILL "${ns[@]}" sh -c "$mount_shm && \"\$0\" \"\$@\"; exit \$?" "$@" \
        < /dev/null &
    local run=$!
    set +m +e
    # shellcheck disable=SC2064
    trap "kill -INT -- -$run 2> /dev/null" INT
    # shellcheck disable=SC2064
    trap "kill -TERM -- -$run 2> /dev/null" TERM HUP
    while kill -0 "$run" 2> /dev/null; do wait "$run"; done
    wait "$run"
    exit $?
}

# The id by which the machine knows process $1 of this PID namespace: the
# first number on the NSpid line, in the machine's /proc, of the process in
# this namespace that has it; nothing when it has ended. Processes come and
# go while it is read, so a file that has gone is passed over.
outer_pid() {
    [ "${VELVET_JACK_STATE:-}" = private ] || { echo "$1"; return; }
    local mine candidate
    mine="$(readlink /proc/self/ns/pid)"
    for candidate in $(grep -s '^NSpid:' "$host_proc"/[0-9]*/status |
                       awk -v p="$1" 'NF > 2 && $NF == p { print $2 }'); do
        if [ "$(readlink "$host_proc/$candidate/ns/pid" 2> /dev/null)" = "$mine" ]; then
            echo "$candidate"
            return
        fi
    done
}

started() {
    if [ -n "${VELVET_PID_LOG:-}" ]; then outer_pid "$1" >> "$VELVET_PID_LOG"; fi
}

# Without a namespace: take the first of the user's fixed server names that
# no living run holds (a lock that every process of the run inherits), so
# that a server killed under it is reclaimed by the next server of its name.
# The locks live in /dev/shm beside the registry they guard: every run that
# shares the registry sees them, whatever its TMPDIR.
jack_slot_claim() {
    local n fd uid
    uid="$(id -u)"
    for n in $(seq 0 $((jack_slots - 1))); do
        exec {fd}>> "/dev/shm/velvet-jack-$uid-slot-$n.lock" || continue
        if flock -n "$fd"; then
            export JACK_DEFAULT_SERVER="velvet-$uid-slot-$n"
            jack_slot_fd=$fd
            return 0
        fi
        exec {fd}>&-
    done
    echo "${0##*/}: all $jack_slots JACK server names of user $uid are held by running scripts" >&2
    return 1
}

# The server names in the machine's registry, a line each, as "NAME (user UID)".
jack_registry_names() {
    grep -aoE 'jack-[0-9]+:[^:[:cntrl:]]+:' /dev/shm/jack-shm-registry 2> /dev/null |
        sed -E 's/^jack-([0-9]+):(.*):$/\2 (user \1)/' | sort -u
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

# Ask child process $1 to end with SIGTERM and wait for it; kill it outright
# once it has had $2 seconds. The shell reaps its children as they end, so an
# ended one no longer answers kill -0.
end_process() {
    local pid="$1" tries="$(($2 * 10))"
    kill -TERM "$pid" 2> /dev/null || true
    while [ "$tries" -gt 0 ] && kill -0 "$pid" 2> /dev/null; do
        sleep 0.1
        tries=$((tries - 1))
    done
    kill -KILL "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
}

jack_server_start() {
    local log="$1" attempt
    shift
    if [ "${VELVET_JACK_STATE:-}" = slots ]; then
        jack_slot_claim || return 1
        echo "${0##*/}: the JACK server runs as \"$JACK_DEFAULT_SERVER\"" >&2
    elif [ -z "${JACK_DEFAULT_SERVER:-}" ]; then
        echo "${0##*/}: JACK_DEFAULT_SERVER is not set" >&2
        return 1
    fi
    # The machine holds only a few JACK servers at once: wait up to a minute
    # for a free slot.
    for attempt in $(seq 60); do
        # The server ends with this shell, however it ends.
        setpriv --pdeathsig KILL jackd -n "$JACK_DEFAULT_SERVER" "$@" > "$log" 2>&1 &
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
        if ! grep -qi 'too many servers' "$log"; then
            # In a shared /dev/shm a server killed while it started can make
            # the next start of its name end at once, silently; the one
            # after it starts.
            if [ "${VELVET_JACK_STATE:-}" != slots ] || [ "$attempt" -ge 3 ]; then break; fi
        elif [ "$attempt" -eq 1 ]; then
            echo "${0##*/}: waiting for room for another JACK server" >&2
        fi
        sleep 1
    done
    cat "$log" >&2
    echo "${0##*/}: the JACK server \"$JACK_DEFAULT_SERVER\" did not start" >&2
    if grep -qi 'too many servers' "$log"; then
        echo "${0##*/}: the machine's JACK registry (/dev/shm/jack-shm-registry) is full;" \
             "a dead server's entry is freed by starting and stopping a server of its name" \
             "(jackd -n NAME -d dummy, then Ctrl-C). Its names:" >&2
        jack_registry_names | sed 's/^/  /' >&2
    fi
    return 1
}

jack_server_stop() {
    [ -n "$jack_server_pid" ] || return 0
    # SIGTERM lets jackd free its slot in the machine's server registry; a
    # server killed outright keeps it.
    end_process "$jack_server_pid" 10
    jack_server_pid=""
    if [ -n "$jack_slot_fd" ]; then
        exec {jack_slot_fd}>&-
        jack_slot_fd=""
    fi
}
