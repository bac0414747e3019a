/*
 * Stands at both ends of the embedder layers: it takes the place of the engine they drive and of
 * the listener they report to. The factory makes fake engines that share one state object with the
 * test. Engine methods that return a code first count the call there, then fail if the test has
 * entered a failure under that method's name. Audio that is accepted goes straight to the engine's
 * listener, and the recording listener keeps copies of what reaches it, under a lock, for the test
 * to read afterwards.
 */
#pragma once

// Test support for the embedder API layers: a listener that records what it
// is sent, and a fake engine behind the core's engine factory that records
// its calls and fails on demand. Test-only.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "embedder_api/AudioEmbedderImpl.hpp"
#include "embedder_api/EmbedderInterfaces.hpp"

namespace embedder_test {

using QuorvelMedia::AUDIOSDK_Error;
using quorvelmedia::AwmSyncEmbedder;
using quorvelmedia::AwmSyncEmbedderError;

// Records every event (the message copied) and the bytes of every OnData.
class RecordingListener : public QuorvelMedia::IEmbedderListener {
public:
    // Holds its own copy of the text, so it stays valid after the callback that delivered it has
    // returned.
    struct Event {
        int32_t type;
        int32_t code;
        std::string message;
    };

    void OnEvent(const QuorvelMedia::EmbedderEvent* event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A null message is stored as an empty text, because a std::string cannot be built from a
        // null pointer.
        events_.push_back({event->type, event->code, event->message != nullptr ? event->message : ""});
    }
    void OnData(const char* data, uint64_t bytes, const void*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Buffers are joined end to end, so the record shows the order of the bytes but not where
        // one buffer stopped and the next began.
        data_.insert(data_.end(), data, data + bytes);
    }

