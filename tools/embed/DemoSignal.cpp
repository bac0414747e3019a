/*
 * Synthesises a stereo 48 kHz, 16-bit WAV of chords, melody, bass and faint noise. The target is
 * checked before the output is opened, then blocks of 4800 frames are computed and written in
 * turn. Commit and Deliver come only after the last block, and a failure or signal before that
 * returns an exit code.
 */
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <random>
#include <vector>

#include "EmbedTool.hpp"
#include "SoundFiles.hpp"
#include "ToolRun.hpp"

namespace lumo_embed {

int WriteDemoSignal(const std::string& path, double seconds, bool force, std::string* error) {
    constexpr int kRate = 48000;
    constexpr double kPi = 3.14159265358979323846;
    lumo_tools::OutputTarget target;
    if (const int refused = lumo_tools::CheckReplace(path, force, &target, error)) return refused;
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    lumo_tools::MarkedOutput output(target);
    if (!output.Open(info, error)) return lumo_tools::kExitIoFailure;
    SNDFILE* file = output.get();
    // A slow progression of four chords (root frequencies in Hz), one chord
    // every two seconds, eighth notes of 0.25 s with a decaying envelope.
    const double roots[] = {220.0, 174.61, 261.63, 196.0};
    // Equal-tempered ratios: major third, fifth and octave above the root. The melody steps
    // through them one note at a time, while the pad sounds all four together.
    const double intervals[] = {1.0, 1.2599, 1.4983, 2.0};
    // The fixed seed repeats the same noise on every run of a given build.
    std::mt19937 random(2026);
    std::normal_distribution<double> noise(0.0, 0.004);
    // The fraction is cut off, so under one frame of sound gives zero frames and the loop is
    // skipped.
    const auto frames = static_cast<std::int64_t>(seconds * kRate);
    std::vector<short> block(2 * 4800);
    for (std::int64_t start = 0; start < frames; start += 4800) {
        if (const int signal = lumo_tools::InterruptSignal(); signal != 0) {
            *error = std::string("interrupted by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + "; " + path +
                     " was not written";
            return lumo_tools::InterruptExitCode(signal);
        }
        // The last block may be short: 0.25 s is 12000 frames, written as 4800, 4800 and 2400.
        const std::int64_t n = std::min<std::int64_t>(4800, frames - start);
        for (std::int64_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(start + i) / kRate;
            // At t = 9 s, 4.5 is cut to 4, and 4 % 4 returns to the first root.
            const double root = roots[static_cast<int>(t / 2.0) % 4];
            const int note = static_cast<int>(t / 0.25);
            const double inNote = t - note * 0.25;
            // The second factor starts each note at zero, which avoids a click.
            const double envelope = std::exp(-inNote * 6.0) * (1.0 - std::exp(-inNote * 200.0));
            const double melody = root * 2.0 * intervals[note % 4];
            double left = 0.0;
            double right = 0.0;
            for (int h = 1; h <= 6; ++h) {
                const double a = 0.18 / h;
                left += a * envelope * std::sin(2 * kPi * melody * h * t);
                right += a * envelope * std::sin(2 * kPi * melody * h * t + 0.3 * h);
            }
            for (const double interval : intervals) {
                const double pad = 0.05 * std::sin(2 * kPi * root * interval * t);
                left += pad;
                right += pad * 0.9;
            }
            const double bass = 0.2 * std::sin(2 * kPi * root / 2 * t) * (0.6 + 0.4 * std::cos(2 * kPi * 2 * t));
            left += bass + noise(random);
            right += bass + noise(random);
            // Clamping before scaling keeps the result within ±32000, which fits a short.
            block[static_cast<std::size_t>(2 * i)] =
                static_cast<short>(std::lround(std::clamp(left, -1.0, 1.0) * 32000));
            block[static_cast<std::size_t>(2 * i + 1)] =
                static_cast<short>(std::lround(std::clamp(right, -1.0, 1.0) * 32000));
        }
        // Cleared so that a stale errno is not reported for this write.
        errno = 0;
        if (sf_writef_short(file, block.data(), n) != n) {
            *error = "cannot write " + path + ": " + lumo_tools::WriteErrorText(file, errno);
            return lumo_tools::kExitIoFailure;
        }
    }
    // No job follows: once in place, the demo input is done.
    if (!output.Commit(error)) return lumo_tools::kExitIoFailure;
    output.Deliver();
    return lumo_tools::kExitOk;
}

}  // namespace lumo_embed
