// The block renderer in process: fill_buffer on a buffer poisoned with NaN,
// against a renderer written here from the definition of the sound.

#include "program_unit.h"
#include "tone_support.h"
#include "voice_check.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>
#include <string>
#include <vector>

namespace {

// A frame the renderer leaves unwritten stays NaN, and so does one it adds to without clearing
// first, so both mistakes show in the comparison with the reference.
const float poison = std::numeric_limits<float>::quiet_NaN();
const jack_nframes_t guard = 8;  // poisoned frames past the cycle's end

// Filled by position: {0, 69, 1, 1, v100, 0} is slot 0 holding note 69, gate up, flag up, velocity
// 100 / 127, phase 0. Reordering the fields would silently change the fixtures.
struct voice {
    int slot, n, gate, active;
    double v, phase;
};

struct setup {
    int voices = 1;  // poly
    int transpose = 0;
    double pitch = 0;
    double level = 5;  // cutoff
    jack_nframes_t frames = 128;
    // A slot number indexes the voice arrays unchecked, so it must lie in 0 to max_voices - 1.
    // Slots left out are at zero.
    std::vector<voice> slots;
};

struct outcome {
    std::vector<float> buf;
    int active[max_voices];
    double phase[max_voices];
};

// What one call must leave behind, worked out from the slot rules and the
// frame formula; `order` lists the slots in the order they are mixed.
outcome reference(const setup &s, std::vector<int> order = {})
{
    outcome o;
    o.buf.assign(s.frames + guard, poison);
    // The cycle's frames start from silence while the guard keeps its NaN, so a write past the end
    // also counts as a difference.
    std::fill(o.buf.begin(), o.buf.begin() + s.frames, 0.0f);
    for (int i = 0; i < max_voices; i++) {
        o.active[i] = 0;
        o.phase[i] = 0;
    }
    // An unlisted slot has gate 0, so visiting it takes the released branch below and leaves its
    // flag at 0 and its phase at 0.
    std::vector<voice> by_slot(max_voices, voice{0, 0, 0, 0, 0, 0});
    for (const voice &v : s.slots) {
        by_slot[v.slot] = v;
        o.active[v.slot] = v.active;
        o.phase[v.slot] = v.phase;
    }
    // With zero or negative voices the list stays empty: nothing is mixed, no slot is freed, and
    // the division by s.voices is not reached.
    if (order.empty())
        for (int i = 0; i < s.voices; i++)
            order.push_back(i);
    for (int i : order) {
        const voice &v = by_slot[i];
        // The gate is tested before the flag and outside the frame loop, so a released slot is
        // freed even by a call of zero frames, and its phase stays where it was.
        if (v.gate != 1) {
            o.active[i] = 0;
            continue;
        }
        if (v.active == 0)
            continue;
        // For note 69 at pitch 0 the frequency is about 440.01, so the step is about 2.27e-5 and
        // 256 frames move the phase by about 0.0058. The rate has no part in it.
        const double step = note_frequency(v.n + s.transpose, s.pitch) / 19404000.0;
        for (jack_nframes_t j = 0; j < s.frames; j++) {
            const double x = v.v * s.level * sayhello(o.phase[i], v.v) / s.voices;
            // The sum is made in double but narrowed to float after each voice, so the mixing
            // order affects the last bits. Summing all voices in double first would no longer
            // match bit for bit.
            o.buf[j] = static_cast<float>(static_cast<double>(o.buf[j]) + x);
            // The phase is built by repeated addition, because j * step would round differently
            // and fail the exact comparison.
            o.phase[i] = o.phase[i] + step;
        }
    }
    return o;
}

// Put the program's state into setup s, every other slot at its start value.
void load(const setup &s)
{
    // The table is cleared first so that nothing from an earlier test survives in slots the setup
    // doesn't list. The tone path and silence_skip are not assigned here; a test that varies them
    // sets them itself.
    clear_voice_table();
    for (const voice &v : s.slots) {
        note[v.slot] = v.n;
        gate[v.slot] = v.gate;
        note_active[v.slot] = v.active;
        velocity[v.slot] = v.v;
        notephase[v.slot] = v.phase;
    }
    poly = s.voices;
    transpose = s.transpose;
    pitch = s.pitch;
    cutoff = s.level;
    rate = 44100;
}

// One call of the program's renderer on setup s.
outcome render(const setup &s)
{
    load(s);
    outcome o;
    o.buf.assign(s.frames + guard, poison);
    fill_buffer(o.buf.data(), s.frames);
    for (int i = 0; i < max_voices; i++) {
        o.active[i] = note_active[i];
        o.phase[i] = notephase[i];
    }
    return o;
}

bool same_bits(const void *a, const void *b, size_t n)
{
    // Comparing bytes lets a poisoned NaN match itself, which == would not, and tells -0 from 0,
    // which == would not either.
    return memcmp(a, b, n) == 0;
}

void expect_same(const outcome &got, const outcome &want)
{
    // The loop below indexes both buffers by the size of one, so a mismatch has to end the
    // comparison here.
    ASSERT_EQ(got.buf.size(), want.buf.size());
    for (size_t j = 0; j < got.buf.size(); j++)
        if (!same_bits(&got.buf[j], &want.buf[j], sizeof(float))) {
            // One differing frame is reported, then the loop stops, so a wrong tone doesn't flood
            // the log; the slots are still checked afterwards.
            ADD_FAILURE() << "frame " << j << ": " << got.buf[j] << " want " << want.buf[j];
            break;
        }
    for (int i = 0; i < max_voices; i++) {
        EXPECT_EQ(got.active[i], want.active[i]) << "note_active of slot " << i;
        EXPECT_TRUE(same_bits(&got.phase[i], &want.phase[i], sizeof(double)))
            << "notephase of slot " << i << ": " << got.phase[i] << " want " << want.phase[i];
    }
}

const double v100 = 100 / 127.0;

}  // namespace

