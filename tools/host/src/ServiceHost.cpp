/*
 * Serves a plug-in with timers, events, directory watches and file reads, and optionally network
 * services, through a table of C entries. Each create entry makes a Registration, puts it in live
 * and returns it as the handle. One service thread picks pending work from live under the mutex,
 * then runs the callback with the mutex released; a watcher thread turns inotify events into
 * queued changes. Code that queues work notifies wake, and done announces that a callback has
 * returned. Destroying a handle waits for its running callback, and the destructor joins the
 * threads before deleting what is left.
 */
#include "tools/host/ServiceHost.hpp"

#include <sys/stat.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServiceHostImpl.hpp"

namespace lumo::host {

namespace {

// An empty error is the sign of success, so each failure path must set a text. An empty file
// therefore gives empty data with an empty error.
std::string ReadWholeFile(const std::string& path, bool regularOnly, std::string& error) {
    if (regularOnly) {
        // Checked before opening, because opening something like a FIFO could block the service
        // thread and with it the other callbacks.
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            error = std::strerror(errno);
            return {};
        }
        if (!S_ISREG(info.st_mode)) {
            error = "not a regular file";
            return {};
        }
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno != 0 ? errno : ENOENT);
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    error.clear();
    return text.str();
}

// context must be the pointer that ServiceHost::Context() returns.
ServiceHost::Impl* HostOf(void* context) { return static_cast<ServiceHost::Impl*>(context); }

}  // namespace

// ---------------------------------------------------------------------------
// Entries of the table

