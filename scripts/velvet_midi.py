"""Reading a Standard MIDI File into a timed list of raw MIDI messages, and
following what the synthesizer does with them (sounding notes, transposition,
pitch bend), for the player and the summary."""

import math

import mido

RATE = 44100
NOTE_0_HZ = 8.176
SLOW_SERIES_RATIO = 443.75 / 440.0


class BadMidiFile(Exception):
    pass


def read_midi(path):
    """Return (midi, events): the parsed file, and [(seconds, message)] for
    its channel messages."""
    try:
        midi = mido.MidiFile(path)
        events = []
        now = 0.0
        # Iterating a MidiFile merges its tracks and turns ticks into seconds
        # through the tempo map.
        for msg in midi:
            now += msg.time
            if is_channel_message(msg):
                events.append((now, msg))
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
    return midi, events


def load_events(path):
    return read_midi(path)[1]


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


def follow(events, channel=-1, transpose=0):
    """Walk the events as the synthesizer handles them.

    Returns (notes, segments): notes is [(start, end, note, velocity)] for
    every note played; segments is [(start, end, sounding, transpose, bend)]
    for the stretches between changes, sounding being a sorted tuple of
    (note, velocity) pairs.
    """
    sounding = {}  # note -> [(start, velocity)], one entry per voice
    notes = []
    segments = []
    bend = 0.0
    last = 0.0

    def close_segment(now):
        nonlocal last
        if now > last:
            voices = tuple(sorted((n, v) for n, starts in sounding.items() for _, v in starts))
            segments.append((last, now, voices, transpose, bend))
        last = now

    for now, msg in events:
        kind = msg.type
        is_note = kind in ('note_on', 'note_off')
        if is_note and channel >= 0 and msg.channel != channel:
            continue
        if kind == 'note_on' and msg.velocity > 0:
            close_segment(now)
            sounding.setdefault(msg.note, []).append((now, msg.velocity))
        elif is_note:
            if msg.note in sounding:
                close_segment(now)
                for start, velocity in sounding.pop(msg.note):
                    notes.append((start, now, msg.note, velocity))
        elif kind == 'control_change' and msg.control == 3:
            close_segment(now)
            transpose = int(msg.value * 12 / 127)
        elif kind == 'pitchwheel':
            close_segment(now)
            bend = msg.pitch / 8192
    end = piece_length(events)
    close_segment(end)
    for note, starts in sounding.items():
        for start, velocity in starts:
            notes.append((start, end, note, velocity))
    notes.sort()
    return notes, segments
