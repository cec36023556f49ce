// The vector tone paths against the literal scalar formula: single values
// over the whole range of ages and velocities, and whole rendered buffers.

#include "program_unit.h"
#include "tone_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Every term is below 0.2 in magnitude and the libraries' sines and powers are
// within a few ulps, so twenty terms stay far inside this absolute bound.
constexpr double tone_tolerance = 1e-15;

// Ages from 0 to 1e5: dense where the tone is loud, around every point where a
// power overflows or underflows, and sparse up to the oldest note.
std::vector<double> grid_ages()
{
    std::vector<double> t;
    for (int k = 0; k < 2000; k++)
        t.push_back(k * 2.5e-5);
    for (double x = 0.05; x < 1e5; x *= 1.013)
        t.push_back(x);
    for (double edge : {32.2, 35.4, 39.3, 44.2, 50.6, 59.0, 70.8, 88.5, 118.0, 125.5, 141.6,
                        157.3, 177.0, 202.3, 236.0, 283.1, 300.0, 354.0, 472.0, 690.0, 700.0,
                        708.4, 709.8, 745.2, 1e5})
        for (int k = -3; k <= 3; k++)
            t.push_back(edge + k * 0.01);
    return t;
}

// The instance's path in path; skipped where it cannot run here.
template <typename base> class on_path : public base {
protected:
    void SetUp() override
    {
        path = this->GetParam();
        skip_unless_runs(path);
    }
    tone_path_id path = tone_path_id::literal;
};

class tone_vector : public on_path<::testing::TestWithParam<tone_path_id>> {};

#define INSTANTIATE_VECTOR_PATHS(suite)                                                         \
    INSTANTIATE_TEST_SUITE_P(paths, suite, ::testing::ValuesIn(every_vector_path()),             \
                             path_param_name)

// Up to the largest velocity a note-on can carry (byte 255), where the
// terms are largest.
const double grid_velocities[] = {1.0 / 127, 10.0 / 127, 64.0 / 127, 100.0 / 127, 126.0 / 127,
                                  1.0, 255.0 / 127};

// Runs of 1 to 13 frames, so that every lane count of the last vector step occurs.
TEST_P(tone_vector, matches_scalar_formula_over_ages_and_velocities)
{
    const std::vector<double> ages = grid_ages();
    for (double v : grid_velocities) {
        double worst = 0, worst_t = 0;
        double out[16];
        for (size_t j = 0; j < ages.size();) {
            const int n = static_cast<int>(std::min<size_t>(1 + j % 13, ages.size() - j));
            sayhello_frames(path, &ages[j], n, v, out);
            for (int k = 0; k < n; k++) {
                const double err = std::fabs(out[k] - sayhello(ages[j + k], v));
                if (!(err <= worst)) {
                    worst = err;
                    worst_t = ages[j + k];
                }
            }
            j += static_cast<size_t>(n);
        }
        EXPECT_LE(worst, tone_tolerance)
            << tone_path_name(path) << ", V " << v << ": worst at T " << worst_t;
    }
}

// The renderer skips a voice from the tone's silent age on, which is only
// right while every path gives exactly +0 or -0 there, for every velocity a
// note-on can carry (up to 255 / 127): the literal formula too.
class tone_silence : public on_path<::testing::TestWithParam<tone_path_id>> {};

TEST_P(tone_silence, is_exact_from_the_silent_age)
{
    std::vector<double> ages;
    for (double t = tone_silent_age; t < 1e7; t = t * 1.001 + 1e-3)
        ages.push_back(t);
    for (double v : {1.0 / 127, 64.0 / 127, 1.0, 255.0 / 127}) {
        std::vector<double> out(ages.size());
        sayhello_frames(path, ages.data(), static_cast<int>(ages.size()), v, out.data());
        for (size_t j = 0; j < ages.size(); j++)
            ASSERT_EQ(out[j], 0.0) << tone_path_name(path) << ", V " << v << ", T " << ages[j];
    }
}

INSTANTIATE_TEST_SUITE_P(paths, tone_silence, ::testing::ValuesIn(every_tone_path()),
                         path_param_name);

