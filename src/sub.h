#pragma once

// One sample of the fixed 20-partial tone at time T for velocity V.
double sayhello(double T, double V);

// From this T on every growing exponential of the tone has overflowed and every
// decaying one underflowed (the last, e^T times 9, near 707.6), so for every
// finite V each term and the result are exactly +0 or -0, on every path.
constexpr double tone_silent_age = 708.0;

// Ways of evaluating the tone for many frames: the scalar formula, or four or
// eight frames at once on AVX2 and FMA or on AVX-512 (x86-64 only).
enum { tone_path_scalar = 0, tone_path_avx2 = 1, tone_path_avx512 = 2 };
// Sine of the vector paths: their own (the one they ship with), or a
// library's, for tests and measurements: libmvec where its fast path holds and
// SLEEF beyond it, or one library throughout.
enum { tone_sine_own = 0, tone_sine_by_age = 1, tone_sine_mvec = 2, tone_sine_sleef = 3 };

// The fastest path this processor can run.
int fastest_tone_path();

// out[j] = sayhello(T[j], V) for j < n, equal to it but for the last bits. With
// the own sine each value depends on its own T and V alone, not on the run.
void sayhello_frames(int path, const double *T, int n, double V, double *out,
                     int sine = tone_sine_own);

// out[j] = pow(2.718281828459045, x[j]) and out[j] = sin(x[j]) for j < n as
// the given path computes each power and each sine of the tone (for tests).
void tone_pow_frames(int path, const double *x, int n, double *out);
void tone_sin_frames(int path, const double *x, int n, double *out);
