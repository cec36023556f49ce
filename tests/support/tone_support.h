#pragma once

// What the tone and renderer tests share: distances in ulps, and the paths
// a renderer test runs on.

#include "../../src/sub_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

// Distance in float ulps; NaN and infinities count as far.
inline long ulps(float a, float b)
{
    if (!std::isfinite(a) || !std::isfinite(b))
        return std::numeric_limits<long>::max();
    const auto ordered = [](float x) {
        int32_t i;
        memcpy(&i, &x, sizeof i);
        return i < 0 ? -static_cast<long>(i & 0x7fffffff) : static_cast<long>(i);
    };
    return std::labs(ordered(a) - ordered(b));
}

// Distance in double ulps (in steps of the subnormal spacing below 2^-1022).
inline int64_t ulps(double a, double b)
{
    const auto ordered = [](double x) {
        int64_t i;
        memcpy(&i, &x, sizeof i);
        return i < 0 ? -(i & INT64_MAX) : i;
    };
    return std::llabs(ordered(a) - ordered(b));
}

// The renderer's two loops: the literal formula frame by frame, and the
// block loop on the path a run takes by default, where the processor has one.
inline std::vector<tone_path_id> renderer_paths()
{
    std::vector<tone_path_id> paths = {tone_path_id::literal};
    if (default_tone_path() != tone_path_id::literal)
        paths.push_back(default_tone_path());
    return paths;
}

// Every path of every architecture, the literal formula first: a test
// instance per path shows under the path's name on every machine, skipped
// (skip_unless_runs) where it cannot run.
inline std::vector<tone_path_id> every_tone_path()
{
    std::vector<tone_path_id> paths;
    for (int i = 0; i < tone_path_count; i++)
        paths.push_back(static_cast<tone_path_id>(i));
    return paths;
}

// Every vector path of every architecture.
inline std::vector<tone_path_id> every_vector_path()
{
    std::vector<tone_path_id> paths = every_tone_path();
    paths.erase(paths.begin());
    return paths;
}

// Marks the running test skipped, saying why, where this build lacks the
// path (another architecture's) or this processor cannot run it; the caller
// returns when IsSkipped().
inline void skip_unless_runs(tone_path_id path)
{
    if (!tone_path_built(path))
        GTEST_SKIP() << tone_path_name(path) << ": not in this build (another architecture's)";
    if (!tone_path_runs(path))
        GTEST_SKIP() << tone_path_name(path) << ": this processor cannot run it";
}

// A test case's name suffix for its path, e.g. "avx512".
inline std::string path_param_name(const ::testing::TestParamInfo<tone_path_id> &p)
{
    return tone_path_name(p.param);
}

// A test run once on each of renderer_paths: it sets the renderer's path
// (path, the program unit's tone_path) and sets the literal formula back
// after.
template <auto &path> class renderer_path_test : public ::testing::TestWithParam<tone_path_id> {
protected:
    void SetUp() override { path = GetParam(); }
    void TearDown() override { path = tone_path_id::literal; }
};

#define INSTANTIATE_RENDERER_PATHS(suite)                                                       \
    INSTANTIATE_TEST_SUITE_P(paths, suite, ::testing::ValuesIn(renderer_paths()), path_param_name)
