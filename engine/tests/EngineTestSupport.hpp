#pragma once

// Test-side helpers of the engine: a watchdog that fails a hung test, a
// pass-through watermark core with a fixed delay, and a listener that
// records everything it is given.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/AwmSyncEmbedderHybrid.hpp"
#include "engine/LayerConfig.hpp"
#include "engine/WatermarkCore.hpp"

namespace enginetest {

// Ends the process with a failure when a test body does not finish in time,
// so that a deadlock fails the run instead of blocking it.
class Watchdog {
public:
    explicit Watchdog(int seconds = 30) {
        thread_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> guard(lock_);
            if (!done_.wait_for(guard, std::chrono::seconds(seconds), [this] { return finished_; })) {
                std::fprintf(stderr, "watchdog: test did not finish within %d s (hang)\n", seconds);
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// What the fake core was asked to do, readable after the engine is gone.
struct FakeCoreLog {
    std::mutex lock;
    std::vector<std::vector<std::uint8_t>> payloads;  // bits of every accepted payload
    std::vector<bool> firstParts;
    int startMarking = 0;
    int stopMarking = 0;
    int resets = 0;
};

struct FakeCoreOptions {
    std::int32_t latency = 3000;            // samples held back (interleaved)
    float markOffset = 0.0f;                // added to every sample while marking
    std::int32_t payloadEveryBlocks = 4;    // a payload is due every so many blocks
    std::int64_t failAnalysisAtBlock = -1;  // this block's analysis returns -1
    std::int64_t throwAtBlock = -1;         // this block's synthesis throws
    std::int64_t stallAfterBlock = -1;      // from this block on nothing is produced
    bool refusePayloads = false;
};

// Pass-through core: it holds back `latency` samples (producing fewer while
// it fills), so the output stream is the input stream, later in time,
// plus `markOffset` while marking is on.
class FakeCore final : public AudioWM::IWatermarkCore {
public:
    FakeCore(const AudioWM::ConfigParams& config, FakeCoreOptions options, std::shared_ptr<FakeCoreLog> log)
        : options_(options), log_(std::move(log)), channels_(config.channels) {
        const AudioWM::PayloadPartSizes sizes = AudioWM::ComputePayloadPartSizes(config);
        first_ = sizes.first;
        second_ = sizes.second;
    }

    std::int32_t GetBlockSize() const override { return channels_ * 512; }
    bool IsPayloadDue() override { return block_ % options_.payloadEveryBlocks == 0; }
    std::int32_t Analyse(const float*, std::int32_t, std::int32_t* status, std::int32_t*, std::int32_t*) override {
        *status = 0;
        return block_ == options_.failAnalysisAtBlock ? -1 : 0;
    }
    std::int32_t Synthesise(const float* input, std::int32_t count, float* output, std::int32_t* produced) override {
        const std::int64_t index = block_++;
        if (index == options_.throwAtBlock) throw std::runtime_error("fake core failure");
        for (std::int32_t i = 0; i < count; ++i) held_.push_back(input[i] + (marking_ ? options_.markOffset : 0.0f));
        if (options_.stallAfterBlock >= 0 && index >= options_.stallAfterBlock) {
            *produced = 0;
            return 0;
        }
        const std::int64_t available = static_cast<std::int64_t>(held_.size()) - options_.latency;
        const auto n = static_cast<std::int32_t>(std::clamp<std::int64_t>(available, 0, count));
        for (std::int32_t i = 0; i < n; ++i) {
            output[i] = held_.front();
            held_.pop_front();
        }
        *produced = n;
        return 0;
    }
    std::int32_t SetPayload(std::int32_t count, const std::uint8_t* bits, bool firstPart, bool) override {
        if (options_.refusePayloads || count != (firstPart ? first_ : second_)) return -1;
        std::lock_guard<std::mutex> guard(log_->lock);
        log_->payloads.emplace_back(bits, bits + count);
        log_->firstParts.push_back(firstPart);
        return 0;
    }
    std::int32_t StartMarking() override {
        marking_ = true;
        std::lock_guard<std::mutex> guard(log_->lock);
        ++log_->startMarking;
        return 0;
    }
    std::int32_t StopMarking() override {
        marking_ = false;
        std::lock_guard<std::mutex> guard(log_->lock);
        ++log_->stopMarking;
        return 0;
    }
    std::int32_t Reset() override {
        std::lock_guard<std::mutex> guard(log_->lock);
        ++log_->resets;
        return 0;
    }
    std::int32_t GetPayloadSize() const override { return first_; }
    std::int32_t GetPayloadSize2() const override { return second_; }
    std::int32_t GetLayerOffset() const override { return 0; }

private:
    FakeCoreOptions options_;
    std::shared_ptr<FakeCoreLog> log_;
    std::int32_t channels_;
    std::int32_t first_ = 0;
    std::int32_t second_ = 0;
    std::deque<float> held_;
    std::int64_t block_ = 0;
    bool marking_ = true;
};

inline AudioWM::CoreFactory MakeFakeFactory(FakeCoreOptions options, std::shared_ptr<FakeCoreLog> log) {
    return [options, log](AudioWM::ConfigParams& config, const std::function<void(const char*, std::int32_t)>&,
                          bool* payloadFailed) -> std::unique_ptr<AudioWM::IWatermarkCore> {
        *payloadFailed = false;
        auto core = std::make_unique<FakeCore>(config, options, log);
        core->StartMarking();
        return core;
    };
}

// Records every listener call. With the gate closed, OnData blocks until it
// opens again (a slow consumer).
class RecordingListener : public quorvelmedia::AwmSyncEmbedderListener {
public:
    struct Data {
        std::vector<char> bytes;
        const void* user;
        std::thread::id thread;
    };

    void OnPayload(const PayloadEvent& event) override {
        std::lock_guard<std::mutex> guard(lock_);
        payloads.push_back(event);
    }
    void OnAlarm(const AlarmEvent& event) override {
        std::lock_guard<std::mutex> guard(lock_);
        alarms.push_back({event.level, event.code, event.text != nullptr ? event.text : ""});
    }
    void OnDebug(const char* const& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        debug.emplace_back(text);
    }
    void OnData(const char* data, int bytes, const void* userValue) override {
        std::unique_lock<std::mutex> guard(lock_);
        gateChanged_.wait(guard, [&] { return gateOpen_; });
        data_.push_back({std::vector<char>(data, data + bytes), userValue, std::this_thread::get_id()});
        dataArrived_.notify_all();
    }

    void CloseGate() {
        std::lock_guard<std::mutex> guard(lock_);
        gateOpen_ = false;
    }
    void OpenGate() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            gateOpen_ = true;
        }
        gateChanged_.notify_all();
    }
    std::vector<Data> TakeData() {
        std::lock_guard<std::mutex> guard(lock_);
        return data_;
    }
    std::size_t DataCount() {
        std::lock_guard<std::mutex> guard(lock_);
        return data_.size();
    }
    bool HasAlarm(std::int32_t code, const std::string& textPart = "") {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& a : alarms) {
            if (a.code == code && a.text.find(textPart) != std::string::npos) return true;
        }
        return false;
    }
    bool HasAlarmText(const std::string& textPart) {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& a : alarms) {
            if (a.text.find(textPart) != std::string::npos) return true;
        }
        return false;
    }

