#pragma once

#include <alsa/asoundlib.h>

// Hooks into the sequencer stand-in for tests that run the program's code in
// their own process. They act on the one open client.
extern "C" {
// Queue an event as if it had been decoded from the pipe; -1 when none is open or full.
int seq_standin_inject(const snd_seq_event_t *ev);
// Make the next snd_seq_event_input fail as an overrun does.
void seq_standin_fail_next_read(void);
// Decoded events buffered and not yet read.
int seq_standin_pending(void);
}
