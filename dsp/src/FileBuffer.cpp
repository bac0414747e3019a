#include "dsp/FileBuffer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dsp/RecordBytes.hpp"

namespace {

// The two scrambling keys are fixed: they are generated at compile time from
// fixed seeds by a xorshift sequence, so every build reads every other
// build's files.
constexpr std::array<uint8_t, 128> MakeKey(uint32_t seed) {
    std::array<uint8_t, 128> key{};
    uint32_t x = seed;
    for (std::size_t i = 0; i < key.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        key[i] = static_cast<uint8_t>(x >> 24);
    }
    return key;
}

constexpr std::array<uint8_t, 128> kKey1 = MakeKey(0x6A09E667u);
constexpr std::array<uint8_t, 128> kKey2 = MakeKey(0xBB67AE85u);

// The key of a scrambling mode; null for the modes that do not scramble.
const std::array<uint8_t, 128>* KeyOf(int32_t mode) { return mode == 1 ? &kKey1 : mode == 2 ? &kKey2 : nullptr; }

}  // namespace

FileBuffer::FileBuffer(FileBuffer&& other) noexcept { *this = std::move(other); }

FileBuffer& FileBuffer::operator=(FileBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        data_ = other.data_;
        length_ = other.length_;
        mode_ = other.mode_;
        borrowed_ = other.borrowed_;
        other.data_ = nullptr;
        other.length_ = 0;
        other.borrowed_ = false;
    }
    return *this;
}

void FileBuffer::Init(int32_t mode) {
    data_ = nullptr;
    length_ = 0;
    mode_ = mode;
    borrowed_ = false;
}

void FileBuffer::Release() {
    if (!borrowed_) std::free(data_);
    data_ = nullptr;
    length_ = 0;
    borrowed_ = false;
}

int FileBuffer::Allocate(int32_t n) {
    Release();
    if (n < 0) return -1;
    if (n == 0) return 0;
    data_ = static_cast<uint8_t*>(std::calloc(static_cast<std::size_t>(n), 1));
    if (data_ == nullptr) return -1;
    length_ = n;
    return 0;
}

int FileBuffer::Borrow(uint8_t* block, int32_t n) {
    Release();
    if (n < 0 || (block == nullptr && n > 0)) return -1;
    data_ = block;
    length_ = n;
    borrowed_ = true;
    return 0;
}

int FileBuffer::ReadFile(const char* path, uint8_t* block, int32_t capacity, int64_t maxSize) {
    Release();
    if (path == nullptr) return -1;
    // O_NONBLOCK keeps a FIFO planted at the name from blocking the open; it
    // is refused as not regular right after.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    int result = -1;
    struct stat st {};
    const int64_t limit = std::min<int64_t>(maxSize, std::numeric_limits<int32_t>::max());
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= limit) {
        const auto size = static_cast<int32_t>(st.st_size);
        const int placed = (block != nullptr && capacity >= size) ? Borrow(block, size) : Allocate(size);
        if (placed == 0) {
            std::size_t done = 0;
            while (done < static_cast<std::size_t>(size)) {
                const ssize_t r = ::read(fd, data_ + done, static_cast<std::size_t>(size) - done);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                done += static_cast<std::size_t>(r);
            }
            if (done == static_cast<std::size_t>(size)) result = 0;
        }
    }
    ::close(fd);
    if (result != 0) Release();
    return result;
}

int FileBuffer::WriteFile(const char* path) const {
    if (path == nullptr || *path == '\0' || (length_ > 0 && data_ == nullptr)) return -1;
    // The temporary file lives beside the target so that the rename stays on
    // one file system and is atomic.
    std::string tmp = std::string(path) + ".tmpXXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    bool ok = ::fchmod(fd, 0644) == 0 && record_bytes::WriteAll(fd, data_, static_cast<std::size_t>(length_)) &&
              ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        return -1;
    }
    // Make the rename itself durable; a failure here does not undo the write.
    std::string dir(path);
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

uint8_t FileBuffer::KeyByte(int32_t mode, std::size_t i) {
    const std::array<uint8_t, 128>* key = KeyOf(mode);
    return key == nullptr ? 0 : (*key)[i % 128];
}

void FileBuffer::Scramble() {
    const std::array<uint8_t, 128>* key = KeyOf(mode_);
    if (key == nullptr || data_ == nullptr) return;
    for (int32_t i = 0; i < length_; ++i) data_[i] ^= (*key)[static_cast<std::size_t>(i) % 128];
}
