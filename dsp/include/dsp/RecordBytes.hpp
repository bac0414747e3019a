#pragma once

// Little-endian field stores and a complete-write loop shared by the engine's
// record files (WAV records, identifier-table state files).

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <unistd.h>

namespace record_bytes {

inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes n bytes, resuming after partial writes and EINTR. True when all were
// written; *written (when given) receives how many bytes reached the file.
inline bool WriteAll(int fd, const void* data, std::size_t n, std::size_t* written = nullptr) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::write(fd, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    if (written != nullptr) *written = done;
    return done == n;
}

}  // namespace record_bytes
