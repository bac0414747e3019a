/*
 * Runs the host service wrappers (timers, manual events, file watches, file reads) against two
 * kinds of host. Tests on a real ServiceHost pass handlers that write into a Calls record from the
 * host's thread, while the test thread waits on that record, then destroys or stops the wrapper
 * and checks that the count stands still. Tests on a hand-filled function table instead read back
 * the calls made through it, or invoke the stored callbacks directly on the test thread. One test
 * reads the real host's table as raw bytes to pin its layout. The log recorder is shared by the
 * process, so the fixture clears it before each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
namespace fs = std::filesystem;

// The trailing space is part of the label: handlers must see this exact text as their thread's log
// context.
const char kLabel[] = "[inst] ";

// What handlers saw, with a wait for a number of calls.
struct Calls {
    // Guards the members below, which the host's thread writes while the test thread waits.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> contexts;
    // Add() appends one entry here and one to contexts, so the same index means the same call.
    // Timer and event handlers leave the defaults, which gives entries of 0 and an empty path.
    std::vector<std::pair<int, std::string>> changes;
    // The thread of the latest call; earlier ones are overwritten.
    std::thread::id thread;

    // Notifies under the lock: a waiter that then returns may destroy this
    // record at once, while the host's thread would still be notifying.
    void Add(int event = 0, const std::string& path = {}) {
        std::lock_guard<std::mutex> lock(mutex);
        contexts.emplace_back(ThreadLogContext::Get());
        changes.emplace_back(event, path);
        thread = std::this_thread::get_id();
        cv.notify_all();
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return contexts.size();
    }
    // Tests for at least n, since a timer may fire again before the waiter wakes. Returns at once
    // if n calls are already recorded, and false if the limit passes first.
    bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return contexts.size() >= n; });
    }
    // Searches the whole history, so a change recorded before this call counts too. Several waits
    // in a row therefore show that the changes came, not in which order.
    bool WaitForChange(int event, const std::string& path, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] {
            for (const auto& c : changes) {
                if (c.first == event && c.second == path) return true;
            }
            return false;
        });
    }
};

class HostServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallHostLogCallback(&lumo_host_record_log);
        SetLogLevel(INFO);
        // Cleared last, so that the recorder is empty when the test body starts and exact counts
        // of lines hold whatever an earlier test logged.
        LogRecorder::Instance().Clear();
        // The process id keeps test processes that run side by side apart. Tests within one
        // process reuse the same path one after another, hence the removal before creation.
        dir_ = fs::temp_directory_path() / ("lumo_host_services_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    // gtest builds a new fixture object for each test, so each test has its own 60 s watchdog.
    // Some tests poll in loops that have no time limit of their own.
    plugin_test::Watchdog watchdog_{"host services test", 60s};
};

TEST_F(HostServicesTest, TimerRunsItsHandlerOnAHostThreadWithTheLabel) {
    ServiceHost host;
    HostServices services(host.Table(), host.Context(), kLabel);
    // Declared before the timer: locals are destroyed in reverse order, so when an ASSERT leaves
    // the test early the timer goes first and its handler never refers to a dead record.
    Calls calls;
    std::unique_ptr<HostTimer> timer = services.CreateTimer([&] { calls.Add(); }, 1);
    ASSERT_NE(timer->Handle(), nullptr);
    EXPECT_EQ(calls.Count(), 0u);  // nothing before Start
    timer->Start(10);
    ASSERT_TRUE(calls.WaitFor(3));
    EXPECT_EQ(calls.contexts[0], kLabel);
    EXPECT_NE(calls.thread, std::this_thread::get_id());

    timer.reset();
    // Read after the destruction. The pause is six intervals long, so a timer that was still alive
    // would raise the count.
    const std::size_t after_destroy = calls.Count();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(calls.Count(), after_destroy);
    EXPECT_EQ(host.LiveRegistrations(), 0u);
    EXPECT_STREQ(ThreadLogContext::Get(), "");  // only the host thread's context changed
}

// An exception whose text is a null pointer. The error line must show "(null)" instead of passing
// the pointer on as a string.
struct NullTextError : std::exception {
    const char* what() const noexcept override { return nullptr; }
};

TEST_F(HostServicesTest, AThrowingHandlerLogsOneErrorAndKeepsFiring) {
    ServiceHost host;
    HostServices services(host.Table(), host.Context(), kLabel);
    Calls calls;
    std::atomic<int> call{0};
    auto timer = services.CreateTimer(
        [&] {
            // Numbers the calls from 0: call 0 throws with a text, call 1 with a null text, calls
            // 2 and 3 return normally. Waiting for four calls thus proves that the timer went on
            // after both exceptions.
            const int n = call.fetch_add(1);
            // Recorded before the throw, otherwise the two throwing calls would be missing from
            // the count.
            calls.Add();
            if (n == 0) throw std::runtime_error("boom");
            if (n == 1) throw NullTextError();
        },
        1);
    timer->Start(5);
    ASSERT_TRUE(calls.WaitFor(4));
    // Destroyed before the log is read: destruction waits for a running handler, and no later call
    // can add lines during the checks.
    timer.reset();

    LogRecorder& recorder = LogRecorder::Instance();
    EXPECT_EQ(recorder.Count("timer_cb: unexpected exception: boom"), 1u);
    EXPECT_EQ(recorder.Count("timer_cb: unexpected exception: (null)"), 1u);
    for (const auto& line : recorder.Lines()) EXPECT_EQ(line.level, ERROR);
    // Logged after the context was restored: the host thread had no label.
    EXPECT_EQ(recorder.Lines().size(), 2u);

    // An int does not derive from std::exception, so this takes the path for unknown exceptions,
    // which has no text to log.
    auto event = services.CreateManualEvent([] { throw 42; });
    event->Signal();
    // Waits on the recorder and not on the handler, because the line is written after the handler
    // has thrown. It is the third line, after the two from the timer.
    ASSERT_TRUE(recorder.WaitFor(
        [](const auto& lines) {
            return lines.size() == 3 && lines[2].text == "manual_cb: unexpected unknown exception";
        },
        5s));

    // An empty handler is a bad function call, caught the same way.
    auto empty = services.CreateManualEvent(nullptr);
    empty->Signal();
    ASSERT_TRUE(recorder.WaitFor([](const auto& lines) { return lines.size() == 4; }, 5s));
    // Compares just the start of the line, since the text of std::bad_function_call differs
    // between standard libraries. rfind with position 0 can match at the start alone.
    EXPECT_EQ(recorder.Lines()[3].text.rfind("manual_cb: unexpected exception: ", 0), 0u);
}

TEST_F(HostServicesTest, DestroyWaitsForARunningHandlerAndNoneStartsAfter) {
    ServiceHost host;
    HostServices services(host.Table(), host.Context(), kLabel);
    // entered tells the test that a call is running, finished that it ran to its end. The 100 ms
    // between them are the window in which the timer is destroyed.
    std::atomic<bool> entered{false}, finished{false};
    std::atomic<int> count{0};
    auto timer = services.CreateTimer(
        [&] {
            count.fetch_add(1);
            entered.store(true);
            std::this_thread::sleep_for(100ms);
            finished.store(true);
        },
        1);
    timer->Start(1);
    while (!entered.load()) std::this_thread::yield();
    timer.reset();
    // Would still be false if destruction returned while the handler was sleeping.
    EXPECT_TRUE(finished.load());
    const int after = count.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count.load(), after);
}

TEST_F(HostServicesTest, TimerStoppedByItsOwnHandlerStaysQuietUntilStartedAgain) {
    ServiceHost host;
    HostServices services(host.Table(), host.Context(), kLabel);
    Calls calls;
    // Set once the timer exists and before Start(), so the handler never sees the null. The
    // handler needs it because it is written before the timer it stops.
    HostTimer* self = nullptr;
    std::atomic<bool> stopped{false};
    auto timer = services.CreateTimer(
        [&] {
            calls.Add();
            // Equals 3 on one call only. After the restart the count goes on from 4, so the
            // handler does not stop the timer again.
            if (calls.Count() == 3) stopped.store(self->Stop());
        },
        1);
    self = timer.get();
    timer->Start(2);
    ASSERT_TRUE(calls.WaitFor(3));
    // WaitFor(3) can return while the third call is still on its way to Stop(), because Add()
    // comes first. The pause lets that call finish and also gives a timer that kept running time
    // to show a fourth call.
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(calls.Count(), 3u);

    timer->Start(2);
    // Three calls from the first run and two from the second; index 4 is the last of these.
    ASSERT_TRUE(calls.WaitFor(5));
    EXPECT_EQ(calls.contexts[4], kLabel);

    // Stopped from outside: the call running then, if any, has ended when
    // Stop returns, and none follows.
    EXPECT_TRUE(timer->Stop());
    const std::size_t after_stop = calls.Count();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(calls.Count(), after_stop);
    EXPECT_EQ(host.LiveRegistrations(), 1u);  // stopped, still registered
}

// The host itself: a callback that destroys its own registration.
struct SelfDestroy {
    const HostServiceTable* table;
    void* handle = nullptr;
    std::atomic<int> calls{0};
};

// Runs on the host's thread. The destroy entry must not wait here for running callbacks as it does
// for other threads, or this call would wait for its own end.
extern "C" void SelfDestroyingTimer(void* user) {
    auto* self = static_cast<SelfDestroy*>(user);
    self->calls.fetch_add(1);
    while (self->handle == nullptr) std::this_thread::yield();
    self->table->destroy_timer(self->handle);
}

TEST_F(HostServicesTest, HostLetsACallbackDestroyItsOwnTimer) {
    ServiceHost host;
    SelfDestroy self{host.Table()};
    // Uses the table directly, without a HostTimer that would own the handle and destroy it a
    // second time.
    void* handle = host.Table()->create_timer(host.Context(), 1, &SelfDestroyingTimer, &self);
    // Stored before start_timer(), so the callback finds the handle it has to destroy.
    self.handle = handle;
    host.Table()->start_timer(handle, 1);
    while (host.LiveRegistrations() != 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    // With an interval of 1, the 30 ms pause leaves room for many more calls, so exactly one shows
    // that the registration really ended.
    EXPECT_EQ(self.calls.load(), 1);
}

TEST_F(HostServicesTest, EachSignalGivesOneCall) {
    ServiceHost host;
    HostServices services(host.Table(), host.Context(), kLabel);
    Calls calls;
    auto event = services.CreateManualEvent([&] { calls.Add(); });
    // Signalled in a quick row on purpose: signals that arrive while a call is pending must not be
    // merged into one. The pause further down would reveal a fourth call.
    for (int i = 0; i < 3; ++i) event->Signal();
    ASSERT_TRUE(calls.WaitFor(3));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.Count(), 3u);
    EXPECT_EQ(calls.contexts[2], kLabel);
}

// The temporary stream is destroyed at the end of the statement, so the file is written and closed
// before the function returns. An existing file is replaced, and null bytes inside the text are
// kept.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST_F(HostServicesTest, WatchReportsBareNamesAndRemovalKinds) {
    ServiceHost host;
    HostServices services(host.Table(), host.Context(), kLabel);
    Calls calls;
    // The handler takes the path relative to the watched directory: the checks below expect
    // "state.json", not dir_ / "state.json".
    auto watch = services.CreateFileWatch(dir_, true, [&](int event, const fs::path& path) { calls.Add(event, path); });
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(watch->Path(), dir_);

    WriteFile(dir_ / "state.json.tmp", "{}");
    // A rename inside the watched directory gives two changes, one for the old name leaving and
    // one for the new name arriving.
    fs::rename(dir_ / "state.json.tmp", dir_ / "state.json");
    ASSERT_TRUE(calls.WaitForChange(lumo::host::kWatchWritten, "state.json.tmp"));
    ASSERT_TRUE(calls.WaitForChange(lumo::host::kWatchMovedAway, "state.json.tmp"));
    ASSERT_TRUE(calls.WaitForChange(lumo::host::kWatchMovedIn, "state.json"));
    fs::remove(dir_ / "state.json");
    ASSERT_TRUE(calls.WaitForChange(lumo::host::kWatchDeleted, "state.json"));
    EXPECT_EQ(calls.contexts.back(), kLabel);
    EXPECT_TRUE(LogRecorder::Instance().Lines().empty());

    // From here on the handler must stay silent, although the directory still exists and gets a
    // new file.
    watch.reset();
    const std::size_t after = calls.Count();
    WriteFile(dir_ / "later.json", "{}");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.Count(), after);
}

TEST_F(HostServicesTest, WatchVariantsOfTheHostTable) {
    // The line logged when a flat watch is asked of a host whose table has just the first form,
    // which cannot express it.
    const std::string kNotRecursive = "Internal error, notify !recurse not supported with this host";
    auto ignore = [](int, const fs::path&) {
    };
    {
        ServiceHost host(ServiceHost::Options{ServiceHost::Watches::Both});
        HostServices services(host.Table(), host.Context(), kLabel);
        EXPECT_NE(services.CreateFileWatch(dir_, false, ignore), nullptr);
        // A directory that does not exist gives a null pointer, not a wrapper around a null handle
        // as timers and events do.
        EXPECT_EQ(services.CreateFileWatch(dir_ / "missing", true, ignore), nullptr);  // the host refuses
        EXPECT_EQ(LogRecorder::Instance().Count(kNotRecursive), 0u);
    }
    {
        ServiceHost host(ServiceHost::Options{ServiceHost::Watches::FirstFormOnly});
        HostServices services(host.Table(), host.Context(), kLabel);
        Calls calls;
        auto recursive = services.CreateFileWatch(dir_, true, ignore);
        EXPECT_NE(recursive, nullptr);
        // Looks for the text with and without the label, so a recursive watch must not log the
        // notice in either shape.
        EXPECT_EQ(LogRecorder::Instance().Count(kLabel + kNotRecursive), 0u);
        EXPECT_EQ(LogRecorder::Instance().Count(kNotRecursive), 0u);
        auto flat = services.CreateFileWatch(dir_, false, [&](int e, const fs::path& p) { calls.Add(e, p); });
        ASSERT_NE(flat, nullptr);  // registered all the same
        // Exactly one, and without the label. The count was 0 just above, so the line comes from
        // the flat watch.
        EXPECT_EQ(LogRecorder::Instance().Count(kNotRecursive), 1u);
        WriteFile(dir_ / "a.txt", "x");
        EXPECT_TRUE(calls.WaitForChange(lumo::host::kWatchWritten, "a.txt"));
    }
    {
        ServiceHost host(ServiceHost::Options{ServiceHost::Watches::None});
        ASSERT_EQ(host.Table()->create_file_watch, nullptr);
        ASSERT_EQ(host.Table()->create_file_watch2, nullptr);
        HostServices services(host.Table(), host.Context(), kLabel);
        // The notice from the block above is still recorded; without this the check for an empty
        // log would fail.
        LogRecorder::Instance().Clear();
        EXPECT_EQ(services.CreateFileWatch(dir_, false, ignore), nullptr);
        EXPECT_TRUE(LogRecorder::Instance().Lines().empty());
    }
}

TEST_F(HostServicesTest, TwoWatchesOnOneDirectoryBothReportAndEndApart) {
    ServiceHost host;
    HostServices services(host.Table(), host.Context(), kLabel);
    Calls first, second;
    auto a = services.CreateFileWatch(dir_, true, [&](int e, const fs::path& p) { first.Add(e, p); });
    auto b = services.CreateFileWatch(dir_, true, [&](int e, const fs::path& p) { second.Add(e, p); });
    WriteFile(dir_ / "one", "1");
    ASSERT_TRUE(first.WaitForChange(lumo::host::kWatchWritten, "one"));
    ASSERT_TRUE(second.WaitForChange(lumo::host::kWatchWritten, "one"));
    // Ending one watch must leave the other on the same directory working, which the file written
    // next shows through the second record.
    a.reset();
    WriteFile(dir_ / "two", "2");
    EXPECT_TRUE(second.WaitForChange(lumo::host::kWatchWritten, "two"));
}

TEST_F(HostServicesTest, FileReadDeliversTheTextOrTheError) {
    ServiceHost host;
    HostServices services(host.Table(), host.Context(), kLabel);
    // The length is given because the text contains a null byte: 14 characters, the null and
    // "tail" make 19. Built from the literal alone, the string would end after 14.
    WriteFile(dir_ / "job.xml", std::string("<JobMetadata/>\0tail", 19));
    auto reader = services.CreateFileRead();
    ASSERT_NE(reader->Handle(), nullptr);

    std::mutex mutex;
    std::condition_variable cv;
    // Success flag, data, error text and the log context during the call, in that order.
    std::vector<std::tuple<bool, std::string, std::string, std::string>> results;
    auto handler = [&](bool ok, std::string_view data, std::string_view error) {
        std::lock_guard<std::mutex> lock(mutex);
        // The views own nothing, so their texts are copied into strings before the handler
        // returns.
        results.emplace_back(ok, std::string(data), std::string(error), ThreadLogContext::Get());
        cv.notify_all();
    };
    reader->Read(dir_ / "job.xml", handler);
    reader->Read(dir_ / "missing.xml", handler);
    {
        // The scope ends the lock before the reader of the bare host is used. That reader calls
        // the handler on this thread, which would otherwise lock a mutex it already holds.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return results.size() == 2; }));
    }
    // Indexing by position relies on one reader answering in the order of the requests: job.xml
    // first, missing.xml second.
    EXPECT_TRUE(std::get<0>(results[0]));
    EXPECT_EQ(std::get<1>(results[0]), std::string("<JobMetadata/>\0tail", 19));
    EXPECT_EQ(std::get<3>(results[0]), kLabel);
    EXPECT_FALSE(std::get<0>(results[1]));
    EXPECT_EQ(std::get<1>(results[1]), "");
    EXPECT_FALSE(std::get<2>(results[1]).empty());

    // A host without a reader answers at once, in the instance's context.
    ServiceHost bare(ServiceHost::Options{ServiceHost::Watches::None, false});
    HostServices bare_services(bare.Table(), bare.Context(), kLabel);
    auto none = bare_services.CreateFileRead();
    results.clear();
    none->Read(dir_ / "job.xml", handler);
    // No wait is needed, as the handler has run by the time Read() returns.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(std::get<0>(results[0]));
    EXPECT_EQ(std::get<2>(results[0]), "unsupported host");
    EXPECT_EQ(std::get<3>(results[0]), kLabel);
}

// ---------------------------------------------------------------------------
// A fake host table that records calls and keeps the callbacks it was given.

struct Fake {
    // One line per recorded call, in order. Several fakes, such as those that create events,
    // watches and readers, add nothing here.
    std::vector<std::string> calls;
    HostFileWatchCallback watch_callback = nullptr;
    void* watch_user = nullptr;
    HostFileReadCallback read_callback = nullptr;
    void* read_user = nullptr;
    // Null by default, so timers and events get a null handle unless a test sets one. Watches and
    // readers are answered with the address of g_fake instead, which serves merely as a non-null
    // value.
    void* handle = nullptr;  // what the create entries answer
} g_fake;

extern "C" {
void* FakeCreateTimer(void*, uint8_t flag, HostTimerCallback, void*) {
    g_fake.calls.push_back("create-timer " + std::to_string(flag));
    return g_fake.handle;
}
// Serves the destroy entries of timers, events, watches and readers alike, so a recorded "destroy"
// does not say which kind it was.
void FakeDestroy(void*) { g_fake.calls.push_back("destroy"); }
void FakeStart(void* h, int interval) {
    g_fake.calls.push_back(std::string("start ") + (h ? "handle " : "null ") + std::to_string(interval));
}
void FakeStop(void* h) { g_fake.calls.push_back(std::string("stop ") + (h ? "handle" : "null")); }
void* FakeCreateEvent(void*, HostManualEventCallback, void*) { return g_fake.handle; }
void FakeSignal(void* h) { g_fake.calls.push_back(std::string("signal ") + (h ? "handle" : "null")); }
void* FakeCreateWatch2(void*, const char*, uint8_t, HostFileWatchCallback cb, void* user) {
    g_fake.watch_callback = cb;
    g_fake.watch_user = user;
    return &g_fake;
}
void* FakeCreateReader(void*) { return &g_fake; }
// Keeps the callback without calling it; the test decides when, or whether, the read is answered.
// A second read replaces the first one's callback.
void FakeStartRead(void*, const char*, HostFileReadCallback cb, void* user) {
    g_fake.read_callback = cb;
    g_fake.read_user = user;
}
}

HostServiceTable FakeTable() {
    // Value-initialized, so entries not assigned below stay null, among them the timer query and
    // the first form of the file watch.
    HostServiceTable table{};
    table.create_timer = &FakeCreateTimer;
    table.destroy_timer = &FakeDestroy;
    table.start_timer = &FakeStart;
    table.stop_timer = &FakeStop;
    table.create_manual_event = &FakeCreateEvent;
    table.destroy_manual_event = &FakeDestroy;
    table.signal_manual_event = &FakeSignal;
    table.create_file_watch2 = &FakeCreateWatch2;
    table.destroy_file_watch = &FakeDestroy;
    table.create_file_reader = &FakeCreateReader;
    table.destroy_file_reader = &FakeDestroy;
    table.start_file_read = &FakeStartRead;
    return table;
}

// Our host offers exactly the entries it implements; the rest stay null.
TEST(ServiceHostTableTest, OnlyTheImplementedEntriesAreSet) {
    struct Case {
        ServiceHost::Options options;
        std::vector<std::size_t> offsets;
    };
    // Byte offsets of the entries present in each case. The tables are compared by offset and not
    // by field name, so moving a field in the struct fails the test too.
    const std::vector<std::size_t> common = {0x48, 0x50, 0x58, 0x68, 0x70, 0x78, 0x80};
    // Sorts because the scan below collects offsets in rising order, while the lists are joined in
    // any order: 0x168 of the reader list would otherwise stand before 0x48. The argument is a
    // copy, so the source lists stay unchanged.
    auto with = [&](std::vector<std::size_t> more) {
        more.insert(more.end(), common.begin(), common.end());
        std::sort(more.begin(), more.end());
        return more;
    };
    const std::vector<std::size_t> network = {0x90,  0x98,  0xa0,  0xa8,  0xe8,  0xf0,  0xf8,  0x100, 0x108, 0x110,
                                              0x118, 0x120, 0x128, 0x130, 0x138, 0x140, 0x148, 0x150, 0x160};
    const std::vector<std::size_t> reader = {0xc8, 0xd0, 0xd8, 0xe0, 0x168};
    auto also = [](std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // With both watch forms the sum is 3 + 5 + 7 = 15 entries. FirstFormOnly drops 0xc0 and leaves
    // 14; the third case has the 7 common ones alone.
    const Case cases[] = {
        {{ServiceHost::Watches::Both, true, 7, false}, with(also({0xb0, 0xb8, 0xc0}, reader))},
        {{ServiceHost::Watches::FirstFormOnly, true, 7, false}, with(also({0xb0, 0xb8}, reader))},
        {{ServiceHost::Watches::None, false, 5, false}, with({})},
        {{ServiceHost::Watches::None, false, 5, true}, with(network)},
    };
    for (const Case& c : cases) {
        ServiceHost host(c.options);
        const auto* bytes = reinterpret_cast<const unsigned char*>(host.Table());
        EXPECT_EQ(bytes[4], c.options.revision);
        std::vector<std::size_t> set;
        // Walks the table in steps of one 8-byte pointer. Each non-null slot is collected, so both
        // a missing and an unexpected entry make the comparison fail.
        for (std::size_t offset = 0x48; offset < sizeof(HostServiceTable); offset += 8) {
            void* entry = nullptr;
            std::memcpy(&entry, bytes + offset, sizeof(entry));
            if (entry != nullptr) set.push_back(offset);
        }
        EXPECT_EQ(set, c.offsets);
    }
}

TEST_F(HostServicesTest, NullHandlesAreKeptAndNeverDestroyed) {
    // The fake is a global, so each test that uses it starts from a fresh one.
    g_fake = Fake{};
    const HostServiceTable table = FakeTable();
    HostServices services(&table, nullptr, kLabel);
    {
        auto timer = services.CreateTimer([] {}, 1);
        timer->Start(10);
        EXPECT_FALSE(timer->Query());  // the table has no query entry
        // True although the handle is null: the result depends on the table having a stop entry,
        // as the bare table below shows.
        EXPECT_TRUE(timer->Stop());
        auto event = services.CreateManualEvent([] {});
        event->Signal();
    }
    EXPECT_EQ(g_fake.calls, (std::vector<std::string>{"create-timer 1", "start null 10", "stop null", "signal null"}));

    // A host without the stop entry: the timer says it could not stop.
    const HostServiceTable bare{};
    HostServices without(&bare, nullptr, kLabel);
    EXPECT_FALSE(without.CreateTimer([] {}, 1)->Stop());
}

TEST_F(HostServicesTest, TrampolinesPassANullPathAsEmptyAndReleaseReads) {
    g_fake = Fake{};
    const HostServiceTable table = FakeTable();
    HostServices services(&table, nullptr, kLabel);
    Calls calls;
    auto watch = services.CreateFileWatch("/somewhere", true, [&](int e, const fs::path& p) { calls.Add(e, p); });
    ASSERT_NE(watch, nullptr);
    // Called directly on this thread, so the record can be checked at once. The event number
    // passes through unchanged, whatever its value.
    g_fake.watch_callback(g_fake.watch_user, 7, nullptr);
    g_fake.watch_callback(g_fake.watch_user, 3, "x.json");
    ASSERT_EQ(calls.Count(), 2u);
    EXPECT_EQ(calls.changes[0], std::make_pair(7, std::string()));
    EXPECT_EQ(calls.changes[1], std::make_pair(3, std::string("x.json")));
    EXPECT_EQ(calls.contexts[0], kLabel);

    // A read answered with null texts, and one never answered: both released
    // (the sanitizer build sees a leak otherwise).
    auto reader = services.CreateFileRead();
    // Both start with values the answer must replace, so the checks also prove that the handler
    // ran.
    bool ok = true;
    std::string error = "unset";
    reader->Read("a", [&](bool o, std::string_view, std::string_view e) {
        ok = o;
        error = e;
    });
    g_fake.read_callback(g_fake.read_user, 0, nullptr, 0, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "");
    // Dropping an unanswered read must not call its handler; if it did, the test would fail here.
    reader->Read("b", [](bool, std::string_view, std::string_view) { ADD_FAILURE(); });
    reader.reset();
}

}  // namespace
