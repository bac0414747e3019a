/*
 * Whitens signals and spectra within a bin range and manages a circular correlator that holds the
 * reference patterns. Whitening goes frame by frame: a forward transform, scaling of the band's
 * bins to about unit magnitude with the others zeroed, an inverse transform and overlap-add at
 * half-frame steps. Analysis and synthesis can each run at full or decimated rate, so the same
 * path can also change the rate. Init has to come before references are added or prepared, and the
 * frames and work buffers are shared between calls, so one object cannot serve two calls at once.
 */
#include "watermark/BandCorrelator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace AudioWM {

BandCorrelator::BandCorrelator()
    : spectrum_(static_cast<std::size_t>(kFrameSize / 2 + 1)), synthesis_(static_cast<std::size_t>(kFrameSize)) {}

BandCorrelator::~BandCorrelator() = default;

void BandCorrelator::BuildFrames() {
    SpectralFrame::Ensure(fullFrame_, 1);
    if (decimation_ != 1) {
        SpectralFrame::Ensure(decimatedFrame_, decimation_);
    } else {
        decimatedFrame_.reset();
    }
}

// At a decimation_ of 1 there is no decimated frame and every request gets the full one. Whiten
// may therefore receive the same frame for both analysis and synthesis.
SpectralFrame& BandCorrelator::FrameFor(std::int32_t decimation) {
    if (decimation == 1 || decimation_ == 1) {
        SpectralFrame::Ensure(fullFrame_, 1);
        return *fullFrame_;
    }
    SpectralFrame::Ensure(decimatedFrame_, decimation);
    return *decimatedFrame_;
}

void BandCorrelator::Init(std::int32_t length, std::int32_t decimation, std::int32_t lowerBin, std::int32_t upperBin,
                          std::uint32_t wideFactor, double lowerEdge, double upperEdge, std::uint32_t longFactor) {
    length_ = length;
    decimation_ = decimation;
    lowerBin_ = lowerBin;
    upperBin_ = upperBin;
    BuildFrames();
    // Releasing the old correlator first avoids holding two at once. If the constructor throws,
    // correlator_ stays null and AddReference reports it. Patterns added earlier go with the old
    // correlator and must be added again.
    correlator_.reset();
    correlator_ = std::make_unique<CircCorrelator>(length, nullptr, false, decimation * length,
                                                   static_cast<std::uint32_t>(decimation), lowerEdge, upperEdge,
                                                   wideFactor, longFactor);
}

// Keeps the length and bins but builds the correlator with both factors at 1, since those passed
// to Init are not stored.
void BandCorrelator::SetDecimation(std::int32_t decimation, double lowerEdge, double upperEdge) {
    decimation_ = decimation;
    BuildFrames();
    correlator_.reset();
    correlator_ =
        std::make_unique<CircCorrelator>(length_, nullptr, false, decimation * length_,
                                         static_cast<std::uint32_t>(decimation), lowerEdge, upperEdge, 1u, 1u);
}

void BandCorrelator::Reconfigure(std::int32_t length, std::int32_t decimation, std::int32_t lowerBin,
                                 std::int32_t upperBin, double lowerEdge, double upperEdge) {
    // Must be set before SetDecimation, which sizes the new correlator from length_.
    length_ = length;
    SetDecimation(decimation, lowerEdge, upperEdge);
    SetBins(lowerBin, upperBin);
}

void BandCorrelator::SetBins(std::int32_t lowerBin, std::int32_t upperBin) {
    lowerBin_ = lowerBin;
    upperBin_ = upperBin;
}

void BandCorrelator::SetBand(std::int32_t lowerBin, std::int32_t upperBin, double wideLow, double wideHigh) {
    // Before Init the wide band edges are dropped and only the bins are kept.
    if (correlator_) correlator_->SetWideBandBins(wideLow, wideHigh);
    SetBins(lowerBin, upperBin);
}

double BandCorrelator::WideBandLow() const { return correlator_ ? correlator_->WideBandLow() : 0.0; }

double BandCorrelator::WideBandHigh() const { return correlator_ ? correlator_->WideBandHigh() : 0.0; }

void BandCorrelator::AddReference(const float* samples, std::int32_t count) {
    if (!correlator_) throw std::logic_error("band correlator not initialised");
    // The count is in blocks of length_ samples, so 3 blocks of 1024 read 3072 floats. The product
    // is taken in 64 bits so that it cannot overflow. The samples are copied into a vector of
    // their own.
    const std::int64_t n = static_cast<std::int64_t>(count) * length_;
    if (n < 0 || (n > 0 && samples == nullptr)) throw std::invalid_argument("reference samples missing");
    correlator_->AddPattern(std::vector<float>(samples, samples + n), 1.0);
}

