/*
 * Records PCM into a WAV file and converts sample widths. Open writes a header with provisional
 * sizes, Write appends samples and counts them in dataBytes_, and Finish adds padding, patches the
 * real sizes and closes the descriptor. Finish is reached from Close and also from a Write that
 * fails or would exceed the size limit. fd_ tells whether a recording is open, and headerBytes_
 * locates the data size field for either header form.
 */
#include "engine/WavRecordWriter.hpp"

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dsp/RecordBytes.hpp"

namespace {

using record_bytes::PutU16;
using record_bytes::PutU32;
using record_bytes::WriteAll;

// The sum is 12 bytes of RIFF header, 8 + 16 of format chunk and 8 of data chunk header. The
// extensible form has a 40-byte format body, hence 68. In both, the data size is the last four
// bytes.
constexpr uint32_t kPcmHeaderBytes = 44;
constexpr uint32_t kExtensibleHeaderBytes = 68;
// Placeholder RIFF size written at open, for both header forms.
constexpr uint32_t kRiffSizePlaceholder = 36;

// pwrite leaves the file offset alone. Short writes continue where they stopped, and a zero return
// counts as failure so the loop cannot spin.
bool PatchU32(int fd, off_t offset, uint32_t value) {
    uint8_t b[4];
    PutU32(b, value);
    std::size_t done = 0;
    while (done < 4) {
        const ssize_t r = ::pwrite(fd, b + done, 4 - done, offset + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

CWAVPCMMuxer::CWAVPCMMuxer(uint64_t maxRiffSize)
    : maxRiffSize_(maxRiffSize < kMaxRiffSize ? maxRiffSize : kMaxRiffSize) {}

// Closing here patches the sizes even if the caller never called Close, but the result code is
// lost.
CWAVPCMMuxer::~CWAVPCMMuxer() { Close(); }

int CWAVPCMMuxer::Open(const char* path, int16_t channels, uint32_t sampleRate, int16_t bitsPerSample) {
    // An open recording is finished before the new arguments are checked, so even a refused Open
    // ends it.
    if (fd_ >= 0) Close();
    dataBytes_ = 0;
    headerBytes_ = 0;
    if (path == nullptr) return kInvalid;
    if (channels < 1 || bitsPerSample < 1 || bitsPerSample > 32 || sampleRate == 0) return kInvalid;
    const uint32_t blockAlign = static_cast<uint32_t>(channels) * static_cast<uint32_t>(bitsPerSample / 8);
    // The header stores this in 16 bits: 16384 channels of 32 bits would need 65536 and are
    // refused.
    if (blockAlign > 0xFFFFu) return kInvalid;
    const uint64_t byteRate = static_cast<uint64_t>(sampleRate) * blockAlign;
    if (byteRate > 0xFFFFFFFFull) return kInvalid;

    // O_NONBLOCK only so that opening a FIFO planted at the name cannot hang;
    // such a file is refused right after.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return kFileError;
    struct stat st {};
    // Truncation comes only after this check, so a refused file keeps its contents.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return kFileError;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return kFileError;
    }

    const bool extensible = bitsPerSample > 16;
    uint8_t h[kExtensibleHeaderBytes] = {};
    std::memcpy(h + 0, "RIFF", 4);
    PutU32(h + 4, kRiffSizePlaceholder);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    PutU32(h + 16, extensible ? 40 : 16);
    PutU16(h + 20, extensible ? 0xFFFE : 1);
    PutU16(h + 22, static_cast<uint16_t>(channels));
    PutU32(h + 24, sampleRate);
    PutU32(h + 28, static_cast<uint32_t>(byteRate));
    PutU16(h + 32, static_cast<uint16_t>(blockAlign));
    PutU16(h + 34, static_cast<uint16_t>(bitsPerSample));
    uint32_t headerBytes = kPcmHeaderBytes;
    if (extensible) {
        static const uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        // The extension holds 2 bytes of valid bits, 4 of channel mask and 16 of subformat.
        PutU16(h + 36, 22);
        PutU16(h + 38, static_cast<uint16_t>(bitsPerSample));
        // One bit per channel; the 32-bit mask cannot name more than 32.
        PutU32(h + 40, channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1u);
        std::memcpy(h + 44, kPcmSubFormat, 16);
        std::memcpy(h + 60, "data", 4);
        PutU32(h + 64, 0);
        headerBytes = kExtensibleHeaderBytes;
    } else {
        std::memcpy(h + 36, "data", 4);
        PutU32(h + 40, 0);
    }
    if (!WriteAll(fd, h, headerBytes)) {
        ::close(fd);
        return kFileError;
    }
    // Members are set only once the header is written, so after a failed Open, Write returns
    // kInvalid.
    fd_ = fd;
    headerBytes_ = headerBytes;
    return kOk;
}

int CWAVPCMMuxer::Write(const void* bytes, int32_t length) {
    if (fd_ < 0) return kInvalid;
    if (length < 0 || (bytes == nullptr && length > 0)) return kInvalid;
    if (length == 0) return kOk;

    const uint64_t newData = dataBytes_ + static_cast<uint64_t>(length);
    // Counts everything after the first 8 bytes, including a possible pad byte. Five data bytes
    // behind the 44-byte header give 36 + 5 + 1 = 42.
    const uint64_t riffSize = headerBytes_ - 8 + newData + (newData & 1u);
    if (riffSize > maxRiffSize_) {
        // Stop here rather than let a size field wrap: the file stays a valid
        // recording of everything written so far.
        Finish();
        return kFileError;
    }
    std::size_t written = 0;
    const bool ok = WriteAll(fd_, bytes, static_cast<std::size_t>(length), &written);
    // Bytes from a partial write are counted too, so Finish patches sizes that cover them.
    dataBytes_ += written;
    if (!ok) {
        Finish();
        return kFileError;
    }
    return kOk;
}

int CWAVPCMMuxer::Close() {
    // A failed Write has already closed the file, so Close then returns kOk and the error is seen
    // only from Write.
    if (fd_ < 0) {
        dataBytes_ = 0;
        return kOk;
    }
    return Finish();
}

int CWAVPCMMuxer::Finish() {
    bool ok = true;
    uint64_t padBytes = 0;
    if (dataBytes_ & 1u) {
        const uint8_t pad = 0;
        // A pad byte that cannot be written (disk full) is left out of the
        // RIFF size; the sizes are still patched so the samples stay readable.
        if (::lseek(fd_, static_cast<off_t>(headerBytes_ + dataBytes_), SEEK_SET) >= 0 && WriteAll(fd_, &pad, 1)) {
            padBytes = 1;
        } else {
            ok = false;
        }
    }
    // Sizes are patched only while they hold everything; Write never lets
    // the data grow past that.
    const uint64_t riffSize = headerBytes_ - 8 + dataBytes_ + padBytes;
    if (riffSize <= 0xFFFFFFFFull) {
        // The pad byte counts in the RIFF size but not in the data size: five data bytes give 42
        // and 5.
        if (!PatchU32(fd_, 4, static_cast<uint32_t>(riffSize)) ||
            !PatchU32(fd_, static_cast<off_t>(headerBytes_ - 4), static_cast<uint32_t>(dataBytes_)))
            ok = false;
    } else {
        ok = false;
    }
    if (::close(fd_) != 0) ok = false;
    // The descriptor is given up even when close reports an error, so it is never closed twice.
    fd_ = -1;
    dataBytes_ = 0;
    return ok ? kOk : kFileError;
}

IWavPcmMuxer* CreateWavPcmMuxer() { return new (std::nothrow) CWAVPCMMuxer(); }

int DestroyWavPcmMuxer(IWavPcmMuxer*& muxer) {
    // A null pointer passes through the cast harmlessly. Only this file's own type is deleted, yet
    // the caller's pointer is cleared in every case.
    if (auto* own = dynamic_cast<CWAVPCMMuxer*>(muxer)) delete own;
    muxer = nullptr;
    return 0;
}

// count is in samples, not bytes. Unsupported width pairs return -1 before the target is touched.
int ConvertPcmSampleWidth(int32_t sourceBits, int32_t targetBits, const char* source, char* target, std::size_t count) {
    const bool to24 = sourceBits == 32 && targetBits >= 17 && targetBits <= 24;
    const bool to8 = sourceBits == 16 && targetBits == 8;
    if (!to24 && !to8) return -1;
    if (count > 0 && (source == nullptr || target == nullptr)) return -1;
    if (to24) {
        // Drops the lowest byte of each little-endian sample: 00 56 34 12 becomes 56 34 12. Target
        // widths 17 to 24 all take three bytes.
        for (std::size_t i = 0; i < count; ++i) std::memcpy(target + 3 * i, source + 4 * i + 1, 3);
    } else {
        // Keeps the high byte and flips its top bit, since 8-bit WAV samples are unsigned: 0
        // becomes 0x80 and -32768 becomes 0.
        for (std::size_t i = 0; i < count; ++i)
            target[i] = static_cast<char>(static_cast<uint8_t>(source[2 * i + 1]) ^ 0x80u);
    }
    return 0;
}
