#pragma once

// One sample of the fixed 20-partial tone at time T for velocity V.
double sayhello(double T, double V);

// Ways of evaluating the tone for many frames: the scalar formula, or four or
// eight frames at once on AVX2 and FMA or on AVX-512.
enum { tone_path_scalar = 0, tone_path_avx2 = 1, tone_path_avx512 = 2 };
// Library for the vector paths' sines: picked by the voice's age, or one
// library throughout (for tests and measurements).
enum { tone_lib_by_age = 0, tone_lib_mvec = 1, tone_lib_sleef = 2 };

// The fastest path this processor can run.
int fastest_tone_path();

// out[j] = sayhello(T[j], V) for j < n, equal to it but for the last bits.
void sayhello_frames(int path, const double *T, int n, double V, double *out,
                     int which = tone_lib_by_age);

// out[j] = pow(2.718281828459045, x[j]) for j < n as the given path computes
// each power of the tone (for tests).
void tone_pow_frames(int path, const double *x, int n, double *out);
