// Judges what tests/vm/cases-box left: the server unit's lines while its card
// was missing, once it came, and when it went and came back; the rate the
// loopback card ran at; the program's rate line; the notes recorded from the
// loopback's capture side against the tone; and how long the box took to
// play at boot, after a server restart and after the card came back.
// Usage: vm_verdict_box RESULTS/box [gtest options]

#include "harness.h"
#include "vm_results.h"
#include "voice_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int poly = 8;          // VELVET_POLY of the shipped defaults
const double level = 5;      // controller 1 at start-up
const played_note note{69, 100};   // amidi's 90 45 64
const double tolerance = 1e-6;     // as the other sound checks, above 32-bit rounding

// The value after "name:" in ALSA's hw_params listing.
std::string hw_param(const std::string &params, const std::string &name)
{
    const std::vector<std::string> l = lines_with(params, name + ": ");
    return l.empty() ? "" : l[0].substr(l[0].find(": ") + 2);
}

// The "what seconds" lines of a times file.
std::map<std::string, double> times(const std::string &run)
{
    std::map<std::string, double> t;
    std::istringstream in(result(run + ".times"));
    std::string what;
    for (double s; in >> what >> s;)
        t[what] = s;
    return t;
}

// The first channel of the frames that arecord took, as samples from -1 to 1.
std::vector<double> recording(const std::string &run, std::string &why)
{
    const std::string params = result(run + ".hw_params");
    const std::string format = hw_param(params, "format");
    const size_t channels = strtoul(hw_param(params, "channels").c_str(), nullptr, 10);
    if (channels == 0) {
        why = "no channel count in the card's hw_params:\n" + params;
        return {};
    }
    const std::string raw = result(run + ".raw");
    std::vector<double> x(raw.size() / (4 * channels));
    for (size_t k = 0; k < x.size(); k++) {
        const char *sample = raw.data() + 4 * channels * k;
        if (format == "FLOAT_LE") {
            float f;
            memcpy(&f, sample, 4);
            x[k] = f;
        } else if (format == "S32_LE") {
            int32_t i;
            memcpy(&i, sample, 4);
            x[k] = i / 2147483648.0;
        } else {
            why = "the server plays in " + format + ", which this verdict does not read";
            return {};
        }
    }
    if (x.empty())
        why = "no recording; arecord said:\n" + result(run + ".arecord");
    return x;
}

// Where the note starts in x (its frame at T = 0), and how far the frames
// from there differ from the lone voice's at most; empty when it does not fit.
std::string fit_note(const std::vector<double> &x, size_t frames, size_t &onset)
{
    size_t first = 0;
    while (first < x.size() && !(std::fabs(x[first]) > tolerance))
        first++;
    if (first == x.size())
        return "the note is not heard";
    if (first == 0 || first + frames > x.size())
        return "the note is not whole in the recording (frame " + std::to_string(first) + " of " +
               std::to_string(x.size()) + ")";
    const std::vector<double> w = voice_wave(note, level, poly, frames);
    // At T = 0 the tone is 0: the voice starts on the frame before the first
    // that sounds, or, when that one is as small as rounding, on it.
    std::string why;
    for (size_t start : {first - 1, first}) {
        size_t k = 0;
        while (k < frames && std::fabs(x[start + k] - w[k]) <= tolerance)
            k++;
        if (k == frames) {
            onset = start;
            return "";
        }
        if (why.empty())
            why = "from frame " + std::to_string(start) + ", frame " + std::to_string(k) +
                  " of the note is " + std::to_string(x[start + k]) + ", want " +
                  std::to_string(w[k]);
    }
    return why;
}

}  // namespace

TEST(vm_box, a_missing_card_is_one_line_and_the_server_waits)
{
    const std::string missing = result("missing.journal");
    const std::vector<std::string> said = lines_with(missing, "velvettonebox-jackd: ");
    ASSERT_EQ(said.size(), 1u) << missing;
    // The line names the cards there were instead, as /proc/asound/cards
    // showed them then: the guest's MIDI source.
    const std::string cards = result("missing.cards");
    std::vector<std::string> names;
    std::istringstream in(cards);
    for (std::string l; std::getline(in, l);) {
        const size_t open = l.find('['), close = l.find_first_of(" ]", open);
        if (l.find(" [") != std::string::npos && l.find("]:") != std::string::npos)
            names.push_back(l.substr(open + 1, close - open - 1));
    }
    ASSERT_FALSE(names.empty()) << "no card in the guest:\n" << cards;
    std::sort(names.begin(), names.end());
    std::string others;
    for (const std::string &n : names)
        others += (others.empty() ? "" : ", ") + n;
    EXPECT_EQ(said[0], "velvettonebox-jackd: no sound card VELVET_JACK_CARD=Loopback (cards now: " +
                           others + "); waiting for it to be plugged in");
    EXPECT_EQ(lines_with(missing, "vm_unit_run: exit").size(), 0u) << "it did not wait:\n"
                                                                    << missing;
    const std::string plugged = result("plugged.seconds");
    EXPECT_NE(plugged, "never\n") << "no server on the card once it came";
    printf("the server was up %s s after snd-aloop was loaded\n",
           plugged.substr(0, plugged.size() - 1).c_str());
}

