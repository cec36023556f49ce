#!/usr/bin/env python3
"""Write the seed inputs of fuzz_midi into corpus/ (the layout is in fuzz_midi.cpp)."""
import os
import struct

NOTEON, NOTEOFF, CONTROLLER, PITCHBEND = 0, 1, 2, 3  # pick_type indices


def header(poly, channel):
    return bytes([(poly + 1) % 66, channel & 0xFF])


def note(kind, n, v, channel=0, action=1):
    return bytes([kind, channel, n, v]) + bytes(9) + bytes([action])


def control(kind, param, value, action=1):
    return bytes([kind, 0, 0, 0, 0]) + struct.pack("<Ii", param, value) + bytes([action])


def transpose(value):
    return bytes([255, 0, 0, 0, 0]) + struct.pack("<Ii", 0, value) + bytes([0])


def render(frames):
    return bytes([128 + 0, 0]) + bytes(11) + bytes([0x1D | frames << 5])


seeds = {
    "note_on_off": header(8, -1) + note(NOTEON, 60, 100) + render(4) + note(NOTEOFF, 60, 0) + render(4),
    "chord_poly64": header(64, -1) + b"".join(note(NOTEON, 30 + i, 100, action=0) for i in range(64)) + render(7),
    "fallback_slot0": header(2, 0) + note(NOTEON, 120, 127) + note(NOTEON, 110, 1) + render(3),
    "poly_zero": header(0, -1) + note(NOTEON, 60, 100) + note(NOTEOFF, 60, 0) + render(2),
    "poly_minus_one": header(-1, 5) + note(NOTEON, 60, 100, channel=5) + render(2),
    "channel_filter": header(4, 2) + note(NOTEON, 60, 100, channel=3) + note(NOTEON, 61, 0, channel=2),
    "controllers_wide": header(8, -1) + b"".join(
        control(CONTROLLER, p, v) for p in range(0, 16) for v in (-2**31, 2**31 - 1, 127)) + render(5),
    "bend_extremes": header(8, -1) + note(NOTEON, 64, 90) + control(PITCHBEND, 0, -8192) + render(3)
    + control(PITCHBEND, 0, 8191) + render(3) + control(PITCHBEND, 0, 2**31 - 1) + render(3),
    "failed_read": header(8, -1) + note(NOTEON, 60, 100, action=3) + note(NOTEON, 62, 100) + render(1),
    "other_types": header(8, -1) + bytes([128 + 11]) + bytes(12) + bytes([1]) + bytes([255]) + bytes(13),
    "velocity_above_127": header(3, -1) + note(NOTEON, 60, 200) + note(NOTEON, 200, 255) + render(2),
    "bend_backwards": header(4, -1) + note(NOTEON, 69, 100) + render(7)
    + control(PITCHBEND, 0, -100000) + render(7) + render(7),
    "transpose_extremes": header(4, -1) + transpose(20000) + note(NOTEON, 69, 100) + render(7)
    + transpose(12000) + note(NOTEON, 255, 255) + render(7) + transpose(-2**31) + render(7),
}

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
