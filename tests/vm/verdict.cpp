// Judges what tests/vm/cases left in the results folder of scripts/check-vm:
// the program's messages and exit statuses, the sequencer as aconnect and
// /proc/asound/seq/clients showed it, and every recording against the tone.
// Usage: vm_verdict RESULTS [gtest options]

#include "harness.h"
#include "vm_results.h"
#include "voice_check.h"
#include "../../src/sub_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

const size_t cycle = 1024;   // the guest server's period
const int voices = 4;        // poly of every run in the guest

// Lines of a sequencer listing from the one starting with head up to the next
// client's: the client's own block.
std::vector<std::string> block(const std::string &listing, const std::string &head,
                               const std::string &next_client)
{
    std::vector<std::string> found;
    bool in = false;
    for (const std::string &l : lines(listing)) {
        if (l.compare(0, next_client.size(), next_client) == 0)
            in = l.find(head) != std::string::npos;
        if (in)
            found.push_back(l);
    }
    return found;
}

std::string joined(const std::vector<std::string> &ls)
{
    std::string s;
    for (const std::string &l : ls)
        s += l + "\n";
    return s;
}

// What the program's client is in a listing of aconnect -l and of
// /proc/asound/seq/clients: names, type and its one port's capabilities.
void expect_program_client(const std::string &run, const std::string &snapshot)
{
    SCOPED_TRACE(run + " " + snapshot);
    const std::vector<std::string> a =
        block(result(run + "." + snapshot + "-aconnect"), "'velvetToneBox' [type=user", "client ");
    ASSERT_GE(a.size(), 2u) << "aconnect -l does not list the client 'velvetToneBox':\n"
                            << result(run + "." + snapshot + "-aconnect");
    EXPECT_EQ(a[1], "    0 'velvetToneBox   '") << joined(a);
    const std::vector<std::string> p =
        block(result(run + "." + snapshot + "-clients"), "\"velvetToneBox\" [User", "Client ");
    ASSERT_GE(p.size(), 2u) << "/proc/asound/seq/clients does not list the client:\n"
                            << result(run + "." + snapshot + "-clients");
    // One port, writable and subscribable for writing (W), not readable (-).
    EXPECT_EQ(p[1], "  Port   0 : \"velvetToneBox\" (-We-)") << joined(p);
    for (size_t i = 2; i < p.size(); i++)
        EXPECT_EQ(p[i].find("  Port "), std::string::npos) << "a second port: " << p[i];
}

// A number after "label :" in a client's block, -1 if missing.
long field(const std::vector<std::string> &blk, const std::string &label)
{
    for (const std::string &l : blk) {
        const size_t at = l.find(label);
        if (at != std::string::npos)
            return strtol(l.c_str() + l.find(':', at) + 1, nullptr, 10);
    }
    return -1;
}

}  // namespace

TEST(vm_start, without_the_sequencer_modules_it_says_so)
{
    EXPECT_EQ(result("no-sequencer.err"), "Error opening ALSA sequencer.\n");
    EXPECT_EQ(result("no-sequencer.out"), "");
    EXPECT_EQ(result("no-sequencer.status"), "1\n");
}

// The x86-64 guest runs the build's own test of it (tests/vm/cases).
TEST(vm_start, memory_locked_by_an_ordinary_user_without_a_memlock_limit)
{
    if (result("machine") != "x86_64\n")
        GTEST_SKIP() << "the build's tests run in the x86-64 guest alone";
    const std::string log = result("memlock-user.log");
    EXPECT_EQ(result("memlock-user.status"), "0\n") << log;
    EXPECT_NE(log.find("[       OK ] startup_user.memory_is_locked_for_a_user_without_a_memlock_limit"),
              std::string::npos)
        << log;
}

TEST(vm_start, client_and_port_as_the_kernel_shows_them)
{
    expect_program_client("startup", "running");
    expect_program_client("sound", "connected");
    expect_program_client("overrun", "resumed");
}

TEST(vm_start, subscription_from_the_midi_source)
{
    const std::string listing = result("sound.connected-aconnect");
    const std::vector<std::string> source = lines(result("midi-client"));
    ASSERT_EQ(source.size(), 1u) << "the guest did not name its MIDI source";
    const std::vector<std::string> v = block(listing, "'" + source[0] + "'", "client ");
    ASSERT_FALSE(v.empty()) << "no client '" << source[0] << "':\n" << listing;
    const std::string from = v[0].substr(7, v[0].find(':') - 7) + ":0";
    const std::vector<std::string> p = block(listing, "'velvetToneBox'", "client ");
    EXPECT_NE(joined(p).find("Connected From: " + from), std::string::npos) << joined(p);
}

