/*
 * Turns sample frames into spectra and back with a windowed FFT, and adds steady sine tones to
 * sample frames. SpectralFrame uses one window both before the forward and after the inverse
 * transform, sized by the length helpers. PilotTones is set up through Init, which picks the tones
 * and builds their tables. Each AddToFrame call then adds one table piece per tone and moves its
 * counter on, so calls have to follow the order of the frames.
 */
#include "watermark/Frames.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dsp/KernelSlots.hpp"
#include "dsp/RealFft.hpp"

namespace AudioWM {

std::int32_t FrameLength(std::int32_t decimation) { return decimation < 1 ? 0 : kFrameSize / decimation; }

std::int32_t FrameHalfLength(std::int32_t decimation) { return FrameLength(decimation) / 2; }

std::int32_t FrameHalfLength(const std::int32_t* decimation) {
    return decimation == nullptr ? 0 : FrameHalfLength(*decimation);
}

// The result is capped at n / 2 + 1, one past the last bin, so it can serve as an exclusive end.
// With n = 512, 6000 Hz at 48000 Hz and a rounding of 0.5 give 64.5, which truncates to bin 64.
std::int32_t FrequencyToBin(std::int32_t decimation, float fs, float f, float rounding) {
    const std::int32_t n = FrameLength(decimation);
    const float position = f / fs * static_cast<float>(n) + rounding;
    const std::int32_t limit = n / 2 + 1;
    // Compare before converting: a huge or non-finite position must not
    // overflow the integer conversion.
    if (!(position < static_cast<float>(limit))) return limit;
    return static_cast<std::int32_t>(position);
}

std::int32_t FrequencyToBin(std::int32_t decimation, float fs, float f, float rounding, std::int32_t) {
    return FrequencyToBin(decimation, fs, f, rounding);
}

// ------------------------------------------------------------ SpectralFrame

SpectralFrame::SpectralFrame(std::int32_t decimation) : decimation_(decimation), length_(FrameLength(decimation)) {
    if (length_ < 2) throw std::invalid_argument("frame decimation out of range");
    window_.assign(static_cast<std::size_t>(length_), 0.0f);
    scratch_.assign(static_cast<std::size_t>(length_), 0.0f);
    // For even lengths, dividing by length + 2 makes the squares of two window values half a frame
    // apart add up to 1. Length 4 gives 0.5, 0.866, 0.866, 0.5, and 0.25 + 0.75 = 1.
    const float step = 3.1415927f / static_cast<float>(length_ + 2);
    for (std::int32_t i = 1; i <= length_ / 2; ++i) {
        const float v = static_cast<float>(std::sin(static_cast<double>(static_cast<float>(i) * step)));
        window_[static_cast<std::size_t>(i - 1)] = v;
        window_[static_cast<std::size_t>(length_ - i)] = v;
    }
    // Created last: the destructor does not run when a constructor throws, so an earlier exception
    // has no FFT to leak.
    fft_ = RealFft::Create(length_);
}

SpectralFrame::~SpectralFrame() { RealFft::Destroy(fft_); }

// Compares lengths, not decimations, so decimations with equal frame lengths share a frame. If
// building the new frame throws, the pointer is left empty.
void SpectralFrame::Ensure(std::unique_ptr<SpectralFrame>& frame, std::int32_t decimation) {
    if (frame && frame->GetLength() == FrameLength(decimation)) return;
    frame.reset();
    frame = std::make_unique<SpectralFrame>(decimation);
}

int SpectralFrame::Forward(const float* input, Complex32f* output, std::int32_t, float* scratch,
                           std::int32_t scratchLength) {
    // The caller's buffer must have exactly the frame length; otherwise the member buffer is
    // overwritten, so such calls on one frame must not run at the same time.
    float* work = (scratch != nullptr && scratchLength == length_) ? scratch : scratch_.data();
    if (zirb_ippsMul_32f(input, window_.data(), work, length_) < kKernelNoErr) throw std::runtime_error("fft failed");
    RealFft::Forward(fft_, length_, work, reinterpret_cast<float*>(output));
    return 0;
}

int SpectralFrame::Inverse(const Complex32f* input, float* output) {
    RealFft::Inverse(fft_, length_, reinterpret_cast<const float*>(input), output);
    if (zirb_ippsMul_32f_I(window_.data(), output, length_) < kKernelNoErr) throw std::runtime_error("fft failed");
    return 0;
}

// --------------------------------------------------------------- PilotTones

void PilotTones::Init(std::int32_t frameLength, std::int32_t type, float sampleRate, float strength, float quality) {
    frameLength_ = frameLength;
    sampleRate_ = sampleRate;
    SelectTones(type, strength, quality);
}

void PilotTones::SelectTones(std::int32_t type, float strength, float quality) {
    amplitudeFactor_ = strength * 0.01f;
    frequencies_.clear();
    segments_.clear();
    float reference = 8.0f;
    switch (type) {
        case 2:
            frequencies_ = {8613.28125, 6890.625};
            segments_ = {4, 2};
            break;
        case 3:
            frequencies_ = {9000.0};
            segments_ = {1};
            break;
        case 4:
            frequencies_ = {4521.97265625, 5167.96875};
            segments_ = {32, 32};
            reference = 0.375f * quality + 6.25f;
            break;
        default:  // 1 and any other type
            frequencies_ = {8613.28125};
            segments_ = {4};
            break;
    }
    // 3 dB per quality step below the reference, capped at 0 dB: quality 6 against 8 gives -6 dB,
    // about 0.501. For type 4 the moving reference puts the cap at quality 10.
    float level = 3.0f * (quality - reference);
    if (level > 0.0f) level = 0.0f;
    levelGain_ = static_cast<float>(std::pow(10.0, static_cast<double>(level) / 20.0));
    BuildTables();
}

void PilotTones::BuildTables() {
    const std::size_t tones = frequencies_.size();
    counters_.assign(tones, 0u);
    bins_.clear();
    rising_.assign(tones, {});
    falling_.assign(tones, {});
    const std::int32_t n = frameLength_;
    for (std::size_t t = 0; t < tones; ++t) {
        const double f = frequencies_[t];
        bins_.push_back(static_cast<std::int32_t>(f / static_cast<double>(sampleRate_) * n + 0.5));
        if (n < 2) continue;
        const std::int32_t segs = segments_[t];
        const std::size_t total = static_cast<std::size_t>(segs) * static_cast<std::size_t>(n);
        std::vector<double> s(total);
        const double omega = 2.0 * 3.141592653589793 * f / static_cast<double>(sampleRate_);
        for (std::size_t j = 0; j < total; ++j) s[j] = std::sin(omega * static_cast<double>(j));
        std::vector<float>& a = rising_[t];
        std::vector<float>& b = falling_[t];
        a.assign(total, 0.0f);
        if (segs > 1) b.assign(total, 0.0f);
        const std::size_t half = static_cast<std::size_t>(n / 2);
        for (std::int32_t j = 0; j < segs; ++j) {
            const std::size_t start = static_cast<std::size_t>(j) * static_cast<std::size_t>(n);
            // The last shifted piece wraps to segment 0, which joins without a jump if the
            // segments together hold whole cycles; at 44100 Hz, 8613.28125 Hz takes 128 samples
            // for 25 cycles.
            const std::size_t next = static_cast<std::size_t>((j + 1) % segs) * static_cast<std::size_t>(n);
            for (std::size_t v = 0; v < half; ++v) {
                const double sv = std::sin(static_cast<double>(v) * 3.141592653589793 / n);
                const double w = sv * sv;
                a[start + v] = static_cast<float>(s[start + v] * w);
                a[start + half + v] = static_cast<float>(s[start + half + v] * (1.0 - w));
                if (segs > 1) {
                    // The second table starts half a frame later under the same weights, so
                    // consecutive pieces overlapped by half a frame add up to the plain sine.
                    b[start + v] = static_cast<float>(w * s[start + half + v]);
                    b[start + half + v] = static_cast<float>((1.0 - w) * s[next + v]);
                }
            }
        }
    }
}

void PilotTones::AddToFrame(float* frame, const float* thresholds, bool enable) {
    const std::size_t tones = frequencies_.size();
    for (std::size_t t = 0; t < tones; ++t) {
        // An even counter picks the first table, an odd one the shifted table, both at segment e /
        // 2: with 2 segments it runs 0, 1, 2, 3, 0.
        const std::uint32_t e = counters_[t];
        const std::vector<float>& table = (e % 2u == 1u) ? falling_[t] : rising_[t];
        const std::size_t start = static_cast<std::size_t>(e / 2u) * static_cast<std::size_t>(frameLength_);
        if (enable && frameLength_ >= 2 && start + static_cast<std::size_t>(frameLength_) <= table.size()) {
            const std::int32_t bin = bins_[t];
            const std::int32_t last = frameLength_ / 2;
            // The tone's bin and its neighbours, kept inside the threshold row.
            const std::int32_t lo = std::clamp(bin - 1, 0, last);
            const std::int32_t mid = std::clamp(bin, 0, last);
            const std::int32_t hi = std::clamp(bin + 1, 0, last);
            const float g = std::min({thresholds[lo], thresholds[mid], thresholds[hi]});
            const float scale = amplitudeFactor_ * levelGain_ * g;
            const float* segment = table.data() + start;
            for (std::int32_t k = 0; k < frameLength_; ++k) frame[k] += scale * segment[k];
        }
        // The counter moves on for a disabled frame too, so the tone resumes in step. A single
        // segment has no shifted table and stays at 0.
        const std::uint32_t cycle = 2u * static_cast<std::uint32_t>(segments_[t]);
        counters_[t] = (segments_[t] <= 1 || e + 1u >= cycle) ? 0u : e + 1u;
    }
}

}  // namespace AudioWM
