/*
 * Passes PCM audio through a block-based watermark core on two worker threads and hands it back in
 * buffers of the size it came in. A push converts the samples to float, queues a description of
 * the buffer and writes the samples to the input ring. The embedding thread cuts that stream into
 * core blocks and fills the output ring, while the output thread matches descriptions with
 * samples, converts back to PCM and calls the receiver. Counts of samples consumed and produced,
 * with a held copy of the core's pending input, keep the stream's length when the core fails.
 * Closing the input ring starts the shutdown, which then travels down to the output thread.
 */
#include "engine/HybridEmbedder.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>

#include "dsp/KernelSlots.hpp"
#include "embedder_api/LayerProfiles.hpp"
#include "watermark/MathHelpers.hpp"

namespace AudioWM {
namespace {

// setpriority() takes this kernel id, which the pthread handle of a std::thread does not give.
int CurrentKernelThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

// The error is thrown again because an exception_ptr gives no other access to the object it holds.
std::string DescribeException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// A drain that gets no output from the core for this many blocks in a row
// gives up and pads the rest with silence (over 10 s of audio at 48 kHz).
constexpr int kDrainIdleBlocks = 1024;

// Unlike the plain remainder, the result lies in 0 to b - 1 for a negative a too: -3 modulo 10
// gives 7. It needs b > 0.
std::int64_t PositiveMod64(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

}  // namespace

// An empty clock falls back to the system's wall clock here; an empty factory is replaced later,
// in Start().
Hybrid_C_Embedder::Hybrid_C_Embedder(CoreFactory factory, WallClock clock)
    : factory_(std::move(factory)), clock_(clock ? std::move(clock) : WallClock(SystemWallClock)) {
    coreVersion_ = CoreVersionText();
}

// Destroying a std::thread that is still joinable ends the process, so the workers are joined
// first.
Hybrid_C_Embedder::~Hybrid_C_Embedder() { Stop(); }

// Runs on the callers' threads and on both workers, so the sink has to cope with concurrent calls.
// Note that the kind comes before the severity here, but after it in LayerAlarm.
void Hybrid_C_Embedder::RaiseAlarm(const char* text, std::int32_t kind, std::int32_t severity) {
    if (config_.alarmSink == nullptr) return;
    try {
        config_.alarmSink->OnLayerAlarm(LayerAlarm{severity, kind, text});
    } catch (...) {
        // A listener that throws must not take a worker thread down with it.
    }
}

// The event carries wall-clock time, whereas ReportPacket() stamps its events with a time its
// caller works out.
void Hybrid_C_Embedder::SendText(const char* text, std::int32_t layer) {
    if (config_.eventSink == nullptr) return;
    LayerEvent event;
    event.kind = 5;
    event.layer = layer;
    event.text = text;
    event.time = MillisecondsSinceEpoch(clock_());
    try {
        config_.eventSink->OnLayerEvent(event);
    } catch (...) {}
}

// The alarm is raised after the lock is released, so that a listener runs without errorLock_ held.
void Hybrid_C_Embedder::CollectException(std::exception_ptr error) {
    const std::string text = "Embedder thread error: " + DescribeException(error);
    {
        std::lock_guard<std::mutex> guard(errorLock_);
        errors_.push_back(error);
    }
    RaiseAlarm(text.c_str(), 2);
}

// The caller learns of a failure through the null pointer left in *buffer, whether the type is
// unknown or the allocation threw. The channel count comes from the configuration, so this does
// not depend on Start() having set channels_.
void Hybrid_C_Embedder::CreateSampleBuffer(AWM_SampleBuffer** buffer, int frames, int sampleType) {
    if (buffer == nullptr) return;
    *buffer = nullptr;
    if (sampleType != 0 && sampleType != 1) return;
    try {
        *buffer = new AWM_SampleBufferAlloc(sampleType, frames, config_.channels);
    } catch (...) {
        *buffer = nullptr;
    }
}

void Hybrid_C_Embedder::DeleteSampleBuffer(AWM_SampleBuffer** buffer) {
    if (buffer == nullptr) return;
    delete *buffer;
    *buffer = nullptr;
}

// Returns 0 while there is room, 1 within four units of full and 2 when full. With ringUnits_ at
// 10, state 1 begins at 6 units. A ring without capacity reports 0.
std::int32_t Hybrid_C_Embedder::GetQueueState(std::int32_t* state) {
    const std::size_t count = inputRing_.GetCount();
    const std::size_t capacity = inputRing_.GetCapacity();
    std::int32_t value = 0;
    if (capacity > 0 && count >= capacity) {
        value = 2;
    } else if (ringUnits_ > 4 && count >= static_cast<std::size_t>(ringUnits_ - 4) * kRingUnit) {
        value = 1;
    }
    if (state != nullptr) *state = value;
    return value;
}

// The value is inverted with respect to running_: 0 means running, 1 means not running.
void Hybrid_C_Embedder::GetRunState(std::int32_t* state) {
    if (state != nullptr) *state = running_.load() ? 0 : 1;
}

// Takes effect when the embedding thread next enters ApplyMarkingSwitches(), at a block boundary.
void Hybrid_C_Embedder::SetBypass(bool on) { bypass_.store(on); }

// This leaves a request behind and does not touch the core: the embedding thread applies it before
// its next block, so audio already inside the ring may come out unmarked as well.
std::int32_t Hybrid_C_Embedder::StopMarking() {
    if (!running_.load()) return -1;
    markingRequest_.store(false);
    return 0;
}

std::int32_t Hybrid_C_Embedder::StartMarking() {
    if (!running_.load()) return -1;
    // A layer whose marking mode is off stays unmarked.
    if (markingWanted_) markingRequest_.store(true);
    return 0;
}

void Hybrid_C_Embedder::Flush() {
    // Keeps pushes out while descriptions and samples are cleared, since the two have to go on
    // matching.
    std::lock_guard<std::mutex> push(pushLock_);
    // The output thread may already be rebuilding a buffer: the input that
    // buffer still needs stays queued, so that it comes back whole. Every
    // sample read past the buffers still described (the queued buffers'
    // samples inside the core and in the output ring) is described as the
    // layer's own, so that the output thread reads it and drops it: the next
    // buffer pushed comes back with its own samples, and the embedding thread
    // never waits on a full output ring that nobody reads.
    const auto channels = static_cast<std::uint64_t>(channels_);
    // Descriptions count frames and the ring counts samples, hence the factor.
    const std::uint64_t described = static_cast<std::uint64_t>(descriptions_.Clear()) * channels;
    const std::uint64_t read = inputRing_.Flush(described);
    // With 2 channels, 100 frames still described make 200 samples; if 512 were read, the
    // remaining 312 become one internal description of 156 frames. Without threads there is no
    // reader to match, so nothing is queued.
    if (threadsCreated_ && read > described) {
        BufferDescription rest{static_cast<std::int64_t>((read - described) / channels), nullptr, bytesPerSample_,
                               fourByte_};
        rest.internal = true;
        descriptions_.Push(rest);
    }
    RaiseAlarm("The queue has been flushed", 2);
}

// The lock covers both the description and the samples, so that two callers cannot queue them in
// different orders. It also protects conversion_, which is shared with PushNoiseBlock().
void Hybrid_C_Embedder::PushInputBuffer(AWM_SampleBuffer* buffer) {
    std::lock_guard<std::mutex> push(pushLock_);
    if (buffer == nullptr || stop_.load()) return;
    {
        // The embedding thread sleeps on this flag before it reads its first block, so the first
        // push has to release it.
        std::lock_guard<std::mutex> guard(firstInputLock_);
        if (!firstInputSeen_) {
            firstInputSeen_ = true;
            firstInputSignal_.notify_all();
        }
    }
    const std::int64_t frames = buffer->GetFrames();
    const std::size_t n = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_);
    // The scratch buffer grows to the largest push so far and is not shrunk, so its size may
    // exceed n.
    if (conversion_.size() < n) conversion_.resize(n);
    // A failed conversion is replaced by silence of the same length: dropping the samples would
    // shift the buffers that follow against their descriptions.
    if (PcmToFloat(buffer->GetData(), static_cast<std::int32_t>(frames), conversion_.data(), bytesPerSample_, channels_,
                   1, integerScale_, false) != 0) {
        RaiseAlarm("Case not Treated convertBuf2Float()", 2);
        std::fill(conversion_.begin(), conversion_.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
    }
    // The description goes in before the samples. Writing can wait on a full ring, and for a
    // buffer larger than the rings room appears only once the output thread drains the far end,
    // which it cannot do without the description.
    descriptions_.Push(BufferDescription{frames, buffer->GetUserData(), bytesPerSample_, fourByte_});
    inputRing_.Write(conversion_.data(), n);
}

// Feeds generated noise through the core without returning it: the internal mark makes the output
// thread read and drop the result. The buffer supplies just the frame count; its contents are
// neither read nor changed.
void Hybrid_C_Embedder::PushNoiseBlock(AWM_SampleBuffer* buffer, GaussianNoise* noise) {
    std::lock_guard<std::mutex> push(pushLock_);
    if (buffer == nullptr || noise == nullptr || !running_.load() || stop_.load()) return;
    const std::int64_t frames = buffer->GetFrames();
    if (frames <= 0) return;
    {
        std::lock_guard<std::mutex> guard(firstInputLock_);
        if (!firstInputSeen_) {
            firstInputSeen_ = true;
            firstInputSignal_.notify_all();
        }
    }
    const std::size_t n = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_);
    if (conversion_.size() < n) conversion_.resize(n);
    // One draw per sample, so the channels get different noise.
    for (std::size_t i = 0; i < n; ++i) conversion_[i] = noise->Next();
    BufferDescription description{frames, nullptr, bytesPerSample_, fourByte_};
    description.internal = true;
    descriptions_.Push(description);
    inputRing_.Write(conversion_.data(), n);
}

// Checks the configuration, builds the core, sets up the time base and starts the threads last,
// because they use all of that state without a lock. A core built before a later step fails is
// released again. A call while running returns true and changes nothing.
bool Hybrid_C_Embedder::Start() {
    if (running_.load()) return true;
    // Without identifier bits a leftover identifier is replaced by zero before the range check
    // sees it.
    identifier_ = config_.identifierBits != 0 ? config_.identifier : AL::Type::Int128(0);
    // What the identifier leaves is shared by the time code and the extra bits.
    const std::int32_t rest = config_.totalBits - config_.identifierBits;
    const int check = QuorvelMedia::CheckPayloadRange(config_.identifierBits, rest, identifier_,
                                                      AL::Type::Int128(static_cast<long long>(config_.firstTimecode)));
    if (check != 0) {
        const std::string text = QuorvelMedia::PayloadCheckErrorIdToMessage(check);
        RaiseAlarm(text.c_str(), 5);
        return false;
    }
    // Up to 16 bits are handled as two-byte samples and 17 to 32 bits as four-byte ones; this
    // fixes the layout for input and output alike.
    if (config_.bitsPerSample <= 16) {
        bytesPerSample_ = 2;
        fourByte_ = 0;
    } else if (config_.bitsPerSample <= 32) {
        bytesPerSample_ = 4;
        fourByte_ = 1;
    } else {
        RaiseAlarm("Bits per symbol should be between 16 and 32.", 6);
        return false;
    }
    channels_ = std::max(1, config_.channels);
    // Finds the first k whose k + 1 units hold the needed samples, then adds six for slack. If 10
    // units are needed and ringUnits_ is 2, k goes from 3 to 9 and the ring gets 15 units.
    std::int32_t k = ringUnits_ + 1;
    while (static_cast<std::int64_t>(k + 1) * kRingUnit <
           static_cast<std::int64_t>(channels_) * config_.blockFactor * 512) {
        ++k;
    }
    ringUnits_ = k + 6;
    // Full scale of a signed 32-bit or 16-bit sample, which PcmToFloat() uses when a buffer is
    // pushed.
    integerScale_ = fourByte_ ? 2147483648.0 : 32768.0;

    // Has to come before the factory call and the time base setup, both of which read the
    // configuration.
    if (config_.UpdateAndCheckSettingsConsistency() < 0) {
        RaiseAlarm("Error in method: UpdateAndCheckSettingsConsistency(), object m_sConfigParamsLayer1SC", 0);
        RaiseAlarm("Error during the initialization of the layers", 5);
        return false;
    }
    // Lets the factory tell a refused payload from other failures; it changes nothing but the
    // alarm text.
    bool payloadFailed = false;
    const auto alarm = [this](const char* text, std::int32_t kind) {
        RaiseAlarm(text, kind);
    };
    // A factory that throws is treated like one that returns null: both end at the check below.
    try {
        core_ = (factory_ ? factory_ : CoreFactory(DefaultCoreFactory()))(config_, alarm, &payloadFailed);
    } catch (const std::exception& e) {
        RaiseAlarm(e.what(), 5);
        core_.reset();
    }
    if (!core_) {
        RaiseAlarm(payloadFailed ? "Error during the configuration of the layer 1 Video Sync"
                                 : "Error during the initialization of the layers",
                   5);
        return false;
    }
    // Counts the samples of the channels together, which is why EmbeddingLoop() divides it by
    // channels_ to get frames. The block buffers are sized from it, so zero or less is refused.
    blockSize_ = core_->GetBlockSize();
    if (blockSize_ <= 0) {
        RaiseAlarm("Error during the initialization of the layers", 5);
        core_.reset();
        return false;
    }
    // markingWanted_ keeps the configured mode, while markingStarted_ mirrors the state the core
    // is in and has to change along with it.
    markingWanted_ = config_.markingMode != 0;
    markingStarted_ = markingWanted_;
    if (!markingWanted_) core_->StopMarking();
    // Request and applied state start equal, so the first block sends no start or stop event. A
    // bypass set here is carried out by that first block.
    markingRequest_.store(true);
    markingApplied_ = true;
    bypass_.store(config_.bypass);
    // Bypass sets the configuration's plain conversion too; only a plain
    // conversion asked for on its own holds for marked audio.
    plainConfigured_ = config_.plainConversion && !config_.bypass;

    const PayloadPartSizes sizes = ComputePayloadPartSizes(config_);
    singlePacketType_ = sizes.unsplit;
    // With 64 bits in total, 32 for the identifier and 4 extra, the time code gets 28 bits and
    // loopBits is 32, the time code and extra bits together.
    TimeBase::Setup setup;
    setup.fileMode = config_.fileMode != 0;
    setup.timecodeBits = config_.totalBits - config_.identifierBits - config_.extraBits;
    setup.extraBits = config_.extraBits;
    setup.loopBits = rest;
    setup.layerCount = config_.signal.layerCount;
    setup.samplesPerPeriod = config_.samplesPerPeriod;
    setup.sampleRate = config_.sampleRate;
    setup.firstTimecode = config_.firstTimecode;
    setup.lastTimecode = config_.timecodeLoopLimit;
    timeBase_.Configure(setup, clock_);
    timecode_ = config_.firstTimecode;

    // This goes out through the alarm sink with its own severity although nothing has failed.
    char level[64];
    std::uint32_t capacity = sizeof(level);
    if (SimdLevelName(level, &capacity) == 0) {
        char text[96];
        std::snprintf(text, sizeof(text), "SIMD level used: %s", level);
        RaiseAlarm(text, 11, 4);
    }
    // A start value the time base refuses ends the start here, while there is still no thread to
    // join.
    if (config_.firstTimecode != 0 && !timeBase_.SetFileTimecode(config_.firstTimecode)) {
        RaiseAlarm("Hybrid_C_Embedder::SetTimecode on layer 1 error: Invalid timecode provided.", 4);
        core_.reset();
        return false;
    }
    try {
        // Allocation and thread creation can both throw, so they share one handler.
        inputRing_.Resize(static_cast<std::size_t>(ringUnits_) * kRingUnit);
        outputRing_.Resize(static_cast<std::size_t>(ringUnits_) * kRingUnit);
        descriptions_.Reset();
        inputRing_.Reset();
        outputRing_.Reset();
        // Waits for both threads, so that their kernel ids are stored before SetThreadPriority()
        // can need them.
        CreateThreads(true);
    } catch (const std::exception& e) {
        RaiseAlarm(e.what(), 2);
        core_.reset();
        return false;
    }
    threadsCreated_ = true;
    running_.store(true);
    return true;
}

// Needs both threads to be joined: the counters below are reset without a lock, and starting a
// thread makes them visible to it. After a restart, positions count from zero again on both sides.
void Hybrid_C_Embedder::CreateThreads(bool waitForStart) {
    {
        std::lock_guard<std::mutex> guard(startLock_);
        threadsStarted_ = 0;
    }
    consumedTotal_ = 0;
    producedTotal_ = 0;
    heldStart_ = 0;
    heldCount_ = 0;  // a reset core holds nothing
    // The first payload is an identifier when identifiers and time codes travel in separate
    // packets.
    idTurn_ = true;
    plainApplied_ = plainConfigured_ || !markingStarted_;
    {
        // The entry at position 0 gives ConvertOutput() a rule for the very first sample.
        std::lock_guard<std::mutex> guard(conversionLock_);
        conversionChanges_.clear();
        conversionChanges_.push_back(ConversionChange{0, plainApplied_});
    }
    embeddingThread_ = std::thread(&Hybrid_C_Embedder::EmbeddingThread, this);
    // The predicate covers a thread that signalled before this wait began, as well as spurious
    // wake-ups.
    if (waitForStart) {
        std::unique_lock<std::mutex> guard(startLock_);
        startSignal_.wait(guard, [&] { return threadsStarted_ >= 1; });
    }
    outputThread_ = std::thread(&Hybrid_C_Embedder::OutputThread, this);
    if (waitForStart) {
        std::unique_lock<std::mutex> guard(startLock_);
        startSignal_.wait(guard, [&] { return threadsStarted_ >= 2; });
    }
}

void Hybrid_C_Embedder::JoinThreads() {
    // Called without any lock held: the threads take the ring, queue and
    // start locks on their way out.
    if (embeddingThread_.joinable()) embeddingThread_.join();
    // Comes second because the output thread leaves its loop after the embedding thread has closed
    // the output ring and the descriptions.
    if (outputThread_.joinable()) outputThread_.join();
}

// What was queued before the call is still processed and delivered, so this can take as long as
// the receiver needs for it.
void Hybrid_C_Embedder::Stop() {
    if (!threadsCreated_) {
        core_.reset();
        return;
    }
    {
        // An embedding thread that has had no input yet is still asleep on this flag and could not
        // be joined otherwise.
        std::lock_guard<std::mutex> guard(firstInputLock_);
        firstInputSeen_ = true;
    }
    firstInputSignal_.notify_all();
    // Further pushes return at once from here on, before the ring is closed to them.
    stop_.store(true);
    inputRing_.Close();
    JoinThreads();
    threadsCreated_ = false;
    running_.store(false);
    // The core goes last, since the embedding thread uses it until it is joined.
    core_.reset();
}

// Delivers what is queued, resets the core and begins a new stream on fresh threads. It returns
// false if that fails, and the object then counts as stopped.
bool Hybrid_C_Embedder::RestartThreads() {
    if (!threadsCreated_) return true;  // no threads to restart
    // Held to the end, so that no push or flush meets the rings between closing and reset.
    std::lock_guard<std::mutex> push(pushLock_);
    {
        std::lock_guard<std::mutex> guard(firstInputLock_);
        firstInputSeen_ = true;
    }
    firstInputSignal_.notify_all();
    stop_.store(true);
    inputRing_.Close();
    JoinThreads();  // the old threads deliver everything queued first
    // Cleared after the join; the callers waiting on the push lock then find the stream open
    // again.
    stop_.store(false);
    if (core_) core_->Reset();
    {
        std::lock_guard<std::mutex> guard(firstInputLock_);
        // The new embedding thread waits for its own first push, as after Start().
        firstInputSeen_ = false;
    }
    try {
        descriptions_.Reset();
        inputRing_.Reset();
        outputRing_.Reset();
        // Does not wait for the new threads to report in.
        CreateThreads(false);
    } catch (const std::exception& e) {
        RaiseAlarm(e.what(), 2);
        threadsCreated_ = false;
        running_.store(false);
        return false;
    }
    return true;
}

// Keeps a copy of the input the core has not given back yet, in a circular buffer. ProcessBlock()
// adds to it before the core runs and takes out as many samples as the core produces, so the front
// stays aligned with the next output sample.
void Hybrid_C_Embedder::HoldInput(const float* samples, std::size_t count) {
    // Growing at least doubles the size and straightens the contents, so the start returns to 0.
    if (heldCount_ + count > held_.size()) {
        std::vector<float> grown(std::max(held_.size() * 2, heldCount_ + count));
        CopyHeld(grown.data(), heldCount_);
        held_.swap(grown);
        heldStart_ = 0;
    }
    const std::size_t size = held_.size();
    // With size 8, start 6 and one sample held, three new samples begin at index 7: one goes there
    // and two wrap to indexes 0 and 1.
    const std::size_t end = (heldStart_ + heldCount_) % size;
    const std::size_t first = std::min(count, size - end);
    std::memcpy(held_.data() + end, samples, first * sizeof(float));
    std::memcpy(held_.data(), samples + first, (count - first) * sizeof(float));
    heldCount_ += count;
}

// Copies from the front without removing anything. The count must not exceed heldCount_, which
// both callers ensure.
void Hybrid_C_Embedder::CopyHeld(float* samples, std::size_t count) const {
    if (count == 0) return;
    const std::size_t first = std::min(count, held_.size() - heldStart_);
    std::memcpy(samples, held_.data() + heldStart_, first * sizeof(float));
    std::memcpy(samples + first, held_.data(), (count - first) * sizeof(float));
}

// A null target drops the samples. The return value can be less than asked for, and the rest of
// the target is then left as it was.
std::size_t Hybrid_C_Embedder::TakeHeld(float* samples, std::size_t count) {
    const std::size_t n = std::min(count, heldCount_);
    if (samples != nullptr) CopyHeld(samples, n);
    // The test also avoids a modulo by zero while held_ has no storage yet.
    if (n > 0) heldStart_ = (heldStart_ + n) % held_.size();
    heldCount_ -= n;
    return n;
}

// Output goes through here so that producedTotal_ matches what the ring received; the drain, the
// silence owed and the conversion changes are computed from it.
void Hybrid_C_Embedder::WriteOutput(const float* samples, std::size_t count) {
    if (count == 0) return;
    outputRing_.Write(samples, count);
    producedTotal_ += static_cast<std::int64_t>(count);
}

void Hybrid_C_Embedder::EmbeddingThread() {
    embeddingThreadId_.store(CurrentKernelThreadId());
    try {
        idPayloadLength_ = core_->GetPayloadSize();
        // A single packet type carries both parts in one payload, so both lengths are the same.
        tcPayloadLength_ = singlePacketType_ ? idPayloadLength_ : core_->GetPayloadSize2();
        payloadBits_.assign(
            static_cast<std::size_t>(std::max({idPayloadLength_, tcPayloadLength_, config_.totalBits, 1})), 0);
        SendText("Starting the embedding process");
        timeBase_.InitLiveFromClock();
    } catch (...) {
        CollectException(std::current_exception());
        // A failed setup leaves the thread running: ProcessBlock() then copies its input through.
        coreFailed_ = true;
    }
    {
        // Counted after a failure too, since Start() waits for it.
        std::lock_guard<std::mutex> guard(startLock_);
        ++threadsStarted_;
    }
    startSignal_.notify_all();
    {
        std::unique_lock<std::mutex> guard(firstInputLock_);
        firstInputSignal_.wait(guard, [&] { return firstInputSeen_; });
    }
    try {
        EmbeddingLoop();
    } catch (...) {
        CollectException(std::current_exception());
        // Keep the stream whole: what is still queued passes unmarked.
        std::vector<float> block(static_cast<std::size_t>(std::max(blockSize_, 1)));
        for (;;) {
            SampleRing::ReadEnd end = SampleRing::ReadEnd::kComplete;
            const std::size_t n = inputRing_.Read(block.data(), block.size(), &end);
            consumedTotal_ += static_cast<std::int64_t>(n);
            // What earlier reads took in and nobody wrote out, without the block just read. With
            // 3000 consumed, 1000 of them new, and 1500 produced, 500 samples of silence go out
            // before the block; later rounds owe nothing.
            const std::int64_t owed = consumedTotal_ - static_cast<std::int64_t>(n) - producedTotal_;
            if (owed > 0) {
                std::vector<float> silence(static_cast<std::size_t>(owed), 0.0f);
                WriteOutput(silence.data(), silence.size());
            }
            WriteOutput(block.data(), n);
            // Tested after the write because the closing read can still return samples.
            if (end == SampleRing::ReadEnd::kClosed) break;
        }
    }
    // The output thread may be asleep on the ring or on the descriptions, so both are closed; once
    // nothing is left in them it ends.
    outputRing_.Close();
    descriptions_.Close();
    SendText("End of the embedding process");
}

// Reads whole blocks until the ring closes, then drains the core. It aims to leave producedTotal_
// equal to consumedTotal_, so that each description finds its samples.
void Hybrid_C_Embedder::EmbeddingLoop() {
    const auto block = static_cast<std::size_t>(blockSize_);
    std::vector<float> input(block);
    std::vector<float> output(block);
    bool firstBlock = true;
    bool end = false;
    const bool live = config_.fileMode == 0;
    // Writes what the core produced, never more than the input so far: the
    // zeros padding a short last block do not come back.
    const auto emit = [&](std::int32_t produced) {
        // With 1000 samples consumed and 900 produced, a result of 512 is cut to 100.
        const std::int64_t room = consumedTotal_ - producedTotal_;
        const auto keep = static_cast<std::size_t>(std::clamp<std::int64_t>(produced, 0, room));
        WriteOutput(output.data(), keep);
    };
    while (!end) {
        SampleRing::ReadEnd how = SampleRing::ReadEnd::kComplete;
        const std::size_t n = inputRing_.Read(input.data(), block, &how);
        // A read interrupted by a flush is dropped and not counted, so no output is owed for it.
        if (how == SampleRing::ReadEnd::kFlushed) continue;
        if (how == SampleRing::ReadEnd::kClosed) {
            // The close may arrive with a last short block, which is still processed before the
            // loop ends.
            end = true;
            if (n == 0) break;
        }
        if (n < block) std::fill(input.begin() + static_cast<std::ptrdiff_t>(n), input.end(), 0.0f);
        // Counts the real samples, not the padding; emit and the drain rely on that.
        consumedTotal_ += static_cast<std::int64_t>(n);
        const std::int32_t produced = ProcessBlock(input.data(), output.data());
        if (produced < 0) {
            // The core failed for good: what it held (this block included)
            // comes back unmarked, and from here on the input passes through.
            std::vector<float> held(heldCount_);
            TakeHeld(held.data(), held.size());
            // The held copy includes the padding of a short last block, so it is cut to what is
            // owed.
            const std::int64_t owed = consumedTotal_ - producedTotal_;
            WriteOutput(held.data(), static_cast<std::size_t>(
                                         std::clamp<std::int64_t>(static_cast<std::int64_t>(held.size()), 0, owed)));
        } else {
            emit(produced);
        }
        // A failed block counts as zero frames of output but a full block of input.
        timeBase_.EndBlock(std::max(produced, 0) / channels_, static_cast<std::int64_t>(block) / channels_);
        sampleCounter_ += std::max(produced, 0) / channels_;
        // In live mode the time base is asked to synchronise again once the first block is
        // through; a file keeps its own count.
        if (live && firstBlock) timeBase_.RequestResync();
        firstBlock = false;
    }

    // Drain what the core still holds by feeding silence through the same
    // path, keeping only the samples still owed.
    std::fill(input.begin(), input.end(), 0.0f);
    int idle = 0;
    // The idle limit counts blocks in a row without output, so a slow core is not cut off as long
    // as it delivers now and then.
    while (producedTotal_ < consumedTotal_ && idle < kDrainIdleBlocks) {
        const std::int32_t produced = ProcessBlock(input.data(), output.data());
        if (produced <= 0) {
            ++idle;
            // The failure has set coreFailed_, so another call would return the silence fed in as
            // if it were output. Leaving here lets the held samples be written below.
            if (produced < 0) break;
            continue;
        }
        idle = 0;
        emit(produced);
    }
    if (producedTotal_ < consumedTotal_) {
        RaiseAlarm("The watermark core stopped producing output; the end of the stream passes unmarked", 2);
        std::vector<float> rest(static_cast<std::size_t>(consumedTotal_ - producedTotal_), 0.0f);
        TakeHeld(rest.data(), rest.size());  // what the core held, then silence
        WriteOutput(rest.data(), rest.size());
    }
}

// Returns the number of samples in output, from 0 to blockSize_, or -1 for the block on which the
// core fails. Calls after that copy the input through and return a full block.
std::int32_t Hybrid_C_Embedder::ProcessBlock(const float* input, float* output) {
    if (coreFailed_) {
        std::copy(input, input + blockSize_, output);
        return blockSize_;
    }
    try {
        // Comes before HoldInput() because it uses heldCount_ as the number of samples that went
        // in under the previous setting.
        ApplyMarkingSwitches();
        HoldInput(input, static_cast<std::size_t>(blockSize_));
        const TimeBase::BlockStart start = timeBase_.BeginBlock();
        // The time base can demand an identifier packet next, which overrides the alternation in
        // NewPayload().
        if (start.identifierTurn && !singlePacketType_) idTurn_ = true;
        // The position found also restarts sampleCounter_, from which packet times are computed.
        // syncFlag stays set until HandleLayerStatus() has used it.
        if (start.syncPosition) {
            config_.syncPosition = *start.syncPosition;
            config_.syncFlag = true;
            sampleCounter_ = *start.syncPosition;
        }
        const bool due = core_->IsPayloadDue() || start.payloadDue;
        // Goes in as a request and comes back as the result: 2 is the value HandleLayerStatus()
        // treats as a resynchronisation.
        std::int32_t status = config_.syncFlag ? 2 : 0;
        std::int32_t position = 0;
        std::int32_t offset = 0;
        std::int32_t produced = 0;
        if (core_->Analyse(input, blockSize_, &status, &position, &offset) != 0) {
            // The block is still marked out, unmarked, so that the stream
            // stays whole and aligned.
            if (!analysisAlarmSent_) {
                RaiseAlarm("Block analysis failed: the block passes unmarked", 0);
                analysisAlarmSent_ = true;
            }
            // Marking is off for this one call and then restored, so markingStarted_ stays true to
            // the core's state for the next block.
            if (markingStarted_) core_->StopMarking();
            const std::int32_t r = core_->Synthesise(input, blockSize_, output, &produced);
            if (markingStarted_) core_->StartMarking();
            if (r != 0) throw std::runtime_error("block synthesis failed");
            produced = std::clamp(produced, 0, blockSize_);
            // Replaces the core's output with the held input for the same stretch.
            TakeHeld(output, static_cast<std::size_t>(produced));
            return produced;
        }
        // With several layers the analysis status drives the payloads; with one layer it is the
        // symbol clock or the time base.
        if (config_.signal.layerCount > 1) {
            if (status != 0) HandleLayerStatus(status, position, offset);
        } else if (due) {
            NewPayload();
        }
        if (core_->Synthesise(input, blockSize_, output, &produced) != 0) {
            // Caught at the end of this function, which turns it into the -1 that makes the caller
            // pass the held input on.
            throw std::runtime_error("block synthesis failed");
        }
        produced = std::clamp(produced, 0, blockSize_);
        // Unmarked output is the held input itself, exact to the bit.
        TakeHeld(markingStarted_ ? nullptr : output, static_cast<std::size_t>(produced));
        return produced;
    } catch (...) {
        CollectException(std::current_exception());
        coreFailed_ = true;
        return -1;
    }
}

// Runs on the embedding thread between blocks, so other threads can ask for a change without
// calling the core themselves.
void Hybrid_C_Embedder::ApplyMarkingSwitches() {
    const bool request = markingRequest_.load();
    // Events follow the start and stop requests alone; a bypass switches the marking without
    // sending one.
    if (request != markingApplied_) {
        markingApplied_ = request;
        SendText(request ? "Starting Layer 0" : "Stopping Layer 0",
                 config_.layers.empty() ? -1 : config_.layers.front().layerType);
    }
    const bool mark = markingWanted_ && markingApplied_ && !bypass_.load();
    if (mark != markingStarted_) {
        if (mark) {
            core_->StartMarking();
        } else {
            core_->StopMarking();
        }
        markingStarted_ = mark;
    }
    // Unmarked output does without the marked conversion, and a configured plain conversion holds
    // in both states.
    const bool plain = plainConfigured_ || !markingStarted_;
    if (plain == plainApplied_) return;
    plainApplied_ = plain;
    // Unmarked output is the held input itself, from the next sample on. Once
    // marking resumes, the samples the core already holds still come out
    // unmarked: they keep their exact conversion.
    const std::int64_t at = producedTotal_ + (plain ? 0 : static_cast<std::int64_t>(heldCount_));
    std::lock_guard<std::mutex> guard(conversionLock_);
    // A stop that comes before the held samples of a start are out takes
    // over from there: the changes stay in order of position.
    while (conversionChanges_.size() > 1 && conversionChanges_.back().at >= at) conversionChanges_.pop_back();
    // With 9600 samples produced and 1024 held, a start takes effect at 10624. If a stop follows
    // at 9800, the entry at 10624 is removed and the stop goes in at 9800. One entry is kept so
    // that the output thread still has a rule in force.
    conversionChanges_.push_back(ConversionChange{at, plain});
}

// Converts a stretch of output that may cross one or more changes between plain and marked
// conversion, splitting it at their positions. The position at counts output samples since the
// threads were created, the same scale as producedTotal_.
bool Hybrid_C_Embedder::ConvertOutput(const float* samples, std::size_t count, std::int64_t at, void* pcm,
                                      std::int32_t bytesPerSample) {
    bool ok = true;
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t position = at + static_cast<std::int64_t>(done);
        bool plain = true;
        std::int64_t until = INT64_MAX;
        {
            std::lock_guard<std::mutex> guard(conversionLock_);
            // An entry is finished once its successor has begun, since positions rise from one
            // call to the next.
            while (conversionChanges_.size() >= 2 && conversionChanges_[1].at <= position) {
                conversionChanges_.pop_front();
            }
            if (!conversionChanges_.empty()) plain = conversionChanges_.front().plain;
            // After the removals above this lies beyond position, so n is at least 1 and the loop
            // advances. From 100 with 50 samples and a change at 120, it converts 20 and then 30.
            if (conversionChanges_.size() >= 2) until = conversionChanges_[1].at;
        }
        const auto n =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count - done), until - position));
        // Runs outside the lock, so the embedding thread is not held up by it. A failure is
        // remembered but the remaining parts are still converted.
        if (FloatToPcm(samples + done, static_cast<std::int32_t>(n),
                       static_cast<char*>(pcm) + done * static_cast<std::size_t>(bytesPerSample), bytesPerSample,
                       &dither_, plain) != 0) {
            ok = false;
        }
        done += n;
    }
    return ok;
}

