// The sound end to end: the built program on a real JACK server (jackd, or
// PipeWire with VELVET_TEST_SERVER=pipewire under pw-jack), its output
// port recorded by a capture client while notes and controllers go in
// through the sequencer stand-in's pipe.

#include "harness.h"
#include "tone_support.h"
#include "unit_file.h"
#include "voice_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

const double pi = 3.14159265358979323846;
const int voices = 4;  // poly of every run here

// The first frames of a lone voice from note-on: velocity x cutoff x the tone
// at T = k x step (built by repeated addition) / poly, rounded to float.
std::vector<float> lone_voice(double step, double v, double level, size_t frames)
{
    std::vector<float> out(frames);
    double T = 0;
    for (size_t k = 0; k < frames; k++) {
        out[k] = static_cast<float>(0.0 + v * level * sayhello(T, v) / voices);
        T = T + step;
    }
    return out;
}

// Largest difference from the formula over every comparison of this run.
double worst_abs = 0;
long worst_ulps = 0;

// Frequency of the strongest component between near / 1.6 and near x 1.6: the
// peak of a Hann-windowed DFT, searched by the hertz and then to a hundredth.
double peak_frequency(const float *x, size_t n, double rate, double near)
{
    std::vector<double> w(n);
    for (size_t k = 0; k < n; k++)
        w[k] = x[k] * (0.5 - 0.5 * cos(2 * pi * static_cast<double>(k) / static_cast<double>(n)));
    auto power = [&](double f) {
        double re = 0, im = 0;
        const double d = 2 * pi * f / rate;
        for (size_t k = 0; k < n; k++) {
            re += w[k] * cos(d * static_cast<double>(k));
            im -= w[k] * sin(d * static_cast<double>(k));
        }
        return re * re + im * im;
    };
    auto best_in = [&](double from, double to, double step) {
        double best = from, best_power = -1;
        for (double f = from; f <= to; f += step) {
            const double p = power(f);
            if (p > best_power) {
                best_power = p;
                best = f;
            }
        }
        return best;
    };
    const double coarse = best_in(near / 1.6, near * 1.6, 1.0);
    return best_in(coarse - 1.0, coarse + 1.0, 0.01);
}

// One recording: the samples and where each process cycle begins in them.
struct recording {
    std::vector<float> x;
    std::vector<size_t> cycle;  // start of each cycle; one past the end last
    // First cycle holding a sample that is not exactly 0; -1 if none.
    int first_sounding() const
    {
        for (size_t c = 0; c + 1 < cycle.size(); c++)
            for (size_t k = cycle[c]; k < cycle[c + 1]; k++)
                if (x[k] != 0.0f)
                    return static_cast<int>(c);
        return -1;
    }
};

// Record while sending midi, then doing what `during` does, if anything.
// A recording the server ran late in is taken again: the note is released
// and played afresh, which restarts it from T = 0 in a free slot.
recording record(capture_client &cap, child &c, const std::vector<unsigned char> &midi,
                 unsigned char n, size_t frames, const std::function<void()> &during = {})
{
    recording r;
    for (int attempt = 0; attempt < 3; attempt++) {
        const int xruns = cap.xruns.load();
        cap.start();
        sleep_ms(50);
        c.send_midi(midi);
        if (during)
            during();
        EXPECT_TRUE(cap.wait_frames(frames));
        cap.stop();
        r.x = cap.take();
        const size_t cycles = std::min(cap.cycles.load(), cap.cycle_starts.size());
        r.cycle.assign(cap.cycle_starts.begin(), cap.cycle_starts.begin() + cycles);
        r.cycle.push_back(r.x.size());
        if (cap.xruns.load() == xruns)
            break;
        printf("the server ran late during a recording; taking it again\n");
        c.send_midi({0x80, n, 0});
        sleep_ms(100);
    }
    return r;
}

// Compare frames from `at` on with the lone voice's; count what differs by
// more than float rounding and keep the largest difference.
int mismatches(const recording &r, size_t at, const std::vector<float> &want)
{
    int bad = 0;
    for (size_t k = 0; k < want.size() && at + k < r.x.size(); k++) {
        const float got = r.x[at + k];
        const long u = ulps(got, want[k]);
        worst_ulps = std::max(worst_ulps, u);
        worst_abs = std::max(worst_abs, std::fabs(static_cast<double>(got) - want[k]));
        if (u > 1 && bad++ == 0)
            ADD_FAILURE() << "frame " << k << " of the note: " << got << " want " << want[k];
    }
    return bad;
}

struct note_case {
    const char *what;
    std::vector<unsigned char> before;  // controller or bend messages
    int n, velocity;
    int transpose;   // what they must set
    double bend;
    double level;
    double hz;       // the note's frequency by the rule for this bend
};

