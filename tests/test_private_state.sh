#!/bin/bash
# Renders and test servers killed at any moment leave nothing behind: 20
# renders, each killed with SIGKILL (its whole process group) at a random
# moment, leave no process running, nothing in /dev/shm and none of their
# servers in the JACK registry; then a normal render and a plain jackd under a
# new name both start. A test executable killed while its servers run leaves
# nothing either (and, run in the shared /dev/shm, it would: the check sees
# what it leaves there). Where no namespace can be had the renders take the
# fixed server names: killed renders then leave at most those names, and a
# render and a plain jackd still start.
# All of it runs in a scratch /dev/shm that stands in for the machine's, so
# that a failure here cannot fill the machine's registry.
# Usage: test_private_state.sh SOURCE_DIR BUILD_DIR TEST_EXECUTABLE
set -uo pipefail
if [ "${1:-}" != --in-scratch ]; then
    ns=(unshare --mount --propagation private)
    [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount --propagation private)
    exec "${ns[@]}" sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec bash "$0" "$@"' \
        "$0" --in-scratch "$@"
fi
shift
root="$1" tests="$3"
export VELVET_BUILD_DIR="$2"
scratch="$(mktemp -d /tmp/velvet-test-private-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
# What killed renders leave in their TMPDIR (scratch folders) goes with the scratch.
mkdir "$scratch/tmp"
export TMPDIR="$scratch/tmp"
# shellcheck source=scripts/lib-jack.sh
. "$root/scripts/lib-jack.sh"
# shellcheck source=tests/support/script_checks.sh
. "$root/tests/support/script_checks.sh"
mark="velvet-proof-$$"

# The ids of the processes started with the mark in their environment.
marked() {
    grep -lsz "^VELVET_PROOF_MARK=$mark\$" /proc/[0-9]*/environ | cut -d/ -f3
}

# True once no marked process is left, within 5 s; else names them and ends them.
nothing_left() {
    local tries left
    for tries in $(seq 50); do
        left="$(marked)"
        [ -z "$left" ] && return 0
        sleep 0.1
    done
    echo "still running:"
    # shellcheck disable=SC2086
    ps -o pid=,args= -p "$(echo $left | tr ' ' ,)"
    # shellcheck disable=SC2086
    kill -KILL $left 2> /dev/null
    return 1
}

shm_empty() {
    local left
    left="$(ls -A /dev/shm)"
    [ -z "$left" ] || { echo "/dev/shm holds:" $left; false; }
}

no_render_servers() {
    ! jack_registry_names | grep 'velvet-render' || { echo "(render servers in the registry)"; false; }
}

# Only the fixed names, and no more than there are.
only_slot_names() {
    local names
    names="$(jack_registry_names | grep -v '^velvet-proof-plain-' | sed 's/ (user.*//')"
    if echo "$names" | grep -v -x 'velvet-[0-9]*-slot-[0-9]' | grep -q . ||
            [ "$(echo "$names" | grep -c .)" -gt "$jack_slots" ]; then
        echo "registry:" $names
        return 1
    fi
}

# The fixed names' locks, in /dev/shm beside the registry: none held once
# the runs that held them have gone.
slot_locks_free() {
    local lock held=""
    for lock in /dev/shm/velvet-jack-"$(id -u)"-slot-*.lock; do
        [ -e "$lock" ] || { echo "no lock in /dev/shm"; return 1; }
        flock -n "$lock" true || held="$held $lock"
    done
    [ -z "$held" ] || { echo "still held:$held"; false; }
}

# Start COMMAND with the mark in a process group of its own, stdin closed;
# sets started_pid.
start_marked() {  # start_marked LOG COMMAND...
    local log="$1"
    shift
    set -m
    VELVET_PROOF_MARK="$mark" "$@" > "$log" 2>&1 < /dev/null &
    started_pid=$!
    set +m
}

# A render killed with its group at a random moment within its usual run.
render_killed() {  # render_killed N SECONDS
    start_marked "$scratch/killed-$1.log" "$root/scripts/render-midi" "$piece" "$scratch/killed-$1.wav"
    sleep "$(awk -v r="$RANDOM" -v s="$2" 'BEGIN { printf "%.2f", r / 32767 * s }')"
    kill -KILL -- "-$started_pid" 2> /dev/null
    wait "$started_pid" 2> /dev/null
}

