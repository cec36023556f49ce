#pragma once

// The program's own unit, compiled into a test so that the test reaches its
// state and functions directly. Include it from exactly one source file of a
// test executable: each inclusion is a separate copy of the state.
#define main velvet_main
#include "../../src/synth.cpp"
#undef main

// Every slot of the voice table back to its process-start value, with no
// note-on left for the renderer to start.
inline void clear_voice_table()
{
    for (int i = 0; i < max_voices; i++) {
        note[i] = 0;
        gate[i] = 0;
        note_active[i] = 0;
        velocity[i] = 0;
        notephase[i] = 0;
        serial_seen[i] = note_serial[i].load();
    }
}
