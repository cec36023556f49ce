// Values a sequencer client can send that raw MIDI cannot carry, through the
// built program and captured as float from its output port: every sample
// finite, no sample beyond what the held voices allow at T >= 0, and an
// in-range note afterwards still the formula.

#include "harness.h"
#include "suite.h"
#include "voice_check.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

const int all_ends[] = {INT_MIN, INT_MAX};

// Largest |sayhello(T, V)| that any T >= 0 can give, with a little to spare:
// the peak over T in [0, 1] on a grid fine enough for the fastest partial,
// or beyond T = 1, where every exponential factor is at most e^-1, the sum of
// the terms' amplitudes times that.
double tone_bound(double V)
{
    const double q = (0.5 + V) * (0.5 + V);
    const double A = q * -4.0 / 9.0 + 1.0;
    const double B = 4.0 * q;
    double harmonic = 0;
    for (int n = 1; n <= 10; n++)
        harmonic += 1.0 / n;
    const double even = 1 / 144.0 + 2 / 225.0 + 1 / 81.0 + 2 / 99.0 + 1 / 18.0;
    const double odd = 1 / 9.0 + 1 / 135.0 + 1 / 261.0 + 1 / 387.0 + 1 / 513.0;
    const double beyond = (std::fabs(A) * harmonic + q * even + B * odd) / 10.0 * exp(-1.0);
    double early = 0;
    for (double T = 0; T <= 1; T += 1e-5)
        early = std::fmax(early, std::fabs(sayhello(T, V)));
    return std::fmax(early * 1.02, beyond);
}

snd_seq_event_t note_on(int n, int velocity)
{
    return note_event(SND_SEQ_EVENT_NOTEON, 0, static_cast<unsigned char>(n),
                      static_cast<unsigned char>(velocity));
}

snd_seq_event_t controller(unsigned int param, int value)
{
    return control_event(SND_SEQ_EVENT_CONTROLLER, param, value);
}

snd_seq_event_t bend(int value)
{
    return control_event(SND_SEQ_EVENT_PITCHBEND, 0, value);
}

struct extreme_case {
    std::string what;
    std::vector<snd_seq_event_t> events;  // sent one by one, spacing_ms apart
    int spacing_ms = 20;
    std::string transpose = "0";          // the command-line argument
    int voices = 4;                       // poly
    double level = 5;                     // cutoff once the events are in
    bool silent = false;                  // no voice's frequency can be formed
    std::vector<played_note> formula;     // the recording must be exactly these voices
};

extreme_case row(std::string what, std::vector<snd_seq_event_t> events, int spacing_ms = 20,
                 std::string transpose = "0")
{
    extreme_case ec;
    ec.what = std::move(what);
    ec.events = std::move(events);
    ec.spacing_ms = spacing_ms;
    ec.transpose = std::move(transpose);
    return ec;
}

std::vector<extreme_case> cases()
{
    std::vector<extreme_case> t;
    t.push_back(row("note-on, then bend -20000", {note_on(69, 100), bend(-20000)}, 100));
    t.push_back(row("note-on, then bend -100000", {note_on(69, 100), bend(-100000)}, 100));
    for (int end : all_ends) {
        const std::string at = " at " + std::to_string(end);
        t.push_back(row("bend" + at + " under a held note", {note_on(69, 100), bend(end)}, 100));
        t.push_back(
            row("controller 3" + at + ", then note-on", {controller(3, end), note_on(69, 100)}));
        t.back().silent = true;
        t.push_back(
            row("controller 1" + at + ", then note-on", {controller(1, end), note_on(69, 100)}));
        t.back().level = end * 7.0 / 127;
        // The settings nothing reads, and numbers no controller has.
        extreme_case rest =
            row("controllers 0, 2, 4 to 15 and 2^32 - 1" + at + ", then note-on", {}, 5);
        for (unsigned int param : {0u, 2u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u,
                                   4294967295u})
            rest.events.push_back(controller(param, end));
        rest.events.push_back(note_on(69, 100));
        rest.formula = {{69, 100}};
        t.push_back(rest);
    }
    t.push_back(row("velocity 255", {note_on(69, 255)}));
    t.back().formula = {{69, 255}};
    t.push_back(row("command-line transpose 20000, note-on", {note_on(69, 100)}, 20, "20000"));
    t.back().silent = true;
    for (const char *transpose : {"12000", "2147483647"}) {
        t.push_back(row(std::string("note 255 at velocity 255, transpose ") + transpose,
                        {note_on(255, 255)}, 20, transpose));
        t.back().silent = true;
    }
    extreme_case sweep = row("a bend sweeping from -2^31 to 2^31 - 1 under 8 held notes", {}, 10);
    sweep.voices = 8;
    const int notes[8] = {21, 36, 48, 60, 69, 84, 100, 127};
    for (int k = 0; k < 8; k++)
        sweep.events.push_back(note_on(notes[k], 1 + 18 * k));
    for (int k = 0; k <= 64; k++)
        sweep.events.push_back(bend(static_cast<int>(INT_MIN + (4294967295.0 * k) / 64)));
    t.push_back(sweep);
    return t;
}

