#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Incremental CRC-32 calculator (reflected, table driven) for the checksums of
// stored tables. Init(0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF) gives the common
// CRC-32: the checksum of "123456789" is 0xCBF43926.
class Crc32 {
public:
    static constexpr uint32_t kStandardPolynomial = 0x04C11DB7u;

    // Ready for the common CRC-32, as if Init(0x04C11DB7, 0xFFFFFFFF,
    // 0xFFFFFFFF) had been called, so that an un-initialised calculator never
    // works without a table.
    Crc32();
    Crc32(const Crc32& other);
    Crc32& operator=(const Crc32& other);
    ~Crc32();

    // Stores the initial and final values and selects the table of the
    // (normal form) polynomial: the built-in table for 0x04C11DB7, otherwise
    // a reflected table built for that polynomial and owned by the calculator.
    void Init(uint32_t polynomial, uint32_t initialValue, uint32_t finalXor);
    // Starts a new checksum with the same parameters.
    void Reset();
    // Feeds length bytes. The first update after Init/Reset applies the initial
    // value, also for length 0. Returns 0, or -1 (nothing changed) for a null
    // pointer with a non-zero length.
    int Update(const void* bytes, std::size_t length);
    // Writes the checksum so far; -1 and nothing written before any update or
    // for a null output. The state is kept: later updates continue it.
    int Final(uint32_t* out) const;

    // The standard reflected table of 0x04C11DB7 (256 entries).
    static const uint32_t* StandardTable();

private:
    bool started_ = false;
    uint32_t state_ = 0;
    uint32_t initialValue_ = 0;
    uint32_t finalXor_ = 0;
    const uint32_t* table_ = nullptr;
    // Set only for a polynomial other than the standard one; table_ then
    // points into it.
    std::unique_ptr<uint32_t[]> ownedTable_;
};
