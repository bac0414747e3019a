// The adapters that nothing of the plug-in makes yet, through our host: the
// HTTP endpoint, the TCP server, the event socket, and the file reader's
// cancel and regular-files-only entries. Clients are plain sockets on the
// loopback address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Watchdog.hpp"
#include "plugin/host/HostServices.hpp"
#include "plugin/host/LogOutputs.hpp"
#include "plugin/host/Logging.hpp"
#include "tools/host/LogRecorder.hpp"
#include "tools/host/ServiceHost.hpp"

namespace {

using namespace quorvel;
using lumo::host::LogRecorder;
using lumo::host::ServiceHost;
using namespace std::chrono_literals;

const char kLabel[] = "[net] ";

sockaddr_in Loopback(int port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return where;
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in where = Loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the other side sends until it closes (or 5 s pass).
std::string ReadAll(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// One HTTP exchange on a connection of its own: the whole answer.
std::string Http(int port, const std::string& request) {
    const int fd = Connect(port);
    if (fd < 0) return "no connection";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = ReadAll(fd);
    ::close(fd);
    return answer;
}

// What a handler saw, with a wait for it.
template <class T>
struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<T> items;
    // Notifies under the lock: a waiter that then returns may destroy this
    // record at once, while the service thread would still be notifying.
    void Add(T item) {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(std::move(item));
        cv.notify_all();
    }
    bool WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return items.size() >= n; });
    }
};

class HostNetworkServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallHostLogCallback(&lumo_host_record_log);
        SetLogLevel(INFO);
        LogRecorder::Instance().Clear();
    }
    plugin_test::Watchdog watchdog_{"host network services test", 60s};
};

