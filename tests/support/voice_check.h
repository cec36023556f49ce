#pragma once

// Checks a recording of the program's output against the tone formula: which
// voices sound, from which cycle, at which level and pitch. A test that
// includes this links src/sub.cpp.

#include "../../src/sub.h"
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

struct played_note {
    int note;       // note number with the transposition already added
    int velocity;   // 1 to 127
};

// Frequency of note n at bend position p, as the renderer forms it: linear in
// hertz toward the octave above or below, from exponentials of whole semitones.
inline double note_frequency(int n, double p)
{
    auto e = [](int k) { return exp(static_cast<double>(k) * 0.6931471805599453 / 12.0); };
    const double lo = 8.176 * e(n - 12);
    const double mid = e(n) * 8.176;
    const double hi = e(n + 12) * 8.176;
    return p > 0 ? (hi - mid) * p + mid : (mid - lo) * p + mid;
}

// One voice from its first frame: velocity x cutoff x tone / poly, with the
// phase advanced frame by frame as the renderer does at pitch-bend 0.
inline std::vector<double> voice_wave(const played_note &p, double cutoff, int poly, size_t frames)
{
    const double step = note_frequency(p.note, 0) / 19404000.0;
    const double v = p.velocity / 127.0;
    std::vector<double> w(frames);
    double t = 0;
    for (size_t k = 0; k < frames; k++) {
        w[k] = v * cutoff * sayhello(t, v) / poly;
        t += step;
    }
    return w;
}

// The exact recording of notes whose voices start at onsets, at pitch-bend
// 0: each voice's tone on the given path added into a float sample in note
// (slot) order, as the renderer mixes them.
inline std::vector<float> summed_voices(const std::vector<played_note> &notes,
                                        const std::vector<size_t> &onsets, double cutoff,
                                        int poly, size_t frames, tone_path_id path)
{
    std::vector<float> out(frames, 0.0f);
    for (size_t k = 0; k < notes.size(); k++) {
        const double step = note_frequency(notes[k].note, 0) / 19404000.0;
        const double v = notes[k].velocity / 127.0;
        const size_t n = onsets[k] < frames ? frames - onsets[k] : 0;
        std::vector<double> t(n), s(n);
        double phase = 0;
        for (size_t j = 0; j < n; j++) {
            t[j] = phase;
            phase = phase + step;
        }
        sayhello_frames(path, t.data(), static_cast<int>(n), v, s.data());
        for (size_t j = 0; j < n; j++) {
            float &x = out[onsets[k] + j];
            x = static_cast<float>(static_cast<double>(x) + v * cutoff * s[j] / poly);
        }
    }
    return out;
}

struct voice_fit {
    std::string error;            // empty when the recording fits
    std::vector<size_t> onsets;   // first frame of each note's voice, in the order given
};

