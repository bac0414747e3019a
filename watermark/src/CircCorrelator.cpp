/*
 * Correlates blocks of samples with stored patterns circularly, in the frequency domain. Patterns
 * are rotated, transformed and kept as conjugated band spectra, one list per row factor, built
 * when a row is first selected. For a block, PrepareInput transforms the samples, keeps the band
 * and selects a row, and CorrelateColumn multiplies that band by one stored spectrum and
 * transforms back. Both directions share one work buffer, and zeroBins_ tells whether its zeros
 * still stand. Reset must come before a new block, unless a fresh transform is asked for, or the
 * previous band is used again.
 */
#include "watermark/CircCorrelator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "dsp/Crc32.hpp"
#include "dsp/FileBuffer.hpp"
#include "dsp/RealFft.hpp"
#include "dsp/Resample.hpp"

namespace AudioWM {

namespace {

// Truncation toward zero that saturates instead of overflowing (NaN gives 0).
std::int32_t TruncToInt(double v) {
    if (!(v == v)) return 0;
    // Both limits are exact as doubles, so the cast below sees in-range values; casting a double
    // outside the int32 range is undefined behaviour.
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// A converter set up as the pattern resampling needs it, up to the ratio.
void SetUpConverter(HDA::CResample& converter) {
    // AddPattern and BuildRowSpectra both come through here, so a pattern is converted with the
    // same settings whether it is resampled on arrival or for a row. Each then sets its own fine
    // ratio.
    converter.SetChannels(1);
    converter.SetBlockSize(1024);
    converter.SetQuality(1);
    converter.SetRatio(1.0);
}

// Complex product; when the textbook formula gives NaN in both parts, the
// full multiplication recovers infinite operands (C99 Annex G).
Complex32f Multiply(Complex32f x, Complex32f y) {
    float a = x.re, b = x.im, c = y.re, d = y.im;
    const float ac = a * c, bd = b * d, ad = a * d, bc = b * c;
    float re = ac - bd;
    float im = ad + bc;
    // For example (inf, NaN) times (1, 0) gives NaN in both parts. The infinite operand is reduced
    // to (1, 0), the product is taken again and scaled by infinity, and the real part comes out as
    // inf.
    if (std::isnan(re) && std::isnan(im)) {
        bool recalc = false;
        if (std::isinf(a) || std::isinf(b)) {
            a = std::copysign(std::isinf(a) ? 1.0f : 0.0f, a);
            b = std::copysign(std::isinf(b) ? 1.0f : 0.0f, b);
            if (std::isnan(c)) c = std::copysign(0.0f, c);
            if (std::isnan(d)) d = std::copysign(0.0f, d);
            recalc = true;
        }
        if (std::isinf(c) || std::isinf(d)) {
            c = std::copysign(std::isinf(c) ? 1.0f : 0.0f, c);
            d = std::copysign(std::isinf(d) ? 1.0f : 0.0f, d);
            if (std::isnan(a)) a = std::copysign(0.0f, a);
            if (std::isnan(b)) b = std::copysign(0.0f, b);
            recalc = true;
        }
        // Neither operand is infinite here, but a partial product overflowed while another part
        // was NaN. The NaNs become signed zeros so that the overflow still shows in the result.
        if (!recalc && (std::isinf(ac) || std::isinf(bd) || std::isinf(ad) || std::isinf(bc))) {
            if (std::isnan(a)) a = std::copysign(0.0f, a);
            if (std::isnan(b)) b = std::copysign(0.0f, b);
            if (std::isnan(c)) c = std::copysign(0.0f, c);
            if (std::isnan(d)) d = std::copysign(0.0f, d);
            recalc = true;
        }
        if (recalc) {
            const float inf = std::numeric_limits<float>::infinity();
            re = inf * (a * c - b * d);
            im = inf * (a * d + b * c);
        }
    }
    return {re, im};
}

void Reserve(std::vector<Complex32f>& v, std::int32_t lo, std::int32_t hi) {
    // An empty or inverted band reserves nothing. Without the test a negative difference would
    // turn into a huge size_t and reserve would throw.
    if (hi > lo) v.reserve(static_cast<std::size_t>(hi - lo));
}

}  // namespace

CircCorrelator::FftCell::~FftCell() { RealFft::Destroy(fft); }

CircCorrelator::CircCorrelator(std::int32_t baseLength, const FftCell** baseFftOut, bool alwaysResample,
                               std::int32_t wideSpan, std::uint32_t decimation, double lowEdge, double highEdge,
                               std::uint32_t wideFactor, std::uint32_t longFactor)
    : baseLength_(baseLength), alwaysResample_(alwaysResample) {
    const auto n = static_cast<std::uint32_t>(baseLength);
    // A factor below 2 leaves the length at 0, which switches that set off: no transform is
    // created and BandSetOf refuses it.
    wideLength_ = wideFactor >= 2u ? static_cast<std::int32_t>(wideFactor * n) : 0;
    longLength_ = longFactor >= 2u ? static_cast<std::int32_t>(longFactor * n) : 0;

    const double c = static_cast<double>(decimation);
    const double baseBins = static_cast<double>(baseLength / 2 + 1);
    // Band edges are fractions turned into bin numbers, the lower one truncated and the upper one
    // rounded. With baseLength 1024, decimation 4 and edges 0.05 and 0.1 there are 513 bins, 205.2
    // becomes 205 and 410.4 + 0.5 becomes 410, so bins 205 to 409 are kept.
    baseBand_[0] = TruncToInt(2.0 * c * lowEdge * baseBins);
    baseBand_[1] = TruncToInt(2.0 * c * highEdge * baseBins + 0.5);
    const double wideBins = static_cast<double>(wideSpan / 2 + 1);
    // The wide edges are counted on wideSpan, not on wideLength_, and without the decimation
    // factor. SelectBandSet later clamps them to what the wide transform really has.
    wideBand_[0] = TruncToInt(2.0 * lowEdge * wideBins);
    wideBand_[1] = TruncToInt(2.0 * highEdge * wideBins + 0.5);
    const std::uint32_t gn = longFactor * n;
    const double longBins = static_cast<double>(gn / 2u + 1u);
    longBand_[0] = TruncToInt(2.0 * c * lowEdge * longBins);
    longBand_[1] = TruncToInt(2.0 * c * highEdge * longBins + 0.5);

    if (baseLength_ > 0) {
        baseFft_ = std::make_unique<FftCell>();
        baseFft_->fft = RealFft::Create(baseLength_);
        // The pointer is lent: the cell belongs to this object and goes away with it. Nothing is
        // written when baseLength is not positive.
        if (baseFftOut != nullptr) *baseFftOut = baseFft_.get();
    }
    if (wideLength_ > 0) {
        wideFft_ = std::make_unique<FftCell>();
        wideFft_->fft = RealFft::Create(wideLength_);
    }
    if (longLength_ > 0) {
        longFft_ = std::make_unique<FftCell>();
        longFft_->fft = RealFft::Create(longLength_);
    }

    // Everything the per-block path touches is sized here.
    const std::int32_t longest = std::max({baseLength_, wideLength_, longLength_, 0});
    // A real transform of n samples has n / 2 + 1 bins, so sizing for the longest set lets the
    // same buffer serve all three.
    work_.resize(static_cast<std::size_t>(longest / 2 + 1));
    const BandSet base = SelectBandSet(true, false);
    const BandSet lng = SelectBandSet(false, false);
    Reserve(baseInput_, base.lo, base.hi);
    Reserve(wideInput_, wideBand_[0], wideBand_[1]);  // also holds bands imported from another correlator
    Reserve(longInput_, lng.lo, lng.hi);
    ReserveCorrelation(longest);
}

CircCorrelator::~CircCorrelator() = default;

// ------------------------------------------------------------ band sets

CircCorrelator::BandSet CircCorrelator::SelectBandSet(bool base, bool wide) {
    // The set points at the member that holds its input band, so whoever fills set.input fills
    // state that CorrelateColumn reads later.
    BandSet set{};
    const std::int32_t* band = nullptr;
    if (base) {
        band = baseBand_;
        set.input = &baseInput_;
        set.fft = baseFft_ ? baseFft_->fft : nullptr;
        set.length = baseLength_;
    } else if (wide) {
        band = wideBand_;
        set.input = &wideInput_;
        set.fft = wideFft_ ? wideFft_->fft : nullptr;
        set.length = wideLength_;
    } else {
        band = longBand_;
        set.input = &longInput_;
        set.fft = longFft_ ? longFft_->fft : nullptr;
        set.length = longLength_;
    }
    // Bins outside the set's spectrum would be read or written past its end.
    const std::int32_t bins = set.length > 0 ? set.length / 2 + 1 : 0;
    // A set that is switched off has 0 bins, so both edges fall to 0 and the band is empty.
    // Clamping the upper edge from set.lo upward also turns an inverted band into an empty one.
    set.lo = std::clamp(band[0], 0, bins);
    set.hi = std::clamp(band[1], set.lo, bins);
    return set;
}

CircCorrelator::BandSet CircCorrelator::BandSetOf(std::int32_t length, bool useLong) {
    // The base set wins whenever the length matches it, even with useLong. useLong decides between
    // the other two when wide and long have the same length. A length that matches none falls
    // through to the long set and is turned down by the length check below.
    const BandSet set = SelectBandSet(length == baseLength_, length == wideLength_ && !useLong);
    if (set.fft == nullptr) throw std::runtime_error("fft failed");
    if (set.length != length) throw std::invalid_argument("correlation length has no transform of its own");
    return set;
}

// ------------------------------------------------------------ configuration

void CircCorrelator::AddPattern(std::vector<float> pattern, double factor) {
    // The output has as many samples as the input whatever the factor is, because the pattern's
    // length later picks its transform.
    if (factor != 1.0) {
        const auto n = static_cast<std::int32_t>(pattern.size());
        std::vector<float> output(pattern.size(), 0.0f);
        auto converter = std::make_unique<HDA::CResample>();
        SetUpConverter(*converter);
        converter->SetFineRatio(factor);
        converter->Reset();
        converter->Process(pattern.data(), output.data(), n, n);
        pattern.swap(output);
        // One flag covers the whole list: once any pattern has been resampled here,
        // alwaysResample_ no longer makes BuildRowSpectra resample for a row factor of 1.
        patternsResampled_ = true;
    }
    patterns_.push_back(std::move(pattern));
}

void CircCorrelator::ResizeRows(std::size_t start) {
    rowCount_ = static_cast<std::int32_t>(rowFactors_.size());
    rowSpectra_.resize(rowFactors_.size());
    // Rows before start keep their entry lists as they are. Resizing does not empty spectra
    // already built in the others; ClearSpectra does that.
    for (std::size_t r = start; r < rowSpectra_.size(); ++r) rowSpectra_[r].resize(patterns_.size());
    std::int32_t longest = baseLength_;
    for (std::int32_t r = 0; r < rowCount_; ++r) longest = std::max(longest, CorrelationLength(r));
    ReserveCorrelation(longest);
}

// Replaces, keeps or extends the held factors. With {1, 2} held, {1, 2, 4} is longer and replaces
// them, {1} starts with the same factor and changes no factor, and {3} starts differently and is
// appended to give {1, 2, 3}. With reset set, the given list always replaces the held one.
void CircCorrelator::SetRowFactors(const std::vector<double>& factors, bool reset) {
    std::size_t start = 0;
    if (rowFactors_.empty() || factors.size() > rowFactors_.size() || reset) {
        if (&factors != &rowFactors_) rowFactors_ = factors;
    } else if (factors.empty()) {
        return;
    } else if (factors[0] == rowFactors_[0]) {
        // The factors stay, but the last row is still brought to the present number of patterns.
        start = rowFactors_.size() - 1;
    } else {
        start = rowFactors_.size();
        const std::vector<double> appended = factors;  // factors may alias rowFactors_
        rowFactors_.insert(rowFactors_.end(), appended.begin(), appended.end());
    }
    ResizeRows(start);
}

void CircCorrelator::EnsureRow(std::int32_t row, std::int32_t patternMode, bool useLong) {
    // The qualified call stays with this class's own SelectRow even if a derived class were to
    // override it.
    CircCorrelator::SelectRow(row, true, patternMode, useLong);
}

// Fills the entries of one row that are still empty, either for all patterns or, in a single
// pattern mode, for the one at singlePattern_. It overwrites work_, so an input band must have
// been copied out before this runs, as PrepareInput does.
void CircCorrelator::BuildRowSpectra(std::int32_t row, std::int32_t patternMode, bool useLong) {
    HDA::CResample converter;
    SetUpConverter(converter);
    // Passing the held factors back changes none of them; the call is made for its resizing of the
    // last row's entry list to the pattern count.
    SetRowFactors(std::vector<double>(rowFactors_), false);
    const double factor = rowFactors_.at(static_cast<std::size_t>(row));
    bool resample = factor != 1.0;
    if (!resample) resample = alwaysResample_ && !patternsResampled_;

    auto& entries = rowSpectra_.at(static_cast<std::size_t>(row));
    const bool single = IsSinglePatternMode(patternMode);
    const std::size_t first = single ? static_cast<std::size_t>(singlePattern_) : 0;
    const std::size_t last = single ? first + 1 : patterns_.size();
    std::vector<float> resampled;
    std::vector<float> rotated;
    for (std::size_t i = first; i < last; ++i) {
        std::vector<Complex32f>& entry = entries.at(i);
        // Entries built earlier, perhaps by a single pattern mode, are kept, so a later call for
        // all patterns does just the remaining work.
        if (!entry.empty()) continue;
        const std::vector<float>& pattern = patterns_.at(i);
        const auto length = static_cast<std::int32_t>(pattern.size());
        const float* a = pattern.data();
        // Patterns of another length are used as they are, even in a row whose factor is not 1.
        if (resample && length == baseLength_) {
            resampled.assign(pattern.size(), 0.0f);
            converter.SetFineRatio(factor);
            converter.Reset();
            converter.Process(pattern.data(), resampled.data(), length, length);
            a = resampled.data();
        }
        // Rotating by half the length puts lag 0 at index length / 2.
        rotated.resize(pattern.size());
        const std::int32_t half = length / 2;
        // For length 8, rotated[0] is a[4] and rotated[4] is a[0], so an input equal to the
        // pattern peaks at output index 4.
        for (std::int32_t k = 0; k < length; ++k) rotated[static_cast<std::size_t>(k)] = a[(k + half) % length];
        const BandSet set = BandSetOf(length, useLong);
        RealFft::Forward(set.fft, length, rotated.data(), reinterpret_cast<float*>(work_.data()));
        // The forward transform has overwritten the zeros CorrelateColumn counts on. No
        // correlation has 0 bins, so this value forces it to clear the buffer next time.
        zeroBins_ = 0;
        // Conjugating the reference once here makes the plain product in CorrelateColumn a
        // correlation; without it the result would be a convolution.
        for (std::int32_t k = set.lo; k < set.hi; ++k) work_[static_cast<std::size_t>(k)].im = -work_[k].im;
        entry.assign(work_.begin() + set.lo, work_.begin() + set.hi);
        ++transformCount_;
        // Swapping with an empty vector gives the memory back, while the slot stays, so the
        // indices of the remaining patterns and the loop limit still hold.
        if (releaseAsBuilt_) std::vector<float>().swap(patterns_[i]);
    }
}

void CircCorrelator::ReleasePatterns() {
    patterns_.clear();
    patterns_.shrink_to_fit();
}

// Builds the whole row in mode 0 and frees each pattern as soon as its spectrum exists, so samples
// and spectra are not all held at once. Rows that still have empty entries cannot be built from
// these patterns afterwards.
void CircCorrelator::SelectRowAndReleasePatterns(std::int32_t row, bool useLong) {
    releaseAsBuilt_ = true;
    try {
        CircCorrelator::SelectRow(row, true, 0, useLong);
    } catch (...) {
        // The flag has to drop on this path too, or a later ordinary build would free its
        // patterns. The patterns go even when the build fails.
        releaseAsBuilt_ = false;
        ReleasePatterns();
        throw;
    }
    releaseAsBuilt_ = false;
    ReleasePatterns();
}

void CircCorrelator::SetWideBandBins(double lo, double hi) {
    // These are bin numbers, not fractions as in the constructor, and they are stored without
    // clamping.
    wideBand_[0] = TruncToInt(lo);
    wideBand_[1] = TruncToInt(hi);
    Reserve(wideInput_, wideBand_[0], wideBand_[1]);
}

// ------------------------------------------------------------ per block

void CircCorrelator::Reset() {
    // clear() keeps the capacity: the next frame's bands need no allocation.
    baseInput_.clear();
    wideInput_.clear();
    longInput_.clear();
    // One flag stands for whichever input band was taken, so clearing it makes the next
    // PrepareInput transform its samples.
    inputValid_ = false;
    transformCount_ = 0;
}

void CircCorrelator::PrepareInput(const float* samples, std::int32_t length, std::int32_t row, std::int32_t patternMode,
                                  bool useLong, bool fresh) {
    // A fresh request, or a row beyond the row count, transforms the samples anew and falls back
    // to row 0. It also leaves inputValid_ false, so the next call transforms again.
    const bool reuse = row < rowCount_ && !fresh;
    // While the band is valid, samples, length and useLong are not looked at; trying several rows
    // on one block costs a single forward transform.
    if (!(reuse && inputValid_)) {
        const BandSet set = BandSetOf(length, useLong);
        RealFft::Forward(set.fft, length, samples, reinterpret_cast<float*>(work_.data()));
        zeroBins_ = 0;
        // The band must leave work_ before SelectRow, which may build spectra in the same buffer.
        set.input->assign(work_.begin() + set.lo, work_.begin() + set.hi);
        inputValid_ = reuse;
        ++transformCount_;
    }
    SelectRow(row, reuse, patternMode, false);
}

// Selects the row without transforming any input, for a band that is already in place. The length
// is checked first, so a refused length leaves the selected row unchanged.
CircCorrelator::BandSet CircCorrelator::PrepareRowOnly(std::int32_t length, std::int32_t row, std::int32_t patternMode,
                                                       bool useLong, bool force) {
    const BandSet set = BandSetOf(length, useLong);
    SelectRow(row, row < rowCount_ && !force, patternMode, false);
    return set;
}

void CircCorrelator::SetPatternCountOverride(std::int32_t x) {
    // A count of 0 or less is no override. The power is taken exactly: a
    // rounded logarithm can put 2^13 one power short.
    patternCountOverride_ = x > 0 ? x : 0;
    // This is the index of the pattern used by the single pattern modes: the largest power of two
    // not above x, so 10000 gives 8192 and 8192 gives itself.
    singlePattern_ = x > 0 ? static_cast<std::int32_t>(std::bit_floor(static_cast<std::uint32_t>(x))) : 0;
}

void CircCorrelator::ImportWideBand(const std::vector<Complex32f>& spectrum, std::int32_t firstBin) {
    // The subtraction is done in 64 bits so that it cannot overflow. With a wide band of 100 to
    // 140 and a spectrum starting at bin 90, elements 10 to 49 are copied.
    const std::int64_t from = static_cast<std::int64_t>(wideBand_[0]) - firstBin;
    const std::int64_t to = static_cast<std::int64_t>(wideBand_[1]) - firstBin;
    if (from < 0 || to < from || to > static_cast<std::int64_t>(spectrum.size())) {
        throw std::out_of_range("wide band outside the spectrum");
    }
    wideInput_.assign(spectrum.begin() + from, spectrum.begin() + to);
}

// The edges are the configured ones, while the returned vector is whatever was last stored, so it
// is empty after Reset. It is a reference to the member and changes with it.
const std::vector<Complex32f>& CircCorrelator::WideBand(std::int32_t& lo, std::int32_t& hi) const {
    lo = wideBand_[0];
    hi = wideBand_[1];
    return wideInput_;
}

// Only the whole part of a factor lengthens the correlation: with a base length of 1024, factor
// 2.5 gives 2048 and factor 0.8 stays at 1024. Row 0 ignores its factor.
std::int32_t CircCorrelator::CorrelationLength(std::int32_t row) const {
    if (row == 0) return baseLength_;
    const double factor = std::trunc(rowFactors_.at(static_cast<std::size_t>(row)));
    const double times = factor > 1.0 ? factor : 1.0;
    return TruncToInt(static_cast<double>(baseLength_) * times);
}

// Works on the row chosen by the last SelectRow and on the band last stored for this length, so
// both must be in place before the call. The output receives length samples.
void CircCorrelator::CorrelateColumn(std::int32_t pattern, float* output, std::int32_t length, bool useLong,
                                     bool explicitLoop) {
    const std::vector<Complex32f>& reference =
        rowSpectra_.at(static_cast<std::size_t>(currentRow_)).at(static_cast<std::size_t>(pattern));
    const BandSet set = BandSetOf(length, useLong);
    const std::vector<Complex32f>& input = *set.input;
    const std::int32_t bins = length / 2 + 1;
    // An input band not taken this block (or shorter than the reference)
    // contributes zeros.
    const std::int32_t n = static_cast<std::int32_t>(
        std::min({input.size(), reference.size(), static_cast<std::size_t>(set.hi - set.lo)}));
    Complex32f* work = work_.data();
    if (explicitLoop) {
        for (std::int32_t k = 0; k < bins; ++k) work[k] = {0.0f, 0.0f};
        // This path uses Multiply, with its recovery of infinite operands, and clears the buffer
        // each time instead of relying on earlier zeros.
        for (std::int32_t t = 0; t < n; ++t) work[set.lo + t] = Multiply(reference[t], input[t]);
    } else {
        // The zeros outside the products are still there when the previous
        // correlation had the same band (the inverse transform only reads).
        if (zeroBins_ != bins || zeroFrom_ != set.lo || zeroFill_ != n) {
            if (zirb_ippsSet_32fc({0.0f, 0.0f}, work, bins) < kKernelNoErr) throw std::runtime_error("fft failed");
        }
        if (n > 0 && zirb_ippsMul_32fc(input.data(), reference.data(), work + set.lo, n) < kKernelNoErr) {
            throw std::runtime_error("fft failed");
        }
    }
    // Recorded after either path, since both leave the same layout behind.
    zeroBins_ = bins;
    zeroFrom_ = set.lo;
    zeroFill_ = n;
    RealFft::Inverse(set.fft, length, reinterpret_cast<const float*>(work), output);
    ++transformCount_;
}

void CircCorrelator::SelectRow(std::int32_t row, bool select, std::int32_t patternMode, bool useLong) {
    if (!select) {
        currentRow_ = 0;
        return;
    }
    const auto& entries = rowSpectra_.at(static_cast<std::size_t>(row));
    // One entry stands for the row: if the one this mode needs is there, nothing is built. A row
    // without patterns is selected as it is.
    if (!entries.empty() && entries.at(static_cast<std::size_t>(SinglePatternIndex(patternMode))).empty()) {
        BuildRowSpectra(row, patternMode, useLong);
    }
    // Set last, so a build that throws leaves the previous row selected.
    currentRow_ = row;
}

// ------------------------------------------------------------ queries

std::int32_t CircCorrelator::PatternCount(std::int32_t row) const {
    // The override does not apply to row 0 as long as any rows exist; that row reports its real
    // number of entries.
    if (patternCountOverride_ != 0 && row != 0) return patternCountOverride_;
    if (rowSpectra_.empty()) return patternCountOverride_;
    return static_cast<std::int32_t>(rowSpectra_.at(static_cast<std::size_t>(row)).size());
}

const std::vector<Complex32f>& CircCorrelator::RowSpectrum(std::int32_t row, std::int32_t pattern) const {
    return rowSpectra_.at(static_cast<std::size_t>(row)).at(static_cast<std::size_t>(pattern));
}

bool CircCorrelator::HasRowSpectrum(std::int32_t row, std::int32_t mode) const {
    // A row out of range counts as present here, while IsRowEmpty calls it empty; both answer
    // true, so the two are not opposites outside the range.
    if (row < 0 || row >= static_cast<std::int32_t>(rowSpectra_.size())) return true;
    return !rowSpectra_[static_cast<std::size_t>(row)].at(static_cast<std::size_t>(SinglePatternIndex(mode))).empty();
}

bool CircCorrelator::IsRowEmpty(std::int32_t row) const {
    if (row < 0 || row >= static_cast<std::int32_t>(rowSpectra_.size())) return true;
    const auto& entries = rowSpectra_[static_cast<std::size_t>(row)];
    return entries.empty() || entries.front().empty();
}

// Frees the spectra but keeps the rows and their entry counts. The emptied entries make SelectRow
// build again, which needs the patterns to be still held.
void CircCorrelator::ClearSpectra() {
    for (auto& entries : rowSpectra_) {
        for (auto& entry : entries) {
            entry.clear();
            entry.shrink_to_fit();
        }
    }
}

// ------------------------------------------------------------ stored spectra

std::uint32_t CircCorrelator::SpectraChecksum() const {
    Crc32 crc;
    crc.Update(nullptr, 0);
    // The order, row by row and entry by entry, is the one SaveSpectra writes, so this value
    // equals the checksum LoadSpectra takes over the file's payload.
    for (const auto& entries : rowSpectra_) {
        for (const auto& entry : entries) crc.Update(entry.data(), entry.size() * sizeof(Complex32f));
    }
    std::uint32_t value = 0;
    crc.Final(&value);
    return value;
}

namespace {

std::uint32_t ChecksumOf(const std::uint8_t* bytes, std::size_t length) {
    Crc32 crc;
    crc.Update(bytes, length);
    std::uint32_t value = 0;
    crc.Final(&value);
    return value;
}

}  // namespace

// Returns 0 on success and 1 on any refusal. Every entry of every row must already be built,
// because an empty one fails the width test.
int CircCorrelator::SaveSpectra(const char* path) const {
    const std::int32_t width = BaseBandWidth();
    if (path == nullptr || width <= 0) return 1;
    std::int64_t entries = 0;
    for (const auto& row : rowSpectra_) {
        for (const auto& entry : row) {
            // Every entry is stored at the base band's width; an entry of
            // another width would be cut or read past its end.
            if (entry.size() != static_cast<std::size_t>(width)) return 1;
            ++entries;
        }
    }
    const std::int64_t entryBytes = static_cast<std::int64_t>(width) * static_cast<std::int64_t>(sizeof(Complex32f));
    // The last 4 bytes hold the checksum. Two rows of three entries at 205 bins of 8 bytes each
    // take 6 * 1640 + 4 = 9844 bytes.
    const std::int64_t total = entries * entryBytes + 4;
    if (total > std::numeric_limits<std::int32_t>::max()) return 1;

    FileBuffer buffer(1);
    if (buffer.Allocate(static_cast<std::int32_t>(total)) != 0) return 1;
    std::uint8_t* out = buffer.Data();
    for (const auto& row : rowSpectra_) {
        for (const auto& entry : row) {
            std::memcpy(out, entry.data(), static_cast<std::size_t>(entryBytes));
            out += entryBytes;
        }
    }
    const std::uint32_t checksum = SpectraChecksum();
    // Written byte by byte, lowest first, just as LoadSpectra puts it together. The checksum
    // covers the plain bytes, so it must be in place before scrambling.
    for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(checksum >> (8 * b));
    buffer.Scramble();
    return buffer.WriteFile(path) == 0 ? 0 : 1;
}

// Fills rows 1 and up from a file; row 0 must have been built already and is not overwritten. It
// serves as a fingerprint: a file whose row 0 differs was made from other patterns or settings and
// is refused. Both checks come before the first write, so a refused file leaves the spectra as
// they were.
int CircCorrelator::LoadSpectra(const char* path) {
    const std::int32_t width = BaseBandWidth();
    if (path == nullptr || width <= 0 || rowSpectra_.empty()) return 1;
    std::int64_t entries = 0;
    for (const auto& row : rowSpectra_) entries += static_cast<std::int64_t>(row.size());
    for (const auto& entry : rowSpectra_[0]) {
        if (entry.size() != static_cast<std::size_t>(width)) return 1;
    }
    const std::int64_t entryBytes = static_cast<std::int64_t>(width) * static_cast<std::int64_t>(sizeof(Complex32f));
    const std::int64_t total = entries * entryBytes + 4;
    if (total > std::numeric_limits<std::int32_t>::max()) return 1;

    // The length is known before anything is read: a longer file is refused
    // unread, a shorter one before any row is touched.
    FileBuffer buffer(1);
    if (buffer.ReadFile(path, nullptr, 0, total) != 0 || buffer.Size() != total) return 1;
    buffer.Unscramble();
    const std::uint8_t* data = buffer.Data();

    const std::size_t rowZeroBytes = rowSpectra_[0].size() * static_cast<std::size_t>(entryBytes);
    Crc32 held;
    held.Update(nullptr, 0);
    for (const auto& entry : rowSpectra_[0]) held.Update(entry.data(), entry.size() * sizeof(Complex32f));
    std::uint32_t heldRowZero = 0;
    held.Final(&heldRowZero);
    if (ChecksumOf(data, rowZeroBytes) != heldRowZero) return 1;

    const std::size_t payload = static_cast<std::size_t>(total - 4);
    std::uint32_t stored = 0;
    for (int b = 0; b < 4; ++b) stored |= static_cast<std::uint32_t>(data[payload + b]) << (8 * b);
    if (ChecksumOf(data, payload) != stored) return 1;

    const std::uint8_t* in = data + rowZeroBytes;
    for (std::size_t r = 1; r < rowSpectra_.size(); ++r) {
        for (auto& entry : rowSpectra_[r]) {
            // These rows may still be empty, so each entry gets its size before the copy. Once
            // filled, SelectRow finds them present and does not build them.
            entry.resize(static_cast<std::size_t>(width));
            std::memcpy(entry.data(), in, static_cast<std::size_t>(entryBytes));
            in += entryBytes;
        }
    }
    return 0;
}

}  // namespace AudioWM
