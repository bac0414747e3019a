#pragma once

// The plug-in's side of the host's service table: one HostServices object per
// instance makes an adapter per registration (timer, manual event, HTTP
// endpoint, file-system watch, file reader, TCP server, event socket). The
// host calls a fixed C callback per kind (the trampolines), which finds the
// adapter through the user pointer and runs its handler in the instance's
// log context. No exception returns into the host: the trampoline logs it at
// ERROR and the adapter stays registered.
//
// The plug-in itself registers timers, manual events and file-system watches.
// The other adapters (HTTP endpoint, file reader, TCP server, event socket)
// complete the set of services a host offers through its table, so that
// code of the plug-in can use any of them the same way.
//
// Destroying an adapter calls the host's destroy entry; the host guarantees
// that no callback runs after that entry has returned, and only then is the
// handler destroyed. Adapters must be destroyed before the HostServices that
// made them: their handlers read its label at every call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "plugin/host/PluginAbi.hpp"

namespace quorvel {

class HostServices;

class HostTimer {
public:
    using Handler = std::function<void()>;
    HostTimer(Handler handler, const HostServiceTable* table) : handler_(std::move(handler)), table_(table) {}
    virtual ~HostTimer();
    // The host's start entry with the interval (the plug-in passes 10).
    virtual void Start(int interval);
    // The host's query entry; false when the host has none.
    virtual bool Query();
    // The host's stop entry: the handler is not called again until Start,
    // also when it stops its own timer. False when the host has no stop
    // entry (the timer then keeps running).
    virtual bool Stop();
    virtual void OnTimer();
    void* Handle() const { return handle_; }

    HostTimer(const HostTimer&) = delete;
    HostTimer& operator=(const HostTimer&) = delete;

private:
    friend class HostServices;
    Handler handler_;
    const HostServiceTable* table_;
    void* handle_ = nullptr;
};

class HostManualEvent {
public:
    using Handler = std::function<void()>;
    HostManualEvent(Handler handler, const HostServiceTable* table) : handler_(std::move(handler)), table_(table) {}
    virtual ~HostManualEvent();
    // Each signal makes the host call the handler once, later, on its thread.
    virtual void Signal();
    virtual bool Query();
    virtual void OnSignal();
    void* Handle() const { return handle_; }

    HostManualEvent(const HostManualEvent&) = delete;
    HostManualEvent& operator=(const HostManualEvent&) = delete;

private:
    friend class HostServices;
    Handler handler_;
    const HostServiceTable* table_;
    void* handle_ = nullptr;
};

class HostFileWatch {
public:
    using Handler = std::function<void(int event, const std::filesystem::path& path)>;
    HostFileWatch(std::filesystem::path path, bool recursive, Handler handler, const HostServiceTable* table);
    virtual ~HostFileWatch();
    // Called with the host's event code and the path it reports.
    virtual void OnChange(int event, const std::filesystem::path& path);
    const std::filesystem::path& Path() const { return path_; }
    bool Recursive() const { return recursive_; }
    void* Handle() const { return handle_; }

    HostFileWatch(const HostFileWatch&) = delete;
    HostFileWatch& operator=(const HostFileWatch&) = delete;

private:
    friend class HostServices;
    std::filesystem::path path_;
    bool recursive_;
    Handler handler_;
    const HostServiceTable* table_;
    void* handle_ = nullptr;
    std::string path_text_;  // what the host is given
};

// Asynchronous whole-file reads through the host. Each read's handler runs
// once, on a host thread, in the instance's log context; reads the host has
// not answered when the reader is destroyed are released without a call.
class HostFileRead {
public:
    using Handler = std::function<void(bool ok, std::string_view data, std::string_view error)>;
    HostFileRead(const HostServices& services, const HostServiceTable* table, void* handle);
    ~HostFileRead();
    // A host without a reader calls the handler at once with false, an
    // empty text and "unsupported host".
    void Read(const std::filesystem::path& path, Handler handler);
    // The host answers the reads it has not answered yet, each with false,
    // an empty text and "cancelled"; false when the host cannot cancel.
    bool Cancel();
    void* Handle() const { return handle_; }

    HostFileRead(const HostFileRead&) = delete;
    HostFileRead& operator=(const HostFileRead&) = delete;

    struct Pending;

private:
    friend void ForgetRead(HostFileRead* reader, Pending* pending);
    const HostServices& services_;
    const HostServiceTable* table_;
    void* handle_;
    std::mutex mutex_;
    std::unordered_set<Pending*> pending_;
};

// Header names compare without regard to case, as HTTP has them.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HttpHeaders = std::map<std::string, std::string, CaseInsensitiveLess>;

struct HttpRequest {
    std::string method;
    std::string path;  // with the query, as the request line has it
    HttpHeaders headers;
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
};

// Requests to a set of paths of the host's HTTP service. The handler answers
// each; one that throws is logged and answered with 500.
class HostHttpEndpoint {
public:
    using Handler = std::function<HttpResponse(const HttpRequest& request)>;
    HostHttpEndpoint(std::vector<std::string> paths, Handler handler, const HostServiceTable* table);
    virtual ~HostHttpEndpoint();
    virtual HttpResponse OnRequest(const HttpRequest& request);
    // Listens on the address and port (0: any free one); false when the
    // host has no such entry.
    bool Listen(const std::string& address, int port);
    // The port listened on; 0 while not, or when the host cannot say.
    int Port() const;
    const std::vector<std::string>& Paths() const { return paths_; }
    void* Handle() const { return handle_; }
    const HostServiceTable* Table() const { return table_; }