// The case's note-ons turned into note-offs, then every setting the renderer
// reads back in range (cutoff 7, no transposition, no bend).
std::vector<snd_seq_event_t> undo(const extreme_case &ec)
{
    std::vector<snd_seq_event_t> evs;
    for (snd_seq_event_t ev : ec.events)
        if (ev.type == SND_SEQ_EVENT_NOTEON) {
            ev.type = SND_SEQ_EVENT_NOTEOFF;
            evs.push_back(ev);
        }
    evs.push_back(controller(1, 127));
    evs.push_back(controller(3, 0));
    evs.push_back(bend(0));
    return evs;
}

} // namespace

class extremes : public jack_suite {};

TEST_F(extremes, any_event_values_give_finite_bounded_sound)
{
    const size_t frames = 44100;
    std::map<double, double> bounds;  // tone_bound by velocity
    for (const extreme_case &ec : cases()) {
        SCOPED_TRACE(ec.what);
        std::vector<std::string> args = default_args(-1, ec.voices);
        args[3] = ec.transpose;
        double allowed = 0;
        for (const snd_seq_event_t &ev : ec.events)
            if (ev.type == SND_SEQ_EVENT_NOTEON && ev.data.note.velocity > 0) {
                const double v = ev.data.note.velocity / 127.0;
                auto known = bounds.find(v);
                if (known == bounds.end())
                    known = bounds.emplace(v, tone_bound(v)).first;
                allowed += v * std::fabs(ec.level) * known->second / ec.voices;
            }
        // A recording the server reported a late cycle in may have a gap, so
        // its fit to the formula is not judged: the case runs again, up to
        // three times.
        for (int attempt = 0; attempt < 3; attempt++) {
            child c;
            ASSERT_TRUE(start_synth_running(c, args)) << c.err();
            capture_client cap("velvetToneBox:Out", frames + 8192);
            const int xruns = cap.xruns.load();
            cap.start();
            for (const snd_seq_event_t &ev : ec.events) {
                c.send_events({ev});
                sleep_ms(ec.spacing_ms);
            }
            ASSERT_TRUE(cap.wait_frames(frames));
            cap.stop();
            std::vector<float> got = cap.take();
            got.resize(frames);

            size_t bad = 0;
            while (bad < got.size() && std::isfinite(got[bad]) && std::fabs(got[bad]) <= allowed)
                bad++;
            EXPECT_EQ(bad, got.size()) << "frame " << bad << " is " << got[bad] << ", at most "
                                       << allowed << " allowed";
            if (ec.silent) {
                EXPECT_EQ(peak(got), 0.0);
            }
            // The first quarter second holds each note's onset and loudest part.
            const std::vector<float> start(got.begin(), got.begin() + frames / 4);
            const std::string fit =
                ec.formula.empty() ? "" : fit_voices(start, ec.formula, ec.level, ec.voices).error;
            if (fit.empty() || cap.xruns.load() == xruns || attempt == 2) {
                EXPECT_EQ(fit, "");
                c.send_events(undo(ec));
                sleep_ms(50);
                EXPECT_EQ(play_and_fit(c, cap, {0x90, 60, 100}, {{60, 100}}, 7.0, ec.voices).error,
                          "");
                expect_clean_stop(c);
                break;
            }
            expect_clean_stop(c);
        }
    }
}
