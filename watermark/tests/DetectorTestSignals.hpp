#pragma once

// Test signals for the detectors: a keyed table of detection patterns built
// the way the core's pattern set builds them (noise rows mixed with a common
// carrier, cut into sine-windowed frames of 1024 samples at a hop of 512),
// audio marked by inverse-transforming and overlap-adding the frames of a
// symbol sequence, and music-like host audio.

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "watermark/DetectorHolder.hpp"
#include "watermark/Frames.hpp"
#include "watermark/SignalParams.hpp"

namespace AudioWM::testing {

inline constexpr float kRate = 48000.0f;

// Signal parameters of layerConfiguration 10 (plain layout, scheme 1), 13
// and 18 (cyclic layout, scheme 2) as the detectors read them.
inline SignalParams LayerTenParams() {
    SignalParams p;
    p.effectiveQuality = 7.0f;
    p.lowBandEdge = 1969.0f;
    p.highBandEdge = 5015.0f;
    p.symbolLength = 32768;
    p.payloadScheme = 1;
    p.correlationLength = 4096;
    p.overlap = 2048;
    p.layerCount = 1;
    return p;
}
inline SignalParams LayerThirteenParams() {
    SignalParams p = LayerTenParams();
    p.effectiveQuality = 6.0f;
    p.symbolLength = 16384;
    p.payloadScheme = 2;
    return p;
}

// Layer configuration 18 (cyclic layout, four layers taking turns).
inline SignalParams LayerEighteenParams() {
    SignalParams p = LayerThirteenParams();
    p.highBandEdge = 4078.0f;
    p.symbolLength = 32768;
    p.layerCount = 4;
    return p;
}

// Detection patterns: rows x columns spectra of `bins` values. Row signals
// are white noise of L + 512 samples (seeded by key and row); with a carrier
// every row is (carrier + noise) / sqrt 2 and its tail continues the carrier
// circularly; the special row (when in range) continues itself circularly.
struct PatternTable {
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    std::int32_t bins = 0;
    std::int32_t symbolLength = 0;
    std::vector<std::vector<float>> rowSignals;  // L + 512 samples each
    std::vector<Complex32f> spectra;             // rows x columns x bins

