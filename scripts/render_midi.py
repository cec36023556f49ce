"""The MIDI-file renderer's orchestration (scripts/render-midi): arguments and
checks, a namespace of its own, the private JACK server, the program and the
render client, the outputs, and every way a render ends.

Stops: SIGINT, SIGTERM and SIGHUP raise `Stopped` in the main thread, from
the handler, wherever it is. Every step that makes something and notes it
for removal (a scratch folder, a child process, an output put in place) runs
with those signals held (`held()`), so the notes always say what exists;
`finally` then removes exactly what is unfinished, with the signals held
again, and one line on standard error says what stopped the render and what
it kept.
"""

import collections
import contextlib
import ctypes
import errno
import fcntl
import importlib.util
import math
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

NAME = 'render-midi'
RATE = 44100
# Frames a cycle, in both modes: an event acts at most this much after its time.
PERIOD = 256
# The most frames a WAV file's 32-bit sizes can count at 16 bits a frame.
MAX_FRAMES = (4294967295 - 36) // 2
DEFAULT_ARGS = '-1 8 0.5 0 0.5 0.01 0.2 0.8 0.3 0.01 0.2 0.5 0.3 2 1'
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
SIGNAL_NAMES = {signal.SIGINT: 'Ctrl-C', signal.SIGTERM: 'SIGTERM', signal.SIGHUP: 'SIGHUP',
                signal.SIGPIPE: 'a closed pipe'}
# The fixed server names a user's runs take where no namespace is had: the
# names, locks and count of scripts/lib-jack.sh's jack_slot_claim, so that a
# render and a script on the fixed names never take one name at once.
SLOTS = 4
# Seconds a child gets to end after SIGTERM, where its leftovers outlive it.
GRACE = 0.3
HERE = os.path.dirname(os.path.realpath(__file__))
UMASK = os.umask(0o022)
os.umask(UMASK)


class Stopped(BaseException):
    """A stop signal arrived; `signum` is the signal. Not an Exception, so
    that no library's catch-all takes it for an error of its own."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


class Failed(Exception):
    """The render cannot go on: the message, then the exit status."""

    def __init__(self, message, status=1, usage=False, prefix=True):
        super().__init__(message)
        self.status = status
        self.usage = usage
        self.prefix = prefix


# The first stop signal seen. The exception the handler raises can land
# where Python swallows it (a weak reference's callback, a finaliser) or
# where it looks like an error of that code's own (an import), so every wait
# and every step checks this as well.
first_stop = None


def in_import(frame):
    """True when the frame runs inside the import machinery."""
    while frame is not None:
        if frame.f_code.co_filename.startswith('<frozen importlib'):
            return True
        frame = frame.f_back
    return False


def on_stop(signum, frame):
    global first_stop
    first_stop = first_stop or signum
    # Raised inside an import, the stop could leave a module's import lock
    # taken or the module half made, and a later import would fail with an
    # error of its own: there it is only noted, and the check that follows
    # every import and every wait acts on it.
    if not in_import(frame):
        raise Stopped(signum)


def check_stop():
    if first_stop:
        raise Stopped(first_stop)


def unraisable(what):
    """A stop raised where Python cannot pass it on says nothing there: the
    next check acts on it."""
    if not isinstance(what.exc_value, Stopped):
        sys.__unraisablehook__(what)


@contextlib.contextmanager
def held():
    """Hold the stop signals for a step that must not be cut in two; one that
    arrives meanwhile is acted on as the step ends."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def usage_line():
    return (f'usage: {NAME} [OPTION...] FILE.mid [OUT.wav | -] | '
            f'{NAME} [OPTION...] [-j N] [-o DIR/] FILE.mid FILE.mid...')


HELP = """
Renders each Standard MIDI File (format 0 or 1, ticks a beat or SMPTE frames)
through velvetToneBox on a private dummy JACK server at {rate} Hz, {period} frames
a cycle, and writes a 16-bit mono WAV, a spectrogram PNG beside it and a
summary of what was heard. An output that would overwrite an input is refused
before anything is written.

  OUT.wav          where the WAV goes (one input only); default: the MIDI
                   file's name with .wav, in the current folder; a missing
                   folder is created
  -                write the WAV to standard output (no PNG); every message
                   goes to standard error
  FILE.mid...      several files: each to its own WAV in the current folder
  -o, --output OUT the same as OUT.wav, for a name that does not end in .wav;
                   a name ending in / is a folder, for any number of files,
                   each WAV named after its MIDI file
  -j, --jobs N     render N files at once (default: as many as the CPUs this
                   command may use); each render runs on one CPU of its own,
                   in a namespace of its own, and gives the same bytes as
                   alone; the messages of each come together once it is done
  --poly N         voices, 1 to 64 (default 8): a note-on that finds every
                   voice busy takes over voice 0
  --channel N      the one MIDI channel to play, 0 to 15 as the program counts
                   (MIDI channel 1 is 0), or -1 for every channel (default)
  --real-time      play the file in real time into the running program and
                   record it, as a live source would reach it; the summary
                   then says what it cannot check
  --no-summary     do not print the summary
  --no-picture     do not draw the spectrogram
  -h, --help       this text

By default the server runs in freewheel mode, as fast as the machine allows,
and each event reaches the program before the cycle that its frame falls in
(or the next one, when it falls inside a cycle): two renders of one file give
the same bytes. On a terminal a progress line shows how far a render is.
Ctrl-C, SIGTERM or SIGHUP stops the server and the program, removes what the
render made that is unfinished, and says in one line what stopped it and
which outputs it kept; the status is then 128 + the signal's number: 130
for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP. An output only ever appears
whole. A reader that closes standard output ends the render the same way,
with status 141.

velvetToneBox is not a General MIDI synthesizer. On a General MIDI file:
  - controller 1 (the modulation wheel there) sets the output level here: at
    0 the program is silent, so a piece that turns modulation off goes quiet;
  - controller 3 transposes by 0 to 12 semitones; the pitch wheel bends up
    to an octave either way, not two semitones;
  - every channel plays the one tone, drums (channel 10) as pitched notes;
  - with --channel -1 a note-off on any channel ends that note on every
    channel;
  - a note shorter than a cycle ({period} frames, 5.8 ms) may never sound: the
    program sees its note-on and note-off between the same two cycles;
  - 8 voices by default: chords and long pedals run out quickly (--poly).

Environment:
  VELVET_ARGS       all 15 arguments of the program (default: {args});
                    --poly and --channel replace the first two of them
  VELVET_BUILD_DIR  build folder to use in a checkout (default: build/)
  VELVET_PID_LOG    file that gets the id of every process started, a line each
  VELVET_PROGRESS_AFTER  whole seconds of rendering before the progress line
                    shows on a terminal (default 2)
  TMPDIR            where the scratch folder of each render goes (default /tmp)

Exit status: 0 done, 1 bad usage or a failed render, 2 an input or output
refused before anything was started, 128 + the signal's number when stopped
by one (130 Ctrl-C, 129 SIGHUP, 143 SIGTERM, 141 a closed standard output)."""


