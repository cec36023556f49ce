#!/usr/bin/python3
"""scripts/render-midi as a user meets it: outputs that would overwrite an
input and bad options refused before anything is written or started; SMPTE
divisions rendered at their frame rates, several files in one call; the WAV
on standard output; the options; a progress line on a terminal only; and
stops (Ctrl-C to the group, SIGTERM, SIGHUP) at set stages and at random
moments, three renders at a time on two busy CPUs, each one clean.

Usage: test_render_midi.py SOURCE_DIR BUILD_DIR [unittest options]
VELVET_STOP_ROUNDS sets how many random stops the loop sends (default 30).
"""

import math
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from script_runs import (PY, Scratch, alive, marked, run_in_session, whole_png, whole_wav,  # noqa: E402
                         whole_wav_bytes)

ROOT = BUILD = fix = None
RENDER = None
STOPS = {signal.SIGINT: 'Ctrl-C', signal.SIGTERM: 'SIGTERM', signal.SIGHUP: 'SIGHUP'}


def setUpModule():
    global fix, RENDER
    fix = Scratch('velvet-test-render-')
    RENDER = os.path.join(ROOT, 'scripts', 'render-midi')
    subprocess.run([os.path.join(ROOT, 'scripts', 'make-demo-midi'), '--short', fix('piece.mid')],
                   check=True)
    subprocess.run([os.path.join(ROOT, 'bench', 'make-long-midi'), fix('long.mid'), '4'], check=True)
    make_smpte_fixtures()


def tearDownModule():
    fix.remove()


def make_smpte_fixtures():
    """Each SMPTE division: a note from 0.5 s to 1 s, silence, a note from
    20 s; the ticks a second worked out here, 29 running at 30000/1001 frames
    a second. And a piece whose one event lies further out than a WAV file
    reaches."""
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
        midi.save(fix(f'smpte-{fps}.mid'))
        with open(fix(f'smpte-{fps}.seconds'), 'w') as f:
            f.write(' '.join(str(t / per_second) for t in ticks) + '\n')
    track = mido.MidiTrack([mido.MetaMessage('set_tempo', tempo=0xffffff),
                            mido.Message('note_on', note=60, velocity=9, time=0x0fffffff)])
    midi = mido.MidiFile(ticks_per_beat=1)
    midi.tracks.append(track)
    midi.save(fix('endless.mid'))


def render(folder, *args, env=None, stdout_bytes=False):
    """Run render-midi in a session of its own in `folder`, logging the ids
    of what it starts."""
    log = os.path.join(folder, '..', os.path.basename(folder) + '.pids')
    return run_in_session([RENDER, *args], folder, dict(os.environ, VELVET_BUILD_DIR=BUILD,
                                                        **(env or {})), log, stdout_bytes)


def listing(folder):
    """Every file under a folder, with its bytes."""
    found = {}
    for top, _dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            with open(path, 'rb') as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def new_folder(name):
    path = fix(name)
    os.makedirs(path)
    return path


def make_six():
    """A piece of six seconds."""
    if not os.path.exists(fix('six.mid')):
        subprocess.run([os.path.join(ROOT, 'bench', 'make-long-midi'), fix('six.mid'), '0.1'],
                       check=True)