extern "C" {

// The fields are filled in before Add, which makes the registration visible to the service thread.
// The timer does not run until start_timer.
static void* create_timer(void* context, uint8_t, quorvel::HostTimerCallback callback, void* user) {
    auto* r = new Registration(HostOf(context), Kind::Timer);
    r->timer_callback = callback;
    r->user = user;
    return HostOf(context)->Add(r);
}

// Serves timers, events, watches and readers alike, as Destroy tells the kinds apart itself.
static void destroy_handle(void* handle) {
    if (handle != nullptr) static_cast<Registration*>(handle)->host->Destroy(static_cast<Registration*>(handle));
}

static void start_timer(void* handle, int interval_ms) {
    if (handle == nullptr) return;
    auto* r = static_cast<Registration*>(handle);
    std::lock_guard<std::mutex> lock(r->host->mutex);
    r->started = true;
    // At least 1 ms: with an interval of 0 the timer would be due again at once and the service
    // thread would never sleep.
    r->interval = std::chrono::milliseconds(std::max(interval_ms, 1));
    // Starting a timer that already runs counts its interval afresh from now.
    r->due = Clock::now() + r->interval;
    // The service thread may be asleep until a later due time, or without limit, and has to work
    // out its wait again.
    r->host->wake.notify_all();
}

// Stopped, the timer is not due again until started. A callback of it that
// runs on the service thread finishes first, unless it is the caller.
static void stop_timer(void* handle) {
    if (handle == nullptr) return;
    auto* r = static_cast<Registration*>(handle);
    // Kept in a local because the callback being waited for may destroy r, after which r->host
    // could not be read.
    ServiceHost::Impl* host = r->host;
    std::unique_lock<std::mutex> lock(host->mutex);
    r->started = false;
    // On the service thread the caller is inside a callback, and waiting for that callback to end
    // would never finish.
    if (host->running == r && std::this_thread::get_id() != host->service_id) {
        host->done.wait(lock, [&] { return host->running != r; });
    }
}

static void* create_event(void* context, quorvel::HostManualEventCallback callback, void* user) {
    auto* r = new Registration(HostOf(context), Kind::Event);
    r->event_callback = callback;
    r->user = user;
    return HostOf(context)->Add(r);
}

static void signal_event(void* handle) {
    if (handle == nullptr) return;
    auto* r = static_cast<Registration*>(handle);
    std::lock_guard<std::mutex> lock(r->host->mutex);
    // Signals are counted, not merged: three signals before the service thread gets there give
    // three callbacks.
    ++r->signals;
    r->host->wake.notify_all();
}

static void* create_watch2(void* context, const char* path, uint8_t, quorvel::HostFileWatchCallback callback,
                           void* user) {
    ServiceHost::Impl* host = HostOf(context);
    if (path == nullptr || host->inotify_fd < 0) return nullptr;
    // IN_ONLYDIR makes this fail for a path that is not a directory, and the caller then gets
    // null.
    const int wd = inotify_add_watch(host->inotify_fd, path,
                                     IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
    if (wd < 0) return nullptr;
    auto* r = new Registration(host, Kind::Watch);
    r->watch_callback = callback;
    r->user = user;
    r->wd = wd;
    // Does the work of Add itself, so that the registration enters by_wd and live under a single
    // lock.
    std::lock_guard<std::mutex> lock(host->mutex);
    r->serial = host->next_serial++;
    host->by_wd.emplace(wd, r);
    host->live.push_back(r);
    return r;
}

static void* create_watch(void* context, const char* path, quorvel::HostFileWatchCallback callback, void* user) {
    return create_watch2(context, path, 1, callback, user);
}

static void* create_reader(void* context) {
    return HostOf(context)->Add(new Registration(HostOf(context), Kind::Reader));
}

// Only queues the request; the file is read later on the service thread, which also runs the
// callback. A null path becomes an empty one and ends in the callback as a failed read.
static void start_read(void* handle, const char* path, quorvel::HostFileReadCallback callback, void* user) {
    if (handle == nullptr) return;
    auto* r = static_cast<Registration*>(handle);
    std::lock_guard<std::mutex> lock(r->host->mutex);
    r->reads.push_back({path != nullptr ? path : "", callback, user});
    r->host->wake.notify_all();
}

// Cancelled requests stay queued, and each still gets its callback, with the text "cancelled". A
// read the service thread has already taken from the queue completes as usual.
static void cancel_reads(void* handle) {
    if (handle == nullptr) return;
    auto* r = static_cast<Registration*>(handle);
    std::lock_guard<std::mutex> lock(r->host->mutex);
    for (ReadRequest& read : r->reads) read.cancelled = true;
    r->host->wake.notify_all();
}

static void reader_option(void* handle, uint8_t value) {
    if (handle == nullptr) return;
    auto* r = static_cast<Registration*>(handle);
    std::lock_guard<std::mutex> lock(r->host->mutex);
    // Looked up when a read is taken from the queue, so a change also affects requests that are
    // already waiting.
    r->regular_only = value != 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Registrations and the service thread

Registration* ServiceHost::Impl::Add(Registration* registration) {
    // Serials only grow and are not reused, so they identify a registration even after its memory
    // is freed and used again.
    std::lock_guard<std::mutex> lock(mutex);
    registration->serial = next_serial++;
    live.push_back(registration);
    return registration;
}

// The caller must hold the mutex. Null means that the registration has been destroyed.
Registration* ServiceHost::Impl::Find(uint64_t serial) const {
    for (Registration* r : live) {
        if (r->serial == serial) return r;
    }
    return nullptr;
}

void ServiceHost::Impl::Destroy(Registration* r) {
    std::unique_lock<std::mutex> lock(mutex);
    // A callback may destroy its own handle twice; the second call finds the registration marked
    // and leaves it to the running thread.
    if (r->removed) return;
    r->removed = true;
    // Out of live, it is not picked for another callback.
    live.erase(std::remove(live.begin(), live.end(), r), live.end());
    if (r->kind == Kind::Watch) {
        // inotify gives the same descriptor to every watch on one directory, so the kernel watch
        // may go only with the last registration that uses it.
        bool last = true;
        for (auto [it, end] = by_wd.equal_range(r->wd); it != end;) {
            if (it->second == r) {
                it = by_wd.erase(it);
            } else {
                last = false;
                ++it;
            }
        }
        if (last) inotify_rm_watch(inotify_fd, r->wd);
    }
    if (running == r || net_running == r) {
        // The thread that runs its callback deletes it once the callback
        // returns; from inside that callback there is nothing to wait for.
        const std::thread::id self = std::this_thread::get_id();
        if ((running == r && self == service_id) || (net_running == r && self == net_id)) return;
        // Only the pointer value is compared here, since r may already be deleted when this thread
        // wakes.
        done.wait(lock, [&] { return running != r && net_running != r; });
        return;
    }
    if (r->fd >= 0) {
        // A socket closed while the network thread polls it lives on (and
        // accepts connections) until that poll returns: wake it and wait.
        CloseSocket(r);
        // The network thread is not inside poll while it runs this, so it has nothing to wait for.
        if (net.joinable() && std::this_thread::get_id() != net_id) {
            const uint64_t seen = net_polls;
            WakeNet();
            done.wait(lock, [&] { return net_polls != seen || stop; });
        }
    }
    delete r;
}

// Each pass takes at most one piece of work. Events, watch changes and reads come before timers,
// and among them the registration earliest in live goes first.
void ServiceHost::Impl::ServiceLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
        const Clock::time_point now = Clock::now();
        Registration* next = nullptr;
        // Changes and reads are moved out of the queues under the lock, so the callback can run
        // unlocked while other threads add to them.
        std::pair<int, std::string> change;
        ReadRequest read{};
        bool regular_only = false;
        for (Registration* r : live) {
            if (r->kind == Kind::Event && r->signals > 0) {
                --r->signals;
                next = r;
            } else if (r->kind == Kind::Watch && !r->changes.empty()) {
                change = std::move(r->changes.front());
                r->changes.pop_front();
                next = r;
            } else if (r->kind == Kind::Reader && !r->reads.empty()) {
                // Cancelled reads are answered before the others.
                auto cancelled =
                    std::find_if(r->reads.begin(), r->reads.end(), [](const ReadRequest& q) { return q.cancelled; });
                // cancel_reads marks the whole queue and new requests join behind it, so cancelled
                // ones are already at the front and the swap does not disturb the order.
                if (cancelled != r->reads.end()) std::iter_swap(r->reads.begin(), cancelled);
                read = std::move(r->reads.front());
                r->reads.pop_front();
                regular_only = r->regular_only;
                next = r;
            }
            if (next != nullptr) break;
        }
        // The maximum stands for "no started timer" and makes the wait below unlimited.
        Clock::time_point earliest = Clock::time_point::max();
        if (next == nullptr) {
            Registration* timer = nullptr;
            for (Registration* r : live) {
                if (r->kind == Kind::Timer && r->started && r->due < earliest) {
                    earliest = r->due;
                    timer = r;
                }
            }
            if (timer != nullptr && earliest <= now) {
                // The next run is set from the time the timer is picked, and missed runs are not
                // made up. With a 20 ms interval, a timer picked at 100 is due at 120; if its
                // callback lasts until 150, it runs once then and is next due at 170.
                timer->due = now + timer->interval;
                next = timer;
            }
        }
        if (next == nullptr) {
            if (earliest == Clock::time_point::max()) {
                wake.wait(lock);
            } else {
                wake.wait_until(lock, earliest);
            }
            // Any wake-up, even a spurious one, leads to a fresh look at the queues and at stop.
            continue;
        }

        // Set before the mutex is released, so that Destroy and stop_timer can see which callback
        // is under way.
        running = next;
        // Callbacks run unlocked because they may call back into the table, whose entries take
        // this mutex.
        lock.unlock();
        switch (next->kind) {
            case Kind::Timer:
                next->timer_callback(next->user);
                break;
            case Kind::Event:
                next->event_callback(next->user);
                break;
            case Kind::Watch:
                next->watch_callback(next->user, change.first, change.second.c_str());
                break;
            case Kind::Reader: {
                if (read.cancelled) {
                    read.callback(read.user, 0, nullptr, 0, "cancelled");
                    break;
                }
                std::string error;
                const std::string data = ReadWholeFile(read.path, regular_only, error);
                if (error.empty()) {
                    read.callback(read.user, 1, data.data(), data.size(), nullptr);
                } else {
                    read.callback(read.user, 0, nullptr, 0, error.c_str());
                }
                break;
            }
            default:
                break;
        }
        lock.lock();
        running = nullptr;
        // Counted only after the callback has returned; AwaitTimersRun and RunTimersNow rely on
        // that.
        ++next->runs;
        // Destroy left the deletion to this thread because the callback was still using the
        // registration.
        if (next->removed) delete next;
        done.notify_all();
    }
}

// Sleeps until inotify has events or the destructor writes to wake_fd, which ends the loop.
void ServiceHost::Impl::WatchLoop() {
    alignas(inotify_event) char buffer[16 * 1024];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const ssize_t size = read(inotify_fd, buffer, sizeof(buffer));
        // The descriptor does not block, so a read with nothing to fetch fails and the loop polls
        // again.
        if (size <= 0) continue;
        std::lock_guard<std::mutex> lock(mutex);
        for (ssize_t offset = 0; offset < size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Records vary in length: the header is followed by len bytes of name, padding
            // included. With a 16-byte header and a len of 16, the next record starts 32 bytes on.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len == 0) continue;  // the directory itself
            int kind = 0;
            if (event->mask & IN_CREATE)
                kind = kWatchCreated;
            else if (event->mask & IN_CLOSE_WRITE)
                kind = kWatchWritten;
            else if (event->mask & IN_DELETE)
                kind = kWatchDeleted;
            else if (event->mask & IN_MOVED_FROM)
                kind = kWatchMovedAway;
            else if (event->mask & IN_MOVED_TO)
                kind = kWatchMovedIn;
            if (kind == 0) continue;
            // Several registrations can watch one directory, and each gets its own copy of the
            // change.
            for (auto [it, end] = by_wd.equal_range(event->wd); it != end; ++it) {
                it->second->changes.emplace_back(kind, std::string(event->name));
            }
        }
        wake.notify_all();
    }
}