    HostHttpEndpoint(const HostHttpEndpoint&) = delete;
    HostHttpEndpoint& operator=(const HostHttpEndpoint&) = delete;

private:
    friend class HostServices;
    std::vector<std::string> paths_;
    Handler handler_;
    const HostServiceTable* table_;
    void* handle_ = nullptr;
};

// A socket descriptor owned by whoever holds it: closed when dropped.
class HostSocket {
public:
    explicit HostSocket(int fd = -1) : fd_(fd) {}
    HostSocket(HostSocket&& other) noexcept : fd_(other.Release()) {}
    HostSocket& operator=(HostSocket&& other) noexcept;
    ~HostSocket();
    int Get() const { return fd_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    HostSocket(const HostSocket&) = delete;
    HostSocket& operator=(const HostSocket&) = delete;

private:
    int fd_;
};

// A TCP server of the host: each accepted connection goes to the accept
// handler (a socket it keeps or lets close), each failure to the error one.
class HostServer {
public:
    using AcceptHandler = std::function<void(HostSocket socket, const std::string& peer)>;
    using ErrorHandler = std::function<void(int error, const std::string& text)>;
    HostServer(AcceptHandler accept, ErrorHandler error, const HostServiceTable* table);
    virtual ~HostServer();
    virtual void OnAccept(HostSocket socket, const std::string& peer);
    virtual void OnError(int error, const std::string& text);
    // Listens on the address and port (0: any free one), through the second
    // start entry when the host has it; false when it has neither.
    bool Start(const std::string& address, int port, int backlog = 16);
    // The host's query entry (0: listening); false when it has none.
    bool Query(int value);
    int Port() const;
    void* Handle() const { return handle_; }

    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

private:
    friend class HostServices;
    AcceptHandler accept_;
    ErrorHandler error_;
    const HostServiceTable* table_;
    void* handle_ = nullptr;
};

// A message socket of the host: datagrams on the loopback address with the
// kind 1. The handler gets each event (1 a message, 0 closed, a negative
// errno value a failure) with the message or the failure's text.
class HostEventSocket {
public:
    using Handler = std::function<void(int event, std::string_view data)>;
    HostEventSocket(Handler handler, const HostServiceTable* table);
    virtual ~HostEventSocket();
    virtual void OnEvent(int event, std::string_view data);
    // What the open entry is given: the port (-1: any free one) and the kind.
    void SetPort(int port) { port_ = port; }
    void SetKind(int kind) { kind_ = kind; }
    // False when the host has no open entry.
    bool Open();
    // Sends a message to the last one that sent one; false when the host
    // has no send entry.
    bool Send(std::string_view data);
    bool Query(int value);
    int Port() const;
    void* Handle() const { return handle_; }

    HostEventSocket(const HostEventSocket&) = delete;
    HostEventSocket& operator=(const HostEventSocket&) = delete;

private:
    friend class HostServices;
    Handler handler_;
    const HostServiceTable* table_;
    void* handle_ = nullptr;
    int port_ = -1;
    int kind_ = 1;
};

class HostServices {
public:
    // The table and the context belong to the host; the label is the
    // instance's log label, copied.
    HostServices(const HostServiceTable* table, void* context, std::string label);
    virtual ~HostServices();

    // Registers at once; the timer is returned also when the host gave no handle.
    virtual std::unique_ptr<HostTimer> CreateTimer(HostTimer::Handler handler, uint8_t flag);
    virtual std::unique_ptr<HostManualEvent> CreateManualEvent(HostManualEvent::Handler handler);
    // Registers the handler for the paths (in one call when the host's
    // revision is above 5 and it has the second form). None when the host
    // offers no endpoint or refuses one.
    virtual std::unique_ptr<HostHttpEndpoint> CreateHttpEndpoint(std::vector<std::string> paths,
                                                                 HostHttpEndpoint::Handler handler);
    // None when the host offers no watch or refuses this one.
    virtual std::unique_ptr<HostFileWatch> CreateFileWatch(const std::filesystem::path& path, bool recursive,
                                                           HostFileWatch::Handler handler);
    // With a host of revision above 6, the reader reads regular files only.
    virtual std::unique_ptr<HostFileRead> CreateFileRead();
    // None when the host offers no server or refuses one; Start listens.
    virtual std::unique_ptr<HostServer> CreateServer(HostServer::AcceptHandler accept, HostServer::ErrorHandler error);
    // None when the host offers no event socket or refuses one; Open opens.
    virtual std::unique_ptr<HostEventSocket> CreateEventSocket(HostEventSocket::Handler handler);

    const std::string& Label() const { return label_; }
    const HostServiceTable* Table() const { return table_; }
    uint8_t Revision() const { return table_->revision; }

    HostServices(const HostServices&) = delete;
    HostServices& operator=(const HostServices&) = delete;

private:
    const HostServiceTable* table_;
    void* context_;
    std::string label_;
};

}  // namespace quorvel
