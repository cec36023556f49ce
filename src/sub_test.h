#pragma once

// Entry points of the tone unit that only the tests and benchmarks use.

#include "sub.h"

// True when this build has the path and this processor runs it.
bool tone_path_runs(int path);

// The vector paths this processor runs, in the order of their numbers, into
// paths; returns how many.
int tone_vector_paths(int paths[tone_path_count]);

// The path's name as the benchmarks print it, e.g. "AVX2+FMA".
const char *tone_path_name(int path);

// out[j] = pow(2.718281828459045, x[j]) and out[j] = sin(x[j]) for j < n as
// the given path computes each power and each sine of the tone.
void tone_pow_frames(int path, const double *x, int n, double *out);
void tone_sin_frames(int path, const double *x, int n, double *out);