// With VELVET_TONE_PATH unset or empty the run takes the default path, a
// vector one wherever the processor has one; a name picks its path.
TEST(tone_path_choice, path_for_run_follows_the_variable)
{
    const std::vector<tone_path_id> vector = vector_paths();
    EXPECT_TRUE(tone_path_runs(default_tone_path()));
    EXPECT_EQ(default_tone_path() == tone_path_id::literal, vector.empty());
    std::vector<std::pair<const char *, tone_path_id>> cases = {
        {nullptr, default_tone_path()},
        {"", default_tone_path()},
        {"literal", tone_path_id::literal},
    };
    for (tone_path_id path : vector)
        cases.emplace_back(tone_path_name(path), path);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first ? c.first : "unset");
        if (c.first)
            setenv("VELVET_TONE_PATH", c.first, 1);
        else
            unsetenv("VELVET_TONE_PATH");
        EXPECT_EQ(tone_path_for_run(), c.second);
    }
    unsetenv("VELVET_TONE_PATH");
}

// The vector paths' own power keeps within one ulp of glibc's scalar pow,
// which is itself within about half an ulp of b^x, up to b^690 (the tone
// takes a growing exponential b^x as b^-x and needs no more).
constexpr int64_t pow_tolerance_ulps = 1;

// x for the power: sparse from -1e6, dense over -800 to 690, stepping double
// by double across the threshold to 0 and across +-ln 2 / 2.
std::vector<double> grid_exponents()
{
    std::vector<double> x;
    for (double v = 1e-300; v < 1e6; v *= 1.0007) {
        if (v <= 690)
            x.push_back(v);
        x.push_back(-v);
    }
    for (int k = -200000; k <= 172000; k++)
        x.push_back(k * 0.004 + 1e-7 * (k % 7));
    for (double edge : {-690.0, 0.34657359027997264, -0.34657359027997264}) {
        double up = edge, down = edge;
        for (int k = 0; k < 2000; k++) {
            x.push_back(up);
            x.push_back(down);
            up = std::nextafter(up, 1e9);
            down = std::nextafter(down, -1e9);
        }
    }
    return x;
}

// The largest distance in ulps seen so far and the argument it was seen at.
struct worst_ulps {
    int64_t most = 0;
    double at = 0;
    void note(double x, double want, double got)
    {
        if (ulps(want, got) > most) {
            most = ulps(want, got);
            at = x;
        }
    }
};

// Runs of 64 as the renderer's blocks. The power has no range test or branch:
// below x = -690 it gives 0 by a mask, so that no term of the tone becomes a
// subnormal number.
TEST_P(tone_vector, power_matches_glibc_within_an_ulp)
{
    const std::vector<double> x = grid_exponents();
    const char *name = tone_path_name(path);
    std::vector<double> got(x.size());
    for (size_t j = 0; j < x.size(); j += 64)
        tone_pow_frames(path, &x[j], static_cast<int>(std::min<size_t>(64, x.size() - j)),
                        &got[j]);
    worst_ulps worst;
    for (size_t j = 0; j < x.size(); j++) {
        const double want = std::pow(2.718281828459045, x[j]);
        if (x[j] < -690) {
            ASSERT_EQ(got[j], 0.0) << name << " at x " << x[j];
            continue;
        }
        worst.note(x[j], want, got[j]);
    }
    EXPECT_LE(worst.most, pow_tolerance_ulps) << name << ": worst at x " << worst.at;
    const double odd[] = {std::numeric_limits<double>::quiet_NaN(), -HUGE_VAL, 0.0, -0.0};
    double out[4];
    tone_pow_frames(path, odd, 4, out);
    EXPECT_TRUE(std::isnan(out[0])) << name;
    EXPECT_EQ(out[1], 0.0) << name;
    EXPECT_EQ(out[2], 1.0) << name;
    EXPECT_EQ(out[3], 1.0) << name;
}

// The vector paths' own sine keeps within this many ulps of glibc's sin, which
// is within about half an ulp of the exact value, for every argument the tone
// gives a sounding voice (T * omega below 3e9).
constexpr int64_t sin_tolerance_ulps = 2;

