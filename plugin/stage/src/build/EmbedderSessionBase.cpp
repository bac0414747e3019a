/*
 * Runs one embedder through its life: creates it through the bound library entries, forwards
 * settings and audio to it, and closes it. Create gives the library an adapter as listener, which
 * passes callbacks on to the session, and keeps both in handle_ only when creation succeeded.
 * Finalize and DestroyEmbedder raise closing_ and wait for the in-use flag to drop before they
 * call the library. Calls that may talk to the online service run under a SigPipeGuard and an
 * AbandonScope on the calling thread.
 */
#include "EmbedderSessionBase.hpp"

#include <cerrno>
#include <ctime>

#include "plugin/stage/SigPipeGuard.hpp"

namespace quorvel::LUMO_STAGE_NS {

using QuorvelMedia::IAudioEmbedder;
using QuorvelMedia::IFileEmbedder;
using QuorvelMedia::ILiveEmbedder;
using QuorvelMedia::ILumoEmbedder;
using QuorvelMedia::ILumoFileAudioEmbedder;
using QuorvelMedia::ILumoLiveAudioEmbedder;
using QuorvelMedia::IOnlineEmbedder;

namespace {

constexpr int kNoLibrary = 1;
constexpr int kNoEmbedder = 2;
constexpr int kNotInThisMode = 10;
constexpr int kCreationFailed = 11;
constexpr int kNotInitialised = 21;

// The closing side looks at the in-use flag again every 100 µs.
constexpr long kWaitStepNanoseconds = 100000;

// Names a flag to a library for the calling thread while it lives.
class AbandonScope {
public:
    // A null flag drops the entry too, so neither constructor nor destructor then calls the
    // library. Otherwise the entry answers with the flag it replaces, which the destructor puts
    // back.
    AbandonScope(QuorvelMedia_SetAbandonFlag_t entry, const std::atomic<bool>* flag)
        : entry_(flag != nullptr ? entry : nullptr), previous_(entry_ != nullptr ? entry_(flag) : nullptr) {}
    ~AbandonScope() {
        if (entry_ != nullptr) entry_(previous_);
    }
    AbandonScope(const AbandonScope&) = delete;
    AbandonScope& operator=(const AbandonScope&) = delete;

private:
    QuorvelMedia_SetAbandonFlag_t entry_;
    const std::atomic<bool>* previous_;
};

}  // namespace

EmbedderListenerAdapter::~EmbedderListenerAdapter() = default;

void EmbedderListenerAdapter::OnEvent(const QuorvelMedia::EmbedderEvent* event) {
    if (EmbedderSessionBase* session = session_.load(std::memory_order_acquire)) session->OnEvent(event);
}

void EmbedderListenerAdapter::OnData(const char* data, uint64_t bytes, const void* userValue) {
    if (EmbedderSessionBase* session = session_.load(std::memory_order_acquire))
        session->OnData(data, bytes, userValue);
}

// By now the derived part is gone, and with it its OnEvent and OnData, so the listener is detached
// before destroying can make the library call it again.
EmbedderSessionBase::~EmbedderSessionBase() {
    if (handle_ == nullptr) return;
    handle_->adapter->Detach();
    // Without the library the embedder cannot be destroyed; it is left
    // alive with its (detached) listener.
    if (LoadedEmbedderLibrary() != nullptr) DestroyEmbedder();
}

// Common path of the four factories. The caller looks up its binding and tells whether its entry
// is bound; call runs only after these checks, so its lambda may use binding without testing it.
// handle_, online_ and live_ change only on success, so a failed creation can be tried again on
// the same session.
template <class Binding, class Call>
int EmbedderSessionBase::Create(Binding* binding, bool entryBound, bool online, bool live, Call call) {
    // A session carries one embedder in its life: once closing began, the
    // audio path would never use another.
    if (handle_ != nullptr || closing_.load() || binding == nullptr || !binding->usable || !entryBound) {
        return kNoLibrary;
    }
    auto* handle = new EmbedderHandle;
    handle->adapter = new EmbedderListenerAdapter(this);
    int result;
    {
        // An online factory logs on to the job service on this thread.
        SigPipeGuard guard;
        AbandonScope abandon(binding->setAbandonFlag, abandonFlag_);
        result = call(*handle);
    }
    // A library that answers 0 without handing over an embedder counts as failed: the result
    // becomes kCreationFailed and the handle is freed below.
    if (result == 0 && handle->liveEmbedder == nullptr && handle->fileEmbedder == nullptr) result = kCreationFailed;
    if (result != 0) {
        delete handle->adapter;
        delete handle;
        return result;
    }
    // Counted before the session takes the handle; DestroyEmbedder counts down only when the
    // library has really let the embedder go.
    binding->embedders.fetch_add(1);
    handle_ = handle;
    online_ = online;
    live_ = live;
    return 0;
}

int EmbedderSessionBase::CreateLiveOffline() {
    EmbedderLibrary* library = LoadedEmbedderLibrary();
    LiveEmbedderLibraryBinding* binding = library != nullptr ? &library->live : nullptr;
    return Create(binding, binding != nullptr && binding->create != nullptr, false, true, [&](EmbedderHandle& h) {
        return binding->create(nullptr, nullptr, h.adapter, &h.liveEmbedder, nullptr);
    });
}

int EmbedderSessionBase::CreateFileOffline() {
    EmbedderLibrary* library = LoadedEmbedderLibrary();
    FileEmbedderLibraryBinding* binding = library != nullptr ? &library->file : nullptr;
    return Create(binding, binding != nullptr && binding->create != nullptr, false, false, [&](EmbedderHandle& h) {
        return binding->create(nullptr, nullptr, h.adapter, &h.fileEmbedder, nullptr);
    });
}

int EmbedderSessionBase::CreateLiveOnline(const char* login, const char* password, int port, const char* address) {
    EmbedderLibrary* library = LoadedEmbedderLibrary();
    LiveEmbedderLibraryBinding* binding = library != nullptr ? &library->live : nullptr;
    return Create(binding, binding != nullptr && binding->createOnline != nullptr, true, true, [&](EmbedderHandle& h) {
        return binding->createOnline(h.adapter, &h.liveEmbedder, login, password, port, address);
    });
}

int EmbedderSessionBase::CreateFileOnline(const char* login, const char* password, int port, const char* address) {
    EmbedderLibrary* library = LoadedEmbedderLibrary();
    FileEmbedderLibraryBinding* binding = library != nullptr ? &library->file : nullptr;
    return Create(binding, binding != nullptr && binding->createOnline != nullptr, true, false, [&](EmbedderHandle& h) {
        return binding->createOnline(h.adapter, &h.fileEmbedder, login, password, port, address);
    });
}

// The order matters: closing_ goes up first, then inUse_ is read, both sequentially consistent. A
// user that raises inUse_ and then checks closing_ in the same way is either seen here or sees the
// flag itself; with weaker ordering each could miss the other. closing_ stays up, so Create
// refuses afterwards.
void EmbedderSessionBase::WaitForAudioThread() {
    closing_.exchange(true, std::memory_order_seq_cst);
    while (inUse_.load(std::memory_order_seq_cst)) {
        timespec request{0, kWaitStepNanoseconds};
        // A signal can cut the sleep short; if it comes after 30 of the 100 µs, the loop sleeps
        // the 70 that remain.
        timespec remaining{};
        while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
    }
}

// Answers kNoEmbedder without a handle and kNoLibrary when the destroy entry is missing. In the
// second case the session keeps its embedder, though closing_ is already up.
int EmbedderSessionBase::DestroyEmbedder() {
    WaitForAudioThread();
    if (handle_ == nullptr) return kNoEmbedder;
    EmbedderLibrary* library = LoadedEmbedderLibrary();
    // Noted now because destroying sets to null the pointer that tells the two kinds apart.
    const bool live = handle_->liveEmbedder != nullptr;
    if (library == nullptr || (live ? library->live.destroy == nullptr : library->file.destroy == nullptr)) {
        return kNoLibrary;
    }
    EmbedderHandle* handle = handle_;
    // The session lets go before the library call, so its methods answer kNoEmbedder afterwards
    // even when the library refuses.
    handle_ = nullptr;
    int result;
    bool destroyed;
    {
        // Destroying finishes a job still running, online ones included.
        SigPipeGuard guard;
        AbandonScope abandon(live ? library->live.setAbandonFlag : library->file.setAbandonFlag, abandonFlag_);
        if (live) {
            result = library->live.destroy(&handle->liveEmbedder);
            // The pointer decides, not the result: null means destroyed, even beside a non-zero
            // result, and the count goes down only then.
            destroyed = handle->liveEmbedder == nullptr;
            if (destroyed) library->live.embedders.fetch_sub(1);
        } else {
            result = library->file.destroy(&handle->fileEmbedder);
            destroyed = handle->fileEmbedder == nullptr;
            if (destroyed) library->file.embedders.fetch_sub(1);
        }
    }
    if (destroyed) {
        // Freed only now, since the library may still call the listener while it finishes the job.
        delete handle->adapter;
        delete handle;
    } else {
        // The library refused: the embedder lives on and keeps calling its
        // listener, so the listener stays (detached) and the library open.
        handle->adapter->Detach();
    }
    return result;
}

QuorvelMedia_SetAbandonFlag_t EmbedderSessionBase::AbandonEntry() const {
    EmbedderLibrary* library = LoadedEmbedderLibrary();
    if (library == nullptr) return nullptr;
    return live_ ? library->live.setAbandonFlag : library->file.setAbandonFlag;
}

// Without a library this returns before DestroyEmbedder, so closing_ is not raised and nobody
// waits.
int EmbedderSessionBase::Destroy() { return LoadedEmbedderLibrary() == nullptr ? kNoLibrary : DestroyEmbedder(); }

IAudioEmbedder* EmbedderSessionBase::Audio() const {
    if (handle_->liveEmbedder != nullptr) return handle_->liveEmbedder;
    return handle_->fileEmbedder;
}

ILumoEmbedder* EmbedderSessionBase::Lumo() const {
    if (handle_->liveEmbedder != nullptr) return handle_->liveEmbedder;
    return handle_->fileEmbedder;
}

// Asks the library once and keeps the pointer. A failure is not kept, so the next setter asks
// again.
bool EmbedderSessionBase::FetchLiveParameters() {
    if (handle_->liveParameters == nullptr) {
        ILumoLiveAudioEmbedder::IEmbedderParameters* parameters = nullptr;
        if (handle_->liveEmbedder->GetEmbedderParameters(parameters) != 0 || parameters == nullptr) return false;
        handle_->liveParameters = parameters;
    }
    return true;
}

ILumoFileAudioEmbedder::IEmbedderParameters* EmbedderSessionBase::FileParameters() {
    if (handle_->fileParameters == nullptr) {
        ILumoFileAudioEmbedder::IEmbedderParameters* parameters = nullptr;
        if (handle_->fileEmbedder->GetEmbedderParameters(parameters) != 0 || parameters == nullptr) return nullptr;
        handle_->fileParameters = parameters;
    }
    return handle_->fileParameters;
}

// Null when the library gave no parameters; the setters turn that into kNoEmbedder, the same
// answer as for a missing embedder.
IAudioEmbedder::IAudioEmbedderParameters* EmbedderSessionBase::AudioParameters() {
    if (handle_->liveEmbedder != nullptr) return FetchLiveParameters() ? handle_->liveParameters : nullptr;
    return FileParameters();
}

int EmbedderSessionBase::SetBitsPerSample(int bits) {
    if (handle_ == nullptr) return kNoEmbedder;
    IAudioEmbedder::IAudioEmbedderParameters* parameters = AudioParameters();
    return parameters != nullptr ? parameters->SetBitsPerSample(bits) : kNoEmbedder;
}

int EmbedderSessionBase::SetChannels(int channels) {
    if (handle_ == nullptr) return kNoEmbedder;
    IAudioEmbedder::IAudioEmbedderParameters* parameters = AudioParameters();
    return parameters != nullptr ? parameters->SetChannels(channels) : kNoEmbedder;
}

int EmbedderSessionBase::GetChannelNameIDList(char**& names, long long*& identifiers, unsigned long& count) {
    if (handle_ == nullptr) return kNoEmbedder;
    return Lumo()->GetChannelNameIDList(names, identifiers, count);
}

int EmbedderSessionBase::SetChannelName(const char* name) {
    if (handle_ == nullptr) return kNoEmbedder;
    return Lumo()->SetChannelName(name);
}

int EmbedderSessionBase::Initialize() {
    if (handle_ == nullptr) return kNoEmbedder;
    int result;
    {
        // An online embedder creates and starts its job at the service.
        SigPipeGuard guard;
        AbandonScope abandon(AbandonEntry(), abandonFlag_);
        result = Audio()->Initialize();
    }
    // A failed start leaves the flag down, and Finalize then answers kNotInitialised without
    // calling the library.
    initialised_.store(result == 0, std::memory_order_release);
    return result;
}

// The wait comes first, so that a buffer still being handed over is done before the library
// finishes the job. The flag then drops whatever the library answers, and a second call returns
// kNotInitialised.
int EmbedderSessionBase::Finalize(const char** report) {
    if (handle_ == nullptr) return kNoEmbedder;
    if (!initialised_.load(std::memory_order_acquire)) return kNotInitialised;
    WaitForAudioThread();
    initialised_.store(false, std::memory_order_release);
    // An online embedder finishes its job at the service.
    SigPipeGuard guard;
    AbandonScope abandon(AbandonEntry(), abandonFlag_);
    if (online_) {
        // The online call needs somewhere to put the report; a caller that passed null gets this
        // local pointer instead. The offline call yields no report, so there the caller's pointer
        // is set to null.
        const char* unused = nullptr;
        return Audio()->Finalize(report != nullptr ? report : &unused);
    }
    const int result = Audio()->Finalize();
    if (report != nullptr) *report = nullptr;
    return result;
}

int EmbedderSessionBase::SendReport(const char* report) {
    if (handle_ == nullptr) return kNoEmbedder;
    if (!online_) return kNotInThisMode;
    SigPipeGuard guard;
    AbandonScope abandon(AbandonEntry(), abandonFlag_);
    // The conditional finds no common type for the two embedder pointers by itself, so each is
    // cast to the interface they share.
    IOnlineEmbedder* online = handle_->liveEmbedder != nullptr ? static_cast<IOnlineEmbedder*>(handle_->liveEmbedder)
                                                               : static_cast<IOnlineEmbedder*>(handle_->fileEmbedder);
    return online->SendReport(report);
}

// Raises no in-use flag and takes no lock: WaitForAudioThread can wait for this call only if the
// caller holds inUse_ around it.
int EmbedderSessionBase::AddAudioBuffer(const char* data, unsigned long bytes, const void* userValue) {
    if (handle_ == nullptr) return kNoEmbedder;
    return Audio()->AddAudioBuffer(data, bytes, userValue);
}

int EmbedderSessionBase::ResynchronizeTimecode() {
    if (handle_ == nullptr) return kNoEmbedder;
    if (handle_->liveEmbedder == nullptr) return kNotInThisMode;
    return static_cast<ILiveEmbedder*>(handle_->liveEmbedder)->ResynchronizeTimecode();
}

int EmbedderSessionBase::AddMetadata(const char* metadata) {
    if (handle_ == nullptr) return kNoEmbedder;
    if (handle_->liveEmbedder != nullptr) return handle_->liveEmbedder->AddMetadata(metadata);
    return static_cast<IFileEmbedder*>(handle_->fileEmbedder)->AddMetadata(metadata);
}

// For a live embedder the parameters are fetched although the setting does not exist there: the
// answer is kNoEmbedder when they cannot be had and kNotInThisMode when they can.
int EmbedderSessionBase::SetFileOffset(double seconds) {
    if (handle_ == nullptr) return kNoEmbedder;
    if (handle_->liveEmbedder != nullptr) return FetchLiveParameters() ? kNotInThisMode : kNoEmbedder;
    ILumoFileAudioEmbedder::IEmbedderParameters* parameters = FileParameters();
    return parameters != nullptr ? parameters->SetFileOffset(seconds) : kNoEmbedder;
}

int EmbedderSessionBase::SetUniqueContentId(const char* contentId) {
    if (handle_ == nullptr) return kNoEmbedder;
    if (handle_->liveEmbedder != nullptr) return FetchLiveParameters() ? kNotInThisMode : kNoEmbedder;
    ILumoFileAudioEmbedder::IEmbedderParameters* parameters = FileParameters();
    return parameters != nullptr ? parameters->SetUniqueContentId(contentId) : kNoEmbedder;
}

int EmbedderSessionBase::SetFileDuration(long long duration) {
    if (handle_ == nullptr) return kNoEmbedder;
    if (handle_->liveEmbedder != nullptr) return FetchLiveParameters() ? kNotInThisMode : kNoEmbedder;
    ILumoFileAudioEmbedder::IEmbedderParameters* parameters = FileParameters();
    return parameters != nullptr ? parameters->SetFileDuration(duration) : kNoEmbedder;
}

// Goes to the embedder itself and not to its parameters, so live mode answers kNotInThisMode
// without a fetch.
int EmbedderSessionBase::SetReportPath(const char* folder) {
    if (handle_ == nullptr) return kNoEmbedder;
    if (handle_->liveEmbedder != nullptr) return kNotInThisMode;
    return static_cast<IFileEmbedder*>(handle_->fileEmbedder)->SetReportPath(folder);
}

int EmbedderSessionBase::SetInputFileName(const char* name) {
    if (handle_ == nullptr) return kNoEmbedder;
    if (handle_->liveEmbedder != nullptr) return kNotInThisMode;
    return static_cast<IFileEmbedder*>(handle_->fileEmbedder)->SetInputFileName(name);
}

// The destructor of EmbedderSession calls this with false and true before Finalize, for a file job
// that nobody ended.
int EmbedderSessionBase::SetReportStatus(bool first, bool second) {
    if (handle_ == nullptr) return kNoEmbedder;
    if (handle_->liveEmbedder != nullptr) return kNotInThisMode;
    return static_cast<IFileEmbedder*>(handle_->fileEmbedder)->SetReportStatus(first, second);
}

}  // namespace quorvel::LUMO_STAGE_NS
