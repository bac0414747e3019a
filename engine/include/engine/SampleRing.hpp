#pragma once

// The layer embedder's queues: bounded rings of float samples between the
// caller, the embedding thread and the output thread, and the queue of
// descriptions of the input buffers whose sizes the output rebuilds.
//
// Every wait loops on its own predicate; a close or a flush wakes every
// waiter. Writes move as much as fits, a stretch at a time, so a request
// larger than the ring never waits for space that only its own completion
// would free. A reader waits until its whole request, or a full ring, is
// there, and is woken only then: one switch of threads per block rather than
// one per small write. Likewise a writer that found the ring full waits until
// half of it is free (or the reader has run dry), so that the reader takes
// several blocks in a row between two hand-overs.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace AudioWM {

class SampleRing {
public:
    // Sets the capacity in samples. Throws std::runtime_error "Try reallocating
    // internal buffer but the queue is not empty" while it holds data.
    void Resize(std::size_t capacity);
    // Reopens a closed, empty ring, clears the flushed and writer flags and
    // starts counting the samples read anew. Throws std::runtime_error "Try
    // resetting the queue state but the queue is not empty" when it is closed
    // and still holds data.
    void Reset();
    // No more data will come: readers drain what is left and stop.
    void Close();
    // Drops the content from stream position `keepBefore` on, where the
    // stream counts every sample read since Reset followed by those the ring
    // holds: the samples before it stay to be read. When nothing stays, a
    // waiting writer gives up and a waiting reader returns. Returns the
    // samples read since Reset.
    std::uint64_t Flush(std::uint64_t keepBefore = 0);

    // Writes all `count` samples, waiting for space while the ring is full.
    // Returns the samples written: fewer only when the ring is closed or
    // flushed meanwhile.
    std::size_t Write(const float* samples, std::size_t count);

    enum class ReadEnd { kComplete, kClosed, kFlushed };
    // Reads `count` samples, waiting while the ring is empty. Fewer come back
    // only at the end of a closed ring (kClosed) or after a flush (kFlushed).
    std::size_t Read(float* samples, std::size_t count, ReadEnd* end);
    // Waits until the ring holds a sample, is flushed, or is closed with no
    // writer left; true when it holds a sample.
    bool WaitReadable();

    std::size_t GetCount() const;
    std::size_t GetCapacity() const;
    bool IsClosed() const;

private:
    mutable std::mutex lock_;
    std::condition_variable spaceAvailable_;
    std::condition_variable dataAvailable_;
    std::vector<float> storage_;
    std::size_t count_ = 0;
    std::size_t readIndex_ = 0;
    std::size_t writeIndex_ = 0;
    bool flushed_ = false;
    bool closed_ = false;
    bool writerActive_ = false;
    std::size_t readerWants_ = 1;  // samples the waiting reader needs to go on
    bool readerWaiting_ = false;
    std::size_t writerWants_ = 1;  // free samples the waiting writer needs to go on
    bool writerWaiting_ = false;
    std::uint64_t taken_ = 0;  // samples read since Reset
};

// One input buffer as the output rebuilds it.
struct BufferDescription {
    std::int64_t frames = 0;
    const void* userValue = nullptr;
    std::int32_t bytesPerSample = 2;
    std::int32_t sampleType = 0;  // 0: 2-byte, 1: 4-byte samples
    bool internal = false;        // the layer's own samples: read and dropped, never delivered
};

class DescriptionQueue {
public:
    void Push(const BufferDescription& description);
    // Waits for the next description; false once the queue is closed and
    // empty.
    bool Pop(BufferDescription* description);
    // The next description when there is one, without waiting.
    bool TryPop(BufferDescription* description);
    void Close();
    // Drops all entries; returns the frames of the descriptions taken since
    // Reset.
    std::int64_t Clear();
    // Reopens a closed, empty queue and starts counting the frames taken
    // anew; throws std::runtime_error "Try resetting the queue state but the
    // queue is not empty" when a closed queue still holds entries.
    void Reset();
    std::size_t GetSize() const;

private:
    mutable std::mutex lock_;
    std::condition_variable itemAvailable_;
    std::deque<BufferDescription> items_;
    bool closed_ = false;
    std::int64_t takenFrames_ = 0;  // of the descriptions taken since Reset
};

}  // namespace AudioWM
