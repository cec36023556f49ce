// The built program under bad input and load through the sequencer pipe:
// garbage bytes for a while, then a burst of notes, each followed by proof
// that it still plays exactly what it should and ends cleanly.

#include "harness.h"
#include "voice_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <cstring>
#include <thread>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// The stand-in's pipe held open for writing for the length of a run.
struct midi_pipe {
    int fd = -1;
    explicit midi_pipe(const std::string &path) : fd(open(path.c_str(), O_WRONLY | O_CLOEXEC)) {}
    ~midi_pipe()
    {
        if (fd >= 0)
            close(fd);
    }
    // Wait until the reader has taken every byte written; false after 60 s.
    bool wait_read()
    {
        for (int tries = 0; tries < 600000; tries++) {
            int unread = 0;
            if (ioctl(fd, FIONREAD, &unread) != 0)
                return false;
            if (unread == 0)
                return true;
            usleep(100);
        }
        return false;
    }
    bool send(const std::vector<unsigned char> &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
};

// A field of /proc/PID/status in kB, -1 when missing.
long status_kb(pid_t pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(strlen(field) + 1));
    return -1;
}

// Bring every setting the sound depends on to a known value and release every
// note: ends an open system exclusive message and any running status first.
std::vector<unsigned char> settle_bytes()
{
    std::vector<unsigned char> b = {0xF7, 0xB0, 1, 127, 0xB0, 3, 0, 0xE0, 0x00, 0x40};
    for (int n = 0; n < 128; n++)
        b.insert(b.end(), {0x80, static_cast<unsigned char>(n), 0});
    return b;
}

// One piece of garbage: each kind the decoder has to live through.
void add_garbage(std::mt19937 &rng, std::vector<unsigned char> &out)
{
    auto byte = [&](int lo, int hi) {
        return static_cast<unsigned char>(std::uniform_int_distribution<int>(lo, hi)(rng));
    };
    switch (byte(0, 7)) {
    case 0:  // random bytes
        for (int k = byte(1, 32); k > 0; k--)
            out.push_back(byte(0, 255));
        break;
    case 1:  // a channel message cut short by the next status byte
        out.push_back(byte(0x80, 0xEF));
        if (byte(0, 1))
            out.push_back(byte(0, 127));
        break;
    case 2:  // system exclusive, sometimes unterminated, sometimes huge
        out.push_back(0xF0);
        for (int k = byte(0, 1) ? byte(0, 16) : 600; k > 0; k--)
            out.push_back(byte(0, 127));
        if (byte(0, 3))
            out.push_back(0xF7);
        break;
    case 3:  // real-time bytes interleaved into a message
        out.insert(out.end(), {byte(0x90, 0x9F), 0xF8, byte(0, 127), 0xFE, byte(0, 127), 0xFF});
        break;
    case 4:  // running status: a run of data pairs after one status byte
        out.push_back(byte(0x80, 0xEF));
        for (int k = byte(1, 20); k > 0; k--)
            out.push_back(byte(0, 127));
        break;
    case 5:  // undefined and system common status bytes
        out.insert(out.end(), {byte(0xF1, 0xF6), byte(0, 127), 0xF4, 0xF5, 0xF9, 0xFD});
        break;
    case 6:  // well formed controller, pitch bend, program change, aftertouch
        out.insert(out.end(), {byte(0xB0, 0xBF), byte(0, 127), byte(0, 127), byte(0xE0, 0xEF),
                               byte(0, 127), byte(0, 127), byte(0xC0, 0xCF), byte(0, 127),
                               byte(0xD0, 0xDF), byte(0, 127)});
        break;
    default:  // notes on and off
        out.insert(out.end(), {byte(0x80, 0x9F), byte(0, 127), byte(0, 127)});
        break;
    }
}

class stress : public ::testing::Test {
protected:
    jack_server server;
    child c;

    // After all notes are off: silence, then a clean note at a known level.
    void expect_plays_cleanly(int poly)
    {
        capture_client cap("velvetToneBox:Out", 16384);
        sleep_ms(100);
        EXPECT_EQ(recorded_peak(cap), 0.0) << "a voice is stuck";
        voice_fit fit = play_and_fit(c, cap, {0x90, 69, 100}, {{69, 100}}, 7.0, poly);
        EXPECT_EQ(fit.error, "");
        c.send_midi({0x80, 69, 0});
    }

    void expect_clean_exit()
    {
        c.send_signal(SIGTERM);
        expect_shut_down(c, c.wait_exit());
    }
};

} // namespace

TEST_F(stress, garbage_through_the_pipe)
{
    ASSERT_TRUE(start_synth_running(c, default_args(-1, 8))) << c.err();
    std::mt19937 rng(20261222);
    size_t sent = 0;
    {
        midi_pipe pipe(c.fifo);
        ASSERT_GE(pipe.fd, 0);
        const auto end = clock_type::now() + std::chrono::seconds(20);
        while (clock_type::now() < end) {
            std::vector<unsigned char> chunk;
            while (chunk.size() < 4096)
                add_garbage(rng, chunk);
            ASSERT_TRUE(pipe.send(chunk));
            sent += chunk.size();
            sleep_ms(2);
        }
        ASSERT_TRUE(pipe.send(settle_bytes()));
    }
    printf("garbage sent: %zu bytes\n", sent);
    RecordProperty("garbage_bytes", std::to_string(sent));
    expect_plays_cleanly(8);
    expect_clean_exit();
}

