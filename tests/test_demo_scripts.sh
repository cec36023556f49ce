#!/bin/bash
# Runs scripts/demo and scripts/render-midi on the short piece, each in its own
# session in a scratch folder, and checks what they leave: exit status, the
# WAV, the PNG, no process of theirs still alive, damaged MIDI refused, and a
# finished real-time recording kept when it cannot be put in place. Then a
# real MIDI file (fetched by scripts/install-deps) rendered twice: the same
# bytes, every note that breaks a silence starting in the cycle it was
# delivered before, and its silent stretches reported. Then play-midi against
# a pipe nobody reads (wav-summary's own tests are in test_summary.py).
# Usage: test_demo_scripts.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
root="$1"
export VELVET_BUILD_DIR="$2"
py=/usr/bin/python3
scratch="$(mktemp -d /tmp/velvet-test-demo-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=tests/support/script_checks.sh
. "$root/tests/support/script_checks.sh"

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
check "demo logged a server, the program and the render client" started_count 3
check "demo leaves nothing running" nothing_left
check "demo.wav" good_wav "$scratch/demo/demo.wav" "$seconds"
check "demo.png" good_png "$scratch/demo/demo.png"
for text in "Rate = 44100" "Closing JACK client." "Length:" "Alignment: exact" \
            "Frames:  as delivered" "0 not;"; do
    check "demo prints '$text'" output_has out "$text"
done

# Anything that would install packages fails and leaves a line here: only
# scripts/demo and scripts/test install.
mkdir "$scratch/shim"
for tool in apt-get dpkg-query sudo; do
    printf '#!/bin/sh\necho "$0 $*" >> "%s"\nexit 1\n' "$scratch/installs" > "$scratch/shim/$tool"
    chmod +x "$scratch/shim/$tool"
done
installed_nothing() { [ ! -s "$scratch/installs" ] || { cat "$scratch/installs"; false; }; }

# A MIDI file of the user's: the WAV and PNG take its name in the current folder.
mkdir "$scratch/render"
PATH="$scratch/shim:$PATH" run_in_session "$scratch/render" "$root/scripts/render-midi" "$scratch/piece.mid"
check "render-midi exits 0" status_is $? 0
check "render-midi installs nothing" installed_nothing
check "render-midi leaves nothing running" nothing_left
check "piece.wav" good_wav "$scratch/render/piece.wav" "$seconds"
check "piece.png" good_png "$scratch/render/piece.png"

# Into a folder that does not exist yet.
mkdir "$scratch/new"
run_in_session "$scratch/new" "$root/scripts/render-midi" "$scratch/piece.mid" out/sub/x.wav
check "render-midi into a new folder exits 0" status_is $? 0
check "out/sub/x.wav" good_wav "$scratch/new/out/sub/x.wav" "$seconds"
check "out/sub/x.png" good_png "$scratch/new/out/sub/x.png"

# The folder turns into a file while the piece plays in real time: the
# finished recording is kept and named, not deleted.
mkdir -p "$scratch/gone/out"
rm -f "$scratch/out"
run_in_session "$scratch/gone" "$root/scripts/render-midi" --real-time "$scratch/piece.mid" out/x.wav &
for _ in $(seq 300); do
    grep -q 'recording velvetToneBox:Out' "$scratch/out" 2> /dev/null && break
    sleep 0.1
done
rm -r "$scratch/gone/out" && : > "$scratch/gone/out"
wait $!
check "render-midi whose folder went: non-zero status" [ $? -ne 0 ]
check "render-midi --real-time logged a server, the program, a recorder and a player" started_count 4
check "render-midi whose folder went: says so" output_has err "could not move the recording to out/x.wav"
check "render-midi --real-time: the freewheel render's cycle" output_has out "256 frames a cycle"
kept="$(sed -n 's/^render-midi: the recording is kept as //p' "$scratch/err")"
check "render-midi whose folder went: keeps the recording" good_wav "${kept:-no file named}" "$seconds"
check "render-midi whose folder went: nothing running" nothing_left
case "$kept" in "${TMPDIR:-/tmp}"/velvet-render-*/out.wav) rm -r "$(dirname "$kept")" ;; esac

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

# A real file with nine channels, drums, controller 1 at 0 for long stretches
# and more notes at once than there are voices.
real="$root/tests/real-midi/frankie.mid"
if [ ! -f "$real" ]; then
    check "tests/real-midi/frankie.mid is there (scripts/install-deps fetches it)" false
else
    for run in 1 2; do
        mkdir "$scratch/real-$run"
        run_in_session "$scratch/real-$run" "$root/scripts/render-midi" "$real"
        check "real file, render $run: exits 0" status_is $? 0
        check "real file, render $run: nothing running" nothing_left
        cp "$scratch/out" "$scratch/real-$run.out"
    done
    check "real file: two renders give the same bytes" \
        cmp "$scratch/real-1/frankie.wav" "$scratch/real-2/frankie.wav"
    for text in "Alignment: exact" "Frames:  as delivered" "): controller 1 at 0" \
                "found no free voice and took slot 0" "0 not;"; do
        check "real file: summary says '$text'" output_has real-1.out "$text"
    done
    # Worked out here from the file alone: each event acts from the first
    # 256-frame cycle that starts at or after its frame, and wherever sound
    # follows a cycle of silence it starts in a cycle where a note-on, or
    # controller 1 turning the level up, acts.
    check "real file: notes after silence start in their cycle" $py - "$real" \
        "$scratch/real-1/frankie.wav" <<'PY'
import math
import sys
import mido
import numpy
import soundfile
period = 256
now, cycles = 0.0, set()
for msg in mido.MidiFile(sys.argv[1]):
    now += msg.time
    if (msg.type == 'note_on' and msg.velocity > 0 or
            msg.type == 'control_change' and msg.control == 1 and msg.value > 0):
        cycles.add(math.ceil(round(now * 44100) / period))
wav, rate = soundfile.read(sys.argv[2], dtype='int16')
heard = numpy.any(wav[:len(wav) // period * period].reshape(-1, period) != 0, axis=1)
starts = [int(k) for k in numpy.flatnonzero(heard[1:] & ~heard[:-1]) + 1]
if not heard[0] and heard.any():
    starts.insert(0, int(numpy.argmax(heard)))
wrong = [k for k in starts if k not in cycles]
print(f'{len(starts)} starts after silence, {len(wrong)} not in a note-on\'s cycle: {wrong[:5]}')
sys.exit(1 if wrong or len(starts) < 10 else 0)
PY
fi

# play-midi into a pipe whose reader is not there or goes away: a message
# and status 3, never a wait without end.
play_into() {  # play_into READER: none, gone (leaves mid-piece) or file
    local pipe="$scratch/play-$1" reader=""
    case "$1" in
        file) : > "$pipe" ;;
        *) mkfifo "$pipe" ;;
    esac
    if [ "$1" = gone ]; then
        sleep 30 <> "$pipe" &
        reader=$!
        (sleep 0.5; kill "$reader") &
    fi
    timeout 20 "$root/scripts/play-midi" "$scratch/piece.mid" "$pipe" 2> "$scratch/err"
    echo $? > "$scratch/status"
    if [ -n "$reader" ]; then wait "$reader" 2> /dev/null; fi
    return 0
}
for reader in "none:nothing reads this pipe" "gone:the reader closed the pipe" "file:not a named pipe"; do
    play_into "${reader%%:*}"
    check "play-midi, reader ${reader%%:*}: status 3" status_is "$(cat "$scratch/status")" 3
    check "play-midi, reader ${reader%%:*}: says why" output_has err "${reader#*:}"
done

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