struct run_case {
    const char *run;
    const char *signal;
};

TEST(vm_stop, each_run_ends_with_status_0_and_leaves_the_sequencer)
{
    const run_case runs[] = {{"startup", "SIGINT"}, {"sound", "SIGTERM"}, {"overrun", "SIGTERM"}};
    for (const run_case &r : runs) {
        SCOPED_TRACE(std::string(r.run) + " run, stopped with " + r.signal);
        const std::string status = result(std::string(r.run) + ".status");
        EXPECT_EQ(status, "0\n") << (status == "hung\n"   ? "no end within 20 s"
                                     : atoi(status.c_str()) > 128 ? "ended by a signal"
                                                                 : "");
        EXPECT_EQ(result(std::string(r.run) + ".out"), "Rate = 44100\nClosing JACK client.\n");
        EXPECT_EQ(result(std::string(r.run) + ".err"), "");
        for (const char *what : {".gone-aconnect", ".gone-clients"}) {
            const std::string after = result(std::string(r.run) + what);
            EXPECT_FALSE(after.empty()) << what << " was not taken";
            EXPECT_EQ(after.find("velvetToneBox"), std::string::npos) << what << ":\n" << after;
        }
    }
}

namespace {

// A recording and the frames at which its commands ran.
struct take {
    std::vector<float> x;
    std::vector<size_t> sent;
    std::string log;
};

take load(const std::string &name)
{
    take t;
    t.log = result(name + ".log");
    const std::string raw = result(name + ".raw");
    t.x.resize(raw.size() / sizeof(float));
    memcpy(t.x.data(), raw.data(), t.x.size() * sizeof(float));
    for (const std::string &l : lines(t.log))
        if (l.compare(0, 6, "frame ") == 0)
            t.sent.push_back(strtoul(l.c_str() + 6, nullptr, 10));
    return t;
}

// One voice of a monophonic line: it starts at a cycle boundary no earlier
// than command `from` ran, and, when released, ends at a cycle boundary no
// earlier than command `until` ran.
struct lone_voice {
    int note;            // with the transposition added
    int velocity;
    double bend;
    double cutoff;
    size_t from;
    int until;           // -1: held to the end of the recording
};

// The voice from T = 0 at the given bend: velocity x cutoff x tone / poly.
std::vector<double> bent_wave(const lone_voice &v, size_t frames)
{
    const double step = note_frequency(v.note, v.bend) / 19404000.0;
    const double vel = v.velocity / 127.0;
    std::vector<double> w(frames);
    double t = 0;
    for (size_t k = 0; k < frames; k++) {
        w[k] = vel * v.cutoff * sayhello(t, vel) / voices;
        t += step;
    }
    return w;
}

// Largest difference over [from, to) between the rest and the voice w that
// starts at onset; NaN counts as infinitely far.
double distance(const std::vector<double> &rest, const std::vector<double> &w, size_t onset,
                size_t from, size_t to)
{
    double d = 0;
    for (size_t k = from; k < to; k++)
        d = std::fmax(d, std::isnan(rest[k]) ? INFINITY : std::fabs(rest[k] - w[k - onset]));
    return d;
}

// Explain a recording as the voices one after another, with silence before,
// between and after them; empty when it fits, else what does not. Where one
// voice hands over to the next, the renderer may still play the old one in
// the new one's first cycle: it visits the old slot before the main thread
// releases it and the new slot after the note-on.
std::string explain_in_turn(const take &t, const std::vector<lone_voice> &line)
{
    const double tolerance = 1e-6;
    std::vector<double> rest(t.x.begin(), t.x.end());
    const size_t n = rest.size();
    auto frame = [&](size_t k) {
        return "frame " + std::to_string(k) + " (" + std::to_string(t.x[k]) + ")";
    };
    size_t at = 0;
    for (size_t i = 0; i < line.size(); i++) {
        const lone_voice &v = line[i];
        const std::string which =
            "voice " + std::to_string(i) + " (note " + std::to_string(v.note) + ")";
        if (v.from >= t.sent.size() || (v.until >= 0 && size_t(v.until) >= t.sent.size()))
            return "the commands did not all run:\n" + t.log;
        size_t j = at;
        while (j < n && !(std::fabs(rest[j]) > tolerance))
            j++;
        if (j == n)
            return which + " is not heard after frame " + std::to_string(at);
        const size_t onset = j / cycle * cycle;
        if (onset < at)
            return which + " starts inside the cycle at " + std::to_string(onset);
        if (onset < t.sent[v.from])
            return which + " sounds at " + frame(j) + ", before it was sent at frame " +
                   std::to_string(t.sent[v.from]);
        const std::vector<double> w = bent_wave(v, n - onset);
        // Whole cycles that the voice explains.
        size_t end = onset;
        double worst = 0;
        for (; end < n; end = std::min(end + cycle, n)) {
            const double d = distance(rest, w, onset, end, std::min(end + cycle, n));
            if (!(d <= tolerance))
                break;
            worst = std::fmax(worst, d);
        }
        // The first frame the voice does not explain, for the messages.
        size_t off = end;
        while (off + 1 < n && distance(rest, w, onset, off, off + 1) <= tolerance)
            off++;
        const std::string got_want =
            off < n ? frame(off) + ", want " + std::to_string(w[off - onset]) : "";
        if (end - onset < 2 * cycle)
            return which + " does not follow the tone from frame " + std::to_string(onset) +
                   ": " + got_want;
        if (v.until < 0 && end != n)
            return which + " stops following the tone while held: " + got_want;
        if (v.until >= 0 && end < t.sent[size_t(v.until)])
            return which + " stops at frame " + std::to_string(end) +
                   ", before its release was sent at " + std::to_string(t.sent[size_t(v.until)]);
        // One cycle more of this voice when what is left there is the next
        // voice's first cycle; the next voice then starts there.
        at = end;
        if (i + 1 < line.size() && end < n) {
            const size_t stop = std::min(end + cycle, n);
            std::vector<double> both(rest.begin() + long(end), rest.begin() + long(stop));
            for (size_t k = end; k < stop; k++)
                both[k - end] -= w[k - onset];
            const std::vector<double> next = bent_wave(line[i + 1], stop - end);
            double d = 0;
            for (size_t k = 0; k < both.size(); k++)
                d = std::fmax(d, std::fabs(both[k] - next[k]));
            if (d <= tolerance) {
                printf("  %s sounds on in the next voice's first cycle\n", which.c_str());
                end = stop;
            }
        }
        for (size_t k = onset; k < end; k++)
            rest[k] -= w[k - onset];
        printf("  %s: frames %zu to %zu, largest difference from the tone %.3g\n", which.c_str(),
               onset, end, worst);
    }
    for (size_t k = at; k < n; k++)
        if (!(std::fabs(rest[k]) <= tolerance))
            return frame(k) + " sounds after the last voice";
    return "";
}

struct recording_case {
    const char *name;
    const char *what;
    std::vector<lone_voice> line;
};

}  // namespace

