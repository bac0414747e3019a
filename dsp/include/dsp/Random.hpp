#pragma once

#include <array>
#include <cstdint>

namespace AudioMathTools {

// Source of reproducible pseudo-random numbers for the watermark patterns.
// The seed base is derived from the watermark key; each pattern reseeds the
// generator with the seed base plus an offset of its own.
class Random {
public:
    Random() = default;
    virtual ~Random() = default;

    // Next value of the sequence.
    virtual double Next() = 0;
    // Restarts the sequence from a 32-bit seed.
    virtual void Seed(std::int32_t x) = 0;
    // Derives the seed base from a watermark key.
    virtual void SeedFromKey(std::int64_t keyNumber, std::int64_t factor, bool flag) = 0;

protected:
    std::int64_t seedBase_ = 0;
};

// L'Ecuyer's combined multiplicative congruential generator with a
// Bays-Durham shuffle table of 32 entries. Every value is computed in integer
// arithmetic that is exact on every machine, so a seed gives the same sequence
// bit for bit everywhere (embedder and detector must agree).
class EcuyerRandom final : public Random {
public:
    static constexpr std::int32_t kTableSize = 32;

    EcuyerRandom() = default;
    ~EcuyerRandom() override = default;

    // A value in (0, 0.99999999999999].
    double Next() override;
    void Seed(std::int32_t x) override;
    void SeedFromKey(std::int64_t keyNumber, std::int64_t factor, bool flag) override;

    std::int64_t GetSeedBase() const { return seedBase_; }

private:
    std::int32_t s1_ = 1;
    std::int32_t s2_ = 123456789;
    std::int32_t y_ = 0;
    std::array<std::int32_t, kTableSize> table_{};
};

}  // namespace AudioMathTools
