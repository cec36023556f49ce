"""Reading a Standard MIDI File into a timed list of raw MIDI messages, the
frame-positioned event list of the render client, and a model of the
synthesizer for the player and the summary: its voice table followed over the
events, its tuning and its tone. Where this file models the program it says
so; tests/test_summary.py holds the model against a real render."""

import math

import mido
import numpy

RATE = 44100
NOTE_0_HZ = 8.176
SLOW_SERIES_RATIO = 443.75 / 440.0


class BadMidiFile(Exception):
    pass


# Frames a second of each SMPTE division, by the negative number its header
# holds: 29 is 30-frame drop-frame timecode, which runs at 29.97 frames a second.
SMPTE_RATES = {24: 24.0, 25: 25.0, 29: 30000 / 1001, 30: 30.0}


def tick_seconds(division):
    """A function of (ticks, tempo) giving seconds for a file's division: ticks
    a beat at the tempo in force, or, for an SMPTE division, ticks of a frame
    at a fixed frame rate whatever the tempo."""
    if division < 0:
        # The header's 16-bit word is read signed: its high byte is minus the
        # frame rate, its low byte the ticks a frame.
        fps, resolution = -(division >> 8), division & 0xff
        if fps not in SMPTE_RATES:
            raise ValueError(f'an SMPTE division of {fps} frames a second; '
                             'only 24, 25, 29 (30 drop-frame) and 30 exist')
        if resolution == 0:
            raise ValueError('an SMPTE division of 0 ticks a frame')
        per_tick = 1 / (SMPTE_RATES[fps] * resolution)
        return lambda ticks, tempo: ticks * per_tick
    if division == 0:
        raise ValueError('a division of 0 ticks a beat')
    return lambda ticks, tempo: ticks * tempo / 1e6 / division


def timed_messages(midi):
    """[(seconds, message)] of every message of the file, its tracks merged."""
    if midi.type == 2:
        raise ValueError('format 2 (tracks that are separate pieces) is not played')
    seconds_of = tick_seconds(midi.ticks_per_beat)
    tempo, now, timed = 500000, 0.0, []
    for msg in mido.merge_tracks(midi.tracks):
        if msg.time:
            now += seconds_of(msg.time, tempo)
        timed.append((now, msg))
        if msg.type == 'set_tempo':
            tempo = msg.tempo
    return timed


def read_midi(path):
    """Return [(seconds, message)] of the file's channel messages, in order.
    A readable file without any (only tempo or other meta events) gives an
    empty list: it renders as silence, as a file of notes does after its last."""
    try:
        midi = mido.MidiFile(path)
        events = [(now, msg) for now, msg in timed_messages(midi) if is_channel_message(msg)]
    except Exception as err:  # mido reports damage with many exception types
        if isinstance(err, EOFError):
            reason = 'it ends too early'
        elif isinstance(err, OSError) and err.strerror:
            reason = err.strerror
        else:
            reason = str(err) or type(err).__name__
        raise BadMidiFile(f'{path}: not a readable Standard MIDI File ({reason})') from err
    return events


def is_channel_message(msg):
    return not msg.is_meta and msg.type != 'sysex'


def piece_length(events):
    return events[-1][0] if events else 0.0


def event_frame(seconds, rate=RATE):
    """The frame an event falls on in a frame-positioned render."""
    return round(seconds * rate)