TEST(render, table_of_cases)
{
    struct render_case {
        const char *what;
        setup s;
        double bend_ratio;  // when not 0: the step's frequency over mid, from the bend
    };
    // Positive, yet 1 + tiny rounds to exactly 1: this pitch counts as upward but must leave the
    // frequency at mid.
    const double tiny = std::numeric_limits<double>::denorm_min();
    // Setups read poly, transpose, pitch, cutoff, frames, slots. The expected ratio is 1 + pitch
    // going up and 1 + pitch / 2 going down, so pitch 0.5 gives 1.5 and pitch -0.5 gives 0.75.
    const render_case cases[] = {
        {"note 69 at full level", {1, 0, 0, 5, 256, {{0, 69, 1, 1, v100, 0}}}, 1},
        {"a voice well into its note", {1, 0, 0, 5, 256, {{0, 69, 1, 1, 1.0, 0.37}}}, 0},
        {"quietest velocity, low cutoff", {1, 0, 0, 0.25, 64, {{0, 40, 1, 1, 1 / 127.0, 0}}}, 0},
        {"pitch 0 is exactly mid", {1, 0, 0.0, 5, 64, {{0, 69, 1, 1, v100, 0}}}, 1},
        {"pitch -0.5", {1, 0, -0.5, 5, 64, {{0, 69, 1, 1, v100, 0}}}, 0.75},
        {"pitch -1 is the octave below", {1, 0, -1.0, 5, 64, {{0, 69, 1, 1, v100, 0}}}, 0.5},
        {"pitch 0.5 is the arithmetic midpoint", {1, 0, 0.5, 5, 64, {{0, 69, 1, 1, v100, 0}}},
         1.5},
        {"smallest wheel step up bends by the upward rule",
         {1, 0, 1 / 8192.0, 5, 64, {{0, 69, 1, 1, v100, 0}}}, 1 + 1 / 8192.0},
        {"smallest positive double", {1, 0, tiny, 5, 64, {{0, 69, 1, 1, v100, 0}}}, 1},
        {"top of the wheel", {1, 0, 8191 / 8192.0, 5, 64, {{0, 69, 1, 1, v100, 0}}},
         1 + 8191 / 8192.0},
        {"transposed and bent", {1, 7, 0.25, 5, 64, {{0, 60, 1, 1, v100, 0}}}, 0},
        {"n above 127", {1, 40, 0, 5, 64, {{0, 127, 1, 1, v100, 0}}}, 0},
        {"n below 0", {1, -50, 0, 5, 64, {{0, 3, 1, 1, v100, 0}}}, 0},
        {"zero frames: nothing written, no phase moved, released slot freed",
         {2, 0, 0, 5, 0, {{0, 69, 1, 1, v100, 0.25}, {1, 60, 0, 1, v100, 0.5}}}, 0},
        {"poly 0: silence, no slot visited",
         {0, 0, 0, 5, 64, {{0, 69, 1, 1, v100, 0.25}, {1, 60, 0, 1, v100, 0.5}}}, 0},
        {"poly -3 as 0", {-3, 0, 0, 5, 64, {{0, 69, 1, 1, v100, 0.25}}}, 0},
        {"released voice is silent, freed, keeps its phase",
         {1, 0, 0, 5, 64, {{0, 69, 0, 1, v100, 0.3}}}, 0},
        {"gate up, flag not yet set: skipped, left alone",
         {1, 0, 0, 5, 64, {{0, 69, 1, 0, v100, 0.3}}}, 0},
        {"two voices are mixed in slot order",
         {2, 0, 0, 5, 256, {{0, 69, 1, 1, v100, 0.001}, {1, 76, 1, 1, 0.5, 0.002}}}, 0},
        {"slots at and above poly are not visited",
         {2, 0, 0, 5, 64,
          {{0, 69, 1, 1, v100, 0}, {2, 72, 1, 1, v100, 0.1}, {3, 50, 0, 1, v100, 0.2}}}, 0},
        {"poly 64: the last slot sounds",
         {64, 0, 0, 5, 64, {{0, 69, 0, 1, v100, 0.1}, {63, 81, 1, 1, 0.5, 0}}}, 0},
    };
    for (const render_case &rc : cases) {
        SCOPED_TRACE(rc.what);
        const outcome got = render(rc.s);
        expect_same(got, reference(rc.s));
        // The reference takes its step from note_frequency; this checks the bend without it. A
        // case with a ratio must use note 69, transpose 0, starting phase 0 and at least one
        // frame, since the step is recovered as final phase over frames.
        if (rc.bend_ratio != 0) {
            const double mid = exp(69 * 0.6931471805599453 / 12.0) * 8.176;
            const double step = got.phase[0] / rc.s.frames;
            EXPECT_NEAR(step / (mid / 19404000.0), rc.bend_ratio, 1e-12);
        }
    }
}

