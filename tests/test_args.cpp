// How the program reads its arguments, seen from outside: the channel by
// which channel's notes play, poly by a note's level (or the refusal above 64
// voices, which names the value read), transpose by the pitch of a note; and
// seen from inside, every setting each text gives.

#include "program_unit.h"
#include "settings.h"
#include "harness.h"
#include "suite.h"
#include "voice_check.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

class args : public jack_suite {};

// One command line and the sound it must give. Rows about poly, transpose, gain and sweep leave
// the channel at -1, so the test note is heard on channel 0.
struct arg_case {
    const char *what;
    // Counts from 1, so the text replaces element position - 1 of the argument list: 4 changes
    // element 3.
    int position;           // 1 = MIDI ch, 2 = poly, 4 = transpose, ...
    std::string text;
    int channel;            // channel the test note 60 is played on
    int heard_note;         // note heard, -1 for silence
    int voices;             // poly that sets the level heard
    // Set to the channel a wrong reading would pick: "4.5" must play on 4 and stay silent on 5,
    // which rules out rounding up.
    int silent_channel;     // a channel whose notes must not act, -1 for none
    const char *refusal;    // when set: exit status 1 and this in standard error
};

// The channel must be 0 to 15, as it shares the status byte with the message type: channel 3 gives
// 0x93.
std::vector<unsigned char> note_on(int channel, int n)
{
    return {static_cast<unsigned char>(0x90 | channel), static_cast<unsigned char>(n), 100};
}

// A channel of 16 would turn 0x80 into 0x90, a note-on.
std::vector<unsigned char> note_off(int channel, int n)
{
    return {static_cast<unsigned char>(0x80 | channel), static_cast<unsigned char>(n), 0};
}

} // namespace

