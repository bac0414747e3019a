#include "plugin/host/HostServices.hpp"

#include <exception>

#include "plugin/host/Logging.hpp"

namespace quorvel {

struct HostFileRead::Pending {
    HostFileRead* reader;
    Handler handler;
};

namespace {

// The caller's handler, run under the instance's log context. The label is
// read at every call, so the HostServices must outlive the adapter.
template <class... Args>
std::function<void(Args...)> Wrap(const HostServices& services, std::function<void(Args...)> handler) {
    return [&services, handler = std::move(handler)](Args... args) {
        EntryGuard guard(services.Label().c_str());
        handler(args...);  // an empty handler throws std::bad_function_call
    };
}

// Runs a trampoline's body; nothing may return into the host by exception.
template <class Body>
void Guarded(const char* name, Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        LogCaughtException(name);
    }
}

}  // namespace

void ForgetRead(HostFileRead* reader, HostFileRead::Pending* pending) {
    {
        std::lock_guard<std::mutex> lock(reader->mutex_);
        reader->pending_.erase(pending);
    }
    delete pending;
}

extern "C" {

static void timer_cb(void* user) {
    Guarded("timer_cb", [user] { static_cast<HostTimer*>(user)->OnTimer(); });
}

static void manual_cb(void* user) {
    Guarded("manual_cb", [user] { static_cast<HostManualEvent*>(user)->OnSignal(); });
}

static void fs_cb(void* user, int event, const char* path) {
    Guarded("fs_cb", [=] {
        const std::filesystem::path changed = path != nullptr ? std::filesystem::path(path) : std::filesystem::path();
        static_cast<HostFileWatch*>(user)->OnChange(event, changed);
    });
}

static void fileread_cb(void* user, int status, const char* data, size_t length, const char* error) {
    auto* pending = static_cast<HostFileRead::Pending*>(user);
    Guarded("fileread_cb", [=] {
        const std::string_view text = data != nullptr ? std::string_view(data, length) : std::string_view();
        pending->handler(status != 0, text, error != nullptr ? std::string_view(error) : std::string_view());
    });
    ForgetRead(pending->reader, pending);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Adapters

HostTimer::~HostTimer() {
    if (handle_ != nullptr && table_->destroy_timer != nullptr) table_->destroy_timer(handle_);
}

void HostTimer::Start(int interval) {
    if (table_->start_timer != nullptr) table_->start_timer(handle_, interval);
}

bool HostTimer::Query() { return table_->timer_query != nullptr && table_->timer_query(handle_) != 0; }

void HostTimer::OnTimer() {
    if (handler_) handler_();
}

HostManualEvent::~HostManualEvent() {
    if (handle_ != nullptr && table_->destroy_manual_event != nullptr) table_->destroy_manual_event(handle_);
}

void HostManualEvent::Signal() {
    if (table_->signal_manual_event != nullptr) table_->signal_manual_event(handle_);
}

bool HostManualEvent::Query() {
    return table_->manual_event_query != nullptr && table_->manual_event_query(handle_) != 0;
}

void HostManualEvent::OnSignal() {
    if (handler_) handler_();
}

HostFileWatch::HostFileWatch(std::filesystem::path path, bool recursive, Handler handler, const HostServiceTable* table)
    : path_(std::move(path)),
      recursive_(recursive),
      handler_(std::move(handler)),
      table_(table),
      path_text_(path_.string()) {}

HostFileWatch::~HostFileWatch() {
    if (handle_ != nullptr && table_->destroy_file_watch != nullptr) table_->destroy_file_watch(handle_);
}

void HostFileWatch::OnChange(int event, const std::filesystem::path& path) {
    if (handler_) handler_(event, path);
}

HostFileRead::HostFileRead(const HostServices& services, const HostServiceTable* table, void* handle)
    : services_(services), table_(table), handle_(handle) {}

HostFileRead::~HostFileRead() {
    if (handle_ != nullptr && table_->destroy_file_reader != nullptr) table_->destroy_file_reader(handle_);
    // The host calls no callback after its destroy entry has returned: what
    // it has not answered is released here.
    for (Pending* pending : pending_) delete pending;
}

void HostFileRead::Read(const std::filesystem::path& path, Handler handler) {
    Handler wrapped = Wrap(services_, std::move(handler));
    if (handle_ == nullptr || table_->start_file_read == nullptr) {
        wrapped(false, std::string_view(), "unsupported host");
        return;
    }
    auto* pending = new Pending{this, std::move(wrapped)};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.insert(pending);
    }
    table_->start_file_read(handle_, path.c_str(), &fileread_cb, pending);
}

// ---------------------------------------------------------------------------
// Services

HostServices::HostServices(const HostServiceTable* table, void* context, std::string label)
    : table_(table), context_(context), label_(std::move(label)) {}

HostServices::~HostServices() = default;

std::unique_ptr<HostTimer> HostServices::CreateTimer(HostTimer::Handler handler, uint8_t flag) {
    auto timer = std::make_unique<HostTimer>(Wrap(*this, std::move(handler)), table_);
    if (table_->create_timer != nullptr) timer->handle_ = table_->create_timer(context_, flag, &timer_cb, timer.get());
    return timer;
}

std::unique_ptr<HostManualEvent> HostServices::CreateManualEvent(HostManualEvent::Handler handler) {
    auto event = std::make_unique<HostManualEvent>(Wrap(*this, std::move(handler)), table_);
    if (table_->create_manual_event != nullptr) {
        event->handle_ = table_->create_manual_event(context_, &manual_cb, event.get());
    }
    return event;
}

std::unique_ptr<HostFileWatch> HostServices::CreateFileWatch(const std::filesystem::path& path, bool recursive,
                                                             HostFileWatch::Handler handler) {
    auto watch = std::make_unique<HostFileWatch>(path, recursive, Wrap(*this, std::move(handler)), table_);
    if (table_->create_file_watch2 != nullptr) {
        watch->handle_ =
            table_->create_file_watch2(context_, watch->path_text_.c_str(), recursive ? 1 : 0, &fs_cb, watch.get());
    } else if (table_->create_file_watch != nullptr) {
        if (!recursive) QUORVEL_LOG(ERROR, "Internal error, notify !recurse not supported with this host");
        watch->handle_ = table_->create_file_watch(context_, watch->path_text_.c_str(), &fs_cb, watch.get());
    }
    if (watch->handle_ == nullptr) return nullptr;
    return watch;
}

std::unique_ptr<HostFileRead> HostServices::CreateFileRead() {
    void* handle = table_->create_file_reader != nullptr ? table_->create_file_reader(context_) : nullptr;
    return std::make_unique<HostFileRead>(*this, table_, handle);
}

}  // namespace quorvel