TEST(render, pitch_zero_steps_by_exactly_mid)
{
    // A single frame from phase 0 leaves the phase equal to the step itself, with no accumulated
    // rounding, so exact equality can be demanded.
    const setup s{1, 0, 0.0, 5, 1, {{0, 69, 1, 1, v100, 0}}};
    const double mid = exp(69 * 0.6931471805599453 / 12.0) * 8.176;
    EXPECT_EQ(render(s).phase[0], mid / 19404000.0);
}

TEST(render, slot_order_shows_in_the_rounding)
{
    // The fixture of the slot-order case: the program's mix is not the one
    // that adds slot 1 first, which rounds differently somewhere.
    const setup s{2, 0, 0, 5, 256, {{0, 69, 1, 1, v100, 0.001}, {1, 76, 1, 1, 0.5, 0.002}}};
    // This proves the fixture can tell the two orders apart; without it, the matching table case
    // could pass whatever order the program mixed in.
    EXPECT_FALSE(same_bits(render(s).buf.data(), reference(s, {1, 0}).buf.data(),
                           s.frames * sizeof(float)));
}

TEST(render, poly_divides_the_level_exactly)
{
    // Dividing by 4 changes just the binary exponent, so it survives the narrowing to float
    // exactly; a poly of 3 would not allow ASSERT_EQ. Slots 1 to 3 are empty and add nothing.
    setup one{1, 0, 0, 5, 256, {{0, 69, 1, 1, v100, 0}}};
    setup four = one;
    four.voices = 4;
    const outcome a = render(one), b = render(four);
    for (jack_nframes_t j = 0; j < one.frames; j++)
        ASSERT_EQ(b.buf[j], a.buf[j] / 4) << "frame " << j;
    EXPECT_EQ(a.phase[0], b.phase[0]);
}