void BandCorrelator::PrepareReferences(const std::vector<double>& factors, std::int32_t row, bool useLong) {
    if (!correlator_) throw std::logic_error("band correlator not initialised");
    correlator_->SetRowFactors(factors, false);
    correlator_->SelectRowAndReleasePatterns(row, useLong);
}

std::int32_t BandCorrelator::GetPatternCount() const { return correlator_ ? correlator_->PatternCount(0) : 0; }

void BandCorrelator::WhitenSpectrum(Complex32f* x, std::int32_t count, bool weight, bool floor) const {
    if (count <= 0) return;
    // The band as far as the spectrum reaches.
    const std::int32_t lo = std::clamp(lowerBin_, 0, count);
    // Clamping against lo turns an inverted band into an empty one, which zeroes the whole
    // spectrum.
    const std::int32_t hi = std::clamp(upperBin_, lo, count);
    for (std::int32_t k = 0; k < lo; ++k) x[k] = {0.0f, 0.0f};
    for (std::int32_t k = lo; k < hi; ++k) {
        const float power = x[k].re * x[k].re + x[k].im * x[k].im;
        if (floor) {
            // The small constant holds weak bins down rather than lifting them to unit magnitude:
            // a power of 5e-7 comes out at about 0.71, a power of 1 at almost exactly 1. It also
            // keeps a zero bin from dividing by zero.
            const float m = std::sqrt(power + 5e-7f);
            x[k] = {x[k].re / m, x[k].im / m};
        } else {
            const float m = std::sqrt(power);
            if (m > 0.0f) x[k] = {x[k].re / m, x[k].im / m};
        }
    }
    for (std::int32_t k = hi; k < count; ++k) x[k] = {0.0f, 0.0f};
    if (weight) {
        // The sum of the bin numbers lo to hi - 1, so the weights add up to 1. For lo 2 and hi 5
        // it is (20 - 2) / 2 = 9, giving 2/9, 3/9 and 4/9. Doubles keep the products from
        // overflowing.
        const float sum =
            static_cast<float>((static_cast<double>(hi) * (hi - 1) - static_cast<double>(lo) * (lo - 1)) * 0.5);
        // An empty band, or one holding only bin 0, has no weights to share.
        if (sum > 0.0f) {
            for (std::int32_t k = lo; k < hi; ++k) {
                const auto w = static_cast<float>(k);
                x[k] = {x[k].re * w / sum, x[k].im * w / sum};
            }
        }
    }
}

std::int32_t BandCorrelator::WhitenOutputLength(std::int32_t n, bool decimateAnalysis, bool decimateSynthesis) const {
    const std::int32_t da = decimateAnalysis ? decimation_ : 1;
    const std::int32_t ds = decimateSynthesis ? decimation_ : 1;
    const std::int32_t na = FrameLength(da);
    if (n < 0 || na < 2 || FrameLength(ds) < 2) return 0;
    // Counts whole frames half a frame apart: those starting at odd half-frames plus those at even
    // ones. With na 1024, 4096 samples give 3 + 4 = 7 frames. Fewer samples than one frame give 0,
    // and the length is then half a frame of silence.
    const std::int32_t frames = (n - na / 2) / na + n / na;
    const float ratio = static_cast<float>(da) / static_cast<float>(ds);
    return static_cast<std::int32_t>(static_cast<float>(na * (frames + 1) / 2) * ratio);
}

