/*
 * Holds tables of complex pattern values and turns the phases of spectrum bins by them, while
 * keeping the bins' magnitudes. AddLayers adds one table with a pattern layer and, if asked, a
 * sign layer, and records in binMasks_ which layers touch which bin. The position methods yield
 * table offsets and layer masks in the form MarkSpectrum takes, and Advance and SetPosition move
 * the column that PatternOffsets reads. MarkSpectrum writes to the table's working buffers, so one
 * table cannot serve two such calls at the same time.
 */
#include "watermark/LayerTable.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "watermark/MathHelpers.hpp"

namespace AudioWM {

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

// Into [-pi, pi] by one turn either way (the differences of two atan2 values
// never need more).
float WrapPhase(float d) {
    if (d > kPi) return d - kTwoPi;
    if (d < -kPi) return d + kTwoPi;
    return d;
}

// Flags of a bin in the marking's working state.
constexpr std::uint8_t kBinMarked = 1;
constexpr std::uint8_t kBinSign = 2;
constexpr std::uint8_t kBinPattern = 4;
constexpr std::uint8_t kBinLoud = 8;

}  // namespace

void LayerTable::BinWork::Resize(std::size_t bins) {
    // Each of these holds three stretches, for the bin, its sign target and its pattern target, so
    // that one arctangent call covers them all.
    for (std::vector<float>* v : {&y, &x, &angle}) v->assign(3 * bins, 0.0f);
    for (std::vector<float>* v : {&magnitude, &phi, &sine, &cosine, &signGain, &patternGain, &settle})
        v->assign(bins, 0.0f);
    flags.assign(bins, 0);
}

void LayerTable::Init() {
    currentTable_ = -1;
    tables_.clear();
    cyclic_ = false;
    // Acts as a ceiling as well as a start value, because AddLayers can only lower it.
    minimumQuality_ = 10.0f;
    lowerBin_ = 0;
    upperBin_ = 0;
    binMasks_.clear();
    layerKinds_.clear();
    columns_ = 0;
    binsPerPattern_ = 0;
    totalSize_ = 0;
    lastQuality_ = 0.0f;
    columnPosition_ = 0;
    layerTables_.clear();
    active_ = false;
    optionFlagA_ = false;
    optionCount_ = 0;
    optionFlagB_ = false;
    loud_.clear();
    settle_.clear();
    patterns_.clear();
    scratch_.clear();
    work_.Resize(0);
}

// Layers and bin masks stay; MarkSpectrum passes over a layer whose table number has no table.
void LayerTable::Reset() {
    tables_.clear();
    currentTable_ = -1;
}

void LayerTable::AddLayers(std::int32_t patternCount, std::int32_t binsPerPattern, std::int32_t columns,
                           std::int32_t bins, std::int32_t lowerBin, float quality, std::int32_t upperBin,
                           bool addSignLayer, bool cyclic, const SignalParams& params,
                           std::shared_ptr<const std::vector<Complex32f>> patterns) {
    // The product is taken in 64 bits so that two large counts cannot overflow; negative counts
    // act as 0.
    const std::int64_t size = static_cast<std::int64_t>(std::max(patternCount, 0)) * std::max(binsPerPattern, 0);
    PatternValues table;
    if (patterns) {
        // Checked before any member changes, so a mismatch leaves the object as it was.
        if (patterns->size() != static_cast<std::size_t>(size))
            throw std::invalid_argument("pattern values do not match the table");
        table.values = std::move(patterns);
    } else {
        auto own = std::make_shared<std::vector<Complex32f>>(static_cast<std::size_t>(size), Complex32f{0.0f, 0.0f});
        // The writable pointer that StorePattern needs is set just for a table allocated here.
        // Moving the shared pointer does not move the vector, so it stays valid.
        table.own = own.get();
        table.values = std::move(own);
    }
    const std::int32_t previous = currentTable_;
    ++currentTable_;
    if (previous == -1) binsPerPattern_ = binsPerPattern;
    tables_.push_back(std::move(table));
    if (binMasks_.size() < static_cast<std::size_t>(std::max(binsPerPattern, 0)))
        binMasks_.resize(static_cast<std::size_t>(binsPerPattern), 0u);
    work_.Resize(binMasks_.size());
    totalSize_ = static_cast<std::int32_t>(size);
    active_ = true;
    lastQuality_ = quality;
    minimumQuality_ = std::min(quality, minimumQuality_);
    lowerBin_ = lowerBin;
    upperBin_ = upperBin;
    columnPosition_ = 0;
    columns_ = columns;
    // Has to be set before AddLayer, which sizes the layer's scratch row by it.
    binsPerPattern_ = bins;
    // Both layers of one call share a table number: a first call with a sign layer makes layers 0
    // and 1 for table 0, and a second without one makes layer 2 for table 1.
    const std::uint32_t t = layerTables_.empty() ? 0u : layerTables_.back() + 1u;
    if (addSignLayer) {
        AddLayer(lowerBin, upperBin, bins, false);
        layerTables_.push_back(t);
    }
    AddLayer(lowerBin, upperBin, bins, true);
    layerTables_.push_back(t);
    cyclic_ = cyclic;
    optionFlagA_ = optionFlagA_ || params.passMode;
    optionCount_ = params.layerCount;
    optionFlagB_ = params.syncLayer;
}

