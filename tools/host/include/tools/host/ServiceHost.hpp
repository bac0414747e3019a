#pragma once

// Our own host of the plug-in: the services a host audio processor offers
// through its service table, built on threads of its own.
//
// - Timers (0x48, 0x50, 0x58, 0x68), manual events (0x70, 0x78, 0x80) and file
//   reads (0xc8, 0xd0, 0xd8, 0xe0, 0x168) run their callbacks on one service
//   thread. A timer's interval is in milliseconds; a stopped timer calls back
//   no more until it is started again, and stopping it waits for its running
//   callback (unless called from that callback). Each signal of an event
//   gives one call. A cancelled read is answered with "cancelled"; a reader
//   set to regular files only answers anything else with "not a regular
//   file".
// - File-system watches (0xb0, 0xb8, 0xc0) over inotify report names relative
//   to the watched directory; recursion stops at that directory.
// - Network services, on loopback addresses, run their callbacks on one
//   network thread: HTTP endpoints (0x90 to 0xa8, 0x140, 0x150, 0x160) that
//   answer HTTP/1.1 requests, one a connection, and route them by path; TCP
//   servers (0xe8 to 0x108, 0x148) that hand each accepted connection over;
//   event sockets (0x110 to 0x138) of datagrams, answered to their last
//   sender.
// - Destroying a registration waits for its running callback (unless called
//   from that callback) and no callback of it starts afterwards.
//
// Every other entry of the table stays null.

#include <chrono>
#include <cstdint>
#include <memory>

#include "plugin/host/PluginAbi.hpp"

namespace lumo::host {

// Event codes given to a watch's callback. 3 and 4 mean the entry went away.
enum WatchEvent : int {
    kWatchCreated = 1,
    kWatchWritten = 2,  // closed after writing
    kWatchDeleted = 3,
    kWatchMovedAway = 4,
    kWatchMovedIn = 5,
};

class ServiceHost {
public:
    enum class Watches {
        Both,           // 0xb0 and 0xc0
        FirstFormOnly,  // 0xb0 only
        None,           // no watch entry at all
    };

    struct Options {
        Watches watches = Watches::Both;
        bool file_reader = true;
        uint8_t revision = 7;
        bool network = true;
    };

    ServiceHost();
    explicit ServiceHost(const Options& options);
    ~ServiceHost();

    const quorvel::HostServiceTable* Table() const;
    // The host context the plug-in passes back to the create entries.
    void* Context();
    // Registrations made and not destroyed yet.
    std::size_t LiveRegistrations() const;
    // Marks the registrations made from now on, for AwaitTimersRun.
    std::uint64_t RegistrationMark() const;
    // Waits until every started timer registered since `mark` has run its
    // callback once; false when the time is up first.
    bool AwaitTimersRun(std::uint64_t mark, std::chrono::milliseconds limit) const;
    // Makes every started timer due at once and waits until each has run a
    // callback that began after this call (a timer stopped or destroyed
    // meanwhile is not waited for); false when the time is up first. What a
    // timer hands over on its runs (the plug-in's queued log records) has
    // then reached the host. Not from a callback of this host.
    bool RunTimersNow(std::chrono::milliseconds limit);

    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumo::host