    std::vector<Event> Events() {
        // The copy is made under the lock, so the caller can go through the result while further
        // events arrive.
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<char> Data() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }
    // The output as 32-bit samples.
    std::vector<int32_t> Output() {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto* samples = reinterpret_cast<const int32_t*>(data_.data());
        // Only whole samples are returned: 10 recorded bytes give 2 samples, and the last 2 bytes
        // are left out.
        return std::vector<int32_t>(samples, samples + data_.size() / 4);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
        data_.clear();
    }
    // The messages of the events of one type, in order.
    std::vector<std::string> Messages(int32_t type) {
        std::vector<std::string> out;
        // Works on the copy that Events returns. The lock must not be held here, because Events
        // takes it and a std::mutex cannot be locked twice by one thread.
        for (const Event& e : Events()) {
            if (e.type == type) out.push_back(e.message);
        }
        return out;
    }
    bool HasMessage(int32_t type, int32_t code, const std::string& message) {
        for (const Event& e : Events()) {
            if (e.type == type && e.code == code && e.message == message) return true;
        }
        return false;
    }
    bool HasMessageStartingWith(int32_t type, const std::string& start) {
        for (const Event& e : Events()) {
            // Matches at the very start of the message only and, unlike HasMessage, does not look
            // at the code.
            if (e.type == type && e.message.rfind(start, 0) == 0) return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<char> data_;
};

// What a fake engine saw, shared with the test so that it outlives the
// engine.
struct FakeEngineState {
    // Operation name -> code it fails with (after its own alarm).
    std::map<std::string, AwmSyncEmbedderError> failures;
    // Counts attempts, so a call that was made to fail is included.
    std::map<std::string, int> calls;
    AwmSyncEmbedder::EmbedderParameters parameters;
    int32_t bitsPerSample = 0;
    int32_t channels = 0;
    int64_t bytesAdded = 0;
    int64_t lastTimestamp = -1;
    bool wrapped = false;
    double embeddedSeconds = -1.0;  // below 0: from the audio added
    uint64_t affinity = 0;
    int32_t policy = -1;
    int32_t priority = -1;
    // Comparing this with `destroyed` tells a test whether every engine that was made has also
    // been given back.
    int created = 0;
    int destroyed = 0;

    int Calls(const std::string& name) const {
        // Looks the name up without adding it, so asking about a call that never happened gives 0
        // and leaves the map as it was.
        auto found = calls.find(name);
        return found == calls.end() ? 0 : found->second;
    }
};

// Echoes every buffer to the listener at once, unchanged.
class FakeEngine : public AwmSyncEmbedder {
public:
    explicit FakeEngine(std::shared_ptr<FakeEngineState> state) : state_(std::move(state)) {}

    void DeleteLayerEmbedder() override {}
    AwmSyncEmbedderError SetListener(quorvelmedia::AwmSyncEmbedderListener* listener) override {
        // Stored before the call is counted, so a failure set for SetListener already raises its
        // alarm at the new listener.
        listener_ = listener;
        return Call("SetListener");
    }
    AwmSyncEmbedderError SetAudioParameters(int32_t, int32_t bits, int32_t channels) override {
        state_->bitsPerSample = bits;
        state_->channels = channels;
        return Call("SetAudioParameters");
    }
    AwmSyncEmbedderError SetEmbedderParameters(const EmbedderParameters& parameters) override {
        state_->parameters = parameters;
        return Call("SetEmbedderParameters");
    }
    AwmSyncEmbedderError Initialize() override { return Call("Initialize"); }
    AwmSyncEmbedderError EnableRecord(const char* directory, std::string* in, std::string* out) override {
        *in = std::string(directory) + "/in.wav";
        *out = std::string(directory) + "/out.wav";
        return Call("EnableRecord");
    }
    AwmSyncEmbedderError Finalize() override { return Call("Finalize"); }
    AwmSyncEmbedderError AddAudioBuffer(const char* data, int32_t bytes, const void* user) override {
        const AwmSyncEmbedderError e = Call("AddAudioBuffer");
        // A failure returns before the bytes are counted or echoed, so refused audio shows up
        // neither in the duration nor in the output.
        if (e != 0) return e;
        state_->bytesAdded += bytes;
        if (listener_ != nullptr) listener_->OnData(data, bytes, user);
        return e;
    }
    AwmSyncEmbedderError RestartThreads() override { return Call("RestartThreads"); }
    AwmSyncEmbedderError SetLayerOption(bool) override { return Call("SetLayerOption"); }
    int64_t GetLastTimecode() override { return -1; }
    int64_t GetLastTimestamp() override { return state_->lastTimestamp; }
    bool GetTimestampWrapFlag() override { return state_->wrapped; }
    double GetEmbeddedDuration() override {
        // A test can fix the duration with any value from 0 upwards; the default of -1 leaves it
        // to the sum below.
        if (state_->embeddedSeconds >= 0.0) return state_->embeddedSeconds;
        // Samples above 16 bits count as 4 bytes. For 16-bit stereo, 192000 bytes / (2 * 2) /
        // 48000 gives 1 second. A channel count that was never set is taken as 1, which avoids a
        // division by zero.
        const int bytesPerSample = state_->bitsPerSample <= 16 ? 2 : 4;
        const int channels = state_->channels > 0 ? state_->channels : 1;
        return static_cast<double>(state_->bytesAdded) / (bytesPerSample * channels) / 48000.0;
    }
    AwmSyncEmbedderError ResynchronizeTimecode() override { return Call("ResynchronizeTimecode"); }
    AwmSyncEmbedderError TimecodeToSeconds(int64_t n, double* seconds) override {
        *seconds = static_cast<double>(n + 1) * 8.192;
        return Call("TimecodeToSeconds");
    }
    AwmSyncEmbedderError SetThreadCPUAffinity(uint64_t mask) override {
        state_->affinity = mask;
        return Call("SetThreadCPUAffinity");
    }
    AwmSyncEmbedderError SetThreadPriority(int32_t policy, int32_t priority) override {
        state_->policy = policy;
        state_->priority = priority;
        return Call("SetThreadPriority");
    }

    // Sends an engine alarm as the engine's threads do.
    void RaiseAlarm(int32_t level, int32_t code, const char* text) {
        if (listener_ != nullptr) listener_->OnAlarm({level, code, text});
    }

private:
    // A failure stays in force for every later call of that name until the test removes it from
    // the map.
    AwmSyncEmbedderError Call(const std::string& name) {
        ++state_->calls[name];
        auto found = state_->failures.find(name);
        if (found == state_->failures.end()) return quorvelmedia::AWM_NO_ERROR;
        // The text is a temporary that ends with this statement, so a listener that wants to keep
        // it must copy it during the callback.
        RaiseAlarm(2, found->second, ("engine: " + name + " failed").c_str());
        return found->second;
    }

    std::shared_ptr<FakeEngineState> state_;
    quorvelmedia::AwmSyncEmbedderListener* listener_ = nullptr;
};

// An engine factory that makes fake engines for layer configurations 10, 13
// and 18, as the real one makes real engines. `last` receives the newest.
inline QuorvelMedia::EngineFactory FakeEngineFactory(std::shared_ptr<FakeEngineState> state,
                                                     FakeEngine** last = nullptr) {
    // Both functions hold the shared state, which therefore lives as long as the factory does.
    // `last` is kept as a plain pointer, so the variable it points to must outlive the factory.
    return QuorvelMedia::EngineFactory{[state, last](int32_t configuration) -> AwmSyncEmbedder* {
                                           // A refused configuration returns null before anything
                                           // is counted, so `created` covers real objects only.
                                           if (configuration != 10 && configuration != 13 && configuration != 18)
                                               return nullptr;
                                           ++state->created;
                                           auto* engine = new FakeEngine(state);
                                           if (last != nullptr) *last = engine;
                                           return engine;
                                       },
                                       [state, last](AwmSyncEmbedder* engine) {
                                           ++state->destroyed;
                                           // Cleared only when it still names this engine;
                                           // deleting an older one leaves the pointer to the
                                           // newest in place.
                                           if (last != nullptr && *last == engine) *last = nullptr;
                                           delete engine;
                                       }};
}

}  // namespace embedder_test
