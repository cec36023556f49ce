// MIDI handling in process: events are queued in the sequencer stand-in and
// handed to the program's own midi_callback.

#include "program_unit.h"
#include "harness.h"
#include "seq_standin.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Queue one event in the stand-in for the next midi_callback.
void inject(snd_seq_event_t ev)
{
    // A fatal assertion returns only from inject itself, so after a failure here the calling test
    // records it and still goes on.
    ASSERT_EQ(seq_standin_inject(&ev), 0);
}

void queue_note(unsigned char type, int channel, int n, int v)
{
    inject(note_event(type, static_cast<unsigned char>(channel), static_cast<unsigned char>(n),
                      static_cast<unsigned char>(v)));
}

// A controller or bend on channel 9, which no note filter below selects.
void queue_control(unsigned char type, unsigned int param, int value)
{
    snd_seq_event_t ev = control_event(type, param, value);
    ev.data.control.channel = 9;
    inject(ev);
}

// Every setting, for "nothing else changed" checks.
std::vector<double> settings()
{
    // The whole-number settings are widened to double so that one vector comparison covers
    // everything. The comparison is exact, with no tolerance.
    std::vector<double> all{double(midi_channel), double(poly), double(transpose), pitch, cutoff};
    for (const auto *s : stored_only_settings)
        all.push_back(s->load());
    return all;
}

// The steps "on 0" to "on <n - 1>", one note-on for each of the lowest n notes.
std::vector<std::string> notes_from_0(int n)
{
    std::vector<std::string> steps;
    // Free slots start out remembering note 0, so note i finds them equally near and takes the
    // lowest one. With poly 64, note i therefore ends up in slot i.
    for (int i = 0; i < n; i++)
        steps.push_back("on " + std::to_string(i));
    return steps;
}

// Slot i as "note/gate/active".
std::string slot(int i)
{
    std::ostringstream s;
    s << note[i] << "/" << gate[i] << "/" << note_active[i];
    return s.str();
}

// One sequencer handle serves the whole suite, while the voice table and settings are put back
// before each test. Queued events are not part of that reset, so a test has to drain what it
// queues through midi_callback.
class midi : public ::testing::Test {
protected:
    static temp_dir *dir;
    static void SetUpTestSuite()
    {
        // The FIFO path goes into the environment before open_seq runs, so the sequencer opened
        // here can pick it up. The running-status test writes to the same file name.
        dir = new temp_dir();
        setenv("SEQ_STANDIN_FIFO", dir->file("midi.fifo").c_str(), 1);
        seq_handle = open_seq();
    }
    static void TearDownTestSuite()
    {
        // The handle is closed before the directory holding its FIFO goes away.
        snd_seq_close(seq_handle);
        delete dir;
    }
    void SetUp() override { reset(-1, 8); }

    // Process-start state with the given channel filter and polyphony.
    static void reset(int channel, int voices)
    {
        // This touches program state only and can be called again inside a test, which the
        // table-driven tests do so that no case inherits slots or settings from the one before.
        clear_voice_table();
        midi_channel = channel;
        poly = voices;
        // No controller case below expects 0.25, so a setting that was written stands out from one
        // left alone. The value is also exact in binary, which suits comparison with ==.
        for (auto *s : stored_only_settings)
            *s = 0.25;
        transpose = 0;
        pitch = 0;
        cutoff = 5;
    }

