#pragma once

// One embedder with what the stage keeps about it: the output ring into which
// the embedder's output thread writes the watermarked audio, and the
// counters and flags of the audio path, the status report, the time-code
// resynchronisation and the thread tuning of the output thread.
//
// Threads. The output thread (OnData) is the ring's only writer and the audio
// thread its only reader; our embedder libraries call OnData on the thread of
// AddAudioBuffer only for audio they pass through while nothing of theirs is
// queued (before the marking starts, or after it ended and the output thread
// was drained and stopped), so two calls never overlap. The ring mutex only
// pairs with the condition variable of file mode's bounded wait. The fields
// marked "audio thread" are written by the audio thread alone, except by the
// start-up before the session is handed over.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "EmbedderSessionBase.hpp"
#include "plugin/control/CloudState.hpp"
#include "plugin/stage/LogLimiter.hpp"

namespace quorvel::LUMO_STAGE_NS {

class alignas(64) EmbedderSession final : public EmbedderSessionBase {
public:
    // 8704 interleaved stereo frames. The indices run over twice the
    // capacity so that a full ring and an empty one differ.
    static constexpr uint32_t kRingSamples = 17408;
    static constexpr uint32_t kIndexModulo = 2 * kRingSamples;

    explicit EmbedderSession(std::string name);
    // Finalises an initialised embedder, then destroys one still held.
    ~EmbedderSession() override;

    void OnEvent(const QuorvelMedia::EmbedderEvent* event) override;
    void OnData(const char* data, uint64_t bytes, const void* userValue) override;

    // Samples held (0 empty, kRingSamples full).
    uint32_t RingCount() const {
        return Distance(readIndex_.load(std::memory_order_acquire), writeIndex_.load(std::memory_order_acquire));
    }
    static uint32_t Distance(uint32_t read, uint32_t write) {
        return write >= read ? write - read : write + kIndexModulo - read;
    }
    // Audio thread: copies `samples` from the read position into `out` and
    // advances the read index; the caller made sure they are held.
    void ReadRing(int32_t* out, uint32_t samples);
    // Audio thread: drops the oldest samples so that `keep` remain.
    void TrimRing(uint32_t keep);
    // Audio thread: waits on the ring until it holds `samples` or the
    // monotonic deadline passed; true when they are held.
    bool WaitForRing(uint32_t samples, int64_t timeoutNanoseconds);

    const std::string& Name() const { return name_; }

    CloudWmStatus Status() const { return static_cast<CloudWmStatus>(status_.load()); }
    void SetStatus(CloudWmStatus status) { status_.exchange(static_cast<int32_t>(status)); }

    // Written by the output thread, read by tests and logs.
    int64_t DroppedTotal() const { return droppedTotal_.load(std::memory_order_relaxed); }

    // Audio thread, live mode.
    bool underrun = false;
    std::atomic<int64_t> underrunTotal{0};

    // Thread tuning of the output thread: the audio thread records, the
    // output thread applies (see ThreadTuning.hpp).
    std::atomic<uint64_t> audioThreadScheduling{0};
    std::atomic<uint64_t> appliedScheduling{0};
    std::atomic<bool> proAudioRequested{false};
    std::atomic<uint64_t> requestedAffinity{0};

    // The status report's: when it last saw the underrun total change.
    int64_t underrunSeenTotal = 0;
    int64_t underrunSeenTime = 0;

    // Start-up: a certification channel keeps its time code.
    std::atomic<bool> noResynchronisation{false};
    // Wall-clock seconds; audio thread (the start-up sets the last
    // resynchronisation time before the hand-over).
    int64_t audioClockStart = 0;
    int64_t lastResynchronisation = 0;
    int64_t framesSinceClockStart = 0;
    int32_t resynchronisationCounter = 0;
    // Frames handed to the embedder since the start or the last error; stops
    // growing below 2^31 - 1.
    int64_t framesFed = 0;

    // The identifier the embedder announced last; 0 before.
    std::atomic<int64_t> currentIdentifier{0};
    std::atomic<bool> eventLogging{true};

private:
    void ApplyThreadTuning();

    int32_t ring_[kRingSamples] = {};
    alignas(64) std::atomic<uint32_t> readIndex_{0};
    alignas(64) std::atomic<uint32_t> writeIndex_{0};
    alignas(64) std::atomic<int64_t> droppedTotal_{0};
    LogLimiter overflowLimiter_;
    std::mutex ringMutex_;
    std::condition_variable ringCondition_;
    std::atomic<int32_t> status_{static_cast<int32_t>(CloudWmStatus::NoDLL)};
    std::string name_;
};

}  // namespace quorvel::LUMO_STAGE_NS