// Returns true only when the core has accepted the bits, which is the callers' condition for
// reporting a packet. A count beyond the prepared bits is filled up with zeros.
bool Hybrid_C_Embedder::LoadPayload(std::int32_t count, bool firstPart, bool resync) {
    if (count <= 0) return false;
    if (static_cast<std::size_t>(count) > payloadBits_.size()) payloadBits_.resize(static_cast<std::size_t>(count), 0);
    if (core_->SetPayload(count, payloadBits_.data(), firstPart, resync) != 0) {
        RaiseAlarm("Error in method: aspm_emb_set_payload_and_resync()", 0);
        return false;
    }
    return true;
}

// With three layers in a cyclic scheme, slot 1 and a layer offset of 2 give 23 + (3 mod 3) = 23.
// Schemes that are not cyclic report 5.
std::int32_t Hybrid_C_Embedder::PacketLayerNumber() const {
    if (!IsCyclicScheme(config_.signal.payloadScheme)) return 5;
    const std::int32_t count = config_.signal.layerCount;
    if (count <= 1) return config_.layers.empty() ? 5 : config_.layers.front().layerType;
    return 23 + PositiveMod(slotIndex_ + core_->GetLayerOffset(), count);
}

// Unless verbose is set, one packet is reported and later ones are silent. While marking is off
// nothing is sent and the first report stays pending.
void Hybrid_C_Embedder::ReportPacket(std::int32_t kind, const AL::Type::Int128& value, std::int64_t timeMs,
                                     std::int32_t layer) {
    if (!markingStarted_ || config_.eventSink == nullptr) return;
    if (!config_.verbose && !firstPacketPending_) return;
    firstPacketPending_ = false;
    LayerEvent event;
    event.kind = kind;
    event.layer = layer;
    const char* prefix = kind == 0   ? "New Packet, TC embedded: "
                         : kind == 2 ? "New Packet, ID embedded: "
                                     : "New Packet, TS embedded: ";
    std::string text = prefix;
    {
        std::ostringstream digits;
        digits << value;
        text += digits.str();
    }
    event.text = text;
    event.value = value;
    event.time = timeMs;
    try {
        config_.eventSink->OnLayerEvent(event);
    } catch (...) {}
}