TEST_F(args, each_conversion_rule_as_the_program_shows_it)
{
    const std::string nines(5000, '9');
    // Leading zeros add nothing to the value, so a reader that cut the text short would get 0
    // instead of 5 or 16.
    const std::string zeros(5000, '0');
    const arg_case cases[] = {
        {"channel: leading white space", 1, " \t 3", 3, 60, 8, 0, nullptr},
        {"channel: non-numeric is 0", 1, "abc", 0, 60, 8, 1, nullptr},
        {"channel: 4.5 is 4", 1, "4.5", 4, 60, 8, 5, nullptr},
        {"channel: empty is 0", 1, "", 0, 60, 8, 3, nullptr},
        {"channel: 2^32 + 3 keeps the low 32 bits", 1, "4294967299", 3, 60, 8, 0, nullptr},
        {"channel: very long zeros then 5", 1, zeros + "5", 5, 60, 8, 0, nullptr},
        {"channel: very long number saturates, low 32 bits are -1: every channel", 1, nines, 9,
         60, 8, -1, nullptr},
        {"poly: leading white space", 2, "  4", 0, 60, 4, -1, nullptr},
        {"poly: 4.5 is 4", 2, "4.5", 0, 60, 4, -1, nullptr},
        {"poly: non-numeric is 0, silent", 2, "many", 0, -1, 8, -1, nullptr},
        {"poly: empty is 0, silent", 2, "", 0, -1, 8, -1, nullptr},
        {"poly: 2^32 + 2 is 2", 2, "4294967298", 0, 60, 2, -1, nullptr},
        {"poly: -(2^32) + 2 is 2", 2, "-4294967294", 0, 60, 2, -1, nullptr},
        {"poly: 2^32 + 65 is 65, refused", 2, "4294967361", 0, -1, 0, -1, "65"},
        {"poly: very long zeros then 16", 2, zeros + "16", 0, 60, 16, -1, nullptr},
        {"transpose: leading white space", 4, "\n 2", 0, 62, 8, -1, nullptr},
        {"transpose: -3.9 is -3", 4, "-3.9", 0, 57, 8, -1, nullptr},
        {"transpose: non-numeric is 0", 4, "x7", 0, 60, 8, -1, nullptr},
        {"transpose: 2^32 + 2 is 2", 4, "4294967298", 0, 62, 8, -1, nullptr},
        {"gain: a very long argument is read and changes nothing", 3, std::string(100000, '7'), 0,
         60, 8, -1, nullptr},
        {"sweep: text is 0 and changes nothing", 15, "sweep!", 0, 60, 8, -1, nullptr},
    };
    for (const arg_case &ac : cases) {
        SCOPED_TRACE(ac.what);
        std::vector<std::string> argv = default_args(-1, 8);
        argv[static_cast<size_t>(ac.position - 1)] = ac.text;
        child c;
        // A refused start ends by itself, so there is no sound to capture. The argument 4294967361
        // does not contain "65", so finding it in standard error shows the converted value was
        // printed, not the text.
        if (ac.refusal) {
            exit_result r = run_synth(c, argv);
            ASSERT_TRUE(r.exited);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(c.err().find(ac.refusal), std::string::npos) << c.err();
            continue;
        }
        ASSERT_TRUE(start_synth_running(c, argv)) << c.err();
        capture_client cap("velvetToneBox:Out", 16384);
        // This check comes before the real note, while nothing else sounds; an empty list of
        // expected voices means silence.
        if (ac.silent_channel >= 0) {
            voice_fit quiet = play_and_fit(c, cap, note_on(ac.silent_channel, 60), {}, 5.0, 8);
            EXPECT_EQ(quiet.error, "") << "a note on channel " << ac.silent_channel << " acted";
            // Had the note acted, it would otherwise stay held under the next one.
            c.send_midi(note_off(ac.silent_channel, 60));
        }
        // Left empty for heard_note -1, as with poly 0. The velocity must match the 100 that
        // note_on sends.
        std::vector<played_note> heard;
        if (ac.heard_note >= 0)
            heard.push_back({ac.heard_note, 100});
        // Note 60 is always the one sent, so a transpose of -3 shows as 57 heard.
        voice_fit fit = play_and_fit(c, cap, note_on(ac.channel, 60), heard, 5.0, ac.voices);
        EXPECT_EQ(fit.error, "");
        expect_clean_stop(c);
    }
}

TEST(arguments, converted_without_validation)
{
    // Integer and floating-point settings read the same text differently: "0x10" stops at the x
    // for an int but is hexadecimal 16 as a double, and "1e3" is 1 or 1000.
    struct arg_case {
        const char *text;
        int as_int;
        double as_double;
    } cases[] = {
        {"7", 7, 7.0},
        {"  \t12", 12, 12.0},
        {"4.5", 4, 4.5},
        {"abc", 0, 0.0},
        {"", 0, 0.0},
        {"-3x", -3, -3.0},
        {"4294967297", 1, 4294967297.0},
        {"2147483648", -2147483647 - 1, 2147483648.0},
        {"0x10", 0, 16.0},
        {"1e3", 1, 1000.0},
    };
    for (const arg_case &ac : cases) {
        SCOPED_TRACE(ac.text);
        // Every position gets the same text, so one call checks all settings. parse_args takes no
        // count, so the list must cover each element it reads.
        std::vector<std::string> args(16, ac.text);
        std::vector<char *> argv;
        // By reference, because the pointers must refer to the strings in args, not to a loop copy
        // that is gone after each pass.
        for (std::string &a : args)
            argv.push_back(a.data());
        parse_args(argv.data());
        EXPECT_EQ(midi_channel, ac.as_int);
        EXPECT_EQ(poly, ac.as_int);
        EXPECT_EQ(transpose, ac.as_int);
        // These keep the full double: 4294967297 stays whole here, while the int settings above
        // wrap to 1.
        for (const auto *s : stored_only_settings)
            EXPECT_EQ(s->load(), ac.as_double);
    }
}