render_normally() {
    "$root/scripts/render-midi" "$piece" "$scratch/normal.wav" > "$scratch/normal.log" 2>&1 &&
        [ -s "$scratch/normal.wav" ] || { tail -5 "$scratch/normal.log"; false; }
}

plain_jackd_starts() {
    JACK_DEFAULT_SERVER="velvet-proof-plain-$RANDOM" VELVET_JACK_STATE="" \
        jack_server_start "$scratch/plain.log" --no-realtime -d dummy -r 44100 -p 256 &&
        jack_server_stop
}

piece="$scratch/piece.mid"
"$root/scripts/make-demo-midi" --short "$piece"
# How long a whole render takes here: the kills fall anywhere within it.
started_at="$(date +%s.%N)"
check "a first render works" render_normally
took="$(awk -v a="$started_at" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')"
echo "a render takes $took s; 20 renders killed within that"

for i in $(seq 20); do
    render_killed "$i" "$took"
    check "killed render $i: nothing left running" nothing_left
done
check "killed renders: nothing in /dev/shm" shm_empty
check "killed renders: no render server in the registry" no_render_servers
check "after them a render works" render_normally
check "after them a plain jackd starts" plain_jackd_starts

# The commands of the marked processes, a line each.
marked_commands() {
    local pid
    for pid in $(marked); do cat "/proc/$pid/comm"; done 2> /dev/null
}

# A test executable killed alone, as a time-out kills it, within a second of
# its first server answering; false if it ended before. With "serving" the
# kill falls where a server of the test's is up: the test and its processes
# are frozen until one is seen with its socket in /dev/shm (a test stops and
# starts its servers all the time, and one killed between two leaves none).
test_killed() {  # test_killed LOG serving|anywhere [ENV...]
    local log="$1" when="$2" tries frozen
    shift 2
    start_marked "$log" env "$@" "$tests"
    for tries in $(seq 100); do
        marked_commands | grep -qx jackd && break
        sleep 0.1
    done
    sleep "$(awk -v r="$RANDOM" 'BEGIN { printf "%.2f", r / 32767 }')"
    if [ "$when" = serving ]; then
        for tries in $(seq 200); do
            frozen="$(marked)"
            # shellcheck disable=SC2086
            kill -STOP $frozen 2> /dev/null
            server_socket_left > /dev/null && break
            # shellcheck disable=SC2086
            kill -CONT $frozen 2> /dev/null
            sleep 0.05
        done
    fi
    kill -KILL "$started_pid" || { cat "$log"; false; }
    # shellcheck disable=SC2086
    [ "$when" != serving ] || kill -CONT $frozen 2> /dev/null
    wait "$started_pid" 2> /dev/null
    return 0
}
server_socket_left() {
    compgen -G '/dev/shm/jack_velvet-*_0_0' > /dev/null || { echo "/dev/shm:" /dev/shm/*; false; }
}
rm -rf /dev/shm/*
check "a test process is killed while it runs" test_killed "$scratch/test-alone.log" anywhere
check "a test process killed alone: nothing left running" nothing_left
check "a test process killed alone: nothing in /dev/shm" shm_empty
check "a test process in the shared /dev/shm is killed while it runs" \
    test_killed "$scratch/test-shared.log" serving VELVET_TEST_SHM=shared
nothing_left > /dev/null
check "a test killed in the shared /dev/shm leaves its server's socket there (the check sees it)" \
    server_socket_left

# Without a namespace: the fixed names.
rm -rf /dev/shm/*
export VELVET_JACK_STATE=slots
for i in $(seq 8); do
    render_killed "slot-$i" "$took"
    check "killed render $i on a fixed name: nothing left running" nothing_left
done
check "killed renders on fixed names: only those names in the registry" only_slot_names
check "killed renders on fixed names: every name's lock is free again" slot_locks_free
check "after them a render on a fixed name works" render_normally
check "after them a plain jackd starts" plain_jackd_starts
check "and the registry still holds only the fixed names" only_slot_names

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