// With one payload layer every payload restarts the packet where the symbol
// clock ended the last one, identifier payloads included, so that packets
// keep the layer's time-code period. A resynchronising load re-queues the
// frames still waiting in the scheduler onto the new packet: with no
// watermark found in the input to move to, it would start each identifier
// packet that many blocks early and cut the packet before it short.
void Hybrid_C_Embedder::NewPayload() {
    // Separate packets alternate between identifier and time code; a single packet type carries
    // both each time.
    const bool carriesId = singlePacketType_ || idTurn_;
    if (!singlePacketType_) idTurn_ = !idTurn_;
    const std::int32_t idBits = config_.identifierBits;
    const std::int32_t rest = config_.totalBits - idBits;
    // Stream time in milliseconds: 96000 frames at 48000 Hz give 2000.
    const std::int64_t streamMs = sampleCounter_ * 1000 / static_cast<std::int64_t>(config_.sampleRate);
    // Clears what the previous payload left, since the loops below may fill fewer bits than the
    // core is given.
    std::fill(payloadBits_.begin(), payloadBits_.end(), 0);
    if (carriesId && idBits > 0) {
        for (std::int32_t i = 0; i < idBits && static_cast<std::size_t>(i) < payloadBits_.size(); ++i) {
            // Lowest bit first: an identifier of 5 begins 1, 0, 1.
            payloadBits_[static_cast<std::size_t>(i)] = ((identifier_ >> i) & AL::Type::Int128(1)) != 0 ? 1 : 0;
        }
        // The payload ends here if the identifier travels alone. Without identifier bits this
        // point is not reached, and an identifier turn carries the time code instead.
        if (!singlePacketType_ || rest <= 0) {
            if (LoadPayload(idPayloadLength_, true, false)) ReportPacket(2, identifier_, streamMs, PacketLayerNumber());
            return;
        }
    }
    const bool file = config_.fileMode != 0;
    std::int64_t timecode = 0;
    // A file's time code is looked at here and advanced at the end, while a live one is taken in a
    // single step. Live mode without a time code range sends 0.
    if (file) {
        timecode = timeBase_.PeekFileTimecode();
    } else if (timeBase_.IsRangeEnabled()) {
        timecode = timeBase_.TakeLiveTimecode();
    }
    // In a combined packet the time code follows directly after the identifier bits.
    const std::int32_t d = (carriesId && singlePacketType_) ? idBits : 0;
    // Positions from 63 up are written as 0, which keeps the shift within the value bits of a
    // signed 64-bit number.
    for (std::int32_t j = 0; j < rest && static_cast<std::size_t>(d + j) < payloadBits_.size(); ++j) {
        payloadBits_[static_cast<std::size_t>(d + j)] = j < 63 ? static_cast<std::uint8_t>((timecode >> j) & 1) : 0;
    }
    const bool accepted =
        LoadPayload(singlePacketType_ ? idPayloadLength_ : tcPayloadLength_, singlePacketType_, false);
    if (accepted) {
        // The time code counts periods: 10 periods of 0.5 seconds are reported as 5000 ms.
        const auto timeMs = static_cast<std::int64_t>(static_cast<double>(timecode) * config_.periodSeconds * 1000.0);
        ReportPacket(0, AL::Type::Int128(static_cast<long long>(timecode)), timeMs, PacketLayerNumber());
    }
    // Advances even if the core refused the payload, so that later time codes still fit their
    // place in the file.
    if (file) timeBase_.AdvanceFileTimecode();
}

