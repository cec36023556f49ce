#pragma once

// Cycles of the program's renderer on a fixed voice table, to compare the
// output of one tone thread with that of several bit for bit. Include it
// after program_unit.h.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

struct chord_voice {
    int n;
    double v;
    double phase;
    int gate = 1;
};

// A chord of `voices` notes at poly 24: distinct notes, velocities and
// phases, so that no two voices add the same values and the order of the
// additions shows in the last bits; one voice past the tone's silent age and
// one released (it is freed and adds nothing).
inline std::vector<chord_voice> test_chord(int voices)
{
    std::vector<chord_voice> chord;
    for (int k = 0; k < voices; k++)
        chord.push_back({30 + 3 * k, (20 + 4 * k) / 127.0, 0.01 * k});
    if (voices > 3) {
        chord[1].phase = tone_silent_age + 1;
        chord[2].gate = 0;
    }
    return chord;
}

// The voice table holding chord in slots 0 up, with poly 24 and cutoff 5.
inline void load_chord(const std::vector<chord_voice> &chord)
{
    clear_voice_table();
    poly = 24;
    cutoff = 5;
    transpose = 0;
    pitch = 0;
    for (size_t i = 0; i < chord.size(); i++) {
        note[i] = chord[i].n;
        gate[i] = chord[i].gate;
        note_active[i] = 1;
        velocity[i] = chord[i].v;
        notephase[i] = chord[i].phase;
    }
}

// The output of `cycles` cycles of `frames` frames each from chord, with
// `threads` tone threads, followed by every slot's phase and active flag.
inline std::vector<float> run_cycles(const std::vector<chord_voice> &chord, int threads,
                                     jack_nframes_t frames, int cycles = 3)
{
    load_chord(chord);
    tone_threads = threads;
    std::vector<float> out;
    std::vector<float> buf(frames);
    for (int c = 0; c < cycles; c++) {
        fill_buffer(buf.data(), frames);
        out.insert(out.end(), buf.begin(), buf.end());
    }
    tone_threads = 1;
    for (int i = 0; i < max_voices; i++) {
        const double phase = notephase[i];
        float halves[2];
        memcpy(halves, &phase, sizeof halves);
        out.insert(out.end(), halves, halves + 2);
        out.push_back(static_cast<float>(note_active[i]));
    }
    return out;
}

// Expect two runs' outputs to have the same bits, naming the first frame
// that differs.
inline void expect_same_bits(const std::vector<float> &got, const std::vector<float> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t j = 0; j < got.size(); j++)
        if (memcmp(&got[j], &want[j], sizeof(float)) != 0) {
            ADD_FAILURE() << "value " << j << " of the run differs: " << got[j] << " want "
                          << want[j];
            return;
        }
}