def delivery_frame(seconds, period, rate=RATE):
    """The first frame that a frame-positioned render lets the event act on:
    the start of the first cycle that begins at or after the event's frame,
    as the program reads its events only between cycles."""
    return -(-event_frame(seconds, rate) // period) * period


def event_list(events, frames, rate=RATE):
    """The render client's input: the rate, the frames to record, then each
    event's frame and raw bytes."""
    lines = [f'rate {rate}', f'frames {frames}']
    lines += [f'{event_frame(now, rate)} ' + ' '.join(str(b) for b in msg.bytes())
              for now, msg in events]
    return '\n'.join(lines) + '\n'


def note_frequency(note, transpose, bend):
    """Fundamental of the 440 Hz series for a note. Models the program's
    tuning: note 0 at 8.176 Hz, semitones by exp(ln 2 / 12), and a bend that
    moves linearly in hertz toward the octave above or below."""
    n = note + transpose
    mid = NOTE_0_HZ * math.exp(n * math.log(2) / 12)
    if bend > 0:
        hi = NOTE_0_HZ * math.exp((n + 12) * math.log(2) / 12)
        return (hi - mid) * bend + mid
    lo = NOTE_0_HZ * math.exp((n - 12) * math.log(2) / 12)
    return (mid - lo) * bend + mid


def note_name(note):
    names = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B']
    return f'{names[note % 12]}{note // 12 - 1}'


MAX_VOICES = 64


class Span:
    """A stretch of frames between two deliveries of events, with what the
    program renders over it: voices is a tuple of (slot, note, velocity,
    onset frame) for every sounding voice."""

    __slots__ = ('start', 'end', 'voices', 'cutoff', 'transpose', 'bend')

    def __init__(self, start, end, voices, cutoff, transpose, bend):
        self.start, self.end, self.voices = start, end, voices
        self.cutoff, self.transpose, self.bend = cutoff, transpose, bend

    def silent(self):
        return not self.voices or self.cutoff == 0


class Run:
    """What simulate() found: the spans, each note-on as (frame, channel,
    note, velocity, sounded), and how the voice choice fared."""

    def __init__(self):
        self.spans = []
        self.note_ons = []
        self.stolen = 0       # note-ons that found every slot taken
        self.too_far = 0      # note-ons whose free slots all lay 100 semitones away
        self.most_busy = 0    # most slots taken when a note-on came


def simulate(timed, channel=-1, poly=8, transpose=0, end=None):
    """Follow the program's voice table over [(delivery frame, message)], in
    order: the events delivered before one cycle are handled one by one, then
    the renderer frees the released voices and sounds the rest, until the next
    delivery. Returns a Run; the spans reach to `end` (a frame) when given.

    A model of the program's event handling and renderer, kept to them by
    tests/test_summary.py: the slots visited are the first `poly` of 64; a
    voice released is freed only by the next cycle, so a note-on and its
    note-off delivered before the same cycle never sound; controller 1 is the
    level, controller 3 the transposition, the pitch wheel the bend."""
    slots = max(0, min(poly, MAX_VOICES))
    note = [0] * MAX_VOICES
    gate = [0] * MAX_VOICES
    active = [0] * MAX_VOICES
    velocity = [0] * MAX_VOICES
    onset = [0] * MAX_VOICES
    owner = [None] * MAX_VOICES   # index into run.note_ons of what plays there
    cutoff, bend = 5.0, 0.0
    run = Run()
    sounded = set()
    last = 0

    def close_span(frame):
        voices = tuple((i, note[i], velocity[i], onset[i]) for i in range(slots) if active[i])
        if frame > last:
            run.spans.append(Span(last, frame, voices, cutoff, transpose, bend))
            sounded.update(owner[i] for i in range(slots) if active[i])

    def free_released():
        for i in range(slots):
            if active[i] and not gate[i]:
                active[i] = 0

    for frame, msg in timed:
        if frame != last:
            free_released()
            close_span(frame)
            last = frame
        kind = msg.type
        is_note = kind in ('note_on', 'note_off')
        if is_note and channel >= 0 and msg.channel != channel:
            continue
        if kind == 'note_on' and msg.velocity > 0:
            busy = sum(active[:slots])
            run.most_busy = max(run.most_busy, busy)
            # The program's voice choice: the free slot whose last note lies
            # nearest, the lowest on ties, never one 100 semitones or more
            # away; failing that slot 0, whatever sounds there (the stealing).
            chosen, best = 0, 100
            for i in range(slots):
                if not active[i] and abs(note[i] - msg.note) < best:
                    chosen, best = i, abs(note[i] - msg.note)
            if best == 100:
                if busy == slots:
                    run.stolen += 1
                else:
                    run.too_far += 1
            note[chosen], gate[chosen], active[chosen] = msg.note, 1, 1
            velocity[chosen], onset[chosen] = msg.velocity, frame
            owner[chosen] = len(run.note_ons)
            run.note_ons.append([frame, msg.channel, msg.note, msg.velocity, False])
        elif is_note:
            # The program's release: every sounding slot on the note, not
            # only the first; a note taken over in slot 0 is not released.
            for i in range(slots):
                if gate[i] and active[i] and note[i] == msg.note:
                    gate[i] = 0
        elif kind == 'control_change' and msg.control == 1:
            cutoff = msg.value * 7 / 127
        elif kind == 'control_change' and msg.control == 3:
            transpose = int(msg.value * 12 / 127)
        elif kind == 'pitchwheel':
            bend = msg.pitch / 8192
    free_released()
    if end is not None:
        close_span(end)
    for k in sounded:
        if k is not None:
            run.note_ons[k][4] = True
    return run


def tone_partials(V):
    """The program's tone for velocity V as its formula reads in words:
    [(frequency / 440 Hz, amplitude, decay)] of each partial, harmonic n of
    the 440 Hz series, A/n e^-(2n+2)T, then of the 443.75 Hz series,
    4q/(63n - 54) e^-(n+1)T/2, for n from 1 to 10, with q = (0.5 + V)^2 and
    A = 1 - 4q/9, T the phase in seconds of the 440 Hz reference. A model:
    its rounding differs from the program's stored constants far below a
    16-bit step."""
    q = (0.5 + V) * (0.5 + V)
    a = 1 - 4 * q / 9
    found = []
    for n in range(1, 11):
        found.append((n, a / n, 2 * n + 2))
        found.append((n * SLOW_SERIES_RATIO, 4 * q / (63 * n - 54), (n + 1) / 2))
    return found


def tone(T, V):
    """The model's tone at the phases T (a numpy array) for velocity V: a
    tenth of the sum of its partials."""
    T = numpy.asarray(T, dtype=float)
    s = numpy.zeros_like(T)
    for ratio, amplitude, decay in tone_partials(V):
        s += amplitude * numpy.exp(-decay * T) * numpy.sin(2 * math.pi * 440 * ratio * T)
    return s / 10


def render(run, poly, first, last):
    """The model's rendering of frames [first, last) of a Run, full scale 1:
    each sounding voice adds velocity x level x tone / poly, its phase
    advancing by its frequency / (440 x 44100) a frame from 0 at its onset,
    with the step fixed over a span, as the program's renderer does."""
    out = numpy.zeros(max(0, last - first))
    phase = {}    # (slot, onset) -> phase at the start of the span in hand
    for span in run.spans:
        if span.start >= last:
            break
        for slot, note, velocity, onset in span.voices:
            key = (slot, onset)
            start = phase.pop(key, 0.0) if onset < span.start else 0.0
            step = note_frequency(note, span.transpose, span.bend) / (440.0 * RATE)
            phase[key] = start + step * (span.end - span.start)
            a, b = max(span.start, first), min(span.end, last)
            if a >= b or span.cutoff == 0 or poly <= 0:
                continue
            v = velocity / 127.0
            T = start + step * numpy.arange(a - span.start, b - span.start)
            out[a - first:b - first] += v * span.cutoff * tone(T, v) / poly
        # Voices that ended with this span leave their phase behind.
        sounding = {(slot, onset) for slot, _, _, onset in span.voices}
        for key in [k for k in phase if k not in sounding]:
            del phase[key]
    return out