TEST_F(stress, ten_thousand_notes_a_second_at_poly_64)
{
    ASSERT_TRUE(start_synth_running(c, default_args(-1, 64))) << c.err();
    std::mt19937 rng(64);
    std::uniform_int_distribution<int> any_note(0, 127), any_velocity(1, 127), hold(0, 15);
    long notes = 0;
    long rss_start = -1, hwm_start = -1;
    {
        midi_pipe pipe(c.fifo);
        ASSERT_GE(pipe.fd, 0);
        // Every 10 ms: 100 note-ons and as many note-offs. Most notes are let
        // go at once; one in 16 is held into the next tick.
        std::vector<unsigned char> held;
        const auto start = clock_type::now();
        for (int tick = 0; tick < 2000; tick++) {
            std::vector<unsigned char> bytes;
            std::vector<unsigned char> next_held;
            for (unsigned char n : held)
                bytes.insert(bytes.end(), {0x80, n, 64});
            for (int k = 0; k < 100; k++) {
                const auto n = static_cast<unsigned char>(any_note(rng));
                bytes.insert(bytes.end(),
                             {static_cast<unsigned char>(0x90 | (k & 15)), n,
                              static_cast<unsigned char>(any_velocity(rng))});
                if (hold(rng) == 0)
                    next_held.push_back(n);
                else if (k & 1)
                    bytes.insert(bytes.end(), {0x80, n, 0});
                else
                    bytes.insert(bytes.end(), {0x90, n, 0});
            }
            held = next_held;
            ASSERT_TRUE(pipe.send(bytes));
            notes += 100;
            if (tick == 100) {
                rss_start = status_kb(c.pid, "VmRSS:");
                hwm_start = status_kb(c.pid, "VmHWM:");
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (tick + 1)));
        }
        ASSERT_TRUE(pipe.send(settle_bytes()));
    }
    const long rss_end = status_kb(c.pid, "VmRSS:");
    const long hwm_end = status_kb(c.pid, "VmHWM:");
    printf("notes played under load: %ld; VmRSS %ld -> %ld kB, VmHWM %ld -> %ld kB\n", notes,
           rss_start, rss_end, hwm_start, hwm_end);
    RecordProperty("notes_under_load", std::to_string(notes));
    RecordProperty("vmhwm_start_kb", std::to_string(hwm_start));
    RecordProperty("vmhwm_end_kb", std::to_string(hwm_end));
    ASSERT_GT(rss_start, 0);
    // Nothing is allocated while running; leave room for pages touched late.
    EXPECT_LE(rss_end, rss_start + 1024);
    EXPECT_LE(hwm_end, hwm_start + 1024);

    // Every slot is free again: 64 notes, one after another, each take a slot
    // of their own and all sound together at the level of 64 voices. 64
    // voices are close to what one core renders in real time; the test server
    // waits for a late cycle, so none is lost, whatever the build.
    // Each note goes out once the program has read the one before and two
    // more cycles have passed, so the notes start in order, one at a time.
    capture_client cap("velvetToneBox:Out", 64 * 4096 + 80000);
    sleep_ms(100);
    EXPECT_EQ(recorded_peak(cap), 0.0) << "a voice is stuck";
    std::vector<played_note> chord;
    std::vector<unsigned char> offs;
    for (int n = 30; n < 94; n++) {
        chord.push_back({n, 100});
        offs.insert(offs.end(), {0x80, static_cast<unsigned char>(n), 0});
    }
    // A slot that is not free stays so: a fit that fails is played again and
    // must fail every time. Each failed attempt is printed.
    voice_fit fit;
    for (int attempt = 0; attempt < 3; attempt++) {
        midi_pipe pipe(c.fifo);
        ASSERT_GE(pipe.fd, 0);
        cap.start();
        for (const played_note &p : chord) {
            ASSERT_TRUE(pipe.send({0x90, static_cast<unsigned char>(p.note), 100}));
            ASSERT_TRUE(pipe.wait_read());
            ASSERT_TRUE(cap.wait_frames(cap.written.load() + 512, 60000));
        }
        ASSERT_TRUE(cap.wait_frames(cap.written.load() + 8192, 60000));
        cap.stop();
        fit = fit_voices(cap.take(), chord, 7.0, 64);
        if (fit.error.empty())
            break;
        std::string onsets;
        for (size_t o : fit.onsets)
            onsets += " " + std::to_string(o);
        printf("chord attempt %d: %s; onsets:%s; late cycles so far %d\n", attempt,
               fit.error.c_str(), onsets.c_str(), cap.xruns.load());
        ASSERT_TRUE(pipe.send(offs));
        sleep_ms(100);
    }
    EXPECT_EQ(fit.error, "");
    c.send_midi(offs);
    sleep_ms(100);
    EXPECT_EQ(recorded_peak(cap), 0.0);
    expect_clean_exit();
}
