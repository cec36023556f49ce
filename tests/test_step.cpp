// A phase step near the largest a note can form: a transposition that puts the
// note far above hearing, which a sequencer client or the command line can set.

#include "program_unit.h"
#include "tone_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

// On every path, each under its name, skipped where it cannot run here.
class step : public renderer_path_test<tone_path> {
protected:
    void SetUp() override
    {
        skip_unless_runs(GetParam());
        if (!IsSkipped())
            renderer_path_test::SetUp();
    }
};

TEST_P(step, a_huge_step_keeps_the_samples_and_the_phase_finite)
{
    // Note 12240 is near the top of what the tuning forms finitely (a step
    // of some 1e300): a phase moved by that much per frame makes T x omega
    // overflow within a long cycle's first thousands of frames, and runs the
    // phase itself to infinity within a few thousand such cycles.
    clear_voice_table();
    poly = 1;
    transpose = 12240 - 60;
    pitch = 0;
    cutoff = 5;
    note[0] = 60;
    gate[0] = 1;
    note_active[0] = 1;
    velocity[0] = 1.0;
    ASSERT_TRUE(std::isfinite(voice_step(60)));
    ASSERT_GT(voice_step(60), 1e300);
    std::vector<float> buf(8192);
    for (int call = 0; call < 5000; call++) {
        fill_buffer(buf.data(), static_cast<jack_nframes_t>(buf.size()));
        for (size_t j = 0; j < buf.size(); j++)
            ASSERT_TRUE(std::isfinite(buf[j])) << "call " << call << ", frame " << j;
    }
    EXPECT_TRUE(std::isfinite(notephase[0].load())) << notephase[0].load();
    transpose = 0;
}

INSTANTIATE_TEST_SUITE_P(paths, step, ::testing::ValuesIn(every_tone_path()), path_param_name);
