#include "watermark/DelayLine.hpp"

#include <algorithm>
#include <cstring>

namespace AudioWM {

void DelayLine::assign(std::size_t count, float value) {
    data_.assign(count, value);
    scratch_.assign(count, 0.0f);
    start_ = 0;
    zeroFrom_ = 0;
    zeroTo_ = value == 0.0f ? count : 0;
}

std::size_t DelayLine::Physical(std::size_t i) const {
    const std::size_t n = data_.size();
    return start_ + i < n ? start_ + i : start_ + i - n;
}

float& DelayLine::operator[](std::size_t i) {
    zeroFrom_ = zeroTo_ = 0;
    return data_[Physical(i)];
}

void DelayLine::Fill(float value) {
    std::fill(data_.begin(), data_.end(), value);
    start_ = 0;
    zeroFrom_ = 0;
    zeroTo_ = value == 0.0f ? data_.size() : 0;
}

void DelayLine::RotateLeft(std::size_t r) {
    const std::size_t n = data_.size();
    if (n == 0) return;
    r %= n;
    start_ = Physical(r);
    // The zeros keep their place less r; those that wrap to the end are
    // forgotten.
    if (zeroTo_ <= r) {
        zeroFrom_ = zeroTo_ = 0;
    } else {
        zeroFrom_ = std::max(zeroFrom_, r) - r;
        zeroTo_ -= r;
    }
}

void DelayLine::ClearPhysical(std::size_t from, std::size_t to) {
    if (from >= to) return;
    const std::size_t n = data_.size();
    const std::size_t p = Physical(from);
    const std::size_t count = to - from;
    const std::size_t first = std::min(count, n - p);
    std::memset(data_.data() + p, 0, first * sizeof(float));
    std::memset(data_.data(), 0, (count - first) * sizeof(float));
}

void DelayLine::Clear(std::size_t from, std::size_t to) {
    to = std::min(to, data_.size());
    if (from >= to) return;
    if (zeroFrom_ < zeroTo_ && zeroFrom_ <= to && from <= zeroTo_) {
        // Only what lies outside the known zeros; the two ranges then form one.
        ClearPhysical(from, std::min(to, zeroFrom_));
        ClearPhysical(std::max(from, zeroTo_), to);
        zeroFrom_ = std::min(zeroFrom_, from);
        zeroTo_ = std::max(zeroTo_, to);
    } else {
        ClearPhysical(from, to);
        zeroFrom_ = from;
        zeroTo_ = to;
    }
}

void DelayLine::Write(std::size_t at, const float* values, std::size_t count) {
    const std::size_t n = data_.size();
    if (at >= n) return;
    count = std::min(count, n - at);
    const std::size_t p = Physical(at);
    const std::size_t first = std::min(count, n - p);
    std::memcpy(data_.data() + p, values, first * sizeof(float));
    std::memcpy(data_.data(), values + first, (count - first) * sizeof(float));
    // What was written is no longer known to be zero.
    const std::size_t end = at + count;
    if (at < zeroTo_ && zeroFrom_ < end) {
        if (at <= zeroFrom_) {
            zeroFrom_ = std::min(end, zeroTo_);
        } else {
            zeroTo_ = at;  // the zeros after the write are forgotten
        }
    }
}

const float* DelayLine::Linear() {
    if (start_ == 0) return data_.data();
    // One copy in order into the scratch; the buffer itself stays rotated.
    const std::size_t n = data_.size();
    std::memcpy(scratch_.data(), data_.data() + start_, (n - start_) * sizeof(float));
    std::memcpy(scratch_.data() + (n - start_), data_.data(), start_ * sizeof(float));
    return scratch_.data();
}

}  // namespace AudioWM