// ---------------------------------------------------------------------------

ServiceHost::ServiceHost() : ServiceHost(Options{}) {}

ServiceHost::ServiceHost(const Options& options) : impl_(std::make_unique<Impl>()) {
    quorvel::HostServiceTable& t = impl_->table;
    t.revision = options.revision;
    t.create_timer = &create_timer;
    t.destroy_timer = &destroy_handle;
    t.start_timer = &start_timer;
    t.stop_timer = &stop_timer;
    t.create_manual_event = &create_event;
    t.destroy_manual_event = &destroy_handle;
    t.signal_manual_event = &signal_event;
    if (options.watches != Watches::None) {
        t.create_file_watch = &create_watch;
        t.destroy_file_watch = &destroy_handle;
        // The second watch entry is offered only for Both; the plain one leads to the same code.
        if (options.watches == Watches::Both) t.create_file_watch2 = &create_watch2;
        impl_->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        impl_->wake_fd = eventfd(0, EFD_CLOEXEC);
        // Without both descriptors no watcher starts, as the thread could not be fed or could not
        // be stopped.
        if (impl_->inotify_fd >= 0 && impl_->wake_fd >= 0) impl_->watcher = std::thread([this] { impl_->WatchLoop(); });
    }
    if (options.file_reader) {
        t.create_file_reader = &create_reader;
        t.destroy_file_reader = &destroy_handle;
        t.start_file_read = &start_read;
        t.cancel_file_reads = &cancel_reads;
        t.file_reader_option = &reader_option;
    }
    if (options.network) OfferNetworkServices(*impl_);
    // Started last, once the table is filled in.
    impl_->service = std::thread([this] { impl_->ServiceLoop(); });
    impl_->service_id = impl_->service.get_id();
}

