#!/usr/bin/python3
"""scripts/demo and scripts/render-midi on the short piece, each in its own
session in a scratch folder, and what they leave: exit status, the WAV, the
PNG, no process of theirs still alive, damaged MIDI refused, and a finished
real-time recording kept when it cannot be put in place. Then a real MIDI
file (fetched by scripts/install-deps) rendered twice: the same bytes, every
note that breaks a silence starting in the cycle it was delivered before, and
its silent stretches reported. Then play-midi against a pipe nobody reads
(wav-summary's own tests are in test_summary.py).

Usage: test_demo_scripts.py SOURCE_DIR BUILD_DIR [unittest options]
"""

import math
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from script_runs import Scratch, left_running, run_in_session, whole_png  # noqa: E402

ROOT = BUILD = fix = None
SECONDS = None


def setUpModule():
    global fix, SECONDS
    fix = Scratch('velvet-test-demo-')
    subprocess.run([script('make-demo-midi'), '--short', fix('piece.mid')], check=True)
    length = float(subprocess.run([script('play-midi'), '--check', fix('piece.mid')], check=True,
                                  capture_output=True, text=True).stdout)
    # The whole piece and at least one second after it, in whole seconds.
    SECONDS = int(length) + 1
    if SECONDS < length + 1:
        SECONDS += 1


def tearDownModule():
    fix.remove()


def script(name):
    return os.path.join(ROOT, 'scripts', name)


def new_folder(name):
    os.makedirs(fix(name))
    return fix(name)


def run(name, *command, env=None):
    """A user script run in a session of its own in a new scratch folder."""
    folder = new_folder(name)
    return folder, run_in_session(list(command), folder,
                                  dict(os.environ, VELVET_BUILD_DIR=BUILD, **(env or {})),
                                  fix(name + '.pids'))


class Checks(unittest.TestCase):
    def assertRan(self, r, status=0):
        self.assertEqual(r.status, status, r.err)

    def assertNothingLeft(self, r):
        self.assertEqual(left_running(r), [], 'still running')

    def assertGoodWav(self, path):
        """A WAV of 44100 Hz mono, the piece's whole seconds long, not silent."""
        import soundfile
        self.assertTrue(os.path.isfile(path), f'no {path}')
        wav, rate = soundfile.read(path, dtype='float64', always_2d=True)
        peak = float(wav.max()) if len(wav) else 0.0
        said = f'{path}: {rate} Hz, {wav.shape[1]} channel(s), {len(wav)} frames, peak {peak}'
        self.assertEqual(rate, 44100, said)
        self.assertEqual(wav.shape[1], 1, said)
        self.assertEqual(len(wav), SECONDS * 44100, said)
        self.assertTrue(0.01 < peak < 1, said)

    def assertGoodPng(self, path):
        self.assertTrue(os.path.isfile(path) and whole_png(path), f'{path} is not a whole PNG')

    def assertRendered(self, r, folder, wav):
        """A run that ended well with the WAV and the PNG beside it, each a
        check of its own."""
        with self.subTest(check='exits 0'):
            self.assertRan(r)
        with self.subTest(check=wav):
            self.assertGoodWav(os.path.join(folder, wav))
        png = wav[:-len('.wav')] + '.png'
        with self.subTest(check=png):
            self.assertGoodPng(os.path.join(folder, png))


class Demo(Checks):
    def test_demo_mid_is_what_make_demo_midi_writes(self):
        subprocess.run([script('make-demo-midi'), fix('full.mid')], check=True)
        with open(fix('full.mid'), 'rb') as a, open(script('demo.mid'), 'rb') as b:
            self.assertTrue(a.read() == b.read(), 'scripts/demo.mid differs')

    def test_demo(self):
        """The demo, with its own short piece."""
        folder, r = run('demo', script('demo'), '--short')
        self.assertRendered(r, folder, 'demo.wav')
        with self.subTest(check='logged a server, the program and the render client'):
            self.assertGreaterEqual(len(r.pids), 3)
        with self.subTest(check='leaves nothing running'):
            self.assertNothingLeft(r)
        for text in ('Rate = 44100', 'Closing JACK client.', 'Length:', 'Alignment: exact',
                     'Frames:  as delivered', '0 not;'):
            with self.subTest(text=text):
                self.assertIn(text, r.out)


