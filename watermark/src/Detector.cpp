/*
 * Holds the groundwork of a watermark detector: it derives the block and frame geometry,
 * correlates whitened input against reference patterns, turns lags into positions and counts
 * agreeing candidates. Samples are whitened into frames_, CorrelatePeriod reduces them to a
 * strength and a frame, and FullRatePeak repeats the search at undecimated resolution. A position
 * is kept as a frame (S0), a block inside it (blockNum) and a residual offset, and the conversion
 * methods move between that form, block indices and samples. MakeFrontEnd has to run before
 * correlation, because the correlator belongs to the front end it creates.
 */
#include "watermark/Detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "watermark/BandCorrelator.hpp"
#include "watermark/CircCorrelator.hpp"
#include "watermark/DetectionHelper.hpp"
#include "watermark/MathHelpers.hpp"

namespace AudioWM {

DetectorGeometry DetectorGeometry::Make(std::int32_t decimation, std::int32_t symbolLength,
                                        std::int32_t correlationLength, std::int32_t overlap) {
    DetectorGeometry g;
    // Checked ahead of the first division, so a zero decimation throws here; above 512 the block
    // length would become 0.
    if (decimation < 1 || decimation > 512) {
        throw std::invalid_argument("detector geometry out of range");
    }
    g.decimation = decimation;
    g.blockLength = 512 / decimation;
    g.period = symbolLength / decimation;
    g.frameLength = correlationLength / decimation;
    g.overlap = overlap / decimation;
    g.hop = g.frameLength - g.overlap;
    // A hop of at least one block keeps blocksPerHop at 1 or more, and a period of at least one
    // hop does the same for framesPerPeriod. Later code divides by both.
    if (g.overlap < 0 || g.frameLength <= g.overlap || g.hop < g.blockLength || g.period < g.hop) {
        throw std::invalid_argument("detector geometry out of range");
    }
    // Since hop is frameLength minus overlap, this equals period / hop rounded down: period 4096,
    // frameLength 1024 and overlap 512 give 3584 / 512 + 1 = 8.
    g.framesPerPeriod = (g.period + g.overlap - g.frameLength) / g.hop + 1;
    g.blocksPerHop = g.hop / g.blockLength;
    return g;
}

Detector::Detector(const DetectorGeometry& geometry) : geometry_(geometry) {}

Detector::~Detector() {
    if (debugFile_ != nullptr) {
        std::fclose(debugFile_);
        debugFile_ = nullptr;
    }
}

void Detector::AddReferenceSpectrum(const Complex32f* entries, std::int32_t count) {
    if (entries == nullptr || count <= 0) {
        return;
    }
    referenceSpectra.insert(referenceSpectra.end(), entries, entries + count);
}

// Borrows the array instead of copying it, so the caller must keep it alive until it is released
// or replaced. Swapping with an empty vector also frees the memory of spectra collected earlier,
// which clear() would not do.
void Detector::UseReferenceSpectra(const Complex32f* entries, std::size_t count) {
    std::vector<Complex32f>().swap(referenceSpectra);
    lentSpectra = count > 0 ? entries : nullptr;
    lentSpectraCount = lentSpectra != nullptr ? count : 0;
}

void Detector::ReleaseReferenceSpectra() {
    std::vector<Complex32f>().swap(referenceSpectra);
    lentSpectra = nullptr;
    lentSpectraCount = 0;
}

void Detector::Restart() {
    Reset();
    correlationInput.Fill(0.0f);
}

std::int32_t Detector::BlockPhase(std::int32_t, std::int32_t) { return PositiveMod(offset_refined, 512); }

void Detector::SetPosition(std::int32_t s, std::int32_t block, std::int32_t off, float str) {
    S0 = s;
    blockNum = block;
    offset = off;
    strength = str;
}

std::int32_t Detector::RefinedOffset(bool& flag) const {
    flag = true;
    return offset_refined;
}

std::int32_t Detector::EdgeBin(float edge, float rate, std::int32_t d) {
    // The decimation cancels out, leaving edge * 1024 / rate rounded to the nearest bin: 3000 Hz
    // at 48000 Hz gives bin 64 for any d. Only the upper clamp depends on d, for example 65 when d
    // is 8.
    const double bin = static_cast<double>(edge) / (static_cast<double>(rate) / d) * (1024.0 / d) + 0.5;
    return std::min(512 / d + 1, static_cast<std::int32_t>(bin));
}

bool Detector::Within(std::int32_t a, std::int32_t b, std::int32_t tolerance) {
    std::int32_t d = 0;
    return WrapDistance(a, b, 512, d, tolerance);
}

void Detector::MakeFrontEnd(const SignalParams& params, DetectionHelper& detectionHelper, float sampleRate) {
    const std::int32_t d = decimation;
    const std::int32_t lowBin = EdgeBin(params.lowBandEdge, sampleRate, d);
    const std::int32_t highBin = EdgeBin(params.highBandEdge, sampleRate, d);
    auto made = std::make_unique<BandCorrelator>();
    made->Init(geometry_.frameLength, d, lowBin, highBin, static_cast<std::uint32_t>(d),
               static_cast<double>(params.lowBandEdge) / sampleRate,
               static_cast<double>(params.highBandEdge) / sampleRate,
               static_cast<std::uint32_t>(params.symbolLength / params.correlationLength));
    // Moved into the member before the helper receives a reference, so the reference names an
    // object this detector keeps. The helper is not owned and must stay alive as long as it is
    // used here.
    frontEnd = std::move(made);
    helper = &detectionHelper;
    helper->AttachDetector(d, *frontEnd, false, sampleRate);
}

void Detector::ResetTestState() {
    lastRefinedFrame = -1;
    lastRefinedSeparation = 0.0f;
    offset = 0;
    testIsValid = SyncingOnGoing = false;
    missCount = score = 0;
    offset_refined = 0;
}

void Detector::ClearPeaksAndCandidates() {
    peakTracker.Clear();
    peakTracker.confirmed = peakTracker.mergeNeighbours;
    candidates.clear();
    ConfirmOffset = true;
}

// Moves the stored positions by b decimated samples and wraps them into the one period that begins
// at PeriodStartFrame. With start 2048 and span 2048, position 4000 moved by 128 becomes 2048 + 32
// = 2080.
void Detector::MoveCandidates(std::int32_t b) {
    const std::int32_t j = geometry_.blocksPerHop;
    const std::int32_t bl = geometry_.blockLength;
    const std::int32_t start = PeriodStartFrame() * j * bl;
    const std::int32_t span = geometry_.framesPerPeriod * j * bl;
    for (auto& c : candidates) {
        c.position = start + PositiveMod(b + c.position - start, span);
    }
}

void Detector::ShiftCorrelationInput(std::int32_t count, std::int32_t b) {
    const std::int32_t l = patternLength;
    const std::int32_t bl = geometry_.blockLength;
    // The cyclic buffer can only be turned by whole blocks, so a count that is no multiple of 512
    // breaks its alignment and the content is dropped.
    if (count % 512 != 0) {
        correlationInput.Fill(0.0f);
    } else if (l > 0) {
        correlationInput.RotateLeft(static_cast<std::size_t>(PositiveMod((b / bl) * bl, l)));
        const std::int32_t n = geometry_.frameLength;
        // Tests cover at most testInterval frames of the period; what lies beyond is stale and is
        // zeroed. With l 6144, n 1024 and testInterval 4, 2048 samples from index 1024 on are
        // cleared. The first n are left alone because CorrelatePeriod overwrites them.
        const std::int64_t clearCount = static_cast<std::int64_t>(l) - static_cast<std::int64_t>(testInterval) * n;
        if (clearCount > 0 && n < l) {
            const std::int64_t end = std::min<std::int64_t>(l, n + clearCount);
            correlationInput.Clear(static_cast<std::size_t>(n), static_cast<std::size_t>(end));
        }
    }
}

std::int32_t Detector::FloorLog2(std::int32_t v) {
    std::int32_t e = 0;
    while (v > 1) {
        v >>= 1;
        ++e;
    }
    return e;
}

bool Detector::WhitenHistory(HistoryBuffer& history) {
    if (!frontEnd) {
        return false;
    }
    frontEnd->Whiten(frames_, history.Data(), history.Size(), false, true, false);
    return static_cast<std::int32_t>(frames_.size()) >= geometry_.frameLength;
}

// Needs a front end and at least one frame length in frames_, which WhitenHistory reports. The new
// frame replaces the start of the cyclic buffer, and the whole period is then correlated against
// reference set 2.
Detector::Result Detector::CorrelatePeriod(bool cyclic, float& energy) {
    const std::int32_t n = geometry_.frameLength;
    const std::int32_t l = patternLength;
    const std::int32_t k = geometry_.framesPerPeriod;
    const std::int32_t j = geometry_.blocksPerHop;
    const std::int32_t b = geometry_.blockLength;
    CircCorrelator& corr = *frontEnd->GetCorrelator();
    corr.Reset();
    correlationInput.Write(0, frames_.data(), static_cast<std::size_t>(n));
    corr.PrepareInput(correlationInput.Linear(), l, 2, 0, cyclic, false);
    // With several layers the pattern is the largest power of two not above the pattern count, so
    // 10 patterns select index 8. With one layer set 2 holds a single row, hence index 0.
    const std::int32_t pattern =
        cyclic && analyser.layerCount > 1 ? (std::int32_t{1} << FloorLog2(corr.PatternCount(2))) : 0;
    std::int32_t lag = 0;
    float peak = 0.0f;
    energy = 0.0f;
    corr.FindPeak(pattern, -(l / 2), l / 2, &lag, peak, nullptr, nullptr, nullptr, &energy, 2, peakWindow.data(), 9,
                  cyclic);
    Result result;
    // The peak is measured against the root mean square over the 2 * (l / 2) + 1 lags searched, so
    // thresholds do not depend on signal level. Zero energy gives strength 0 instead of a division
    // by zero.
    result.strength = energy > 0.0f ? std::fabs(peak) / std::sqrt(energy / static_cast<float>(2 * (l / 2) + 1)) : 0.0f;
    const std::int32_t p0 = PeriodStartFrame();
    DetectorPosition converted = BasePosition();
    std::int32_t residual = LagToFrame(lag, p0, converted, true, 1);
    std::int32_t f = converted.S0;
    // A position inside a frame is expressed relative to the start of the next one, wrapping at
    // the period end. With k 4, p0 4, j 8 and b 64, frame 7 block 2 becomes frame 4, and the
    // residual grows by 6 * 64 = 384.
    if (converted.blockNum != 0) {
        f = PositiveMod(f - p0 + 1, k) + p0;
        residual += (j - converted.blockNum) * b;
    }
    result.frame = f;
    result.lag = residual;
    result.above = result.strength > threshold;
    return result;
}

// Repeats the peak search on undecimated samples and fills peak only when it returns true.
// RefineOffsetCurr is set even if the search fails, as it records the attempt.
bool Detector::FullRatePeak(const Result& result, HistoryBuffer& history, OffsetCandidate& peak, float& term) {
    RefineOffsetCurr = true;
    const std::int32_t d = decimation;
    const std::int32_t n = geometry_.frameLength;
    const std::vector<float>& w = helper->WhitenedInput(*frontEnd, history.Data(), history.Size());
    if (static_cast<std::int32_t>(w.size()) < n * d) {
        return false;
    }
    helper->PrepareDetectorInput(*frontEnd, w.data(), d);
    CircCorrelator& corr = *frontEnd->GetCorrelator();
    std::int32_t lag = 0;
    float value = 0.0f;
    float energy = 0.0f;
    corr.FindPeak(result.frame - PeriodStartFrame(), -512, n * d / 2, &lag, value, nullptr, nullptr, nullptr, &energy,
                  d > 1 ? 1 : 0, peakWindow.data(), static_cast<std::int32_t>(peakWindow.size()), false);
    if (energy == 0.0f) {
        return false;
    }
    term = std::sqrt(energy / static_cast<float>(512 + n * d / 2 + 1));
    const float z = value / term;
    if (std::fabs(z) <= 5.0f) {
        return false;
    }
    // The weight grades the peak: 1 above 5, 2 above 6, and 3 whenever it exceeds its largest
    // neighbour by more than 0.5, all in units of term. A z of 7 next to a neighbour at 6.2 is
    // therefore 3.
    std::int32_t cls = std::fabs(z) > 6.0f ? 2 : 1;
    const std::size_t centre = peakWindow.size() / 2;
    // The centre is blanked so that the peak does not compete with itself. Afterwards it holds the
    // normalised z, while its neighbours remain raw correlation values.
    peakWindow[centre] = 0.0f;
    float largest = 0.0f;
    for (float v : peakWindow) {
        if (std::fabs(v) > std::fabs(largest)) {
            largest = v;
        }
    }
    peakWindow[centre] = z;
    if (std::fabs(z) - std::fabs(largest) / term > 0.5f) {
        cls = 3;
    }
    peak.position = lag;
    peak.weight = cls;
    peak.strength = z;
    peak.positive = z >= 0.0f;
    return true;
}

// Cuts one period into framesPerPeriod overlapping reference frames. The lead-in supplies the
// overlap before the first frame, and the padding makes the last frame end exactly at the end of
// the buffer.
void Detector::AddPeriodFrames(const float* leadIn, std::size_t leadLength, const std::vector<float>& signal,
                               std::int32_t scale, std::vector<float>& extended) {
    const std::int32_t n = geometry_.frameLength;
    const std::int32_t h = geometry_.hop;
    const std::int32_t k = geometry_.framesPerPeriod;
    const std::size_t rowLength = static_cast<std::size_t>(n) + static_cast<std::size_t>(h) * (k - 1);
    extended.assign(leadIn, leadIn + leadLength);
    extended.insert(extended.end(), signal.begin(), signal.end());
    extended.resize(rowLength * scale, 0.0f);
    for (std::int32_t f = 0; f < k; ++f) {
        frontEnd->AddReference(extended.data() + static_cast<std::size_t>(f) * h * scale, scale);
    }
}

void Detector::UpdateReady(const HistoryBuffer& history) {
    const std::int32_t n = frontEnd ? frontEnd->GetLength() : geometry_.frameLength;
    ready = static_cast<std::uint32_t>(history.Size()) / static_cast<std::uint32_t>(decimation) >=
            static_cast<std::uint32_t>(n);
}

// Acts only once count has reached a full hop. With p 4 and a start frame of 4, s runs 4, 5, 6, 7
// and then returns to 4, because 8 is divisible by 4.
void Detector::AdvanceHop(std::int32_t& s, std::int32_t& count) {
    const std::int32_t p = periodLength / geometry_.hop;
    if (count != geometry_.blocksPerHop) {
        return;
    }
    if (p > 0 && static_cast<std::uint32_t>(s + 1) % static_cast<std::uint32_t>(p) != 0) {
        s = s + 1;
    } else {
        s = PeriodStartFrame();
    }
    count = 0;
}

void Detector::SetPeriodAndAdvance(std::int32_t period, std::int32_t& s) {
    periodLength = period;
    AdvanceHop(s, blockNum);
}

// Not a pure query: a completed hop is first carried into S0 and blockNum. A repeated call changes
// nothing further, as blockNum is then 0.
std::int32_t Detector::DetectedSamplePosition() {
    SetPeriodAndAdvance(periodLength, S0);
    if (analyser.mWatermarkNowPresence) {
        return 0;
    }
    return analyser.phaseOffset + blockNum * decimation * geometry_.blockLength;
}

// Turns a frame index into a block index. With 4 hops and 32 blocks per period and 8 blocks per
// hop, hop 6 and blockNum 3 give 32 + 2 * 8 + 3 = 51. A nonzero addOne that runs past the period
// is folded back by one period.
std::int32_t Detector::HopToBlock(std::int32_t period, std::int32_t hop, std::int32_t addOne) const {
    const std::int32_t p = period / geometry_.hop;
    const std::int32_t bp = period / geometry_.blockLength;
    if (p <= 0) {
        return blockNum + addOne;
    }
    // The hop is divided as an unsigned value; the block position is formed
    // in 64 bits so that a stray negative hop cannot overflow.
    const std::uint32_t uh = static_cast<std::uint32_t>(hop);
    const std::uint32_t up = static_cast<std::uint32_t>(p);
    const std::int64_t q = uh / up;
    const std::int64_t r = uh % up;
    const std::int64_t periodStart = q * bp;
    std::int64_t result = periodStart + r * (geometry_.hop / geometry_.blockLength) + blockNum + addOne;
    if (addOne != 0 && result >= periodStart + bp) {
        result -= bp;
    }
    return static_cast<std::int32_t>(result);
}

std::int32_t Detector::ExcessSamples(HistoryBuffer& buffer) {
    return SampleStride() * SelectBuffer(buffer).Size() - overlap * decimation;
}

std::int32_t Detector::HopSamples() const {
    const std::int32_t n = frontEnd ? frontEnd->GetLength() : geometry_.frameLength;
    return (n - overlap) * decimation;
}

// Returns the number of buffer entries removed, negative when zeros were inserted. Division
// truncates, so a rest below one stride remains: an excess of 1043 against target 1000 with stride
// 8 removes 5.
std::int32_t Detector::AlignBuffer(std::int32_t target, HistoryBuffer& buffer) {
    const std::int32_t k = (ExcessSamples(buffer) - target) / SampleStride();
    HistoryBuffer& selected = SelectBuffer(buffer);
    if (k > 0) {
        selected.EraseFront(static_cast<std::size_t>(k));
    } else if (k < 0) {
        selected.InsertFrontZeros(static_cast<std::size_t>(-k));
    }
    return k;
}

bool Detector::IsSyncing() const {
    bool syncing = SyncingOnGoing;
    if (analyser.layerCount > 1 && !analyser.mWatermarkNowPresence) {
        syncing = syncing || strongPeak;
    }
    return syncing;
}

// Subtracts the lag from the frame's start, wraps once into the same period and rounds to the
// nearest block; the return value is the rounded position minus the exact one. With k 4, j 8 and s
// 64, frame 4 and lag 100 give x 3996, hence frame 7, block 6 and residual -28. A single wrap
// suffices only for lags of up to one period.
std::int32_t Detector::LagToFrame(std::int32_t lag, std::int32_t frame, DetectorPosition& target, bool intoS0,
                                  std::int32_t scale) const {
    const std::int32_t k = geometry_.framesPerPeriod;
    const std::int32_t j = geometry_.blocksPerHop;
    const std::int32_t s = scale * geometry_.blockLength;
    const std::int32_t w = k * j * s;
    const std::int32_t base = (frame / k) * w;
    std::int32_t x = frame * j * s - lag;
    if (x < base) {
        x += w;
    } else if (x >= base + w) {
        x -= w;
    }
    const auto t = static_cast<std::int32_t>(std::floor(static_cast<double>(x) / s + 0.5));
    std::int32_t f = t / j;
    // Rounding up can step into the next period: frame 4 with lag 10 gives x 4086, block 64 and
    // frame 8, which must become frame 4 again.
    if ((f / k) * w >= base + w) {
        f -= k;
    }
    if (intoS0) {
        target.S0 = f;
    } else {
        target.frameCounter = f;
    }
    target.blockNum = t % j;
    return t * s - x;
}

void Detector::OpenDebugFile(const char* header) {
    if (debugFile_ != nullptr) {
        std::fclose(debugFile_);
    }
    // Fixed name in the working directory; nothing of it comes from input.
    debugFile_ = std::fopen("detectionG3.txt", "w");
    if (debugFile_ != nullptr) {
        std::fputs(header, debugFile_);
    }
}

// Distances are taken the short way round the period: with period 2048, position 2060 and entry
// 4090 are 18 apart, not 2030. The average offset is a true mean only for unweighted counts, where
// count equals the number of matches.
std::int32_t CountNear(std::int32_t position, const std::vector<CandidateEntry>& list, std::int32_t tolerance,
                       std::int32_t period, bool weighted, float& average) {
    std::int32_t count = 0;
    std::int32_t strong = 0;
    std::int64_t sum = 0;
    std::int32_t hits = 0;
    for (const auto& e : list) {
        std::int32_t d = position - e.position;
        if (d > period / 2) {
            d -= period;
        } else if (d < -period / 2) {
            d += period;
        }
        if (std::abs(d) > tolerance) {
            continue;
        }
        std::int32_t c = 1;
        if (weighted && e.strong) {
            c = e.stronger ? 4 : 2;
            if (c == 4) {
                ++strong;
            }
        }
        count += c;
        ++hits;
        sum += d;
    }
    average = count > 0 ? static_cast<float>(sum) / static_cast<float>(count) : 0.0f;
    (void)hits;
    // Several stronger entries at one place earn a bonus: two of them count 4 + 4 + 3 = 11.
    if (strong > 1) {
        count += strong + 1;
    }
    return count;
}

// Keeps the list in order of arrival with the newest entry at the back, where Track later marks it
// as strong.
void AppendCandidate(std::vector<CandidateEntry>& list, const CandidateEntry& entry, std::int32_t capacity) {
    list.push_back(entry);
    while (static_cast<std::int32_t>(list.size()) > capacity) {
        list.erase(list.begin());
    }
}

}  // namespace AudioWM
