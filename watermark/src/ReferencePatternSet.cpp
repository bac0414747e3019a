/*
 * Builds tables of reference spectra, one per row and column, in an embedding and a detection
 * version, and shares finished sets between callers. Build seeds the generator per row, shapes the
 * noise according to scheme, and cuts it into frames 512 samples apart. Shared looks for a set
 * with equal inputs before it calls Build, and hands out sets as const. GetPatterns and
 * EmbeddingPatterns then give access to the stored values without copying.
 */
#include "watermark/ReferencePatternSet.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "watermark/Frames.hpp"
#include "watermark/PatternGenerator.hpp"

namespace AudioWM {

namespace {

constexpr std::int32_t kHop = 512;
constexpr float kHalfRoot2 = 0.70710677f;
constexpr float kRoot2 = 1.4142135f;

}  // namespace

// Fills both tables from scratch and leaves the generator seeded for the last row. The geometry
// check amounts to columns * 512 <= symbolLength: a length of 4096 allows 8 columns, since 512 * 9
// = 4096 + 512. As columns is at least 1, it also ensures the 512 samples that are copied to the
// tail below.
void ReferencePatternSet::Build(const SignalParams& params, std::int32_t transformLength, std::int32_t rows,
                                AudioMathTools::EcuyerRandom& generator, std::int32_t columns, double sampleRate,
                                std::int32_t scheme, std::int32_t specialRow) {
    const std::int32_t length = params.symbolLength;
    if (rows < 1 || columns < 1 || length < 1 || static_cast<std::int64_t>(kHop) * (columns + 1) > length + kHop)
        throw std::invalid_argument("pattern set geometry out of range");
    columns_ = columns;
    rows_ = rows;
    // Has to precede the filter, whose constructor is given the address of settings_.
    settings_ = FilterSettings(true);
    filter_ = std::make_unique<SpectralShapingFilter>(&settings_, params, 1);

    const auto fs = static_cast<float>(sampleRate);
    bins_ = FrequencyToBin(1, fs, params.highBandEdge, 0.5f);
    const std::int32_t lower = FrequencyToBin(1, fs, params.lowBandEdge, 0.5f);
    correlator_.Init(length, 1, lower, bins_, 1, params.lowBandEdge / sampleRate, params.highBandEdge / sampleRate, 1);

    // One extra hop follows the symbol, so that the last column's frame can reach past its end.
    const auto total = static_cast<std::size_t>(length) + kHop;
    const auto patternValues = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns) *
                               static_cast<std::size_t>(std::max(bins_, 0));
    embedding_.assign(patternValues, Complex32f{0.0f, 0.0f});
    detection_.assign(patternValues, Complex32f{0.0f, 0.0f});
    std::vector<float> a(total, 0.0f), b(total, 0.0f), k(total, 0.0f), filtered, whitened;
    std::vector<Complex32f> spectrum(kFrameSize / 2 + 1);

    // Read once before any seeding, so every row is offset from the same base whatever Seed does
    // to the generator.
    const std::int64_t base = generator.GetSeedBase();
    const auto seed = [&](std::int64_t offset) {
        generator.Seed(
            static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(base + offset))));
    };
    seed(specialRow);
    // k is the noise of specialRow, made once and mixed into every row under scheme 1. Its first
    // 512 samples are repeated after the end, so a frame crossing the boundary sees the symbol
    // continue cyclically.
    GenerateRandomPhaseNoise(length, transformLength, generator, k.data());
    std::copy(k.begin(), k.begin() + kHop, k.begin() + length);

    SpectralFrame frame(1);
    for (std::int32_t r = 0; r < rows; ++r) {
        seed(r);
        GenerateRandomPhaseNoise(length, transformLength, generator, a.data());
        // From here a becomes the embedding version and b the detection version. Filtering and
        // whitening touch only a; under scheme 0 the two stay identical.
        std::copy(a.begin(), a.end(), b.begin());
        if (scheme == 2) {
            filter_->Run(a.data(), filtered, true, kFrameSize, 1, 1.0f, length, 3, false);
            std::copy(filtered.begin(), filtered.begin() + std::min<std::ptrdiff_t>(length, filtered.size()),
                      a.begin());
        }
        // Only the special row continues cyclically, and only under a nonzero scheme; other rows
        // are followed by silence.
        if (r == specialRow && scheme != 0) {
            std::copy(a.begin(), a.begin() + kHop, a.begin() + length);
            std::copy(b.begin(), b.begin() + kHop, b.begin() + length);
        } else {
            std::fill(a.begin() + length, a.end(), 0.0f);
            std::fill(b.begin() + length, b.end(), 0.0f);
        }
        if (scheme == 1) {
            // The factor 1/sqrt(2) keeps the power of a sum of two independent noises at that of
            // one. In specialRow both terms come from the same seed, so b there becomes 2k *
            // 0.7071, about 1.414k.
            for (std::size_t i = 0; i < total; ++i) {
                a[i] = (k[i] + a[i]) * kHalfRoot2;
                b[i] = (k[i] + b[i]) * kHalfRoot2;
            }
            correlator_.Whiten(whitened, a.data(), static_cast<std::int32_t>(total));
            const std::size_t n = std::min(whitened.size(), total);
            // The special row takes the whitened tail as well, scaled by sqrt(2) to match its
            // doubled noise. Other rows take only the first length samples, and their tail keeps
            // the mix from above.
            if (r == specialRow) {
                for (std::size_t i = 0; i < n; ++i) a[i] = whitened[i] * kRoot2;
            } else {
                std::copy(whitened.begin(), whitened.begin() + std::min<std::size_t>(n, length), a.begin());
            }
        }
        for (std::int32_t j = 0; j < columns; ++j) {
            // Layout is row, then column, then bin. The copies below take the first bins_ values
            // of a spectrum, so bins_ must not exceed kFrameSize / 2 + 1.
            const std::size_t at = (static_cast<std::size_t>(r) * columns + j) * static_cast<std::size_t>(bins_);
            frame.Forward(a.data() + static_cast<std::size_t>(j) * kHop, spectrum.data());
            std::copy(spectrum.begin(), spectrum.begin() + bins_, embedding_.begin() + at);
            frame.Forward(b.data() + static_cast<std::size_t>(j) * kHop, spectrum.data());
            std::copy(spectrum.begin(), spectrum.begin() + bins_, detection_.begin() + at);
        }
    }
}