    // Run a little script: "on N [V]", "off N", "on0 N" (velocity 0) or
    // "render" (one renderer visit of every slot, zero frames).
    static void play(const std::vector<std::string> &steps)
    {
        for (const std::string &step : steps) {
            std::istringstream in(step);
            std::string verb;
            // These defaults survive a short step: for "on 60" the stream is already at its end
            // when v is read, so v stays 100, and for "render" both n and v are left as they are.
            int n = 0, v = 100;
            in >> verb >> n >> v;
            if (verb == "render") {
                // With zero frames no sample is asked for; the array has one element only because
                // C++ has no empty arrays. The visit still matters, since it is what turns a
                // released slot (gate 0, active 1) into a free one.
                float unused[1];
                fill_buffer(unused, 0);
                continue;
            }
            if (verb == "on")
                queue_note(SND_SEQ_EVENT_NOTEON, 0, n, v);
            else if (verb == "on0")
                queue_note(SND_SEQ_EVENT_NOTEON, 0, n, 0);
            else if (verb == "off")
                queue_note(SND_SEQ_EVENT_NOTEOFF, 0, n, 64);
            else
                FAIL() << "unknown step " << step;
            // Each event is handled before the next step is read, so a "render" falls exactly
            // between the notes around it.
            midi_callback();
        }
    }
};
temp_dir *midi::dir = nullptr;

struct voice_case {
    const char *what;
    int voices;
    std::vector<std::string> steps;
    std::vector<std::pair<int, std::string>> expect;  // slot, "note/gate/active"
};

// Each case runs its script on a fresh table and checks only the slots it lists, plus the last
// slot of the table.
TEST_F(midi, voice_choice_and_release)
{
    // Traced for "nearest free remembered note wins": 60 and 64 take slots 0 and 1, the note-off
    // and the render free slot 0, which still remembers 60. Note 62 is 2 away from it but 62 away
    // from the unused slots, so slot 0 wins. Slot 1 is just as near but busy. Without the render,
    // slot 0 is not yet free, and 61 goes on to slot 2.
    const voice_case cases[] = {
        {"first note takes slot 0, the next slot 1", 8, {"on 60", "on 64"},
         {{0, "60/1/1"}, {1, "64/1/1"}, {2, "0/0/0"}}},
        {"nearest free remembered note wins", 8,
         {"on 60", "on 64", "off 60", "render", "on 62"}, {{0, "62/1/1"}, {1, "64/1/1"}}},
        {"released but not yet freed is passed over", 8, {"on 60", "on 64", "off 60", "on 61"},
         {{0, "60/0/1"}, {1, "64/1/1"}, {2, "61/1/1"}}},
        {"same note twice takes two slots, one note-off releases both", 8,
         {"on 60", "on 60", "off 60"}, {{0, "60/0/1"}, {1, "60/0/1"}}},
        {"velocity-0 note-on releases", 8, {"on 60", "on0 60"}, {{0, "60/0/1"}}},
        {"note-off for an unplayed note changes nothing", 8, {"on 60", "off 61"},
         {{0, "60/1/1"}}},
        {"100 or more away: fallback to slot 0 even while it sounds", 8, {"on 100", "on 127"},
         {{0, "127/1/1"}, {1, "0/0/0"}}},
        {"99 away still wins the lowest free slot", 8, {"on 99", "on 99"},
         {{0, "99/1/1"}, {1, "99/1/1"}}},
        {"all slots busy: slot 0 is taken over", 2, {"on 60", "on 62", "on 70", "off 60"},
         {{0, "70/1/1"}, {1, "62/1/1"}}},
        {"poly 1 restarts slot 0; the replaced note's off does nothing", 1,
         {"on 60", "on 61", "off 60"}, {{0, "61/1/1"}}},
        {"released slot 0 can be taken by the fallback only", 1, {"on 60", "off 60", "on 61"},
         {{0, "61/1/1"}}},
        {"poly 0: slot 0 is written and never released", 0, {"on 60", "off 60", "render"},
         {{0, "60/1/1"}, {1, "0/0/0"}}},
        {"poly -3 behaves as 0", -3, {"on 60", "off 60"}, {{0, "60/1/1"}}},
        {"poly 64 uses the last slot", 64, notes_from_0(64),
         {{62, "62/1/1"}, {63, "63/1/1"}}},
    };
    for (const voice_case &vc : cases) {
        SCOPED_TRACE(vc.what);
        reset(-1, vc.voices);
        play(vc.steps);
        for (const auto &[i, want] : vc.expect)
            EXPECT_EQ(slot(i), want) << "slot " << i;
        // Checked in every case: only poly 64 may reach the last slot, so a write beyond the
        // polyphony shows up here.
        EXPECT_EQ(slot(max_voices - 1), vc.voices == 64 ? "63/1/1" : "0/0/0");
    }
}

