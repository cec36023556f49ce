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

// True when this build has the path and this processor runs it.
bool tone_path_runs(int path);

// The vector paths this processor runs, in the order of their numbers, into
// paths; returns how many.
int tone_vector_paths(int paths[tone_path_count]);

// The path's name as the benchmarks print it, e.g. "AVX2+FMA".
const char *tone_path_name(int path);

// The fastest path this processor runs: where it runs more than one, the one
// that renders a block of a young note fastest, timed once on the first call
// (under 0.1 ms). Call it before real-time work starts.
int fastest_tone_path();

// out[j] = sayhello(T[j], V) for j < n, equal to it but for the last bits;
// each value depends on its own T and V alone, not on the run. A path this
// processor cannot run must not be passed; one this build lacks gives the
// scalar formula.
void sayhello_frames(int path, const double *T, int n, double V, double *out);

// out[j] = pow(2.718281828459045, x[j]) and out[j] = sin(x[j]) for j < n as
// the given path computes each power and each sine of the tone (for tests).
void tone_pow_frames(int path, const double *x, int n, double *out);
void tone_sin_frames(int path, const double *x, int n, double *out);