class Refusals(unittest.TestCase):
    """Refused before anything is written or started: each case sets up a
    folder holding song.mid, runs render-midi there, and wants the status and
    the message; the folder must be as it was, and no process started."""

    CASES = [
        (2, 'is the input song.mid', '', 'song.mid -o song.mid'),
        (2, 'is the input song.mid', '', 'song.mid --output=./sub/../song.mid'),
        (2, 'is the input song.mid', 'ln -s song.mid link.wav', 'song.mid link.wav'),
        (2, 'is the input song.mid', 'ln -s ../song.mid sub/up.wav', 'song.mid sub/up.wav'),
        (2, 'is the input song.mid', 'ln song.mid hard.wav', 'song.mid hard.wav'),
        (2, 'is the input tune.wav', 'mv song.mid tune.wav', 'tune.wav'),
        (2, 'is the input art.png', 'mv song.mid art.png', 'art.png -o art.wav'),
        (2, 'song.wav is the input song.wav', 'cp song.mid song.wav; cp song.mid sub/o.mid',
         'song.mid song.wav sub/o.mid'),
        (2, 'two inputs would write song.wav', '', 'song.mid song.mid'),
        (2, 'two inputs would write song.wav', 'cp song.mid sub/song.mid', 'song.mid sub/song.mid'),
        (2, 'is a folder', 'mkdir out.wav', 'song.mid out.wav'),
        (2, 'not a readable Standard MIDI File (an SMPTE division of 20 frames a second',
         'cp {scratch}/smpte-20.mid .', 'smpte-20.mid'),
        (2, 'a WAV file holds at most 13 hours', 'cp {scratch}/endless.mid .', 'endless.mid'),
        (2, 'missing.mid: not a readable', '', 'song.mid missing.mid'),
        (1, "--poly wants a number of voices from 1 to 64, not '0'", '', '--poly 0 song.mid'),
        (1, "--poly wants a number of voices from 1 to 64, not '65'", '', '--poly=65 song.mid'),
        (1, "--poly wants a number of voices from 1 to 64, not 'x'", '', '--poly x song.mid'),
        (1, "--poly wants a number of voices from 1 to 64, not '+5'", '', '--poly +5 song.mid'),
        (1, "--channel wants a channel from 0 to 15, or -1 for all, not '16'", '',
         '--channel 16 song.mid'),
        (1, "--channel wants a channel from 0 to 15, or -1 for all, not '-2'", '',
         '--channel=-2 song.mid'),
        (1, 'no option --bogus', '', '--bogus song.mid'),
        (1, '--poly needs a value', '', 'song.mid --poly'),
        (1, 'no MIDI file named', '', '--no-summary'),
        (1, 'not from standard input', '', '-'),
        (1, 'an output name goes with one MIDI file only', '', '-o x.wav song.mid song.mid'),
        (1, "-j wants a number of renders at once from 1 to 1024, not '0'", '', '-j 0 song.mid'),
        (1, "--jobs wants a number of renders at once from 1 to 1024, not 'x'", '',
         '--jobs=x song.mid'),
        (2, 'two inputs would write out/song.wav', 'cp song.mid sub/song.mid',
         '-o out/ song.mid sub/song.mid'),
    ]

    def test_refusals(self):
        for k, (status, message, setup, arguments) in enumerate(self.CASES):
            with self.subTest(arguments=arguments, setup=setup):
                folder = new_folder(f'refuse-{k}')
                os.mkdir(os.path.join(folder, 'sub'))
                shutil.copy(fix('piece.mid'), os.path.join(folder, 'song.mid'))
                if setup:
                    subprocess.run(setup.format(scratch=fix.root), shell=True, cwd=folder, check=True)
                before = listing(folder)
                run = render(folder, *arguments.split())
                self.assertEqual(run.status, status, run.err)
                self.assertIn(message, run.err)
                self.assertEqual(len([line for line in run.err.splitlines()
                                      if not line.startswith('usage:')]), 1, run.err)
                self.assertEqual(listing(folder), before)
                self.assertEqual(run.pids, [])


class Help(unittest.TestCase):
    def test_help(self):
        p = subprocess.run([RENDER, '--help'], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, '')
        for text in ('--poly', '--channel', '--real-time', '--no-summary', '--no-picture',
                     '--output', '--help', 'VELVET_ARGS', 'VELVET_PID_LOG', 'controller 1',
                     'an octave', 'drums', 'note-off on any channel', 'shorter than a cycle',
                     '8 voices', 'standard output', '130 Ctrl-C', '129 SIGHUP', '143 SIGTERM'):
            with self.subTest(text=text):
                self.assertIn(text, p.stdout)