TEST(vm_sound, recordings_follow_the_tone)
{
    const double full = 127 * 7 / 127.0;   // controller 1 at 127
    const recording_case cases[] = {
        {"notes", "amidi: note-on, velocity-0 note-on, running status, note-off",
         {{69, 100, 0, 5, 0, 1}, {60, 127, 0, 5, 1, 2}}},
        {"file", "aplaymidi: a Standard MIDI File",
         {{64, 90, 0, 5, 0, 0}, {67, 127, 0, 5, 0, 0}}},
        {"controllers", "amidi: level and transposition in running status, the wheel half up",
         {{66, 127, 0.5, full, 0, 1}}},
        {"overrun", "a note after the kernel's queue overflowed", {{69, 100, 0, 5, 0, -1}}},
    };
    for (const recording_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.what);
        printf("%s:\n", c.name);
        const take t = load(c.name);
        ASSERT_FALSE(t.x.empty()) << "no recording; its log:\n" << t.log;
        EXPECT_EQ(explain_in_turn(t, c.line), "");
        for (const std::string &l : lines(t.log)) {
            if (l.compare(0, 7, "status ") == 0) {
                EXPECT_EQ(l, "status 0") << "a command failed:\n" << t.log;
            }
        }
    }
}

TEST(vm_sound, chord_in_running_status)
{
    const take t = load("chord");
    ASSERT_FALSE(t.x.empty() || t.sent.empty()) << "no recording; its log:\n" << t.log;
    const std::vector<played_note> notes{{64, 80}, {67, 100}, {71, 127}};
    const voice_fit fit = fit_voices(t.x, notes, 5, voices, cycle);
    EXPECT_EQ(fit.error, "");
    for (size_t onset : fit.onsets)
        EXPECT_GE(onset, t.sent[0]) << "a note sounds before it was sent";
}

