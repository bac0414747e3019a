#pragma once

#include <cstddef>
#include <cstdint>

// Writer of one WAV record file (the engine's input or output recording).
// Results of Open, Write and Close: 0 success, 1 invalid call (null path, bad
// format, nothing open), 3 file error (open, write, seek or size limit).
class IWavPcmMuxer {
public:
    virtual ~IWavPcmMuxer() = default;
    virtual int Open(const char* path, int16_t channels, uint32_t sampleRate, int16_t bitsPerSample) = 0;
    virtual int Close() = 0;
    virtual int Write(const void* bytes, int32_t length) = 0;
};

// RIFF/WAVE writer: a header with placeholder sizes at Open (44 bytes for PCM
// up to 16 bits, 68 bytes for the extensible form above), raw sample bytes
// appended by Write, the sizes patched in at Close. Not thread-safe: one
// writer serves one thread at a time.
class CWAVPCMMuxer : public IWavPcmMuxer {
public:
    static constexpr int kOk = 0;
    static constexpr int kInvalid = 1;
    static constexpr int kFileError = 3;

    // Largest RIFF size (file size - 8) that the 32-bit size field holds.
    static constexpr uint64_t kMaxRiffSize = 0xFFFFFFFFull;

    // maxRiffSize lowers the limit at which recording stops (for tests; the
    // default is the format's own limit).
    explicit CWAVPCMMuxer(uint64_t maxRiffSize = kMaxRiffSize);
    ~CWAVPCMMuxer() override;  // closes (and patches) an open file
    CWAVPCMMuxer(const CWAVPCMMuxer&) = delete;
    CWAVPCMMuxer& operator=(const CWAVPCMMuxer&) = delete;

    // Writes the header of a new recording. An open file is first closed
    // properly. The path is opened without following a symbolic link placed
    // at that name, and only a regular file with a single link is truncated
    // and reused (the engine creates the record files empty before the first
    // buffer arrives); anything else is refused with 3.
    int Open(const char* path, int16_t channels, uint32_t sampleRate, int16_t bitsPerSample) override;
    // Appends sample bytes. A write that would take the file past the RIFF
    // size limit is not made: the recording is finished with the sizes of
    // what was written and 3 is returned. A failed write also finishes the
    // file with the bytes that did reach it; later writes answer 1.
    int Write(const void* bytes, int32_t length) override;
    // Writes the pad byte after an odd amount of sample data, patches the
    // RIFF size (which counts the pad byte) and the data size, closes. 0 when
    // nothing is open; 3 when a write fails (a pad byte that could not be
    // written is left out of the RIFF size, the sizes are still patched).
    int Close() override;

    bool IsOpen() const { return fd_ >= 0; }
    uint64_t GetDataBytes() const { return dataBytes_; }
    uint32_t GetHeaderBytes() const { return headerBytes_; }

private:
    // Pad, patch and close; used by Close and after a failed or refused write.
    int Finish();

    int fd_ = -1;
    uint64_t dataBytes_ = 0;  // sample bytes written since Open (not the pad)
    uint32_t headerBytes_ = 0;
    uint64_t maxRiffSize_;
};

// A new CWAVPCMMuxer as an IWavPcmMuxer, or null when memory runs out.
IWavPcmMuxer* CreateWavPcmMuxer();
// Destroys the writer when it is a CWAVPCMMuxer (closing its file), then sets
// the pointer to null. Returns 0.
int DestroyWavPcmMuxer(IWavPcmMuxer*& muxer);

// Repacks count samples: 32 -> 17..24 bits keeps the upper three bytes of each
// 4-byte little-endian container; 16 -> 8 keeps the upper byte with its top
// bit flipped (signed to unsigned). 0, or -1 for any other pair or null
// buffers (nothing written).
int ConvertPcmSampleWidth(int32_t sourceBits, int32_t targetBits, const char* source, char* target, std::size_t count);
