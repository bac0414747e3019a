// The fake embedder library (see FakeEmbedder.hpp). It exports what a real
// library exports, and its control functions; nothing else is visible, so
// that it has no unique symbol that would keep it loaded after dlclose.

#include "FakeEmbedder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "embedder_api/LumoFileAudioEmbedder.hpp"
#include "live/LumoLiveAudioEmbedder.hpp"

using namespace QuorvelMedia;

// Marks the entry points and control functions that dlsym must find; the rest of the code sits in
// an unnamed namespace and has internal linkage.
#define FAKE_EXPORT __attribute__((visibility("default")))

namespace {

// Guards g_calls, g_callsCopy and g_failures. Counters and settings are atomics instead, so
// AddAudioBuffer can use them without this lock.
std::mutex g_mutex;
std::string g_calls;
// What FakeEmbedder_Calls hands out. Recording goes on in g_calls, so a returned pointer stays
// valid until the next FakeEmbedder_Calls rewrites this copy.
std::string g_callsCopy;
// Indexed by fake_embedder::Count, and g_settings by fake_embedder::Setting; a new enumerator
// there needs a larger array here.
std::atomic<int> g_counts[5];
std::atomic<int> g_settings[8];
// Operations made to fail, and their codes (under g_mutex).
struct Failure {
    std::string operation;
    int code;
};
std::vector<Failure> g_failures;
// The flag the calling thread named through QuorvelMedia_SetAbandonFlag.
thread_local const std::atomic<bool>* t_abandon = nullptr;

// Not std::to_string: its digit table is a unique symbol, which would keep
// the library loaded after its last dlclose.
std::string Text(long long value) {
    // The longest value, -9223372036854775808, takes 20 characters and the terminator.
    char text[32];
    std::snprintf(text, sizeof(text), "%lld", value);
    return text;
}

void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls += call;
    g_calls += '\n';
}

char g_nameNews[] = "news";
char g_nameSport[] = "sport";
char* g_names[] = {g_nameNews, g_nameSport};
// Parallel to g_names: "news" has 1234, "sport" has 99. Callers get pointers into these static
// arrays and must not free them.
long long g_identifiers[] = {1234, 99};
const char kReport[] = R"({"id":42,"report":{"status":"completed"}})";

// Records "<mode>:<operation>[:<argument>]"; answers the failure code set
// for the operation, if any.
AUDIOSDK_Error Call(const char* mode, const char* operation, const std::string& argument = {}) {
    // Record locks g_mutex itself and the mutex is not recursive, so this must stay ahead of the
    // lock below. A call made to fail is therefore recorded too. Mode "file", operation
    // "SetChannels" and argument "2" give "file:SetChannels:2"; an empty argument drops the last
    // colon.
    Record(std::string(mode) + ":" + operation + (argument.empty() ? "" : ":" + argument));
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Failure& f : g_failures) {
        // Only the operation's name is compared, not the mode, so a failure set for
        // "SetChannelName" hits file and live embedders alike.
        if (f.operation == operation) return static_cast<AUDIOSDK_Error>(f.code);
    }
    return AUDIOSDK_NO_ERROR;
}

// The input an embedder hands back through its output thread: one writer
// (AddAudioBuffer), one reader (the output thread), no lock, no allocation.
class OutputQueue {
public:
    // 131072 samples, or 65536 stereo frames. The read and write counters only grow and are
    // reduced modulo this size on access; as a power of two it divides 2^64, so the indexes would
    // stay right even across a counter overflow.
    static constexpr uint64_t kSamples = 1 << 17;

    // What does not fit is dropped.
    void Push(const int32_t* samples, uint64_t count) {
        const uint64_t write = write_.load(std::memory_order_relaxed);
        // Acquire pairs with the release store in Pop: a slot counts as free only after the reader
        // has copied it out.
        const uint64_t room = kSamples - (write - read_.load(std::memory_order_acquire));
        // Clearing the lowest bit keeps whole stereo frames: with room for 5 samples, 4 go in, so
        // left and right never swap.
        count = std::min(count, room) & ~uint64_t{1};
        for (uint64_t i = 0; i < count; ++i) buffer_[(write + i) % kSamples] = samples[i];
        // Release makes the samples visible to the reader before the count that announces them.
        write_.store(write + count, std::memory_order_release);
    }
    // Up to `max` samples, whole frames.
    uint64_t Pop(int32_t* out, uint64_t max) {
        const uint64_t read = read_.load(std::memory_order_relaxed);
        const uint64_t count = std::min(write_.load(std::memory_order_acquire) - read, max) & ~uint64_t{1};
        for (uint64_t i = 0; i < count; ++i) out[i] = buffer_[(read + i) % kSamples];
        read_.store(read + count, std::memory_order_release);
        return count;
    }

private:
    int32_t buffer_[kSamples] = {};
    std::atomic<uint64_t> write_{0};
    std::atomic<uint64_t> read_{0};
};

