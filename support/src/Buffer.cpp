/*
 * Owns a heap array of bytes with a used size and a separate capacity. Assignments and the
 * destructor release storage through Free, which also resets the fields, so a buffer is either
 * empty or holds one array of its own.
 */
#include "support/Buffer.hpp"

#include <cstring>
#include <utility>

namespace AL {

Buffer::Buffer(const Buffer& other) { Assign(other.data_, other.size_); }

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Buffer& Buffer::operator=(const Buffer& other) {
    if (this != &other) {
        // Copying first means a failed allocation leaves this buffer as it was; the move then
        // cannot throw.
        Buffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        Free();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

Buffer::~Buffer() { Free(); }

void Buffer::Free() {
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

// Growing discards the old bytes and leaves the new ones uninitialised; shrinking keeps the array
// and its capacity.
void Buffer::Resize(size_t size) {
    if (size > capacity_) {
        Free();
        data_ = new char[size];
        capacity_ = size;
    }
    size_ = size;
}

void Buffer::Assign(const char* data, size_t length) {
    Free();
    if (length > 0) {
        Resize(length);
        std::memcpy(data_, data, length);
    }
}

void Buffer::Assign(const std::string& text) { Assign(text.data(), text.size()); }

void Buffer::Assign(std::istream& in) {
    Free();
    // The read position gives the length, so the caller must pass a stream already placed at its
    // end; at position 0 or on failure (-1) the buffer stays empty.
    const std::streamoff end = in.tellg();
    if (end <= 0) return;
    Resize(static_cast<size_t>(end));
    in.seekg(0, std::ios::beg);
    in.read(data_, static_cast<std::streamsize>(end));
    // Keeps only the bytes really read when the stream ends early.
    size_ = static_cast<size_t>(in.gcount());
}

}  // namespace AL