def help_text():
    return usage_line() + '\n' + HELP.format(rate=RATE, period=PERIOD, args=DEFAULT_ARGS) + '\n'


def in_range(text, low, high):
    """A whole number in [low, high], for an option's value."""
    return re.fullmatch(r'-?[0-9]+', text) is not None and low <= int(text) <= high


class Options:
    def __init__(self):
        self.real_time = False
        self.summary = True
        self.picture = True
        self.output = None
        self.inputs = []
        self.synth_args = []
        self.progress_after = 2
        self.jobs = None          # renders at once; None: the CPUs it may use


def parse_args(argv, environ):
    """The options of a command line (without the command's name); `Failed`
    for a bad one, `None` for --help."""
    o = Options()
    poly = channel = None
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg in ('-h', '--help'):
            return None
        if arg == '--real-time':
            o.real_time = True
        elif arg == '--no-summary':
            o.summary = False
        elif arg == '--no-picture':
            o.picture = False
        elif arg.split('=', 1)[0] in ('--poly', '--channel', '--output', '--jobs') and '=' in arg:
            args[0:0] = arg.split('=', 1)
        elif re.fullmatch(r'-j.+', arg):
            args[0:0] = ['-j', arg[2:]]
        elif arg in ('--poly', '--channel', '-o', '--output', '-j', '--jobs'):
            if not args:
                raise Failed(f'{arg} needs a value', usage=True)
            value = args.pop(0)
            if arg == '--poly':
                poly = value
            elif arg == '--channel':
                channel = value
            elif arg in ('-j', '--jobs'):
                if not in_range(value, 1, 1024):
                    raise Failed(f"{arg} wants a number of renders at once from 1 to 1024, "
                                 f"not '{value}'", usage=True)
                o.jobs = int(value)
            else:
                o.output = value
        elif arg == '--':
            o.inputs += args
            break
        elif arg.startswith('-') and arg != '-':
            raise Failed(f'no option {arg}', usage=True)
        else:
            o.inputs.append(arg)
    if not o.inputs:
        raise Failed('no MIDI file named', usage=True)
    # Two names, the second a WAV or "-": one file and where it goes.
    if o.output is None and len(o.inputs) == 2 and (
            o.inputs[1] == '-' or o.inputs[1].lower().endswith('.wav')):
        o.output = o.inputs.pop()
    if o.output is not None and len(o.inputs) != 1 and not o.output.endswith('/'):
        raise Failed('an output name goes with one MIDI file only (a folder, ending in /, '
                     'takes several)', usage=True)
    if poly is not None and not in_range(poly, 1, 64):
        raise Failed(f"--poly wants a number of voices from 1 to 64, not '{poly}'", usage=True)
    if channel is not None and not in_range(channel, -1, 15):
        raise Failed(f"--channel wants a channel from 0 to 15, or -1 for all, not '{channel}'",
                     usage=True)
    after = environ.get('VELVET_PROGRESS_AFTER', '2')
    if not in_range(after, 0, 86400):
        raise Failed(f"VELVET_PROGRESS_AFTER wants whole seconds, not '{after}'", usage=True)
    o.progress_after = int(after)
    o.synth_args = environ.get('VELVET_ARGS', DEFAULT_ARGS).split()
    if len(o.synth_args) != 15:
        raise Failed(f'VELVET_ARGS holds {len(o.synth_args)} arguments, not 15', usage=True)
    if channel is not None:
        o.synth_args[0] = channel
    if poly is not None:
        o.synth_args[1] = poly
    return o


def render_seconds(length):
    """Whole seconds recorded: the piece and at least one second after it."""
    return math.ceil(length + 1)


class Job:
    """One input and where its outputs go."""

    def __init__(self, midi, wav, png, length, events):
        self.midi, self.wav, self.png, self.length, self.events = midi, wav, png, length, events

    @property
    def seconds(self):
        return render_seconds(self.length)


