// Cost of the tone against the literal scalar formula. The machine's speed
// drifts from second to second, so every benchmark alternates the ways it
// compares block by block and reports each one's time and the ratios.
// Usage: bench_tone [Google Benchmark flags]

#include "program_unit.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Step of a 440 Hz note: T counts seconds.
constexpr double step_440 = 440.0 / 19404000.0;
constexpr int block = 64;
// Young, old (every age up to the silent one), and silent.
const double ages[] = {0, 100, 300, 700, 1e5};
const jack_nframes_t periods[] = {16, 32, 64, 128, 256};

double now_ns()
{
    return std::chrono::duration<double, std::nano>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Run f once and return its time in ns.
template <typename F> double timed(F &&f)
{
    const double start = now_ns();
    f();
    return now_ns() - start;
}

// One voice of age t0 for 64 frames, in ns per frame:
//   literal   sayhello frame by frame;
//   shipped   sayhello_frames on the shipped path with its own sine;
//   libs      the same path with libmvec's sine where its fast path holds and
//             SLEEF's beyond; sleef  SLEEF's sine throughout;
//   loop_literal  the renderer's frame loop (render_voice) on the scalar path
//             with no silence skip, the formula as written;
//   loop_shipped  the renderer as shipped: vector path and silence skip.
void voice_age(benchmark::State &state, double t0)
{
    const int shipped = fastest_tone_path();
    const double v = 100.0 / 127;
    double t[block], out[block];
    t[0] = t0;
    for (int j = 1; j < block; j++)
        t[j] = t[j - 1] + step_440;
    poly = max_voices;
    cutoff = 5.0;
    velocity[0] = v;
    float buf[block] = {};
    const auto frames = [&](int path, int sine) {
        return timed([&] {
            sayhello_frames(path, t, block, v, out, sine);
            benchmark::DoNotOptimize(out);
            benchmark::ClobberMemory();
        });
    };
    const auto loop = [&](int path, bool skip) {
        tone_path = path;
        silence_skip = skip;
        memset(buf, 0, sizeof buf);
        return timed([&] {
            benchmark::DoNotOptimize(render_voice(buf, block, t0, v, step_440));
            benchmark::ClobberMemory();
        });
    };
    double literal = 0, ship = 0, libs = 0, sleef = 0, loop_literal = 0, loop_shipped = 0;
    for (auto _ : state) {
        literal += frames(tone_path_scalar, tone_sine_own);
        ship += frames(shipped, tone_sine_own);
        libs += frames(shipped, tone_sine_by_age);
        sleef += frames(shipped, tone_sine_sleef);
        loop_literal += loop(tone_path_scalar, false);
        loop_shipped += loop(shipped, true);
    }
    const double n = static_cast<double>(state.iterations()) * block;
    state.counters["literal"] = literal / n;
    state.counters["shipped"] = ship / n;
    state.counters["libs"] = libs / n;
    state.counters["sleef"] = sleef / n;
    state.counters["loop_literal"] = loop_literal / n;
    state.counters["loop_shipped"] = loop_shipped / n;
    tone_path = tone_path_scalar;
    silence_skip = true;
}

// fill_buffer at poly 64 with 64 young voices, the literal formula and the
// shipped renderer in turn (over 1024 frames of cycles), in µs per call.
void render_cycle(benchmark::State &state, jack_nframes_t nframes)
{
    poly = max_voices;
    transpose = 0;
    pitch = 0;
    cutoff = 5.0;
    for (int i = 0; i < max_voices; i++) {
        note[i] = 36 + i;
        gate[i] = 1;
        note_active[i] = 1;
        velocity[i] = (40 + i) / 127.0;
    }
    std::vector<float> buf(nframes);
    // The time of one cycle over runs cycles in a row, as the program renders
    // them: right after the literal formula's cycle, the first of them finds
    // the caches full of that one's code and data.
    const auto cycles = [&](int path, bool skip, int runs) {
        tone_path = path;
        silence_skip = skip;
        double total = 0;
        for (int r = 0; r < runs; r++) {
            // Keep every voice young: phases restart each cycle.
            for (int i = 0; i < max_voices; i++)
                notephase[i] = i * 0.01;
            total += timed([&] {
                fill_buffer(buf.data(), nframes);
                benchmark::ClobberMemory();
            });
        }
        return total / runs;
    };
    const int runs = nframes < 1024 ? static_cast<int>(1024 / nframes) : 1;
    double literal = 0, ship = 0;
    for (auto _ : state) {
        literal += cycles(tone_path_scalar, false, 1);
        ship += cycles(fastest_tone_path(), true, runs);
    }
    const double n = static_cast<double>(state.iterations()) * 1000;
    state.counters["literal_us"] = literal / n;
    state.counters["shipped_us"] = ship / n;
    state.counters["budget_us"] = nframes / 44100.0 * 1e6;
    tone_path = tone_path_scalar;
    silence_skip = true;
}

// Console output as usual; keeps each benchmark's counters (the median when
// repeated) for the summary.
class recording_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::map<std::string, double>> counters;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            std::string name = r.benchmark_name();
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name != "median")
                    continue;
                name = name.substr(0, name.rfind('_'));
            } else if (counters.count(name)) {
                continue;
            }
            name = name.substr(0, name.find("/min_time"));
            for (const auto &c : r.counters)
                counters[name][c.first] = c.second.value;
        }
    }
};