// Turns the analysis status into the next slot and its payload: 1 moves on, 2 resynchronises and 3
// does both. Identifier and time code packets alternate within a slot unless one packet type
// carries both.
void Hybrid_C_Embedder::HandleLayerStatus(std::int32_t status, std::int32_t position, std::int32_t offset) {
    const bool resync = status == 2 || status == 3;
    const bool next = status == 1 || status == 3;
    const std::int32_t count = std::max(1, config_.signal.layerCount);
    if (next && !singlePacketType_) {
        slotToggle_ = !slotToggle_;
        // The slot moves on when the toggle returns to the identifier, so a slot covers one
        // identifier packet and one time code packet.
        if (slotToggle_) slotIndex_ = (slotIndex_ + 1) % count;
    }
    if (resync) {
        // A resynchronisation overrides the step just made: it goes back to the first slot, and a
        // position inside the first packet length selects the identifier.
        slotIndex_ = 0;
        slotToggle_ = position < config_.packetSamples;
    }
    const bool carriesId = singlePacketType_ || slotToggle_;
    const std::int32_t m = std::max(1, config_.bitsPerSymbol + config_.cyclicShiftBits);
    const std::int32_t idBits = config_.identifierBits;
    const std::int32_t extra = std::clamp(config_.extraBits, 0, 30);
    // The identifier part is cut to whole symbols. With 30 identifier bits, 5 extra bits and m of
    // 8, 35 becomes 32: two extra bits travel with the identifier and three with the time code.
    const std::int32_t idPartBits = (idBits + extra) / m * m;
    const std::int32_t carriedExtra = std::clamp(idPartBits - idBits, 0, extra);
    const std::int64_t spp = std::max<std::int64_t>(1, config_.samplesPerPeriod);
    // Sample length of one step of the extra bits: 1920 samples per period and 5 extra bits give
    // 60.
    const std::int64_t unit = std::max<std::int64_t>(1, spp >> extra);
    const std::int64_t symbol = config_.signal.symbolLength;
    const auto at = [&](std::int64_t a, std::int64_t b) {
        return sampleCounter_ + a - b - config_.packetSamples * (slotIndex_ - 1);
    };
    const std::int64_t loopLimit = timeBase_.GetLoopLimit();
    // Kept because the time code may be corrected, advanced or wrapped below, while the report
    // uses the value from before.
    const std::int64_t before = timecode_;
    std::int64_t sub = extraValue_;
    if (slotIndex_ == 0) {
        std::fill(payloadBits_.begin(), payloadBits_.end(), 0);
        std::size_t written = 0;
        if (carriesId) {
            if (resync) {
                const std::int64_t g = at(offset, position);
                // With 1920 samples per period, a g of 5000 gives time code 2 and a remainder of
                // 1160.
                timecode_ = g / spp;
                // Rounds to the nearest step: 1160 / 60 is 19.33 and gives 19.
                sub = static_cast<std::int64_t>(
                    std::floor(static_cast<double>(PositiveMod64(g, spp)) / static_cast<double>(unit) + 0.5));
                // Rounding up can reach the full period: a remainder of 1900 gives step 32 of 32,
                // which becomes step 0 of the next time code.
                if (sub >= (std::int64_t{1} << extra)) {
                    timecode_ += 1;
                    sub -= std::int64_t{1} << extra;
                }
                // The upper extra bits go below the identifier and the lower ones wait for the
                // time code part. Step 19 with two of five bits carried splits into 2 and 3.
                extendedIdentifier_ = (identifier_ << carriedExtra) |
                                      AL::Type::Int128(static_cast<long long>(sub >> (extra - carriedExtra)));
                extraValue_ = sub & ((std::int64_t{1} << (extra - carriedExtra)) - 1);
                // The synchronisation has been used, so the next block does not ask for it again.
                config_.syncFlag = false;
                config_.syncPosition = 0;
            }
            for (std::int32_t i = 0; i < idPartBits && written < payloadBits_.size(); ++i, ++written) {
                payloadBits_[written] = ((extendedIdentifier_ >> i) & AL::Type::Int128(1)) != 0 ? 1 : 0;
            }
        }
        if (singlePacketType_ || !carriesId) {
            const double x = static_cast<double>(at(0, config_.packetSamples - 4 * symbol - 2560) - unit * sub);
            const double periods = x / static_cast<double>(spp);
            // The counted time code stands unless the sample position disagrees by more than half
            // a period; a correction at or beyond the loop limit is ignored.
            if (std::fabs(periods - static_cast<double>(timecode_)) > 0.5) {
                const auto candidate = static_cast<std::int64_t>(periods + 0.5);
                if (candidate < loopLimit) timecode_ = candidate;
            }
            // The remaining extra bits come first and the time code follows, both with the lowest
            // bit first.
            for (std::int32_t i = 0; i < extra - carriedExtra && written < payloadBits_.size(); ++i, ++written) {
                payloadBits_[written] = static_cast<std::uint8_t>((extraValue_ >> i) & 1);
            }
            const std::int32_t tcBits = config_.totalBits - idBits - extra;
            for (std::int32_t j = 0; j < tcBits && j < 63 && written < payloadBits_.size(); ++j, ++written) {
                payloadBits_[written] = static_cast<std::uint8_t>((timecode_ >> j) & 1);
            }
            // Advances after the bits are written, so the new value belongs to the next time code
            // packet.
            if (next) timecode_ += 1;
        }
    }
    // Applies to a value set by a resynchronisation as well as to one that was counted up.
    if (timecode_ >= loopLimit) timecode_ = 0;
    // Every slot loads its payload, so that each packet has the length of its
    // part and the rotation keeps the layer's period; only the first slot
    // writes bits (above) and reports its packets.
    const std::int32_t length = carriesId ? idPayloadLength_ : tcPayloadLength_;
    if (length == 0) return;
    if (!LoadPayload(length, carriesId, resync)) return;
    if (slotIndex_ != 0) return;
    const std::int32_t layerOffset = core_->GetLayerOffset();
    if (config_.signal.syncLayer && layerOffset != 0) return;
    const auto eventTime =
        static_cast<std::int64_t>(static_cast<double>(sampleCounter_ - position + offset) / 48.0 + 0.5);
    if (carriesId) {
        ReportPacket(2, identifier_, eventTime, PacketLayerNumber());
    } else {
        const auto stamp =
            static_cast<std::int64_t>(static_cast<double>(before * spp + unit * sub - 4 * symbol - 2560) / 48.0 + 0.5);
        ReportPacket(1, AL::Type::Int128(static_cast<long long>(stamp)), eventTime, PacketLayerNumber());
    }
}