// Notes, among those not yet found, whose voices together explain the first
// cycle of what is left at onset to within tolerance: up to depth notes, each
// level trying its tried best-fitting notes in turn. Only voices that start at
// onset sound in its first cycle (the earlier ones have been taken away), so
// the right set leaves nothing there, while a note that merely resembles two
// that start together leaves something. Empty when no such set is found.
// first_cycles holds each note's first cycle.
inline std::vector<size_t> notes_starting_at(const std::vector<double> &rest, size_t onset,
                                             size_t length,
                                             const std::vector<std::vector<double>> &first_cycles,
                                             std::vector<bool> &found, double tolerance, int depth,
                                             size_t tried)
{
    std::vector<std::pair<double, size_t>> ranked;
    for (size_t k = 0; k < first_cycles.size(); k++) {
        if (found[k])
            continue;
        double e = 0;
        for (size_t i = 0; i < length; i++)
            e += (rest[onset + i] - first_cycles[k][i]) * (rest[onset + i] - first_cycles[k][i]);
        ranked.push_back({e, k});
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<double> left(length);
    for (size_t r = 0; r < std::min(ranked.size(), tried); r++) {
        const size_t k = ranked[r].second;
        bool explained = true;
        for (size_t i = 0; i < length; i++) {
            left[i] = rest[onset + i] - first_cycles[k][i];
            explained = explained && std::fabs(left[i]) <= tolerance;
        }
        if (explained)
            return {k};
        if (depth <= 1)
            continue;
        found[k] = true;
        std::vector<size_t> more = notes_starting_at(left, 0, length, first_cycles, found,
                                                     tolerance, depth - 1, tried);
        found[k] = false;
        if (!more.empty()) {
            more.push_back(k);
            return more;
        }
    }
    return {};
}

// Explain a recording as the given notes, each starting at a cycle boundary:
// take the first cycle the notes found so far leave unexplained, find the
// fewest notes not yet found whose voices explain it, take their whole voices
// away, and go on; nothing may be left at the end. Notes sent close together
// can start in either order, as the renderer may visit the later one's slot
// first, and in the same cycle or the next.
inline voice_fit fit_voices(const std::vector<float> &got, const std::vector<played_note> &notes,
                            double cutoff, int poly, size_t cycle = 256, double tolerance = 1e-4)
{
    voice_fit fit;
    fit.onsets.assign(notes.size(), 0);
    std::vector<bool> found(notes.size(), false);
    std::vector<double> rest(got.begin(), got.end());
    std::vector<std::vector<double>> first_cycles;
    for (const played_note &p : notes)
        first_cycles.push_back(voice_wave(p, cutoff, poly, cycle));
    size_t from = 0, left_to_find = notes.size();
    while (left_to_find > 0) {
        size_t j = from;
        while (j < rest.size() && !(std::fabs(rest[j]) > tolerance))
            j++;
        size_t first = 0;
        while (found[first])
            first++;
        if (j == rest.size()) {
            fit.error = "note " + std::to_string(first) + " (" +
                        std::to_string(notes[first].note) + ") is not heard";
            return fit;
        }
        const size_t onset = j / cycle * cycle;
        const size_t length = std::min(rest.size() - onset, cycle);
        // The fewest of up to four notes, three tried at each level; failing
        // that, a larger chord, one best-fitting note after another.
        std::vector<size_t> starting;
        const int left = static_cast<int>(left_to_find);
        for (int depth = 1; depth <= std::min(left, 4) && starting.empty(); depth++)
            starting = notes_starting_at(rest, onset, length, first_cycles, found, tolerance,
                                         depth, 3);
        if (starting.empty())
            starting =
                notes_starting_at(rest, onset, length, first_cycles, found, tolerance, left, 1);
        if (starting.empty()) {
            fit.error = "no set of the notes left explains the cycle at frame " +
                        std::to_string(onset);
            return fit;
        }
        for (size_t k : starting) {
            const std::vector<double> w = voice_wave(notes[k], cutoff, poly, rest.size() - onset);
            for (size_t i = onset; i < rest.size(); i++)
                rest[i] -= w[i - onset];
            found[k] = true;
            fit.onsets[k] = onset;
            left_to_find--;
        }
        from = onset;
    }
    for (size_t i = 0; i < rest.size(); i++) {
        if (!(std::fabs(rest[i]) <= tolerance)) {
            fit.error = "frame " + std::to_string(i) + " is off by " + std::to_string(rest[i]) +
                        " from the expected voices";
            return fit;
        }
    }
    return fit;
}

// Largest absolute sample; NaN counts as infinitely loud.
inline double peak(const std::vector<float> &samples)
{
    double m = 0;
    for (float s : samples)
        m = std::isnan(s) ? INFINITY : std::fmax(m, std::fabs(static_cast<double>(s)));
    return m;
}

// Record while sending bytes, for frames frames, and fit the notes to it.
// A recording the server reported a late cycle in is not judged: the notes
// (sent as plain note-ons) are released and played again, up to three times.
inline voice_fit play_and_fit(child &c, capture_client &cap, const std::vector<unsigned char> &bytes,
                              const std::vector<played_note> &notes, double cutoff, int poly,
                              size_t frames = 8192)
{
    voice_fit fit;
    for (int attempt = 0; attempt < 3; attempt++) {
        const int xruns = cap.xruns.load();
        cap.start();
        c.send_midi(bytes);
        if (!cap.wait_frames(frames)) {
            fit.error = "the recording stalled";
            return fit;
        }
        cap.stop();
        std::vector<float> got = cap.take();
        got.resize(frames);
        fit = fit_voices(got, notes, cutoff, poly);
        if (fit.error.empty() || cap.xruns.load() == xruns)
            return fit;
        // The same bytes with every note-on turned into a note-off.
        std::vector<unsigned char> offs = bytes;
        for (unsigned char &b : offs)
            if ((b & 0xF0) == 0x90)
                b = static_cast<unsigned char>(0x80 | (b & 0x0F));
        c.send_midi(offs);
        sleep_ms(50);
    }
    return fit;
}

// Peak of a fresh recording of frames frames.
inline double recorded_peak(capture_client &cap, size_t frames = 4096)
{
    cap.start();
    if (!cap.wait_frames(frames))
        return INFINITY;
    cap.stop();
    std::vector<float> got = cap.take();
    got.resize(frames);
    return peak(got);
}
