#pragma once

// Circular cross-correlation of input frames with reference patterns over the
// watermark band. The references are kept as band-limited, conjugated
// spectra of the patterns rotated by half their length, organised in rows:
// row r correlates over N * max(1, trunc(factor r)) samples. Three transform
// lengths serve at once (band sets): the base length N of the detector's
// decimated frames, a wide length (wide factor x N) for the full-rate signal
// and a long length (long factor x N) for a whole pattern period.
//
// An input that is a pattern delayed by s samples correlates to a peak at
// index L/2 + s: index L/2 is lag 0.
//
// Configuration (construction, AddPattern, SetRowFactors, SelectRow on a row
// without spectra, SetWideBandBins) allocates; after it, Reset, PrepareInput,
// ImportWideBand, CorrelateColumn and FindPeak allocate nothing. One thread
// at a time; no locks.

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "watermark/CorrelatorBase.hpp"

class RealFft;

namespace AudioWM {

class CircCorrelator : public CorrelatorBase {
public:
    // Owning cell of a transform.
    struct FftCell {
        RealFft* fft = nullptr;
        FftCell() = default;
        ~FftCell();
        FftCell(const FftCell&) = delete;
        FftCell& operator=(const FftCell&) = delete;
    };

    // N: base length; baseFftOut: when given, receives the base transform's
    // cell; wideSpan: the full-rate length b the wide band is measured in;
    // decimation c; lowEdge, highEdge: band edges as fractions of the full
    // sample rate; wideFactor f and longFactor g: the wide and long lengths
    // are f x N and g x N when the factor is 2 or more, else there is no such
    // set. Transform set-up failures propagate (std::logic_error).
    CircCorrelator(std::int32_t baseLength, const FftCell** baseFftOut, bool alwaysResample, std::int32_t wideSpan,
                   std::uint32_t decimation, double lowEdge, double highEdge, std::uint32_t wideFactor,
                   std::uint32_t longFactor);
    ~CircCorrelator() override;

    // --- configuration ----------------------------------------------------
    // Appends a pattern, first resampled by `factor` when it is not 1.0 (the
    // converter's output is cut or zero-padded to the pattern's length).
    void AddPattern(std::vector<float> pattern, double factor);
    // Sets the row factors and sizes the rows. A list whose first factor
    // equals the current first one keeps the factors and re-sizes only the
    // last row to the patterns held; a different first factor appends the
    // list; a longer list, an empty current list or `reset` replaces it.
    void SetRowFactors(const std::vector<double>& factors, bool reset);
    // SelectRow(row, true, ...) without virtual dispatch.
    void EnsureRow(std::int32_t row, std::int32_t patternMode, bool useLong);
    // Computes the missing reference spectra of a row from the patterns held.
    // Throws std::out_of_range for a row beyond the factors or a pattern
    // beyond the row, std::invalid_argument for a pattern whose length has no
    // transform of its own length.
    void BuildRowSpectra(std::int32_t row, std::int32_t patternMode, bool useLong);
    // Frees the time-domain patterns; the spectra remain.
    void ReleasePatterns();
    // SelectRow(row, true, 0, useLong), then ReleasePatterns; each pattern is
    // freed as soon as its spectrum is made, so that the patterns and the
    // row's spectra are not all held at once.
    void SelectRowAndReleasePatterns(std::int32_t row, bool useLong);
    void SetWideBandBins(double lo, double hi);
    void SetAlwaysResample(bool flag) { alwaysResample_ = flag; }
    // PatternCount of every row but row 0 becomes x; the single-pattern modes
    // then use pattern 2^floor(log2 x). x <= 0 removes the override (and the
    // single pattern becomes 0).
    void SetPatternCountOverride(std::int32_t x);

    // --- per block --------------------------------------------------------
    // Forgets the input spectra of the block.
    void Reset();
    // Transforms `length` samples into the band of the set that `length`
    // selects, unless an earlier call of this block (not fresh, row in range)
    // already did; then selects `row` (row 0 for a fresh input or a row out of
    // range). Throws std::runtime_error "fft failed" when the selected set
    // has no transform, std::invalid_argument when `length` is not the set's
    // transform length.
    void PrepareInput(const float* samples, std::int32_t length, std::int32_t row, std::int32_t patternMode,
                      bool useLong, bool fresh) override;
    // The wide band of another correlator's spectrum: spectrum[lo - firstBin
    // .. hi - firstBin). Throws std::out_of_range when the band is not inside
    // the spectrum.
    void ImportWideBand(const std::vector<Complex32f>& spectrum, std::int32_t firstBin) override;
    const std::vector<Complex32f>& WideBand(std::int32_t& lo, std::int32_t& hi) const override;
    bool IsWideBandEmpty() const override { return wideInput_.empty(); }
    std::int32_t CentreIndex() const override { return baseLength_ / 2; }
    std::int32_t CorrelationLength(std::int32_t row) const override;
    // Correlation of the band input of `length`'s set with pattern `pattern`
    // of the current row, `length` values into `output`. The explicit loop
    // recovers infinite products that the plain formula turns into NaN.
    // Throws std::out_of_range for a row or pattern not held, plus the errors
    // of PrepareInput for the length.
    void CorrelateColumn(std::int32_t pattern, float* output, std::int32_t length, bool useLong,
                         bool explicitLoop) override;
    // With `select`: builds the row's missing spectra (of the pattern the mode
    // uses) and makes `row` current; without: row 0 becomes current.
    void SelectRow(std::int32_t row, bool select, std::int32_t patternMode, bool useLong) override;