std::string age_name(double t)
{
    char text[32];
    snprintf(text, sizeof text, "age/T=%g", t);
    return text;
}

std::string period_name(jack_nframes_t n)
{
    return "cycle64/period:" + std::to_string(n);
}

}  // namespace

int main(int argc, char **argv)
{
    for (double t : ages)
        benchmark::RegisterBenchmark(age_name(t).c_str(), voice_age, t)->MinTime(0.5);
    for (jack_nframes_t n : periods)
        benchmark::RegisterBenchmark(period_name(n).c_str(), render_cycle, n)->MinTime(0.5);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    recording_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto &c = reporter.counters;
    const int shipped = fastest_tone_path();
    printf("\nshipped path: %s; ns per voice-frame, side by side\n",
           shipped == tone_path_avx512 ? "AVX-512, own sine"
           : shipped == tone_path_avx2 ? "AVX2+FMA, own sine"
                                       : "scalar");
    printf("  %-9s %8s %8s %8s %8s %8s | %12s %12s %8s\n", "age", "literal", "shipped",
           "libs", "sleef", "speedup", "loop literal", "loop shipped", "speedup");
    double young = 0, worst = 0, silent = 0;
    for (double t : ages) {
        auto &a = c[age_name(t)];
        const double maths = a["literal"] / a["shipped"];
        const double loop = a["loop_literal"] / a["loop_shipped"];
        printf("  %-9s %8.1f %8.1f %8.1f %8.1f %7.1fx | %12.1f %12.1f %7.1fx\n",
               age_name(t).c_str() + 4, a["literal"], a["shipped"], a["libs"], a["sleef"], maths,
               a["loop_literal"], a["loop_shipped"], loop);
        if (t == 0)
            young = loop;
        if (t < tone_silent_age && (worst == 0 || loop < worst))
            worst = loop;
        if (t >= tone_silent_age && (silent == 0 || loop < silent))
            silent = loop;
    }
    printf("  64 voices:  %6s %12s %12s %10s %12s\n", "period", "literal us", "shipped us",
           "budget us", "ns per v-f");
    for (jack_nframes_t n : periods) {
        auto &a = c[period_name(n)];
        printf("  %18u %12.0f %12.1f %10.0f %12.1f\n", n, a["literal_us"], a["shipped_us"],
               a["budget_us"], a["shipped_us"] * 1000 / (n * max_voices));
    }
    auto &p16 = c[period_name(16)];
    auto &p64 = c[period_name(64)];
    printf("headroom: young %.1fx, worst age %.1fx, silent %.1fx over the literal formula; 64 "
           "voices at period 16: %.0f%% and period 64: %.0f%% of the budget\n",
           young, worst, silent, p16["shipped_us"] / p16["budget_us"] * 100,
           p64["shipped_us"] / p64["budget_us"] * 100);
    return 0;
}
