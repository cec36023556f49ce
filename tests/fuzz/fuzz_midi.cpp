// libFuzzer target for midi_callback and the voice table it writes.
//
// Input layout: byte 0 picks poly (-1 to 64), byte 1 the channel filter, then
// records of 14 bytes: the event type, the event's 12 data bytes (any note,
// velocity, controller number and value, bend value) and an action byte that
// decides whether the event is drained at once, whether the next read fails,
// and whether a few frames are rendered afterwards. Type byte 255 is no event
// but the transposition, set as the command line sets it, from the value field.
// Every rendered sample must be finite and no phase may run backwards, become
// infinite or NaN, whatever the values.

#include "program_unit.h"
#include "seq_standin.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct slot_state {
    int note, gate, active;
    double velocity, phase;
};

slot_state read_slot(int i)
{
    return {note[i].load(), gate[i].load(), note_active[i].load(), velocity[i].load(),
            notephase[i].load()};
}

bool same(const slot_state &a, const slot_state &b)
{
    return a.note == b.note && a.gate == b.gate && a.active == b.active &&
           memcmp(&a.velocity, &b.velocity, sizeof a.velocity) == 0 &&
           memcmp(&a.phase, &b.phase, sizeof a.phase) == 0;
}

[[noreturn]] void violated(const char *what, int i)
{
    fprintf(stderr, "invariant broken: %s (slot %d, poly %d)\n", what, i, poly.load());
    abort();
}

constexpr size_t record = 14;
constexpr uint8_t set_transpose = 255;

// Event types worth hitting often; any other byte is taken as a raw type.
unsigned char pick_type(uint8_t b)
{
    static const unsigned char common[] = {SND_SEQ_EVENT_NOTEON, SND_SEQ_EVENT_NOTEOFF,
                                           SND_SEQ_EVENT_CONTROLLER, SND_SEQ_EVENT_PITCHBEND};
    return b < 128 ? common[b & 3] : static_cast<unsigned char>(b - 128);
}

// Render frames frames and check the samples and every visited slot's phase.
void render_and_check(jack_nframes_t frames)
{
    float buf[64];
    double before[max_voices];
    const int voices = poly.load();
    for (int i = 0; i < voices; i++)
        before[i] = notephase[i].load();
    fill_buffer(buf, frames);
    for (jack_nframes_t j = 0; j < frames; j++)
        if (!std::isfinite(buf[j]))
            violated("sample not finite", -1);
    for (int i = 0; i < voices; i++) {
        const double after = notephase[i].load();
        if (!std::isfinite(after))
            violated("phase not finite", i);
        if (after < before[i])
            violated("phase ran backwards", i);
    }
}

// Drain what is queued; midi_callback would wait on the pipe if nothing were.
void drain()
{
    while (seq_standin_pending() > 0)
        midi_callback();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char dir[] = "/tmp/velvet-fuzz-XXXXXX";
    if (!mkdtemp(dir))
        abort();
    static char path[64];
    snprintf(path, sizeof path, "%s/midi.fifo", dir);
    setenv("SEQ_STANDIN_FIFO", path, 1);
    seq_handle.store(open_seq());
    // The fifo only has to exist while open; nothing is ever written to it.
    unlink(path);
    rmdir(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int voices = data[0] % 66 - 1;
    poly.store(voices);
    midi_channel.store(static_cast<int8_t>(data[1]) % 20);
    pitch.store(0.0);
    cutoff.store(5.0);
    transpose.store(0);

    // Slots in use start free and unplayed; the rest hold a marker that any
    // touch would change, gates both up and down so every kind of touch shows.
    const int first_unused = voices < 1 ? 1 : voices;
    slot_state marker[max_voices];
    for (int i = 0; i < max_voices; i++) {
        const bool used = i < voices;
        note[i].store(used ? 0 : i + 1);
        gate[i].store(used ? 0 : i & 1);
        note_active[i].store(used ? 0 : 1);
        velocity[i].store(used ? 0.0 : 0.5);
        notephase[i].store(used ? 0.0 : 0.25 * i);
        marker[i] = read_slot(i);
    }

    for (size_t at = 2; at + record <= size; at += record) {
        const uint8_t *r = data + at;
        snd_seq_event_t ev;
        memset(&ev, 0, sizeof ev);
        ev.type = pick_type(r[0]);
        // The 12 data bytes cover channel, note and velocity of a note event
        // and channel, param and value of a controller event alike.
        memcpy(ev.data.raw8.d, r + 1, sizeof ev.data.raw8.d);
        if (r[0] == set_transpose)
            transpose.store(ev.data.control.value);
        else if (seq_standin_inject(&ev) != 0)
            drain();
        const uint8_t action = r[13];
        if (action & 1) {
            if (action & 2)
                seq_standin_fail_next_read();
            drain();
        }
        if ((action & 0x1c) == 0x1c) {
            drain();
            render_and_check(action >> 5);  // 0 to 7 frames
        }
    }
    drain();
    // Long enough for a voice whose step was cut to reach its largest phases.
    render_and_check(64);

    for (int i = 0; i < max_voices; i++) {
        const int g = gate[i].load(), a = note_active[i].load();
        if ((g != 0 && g != 1) || (a != 0 && a != 1))
            violated("gate or note_active not 0 or 1", i);
        if (i >= first_unused && !same(read_slot(i), marker[i]))
            violated("slot at or above poly touched", i);
    }
    return 0;
}
