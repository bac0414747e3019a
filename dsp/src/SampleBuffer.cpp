#include "dsp/SampleBuffer.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

namespace AudioWM {

AWM_SampleBufferAlloc::AWM_SampleBufferAlloc(int streamType, int frames, int channels) {
    switch (streamType) {
        case 0:
            bytesPerSample_ = 2;
            break;
        case 1:
        case 2:
            bytesPerSample_ = 4;
            break;
        default:
            throw std::runtime_error("Invalid stream type used");
    }
    if (frames < 0 || channels < 0) throw std::invalid_argument("Invalid sample buffer size");
    // Both factors are below 2^31 and the width at most 4, so the product fits
    // in 64 bits without wrapping.
    const uint64_t bytes = static_cast<uint64_t>(frames) * static_cast<uint64_t>(channels) * bytesPerSample_;
    if (bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("Sample buffer too large");
    // At least one byte, so that the data pointer is never null even for an
    // empty buffer (callers copy zero bytes from it).
    data_ = std::calloc(bytes == 0 ? 1 : static_cast<std::size_t>(bytes), 1);
    if (data_ == nullptr) throw std::bad_alloc();
    capacityBytes_ = static_cast<std::size_t>(bytes);
    frames_ = frames;
    channels_ = channels;
}

AWM_SampleBufferAlloc::~AWM_SampleBufferAlloc() { std::free(data_); }

void AWM_SampleBufferAlloc::SetFrames(int frames) {
    if (frames < 0) frames = 0;
    if (channels_ > 0) {
        const uint64_t maxFrames = capacityBytes_ / (static_cast<uint64_t>(channels_) * bytesPerSample_);
        if (static_cast<uint64_t>(frames) > maxFrames) frames = static_cast<int>(maxFrames);
    }
    frames_ = frames;
}

void AWM_SampleBufferAlloc::SetChannels(int channels) {
    if (channels < 0) channels = 0;
    if (frames_ > 0) {
        const uint64_t maxChannels = capacityBytes_ / (static_cast<uint64_t>(frames_) * bytesPerSample_);
        if (static_cast<uint64_t>(channels) > maxChannels) channels = static_cast<int>(maxChannels);
    }
    channels_ = channels;
}

}  // namespace AudioWM
