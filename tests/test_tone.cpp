// The tone formula on its own: reference values, its closed form, the levels
// it reaches and how it behaves as a note is held for ever.

#include "sub.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

const double pi = 3.14159265358979323846;

// The tone written from its definition: one tenth of the two decaying
// harmonic series, with exp and the exact angular frequencies.
double closed_form(double T, double V)
{
    const double q = (0.5 + V) * (0.5 + V);
    const double A = 1 - 4 * q / 9;
    double sum = 0;
    for (int n = 1; n <= 10; n++) {
        sum += A / n * exp(-(2.0 * n + 2) * T) * sin(2 * pi * 440 * n * T);
        sum += 4 * q / (63.0 * n - 54) * exp(-(n + 1) * T / 2) * sin(2 * pi * 443.75 * n * T);
    }
    return sum / 10;
}

// The 443.75 Hz series alone at V = 1 (q = 9/4, B = 9), term by term in the
// tone's own order of evaluation: with A exactly 0 the 440 Hz terms add
// nothing, not even a rounding.
double slow_series_at_full_velocity(double T)
{
    const double e = 2.718281828459045;
    const double q = 2.25, B = 9.0;
    double s = pow(e, T * -11.000000000000002 * 0.5) * q * sin(T * 27881.63480060941) / 144;
    s = s + B * sin(T * 25093.47132054847) / (pow(e, 5 * T) * 513);
    s = s + (q + q) * pow(e, T * -9 * 0.5) * sin(T * 22305.30784048753) / 225;
    s = s + B * sin(T * 19517.14436042659) / (pow(e, 4 * T) * 387);
    s = s + q * pow(e, T * -7 * 0.5) * sin(T * 16728.98088036565) / 80.99999999999999;
    s = s + B * sin(T * 13940.817400304706) / (pow(e, 3 * T) * 261);
    s = s + (q + q) * pow(e, T * -5 * 0.5) * sin(T * 11152.653920243763) / 99;
    s = s + B * sin(T * 8364.490440182824) / (pow(e, 2 * T) * 135);
    s = s + q * pow(e, T * -3 * 0.5) * sin(T * 5576.326960121882) / 18;
    s = s + B * sin(T * 2788.163480060941) / (pow(e, T) * 9);
    return s / 10.0;
}

const std::vector<double> velocities = {0.0, 1 / 127.0, 0.25, 0.5, 64 / 127.0, 0.75, 1.0};

}  // namespace

TEST(tone, reference_values)
{
    struct ref {
        double T, V, about;
    } refs[] = {{5e-4, 0.5, 9.3e-2}, {1e-3, 1, 3.0e-2}, {1, 1, -3.6e-2}};
    for (const ref &r : refs) {
        SCOPED_TRACE("T " + std::to_string(r.T) + " V " + std::to_string(r.V));
        // Two significant digits: within half a unit of the second digit.
        EXPECT_NEAR(sayhello(r.T, r.V), r.about, 0.05e-2);
    }
}

TEST(tone, starts_from_exact_silence)
{
    for (int v = 0; v <= 127; v++)
        EXPECT_EQ(sayhello(0.0, v / 127.0), 0.0) << "V " << v << "/127";
}

TEST(tone, full_velocity_is_the_slow_series_alone)
{
    for (int i = 0; i <= 4000; i++) {
        const double T = i * 2.5e-4;
        ASSERT_EQ(sayhello(T, 1.0), slow_series_at_full_velocity(T)) << "T " << T;
    }
}

TEST(tone, matches_its_closed_form)
{
    // The stored constants lie a few doubles from the exact ones and pow of
    // the rounded e is not exp; far below any wrong constant, sign or term.
    const double tolerance = 2e-13;
    double worst = 0;
    for (double V : velocities) {
        for (int i = 0; i <= 20000; i++) {
            const double T = i < 10000 ? i * 1e-5 : (i - 10000) * 1e-3;
            const double got = sayhello(T, V);
            const double want = closed_form(T, V);
            worst = std::max(worst, std::fabs(got - want));
            ASSERT_NEAR(got, want, tolerance) << "T " << T << " V " << V;
        }
    }
    char shown[32];
    snprintf(shown, sizeof shown, "%.3g", worst);
    RecordProperty("largest_difference", shown);
}

TEST(tone, peak_level_falls_with_velocity)
{
    struct peak_case {
        double V, about;
    } cases[] = {{0, 0.16}, {0.25, 0.14}, {0.5, 0.12}, {0.75, 0.10}, {1, 0.10}};
    for (const peak_case &pc : cases) {
        SCOPED_TRACE("V " + std::to_string(pc.V));
        double early = 0, late = 0;
        for (int i = 0; i <= 30000; i++)
            early = std::max(early, std::fabs(sayhello(i * 1e-6, pc.V)));
        for (int i = 3000; i <= 100000; i++)
            late = std::max(late, std::fabs(sayhello(i * 1e-5, pc.V)));
        EXPECT_NEAR(early, pc.about, 0.005);
        EXPECT_LT(late, early) << "the peak comes before T = 0.03";
    }
    double high = 0;
    for (double V : {0.8, 0.9, 1.0})
        for (int i = 0; i <= 30000; i++)
            high = std::max(high, std::fabs(sayhello(i * 1e-6, V)));
    EXPECT_LT(high, 0.10) << "just under 0.10 from V = 0.8 on";
    EXPECT_GT(high, 0.095);
}

TEST(tone, long_notes_stay_finite_and_fall_to_zero)
{
    // Around every point where a growing exponential, alone or times its
    // divisor, overflows: the term must become 0, never NaN or infinity.
    const double log_max = std::log(DBL_MAX);
    std::vector<double> edges;
    for (int k : {22, 20, 18, 16, 14, 12, 10, 8, 6, 5, 4, 3, 2, 1})
        for (double divisor : {1.0, 9.0, 135.0, 261.0, 387.0, 513.0})
            edges.push_back((log_max - std::log(divisor)) / k);
    for (double V : velocities) {
        for (double edge : edges)
            for (int d = -20; d <= 20; d++)
                ASSERT_TRUE(std::isfinite(sayhello(edge + d * 1e-3, V))) << edge << " " << V;
        for (int i = 0; i <= 1200; i++) {
            const double T = std::pow(10.0, -6 + i * 0.01);  // 1e-6 to 1e6
            ASSERT_TRUE(std::isfinite(sayhello(T, V))) << "T " << T << " V " << V;
        }
    }

    // Term 2 is the first to go: just past e^(22T) = DBL_MAX the result
    // still carries the slower terms and is finite.
    const double term2_gone = log_max / 22;
    EXPECT_NE(sayhello(term2_gone + 0.01, 0.5), 0.0);

    // The last term, e^T times 9, overflows between 707 and 708.
    for (double V : velocities) {
        EXPECT_NE(sayhello(707.0, V), 0.0) << V;
        for (double T : {708.0, 708.5, 709.0, 745.0, 800.0, 1e3, 1e4, 1e5, 1e6})
            EXPECT_EQ(sayhello(T, V), 0.0) << "T " << T << " V " << V;
    }
}
