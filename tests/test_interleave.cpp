// A note-on and a renderer call meeting on one slot, at every point: one side
// runs whole after each shared-field access of the other in turn, which is
// every interleaving the other thread could make of the two at that grain.

#include "traced_atomic.h"

#define VELVET_SHARED_WORD traced_atomic
#include "program_unit.h"

#include "tone_support.h"
#include "voice_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr jack_nframes_t frames = 16;
std::vector<std::vector<float>> outputs;  // every renderer call's buffer, in order

void render_call()
{
    outputs.emplace_back(frames);
    fill_buffer(outputs.back().data(), frames);
}

int accesses_left;
void (*other_side)();
void (*then_side)();

void at_access()
{
    if (--accesses_left > 0)
        return;
    access_hook = nullptr;
    void (*run)() = other_side;
    other_side = then_side;
    then_side = nullptr;
    run();
    if (other_side) {
        accesses_left = 1;
        access_hook = at_access;
    }
}

// Run first with other whole right after first's k-th access (counting from
// 1), and then, if given, whole after first's next access (or after first, if
// it makes none). False when first made fewer than k accesses.
bool run_interleaved(void (*first)(), void (*other)(), int k, void (*then)() = nullptr)
{
    accesses_left = k;
    other_side = other;
    then_side = then;
    access_hook = at_access;
    first();
    access_hook = nullptr;
    const bool ran = other_side != other;
    if (ran && other_side)
        other_side();
    other_side = then_side = nullptr;
    return ran;
}

// A note as a slot holds it.
struct held_note {
    int n;
    int velocity;
    double phase;
};

// Slot i holding note h with the given gate and active flag, its note-on count
// already seen by the renderer.
void put_slot(int i, const held_note &h, int gate_up, int active)
{
    note[i] = h.n;
    gate[i] = gate_up;
    note_active[i] = active;
    velocity[i] = h.velocity / 127.0;
    notephase[i] = h.phase;
    serial_seen[i] = note_serial[i].load();
}

void set_up(int voices)
{
    clear_voice_table();
    poly = voices;
    transpose = 0;
    pitch = 0;
    cutoff = 5;
}

double note_step(int n)
{
    return note_frequency(n, 0) / 19404000.0;
}

// True when call holds one renderer call of note h alone at poly 1 from phase
// t; t then moves on by the call's frames.
bool plays(const std::vector<float> &call, const held_note &h, double &t)
{
    const double step = note_step(h.n);
    const double v = h.velocity / 127.0;
    double at = t;
    for (jack_nframes_t j = 0; j < frames; j++) {
        if (!(std::fabs(call[j] - v * 5 * sayhello(at, v)) < 1e-6))
            return false;
        at += step;
    }
    t = at;
    return true;
}

// What the calls wrote, read as one slot's history: the first call wholly the
// old note, or nothing (where may_leave_out: the slot left out, or an old note
// that did not sound), or the new note from T = 0; every later call the new
// note going on. Empty when that fits; new_phase is then where the new note
// has got to.
std::string explain(bool old_sounds, bool may_leave_out, const held_note &old_note,
                    const held_note &new_note, double &new_phase)
{
    new_phase = 0;
    bool started = false;
    for (size_t c = 0; c < outputs.size(); c++) {
        double old_phase = old_note.phase;
        if (c == 0 && old_sounds && plays(outputs[c], old_note, old_phase))
            continue;
        if (c == 0 && may_leave_out && peak(outputs[c]) == 0)
            continue;
        if (!plays(outputs[c], new_note, new_phase))
            return "call " + std::to_string(c) + " is wholly neither the old note nor the new " +
                   (started ? "one going on" : "one from T = 0") + "; its first sample " +
                   std::to_string(outputs[c][0]) + ", peak " + std::to_string(peak(outputs[c]));
        started = true;
    }
    return started ? "" : "the new note never sounds";
}

} // namespace

class interleave : public renderer_path_test<tone_path> {};