// Both registration forms (one call for the set above revision 5, one call
// a path below) route requests by path; the headers reach the handler by
// any case; a throwing handler is logged and answered with 500.
TEST_F(HostNetworkServicesTest, HttpEndpointAnswersItsPaths) {
    for (const uint8_t revision : {7, 5}) {
        SCOPED_TRACE("revision " + std::to_string(revision));
        LogRecorder::Instance().Clear();
        ServiceHost host(ServiceHost::Options{.revision = revision});
        HostServices services(host.Table(), host.Context(), kLabel);
        Seen<HttpRequest> requests;
        std::vector<std::string> contexts;
        auto endpoint = services.CreateHttpEndpoint({"/status", "/jobs/"}, [&](const HttpRequest& r) {
            contexts.emplace_back(ThreadLogContext::Get());
            requests.Add(r);
            if (r.path == "/status/fail") throw std::runtime_error("boom");
            return HttpResponse{200, "application/json", "{\"token\":\"" + r.headers.at("x-token") + "\"}"};
        });
        ASSERT_NE(endpoint, nullptr);
        EXPECT_EQ(endpoint->Port(), 0);  // not listening yet
        ASSERT_TRUE(endpoint->Listen("127.0.0.1", 0));
        const int port = endpoint->Port();
        ASSERT_GT(port, 0);

        const std::string answer =
            Http(port, "POST /status?full=1 HTTP/1.1\r\nHost: x\r\nX-TOKEN: abc\r\nContent-Length: 5\r\n\r\nhello");
        EXPECT_EQ(answer,
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n"
                  "\r\n{\"token\":\"abc\"}");
        ASSERT_TRUE(requests.WaitFor(1));
        EXPECT_EQ(requests.items[0].method, "POST");
        EXPECT_EQ(requests.items[0].path, "/status?full=1");
        EXPECT_EQ(requests.items[0].body, "hello");
        EXPECT_EQ(requests.items[0].headers.at("Host"), "x");
        EXPECT_EQ(contexts[0], kLabel);

        EXPECT_EQ(Http(port, "GET /jobs/42 HTTP/1.1\r\nx-token: t\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(Http(port, "GET /statusx HTTP/1.1\r\n\r\n").substr(0, 22), "HTTP/1.1 404 Not Found");
        EXPECT_EQ(Http(port, "GET /status/fail HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 500");
        EXPECT_EQ(LogRecorder::Instance().Count("http_cb: unexpected exception: boom"), 1u);

        endpoint.reset();
        EXPECT_EQ(host.LiveRegistrations(), 0u);
        EXPECT_EQ(Connect(port), -1) << "the endpoint stopped listening";
    }
}

TEST_F(HostNetworkServicesTest, TcpServerHandsOverEachConnectionAndReportsFailures) {
    ServiceHost host;
    // Also through a table without the second start entry.
    quorvel::HostServiceTable firstFormOnly = *host.Table();
    firstFormOnly.start_tcp_server2 = nullptr;
    for (const HostServiceTable* table : {host.Table(), static_cast<const HostServiceTable*>(&firstFormOnly)}) {
        HostServices services(table, host.Context(), kLabel);
        Seen<std::string> peers;
        Seen<std::pair<int, std::string>> errors;
        auto server = services.CreateServer(
            [&](HostSocket socket, const std::string& peer) {
                ::send(socket.Get(), "hello\n", 6, MSG_NOSIGNAL);
                peers.Add(peer + " " + ThreadLogContext::Get());
                // The socket closes as the handler returns.
            },
            [&](int error, const std::string& text) {
                errors.Add({error, text});
            });
        ASSERT_NE(server, nullptr);
        EXPECT_FALSE(server->Query(0));
        ASSERT_TRUE(server->Start("127.0.0.1", 0));
        EXPECT_TRUE(server->Query(0));
        const int port = server->Port();
        ASSERT_GT(port, 0);

        const int client = Connect(port);
        ASSERT_GE(client, 0);
        EXPECT_EQ(ReadAll(client), "hello\n");  // then closed
        ::close(client);
        ASSERT_TRUE(peers.WaitFor(1));
        EXPECT_EQ(peers.items[0].rfind("127.0.0.1:", 0), 0u);
        EXPECT_EQ(peers.items[0].substr(peers.items[0].size() - std::strlen(kLabel)), kLabel);

        // A second server on the same port cannot listen.
        auto second = services.CreateServer([](HostSocket, const std::string&) {},
                                            [&](int error, const std::string& text) {
                                                errors.Add({error, text});
                                            });
        ASSERT_TRUE(second->Start("127.0.0.1", port));
        ASSERT_TRUE(errors.WaitFor(1));
        EXPECT_EQ(errors.items[0].first, EADDRINUSE);
        EXPECT_EQ(errors.items[0].second, std::strerror(EADDRINUSE));
        EXPECT_FALSE(second->Query(0));
    }
    EXPECT_EQ(host.LiveRegistrations(), 0u);
}

TEST_F(HostNetworkServicesTest, EventSocketTakesDatagramsAndAnswersTheSender) {
    ServiceHost host;
    HostServices services(host.Table(), host.Context(), kLabel);
    Seen<std::pair<int, std::string>> events;
    auto socket = services.CreateEventSocket([&](int event, std::string_view data) {
        events.Add({event, std::string(data)});
        if (data == "throw") throw std::runtime_error("bad message");
    });
    ASSERT_NE(socket, nullptr);
    EXPECT_FALSE(socket->Query(0));
    ASSERT_TRUE(socket->Open());  // -1 and 1: any free port, datagrams
    EXPECT_TRUE(socket->Query(0));
    const int port = socket->Port();
    ASSERT_GT(port, 0);

    const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Loopback(port);
    ASSERT_EQ(::sendto(client, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 4);
    ASSERT_TRUE(events.WaitFor(1));
    EXPECT_EQ(events.items[0], std::make_pair(1, std::string("ping")));
    ASSERT_TRUE(socket->Send("pong"));
    char buffer[16] = {};
    pollfd p{client, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(client, buffer, sizeof(buffer), 0), 4);
    EXPECT_STREQ(buffer, "pong");

    ::sendto(client, "throw", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    ::sendto(client, "again", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    ASSERT_TRUE(events.WaitFor(3));
    EXPECT_EQ(events.items[2].second, "again") << "the socket stays registered";
    EXPECT_EQ(LogRecorder::Instance().Count("eventsock_cb: unexpected exception: bad message"), 1u);
    ::close(client);

    // A kind the host does not know is a failure, reported to the handler.
    auto other = services.CreateEventSocket([&](int event, std::string_view data) {
        events.Add({event, std::string(data)});
    });
    other->SetKind(2);
    ASSERT_TRUE(other->Open());
    ASSERT_TRUE(events.WaitFor(4));
    EXPECT_EQ(events.items[3], std::make_pair(-EINVAL, std::string(std::strerror(EINVAL))));
    socket.reset();
    other.reset();
    EXPECT_EQ(host.LiveRegistrations(), 0u);
}

// Reads the host has not begun are answered "cancelled"; with revision 7
// the reader refuses a FIFO instead of blocking the host's thread on it.
TEST_F(HostNetworkServicesTest, FileReaderCancelsAndReadsRegularFilesOnly) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("lumo_reader_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ServiceHost host;
    HostServices services(host.Table(), host.Context(), kLabel);
    auto reader = services.CreateFileRead();
    Seen<std::pair<bool, std::string>> results;
    const auto record = [&](bool ok, std::string_view, std::string_view error) {
        results.Add({ok, std::string(error)});
    };
    reader->Read(dir / "fifo", record);
    ASSERT_TRUE(results.WaitFor(1));
    EXPECT_EQ(results.items[0], std::make_pair(false, std::string("not a regular file")));

    // The service thread is held by a timer while reads queue up.
    std::mutex hold;
    std::unique_lock<std::mutex> held(hold);
    std::atomic<bool> inside{false};
    auto timer = services.CreateTimer(
        [&] {
            inside = true;
            std::lock_guard<std::mutex> wait(hold);
        },
        1);
    timer->Start(1);
    while (!inside) std::this_thread::sleep_for(1ms);
    reader->Read(dir / "missing", record);
    reader->Read(dir / "missing", record);
    EXPECT_TRUE(reader->Cancel());
    held.unlock();
    ASSERT_TRUE(results.WaitFor(3));
    timer.reset();
    EXPECT_EQ(results.items[1], std::make_pair(false, std::string("cancelled")));
    EXPECT_EQ(results.items[2], std::make_pair(false, std::string("cancelled")));
    std::filesystem::remove_all(dir);
}

}  // namespace