namespace {

// Everything Build reads.
struct SetInputs {
    // The lookup key for Shared. An input that Build starts to use has to be added here, or Shared
    // would return a set made for another value. Floating-point members must match exactly.
    std::int64_t seedBase;
    std::int32_t symbolLength;
    float lowBandEdge, highBandEdge;
    std::int32_t transformLength, rows, columns;
    double sampleRate;
    std::int32_t scheme, specialRow;

    bool operator==(const SetInputs&) const = default;
};

// Sets for engines made one after another with the same key and layer;
// four sets of the largest layers take about 8 MB.
constexpr std::size_t kSharedSets = 4;

}  // namespace

// On a hit the generator is left untouched, while on a miss Build reseeds it, so callers must not
// depend on its state afterwards. If Build throws, nothing enters the list.
std::shared_ptr<const ReferencePatternSet> ReferencePatternSet::Shared(const SignalParams& params,
                                                                       std::int32_t transformLength, std::int32_t rows,
                                                                       AudioMathTools::EcuyerRandom& generator,
                                                                       std::int32_t columns, double sampleRate,
                                                                       std::int32_t scheme, std::int32_t specialRow) {
    static std::mutex mutex;
    static std::list<std::pair<SetInputs, std::shared_ptr<const ReferencePatternSet>>> recent;  // newest first
    const SetInputs inputs{generator.GetSeedBase(),
                           params.symbolLength,
                           params.lowBandEdge,
                           params.highBandEdge,
                           transformLength,
                           rows,
                           columns,
                           sampleRate,
                           scheme,
                           specialRow};
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = recent.begin(); it != recent.end(); ++it) {
            if (it->first == inputs) {
                // Moves the hit to the front by relinking the node, which makes the back the least
                // recently used set.
                recent.splice(recent.begin(), recent, it);
                return recent.front().second;
            }
        }
    }
    // Built outside the lock; two threads making the same set at once both
    // build it, and both sets are equal.
    auto set = std::make_shared<ReferencePatternSet>();
    set->Build(params, transformLength, rows, generator, columns, sampleRate, scheme, specialRow);
    std::lock_guard<std::mutex> lock(mutex);
    recent.emplace_front(inputs, set);
    // Eviction drops only the list's reference; a caller still holding the set keeps it alive.
    if (recent.size() > kSharedSets) recent.pop_back();
    return set;
}

std::shared_ptr<const std::vector<Complex32f>> ReferencePatternSet::EmbeddingPatterns(
    const std::shared_ptr<const ReferencePatternSet>& set) {
    if (!set) return nullptr;
    // Shares ownership with the set while pointing at its member, so the vector stays valid even
    // after the caller releases the set itself.
    return std::shared_ptr<const std::vector<Complex32f>>(set, &set->embedding_);
}

// Either output pointer may be null if that version is not wanted, and -1 leaves both untouched.
// With 8 columns and 100 bins, row 2 and column 3 start at (2 * 8 + 3) * 100 = 1900. The pointers
// refer to bins_ values inside the set and must not outlive it.
int ReferencePatternSet::GetPatterns(std::int32_t row, std::int32_t column, const Complex32f** embedding,
                                     const Complex32f** detection) const {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return -1;
    const std::size_t at = (static_cast<std::size_t>(row) * columns_ + column) * static_cast<std::size_t>(bins_);
    if (embedding != nullptr) *embedding = embedding_.data() + at;
    if (detection != nullptr) *detection = detection_.data() + at;
    return 0;
}

}  // namespace AudioWM