// Work still queued is dropped: the service thread finishes the callback it is in, sees stop and
// leaves. The destructor must not run on that thread, which cannot join itself.
ServiceHost::~ServiceHost() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stop = true;
        impl_->wake.notify_all();
    }
    impl_->service.join();
    if (impl_->watcher.joinable()) {
        const uint64_t one = 1;
        // A nonzero counter makes the eventfd readable, which brings the watcher out of its poll.
        [[maybe_unused]] const ssize_t written = write(impl_->wake_fd, &one, sizeof(one));
        impl_->watcher.join();
    }
    if (impl_->net.joinable()) {
        impl_->WakeNet();
        impl_->net.join();
    }
    // No lock is needed now that the threads have been joined. Handles the plug-in never destroyed
    // are deleted here and must not be used afterwards.
    for (Registration* r : impl_->live) {
        CloseSocket(r);
        delete r;
    }
    if (impl_->inotify_fd >= 0) close(impl_->inotify_fd);
    if (impl_->wake_fd >= 0) close(impl_->wake_fd);
    if (impl_->net_wake_fd >= 0) close(impl_->net_wake_fd);
}

const quorvel::HostServiceTable* ServiceHost::Table() const { return &impl_->table; }

void* ServiceHost::Context() { return impl_.get(); }

std::size_t ServiceHost::LiveRegistrations() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->live.size();
}

// Registrations made from now on have this serial or a higher one, so the mark separates them from
// earlier ones.
std::uint64_t ServiceHost::RegistrationMark() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->next_serial;
}

// Waits until each started timer created since the mark has completed a run. With a mark of 7, a
// timer with serial 5 is ignored. If there is no such timer the answer is true at once; false
// means the limit passed first.
bool ServiceHost::AwaitTimersRun(std::uint64_t mark, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->done.wait_for(lock, limit, [&] {
        return std::none_of(impl_->live.begin(), impl_->live.end(), [&](const Registration* r) {
            return r->kind == Kind::Timer && r->started && r->serial >= mark && r->runs == 0;
        });
    });
}

// Makes each started timer due at once and waits for a full run of each. Called from a service
// callback, it would hold up the very thread it waits for.
bool ServiceHost::RunTimersNow(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // A run under way may have begun before this call: the one after it
    // counts.
    std::vector<std::pair<std::uint64_t, std::size_t>> awaited;
    const Clock::time_point now = Clock::now();
    for (Registration* r : impl_->live) {
        if (r->kind != Kind::Timer || !r->started) continue;
        // With 3 completed runs, an idle timer is awaited until 4, but one in its callback until
        // 5. The serial is kept instead of the pointer because the timer may be destroyed during
        // the wait.
        awaited.emplace_back(r->serial, r->runs + (impl_->running == r ? 2 : 1));
        r->due = now;
    }
    impl_->wake.notify_all();
    return impl_->done.wait_for(lock, limit, [&] {
        return std::all_of(awaited.begin(), awaited.end(), [&](const std::pair<std::uint64_t, std::size_t>& a) {
            const Registration* r = impl_->Find(a.first);
            // A timer destroyed or stopped in the meantime will not run again, so it no longer
            // holds up the result.
            return r == nullptr || !r->started || r->runs >= a.second;
        });
    });
}

}  // namespace lumo::host