TEST(render, rate_changes_nothing)
{
    const setup s{2, 3, 0.1, 5, 128, {{0, 69, 1, 1, v100, 0.01}, {1, 50, 0, 1, 0.5, 0.2}}};
    const outcome at_44100 = render(s);
    for (long r : {22050L, 48000L, 96000L, 192000L}) {
        SCOPED_TRACE(r);
        load(s);
        // Must follow load, which sets the rate back to 44100.
        rate = r;
        std::vector<float> buf(s.frames + guard, poison);
        fill_buffer(buf.data(), s.frames);
        EXPECT_TRUE(same_bits(buf.data(), at_44100.buf.data(), buf.size() * sizeof(float)));
        EXPECT_EQ(notephase[0], at_44100.phase[0]);
    }
}

TEST(render, note_on_restarts_from_phase_zero)
{
    // Slot 0 sounds an old note far into its decay; a note-on takes it over.
    const setup old{1, 0, 0, 5, 128, {{0, 60, 1, 1, 0.25, 3.7}}};
    load(old);
    // With poly 1 the note-on has no slot but 0 to take. The result must equal a fresh voice's, so
    // any trace of the old phase 3.7 or velocity 0.25 shows.
    start_note(69, 100);
    std::vector<float> buf(old.frames + guard, poison);
    fill_buffer(buf.data(), old.frames);
    EXPECT_EQ(buf[0], 0.0f) << "the first frame is the tone at T = 0";
    const outcome want = reference({1, 0, 0, 5, 128, {{0, 69, 1, 1, v100, 0}}});
    EXPECT_TRUE(same_bits(buf.data(), want.buf.data(), buf.size() * sizeof(float)));
    EXPECT_EQ(notephase[0], want.phase[0]);
}

TEST(render, released_voice_is_silent_from_the_next_call)
{
    setup s{1, 0, 0, 5, 64, {{0, 69, 1, 1, v100, 0}}};
    load(s);
    std::vector<float> buf(s.frames + guard, poison);
    fill_buffer(buf.data(), s.frames);
    release_note(69);
    const double reached = notephase[0];
    EXPECT_GT(reached, 0.0);
    // The same buffer is reused with the first call's samples still in it, so zeros prove that
    // this call cleared it.
    fill_buffer(buf.data(), s.frames);
    for (jack_nframes_t j = 0; j < s.frames; j++)
        ASSERT_EQ(buf[j], 0.0f) << "frame " << j;
    EXPECT_EQ(note_active[0], 0);
    EXPECT_EQ(notephase[0], reached);
}

// Count of -0 samples in buf's first n frames.
size_t negative_zeros(const std::vector<float> &buf, size_t n)
{
    size_t count = 0;
    // Both zeros compare equal to 0, so the sign bit picks out the negative ones; NaN fails the
    // first test.
    for (size_t j = 0; j < n; j++)
        count += buf[j] == 0 && std::signbit(buf[j]);
    return count;
}

