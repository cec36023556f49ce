// Cost of the tone against the literal scalar formula. The machine's speed
// drifts from second to second, so every benchmark alternates the ways it
// compares block by block and reports each one's time and the ratios.
// Usage: bench_tone [Google Benchmark flags]

#include "program_unit.h"
#include "sub_test.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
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

// A block of 64 frames of a 440 Hz note from age t0.
void young_block(double t0, double *t)
{
    t[0] = t0;
    for (int j = 1; j < block; j++)
        t[j] = t[j - 1] + step_440;
}

// ns for one block of the tone on path (the scalar path: sayhello frame by
// frame, the literal formula).
double block_ns(tone_path_id path, const double *t, double v, double *out)
{
    return timed([&] {
        sayhello_frames(path, t, block, v, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    });
}

// One voice of age t0 for 64 frames, in ns per frame:
//   literal   sayhello frame by frame;
//   <path>    sayhello_frames on each vector path the processor runs;
//   loop_literal  the renderer's frame loop (render_voice) on the scalar path
//             with no silence skip, the formula as written;
//   loop_shipped  the renderer as shipped: the run's path (VELVET_TONE_PATH or the default) and silence skip.
void voice_age(benchmark::State &state, double t0)
{
    const tone_path_id shipped = tone_path_for_run();
    const std::vector<tone_path_id> paths = vector_paths();
    const double v = 100.0 / 127;
    double t[block], out[block];
    young_block(t0, t);
    poly = max_voices;
    cutoff = 5.0;
    velocity[0] = v;
    float buf[block] = {};
    const auto loop = [&](tone_path_id path, bool skip) {
        tone_path = path;
        silence_skip = skip;
        memset(buf, 0, sizeof buf);
        return timed([&] {
            benchmark::DoNotOptimize(render_voice(buf, block, t0, v, step_440));
            benchmark::ClobberMemory();
        });
    };
    double literal = 0, loop_literal = 0, loop_shipped = 0;
    std::vector<double> path_ns(paths.size());
    for (auto _ : state) {
        literal += block_ns(tone_path_id::literal, t, v, out);
        for (size_t p = 0; p < paths.size(); p++)
            path_ns[p] += block_ns(paths[p], t, v, out);
        loop_literal += loop(tone_path_id::literal, false);
        loop_shipped += loop(shipped, true);
    }
    const double n = static_cast<double>(state.iterations()) * block;
    state.counters["literal"] = literal / n;
    for (size_t p = 0; p < paths.size(); p++)
        state.counters[tone_path_name(paths[p])] = path_ns[p] / n;
    state.counters["loop_literal"] = loop_literal / n;
    state.counters["loop_shipped"] = loop_shipped / n;
    tone_path = tone_path_id::literal;
    silence_skip = true;
}

// Ages of the sweep: every 0.5 up to 60, across the first overflow (e^22T near
// T = 32.3) and the powers that follow it, then every 5 up to 720.
std::vector<double> sweep_ages()
{
    std::vector<double> a;
    for (int k = 0; k <= 120; k++)
        a.push_back(k * 0.5);
    for (int k = 13; k <= 144; k++)
        a.push_back(k * 5.0);
    return a;
}

// Literal-over-path ratio of the maths alone at every age of the sweep, for
// every path, from the least of a number of rounds in which the literal
// formula and every path alternate block by block.
struct age_sweep {
    std::vector<double> ages;
    std::vector<double> literal;            // ns per frame, by age
    std::vector<std::vector<double>> path;  // ns per frame, by path, then age
};

age_sweep sweep_paths(const std::vector<tone_path_id> &paths, int rounds)
{
    age_sweep s;
    s.ages = sweep_ages();
    s.literal.assign(s.ages.size(), 1e300);
    s.path.assign(paths.size(), std::vector<double>(s.ages.size(), 1e300));
    const double v = 100.0 / 127;
    double t[block], out[block];
    // A first pass at the first age, timed for nothing: the young ratio, the
    // sweep's reference, should not pay for cold caches.
    young_block(s.ages[0], t);
    for (int r = 0; r < rounds; r++) {
        block_ns(tone_path_id::literal, t, v, out);
        for (tone_path_id path : paths)
            block_ns(path, t, v, out);
    }
    for (size_t a = 0; a < s.ages.size(); a++) {
        young_block(s.ages[a], t);
        for (int r = 0; r < rounds; r++) {
            s.literal[a] = std::min(s.literal[a], block_ns(tone_path_id::literal, t, v, out) / block);
            for (size_t p = 0; p < paths.size(); p++)
                s.path[p][a] = std::min(s.path[p][a], block_ns(paths[p], t, v, out) / block);
        }
    }
    return s;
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
    const auto cycles = [&](tone_path_id path, bool skip, int runs) {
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
        literal += cycles(tone_path_id::literal, false, 1);
        ship += cycles(tone_path_for_run(), true, runs);
    }
    const double n = static_cast<double>(state.iterations()) * 1000;
    state.counters["literal_us"] = literal / n;
    state.counters["shipped_us"] = ship / n;
    state.counters["budget_us"] = nframes / 44100.0 * 1e6;
    tone_path = tone_path_id::literal;
    silence_skip = true;
}

// The core's clock in GHz: a chain of dependent integer additions, one a
// cycle, timed. The cores here have no counters to read, and their clock
// drifts, so it is taken beside every timed block.
double core_ghz()
{
    constexpr int trips = 4000, adds_a_trip = 8;
    uint64_t x = 0;
    const double start = now_ns();
    for (int i = 0; i < trips; i++) {
#if defined(__x86_64__)
        asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                     "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                     : "+r"(x));
#elif defined(__aarch64__)
        asm volatile("add %0, %0, #1\n\tadd %0, %0, #1\n\tadd %0, %0, #1\n\tadd %0, %0, #1\n\t"
                     "add %0, %0, #1\n\tadd %0, %0, #1\n\tadd %0, %0, #1\n\tadd %0, %0, #1"
                     : "+r"(x));
#else
        x += static_cast<uint64_t>(adds_a_trip);
        benchmark::DoNotOptimize(x);
#endif
    }
    return trips * adds_a_trip / (now_ns() - start);
}

// Cycles per voice-frame of the shipped path, the clock measured before and
// after each block (a block whose two clocks differ by more than 2% is not
// counted), least of the rounds:
//   calls     64 voices of their own velocity, one 64-frame call each, as the
//             renderer makes them;
//   long      one voice in one call of 4096 frames;
//   stepped   the same calls from each voice's first phase, the path
//             advancing it frame by frame (sayhello_steps), as the renderer
//             calls the tone;
//   mix       the mix alone of 64 values into the buffer, 64 times;
//   renderer  the same 64 voices through the renderer's loop (render_voice:
//             the tone and the mix into the buffer).
struct cycle_figures {
    double calls = 1e300, longrun = 1e300, stepped = 1e300, mix = 1e300, renderer = 1e300;
    double ghz_low = 1e300, ghz_high = 0;
};

cycle_figures cycles_per_voice_frame(tone_path_id path, int rounds)
{
    constexpr int voices = 64, long_frames = 4096;
    static double t[voices][block], out[block], long_t[long_frames], long_out[long_frames];
    double v[voices];
    for (int i = 0; i < voices; i++) {
        v[i] = (1 + (i * 37) % 127) / 127.0;
        young_block(i * 0.01, t[i]);
    }
    long_t[0] = 0;
    for (int j = 1; j < long_frames; j++)
        long_t[j] = long_t[j - 1] + step_440;
    poly = max_voices;
    cutoff = 5.0;
    tone_path = path;
    silence_skip = true;
    float buf[block] = {};
    cycle_figures f;
    const auto count = [&](double *least, double frames, const auto &run) {
        const double before = core_ghz();
        const double ns = timed(run);
        const double after = core_ghz();
        if (std::fabs(after - before) > 0.02 * before)
            return;
        *least = std::min(*least, ns * (before + after) / 2 / frames);
        f.ghz_low = std::min({f.ghz_low, before, after});
        f.ghz_high = std::max({f.ghz_high, before, after});
    };
    for (int r = 0; r < rounds; r++) {
        count(&f.calls, voices * block, [&] {
            for (int i = 0; i < voices; i++)
                sayhello_frames(path, t[i], block, v[i], out);
            benchmark::ClobberMemory();
        });
        count(&f.longrun, long_frames, [&] {
            sayhello_frames(path, long_t, long_frames, v[0], long_out);
            benchmark::ClobberMemory();
        });
        count(&f.stepped, voices * block, [&] {
            for (int i = 0; i < voices; i++)
                sayhello_steps(path, t[i][0], step_440, block, v[i], out);
            benchmark::ClobberMemory();
        });
        count(&f.mix, voices * block, [&] {
            for (int i = 0; i < voices; i++)
                mix_frames(path, buf, t[i], block, v[i] * 5.0, 64.0);
            benchmark::ClobberMemory();
        });
        count(&f.renderer, voices * block, [&] {
            for (int i = 0; i < voices; i++)
                benchmark::DoNotOptimize(render_voice(buf, block, t[i][0], v[i], step_440));
            benchmark::ClobberMemory();
        });
    }
    tone_path = tone_path_id::literal;
    return f;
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

// The processor as /proc/cpuinfo names it: the model name and, on x86, its
// family and model; on arm64, which has no model name, implementer and part.
std::string processor_name()
{
    std::ifstream in("/proc/cpuinfo");
    std::map<std::string, std::string> field;
    for (std::string line; std::getline(in, line) && !line.empty();) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        key.erase(key.find_last_not_of(" \t") + 1);
        const size_t start = line.find_first_not_of(' ', colon + 1);
        if (!field.count(key))
            field[key] = start == std::string::npos ? "" : line.substr(start);
    }
    if (field.count("model name") && field.count("cpu family"))
        return field["model name"] + " (family " + field["cpu family"] + ", model " +
               field["model"] + ")";
    if (field.count("model name"))
        return field["model name"];
    if (field.count("CPU part"))
        return "CPU implementer " + field["CPU implementer"] + ", part " + field["CPU part"];
    return "unknown processor";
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
    const tone_path_id shipped = tone_path_for_run();
    const std::vector<tone_path_id> paths = vector_paths();
    printf("\nns per voice-frame, side by side; shipped path %s (own sine and power)\n",
           tone_path_name(shipped));
    printf("  %-9s %8s", "age", "literal");
    for (tone_path_id path : paths)
        printf(" %9s", tone_path_name(path));
    printf(" %8s | %12s %12s %8s\n", "speedup", "loop literal", "loop shipped", "speedup");
    double silent = 0;
    for (double t : ages) {
        auto &a = c[age_name(t)];
        printf("  %-9s %8.1f", age_name(t).c_str() + 4, a["literal"]);
        for (tone_path_id path : paths)
            printf(" %9.1f", a[tone_path_name(path)]);
        const double loop = a["loop_literal"] / a["loop_shipped"];
        printf(" %7.1fx | %12.1f %12.1f %7.1fx\n", a["literal"] / a[tone_path_name(shipped)],
               a["loop_literal"], a["loop_shipped"], loop);
        if (t >= tone_silent_age && (silent == 0 || loop < silent))
            silent = loop;
    }

    // The age sweep: the maths alone, literal against every path.
    const age_sweep s = sweep_paths(paths, 25);
    printf("\nage sweep, ns per voice-frame (least of 25 alternating rounds), ratio over the "
           "literal formula:\n  %-6s %8s",
           "T", "literal");
    for (tone_path_id path : paths)
        printf(" %9s %6s", tone_path_name(path), "ratio");
    printf("\n");
    for (size_t a = 0; a < s.ages.size(); a++) {
        const double t = s.ages[a];
        // Every age near the first overflows, every 10 up to 60, every 100 beyond.
        const bool shown = (t >= 31 && t <= 36) || (t <= 60 && std::fmod(t, 10) == 0) ||
                           std::fmod(t, 100) == 0 || t == 720;
        if (!shown)
            continue;
        printf("  %-6g %8.1f", t, s.literal[a]);
        for (size_t p = 0; p < paths.size(); p++)
            printf(" %9.1f %5.1fx", s.path[p][a], s.literal[a] / s.path[p][a]);
        printf("\n");
    }
    double young = 0, worst = 0, worst_t = 0;
    for (size_t p = 0; p < paths.size(); p++) {
        const double first = s.literal[0] / s.path[p][0];
        double low = first, low_t = 0;
        for (size_t a = 0; a < s.ages.size(); a++)
            if (s.literal[a] / s.path[p][a] < low) {
                low = s.literal[a] / s.path[p][a];
                low_t = s.ages[a];
            }
        printf("  %-9s young %5.1fx, worst %5.1fx at T = %g (%.2f of the young ratio)\n",
               tone_path_name(paths[p]), first, low, low_t, low / first);
        if (paths[p] == shipped) {
            young = first;
            worst = low;
            worst_t = low_t;
        }
    }

    const cycle_figures cy = cycles_per_voice_frame(shipped, 200);
    printf("\ncycles per voice-frame on %s (clock %.2f to %.2f GHz, least of 200 rounds): "
           "64-frame calls %.1f, one long run %.1f, calls advancing the phases %.1f, the mix "
           "alone %.1f, the renderer's loop %.1f (%.1f over the calls)\n",
           tone_path_name(shipped), cy.ghz_low, cy.ghz_high, cy.calls, cy.longrun, cy.stepped,
           cy.mix, cy.renderer, cy.renderer - cy.calls);

    printf("  64 voices:  %6s %12s %12s %10s %12s\n", "period", "literal us", "shipped us",
           "budget us", "ns per v-f");
    for (jack_nframes_t n : periods) {
        auto &a = c[period_name(n)];
        printf("  %18u %12.0f %12.1f %10.0f %12.1f\n", n, a["literal_us"], a["shipped_us"],
               a["budget_us"], a["shipped_us"] * 1000 / (n * max_voices));
    }
    auto &p16 = c[period_name(16)];
    auto &p64 = c[period_name(64)];
    printf("%s, %s: headroom: young %.1fx, worst age %.1fx (T = %g), silent %.1fx over the "
           "literal formula; 64 voices at period 16: %.0f%% and period 64: %.0f%% of the "
           "budget\n",
           processor_name().c_str(), tone_path_name(shipped), young, worst, worst_t, silent,
           p16["shipped_us"] / p16["budget_us"] * 100, p64["shipped_us"] / p64["budget_us"] * 100);
    return 0;
}
