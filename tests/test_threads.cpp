// The tone threads in process, with real worker threads: cycles of many
// voices, on each path, at periods of one frame to several rounds, come out
// with the bits of one thread's.

#include "program_unit.h"

#include "cycle_check.h"
#include "tone_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The most workers the program starts, asleep between the tests.
void start_workers()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    sem_init(&tone_workers_ready, 0, 0);
    for (int t = 1; t < max_tone_threads; t++) {
        tone_thread_ids[t] = t;
        std::thread(run_tone_worker, &tone_thread_ids[t]).detach();
    }
    for (int t = 1; t < max_tone_threads; t++)
        sem_wait(&tone_workers_ready);
}

class shared_tone : public renderer_path_test<tone_path> {
protected:
    void SetUp() override
    {
        renderer_path_test<tone_path>::SetUp();
        start_workers();
    }
};

TEST_P(shared_tone, cycles_have_the_bits_of_one_thread)
{
    for (const int voices : {1, 2, 24}) {
        const std::vector<chord_voice> chord = test_chord(voices);
        for (const jack_nframes_t frames : {1u, 64u, 256u, 512u, 1000u}) {
            SCOPED_TRACE(testing::Message() << voices << " voices, " << frames << " frames");
            const std::vector<float> one = run_cycles(chord, 1, frames, 8);
            for (const int threads : {2, 4, 8})
                expect_same_bits(run_cycles(chord, threads, frames, 8), one);
        }
    }
}

INSTANTIATE_RENDERER_PATHS(shared_tone);

}  // namespace