// Send the case, check the first cycles against the formula and, at full
// velocity where only the 443.75 Hz series sounds, measure the pitch.
void play_case(capture_client &cap, child &c, const note_case &nc, double rate)
{
    SCOPED_TRACE(nc.what);
    std::vector<unsigned char> midi = nc.before;
    midi.insert(midi.end(), {0x90, static_cast<unsigned char>(nc.n),
                             static_cast<unsigned char>(nc.velocity)});
    const size_t frames = static_cast<size_t>(rate);
    const recording r = record(cap, c, midi, static_cast<unsigned char>(nc.n), frames);
    const int first = r.first_sounding();
    ASSERT_GE(first, 1) << "the note must start after some silence";
    for (size_t k = 0; k < r.cycle[first]; k++)
        ASSERT_EQ(r.x[k], 0.0f) << "before the note, frame " << k;
    const size_t start = r.cycle[first];
    EXPECT_EQ(r.x[start], 0.0f) << "the first sounding cycle starts at T = 0";
    const double v = nc.velocity / 127.0;
    const double step = note_frequency(nc.n + nc.transpose, nc.bend) / 19404000.0;
    EXPECT_EQ(mismatches(r, start, lone_voice(step, v, nc.level, 8192)), 0);

    if (nc.velocity == 127) {
        const size_t n = std::min<size_t>(static_cast<size_t>(rate / 2), r.x.size() - start);
        const double slow = nc.hz * 443.75 / 440 * rate / 44100;
        const double got = peak_frequency(&r.x[start], n, rate, slow);
        EXPECT_NEAR(got / slow, 1.0, 3e-4) << "measured " << got << " Hz, want " << slow;
    }
}

// End the program as a user would, so the server is left with no dead client.
void stop_synth(child &c)
{
    c.send_signal(SIGINT);
    const exit_result r = c.wait_exit();
    EXPECT_TRUE(r.exited && r.status == 0) << "the program did not shut down cleanly";
}

void report_worst()
{
    printf("largest difference from the formula so far: %.3g (%ld float ulps)\n", worst_abs,
           worst_ulps);
}

class sound : public ::testing::Test {
protected:
    static jack_server *server;
    static void SetUpTestSuite() { server = new jack_server(44100, 256); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void TearDown() override { report_worst(); }
};
jack_server *sound::server = nullptr;

}  // namespace

TEST_F(sound, notes_controllers_and_bend)
{
    const double mid69 = note_frequency(69, 0);
    const note_case cases[] = {
        {"note 69", {}, 69, 127, 0, 0, 5, 8.176 * std::pow(2.0, 69 / 12.0)},
        {"note 60", {}, 60, 127, 0, 0, 5, 8.176 * 32},
        {"velocity acts on colour and level", {}, 69, 40, 0, 0, 5, 0},
        {"controller 1 sets the level", {0xB0, 1, 127}, 69, 100, 0, 0, 7, 0},
        {"controller 1 at 0 silences", {0xB0, 1, 0}, 69, 100, 0, 0, 0, 0},
        {"controller 3 transposes by 6", {0xB0, 3, 64}, 60, 127, 6, 0, 5,
         8.176 * std::pow(2.0, 66 / 12.0)},
        {"wheel at the top", {0xE0, 0x7F, 0x7F}, 69, 127, 0, 8191 / 8192.0, 5,
         mid69 * (1 + 8191 / 8192.0)},
        {"wheel half up", {0xE0, 0x00, 0x60}, 69, 127, 0, 0.5, 5, mid69 * 1.5},
        {"wheel at the bottom", {0xE0, 0x00, 0x00}, 69, 127, 0, -1, 5, mid69 * 0.5},
    };
    for (const note_case &nc : cases) {
        child c;
        ASSERT_TRUE(start_synth_running(c, default_args(-1, voices))) << c.err();
        EXPECT_EQ(c.out(), "Rate = 44100\n");
        capture_client cap("velvetToneBox:Out", 44100 + 8192);
        if (nc.level == 0) {
            // Silence throughout: nothing to find a first cycle in.
            std::vector<unsigned char> midi = nc.before;
            midi.insert(midi.end(), {0x90, 69, 100});
            const recording r = record(cap, c, midi, 69, 22050);
            for (size_t k = 0; k < r.x.size(); k++)
                ASSERT_EQ(r.x[k], 0.0f) << nc.what << ", frame " << k;
        } else {
            play_case(cap, c, nc, 44100);
        }
        stop_synth(c);
    }
}

TEST_F(sound, note_off_silences_from_the_next_cycle)
{
    child c;
    ASSERT_TRUE(start_synth_running(c, default_args(-1, voices))) << c.err();
    capture_client cap("velvetToneBox:Out", 44100);
    const recording r =
        record(cap, c, {0x90, 69, 100}, 69, 44100, [&] {
            sleep_ms(300);
            c.send_midi({0x80, 69, 0});
        });
    const int first = r.first_sounding();
    ASSERT_GE(first, 1);
    // The first cycle after the note's start that is silent all through.
    size_t off = 0;
    for (size_t cy = static_cast<size_t>(first); cy + 1 < r.cycle.size() && !off; cy++) {
        bool silent = true;
        for (size_t k = r.cycle[cy]; k < r.cycle[cy + 1] && silent; k++)
            silent = r.x[k] == 0.0f;
        if (silent)
            off = cy;
    }
    ASSERT_NE(off, 0u) << "the note never stopped";
    const size_t start = r.cycle[first], end = r.cycle[off];
    ASSERT_GT(end - start, 44100u / 5) << "the note sounded for 300 ms";
    // Every cycle up to the note-off is complete, then nothing sounds again.
    const double step = note_frequency(69, 0) / 19404000.0;
    EXPECT_EQ(mismatches(r, start, lone_voice(step, 100 / 127.0, 5, end - start)), 0);
    for (size_t k = end; k < r.x.size(); k++)
        ASSERT_EQ(r.x[k], 0.0f) << "frame " << k - end << " after the last sounding cycle";
    stop_synth(c);
}