// Hands `count` samples to the listener, with the offset added.
void Deliver(IEmbedderListener* listener, const int32_t* samples, uint64_t count) {
    // Read once, so a new offset takes effect at the next delivery and never in the middle of one.
    const int32_t offset = g_settings[fake_embedder::kOutputOffset].load();
    int32_t block[512];
    for (uint64_t at = 0; at < count; at += 512) {
        // The listener gets at most 512 samples a call: 600 samples arrive as 512 and then 88,
        // that is 2048 and 352 bytes.
        const uint64_t n = std::min<uint64_t>(512, count - at);
        for (uint64_t i = 0; i < n; ++i) block[i] = samples[at + i] + offset;
        listener->OnData(reinterpret_cast<const char*>(block), static_cast<int>(n * 4), nullptr);
    }
}

// The sample format, which both kinds of parameter object have.
template <class Parameters>
class FakeParameters : public Parameters {
public:
    explicit FakeParameters(const char* mode) : mode_(mode) {}
    AUDIOSDK_Error SetBitsPerSample(int bits) override { return Call(mode_, "SetBitsPerSample", Text(bits)); }
    AUDIOSDK_Error SetChannels(int channels) override { return Call(mode_, "SetChannels", Text(channels)); }

protected:
    // Only the pointer is kept, so it must outlive the object; the classes below pass string
    // literals.
    const char* mode_;
};

class FileParameters final : public FakeParameters<ILumoFileAudioEmbedder::IEmbedderParameters> {
public:
    FileParameters() : FakeParameters("file") {}
    AUDIOSDK_Error SetFileOffset(double seconds) override {
        // The cast drops the fraction: 1.5 seconds is recorded as "1".
        return Call(mode_, "SetFileOffset", Text(static_cast<long long>(seconds)));
    }
    AUDIOSDK_Error SetUniqueContentId(const char* id) override { return Call(mode_, "SetUniqueContentId", id); }
    AUDIOSDK_Error SetMetadataFilePath(const char* path) override { return Call(mode_, "SetMetadataFilePath", path); }
    AUDIOSDK_Error SetFileDuration(long long seconds) override { return Call(mode_, "SetFileDuration", Text(seconds)); }
};

// The operations both kinds of embedder have.
template <class Interface, class Parameters>
class FakeEmbedder : public Interface {
public:
    // The answer of Call is dropped here, so FakeEmbedder_Fail cannot refuse a creation;
    // kCreateResult does that, in Make.
    FakeEmbedder(const char* mode, IEmbedderListener* listener, bool online) : mode_(mode), listener_(listener) {
        g_counts[fake_embedder::kAlive].fetch_add(1);
        Call(mode_, online ? "CreateOnline" : "Create");
    }
    // The output thread must be joined before the members it uses go away, and destroying a
    // joinable std::thread would end the process. kAlive falls last, so a count back at 0 means
    // the output threads have ended too.
    ~FakeEmbedder() override {
        closing_.store(true);
        StopOutput();
        Call(mode_, "Destroy");
        g_counts[fake_embedder::kAlive].fetch_sub(1);
    }