    struct Alarm {
        std::int32_t level;
        std::int32_t code;
        std::string text;
    };
    std::mutex lock_;
    std::vector<PayloadEvent> payloads;
    std::vector<Alarm> alarms;
    std::vector<std::string> debug;

private:
    std::condition_variable gateChanged_;
    std::condition_variable dataArrived_;
    bool gateOpen_ = true;
    std::vector<Data> data_;
};

inline quorvelmedia::AwmSyncEmbedder::EmbedderParameters DefaultParameters() {
    quorvelmedia::AwmSyncEmbedder::EmbedderParameters p;
    p.watermarkKey = 1234;
    p.quality = 7.0f;
    p.contentId = AL::Type::Int128(4660);
    p.firstTimecode = 0;
    return p;
}

// Sets a layer's configuration for 16-bit stereo at 48 kHz in file mode,
// layer configuration 10 over 1969-5015 Hz, key 1234 and identifier 4660.
// Returns what BuildLayer10 returned, 0 on success.
inline int ConfigureLayer10(AudioWM::ConfigParams& config) {
    config.SetAudioFormat(16, 2, 48000.0f);
    config.SetFileMode(1);
    const int built = config.BuildLayer10(48000.0f, 1969.0f, 5015.0f);
    if (built != 0) return built;
    config.SetKey(1234);
    config.SetIdentifier(AL::Type::Int128(4660));
    return 0;
}

// Interleaved PCM of a deterministic signal: 16-bit samples in 2 bytes, 24-bit
// samples in the upper three bytes of 4.
inline std::vector<char> MakePcm(std::int64_t firstFrame, std::int32_t frames, std::int32_t channels,
                                 std::int32_t bits) {
    const std::int32_t bytesPerSample = bits <= 16 ? 2 : 4;
    std::vector<char> out(static_cast<std::size_t>(frames) * channels * bytesPerSample);
    for (std::int32_t f = 0; f < frames; ++f) {
        for (std::int32_t c = 0; c < channels; ++c) {
            const std::int64_t n = firstFrame + f;
            const std::int32_t v = static_cast<std::int32_t>(((n * 7919 + c * 104729) % 40001) - 20000);
            char* at = out.data() + (static_cast<std::size_t>(f) * channels + c) * bytesPerSample;
            if (bytesPerSample == 2) {
                const auto s = static_cast<std::int16_t>(v);
                std::memcpy(at, &s, 2);
            } else {
                const std::int32_t s = (v * 256) * 256;  // 24-bit value in the upper bytes
                std::memcpy(at, &s, 4);
            }
        }
    }
    return out;
}

}  // namespace enginetest