def plan(o, read_midi, piece_length):
    """Every input read and every output checked before anything is written:
    a damaged file, an output that is a folder or an input (by any path or
    link), two outputs of one name, a piece too long for a WAV file, an
    output folder that cannot be written."""
    jobs = []
    taken = []
    for midi in o.inputs:
        if midi == '-':
            raise Failed('a MIDI file is read by name, not from standard input', usage=True)
        events = read_midi(midi)
        # As the length is printed: the frames recorded follow from this figure.
        length = float(f'{piece_length(events):.3f}')
        wav = os.path.splitext(os.path.basename(midi))[0] + '.wav'
        if o.output is not None:
            # A name ending in / is the folder the outputs go into.
            wav = o.output + wav if o.output.endswith('/') else o.output
        png = None
        if o.picture and wav != '-':
            png = (wav[:-4] if wav.lower().endswith('.wav') else wav) + '.png'
        if wav != '-' and os.path.isdir(wav):
            raise Failed(f'{wav} is a folder; name the WAV file to write', 2)
        outs = [out for out in (wav, png) if out not in (None, '-')]
        for out in outs:
            for other in o.inputs:
                if same_file(out, other):
                    raise Failed(f'{out} is the input {other}; name another output', 2)
            for other in taken:
                if os.path.realpath(out) == os.path.realpath(other):
                    raise Failed(f'two inputs would write {out}; render them one at a time '
                                 'with an output name', 2)
        if render_seconds(length) * RATE > MAX_FRAMES:
            raise Failed(f'{midi} lasts {length:.3f} s; a WAV file holds at most '
                         f'{MAX_FRAMES // RATE // 3600} hours at {RATE} Hz', 2)
        if wav != '-':
            folder = os.path.dirname(wav) or '.'
            while not os.path.lexists(folder):
                folder = os.path.dirname(folder) or '.'
            if not (os.path.isdir(folder) and os.access(folder, os.W_OK)):
                raise Failed(f'cannot write into the folder {folder}', 2)
        taken += outs
        jobs.append(Job(midi, wav, png, length, events))
    return jobs


def same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


# The C library, for the calls Python's os module lacks.
libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS, CLONE_NEWUSER, CLONE_NEWPID = 0x00020000, 0x10000000, 0x20000000
MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_REC, MS_PRIVATE = 2, 4, 8, 16384, 1 << 18
PR_SET_PDEATHSIG = 1


def current_cpu():
    """The CPU this process runs on, if its affinity mask allows it."""
    cpu = libc.sched_getcpu()
    return cpu if cpu in os.sched_getaffinity(0) else min(os.sched_getaffinity(0))


def check_call(result, what):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, f'{what}: {os.strerror(err)}')


def mount(source, target, kind, flags, data):
    check_call(libc.mount(source and source.encode(), target.encode(),
                          kind and kind.encode(), ctypes.c_ulong(flags),
                          data and data.encode()), f'mount {target}')