    const Complex32f* Pattern(std::int32_t row, std::int32_t column) const {
        return spectra.data() + (static_cast<std::size_t>(row) * columns + column) * bins;
    }
};

inline std::vector<float> WhiteNoise(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> out(n);
    for (auto& v : out) {
        v = dist(gen);
    }
    return out;
}

inline PatternTable BuildPatternTable(std::int64_t key, const SignalParams& p, std::int32_t rows, bool carrier,
                                      std::int32_t specialRow) {
    PatternTable t;
    t.rows = rows;
    t.symbolLength = p.symbolLength;
    t.columns = 2 * p.symbolLength / 1024;
    t.bins = FrequencyToBin(1, kRate, p.highBandEdge, 0.5f);
    const std::size_t l = static_cast<std::size_t>(p.symbolLength);
    std::vector<float> k = WhiteNoise(l + 512, static_cast<std::uint32_t>(key * 7919 + 1000));
    std::copy(k.begin(), k.begin() + 512, k.begin() + static_cast<std::ptrdiff_t>(l));
    SpectralFrame frame(1);
    std::vector<Complex32f> spectrum(513);
    for (std::int32_t r = 0; r < rows; ++r) {
        std::vector<float> b = WhiteNoise(l + 512, static_cast<std::uint32_t>(key * 7919 + r));
        if (r == specialRow) {
            std::copy(b.begin(), b.begin() + 512, b.begin() + static_cast<std::ptrdiff_t>(l));
        } else {
            std::fill(b.begin() + static_cast<std::ptrdiff_t>(l), b.end(), 0.0f);
        }
        if (carrier) {
            for (std::size_t i = 0; i < b.size(); ++i) {
                b[i] = (k[i] + b[i]) * 0.70710677f;
            }
        }
        for (std::int32_t j = 0; j < t.columns; ++j) {
            frame.Forward(b.data() + 512 * j, spectrum.data());
            t.spectra.insert(t.spectra.end(), spectrum.begin(), spectrum.begin() + t.bins);
        }
        t.rowSignals.push_back(std::move(b));
    }
    return t;
}

// One symbol: a row of the table, cyclically shifted by `shift` samples.
struct Symbol {
    std::int32_t row = 0;
    std::int32_t shift = 0;
};

// Watermark signal of the symbols, one after the other (L samples each):
// every frame of the symbol's row, inverse-transformed with the sine window
// and overlap-added at a hop of 512; a shifted symbol is synthesised from the
// spectra of its row signal rotated by the shift. Scaled to `rms` (when
// above 0).
inline std::vector<float> SynthesiseMarks(const PatternTable& t, const std::vector<Symbol>& symbols, float rms) {
    const std::size_t l = static_cast<std::size_t>(t.symbolLength);
    std::vector<float> out(l * symbols.size() + 1024, 0.0f);
    SpectralFrame frame(1);
    std::vector<Complex32f> spectrum(513);
    std::vector<float> time(1024);
    std::vector<float> rotated(l + 512);
    for (std::size_t m = 0; m < symbols.size(); ++m) {
        const Symbol& s = symbols[m];
        const std::vector<float>& row = t.rowSignals[static_cast<std::size_t>(s.row)];
        const bool shifted = s.shift != 0;
        if (shifted) {
            for (std::size_t i = 0; i < l + 512; ++i) {
                rotated[i] = row[(i + l - static_cast<std::size_t>(s.shift) % l) % l];
            }
        }
        for (std::int32_t j = 0; j < t.columns; ++j) {
            std::fill(spectrum.begin(), spectrum.end(), Complex32f{0.0f, 0.0f});
            if (shifted) {
                frame.Forward(rotated.data() + 512 * j, spectrum.data());
                std::fill(spectrum.begin() + t.bins, spectrum.end(), Complex32f{0.0f, 0.0f});
            } else {
                std::copy(t.Pattern(s.row, j), t.Pattern(s.row, j) + t.bins, spectrum.begin());
            }
            frame.Inverse(spectrum.data(), time.data());
            float* at = out.data() + m * l + static_cast<std::size_t>(512 * j);
            for (std::size_t i = 0; i < 1024; ++i) {
                at[i] += time[i];
            }
        }
    }
    if (rms > 0.0f) {
        double sum = 0.0;
        for (float v : out) {
            sum += static_cast<double>(v) * v;
        }
        const float gain = sum > 0.0 ? rms / static_cast<float>(std::sqrt(sum / out.size())) : 0.0f;
        for (auto& v : out) {
            v *= gain;
        }
    }
    return out;
}

// Marked audio produced block by block, so that minutes of it need no large
// buffers: music-like host audio (a few slowly swelling partials over
// low-passed noise) plus, from sample `delay` on, the marks of random symbols
// (as SynthesiseMarks). Levels are RMS values measured on a probe of the
// same generators (the first second of host, four symbols of marks).
class MarkedStream {
public:
    MarkedStream(const PatternTable* table, std::int32_t delay, float markRms, std::uint32_t seed, float hostRms = 0.1f)
        : table_(table), delay_(delay), symbolGen_(seed), noiseGen_(seed + 1) {
        // Gains measured on a probe of the same generators.
        MarkedStream probe(seed);
        std::vector<float> raw(static_cast<std::size_t>(kRate));
        probe.FillHost(raw.data(), raw.size());
        hostGain_ = hostRms / Rms(raw);
        if (table_ != nullptr) {
            std::mt19937 g(seed + 2);
            std::vector<Symbol> four(4);
            for (auto& x : four) {
                x.row = static_cast<std::int32_t>(g() % static_cast<std::uint32_t>(table_->rows));
            }
            markGain_ = markRms / Rms(SynthesiseMarks(*table_, four, 0.0f));
            pending_.assign(static_cast<std::size_t>(table_->symbolLength) + 1024, 0.0f);
        }
    }

    // Rows of the symbols; by default random rows, one symbol after another.
    std::function<Symbol(std::size_t)> nextSymbol;

    void Next(float* out, std::size_t n) {
        FillHost(out, n);
        if (table_ == nullptr) {
            return;
        }
        for (std::size_t i = 0; i < n; ++i, ++position_) {
            if (position_ < static_cast<std::size_t>(delay_)) {
                continue;
            }
            const std::size_t l = static_cast<std::size_t>(table_->symbolLength);
            if (cursor_ == l || !started_) {
                // Move the tail of the last symbol down and add the next one.
                if (started_) {
                    std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(l), pending_.end(), pending_.begin());
                    std::fill(pending_.begin() + static_cast<std::ptrdiff_t>(pending_.size() - l), pending_.end(),
                              0.0f);
                }
                started_ = true;
                cursor_ = 0;
                Symbol s;
                if (nextSymbol) {
                    s = nextSymbol(symbolIndex_);
                } else {
                    s.row = static_cast<std::int32_t>(symbolGen_() % static_cast<std::uint32_t>(table_->rows));
                }
                ++symbolIndex_;
                const std::vector<float> one = SynthesiseMarks(*table_, {s}, 0.0f);
                for (std::size_t k = 0; k < one.size() && k < pending_.size(); ++k) {
                    pending_[k] += one[k];
                }
            }
            out[i] += markGain_ * pending_[cursor_++];
        }
    }

private:
    explicit MarkedStream(std::uint32_t seed) : noiseGen_(seed + 1) {}

