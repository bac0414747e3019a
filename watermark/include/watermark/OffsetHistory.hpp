#pragma once

// Peak tracker of the detectors: the recent candidate offsets of the
// watermark pattern with their strengths, and the vote that confirms one
// offset. Positions are circular: they live modulo a period P that the owner
// passes with every call and always lie in [-P/2, P/2).

#include <cstdint>
#include <vector>

namespace AudioWM {

// Tolerances (samples) the detectors use with the vote and WrapDistance.
inline constexpr std::int32_t OffsetTolerance() { return 8; }
inline constexpr std::int32_t WideOffsetTolerance() { return 2 * OffsetTolerance() + 1; }

// e := (b - a) rem P (sign of the dividend), brought into [-P/2, P/2);
// distance := e; returns |e| <= tolerance. A period below 1 gives e = b - a.
bool WrapDistance(std::int32_t a, std::int32_t b, std::int32_t period, std::int32_t& distance, std::int32_t tolerance);

// One candidate offset.
struct OffsetCandidate {
    std::int32_t position = 0;
    std::int32_t weight = 0;
    float strength = 0.0f;
    bool positive = true;
};

class OffsetHistory {
public:
    std::vector<OffsetCandidate> entries;  // oldest first
    std::int32_t capacity = 8;             // most candidates kept
    bool mergeNeighbours = false;          // adjacent positions count together; ties go toward the reference
    bool confirmed = false;                // cleared at the start of every vote

    // Capacity and merge flag are the owner's; storage for the candidates
    // and the vote's histogram is reserved here so that the per-block calls
    // allocate nothing (periods up to `period`).
    explicit OffsetHistory(std::int32_t cap = 8, bool merge = false, std::int32_t period = 512);

    // Sets the capacity (reserving for it) and the merge flag.
    void Configure(std::int32_t cap, bool merge);
    void Clear() { entries.clear(); }

    // Appends the candidate with its position wrapped into the period; drops
    // the oldest beyond the capacity. Returns the number held.
    std::int32_t Push(OffsetCandidate candidate, std::int32_t period);
    // Every position -= amount, wrapped again.
    void Shift(std::int32_t amount, std::int32_t period);
    // Best bin of the histogram (bins at positions base, base + 1, ...) among
    // those within the tolerance of the reference; a larger count wins, an
    // equal count only when merging neighbours and nearer to the reference
    // (the first bin considered is the baseline). The chosen bin is zeroed
    // so that a second call gives the runner-up. Returns its count.
    std::int32_t PickBin(std::vector<std::int32_t>& histogram, const OffsetCandidate& reference, std::int32_t tolerance,
                         std::int32_t period, std::int32_t& position, std::int32_t base) const;
    // Vote on the candidates near the reference R: returns the level 0, 1 or
    // 2 and writes the confirmed candidate to `out` (out is R when nothing
    // is confirmed). force: accept a position near R whatever the level;
    // strict: require a clearer lead of the best position; minimumLevel:
    // the level needed for acceptance.
    std::int32_t Vote(const OffsetCandidate& reference, OffsetCandidate& out, std::int32_t period,
                      std::int32_t tolerance, bool force, bool strict, std::int32_t minimumLevel);

private:
    std::vector<std::int32_t> histogram_;
};

}  // namespace AudioWM
