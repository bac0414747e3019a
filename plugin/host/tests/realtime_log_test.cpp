/*
 * Checks the path of realtime log statements: they put records into a bounded queue without
 * waiting, and a later drain on some thread hands them through the main logger to the host
 * callback. The first tests use a queue of their own and cover its capacity, the copied fields,
 * the cutting of long texts, and several producers and drainers at once. The others use the
 * process-wide loggers, queue and host sink, so they install the callback and clear the recorder
 * before they compare lines. The last ones hold the callback blocked and run set-up from many
 * threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Watchdog.hpp"
#include "plugin/host/LogOutputs.hpp"
#include "plugin/host/Logging.hpp"
#include "tools/host/LogRecorder.hpp"

namespace {

using namespace quorvel;
using lumo::host::LogLine;
using lumo::host::LogRecorder;
using namespace std::chrono_literals;

// Locked because two drains may deliver at the same time from different threads. The tests read
// the vectors without the lock, after the deliveries have ended.
struct CollectingSink : LogSink {
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<int32_t> levels;
    void Write(const LogRecord& record) override {
        std::lock_guard<std::mutex> lock(mutex);
        messages.emplace_back(record.GetMessage());
        levels.push_back(record.GetLevel());
    }
};

// The caller owns the record. In Push(*Record(...)) it dies at the end of the statement, so the
// queue must have copied what it needs by then.
std::unique_ptr<StreamLogRecord> Record(int32_t level, const std::string& message) {
    auto record = std::make_unique<StreamLogRecord>(level, 7);
    record->Stream() << message;
    return record;
}

TEST(RealtimeLogQueueTest, NothingIsQueuedBeforeSetup) {
    RealtimeLogQueue queue;
    EXPECT_FALSE(queue.Push(*Record(INFO, "early")));
    RealtimeLogEntry entry;
    EXPECT_FALSE(queue.Pop(entry));
}

TEST(RealtimeLogQueueTest, HoldsExactly1024RecordsBetweenDrains) {
    RealtimeLogQueue queue;
    queue.Setup();
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(queue.Push(*Record(INFO, std::to_string(i)))) << i;
    // The slots are taken by 0 to 1023; a full queue refuses the new record and does not overwrite
    // the oldest.
    EXPECT_FALSE(queue.Push(*Record(INFO, "1025th")));

    CollectingSink sink;
    Logger main(INFO);
    main.SetSinks({&sink});
    EXPECT_EQ(queue.DrainTo(main), 1024u);
    ASSERT_EQ(sink.messages.size(), 1024u);
    EXPECT_EQ(sink.messages.front(), "0");
    EXPECT_EQ(sink.messages.back(), "1023");  // in write order, the 1025th dropped

    // A drain frees all the slots, and the refused push before it used none up: the full 1024 fit
    // again.
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(queue.Push(*Record(INFO, "again"))) << i;
    EXPECT_FALSE(queue.Push(*Record(INFO, "full again")));
}

TEST(RealtimeLogQueueTest, EntryKeepsTheRecordsFieldsAndCutsLongTexts) {
    RealtimeLogQueue queue;
    queue.Setup();
    static const char kThis[] = "stage";
    struct Record_ : LogRecord {
        std::string text;
        Record_(std::string t) : LogRecord(WARN, 99, "void quorvel::Stage::Process(const float*)", kThis, 5), text(t) {}
        std::string_view MessageView() const override { return text; }
    };
    // 300 bytes ending in two-byte characters: the cut may not split one.
    std::string long_text(251, 'a');
    // The text grows to 251 + 30 * 2 = 311 bytes, with the first two-byte character at offsets 251
    // and 252.
    for (int i = 0; i < 30; ++i) long_text += "\xC3\xA9";
    const Record_ record(long_text);
    ASSERT_TRUE(queue.Push(record));

    RealtimeLogEntry entry;
    ASSERT_TRUE(queue.Pop(entry));
    const RealtimeLogRecord out(entry);
    EXPECT_EQ(out.GetLevel(), WARN);
    EXPECT_EQ(out.GetLine(), 99);
    EXPECT_EQ(out.GetThreadId(), record.GetThreadId());
    EXPECT_EQ(out.GetTime().seconds, record.GetTime().seconds);
    EXPECT_EQ(out.GetTime().microseconds, record.GetTime().microseconds);
    // Since the queue carries the pointer alone, the text must live until the entry has been
    // drained; here it is static.
    EXPECT_EQ(out.GetThisText(), kThis);  // the pointer, not a copy
    EXPECT_EQ(out.GetThis(), 0u);         // This value is not queued
    EXPECT_STREQ(out.GetFunction(), "quorvel::Stage::Process");
    const std::string message = out.GetMessage();
    // The 251 letters and three dots make 254. Keeping the first two-byte character would make 253
    // + 3 = 256, and keeping half of it would leave invalid UTF-8.
    EXPECT_EQ(message.size(), 254u);  // 251 bytes: the first "é" would leave no room for "..."
    EXPECT_EQ(message.substr(message.size() - 3), "...");
    EXPECT_EQ(message.substr(0, 251), long_text.substr(0, 251));
    // Strictly less, since the C string also needs its terminating zero within that size.
    EXPECT_LT(message.size(), kRealtimeMessageBytes);
}

TEST(RealtimeLogQueueTest, TwoProducersAndTwoDrainersDeliverEachRecordOnce) {
    // The producers retry without a limit, so a queue that stopped accepting or releasing records
    // would otherwise spin forever.
    plugin_test::Watchdog watchdog("two producers, two drainers", 60s);
    RealtimeLogQueue queue;
    queue.Setup();
    CollectingSink sink;
    Logger main(DEBUG);
    main.SetSinks({&sink});

    constexpr int kPerProducer = 20000;
    std::atomic<int> producers_done{0};
    std::atomic<int> dropped{0};
    auto produce = [&](int id) {
        for (int i = 0; i < kPerProducer; ++i) {
            const auto record = Record(INFO, std::to_string(id) + ":" + std::to_string(i));
            // Retry a full queue so that every record is delivered once.
            while (!queue.Push(*record)) {
                dropped.fetch_add(1);
                std::this_thread::yield();
            }
        }
        // Counted after the producer's last push has succeeded, so a drainer that reads 2 knows
        // that nothing more will come.
        producers_done.fetch_add(1);
    };
    auto drain = [&] {
        while (producers_done.load() < 2) queue.DrainTo(main);
        // Records may arrive between the last drain in the loop and the moment the counter reaches
        // 2; this pass collects them.
        queue.DrainTo(main);
    };
    std::thread p1(produce, 1), p2(produce, 2), d1(drain), d2(drain);
    p1.join();
    p2.join();
    d1.join();
    d2.join();

    ASSERT_EQ(sink.messages.size(), 2u * kPerProducer);
    std::set<std::string> unique(sink.messages.begin(), sink.messages.end());
    // The texts run from "1:0" to "2:19999" and are all different. 40000 messages that are also
    // 40000 distinct ones mean that none was lost and none came twice.
    EXPECT_EQ(unique.size(), 2u * kPerProducer);
}

// Global set-up, host sink and drain. CTest runs each test in a process of
// its own; run whole, the binary passes too.

TEST(HostLogSinkTest, PrefixesTheThreadsLabelUnlessTheMessageHasIt) {
    InstallHostLogCallback(&lumo_host_record_log);
    SetLogLevel(INFO);
    LogRecorder& recorder = LogRecorder::Instance();
    recorder.Clear();

    ThreadLogContext::Set("[A] ");
    QUORVEL_LOG(INFO, "plain");
    QUORVEL_LOG(INFO, "[A] already labelled");
    // The label belongs to the thread and outlasts the statement, so it is reset here for the next
    // line and for later tests on this thread.
    ThreadLogContext::Set("");
    QUORVEL_LOG(WARN, "no label");
    QUORVEL_LOG(VERB, "filtered");

    const std::vector<LogLine> lines = recorder.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "[A] plain");
    EXPECT_EQ(lines[0].level, INFO);
    EXPECT_EQ(lines[1].text, "[A] already labelled");
    EXPECT_EQ(lines[2].text, "no label");
    EXPECT_EQ(lines[2].level, WARN);
}

TEST(HostLogSinkTest, InstallingNullStopsTheCallbackAndANewOneResumes) {
    InstallHostLogCallback(&lumo_host_record_log);
    // Kept to show that installing callbacks again does not replace the logger.
    Logger* main = g_main_logger.load();
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(g_realtime_log_queue.Ready());
    LogRecorder::Instance().Clear();

    InstallHostLogCallback(nullptr);
    QUORVEL_LOG(ERROR, "lost");
    EXPECT_TRUE(LogRecorder::Instance().Lines().empty());
    // The sink stays in the list while there is no callback; the record reaches it but goes no
    // further, and a new callback takes effect without touching the list.
    ASSERT_EQ(main->SinkCount(), 1u);  // the lists stay as they are

    InstallHostLogCallback(&lumo_host_record_log);
    InstallHostLogCallback(&lumo_host_record_log);  // the same again changes nothing
    EXPECT_EQ(g_main_logger.load(), main);
    QUORVEL_LOG(ERROR, "back");
    EXPECT_EQ(LogRecorder::Instance().Count("back"), 1u);
    EXPECT_EQ(main->Sink(0), &g_host_log_sink);
}

TEST(RealtimeLoggingTest, DrainHandsQueuedRecordsToTheHostWithTheDrainersLabel) {
    InstallHostLogCallback(&lumo_host_record_log);
    SetLogLevel(INFO);
    LogRecorder::Instance().Clear();

    std::thread audio([] {
        // This label is not stored with the record. The host sink adds the label of the thread
        // that delivers, which here is the draining one.
        ThreadLogContext::Set("[audio] ");
        QUORVEL_LOG_RT(INFO, "rate " << 44160.5 << " frames " << 64);
        QUORVEL_LOG_RT(VERB, "filtered at the statement");
    });
    // After the join the record is surely in the queue, so an empty recorder shows that it waits
    // there and is not merely late.
    audio.join();
    EXPECT_TRUE(LogRecorder::Instance().Lines().empty());  // queued, not delivered

    ThreadLogContext::Set("[drain] ");
    DrainRealtimeLog();
    const std::vector<LogLine> lines = LogRecorder::Instance().Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[drain] rate 44160.5 frames 64");
    ThreadLogContext::Set("");
}

TEST(RealtimeLoggingTest, DrainAppliesTheMainLoggersLevel) {
    InstallHostLogCallback(&lumo_host_record_log);
    SetLogLevel(INFO);
    LogRecorder::Instance().Clear();
    QUORVEL_LOG_RT(INFO, "info");
    QUORVEL_LOG_RT(ERROR, "error");
    // This raises the level of the main logger alone. Both records passed the realtime logger at
    // INFO and are queued, so the INFO one is held back during the drain.
    g_main_logger.load()->SetLevel(WARN);
    DrainRealtimeLog();
    const std::vector<LogLine> lines = LogRecorder::Instance().Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "error");
}

// An inserter that logs itself, as a careless operator<< might.
struct Inserter {};
std::ostream& operator<<(std::ostream& out, const Inserter&) {
    // Runs while the outer statement on the same thread is still being formatted, so a second
    // record would need the buffer that is in use.
    QUORVEL_LOG_RT(ERROR, "inner");
    return out << "value";
}

TEST(RealtimeLoggingTest, NestedStatementOnOneThreadIsDroppedNotCorrupted) {
    InstallHostLogCallback(&lumo_host_record_log);
    LogRecorder::Instance().Clear();
    QUORVEL_LOG_RT(ERROR, "outer " << Inserter{} << " end");
    DrainRealtimeLog();
    const std::vector<LogLine> lines = LogRecorder::Instance().Lines();
    // One line: the inner record was not queued, and its text did not get into the outer one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "outer value end");
}

// The slot array is made once: a repeated set-up keeps what is queued
// (freeing and resetting it would lose records under running writers).
TEST(RealtimeLoggingTest, RepeatedSetUpKeepsQueuedRecords) {
    InstallHostLogCallback(&lumo_host_record_log);
    SetLogLevel(INFO);
    LogRecorder::Instance().Clear();
    QUORVEL_LOG_RT(INFO, "queued before");
    SetupRealtimeLogging();
    EnsureMainLogger();
    // Taking the callback away neither drains nor empties the queue, so the record waits until a
    // callback is back and a drain runs.
    InstallHostLogCallback(nullptr);
    InstallHostLogCallback(&lumo_host_record_log);
    DrainRealtimeLog();
    EXPECT_EQ(LogRecorder::Instance().Count("queued before"), 1u);
}

// A host whose callback blocks holds the host sink's mutex; realtime
// statements on other threads must still return.
std::mutex g_block_mutex;
std::condition_variable g_block_cv;
// Set by the callback to tell the test that it has been entered; the flag below goes the other
// way. Both are guarded by g_block_mutex.
bool g_blocking = false;
bool g_release = false;

extern "C" void BlockingCallback(int, const char*) {
    std::unique_lock<std::mutex> lock(g_block_mutex);
    g_blocking = true;
    g_block_cv.notify_all();
    // Waiting gives up g_block_mutex, so the test can get in and set the flag, but the host sink's
    // mutex stays held by the caller. Once the flag is set, later calls pass straight through.
    g_block_cv.wait(lock, [] { return g_release; });
}

TEST(RealtimeLoggingTest, StatementsReturnWhileTheHostCallbackBlocksADrain) {
    plugin_test::Watchdog watchdog("realtime statements during a blocked drain", 30s);
    InstallHostLogCallback(&BlockingCallback);
    SetLogLevel(INFO);
    QUORVEL_LOG_RT(INFO, "first");

    std::thread drainer([] { DrainRealtimeLog(); });
    {
        std::unique_lock<std::mutex> lock(g_block_mutex);
        // Without this wait the audio thread could finish before the drain has reached the
        // callback, and nothing would be blocked during its statements. The flag also covers a
        // notification sent before the wait began.
        g_block_cv.wait(lock, [] { return g_blocking; });
    }
    std::thread audio([] {
        // 5000 statements are more than the 1024 slots while the only drainer is stuck, so this
        // also covers a full queue: the surplus must be dropped without waiting.
        for (int i = 0; i < 5000; ++i) QUORVEL_LOG_RT(INFO, "during " << i);
    });
    audio.join();  // returns although the host sink's mutex is held

    {
        std::lock_guard<std::mutex> lock(g_block_mutex);
        // Stays true after the test. This callback is still installed, and the next test's first
        // drain may deliver leftover records through it, which must not block.
        g_release = true;
    }
    g_block_cv.notify_all();
    drainer.join();
}

// Set-up from many threads at once: the loggers and the queue are made once
// and statements running meanwhile are either dropped or delivered whole.
TEST(RealtimeLoggingTest, ConcurrentSetUpMakesLoggersAndQueueOnce) {
    plugin_test::Watchdog watchdog("concurrent set-up", 60s);
    // What earlier tests in this process queued or recorded goes first: the
    // lines checked below are this test's own. Alone in its process the
    // test finds nothing set up and nothing queued.
    DrainRealtimeLog();
    LogRecorder::Instance().Clear();
    // Holds all the threads back until they exist, so that their set-up calls overlap as far as
    // possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<Logger*> seen_main[8];
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // Half of the threads enter through the logger and half through the callback, so the
            // two ways of setting up race with each other as well.
            if (t % 2 == 0) {
                EnsureMainLogger();
            } else {
                InstallHostLogCallback(&lumo_host_record_log);
            }
            // Read after this thread's own set-up has returned, when the logger must exist. Each
            // thread writes its own element, and they are compared after the joins.
            seen_main[t].store(g_main_logger.load());
            for (int i = 0; i < 200; ++i) QUORVEL_LOG_RT(INFO, "t" << t << " " << i);
        });
    }
    std::thread drainer([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) DrainRealtimeLog();
    });
    go.store(true);
    for (auto& thread : threads) thread.join();
    drainer.join();
    // The drainer makes a fixed number of passes and may finish before the writers, so the
    // remaining records are fetched here.
    DrainRealtimeLog();

    Logger* main = g_main_logger.load();
    ASSERT_NE(main, nullptr);
    for (auto& seen : seen_main) EXPECT_EQ(seen.load(), main);
    // A count above 1 would mean that two set-ups had each added the host sink, and lines would
    // reach the host twice.
    EXPECT_EQ(main->SinkCount(), 1u);
    EXPECT_EQ(g_realtime_logger.load()->SinkCount(), 1u);
    // The number of lines is left open, because 8 * 200 = 1600 statements may outrun the 1024
    // slots. What did arrive must start with its own text, which also requires that the draining
    // threads have no label.
    for (const LogLine& line : LogRecorder::Instance().Lines()) EXPECT_EQ(line.text[0], 't');
}

}  // namespace