void LayerTable::AddLayer(std::int32_t lower, std::int32_t upper, std::int32_t upper2, bool patternKind) {
    layerKinds_.push_back(patternKind);
    const std::uint32_t m = LayerBit(static_cast<std::int32_t>(layerKinds_.size()) - 1);
    // The end is exclusive: lower 10, upper 40 and upper2 32 mark bins 10 to 31, if binMasks_ is
    // that long.
    const std::int32_t end = std::min({upper, upper2, static_cast<std::int32_t>(binMasks_.size())});
    for (std::int32_t i = std::max(lower, 0); i < end; ++i) binMasks_[static_cast<std::size_t>(i)] |= m;
    loud_.push_back(1);
    settle_.push_back(0.0f);
    patterns_.push_back(nullptr);
    scratch_.emplace_back(static_cast<std::size_t>(std::max(binsPerPattern_, 0)), Complex32f{0.0f, 0.0f});
}

// Writes row k of the latest table, and does nothing if that table was supplied by the caller or
// the row does not fit. With 32 bins per pattern, k = 3 fills entries 96 to 127.
void LayerTable::StorePattern(std::int32_t k, const Complex32f* pattern) {
    if (binsPerPattern_ <= 0 || currentTable_ < 0 || k < 0 || pattern == nullptr) return;
    std::vector<Complex32f>* own = tables_[static_cast<std::size_t>(currentTable_)].own;
    if (own == nullptr) return;
    std::vector<Complex32f>& table = *own;
    const std::size_t start = static_cast<std::size_t>(k) * static_cast<std::size_t>(binsPerPattern_);
    if (start + static_cast<std::size_t>(binsPerPattern_) > table.size()) return;
    std::memcpy(table.data() + start, pattern, sizeof(Complex32f) * static_cast<std::size_t>(binsPerPattern_));
}

PatternPositions LayerTable::PatternOffsets(std::int32_t value, std::int32_t shift) const {
    // Shifts have to be multiples of 512. A refused request gives {0, -1}, the same shape as a
    // non-cyclic result, so it carries no separate failure mark.
    if (!active_ || (shift & 511) != 0) return {0, -1};
    if (columns_ <= 0 || binsPerPattern_ <= 0) return {0, -1};
    const auto u = static_cast<std::uint32_t>(binsPerPattern_);
    const auto c = static_cast<std::uint32_t>(columns_);
    // Each row holds columns_ patterns: 4096 values, 8 columns and 32 bins give 16 rows, and a
    // value of 18 picks row 2.
    const std::uint32_t rows = static_cast<std::uint32_t>(totalSize_) / c / u;
    if (rows == 0) return {0, -1};
    const auto position = static_cast<std::int32_t>(columnPosition_);
    const std::int32_t row = PositiveMod(value % static_cast<std::int32_t>(rows), static_cast<std::int32_t>(rows));
    if (!cyclic_) return {PatternValueOffset(row, columns_, position, binsPerPattern_), -1};
    // Synchronisation row: 2^k with k the integer part of log2(R - 1).
    std::int32_t syncRow = 0;
    if (rows > 1) {
        // The divisor is ln 2. For 16 rows, log2(15) is about 3.9, so k = 3 and the row is 8.
        const auto k = static_cast<std::int32_t>(std::log(static_cast<float>(rows - 1)) / 0.6931472f);
        syncRow = std::clamp(1 << std::clamp(k, 0, 30), 0, static_cast<std::int32_t>(rows) - 1);
    }
    PatternPositions out;
    out.secondary = PatternValueOffset(syncRow, columns_, position, binsPerPattern_);
    // Each 512 of shift moves the primary position one column back, wrapping round: column 1,
    // shift 1024 and 8 columns give column 7. The secondary stays at the current column.
    const std::int32_t e = PositiveMod(position - shift / 512 + columns_, columns_);
    out.primary = PatternValueOffset(row, columns_, e, binsPerPattern_);
    return out;
}