TEST_F(midi, note_on_writes_phase_and_velocity)
{
    for (int v : {1, 64, 127}) {
        SCOPED_TRACE(v);
        reset(-1, 1);
        // Stale values that a note-on must overwrite. A velocity of 0.5 would need 63.5 out of
        // 127, so no tested velocity can match it by accident.
        notephase[0] = 12.5;
        velocity[0] = 0.5;
        play({"on 60 " + std::to_string(v)});
        EXPECT_EQ(notephase[0], 0.0);
        EXPECT_EQ(velocity[0], v / 127.0);
    }
}

TEST_F(midi, channel_filter_applies_to_notes_only)
{
    // A negative filter accepts every channel, not just -1. Filter 16 lies above the channels 0 to
    // 15 that events carry, so it accepts none.
    struct channel_case {
        int filter;
        int channel;
        bool acts;
    } cases[] = {
        {2, 2, true}, {2, 3, false}, {-1, 0, true}, {-1, 15, true},
        {-7, 9, true}, {0, 0, true}, {16, 15, false}, {16, 0, false},
    };
    for (const channel_case &cc : cases) {
        SCOPED_TRACE("filter " + std::to_string(cc.filter) + " channel " +
                     std::to_string(cc.channel));
        reset(cc.filter, 8);
        queue_note(SND_SEQ_EVENT_NOTEON, cc.channel, 60, 100);
        midi_callback();
        EXPECT_EQ(gate[0], cc.acts ? 1 : 0);

        // A release on a rejected channel releases nothing, velocity 0 included.
        reset(cc.filter, 8);
        // The sounding note is written straight into the slot, because a filter that rejects the
        // channel would also have rejected the note-on needed to start it.
        gate[0] = 1;
        note_active[0] = 1;
        note[0] = 60;
        queue_note(SND_SEQ_EVENT_NOTEON, cc.channel, 60, 0);
        queue_note(SND_SEQ_EVENT_NOTEOFF, cc.channel, 60, 0);
        midi_callback();
        EXPECT_EQ(gate[0], cc.acts ? 0 : 1);

        // Controllers and the wheel act whatever the channel.
        queue_control(SND_SEQ_EVENT_CONTROLLER, 1, 127);
        // The extremes give easy numbers: 127 * 7 / 127 is 7 for the cutoff, and -8192 / 8192 is
        // -1 for the bend.
        queue_control(SND_SEQ_EVENT_PITCHBEND, 0, -8192);
        midi_callback();
        EXPECT_EQ(cutoff, 7.0);
        EXPECT_EQ(pitch, -1.0);
    }
}