    // The row selection of PrepareInput without the transform (`force` as
    // PrepareInput's `fresh`): returns the band set of `length`, with the
    // errors of BandSetOf.
    struct BandSet;
    BandSet PrepareRowOnly(std::int32_t length, std::int32_t row, std::int32_t patternMode, bool useLong, bool force);

    // --- queries ----------------------------------------------------------
    std::int32_t BaseLength() const { return baseLength_; }
    std::int32_t PatternCount(std::int32_t row) const;
    double WideBandLow() const { return wideBand_[0]; }
    double WideBandHigh() const { return wideBand_[1]; }
    std::int32_t BaseBandWidth() const { return baseBand_[1] - baseBand_[0]; }
    std::int32_t WideLength() const { return wideLength_; }
    std::int32_t LongLength() const { return longLength_; }
    std::int32_t RowCount() const { return rowCount_; }
    std::int32_t CurrentRow() const { return currentRow_; }
    const std::vector<double>& RowFactors() const { return rowFactors_; }
    std::int32_t TransformCount() const { return transformCount_; }
    std::int32_t HeldPatternCount() const { return static_cast<std::int32_t>(patterns_.size()); }
    bool PatternsResampled() const { return patternsResampled_; }
    static bool IsSinglePatternMode(std::int32_t mode) { return mode == 4 || mode == 5; }
    std::int32_t SinglePatternIndex(std::int32_t mode) const { return IsSinglePatternMode(mode) ? singlePattern_ : 0; }
    // Reference spectrum of a pattern in a row (empty when not computed).
    // Throws std::out_of_range.
    const std::vector<Complex32f>& RowSpectrum(std::int32_t row, std::int32_t pattern) const;
    bool HasRowSpectrum(std::int32_t row, std::int32_t mode) const;
    bool IsRowEmpty(std::int32_t row) const;
    void ClearSpectra();

    // Band set: its bins (clipped to its spectrum), its input band buffer,
    // its transform (null when the set has none) and the transform length.
    struct BandSet {
        std::int32_t lo;
        std::int32_t hi;
        std::vector<Complex32f>* input;
        RealFft* fft;
        std::int32_t length;
    };
    // The base set when `base`, else the wide set when `wide`, else the long.
    BandSet SelectBandSet(bool base, bool wide);
    // The set `length` selects (base when it is N, wide when it is the wide
    // length and not `useLong`, else long), checked to transform `length`
    // points: std::runtime_error "fft failed" when the set has no transform,
    // std::invalid_argument when its length differs.
    BandSet BandSetOf(std::int32_t length, bool useLong);

    // --- stored spectra ---------------------------------------------------
    // CRC-32 over the bytes of every entry, rows and entries in order.
    std::uint32_t SpectraChecksum() const;
    // Writes every entry as BaseBandWidth() complex values, rows and entries
    // in order, then the checksum (32-bit little-endian), scrambled. 0 on
    // success; 1 (nothing written) when an entry does not hold exactly
    // BaseBandWidth() values or the file cannot be written.
    int SaveSpectra(const char* path) const;
    // Reads a file written by SaveSpectra for the same rows and entry counts.
    // The file's length, its row-0 entries (against the ones held, by
    // checksum) and its trailing checksum are checked before anything is
    // filled; on a mismatch nothing changes and 1 is returned. Else rows 1 and
    // up are filled from the file and 0 is returned.
    int LoadSpectra(const char* path);

private:
    void ResizeRows(std::size_t start);

    std::vector<Complex32f> work_;
    // What the last correlation left in work_: zeros outside the `zeroFill_`
    // products from bin `zeroFrom_` of the first `zeroBins_` bins (bins 0:
    // nothing known, as after a forward transform into work_), so that the
    // next correlation of the same band writes only its products.
    std::int32_t zeroBins_ = 0;
    std::int32_t zeroFrom_ = 0;
    std::int32_t zeroFill_ = 0;
    std::int32_t baseLength_ = 0;
    std::int32_t baseBand_[2] = {0, 0};
    std::vector<std::vector<float>> patterns_;
    std::vector<std::vector<std::vector<Complex32f>>> rowSpectra_;
    std::vector<Complex32f> baseInput_;
    std::vector<Complex32f> wideInput_;
    std::vector<Complex32f> longInput_;
    bool patternsResampled_ = false;
    std::int32_t singlePattern_ = 0;
    std::int32_t patternCountOverride_ = 0;
    std::int32_t rowCount_ = 0;
    std::int32_t currentRow_ = 0;
    bool inputValid_ = false;
    std::int32_t wideLength_ = 0;
    std::int32_t longLength_ = 0;
    std::unique_ptr<FftCell> baseFft_;
    std::unique_ptr<FftCell> wideFft_;
    std::unique_ptr<FftCell> longFft_;
    bool alwaysResample_ = false;
    // Set by SelectRowAndReleasePatterns while it builds the row.
    bool releaseAsBuilt_ = false;
    std::int32_t transformCount_ = 0;
    std::int32_t wideBand_[2] = {0, 0};
    std::int32_t longBand_[2] = {0, 0};
    std::vector<double> rowFactors_;
};

}  // namespace AudioWM
