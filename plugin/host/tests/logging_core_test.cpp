/*
 * Checks level filtering, the fields of a log record, the sink lists of a logger, and the
 * per-thread label with its scoped guard. Most tests build their own Logger over a CollectingSink,
 * so a record goes from a statement through Deliver or Write into plain vectors that can be
 * compared. The level test works on the process-wide loggers instead and needs a process in which
 * none has been made yet. The label tests share the label of the thread that runs them, so what
 * one leaves behind is there for the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plugin/host/LogOutputs.hpp"
#include "plugin/host/Logging.hpp"

namespace {

using namespace quorvel;

// A sink that keeps level and message of what reaches it.
struct CollectingSink : LogSink {
    std::vector<std::pair<int32_t, std::string>> records;
    // The message is copied into a std::string, so an entry stays valid after the record that was
    // on the caller's stack is gone.
    void Write(const LogRecord& record) override { records.emplace_back(record.GetLevel(), record.GetMessage()); }
};

// Counts how often it is formatted: a filtered statement must not touch it.
struct Probe {
    int* formatted;
};
std::ostream& operator<<(std::ostream& out, const Probe& probe) {
    ++*probe.formatted;
    return out << "probe";
}

// A record with a function text, as a statement of a logging function would build.
class FunctionRecord : public LogRecord {
public:
    // The text goes in as a full signature; GetFunction is what cuts it down to the name.
    explicit FunctionRecord(const char* function) : LogRecord(INFO, 1, function) {}
    std::string_view MessageView() const override { return {}; }
};

TEST(LogLevelTest, NamesOutsideTheScaleAreNone) {
    EXPECT_STREQ(LogLevelName(NONE), "NONE");
    EXPECT_STREQ(LogLevelName(WARN), "WARN");
    EXPECT_STREQ(LogLevelName(DEBUG), "DEBUG");
    // Levels just outside the scale, on both sides, must yield a usable string, because the result
    // is handed on as a C string.
    EXPECT_STREQ(LogLevelName(-1), "NONE");
    EXPECT_STREQ(LogLevelName(11), "NONE");
}

TEST(LogRecordTest, FunctionNameExtraction) {
    struct Case {
        const char* signature;
        const char* name;
    };
    // The name is what stands between the first "(" and the last blank before it. In
    // "std::vector<int> f(std::pair<int, int>)" the blank after the comma comes later than that
    // "(", so it does not count and the result is "f". Without a blank the name starts at the
    // beginning, and without "(" the whole text stays.
    const Case cases[] = {
        {"", ""},
        {"plain_name", "plain_name"},
        {"Start(int)", "Start"},
        {"void Start(int)", "Start"},
        {"virtual bool quorvel::HostTimer::Query()", "quorvel::HostTimer::Query"},
        {"std::vector<int> f(std::pair<int, int>)", "f"},
        {"int main () const", ""},  // a blank right before "(" leaves nothing
    };
    for (const Case& c : cases) {
        FunctionRecord record(c.signature);
        EXPECT_STREQ(record.GetFunction(), c.name) << c.signature;
    }
}

TEST(LogRecordTest, RecordCarriesLevelLineThreadAndTime) {
    StreamLogRecord record(VERB3, 42);
    record.Stream() << "x=" << 5;
    EXPECT_EQ(record.GetLevel(), VERB3);
    EXPECT_EQ(record.GetLine(), 42);
    EXPECT_EQ(record.GetThis(), 0u);
    EXPECT_STREQ(record.GetThisText(), "");
    EXPECT_STREQ(record.GetFunction(), "");
    EXPECT_STREQ(record.GetMessage(), "x=5");
    // The record takes the id of the thread that builds it, which is this one.
    EXPECT_EQ(record.GetThreadId(), static_cast<int32_t>(gettid()));
    // Seconds counted from boot would stay far below this bound, so the record must carry
    // wall-clock time.
    EXPECT_GT(record.GetTime().seconds, 1700000000);
    record.Stream() << "!";
    EXPECT_STREQ(record.GetMessage(), "x=5!");  // every call copies again
}

TEST(LoggerTest, LevelFiltersAndStatementsFormatNothingWhenFiltered) {
    CollectingSink first, second;
    Logger logger(INFO);
    logger.SetSinks({&first, &second});
    std::atomic<Logger*> slot{&logger};

    int formatted = 0;
    // The same steps as a logging statement: LoggerFor answers null for an empty slot or a
    // filtered level, and then neither the record nor the inserted values are evaluated.
    auto statement = [&](int32_t level) {
        if (Logger* l = LoggerFor(slot, level)) {
            StreamLogRecord record(level, __LINE__);
            record.Stream() << Probe{&formatted};
            l->Deliver(record);
        }
    };
    statement(INFO);
    statement(VERB);
    // One statement passed and went to two sinks, yet the probe ran once: formatting happens while
    // streaming, not per sink.
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(first.records.size(), 1u);
    EXPECT_EQ(second.records.size(), 1u);

    // NONE as the logger's level silences even FATAL.
    logger.SetLevel(NONE);
    statement(FATAL);
    EXPECT_EQ(formatted, 1);

    slot.store(nullptr);
    statement(FATAL);
    EXPECT_EQ(formatted, 1);

    // Write applies the level too; an empty message is still delivered.
    logger.SetLevel(WARN);
    StreamLogRecord empty(ERROR, 1);
    logger.Write(empty);
    StreamLogRecord chatty(INFO, 1);
    logger.Write(chatty);
    // Two entries: the INFO statement from the start and the empty ERROR. The INFO record written
    // last is below WARN and was held back by Write itself.
    ASSERT_EQ(first.records.size(), 2u);
    EXPECT_EQ(first.records[1].second, "");
}

TEST(LoggerTest, DestroyingALoggerClearsItsRegistrationAndLeavesSinks) {
    std::atomic<Logger*> slot{nullptr};
    CollectingSink sink;
    {
        // The logger gets the address of the slot it is registered in, so that its destructor can
        // put null there and later statements find no logger. The sink is declared outside the
        // block and outlives it.
        Logger logger(INFO, &slot);
        slot.store(&logger);
        logger.SetSinks({&sink});
    }
    EXPECT_EQ(slot.load(), nullptr);
    sink.Write(StreamLogRecord(INFO, 1));  // still usable
}

TEST(LoggerTest, SetSinksReplacesTheListAndLeavesAListInPlaceUntouched) {
    CollectingSink a, b;
    Logger logger(INFO);
    logger.SetSinks({&a, &b});
    EXPECT_EQ(logger.SinkCount(), 2u);
    logger.SetSinks({&b});
    ASSERT_EQ(logger.SinkCount(), 1u);
    EXPECT_EQ(logger.Sink(0), &b);
    logger.SetSinks({});
    EXPECT_EQ(logger.SinkCount(), 0u);

    // A set-up repeated while other threads log writes nothing: readers and
    // the writer never touch the same memory (ThreadSanitizer-clean).
    logger.SetSinks({&a});
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            // ADD_FAILURE does not return, so it suits a lambda on another thread; a fatal
            // assertion would merely leave the lambda.
            if (logger.SinkCount() != 1 || logger.Sink(0) != &a) ADD_FAILURE();
        }
    });
    for (int i = 0; i < 1000; ++i) logger.SetSinks({&a});
    stop.store(true);
    reader.join();
}

TEST(LogLevelTest, SettingTheLevelBeforeAnyLoggerOnlyStoresIt) {
    // Holds only while nothing in this process has made the main logger; the tests above use local
    // loggers for that reason to stay true.
    ASSERT_EQ(g_main_logger.load(), nullptr);
    SetLogLevel(VERB2);
    EXPECT_EQ(g_log_level.load(), VERB2);
    EnsureMainLogger();
    ASSERT_NE(g_main_logger.load(), nullptr);
    EXPECT_EQ(g_main_logger.load()->Level(), VERB2);
    EXPECT_EQ(g_realtime_logger.load()->Level(), VERB2);  // made with the main logger's level
    // Once both loggers exist, one call changes the level of both, not just the stored value.
    SetLogLevel(WARN);
    EXPECT_EQ(g_main_logger.load()->Level(), WARN);
    EXPECT_EQ(g_realtime_logger.load()->Level(), WARN);
}

TEST(ThreadLogContextTest, SetCopiesAtMost127CharactersAndReportsChange) {
    // A thread that has set no label reads an empty string, not null. No earlier test in this
    // program may set one on this thread.
    EXPECT_STREQ(ThreadLogContext::Get(), "");
    EXPECT_TRUE(ThreadLogContext::Set("[A] "));
    EXPECT_FALSE(ThreadLogContext::Set("[A] "));
    EXPECT_STREQ(ThreadLogContext::Get(), "[A] ");

    const std::string long_label(200, 'x');
    EXPECT_TRUE(ThreadLogContext::Set(long_label.c_str()));
    // Of 200 characters the first 127 are kept; the rest is cut without an error, and Set still
    // reports a change.
    EXPECT_EQ(std::string(ThreadLogContext::Get()), long_label.substr(0, 127));

    // Per thread: another thread starts empty.
    std::string seen = "unset";
    // The join comes before the comparison, so the other thread's write to the string is complete
    // when it is read.
    std::thread([&] { seen = ThreadLogContext::Get(); }).join();
    EXPECT_EQ(seen, "");
}

TEST(EntryGuardTest, NestedGuardsRestoreAndAnEqualLabelChangesNothing) {
    ThreadLogContext::Set("[outer] ");
    {
        // The label equals the current one, so this guard has nothing to undo; the inner guards
        // each put back the text they found.
        EntryGuard same("[outer] ");
        EXPECT_FALSE(same.Changed());
        {
            EntryGuard first("[A] ");
            EXPECT_TRUE(first.Changed());
            EXPECT_STREQ(ThreadLogContext::Get(), "[A] ");
            {
                EntryGuard second("[B] ");
                EXPECT_STREQ(ThreadLogContext::Get(), "[B] ");
            }
            EXPECT_STREQ(ThreadLogContext::Get(), "[A] ");
        }
        EXPECT_STREQ(ThreadLogContext::Get(), "[outer] ");
        ThreadLogContext::Set("[changed inside] ");
    }
    // The unchanged guard restores nothing, even if the text changed meanwhile.
    EXPECT_STREQ(ThreadLogContext::Get(), "[changed inside] ");
}

TEST(EntryGuardTest, RestoresWhenTheScopeThrows) {
    // The previous test leaves its label on this thread, so the starting point is set explicitly.
    ThreadLogContext::Set("");
    try {
        EntryGuard guard("[A] ");
        // Unwinding destroys the guard before the handler runs, so the label is already restored
        // when it is checked.
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {}
    EXPECT_STREQ(ThreadLogContext::Get(), "");
}

}  // namespace