std::uint32_t LayerTable::SetPatternLayerPositions(const PatternPositions& positions,
                                                   std::vector<PatternPositions>& perLayer, bool enable) const {
    if (!active_ || !enable) return 0;
    if (perLayer.size() < layerKinds_.size()) perLayer.resize(layerKinds_.size());
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < layerKinds_.size(); ++i) {
        if (!layerKinds_[i]) continue;
        // Pattern layers all get the same positions; the entries of sign layers are left as they
        // were.
        perLayer[i] = positions;
        mask |= LayerBit(static_cast<std::int32_t>(i));
    }
    return mask;
}

std::uint32_t LayerTable::SetSignLayerPositions(std::uint32_t validBits,
                                                const std::vector<PatternPositions>& tablePositions,
                                                std::vector<PatternPositions>& perLayer) const {
    if (perLayer.size() < layerKinds_.size()) perLayer.resize(layerKinds_.size());
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < layerKinds_.size(); ++i) {
        if (layerKinds_[i]) continue;
        const std::uint32_t t = layerTables_[i];
        if (t >= tablePositions.size()) continue;
        const PatternPositions& from = tablePositions[t];
        if ((validBits & LayerBit(static_cast<std::int32_t>(t))) != 0) {
            // Table positions count whole patterns here, so 5 with 32 bins becomes value offset
            // 160. A secondary of -1 becomes -32, still negative and so still absent to
            // MarkSpectrum.
            perLayer[i].primary = from.primary * binsPerPattern_;
            perLayer[i].secondary = cyclic_ ? from.secondary * binsPerPattern_ : -1;
            mask |= LayerBit(static_cast<std::int32_t>(i));
        } else if (cyclic_ && from.secondary != -1) {
            // Without its valid bit the layer stays out of the mask and keeps its earlier primary;
            // just the secondary is refreshed.
            perLayer[i].secondary = from.secondary * binsPerPattern_;
        }
    }
    return mask;
}

void LayerTable::AdjustSignLayerGain(std::int32_t layer, const std::vector<float>& offsets, float& gainDb,
                                     float quality) const {
    if (layer < 0 || static_cast<std::size_t>(layer) >= layerKinds_.size() || IsPatternLayer(layer)) return;
    // Lowers the gain by up to 3 dB as quality drops. At 0 dB, quality 6 gives b of about 1 and
    // the full 3 dB, quality 7 gives 0.238 and 0.71 dB, and quality 8 makes b negative, which
    // changes nothing.
    const float b = (gainDb / 3.0f - quality) * 0.7619f + 5.5714f;
    if (b >= 0.0f) gainDb -= b > 1.0f ? 3.0f : 3.0f * b;
    if (!offsets.empty()) {
        const std::uint32_t t = TableIndex(layer);
        if (t < offsets.size()) gainDb += offsets[t];
    }
}

// Counts like an odometer: a full turn of the columns carries into the symbol index, and a full
// packet carries into the packet counter.
void LayerTable::Advance(std::int32_t& symbolIndex, std::int32_t& packetLength, std::int32_t& packetCounter) {
    if (columns_ <= 0) return;
    std::int64_t next = static_cast<std::int64_t>(columnPosition_) + 1;
    if (next < 0) next += columns_;
    if (next < columns_) {
        columnPosition_ = static_cast<std::uint32_t>(next);
        return;
    }
    columnPosition_ = static_cast<std::uint32_t>(next % columns_);
    ++symbolIndex;
    // An index that reaches or passes the packet's end (a resynchronised
    // index may start past a shorter packet) starts the next packet.
    if (symbolIndex >= packetLength) {
        symbolIndex = 0;
        ++packetCounter;
        if (packetCounter >= 2 * optionCount_) packetCounter = 0;
    }
}

void LayerTable::SetPosition(std::int32_t& symbolIndex, std::uint32_t frames, std::uint32_t packetLength) {
    if (columns_ <= 0) return;
    const auto c = static_cast<std::uint32_t>(columns_);
    // 100 frames with 8 columns and packets of 10 symbols give column 4 and symbol 2, since 100 /
    // 8 = 12 and 12 % 10 = 2.
    columnPosition_ = frames % c;
    symbolIndex = packetLength == 0 ? 0 : static_cast<std::int32_t>((frames / c) % packetLength);
}