class RenderMidi(Checks):
    def test_users_file(self):
        """A MIDI file of the user's: the WAV and PNG take its name in the
        current folder, and nothing is installed: anything that would install
        packages fails and leaves a line (only scripts/demo and scripts/test
        install)."""
        shim = new_folder('shim')
        for tool in ('apt-get', 'dpkg-query', 'sudo'):
            with open(os.path.join(shim, tool), 'w') as f:
                f.write(f'#!/bin/sh\necho "$0 $*" >> "{fix("installs")}"\nexit 1\n')
            os.chmod(os.path.join(shim, tool), 0o755)
        folder, r = run('render', script('render-midi'), fix('piece.mid'),
                        env={'PATH': shim + ':' + os.environ['PATH']})
        self.assertRendered(r, folder, 'piece.wav')
        installs = ''
        if os.path.exists(fix('installs')):
            with open(fix('installs')) as f:
                installs = f.read()
        with self.subTest(check='installs nothing'):
            self.assertEqual(installs, '', 'render-midi ran an installer')
        with self.subTest(check='leaves nothing running'):
            self.assertNothingLeft(r)

    def test_into_a_new_folder(self):
        folder, r = run('new', script('render-midi'), fix('piece.mid'), 'out/sub/x.wav')
        self.assertRendered(r, folder, 'out/sub/x.wav')

    def test_folder_gone_while_playing(self):
        """The folder turns into a file while the piece plays in real time:
        the finished recording is kept and named, not deleted."""
        folder = fix('gone')
        os.makedirs(os.path.join(folder, 'out'))

        def turn_into_a_file(p, out):
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and p.poll() is None:
                with open(out, errors='replace') as f:
                    if 'recording velvetToneBox:Out' in f.read():
                        break
                time.sleep(0.1)
            shutil.rmtree(os.path.join(folder, 'out'))
            open(os.path.join(folder, 'out'), 'w').close()
        # The kept recording's folder is made in TMPDIR: here in the scratch,
        # so that it goes with it however the test ends.
        os.mkdir(fix('gone-tmp'))
        r = run_in_session([script('render-midi'), '--real-time', fix('piece.mid'), 'out/x.wav'],
                           folder, dict(os.environ, VELVET_BUILD_DIR=BUILD, TMPDIR=fix('gone-tmp')),
                           fix('gone.pids'), meanwhile=turn_into_a_file)
        with self.subTest(check='non-zero status'):
            self.assertNotEqual(r.status, 0, r.err)
        with self.subTest(check='logged a server, the program, a recorder and a player'):
            self.assertGreaterEqual(len(r.pids), 4)
        with self.subTest(check='says so'):
            self.assertIn('could not move the recording to out/x.wav', r.err)
        with self.subTest(check="the freewheel render's cycle"):
            self.assertIn('256 frames a cycle', r.out)
        prefix = 'render-midi: the recording is kept as '
        kept = next((line[len(prefix):] for line in r.err.splitlines() if line.startswith(prefix)),
                    'no file named')
        with self.subTest(check='keeps the recording'):
            self.assertGoodWav(kept)
        with self.subTest(check='nothing running'):
            self.assertNothingLeft(r)

    def test_damaged_files(self):
        """Damaged files: one message, a non-zero status, no output, nothing
        started."""
        with open(fix('piece.mid'), 'rb') as f:
            piece = f.read()
        damaged = {'cut': piece[:30], 'text': b'not a MIDI file\n', 'header': b'RIFF' + piece[4:]}
        for name, data in damaged.items():
            with open(fix(f'{name}.mid'), 'wb') as f:
                f.write(data)
        for name in ('cut', 'text', 'header', 'missing'):
            with self.subTest(file=f'{name}.mid'):
                folder, r = run(f'bad-{name}', script('render-midi'), fix(f'{name}.mid'), 'out.wav')
                with self.subTest(check='non-zero status'):
                    self.assertNotEqual(r.status, 0)
                with self.subTest(check='one message'):
                    self.assertEqual(len([line for line in r.err.splitlines()
                                          if f'{name}.mid' in line]), 1, r.err)
                with self.subTest(check='no WAV'):
                    self.assertFalse(os.path.exists(os.path.join(folder, 'out.wav')))
                with self.subTest(check='nothing running'):
                    self.assertNothingLeft(r)


