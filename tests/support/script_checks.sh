# shellcheck shell=bash
# Checks shared by the tests of the user scripts (bash, sourced after
# $scratch is set): counted checks, a command run in its own session, and
# what a render leaves behind.
failures=0 passes=0

check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then
        passes=$((passes + 1))
    else
        echo "FAILED: $1"
        failures=$((failures + 1))
    fi
}

# Run a command in a new session whose id is written to $scratch/sid, with
# the scripts logging the id of each process they start to $scratch/pids
# (jackd leaves the session); stdout and stderr go to files.
run_in_session() {  # run_in_session DIR COMMAND...
    local dir="$1"
    shift
    : > "$scratch/pids"
    (cd "$dir" && VELVET_PID_LOG="$scratch/pids" \
        setsid -w bash -c 'echo $$ > "$0"; exec "$@"' "$scratch/sid" "$@" \
        > "$scratch/out" 2> "$scratch/err" < /dev/null)
}

nothing_left() {
    local sid left pid
    sid="$(cat "$scratch/sid")"
    left="$(ps -e -o sid=,pid=,args= | awk -v sid="$sid" '$1 == sid')"
    for pid in $(cat "$scratch/pids"); do
        left="$left$(ps -o pid=,args= -p "$pid")"
    done
    [ -z "$left" ] || { echo "still running: $left"; return 1; }
}

started_count() { [ "$(wc -l < "$scratch/pids")" -ge "$1" ]; }

# A WAV of 44100 Hz mono, $2 seconds long, not silent.
good_wav() {  # good_wav FILE SECONDS
    [ -f "$1" ] || { echo "no $1"; return 1; }
    local rate channels frames peak
    rate="$(soxi -r "$1")" channels="$(soxi -c "$1")" frames="$(soxi -s "$1")"
    peak="$(sox "$1" -n stat 2>&1 | awk '/^Maximum amplitude/ { print $3 }')"
    echo "$1: $rate Hz, $channels channel(s), $frames frames, peak $peak"
    [ "$rate" = 44100 ] && [ "$channels" = 1 ] && [ "$frames" = $(($2 * 44100)) ] &&
        awk -v p="$peak" 'BEGIN { exit !(p > 0.01 && p < 1) }'
}

good_png() {
    [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]
}

status_is() { [ "$1" = "$2" ] || { echo "exit status $1, wanted $2"; cat "$scratch/err"; false; }; }
output_has() { grep -qF -- "$2" "$scratch/$1" || { echo "no '$2' in $1"; false; }; }

