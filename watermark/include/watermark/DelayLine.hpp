#pragma once

// A buffer of floats that is rotated block by block and read whole only now
// and then: the detectors' correlation input. A rotation only moves the
// start; the samples are copied out in order when the buffer is read whole. A
// clear skips what is known to hold zeros already (the part of the last
// clear that a rotation kept in place). Indices are in the buffer's own
// order, whatever the rotations.

#include <cstddef>
#include <vector>

namespace AudioWM {

class DelayLine {
public:
    void assign(std::size_t count, float value);
    std::size_t size() const { return data_.size(); }
    // One value; a reference may be written, so nothing is assumed to be
    // zero afterwards.
    float& operator[](std::size_t i);
    void Fill(float value);
    // Moves value i + r to i (the first r values go to the end).
    void RotateLeft(std::size_t r);
    // Sets [from, to) to zero.
    void Clear(std::size_t from, std::size_t to);
    // Copies count values to [at, at + count).
    void Write(std::size_t at, const float* values, std::size_t count);
    // The values in order, valid until the next change.
    const float* Linear();

private:
    std::size_t Physical(std::size_t i) const;
    void ClearPhysical(std::size_t from, std::size_t to);

    std::vector<float> data_;
    std::vector<float> scratch_;
    std::size_t start_ = 0;     // where value 0 lies in data_
    std::size_t zeroFrom_ = 0;  // [zeroFrom_, zeroTo_) is known to hold zeros
    std::size_t zeroTo_ = 0;
};

}  // namespace AudioWM