// Expected values are spelled out as expressions because the comparison is exact. Controller 13
// runs downwards: 0 gives 6, 127 gives -12 + 6 = -6, and 64 lands just below zero.
TEST_F(midi, controllers_set_their_setting_through_its_scaling)
{
    struct controller_case {
        unsigned int param;
        int value;
        std::atomic<double> *setting;
        double want;
    } cases[] = {
        {1, 0, &cutoff, 0.0},
        {1, 127, &cutoff, 7.0},
        {1, 64, &cutoff, 64.0 * 7 / 127},
        {2, 127, &gain, 0.5},
        {4, 0, &resonance, 0.01},
        {4, 127, &resonance, 1.01},
        {5, 0, &attack, 0.01},
        {6, 127, &decay, 127.0 / 127 + 0.01},
        {7, 127, &sustain, 1.0},
        {8, 0, &release, 0.01},
        {9, 64, &f_attack, 64.0 / 127 + 0.01},
        {10, 127, &f_decay, 1.01},
        {11, 127, &f_sustain, 1.0},
        {12, 0, &f_release, 0.01},
        {13, 0, &f_env_amount, 6.0},
        {13, 127, &f_env_amount, -6.0},
        {13, 64, &f_env_amount, 64.0 * 12 / -127 + 6},
        {14, 127, &sweep, 10.0},
        // Values are not clamped.
        {1, -127, &cutoff, -7.0},
        {1, 2147483647, &cutoff, 2147483647.0 * 7 / 127},
        {14, -2147483647 - 1, &sweep, -2147483648.0 * 10 / 127},
    };
    for (const controller_case &cc : cases) {
        SCOPED_TRACE("controller " + std::to_string(cc.param) + " value " +
                     std::to_string(cc.value));
        reset(-1, 8);
        // Taken after the reset and before the event, as the reference for the settings that must
        // stay put.
        std::vector<double> before = settings();
        queue_control(SND_SEQ_EVENT_CONTROLLER, cc.param, cc.value);
        midi_callback();
        EXPECT_EQ(cc.setting->load(), cc.want);
        *cc.setting = 0.25;
        // The setting under test has been checked by now, so it goes back to its reset value,
        // which is 5 for the cutoff and 0.25 for the others. Any difference left in the comparison
        // then belongs to another setting.
        if (cc.setting == &cutoff)
            *cc.setting = 5;
        EXPECT_EQ(settings(), before) << "only one setting may change";
    }
}

TEST_F(midi, controller_3_transposes_in_whole_semitones)
{
    // The results fit value * 12 / 127 cut toward zero: 10 gives 0.94 and so 0, 11 gives 1.04 and
    // so 1. The negative case tells cutting from flooring, as -1.04 becomes -1 and not -2.
    const std::pair<int, int> cases[] = {{0, 0},  {10, 0},  {11, 1},   {21, 1},  {22, 2},
                                         {117, 11}, {126, 11}, {127, 12}, {-11, -1}};
    for (const auto &[value, semitones] : cases) {
        SCOPED_TRACE(value);
        queue_control(SND_SEQ_EVENT_CONTROLLER, 3, value);
        midi_callback();
        EXPECT_EQ(transpose, semitones);
    }
}

TEST_F(midi, other_controller_numbers_change_nothing)
{
    std::vector<double> before = settings();
    // 0 and 15 lie just outside the handled numbers. 0x80000001 would turn into controller 1 if
    // its upper bits were dropped, and 99 would then move the cutoff from 5 to about 5.46.
    for (unsigned int param : {0u, 15u, 64u, 127u, 0x80000001u, 0xFFFFFFFFu})
        queue_control(SND_SEQ_EVENT_CONTROLLER, param, 99);
    midi_callback();
    EXPECT_EQ(settings(), before);
}

TEST_F(midi, pitch_bend_is_value_over_8192)
{
    // 8192 is a power of two, so these quotients are exact in a double. The top of the wheel stays
    // just short of 1, and values beyond the wheel's range pass through unclamped.
    const std::pair<int, double> cases[] = {
        {-8192, -1.0}, {0, 0.0}, {8191, 8191.0 / 8192}, {4096, 0.5}, {1, 1.0 / 8192},
        {40000, 40000.0 / 8192}, {-2147483647 - 1, -262144.0}};
    for (const auto &[value, want] : cases) {
        SCOPED_TRACE(value);
        queue_control(SND_SEQ_EVENT_PITCHBEND, 0, value);
        midi_callback();
        EXPECT_EQ(pitch, want);
    }
}