// Rebuilds the caller's buffers: takes a description, reads that many samples, converts them and
// calls the receiver on this thread. A receiver that takes long therefore holds up the output
// ring.
void Hybrid_C_Embedder::OutputThread() {
    outputThreadId_.store(CurrentKernelThreadId());
    {
        std::lock_guard<std::mutex> guard(startLock_);
        ++threadsStarted_;
    }
    startSignal_.notify_all();
    // One buffer is reused and stays owned by this thread, so the receiver must be done with it
    // when ReceiveBuffer() returns.
    std::unique_ptr<AWM_SampleBufferAlloc> buffer;
    std::int32_t bufferType = -1;
    std::vector<float> samples;
    BufferDescription description;
    std::int64_t position = 0;  // output samples read so far
    for (;;) {
        // A buffer's description is queued before its samples: wait for the
        // samples first, so that the caller's queueing of a description does
        // not wake this thread only for it to wait again on the ring.
        if (!descriptions_.TryPop(&description)) {
            outputRing_.WaitReadable();
            // False means the queue is closed with nothing left in it, which is how this thread
            // ends.
            if (!descriptions_.Pop(&description)) break;
        }
        // The handler is inside the loop, so an error costs one buffer and the thread goes on with
        // the next.
        try {
            const auto need = static_cast<std::size_t>(description.frames) * static_cast<std::size_t>(channels_);
            if (samples.size() < need) samples.resize(need);
            SampleRing::ReadEnd how = SampleRing::ReadEnd::kComplete;
            // Read a stretch at a time: a buffer larger than the ring is rebuilt
            // while the embedding thread keeps filling it.
            const std::size_t got = outputRing_.Read(samples.data(), need, &how);
            // The position moves on before dropped or short blocks are skipped, or the conversion
            // changes would be applied at the wrong samples.
            const std::int64_t at = position;
            position += static_cast<std::int64_t>(got);
            if (description.internal) continue;  // the layer's own block: dropped
            std::int64_t frames = description.frames;
            // The stream ended inside this buffer: the whole frames that did arrive are delivered
            // in a shorter one.
            if (got < need) {
                RaiseAlarm("Not enough watermarked data available to reconstruct output buffer", 1);
                frames = static_cast<std::int64_t>(got) / channels_;
            }
            if (frames <= 0) continue;
            // A new buffer is needed if the type differs or the old one is too small in frames or
            // bytes; otherwise the allocation serves again.
            if (!buffer || bufferType != description.sampleType || buffer->GetFrames() < frames ||
                static_cast<std::int64_t>(buffer->GetCapacityBytes()) <
                    frames * channels_ * description.bytesPerSample) {
                buffer = std::make_unique<AWM_SampleBufferAlloc>(description.sampleType, static_cast<int>(frames),
                                                                 channels_);
                bufferType = description.sampleType;
            }
            buffer->SetFrames(static_cast<int>(frames));
            buffer->SetUserData(const_cast<void*>(description.userValue));
            if (!ConvertOutput(samples.data(), static_cast<std::size_t>(frames * channels_), at, buffer->GetData(),
                               description.bytesPerSample)) {
                RaiseAlarm("Case not Treated convertFloat2Buf()", 2);
            }
            // Loaded anew for each buffer, so a change of receiver applies from the next one.
            // Without a receiver the audio is discarded, but the rings keep moving.
            AWM_Box* box = outputBox_.load();
            if (box != nullptr) box->ReceiveBuffer(buffer.get());
            // The next buffer may be smaller; the allocation is kept.
            buffer->SetFrames(static_cast<int>(buffer->GetCapacityBytes() /
                                               static_cast<std::size_t>(channels_ * description.bytesPerSample)));
        } catch (...) {
            CollectException(std::current_exception());
        }
    }
}