// The input must not point into output, which is cleared before the first frame is read. Samples
// after the last whole frame are not used.
std::vector<float>& BandCorrelator::Whiten(std::vector<float>& output, const float* input, std::int32_t n,
                                           bool decimateAnalysis, bool decimateSynthesis, bool floor) {
    if (n < 0 || (n > 0 && input == nullptr)) throw std::invalid_argument("whitening input missing");
    const std::int32_t da = decimateAnalysis ? decimation_ : 1;
    const std::int32_t ds = decimateSynthesis ? decimation_ : 1;
    SpectralFrame& analysis = FrameFor(da);
    SpectralFrame& synthesis = FrameFor(ds);

    const std::int32_t na = analysis.GetLength();
    const std::int32_t ha = na / 2;
    // The same count as in WhitenOutputLength; the two must change together, or the output no
    // longer fits the frames.
    const std::int32_t frames = (n - ha) / na + n / na;
    const std::int32_t outLength = WhitenOutputLength(n, decimateAnalysis, decimateSynthesis);
    output.assign(static_cast<std::size_t>(outLength), 0.0f);

    const std::int32_t ns = synthesis.GetLength();
    const std::int32_t hs = FrameHalfLength(ds);
    const std::int32_t synthesisBins = ns / 2 + 1;
    const float ratio = static_cast<float>(da) / static_cast<float>(ds);
    // Samples taken from each synthesis frame: the analysis frame's length at the output rate,
    // held to what the synthesis frame delivers.
    const std::int32_t t = std::min(static_cast<std::int32_t>(ratio * static_cast<float>(na)), ns);
    std::int32_t count = na / 2 + 1;
    // A full-rate analysis feeds a decimated synthesis with its lower bins.
    if (!decimateAnalysis) count = std::min(count, (na / 2 + 1) / ds + 1);

    Complex32f* spectrum = spectrum_.data();
    for (std::int32_t i = 0; i < frames; ++i) {
        analysis.Forward(input + static_cast<std::ptrdiff_t>(i) * ha, spectrum);
        // Bins the synthesis reads beyond the analysis' (decimated analysis,
        // full-rate synthesis) are zero.
        for (std::int32_t k = count; k < synthesisBins; ++k) spectrum[k] = {0.0f, 0.0f};
        WhitenSpectrum(spectrum, count, false, floor);
        synthesis.Inverse(spectrum, synthesis_.data());
        const std::int32_t at = i * hs;
        // Cuts a frame that would run past the end of the output; a negative result simply adds
        // nothing.
        const std::int32_t m = std::min(t, outLength - at);
        for (std::int32_t k = 0; k < m; ++k) output[static_cast<std::size_t>(at + k)] += synthesis_[k];
    }
    return output;
}

std::vector<float>& BandCorrelator::SynthesiseFromSpectra(std::vector<float>& output, const Complex32f* spectra,
                                                          std::int32_t entries, std::int32_t count, bool decimated,
                                                          bool weight) {
    if (entries < 1 || count < 0 || (count > 0 && spectra == nullptr)) {
        throw std::invalid_argument("spectra missing");
    }
    const std::int32_t d = decimated ? decimation_ : 1;
    SpectralFrame& frame = FrameFor(d);
    const std::int32_t n = frame.GetLength();
    const std::int32_t hop = n / 2;
    // Frames overlap by half, so 3 spectra with n 1024 fill 512 * 4 = 2048 samples. A count of 0
    // leaves one hop of silence.
    output.assign(static_cast<std::size_t>(hop) * static_cast<std::size_t>(count + 1), 0.0f);

    // Full-rate output widens the spectrum by the decimation, with zeros above the given entries.
    // 128 entries at decimation 4 give a span of 512 and 513 padded bins. A span that is not a
    // power of two is rounded up to the next one.
    const float span = static_cast<float>(entries) * static_cast<float>(decimated ? 1 : decimation_);
    if (!(span <= 1048576.0f)) throw std::invalid_argument("spectra too long");
    const auto h = static_cast<std::int32_t>(std::ceil(std::log2(span)));
    const std::int32_t padded = (1 << h) + 1;
    // The inverse transform reads n/2 + 1 bins whatever the padded length.
    std::vector<Complex32f> bins(static_cast<std::size_t>(std::max(padded, n / 2 + 1)));
    std::vector<float> signal(static_cast<std::size_t>(n));
    for (std::int32_t k = 0; k < count; ++k) {
        const Complex32f* source = spectra + static_cast<std::ptrdiff_t>(k) * entries;
        // Needed on each pass because WhitenSpectrum works in place on bins, which still hold the
        // previous spectrum. The caller's spectra are only read.
        std::fill(bins.begin(), bins.end(), Complex32f{0.0f, 0.0f});
        std::copy(source, source + std::min(entries, padded), bins.begin());
        bins[static_cast<std::size_t>(padded - 1)] = {0.0f, 0.0f};
        // Only the padded bins are passed, so the band is clamped to them; any beyond keep the
        // zeros from the fill.
        WhitenSpectrum(bins.data(), padded, weight, false);
        frame.Inverse(bins.data(), signal.data());
        float* out = output.data() + static_cast<std::ptrdiff_t>(k) * hop;
        for (std::int32_t s = 0; s < n; ++s) out[s] += signal[static_cast<std::size_t>(s)];
    }
    return output;
}

}  // namespace AudioWM
