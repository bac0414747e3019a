/*
 * Lets several detectors share one whitened input and one wide-band transform per block, and keeps
 * a short history of block values. Attaching detectors widens a common band, which the shared
 * correlator covers. Within a block, BeginBlock must come first, then whitening and input
 * preparation for each detector, then the entries, and CloseBlock folds these into the history.
 */
#include "watermark/DetectionHelper.hpp"

#include <algorithm>

#include "watermark/BandCorrelator.hpp"
#include "watermark/CircCorrelator.hpp"

namespace AudioWM {

DetectionHelper::DetectionHelper() { Init(); }

DetectionHelper::~DetectionHelper() = default;

void DetectionHelper::Init() {
    sharedHistoryLength = 8;
    bandCopy.clear();
    whitenedInput.clear();
    sharedCorrelator.reset();
    sharedLength = 0;
    // The limits start reversed, low above high, so that the first attached detector replaces them
    // through min and max.
    unionLowBin = 20000;
    unionHighBin = 0;
    unionWideLow = 20000.0;
    unionWideHigh = 0.0;
    blockEntries.clear();
    blockHistory.clear();
    historyLength = 8;
    skipBlock = false;
    phaseWindow = false;
    shared = false;
    sharedTransforms = 0;
    // A block adds one entry per detector; the history holds at most
    // historyLength values. Reserved once so the block calls never allocate.
    blockEntries.reserve(8);
    // The extra place is needed because CloseBlock appends before it removes the oldest value.
    blockHistory.reserve(static_cast<std::size_t>(sharedHistoryLength) + 1);
}

// Swapping with empty vectors gives the memory back, which clear() would not do. The zeroed length
// makes the next attached detector set it again.
void DetectionHelper::Release() {
    sharedCorrelator.reset();
    sharedLength = 0;
    std::vector<Complex32f>().swap(bandCopy);
    std::vector<float>().swap(whitenedInput);
    std::vector<std::int32_t>().swap(blockEntries);
    std::vector<std::int32_t>().swap(blockHistory);
}

// Widens the common band by one detector and creates or updates the shared correlator.
void DetectionHelper::AttachDetector(std::int32_t decimation, BandCorrelator& detectorCorrelator, bool sharedFlag,
                                     float /*sampleRate*/) {
    CircCorrelator& own = *detectorCorrelator.GetCorrelator();
    unionWideLow = std::min(unionWideLow, own.WideBandLow());
    unionWideHigh = std::max(unionWideHigh, own.WideBandHigh());
    shared = sharedFlag;
    // Reads the member shared, so that must be assigned first.
    SetHistoryLength(sharedFlag);
    unionLowBin = std::min(unionLowBin, detectorCorrelator.GetLowerBin());
    unionHighBin = std::max(unionHighBin, detectorCorrelator.GetUpperBin());
    if (sharedLength == 0) {
        // The first detector fixes the full-rate length: decimation 4 with a base length of 2048
        // gives 8192. Later detectors keep it.
        sharedLength = decimation * own.BaseLength();
    }
    if (sharedCorrelator) {
        sharedCorrelator->SetBand(unionLowBin, unionHighBin, unionWideLow, unionWideHigh);
    } else {
        auto made = std::make_unique<BandCorrelator>();
        const double length = static_cast<double>(sharedLength);
        // The wide limits are passed as fractions of the full-rate length, unlike in SetBand
        // above, which takes them undivided.
        made->Init(sharedLength / decimation, decimation, unionLowBin, unionHighBin,
                   static_cast<std::uint32_t>(decimation), unionWideLow / length, unionWideHigh / length, 1);
        sharedCorrelator = std::move(made);
    }
    blockHistory.reserve(static_cast<std::size_t>(std::max(historyLength, sharedHistoryLength)) + 1);
}

void DetectionHelper::SetHistoryLength(bool activeFlag) {
    if (shared && activeFlag) {
        historyLength = sharedHistoryLength == 0 ? 1 : sharedHistoryLength;
    } else {
        historyLength = 1;
    }
}

// The shared band must be emptied here, because the methods below take a filled one as belonging
// to the current block.
void DetectionHelper::BeginBlock() {
    whitenedInput.clear();
    if (sharedCorrelator) {
        sharedCorrelator->GetCorrelator()->Reset();
    }
    sharedTransforms = 0;
}

// A skipped block wipes the history, and the flag applies to one block only. A block without
// entries leaves the history as it was.
void DetectionHelper::CloseBlock() {
    if (skipBlock) {
        blockHistory.clear();
        blockEntries.clear();
    } else if (!blockEntries.empty()) {
        const std::int32_t v = BlockValue();
        blockHistory.push_back(v);
        // Checked after appending, so historyLength - 1 values remain: 7 for a length of 8, none
        // for a length of 1.
        if (static_cast<std::int32_t>(blockHistory.size()) >= historyLength) {
            blockHistory.erase(blockHistory.begin());
        }
        blockEntries.clear();
    }
    skipBlock = false;
}

// Inside the phase window the entry counts as 10 whatever the detector reported, which also keeps
// the history from looking quiet.
void DetectionHelper::AddBlockEntry(std::uint8_t value) { blockEntries.push_back(phaseWindow ? 10 : value); }

// With a shared correlator the largest entry counts, otherwise the sum: entries 2, 0 and 3 give 3
// or 5. Between blocks the latest history value is returned, or 0 if there is none.
std::int32_t DetectionHelper::BlockValue() const {
    if (blockEntries.empty()) {
        return blockHistory.empty() ? 0 : blockHistory.back();
    }
    if (sharedCorrelator) {
        std::uint32_t best = 0;
        for (std::int32_t v : blockEntries) {
            best = std::max(best, static_cast<std::uint32_t>(v));
        }
        return static_cast<std::int32_t>(best);
    }
    std::int32_t sum = 0;
    for (std::int32_t v : blockEntries) {
        sum += v;
    }
    return sum;
}

// Entries are not negative, so a zero sum means that all values are zero. An empty history is
// quiet too, unless the phase window is open.
bool DetectionHelper::IsHistoryQuiet() const {
    std::int32_t sum = 0;
    for (std::int32_t v : blockHistory) {
        sum += v;
    }
    if (sum != 0) {
        return false;
    }
    return !phaseWindow;
}

// The result refers to a member that the next whitening overwrites and BeginBlock clears. Once the
// shared band is filled the stored samples are returned and input is ignored.
const std::vector<float>& DetectionHelper::WhitenedInput(BandCorrelator& detectorCorrelator, const float* input,
                                                         std::int32_t count) {
    if (sharedCorrelator && !sharedCorrelator->GetCorrelator()->IsWideBandEmpty()) {
        return whitenedInput;
    }
    BandCorrelator& whitener = sharedCorrelator ? *sharedCorrelator : detectorCorrelator;
    whitener.Whiten(whitenedInput, input, count, false, false, false);
    return whitenedInput;
}

void DetectionHelper::PrepareDetectorInput(BandCorrelator& detectorCorrelator, const float* whitened,
                                           std::int32_t factor) {
    CircCorrelator& own = *detectorCorrelator.GetCorrelator();
    own.Reset();
    // Without a wide set (decimation 1) there is no full-rate band to share.
    if (sharedCorrelator && sharedCorrelator->GetCorrelator()->WideLength() == sharedLength) {
        CircCorrelator& s = *sharedCorrelator->GetCorrelator();
        // The first detector of a block pays for the transform, and the following ones reuse its
        // band.
        if (s.IsWideBandEmpty()) {
            s.PrepareInput(whitened, sharedLength, 0, 0, false, false);
            ++sharedTransforms;
        }
        std::int32_t lo = 0;
        std::int32_t hi = 0;
        const std::vector<Complex32f>& band = s.WideBand(lo, hi);
        // Each detector imports from a copy, which leaves the shared band untouched for the next
        // one.
        bandCopy.assign(band.begin(), band.end());
        own.ImportWideBand(bandCopy, lo);
        return;
    }
    own.PrepareInput(whitened, factor * own.BaseLength(), 0, 0, false, false);
}

void DetectionHelper::UpdatePhaseWindow(bool flag, std::int32_t position, std::int32_t symbolLength,
                                        std::int32_t blockLength, std::int32_t blockIndex, std::int32_t offset) {
    phaseWindow = false;
    // The check on symbolLength also guards the modulo below against division by zero.
    if (position > 0 && flag && HasLongHistory() && symbolLength > 0) {
        // For blockLength 1, symbolLength 16, blockIndex 3, position 2 and offset 0, x is 16 - 4 -
        // 2 = 10. That lies in the upper half, from 8 to below 16, so the window opens.
        const std::int32_t x = blockLength * (symbolLength - (blockIndex + 1) % symbolLength) - position - offset;
        phaseWindow = symbolLength / 2 <= x && x < symbolLength;
    }
}

}  // namespace AudioWM
