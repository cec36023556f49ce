#!/bin/bash
# scripts/render-midi as a user meets it: outputs that would overwrite an
# input and bad options refused before anything is written or started; SMPTE
# divisions rendered at their frame rates, several files in one call; the WAV
# on standard output; the options; a progress line on a terminal only; and
# Ctrl-C or SIGTERM at each stage stopping everything and leaving nothing.
# Usage: test_render_midi.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
root="$1"
export VELVET_BUILD_DIR="$2"
py=/usr/bin/python3
render="$root/scripts/render-midi"
scratch="$(mktemp -d /tmp/velvet-test-render-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=tests/support/script_checks.sh
. "$root/tests/support/script_checks.sh"

"$root/scripts/make-demo-midi" --short "$scratch/piece.mid"
"$root/bench/make-long-midi" "$scratch/long.mid" 4

# Each SMPTE division: a note from 0.5 s to 1 s, silence, a note from 20 s;
# the ticks a second worked out here, 29 running at 30000/1001 frames a second.
$py - "$scratch" <<'PY'
import sys
import mido
rates = {24: 24, 25: 25, 29: 30000 / 1001, 30: 30, 20: 20}
for fps, resolution in ((24, 40), (25, 40), (29, 4), (30, 80), (20, 40)):
    per_second = rates[fps] * resolution
    ticks = [round(t * per_second) for t in (0.5, 1.0, 20.0, 20.5)]
    track = mido.MidiTrack()
    last = 0
    for k, tick in enumerate(ticks):
        kind = 'note_on' if k % 2 == 0 else 'note_off'
        track.append(mido.Message(kind, note=69, velocity=100, time=tick - last))
        last = tick
    midi = mido.MidiFile(ticks_per_beat=(-fps << 8) | resolution)
    midi.tracks.append(track)
    midi.save(f'{sys.argv[1]}/smpte-{fps}.mid')
    with open(f'{sys.argv[1]}/smpte-{fps}.seconds', 'w') as f:
        f.write(' '.join(str(t / per_second) for t in ticks) + '\n')
# A piece whose one event lies further out than a WAV file reaches.
track = mido.MidiTrack([mido.MetaMessage('set_tempo', tempo=0xffffff),
                        mido.Message('note_on', note=60, velocity=9, time=0x0fffffff)])
midi = mido.MidiFile(ticks_per_beat=1)
midi.tracks.append(track)
midi.save(f'{sys.argv[1]}/endless.mid')
PY
head -c 4 "$scratch/smpte-29.mid" > /dev/null || echo "FAILED: no SMPTE fixtures"

# What a folder holds, names and contents.
listing() { (cd "$1" && find . -type f -o -type l | sort | xargs -r md5sum); }

# Refused before anything is written or started: each case sets up a folder
# holding song.mid, runs render-midi there, and wants the status and the
# message; the folder must be as it was, and no process started.
refusal() {  # refusal STATUS MESSAGE SETUP ARGUMENTS...
    local status="$1" message="$2" setup="$3" dir
    shift 3
    dir="$scratch/refuse-$((passes + failures))"
    mkdir -p "$dir/sub"
    cp "$scratch/piece.mid" "$dir/song.mid"
    (cd "$dir" && eval "$setup")
    listing "$dir" > "$scratch/before"
    run_in_session "$dir" "$render" "$@"
    local got=$?
    check "render-midi $* ($setup): status $status" status_is "$got" "$status"
    check "render-midi $* ($setup): says '$message'" output_has err "$message"
    check "render-midi $* ($setup): one line, then the usage at most" \
        [ "$(grep -vc '^usage:' "$scratch/err")" -eq 1 ]
    check "render-midi $* ($setup): nothing written" cmp -s "$scratch/before" <(listing "$dir")
    check "render-midi $* ($setup): nothing started" [ ! -s "$scratch/pids" ]
}
while IFS='|' read -r status message setup arguments; do
    read -r -a args <<< "$arguments"
    refusal "$status" "$message" "$setup" "${args[@]}"
