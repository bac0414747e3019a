#pragma once

// Music-like test signals for the detectors and the core: a seeded song of
// drums (kick, snare, hi-hat: broadband onsets), a plucked bass line, a
// sustained chord pad, arpeggiated plucked chords, a lead with vibrato and
// speech-like passages (a voiced pulse train through moving formants, with
// noisy consonants and pauses), in sections of changing loudness. The same
// seed gives the same samples on every run. Tones read wavetables, so a
// minute costs a few tens of milliseconds.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace lumo_test {

namespace music_detail {

constexpr double kRate = 48000.0;
constexpr double kTwoPi = 6.283185307179586;
constexpr std::size_t kTable = 2048;

// One period of a tone whose harmonic h (1-based) has amplitude
// weights[h - 1], normalised to a peak of 1.
inline std::vector<float> Wavetable(const std::vector<double>& weights) {
    std::vector<double> v(kTable, 0.0);
    for (std::size_t h = 0; h < weights.size(); ++h)
        for (std::size_t i = 0; i < kTable; ++i)
            v[i] += weights[h] * std::sin(kTwoPi * static_cast<double>((h + 1) * i) / kTable + 0.7 * h);
    double peak = 1e-9;
    for (double x : v) peak = std::max(peak, std::abs(x));
    std::vector<float> out(kTable + 1);
    for (std::size_t i = 0; i < kTable; ++i) out[i] = static_cast<float>(v[i] / peak);
    out[kTable] = out[0];
    return out;
}

// Reads a wavetable at a phase in cycles [0, 1). A phase just below 1 can
// round to the table's length: such a read takes the last interval.
inline float Read(const std::vector<float>& table, double phase) {
    const double x = phase * kTable;
    const std::size_t i = std::min(static_cast<std::size_t>(x), kTable - 1);
    const float f = static_cast<float>(x - static_cast<double>(i));
    return table[i] + f * (table[i + 1] - table[i]);
}

inline double NoteHz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

// A note that starts at `start` (seconds) with an attack and an exponential
// decay, played on a wavetable; `detune` spreads a second voice for width.
struct Note {
    double start = 0.0;
    double length = 0.0;
    double hz = 0.0;
    float gain = 0.0f;
    double attack = 0.005;
    double decay = 0.5;  // seconds to fall by 1/e
    const std::vector<float>* table = nullptr;
    double vibratoHz = 0.0;
    double vibratoDepth = 0.0;  // fraction of the frequency
};

// Adds a note into `out` (mono, at the rate above).
inline void AddNote(std::vector<float>& out, const Note& n) {
    const auto from = static_cast<std::int64_t>(n.start * kRate);
    const auto to = std::min<std::int64_t>(static_cast<std::int64_t>((n.start + n.length + 5 * n.decay) * kRate),
                                           static_cast<std::int64_t>(out.size()));
    const double release = std::max(0.01, std::min(0.08, 0.3 * n.length));
    double phase = 0.0;
    const double fall = std::exp(-1.0 / (n.decay * kRate));
    double env = 1.0;
    for (std::int64_t i = std::max<std::int64_t>(from, 0); i < to; ++i) {
        const double t = static_cast<double>(i - from) / kRate;
        double a = t < n.attack ? t / n.attack : env;
        if (t >= n.attack) env *= fall;
        if (t > n.length) a *= std::max(0.0, 1.0 - (t - n.length) / release);
        if (a <= 0.0 && t > n.length) break;
        const double f = n.hz * (1.0 + n.vibratoDepth * std::sin(kTwoPi * n.vibratoHz * t));
        phase += f / kRate;
        phase -= std::floor(phase);
        out[static_cast<std::size_t>(i)] += n.gain * static_cast<float>(a) * Read(*n.table, phase);
    }
}

// Two-pole resonator (formant) of centre `hz` and bandwidth `bw`.
struct Resonator {
    double a1 = 0.0, a2 = 0.0, g = 0.0, y1 = 0.0, y2 = 0.0;
    void Set(double hz, double bw) {
        const double r = std::exp(-kTwoPi * bw / 2.0 / kRate);
        a1 = 2.0 * r * std::cos(kTwoPi * hz / kRate);
        a2 = -r * r;
        g = 1.0 - r;
    }
    double Run(double x) {
        const double y = g * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

}  // namespace music_detail

// `seconds` of a song, `channels` interleaved (a second channel pans the
// instruments differently), peaks below 1. Different seeds give different keys,
// tempi, instruments and section orders.
inline std::vector<float> Music(double seconds, std::int32_t channels, std::uint32_t seed) {
    using namespace music_detail;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    // Instruments, mono each; mixed with per-channel pans at the end.
    enum Instrument { kDrums, kBass, kPad, kKeys, kLead, kVoice, kInstruments };
    std::vector<std::vector<float>> instruments(kInstruments, std::vector<float>(frames, 0.0f));

    const std::vector<float> bassTable = Wavetable({1.0, 0.5, 0.33, 0.25, 0.2, 0.12, 0.08});
    const std::vector<float> padTable = Wavetable({1.0, 0.45, 0.3, 0.22, 0.18, 0.14, 0.1, 0.08, 0.06, 0.05});
    const std::vector<float> keysTable = Wavetable({1.0, 0.7, 0.35, 0.3, 0.12, 0.1, 0.06, 0.05, 0.03, 0.02, 0.02});
    const std::vector<float> leadTable = Wavetable({1.0, 0.2, 0.5, 0.1, 0.3, 0.05, 0.2, 0.04, 0.1, 0.03, 0.05});

    const double bpm = 84.0 + 60.0 * uni(gen);
    const double beat = 60.0 / bpm;
    const double bar = 4.0 * beat;
    const int root = 40 + static_cast<int>(gen() % 12);
    // A progression of four chords (degrees of a major or minor key).
    static constexpr std::array<std::array<int, 4>, 4> kProgressions = {
        {{0, 7, 9, 5}, {0, 5, 7, 5}, {9, 5, 0, 7}, {0, 9, 5, 7}}};
    const std::array<int, 4>& progression = kProgressions[gen() % kProgressions.size()];
    const bool minor = gen() % 2 == 0;

    // Sections of four bars each: which instruments play and how loud.
    const auto bars = static_cast<int>(seconds / bar) + 1;
    for (int b = 0; b < bars; ++b) {
        const int section = (b / 4 + static_cast<int>(seed)) % 5;  // 0 intro, 1 verse, 2 chorus, 3 break, 4 spoken
        const double t0 = b * bar;
        const float loud = section == 2 ? 1.0f : section == 3 ? 0.35f : 0.7f;
        const int chord = root + progression[static_cast<std::size_t>(b % 4)];
        const int third = (minor && progression[static_cast<std::size_t>(b % 4)] == 0) ? 3 : 4;
        const std::array<int, 4> tones = {chord, chord + third, chord + 7, chord + 12};

        // Pad: sustained chord, slow attack, slight detune between voices.
        if (section != 4) {
            for (int v = 0; v < 3; ++v)
                AddNote(instruments[kPad], {t0, bar, NoteHz(tones[static_cast<std::size_t>(v)] + 12) * (1.0 + 0.002 * v),
                                      0.05f * loud, 0.25, 3.0, &padTable, 0.0, 0.0});
        }
        for (int q = 0; q < 16; ++q) {
            const double t = t0 + q * beat / 4.0;
            const bool onBeat = q % 4 == 0;
            // Drums, from the verse on.
            if (section == 1 || section == 2) {
                if (q == 0 || q == 8 || (section == 2 && q == 10)) {
                    const auto from = static_cast<std::size_t>(t * kRate);
                    double ph = 0.0;
                    for (std::size_t i = from; i < std::min(frames, from + static_cast<std::size_t>(0.25 * kRate));
                         ++i) {
                        const double s = static_cast<double>(i - from) / kRate;
                        ph += (50.0 + 110.0 * std::exp(-s / 0.03)) / kRate;
                        instruments[kDrums][i] +=
                            0.5f * loud * static_cast<float>(std::exp(-s / 0.09) * std::sin(kTwoPi * ph));
                    }
                }
                if (q == 4 || q == 12) {
                    const auto from = static_cast<std::size_t>(t * kRate);
                    for (std::size_t i = from; i < std::min(frames, from + static_cast<std::size_t>(0.2 * kRate));
                         ++i) {
                        const double s = static_cast<double>(i - from) / kRate;
                        const double noise = 2.0 * uni(gen) - 1.0;
                        instruments[kDrums][i] += 0.3f * loud *
                                            static_cast<float>(std::exp(-s / 0.05) *
                                                               (0.8 * noise + 0.4 * std::sin(kTwoPi * 190.0 * s)));
                    }
                }
                if (q % 2 == 0 || section == 2) {
                    const auto from = static_cast<std::size_t>(t * kRate);
                    double last = 0.0;
                    const double decay = q % 8 == 6 ? 0.08 : 0.02;  // an open hat now and then
                    for (std::size_t i = from; i < std::min(frames, from + static_cast<std::size_t>(0.3 * kRate));
                         ++i) {
                        const double s = static_cast<double>(i - from) / kRate;
                        const double noise = 2.0 * uni(gen) - 1.0;
                        instruments[kDrums][i] += 0.12f * loud * static_cast<float>(std::exp(-s / decay) * (noise - last));
                        last = noise;
                    }
                }
            }
            // Bass on the beats (and a pickup), plucked.
            if (section != 0 && section != 4 && (onBeat || (q == 14 && section == 2)))
                AddNote(instruments[kBass],
                        {t, beat * 0.9, NoteHz(chord - 12 + (q == 14 ? 7 : 0)), 0.28f * loud, 0.004, 0.35, &bassTable});
            // Arpeggiated plucked chords on eighths.
            if (q % 2 == 0 && section != 3)
                AddNote(instruments[kKeys], {t, beat * 0.45, NoteHz(tones[static_cast<std::size_t>((q / 2) % 4)] + 12),
                                       0.12f * loud, 0.002, 0.25 + 0.2 * uni(gen), &keysTable});
        }
        // Lead melody with vibrato in the chorus and the break: long notes.
        if (section == 2 || section == 3) {
            static constexpr std::array<int, 5> kScale = {0, 2, 4, 7, 9};
            for (int n = 0; n < 4; ++n) {
                const int step = static_cast<int>(gen() % 5);
                AddNote(instruments[kLead], {t0 + n * beat, beat * (0.8 + 0.2 * uni(gen)),
                                       NoteHz(chord + 24 + kScale[static_cast<std::size_t>(step)]), 0.1f * loud, 0.04,
                                       1.5, &leadTable, 5.0 + uni(gen), 0.006 + 0.006 * uni(gen)});
            }
        }
        // Speech-like passages: in the spoken section alone, over the intro
        // otherwise.
        if (section == 4 || section == 0) {
            std::array<Resonator, 3> formant;
            double pitchPhase = 0.0;
            const double speaker = 100.0 + 120.0 * uni(gen);
            const auto from = static_cast<std::size_t>(t0 * kRate);
            const auto to = std::min(frames, static_cast<std::size_t>((t0 + bar) * kRate));
            // Syllables of 0.15 to 0.3 s with a vowel each, some with a
            // noisy consonant at the start, and pauses between phrases.
            static constexpr std::array<std::array<double, 3>, 5> kVowels = {
                {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480}, {570, 840, 2410}, {300, 870, 2240}}};
            double syllableEnd = -1.0;  // the first sample starts a syllable
            std::size_t vowel = 0;
            bool consonant = false;
            bool pause = false;
            double syllableStart = 0.0;
            for (std::size_t i = from; i < to; ++i) {
                const double t = static_cast<double>(i) / kRate;
                if (t >= syllableEnd) {
                    syllableStart = t;
                    pause = uni(gen) < 0.15;
                    syllableEnd = t + (pause ? 0.2 : 0.15 + 0.15 * uni(gen));
                    vowel = gen() % kVowels.size();
                    consonant = uni(gen) < 0.5;
                    for (std::size_t f = 0; f < 3; ++f) formant[f].Set(kVowels[vowel][f], 60.0 + 40.0 * f);
                }
                if (pause) continue;
                const double s = t - syllableStart;
                const double len = syllableEnd - syllableStart;
                const double env = std::sin(3.14159265 * std::min(1.0, s / len));
                // Intonation: falling over the bar, rising at phrase ends.
                const double f0 = speaker * (1.15 - 0.3 * (t - t0) / bar + 0.05 * std::sin(kTwoPi * 3.0 * t));
                pitchPhase += f0 / kRate;
                double excitation = 0.0;
                if (pitchPhase >= 1.0) {
                    pitchPhase -= 1.0;
                    excitation = 1.0;
                }
                excitation += 0.02 * (2.0 * uni(gen) - 1.0);
                double y = 0.0;
                for (std::size_t f = 0; f < 3; ++f) y += formant[f].Run(excitation) / (1.0 + f);
                if (consonant && s < 0.06) y += 0.25 * (2.0 * uni(gen) - 1.0) * (1.0 - s / 0.06);
                instruments[kVoice][i] += static_cast<float>(1.6 * env * y);
            }
        }
    }

    // Mix: per-channel pans; a slow swell over the whole song.
    static constexpr std::array<std::array<float, 2>, kInstruments> kPan = {
        {{1.0f, 1.0f}, {1.0f, 0.9f}, {0.7f, 1.0f}, {1.0f, 0.6f}, {0.6f, 1.0f}, {1.0f, 1.0f}}};
    std::vector<float> out(frames * static_cast<std::size_t>(channels), 0.0f);
    float peak = 1e-9f;
    for (std::size_t i = 0; i < frames; ++i) {
        const float swell = 0.8f + 0.2f * static_cast<float>(std::sin(kTwoPi * static_cast<double>(i) / kRate / 23.0));
        for (std::int32_t c = 0; c < channels; ++c) {
            float v = 0.0f;
            for (std::size_t p = 0; p < kInstruments; ++p) v += instruments[p][i] * kPan[p][static_cast<std::size_t>(c % 2)];
            v *= swell;
            out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
            peak = std::max(peak, std::abs(v));
        }
    }
    // Peaks at -3 dBFS.
    const float gain = 0.7f / peak;
    for (float& v : out) v *= gain;
    return out;
}

}  // namespace lumo_test
