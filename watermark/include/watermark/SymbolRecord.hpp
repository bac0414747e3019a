#pragma once

#include <cstdint>

namespace AudioWM {

// One marked symbol: the pattern row to mark and a cyclic shift of the
// pattern in samples (0 when none). Payload bits travel through the encoders
// as records too, one bit per record in the value.
struct SymbolRecord {
    std::int32_t value = 0;
    std::int32_t shift = 0;

    friend bool operator==(const SymbolRecord&, const SymbolRecord&) = default;
};

}  // namespace AudioWM