// Voices that reach the tone's silent age skip the tone: cycle after cycle
// across that age the output and the phases keep every bit, on each path, at
// the loudest levels a client can set (controller 1 at either int32 end,
// velocity 255, poly 1) and where a -0 sample left by a quieter voice meets
// a silent one.
TEST(render, silence_skip_keeps_every_bit)
{
    // About 118 million either way, so a tone that has decayed almost to nothing is given its best
    // chance of still reaching a float sample.
    const double loudest = 2147483647.0 * 7 / 127, loudest_negative = -2147483648.0 * 7 / 127;
    const double v255 = 255 / 127.0;
    // Note 127 crosses the silent age within a few cycles from 707.9.
    const double near_silent = tone_silent_age - 0.1;
    struct skip_case {
        const char *what;
        setup s;
        bool meets_negative_zero;  // the first voice leaves -0 samples for the second
    };
    const skip_case cases[] = {
        {"controller 1 at INT32_MAX", {1, 0, 0, loudest, 0, {{0, 127, 1, 1, v255, near_silent}}},
         false},
        {"controller 1 at INT32_MIN",
         {1, 0, 0, loudest_negative, 0, {{0, 127, 1, 1, v255, near_silent}}}, false},
        {"a voice too quiet to hear before a silent one",
         {2, 0, 0, loudest, 0, {{0, 127, 1, 1, v255, 600.0}, {1, 127, 1, 1, v255, near_silent}}},
         true},
        {"a loud voice after a silent one",
         {2, 0, 0, 5, 0, {{0, 127, 1, 1, v255, 1e5}, {1, 69, 1, 1, v100, 0.01}}}, false},
    };
    // Note 127 steps by about 0.000646, so the last 0.1 before the silent age takes about 155
    // frames. The first three cycles make 128, so the crossing falls inside the 256-frame one, not
    // on a cycle boundary.
    const jack_nframes_t cycles[] = {64, 1, 63, 256, 17, 64, 128, 64, 3, 256, 64, 64};
    for (const skip_case &sc : cases) {
        for (tone_path_id path : renderer_paths()) {
            SCOPED_TRACE(std::string(sc.what) + ", " + tone_path_name(path));
            tone_path = path;
            outcome with, without;
            bool crossed = false;
            for (int skip : {1, 0}) {
                silence_skip = skip != 0;
                // Each run reloads the same start and then carries its phases from cycle to cycle,
                // so the two differ in the skip setting alone.
                load(sc.s);
                outcome &o = skip ? with : without;
                o.buf.clear();
                for (jack_nframes_t n : cycles) {
                    std::vector<float> buf(n + guard, poison);
                    fill_buffer(buf.data(), n);
                    o.buf.insert(o.buf.end(), buf.begin(), buf.end());
                    for (const voice &v : sc.s.slots)
                        crossed = crossed || notephase[v.slot] >= tone_silent_age;
                }
                for (int i = 0; i < max_voices; i++) {
                    o.active[i] = note_active[i];
                    o.phase[i] = notephase[i];
                }
            }
            silence_skip = true;
            expect_same(with, without);
            // Without a voice past the silent age the two runs would agree trivially.
            EXPECT_TRUE(crossed);
            if (sc.meets_negative_zero) {
                // The quieter voice alone leaves -0 samples for the silent one.
                setup alone = sc.s;
                // Poly stays 2, so the remaining voice keeps its level. Its negative values too
                // small for a float narrow to -0, and since -0 + 0 is +0, leaving out a silent
                // voice could change a sign bit.
                alone.slots.resize(1);
                load(alone);
                size_t negative = 0;
                for (jack_nframes_t n : cycles) {
                    std::vector<float> buf(n + guard, poison);
                    fill_buffer(buf.data(), n);
                    negative += negative_zeros(buf, n);
                }
                EXPECT_GT(negative, 100u) << "the fixture should leave -0 samples";
            }
        }
    }
    // The path is global, so it is put back for the tests that run after this one.
    tone_path = tone_path_id::literal;
}
