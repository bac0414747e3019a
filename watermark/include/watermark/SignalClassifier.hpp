#pragma once

// Signal classifier of one channel. It tracks each block's energy in six
// frequency bands over the last 32 blocks, derives seven features from that
// history (six band means in dB relative to the overall mean, and the spread
// of the per-block mean level) and evaluates a fixed three-class Gaussian
// model on them. The smoothed probability of the first class (0 to 1) raises
// the marking gain of the block by up to about 3.5 dB.
//
// The histories are rings sized at initialisation: a block allocates nothing.
// One classifier serves one thread.

#include <array>
#include <cstdint>
#include <vector>

struct Complex32f;

namespace AudioWM {

class SignalClassifier {
public:
    static constexpr std::int32_t kBands = 6;
    static constexpr std::int32_t kFeatures = 7;
    static constexpr std::int32_t kHistory = 32;             // blocks of band energy
    static constexpr std::int32_t kProbabilityHistory = 64;  // probabilities averaged by Update
    // Update returns 0 while at most this many blocks have been seen.
    static constexpr std::uint32_t kWarmUpBlocks = 15;

    // An empty classifier; Init must run before the per-block calls.
    SignalClassifier() = default;

    // Sets every field for a transform of N points at fs: band edges at 50,
    // 200, 1000, 3000, 4000, 5000 and 10000 Hz (trunc(N f / fs + 0.5), at
    // most N/2 + 1), energy history 1e-10, probability history 0.
    // Throws std::invalid_argument for N below 2 or fs not above 0; the
    // classifier is then unchanged.
    void Init(std::int32_t transformLength, std::int32_t sampleRate);

    // One block: features, class probability, then smoothing against the
    // mean of the last 64 probabilities. Returns 0 during the first 15 blocks
    // (the probability history is then left alone); afterwards c + (p - c) / 32
    // when p exceeds the mean c, else p: it rises slowly and falls at once.
    // `spectrum` holds at least the bins below the 10000 Hz edge.
    // Throws std::logic_error when Init has not run.
    float Update(const Complex32f* spectrum);

    // Records the block's band energies and recomputes the seven features.
    void ComputeFeatures(const Complex32f* spectrum);
    // Centres the stored features (subtracts the model means, in place) and
    // returns the share of the first class, 0 to 1.
    float ClassProbability();
    // ComputeFeatures then ClassProbability: the unsmoothed probability.
    float Evaluate(const Complex32f* spectrum);

    // Mean of the 64 stored probabilities.
    float MeanProbability() const;
    // Drops the oldest stored probability and appends `value`.
    void PushProbability(float value);

    bool IsInitialised() const { return transformLength_ > 0; }
    const std::array<std::int32_t, kBands + 1>& BandEdges() const { return edges_; }
    const std::array<float, kFeatures>& Features() const { return features_; }
    std::uint32_t FilledCount() const { return filled_; }
    std::int32_t HistoryPosition() const { return position_; }

private:
    std::int32_t transformLength_ = 0;  // 0: not initialised
    std::int32_t transformSquare_ = 0;
    std::int32_t sampleRate_ = 0;
    std::int32_t position_ = 0;  // next slot of the energy history
    std::array<std::int32_t, kBands + 1> edges_{};
    std::array<float, kFeatures> features_{};
    // Band b's energies of the last 32 blocks at [b * 32, b * 32 + 32), in ring
    // order, and their levels in dB relative to the mean of all 192 entries.
    std::array<float, kBands * kHistory> energy_{};
    std::array<float, kBands * kHistory> level_{};
    std::uint32_t filled_ = 0;  // saturates at 32
    std::array<float, kProbabilityHistory> probability_{};
    std::int32_t probabilityNext_ = 0;  // the oldest stored probability
    float probabilitySum_ = 0.0f;
    std::vector<float> power_;  // |X|^2 below the 10000 Hz edge
};

}  // namespace AudioWM