class RealFile(Checks):
    def test_real_file(self):
        """A real file with nine channels, drums, controller 1 at 0 for long
        stretches and more notes at once than there are voices."""
        real = os.path.join(ROOT, 'tests', 'real-midi', 'frankie.mid')
        self.assertTrue(os.path.isfile(real),
                        'tests/real-midi/frankie.mid is not there (scripts/install-deps fetches it)')
        runs = []
        for k in (1, 2):
            folder, r = run(f'real-{k}', script('render-midi'), real)
            runs.append((folder, r))
            with self.subTest(render=k, check='exits 0'):
                self.assertRan(r)
            with self.subTest(render=k, check='nothing running'):
                self.assertNothingLeft(r)
        wavs = []
        for folder, _r in runs:
            with open(os.path.join(folder, 'frankie.wav'), 'rb') as f:
                wavs.append(f.read())
        with self.subTest(check='two renders give the same bytes'):
            self.assertTrue(wavs[0] == wavs[1], 'two renders give different bytes')
        for text in ('Alignment: exact', 'Frames:  as delivered', '): controller 1 at 0',
                     'found no free voice and took slot 0', '0 not;'):
            with self.subTest(text=text):
                self.assertIn(text, runs[0][1].out)
        with self.subTest(check='notes after silence start in their cycle'):
            self.assertStartsInTheirCycles(real, os.path.join(runs[0][0], 'frankie.wav'))

    def assertStartsInTheirCycles(self, midi_path, wav_path):
        """Worked out here from the file alone: each event acts from the
        first 256-frame cycle that starts at or after its frame, and wherever
        sound follows a cycle of silence it starts in a cycle where a note-on,
        or controller 1 turning the level up, acts."""
        import mido
        import numpy
        import soundfile
        period = 256
        now, cycles = 0.0, set()
        for msg in mido.MidiFile(midi_path):
            now += msg.time
            if (msg.type == 'note_on' and msg.velocity > 0 or
                    msg.type == 'control_change' and msg.control == 1 and msg.value > 0):
                cycles.add(math.ceil(round(now * 44100) / period))
        wav, _rate = soundfile.read(wav_path, dtype='int16')
        heard = numpy.any(wav[:len(wav) // period * period].reshape(-1, period) != 0, axis=1)
        starts = [int(k) for k in numpy.flatnonzero(heard[1:] & ~heard[:-1]) + 1]
        if not heard[0] and heard.any():
            starts.insert(0, int(numpy.argmax(heard)))
        wrong = [k for k in starts if k not in cycles]
        self.assertGreaterEqual(len(starts), 10, 'too few starts after silence')
        self.assertEqual(wrong, [], f'{len(starts)} starts after silence, {len(wrong)} not in a '
                         'note-on\'s cycle')


class PlayMidi(unittest.TestCase):
    """play-midi into a pipe whose reader is not there or goes away, or into
    a plain file: a message and status 3, never a wait without end."""

    CASES = [('none', 'nothing reads this pipe'),
             ('gone', 'the reader closed the pipe'),
             ('file', 'not a named pipe')]

    def test_readers(self):
        for reader, why in self.CASES:
            with self.subTest(reader=reader):
                pipe = fix(f'play-{reader}')
                if reader == 'file':
                    open(pipe, 'w').close()
                else:
                    os.mkfifo(pipe)
                holder = None
                if reader == 'gone':
                    # A reader that leaves mid-piece.
                    end = os.open(pipe, os.O_RDWR)
                    holder = subprocess.Popen(['sleep', '30'], stdin=end)
                    os.close(end)
                    threading.Timer(0.5, holder.kill).start()
                try:
                    p = subprocess.run([script('play-midi'), fix('piece.mid'), pipe],
                                       stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                       timeout=20)
                    status, err = p.returncode, p.stderr
                except subprocess.TimeoutExpired as e:
                    status, err = 'still running after 20 s', (e.stderr or b'').decode()
                finally:
                    if holder:
                        holder.wait()
                self.assertEqual(status, 3, err)
                self.assertIn(why, err)


if __name__ == '__main__':
    ROOT, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