TEST(vm_box, a_card_unplugged_while_it_plays_stops_the_server_until_it_is_back)
{
    const std::string journal = result("velvettonebox-jackd.journal");
    EXPECT_EQ(lines_with(journal, "velvettonebox-jackd: sound card Loopback is gone").size(), 1u)
        << journal;
    // The line while the card was missing at first, and again once it went.
    EXPECT_EQ(lines_with(journal, "velvettonebox-jackd: no sound card VELVET_JACK_CARD=Loopback")
                  .size(),
              2u)
        << journal;
    EXPECT_EQ(lines_with(journal, "velvettonebox-jackd: sound card Loopback is here").size(), 2u)
        << journal;
}

TEST(vm_box, the_server_runs_at_44100_on_the_card_by_name)
{
    const std::string journal = result("velvettonebox-jackd.journal");
    // The period of the owner's file in tests/vm/cases-box.
    const std::string want =
        "velvettonebox-jackd: jackd -R -d alsa -d hw:CARD=Loopback -P -r 44100 -p 2048 -n 3";
    // Once a card, at boot, after the restart and once the card was back.
    EXPECT_EQ(lines_with(journal, "velvettonebox-jackd: jackd ").size(), 4u) << journal;
    for (const std::string &l : lines_with(journal, "velvettonebox-jackd: jackd "))
        EXPECT_EQ(l, want);
    for (const char *run : {"boot", "restart"}) {
        SCOPED_TRACE(run);
        const std::string params = result(std::string(run) + ".hw_params");
        EXPECT_EQ(hw_param(params, "rate"), "44100 (44100/1)") << params;
        EXPECT_EQ(hw_param(params, "period_size"), "2048") << params;
        EXPECT_EQ(hw_param(params, "buffer_size"), "6144") << params;
    }
    // An emulated guest on a host's shared cores may miss a cycle where a
    // board would not, so a missed cycle is told, not failed: a gap in a
    // recorded note fails the sound's own check.
    printf("cycles the server missed in the guest: %zu\n", lines_with(journal, "XRun").size());
}

TEST(vm_box, the_program_reports_44100_at_each_start)
{
    const std::string journal = result("velvettonebox.journal");
    const std::vector<std::string> rates = lines_with(journal, "Rate = ");
    ASSERT_GE(rates.size(), 2u) << "the program did not start at boot and again after the "
                                   "server restart:\n"
                                << journal;
    for (const std::string &l : rates)
        EXPECT_EQ(l, "Rate = 44100");
}

TEST(vm_box, notes_from_the_keyboard_sound_on_the_card_as_the_tone)
{
    for (const char *run : {"boot", "restart"}) {
        SCOPED_TRACE(run);
        std::string why;
        const std::vector<double> x = recording(run, why);
        ASSERT_EQ(why, "");
        size_t onset = 0;
        // A third of a second of the note, the rest of the recording silent
        // before it.
        EXPECT_EQ(fit_note(x, 16384, onset), "");
    }
}

TEST(vm_box, the_box_plays_soon_after_its_server_is_up)
{
    // A sanity bound only: the figures are printed for the record.
    for (const char *run : {"boot", "restart", "replug"}) {
        SCOPED_TRACE(run);
        std::map<std::string, double> t = times(run);
        ASSERT_TRUE(t.count("start") && t.count("server") && t.count("wired"))
            << "a step did not come:\n"
            << result(std::string(run) + ".times");
        printf("%s: the server up %.3f s after the units started, wired both ways %.3f s after "
               "the server was up\n",
               run, t["server"] - t["start"], t["wired"] - t["server"]);
        EXPECT_LT(t["wired"] - t["server"], 30.0);
    }
}

int main(int argc, char **argv)
{
    return run_verdicts(argc, argv, "vm_verdict_box RESULTS/box [gtest options]");
}
