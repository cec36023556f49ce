#pragma once

// Entry points of the tone unit that only the tests and benchmarks use.

#include "sub.h"

#include <vector>

constexpr int tone_path_count = 5;

// The path this processor takes when VELVET_TONE_PATH is not set.
tone_path_id default_tone_path();

// True when this build has the path (the literal formula, and the vector
// paths of its architecture).
bool tone_path_built(tone_path_id path);

// True when this build has the path and this processor runs it.
bool tone_path_runs(tone_path_id path);

// The vector paths this processor runs, in the order of their numbers, into
// paths; returns how many.
int tone_vector_paths(tone_path_id paths[tone_path_count]);

// The path's name as VELVET_TONE_PATH takes it, e.g. "avx2".
const char *tone_path_name(tone_path_id path);

// out[j] = pow(2.718281828459045, x[j]) and out[j] = sin(x[j]) for j < n as
// the given path computes each power and each sine of the tone.
void tone_pow_frames(tone_path_id path, const double *x, int n, double *out);
void tone_sin_frames(tone_path_id path, const double *x, int n, double *out);

// Every vector path this build has and this processor runs, as a list: on
// x86-64 SSE2 always, so the path without fused multiply-adds is tested on
// every machine.
inline std::vector<tone_path_id> vector_paths()
{
    tone_path_id paths[tone_path_count];
    return std::vector<tone_path_id>(paths, paths + tone_vector_paths(paths));
}