// Pins the embedding and output threads to processors from a 64-bit mask, with 0 for no particular
// choice. It returns -1 at the first failure, and a thread changed before that keeps its new set.
std::int32_t Hybrid_C_Embedder::SetThreadCPUAffinity(std::uint64_t mask, bool sameForBoth) {
    if (!threadsCreated_) {
        RaiseAlarm("Embedder has not been initialized - Cannot change threads CPU affinity", 7);
        return -1;
    }
    cpu_set_t first;
    cpu_set_t second;
    CPU_ZERO(&first);
    CPU_ZERO(&second);
    if (mask == 0) {
        // Every configured processor that the process may use: on a process
        // without restriction that is all of them, and a processor set chosen
        // for the whole process (taskset) holds.
        const long processors = sysconf(_SC_NPROCESSORS_CONF);
        if (processors < 1) {
            RaiseAlarm("Unable to get the number of CPU(s) available", 2);
        } else {
            for (long i = 0; i < processors && i < CPU_SETSIZE; ++i) CPU_SET(static_cast<int>(i), &first);
            cpu_set_t process;
            CPU_ZERO(&process);
            // If the process's set cannot be read, the full set is used unchanged.
            if (sched_getaffinity(getpid(), sizeof(cpu_set_t), &process) == 0) CPU_AND(&first, &first, &process);
        }
        second = first;
    } else {
        // The processors whose bits are set, as given: the system refuses a
        // set it cannot use.
        int selected[64];
        int count = 0;
        for (int i = 0; i < 64; ++i) {
            if ((mask >> i & 1) != 0) selected[count++] = i;
        }
        // Split between the threads, the lower half goes to the embedding thread, which gets the
        // extra one: processors 0, 1 and 2 become 0 and 1 for embedding and 2 for output.
        for (int n = 0; n < count; ++n) {
            if (sameForBoth) {
                CPU_SET(selected[n], &first);
                CPU_SET(selected[n], &second);
            } else if (n < (count + 1) / 2) {
                CPU_SET(selected[n], &first);
            } else {
                CPU_SET(selected[n], &second);
            }
        }
        // A mask with a single processor leaves nothing for the output thread when split.
        if (!sameForBoth && CPU_COUNT(&second) == 0) {
            RaiseAlarm("Unable to change thread affinity using affinity mask provided", 2);
            return -1;
        }
    }
    std::thread* threads[] = {&embeddingThread_, &outputThread_};
    const cpu_set_t* sets[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        if (!threads[i]->joinable()) {
            RaiseAlarm("Try to set CPU affinity on an invalid thread handle", 2);
            return -1;
        }
        const int r = pthread_setaffinity_np(threads[i]->native_handle(), sizeof(cpu_set_t), sets[i]);
        // The pthread call returns its error number directly and does not set errno.
        if (r != 0) {
            RaiseAlarm(r == ESRCH ? "Try to set CPU affinity on an invalid thread handle"
                                  : "Unable to use all processor defined by CPU mask. Check available CPUs",
                       2);
            return -1;
        }
    }
    return 0;
}