    static float Rms(const std::vector<float>& v) {
        double sum = 0.0;
        for (float x : v) {
            sum += static_cast<double>(x) * x;
        }
        return v.empty() || sum <= 0.0 ? 1.0f : static_cast<float>(std::sqrt(sum / v.size()));
    }

    void FillHost(float* out, std::size_t n) {
        constexpr std::size_t kPartials = 7;
        static const double freqs[kPartials] = {220.0, 330.0, 440.0, 660.0, 1320.0, 2640.0, 3960.0};
        if (!hostInit_) {
            for (std::size_t f = 0; f < kPartials; ++f) {
                re_[f] = 1.0;
                im_[f] = 0.0;
                cr_[f] = std::cos(2.0 * M_PI * freqs[f] / kRate);
                ci_[f] = std::sin(2.0 * M_PI * freqs[f] / kRate);
            }
            hostInit_ = true;
        }
        std::normal_distribution<float> dist(0.0f, 1.0f);
        for (std::size_t i = 0; i < n; ++i, ++hostSample_) {
            if (hostSample_ % 256 == 0) {
                const double t = static_cast<double>(hostSample_) / kRate;
                for (std::size_t f = 0; f < kPartials; ++f) {
                    swell_[f] = (0.5 + 0.5 * std::sin(2.0 * M_PI * (0.3 + 0.1 * f) * t)) / (1.0 + f);
                    const double norm = 1.0 / std::sqrt(re_[f] * re_[f] + im_[f] * im_[f]);
                    re_[f] *= norm;
                    im_[f] *= norm;
                }
            }
            const float w = dist(noiseGen_);
            lp_ = 0.97f * lp_ + 0.03f * w;
            double tone = 0.0;
            for (std::size_t f = 0; f < kPartials; ++f) {
                tone += swell_[f] * im_[f];
                const double r = re_[f] * cr_[f] - im_[f] * ci_[f];
                im_[f] = re_[f] * ci_[f] + im_[f] * cr_[f];
                re_[f] = r;
            }
            out[i] = hostGain_ * (3.0f * lp_ + 0.3f * static_cast<float>(tone) + 0.05f * w);
        }
    }

    const PatternTable* table_ = nullptr;
    std::int32_t delay_ = 0;
    std::mt19937 symbolGen_{0};
    std::mt19937 noiseGen_;
    float hostGain_ = 1.0f;
    float markGain_ = 0.0f;
    bool hostInit_ = false;
    std::size_t hostSample_ = 0;
    float lp_ = 0.0f;
    double re_[7] = {};
    double im_[7] = {};
    double cr_[7] = {};
    double ci_[7] = {};
    double swell_[7] = {};
    std::vector<float> pending_;
    std::size_t cursor_ = 0;
    bool started_ = false;
    std::size_t position_ = 0;
    std::size_t symbolIndex_ = 0;
};

// Drives a holder block by block as the core and one marking scheduler do:
// feed the block (stereo, both channels selected), detect, let the
// scheduler take a frame when it holds one and the detector is ready, and
// report the consumed count and the queue length. With `align`, the
// scheduler realigns its frame grid to the detected phase as the marking
// scheduler does (moving forward by the phase).
struct BlockDriver {
    DetectorHolder& holder;
    std::int32_t queue = 0;
    std::vector<float> interleaved = std::vector<float>(1024);
    std::int32_t firstAlignment = -1;  // phase of the first alignment
    std::int32_t alignments = 0;

    // Returns the consumed count.
    std::int32_t Step(const float* mono, bool align) {
        for (std::int32_t i = 0; i < 512; ++i) {
            interleaved[2 * i] = mono[i];
            interleaved[2 * i + 1] = mono[i];
        }
        holder.FeedInput(interleaved.data(), 2, 512, 3u);
        holder.DetectBlock(0);
        queue += 512;
        std::int32_t marked = 0;
        if (queue >= 1024 && holder.IsReady()) {
            marked = 512;
            if (align && holder.IsSyncing()) {
                const std::int32_t ph = holder.BlockPhase(queue, 0);
                if (ph > 0) {
                    marked = 512 + ph;  // the first ph samples pass unmarked
                    if (alignments++ == 0) {
                        firstAlignment = ph;
                    }
                }
            }
            queue -= marked;
        }
        holder.ConsumeSamples(marked, queue);
        return marked;
    }
};

}  // namespace AudioWM::testing
