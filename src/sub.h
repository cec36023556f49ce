#pragma once

// One sample of the fixed 20-partial tone at time T for velocity V.
double sayhello(double T, double V);

// From this T on every growing exponential of the tone has overflowed and every
// decaying one underflowed (the last, e^T times 9, near 707.6), so for every
// finite V each term and the result are exactly +0 or -0, on every path.
constexpr double tone_silent_age = 708.0;

// Ways of evaluating the tone for many frames: the scalar formula, or two,
// four or eight frames at once with SSE2 (every x86-64), AVX2 and FMA,
// AVX-512, or NEON (every arm64), all from one vector source.
enum {
    tone_path_scalar = 0,
    tone_path_sse2 = 1,
    tone_path_avx2 = 2,
    tone_path_avx512 = 3,
    tone_path_neon = 4,
    tone_path_count = 5
};

// The widest vector path this processor runs, or the scalar formula where
// it runs none.
int fastest_tone_path();

// out[j] = sayhello(T[j], V) for j < n, equal to it but for the last bits;
// each value depends on its own T and V alone, not on the run. A path this
// processor cannot run must not be passed; one this build lacks gives the
// scalar formula.
void sayhello_frames(int path, const double *T, int n, double V, double *out);
