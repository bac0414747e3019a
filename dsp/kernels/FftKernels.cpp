// The FFT plans, shared by every processor level.
//
// Built once, with baseline flags: a plan holds every twiddle factor its
// transforms use, computed here in double precision and rounded once, so the
// transforms of every level (FftTransforms.cpp) start from the same numbers.
// A real plan keeps its work area inside, so it serves one thread at a time;
// a complex plan takes the caller's work buffer when given one.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "FftPlan.hpp"
#include "KernelLevels.hpp"

namespace {

bool ScalesForFlag(int flag, int points, double* forwardScale, double* inverseScale) {
    double n = static_cast<double>(points);
    switch (flag) {
        case kFftDivFwdByN:
            *forwardScale = 1.0 / n;
            *inverseScale = 1.0;
            return true;
        case kFftDivInvByN:
            *forwardScale = 1.0;
            *inverseScale = 1.0 / n;
            return true;
        case kFftDivBySqrtN:
            *forwardScale = 1.0 / std::sqrt(n);
            *inverseScale = *forwardScale;
            return true;
        case kFftNoDivByAny:
            *forwardScale = 1.0;
            *inverseScale = 1.0;
            return true;
        default:
            return false;
    }
}

float* AllocateFloats(size_t count) {
    void* block = nullptr;
    if (posix_memalign(&block, kFftWorkAlignBytes, (count > 0 ? count : 1) * sizeof(float)) != 0) {
        return nullptr;
    }
    return static_cast<float*>(block);
}

// cos and sin of u / (4d) of a turn for u = 0 .. d/2 (the first octant of
// d-th turns in quarter steps), rounded once to float, interleaved. The
// angle is computed as 2 pi u / (4d), whose double value depends only on
// the fraction u / d, so every d that is a multiple of n gives the same
// values for the n-th turns.
std::vector<float> MakeOctant(int64_t d) {
    std::vector<float> table(2 * static_cast<size_t>(d / 2 + 1));
    for (int64_t u = 0; u <= d / 2; ++u) {
        double c, s;
        if (u == 0) {
            c = 1.0;
            s = 0.0;
        } else if (2 * u == d) {
            c = s = std::sqrt(0.5);
        } else if (2 * u < d) {
            const double a = 2.0 * M_PI * static_cast<double>(u) / (4.0 * static_cast<double>(d));
            c = std::cos(a);
            s = std::sin(a);
        } else {
            const double a = 2.0 * M_PI * static_cast<double>(d - u) / (4.0 * static_cast<double>(d));
            c = std::sin(a);
            s = std::cos(a);
        }
        table[2 * static_cast<size_t>(u)] = static_cast<float>(c);
        table[2 * static_cast<size_t>(u) + 1] = static_cast<float>(s);
    }
    return table;
}

// The octant of d-th turns, made once per d for the process (every engine
// makes plans of the same few lengths); larger tables than this are made
// for the plan alone.
constexpr int64_t kSharedOctantLimit = int64_t{1} << 20;

const float* SharedOctant(int64_t d, std::vector<float>& own) {
    if (d > kSharedOctantLimit) {
        own = MakeOctant(d);
        return own.data();
    }
    static std::mutex mutex;
    static std::map<int64_t, std::vector<float>> tables;  // never erased: entries stay put
    std::lock_guard<std::mutex> lock(mutex);
    auto it = tables.find(d);
    if (it == tables.end()) it = tables.emplace(d, MakeOctant(d)).first;
    return it->second.data();
}

// The twiddles W_n^j = exp(-2 pi i j / n) of a plan whose sizes all divide d,
// from the octant table of d: the angle is reduced to the first octant, so
// the quarter and eighth turns come out exact (1, 0, sqrt(1/2)) and
// symmetric twiddles are exact negatives or swaps.
class Twiddles {
public:
    explicit Twiddles(int64_t d) : d_(d), octant_(SharedOctant(d, own_)) {}

