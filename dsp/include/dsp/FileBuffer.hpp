#pragma once

#include <cstddef>
#include <cstdint>

// Whole-file byte buffer with optional scrambling by one of two fixed 128-byte
// keys (mode 1: the correlator's saved spectra; mode 2: the identifier
// table's state file; any other mode: no scrambling).
class FileBuffer {
public:
    FileBuffer() = default;
    explicit FileBuffer(int32_t mode) { Init(mode); }
    ~FileBuffer() { Release(); }
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;
    FileBuffer(FileBuffer&& other) noexcept;
    FileBuffer& operator=(FileBuffer&& other) noexcept;

    // No data, length 0, the mode, not borrowed (does not free: call on a
    // fresh or released buffer).
    void Init(int32_t mode);
    // Frees the data unless it is borrowed; the buffer is then empty.
    void Release();
    // A new owned, zeroed block of n bytes. 0, or -1 for a negative n or when
    // memory runs out (the buffer is then empty).
    int Allocate(int32_t n);
    // Uses the caller's block of n bytes (not freed by the buffer). 0, or -1
    // for a negative n or a null block with n > 0.
    int Borrow(uint8_t* block, int32_t n);
    // Reads the whole regular file at path. The bytes go into the caller's
    // block when one is given and its capacity holds the file, else into an
    // owned block. -1 (buffer empty) for an open failure, a file that is not
    // regular, an empty file, a file larger than maxSize bytes (nothing is
    // read then) or a short read; 0 on success.
    int ReadFile(const char* path, uint8_t* block = nullptr, int32_t capacity = 0, int64_t maxSize = INT32_MAX);
    // Replaces the file at path with all bytes: written to a temporary file in
    // the same directory, flushed to disk and renamed over the old file, so a
    // failure or crash mid-write leaves the old file as it was. 0, or -1.
    int WriteFile(const char* path) const;
    void Scramble();
    void Unscramble() { Scramble(); }  // xor with the key is its own inverse

    uint8_t* Data() { return data_; }
    const uint8_t* Data() const { return data_; }
    int32_t Size() const { return length_; }
    int32_t Mode() const { return mode_; }

    // Byte i of the key of a mode (1 or 2), for i in 0..127.
    static uint8_t KeyByte(int32_t mode, std::size_t i);

private:
    uint8_t* data_ = nullptr;
    int32_t length_ = 0;
    int32_t mode_ = 0;
    bool borrowed_ = false;
};
