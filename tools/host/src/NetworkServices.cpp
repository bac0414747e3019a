// Our host's network services: HTTP endpoints, TCP servers and event
// sockets on loopback addresses, all served by one network thread that
// polls their sockets and runs their callbacks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ServiceHostImpl.hpp"

namespace lumo::host {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;  // bytes of request line and headers
constexpr std::size_t kMaxBody = 1 << 20;    // bytes
constexpr int kRequestWait = 5000;           // ms a client may take to send its request
constexpr int kDefaultBacklog = 16;

// The context and the handles cross the C table as void pointers. All three kinds of handle point
// to a Registration, which is why destroy_network, port_of and is_open can each serve several
// table entries.
ServiceHost::Impl* HostOf(void* context) { return static_cast<ServiceHost::Impl*>(context); }
Registration* Of(void* handle) { return static_cast<Registration*>(handle); }

// What the respond entry fills in for one request.
struct HttpExchange {
    // Stays false when a route's callback returns without responding; ServeHttp then answers 500
    // itself.
    bool answered = false;
    int status = 500;
    std::string content_type;
    std::string body;
};

// A socket of the type on the address (the loopback one when empty) and
// port, bound, listening for a stream socket; the descriptor, or -errno.
int OpenSocket(const char* address, int port, int type, int backlog, int* bound) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (address == nullptr || *address == '\0') {
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (inet_pton(AF_INET, address, &where.sin_addr) != 1) {
        return -EINVAL;
    }
    // Rejected before a socket exists, so nothing has to be closed. Port 0 passes and lets the
    // system choose a free one.
    if (port < 0 || port > 65535) return -EINVAL;
    // Non-blocking, so that a connection or datagram that vanishes between poll and accept4 or
    // recvfrom cannot hold up the network thread.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -errno;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    socklen_t size = sizeof(where);
    // The order matters: getsockname overwrites the requested address with the bound one, which
    // turns a requested port 0 into the real number. Datagram sockets skip listen.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), size) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
        // Kept before close, which may change errno.
        const int error = errno;
        ::close(fd);
        return -error;
    }
    *bound = ntohs(where.sin_port);
    return fd;
}

std::string PeerText(const sockaddr_storage& peer) {
    if (peer.ss_family != AF_INET) return {};
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        default:
            // Statuses without a text of their own: 204 gives "OK", 503 gives "Error".
            return status < 400 ? "OK" : "Error";
    }
}

void WriteAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        // One send may take only part of the text, so the loop goes on from `done`. MSG_NOSIGNAL
        // turns a connection closed by the client into an error return; without it SIGPIPE would
        // by default end the process.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kRequestWait) <= 0) return;
        } else if (!(n < 0 && errno == EINTR)) {
            // Gives up without telling the caller; the connection is closed after the answer in
            // either case.
            return;
        }
    }
}

// The length comes from the string's size, so a body may contain null bytes. "Connection: close"
// tells the client that no second request is read on this connection.
void Answer(int fd, int status, const std::string& contentType, const std::string& body) {
    char head[256];
    std::snprintf(head, sizeof(head),
                  "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                  "Connection: close\r\n\r\n",
                  status, Reason(status), contentType.c_str(), body.size());
    WriteAll(fd, head + body);
}

// Appends what the client sends until `enough` holds, within the wait.
template <class Enough>
bool Receive(int fd, std::string& into, std::size_t limit, Enough enough) {
    char buffer[16384];
    while (!enough()) {
        // Tested only after `enough` has failed and before the next read, so the text can pass the
        // limit by at most one buffer of 16384 bytes.
        if (into.size() > limit) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kRequestWait) <= 0) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

