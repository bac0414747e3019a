#pragma once

#include <cstddef>
#include <cstdint>

namespace AudioWM {

// Interleaved PCM buffer handed between the engine's API side, its pipeline
// and its listener, one owner at a time. No locking.
class AWM_SampleBuffer {
public:
    virtual ~AWM_SampleBuffer() = default;
    virtual void* GetData() = 0;
    virtual int GetFrames() const = 0;
    virtual void SetFrames(int frames) = 0;
    virtual int GetChannels() const = 0;
    virtual void SetChannels(int channels) = 0;
    virtual int GetBytesPerSample() const = 0;
    virtual void SetUserData(void* userData) = 0;
    virtual void* GetUserData() const = 0;
};

// Owning sample buffer. Stream type 0 holds 2-byte samples, types 1 and 2
// hold 4-byte samples; the memory is frames x channels x bytes, zeroed.
class AWM_SampleBufferAlloc : public AWM_SampleBuffer {
public:
    // Throws std::runtime_error "Invalid stream type used" for any other type,
    // std::invalid_argument for negative frames or channels, std::length_error
    // when the byte size does not fit in int32 (the engine passes byte lengths
    // as int32), std::bad_alloc when memory runs out. No buffer is made then.
    AWM_SampleBufferAlloc(int streamType, int frames, int channels);
    ~AWM_SampleBufferAlloc() override;
    AWM_SampleBufferAlloc(const AWM_SampleBufferAlloc&) = delete;
    AWM_SampleBufferAlloc& operator=(const AWM_SampleBufferAlloc&) = delete;

    void* GetData() override { return data_; }
    int GetFrames() const override { return frames_; }
    // Frames and channels only mark how much of the memory holds valid
    // samples; they never enlarge it. A value that would describe more samples
    // than were allocated is limited to what the memory holds (negative: 0),
    // so frames x channels x bytes per sample never exceeds the allocation.
    void SetFrames(int frames) override;
    int GetChannels() const override { return channels_; }
    void SetChannels(int channels) override;
    int GetBytesPerSample() const override { return bytesPerSample_; }
    void SetUserData(void* userData) override { userData_ = userData; }
    void* GetUserData() const override { return userData_; }

    // Bytes allocated at construction.
    std::size_t GetCapacityBytes() const { return capacityBytes_; }

private:
    void* data_ = nullptr;
    void* userData_ = nullptr;
    int frames_ = 0;
    int channels_ = 0;
    uint8_t bytesPerSample_ = 0;
    std::size_t capacityBytes_ = 0;
};

}  // namespace AudioWM
