#!/bin/bash
# Runs scripts/demo and scripts/render-midi on the short piece, each in its own
# session in a scratch folder, and checks what they leave: exit status, the
# WAV, the PNG, no process of theirs still alive, and damaged MIDI refused.
# Usage: test_demo_scripts.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
root="$1"
export VELVET_BUILD_DIR="$2"
py=/usr/bin/python3
scratch="$(mktemp -d /tmp/velvet-test-demo-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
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

"$root/scripts/make-demo-midi" --short "$scratch/piece.mid"
"$root/scripts/make-demo-midi" "$scratch/full.mid"
check "scripts/demo.mid is what make-demo-midi writes" cmp "$scratch/full.mid" "$root/scripts/demo.mid"
length="$("$root/scripts/play-midi" --check "$scratch/piece.mid")"
# The whole piece and at least one second after it, in whole seconds.
seconds="$(awk -v l="$length" 'BEGIN { s = int(l) + 1; if (s < l + 1) s++; print s }')"

# The demo, with its own short piece.
mkdir "$scratch/demo"
run_in_session "$scratch/demo" "$root/scripts/demo" --short
check "demo exits 0" status_is $? 0
check "demo logged a server, the program, a recorder and a player" started_count 4
check "demo leaves nothing running" nothing_left
check "demo.wav" good_wav "$scratch/demo/demo.wav" "$seconds"
check "demo.png" good_png "$scratch/demo/demo.png"
for text in "Rate = 44100" "Closing JACK client." "Length:" "Held notes" "A4/100"; do
    check "demo prints '$text'" output_has out "$text"
done

# A MIDI file of the user's: the WAV and PNG take its name in the current folder.
mkdir "$scratch/render"
run_in_session "$scratch/render" "$root/scripts/render-midi" "$scratch/piece.mid"
check "render-midi exits 0" status_is $? 0
check "render-midi leaves nothing running" nothing_left
check "piece.wav" good_wav "$scratch/render/piece.wav" "$seconds"
check "piece.png" good_png "$scratch/render/piece.png"

# Damaged files: one message, a non-zero status, no output, nothing started.
head -c 30 "$scratch/piece.mid" > "$scratch/cut.mid"
echo "not a MIDI file" > "$scratch/text.mid"
$py -c "import sys; d = bytearray(open(sys.argv[1], 'rb').read()); d[0:4] = b'RIFF'
open(sys.argv[2], 'wb').write(d)" "$scratch/piece.mid" "$scratch/header.mid"
for bad in cut text header missing; do
    mkdir "$scratch/bad-$bad"
    run_in_session "$scratch/bad-$bad" "$root/scripts/render-midi" "$scratch/$bad.mid" out.wav
    status=$?
    check "$bad.mid: non-zero status" [ "$status" -ne 0 ]
    check "$bad.mid: one message" [ "$(grep -c "$bad.mid" "$scratch/err")" -eq 1 ]
    check "$bad.mid: no WAV" [ ! -e "$scratch/bad-$bad/out.wav" ]
    check "$bad.mid: nothing running" nothing_left
done

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
