#!/usr/bin/python3
"""Renders and test servers killed at any moment leave nothing behind: 20
renders, each killed with SIGKILL (its whole process group) at a random
moment, leave no process running, nothing in /dev/shm and none of their
servers in the JACK registry; then a normal render and a plain jackd under a
new name both start. A test executable killed while its servers run leaves
nothing either (and, run in the shared /dev/shm, it would: the check sees
what it leaves there). Where no namespace can be had the renders take the
fixed server names: killed renders then leave at most those names, every
name's lock is free again, and a render and a plain jackd still start.

All of it runs in a scratch /dev/shm that stands in for the machine's, so
that a failure here cannot fill the machine's registry; TMPDIR points into
the scratch folder, so that what killed renders leave there goes with it.

Usage: test_private_state.py SOURCE_DIR BUILD_DIR TEST_EXECUTABLE [unittest options]
"""

import fcntl
import glob
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from script_runs import Scratch, command_line, marked  # noqa: E402

ROOT = BUILD = TESTS = fix = None
MARK = f'velvet-proof-{os.getpid()}'
TOOK = None


def in_scratch_shm(argv):
    """Run this file again in a mount namespace whose /dev/shm is a tmpfs of
    its own (as root of a user namespace when not root)."""
    ns = ['unshare', '--mount', '--propagation', 'private']
    if os.getuid() != 0:
        ns[1:1] = ['--user', '--map-root-user']
    os.execvp(ns[0], [*ns, 'sh', '-c',
                      'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$0" "$@"',
                      sys.executable, os.path.abspath(argv[0]), '--in-scratch', *argv[1:]])


def setUpModule():
    global fix
    fix = Scratch('velvet-test-private-')
    os.mkdir(fix('tmp'))
    os.environ['TMPDIR'] = fix('tmp')
    os.environ['VELVET_BUILD_DIR'] = BUILD
    subprocess.run([script('make-demo-midi'), '--short', fix('piece.mid')], check=True)


def tearDownModule():
    fix.remove()


def script(name):
    return os.path.join(ROOT, 'scripts', name)


def slots():
    """How many fixed names the renders take turns on."""
    sys.path.insert(0, os.path.join(ROOT, 'scripts'))
    import render_midi
    return render_midi.SLOTS


