// The audio thread takes no page fault when notes start: everything the
// process callback touches is in memory before the client is activated.
// Counted with the process thread's own fault count, as the kernel keeps it.

#include "harness.h"
#include "suite.h"
#include "tone_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

class page_faults : public jack_suite {};

// True when some sample of x is not 0.
static bool sounds(const std::vector<float> &x)
{
    for (float v : x)
        if (v != 0.0f)
            return true;
    return false;
}

TEST_F(page_faults, first_notes_and_a_full_chord_fault_nothing_on_the_process_thread)
{
    for (tone_path_id path : renderer_paths()) {
        SCOPED_TRACE(tone_path_name(path));
        child c;
        run_options opt;
        opt.env = {std::string("VELVET_TONE_PATH=") + tone_path_name(path)};
        ASSERT_TRUE(start_synth_running(c, default_args(-1, 64), opt)) << c.err();
        capture_client cap("velvetToneBox:Out", 44100);
        const pid_t audio = most_woken_thread(c.pid);
        ASSERT_GT(audio, 0);
        const long long at_start = thread_minor_faults(c.pid, audio);
        ASSERT_GE(at_start, 0);

        // A few notes one after another, then all 64 voices at once, each
        // held for some cycles so that every voice renders.
        struct step {
            const char *what;
            std::vector<unsigned char> midi;
        };
        std::vector<unsigned char> chord, chord_off;
        for (int i = 0; i < 64; i++) {
            chord.insert(chord.end(), {0x90, static_cast<unsigned char>(30 + i), 100});
            chord_off.insert(chord_off.end(), {0x80, static_cast<unsigned char>(30 + i), 0});
        }
        const step steps[] = {
            {"first note", {0x90, 60, 100}},
            {"second note", {0x90, 67, 20}},
            {"first notes released", {0x80, 60, 0, 0x80, 67, 0}},
            {"64-voice chord", chord},
            {"chord released", chord_off},
        };
        long long before = at_start;
        for (const step &s : steps) {
            SCOPED_TRACE(s.what);
            cap.start();
            c.send_midi(s.midi);
            ASSERT_TRUE(cap.wait_frames(4096));
            cap.stop();
            if (s.midi[0] == 0x90) {
                EXPECT_TRUE(sounds(cap.take()));
            }
            const long long after = thread_minor_faults(c.pid, audio);
            EXPECT_EQ(after - before, 0) << "minor page faults of the process thread";
            before = after;
        }
        expect_clean_stop(c);
    }
}
