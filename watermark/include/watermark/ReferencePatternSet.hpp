#pragma once

// Construction of every reference pattern of one core configuration from
// key-seeded noise carriers: R rows (symbol values) of C patterns (frame
// positions within a symbol), each the spectral bins 0 .. U - 1 of one
// analysis frame, in two versions: the detection patterns (the raw row
// noise, mixed with the common carrier in scheme 1) and the embedding
// patterns (the same noise shaped in scheme 2, whitened in scheme 1). Made
// during the core's set-up; the last few sets made are kept and shared by
// later set-ups with the same inputs (see Shared).

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "dsp/Random.hpp"
#include "watermark/BandCorrelator.hpp"
#include "watermark/FilterSettings.hpp"
#include "watermark/ShapingFilter.hpp"
#include "watermark/SignalParams.hpp"

namespace AudioWM {

class ReferencePatternSet {
public:
    ReferencePatternSet() = default;
    ReferencePatternSet(const ReferencePatternSet&) = delete;
    ReferencePatternSet& operator=(const ReferencePatternSet&) = delete;

    // Builds all patterns. m is the noise transform length (the core passes
    // min(L, 2048)); row r uses the seed base + r, the common carrier (scheme
    // 1) and the circular tail (schemes 1 and 2) belong to the special row d.
    // Throws std::invalid_argument for a geometry the patterns cannot be
    // taken from (no rows or columns, C frames not fitting L + 512 samples).
    void Build(const SignalParams& params, std::int32_t transformLength, std::int32_t rows,
               AudioMathTools::EcuyerRandom& generator, std::int32_t columns, double sampleRate, std::int32_t scheme,
               std::int32_t specialRow);

    // The set Build would make from these inputs: one of the last few sets
    // made through Shared when one has the same inputs (key seed base,
    // symbol length, band, noise length, rows, columns, rate, scheme,
    // special row), else a new set, which is then kept in place of the
    // least recently used one. Sets are never changed after their build, so
    // any thread may read a shared set. Throws as Build.
    static std::shared_ptr<const ReferencePatternSet> Shared(const SignalParams& params, std::int32_t transformLength,
                                                             std::int32_t rows, AudioMathTools::EcuyerRandom& generator,
                                                             std::int32_t columns, double sampleRate,
                                                             std::int32_t scheme, std::int32_t specialRow);

    // Pointers to the first value of both patterns of a row and column; 0, or
    // -1 (pointers untouched) outside the set.
    int GetPatterns(std::int32_t row, std::int32_t column, const Complex32f** embedding,
                    const Complex32f** detection) const;
    // Every embedding pattern, row-major as GetPatterns lays them out, kept
    // alive by the returned pointer (it shares the set's ownership).
    static std::shared_ptr<const std::vector<Complex32f>> EmbeddingPatterns(
        const std::shared_ptr<const ReferencePatternSet>& set);
    // Every detection pattern, laid out the same way.
    const Complex32f* DetectionPatterns() const { return detection_.data(); }
    std::size_t DetectionValueCount() const { return detection_.size(); }
    std::int32_t GetColumnCount() const { return columns_; }
    std::int32_t GetRowCount() const { return rows_; }
    // U: bins per pattern.
    std::int32_t BinsPerPattern() const { return bins_; }

private:
    std::int32_t columns_ = 0;
    std::int32_t rows_ = 0;
    std::int32_t bins_ = 0;
    FilterSettings settings_{true};
    std::unique_ptr<SpectralShapingFilter> filter_;
    BandCorrelator correlator_;
    // Row-major: pattern (r, j) starts at value (r x C + j) x U.
    std::vector<Complex32f> embedding_;
    std::vector<Complex32f> detection_;
};

}  // namespace AudioWM
