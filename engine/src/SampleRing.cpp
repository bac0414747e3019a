#include "engine/SampleRing.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace AudioWM {

void SampleRing::Resize(std::size_t capacity) {
    std::lock_guard<std::mutex> guard(lock_);
    if (count_ != 0) throw std::runtime_error("Try reallocating internal buffer but the queue is not empty");
    storage_.assign(capacity, 0.0f);
    readIndex_ = 0;
    writeIndex_ = 0;
}

void SampleRing::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) {
        if (count_ != 0) throw std::runtime_error("Try resetting the queue state but the queue is not empty");
        closed_ = false;
    }
    flushed_ = false;
    writerActive_ = false;
    taken_ = 0;
}

void SampleRing::Close() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
    }
    spaceAvailable_.notify_all();
    dataAvailable_.notify_all();
}

std::uint64_t SampleRing::Flush(std::uint64_t keepBefore) {
    std::uint64_t taken = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        taken = taken_;
        const std::uint64_t keep = keepBefore > taken_ ? std::min<std::uint64_t>(keepBefore - taken_, count_) : 0;
        if (keep > 0) {
            // The oldest samples stay; a reader goes on with them as usual.
            count_ = static_cast<std::size_t>(keep);
            writeIndex_ = (readIndex_ + count_) % storage_.size();
            return taken;
        }
        count_ = 0;
        readIndex_ = 0;
        writeIndex_ = 0;
        flushed_ = true;
        writerActive_ = false;
    }
    spaceAvailable_.notify_all();
    dataAvailable_.notify_all();
    return taken;
}

std::size_t SampleRing::Write(const float* samples, std::size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    if (closed_ || storage_.empty()) return 0;
    flushed_ = false;
    writerActive_ = true;
    const std::size_t capacity = storage_.size();
    std::size_t written = 0;
    while (written < count) {
        if (count_ == capacity && !closed_ && !flushed_) {
            // Full: wait until half the ring (or the rest of this write) is
            // free, so that the reader runs several blocks in a row instead
            // of handing over after each one.
            writerWants_ = std::min(count - written, std::max<std::size_t>(capacity / 2, 1));
            writerWaiting_ = true;
            // Let the reader go before waiting. Every wake-up is sent with
            // the lock released, so that on a shared processor the woken
            // thread does not run only to block on the lock.
            guard.unlock();
            dataAvailable_.notify_all();
            guard.lock();
            spaceAvailable_.wait(guard, [&] {
                return capacity - count_ >= writerWants_ || (readerWaiting_ && count_ < capacity) || closed_ ||
                       flushed_;
            });
            writerWaiting_ = false;
        }
        if (closed_ || flushed_) break;
        std::size_t stretch = std::min(count - written, capacity - count_);
        while (stretch > 0) {
            const std::size_t run = std::min(stretch, capacity - writeIndex_);
            std::memcpy(storage_.data() + writeIndex_, samples + written, run * sizeof(float));
            writeIndex_ = (writeIndex_ + run) % capacity;
            count_ += run;
            written += run;
            stretch -= run;
        }
    }
    writerActive_ = false;
    // A reader sleeps until what it asked for is there, or until the writer
    // of a closed ring is done: waking it for less would only cost a switch
    // of threads and put it back to sleep.
    const bool wake = readerWaiting_ && (count_ >= readerWants_ || closed_ || flushed_);
    guard.unlock();
    if (wake) dataAvailable_.notify_all();
    return written;
}

std::size_t SampleRing::Read(float* samples, std::size_t count, ReadEnd* end) {
    std::unique_lock<std::mutex> guard(lock_);
    std::size_t read = 0;
    ReadEnd how = ReadEnd::kComplete;
    bool wakeWriter = false;
    while (read < count) {
        // Wait for the whole remainder (as much as the ring holds), so that
        // the writer's small stretches do not each wake this thread.
        const std::size_t wanted = std::min(count - read, std::max<std::size_t>(storage_.size(), 1));
        const auto ready = [&] {
            return count_ >= wanted || flushed_ || (closed_ && !writerActive_);
        };
        if (!ready()) {
            readerWants_ = wanted;
            readerWaiting_ = true;
            // A writer waiting for more room than there is goes on now: this
            // reader can take nothing more before it writes.
            if (writerWaiting_ || wakeWriter) {
                wakeWriter = false;
                guard.unlock();
                spaceAvailable_.notify_all();
                guard.lock();
            }
            dataAvailable_.wait(guard, ready);
            readerWaiting_ = false;
            readerWants_ = 1;
        }
        if (count_ == 0) {
            if (flushed_ && !writerActive_) {
                flushed_ = false;
                how = ReadEnd::kFlushed;
            } else {
                how = ReadEnd::kClosed;
            }
            break;
        }
        const std::size_t capacity = storage_.size();
        std::size_t stretch = std::min(count - read, count_);
        while (stretch > 0) {
            const std::size_t run = std::min(stretch, capacity - readIndex_);
            std::memcpy(samples + read, storage_.data() + readIndex_, run * sizeof(float));
            readIndex_ = (readIndex_ + run) % capacity;
            count_ -= run;
            read += run;
            taken_ += run;
            stretch -= run;
        }
        // The writer is woken once the room it waits for is free.
        if (writerWaiting_ && capacity - count_ >= writerWants_) wakeWriter = true;
    }
    guard.unlock();
    if (wakeWriter) spaceAvailable_.notify_all();
    if (end != nullptr) *end = how;
    return read;
}

bool SampleRing::WaitReadable() {
    std::unique_lock<std::mutex> guard(lock_);
    if (count_ == 0 && !flushed_ && !(closed_ && !writerActive_)) {
        readerWaiting_ = true;
        dataAvailable_.wait(guard, [&] { return count_ > 0 || flushed_ || (closed_ && !writerActive_); });
        readerWaiting_ = false;
    }
    return count_ > 0;
}

std::size_t SampleRing::GetCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
}

std::size_t SampleRing::GetCapacity() const {
    std::lock_guard<std::mutex> guard(lock_);
    return storage_.size();
}

bool SampleRing::IsClosed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
}

void DescriptionQueue::Push(const BufferDescription& description) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        items_.push_back(description);
    }
    itemAvailable_.notify_all();
}

bool DescriptionQueue::Pop(BufferDescription* description) {
    std::unique_lock<std::mutex> guard(lock_);
    itemAvailable_.wait(guard, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    *description = items_.front();
    items_.pop_front();
    takenFrames_ += description->frames;
    return true;
}

bool DescriptionQueue::TryPop(BufferDescription* description) {
    std::lock_guard<std::mutex> guard(lock_);
    if (items_.empty()) return false;
    *description = items_.front();
    items_.pop_front();
    takenFrames_ += description->frames;
    return true;
}

void DescriptionQueue::Close() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
    }
    itemAvailable_.notify_all();
}

std::int64_t DescriptionQueue::Clear() {
    std::int64_t taken = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        items_.clear();
        taken = takenFrames_;
    }
    itemAvailable_.notify_all();
    return taken;
}

void DescriptionQueue::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) {
        if (!items_.empty()) throw std::runtime_error("Try resetting the queue state but the queue is not empty");
        closed_ = false;
    }
    takenFrames_ = 0;
}

std::size_t DescriptionQueue::GetSize() const {
    std::lock_guard<std::mutex> guard(lock_);
    return items_.size();
}

}  // namespace AudioWM