bool SameLetters(const std::string& a, const char* b) {
    // The sizes are compared first because std::equal gets no end for `b`. "content-length" and
    // "Content-Length" are the same here.
    return a.size() == std::strlen(b) &&
           std::equal(a.begin(), a.end(), b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The route for a path: the longest registered path that is the path, or a
// leading part of it up to a "/".
const HttpRoute* RouteFor(const std::vector<HttpRoute>& routes, const std::string& target) {
    // The query takes no part in routing: "/a/b?x=1" is looked up as "/a/b". Without a "?", find
    // gives npos and substr keeps the whole target.
    const std::string path = target.substr(0, target.find('?'));
    const HttpRoute* best = nullptr;
    for (const HttpRoute& route : routes) {
        const std::string& p = route.path;
        // With routes "/" and "/a", the path "/a/b" matches both and goes to "/a", the longer one;
        // "/ab" matches only "/", as the character after "/a" is not a slash.
        const bool matches = path == p || (path.compare(0, p.size(), p) == 0 &&
                                           ((!p.empty() && p.back() == '/') || path[p.size()] == '/'));
        // Strictly longer, so of two routes with the same path the one registered first is used.
        if (matches && (best == nullptr || p.size() > best->path.size())) best = &route;
    }
    return best;
}

// One request on a connection, to its route; the answer, then the close.
void ServeHttp(int fd, const std::vector<HttpRoute>& routes) {
    std::string data;
    std::size_t headEnd = std::string::npos;
    // The condition also sets headEnd. It searches the whole text each time, so an end mark split
    // over two reads is still found.
    if (!Receive(fd, data, kMaxHead, [&] { return (headEnd = data.find("\r\n\r\n")) != std::string::npos; })) {
        // Receive gives one result for every failure; the size tells an oversized head, which is
        // answered, from a silent or closed client, which is not.
        if (data.size() > kMaxHead) Answer(fd, 431, "text/plain", "");
        return;
    }
    // Request line and headers.
    std::vector<std::string> lines;
    // headEnd is the position of the line break that ends the last header, so that header is still
    // split off. For "GET / HTTP/1.1", a line break, "A: b" and the end mark, the lines start at 0
    // and 16, and headEnd is 20; the next start, 22, ends the loop.
    for (std::size_t at = 0; at < headEnd;) {
        const std::size_t end = data.find("\r\n", at);
        lines.push_back(data.substr(at, end - at));
        at = end + 2;
    }
    const std::string& line = lines.front();
    const std::size_t first = line.find(' ');
    // A request line without a first space passes npos on, so the single test below covers a
    // missing first and a missing second space.
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) return Answer(fd, 400, "text/plain", "");
    const std::string method = line.substr(0, first);
    const std::string target = line.substr(first + 1, second - first - 1);
    std::vector<std::string> fields;
    std::size_t length = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string::npos) return Answer(fd, 400, "text/plain", "");
        std::string name = lines[i].substr(0, colon);
        std::string value = lines[i].substr(colon + 1);
        // For a value of blanks only, find_first_not_of gives npos and this erases everything; in
        // the next line npos + 1 wraps to 0, which is harmless on the empty text.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        // Bodies are read by Content-Length alone, so a request with any transfer encoding is
        // refused.
        if (SameLetters(name, "Transfer-Encoding")) return Answer(fd, 411, "text/plain", "");
        if (SameLetters(name, "Content-Length")) {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
            // Refuses an empty value and one with anything after the digits, such as "12x".
            if (end == value.c_str() || *end != '\0') return Answer(fd, 400, "text/plain", "");
            // A number too large for the type comes back from strtoull as the largest value, so it
            // ends here as well.
            if (n > kMaxBody) return Answer(fd, 413, "text/plain", "");
            length = static_cast<std::size_t>(n);
        }
        // Names and values alternate, giving the callback name, value, name, value. The names keep
        // the letters the client sent.
        fields.push_back(std::move(name));
        fields.push_back(std::move(value));
    }
    // Skips the four bytes of the end mark. With headEnd 100 and length 20 the body starts at 104,
    // and the request is complete at 124 bytes; what follows is dropped.
    const std::size_t bodyStart = headEnd + 4;
    if (!Receive(fd, data, bodyStart + length, [&] { return data.size() >= bodyStart + length; })) return;
    const std::string body = data.substr(bodyStart, length);

    const HttpRoute* route = RouteFor(routes, target);
    if (route == nullptr) return Answer(fd, 404, "text/plain", "");
    std::vector<const char*> headers;
    // Pointers into `fields`, taken only now that it no longer grows; they hold until this
    // function returns.
    for (const std::string& field : fields) headers.push_back(field.c_str());
    // Two nulls end the list, so a reader that steps by name and value finds both of its next
    // entries null.
    headers.push_back(nullptr);
    headers.push_back(nullptr);
    HttpExchange exchange;
    // Runs on the network thread without the host's mutex, so the callback may use the table's
    // entries. `exchange` is a local here: http_respond has to be called before the callback
    // returns.
    route->callback(route->user, &exchange, method.c_str(), target.c_str(), headers.data(), body.data(), body.size());
    if (!exchange.answered) return Answer(fd, 500, "text/plain", "");
    Answer(fd, exchange.status, exchange.content_type, exchange.body);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries of the table

