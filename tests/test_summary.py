"""The render's summary (scripts/wav-summary) and its model of the program
(scripts/velvet_midi.py): the pitch fit, the search for a real-time piece in
its recording, the reading of a recording a block at a time and files without
notes on synthesised recordings of known values; then the model against real
renders by scripts/render-midi.

Usage: test_summary.py [BUILD_DIR] (the build folder for the renders;
default build/ in the checkout), or through ctest."""

import importlib.machinery
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import unittest

import mido
import numpy
import soundfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = os.path.join(ROOT, 'scripts')
BUILD = os.environ.get('VELVET_BUILD_DIR', os.path.join(ROOT, 'build'))
sys.path.insert(0, SCRIPTS)
import velvet_midi  # noqa: E402

_loader = importlib.machinery.SourceFileLoader('wav_summary', os.path.join(SCRIPTS, 'wav-summary'))
summary = importlib.util.module_from_spec(importlib.util.spec_from_loader('wav_summary', _loader))
_loader.exec_module(summary)

RATE = 44100
LEVEL = 5.0 / 8   # controller 1's default level over the default 8 voices


def tone_frames(note, velocity, frames, played=None):
    """One voice of the model from its onset, at the program's default level,
    rounded to 16 bits as a render is: `played` sounds where `note` is due."""
    step = velvet_midi.note_frequency(note if played is None else played, 0, 0) / (440.0 * RATE)
    v = velocity / 127
    x = v * LEVEL * velvet_midi.tone(step * numpy.arange(frames), v)
    return numpy.round(x * 32767) / 32767


def midi_file(path, events, ticks_per_beat=480):
    """A one-track file at 120 beats a minute: events are (tick, message)."""
    midi = mido.MidiFile(ticks_per_beat=ticks_per_beat)
    track = mido.MidiTrack()
    midi.tracks.append(track)
    now = 0
    for tick, msg in sorted(events, key=lambda e: e[0]):
        track.append(msg.copy(time=tick - now))
        now = tick
    midi.save(path)


def on(note, velocity=100, channel=0):
    return mido.Message('note_on', note=note, velocity=velocity, channel=channel)


def off(note, channel=0):
    return mido.Message('note_off', note=note, channel=channel)


class PitchVerdicts(unittest.TestCase):
    """The fit over both series on a stretch of one note alone: in tune (True),
    wrong (False) or too short to tell (None)."""

    CASES = [
        # name, note due, note played, velocity, seconds, from (s after onset), verdict
        ('C1 short, as in a bass line', 24, 24, 100, 0.12, 0.0, None),
        ('C1 short and soft', 24, 24, 30, 0.12, 0.0, None),
        ('C1 short at full velocity', 24, 24, 127, 0.12, 0.0, None),
        ('C1 held 2 s', 24, 24, 100, 2.0, 0.0, True),
        ('C1 due, D1 played, short', 24, 26, 100, 0.12, 0.0, False),
        ('C4 due, C#4 played', 60, 61, 100, 0.1, 0.0, False),
        ('C4 short', 60, 60, 100, 0.1, 0.0, True),
        ('C4 late in a held note, slow series alone', 60, 60, 127, 1.0, 10.0, True),
        ('C4 soft, fast series first', 60, 60, 1, 0.3, 0.2, True),
        ('C7 short', 96, 96, 100, 0.1, 0.0, True),
        ('C7 due, C#7 played', 96, 97, 100, 0.1, 0.0, False),
        ('C8, partials above the Nyquist frequency left out', 108, 108, 100, 0.1, 0.0, True),
        ('C4 due, C5 played', 60, 72, 100, 0.5, 0.0, False),
        ('C4 due, C3 played', 60, 48, 100, 0.5, 0.0, False),
        ('C2 due, a fifth up played', 36, 43, 80, 0.5, 0.0, False),
    ]

    def test_verdicts(self):
        for name, note, played, velocity, seconds, start, verdict in self.CASES:
            with self.subTest(name):
                skip, frames = round(start * RATE), round(seconds * RATE)
                x = tone_frames(note, velocity, skip + frames, played)[skip:]
                fast = velvet_midi.note_frequency(note, 0, 0)
                t0 = start * fast / 440
                weights = summary.partial_weights(velocity, t0, t0 + seconds * fast / 440)
                pitch = summary.measure_pitch(x, RATE, fast, weights)
                good, why = summary.judge_pitch(pitch, fast, seconds)
                self.assertIs(good, verdict, why)

    def test_in_tune_fits_lie_near_the_note(self):
        """Where the fit gives a verdict it finds the note within the half
        distance of the series (7.4 cents) and its own uncertainty."""
        for name, note, played, velocity, seconds, start, verdict in self.CASES:
            if note != played:
                continue
            with self.subTest(name):
                skip, frames = round(start * RATE), round(seconds * RATE)
                x = tone_frames(note, velocity, skip + frames)[skip:]
                fast = velvet_midi.note_frequency(note, 0, 0)
                t0 = start * fast / 440
                pitch = summary.measure_pitch(
                    x, RATE, fast, summary.partial_weights(velocity, t0, t0 + seconds * fast / 440))
                self.assertLess(abs(pitch.cents), 7.4 + pitch.uncertainty)
                self.assertEqual(pitch.octave, 0)