// For SCHED_OTHER the priority is a nice value, as the scheduler itself accepts just 0 there; for
// other policies it is the scheduling priority.
std::int32_t Hybrid_C_Embedder::SetThreadPriority(std::int32_t policy, std::int32_t priority) {
    const int schedulingPriority = policy == SCHED_OTHER ? 0 : priority;
    const int low = sched_get_priority_min(policy);
    const int high = sched_get_priority_max(policy);
    if (low == -1 || high == -1) {
        RaiseAlarm("Unable to get priority boundaries for the given scheduling policy", 2);
        return -1;
    }
    // This does not test a nice value, because schedulingPriority is 0 in that case.
    if (schedulingPriority < low || schedulingPriority > high) {
        RaiseAlarm(
            "Invalid priority provided - Priority is not inside priority boundaries for the given scheduling "
            "policy",
            8);
        return -1;
    }
    std::thread* threads[] = {&embeddingThread_, &outputThread_};
    // In the same order as the thread handles. On Linux a kernel thread id given to setpriority()
    // changes the nice value of that thread alone.
    const int ids[] = {embeddingThreadId_.load(), outputThreadId_.load()};
    for (int i = 0; i < 2; ++i) {
        if (!threads[i]->joinable()) {
            RaiseAlarm("Unable to change thread priority", 2);
            return -1;
        }
        sched_param param{};
        param.sched_priority = schedulingPriority;
        // The policy is set first, and the nice value follows if that worked. If the output thread
        // fails, the embedding thread keeps its new priority.
        if (pthread_setschedparam(threads[i]->native_handle(), policy, &param) != 0 ||
            (policy == SCHED_OTHER && setpriority(PRIO_PROCESS, static_cast<id_t>(ids[i]), priority) != 0)) {
            RaiseAlarm("Unable to change thread priority", 2);
            return -1;
        }
    }
    return 0;
}

}  // namespace AudioWM
