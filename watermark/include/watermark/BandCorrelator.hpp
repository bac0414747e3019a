#pragma once

// The watermark band as the detectors and the pattern generator see it: a
// lower and an upper bin, a decimation factor, the frames that analyse and
// synthesise at full and at decimated rate, and the circular correlator that
// correlates against reference signals. Inside the band signals are compared
// by phase only: whitening gives every band bin unit magnitude and zeroes
// every other bin.
//
// Configuration (Init, SetDecimation, Reconfigure, AddReference,
// PrepareReferences, SynthesiseFromSpectra) allocates. WhitenSpectrum never
// does, and Whiten does not either once the output list holds
// WhitenOutputLength() values of capacity. One thread at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "watermark/CircCorrelator.hpp"
#include "watermark/Frames.hpp"

namespace AudioWM {

class BandCorrelator {
public:
    BandCorrelator();
    ~BandCorrelator();
    BandCorrelator(const BandCorrelator&) = delete;
    BandCorrelator& operator=(const BandCorrelator&) = delete;

    // Stores the length, decimation and bins and creates the correlator as
    // CircCorrelator(length, none, false, decimation x length, decimation,
    // lowerEdge, upperEdge, wideFactor, longFactor); the edges are fractions
    // of the full sample rate. Builds the frames of decimation 1 and of the
    // decimation. Throws std::invalid_argument for a decimation that gives a
    // frame of fewer than 2 samples; transform errors propagate.
    void Init(std::int32_t length, std::int32_t decimation, std::int32_t lowerBin, std::int32_t upperBin,
              std::uint32_t wideFactor, double lowerEdge, double upperEdge, std::uint32_t longFactor);
    // Stores the decimation and replaces the correlator by one with wide and
    // long factor 1 (its reference spectra are gone).
    void SetDecimation(std::int32_t decimation, double lowerEdge, double upperEdge);
    // Length, then SetDecimation, then SetBins.
    void Reconfigure(std::int32_t length, std::int32_t decimation, std::int32_t lowerBin, std::int32_t upperBin,
                     double lowerEdge, double upperEdge);
    void SetBins(std::int32_t lowerBin, std::int32_t upperBin);
    // The correlator's wide band (truncated), then the bins.
    void SetBand(std::int32_t lowerBin, std::int32_t upperBin, double wideLow, double wideHigh);

    std::int32_t GetLength() const { return length_; }
    std::int32_t GetLowerBin() const { return lowerBin_; }
    std::int32_t GetUpperBin() const { return upperBin_; }
    std::int32_t GetDecimation() const { return decimation_; }
    // Null before Init.
    CircCorrelator* GetCorrelator() { return correlator_.get(); }
    const CircCorrelator* GetCorrelator() const { return correlator_.get(); }
    double WideBandLow() const;
    double WideBandHigh() const;

    // Adds count x length samples as one reference pattern (factor 1.0).
    void AddReference(const float* samples, std::int32_t count);
    // Row factors, the row's reference spectra, then the patterns released.
    void PrepareReferences(const std::vector<double>& factors, std::int32_t row, bool useLong);
    std::int32_t GetPatternCount() const;

    // Whitens `count` bins in place: bins below the band and from its upper
    // bin on become 0; band bins get unit magnitude (a zero bin stays zero),
    // or with `floor` X / sqrt(|X|^2 + 5e-7); with `weight` band bin k is then
    // scaled by k / sum(band bins), weights that rise with the bin and sum to
    // 1. Band bins beyond `count` are not touched.
    void WhitenSpectrum(Complex32f* spectrum, std::int32_t count, bool weight, bool floor) const;

    // Whitens n input samples frame by frame (sine-windowed frames at a hop of
    // half a frame, analysed at the decimation when decimateAnalysis, else at
    // full rate; synthesised likewise) and overlap-adds the frames into
    // `output`, which is resized to WhitenOutputLength() values and returned.
    // Throws std::invalid_argument for a negative n.
    std::vector<float>& Whiten(std::vector<float>& output, const float* input, std::int32_t n,
                               bool decimateAnalysis = false, bool decimateSynthesis = false, bool floor = false);
    // Output length of Whiten: F frames = (n - Na/2) / Na + n / Na, and
    // trunc(Na (F + 1) / 2 x da / ds) samples (Na the analysis frame length).
    std::int32_t WhitenOutputLength(std::int32_t n, bool decimateAnalysis, bool decimateSynthesis) const;

    // A whitened time signal from `count` spectra of `entries` bins each
    // (consecutive in `spectra`): each is padded or cut to 2^h + 1 bins (h =
    // ceil(log2(entries x (1 when decimated, else the decimation)))), its last
    // bin zeroed, whitened (with `weight`), transformed back through the frame
    // of the decimation (or full rate) and overlap-added at half a frame.
    // `output` gets (N/2) x (count + 1) values. Throws std::invalid_argument
    // for fewer than 1 entry, a negative count or more than 2^20 padded bins.
    std::vector<float>& SynthesiseFromSpectra(std::vector<float>& output, const Complex32f* spectra,
                                              std::int32_t entries, std::int32_t count, bool decimated, bool weight);

private:
    // The frame of decimation 1 or of the correlator's decimation.
    SpectralFrame& FrameFor(std::int32_t decimation);
    void BuildFrames();

    std::int32_t lowerBin_ = 0;
    std::int32_t upperBin_ = 0;
    std::int32_t length_ = 0;
    std::unique_ptr<CircCorrelator> correlator_;
    std::int32_t decimation_ = 1;
    // Frames are kept per decimation, not per role: a detector whitens at
    // full and at decimated synthesis within one block, and swapping one
    // synthesis frame between the two would allocate on every call.
    std::unique_ptr<SpectralFrame> fullFrame_;
    std::unique_ptr<SpectralFrame> decimatedFrame_;
    std::vector<Complex32f> spectrum_;  // one frame's bins
    std::vector<float> synthesis_;      // one synthesised frame
};

}  // namespace AudioWM