TEST_F(sound, a_period_change_under_a_sounding_note_leaves_it_exact)
{
    child c;
    ASSERT_TRUE(start_synth_running(c, default_args(-1, voices))) << c.err();
    capture_client cap("velvetToneBox:Out", 2 * 44100);
    const jack_nframes_t before = jack_get_buffer_size(cap.client), after = before / 2;
    // Each attempt flips the period, 300 ms into the note.
    const recording r = record(cap, c, {0x90, 69, 127}, 69, 44100, [&] {
        sleep_ms(300);
        const jack_nframes_t now = jack_get_buffer_size(cap.client);
        EXPECT_EQ(jack_set_buffer_size(cap.client, now == before ? after : before), 0);
    });
    std::vector<size_t> sizes;
    for (size_t cy = 0; cy + 2 < r.cycle.size(); cy++)
        if (sizes.empty() || sizes.back() != r.cycle[cy + 1] - r.cycle[cy])
            sizes.push_back(r.cycle[cy + 1] - r.cycle[cy]);
    std::string seen;
    for (size_t n : sizes)
        seen += " " + std::to_string(n);
    printf("cycle lengths in the recording, in order:%s\n", seen.c_str());
    EXPECT_GE(sizes.size(), 2u) << "the period did not change while recording";
    const int first = r.first_sounding();
    ASSERT_GE(first, 1);
    const size_t start = r.cycle[first];
    const double step = note_frequency(69, 0) / 19404000.0;
    EXPECT_EQ(mismatches(r, start, lone_voice(step, 1.0, 5, r.x.size() - start)), 0);
    jack_set_buffer_size(cap.client, before);
    stop_synth(c);
}

TEST(sound_48000, reports_the_rate_and_plays_sharp)
{
    jack_server server(48000, 256);
    child c;
    ASSERT_TRUE(start_synth_running(c, default_args(-1, voices))) << c.err();
    EXPECT_EQ(c.out(), "Rate = 48000\n");
    capture_client cap("velvetToneBox:Out", 48000 + 8192);
    ASSERT_EQ(cap.rate, 48000u);
    // The same frames as at 44100: only the server runs them faster.
    play_case(cap, c, {"note 69 at 48000", {}, 69, 127, 0, 0, 5, note_frequency(69, 0)}, 48000);
    stop_synth(c);
    report_worst();
}

// The program's user unit, its command line expanded from the defaults file
// as systemd expands it: on jackd as shipped, on a PipeWire at 48000 (a stock
// desktop's rate, 44100 allowed as the README's drop-in allows it) with the
// wrapper a user sets there. Either way it plays at 44100, in tune.
TEST(sound_unit, the_units_command_line_plays_at_44100)
{
    const bool pipewire = test_server_kind() == server_kind::pipewire;
    jack_server server(pipewire ? 48000 : 44100, 256, 0, server_mode::synchronous, {44100});
    temp_dir home;
    std::ofstream(home.file("user")) << (pipewire ? "VELVET_WRAPPER=pw-jack\n" : "")
                                     << "VELVET_POLY=" << voices << "\n";
    const unit_service unit =
        read_unit(VELVET_SOURCE_DIR "/connect/velvettonebox.service",
                  {{"/etc/default/velvettonebox", VELVET_SOURCE_DIR "/connect/velvettonebox.default"},
                   {"%h/.config/velvettonebox", home.file("user")}});
    run_options opt;
    for (const auto &e : unit.environment)
        opt.env.push_back(e.first + "=" + e.second);
    // The built program where systemd finds the package's.
    const std::string bin = VELVET_BINARY;
    opt.env.push_back("PATH=" + bin.substr(0, bin.rfind('/')) + ":" + getenv("PATH"));
    child c;
    start_command(c, unit.argv, opt);
    ASSERT_TRUE(c.wait_for_output("Rate = ")) << c.err();
    EXPECT_EQ(c.out(), "Rate = 44100\n");
    capture_client cap("velvetToneBox:Out", 44100 + 8192);
    play_case(cap, c, {"note 69 from the unit", {}, 69, 127, 0, 0, 5, note_frequency(69, 0)}, 44100);
    // PipeWire's JACK reports the rate a client asked for before it joins the
    // graph; once in, the recorder sees the rate the graph really runs at.
    EXPECT_EQ(jack_get_sample_rate(cap.client), 44100u) << "the server did not switch to 44100";
    stop_synth(c);
    report_worst();
}
