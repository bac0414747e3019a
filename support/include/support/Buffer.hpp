#pragma once

// AL::Buffer: a small growable byte buffer. A copy copies the bytes.

#include <cstddef>
#include <istream>
#include <string>

namespace AL {

class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer& other);
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(const Buffer& other);
    Buffer& operator=(Buffer&& other) noexcept;
    virtual ~Buffer();

    // Frees the bytes: data null, size and capacity 0.
    void Free();
    // When `size` exceeds the capacity, the old bytes are dropped (not copied)
    // and exactly `size` bytes are allocated; then the size is `size`.
    void Resize(size_t size);
    // Replaces the content with a copy of the bytes.
    void Assign(const char* data, size_t length);
    void Assign(const std::string& text);
    // Replaces the content with the stream's bytes from its beginning up to
    // its current read position; the caller positions the stream at its end.
    // A stream without a position leaves the buffer empty.
    void Assign(std::istream& in);

    const char* Data() const { return data_; }
    char* Data() { return data_; }
    size_t Size() const { return size_; }
    size_t Capacity() const { return capacity_; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace AL
