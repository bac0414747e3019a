#pragma once

// The core's table of marking layers: the reference patterns that the
// spectral marking reads (one pattern table per layer set, pattern k at value
// k x U), which layer marks which bin, and the per-block symbol clock (the
// frame position within the current symbol).

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "watermark/SignalParams.hpp"

namespace AudioWM {

// Value offsets of a layer's patterns in its pattern table: primary (always
// used) and secondary (-1 when absent).
struct PatternPositions {
    std::int32_t primary = 0;
    std::int32_t secondary = -1;
};

// 1 << (n mod 32), and whether bit n of a mask is set.
inline std::uint32_t LayerBit(std::int32_t n) { return 1u << (static_cast<std::uint32_t>(n) & 31u); }
inline bool MaskHasLayer(std::uint32_t mask, std::int32_t n) { return (mask & LayerBit(n)) != 0; }
// U x (row x C + column): the first value of a pattern.
inline std::int32_t PatternValueOffset(std::int32_t row, std::int32_t columns, std::int32_t column, std::int32_t bins) {
    return bins * (row * columns + column);
}

class LayerTable {
public:
    LayerTable() { Init(); }

    // Clears every field; the minimum quality starts at 10.
    void Init();
    // Empties every pattern table; the current table index becomes -1.
    void Reset();
    // Appends a pattern table of patternCount x binsPerPattern zeros and its
    // layers: a sign layer first when addSignLayer, then a pattern layer, both
    // reading the new table. Takes the pass mode, layer count and sync layer
    // of the signal parameters as option flag A (ORed), option count and
    // option flag B. Activates the table.
    // With `patterns`, the table is those values instead, shared with their
    // maker and never copied (StorePattern leaves such a table alone); their
    // count must be patternCount x binsPerPattern, else
    // std::invalid_argument is thrown and nothing changes.
    void AddLayers(std::int32_t patternCount, std::int32_t binsPerPattern, std::int32_t columns, std::int32_t bins,
                   std::int32_t lowerBin, float quality, std::int32_t upperBin, bool addSignLayer, bool cyclic,
                   const SignalParams& params, std::shared_ptr<const std::vector<Complex32f>> patterns = nullptr);
    // Appends one layer of the kind (1 pattern, 0 sign) marking the bins in
    // [lower, min(upper, upper2)).
    void AddLayer(std::int32_t lower, std::int32_t upper, std::int32_t upper2, bool patternKind);
    // Copies U values into the current table at value k x U; nothing when U
    // is 0, no table exists, the table is shared or the pattern would not fit.
    void StorePattern(std::int32_t k, const Complex32f* pattern);
    void SetActive(bool active) { active_ = active; }

    // Positions of the pattern layers for a symbol (value, shift in samples).
    // {0, -1} when the table is not active, the shift is not a multiple of
    // 512 or the table holds no pattern. A value outside the rows is taken
    // modulo the row count, so the offsets always lie inside the table.
    PatternPositions PatternOffsets(std::int32_t value, std::int32_t shift) const;
    // Stores the positions for every pattern layer; returns their mask (0
    // when inactive or not enabled).
    std::uint32_t SetPatternLayerPositions(const PatternPositions& positions, std::vector<PatternPositions>& perLayer,
                                           bool enable) const;
    // Stores the detector's per-table positions (in patterns) as value
    // offsets for every sign layer whose table's validity bit is set; returns
    // the mask of those layers.
    std::uint32_t SetSignLayerPositions(std::uint32_t validBits, const std::vector<PatternPositions>& tablePositions,
                                        std::vector<PatternPositions>& perLayer) const;
    // Lowers a sign layer's gain (dB) by up to 3 dB as it nears the quality
    // level, then adds the table's offset when offsets are given. Pattern
    // layers are left alone.
    void AdjustSignLayerGain(std::int32_t layer, const std::vector<float>& offsets, float& gainDb, float quality) const;
    // Advances the column position; at the end of a symbol steps the symbol
    // index, and at the end of a packet wraps it and steps the packet counter
    // (wrapping at twice the option count). An index at or past the packet
    // length wraps too.
    void Advance(std::int32_t& symbolIndex, std::int32_t& packetLength, std::int32_t& packetCounter);
    // Column position := frames mod C; symbol index := (frames / C) mod packetLength.
    void SetPosition(std::int32_t& symbolIndex, std::uint32_t frames, std::uint32_t packetLength);