    // The object belongs to the embedder and lives as long as it does. The pointer is set even
    // when the call is made to fail.
    AUDIOSDK_Error GetEmbedderParameters(typename Interface::IEmbedderParameters*& parameters) override {
        parameters = &parameters_;
        return Call(mode_, "GetEmbedderParameters");
    }
    AUDIOSDK_Error Initialize() override {
        // A failure set for Initialize leaves before the event and before any output is set up.
        if (const AUDIOSDK_Error r = Call(mode_, "Initialize"); r != AUDIOSDK_NO_ERROR) return r;
        const EmbedderEvent event{EMBEDDER_EVENT_INFORMATION, AUDIOSDK_NO_ERROR, "Start watermarking using ID 7"};
        listener_->OnEvent(&event);
        // A plain int, read by AddAudioBuffer without a lock, so Initialize must have returned
        // before audio comes in. Until then it is kOutputNone and input is not queued.
        output_ = g_settings[fake_embedder::kOutput].load();
        if (output_ == fake_embedder::kOutputThread) {
            // Set before the thread starts; otherwise RunOutput could see false and return at
            // once.
            running_.store(true);
            thread_ = std::thread([this] { RunOutput(); });
        }
        return AUDIOSDK_NO_ERROR;
    }
    // Stops the output thread first, so that it makes no OnData call once this returns; samples
    // still queued stay undelivered. The answer comes from kFinalizeResult alone, not from a
    // failure set for the operation.
    AUDIOSDK_Error Finalize() override {
        closing_.store(true);
        StopOutput();
        Call(mode_, "Finalize");
        return static_cast<AUDIOSDK_Error>(g_settings[fake_embedder::kFinalizeResult].load());
    }
    AUDIOSDK_Error Finalize(const char** report) override {
        closing_.store(true);
        StopOutput();
        // Recorded under a name of its own, which tells the two overloads apart; a null pointer
        // gives "file:FinalizeReport:null" for a file embedder.
        Call(mode_, "FinalizeReport", report == nullptr ? "null" : "");
        if (report != nullptr) *report = kReport;
        return static_cast<AUDIOSDK_Error>(g_settings[fake_embedder::kFinalizeResult].load());
    }
    // Counted, not recorded: no lock on the audio path.
    AUDIOSDK_Error AddAudioBuffer(const char* data, unsigned long bytes, const void*) override {
        if (data == nullptr) return AUDIOSDK_ERROR_NULL_POINTER;
        // Raised before closing_ is read and before the delay, so a test can see a thread in here
        // while it closes the embedder.
        g_counts[fake_embedder::kInsideAdd].fetch_add(1);
        if (closing_.load()) g_counts[fake_embedder::kAddsAfterClose].fetch_add(1);
        if (const int delay = g_settings[fake_embedder::kAddDelayMicroseconds].load(); delay > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
        }
        const auto* samples = reinterpret_cast<const int32_t*>(data);
        // Samples are taken as 32-bit whatever SetBitsPerSample was told: 2048 bytes are 512
        // samples.
        if (output_ != fake_embedder::kOutputNone) queue_.Push(samples, bytes / 4);
        // Inline, the calling thread is both writer and reader of the queue. The loop empties it,
        // including what piled up while output was withheld.
        if (output_ == fake_embedder::kOutputInline && g_settings[fake_embedder::kOutputWithhold].load() == 0) {
            int32_t block[2048];
            while (const uint64_t n = queue_.Pop(block, 2048)) Deliver(listener_, block, n);
        }
        // Counted before kInsideAdd falls, so once that is back at 0 every finished call is in
        // kAdds.
        g_counts[fake_embedder::kAdds].fetch_add(1);
        g_counts[fake_embedder::kInsideAdd].fetch_sub(1);
        return AUDIOSDK_NO_ERROR;
    }
    AUDIOSDK_Error EnableRecord(const char*) override { return Call(mode_, "EnableRecord"); }
    AUDIOSDK_Error AddMetadata(const char* metadata) override { return Call(mode_, "AddMetadata", metadata); }
    AUDIOSDK_Error GetChannelNameList(char**& names, unsigned long& count) override {
        names = g_names;
        count = 2;
        return Call(mode_, "GetChannelNameList");
    }
    AUDIOSDK_Error GetChannelNameIDList(char**& names, long long*& identifiers, unsigned long& count) override {
        names = g_names;
        identifiers = g_identifiers;
        count = 2;
        return Call(mode_, "GetChannelNameIDList");
    }
    // The name is not looked up in g_names; a refusal has to be set with FakeEmbedder_Fail.
    AUDIOSDK_Error SetChannelName(const char* name) override { return Call(mode_, "SetChannelName", name); }
    AUDIOSDK_Error SetThreadCPUAffinity(unsigned long) override { return Call(mode_, "SetThreadCPUAffinity"); }
    AUDIOSDK_Error SetThreadPriority(IThreadManager::eSchedulerPolicy, int) override {
        return Call(mode_, "SetThreadPriority");
    }
    AUDIOSDK_Error SendReport(const char* report) override { return Call(mode_, "SendReport", report); }

protected:
    const char* mode_;

private:
    void RunOutput() {
        int32_t block[2048];
        while (running_.load()) {
            // The exchange takes the stall and clears it in one step, so it happens once; with
            // several output threads, the first to get here takes it.
            if (const int stall = g_settings[fake_embedder::kOutputStallMilliseconds].exchange(0); stall > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(stall));
            }
            const uint64_t n = queue_.Pop(block, 2048);
            if (n == 0) {
                // Push signals nobody, which keeps the audio path free of locks, so an empty queue
                // is polled.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            } else {
                Deliver(listener_, block, n);
            }
        }
    }
    // Runs in Finalize and again in the destructor; joinable() makes the second run harmless. It
    // waits for a delivery under way, so a listener must not finalize or destroy the embedder from
    // OnData on the output thread, which cannot join itself.
    void StopOutput() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }

    IEmbedderListener* listener_;
    std::atomic<bool> closing_{false};
    Parameters parameters_;
    int output_ = fake_embedder::kOutputNone;
    std::atomic<bool> running_{false};
    std::thread thread_;
    // Holds 512 KiB inside the object, so embedders belong on the heap, where Make puts them.
    OutputQueue queue_;
};

