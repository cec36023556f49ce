// A note-on racing the renderer on the very slot it is visiting: one thread
// renders without pause, the other keeps restarting the note in slot 0, and
// no note-on may lose its raised active flag or its phase reset.

#include "program_unit.h"
#include "tone_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr jack_nframes_t frames = 16;
// A phase no restarted note reaches during the test: finding the voice at or
// beyond it means the note-on's reset was overwritten by the old note.
constexpr double old_phase = 1000.0;

std::atomic<long> calls{0};
std::atomic<bool> stop{false};

// Render without pause; a yield between calls lets a test thread left to
// share the renderer's core (the other busy with another test) go on at once
// rather than a time slice later, and costs nothing on a core of its own.
void renderer()
{
    float buf[frames];
    while (!stop.load()) {
        fill_buffer(buf, frames);
        calls.fetch_add(1);
        std::this_thread::yield();
    }
}

// Wait until the renderer has finished n more calls than it had when asked.
void wait_calls(long n)
{
    const long target = calls.load() + n;
    while (calls.load() < target)
        std::this_thread::yield();
}

// Wait as wait_calls does, watching slot 0 all but without pause (a yield
// in a thousand reads, as in the renderer): true if its phase ever read the
// old note's during the wait.
bool old_phase_shows_while_waiting(long n)
{
    const long target = calls.load() + n;
    bool shows = false;
    for (int reads = 1; calls.load() < target; reads++) {
        if (notephase[0].load(std::memory_order_relaxed) >= old_phase)
            shows = true;
        if (reads % 1000 == 0)
            std::this_thread::yield();
    }
    return shows;
}

// Busy-wait, so that the thread stays on its processor.
void spin_for(double ns)
{
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::nanoseconds(static_cast<long>(ns));
    while (std::chrono::steady_clock::now() < end) {
    }
}

// Phases a voice restarted from 0 can show: 0, step, step + step, ...
struct restarted_phases {
    double step;
    std::vector<double> sums{0.0};
    bool contains(double phase)
    {
        while (sums.back() < phase)
            sums.push_back(sums.back() + step);
        return std::binary_search(sums.begin(), sums.end(), phase);
    }
};

}  // namespace

class race : public renderer_path_test<tone_path> {};

TEST_P(race, note_on_on_the_slot_being_rendered_is_never_lost)
{
    poly = 1;
    transpose = 0;
    pitch = 0;
    cutoff = 5;
    note[0] = 69;
    restarted_phases phases{exp(69 * 0.6931471805599453 / 12.0) * 8.176 / 19404000.0};

    stop = false;
    std::thread render_thread(renderer);
    // Note-ons land at a random point of a call that renders the voice.
    start_note(69, 100);
    const auto warm_up = std::chrono::steady_clock::now();
    wait_calls(200);
    const double call_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - warm_up)
            .count() /
        200;
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> delay_ns(0, call_ns);
    int lost_flag = 0, lost_reset = 0, bad_phase = 0;
    double first_bad = 0;
    const int rounds = 20000;
    for (int r = 0; r < rounds; r++) {
        // An old note far along its time axis (its phase is set while the
        // slot is free, so no renderer store can overwrite it), then either
        // still sounding, so that the note-on lands while the renderer
        // advances its phase, or released, so that it lands while the
        // renderer frees the slot again and again.
        gate[0] = 0;
        wait_calls(1);
        notephase[0] = old_phase;
        gate[0] = 1;
        note_active[0] = 1;
        wait_calls(1);
        if (r % 2) {
            release_note(69);
            wait_calls(1);
        }
        spin_for(delay_ns(rng));
        start_note(69, 100);

        // A call that began after the note-on has seen it. The phase may
        // still be the 0 it stored, when that store showed only during the
        // call (a renderer may run on what it finds until then).
        // The old phase must not show again, not even until a later call
        // would restart the note.
        const bool old_shows = old_phase_shows_while_waiting(2);
        const int active = note_active[0];
        const double phase = notephase[0];
        if (active != 1 || gate[0] != 1)
            lost_flag++;
        else if (old_shows || phase >= old_phase)
            lost_reset++;
        else if (!phases.contains(phase)) {
            if (bad_phase++ == 0)
                first_bad = phase;
        }
    }
    stop = true;
    render_thread.join();

    EXPECT_EQ(lost_flag, 0) << "note-ons whose raised active flag was cleared";
    EXPECT_EQ(lost_reset, 0) << "note-ons whose phase reset was overwritten";
    EXPECT_EQ(bad_phase, 0) << "restarted notes not at a whole number of steps from 0, first "
                            << first_bad << " = " << first_bad / phases.step << " steps";
}

// The hand-over of a released slot, alone: the renderer's free_slot and a
// note-on's start_note meet on it, round after round, each thread off its
// mark after a short random wait so that their accesses meet at every offset.
// Whatever the interleaving, the note-on's raised active flag stays: were the
// flag and gate accesses of free_slot weaker than sequentially consistent, its
// clearing store could wait in the processor's store buffer past its load of
// the gate and then land on the note-on's flag (the store-buffer litmus test).
TEST(hand_over, free_slot_never_clears_the_flag_of_a_racing_note_on)
{
    clear_voice_table();
    poly = 1;
    constexpr int rounds = 1000000;
    // Spins before each side's call: their difference sweeps both orders.
    constexpr unsigned int max_lead = 64;
    std::atomic<int> go{-1}, freed{-1};
    std::mt19937 rng(2026);
    std::vector<unsigned char> renderer_lead(rounds), note_on_lead(rounds);
    for (int r = 0; r < rounds; r++) {
        renderer_lead[static_cast<size_t>(r)] = static_cast<unsigned char>(rng() % max_lead);
        note_on_lead[static_cast<size_t>(r)] = static_cast<unsigned char>(rng() % max_lead);
    }
    auto spin = [](unsigned int n) {
        for (volatile unsigned int i = 0; i < n; i = i + 1) {
        }
    };
    // Each side waits for the other by spinning, then yielding: two threads
    // left to share one core (the other busy with another test) then hand
    // over at once instead of a time slice at a time.
    auto wait_for = [](const std::atomic<int> &flag, int r) {
        for (int tries = 0; flag.load(std::memory_order_acquire) != r; tries++)
            if (tries >= 1000)
                std::this_thread::yield();
    };
    std::thread renderer_side([&] {
        for (int r = 0; r < rounds; r++) {
            wait_for(go, r);
            spin(renderer_lead[static_cast<size_t>(r)]);
            free_slot(0);
            freed.store(r, std::memory_order_release);
        }
    });
    int lost = 0;
    for (int r = 0; r < rounds; r++) {
        // Slot 0 released: its gate down, its flag still up.
        gate[0].store(0);
        note_active[0].store(1);
        go.store(r, std::memory_order_release);
        spin(note_on_lead[static_cast<size_t>(r)]);
        start_note(69, 100);
        wait_for(freed, r);
        if (note_active[0].load() != 1)
            lost++;
    }
    renderer_side.join();
    EXPECT_EQ(lost, 0) << "note-ons of " << rounds << " whose raised active flag was cleared";
}

INSTANTIATE_RENDERER_PATHS(race);