extern "C" {

static void* create_http(void* context) { return HostOf(context)->Add(new Registration(HostOf(context), Kind::Http)); }

static void* create_server(void* context) {
    return HostOf(context)->Add(new Registration(HostOf(context), Kind::Server));
}

static void* create_event_socket(void* context) {
    return HostOf(context)->Add(new Registration(HostOf(context), Kind::EventSocket));
}

static void destroy_network(void* handle) {
    if (handle != nullptr) Of(handle)->host->Destroy(Of(handle));
}

static void http_respond(void*, void* request, int status, const char* content_type, const char* body, size_t length) {
    // `request` is the HttpExchange of ServeHttp. Nothing is sent yet: the values are copied and
    // go out after the callback returns, so a second call replaces the first.
    if (request == nullptr) return;
    auto* exchange = static_cast<HttpExchange*>(request);
    exchange->answered = true;
    exchange->status = status;
    exchange->content_type = content_type != nullptr ? content_type : "text/plain";
    exchange->body = body != nullptr ? std::string(body, length) : std::string();
}

static void register_http(void* endpoint, const char* path, quorvel::HostHttpCallback callback, void* user) {
    if (endpoint == nullptr || path == nullptr || callback == nullptr) return;
    std::lock_guard<std::mutex> lock(Of(endpoint)->host->mutex);
    Of(endpoint)->routes.push_back({path, callback, user});
}

static void register_http2(void* endpoint, const char* const* paths, quorvel::HostHttpCallback callback, void* user) {
    // The list ends with a null path. The mutex is taken inside register_http for each path;
    // holding it here too would lock it twice.
    for (const char* const* p = paths; p != nullptr && *p != nullptr; ++p) register_http(endpoint, *p, callback, user);
}

static void http_listen(void* endpoint, const char* address, int port) {
    if (endpoint == nullptr) return;
    Registration* r = Of(endpoint);
    std::lock_guard<std::mutex> lock(r->host->mutex);
    // An endpoint that already listens keeps its socket, and the new address and port are ignored.
    if (r->fd >= 0) return;
    const int fd = OpenSocket(address, port, SOCK_STREAM, kDefaultBacklog, &r->port);
    // No error is reported here: the endpoint stays closed and port_of goes on answering 0.
    if (fd < 0) return;
    r->fd = fd;
    r->host->WakeNet();
}

static void port_of(void* handle, int* port) {
    if (handle == nullptr || port == nullptr) return;
    std::lock_guard<std::mutex> lock(Of(handle)->host->mutex);
    *port = Of(handle)->fd >= 0 ? Of(handle)->port : 0;
}

static int is_open(void* handle, int value) {
    if (handle == nullptr) return 0;
    std::lock_guard<std::mutex> lock(Of(handle)->host->mutex);
    // Any query value other than 0 is answered with 0, whether the socket is open or not.
    return value == 0 && Of(handle)->fd >= 0 ? 1 : 0;
}

static void start_server2(void* server, const char* address, int port, int backlog,
                          quorvel::HostServerAcceptCallback accept, quorvel::HostServerErrorCallback error,
                          void* user) {
    if (server == nullptr) return;
    Registration* r = Of(server);
    std::lock_guard<std::mutex> lock(r->host->mutex);
    // Set even when the server already runs: a second start replaces the callbacks and the user
    // pointer but keeps the socket.
    r->accept_callback = accept;
    r->error_callback = error;
    r->user = user;
    if (r->fd < 0) {
        const int fd = OpenSocket(address, port, SOCK_STREAM, backlog > 0 ? backlog : kDefaultBacklog, &r->port);
        if (fd < 0) {
            // OpenSocket gives -errno, stored here as a positive number. NetLoop reports it, so
            // the callback runs on the network thread and not under the mutex held here.
            r->pending_error = -fd;
        } else {
            r->fd = fd;
        }
    }
    // Needed after success and failure alike: NetLoop polls without a time limit and would notice
    // neither the new socket nor the error.
    r->host->WakeNet();
}

static void start_server(void* server, const char* address, int port, quorvel::HostServerAcceptCallback accept,
                         quorvel::HostServerErrorCallback error, void* user) {
    start_server2(server, address, port, kDefaultBacklog, accept, error, user);
}

static void open_event_socket(void* socket, int port, int kind, quorvel::HostEventSocketCallback callback, void* user) {
    if (socket == nullptr) return;
    Registration* r = Of(socket);
    std::lock_guard<std::mutex> lock(r->host->mutex);
    r->socket_callback = callback;
    r->user = user;
    if (r->fd < 0) {
        // Only kind 1 opens a socket; any other reports EINVAL through the callback. A negative
        // port becomes 0, a port chosen by the system.
        const int fd = kind == 1 ? OpenSocket(nullptr, port < 0 ? 0 : port, SOCK_DGRAM, 0, &r->port) : -EINVAL;
        if (fd < 0) {
            r->pending_error = -fd;
        } else {
            r->fd = fd;
        }
    }
    r->host->WakeNet();
}

static void event_socket_send(void* socket, const char* data, size_t length) {
    if (socket == nullptr || data == nullptr) return;
    Registration* r = Of(socket);
    std::lock_guard<std::mutex> lock(r->host->mutex);
    // Until a first datagram has arrived there is no peer to answer, and the data is dropped.
    if (r->fd < 0 || r->peer_size == 0) return;
    ::sendto(r->fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&r->peer), r->peer_size);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// The network thread

void CloseSocket(Registration* r) {
    if (r->fd >= 0) ::close(r->fd);
    // Marks the registration as closed, so a second call does nothing and the number, which the
    // system may reuse, is not closed again.
    r->fd = -1;
}

void ServiceHost::Impl::WakeNet() {
    if (net_wake_fd < 0) return;
    const uint64_t one = 1;
    // Adds to the eventfd's counter, which makes poll return. Several wakes before the next read
    // merge into one.
    [[maybe_unused]] const ssize_t written = ::write(net_wake_fd, &one, sizeof(one));
}

// Each pass handles at most one registration: a pending failure if there is one, else one ready
// socket. The mutex is held while the list is read and released during poll and callbacks, so the
// table's entries can be called meanwhile. net_running names the registration in use.
void ServiceHost::Impl::NetLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    net_id = std::this_thread::get_id();
    while (!stop) {
        // Failures of a start or an open go first; then the sockets.
        Registration* failed = nullptr;
        std::vector<pollfd> fds{{net_wake_fd, POLLIN, 0}};
        // Runs parallel to `fds`; the 0 stands beside the wake descriptor so that the indexes
        // agree.
        std::vector<uint64_t> serials{0};
        for (Registration* r : live) {
            if (r->pending_error != 0 && failed == nullptr) failed = r;
            if ((r->kind == Kind::Http || r->kind == Kind::Server || r->kind == Kind::EventSocket) && r->fd >= 0) {
                fds.push_back({r->fd, POLLIN, 0});
                serials.push_back(r->serial);
            }
        }
        if (failed != nullptr) {
            const int error = failed->pending_error;
            // Cleared before the callback, so each failure is reported once and a new start made
            // from the callback can record its own.
            failed->pending_error = 0;
            net_running = failed;
            lock.unlock();
            const char* text = std::strerror(error);
            if (failed->kind == Kind::Server && failed->error_callback != nullptr) {
                failed->error_callback(failed->user, error, text);
            } else if (failed->kind == Kind::EventSocket && failed->socket_callback != nullptr) {
                // Event sockets have one callback for data and errors: 1 comes with a datagram, a
                // negative errno with an error text. Servers get the positive errno in their
                // separate error callback.
                failed->socket_callback(failed->user, -error, text, std::strlen(text));
            }
        } else {
            lock.unlock();
            const int ready = ::poll(fds.data(), fds.size(), -1);
            lock.lock();
            ++net_polls;
            done.notify_all();
            if (ready < 0 || stop) continue;
            if (fds[0].revents != 0) {
                uint64_t count = 0;
                // Reading sets the counter back to 0; otherwise the next poll would return at
                // once.
                [[maybe_unused]] const ssize_t got = ::read(net_wake_fd, &count, sizeof(count));
            }
            Registration* next = nullptr;
            for (std::size_t i = 1; i < fds.size() && next == nullptr; ++i) {
                if (fds[i].revents == 0) continue;
                // The list may have changed during poll, so the registration is looked up again by
                // serial, not through a kept pointer. The descriptor must match as well, since the
                // result belongs to the polled socket. Other ready sockets are still ready at the
                // next poll.
                Registration* r = Find(serials[i]);
                if (r != nullptr && r->fd == fds[i].fd) next = r;
            }
            if (next == nullptr) continue;
            net_running = next;
            // A copy taken under the mutex: a route registered while the request is served could
            // move the vector's storage.
            const std::vector<HttpRoute> routes = next->kind == Kind::Http ? next->routes : std::vector<HttpRoute>();
            lock.unlock();
            sockaddr_storage peer{};
            socklen_t size = sizeof(peer);
            if (next->kind == Kind::EventSocket) {
                // Larger than any UDP datagram over IPv4 can be, so none is cut off.
                char buffer[65536];
                const ssize_t n =
                    ::recvfrom(next->fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&peer), &size);
                if (n >= 0) {
                    {
                        // event_socket_send reads the peer under this mutex. The guard ends before
                        // the callback, which can therefore answer at once, and the answer goes to
                        // this sender.
                        std::lock_guard<std::mutex> guard(mutex);
                        next->peer = peer;
                        next->peer_size = size;
                    }
                    if (next->socket_callback != nullptr) {
                        next->socket_callback(next->user, 1, buffer, static_cast<std::size_t>(n));
                    }
                } else if (errno != EAGAIN && errno != EINTR && next->socket_callback != nullptr) {
                    const char* text = std::strerror(errno);
                    next->socket_callback(next->user, -errno, text, std::strlen(text));
                }
            } else {
                const int connection = ::accept4(next->fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
                if (connection >= 0 && next->kind == Kind::Server) {
                    if (next->accept_callback != nullptr) {
                        // The callback takes over the descriptor, which is not closed here. It is
                        // a blocking one, as accept4 is not given SOCK_NONBLOCK.
                        next->accept_callback(next->user, connection, PeerText(peer).c_str());
                    } else {
                        ::close(connection);
                    }
                } else if (connection >= 0) {
                    // The request is read, handled and answered on this thread, so other sockets
                    // wait until it is done.
                    ServeHttp(connection, routes);
                    ::close(connection);
                } else if (errno != EAGAIN && errno != EINTR && next->kind == Kind::Server &&
                           next->error_callback != nullptr) {
                    next->error_callback(next->user, errno, std::strerror(errno));
                }
            }
        }
        lock.lock();
        Registration* ran = net_running;
        net_running = nullptr;
        // A registration marked as removed while its callback ran is closed and deleted only here,
        // because the code above still used it. `ran` must not be touched after this.
        if (ran->removed) {
            CloseSocket(ran);
            delete ran;
        }
        done.notify_all();
    }
}

