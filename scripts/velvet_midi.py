"""Reading a Standard MIDI File into a timed list of raw MIDI messages, the
frame-positioned event list of the render client, and following the
synthesizer's voice table over the events, for the player and the summary."""

import math

import mido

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
    """Return [(seconds, message)] of the file's channel messages, in order."""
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
    if not events:
        raise BadMidiFile(f'{path}: no MIDI events to play')
    return events


def is_channel_message(msg):
    return not msg.is_meta and msg.type != 'sysex'


def piece_length(events):
    return events[-1][0]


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
    """Fundamental of the 440 Hz series for a note, as the renderer works it out."""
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
    delivery. Returns a Run; the spans reach to `end` (a frame) when given."""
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
