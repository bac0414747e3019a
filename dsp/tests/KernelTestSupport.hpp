#pragma once

// Shared by the kernel tests: the processor levels this machine can run,
// guarded buffers that catch writes outside the given range, and float
// comparisons.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "KernelLevels.hpp"
#include "dsp/KernelSlots.hpp"

namespace kerneltest {

struct Level {
    const char* name;
    const KernelLevelTable* table;
};

// Every compile whose instructions this processor has, baseline first.
inline std::vector<Level> SupportedLevels() {
    const uint32_t flags = CpuDispatchRegistry::Instance().GetLevelFlags();
    std::vector<Level> levels{{"baseline", &lumo_kernels_baseline::kTable}};
    if (flags & kLevelSse3) levels.push_back({"m7", &lumo_kernels_m7::kTable});
    if (flags & kLevelSse42) levels.push_back({"y8", &lumo_kernels_y8::kTable});
    if (flags & kLevelAvx) levels.push_back({"e9", &lumo_kernels_e9::kTable});
    if (flags & kLevelAvx2) levels.push_back({"l9", &lumo_kernels_l9::kTable});
    return levels;
}

// Lengths around the vector widths and their tails, and a typical spectrum.
inline const std::vector<int>& TestLengths() {
    static const std::vector<int> lengths{1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 100, 513, 1031};
    return lengths;
}

// Start offsets in elements, so that vector loads meet unaligned addresses.
inline const std::vector<int>& TestOffsets() {
    static const std::vector<int> offsets{0, 1, 3};
    return offsets;
}

constexpr unsigned char kGuardByte = 0xA5;
constexpr int kGuardElements = 16;

// A buffer of `length` elements starting `offset` elements into storage that
// is filled with a guard pattern before and after.
template <typename T>
class Guarded {
public:
    Guarded(int length, int offset) : length_(length), offset_(offset), storage_(offset + length + kGuardElements) {
        memset(static_cast<void*>(storage_.data()), kGuardByte, storage_.size() * sizeof(T));
    }
    T* data() { return storage_.data() + offset_; }
    const T* data() const { return storage_.data() + offset_; }
    T& operator[](int i) { return data()[i]; }
    int size() const { return length_; }
    bool GuardsIntact() const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(storage_.data());
        const size_t before = static_cast<size_t>(offset_) * sizeof(T);
        const size_t after = static_cast<size_t>(offset_ + length_) * sizeof(T);
        for (size_t i = 0; i < before; ++i) {
            if (bytes[i] != kGuardByte) return false;
        }
        for (size_t i = after; i < storage_.size() * sizeof(T); ++i) {
            if (bytes[i] != kGuardByte) return false;
        }
        return true;
    }
    bool Untouched() const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(storage_.data());
        for (size_t i = 0; i < storage_.size() * sizeof(T); ++i) {
            if (bytes[i] != kGuardByte) return false;
        }
        return true;
    }

private:
    int length_;
    int offset_;
    std::vector<T> storage_;
};

template <typename T>
bool SameBits(const T* a, const T* b, int count) {
    return memcmp(a, b, sizeof(T) * static_cast<size_t>(count)) == 0;
}

// Distance between adjacent floats at the magnitude of `reference`.
inline double FloatUlp(double reference) {
    float r = static_cast<float>(std::fabs(reference));
    if (!std::isfinite(r)) {
        return 0.0;
    }
    return static_cast<double>(std::nextafter(r, INFINITY)) - r;
}

inline float RandomFloat(std::mt19937& rng, float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng);
}

}  // namespace kerneltest