// gains and positions are indexed by layer, allowance by absolute bin; allowance is the largest
// turn in radians at gain 1. gains is also written: modeF and modeS replace the entries of the
// usable layers.
void MarkSpectrum(LayerTable& table, std::uint32_t signBits, float* gains, const PatternPositions* positions,
                  std::uint32_t layerMask, Complex32f* spectrum, float quality, const float* allowance, bool p, bool q,
                  bool r) {
    const auto layers = static_cast<std::int32_t>(table.layerKinds_.size());
    const std::int32_t u = table.binsPerPattern_;
    // Weight of the target gathered so far when another layer of the same kind joins it: a minimum
    // quality of 6.5 gives 1, and 4.5 gives -6 dB, about 0.5.
    const float w = static_cast<float>(std::pow(10.0, ((table.minimumQuality_ - 0.5f - 6.0f) * 3.0f) / 20.0f));
    const bool modeS = r && !q && table.optionCount_ > 1;
    const bool modeF = q && !r && table.optionCount_ > 1;
    const float gainF = 0.70794578f;  // 10^(-3/20)
    const float gainS = 0.66834392f;  // 10^(-3.5/20)

    std::uint32_t usable = 0;
    for (std::int32_t i = 0; i < layers; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        // Every 3 dB of attenuation counts as one more quality step, so gain 0.5 adds about 2.
        // This has to precede the replacement of gains[i] below. At x = 8 the layer is loud and
        // its settle range is 0.14 radians.
        const float x = quality - 20.0f * std::log10(gains[i]) / 3.0f;
        table.loud_[ui] = x >= 7.75f;
        table.settle_[ui] = std::clamp(0.8f - 0.0825f * x, 0.0f, 0.2f);
        table.patterns_[ui] = nullptr;
        if (!MaskHasLayer(layerMask, i) || u <= 0) continue;
        const std::uint32_t t = table.layerTables_[ui];
        if (t >= table.tables_.size()) continue;
        const std::vector<Complex32f>& values = *table.tables_[t].values;
        // A position outside the table selects nothing (the offsets made by
        // the table's own operations always fit).
        const auto fits = [&](std::int32_t at) {
            return at >= 0 && static_cast<std::size_t>(at) + static_cast<std::size_t>(u) <= values.size();
        };
        const std::int32_t pp = positions[i].primary;
        const std::int32_t sp = positions[i].secondary;
        if (modeF) {
            const std::int32_t at = sp >= 0 ? sp : pp;
            if (!fits(at)) continue;
            table.patterns_[ui] = values.data() + at;
            gains[i] = gainF;
        } else {
            if (!fits(pp) || (sp >= 0 && !modeS && !fits(sp))) continue;
            if (sp < 0) {
                table.patterns_[ui] = values.data() + pp;
            } else {
                Complex32f* s = table.scratch_[ui].data();
                const Complex32f* a = values.data() + pp;
                if (modeS) {
                    // Halving leaves the angle of a lone target alone, but lowers its weight where
                    // layers are combined.
                    for (std::int32_t k = 0; k < u; ++k) s[k] = {0.5f * a[k].re, 0.5f * a[k].im};
                } else {
                    const Complex32f* b = values.data() + sp;
                    for (std::int32_t k = 0; k < u; ++k)
                        s[k] = {0.5f * (b[k].re + a[k].re), 0.5f * (b[k].im + a[k].im)};
                }
                table.patterns_[ui] = s;
            }
            if (modeS) gains[i] = gainS;
        }
        usable |= LayerBit(i);
    }

    const std::int32_t upper = std::min(table.upperBin_, static_cast<std::int32_t>(table.binMasks_.size()));
    const std::int32_t lower = std::max(table.lowerBin_, 0);
    const std::int32_t n = upper - lower;
    if (n <= 0) return;
    // Three passes: the targets of every bin, then the bin's and the targets'
    // angles together, then the turned phases, whose sines and cosines again
    // come together.
    LayerTable::BinWork& work = table.work_;
    const auto un = static_cast<std::size_t>(n);
    for (std::int32_t bin = lower; bin < upper; ++bin) {
        const auto b = static_cast<std::size_t>(bin - lower);
        const std::uint32_t m = layerMask & table.binMasks_[static_cast<std::size_t>(bin)];
        float patRe = 0.0f, patIm = 0.0f, sigRe = 0.0f, sigIm = 0.0f;
        bool patternHeld = false, patternPresent = false, signHeld = false, signPresent = false;
        bool loud = true;
        float settle = 1.0f, patternGain = 0.0f, signGain = 0.0f;
        for (std::int32_t i = 0; m != 0 && i < layers; ++i) {
            if (!MaskHasLayer(m, i) || !MaskHasLayer(usable, i)) continue;
            const auto ui = static_cast<std::size_t>(i);
            Complex32f v = table.patterns_[ui][bin];
            const float g = gains[i];
            if (table.layerKinds_[ui]) {
                // The first target is taken unscaled, because just its angle counts if no other
                // layer joins it.
                if (!patternHeld) {
                    patRe = v.re;
                    patIm = v.im;
                } else {
                    patRe = v.re * g + patRe * w;
                    patIm = v.im * g + patIm * w;
                }
                patternHeld = true;
                patternPresent = true;
                // Here p or an earlier sign layer cancels the sign turn and keeps the pattern turn
                // in modeS alone; otherwise the pattern turn needs q or r. The outcome depends on
                // layer order, and AddLayers puts the sign layer ahead of its pattern layer.
                if (table.optionFlagA_) {
                    signPresent = signPresent || p;
                    if (signPresent) {
                        signPresent = false;
                        patternPresent = modeS;
                    } else {
                        patternPresent = q || r;
                    }
                }
                if (table.optionFlagB_ && modeS) patternPresent = false;
                patternGain = std::max(g, patternGain);
            } else {
                // A clear bit turns the target by half a circle. The bit is chosen by table
                // number, not by layer number.
                if (((signBits >> (table.layerTables_[ui] & 31u)) & 1u) == 0) v = {-v.re, -v.im};
                if (!signHeld) {
                    sigRe = v.re;
                    sigIm = v.im;
                } else {
                    sigRe = v.re * g + sigRe * w;
                    sigIm = v.im * g + sigIm * w;
                }
                signHeld = true;
                signPresent = true;
                signGain = std::max(g, signGain);
                settle = std::min(settle, table.settle_[ui]);
                loud = loud && table.loud_[ui] != 0;
            }
        }
        const Complex32f& x = spectrum[bin];
        work.flags[b] = static_cast<std::uint8_t>((m != 0 ? kBinMarked : 0) | (signPresent ? kBinSign : 0) |
                                                  (patternPresent ? kBinPattern : 0) | (loud ? kBinLoud : 0));
        work.y[b] = x.im;
        work.x[b] = x.re;
        work.y[un + b] = sigIm;
        work.x[un + b] = sigRe;
        work.y[2 * un + b] = patIm;
        work.x[2 * un + b] = patRe;
        work.magnitude[b] = std::sqrt(x.re * x.re + x.im * x.im);
        work.signGain[b] = signGain;
        work.patternGain[b] = patternGain;
        work.settle[b] = settle;
    }
    ippsAtan2_32f_A21(work.y.data(), work.x.data(), work.angle.data(), 3 * n);
    for (std::size_t b = 0; b < un; ++b) {
        const std::uint8_t flags = work.flags[b];
        float phi = work.angle[b];
        if (flags & kBinSign) {
            const float d = WrapPhase(work.angle[un + b] - phi);
            const float a = work.signGain[b] * allowance[static_cast<std::size_t>(lower) + b];
            const float ad = std::fabs(d);
            // The sign turn moves away from its target. Inside the settle range the step is held
            // to the present distance: 0.1 radians away, with a = 0.5 and settle 0.14, it moves
            // 0.1.
            const float h = work.settle[b] > ad ? std::min(a, ad) : a;
            // With d = 3.0 and h = 0.5 the sum passes pi, so phi moves by about -0.1416 instead of
            // -0.5.
            if ((flags & kBinLoud) && ad + h - kPi > 0.0f) {
                // Stop at the point opposite the sign target.
                phi += (d >= 0.0f ? 1.0f : -1.0f) * (ad - kPi);
            } else {
                phi += d >= 0.0f ? -h : h;
            }
        }
        if (flags & kBinPattern) {
            // Measured from the phase the sign turn left, so the order of the two matters. This
            // turn goes toward its target and stops there: with a = 0.5, d = 0.2 moves 0.2 and d =
            // -1 moves -0.5.
            const float d = WrapPhase(work.angle[2 * un + b] - phi);
            const float a = work.patternGain[b] * allowance[static_cast<std::size_t>(lower) + b];
            phi += d >= 0.0f ? std::min(a, d) : std::max(-a, d);
        }
        work.phi[b] = phi;
    }
    ippsSinCos_32f_A21(work.phi.data(), work.sine.data(), work.cosine.data(), n);
    for (std::size_t b = 0; b < un; ++b) {
        // Bins with no requested layer keep their exact values instead of a rounded rebuild from
        // magnitude and phase.
        if ((work.flags[b] & kBinMarked) == 0) continue;
        Complex32f& x = spectrum[static_cast<std::size_t>(lower) + b];
        x.re = work.magnitude[b] * work.cosine[b];
        x.im = work.magnitude[b] * work.sine[b];
    }
}

}  // namespace AudioWM
