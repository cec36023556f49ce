// The tone shared among threads, through the server: the built program with
// VELVET_TONE_THREADS = 1, 2, 4 and 8 (and 4 held to one processor) plays a
// chord whose recording has, for each, exactly the bits that the formula's
// voices added in slot order give; values other than 1 to 8 are refused.

#include "harness.h"
#include "suite.h"
#include "voice_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sched.h>
#include <string>
#include <vector>

namespace {

class thread_capture : public jack_suite {};

constexpr int poly = 16;
constexpr double level = 5.0;  // cutoff at start

// The chord: notes and velocities all different, in slots 0 up.
std::vector<played_note> chord()
{
    std::vector<played_note> notes;
    for (int k = 0; k < 12; k++)
        notes.push_back({36 + 2 * k, 40 + 7 * k});
    return notes;
}

// The first processor this test may run on.
std::string one_processor()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &set))
            return std::to_string(cpu);
    return "0";
}

struct capture_case {
    const char *threads;
    bool one_processor;
};

TEST_F(thread_capture, chord_has_the_same_bits_for_every_thread_count)
{
    const capture_case cases[] = {{"1", false}, {"2", false}, {"4", false}, {"8", false},
                                  {"4", true}};
    const std::vector<played_note> notes = chord();
    std::vector<unsigned char> bytes;
    for (const played_note &p : notes) {
        bytes.push_back(0x90);
        bytes.push_back(static_cast<unsigned char>(p.note));
        bytes.push_back(static_cast<unsigned char>(p.velocity));
    }
    const size_t frames = 8192;
    int one_thread_count = 0;
    for (const capture_case &cc : cases) {
        SCOPED_TRACE(std::string("VELVET_TONE_THREADS=") + cc.threads +
                     (cc.one_processor ? " on one processor" : ""));
        run_options opt;
        opt.env.push_back(std::string("VELVET_TONE_THREADS=") + cc.threads);
        if (cc.one_processor)
            opt.prefix = {"taskset", "-c", one_processor()};
        child c;
        ASSERT_TRUE(start_synth_running(c, default_args(-1, poly), opt)) << c.err();
        // The workers beside the threads of one tone thread's run.
        const int threads = std::stoi(cc.threads);
        if (threads == 1)
            one_thread_count = static_cast<int>(thread_ids(c.pid).size());
        else
            EXPECT_EQ(static_cast<int>(thread_ids(c.pid).size()), one_thread_count + threads - 1);
        capture_client cap("velvetToneBox:Out", frames * 2);
        voice_fit fit;
        for (int attempt = 0; attempt < 3; attempt++) {
            const int xruns = cap.xruns.load();
            cap.start();
            c.send_midi(bytes);
            ASSERT_TRUE(cap.wait_frames(frames));
            cap.stop();
            std::vector<float> got = cap.take();
            got.resize(frames);
            fit = fit_voices(got, notes, level, poly, jack_get_buffer_size(cap.client));
            if (fit.error.empty()) {
                const std::vector<float> want =
                    summed_voices(notes, fit.onsets, level, poly, frames, tone_path_for_run());
                size_t differ = 0;
                for (size_t j = 0; j < frames; j++)
                    differ += memcmp(&got[j], &want[j], sizeof(float)) != 0;
                EXPECT_EQ(differ, 0u) << "frames whose bits differ from the voices' sum";
            }
            if (fit.error.empty() || cap.xruns.load() == xruns)
                break;
            // A late cycle the server reported: the chord again, from free slots.
            for (size_t k = 0; k < bytes.size(); k += 3)
                c.send_midi({0x80, bytes[k + 1], 0});
            sleep_ms(50);
        }
        EXPECT_EQ(fit.error, "");
        expect_clean_stop(c);
    }
}

// A Standard MIDI File of two chords of 16 notes, a second each (96 ticks a
// quarter at 120 a minute: 192 ticks a second, delta 81 40).
std::string two_chords()
{
    std::string track;
    for (int chord = 0; chord < 2; chord++) {
        for (int k = 0; k < 16; k++)
            track += {'\x00', '\x90', static_cast<char>(40 + 2 * k + chord),
                      static_cast<char>(30 + 6 * k)};
        for (int k = 0; k < 16; k++) {
            track += k == 0 ? std::string("\x81\x40", 2) : std::string(1, '\x00');
            track += {'\x80', static_cast<char>(40 + 2 * k + chord), '\x00'};
        }
    }
    track += std::string("\x00\xff\x2f\x00", 4);
    const size_t n = track.size();
    return std::string("MThd\0\0\0\x06\0\0\0\x01\0\x60", 14) + "MTrk" +
           std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)} +
           track;
}

// The piece rendered through render-midi in freewheel: its WAV bytes.
std::string render(const char *threads, const temp_dir &dir)
{
    const std::string wav = dir.file(std::string("threads-") + threads + ".wav");
    const std::string command = std::string("VELVET_TONE_THREADS=") + threads +
                                " VELVET_BUILD_DIR=" + VELVET_BUILD_DIR + " " + VELVET_SOURCE_DIR +
                                "/scripts/render-midi --poly 32 --no-picture --no-summary " +
                                dir.file("chords.mid") + " " + wav + " > " +
                                dir.file("render.log") + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(dir.file("render.log"));
    return read_file(wav);
}

// A piece of 16 voices at once rendered from its file gives the same bytes
// for every thread count. The renderer starts its own jackd, so this runs
// once.
TEST(thread_render, piece_renders_to_the_same_bytes_for_every_thread_count)
{
    if (test_server_kind() == server_kind::pipewire)
        GTEST_SKIP() << "render-midi runs on a jackd of its own";
    temp_dir dir;
    FILE *f = fopen(dir.file("chords.mid").c_str(), "wb");
    ASSERT_TRUE(f);
    const std::string smf = two_chords();
    fwrite(smf.data(), 1, smf.size(), f);
    fclose(f);
    const std::string one = render("1", dir);
    ASSERT_GT(one.size(), 44u + 2 * 44100 * 2);
    for (const char *threads : {"2", "4", "8"}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(render(threads, dir) == one) << "the WAV differs from one thread's";
    }
}

TEST_F(thread_capture, other_values_are_refused_before_anything_is_opened)
{
    for (const char *value : {"0", "9", "-1", "2x", " 2", "two", "10"}) {
        SCOPED_TRACE(value);
        run_options opt;
        opt.env.push_back(std::string("VELVET_TONE_THREADS=") + value);
        child c;
        const exit_result r = run_synth(c, default_args(), opt);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(c.err(), std::string("velvetToneBox: VELVET_TONE_THREADS=") + value +
                               ": not a number of threads from 1 to 8\n");
        EXPECT_EQ(c.out(), "");
        EXPECT_EQ(read_file(c.seq_log), "") << "the sequencer was opened";
    }
}

}  // namespace