void OfferNetworkServices(ServiceHost::Impl& host) {
    quorvel::HostServiceTable& t = host.table;
    t.create_http_endpoint = &create_http;
    t.destroy_http_endpoint = &destroy_network;
    t.http_respond = &http_respond;
    t.register_http_handler = &register_http;
    t.http_listen = &http_listen;
    t.http_port = &port_of;
    t.register_http_handler2 = &register_http2;
    t.create_tcp_server = &create_server;
    t.destroy_tcp_server = &destroy_network;
    t.tcp_server_query = &is_open;
    t.start_tcp_server = &start_server;
    t.tcp_server_port = &port_of;
    t.start_tcp_server2 = &start_server2;
    t.create_event_socket = &create_event_socket;
    t.destroy_event_socket = &destroy_network;
    t.event_socket_query = &is_open;
    t.open_event_socket = &open_event_socket;
    t.event_socket_send = &event_socket_send;
    t.event_socket_port = &port_of;
    // Created before the thread starts, as NetLoop puts it first in its poll list. If it fails, no
    // thread is started and WakeNet returns at once. The thread keeps a reference to `host`, which
    // must outlive it.
    host.net_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (host.net_wake_fd >= 0) host.net = std::thread([&host] { host.NetLoop(); });
}

}  // namespace lumo::host
