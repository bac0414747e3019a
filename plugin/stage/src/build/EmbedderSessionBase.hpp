#pragma once

// The handle part of an embedder session: creates the embedder of either mode
// through the entry points that module initialisation bound, forwards the
// operations the stage needs to the right interface of the embedder, answers
// with its own code where the session holds no embedder (2) or the operation
// does not exist in the session's mode (10), and keeps the embedder from
// being finalised or destroyed while the audio thread is inside it.
//
// Threads. Creation, the setters, Initialize, Finalize, SendReport and
// destruction run on host and control threads, one at a time. The audio
// thread calls AddAudioBuffer between EnterAudio and LeaveAudio only. The
// embedder library calls OnEvent and OnData on its own threads and on the
// thread of the call that raises them.
//
// The guard. The audio thread sets the in-use flag, then reads the closing
// flag; Finalize and DestroyEmbedder set the closing flag, then wait while the
// in-use flag is set. Both sides write their own flag with a sequentially
// consistent exchange before they read the other's, so either the audio thread
// sees the closing flag and stays away, or the closing side sees it inside and
// waits (without a time limit) until it has left. Closing is never undone.

#ifndef LUMO_STAGE_NS
#error "The stage build sources are compiled with LUMO_STAGE_NS naming their build's namespace"
#endif

#include <atomic>
#include <cstdint>

#include "EmbedderLibrary.hpp"

namespace quorvel::LUMO_STAGE_NS {

class EmbedderSessionBase;

// The listener the library keeps: passes its callbacks on to the session.
// Once detached (the session is being destroyed without having destroyed its
// embedder first) it drops them, since the session's own part is gone.
class EmbedderListenerAdapter final : public QuorvelMedia::IEmbedderListener {
public:
    explicit EmbedderListenerAdapter(EmbedderSessionBase* session) : session_(session) {}
    ~EmbedderListenerAdapter() override;
    void OnEvent(const QuorvelMedia::EmbedderEvent* event) override;
    void OnData(const char* data, uint64_t bytes, const void* userValue) override;
    void Detach() { session_.store(nullptr); }

private:
    std::atomic<EmbedderSessionBase*> session_;
};

// One embedder: exactly one of the two embedder pointers is set. The
// parameter objects belong to the embedder and are fetched on first use.
struct EmbedderHandle {
    EmbedderListenerAdapter* adapter = nullptr;
    QuorvelMedia::ILumoLiveAudioEmbedder::IEmbedderParameters* liveParameters = nullptr;
    QuorvelMedia::ILumoLiveAudioEmbedder* liveEmbedder = nullptr;
    QuorvelMedia::ILumoFileAudioEmbedder::IEmbedderParameters* fileParameters = nullptr;
    QuorvelMedia::ILumoFileAudioEmbedder* fileEmbedder = nullptr;
};

// Results: the embedder's own code, or 0 for success; 1 when the embedder
// library (or the entry point the operation needs) is not there; 2 without an
// embedder, or when its parameter object cannot be had; 10 for an operation
// the session's mode lacks; 21 for Finalize before a successful Initialize.
class EmbedderSessionBase {
public:
    EmbedderSessionBase() = default;
    // Destroys an embedder still held when the library is loaded. A derived
    // session finalises and destroys its embedder in its own destructor,
    // while its callbacks still work; callbacks that arrive here are dropped.
    virtual ~EmbedderSessionBase();
    virtual void OnEvent(const QuorvelMedia::EmbedderEvent* event) = 0;
    virtual void OnData(const char* data, uint64_t bytes, const void* userValue) = 0;

    EmbedderSessionBase(const EmbedderSessionBase&) = delete;
    EmbedderSessionBase& operator=(const EmbedderSessionBase&) = delete;

    // Creation, only on a session that holds no embedder and was never
    // closed (1 otherwise, as without a usable library or entry point; then
    // nothing is allocated). On a refusal the library's code comes back and
    // the session stays empty.
    int CreateLiveOffline();
    int CreateFileOffline();
    int CreateLiveOnline(const char* login, const char* password, int port, const char* address);
    int CreateFileOnline(const char* login, const char* password, int port, const char* address);

