#pragma once

// The short-time frame of every spectral operation of the core: 1024 samples
// divided by a decimation factor, weighted by a sine window on analysis and
// again on synthesis, a hop of half a frame. The squared window overlap-adds
// to exactly 1 at that hop, so analysis, inverse and overlap-add return the
// input delayed by half a frame.

#include <cstdint>
#include <memory>
#include <vector>

struct Complex32f;
class RealFft;

namespace AudioWM {

// Samples of an undecimated frame.
inline constexpr std::int32_t kFrameSize = 1024;

// 1024 / decimation (integer division); 0 for a decimation below 1.
std::int32_t FrameLength(std::int32_t decimation);
std::int32_t FrameHalfLength(std::int32_t decimation);
std::int32_t FrameHalfLength(const std::int32_t* decimation);

// Bin of frequency f (Hz) at sample rate fs in a frame of the decimation:
// min(N/2 + 1, trunc(f / fs * N + rounding)), computed in single precision.
// Callers pass rounding 0.5. A frequency at or above fs / 2 can give N/2 + 1,
// one past the last bin: callers use it as an exclusive band edge.
std::int32_t FrequencyToBin(std::int32_t decimation, float fs, float f, float rounding);
// The same; the last argument is not read.
std::int32_t FrequencyToBin(std::int32_t decimation, float fs, float f, float rounding, std::int32_t unused);

// Window and transform of one frame length. Holds its own scratch frame, so
// neither direction allocates after construction. Serves one thread.
class SpectralFrame {
public:
    // Builds the window and the transform of FrameLength(decimation) points.
    // Throws std::invalid_argument for a decimation giving fewer than 2
    // points; transform set-up errors propagate (std::logic_error).
    explicit SpectralFrame(std::int32_t decimation);
    ~SpectralFrame();
    SpectralFrame(const SpectralFrame&) = delete;
    SpectralFrame& operator=(const SpectralFrame&) = delete;

    // Keeps `frame` when its length already equals FrameLength(decimation),
    // otherwise replaces it by a new frame of that decimation.
    static void Ensure(std::unique_ptr<SpectralFrame>& frame, std::int32_t decimation);

    const float* GetWindow() const { return window_.data(); }
    std::int32_t GetLength() const { return length_; }
    std::int32_t GetDecimation() const { return decimation_; }

    // Windows N input samples into the scratch (the caller's when it is given
    // with scratchLength == N, else the frame's own) and transforms them into
    // N/2 + 1 complex values. The count is not read. Returns 0; transform
    // failures throw std::runtime_error "fft failed".
    int Forward(const float* input, Complex32f* output, std::int32_t count = 0, float* scratch = nullptr,
                std::int32_t scratchLength = 0);
    // Inverse transform of N/2 + 1 complex values (divided by N), then the
    // window applied to the N output samples. Returns 0.
    int Inverse(const Complex32f* input, float* output);

private:
    std::int32_t decimation_;
    std::int32_t length_;
    std::vector<float> window_;
    std::vector<float> scratch_;
    RealFft* fft_ = nullptr;
};

// Optional steady sine tones added to each synthesised frame at a level tied
// to the masking threshold. Each tone is tabulated once as 2n windowed frame
// segments (A0, B0, A1, B1, ...) that overlap-add, at a hop of half a frame,
// into one continuous sine; the cycle holds a whole number of periods for
// the listed tones at 48000 Hz and N = 1024.
class PilotTones {
public:
    PilotTones() = default;

    // Stores N and fs, then selects the tones of the type.
    void Init(std::int32_t frameLength, std::int32_t type, float sampleRate, float strength, float quality);
    // Amplitude factor strength * 0.01; tones of the type (1: 8613.28125 Hz in
    // 4 segments; 2: that and 6890.625 Hz in 2; 3: 9000 Hz in 1; 4: 4521.97265625
    // and 5167.96875 Hz in 32 each; other types as 1); level gain
    // 10^(min(0, 3 (quality - c)) / 20) with c = 8, or 0.375 quality + 6.25
    // for type 4; then the tables.
    void SelectTones(std::int32_t type, float strength, float quality);
    void BuildTables();

    // When enabled, adds every tone's current segment, scaled by the
    // amplitude factor, the level gain and the smallest threshold amplitude
    // of the tone's bin and its two neighbours, to the N frame samples.
    // Every tone's counter advances whether enabled or not. `thresholds`
    // holds at least N/2 + 1 amplitudes.
    void AddToFrame(float* frame, const float* thresholds, bool enable);

    const std::vector<std::int32_t>& Bins() const { return bins_; }
    const std::vector<double>& Frequencies() const { return frequencies_; }
    const std::vector<std::uint32_t>& Counters() const { return counters_; }
    float LevelGain() const { return levelGain_; }
    float AmplitudeFactor() const { return amplitudeFactor_; }

private:
    float sampleRate_ = 48000.0f;
    std::int32_t frameLength_ = 0;
    std::vector<std::int32_t> bins_;
    std::vector<std::vector<float>> rising_;   // A: segments x N per tone
    std::vector<std::vector<float>> falling_;  // B: segments x N per tone; empty for one segment
    std::vector<std::int32_t> segments_;
    std::vector<std::uint32_t> counters_;
    float levelGain_ = 1.0f;
    float amplitudeFactor_ = 0.0f;
    std::vector<double> frequencies_;
};

}  // namespace AudioWM
