"""What the tests of the user scripts share: a command run in a session of
its own with the ids of what it starts logged, the processes it leaves, the
processes that carry a mark in their environment, and whole WAV and PNG
files."""

import os
import shutil
import struct
import subprocess
import tempfile

PY = '/usr/bin/python3'


class Scratch:
    """A test's scratch folder: called with a name, the path of that name in
    it."""

    def __init__(self, prefix):
        self.root = tempfile.mkdtemp(prefix=prefix)

    def __call__(self, name):
        return os.path.join(self.root, name)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Run:
    """A finished command: status, standard output and error, the ids of
    the processes it logged, its session's id."""

    def __init__(self, status, out, err, pids, sid):
        self.status, self.out, self.err, self.pids, self.sid = status, out, err, pids, sid


def run_in_session(command, folder, env, log, stdout_bytes=False, meanwhile=None):
    """Run `command` in `folder` in a new session, stdin closed, with the
    scripts logging the id of each process they start to `log` (jackd
    leaves the session, so the log is what finds it). Its standard output
    and error go to files beside the log; `meanwhile`, if given, is called
    with the process and the output's file while it runs."""
    open(log, 'w').close()
    with open(log + '.out', 'wb') as out, open(log + '.err', 'wb') as err:
        p = subprocess.Popen(command, cwd=folder, env=dict(env, VELVET_PID_LOG=log),
                             stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                             start_new_session=True)
    if meanwhile:
        meanwhile(p, log + '.out')
    p.wait()
    with open(log) as f:
        pids = [int(line) for line in f if line.strip()]
    with open(log + '.out', 'rb') as f:
        out = f.read()
    with open(log + '.err', 'rb') as f:
        err = f.read().decode(errors='replace')
    return Run(p.returncode, out if stdout_bytes else out.decode(errors='replace'), err, pids,
               p.pid)


def command_line(pid):
    with open(f'/proc/{pid}/cmdline', 'rb') as f:
        return f.read().replace(b'\0', b' ').decode(errors='replace')


def alive(pids):
    """The processes among `pids` still there, with their command lines."""
    left = []
    for pid in pids:
        try:
            left.append(f'{pid} {command_line(pid)}')
        except OSError:
            pass
    return left


def processes():
    for name in os.listdir('/proc'):
        if name.isdigit():
            yield int(name)


def in_session(sid):
    """The processes of session `sid`, with their command lines."""
    found = []
    for pid in processes():
        try:
            with open(f'/proc/{pid}/stat', 'rb') as f:
                # The fields after the command's name, which is in brackets.
                fields = f.read().rsplit(b')', 1)[1].split()
            if int(fields[3]) == sid:
                found.append(f'{pid} {command_line(pid)}')
        except (OSError, IndexError, ValueError):
            pass
    return found


def left_running(run):
    """What a finished run left: its session's processes and those it logged."""
    return in_session(run.sid) + alive(run.pids)


def marked(mark):
    """The ids of the processes with VELVET_PROOF_MARK=`mark` in their environment."""
    found = []
    entry = f'VELVET_PROOF_MARK={mark}'.encode()
    for pid in processes():
        try:
            with open(f'/proc/{pid}/environ', 'rb') as f:
                if entry in f.read().split(b'\0'):
                    found.append(pid)
        except OSError:
            pass
    return found


def whole_wav_bytes(data):
    """A WAV file whose header's sizes match its length: written to the end."""
    return (data[:4] == b'RIFF' and struct.unpack('<I', data[4:8])[0] == len(data) - 8 and
            struct.unpack('<I', data[40:44])[0] == len(data) - 44)


def whole_wav(path):
    with open(path, 'rb') as f:
        return whole_wav_bytes(f.read())


def whole_png(path):
    with open(path, 'rb') as f:
        data = f.read()
    return data[:8] == b'\x89PNG\r\n\x1a\n' and data[-8:-4] == b'IEND'
