#pragma once

// Contiguous sample history that grows at the back and is consumed at the
// front. Erasing from the front only moves a start index; the samples are
// moved down once the free room at the back runs out, so a history that
// keeps a steady length costs one copy per storage length consumed instead
// of one per block, and allocates nothing once its storage is reserved.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace AudioWM {

class HistoryBuffer {
public:
    HistoryBuffer() = default;

    // Makes room for histories of up to `samples` without allocating again
    // (the storage is twice that, so that compaction is rare).
    void Reserve(std::size_t samples) {
        if (storage_.size() < 2 * samples) {
            Compact();
            storage_.resize(2 * samples, 0.0f);
        }
    }

    std::int32_t Size() const { return static_cast<std::int32_t>(size_); }
    bool Empty() const { return size_ == 0; }
    float* Data() { return storage_.data() + start_; }
    const float* Data() const { return storage_.data() + start_; }
    float& operator[](std::size_t i) { return storage_[start_ + i]; }
    float operator[](std::size_t i) const { return storage_[start_ + i]; }

    // Grows (zeros at the back) or shrinks (drops the newest samples) to n.
    void Resize(std::size_t n) {
        if (n > size_) {
            GrowBack(n - size_);
        } else {
            size_ = n;
        }
    }
    // n zeros.
    void AssignZeros(std::size_t n) {
        start_ = 0;
        size_ = 0;
        GrowBack(n);
    }
    // Appends n zeros; returns the first of them.
    float* GrowBack(std::size_t n) {
        Room(n);
        float* tail = storage_.data() + start_ + size_;
        std::fill(tail, tail + n, 0.0f);
        size_ += n;
        return tail;
    }
    // Removes the n oldest samples (at most all of them).
    void EraseFront(std::size_t n) {
        n = std::min(n, size_);
        start_ += n;
        size_ -= n;
        if (size_ == 0) {
            start_ = 0;
        }
    }
    // Inserts n zeros before the oldest sample.
    void InsertFrontZeros(std::size_t n) {
        if (start_ < n) {
            Room(n);
            float* base = storage_.data();
            std::memmove(base + n, base + start_, size_ * sizeof(float));
            start_ = n;
        }
        start_ -= n;
        std::fill(storage_.data() + start_, storage_.data() + start_ + n, 0.0f);
        size_ += n;
    }

private:
    // Makes room for n more samples at the back (and at the front of the
    // storage, for InsertFrontZeros).
    void Room(std::size_t n) {
        if (start_ + size_ + n <= storage_.size()) {
            return;
        }
        Compact();
        if (size_ + 2 * n > storage_.size()) {
            storage_.resize(2 * (size_ + n), 0.0f);
        }
    }
    void Compact() {
        if (start_ != 0) {
            std::memmove(storage_.data(), storage_.data() + start_, size_ * sizeof(float));
            start_ = 0;
        }
    }

    std::vector<float> storage_;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

}  // namespace AudioWM
