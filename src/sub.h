#pragma once

// One sample of the fixed 20-partial tone at time T for velocity V.
double sayhello(double T, double V);

// From this T on every growing exponential of the tone has overflowed and every
// decaying one underflowed (the last, e^T times 9, near 707.6), so for every
// finite V each term and the result are exactly +0 or -0, on every path.
constexpr double tone_silent_age = 708.0;

// Ways of evaluating the tone for many frames: the literal formula with
// libm's pow and sin, or two, four or eight frames at once with SSE2 (every
// x86-64), AVX2 and FMA, AVX-512, or NEON (every arm64), all from one vector
// source.
enum class tone_path_id { literal, sse2, avx2, avx512, neon };

// The path a run takes: the one VELVET_TONE_PATH names (literal, sse2, avx2,
// avx512 or neon) where it is set and not empty, else the first this
// processor runs of avx512, avx2 and sse2 on x86-64, neon on arm64, and the
// literal formula elsewhere. A name it does not know, or a path this
// processor cannot run, ends the process with one line on standard error and
// status 1. Call it on the main thread before any other is started.
tone_path_id tone_path_for_run();

// out[j] = sayhello(T[j], V) for j < n, equal to it but for the last bits;
// each value depends on its own T and V alone, not on the run. A path this
// processor cannot run must not be passed; one this build lacks gives the
// literal formula.
void sayhello_frames(tone_path_id path, const double *T, int n, double V, double *out);

// out[j] = sayhello_frames' value at T_j for j < n, where T_0 = t and each
// T_j = T_j-1 + step, rounded (a voice's phase advanced frame by frame);
// returns T_n.
double sayhello_steps(tone_path_id path, double t, double step, int n, double V, double *out);

// A buffer sample with one voice's tone value s added at level (velocity x
// cutoff) over voices (poly): summed in double, rounded once to float.
inline float mix_sample(float sample, double level, double s, double voices)
{
    return static_cast<float>(static_cast<double>(sample) + level * s / voices);
}

// buf[j] = mix_sample(buf[j], level, s[j], voices) for j < n, to the bit on
// every path: a vector path takes its lanes' divisions and conversions at
// once, each as correctly rounded as the scalar one.
void mix_frames(tone_path_id path, float *buf, const double *s, int n, double level,
                double voices);