// x for the sine: dense over the first turns, the doubles nearest to multiples
// of pi (where the reduction cancels most), and spread out to 3e9, both signs.
std::vector<double> grid_sine_arguments()
{
    std::vector<double> x;
    for (int k = 0; k < 100000; k++)
        x.push_back(k * 1e-4);
    for (double k = 1; k < 9.5e8; k = k * 1.37 + 1)
        for (double d : {-1.0, 0.0, 1.0}) {
            const double near = std::floor(k) * 3.141592653589793238462643383279502884;
            x.push_back(std::nextafter(near, near + d));
        }
    for (double v = 1e-3; v < 3e9; v *= 1.0001)
        x.push_back(v);
    const size_t n = x.size();
    for (size_t j = 0; j < n; j++)
        x.push_back(-x[j]);
    return x;
}

TEST_P(tone_vector, sine_matches_glibc)
{
    const std::vector<double> x = grid_sine_arguments();
    const char *name = tone_path_name(path);
    std::vector<double> got(x.size());
    tone_sin_frames(path, x.data(), static_cast<int>(x.size()), got.data());
    worst_ulps worst;
    for (size_t j = 0; j < x.size(); j++)
        worst.note(x[j], std::sin(x[j]), got[j]);
    EXPECT_LE(worst.most, sin_tolerance_ulps) << name << ": worst at x " << worst.at;
    // Far beyond any age the values mean nothing, but they stay within
    // [-1, 1]: a zero term times them must stay zero.
    const double huge[] = {1e15, -3e17, 1e300, -1.7e308};
    double out[4];
    tone_sin_frames(path, huge, 4, out);
    for (int k = 0; k < 4; k++)
        EXPECT_LE(std::fabs(out[k]), 1.0) << name << " at x " << huge[k];
}

// 64 sounding voices of every age from a fresh note to one held for a day,
// at spread notes and velocities.
class vector_buffers : public on_path<::testing::TestWithParam<tone_path_id>> {
protected:
    void SetUp() override
    {
        on_path::SetUp();
        if (IsSkipped())
            return;
        poly = max_voices;
        transpose = 0;
        pitch = 0.25;
        cutoff = 5.0;
        for (int i = 0; i < max_voices; i++) {
            note[i] = 24 + i;
            gate[i] = 1;
            note_active[i] = 1;
            velocity[i] = (1 + (i * 37) % 127) / 127.0;
            phases[i] = i == 0 ? 0.0 : 1e-4 * std::pow(1.25, i);  // up to about 1.6e2
        }
        phases[1] = 29.9;
        phases[2] = 300.0;
        phases[3] = 700.0;
        phases[4] = 1e5;
    }
    void TearDown() override { tone_path = tone_path_id::literal; }

    // fill_buffer on the given path from the saved phases; the buffer has a
    // poisoned guard past nframes.
    std::vector<float> render(tone_path_id on, jack_nframes_t nframes, std::vector<double> &after)
    {
        tone_path = on;
        for (int i = 0; i < max_voices; i++)
            notephase[i] = phases[i];
        std::vector<float> buf(nframes + guard, std::numeric_limits<float>::quiet_NaN());
        fill_buffer(buf.data(), nframes);
        after.assign(max_voices, 0);
        for (int i = 0; i < max_voices; i++)
            after[i] = notephase[i];
        return buf;
    }

    static constexpr jack_nframes_t guard = 16;
    double phases[max_voices];
};

TEST_P(vector_buffers, whole_buffers_match_scalar_path_within_one_ulp)
{
    for (jack_nframes_t nframes : {1u, 3u, 63u, 64u, 65u, 256u, 1000u}) {
        SCOPED_TRACE(std::string(tone_path_name(path)) + ", " + std::to_string(nframes) +
                     " frames");
        std::vector<double> scalar_phase, vector_phase;
        const std::vector<float> want = render(tone_path_id::literal, nframes, scalar_phase);
        const std::vector<float> got = render(path, nframes, vector_phase);
        long worst = 0;
        jack_nframes_t worst_at = 0;
        for (jack_nframes_t j = 0; j < nframes; j++) {
            if (ulps(want[j], got[j]) > worst) {
                worst = ulps(want[j], got[j]);
                worst_at = j;
            }
        }
        float peak = 0;
        for (jack_nframes_t j = 0; j < nframes; j++)
            peak = std::max(peak, std::fabs(want[j]));
        if (nframes > 16) {
            EXPECT_GT(peak, 1e-3f) << "the fixture should sound";
        }
        EXPECT_LE(worst, 1) << "at frame " << worst_at << ": " << want[worst_at] << " vs "
                            << got[worst_at];
        for (jack_nframes_t j = nframes; j < nframes + guard; j++)
            EXPECT_TRUE(std::isnan(got[j])) << "written past the cycle at " << j;
        // The phases advance by the same additions on both paths.
        for (int i = 0; i < max_voices; i++)
            EXPECT_EQ(vector_phase[i], scalar_phase[i]) << "voice " << i;
    }
}

