/*
 * Computes table-driven CRC-32 checksums, low bit first, over data that may arrive in pieces. Init
 * picks the polynomial's table, either the shared compile-time one or a heap table the object
 * owns. Update folds bytes into the running state, and Final reads the result out. Init or Reset
 * begins a new checksum.
 */
#include "dsp/Crc32.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace {

// Reverses the bit order, so 1 becomes 0x80000000; the right-shifting table code needs the
// polynomial in this form.
constexpr uint32_t Reflect32(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i) {
        r = (r << 1) | (v & 1u);
        v >>= 1;
    }
    return r;
}

// Entry i is i shifted right through eight steps, xor-ing the reflected
// polynomial whenever the low bit falls out set.
constexpr void FillReflectedTable(uint32_t reflectedPoly, uint32_t* table) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ reflectedPoly : (c >> 1);
        table[i] = c;
    }
}

constexpr std::array<uint32_t, 256> MakeStandardTable() {
    std::array<uint32_t, 256> t{};
    FillReflectedTable(Reflect32(Crc32::kStandardPolynomial), t.data());
    return t;
}

constexpr std::array<uint32_t, 256> kStandardTable = MakeStandardTable();
static_assert(kStandardTable[1] == 0x77073096u, "standard CRC-32 table");

}  // namespace

const uint32_t* Crc32::StandardTable() { return kStandardTable.data(); }

Crc32::Crc32() { Init(kStandardPolynomial, 0xFFFFFFFFu, 0xFFFFFFFFu); }

Crc32::Crc32(const Crc32& other) { *this = other; }

Crc32& Crc32::operator=(const Crc32& other) {
    if (this == &other) return *this;
    started_ = other.started_;
    state_ = other.state_;
    initialValue_ = other.initialValue_;
    finalXor_ = other.finalXor_;
    // An owned table is copied in full, because a shared pointer would dangle once the other
    // object is destroyed or switches polynomial.
    if (other.ownedTable_) {
        ownedTable_.reset(new uint32_t[256]);
        std::copy(other.table_, other.table_ + 256, ownedTable_.get());
        table_ = ownedTable_.get();
    } else {
        ownedTable_.reset();
        table_ = other.table_;
    }
    return *this;
}

Crc32::~Crc32() = default;  // the owned table is freed by its unique_ptr

void Crc32::Init(uint32_t polynomial, uint32_t initialValue, uint32_t finalXor) {
    started_ = false;
    state_ = 0;
    initialValue_ = initialValue;
    finalXor_ = finalXor;
    if (polynomial == kStandardPolynomial) {
        ownedTable_.reset();
        table_ = kStandardTable.data();
    } else {
        std::unique_ptr<uint32_t[]> t(new uint32_t[256]);
        FillReflectedTable(Reflect32(polynomial), t.get());
        ownedTable_ = std::move(t);
        table_ = ownedTable_.get();
    }
}

void Crc32::Reset() {
    started_ = false;
    state_ = 0;
}

int Crc32::Update(const void* bytes, std::size_t length) {
    if (bytes == nullptr && length != 0) return -1;
    // The initial value goes in on the first call, while state_ is still 0. A zero-length call
    // counts too, and lets Final succeed.
    if (!started_) {
        state_ ^= initialValue_;
        started_ = true;
    }
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t s = state_;
    for (std::size_t i = 0; i < length; ++i) s = (s >> 8) ^ table_[(s ^ p[i]) & 0xFFu];
    state_ = s;
    return 0;
}

// Fails while no Update has started the checksum. The state stays unchanged, so more bytes can
// follow and Final can be called again.
int Crc32::Final(uint32_t* out) const {
    if (!started_ || out == nullptr) return -1;
    *out = state_ ^ finalXor_;
    return 0;
}