def child_setup(parent, cpu):
    """In a child before it runs its program: the stop signals as a program
    expects them, its CPU, and death with this process, however it ends.
    (Outside the child's PID namespace the parent's id reads as 0.)"""
    # A stop that reached the child before its own session began ends it
    # here, as it would the program; this process stops on its copy.
    for s in STOP_SIGNALS:
        signal.signal(s, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() not in (parent, 0):
        os._exit(127)


def enter_namespace():
    """Move this process into a mount namespace with a /dev/shm of its own and
    make its children the processes of a PID namespace, whose first process
    (returned) mounts the namespace's /proc and then only waits. jackd2 keeps
    everything that names its servers and clients in /dev/shm: a registry of
    eight servers for the whole machine, each server's and client's sockets
    and semaphores. Inside a /dev/shm of our own all of that goes with the
    namespace, and when that first process ends (with this one, by its
    parent-death signal) the kernel ends every other process in it.
    An OSError means the kernel grants none here. Held signals: between the
    namespace's first process and its noting, nothing may come."""
    uid, gid = os.getuid(), os.getgid()
    flags = CLONE_NEWNS | CLONE_NEWPID
    # An ordinary user gets the namespaces through a user namespace of its own.
    if uid != 0:
        flags |= CLONE_NEWUSER
    check_call(libc.unshare(flags), 'unshare')
    if uid != 0:
        with open('/proc/self/setgroups', 'w') as f:
            f.write('deny')
        with open('/proc/self/uid_map', 'w') as f:
            f.write(f'0 {uid} 1')
        with open('/proc/self/gid_map', 'w') as f:
            f.write(f'0 {gid} 1')
    mount(None, '/', None, MS_REC | MS_PRIVATE, None)
    mount('tmpfs', '/dev/shm', 'tmpfs', 0, 'mode=1777')
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_r)
            os.setsid()
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
            for s in STOP_SIGNALS:
                signal.signal(s, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            # A /proc of the namespace's own, for the programs that look up
            # their own id there.
            mount('proc', '/proc', 'proc', MS_NOSUID | MS_NODEV | MS_NOEXEC, None)
            os.write(ready_w, b'y')
            os.close(ready_w)
            while True:
                try:
                    os.wait()
                except ChildProcessError:
                    signal.pause()
        except BaseException:
            pass
        os._exit(1)
    os.close(ready_w)
    try:
        ok = os.read(ready_r, 1) == b'y'
    finally:
        os.close(ready_r)
    if not ok:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise OSError(errno.EPERM, 'the namespace\'s /proc could not be mounted')
    return pid


class Stream:
    """Standard output fed from a file as it grows."""

    def __init__(self, path):
        self.path = path
        self.src = None
        self.out = sys.stdout.buffer
        self.watch = select.poll()
        self.watch.register(self.out.fileno(), 0)

    def pump(self, to_end=False):
        """Copy what has been written since the last call; a reader that
        has gone is `Stopped` with SIGPIPE, even when nothing new is there."""
        check_stop()
        if any(events & (select.POLLERR | select.POLLHUP) for _fd, events in self.watch.poll(0)):
            raise Stopped(signal.SIGPIPE)
        try:
            if self.src is None:
                if not os.path.exists(self.path):
                    return
                self.src = open(self.path, 'rb')
            while True:
                chunk = self.src.read(1 << 16)
                if not chunk:
                    break
                self.out.write(chunk)
            self.out.flush()
        except BrokenPipeError:
            raise Stopped(signal.SIGPIPE) from None
        except OSError as err:
            raise Failed('could not write the recording to standard output') from err
        if to_end:
            self.src.close()


class Runner:
    """What one call of render-midi runs: its children, its scratch, its outputs."""

    def __init__(self, o, environ, msg, err):
        self.o = o
        self.environ = dict(environ)
        self.msg = msg            # the stream for messages (standard error for "-")
        self.err = err
        self.children = []        # Popen objects, in the order started
        self.init_pid = None      # the PID namespace's first process
        self.private = False
        self.server = None
        self.slot_fd = None
        self.work = None          # the scratch folder of the render in hand
        self.made = []            # files being written: removed after a stop or failure
        self.made_dirs = []       # folders made for an output, in order
        self.finished = []        # outputs in place, kept whatever happens
        self.recorded = False
        self.pid_log = environ.get('VELVET_PID_LOG')
        self.server_name = None
        # The server, the program and the render client hand over to each
        # other every cycle: on one CPU that costs a function call's worth, across
        # CPUs a wake-up each time. The CPU this process runs on, by default.
        self.cpu = current_cpu()
        if os.path.isfile(os.path.join(HERE, 'velvet_render')) and \
                os.access(os.path.join(HERE, 'velvet_render'), os.X_OK):
            # Installed: the tools lie here and the program on the prefix's bin.
            self.tools = HERE
            self.program = os.path.join(HERE, '..', '..', 'bin', 'velvetToneBox')
            self.build = None
            self.preload = os.path.join(HERE, 'preload', 'libseq_standin.so')
        else:
            self.build = environ.get('VELVET_BUILD_DIR') or os.path.join(HERE, '..', 'build')
            self.tools = os.path.join(self.build, 'tools')
            self.program = os.path.join(self.build, 'velvetToneBox')
            self.preload = os.path.join(self.tools, 'libseq_standin.so')

    # --- messages -------------------------------------------------------

    def emit(self, text):
        self.msg.write(text)
        self.msg.flush()

    def say(self, text):
        check_stop()
        self.emit(f'{NAME}: {text}\n')

    def show_file(self, path, prefix=''):
        try:
            with open(path, errors='replace') as f:
                for line in f:
                    self.err.write(prefix + line)
        except OSError:
            pass
        self.err.flush()

    # --- processes ------------------------------------------------------

    def spawn(self, argv, log=True, env=None, **kwargs):
        """Start a child in a session of its own (a Ctrl-C on the terminal
        reaches this process alone, which stops the children in order), with
        the parent-death signal, noted before any stop can come."""
        check_stop()
        with held():
            parent, cpu = os.getpid(), self.cpu
            p = subprocess.Popen(argv, env=env or self.environ, start_new_session=True,
                                 preexec_fn=lambda: child_setup(parent, cpu),
                                 stdin=subprocess.DEVNULL, **kwargs)
            self.children.append(p)
            if log and self.pid_log:
                # This process is outside the PID namespace: ids are the machine's.
                with open(self.pid_log, 'a') as f:
                    f.write(f'{p.pid}\n')
        return p

    def wait(self, p, timeout=None, until=None, tick=None):
        """Wait for a child to end (its status), or for `until()` to hold
        (None), or for `timeout` seconds (None), calling `tick()` between."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            check_stop()
            status = p.poll()
            if until is not None and until():
                return None
            if status is not None:
                with held():
                    if p in self.children:
                        self.children.remove(p)
                return status
            if deadline is not None and time.monotonic() >= deadline:
                return None
            if tick:
                tick()
            time.sleep(0.05)

    def run(self, argv, what, **kwargs):
        """Run a child to its end; `Failed` with `what` unless it succeeds."""
        if self.wait(self.spawn(argv, **kwargs)) != 0:
            raise Failed(what)

    def end(self, p, grace):
        """End a child: SIGTERM, then SIGKILL once it has had `grace` seconds."""
        if p.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                p.send_signal(signal.SIGTERM if grace > 0 else signal.SIGKILL)
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.children:
            self.children.remove(p)

    def stop_all(self, hard):
        """Stop what runs, clients before the server. In a namespace of our own
        nothing of a killed process outlives it, so a stop kills; on a fixed
        name the server gets its SIGTERM, which frees its slot in the
        machine's registry."""
        for p in reversed(self.children):
            if p is not self.server:
                self.end(p, 0 if (hard or self.private) else GRACE)
        if self.server is not None:
            # The server's registry entry also counts in our own /dev/shm,
            # which a call with many inputs uses for every one of them.
            self.end(self.server, 10 if not hard else 0 if self.private else GRACE)
            self.server = None
            if not self.private and self.server_name:
                for entry in os.listdir('/dev/shm'):
                    if f'_{self.server_name}_' in entry and entry.startswith('jack_'):
                        with contextlib.suppress(OSError):
                            os.remove(os.path.join('/dev/shm', entry))
        if self.slot_fd is not None:
            os.close(self.slot_fd)
            self.slot_fd = None

    # --- the namespace and the server ----------------------------------

    def enter(self):
        state = self.environ.get('VELVET_JACK_STATE', '')
        if state == 'private':
            self.private = True
            return
        if state != 'slots':
            try:
                with held():
                    self.init_pid = enter_namespace()
                    if self.pid_log:
                        with open(self.pid_log, 'a') as f:
                            f.write(f'{self.init_pid}\n')
                self.private = True
                self.environ['VELVET_JACK_STATE'] = 'private'
                return
            except OSError as err:
                self.err.write(f'{NAME}: no namespace of its own here ({err.strerror or err}), '
                               f'so the JACK server takes one of {SLOTS} fixed names that the '
                               'next run reclaims\n')
        self.environ['VELVET_JACK_STATE'] = 'slots'

    def claim_slot(self):
        """Without a namespace: the first of the user's fixed server names that
        no living run holds (a lock that goes with this process), so that a
        server killed under it is reclaimed by the next server of its name.
        The locks live in /dev/shm beside the registry they guard: every run
        that shares the registry sees them, whatever its TMPDIR."""
        uid = os.getuid()
        for n in range(SLOTS):
            with held():
                try:
                    fd = os.open(f'/dev/shm/velvet-jack-{uid}-slot-{n}.lock',
                                 os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
                except OSError:
                    continue
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    os.close(fd)
                    continue
                self.slot_fd = fd
            return f'velvet-{uid}-slot-{n}'
        raise Failed(f'all {SLOTS} JACK server names of user {uid} are held by running scripts')

    def jack_lsp(self, *args):
        p = self.spawn(['jack_lsp', *args], log=False, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
        out = p.communicate()[0].decode(errors='replace')
        with held():
            self.children.remove(p)
        return p.returncode, out

    def start_server(self, log):
        if self.private:
            name = f'velvet-render-{os.getpid()}-{random.randrange(32768)}'
        else:
            name = self.claim_slot()
            self.err.write(f'{NAME}: the JACK server runs as "{name}"\n')
        self.server_name = name
        self.environ.update(JACK_DEFAULT_SERVER=name, JACK_NO_START_SERVER='1',
                            JACK_NO_AUDIO_RESERVATION='1')
        self.say(f'starting a dummy JACK server "{name}" at {RATE} Hz, {PERIOD} frames a cycle')
        for attempt in range(1, 61):
            with open(log, 'w') as out:
                # Synchronous: no cycle starts before every client has finished the last.
                self.server = self.spawn(['jackd', '-n', name, '-S', '--no-realtime', '-d', 'dummy',
                                          '-r', str(RATE), '-p', str(PERIOD)],
                                         stdout=out, stderr=subprocess.STDOUT)
            status = self.wait(self.server, 15, until=lambda: self.jack_lsp()[0] == 0)
            if status is None and self.server.poll() is None:
                if self.jack_lsp()[0] == 0:
                    return
                self.stop_all(hard=True)
                self.show_file(log)
                raise Failed(f'the JACK server "{name}" did not accept clients within 15 s')
            self.server = None
            with open(log, errors='replace') as f:
                full = 'too many servers' in f.read().lower()
            if not full:
                # In a shared /dev/shm a server killed while it started can
                # make the next start of its name end at once, silently; the
                # one after it starts.
                if self.private or attempt >= 3:
                    break
            elif attempt == 1:
                self.err.write(f'{NAME}: waiting for room for another JACK server\n')
            time.sleep(1)
        self.show_file(log)
        raise Failed(f'the JACK server "{name}" did not start')

    # --- one render -----------------------------------------------------

    def build_tools(self):
        if self.build is None:
            return
        with held():
            fd, log = tempfile.mkstemp(prefix='velvet-build-', suffix='.log',
                                       dir=self.environ.get('TMPDIR') or '/tmp')
            self.made.append(log)
        with os.fdopen(fd, 'w') as out:
            ok = True
            if not os.path.isfile(os.path.join(self.build, 'CMakeCache.txt')):
                ok = self.wait(self.spawn(['cmake', '-S', os.path.join(HERE, '..'), '-B', self.build,
                                           '-DCMAKE_BUILD_TYPE=RelWithDebInfo'], log=False,
                                          stdout=out, stderr=subprocess.STDOUT)) == 0
            ok = ok and self.wait(self.spawn(
                ['cmake', '--build', self.build, f'-j{len(os.sched_getaffinity(0))}', '--target', 'velvetToneBox',
                 'seq_standin', 'velvet_render'], log=False, stdout=out,
                stderr=subprocess.STDOUT)) == 0
        if not ok:
            self.show_file(log)
        with held():
            os.remove(log)
            self.made.remove(log)
        if not ok:
            raise Failed('the build failed')

    def render(self, job):
        with held():
            self.work = tempfile.mkdtemp(prefix='velvet-render-',
                                         dir=self.environ.get('TMPDIR') or '/tmp')
            self.recorded = False
        work = self.work
        w = lambda name: os.path.join(work, name)  # noqa: E731
        self.start_server(w('jackd.log'))

        self.say(f"starting velvetToneBox {' '.join(self.o.synth_args)}")
        env = dict(self.environ, SEQ_STANDIN_FIFO=w('midi.fifo'),
                   SEQ_STANDIN_EVENTS=w('events.fifo'), SEQ_STANDIN_TAKEN=w('taken.fifo'),
                   LD_PRELOAD=self.preload)
        with open(w('synth.out'), 'w') as out, open(w('synth.err'), 'w') as errs:
            synth = self.spawn([self.program, *self.o.synth_args], env=env, stdout=out, stderr=errs)

        def port_ready():
            if not os.path.exists(w('midi.fifo')):
                return False
            with open(w('synth.out'), errors='replace') as f:
                if not any(line.startswith('Rate') for line in f):
                    return False
            status, ports = self.jack_lsp()
            return status == 0 and 'velvetToneBox:Out' in ports.splitlines()
        if self.wait(synth, 15, until=port_ready) is not None or not port_ready():
            self.show_file(w('synth.err'))
            raise Failed('velvetToneBox did not start')
        with open(w('synth.out'), errors='replace') as f:
            shown = f.readlines()
        self.emit(''.join('  velvetToneBox: ' + line for line in shown))

        if self.o.real_time:
            self.record_live(job, w)
        else:
            self.render_freewheel(job, w)
        self.recorded = True

        self.say('stopping velvetToneBox with SIGINT')
        synth.send_signal(signal.SIGINT)
        status = self.wait(synth)
        with open(w('synth.out'), errors='replace') as f:
            self.emit(''.join('  velvetToneBox: ' + line for line in f.readlines()[len(shown):]))
        if status != 0:
            self.show_file(w('synth.err'))
            raise Failed(f'velvetToneBox exited with status {status}')
        self.say('velvetToneBox exited with status 0')
        self.stop_all(hard=False)

        # A busy machine can make a cycle late; say so, since the WAV then has a gap.
        logs = {}
        for name in ('rec.log', 'jackd.log'):
            with open(w(name), errors='replace') as f:
                logs[name] = f.read().splitlines()
        behind = [line for name in logs for line in logs[name]
                  if 'overrun' in line.lower() or 'xrun' in line.lower()]
        if any('overrun' in line.lower() for line in logs['rec.log']) or \
                any('xrun' in line.lower() for line in logs['jackd.log']):
            self.say('warning: the server or the recorder fell behind (see below); '
                     'the recording may have gaps')
            counts = collections.Counter(behind)
            self.emit(''.join(f'{counts[line]:7d} {line}\n' for line in sorted(counts)[:5]))

        recording = w('out.wav')
        wrote = job.wav
        if job.wav == '-':
            wrote = 'standard output'
            if self.o.real_time:
                # jack_rec puts the sizes in its header only at the end.
                Stream(recording).pump(to_end=True)
        else:
            self.put_in_place(recording, job.wav)
            recording = job.wav
        if job.png:
            self.draw(job, recording, w)
            wrote += f' and {job.png}'
        self.say(f'wrote {wrote}')
        if self.o.summary:
            self.emit('\n')
            self.run([os.path.join(HERE, 'wav-summary'), *(['--real-time'] if self.o.real_time else []),
                      '--period', str(PERIOD), job.midi, recording, *self.o.synth_args],
                     'the summary failed', stdout=self.msg.fileno())
        with held():
            shutil.rmtree(work, ignore_errors=True)
            self.work = None

    def render_freewheel(self, job, w):
        import velvet_midi
        self.say(f'rendering {job.seconds} s of velvetToneBox:Out in freewheel mode, '
                 f'playing {job.midi} ({job.length:.3f} s)')
        with open(w('events.list'), 'w') as f:
            f.write(velvet_midi.event_list(job.events, job.seconds * RATE))
        began = time.monotonic()
        progress, fds = [], ()
        if self.err.isatty():
            # The client's own standard error goes to its log.
            fds = (os.dup(self.err.fileno()),)
            progress = ['--progress', str(fds[0]), str(self.o.progress_after)]
        try:
            with open(w('rec.log'), 'w') as log:
                client = self.spawn([os.path.join(self.tools, 'velvet_render'), *progress,
                                     w('events.list'), w('events.fifo'), w('taken.fifo'),
                                     w('out.wav')], stdout=log, stderr=subprocess.STDOUT,
                                    pass_fds=fds)
        finally:
            for fd in fds:
                os.close(fd)
        # With "-" the WAV goes out as the client writes it: its header, with
        # the sizes of the length worked out up front, comes first.
        stream = Stream(w('out.wav')) if job.wav == '-' else None
        status = self.wait(client, tick=stream and stream.pump)
        if status != 0:
            self.show_file(w('rec.log'))
            raise Failed('the render failed')
        if stream:
            stream.pump(to_end=True)
        with open(w('rec.log'), errors='replace') as f:
            said = [line[len('velvet_render: '):].rstrip('\n') for line in f
                    if line.startswith('velvet_render: ')]
        self.say(f"{' '.join(said)}, in {time.monotonic() - began:.2f} s")

    def record_live(self, job, w):
        self.say(f'recording velvetToneBox:Out for {job.seconds} s in real time, '
                 f'playing {job.midi} ({job.length:.3f} s)')
        with open(w('rec.log'), 'w') as log:
            rec = self.spawn(['jack_rec', '-f', w('out.wav'), '-d', str(job.seconds),
                              'velvetToneBox:Out'], stdout=log, stderr=subprocess.STDOUT)

        def recording():
            return 'jackrec:' in self.jack_lsp('-c', 'velvetToneBox:Out')[1]
        # The wait also ends, with None, when its time is up: look once more.
        if self.wait(rec, 15, until=recording) is not None or rec.poll() is not None \
                or not recording():
            self.show_file(w('rec.log'))
            raise Failed('the recorder did not connect')
        player = self.spawn([os.path.join(HERE, 'play-midi'), job.midi, w('midi.fifo')],
                            stdout=self.msg.fileno())
        began = time.monotonic()
        shown = [False]

        def tick():
            elapsed = int(time.monotonic() - began)
            if self.err.isatty() and elapsed >= self.o.progress_after:
                self.err.write(f'\r{NAME}: {elapsed} of {job.seconds} s played')
                self.err.flush()
                shown[0] = True
        status = self.wait(player, tick=tick)
        if shown[0]:
            self.err.write('\r\033[K')
            self.err.flush()
        if status != 0:
            raise Failed(f'playing {job.midi} failed')
        if self.wait(rec) != 0:
            self.show_file(w('rec.log'))
            raise Failed('the recording failed')

    def make_folders(self, folder):
        missing = []
        while folder and not os.path.lexists(folder):
            missing.insert(0, folder)
            folder = os.path.dirname(folder)
        for f in missing:
            with held():
                try:
                    os.mkdir(f)
                except FileExistsError:
                    # Made meanwhile, by a render beside this one.
                    if os.path.isdir(f):
                        continue
                    raise Failed(f'cannot create the folder {f}') from None
                except OSError as err:
                    raise Failed(f'cannot create the folder {f}') from err
                self.made_dirs.append(f)

    def temporary_beside(self, path):
        """A new file's name in the folder of `path`, with its extension, noted
        for removal: an output is written there and then renamed into place,
        so that it only ever appears whole."""
        folder, base = os.path.split(path)
        stem, ext = os.path.splitext(base)
        with held():
            fd, name = tempfile.mkstemp(prefix=f'.{stem}.', suffix=ext, dir=folder or '.')
            self.made.append(name)
            # The modes a file made in the usual way gets.
            os.fchmod(fd, 0o666 & ~UMASK)
            os.close(fd)
        return name

    def rename_into_place(self, temporary, path):
        with held():
            os.rename(temporary, path)
            self.made.remove(temporary)
            self.finished.append(path)

    def put_in_place(self, recording, wav):
        try:
            self.make_folders(os.path.dirname(wav))
            temporary = self.temporary_beside(wav)
            try:
                os.rename(recording, temporary)
            except OSError as err:
                if err.errno != errno.EXDEV:
                    raise
                with open(recording, 'rb') as src, open(temporary, 'wb') as dst:
                    shutil.copyfileobj(src, dst, 1 << 20)
            self.rename_into_place(temporary, wav)
        except OSError as err:
            raise Failed(f'could not move the recording to {wav}') from err

    def draw(self, job, recording, w):
        temporary = self.temporary_beside(job.png)
        # 0 to 3.2 kHz, 3.1 Hz a row: the analysis window (0.32 s) is long
        # enough to part the upper partials of the two series and short
        # enough to show the slower beats between them as pulses.
        with open(w('sox.log'), 'w') as log:
            sox = self.spawn(['sox', recording, '-n', 'rate', '6400', 'spectrogram', '-x', '1800',
                              '-y', '1025', '-Z', '-25', '-z', '50', '-t',
                              f'{os.path.basename(job.midi)} through velvetToneBox', '-c', NAME,
                              '-o', temporary], stdout=log, stderr=subprocess.STDOUT)
        if self.wait(sox) != 0:
            self.show_file(w('sox.log'))
            raise Failed('drawing the spectrogram failed')
        self.rename_into_place(temporary, job.png)

    # --- the end --------------------------------------------------------

    def clean_up(self, stop, say_stop=True):
        """Stop what runs; after a stop remove what was unfinished and say so
        in one line, naming the outputs already finished; after a failure
        keep a finished recording and say where."""
        self.stop_all(hard=stop is not None)
        if self.init_pid is not None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.init_pid, signal.SIGKILL)
            with contextlib.suppress(ChildProcessError):
                os.waitpid(self.init_pid, 0)
            self.init_pid = None
        kept = None
        if self.work is not None:
            recording = os.path.join(self.work, 'out.wav')
            if stop is None and self.recorded and os.path.isfile(recording):
                for entry in os.listdir(self.work):
                    if entry != 'out.wav':
                        path = os.path.join(self.work, entry)
                        with contextlib.suppress(OSError):
                            os.remove(path)
                kept = recording
            else:
                shutil.rmtree(self.work, ignore_errors=True)
            self.work = None
        for path in self.made:
            with contextlib.suppress(OSError):
                os.remove(path)
        self.made = []
        if stop is not None:
            for folder in reversed(self.made_dirs):
                with contextlib.suppress(OSError):
                    os.rmdir(folder)
            if say_stop:
                stop_line(self.err, stop, self.finished)
        elif kept:
            self.err.write(f'{NAME}: the recording is kept as {kept}\n')
        self.err.flush()


class Workers:
    """Several inputs rendered at once, each by a process of its own (a fork
    of this one) in a namespace of its own and on a CPU of its own, with its
    messages gathered in files and shown, in the order of the inputs, once
    it is done. A stop here stops every worker: each removes what it had
    unfinished and notes what it finished; this process says it in one line."""

    def __init__(self, o, environ, err, count):
        self.o, self.environ, self.err, self.count = o, environ, err, count
        self.cpus = sorted(os.sched_getaffinity(0))
        self.running = {}        # pid: (input number, cpu)
        self.done = {}           # input number: exit status
        self.shown = 0
        self.folder = None
        self.finished = []

    def path(self, k, what):
        return os.path.join(self.folder, f'{k}.{what}')

    def start(self, k, job, total, cpu):
        with held():
            pid = os.fork()
            if pid == 0:
                self.worker(k, job, total, cpu)
            self.running[pid] = (k, cpu)
            log = self.environ.get('VELVET_PID_LOG')
            if log:
                with open(log, 'a') as f:
                    f.write(f'{pid}\n')

    def worker(self, k, job, total, cpu):
        """The worker's life, which ends here: its own session (a stop
        reaches it from this process), its own messages, its own namespace."""
        status = 1
        try:
            os.setsid()
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
            # Every stop counts from here: one that reached the worker before
            # its own session began reached this process too.
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            with open(self.path(k, 'out'), 'w') as out, open(self.path(k, 'err'), 'w') as err:
                status = work(self.o, self.environ, out, err, job, k, total, cpu,
                              self.path(k, 'finished'))
        except Stopped as stopped:
            status = 128 + stopped.signum
        except BaseException:
            pass
        finally:
            os._exit(status)

    def reap(self):
        while self.running:
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid == 0:
                return
            k, _cpu = self.running.pop(pid)
            self.done[k] = os.waitstatus_to_exitcode(status)

    def show(self, final=False):
        """The messages of every input done, up to the first not done."""
        while self.shown in self.done or (final and self.shown < self.total):
            k = self.shown
            for what, stream in (('out', sys.stdout), ('err', self.err)):
                with contextlib.suppress(OSError), open(self.path(k, what), errors='replace') as f:
                    stream.write(f.read())
                stream.flush()
            with contextlib.suppress(OSError), open(self.path(k, 'finished')) as f:
                self.finished += f.read().splitlines()
            self.shown += 1

    def run(self, jobs):
        """Render every job; the first failure's status, after the workers
        in hand are stopped."""
        self.total = len(jobs)
        with held():
            self.folder = tempfile.mkdtemp(prefix='velvet-renders-',
                                           dir=self.environ.get('TMPDIR') or '/tmp')
        try:
            pending = list(enumerate(jobs))
            failure = 0
            while pending or self.running:
                while pending and not failure and len(self.running) < self.count:
                    k, job = pending.pop(0)
                    busy = {cpu for _k, cpu in self.running.values()}
                    cpu = next((c for c in self.cpus if c not in busy), self.cpus[k % len(self.cpus)])
                    self.start(k, job, len(jobs), cpu)
                self.reap()
                failure = failure or next((self.done[k] for k in sorted(self.done)
                                           if self.done[k] != 0), 0)
                if failure:
                    self.stop_workers(signal.SIGTERM)
                    pending = []
                self.show()
                check_stop()
                time.sleep(0.02)
            self.show(final=True)
            return failure
        except Stopped as stopped:
            self.stop_workers(stopped.signum)
            self.show(final=True)
            raise
        finally:
            with held():
                shutil.rmtree(self.folder, ignore_errors=True)

    def stop_workers(self, signum):
        """Stop every worker and wait for it; one that has not ended within
        half a second is killed, its namespace with it."""
        with held():
            for pid in self.running:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signum)
            deadline = time.monotonic() + 0.5
            while self.running and time.monotonic() < deadline:
                self.reap()
                time.sleep(0.01)
            for pid in self.running:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            while self.running:
                pid, status = os.waitpid(-1, 0)
                if pid in self.running:
                    k, _cpu = self.running.pop(pid)
                    self.done[k] = os.waitstatus_to_exitcode(status)


def work(o, environ, out, err, job, k, total, cpu, finished_path):
    """One input, in a worker: its exit status. A stop ends it quietly, the
    outputs it finished noted in `finished_path` for the call's stop line."""
    runner = Runner(o, environ, out, err)
    runner.cpu = cpu
    stop, status = None, 0
    try:
        try:
            check_stop()
            runner.say(f'{job.midi} ({k + 1} of {total})')
            runner.enter()
            runner.render(job)
        except Failed as failed:
            if first_stop:
                stop = first_stop
            else:
                status = failed.status
                err.write(f'{NAME}: {failed}\n')
        except Stopped as stopped:
            stop = stopped.signum
        finally:
            with held():
                runner.clean_up(stop, say_stop=False)
                with open(finished_path, 'w') as f:
                    f.write(''.join(name + '\n' for name in runner.finished))
    except Stopped as stopped:
        stop = stop or stopped.signum
    return 128 + stop if stop else status


def stop_line(err, stop, finished):
    line = (f'{NAME}: stopped by {SIGNAL_NAMES[stop]}: the server and the program are '
            'stopped and what was unfinished is removed')
    if finished:
        line += '; finished: ' + ' '.join(finished)
    if err.isatty():
        line = '\r\033[K' + line
    err.write(line + '\n')
    err.flush()


def missing_tools(o, runner):
    tools = (['cmake'] if runner.build else []) + ['jackd', 'jack_lsp'] + \
        (['sox'] if o.picture else []) + (['jack_rec'] if o.real_time else [])
    missing = [t for t in tools if shutil.which(t) is None]
    if any(importlib.util.find_spec(m) is None for m in ('mido', 'numpy', 'soundfile')):
        missing.append('python3-mido/numpy/soundfile')
    return missing


def main(argv, early=(), environ=None):
    """Render as the command line asks; the exit status. `early` holds the
    stop signals that arrived before this ran."""
    environ = os.environ if environ is None else environ
    sys.unraisablehook = unraisable
    err = sys.stderr
    runner = None
    stop = None
    status = 0
    try:
        try:
            for s in STOP_SIGNALS:
                signal.signal(s, on_stop)
            if early:
                raise Stopped(early[0])
            o = parse_args(argv[1:], environ)
            if o is None:
                sys.stdout.write(help_text())
                return 0
            # With the WAV on standard output every message goes to standard error.
            msg = sys.stderr if o.output == '-' else sys.stdout
            runner = Runner(o, environ, msg, err)
            missing = missing_tools(o, runner)
            if missing:
                raise Failed('missing: ' + ' '.join(missing))
            sys.path.insert(0, HERE)
            import velvet_midi
            check_stop()

            def read_midi(path):
                try:
                    return velvet_midi.read_midi(path)
                except velvet_midi.BadMidiFile as bad:
                    raise Failed(str(bad), 2, prefix=False) from None
            jobs = plan(o, read_midi, velvet_midi.piece_length)
            check_stop()
            runner.build_tools()
            count = min(o.jobs or len(os.sched_getaffinity(0)), len(jobs))
            if environ.get('VELVET_JACK_STATE') in ('slots', 'private'):
                # Without a namespace each: the fixed names, or one registry.
                count = min(count, SLOTS)
            if count > 1:
                workers = Workers(o, environ, err, count)
                try:
                    status = workers.run(jobs)
                finally:
                    runner.finished = workers.finished
                if status:
                    raise Failed(f'stopped the other renders after a failure (status {status})',
                                 1 if status not in (1, 2) else status)
            else:
                runner.enter()
                for k, job in enumerate(jobs):
                    if len(jobs) > 1:
                        runner.say(f'{job.midi} ({k + 1} of {len(jobs)})')
                    runner.render(job)
            check_stop()
        except Failed as failed:
            with held():
                if first_stop:
                    # What failed may have failed for the stop, as it cut in.
                    stop = first_stop
                else:
                    status = failed.status
                    err.write(f'{NAME}: {failed}\n' if failed.prefix else f'{failed}\n')
                    if failed.usage:
                        err.write(usage_line() + '\n')
                    err.flush()
        except Stopped as stopped:
            stop = stopped.signum
        except BrokenPipeError:
            stop = signal.SIGPIPE
        finally:
            with held():
                if runner is not None:
                    runner.clean_up(stop)
                elif stop is not None:
                    stop_line(err, stop, [])
    except Stopped as stopped:
        # A stop while the last words were written: the one line is out.
        stop = stop or stopped.signum
    # From here on a stop changes nothing; one that came as the work ended
    # still counts, its outputs all finished.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    pending = sorted(signal.sigpending() & set(STOP_SIGNALS))
    if stop is None and status == 0 and pending:
        stop = pending[0]
        stop_line(err, stop, runner.finished if runner else [])
    if stop is not None:
        return 128 + stop
    return status