// Four notes at once with 1, 2, 4 and 8 tone threads. On x86-64 each
// recording has exactly the bits of its voices added in slot order, on the
// one path that gives the first run's (the guest's processor picks it; this
// one runs every x86-64 path). The NEON path does not run here: an arm64
// guest's runs are held to the first one's bits instead, wherever their
// voices started in the same cycles relative to each other.
TEST(vm_threads, chord_has_the_same_bits_for_every_thread_count)
{
    const bool exact_here = result("machine") == "x86_64\n";
    const std::vector<played_note> notes{{64, 80}, {67, 100}, {71, 127}, {74, 60}};
    std::vector<tone_path_id> paths;
    for (int p = 0; p < tone_path_count; p++)
        if (tone_path_runs(static_cast<tone_path_id>(p)))
            paths.push_back(static_cast<tone_path_id>(p));
    take first;
    voice_fit first_fit;
    for (const char *threads : {"1", "2", "4", "8"}) {
        const std::string run = std::string("threads-") + threads;
        SCOPED_TRACE(run);
        EXPECT_EQ(result(run + ".status"), "0\n");
        EXPECT_EQ(result(run + ".err"), "");
        const take t = load(run);
        ASSERT_FALSE(t.x.empty()) << "no recording; its log:\n" << t.log;
        const voice_fit fit = fit_voices(t.x, notes, 5, voices, cycle);
        ASSERT_EQ(fit.error, "");
        if (exact_here) {
            // The paths whose sum has this recording's bits; after the first
            // run only the path that gave it is left.
            std::vector<tone_path_id> exact;
            for (tone_path_id p : paths) {
                const std::vector<float> sum =
                    summed_voices(notes, fit.onsets, 5, voices, t.x.size(), p);
                if (memcmp(sum.data(), t.x.data(), t.x.size() * sizeof(float)) == 0)
                    exact.push_back(p);
            }
            EXPECT_FALSE(exact.empty()) << "no path's sum has the recording's bits";
            paths = exact;
            continue;
        }
        if (first.x.empty()) {
            first = t;
            first_fit = fit;
            continue;
        }
        const size_t at = *std::min_element(fit.onsets.begin(), fit.onsets.end());
        const size_t first_at = *std::min_element(first_fit.onsets.begin(), first_fit.onsets.end());
        bool aligned = true;
        for (size_t k = 0; k < notes.size(); k++)
            aligned = aligned && fit.onsets[k] - at == first_fit.onsets[k] - first_at;
        if (!aligned)
            continue;  // the notes met the cycles otherwise: nothing to compare
        const size_t n = std::min(t.x.size() - at, first.x.size() - first_at);
        EXPECT_EQ(memcmp(t.x.data() + at, first.x.data() + first_at, n * sizeof(float)), 0)
            << "the recording's bits differ from one thread's";
    }
}

TEST(vm_overrun, the_kernel_drops_events_while_stopped)
{
    EXPECT_EQ(result("flood.status"), "0\n") << "aplaymidi did not send the flood within 60 s";
    const std::vector<std::string> stopped =
        block(result("overrun.stopped-clients"), "\"velvetToneBox\" [User", "Client ");
    ASSERT_FALSE(stopped.empty()) << result("overrun.stopped-clients");
    EXPECT_GT(field(stopped, "Alloc failures"), 0) << "the input pool did not overflow:\n"
                                                   << joined(stopped);
    // Resumed, the program has read its queue empty.
    const std::vector<std::string> resumed =
        block(result("overrun.resumed-clients"), "\"velvetToneBox\" [User", "Client ");
    ASSERT_FALSE(resumed.empty()) << "the program's client is gone after SIGCONT:\n"
                                  << result("overrun.resumed-clients");
    EXPECT_EQ(field(resumed, "Cells in use"), 0) << joined(resumed);
}

int main(int argc, char **argv)
{
    return run_verdicts(argc, argv, "vm_verdict RESULTS [gtest options]");
}