class Renders(unittest.TestCase):
    def test_smpte_files_in_one_call(self):
        """Four SMPTE files and no picture in one call: each to its own WAV,
        each note sounding from the cycle of its time in seconds, the silence
        between the notes blamed on no note being held."""
        import numpy
        import soundfile
        folder = new_folder('smpte')
        run = render(folder, '--no-picture', *(fix(f'smpte-{fps}.mid') for fps in (24, 25, 29, 30)))
        self.assertEqual(run.status, 0, run.err)
        self.assertEqual(alive(run.pids), [])
        self.assertEqual([n for n in os.listdir(folder) if n.endswith('.png')], [])
        for fps in (24, 25, 29, 30):
            with self.subTest(fps=fps):
                wav, rate = soundfile.read(os.path.join(folder, f'smpte-{fps}.wav'), dtype='int16')
                with open(fix(f'smpte-{fps}.seconds')) as f:
                    on1, off1, on2, _off2 = (float(t) for t in f.read().split())

                def cycle(t):
                    return math.ceil(round(t * rate) / 256) * 256
                loud = numpy.flatnonzero(wav)
                second = loud[loud > cycle(off1)]
                self.assertTrue(cycle(on1) <= loud[0] < cycle(on1) + 256, loud[0])
                self.assertTrue(len(second) and cycle(on2) <= second[0] < cycle(on2) + 256)
                # This file's part of the summary: from its line to the next file's.
                lines = run.out.splitlines()
                first = next(k for k, line in enumerate(lines) if f'smpte-{fps}.mid (' in line)
                last = next((k for k in range(first + 1, len(lines))
                             if lines[k].endswith('of 4)')), len(lines))
                part = '\n'.join(lines[first:last + 1])
                self.assertIn('s): no note held', part)
                self.assertNotIn('fainter', part)

    def test_several_at_once(self):
        """Several inputs at once into a folder: each WAV the same bytes as
        the same file rendered alone, the messages of each together and in
        the order of the inputs, nothing left running."""
        folder = new_folder('parallel')
        names = ['piece.mid', 'smpte-24.mid', 'smpte-29.mid', 'six.mid']
        make_six()
        run = render(folder, '-j', '3', '--no-picture', '-o', 'out/', *(fix(n) for n in names))
        self.assertEqual(run.status, 0, run.err)
        self.assertEqual(alive(run.pids), [])
        self.assertEqual(sorted(os.listdir(os.path.join(folder, 'out'))),
                         sorted(n.replace('.mid', '.wav') for n in names))
        starts = [run.out.index(f'{n} ({k + 1} of 4)') for k, n in enumerate(names)]
        self.assertEqual(starts, sorted(starts))
        for k, name in enumerate(names):
            with self.subTest(name=name):
                block = run.out[starts[k]:starts[k + 1] if k + 1 < len(names) else None]
                self.assertEqual(block.count('render-midi: wrote '), 1, block)
                alone = render(folder, '--no-picture', '--no-summary', fix(name), 'alone.wav')
                self.assertEqual(alone.status, 0, alone.err)
                with open(os.path.join(folder, 'alone.wav'), 'rb') as a, \
                        open(os.path.join(folder, 'out', name.replace('.mid', '.wav')), 'rb') as b:
                    self.assertTrue(a.read() == b.read(), f'{name}: not the bytes of a render alone')

    def test_standard_output(self):
        """The WAV on standard output, every message on standard error: the
        same bytes as a file render, no file named "-", no picture, no
        progress line off a terminal."""
        folder = new_folder('std')
        run = render(folder, fix('piece.mid'), 'file.wav')
        self.assertEqual(run.status, 0, run.err)
        self.assertNotIn('rendered (', run.err)
        piped = render(folder, fix('piece.mid'), '-', stdout_bytes=True)
        self.assertEqual(piped.status, 0, piped.err)
        with open(os.path.join(folder, 'file.wav'), 'rb') as f:
            self.assertEqual(piped.out, f.read())
        self.assertIn('Alignment: exact', piped.err)
        self.assertEqual(sorted(os.listdir(folder)), ['file.png', 'file.wav'])

    def test_standard_output_streams(self):
        """With "-" the WAV flows while the piece renders: its header, with
        the final sizes, arrives before the render has ended, and all of it
        follows."""
        folder = new_folder('stream')
        with open(os.path.join(folder, 'err'), 'w') as err:
            p = subprocess.Popen([RENDER, '--no-summary', fix('long.mid'), '-'], cwd=folder,
                                 env=dict(os.environ, VELVET_BUILD_DIR=BUILD),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        head = p.stdout.read(44)
        with open(os.path.join(folder, 'err')) as f:
            said = f.read()
        rest = p.stdout.read()
        self.assertEqual(p.wait(), 0)
        # The render client's last words come as it ends.
        self.assertIn('rendering ', said)
        self.assertNotIn('cycles of 256 frames', said, 'the header came only after the render')
        frames = struct.unpack('<I', head[40:44])[0] // 2
        self.assertEqual(frames % 44100, 0)
        self.assertEqual(len(rest), 2 * frames)
        self.assertTrue(whole_wav_bytes(head + rest))

    def test_options(self):
        """poly and channel into the program's arguments (VELVET_ARGS keeps
        the rest), no summary or picture; in real time the same cycle and
        length as in freewheel mode, and a summary that says what it cannot
        check."""
        folder = new_folder('options')
        run = render(folder, '--poly', '5', '--no-summary', '--no-picture', fix('piece.mid'),
                     env={'VELVET_ARGS': '3 2 0.4 0 0.5 0.01 0.2 0.8 0.3 0.01 0.2 0.5 0.3 2 1'})
        self.assertEqual(run.status, 0, run.err)
        self.assertIn('starting velvetToneBox 3 5 0.4 0 0.5', run.out)
        self.assertNotIn('\nLength:', run.out)
        self.assertEqual(os.listdir(folder), ['piece.wav'])
        run = render(folder, '--channel', '0', '--poly=12', fix('piece.mid'), 'o.wav')
        self.assertEqual(run.status, 0, run.err)
        self.assertIn('starting velvetToneBox 0 12 0.5', run.out)
        self.assertIn('Voices:  poly 12', run.out)
        live = render(folder, '--real-time', fix('piece.mid'), 'live.wav')
        self.assertEqual(live.status, 0, live.err)
        self.assertIn('256 frames a cycle', live.out)
        self.assertIn('which notes sounded is not checked in a real-time recording', live.out)
        self.assertEqual(os.path.getsize(os.path.join(folder, 'live.wav')),
                         os.path.getsize(os.path.join(folder, 'o.wav')))
        self.assertEqual(alive(run.pids + live.pids), [])

    def test_recorder_that_never_connects(self):
        """A real-time render whose recorder runs but never reaches the
        program's port fails with one line after its wait, keeps no output
        and leaves nothing running."""
        folder = new_folder('deaf-recorder')
        tools = os.path.join(folder, 'tools')
        os.mkdir(tools)
        with open(os.path.join(tools, 'jack_rec'), 'w') as f:
            f.write('#!/bin/sh\nexec sleep 60\n')
        os.chmod(os.path.join(tools, 'jack_rec'), 0o755)
        run = render(folder, '--real-time', '--no-summary', fix('piece.mid'), 'live.wav',
                     env={'PATH': tools + os.pathsep + os.environ['PATH']})
        self.assertNotEqual(run.status, 0, run.out)
        self.assertIn('the recorder did not connect', run.err)
        self.assertEqual(sorted(os.listdir(folder)), ['tools'])
        self.assertEqual(alive(run.pids), [])

    def test_progress_on_a_terminal(self):
        """On a terminal a render shows how far it is, here from its start,
        however fast this machine renders, in both modes."""
        folder = new_folder('tty')
        make_six()
        for args, text in ((['--no-summary', '--no-picture', fix('long.mid')], 's rendered ('),
                           (['--real-time', '--no-summary', '--no-picture', fix('six.mid')],
                            's played')):
            with self.subTest(args=args):
                command = ' '.join(f"'{a}'" for a in [RENDER, *args])
                p = subprocess.run(['script', '-qec', command, '/dev/null'], cwd=folder,
                                   env=dict(os.environ, VELVET_BUILD_DIR=BUILD,
                                            VELVET_PROGRESS_AFTER='0'),
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn(text, p.stdout)


class Stop:
    """A render-midi started in a process group of its own, with its scratch
    in a folder of its own and a mark in its environment, to be stopped."""

    def __init__(self, name, args, cpus=None):
        self.folder = new_folder(name)
        self.tmp = os.path.join(self.folder, 'tmp')
        os.mkdir(self.tmp)
        self.mark = f'velvet-stop-{os.getpid()}-{name}'
        self.pids = os.path.join(self.folder, 'stop.pids')
        self.err_path = os.path.join(self.folder, 'stop.err')
        self.out_path = os.path.join(self.folder, 'stop.out')
        env = dict(os.environ, VELVET_BUILD_DIR=BUILD, VELVET_PID_LOG=self.pids, TMPDIR=self.tmp,
                   VELVET_PROOF_MARK=self.mark)
        prefix = ['taskset', '-c', cpus] if cpus else []
        with open(self.out_path, 'w') as out, open(self.err_path, 'w') as err:
            self.p = subprocess.Popen([*prefix, RENDER, *args], cwd=os.path.join(self.folder),
                                      env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                      start_new_session=True)
        self.signum = self.sent = self.ended = None
        self.took = 0.0
        self.late = False

    def note_end(self):
        """Note when the command ended, for a caller that polls it."""
        if self.ended is None and self.p.poll() is not None:
            self.ended = time.monotonic()

    def handlers_in_place(self):
        """True once the command has its stop handlers: before that no
        program can say anything about a stop."""
        try:
            with open(f'/proc/{self.p.pid}/status') as f:
                caught = int(re.search(r'^SigCgt:\s*([0-9a-f]+)', f.read(), re.M).group(1), 16)
        except (OSError, AttributeError):
            return False
        return all(caught & (1 << (s - 1)) for s in STOPS)

    def wait_for(self, text, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.p.poll() is None:
            with open(self.out_path, errors='replace') as f:
                if text in f.read():
                    return True
            time.sleep(0.02)
        return False

    def send(self, signum):
        """Ctrl-C goes to the group, as a terminal sends it; the others to
        the command. False if it had ended already."""
        if self.p.poll() is not None:
            return False
        self.signum, self.sent = signum, time.monotonic()
        if signum == signal.SIGINT:
            os.killpg(self.p.pid, signum)
        else:
            self.p.send_signal(signum)
        return True

    def marked(self):
        """Processes still running with this run's mark."""
        return [str(pid) for pid in marked(self.mark)]

    def problems(self, outputs):
        """What is wrong with how the stop went; `outputs` are the files the
        render would make, relative to its folder."""
        try:
            status = self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            status = self.p.wait()
            return [f'still running 10 s after {STOPS[self.signum]}']
        self.note_end()
        took = self.took = self.ended - self.sent
        found = []
        with open(self.err_path, errors='replace') as f:
            err = f.read()
        with open(self.out_path, errors='replace') as f:
            out = f.read()
        lines = err.splitlines()
        line = (f'render-midi: stopped by {STOPS[self.signum]}: the server and the program are '
                'stopped and what was unfinished is removed')
        if status == 0 and not err and took < 0.2 and all(
                os.path.isfile(os.path.join(self.folder, name)) for name in outputs):
            # It had finished and was on its way out: the stop changed nothing.
            self.late = True
            return []
        if status != 128 + self.signum:
            found.append(f'status {status}, wanted {128 + self.signum}')
        if took > 1.0:
            found.append(f'took {took:.2f} s to end')
        if len(lines) != 1 or not lines[0].startswith(line):
            found.append(f'standard error is not the one stop line: {err!r}')
        if 'Traceback' in err + out:
            found.append('a traceback')
        kept = []
        if lines and '; finished: ' in lines[0]:
            kept = lines[0].split('; finished: ', 1)[1].split()
        for name in kept:
            path = os.path.join(self.folder, name)
            if not os.path.isfile(path) or not (whole_wav(path) if name.endswith('.wav')
                                                else whole_png(path)):
                found.append(f'{name} is named as kept but is not whole')
        for name in outputs:
            if name not in kept and os.path.lexists(os.path.join(self.folder, name)):
                found.append(f'{name} is there but not named as kept')
        strays = [os.path.relpath(os.path.join(top, n), self.folder)
                  for top, _dirs, names in os.walk(self.folder) for n in names
                  if os.path.relpath(os.path.join(top, n), self.folder) not in
                  kept + ['stop.pids', 'stop.err', 'stop.out']]
        if strays:
            found.append(f'left behind: {strays}')
        for top, dirs, _names in os.walk(self.folder):
            for d in dirs:
                path = os.path.join(top, d)
                if path != self.tmp and not any(os.path.join(self.folder, k).startswith(path + '/')
                                                for k in kept):
                    found.append(f'folder left: {os.path.relpath(path, self.folder)}')
        if os.listdir(self.tmp):
            found.append(f'scratch left: {os.listdir(self.tmp)}')
        deadline = time.monotonic() + 2
        while self.marked() and time.monotonic() < deadline:
            time.sleep(0.05)
        if self.marked():
            found.append(f'still running: {self.marked()}')
            for pid in self.marked():
                with open(f'/proc/{pid}/cmdline', 'rb') as f:
                    found.append(f.read().replace(b'\0', b' ').decode())
                os.kill(int(pid), signal.SIGKILL)
        shm = [n for n in os.listdir('/dev/shm') if 'velvet-render' in n]
        if shm:
            found.append(f'/dev/shm holds {shm}')
        return found


class Stops(unittest.TestCase):
    def test_stops_at_each_stage(self):
        """A stop at a stage: the status of its signal, one line naming it,
        nothing running, nothing in /dev/shm, no scratch, none of the folders
        the render would have made; one after the outputs are in place keeps
        them and names them."""
        cases = [
            (signal.SIGINT, 'rendering', ['--no-summary', fix('long.mid'), 'new/sub/long.wav'],
             []),
            (signal.SIGTERM, 'rendering', [fix('long.mid'), 'new/long.wav'], []),
            (signal.SIGHUP, 'starting velvetToneBox', [fix('long.mid'), 'new/long.wav'], []),
            (signal.SIGINT, 'recording velvetToneBox:Out', ['--real-time', fix('long.mid'),
                                                            'new/long.wav'], []),
            (signal.SIGINT, 'wrote ', [fix('long.mid'), 'sub/long.wav'],
             ['sub/long.wav', 'sub/long.png']),
            # Several at once: the short piece done, the long ones rendering.
            (signal.SIGTERM, 'piece.mid (1 of 3)', ['-j', '3', '-o', 'new/', fix('piece.mid'),
                                                    fix('long.mid'), fix('long2.mid')],
             ['new/piece.wav', 'new/piece.png']),
        ]
        shutil.copy(fix('long.mid'), fix('long2.mid'))
        for k, (signum, marker, args, keeps) in enumerate(cases):
            with self.subTest(signal=STOPS[signum], at=marker, args=args):
                stop = Stop(f'stage-{k}', args)
                self.assertTrue(stop.wait_for(marker), f'never got to {marker!r}')
                if marker != 'wrote ' and '(1 of' not in marker:
                    time.sleep(0.3)
                self.assertTrue(stop.send(signum))
                self.assertEqual(stop.problems(['new/sub/long.wav', 'new/long.wav', 'sub/long.wav',
                                                'sub/long.png', 'new/sub/long.png',
                                                'new/long.png', 'new/piece.wav', 'new/piece.png',
                                                'new/long2.wav', 'new/long2.png']), [])
                with open(stop.err_path) as f:
                    said = f.read()
                for name in keeps:
                    self.assertIn(name, said)

    def test_closed_pipe(self):
        """A reader that closes the pipe of "-" early ends the render: the
        status of a broken pipe, no traceback, nothing left."""
        folder = new_folder('pipe')
        os.mkdir(os.path.join(folder, 'tmp'))
        env = dict(os.environ, VELVET_BUILD_DIR=BUILD, TMPDIR=os.path.join(folder, 'tmp'))
        p = subprocess.run(['bash', '-c', '"$0" "$1" - | head -c 1000 > /dev/null; '
                            'exit "${PIPESTATUS[0]}"', RENDER, fix('long.mid')], cwd=folder, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(p.returncode, 141, p.stderr)
        self.assertNotIn('Traceback', p.stderr)
        self.assertTrue(p.stderr.splitlines()[-1].startswith(
            'render-midi: stopped by a closed pipe: '), p.stderr)
        self.assertEqual(os.listdir(os.path.join(folder, 'tmp')), [])
        self.assertEqual(sorted(os.listdir(folder)), ['tmp'])

    def test_stops_at_random_moments(self):
        """Stops at random moments of a render's life, from its first
        instruction with its handlers in place to its end, three renders at a
        time on two CPUs with a busy loop beside them: none falls short."""
        rounds = int(os.environ.get('VELVET_STOP_ROUNDS', '30'))
        cpus = sorted(os.sched_getaffinity(0))[:2]
        pinned = ','.join(map(str, cpus))
        busy = subprocess.Popen(['taskset', '-c', pinned, PY, '-c', 'while True: pass'])
        try:
            # How long a whole render takes here, so that the stops fall within it.
            began = time.monotonic()
            whole = Stop('random-whole', [fix('piece.mid'), 'piece.wav'], pinned)
            self.assertEqual(whole.p.wait(), 0)
            took = time.monotonic() - began
            seed = int(os.environ.get('VELVET_STOP_SEED', str(os.getpid())))
            shuffle = random.Random(seed)
            shutil.copy(fix('piece.mid'), fix('piece2.mid'))
            SINGLE = (lambda: [fix('piece.mid'), 'piece.wav'], ['piece.wav', 'piece.png'])
            PAIR = (lambda: ['-j', '2', '-o', 'out/', fix('piece.mid'), fix('piece2.mid')],
                    ['out/piece.wav', 'out/piece.png', 'out/piece2.wav', 'out/piece2.png'])
            failures, sent, k, late, slowest = [], 0, 0, 0, 0.0
            while sent < rounds:
                batch = []
                for _ in range(min(3, rounds - sent)):
                    k += 1
                    signum = shuffle.choice(list(STOPS))
                    # Some land in the first 50 ms, where a stop is easiest to lose.
                    delay = shuffle.uniform(0, 0.05) if shuffle.random() < 0.2 else \
                        shuffle.uniform(0, took)
                    # A third of them render two inputs at once, into a folder.
                    args, outputs = SINGLE if shuffle.random() < 2 / 3 else PAIR
                    stop = Stop(f'random-{k}', args(), pinned)
                    stop.outputs = outputs
                    batch.append((stop, signum, delay))
                for stop, signum, delay in batch:
                    deadline = time.monotonic() + 10
                    while not stop.handlers_in_place() and stop.p.poll() is None and \
                            time.monotonic() < deadline:
                        time.sleep(0.001)
                    stop.at = time.monotonic() + delay
                # Each end noted as it comes, while the later stops wait for their moment.
                for stop, signum, delay in sorted(batch, key=lambda b: b[0].at):
                    while time.monotonic() < stop.at:
                        for other, _s, _d in batch:
                            other.note_end()
                        time.sleep(0.002)
                    if stop.send(signum):
                        sent += 1
                deadline = time.monotonic() + 10
                while any(b[0].p.poll() is None for b in batch) and time.monotonic() < deadline:
                    for other, _s, _d in batch:
                        other.note_end()
                    time.sleep(0.002)
                for stop, signum, delay in batch:
                    if stop.signum is None:
                        stop.p.wait()
                        continue
                    found = stop.problems(stop.outputs)
                    late += stop.late
                    slowest = max(slowest, stop.took)
                    if found:
                        failures.append(f'{STOPS[signum]} {delay:.3f} s in '
                                        f'({len(stop.outputs) // 2} at once): {found}')
                    shutil.rmtree(stop.folder, ignore_errors=True)
            print(f'{sent} stops sent on CPUs {pinned} (VELVET_STOP_SEED={seed}), {late} as a '
                  f'render was ending, the slowest ended {slowest:.2f} s after its signal; a '
                  f'whole render takes {took:.2f} s there', file=sys.stderr)
            self.assertEqual(failures, [], "\n".join(failures))
        finally:
            busy.kill()
            busy.wait()


if __name__ == '__main__':
    ROOT, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