    bool IsAtSymbolStart() const { return columnPosition_ == 0; }
    std::uint32_t GetColumnPosition() const { return columnPosition_; }
    void ResetColumnPosition() { columnPosition_ = 0; }
    std::int32_t LayerCount() const { return static_cast<std::int32_t>(layerKinds_.size()); }
    std::int32_t GetColumnCount() const { return columns_; }
    std::int32_t GetPatternCount() const { return binsPerPattern_ > 0 ? totalSize_ / binsPerPattern_ : 0; }

    bool IsActive() const { return active_; }
    bool IsCyclic() const { return cyclic_; }
    bool IsPatternLayer(std::int32_t layer) const { return layerKinds_[static_cast<std::size_t>(layer)]; }
    std::uint32_t TableIndex(std::int32_t layer) const { return layerTables_[static_cast<std::size_t>(layer)]; }
    std::int32_t BinsPerPattern() const { return binsPerPattern_; }
    std::int32_t LowerBin() const { return lowerBin_; }
    std::int32_t UpperBin() const { return upperBin_; }
    float MinimumQuality() const { return minimumQuality_; }
    float LastQuality() const { return lastQuality_; }
    std::uint32_t BinMask(std::int32_t bin) const { return binMasks_[static_cast<std::size_t>(bin)]; }
    bool OptionFlagA() const { return optionFlagA_; }
    std::int32_t OptionCount() const { return optionCount_; }
    bool OptionFlagB() const { return optionFlagB_; }
    const std::vector<Complex32f>& Table(std::uint32_t index) const { return *tables_[index].values; }
    std::int32_t TableCount() const { return static_cast<std::int32_t>(tables_.size()); }

private:
    friend void MarkSpectrum(LayerTable& table, std::uint32_t signBits, float* gains, const PatternPositions* positions,
                             std::uint32_t layerMask, Complex32f* spectrum, float quality, const float* allowance,
                             bool p, bool q, bool r);

    std::int32_t currentTable_ = -1;
    // A pattern table: its values, and the same vector when the table owns
    // it (null when the values are shared).
    struct PatternValues {
        std::shared_ptr<const std::vector<Complex32f>> values;
        std::vector<Complex32f>* own = nullptr;
    };
    std::vector<PatternValues> tables_;
    bool cyclic_ = false;
    float minimumQuality_ = 10.0f;
    std::int32_t lowerBin_ = 0;
    std::int32_t upperBin_ = 0;
    std::vector<std::uint32_t> binMasks_;
    std::vector<bool> layerKinds_;  // 1 pattern layer, 0 sign layer
    std::int32_t columns_ = 0;
    std::int32_t binsPerPattern_ = 0;
    std::int32_t totalSize_ = 0;
    float lastQuality_ = 0.0f;
    std::uint32_t columnPosition_ = 0;
    std::vector<std::uint32_t> layerTables_;
    bool active_ = false;
    bool optionFlagA_ = false;
    std::int32_t optionCount_ = 0;
    bool optionFlagB_ = false;

    // Working state of the spectral marking, one entry per layer, sized when
    // layers are added so that marking a block allocates nothing.
    std::vector<std::uint8_t> loud_;
    std::vector<float> settle_;
    std::vector<const Complex32f*> patterns_;
    std::vector<std::vector<Complex32f>> scratch_;

    // Working state of the spectral marking, one entry per bin (the angles
    // three per bin: the bin's, the sign target's and the pattern target's),
    // sized with the bin masks, so that the angles and the turned phases go
    // through the vector kernels in one call each.
    struct BinWork {
        std::vector<float> y, x, angle;  // 3 per bin
        std::vector<float> magnitude, phi, sine, cosine, signGain, patternGain, settle;
        std::vector<std::uint8_t> flags;  // kBin* bits
        void Resize(std::size_t bins);
    };
    BinWork work_;
};

// Turns the phase of every band bin selected by the layer mask towards the
// pattern layers' phase and away from the sign-adjusted phase of the sign
// layers, by at most the largest layer gain times the bin's phase allowance
// (radians), keeping every magnitude. `signBits` bit t belongs to pattern
// table t; `gains` (linear, one per layer) may be overwritten; `positions`
// holds one pair per layer. P, Q and R are the scheduler's detector flags
// (P: a watermark is present). Allocates nothing.
void MarkSpectrum(LayerTable& table, std::uint32_t signBits, float* gains, const PatternPositions* positions,
                  std::uint32_t layerMask, Complex32f* spectrum, float quality, const float* allowance, bool p, bool q,
                  bool r);

}  // namespace AudioWM
