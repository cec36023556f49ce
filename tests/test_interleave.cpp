// A note-on and a renderer call meeting on one slot, at every point: one side
// runs whole after each shared-field access of the other in turn, which is
// every interleaving the other thread could make of the two at that grain.

#include "traced_atomic.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#define atomic traced_atomic
#include "program_unit.h"
#undef atomic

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

void at_access()
{
    if (--accesses_left == 0) {
        access_hook = nullptr;
        other_side();
    }
}

// Run first with other whole right after first's k-th access (counting from
// 1); false when first made fewer accesses, and other did not run.
bool run_interleaved(void (*first)(), void (*other)(), int k)
{
    accesses_left = k;
    other_side = other;
    access_hook = at_access;
    first();
    const bool ran = access_hook.load() == nullptr;
    access_hook = nullptr;
    return ran;
}

// Slot 0 alone (poly 1) holding note n at velocity v and phase, its note-on
// count already seen by the renderer.
void one_slot(int n, int v, int gate_up, int active, double phase)
{
    clear_voice_table();
    poly = 1;
    transpose = 0;
    pitch = 0;
    cutoff = 5;
    note[0] = n;
    gate[0] = gate_up;
    note_active[0] = active;
    velocity[0] = v / 127.0;
    notephase[0] = phase;
    serial_seen[0] = note_serial[0].load();
}

double note_step(int n)
{
    return note_frequency(n, 0) / 19404000.0;
}

} // namespace

class interleave : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { tone_path = GetParam(); }
    void TearDown() override { tone_path = tone_path_scalar; }
};

TEST_P(interleave, a_note_first_sounds_at_its_own_velocity)
{
    // The slot's last note, far along its time axis (silent there), played at
    // velocity 1; the new one comes at 127.
    const double step = note_step(69);
    int points = 0;
    for (int k = 1;; k++) {
        SCOPED_TRACE("renderer call after access " + std::to_string(k) + " of the note-on");
        one_slot(69, 1, 0, 0, 1000.0);
        outputs.clear();
        if (!run_interleaved([] { start_note(69, 127); }, render_call, k))
            break;
        points++;
        render_call();
        render_call();
        size_t first = 0;
        while (first < outputs.size() && peak(outputs[first]) == 0)
            first++;
        ASSERT_LT(first, outputs.size()) << "the note never sounds";
        double T = 0;
        for (jack_nframes_t j = 0; j < frames; j++) {
            const double want = 1.0 * 5 * sayhello(T, 1.0);
            ASSERT_NEAR(outputs[first][j], want, 1e-5) << "frame " << j << " of call " << first;
            T += step;
        }
    }
    EXPECT_GT(points, 5);
}

TEST_P(interleave, a_note_on_over_a_phase_at_0_restarts_the_voice)
{
    // The compare-exchange on the phase cannot see a reset of a phase that
    // reads 0, so only the note-on count can restart the new note.
    const double step = note_step(72);
    double restarted = 0;
    for (jack_nframes_t j = 0; j < frames; j++)
        restarted += step;
    double whole_call = restarted;
    for (jack_nframes_t j = 0; j < frames; j++)
        whole_call += step;
    int points = 0;
    for (int k = 1;; k++) {
        SCOPED_TRACE("note-on after access " + std::to_string(k) + " of the renderer call");
        one_slot(60, 100, 1, 1, 0.0);
        outputs.clear();
        if (!run_interleaved(render_call, [] { start_note(72, 100); }, k))
            break;
        points++;
        render_call();
        ASSERT_EQ(note_active[0], 1);
        // Restarted at the call after the note-on, or, with the note-on seen
        // whole before the first call took the phase, played from 0 through both.
        const double phase = notephase[0];
        EXPECT_TRUE(phase == restarted || phase == whole_call)
            << "phase " << phase << " is " << phase / step << " steps of the new note";
    }
    EXPECT_GT(points, 5);
}

// The frame-by-frame loop, and the block loop of the vector path if this
// processor has one.
INSTANTIATE_TEST_SUITE_P(paths, interleave,
                         ::testing::Values(static_cast<int>(tone_path_scalar), fastest_tone_path()),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return std::to_string(p.index) + "_path_" + std::to_string(p.param);
                         });