TEST_P(interleave, every_cycle_plays_the_old_note_or_the_new_one_whole)
{
    // Two notes that differ in pitch and velocity, so that any mix of their
    // fields shows in the samples; the old one at an audible phase, or at 0,
    // where the new note's reset leaves the phase as it was.
    static held_note old_note{60, 40, 0};
    struct window_case {
        const char *what;
        bool note_on_runs;  // the renderer call lands at the note-on's accesses, else the reverse
        int gate_up, active;
    } cases[] = {
        {"renderer call inside a note-on on a free slot", true, 0, 0},
        {"renderer call inside a note-on on a sounding slot", true, 1, 1},
        {"renderer call inside a note-on on a released slot", true, 0, 1},
        {"note-on inside a renderer call on a free slot", false, 0, 0},
        {"note-on inside a renderer call on a sounding slot", false, 1, 1},
        {"note-on inside a renderer call on a released slot", false, 0, 1},
    };
    // A call of no frames next (a server may make one) must not count as
    // having played the new note.
    for (const window_case &wc : cases)
    for (double old_phase : {0.05, 0.0})
    for (bool empty_call_next : {false, true}) {
        SCOPED_TRACE(std::string(wc.what) + ", old phase " + std::to_string(old_phase) +
                     (empty_call_next ? ", then a call of no frames" : ""));
        old_note.phase = old_phase;
        int points = 0;
        for (int k = 1;; k++) {
            SCOPED_TRACE("the other side after access " + std::to_string(k));
            set_up(1);
            put_slot(0, old_note, wc.gate_up, wc.active);
            outputs.clear();
            void (*note_on)() = [] { start_note(72, 110); };
            if (!(wc.note_on_runs ? run_interleaved(note_on, render_call, k)
                                  : run_interleaved(render_call, note_on, k)))
                break;
            points++;
            // The old note may finish its cycle, but never over the new one's reset.
            if (old_phase > 0) {
                ASSERT_LT(notephase[0], old_phase);
            }
            if (empty_call_next) {
                float none = 0;
                fill_buffer(&none, 0);
            }
            render_call();
            render_call();
            // A renderer call that began before the note-on never leaves a
            // sounding slot out: a note-on that lands inside the copy is
            // copied again, whole.
            const bool old_sounds = wc.gate_up == 1 && wc.active == 1;
            double reached;
            const std::string error = explain(old_sounds, wc.note_on_runs || !old_sounds, old_note,
                                              {72, 110, 0}, reached);
            ASSERT_EQ(error, "");
            ASSERT_EQ(gate[0], 1);
            ASSERT_EQ(note_active[0], 1);
            ASSERT_EQ(notephase[0], reached);
        }
        EXPECT_GT(points, 5);
    }
}

TEST_P(interleave, a_slot_being_freed_stays_taken_by_the_note_on_that_claimed_it)
{
    // Slot 0 released with no free slot near note 110, so a note-on for 110
    // takes slot 0 by the fallback while the renderer frees it; slot 1 is
    // free, within reach of note 95 but not of 110. The renderer clears the
    // claimed flag for a moment before it puts it back: the next event must
    // not take that moment for a free slot.
    struct next_case {
        const char *what;
        void (*event)();
        bool slot_0_sounds;
    } cases[] = {
        {"a second note-on takes the free slot", [] { start_note(95, 100); }, true},
        {"a note-off releases the claimed slot", [] { release_note(110); }, false},
    };
    for (const next_case &nc : cases) {
        SCOPED_TRACE(nc.what);
        int points = 0;
        for (int k = 1;; k++) {
            SCOPED_TRACE("the note-on after access " + std::to_string(k));
            set_up(2);
            put_slot(0, {60, 40, 0.05}, 0, 1);
            put_slot(1, {0, 0, 0}, 0, 0);
            outputs.clear();
            if (!run_interleaved(render_call, [] { start_note(110, 100); }, k, nc.event))
                break;
            points++;
            render_call();
            render_call();
            EXPECT_EQ(note[0], 110);
            EXPECT_EQ(gate[0], nc.slot_0_sounds ? 1 : 0);
            EXPECT_EQ(note_active[0], nc.slot_0_sounds ? 1 : 0);
            if (nc.slot_0_sounds) {
                EXPECT_EQ(note[1], 95);
                EXPECT_EQ(gate[1], 1);
            }
            EXPECT_EQ(peak(outputs.back()) > 0, nc.slot_0_sounds);
        }
        EXPECT_GT(points, 5);
    }
}

INSTANTIATE_RENDERER_PATHS(interleave);
