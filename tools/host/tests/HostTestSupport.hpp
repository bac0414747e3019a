// For the lumo_host tests: a music-like generator, reading a sound file back
// as 32-bit integers or floats, a payload's value from its bits, and a test
// directory in which to run the tools.
#pragma once

#include <sndfile.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "CoreConfigs.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace host_test {

// Music-like stereo at 48 kHz: chords with a beat, a bass line and bright
// noise bursts like cymbals, a different mix each side, at unit level.
// Frames are asked for in order; the bright noise is filtered across them.
class BeatMusic {
public:
    struct Stereo {
        double left;
        double right;
    };

    explicit BeatMusic(unsigned seed) : random_(seed) {}

    // A draw of unit white noise from the generator's own stream.
    double Noise() { return white_(random_); }

    Stereo Frame(int64_t i) {
        static constexpr double kRoots[] = {196.0, 164.81, 220.0, 146.83};
        const double t = static_cast<double>(i) / 48000;
        const double root = kRoots[static_cast<int>(t / 2.0) % 4];
        const double beat = std::fmod(t, 0.25);
        const double envelope = std::exp(-beat * 8.0) * (1.0 - std::exp(-beat * 300.0));
        double tone = 0.0;
        for (int h = 1; h <= 10; ++h) tone += std::sin(2 * M_PI * root * 2 * h * t + 0.7 * h) / h;
        const double bass = 0.6 * std::sin(2 * M_PI * root / 2 * t);
        const double n = Noise();
        bright_ = 0.9 * (bright_ + n - previous_);  // one-pole high-passed noise
        previous_ = n;
        const double hat = std::exp(-std::fmod(t + 0.125, 0.25) * 40.0) * bright_;
        return {0.35 * envelope * tone + 0.3 * bass + 0.08 * hat, 0.25 * envelope * tone + 0.3 * bass + 0.12 * hat};
    }

private:
    std::mt19937 random_;
    std::normal_distribution<double> white_{0.0, 1.0};
    double bright_ = 0.0;
    double previous_ = 0.0;
};

// The samples of `path` as full-scale 32-bit integers, interleaved; empty if
// it cannot be opened.
inline std::vector<int32_t> ReadSamples(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    std::vector<int32_t> samples(static_cast<std::size_t>(info.frames) * info.channels);
    samples.resize(static_cast<std::size_t>(sf_readf_int(file, samples.data(), info.frames)) * info.channels);
    sf_close(file);
    return samples;
}

inline std::vector<float> ToFloat(const std::vector<int32_t>& samples) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i] / 2147483648.0);
    return out;
}

// The value of payload bits, in the order ValueBits writes them.
inline uint64_t ValueOf(const std::vector<uint8_t>& bits) {
    const bool msbFirst = lumo_test::ValueBits(1, 2) == std::vector<uint8_t>{0, 1};
    uint64_t value = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        value = (value << 1) | (msbFirst ? bits[i] : bits[bits.size() - 1 - i]);
    }
    return value;
}

// A test directory for running commands in; what a command printed stays in
// said.txt there.
class CommandTest : public TempDirTest {
protected:
    // The command's exit status as std::system gives it.
    int Run(const std::string& command) { return std::system((command + " > " + Path("said.txt") + " 2>&1").c_str()); }
    // What the last command printed.
    std::string Said() {
        std::ifstream said(Path("said.txt"));
        return std::string(std::istreambuf_iterator<char>(said), std::istreambuf_iterator<char>());
    }
};

}  // namespace host_test
