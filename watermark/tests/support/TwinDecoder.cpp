/*
 * Reads a payload back from the phase differences between a marked signal and its unmarked twin.
 * The constructor turns the key and configuration into unit target phasors, Analyse stores a phase
 * move per frame and bin, and the scoring methods measure how well those moves point at a target.
 * Decide picks the best-scoring row and rotation for one symbol, and both Symbols and Packets
 * build on it. Analyse has to run before any scoring, because until then the frame count is zero
 * and no symbol or packet is found.
 */
#include "TwinDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "PayloadInverse.hpp"
#include "dsp/KernelSlots.hpp"
#include "watermark/Frames.hpp"
#include "watermark/PatternGenerator.hpp"
#include "watermark/ReferencePatternSet.hpp"

namespace lumo_test {

namespace {

// Frames overlap by half. Frame numbers in this decoder count hops, so frame 3 starts at sample
// 1536 of the analysed stretch.
constexpr std::int32_t kHop = 512;
constexpr std::int32_t kFrame = 1024;

// Brings a phase difference back to the range from -pi to pi. Phases of 3.0 and -3.0 differ by
// 6.0, which becomes about -0.283, the short way round.
float Wrap(float d) {
    constexpr float kPi = 3.14159265f;
    while (d > kPi) d -= 2.0f * kPi;
    while (d < -kPi) d += 2.0f * kPi;
    return d;
}

// A zero value stays zero instead of being divided by its magnitude, so an empty bin adds nothing
// to a score rather than spreading NaN through the sum.
std::complex<float> Unit(std::complex<float> v) {
    const float m = std::abs(v);
    return m > 0.0f ? v / m : std::complex<float>(0.0f, 0.0f);
}

}  // namespace

TwinDecoder::TwinDecoder(const CoreConfig& core, std::uint64_t key) : core_(core) {
    const AudioWM::SignalParams& p = core.config.signal;
    cyclic_ = p.payloadScheme == 2;
    // Number of hops in one symbol: a symbol length of 8192 samples would give 16 columns.
    columns_ = 2 * p.symbolLength / kFrame;
    rows_ = cyclic_ ? core.config.prefixAlphabet + 1 : core.config.prefixAlphabet;
    lower_ = AudioWM::FrequencyToBin(1, 48000.0f, p.lowBandEdge, 0.5f);
    if (cyclic_) {
        // A cyclic shift is scored as a rotation of the columns. With a step of 1024 samples and a
        // symbol of 8192, one rotation moves the pattern by 2 frames and there are 8 distinct
        // rotations.
        rotationStep_ = core.config.cyclicStep / kHop;
        rotations_ = p.symbolLength / core.config.cyclicStep;
        // Truncating the base-2 logarithm selects a power of two as the synchronisation row: with
        // 41 rows, the logarithm of 40 is about 5.32, so k is 5 and the row is 32.
        const auto k = static_cast<std::int32_t>(std::log(static_cast<float>(rows_ - 1)) / 0.6931472f);
        syncRow_ = 1 << k;
    }
    std::unique_ptr<AudioMathTools::EcuyerRandom> generator;
    AudioWM::CreatePatternGenerator(generator, p, static_cast<std::int64_t>(key), rows_);
    AudioWM::ReferencePatternSet set;
    set.Build(p, std::min(p.symbolLength, 2048), rows_, *generator, columns_, 48000.0, p.payloadScheme,
              1 << core.config.bitsPerSymbol);
    bins_ = set.BinsPerPattern();
    patterns_.resize(static_cast<std::size_t>(rows_) * columns_ * bins_);
    for (std::int32_t r = 0; r < rows_; ++r)
        for (std::int32_t j = 0; j < columns_; ++j) {
            // The phasors are copied into patterns_ because the pattern set lives only until the
            // constructor returns.
            const Complex32f* e = nullptr;
            set.GetPatterns(r, j, &e, nullptr);
            for (std::int32_t b = 0; b < bins_; ++b)
                patterns_[(static_cast<std::size_t>(r) * columns_ + j) * bins_ + b] = {e[b].re, e[b].im};
        }
    // Unit targets of the band bins: the pattern, plus (cyclic scheme) the
    // synchronisation row of the frame's own column.
    const std::int32_t band = bins_ - lower_;
    // In the cyclic scheme the data pattern rotates while the synchronisation row stays in place,
    // so a target is needed for each pairing of pattern column and frame column. The plain scheme
    // needs just one target per pattern column.
    const std::int32_t syncColumns = cyclic_ ? columns_ : 1;
    targets_.resize(static_cast<std::size_t>(rows_) * columns_ * syncColumns * band);
    for (std::int32_t r = 0; r < rows_; ++r)
        for (std::int32_t column = 0; column < columns_; ++column)
            for (std::int32_t j = 0; j < syncColumns; ++j) {
                const std::complex<float>* p = &patterns_[(static_cast<std::size_t>(r) * columns_ + column) * bins_];
                const std::complex<float>* sync =
                    &patterns_[(static_cast<std::size_t>(syncRow_) * columns_ + j) * bins_];
                std::complex<float>* t =
                    &targets_[((static_cast<std::size_t>(r) * columns_ + column) * syncColumns + j) * band];
                for (std::int32_t k = 0; k < band; ++k)
                    t[k] = Unit(cyclic_ ? p[lower_ + k] + sync[lower_ + k] : p[lower_ + k]);
            }
}

void TwinDecoder::Analyse(const float* marked, const float* unmarked, std::int64_t frames, std::int32_t channels) {
    AudioWM::SpectralFrame frame(1);
    // Only whole frames count: 2048 samples give 3 frames, while fewer than 1024 give none.
    frameCount_ = frames >= kFrame ? (frames - kFrame) / kHop + 1 : 0;
    const std::int32_t band = bins_ - lower_;
    moves_.assign(static_cast<std::size_t>(frameCount_) * band, 0.0f);
    phases_.assign(static_cast<std::size_t>(frameCount_) * band * 2, 0.0f);
    turns_.assign(static_cast<std::size_t>(frameCount_) * band, {0.0f, 0.0f});
    std::vector<float> a(kFrame), b(kFrame);
    std::vector<Complex32f> sa(kFrame / 2 + 1), sb(kFrame / 2 + 1);
    for (std::int64_t f = 0; f < frameCount_; ++f) {
        for (std::int32_t i = 0; i < kFrame; ++i) {
            // Steps over whole interleaved frames, so the phases are taken from the first channel.
            const std::int64_t at = (f * kHop + i) * channels;
            a[static_cast<std::size_t>(i)] = marked[at];
            b[static_cast<std::size_t>(i)] = unmarked[at];
        }
        frame.Forward(a.data(), sa.data());
        frame.Forward(b.data(), sb.data());
        for (std::int32_t k = 0; k < band; ++k) {
            const Complex32f m = sa[static_cast<std::size_t>(lower_ + k)];
            const Complex32f u = sb[static_cast<std::size_t>(lower_ + k)];
            const std::size_t at = static_cast<std::size_t>(f) * band + k;
            // A bin that is exactly zero in either signal has no meaningful phase, so its move is
            // set to zero and it carries no weight.
            const bool audible = (u.re != 0.0f || u.im != 0.0f) && (m.re != 0.0f || m.im != 0.0f);
            moves_[at] = audible ? Wrap(std::atan2(m.im, m.re) - std::atan2(u.im, u.re)) : 0.0f;
            const std::complex<float> unit = Unit({u.re, u.im});
            phases_[2 * at] = unit.real();
            phases_[2 * at + 1] = unit.imag();
            // Storing the move times the conjugate unmarked phasor here spares Score from
            // recomputing it for every row and rotation.
            turns_[at] = moves_[at] * std::conj(unit);
        }
    }
}

// Adds up, over the symbol's frames and bins, the phase move times the sine of the angle from the
// unmarked phase to the target. Moves towards the target count as positive: a move of 0.1 with the
// target 90 degrees ahead adds 0.1, and with it 90 degrees behind subtracts 0.1. Frames past the
// analysed end are left out.
double TwinDecoder::Score(std::int64_t frame, std::int32_t row, std::int32_t rotation) const {
    const std::int32_t band = bins_ - lower_;
    double total = 0.0;
    for (std::int32_t j = 0; j < columns_ && frame + j < frameCount_; ++j) {
        const std::size_t at = static_cast<std::size_t>(frame + j) * band;
        // The remainder of a negative number is negative in C++, hence the second addition and
        // modulo. With 16 columns, 2 frames per step, rotation 3 and j = 1, the result is -5,
        // which becomes column 11.
        const std::int32_t column = cyclic_ ? ((j - rotation * rotationStep_) % columns_ + columns_) % columns_ : j;
        const std::complex<float>* t =
            &targets_[((static_cast<std::size_t>(row) * columns_ + column) * (cyclic_ ? columns_ : 1) +
                       (cyclic_ ? j : 0)) *
                      band];
        const std::complex<float>* q = &turns_[at];
        // sin(target - unmarked), weighted by the phase move.
        float sum = 0.0f;
        // This is the imaginary part of t times q, written out to avoid a full complex product in
        // the innermost loop.
        for (std::int32_t k = 0; k < band; ++k) sum += t[k].real() * q[k].imag() + t[k].imag() * q[k].real();
        total += sum;
    }
    return total;
}

double TwinDecoder::SyncScore(std::int64_t frame) const {
    // The first prefix symbol, as marked.
    const AudioWM::LayerCodePair& head = core_.config.layers.front().codePairs.front();
    // The configured shift is in samples, whereas Score expects the index of a rotation.
    return Score(frame, head.value, cyclic_ ? head.shift / core_.config.cyclicStep : 0);
}

// The cyclic scheme is scored against the synchronisation row alone, so the grid can be found
// without knowing any symbol's value or shift.
double TwinDecoder::GridScore(std::int64_t frame) const {
    if (!cyclic_) return SyncScore(frame);
    const std::int32_t band = bins_ - lower_;
    double total = 0.0;
    for (std::int32_t j = 0; j < columns_ && frame + j < frameCount_; ++j) {
        const std::size_t at = static_cast<std::size_t>(frame + j) * band;
        const std::complex<float>* s = &patterns_[(static_cast<std::size_t>(syncRow_) * columns_ + j) * bins_];
        for (std::int32_t k = 0; k < band; ++k) {
            const std::complex<float> u(phases_[2 * (at + k)], phases_[2 * (at + k) + 1]);
            total += moves_[at + k] * (Unit(s[lower_ + k]) * std::conj(u)).imag();
        }
    }
    return total;
}

// Sums the scores of all frames sharing the same remainder modulo the symbol length and returns
// the strongest remainder. Negative scores count as zero so they cannot cancel good matches. A tie
// goes to the lowest phase, and the result is 0 when no whole symbol was analysed.
std::int32_t TwinDecoder::GridPhase() const {
    std::vector<double> sums(static_cast<std::size_t>(columns_), 0.0);
    for (std::int64_t f = 0; f + columns_ <= frameCount_; ++f)
        sums[static_cast<std::size_t>(f % columns_)] += std::max(0.0, GridScore(f));
    return static_cast<std::int32_t>(std::max_element(sums.begin(), sums.end()) - sums.begin());
}

TwinDecoder::Symbol TwinDecoder::Decide(std::int64_t frame, std::int32_t rowLimit) const {
    Symbol best;
    best.frame = frame;
    double first = -1e300, second = -1e300;
    for (std::int32_t r = 0; r < std::min(rows_, rowLimit); ++r) {
        for (std::int32_t k = 0; k < rotations_; ++k) {
            const double s = Score(frame, r, k);
            // The strict comparison keeps the earliest candidate on a tie. The former best moves
            // down to second place, which the margin needs.
            if (s > first) {
                second = first;
                first = s;
                best.record = {r, cyclic_ ? k * core_.config.cyclicStep : 0};
            } else if (s > second) {
                second = s;
            }
        }
    }
    best.score = first;
    // Scores of 8 and 6 give a margin of 0.25. The margin exceeds 1 when the runner-up is
    // negative, and is 0 when even the best score is not positive.
    best.margin = first > 0.0 ? (first - second) / first : 0.0;
    return best;
}

std::vector<TwinDecoder::Symbol> TwinDecoder::Symbols() const {
    std::vector<Symbol> out;
    // One grid phase serves the whole stretch here, unlike in Packets, which locates each packet
    // separately.
    for (std::int64_t f = GridPhase(); f + columns_ <= frameCount_; f += columns_) out.push_back(Decide(f, rows_));
    return out;
}

std::vector<TwinDecoder::Packet> TwinDecoder::Packets() const {
    const AudioWM::ConfigParams& c = core_.config;
    const std::vector<AudioWM::LayerCodePair>& prefix = c.layers.front().codePairs;
    auto descriptor = BuildPayload(core_);
    const std::int32_t firstCoded = descriptor->payload->FirstCodedLength(core_.firstSize);
    // A zero length for unsplit payloads disables the search for a second part below.
    const std::int32_t secondCoded = core_.unsplit ? 0 : descriptor->payload->SecondCodedLength(core_.secondSize);
    const std::int32_t dataRows = 1 << c.bitsPerSymbol;
    AudioWM::PayloadInverse::SymbolLayout layout;
    layout.valueBits = c.bitsPerSymbol;
    layout.step = static_cast<std::uint32_t>(c.cyclicStep);
    layout.range = static_cast<std::uint32_t>(c.signal.symbolLength);
    const auto prefixCount = static_cast<std::int64_t>(prefix.size());
    const std::int64_t firstFrames = (prefixCount + firstCoded) * columns_;
    const std::int64_t secondFrames = static_cast<std::int64_t>(secondCoded) * columns_;

    // Packets are found one by one at their prefix: the symbol grid may move
    // between packets (a restart with frames still queued starts the new
    // packet on those frames).
    std::vector<double> prefixScore(static_cast<std::size_t>(std::max<std::int64_t>(frameCount_, 0)), -1e300);
    // Starts too late to hold a whole first part keep -1e300, so they can never outdo a real
    // candidate in the peak test.
    for (std::int64_t f = 0; f + firstFrames <= frameCount_; ++f)
        prefixScore[static_cast<std::size_t>(f)] = SyncScore(f);

    const auto decodePart = [&](std::int64_t start, std::int32_t count, std::int32_t bits, bool odd) {
        std::vector<AudioWM::SymbolRecord> coded;
        // Data symbols are decided among the first dataRows rows only; with 5 bits per symbol that
        // is rows 0 to 31.
        for (std::int32_t s = 0; s < count; ++s) coded.push_back(Decide(start + s * columns_, dataRows).record);
        return AudioWM::PayloadInverse::DecodePart(coded, layout, bits, c.paritySymbols, odd);
    };

    std::vector<Packet> packets;
    const std::int64_t half = columns_ / 2;
    for (std::int64_t f = 0; f + firstFrames <= frameCount_; ++f) {
        const double here = prefixScore[static_cast<std::size_t>(f)];
        if (here <= 0.0) continue;
        bool peak = true;
        // A start must score at least as high as everything within half a symbol on either side.
        // Equal neighbours both pass, so the earlier one is tried first.
        for (std::int64_t g = std::max<std::int64_t>(0, f - half); g <= f + half && g < frameCount_ && peak; ++g)
            peak = prefixScore[static_cast<std::size_t>(g)] <= here;
        if (!peak) continue;
        // Every prefix symbol must read back as marked before the (costly)
        // decoding of the packet is tried.
        bool prefixFound = true;
        for (std::int64_t s = 0; s < prefixCount && prefixFound; ++s) {
            const AudioWM::SymbolRecord r = Decide(f + s * columns_, rows_).record;
            const AudioWM::LayerCodePair& want = prefix[static_cast<std::size_t>(s)];
            prefixFound = r.value == want.value && (!cyclic_ || r.shift == want.shift);
        }
        if (!prefixFound) continue;
        Packet first;
        first.first = true;
        first.frame = f;
        first.bits = decodePart(f + prefixCount * columns_, firstCoded, core_.firstSize, true);
        // A first part that does not decode yields no packet, and the search goes on from the next
        // frame.
        if (!first.bits) continue;
        packets.push_back(first);
        // The next packet may start up to half a symbol early (frames still
        // queued at a restart), so the search resumes before the end.
        const std::int64_t end = f + firstFrames;
        // The loop's increment makes up for the -1. With a packet end at frame 160 and half = 8, f
        // becomes 151 and the search resumes at 152.
        f = end - half - 1;
        // The second part has no prefix of its own, so its position follows from the end of the
        // first. It is reported even when its bits are missing, and left out if it would run past
        // the analysed frames.
        if (secondCoded > 0 && end + secondFrames <= frameCount_) {
            Packet second;
            second.first = false;
            second.frame = end;
            second.bits = decodePart(end, secondCoded, core_.secondSize, false);
            packets.push_back(second);
            f = end + secondFrames - half - 1;
        }
    }
    return packets;
}

}  // namespace lumo_test