class FakeFileEmbedder final : public FakeEmbedder<ILumoFileAudioEmbedder, FileParameters> {
public:
    FakeFileEmbedder(IEmbedderListener* listener, bool online) : FakeEmbedder("file", listener, online) {}
    AUDIOSDK_Error SetReportPath(const char* folder) override { return Call(mode_, "SetReportPath", folder); }
    AUDIOSDK_Error SetInputFileName(const char* name) override { return Call(mode_, "SetInputFileName", name); }
    AUDIOSDK_Error SetReportStatus(bool first, bool second) override {
        // One digit per flag: true and false are recorded as "10".
        return Call(mode_, "SetReportStatus", std::string(first ? "1" : "0") + (second ? "1" : "0"));
    }
};

class LiveParameters final : public FakeParameters<ILumoLiveAudioEmbedder::IEmbedderParameters> {
public:
    LiveParameters() : FakeParameters("live") {}
};

class FakeLiveEmbedder final : public FakeEmbedder<ILumoLiveAudioEmbedder, LiveParameters> {
public:
    FakeLiveEmbedder(IEmbedderListener* listener, bool online) : FakeEmbedder("live", listener, online) {}
    AUDIOSDK_Error ResynchronizeTimecode() override { return Call(mode_, "ResynchronizeTimecode"); }
};

// Callers name Fake, and Interface follows from `out`. The object is written to *out only on
// success; on a refusal *out stays as it was.
template <class Fake, class Interface>
AUDIOSDK_Error Make(IEmbedderListener* listener, Interface** out, bool online) {
    if (listener == nullptr) return AUDIOSDK_ERROR_NULL_LISTENER;
    if (out == nullptr) return AUDIOSDK_ERROR_NULL_POINTER;
    if (online) {
        g_counts[fake_embedder::kInsideLogOn].fetch_add(1);
        bool abandoned = false;
        // Polls every millisecond. The abandon flag is looked at only while the log-on is held, so
        // one that is not held goes through even with the flag set.
        while (g_settings[fake_embedder::kHoldLogOn].load() != 0 && !abandoned) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // t_abandon is per thread: the flag must have been named on the thread that makes the
            // creation.
            abandoned = t_abandon != nullptr && t_abandon->load();
        }
        g_counts[fake_embedder::kInsideLogOn].fetch_sub(1);
        // A held log-on given up fails as a real one does.
        if (abandoned) return AUDIOSDK_ERROR_CONNECTION_FAILED;
    }
    // Checked after the log-on, so a held online creation answers this code only once it is
    // released.
    if (const int refusal = g_settings[fake_embedder::kCreateResult].load(); refusal != 0) {
        return static_cast<AUDIOSDK_Error>(refusal);
    }
    *out = new Fake(listener, online);
    return AUDIOSDK_NO_ERROR;
}