    // Sets the closing flag, waits for the audio thread, destroys the
    // embedder and frees the handle: the destroy entry's result, 2 without an
    // embedder, 1 (embedder kept) when the library is not loaded.
    int DestroyEmbedder();
    // 1 when the embedder library is not loaded, else DestroyEmbedder().
    int Destroy();

    // The flag that abandons the session's online requests (see
    // QuorvelMedia_SetAbandonFlag): named to the library around every call
    // that may reach the online job service, on whichever thread makes it.
    // Null: none. The flag must outlive the session.
    void SetAbandonFlag(const std::atomic<bool>* flag) { abandonFlag_ = flag; }

    bool HasEmbedder() const { return handle_ != nullptr; }
    bool IsInitialized() const { return handle_ != nullptr && initialised_.load(std::memory_order_acquire); }
    bool IsOnline() const { return online_; }
    bool IsLive() const { return live_; }

    int SetBitsPerSample(int bits);
    int SetChannels(int channels);
    int GetChannelNameIDList(char**& names, long long*& identifiers, unsigned long& count);
    int SetChannelName(const char* name);
    int Initialize();
    // Online: Finalize(const char**), which may hand back the job report
    // (a null `report` is replaced by a local pointer, so the library never
    // sees null). Offline: Finalize(), and *report, when given, is set to null.
    int Finalize(const char** report);
    int SendReport(const char* report);
    int AddAudioBuffer(const char* data, unsigned long bytes, const void* userValue);
    int ResynchronizeTimecode();
    int AddMetadata(const char* metadata);
    int SetFileOffset(double seconds);
    int SetUniqueContentId(const char* contentId);
    int SetFileDuration(long long duration);
    int SetReportPath(const char* folder);
    int SetInputFileName(const char* name);
    int SetReportStatus(bool first, bool second);

    // The audio thread's side of the guard. True when the embedder may be
    // used; then LeaveAudio() must follow. False (and in use cleared again)
    // once closing has begun.
    bool EnterAudio() noexcept {
        inUse_.exchange(true, std::memory_order_seq_cst);
        if (closing_.load(std::memory_order_seq_cst)) {
            inUse_.exchange(false, std::memory_order_seq_cst);
            return false;
        }
        return true;
    }
    void LeaveAudio() noexcept { inUse_.exchange(false, std::memory_order_seq_cst); }

private:
    // Makes the handle and its listener and runs `call`, which hands both to
    // the entry point; keeps them when the library answers 0.
    template <class Binding, class Call>
    int Create(Binding* binding, bool entryBound, bool online, bool live, Call call);
    // Sets the closing flag and waits while the audio thread is inside.
    void WaitForAudioThread();
    QuorvelMedia::IAudioEmbedder* Audio() const;
    QuorvelMedia::ILumoEmbedder* Lumo() const;
    QuorvelMedia::IAudioEmbedder::IAudioEmbedderParameters* AudioParameters();
    QuorvelMedia::ILumoFileAudioEmbedder::IEmbedderParameters* FileParameters();
    bool FetchLiveParameters();

    // The library's abandon entry for the session's mode, null without one.
    QuorvelMedia_SetAbandonFlag_t AbandonEntry() const;

    std::atomic<bool> closing_{false};
    std::atomic<bool> inUse_{false};
    const std::atomic<bool>* abandonFlag_ = nullptr;
    EmbedderHandle* handle_ = nullptr;
    // Read by the audio thread (IsInitialized) while a control thread may
    // initialise.
    std::atomic<bool> initialised_{false};
    bool online_ = false;
    bool live_ = false;
};

// EnterAudio and LeaveAudio for a scope.
class AudioUse {
public:
    explicit AudioUse(EmbedderSessionBase& session) noexcept : session_(session), entered_(session.EnterAudio()) {}
    ~AudioUse() {
        if (entered_) session_.LeaveAudio();
    }
    explicit operator bool() const { return entered_; }
    AudioUse(const AudioUse&) = delete;
    AudioUse& operator=(const AudioUse&) = delete;

private:
    EmbedderSessionBase& session_;
    bool entered_;
};

}  // namespace quorvel::LUMO_STAGE_NS