TEST_F(midi, other_event_types_are_ignored)
{
    // A sounding note gives the ignored events something to disturb; on an empty table a stray
    // release would go unnoticed.
    play({"on 60"});
    const std::string slot0 = slot(0);
    std::vector<double> before = settings();
    for (int type : std::vector<int>
         {SND_SEQ_EVENT_PGMCHANGE, SND_SEQ_EVENT_CHANPRESS, SND_SEQ_EVENT_KEYPRESS,
          SND_SEQ_EVENT_SYSEX, SND_SEQ_EVENT_CLOCK, SND_SEQ_EVENT_START, SND_SEQ_EVENT_SENSING,
          SND_SEQ_EVENT_CONTROL14, SND_SEQ_EVENT_NONREGPARAM, SND_SEQ_EVENT_NONE,
          255}) {
        // Parameter 1 at 0 would be cutoff if read as a controller.
        inject(control_event(static_cast<unsigned char>(type), 1, 0));
    }
    midi_callback();
    // Ignored events must still be consumed, or they would hold up the ones queued behind them.
    EXPECT_EQ(seq_standin_pending(), 0);
    EXPECT_EQ(settings(), before);
    EXPECT_EQ(slot(0), slot0);
}

TEST_F(midi, one_call_drains_every_buffered_event_in_order)
{
    queue_note(SND_SEQ_EVENT_NOTEON, 0, 60, 100);
    queue_note(SND_SEQ_EVENT_NOTEON, 0, 64, 100);
    queue_note(SND_SEQ_EVENT_NOTEOFF, 0, 60, 0);
    queue_control(SND_SEQ_EVENT_CONTROLLER, 1, 0);
    queue_control(SND_SEQ_EVENT_CONTROLLER, 1, 127);
    // All five events go through one call: 60 takes slot 0, 64 takes slot 1, the note-off then
    // releases slot 0, and the cutoff passes through 0 on its way to 7.
    EXPECT_EQ(midi_callback(), 0);
    EXPECT_EQ(seq_standin_pending(), 0);
    EXPECT_EQ(slot(0), "60/0/1");
    EXPECT_EQ(slot(1), "64/1/1");
    EXPECT_EQ(cutoff, 7.0) << "the later controller event must win";
}

TEST_F(midi, failed_read_handles_nothing_and_later_events_still_act)
{
    queue_note(SND_SEQ_EVENT_NOTEON, 0, 60, 100);
    seq_standin_fail_next_read();
    // The callback returns 0 even when the read fails, and the note-on stays queued for the next
    // call.
    EXPECT_EQ(midi_callback(), 0);
    EXPECT_EQ(gate[0], 0);
    EXPECT_EQ(seq_standin_pending(), 1) << "the failed read took no event";
    midi_callback();
    EXPECT_EQ(slot(0), "60/1/1");
}

TEST_F(midi, bytes_through_the_pipe_decode_with_running_status)
{
    child writer;  // only for its pipe writer
    // This child is never started; pointing its fifo at the suite's pipe is enough for send_midi
    // to reach the handle opened in SetUpTestSuite.
    writer.fifo = dir->file("midi.fifo");
    // Note-on 60, running-status note-on 64, controller 1 = 127, bend to the top,
    // running-status velocity-0 note-on releasing 60.
    writer.send_midi({0x90, 60, 100, 64, 90, 0xB0, 1, 127, 0xE0, 0x7F, 0x7F, 0x90, 60, 0});
    struct pollfd p = {};
    snd_seq_poll_descriptors(seq_handle, &p, 1, POLLIN);
    // Waiting on the sequencer's own descriptor makes sure the bytes are readable before the
    // callback runs, and a lost write fails within 2 s.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    midi_callback();
    EXPECT_EQ(slot(0), "60/0/1");
    EXPECT_EQ(slot(1), "64/1/1");
    // Velocity 90 shows that the pair 64, 90 was read as a second note-on under the earlier status
    // byte.
    EXPECT_EQ(velocity[1], 90 / 127.0);
    EXPECT_EQ(cutoff, 7.0);
    // The two bend bytes carry 7 bits each, low part first: 127 + 127 * 128 = 16383, and taking
    // off the centre of 8192 leaves 8191.
    EXPECT_EQ(pitch, 8191.0 / 8192);
}

} // namespace