template <class Interface>
AUDIOSDK_Error Unmake(Interface** embedder) {
    // Unmake clears the caller's pointer, so destroying through it a second time ends here.
    if (embedder == nullptr || *embedder == nullptr) return AUDIOSDK_ERROR_BAD_OBJECT_TYPE;
    delete *embedder;
    *embedder = nullptr;
    return AUDIOSDK_NO_ERROR;
}

}  // namespace

extern "C" {

// Zeroes kAlive as well, so call it while no embedder exists; one destroyed afterwards would take
// the count to -1.
FAKE_EXPORT void FakeEmbedder_Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    for (auto& c : g_counts) c.store(0);
    for (auto& s : g_settings) s.store(0);
    g_failures.clear();
}

FAKE_EXPORT void FakeEmbedder_Fail(const char* operation, int code) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Removing the old entry first keeps one failure per operation, so a second code replaces the
    // first.
    std::erase_if(g_failures, [operation](const Failure& f) { return f.operation == operation; });
    if (code != 0) g_failures.push_back({operation, code});
}

FAKE_EXPORT const char* FakeEmbedder_Calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_callsCopy = g_calls;
    return g_callsCopy.c_str();
}

FAKE_EXPORT int FakeEmbedder_Count(int which) { return g_counts[which].load(); }

FAKE_EXPORT void FakeEmbedder_Set(int which, int value) { g_settings[which].store(value); }

FAKE_EXPORT const char* QuorvelMedia_GetVersion() {
#ifdef LUMO_FAKE_NULL_VERSION
    return nullptr;
#else
    return "0.0.7.fake";
#endif
}

// Returns the flag named before, so a caller can put it back afterwards; null names none.
FAKE_EXPORT const std::atomic<bool>* QuorvelMedia_SetAbandonFlag(const std::atomic<bool>* flag) {
    const std::atomic<bool>* previous = t_abandon;
    t_abandon = flag;
    return previous;
}

FAKE_EXPORT AUDIOSDK_Error QuorvelMedia_CreateLumoFileAudioEmbedder(const char*, const char*,
                                                                    IEmbedderListener* listener,
                                                                    ILumoFileAudioEmbedder** out, const char*) {
    return Make<FakeFileEmbedder>(listener, out, false);
}

FAKE_EXPORT AUDIOSDK_Error QuorvelMedia_CreateLumoLiveAudioEmbedder(const char*, const char*,
                                                                    IEmbedderListener* listener,
                                                                    ILumoLiveAudioEmbedder** out, const char*) {
    return Make<FakeLiveEmbedder>(listener, out, false);
}

#ifndef LUMO_FAKE_NO_DESTROY
FAKE_EXPORT AUDIOSDK_Error QuorvelMedia_DestroyLumoFileAudioEmbedder(ILumoFileAudioEmbedder** embedder) {
    return Unmake(embedder);
}

FAKE_EXPORT AUDIOSDK_Error QuorvelMedia_DestroyLumoLiveAudioEmbedder(ILumoLiveAudioEmbedder** embedder) {
    return Unmake(embedder);
}
#endif

#ifndef LUMO_FAKE_NO_ONLINE
// Login, port and address go unused: no connection is made, and the log-on is only the wait on
// kHoldLogOn.
FAKE_EXPORT AUDIOSDK_Error QuorvelMedia_CreateOnlineLumoLiveAudioEmbedder(IEmbedderListener* listener,
                                                                          ILumoLiveAudioEmbedder** out, const char*,
                                                                          const char*, int, const char*) {
    return Make<FakeLiveEmbedder>(listener, out, true);
}
#endif

}  // extern "C"

#ifndef LUMO_FAKE_NO_ONLINE
// The file library's online factory is bound by its C++ name.
FAKE_EXPORT AUDIOSDK_Error QuorvelMedia::CreateOnlineLumoFileAudioEmbedder(IEmbedderListener* listener,
                                                                           ILumoFileAudioEmbedder** out, const char*,
                                                                           const char*, int, const char*) {
    return Make<FakeFileEmbedder>(listener, out, true);
}
#endif