def live_recording(path, events, offset, frames, poly=8, period=256):
    """What a real-time render of the events records when the piece starts
    `offset` frames into the recording: each event acts from the first cycle
    of the recording's own that starts at or after it, as a live program
    takes its events between cycles, and the model renders what sounds."""
    timed = [(-(-(velvet_midi.event_frame(now) + offset) // period) * period, msg)
             for now, msg in events]
    run = velvet_midi.simulate(timed, -1, poly, 0, frames)
    sound = velvet_midi.render(run, poly, 0, frames)
    soundfile.write(path, numpy.round(sound * 32767).astype(numpy.int16), RATE)


class RealTimeStart(unittest.TestCase):
    """Where a real-time recording's piece starts, found by matching it with
    the model: within a cycle of the truth, whatever opens the piece."""

    CLICK = [(0, on(76)), (3, off(76))]            # 3 ms at 120 beats a minute
    PHRASE = [(480, on(60, 90)), (720, off(60)), (720, on(64, 70)), (960, on(67, 110)),
              (1200, off(64)), (1440, off(67)), (1440, on(48, 60)), (1920, off(48))]

    CASES = [
        # name, events, offset in frames
        ('a 3 ms click first, 0.16 s in', CLICK + PHRASE, 7056),
        ('a 3 ms click first, at once', CLICK + PHRASE, 0),
        ('a 3 ms click first, 1.5 s in, off the cycle grid', CLICK + PHRASE, 66150 + 77),
        ('the phrase alone, 0.4 s in', PHRASE, 17640),
        ('a quiet start: the first note soft and short', [(0, on(40, 5)), (30, off(40))] + PHRASE,
         3000),
    ]

    def test_offsets(self):
        with tempfile.TemporaryDirectory(prefix='velvet-test-summary-') as scratch:
            for name, events, offset in self.CASES:
                with self.subTest(name):
                    mid, wav = os.path.join(scratch, 'p.mid'), os.path.join(scratch, 'p.wav')
                    midi_file(mid, events)
                    timed = velvet_midi.read_midi(mid)
                    live_recording(wav, timed, offset, 5 * RATE)
                    scan = summary.scan_wav(wav, 256)
                    found = summary.find_piece(timed, scan, wav, -1, 8, 0, 256)
                    self.assertIsNotNone(found)
                    self.assertLessEqual(abs(found - offset), 256, f'found {found}')

    def test_another_piece_is_not_found(self):
        with tempfile.TemporaryDirectory(prefix='velvet-test-summary-') as scratch:
            mid, wav = os.path.join(scratch, 'p.mid'), os.path.join(scratch, 'p.wav')
            midi_file(mid, [(0, on(30)), (1920, off(30))])
            live_recording(wav, velvet_midi.read_midi(mid), 4000, 3 * RATE)
            midi_file(mid, self.PHRASE)
            scan = summary.scan_wav(wav, 256)
            self.assertIsNone(summary.find_piece(velvet_midi.read_midi(mid), scan, wav, -1, 8, 0, 256))


def run_summary(*args):
    """wav-summary as a user runs it: (status, standard output, standard error)."""
    done = subprocess.run([os.path.join(SCRIPTS, 'wav-summary'), *args],
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


class Scratch(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix='velvet-test-summary-')
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)


class BlockReading(Scratch):
    def test_block_reading(self):
        """wav-summary reads a recording a block at a time: what it finds must
        be what the whole recording read at once shows, with silences at the
        start, across a block's edge (2^20 frames), broken by one sample, and
        at the end."""
        rate, frames = 44100, 2_500_000
        noise = numpy.random.default_rng(24).integers(-3000, 3000, frames).astype(numpy.int16)
        noise[noise == 0] = 1
        for a, b in ((0, 50_000), (1_040_000, 1_100_000), (1_500_000, 1_560_000),
                     (2_000_000, 2_046_000), (2_450_000, frames)):
            noise[a:b] = 0
        noise[1_530_000] = 7          # breaks one silence into two under a second each
        path = self.path('blocks.wav')
        soundfile.write(path, noise, rate, subtype='PCM_16')
        whole = soundfile.read(path, dtype='float64')[0]
        quiet = numpy.concatenate(([False], whole == 0, [False]))
        edges = numpy.flatnonzero(quiet[1:] != quiet[:-1])
        want = [(int(a), int(b)) for a, b in zip(edges[::2], edges[1::2]) if b - a > rate]
        cycles = -(-frames // 256)
        padded = numpy.zeros(cycles * 256)
        padded[:frames] = whole
        heard = numpy.any(padded.reshape(cycles, 256) != 0, axis=1)
        scan = summary.scan_wav(path, 256)
        self.assertEqual(scan.stretches, want)
        self.assertEqual(scan.frames, frames)
        self.assertEqual(scan.first_loud, int(numpy.flatnonzero(whole)[0]))
        self.assertTrue(numpy.array_equal(scan.heard, heard))
        self.assertEqual(scan.peak, float(numpy.max(numpy.abs(whole))))
        self.assertLess(abs(scan.rms() - float(numpy.sqrt(numpy.mean(whole ** 2)))), 1e-12)


class CommandLine(Scratch):
    """wav-summary on recordings made here, as render-midi calls it."""

    def test_held_note_in_tune(self):
        midi_file(self.path('a.mid'), [(0, on(69)), (8 * 480, off(69))])
        sound = numpy.zeros(5 * RATE)
        sound[:4 * RATE] = tone_frames(69, 100, 4 * RATE)
        soundfile.write(self.path('a.wav'), sound, RATE, subtype='PCM_16')
        status, out, err = run_summary('--period', '256', self.path('a.mid'), self.path('a.wav'))
        self.assertEqual(status, 0, err)
        self.assertIn('1 in tune, 0 not; 0 too short to tell', out)
        self.assertIn('Alignment: exact', out)

    def test_unreadable_recordings(self):
        midi_file(self.path('a.mid'), [(0, on(69)), (480, off(69))])
        with open(self.path('text.wav'), 'w') as f:
            f.write('not a sound file\n')
        for wav in ('text.wav', 'missing.wav'):
            with self.subTest(wav):
                status, out, err = run_summary(self.path('a.mid'), self.path(wav))
                self.assertEqual(status, 2)
                self.assertEqual(err.count(wav), 1, err)
                self.assertNotIn('Traceback', err)


class FilesWithoutNotes(Scratch):
    """A readable file with nothing to play renders as silence, as the end of
    any piece does, whatever it holds instead of notes: the player lists no
    event, the piece lasts 0 s, and the summary reads its silence."""

    CASES = [
        ('a tempo event only', [mido.MetaMessage('set_tempo', tempo=400000)]),
        ('a program change only', [mido.Message('program_change', program=5)]),
        ('a controller only', [mido.Message('control_change', control=1, value=0)]),
        ('an empty track', []),
        ('no track at all', None),
    ]

    def test_silence(self):
        play = os.path.join(SCRIPTS, 'play-midi')
        sound = self.path('silence.wav')
        soundfile.write(sound, numpy.zeros(RATE, numpy.int16), RATE)
        for name, messages in self.CASES:
            with self.subTest(name):
                midi = mido.MidiFile()
                if messages is not None:
                    midi.tracks.append(mido.MidiTrack(messages))
                path = self.path('none.mid')
                midi.save(path)
                notes = [m for _, m in velvet_midi.read_midi(path) if m.type == 'note_on']
                self.assertEqual(notes, [])
                check = subprocess.run([play, '--check', path], capture_output=True, text=True)
                self.assertEqual((check.returncode, check.stdout), (0, '0.000\n'), check.stderr)
                listed = subprocess.run([play, '--list', path, str(RATE)], capture_output=True,
                                        text=True)
                self.assertEqual(listed.returncode, 0, listed.stderr)
                self.assertEqual(listed.stdout.splitlines()[:2], [f'rate {RATE}', f'frames {RATE}'])
                status, out, err = run_summary('--period', '256', path, sound)
                self.assertEqual(status, 0, err)
                self.assertIn('Notes:   none played', out)
                self.assertIn('Alignment: nothing to align', out)

    def test_damaged_file_still_refused(self):
        with open(self.path('cut.mid'), 'wb') as f:
            f.write(b'MThd\0\0\0\6\0\1\0\1\1\xe0MTrk\0\0\0\x10\0\x90')
        status, out, err = run_summary(self.path('cut.mid'), self.path('any.wav'))
        self.assertEqual(status, 2)
        self.assertIn('not a readable Standard MIDI File', err)


def bend(value):
    return mido.Message('pitchwheel', pitch=value)


def control(number, value):
    return mido.Message('control_change', control=number, value=value)


class RealRenders(Scratch):
    """The model against the program itself: files rendered by
    scripts/render-midi, then their recordings read here and by the summary."""

    # Three voices, at 120 beats a minute (a tick is 45.9 frames). Each line
    # says what the program's voice choice does with it.
    STEALING = [
        (0, on(60)), (0, on(110, 90)),   # 110 lies 100 from every unused slot: takes slot 0,
                                         # and 60, delivered with it, never sounds
        (200, off(110)),
        (240, on(64, 80)),               # slot 0, which remembers 110, the nearest
        (300, on(67, 60)), (360, on(72, 110)),   # slots 1 and 2
        (420, on(48, 90)),               # every slot busy: takes slot 0 and cuts 64 off
        (480, off(64)),                  # releases nothing: 64 no longer sounds
        (600, off(67)), (600, off(72)),  # slots 1 and 2 free, remembering 67 and 72
        (700, on(70)),                   # slot 2: 72 lies nearer than 67
        (760, on(66)),                   # slot 1
        (820, on(80)),                   # takes slot 0 and cuts 48 off
        (900, on(50, 30)), (901, off(50)),   # takes slot 0, cutting 80 off, and, released
                                             # before the same cycle, never sounds itself
        (960, bend(4096)), (1100, control(3, 43)), (1200, control(1, 64)),
        (1300, off(70)), (1300, off(66)), (1300, bend(0)),
        (1400, on(62, 127)), (1700, off(62)),
    ]
    PITCHES = [(0, on(24)), (115, off(24)),            # C1 for 0.12 s
               (480, on(24)), (2400, off(24)),         # C1 for 2 s
               (2880, on(96)), (3120, off(96)),        # C7 for 0.25 s
               (3360, on(57, 40)), (3840, off(57))]    # A3 for 0.5 s

    def render(self, name, events, *options):
        """Render a file of events with render-midi: its summary and recording."""
        path = self.path(name + '.mid')
        if events is None:
            midi = mido.MidiFile()
            midi.tracks.append(mido.MidiTrack([mido.MetaMessage('set_tempo', tempo=400000)]))
            midi.save(path)
        else:
            midi_file(path, events)
        env = dict(os.environ, VELVET_BUILD_DIR=BUILD)
        done = subprocess.run([os.path.join(SCRIPTS, 'render-midi'), '--no-picture', *options,
                               path, self.path(name + '.wav')], cwd=self.dir, env=env,
                              capture_output=True, text=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stderr)
        sound, rate = soundfile.read(self.path(name + '.wav'), dtype='float64')
        self.assertEqual(rate, RATE)
        return done.stdout, velvet_midi.read_midi(path), sound

    def test_voice_stealing_as_modelled(self):
        out, events, sound = self.render('steal', self.STEALING, '--poly', '3')
        timed = [(velvet_midi.delivery_frame(now, 256), msg) for now, msg in events]
        run = velvet_midi.simulate(timed, -1, 3, 0, len(sound))
        sounded = {(frame, note): heard for frame, _, note, _, heard in run.note_ons}
        self.assertEqual([note for (_, note), heard in sorted(sounded.items()) if not heard],
                         [60, 50])
        self.assertEqual((run.stolen, run.too_far), (3, 1))
        model = numpy.round(numpy.clip(velvet_midi.render(run, 3, 0, len(sound)), -1, 1) * 32767)
        # The program adds its voices in 32-bit floats: a step of 16 bits at most.
        worst = numpy.abs(model - numpy.round(sound * 32767))
        self.assertLessEqual(worst.max(), 1, f'frame {int(worst.argmax())}')
        self.assertGreater(numpy.abs(sound).max(), 0.1)
        self.assertIn('3 of 11 note-ons found no free voice', out)

    def test_pitches_of_a_render(self):
        out, _, _ = self.render('pitches', self.PITCHES)
        self.assertNotIn('WRONG', out)
        self.assertIn('4 stretch(es) with one note alone for 0.1 s or more, 3 in tune, 0 not; '
                      '1 too short to tell', out)

    def test_file_without_notes(self):
        out, _, sound = self.render('tempo', None)
        self.assertEqual(len(sound), RATE)
        self.assertFalse(sound.any())
        self.assertIn('Notes:   none played', out)

    def test_real_time_start(self):
        out, _, sound = self.render('live', RealTimeStart.CLICK + RealTimeStart.PHRASE,
                                    '--real-time')
        found = re.search(r'the piece starts (-?\d+) ms into the recording', out)
        self.assertIsNotNone(found, out)
        start = int(found.group(1)) * RATE // 1000
        self.assertGreaterEqual(start, 0)
        heard = numpy.flatnonzero(sound)
        # Nothing sounds before the piece; its first long note, C4 at 0.5 s,
        # sounds where the start found puts it, give or take what a busy
        # machine makes a real-time player late by (50 ms); the start of the
        # first onset instead would be 0.5 s out.
        late = RATE // 20
        self.assertGreaterEqual(heard[0], start - late)
        c4 = start + RATE // 2
        self.assertTrue(sound[c4 - late:c4 + late].any())
        self.assertFalse(sound[c4 - 4 * late:c4 - late].any())


if __name__ == '__main__':
    if len(sys.argv) > 1 and os.path.isdir(sys.argv[1]):
        BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