    void Get(int64_t j, int64_t n, float* re, float* im) const {
        j %= n;
        if (j < 0) j += n;
        // j / n of a turn: quadrant q, and r quarter steps of 1/n turn into it.
        const int64_t q = (4 * j) / n;
        const int64_t u = (4 * j - q * n) * (d_ / n);  // the same in quarter steps of 1/d
        float c, s;
        if (2 * u <= d_) {
            c = octant_[2 * u];
            s = octant_[2 * u + 1];
        } else {
            // Past the eighth turn: the complement's sine and cosine.
            c = octant_[2 * (d_ - u) + 1];
            s = octant_[2 * (d_ - u)];
        }
        // exp(-i t) for t = (q / 4 + u / (4d)) turns = (-i)^q (c - i s).
        float wr = c, wi = -s;
        for (int64_t k = 0; k < q; ++k) {
            const float t = wr;
            wr = wi;
            wi = -t;
        }
        *re = wr;
        *im = wi;
    }

private:
    int64_t d_;
    std::vector<float> own_;
    const float* octant_;
};

void FreeComplexPlan(FftComplexPlan& plan) {
    free(plan.passTwiddles);
    free(plan.columnTwiddlesRe);
    free(plan.columnTwiddlesIm);
    plan = FftComplexPlan{};
}

// The twiddles of a complex transform of `points` points.
bool MakeComplexPlan(FftComplexPlan& plan, int points, const Twiddles& twiddles) {
    plan.points = points;
    plan.fourStep = points >= 64;
    plan.rows = plan.fourStep ? points / 8 : points;
    size_t entries = 0;
    for (int n = plan.rows; n >= 4; n /= 4) entries += static_cast<size_t>(n / 4);
    plan.passTwiddles = AllocateFloats(6 * entries);
    if (plan.passTwiddles == nullptr) return false;
    float* at = plan.passTwiddles;
    for (int n = plan.rows; n >= 4; n /= 4) {
        for (int p = 0; p < n / 4; ++p, at += 6) {
            twiddles.Get(p, n, &at[0], &at[1]);
            twiddles.Get(2 * p, n, &at[2], &at[3]);
            twiddles.Get(3 * p, n, &at[4], &at[5]);
        }
    }
    if (plan.fourStep) {
        plan.columnTwiddlesRe = AllocateFloats(static_cast<size_t>(points));
        plan.columnTwiddlesIm = AllocateFloats(static_cast<size_t>(points));
        if (plan.columnTwiddlesRe == nullptr || plan.columnTwiddlesIm == nullptr) return false;
        for (int k1 = 0; k1 < plan.rows; ++k1) {
            for (int c = 0; c < 8; ++c) {
                twiddles.Get(static_cast<int64_t>(c) * k1, points, &plan.columnTwiddlesRe[k1 * 8 + c],
                             &plan.columnTwiddlesIm[k1 * 8 + c]);
            }
        }
    }
    return true;
}

// Work floats of a complex transform of M points: two split buffers, never
// fewer than two vectors each.
size_t WorkFloats(int points) { return 4 * static_cast<size_t>(points < 8 ? 8 : points); }

void Release(FftPlanR32f* plan) {
    FreeComplexPlan(plan->half);
    free(plan->splitRe);
    free(plan->splitIm);
    free(plan->work);
    delete plan;
}

void Release(FftPlanC32fc* plan) {
    FreeComplexPlan(plan->full);
    free(plan->work);
    delete plan;
}

bool Allocate(FftPlanR32f* plan) {
    const int n = plan->settings.points;
    const int half = n / 2;  // 0 for one point: the transform is a copy
    if (half == 0) return true;
    const Twiddles twiddles(n);
    if (!MakeComplexPlan(plan->half, half, twiddles)) return false;
    const int quarter = n / 4;
    // Padded so that the split's vector loads may run past N/4.
    plan->splitRe = AllocateFloats(static_cast<size_t>(quarter) + 16);
    plan->splitIm = AllocateFloats(static_cast<size_t>(quarter) + 16);
    plan->work = AllocateFloats(WorkFloats(half) + 4 * kFftWorkGapFloats);
    if (plan->splitRe == nullptr || plan->splitIm == nullptr || plan->work == nullptr) return false;
    for (int k = 0; k < quarter + 16; ++k) {
        twiddles.Get(k, n, &plan->splitRe[k], &plan->splitIm[k]);
    }
    return true;
}

bool Allocate(FftPlanC32fc* plan) {
    const int n = plan->settings.points;
    if (!MakeComplexPlan(plan->full, n, Twiddles(n))) return false;
    plan->work = AllocateFloats(WorkFloats(n));
    const size_t bytes = WorkFloats(n) * sizeof(float) + kFftWorkAlignBytes;
    plan->bufferBytes = bytes > 0x7fffffff ? 0 : static_cast<int>(bytes);
    return plan->work != nullptr;
}

// Checks the arguments of a plan's creation, then makes the plan.
template <class Plan>
KernelStatus CreatePlan(Plan** plan, int order, int flag) {
    if (plan == nullptr) {
        return kKernelNullPtrErr;
    }
    if (order < 0 || order > kFftMaxOrder) {
        return kKernelFftOrderErr;
    }
    FftSettings settings;
    settings.points = 1 << order;
    if (!ScalesForFlag(flag, settings.points, &settings.forwardScale, &settings.inverseScale)) {
        return kKernelFftFlagErr;
    }
    auto* created = new (std::nothrow) Plan;
    if (created == nullptr) {
        return kKernelMemAllocErr;
    }
    created->settings = settings;
    if (!Allocate(created)) {
        Release(created);
        return kKernelMemAllocErr;
    }
    created->settings.tag = Plan::kTag;
    *plan = created;
    return kKernelNoErr;
}

// A plan argument: null, or a plan of the other kind, is refused.
template <class Plan>
KernelStatus CheckPlan(const Plan* plan) {
    if (plan == nullptr) {
        return kKernelNullPtrErr;
    }
    return plan->settings.tag == Plan::kTag ? kKernelNoErr : kKernelContextMatchErr;
}

template <class Plan>
KernelStatus FreePlan(Plan* plan) {
    if (KernelStatus status = CheckPlan(plan); status != kKernelNoErr) {
        return status;
    }
    Release(plan);
    return kKernelNoErr;
}

}  // namespace

namespace lumo_kernels_fft {

KernelStatus InitAllocR(FftPlanR32f** plan, int order, int flag) { return CreatePlan(plan, order, flag); }

KernelStatus InitAllocC(FftPlanC32fc** plan, int order, int flag) { return CreatePlan(plan, order, flag); }

KernelStatus GetBufSizeR(const FftPlanR32f* plan, int* bufferBytes) {
    if (bufferBytes == nullptr) {
        return kKernelNullPtrErr;
    }
    if (KernelStatus status = CheckPlan(plan); status != kKernelNoErr) {
        return status;
    }
    // The real transform works in its own plan.
    *bufferBytes = 0;
    return kKernelNoErr;
}

KernelStatus GetBufSizeC(const FftPlanC32fc* plan, int* bufferBytes) {
    if (bufferBytes == nullptr) {
        return kKernelNullPtrErr;
    }
    if (KernelStatus status = CheckPlan(plan); status != kKernelNoErr) {
        return status;
    }
    *bufferBytes = plan->bufferBytes;
    return kKernelNoErr;
}

KernelStatus FreeR(FftPlanR32f* plan) { return FreePlan(plan); }

KernelStatus FreeC(FftPlanC32fc* plan) { return FreePlan(plan); }

}  // namespace lumo_kernels_fft
