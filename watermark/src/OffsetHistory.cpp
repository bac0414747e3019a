/*
 * Keeps a short history of offset candidates, oldest first, and votes on which position they agree
 * on. Push and Shift store positions wrapped around zero by WrapDistance, and Vote relies on that
 * form when it builds a histogram of weights near a reference. Vote then calls PickBin repeatedly,
 * each call removing the bin it returns, to compare the strongest position with its runner-up. The
 * outcome is a level from 0 to 2, and the output record changes only when the vote is accepted.
 */
#include "watermark/OffsetHistory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace AudioWM {

// Writes the wrapped b - a even when it returns false, which lets callers use it purely to
// normalise a position. With period 8, a = 1 and b = 7, the difference 6 becomes -2. A period of
// zero or less leaves the difference unwrapped.
bool WrapDistance(std::int32_t a, std::int32_t b, std::int32_t period, std::int32_t& distance, std::int32_t tolerance) {
    std::int32_t e = b - a;
    if (period > 0) {
        e %= period;
        if (e >= period / 2) {
            e -= period;
        }
        // Matters for odd periods too: with period 7, a difference of 3 was just turned into -4
        // and returns to 3 here.
        if (e < -(period / 2)) {
            e += period;
        }
    }
    distance = e;
    return std::abs(e) <= tolerance;
}

// Wrapped positions span at most one period, so this reserve lets Vote size its histogram without
// allocating while the period stays the same.
OffsetHistory::OffsetHistory(std::int32_t cap, bool merge, std::int32_t period) {
    Configure(cap, merge);
    histogram_.reserve(static_cast<std::size_t>(std::max(period, 1)) + 1);
}

// Lowering the capacity drops nothing at once; the next Push trims the excess. The extra slot is
// for Push, which appends before it erases.
void OffsetHistory::Configure(std::int32_t cap, bool merge) {
    capacity = cap;
    mergeNeighbours = merge;
    entries.reserve(static_cast<std::size_t>(std::max(cap, 0)) + 1);
}

// Only the wrapped position is wanted from WrapDistance, so the tolerance of 0 and the returned
// flag play no part. With a capacity of zero or less the new record is erased again and the result
// is 0.
std::int32_t OffsetHistory::Push(OffsetCandidate candidate, std::int32_t period) {
    WrapDistance(0, candidate.position, period, candidate.position, 0);
    entries.push_back(candidate);
    // The capacity is small (8 or 32): erasing at the front moves a few
    // records and never allocates.
    while (static_cast<std::int32_t>(entries.size()) > capacity && !entries.empty()) {
        entries.erase(entries.begin());
    }
    return static_cast<std::int32_t>(entries.size());
}

// Moves the origin forward by amount and wraps again: with period 8, position -3 shifted by 2 goes
// to -5 and then 3.
void OffsetHistory::Shift(std::int32_t amount, std::int32_t period) {
    for (auto& e : entries) {
        WrapDistance(0, e.position - amount, period, e.position, 0);
    }
}

// Returns the largest weight among bins within tolerance of the reference and clears that bin, so
// the next call on the same histogram yields the runner-up. On equal counts the lower position
// wins, unless mergeNeighbours is set, when the one nearer the reference does. If no bin is in
// range, position becomes base and the result is 0.
std::int32_t OffsetHistory::PickBin(std::vector<std::int32_t>& histogram, const OffsetCandidate& reference,
                                    std::int32_t tolerance, std::int32_t period, std::int32_t& position,
                                    std::int32_t base) const {
    std::int32_t bestCount = 0;
    std::int32_t bestDistance = period + 1;
    std::int32_t bestIndex = -1;
    bool first = true;
    for (std::size_t i = 0; i < histogram.size(); ++i) {
        const std::int32_t pos = base + static_cast<std::int32_t>(i);
        std::int32_t d = 0;
        if (!WrapDistance(reference.position, pos, period, d, tolerance)) {
            continue;
        }
        const std::int32_t count = histogram[i];
        const std::int32_t absD = std::abs(d);
        bool take = false;
        if (first) {
            take = true;  // the first bin considered is the baseline
        } else if (count > bestCount) {
            take = true;
        } else if (count == bestCount && mergeNeighbours && absD < bestDistance) {
            take = true;
        }
        first = false;
        if (take) {
            bestCount = count;
            bestDistance = absD;
            bestIndex = static_cast<std::int32_t>(i);
        }
    }
    if (bestIndex < 0) {
        position = base;
        return 0;
    }
    position = base + bestIndex;
    histogram[static_cast<std::size_t>(bestIndex)] = 0;
    return bestCount;
}

