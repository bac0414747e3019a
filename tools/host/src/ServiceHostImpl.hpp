#pragma once

// Inside our host's service table: the registrations and the threads that
// call them back. ServiceHost.cpp holds the service thread (timers, manual
// events, watches, file reads) and the inotify thread; NetworkServices.cpp
// the network thread (HTTP endpoints, TCP servers, event sockets).
//
// Every field of a registration is guarded by the host's mutex, but the
// sockets of the network kinds, which only the network thread reads and
// which are closed only once no callback of theirs runs.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/host/ServiceHost.hpp"

namespace lumo::host {

using Clock = std::chrono::steady_clock;

struct ReadRequest {
    std::string path;
    quorvel::HostFileReadCallback callback;
    void* user;
    bool cancelled = false;
};

enum class Kind { Timer, Event, Watch, Reader, Http, Server, EventSocket };

struct HttpRoute {
    std::string path;
    quorvel::HostHttpCallback callback;
    void* user;
};

struct Registration {
    Registration(ServiceHost::Impl* owner, Kind what) : host(owner), kind(what) {}
    ServiceHost::Impl* host;
    Kind kind;
    // Tells a registration from a later one at the same address; also the
    // order of registration.
    uint64_t serial = 0;
    void* user = nullptr;
    quorvel::HostTimerCallback timer_callback = nullptr;
    quorvel::HostManualEventCallback event_callback = nullptr;
    quorvel::HostFileWatchCallback watch_callback = nullptr;
    // Timer.
    bool started = false;
    Clock::duration interval{};
    Clock::time_point due{};
    std::size_t runs = 0;  // callbacks that returned
    // Event: signals not answered yet.
    int signals = 0;
    // Watch: the inotify descriptor and the changes not delivered yet.
    int wd = -1;
    std::deque<std::pair<int, std::string>> changes;
    // Reader.
    std::deque<ReadRequest> reads;
    bool regular_only = false;
    // Network kinds: the listening (or datagram) socket and its port.
    int fd = -1;
    int port = 0;
    std::vector<HttpRoute> routes;
    quorvel::HostServerAcceptCallback accept_callback = nullptr;
    quorvel::HostServerErrorCallback error_callback = nullptr;
    quorvel::HostEventSocketCallback socket_callback = nullptr;
    int pending_error = 0;    // a failure of Start or Open, delivered by the network thread
    sockaddr_storage peer{};  // the event socket's last sender
    socklen_t peer_size = 0;
    bool removed = false;
};

struct ServiceHost::Impl {
    quorvel::HostServiceTable table{};
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::vector<Registration*> live;
    Registration* running = nullptr;
    bool stop = false;
    std::thread service;
    std::thread::id service_id;
    uint64_t next_serial = 1;

    int inotify_fd = -1;
    int wake_fd = -1;
    std::multimap<int, Registration*> by_wd;
    std::thread watcher;

    // The network thread, woken through its eventfd when its sockets change.
    int net_wake_fd = -1;
    Registration* net_running = nullptr;
    uint64_t net_polls = 0;  // polls returned so far
    std::thread net;
    std::thread::id net_id;

    void ServiceLoop();
    void WatchLoop();
    void NetLoop();
    void WakeNet();
    Registration* Add(Registration* registration);
    void Destroy(Registration* registration);
    // With the mutex held: whether a registration is still there.
    Registration* Find(uint64_t serial) const;
};

// The network entries of the table, and the network thread started.
void OfferNetworkServices(ServiceHost::Impl& host);
// Closes the socket of a network registration that no callback runs for.
void CloseSocket(Registration* registration);

}  // namespace lumo::host