def clear_shm():
    for name in os.listdir('/dev/shm'):
        path = os.path.join('/dev/shm', name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def start_marked(log, command, env=None):
    """COMMAND with the mark in its environment, in a process group of its
    own, stdin closed, its output to LOG."""
    with open(log, 'wb') as f:
        return subprocess.Popen(command, env=dict(os.environ, VELVET_PROOF_MARK=MARK, **(env or {})),
                                stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                process_group=0)


def left_running():
    """Nothing once no marked process is left, within 5 s; else names them
    and ends them."""
    for _ in range(50):
        left = marked(MARK)
        if not left:
            return []
        time.sleep(0.1)
    found = []
    for pid in left:
        try:
            found.append(f'{pid} {command_line(pid)}')
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return found


def registry_names():
    """The server names in the registry, as "NAME (user UID)"."""
    try:
        with open('/dev/shm/jack-shm-registry', 'rb') as f:
            data = f.read()
    except OSError:
        return []
    return sorted({f'{m.group(2).decode(errors="replace")} (user {m.group(1).decode()})'
                   for m in re.finditer(rb'jack-([0-9]+):([^:\x00-\x1f\x7f]+):', data)})


def server_sockets():
    return glob.glob('/dev/shm/jack_velvet-*_0_0')


class Kills(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global TOOK
        # How long a whole render takes here: the kills fall anywhere within it.
        began = time.monotonic()
        cls.first = cls.render_problem()
        TOOK = time.monotonic() - began
        print(f'a render takes {TOOK:.2f} s; renders are killed within that', file=sys.stderr)

    def setUp(self):
        clear_shm()
        self.assertIsNone(self.first, 'the first render failed')

    @staticmethod
    def render_problem(env=None):
        """None if a render runs to its end and writes a WAV; else its log's end."""
        log, wav = fix('normal.log'), fix('normal.wav')
        with open(log, 'wb') as f:
            status = subprocess.run([script('render-midi'), fix('piece.mid'), wav],
                                    env=dict(os.environ, **(env or {})), stdin=subprocess.DEVNULL,
                                    stdout=f, stderr=subprocess.STDOUT).returncode
        if status == 0 and os.path.isfile(wav) and os.path.getsize(wav) > 0:
            return None
        with open(log, errors='replace') as f:
            return f'status {status}: ' + ''.join(f.readlines()[-5:])

    def kill_renders(self, name, count, env=None):
        """Renders killed with their group at random moments within a render's run."""
        for k in range(1, count + 1):
            with self.subTest(render=f'{name} {k}'):
                p = start_marked(fix(f'killed-{name}-{k}.log'),
                                 [script('render-midi'), fix('piece.mid'),
                                  fix(f'killed-{name}-{k}.wav')], env)
                time.sleep(random.uniform(0, TOOK))
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
                self.assertEqual(left_running(), [], 'still running')

    def assertPlainJackdStarts(self):
        """A jackd under a name of its own starts and takes clients."""
        p = subprocess.run(['bash', '-c', '. "$0" && jack_server_start "$1" --no-realtime '
                            '-d dummy -r 44100 -p 256 && jack_server_stop',
                            script('lib-jack.sh'), fix('plain.log')],
                           env=dict(os.environ, VELVET_JACK_STATE='',
                                    JACK_DEFAULT_SERVER=f'velvet-proof-plain-{random.randrange(32768)}'),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def assertShmEmpty(self):
        self.assertEqual(os.listdir('/dev/shm'), [], '/dev/shm holds files')

    def assertOnlySlotNames(self):
        names = [re.sub(r' \(user.*', '', n) for n in registry_names()
                 if not n.startswith('velvet-proof-plain-')]
        self.assertEqual([n for n in names if not re.fullmatch(r'velvet-[0-9]*-slot-[0-9]', n)],
                         [], f'registry: {names}')
        self.assertLessEqual(len(names), slots(), f'registry: {names}')

    def assertSlotLocksFree(self):
        """The fixed names' locks, in /dev/shm beside the registry: none held
        once the runs that held them have gone."""
        locks = sorted(glob.glob(f'/dev/shm/velvet-jack-{os.getuid()}-slot-*.lock'))
        self.assertNotEqual(locks, [], 'no lock in /dev/shm')
        held = []
        for lock in locks:
            with open(lock, 'rb') as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    held.append(lock)
        self.assertEqual(held, [], 'still held')

    def test_killed_renders(self):
        self.kill_renders('private', 20)
        with self.subTest(check='nothing in /dev/shm'):
            self.assertShmEmpty()
        with self.subTest(check='no render server in the registry'):
            self.assertEqual([n for n in registry_names() if 'velvet-render' in n], [])
        with self.subTest(check='after them a render works'):
            self.assertIsNone(self.render_problem())
        with self.subTest(check='after them a plain jackd starts'):
            self.assertPlainJackdStarts()

    def test_killed_renders_on_fixed_names(self):
        """Without a namespace: the fixed names."""
        slots_env = {'VELVET_JACK_STATE': 'slots'}
        self.kill_renders('slot', 8, slots_env)
        with self.subTest(check='only the fixed names in the registry'):
            self.assertOnlySlotNames()
        with self.subTest(check="every name's lock is free again"):
            self.assertSlotLocksFree()
        with self.subTest(check='after them a render on a fixed name works'):
            self.assertIsNone(self.render_problem(slots_env))
        with self.subTest(check='after them a plain jackd starts'):
            self.assertPlainJackdStarts()
        with self.subTest(check='and the registry still holds only the fixed names'):
            self.assertOnlySlotNames()

    def kill_test(self, log, serving, env=None):
        """A test executable killed alone, as a time-out kills it, within a
        second of its first server answering. With `serving` the kill falls
        where a server of the test's is up: the test and its processes are
        frozen until one is seen with its socket in /dev/shm (a test stops
        and starts its servers all the time, and one killed between two
        leaves none)."""
        p = start_marked(log, [TESTS], env)
        for _ in range(100):
            if any(comm(pid) == 'jackd' for pid in marked(MARK)):
                break
            time.sleep(0.1)
        time.sleep(random.uniform(0, 1))
        frozen = []
        if serving:
            for _ in range(200):
                frozen = marked(MARK)
                signal_all(frozen, signal.SIGSTOP)
                if server_sockets():
                    break
                signal_all(frozen, signal.SIGCONT)
                time.sleep(0.05)
        ended_before = p.poll() is not None
        if not ended_before:
            p.kill()
        signal_all(frozen, signal.SIGCONT)
        p.wait()
        with self.subTest(check='killed while it runs'), open(log, errors='replace') as f:
            self.assertFalse(ended_before, 'the test ended before its kill: ' + f.read())

    def test_killed_test_process(self):
        self.kill_test(fix('test-alone.log'), serving=False)
        with self.subTest(check='nothing left running'):
            self.assertEqual(left_running(), [], 'still running')
        with self.subTest(check='nothing in /dev/shm'):
            self.assertShmEmpty()

    def test_killed_test_process_in_the_shared_shm(self):
        """Run in the shared /dev/shm, a killed test leaves its server's
        socket there: the check sees what it leaves."""
        self.kill_test(fix('test-shared.log'), serving=True, env={'VELVET_TEST_SHM': 'shared'})
        left_running()
        with self.subTest(check="its server's socket is left in /dev/shm"):
            self.assertNotEqual(server_sockets(), [], f'/dev/shm: {os.listdir("/dev/shm")}')


def comm(pid):
    try:
        with open(f'/proc/{pid}/comm') as f:
            return f.read().strip()
    except OSError:
        return None


def signal_all(pids, signum):
    for pid in pids:
        try:
            os.kill(pid, signum)
        except OSError:
            pass


if __name__ == '__main__':
    if sys.argv[1:2] != ['--in-scratch']:
        in_scratch_shm(sys.argv)
    ROOT, BUILD, TESTS = (os.path.abspath(a) for a in sys.argv[2:5])
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]])