// The output starts as a copy of the reference, so every early return below leaves it that way.
// The returned level can therefore be nonzero although no voted position was written.
std::int32_t OffsetHistory::Vote(const OffsetCandidate& reference, OffsetCandidate& out, std::int32_t period,
                                 std::int32_t tolerance, bool force, bool strict, std::int32_t minimumLevel) {
    out = reference;
    confirmed = false;
    const float theta = strict ? 0.9f : 0.5f;
    if (entries.empty()) {
        return 0;
    }
    // Candidates within the tolerance of the reference.
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    std::int32_t w = 0;
    for (const auto& e : entries) {
        std::int32_t d = 0;
        if (!WrapDistance(reference.position, e.position, period, d, tolerance)) {
            continue;
        }
        if (w == 0) {
            lo = hi = e.position;
        } else {
            lo = std::min(lo, e.position);
            hi = std::max(hi, e.position);
        }
        ++w;
    }
    if (w == 0) {
        return 0;
    }
    // lo and hi are plain extremes, not wrapped ones. With period 8, reference 3 and entries at 3
    // and -4, eight bins are made, and PickBin skips those outside the tolerance.
    histogram_.assign(static_cast<std::size_t>(hi - lo + 1), 0);
    for (const auto& e : entries) {
        std::int32_t d = 0;
        if (WrapDistance(reference.position, e.position, period, d, tolerance)) {
            histogram_[static_cast<std::size_t>(e.position - lo)] += e.weight;
        }
    }
    std::int32_t p1 = 0;
    std::int32_t p2 = 0;
    std::int32_t s1 = PickBin(histogram_, reference, tolerance, period, p1, lo);
    const std::int32_t s2 = PickBin(histogram_, reference, tolerance, period, p2, lo);
    // A nonzero s1 means some entry sits at p1, so the divisions by s1 and k below have nonzero
    // divisors.
    if (s1 == 0) {
        return 0;
    }
    std::int32_t k = 0;
    float sum = 0.0f;
    std::int32_t atP2 = 0;
    bool onlyAtP1 = true;
    for (const auto& e : entries) {
        if (e.position == p1) {
            ++k;
            sum += e.strength;
        } else {
            onlyAtP1 = false;
        }
        if (e.position == p2) {
            ++atP2;
        }
    }
    const bool adjacent = std::abs(p1 - p2) == 1;
    const std::int32_t m = (adjacent && mergeNeighbours) ? atP2 : 0;
    // Capacity 8 gives u = 2 and capacity 32 gives 4. Level 2 thus needs at least 5 or 9
    // candidates in range, and level 1 at least 3 or 5.
    const std::int32_t u = std::min(capacity / 4, 4);
    if (!force && (w <= u || std::fabs(sum / static_cast<float>(k)) <= 4.5f)) {
        return 0;
    }
    // Treats two adjacent bins as one peak. With s1 = 6 and s2 = 4, s1 becomes 10 and the lead
    // below is 0.6 instead of 0.33, enough for theta 0.5 but not for 0.9.
    if (minimumLevel <= 1 && mergeNeighbours && adjacent) {
        s1 += s2;
    }
    std::int32_t level = 0;
    if (2 * u < w) {
        level = 2;
        // False only for an adjacent pair away from zero that fills seven eighths of the capacity,
        // such as 7 of 8 entries, with merging on. Such a pair keeps level 2 although the entries
        // are split.
        const bool anyHolds = !adjacent || std::abs(p1) <= 2 || k + m < (7 * capacity) / 8 || !mergeNeighbours;
        if (!onlyAtP1 && anyHolds) {
            const float lead = static_cast<float>(s1 - s2) / static_cast<float>(s1);
            level = (s1 > 2 && lead > theta) ? 1 : 0;
        }
    } else if (u < w && (s1 > w || k + m == w)) {
        level = 1;
    }

    if (!force) {
        if (level < minimumLevel) {
            return level;
        }
    } else {
        const std::int32_t d = reference.position - p1;
        // A forced vote within one step of the reference is written whatever its level. Distances
        // of 2 to 6 get special treatment only with merging on; beyond that the minimum level
        // applies again.
        if (d < -1 || d > 1) {
            if (!mergeNeighbours || d < -6 || d > 6) {
                if (level < minimumLevel) {
                    return level;
                }
            } else if (reference.position == entries.back().position) {
                // The first two bins are already cleared, so this call returns the third strongest
                // position.
                std::int32_t p3 = 0;
                const std::int32_t s3 = PickBin(histogram_, reference, tolerance, period, p3, lo);
                s1 = s3;
                p1 = p3;
                const bool near = (reference.position != p2 || s2 <= 3) && (reference.position != p1 || s1 <= 3);
                if (level < minimumLevel && !near) {
                    return level;
                }
            }
            // Otherwise (a near neighbour that is not the newest candidate)
            // the position is written whatever the level.
        }
    }
    out.position = p1;
    // Adding 0.5 before truncation rounds the mean of a positive weight: s1 = 10 over k = 4 gives
    // 2.5, stored as 3.
    out.weight = static_cast<std::int32_t>(static_cast<float>(s1) / static_cast<float>(k) + 0.5f);
    out.strength = sum / static_cast<float>(k);
    out.positive = sum >= 0.0f;
    return level;
}

}  // namespace AudioWM