done <<EOF
2|is the input song.mid|:|song.mid -o song.mid
2|is the input song.mid|:|song.mid --output=./sub/../song.mid
2|is the input song.mid|ln -s song.mid link.wav|song.mid link.wav
2|is the input song.mid|ln -s ../song.mid sub/up.wav|song.mid sub/up.wav
2|is the input song.mid|ln song.mid hard.wav|song.mid hard.wav
2|is the input tune.wav|mv song.mid tune.wav|tune.wav
2|is the input art.png|mv song.mid art.png|art.png -o art.wav
2|song.wav is the input song.wav|cp song.mid song.wav; cp song.mid sub/o.mid|song.mid song.wav sub/o.mid
2|two inputs would write song.wav|:|song.mid song.mid
2|two inputs would write song.wav|cp song.mid sub/song.mid|song.mid sub/song.mid
2|is a folder|mkdir out.wav|song.mid out.wav
2|not a readable Standard MIDI File (an SMPTE division of 20 frames a second|cp $scratch/smpte-20.mid .|smpte-20.mid
2|a WAV file holds at most 13 hours|cp $scratch/endless.mid .|endless.mid
2|missing.mid: not a readable|:|song.mid missing.mid
1|--poly wants a number of voices from 1 to 64, not '0'|:|--poly 0 song.mid
1|--poly wants a number of voices from 1 to 64, not '65'|:|--poly=65 song.mid
1|--poly wants a number of voices from 1 to 64, not 'x'|:|--poly x song.mid
1|--channel wants a channel from 0 to 15, or -1 for all, not '16'|:|--channel 16 song.mid
1|--channel wants a channel from 0 to 15, or -1 for all, not '-2'|:|--channel=-2 song.mid
1|no option --bogus|:|--bogus song.mid
1|--poly needs a value|:|song.mid --poly
1|no MIDI file named|:|--no-summary
1|not from standard input|:|-
1|an output name goes with one MIDI file only|:|-o x.wav song.mid song.mid
EOF

# wav-summary reads a recording a block at a time: what it finds must be
# what the whole recording read at once shows, with silences at the start,
# across a block's edge (2^20 frames), broken by one sample, and at the end.
check "wav-summary's block reading finds what reading it whole does" $py - "$root/scripts" \
    "$scratch/blocks.wav" <<'PY'
import importlib.machinery
import importlib.util
import sys
import numpy
import soundfile
loader = importlib.machinery.SourceFileLoader('summary', sys.argv[1] + '/wav-summary')
summary = importlib.util.module_from_spec(importlib.util.spec_from_loader('summary', loader))
loader.exec_module(summary)
rate, frames = 44100, 2_500_000
noise = numpy.random.default_rng(24).integers(-3000, 3000, frames).astype(numpy.int16)
noise[noise == 0] = 1
for a, b in ((0, 50_000), (1_040_000, 1_100_000), (1_500_000, 1_560_000),
             (2_000_000, 2_046_000), (2_450_000, frames)):
    noise[a:b] = 0
noise[1_530_000] = 7          # breaks one silence into two under a second each
soundfile.write(sys.argv[2], noise, rate, subtype='PCM_16')
whole = soundfile.read(sys.argv[2], dtype='float64')[0]
quiet = numpy.concatenate(([False], whole == 0, [False]))
edges = numpy.flatnonzero(quiet[1:] != quiet[:-1])
want = [(int(a), int(b)) for a, b in zip(edges[::2], edges[1::2]) if b - a > rate]
cycles = -(-frames // 256)
padded = numpy.zeros(cycles * 256)
padded[:frames] = whole
heard = numpy.any(padded.reshape(cycles, 256) != 0, axis=1)
scan = summary.scan_wav(sys.argv[2], 256)
print('stretches', scan.stretches, 'wanted', want)
good = (scan.stretches == want and scan.frames == frames and
        scan.first_loud == int(numpy.flatnonzero(whole)[0]) and
        numpy.array_equal(scan.heard, heard) and
        scan.peak == float(numpy.max(numpy.abs(whole))) and
        abs(scan.rms() - float(numpy.sqrt(numpy.mean(whole ** 2)))) < 1e-12)
sys.exit(0 if good else 1)
PY

# --help: status 0, every option and every way a General MIDI file sounds
# different here.
"$render" --help > "$scratch/out" 2> "$scratch/err"
check "--help: status 0" status_is $? 0
check "--help: nothing on standard error" [ ! -s "$scratch/err" ]
for text in --poly --channel --real-time --no-summary --no-picture --output --help VELVET_ARGS \
            "controller 1" "an octave" "drums" "note-off on any channel" "shorter than a cycle" \
            "8 voices" "standard output"; do
    check "--help explains '$text'" output_has out "$text"
done

# Four SMPTE files and no picture in one call: each to its own WAV, each note
# sounding from the cycle of its time in seconds, the silence between the
# notes blamed on no note being held (the second note's first sample is 0).
mkdir "$scratch/smpte"
run_in_session "$scratch/smpte" "$render" --no-picture "$scratch"/smpte-{24,25,29,30}.mid
check "four SMPTE files: status 0" status_is $? 0
check "four SMPTE files: nothing running" nothing_left
check "four SMPTE files: no picture" [ -z "$(find "$scratch/smpte" -name '*.png')" ]
for fps in 24 25 29 30; do
    check "SMPTE $fps: notes in the cycles of their times" $py - "$scratch/smpte/smpte-$fps.wav" \
        "$scratch/smpte-$fps.seconds" <<'PY'
import math
import sys
import numpy
import soundfile
wav, rate = soundfile.read(sys.argv[1], dtype='int16')
on1, off1, on2, off2 = (float(t) for t in open(sys.argv[2]).read().split())
cycle = lambda t: math.ceil(round(t * rate) / 256) * 256
loud = numpy.flatnonzero(wav)
second = loud[loud > cycle(off1)]
print(f'first sound {loud[0]}, wanted in [{cycle(on1)}, +256); after the silence '
      f'{second[0] if len(second) else None}, wanted in [{cycle(on2)}, +256)')
sys.exit(not (cycle(on1) <= loud[0] < cycle(on1) + 256 and len(second) and
              cycle(on2) <= second[0] < cycle(on2) + 256))
PY
    # This file's part of the summary: from its line to the next file's.
    sed -n "/smpte-$fps.mid (/,/of 4)\$/p" "$scratch/out" > "$scratch/part"
    check "SMPTE $fps: the silence is blamed on no note held" output_has part "s): no note held"
    check "SMPTE $fps: and on nothing else" [ "$(grep -c 'fainter' "$scratch/part")" -eq 0 ]
done

# The WAV on standard output, every message on standard error: the same bytes
# as a file render, no file named "-", no picture, no progress line off a
# terminal.
mkdir "$scratch/std"
run_in_session "$scratch/std" "$render" "$scratch/piece.mid" file.wav
check "file render: status 0" status_is $? 0
check "file render: no progress line off a terminal" [ "$(grep -c 'rendered (' "$scratch/err")" -eq 0 ]
run_in_session "$scratch/std" "$render" "$scratch/piece.mid" -
check "render to -: status 0" status_is $? 0
check "render to -: the same bytes as a file render" cmp "$scratch/out" "$scratch/std/file.wav"
check "render to -: the summary on standard error" output_has err "Alignment: exact"
check "render to -: no file named -, no second picture" [ "$(ls "$scratch/std")" = "file.png
file.wav" ]

# The options: poly and channel into the program's arguments (VELVET_ARGS
# keeps the rest), and no summary or picture.
mkdir "$scratch/options"
VELVET_ARGS="3 2 0.4 0 0.5 0.01 0.2 0.8 0.3 0.01 0.2 0.5 0.3 2 1" \
    run_in_session "$scratch/options" "$render" --poly 5 --no-summary --no-picture "$scratch/piece.mid"
check "--poly with VELVET_ARGS: status 0" status_is $? 0
check "--poly replaces the second argument only" output_has out "starting velvetToneBox 3 5 0.4 0 0.5"
check "--no-summary: no summary" [ "$(grep -c '^Length:' "$scratch/out")" -eq 0 ]
check "--no-picture: a WAV and no PNG" [ "$(ls "$scratch/options")" = piece.wav ]
run_in_session "$scratch/options" "$render" --channel 0 --poly=12 "$scratch/piece.mid" o.wav
check "--channel: status 0" status_is $? 0
check "--channel and --poly reach the program" output_has out "starting velvetToneBox 0 12 0.5"
check "--channel and --poly reach the summary" output_has out "Voices:  poly 12"

# In real time: the same cycle and the same length as in freewheel mode, and
# a summary that says what it cannot check.
run_in_session "$scratch/options" "$render" --real-time "$scratch/piece.mid" live.wav
check "--real-time: status 0" status_is $? 0
check "--real-time: 256 frames a cycle" output_has out "256 frames a cycle"
check "--real-time: as long as the freewheel render" \
    [ "$(soxi -s "$scratch/options/live.wav")" = "$(soxi -s "$scratch/options/o.wav")" ]
check "--real-time: says what it cannot check" output_has out \
    "which notes sounded is not checked in a real-time recording"

# On a terminal a render shows how far it is, here from its start, however
# fast this machine renders.
mkdir "$scratch/tty"
(cd "$scratch/tty" && VELVET_PROGRESS_AFTER=0 \
    script -qec "'$render' --no-summary --no-picture '$scratch/long.mid'" /dev/null \
    > "$scratch/tty.out" 2>&1 < /dev/null)
check "on a terminal: status 0" status_is $? 0
check "on a terminal: a progress line" output_has tty.out "s rendered ("
"$root/bench/make-long-midi" "$scratch/six.mid" 0.1
(cd "$scratch/tty" && script -qec "'$render' --real-time --no-summary --no-picture '$scratch/six.mid'" \
    /dev/null > "$scratch/tty.out" 2>&1 < /dev/null)
check "on a terminal, in real time: status 0" status_is $? 0
check "on a terminal, in real time: a progress line" output_has tty.out "s played"

# Ctrl-C (to the process group, as a terminal sends it) or SIGTERM at a
# stage: status 130, one line naming the signal, no traceback, no process, no
# server files in /dev/shm, no scratch folder, none of the folders the render
# would have made; a signal after the WAV was in place keeps it and says so.
set -m
interrupt() {  # interrupt SIGNAL STATUS "LINE TO WAIT FOR" ARGUMENTS...
    local signal="$1" status="$2" marker="$3" dir pid got
    shift 3
    dir="$scratch/stop-$signal-$((passes + failures))" last_dir="$dir"
    mkdir -p "$dir/tmp"
    : > "$scratch/pids"
    : > "$scratch/out"
    (cd "$dir" && VELVET_PID_LOG="$scratch/pids" TMPDIR="$dir/tmp" exec "$render" "$@") \
        > "$scratch/out" 2> "$scratch/err" < /dev/null &
    pid=$!
    for _ in $(seq 1500); do
        grep -q "$marker" "$scratch/out" 2> /dev/null && break
        sleep 0.02
    done
    # Into the stage, except for the summary, which may be short.
    [ "$marker" = "wrote " ] || sleep 0.3
    local sent=$SECONDS
    if [ "$signal" = INT ]; then kill -INT -- "-$pid"; else kill -TERM "$pid"; fi
    local what="$signal at '$marker' ($*)" tenths=0
    while kill -0 "$pid" 2> /dev/null && [ "$tenths" -lt 300 ]; do
        sleep 0.1
        tenths=$((tenths + 1))
    done
    # A hung stop says where it hangs, then ends: its namespace goes with it.
    if kill -0 "$pid" 2> /dev/null; then
        echo "$what: still running 30 s after the signal; its processes:"
        process_tree "$pid"
        kill -KILL -- "-$pid" 2> /dev/null
    fi
    got=0
    wait "$pid" || got=$?
    # A server left waiting on a client that went mid-cycle holds up its own
    # stop for ten seconds or more; a clean stop takes a fraction of one.
    check "$what: stops within 5 s, not held up (took $((SECONDS - sent)) s)" [ $((SECONDS - sent)) -le 5 ]
    check "$what: status $status" status_is "$got" "$status"
    check "$what: one line" [ "$(wc -l < "$scratch/err")" -eq 1 ]
    check "$what: says it stopped" output_has err "stopped by $([ "$signal" = INT ] && echo Ctrl-C || echo "SIG$signal")"
    check "$what: no traceback" [ "$(grep -c Traceback "$scratch/err" "$scratch/out" | awk -F: '{ s += $2 } END { print s }')" -eq 0 ]
    local left="" p
    while read -r p; do left="$left$(ps -o pid=,args= -p "$p")"; done < "$scratch/pids"
    check "$what: nothing running" [ -z "$left" ]
    check "$what: no server files in /dev/shm" [ -z "$(find /dev/shm -name '*velvet-render*')" ]
    check "$what: no scratch folder" [ -z "$(ls -A "$dir/tmp")" ]
    rmdir "$dir/tmp"
}
interrupt INT 130 "rendering" "$scratch/long.mid" new/sub/long.wav
check "Ctrl-C while rendering: no folder made" [ -z "$(ls -A "$last_dir")" ]
interrupt TERM 130 "rendering" "$scratch/long.mid" new/long.wav
interrupt INT 130 "recording velvetToneBox:Out" --real-time "$scratch/long.mid" new/long.wav
interrupt INT 130 "wrote " "$scratch/long.mid" sub/long.wav
check "Ctrl-C in the summary: names what it keeps" output_has err "finished: sub/long.wav sub/long.png"
set +m

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