// The mix a vector of samples at a time has the bits of the scalar one, for
// every length of a short last run, and writes nothing past the run: -0
// samples and values, values far below a sample's last bit, sums that round
// to float's limits, and values a few double ulps from halfway between two
// floats (where a product and division in another order or precision would
// round the other way) included.
TEST_P(tone_vector, mix_matches_scalar_mix_to_the_bit)
{
    constexpr int longest = 19, guard = 4;
    uint64_t x = 0x9e3779b97f4a7c15u;
    const auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<double>(x >> 11) * 0x1p-53 * 2 - 1;
    };
    const double specials[] = {0.0, -0.0, 1e-300, -3e-12, 0.19, -0.2, 1e38, 4e38};
    for (double voices : {1.0, 3.0, 7.0, 64.0}) {
        for (double level : {5.0 / 127, 5.0 * 100 / 127, 5.0 * 255 / 127, 0.0}) {
            for (int n = 0; n <= longest; n++) {
                double s[longest];
                float want[longest + guard], got[longest + guard];
                for (int j = 0; j < longest + guard; j++) {
                    want[j] = j % 5 == 3 ? -0.0f : static_cast<float>(next());
                    got[j] = want[j];
                }
                for (int j = 0; j < longest; j++) {
                    s[j] = j % 4 == 1 ? specials[(j / 4 + n) % 8] : next() * 0.2;
                    if (j % 4 == 2 && level != 0) {
                        const float f = static_cast<float>(s[j]);
                        const double halfway =
                            (static_cast<double>(f) + std::nextafter(f, 1.0f)) / 2;
                        s[j] = halfway * voices / level;
                        want[j] = got[j] = 0.0f;
                    }
                }
                for (int j = 0; j < n; j++)
                    want[j] = mix_sample(want[j], level, s[j], voices);
                mix_frames(path, got, s, n, level, voices);
                ASSERT_EQ(memcmp(want, got, sizeof want), 0)
                    << tone_path_name(path) << ", " << n << " samples, level " << level
                    << ", poly " << voices;
            }
        }
    }
}

// The tone over a voice's phases, advanced frame by frame inside the path,
// has the bits of the tone over the same phases made first, and ends on the
// same phase, for every length of a short last run and for steps from 0 to
// the largest the renderer plays; nothing is written past the run.
TEST_P(tone_vector, tone_over_advanced_phases_matches_tone_over_phases_made_first)
{
    constexpr int guard = 4;
    std::vector<int> lengths;
    for (int n = 0; n <= 19; n++)
        lengths.push_back(n);
    for (int n : {63, 64, 65, 200, 512})
        lengths.push_back(n);
    for (double t0 : {0.0, 0.37, 32.2, 700.0}) {
        for (double step : {0.0, 440.0 / 19404000, 8372.0 / 19404000, 0.1, 1024.0}) {
            for (int n : lengths) {
                std::vector<double> T(n + 1), want(n + guard, -1.0), got(n + guard, -1.0);
                T[0] = t0;
                for (int j = 1; j <= n; j++)
                    T[j] = T[j - 1] + step;
                sayhello_frames(path, T.data(), n, 100.0 / 127, want.data());
                const double end = sayhello_steps(path, t0, step, n, 100.0 / 127, got.data());
                ASSERT_EQ(memcmp(want.data(), got.data(), (n + guard) * sizeof(double)), 0)
                    << tone_path_name(path) << ", T " << t0 << ", step " << step << ", " << n
                    << " frames";
                ASSERT_EQ(end, T[n]) << tone_path_name(path) << ", " << n << " frames";
            }
        }
    }
}

INSTANTIATE_VECTOR_PATHS(tone_vector);
INSTANTIATE_VECTOR_PATHS(vector_buffers);

}  // namespace
