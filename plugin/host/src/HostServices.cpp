/*
 * Turns the host's C table of service functions into C++ objects that own host handles: timers,
 * manual events, watches, reads, HTTP endpoints, servers and event sockets. The create methods of
 * HostServices wrap the caller's handler in the log context and build the adapter. The adapter's
 * address goes to the host as the user pointer, at creation or when the service is registered,
 * started or opened. Host callbacks arrive in static trampolines, which cast that pointer back,
 * stop exceptions and forward to the adapter. So an adapter must keep its address, and the table
 * and the HostServices must outlive it. Table entries may be null and are tested before use.
 */
#include "plugin/host/HostServices.hpp"

#include <strings.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "plugin/host/Logging.hpp"

namespace quorvel {

// One read the host has not answered yet. It lives on the heap because its address is the user
// pointer of that read, and it belongs to the pending_ set of its reader until fileread_cb or the
// reader's destructor deletes it.
struct HostFileRead::Pending {
    HostFileRead* reader;
    Handler handler;
};

namespace {

// The caller's handler, run under the instance's log context. The label is
// read at every call, so the HostServices must outlive the adapter.
template <class Result, class... Args>
std::function<Result(Args...)> Wrap(const HostServices& services, std::function<Result(Args...)> handler) {
    // The services are captured by reference, the handler by value. Arguments are forwarded, so a
    // HostSocket moves through to the handler and is not copied. The result is a non-empty
    // function even around an empty handler.
    return [&services, handler = std::move(handler)](Args... args) -> Result {
        EntryGuard guard(services.Label().c_str());
        // An empty handler throws std::bad_function_call.
        return handler(std::forward<Args>(args)...);
    };
}

// Runs a trampoline's body; nothing may return into the host by exception.
template <class Body>
void Guarded(const char* name, Body&& body) noexcept {
    // The noexcept is the last barrier: should the logging in the catch block throw as well, the
    // process terminates and nothing unwinds through the host's C frames.
    try {
        body();
    } catch (...) {
        LogCaughtException(name);
    }
}

}  // namespace

// Ends an answered read. Erasing under the lock keeps the destructor of the reader from deleting
// the same record again.
void ForgetRead(HostFileRead* reader, HostFileRead::Pending* pending) {
    {
        std::lock_guard<std::mutex> lock(reader->mutex_);
        reader->pending_.erase(pending);
    }
    // Deleted after the lock is released, because this destroys the caller's handler and whatever
    // it captured, and that code may use the reader's mutex itself.
    delete pending;
}

extern "C" {

// The trampolines have C linkage to match the callback types of the table. `user` must be exactly
// the adapter pointer given to the host, since the cast is unchecked.
static void timer_cb(void* user) {
    Guarded("timer_cb", [user] { static_cast<HostTimer*>(user)->OnTimer(); });
}

static void manual_cb(void* user) {
    Guarded("manual_cb", [user] { static_cast<HostManualEvent*>(user)->OnSignal(); });
}

static void fs_cb(void* user, int event, const char* path) {
    Guarded("fs_cb", [=] {
        // A null path from the host becomes an empty path, as a std::filesystem::path cannot be
        // built from a null pointer.
        const std::filesystem::path changed = path != nullptr ? std::filesystem::path(path) : std::filesystem::path();
        static_cast<HostFileWatch*>(user)->OnChange(event, changed);
    });
}

// Builds the request, lets the endpoint answer and passes the answer to the host. The response is
// declared outside the guarded body so that a request is answered even when the handler throws.
static void http_cb(void* user, void* request, const char* method, const char* path, const char* const* headers,
                    const char* body, size_t body_length) {
    auto* endpoint = static_cast<HostHttpEndpoint*>(user);
    HttpResponse response;
    bool answered = false;
    Guarded("http_cb", [&] {
        HttpRequest r;
        r.method = method != nullptr ? method : "";
        r.path = path != nullptr ? path : "";
        // The headers are a flat list of name and value pointers that ends at a null. The list
        // {"A", "1", "B", null} gives the single header A, because a name without a value also
        // ends the loop. A name that comes twice keeps its last value.
        for (const char* const* h = headers; h != nullptr && h[0] != nullptr && h[1] != nullptr; h += 2) {
            r.headers[h[0]] = h[1];
        }
        if (body != nullptr) r.body.assign(body, body_length);
        response = endpoint->OnRequest(r);
        answered = true;
    });
    // Replaces whatever the response held when the handler threw, so the client gets an empty 500
    // and the host is not left with an open request.
    if (!answered) response = HttpResponse{500, "text/plain", ""};
    const HostServiceTable* table = endpoint->Table();
    // The status and the two texts are passed as pointers into `response`, which stays alive until
    // this call has returned.
    if (table->http_respond != nullptr) {
        table->http_respond(endpoint->Handle(), request, response.status, response.content_type.c_str(),
                            response.body.data(), response.body.size());
    }
}

static void serveraccept_cb(void* user, int socket, const char* peer) {
    // The socket is closed here unless the handler keeps it, also when the
    // handler throws.
    HostSocket connection(socket);
    Guarded("serveraccept_cb",
            [&] { static_cast<HostServer*>(user)->OnAccept(std::move(connection), peer != nullptr ? peer : ""); });
}

static void servererror_cb(void* user, int error, const char* text) {
    Guarded("servererror_cb", [=] { static_cast<HostServer*>(user)->OnError(error, text != nullptr ? text : ""); });
}

static void eventsock_cb(void* user, int event, const char* data, size_t length) {
    Guarded("eventsock_cb", [=] {
        // The view points into the host's buffer; no copy is made on the way to the handler. A
        // null pointer gives an empty view whatever the length says.
        const std::string_view text = data != nullptr ? std::string_view(data, length) : std::string_view();
        static_cast<HostEventSocket*>(user)->OnEvent(event, text);
    });
}

// Runs the handler of one read, then drops its record. A nonzero status reaches the handler as
// true. The record is used up here, so the host may call this once for each read.
static void fileread_cb(void* user, int status, const char* data, size_t length, const char* error) {
    auto* pending = static_cast<HostFileRead::Pending*>(user);
    Guarded("fileread_cb", [=] {
        const std::string_view text = data != nullptr ? std::string_view(data, length) : std::string_view();
        pending->handler(status != 0, text, error != nullptr ? std::string_view(error) : std::string_view());
    });
    // Outside the guarded body, so the record is released also when the handler has thrown. The
    // reader must still exist at this point.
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

// False both when the host answers zero and when it has no such entry.
bool HostTimer::Query() { return table_->timer_query != nullptr && table_->timer_query(handle_) != 0; }

// True means that the host has a stop entry and it was called, not that the timer had been
// running.
bool HostTimer::Stop() {
    if (table_->stop_timer == nullptr) return false;
    table_->stop_timer(handle_);
    return true;
}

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

// path_text_ is made from path_, not from the moved-from parameter, so path_ has to be declared
// first in the class: members are initialised in declaration order. It gives the host a C string
// that lives as long as the watch.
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

// Only asks the host to cancel. The pending records stay in the set until the host answers them or
// the reader is destroyed.
bool HostFileRead::Cancel() {
    if (handle_ == nullptr || table_->cancel_file_reads == nullptr) return false;
    table_->cancel_file_reads(handle_);
    return true;
}

// Orders texts without regard to letter case, so that "Host" and "host" are equivalent keys:
// neither is less than the other. The comparison ends at the first NUL.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

HostHttpEndpoint::HostHttpEndpoint(std::vector<std::string> paths, Handler handler, const HostServiceTable* table)
    : paths_(std::move(paths)), handler_(std::move(handler)), table_(table) {}

HostHttpEndpoint::~HostHttpEndpoint() {
    if (handle_ != nullptr && table_->destroy_http_endpoint != nullptr) table_->destroy_http_endpoint(handle_);
}

HttpResponse HostHttpEndpoint::OnRequest(const HttpRequest& request) {
    // Reached only by an endpoint built without a handler. One made by CreateHttpEndpoint holds a
    // wrapped, non-empty function, so an empty handler given there throws and ends as the 500 of
    // http_cb.
    if (!handler_) return HttpResponse{404, "text/plain", ""};
    return handler_(request);
}

// True says that the host was asked to listen, not that the port is open; Port() tells what the
// host reports.
bool HostHttpEndpoint::Listen(const std::string& address, int port) {
    if (handle_ == nullptr || table_->http_listen == nullptr) return false;
    table_->http_listen(handle_, address.c_str(), port);
    return true;
}

// Stays 0 when there is no handle, no table entry, or the host writes nothing.
int HostHttpEndpoint::Port() const {
    int port = 0;
    if (handle_ != nullptr && table_->http_port != nullptr) table_->http_port(handle_, &port);
    return port;
}

// Closes the descriptor held so far before taking over the other one. Without the self check, a
// move onto itself would close the descriptor it is about to keep. Descriptor 0 is valid, so only
// a negative value means none.
HostSocket& HostSocket::operator=(HostSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

HostSocket::~HostSocket() {
    if (fd_ >= 0) ::close(fd_);
}

HostServer::HostServer(AcceptHandler accept, ErrorHandler error, const HostServiceTable* table)
    : accept_(std::move(accept)), error_(std::move(error)), table_(table) {}

HostServer::~HostServer() {
    if (handle_ != nullptr && table_->destroy_tcp_server != nullptr) table_->destroy_tcp_server(handle_);
}

void HostServer::OnAccept(HostSocket socket, const std::string& peer) {
    if (accept_) accept_(std::move(socket), peer);
}

void HostServer::OnError(int error, const std::string& text) {
    if (error_) error_(error, text);
}

// Prefers the newer entry, which takes a backlog; with the older one `backlog` has no effect. The
// callbacks get `this` here and not at creation, so no connection can arrive before Start. True
// means that the host was asked, and failures it reports come through OnError.
bool HostServer::Start(const std::string& address, int port, int backlog) {
    if (handle_ == nullptr) return false;
    if (table_->start_tcp_server2 != nullptr) {
        table_->start_tcp_server2(handle_, address.c_str(), port, backlog, &serveraccept_cb, &servererror_cb, this);
    } else if (table_->start_tcp_server != nullptr) {
        table_->start_tcp_server(handle_, address.c_str(), port, &serveraccept_cb, &servererror_cb, this);
    } else {
        return false;
    }
    return true;
}

bool HostServer::Query(int value) {
    return handle_ != nullptr && table_->tcp_server_query != nullptr && table_->tcp_server_query(handle_, value) != 0;
}

int HostServer::Port() const {
    int port = 0;
    if (handle_ != nullptr && table_->tcp_server_port != nullptr) table_->tcp_server_port(handle_, &port);
    return port;
}

HostEventSocket::HostEventSocket(Handler handler, const HostServiceTable* table)
    : handler_(std::move(handler)), table_(table) {}

HostEventSocket::~HostEventSocket() {
    if (handle_ != nullptr && table_->destroy_event_socket != nullptr) table_->destroy_event_socket(handle_);
}

void HostEventSocket::OnEvent(int event, std::string_view data) {
    if (handler_) handler_(event, data);
}

// Hands over the callback and `this`, so events can arrive only after this call. The port and kind
// are those held in the members at this moment.
bool HostEventSocket::Open() {
    if (handle_ == nullptr || table_->open_event_socket == nullptr) return false;
    table_->open_event_socket(handle_, port_, kind_, &eventsock_cb, this);
    return true;
}

bool HostEventSocket::Send(std::string_view data) {
    if (handle_ == nullptr || table_->event_socket_send == nullptr) return false;
    table_->event_socket_send(handle_, data.data(), data.size());
    return true;
}

bool HostEventSocket::Query(int value) {
    return handle_ != nullptr && table_->event_socket_query != nullptr &&
           table_->event_socket_query(handle_, value) != 0;
}

int HostEventSocket::Port() const {
    int port = 0;
    if (handle_ != nullptr && table_->event_socket_port != nullptr) table_->event_socket_port(handle_, &port);
    return port;
}

HostFileRead::HostFileRead(const HostServices& services, const HostServiceTable* table, void* handle)
    : services_(services), table_(table), handle_(handle) {}

HostFileRead::~HostFileRead() {
    // The handle goes first, while the records are still valid, since the host may answer reads
    // until its destroy entry returns.
    if (handle_ != nullptr && table_->destroy_file_reader != nullptr) table_->destroy_file_reader(handle_);
    // The host calls no callback after its destroy entry has returned: what
    // it has not answered is released here.
    for (Pending* pending : pending_) delete pending;
}

// Starts one read whose handler runs once the host answers. On a host without file reads the
// handler runs at once, on the calling thread and before Read returns, with false and an error
// text.
void HostFileRead::Read(const std::filesystem::path& path, Handler handler) {
    Handler wrapped = Wrap(services_, std::move(handler));
    if (handle_ == nullptr || table_->start_file_read == nullptr) {
        wrapped(false, std::string_view(), "unsupported host");
        return;
    }
    auto* pending = new Pending{this, std::move(wrapped)};
    {
        // The record is entered before the host hears of the read, because the answer may come
        // before start_file_read returns. The lock is released first for the same reason:
        // fileread_cb takes it through ForgetRead, perhaps on this very thread.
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

// The timer is returned even when the host gives no handle, unlike the watch, endpoint, server and
// event socket, whose create methods then return null.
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
    // The newer entry takes the recursive flag. The older one does not, so a request for a single
    // level is logged as an error and the watch is still created.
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

std::unique_ptr<HostHttpEndpoint> HostServices::CreateHttpEndpoint(std::vector<std::string> paths,
                                                                   HostHttpEndpoint::Handler handler) {
    auto endpoint = std::make_unique<HostHttpEndpoint>(std::move(paths), Wrap(*this, std::move(handler)), table_);
    if (table_->create_http_endpoint != nullptr) endpoint->handle_ = table_->create_http_endpoint(context_);
    if (endpoint->handle_ == nullptr) return nullptr;
    // The newer entry takes all paths in one call as a list ended by null: "/a" and "/b" become
    // {"/a", "/b", null}. The older entry is called once for each path with the same endpoint. The
    // handle is already stored by now, which http_cb needs for its answer. `paths` has been moved
    // from, hence paths_.
    if (table_->revision > 5 && table_->register_http_handler2 != nullptr) {
        std::vector<const char*> texts;
        for (const std::string& path : endpoint->paths_) texts.push_back(path.c_str());
        texts.push_back(nullptr);
        table_->register_http_handler2(endpoint->handle_, texts.data(), &http_cb, endpoint.get());
    } else if (table_->register_http_handler != nullptr) {
        for (const std::string& path : endpoint->paths_) {
            table_->register_http_handler(endpoint->handle_, path.c_str(), &http_cb, endpoint.get());
        }
    }
    return endpoint;
}

// Never returns null: without a host handle, Read reports "unsupported host" to its handler. The
// option call is made only for table revisions above 6.
std::unique_ptr<HostFileRead> HostServices::CreateFileRead() {
    void* handle = table_->create_file_reader != nullptr ? table_->create_file_reader(context_) : nullptr;
    if (handle != nullptr && table_->revision > 6 && table_->file_reader_option != nullptr) {
        table_->file_reader_option(handle, 1);
    }
    return std::make_unique<HostFileRead>(*this, table_, handle);
}

std::unique_ptr<HostServer> HostServices::CreateServer(HostServer::AcceptHandler accept,
                                                       HostServer::ErrorHandler error) {
    auto server = std::make_unique<HostServer>(Wrap(*this, std::move(accept)), Wrap(*this, std::move(error)), table_);
    if (table_->create_tcp_server != nullptr) server->handle_ = table_->create_tcp_server(context_);
    if (server->handle_ == nullptr) return nullptr;
    return server;
}

std::unique_ptr<HostEventSocket> HostServices::CreateEventSocket(HostEventSocket::Handler handler) {
    auto socket = std::make_unique<HostEventSocket>(Wrap(*this, std::move(handler)), table_);
    if (table_->create_event_socket != nullptr) socket->handle_ = table_->create_event_socket(context_);
    if (socket->handle_ == nullptr) return nullptr;
    return socket;
}

}  // namespace quorvel
