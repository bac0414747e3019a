#pragma once

// The plug-in's logging core.
//
// A log statement builds one LogRecord on the stack of the logging thread and
// hands it to the sinks of one of two process-wide loggers: the main logger,
// for threads that may block, and the realtime logger, for the host's audio
// thread and the embedder's output thread. The sinks themselves (host
// callback, realtime queue, formatters, files) are in LogOutputs.hpp.
//
// Loggers are read by every thread without a lock while the host's control
// thread may set them up or change their level, so the logger pointers, the
// levels and the sink lists are atomics. A statement whose level is filtered
// out costs one pointer load and one comparison and formats nothing.
//
// Realtime statements format into a fixed buffer of the calling thread (made
// on its first realtime statement), so after that first call the realtime path
// neither allocates nor takes a lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>

namespace quorvel {

enum LogLevel : int32_t {
    NONE = 0,
    FATAL = 1,
    ERROR = 2,
    WARN = 3,
    INFO = 4,
    VERB = 5,
    VERB2 = 6,
    VERB3 = 7,
    VERB4 = 8,
    VERB5 = 9,
    DEBUG = 10,
};

// The formatters' name of a level; "NONE" for any value outside 0 to 10.
const char* LogLevelName(int32_t level);

struct LogTime {
    int64_t seconds = 0;       // since the Unix epoch
    int64_t microseconds = 0;  // 0 to 999999
};

// The name part of a function signature: from after the last blank before
// the first "(" up to that "("; the whole text when it has no "(".
std::string_view ExtractFunctionName(std::string_view signature);

// Capacities of the fixed texts of a realtime statement and of a queue slot,
// terminating NUL included. Longer messages are cut and end in "...".
inline constexpr std::size_t kRealtimeMessageBytes = 256;
inline constexpr std::size_t kRealtimeFunctionBytes = 64;

// One message on its way to the sinks. The base holds what every record has;
// the message text comes from the derived record.
class Logger;

class LogRecord {
public:
    virtual ~LogRecord();

    virtual LogTime GetTime() const { return time_; }
    virtual int32_t GetLevel() const { return level_; }
    virtual int32_t GetThreadId() const { return thread_id_; }
    virtual uint64_t GetThis() const { return this_value_; }
    virtual int64_t GetLine() const { return line_; }
    // Copies the message into the record's cached string on every call; the
    // result stays valid until the next call or the record's end.
    virtual const char* GetMessage() const;
    // Extracts the function name into the cached string on every call.
    virtual const char* GetFunction() const;
    virtual const char* GetThisText() const { return this_text_; }

    // The message and the function name without a copy, for sinks that copy
    // into fixed storage.
    virtual std::string_view MessageView() const = 0;
    virtual std::string_view FunctionView() const { return ExtractFunctionName(function_text_); }

    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

protected:
    // Reads the wall clock and the calling thread's kernel id. `function` and
    // `this_text` must outlive the record; This text must live as long as the
    // process (the realtime queue keeps only the pointer).
    LogRecord(int32_t level, int64_t line, const char* function = "", const char* this_text = "",
              uint64_t this_value = 0);
    // A record over values captured earlier (the drain of the realtime queue).
    LogRecord(LogTime time, int32_t level, int32_t thread_id, int64_t line, const char* this_text);

private:
    LogTime time_;
    int32_t level_;
    int32_t thread_id_;
    uint64_t this_value_;
    int64_t line_;
    const char* function_text_;
    const char* this_text_;
    mutable std::string function_cache_;
    mutable std::string message_cache_;
};

// A record with its own string stream: the main logger's statements.
class StreamLogRecord final : public LogRecord {
public:
    StreamLogRecord(int32_t level, int64_t line, const char* function = "", const char* this_text = "",
                    uint64_t this_value = 0)
        : LogRecord(level, line, function, this_text, this_value) {}
    std::ostream& Stream() { return stream_; }
    std::string_view MessageView() const override { return stream_.view(); }

private:
    std::ostringstream stream_;
};

// A stream buffer over a fixed array: writes past its end are dropped and the
// text is then marked as cut. The text is always NUL-terminated.
class FixedTextBuffer final : public std::streambuf {
public:
    FixedTextBuffer() { Reset(); }
    void Reset();
    std::string_view View() const { return {text_, static_cast<std::size_t>(pptr() - pbase())}; }
    // The text, NUL-terminated, ending in "..." when something was cut.
    const char* Finish();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    bool cut_ = false;
    char text_[kRealtimeMessageBytes];
};

// A record over a NUL-terminated text it does not own: a realtime statement's.
class FixedLogRecord final : public LogRecord {
public:
    FixedLogRecord(int32_t level, int64_t line, const char* text, std::size_t size)
        : LogRecord(level, line), text_(text), size_(size) {}
    const char* GetMessage() const override { return text_; }
    std::string_view MessageView() const override { return {text_, size_}; }

private:
    const char* text_;
    std::size_t size_;
};

// A realtime statement: takes the calling thread's fixed buffer and stream
// for its duration. A statement nested in another one on the same thread (an
// inserter that logs) finds the buffer busy and is dropped.
class FixedLogStatement {
public:
    FixedLogStatement(int32_t level, int64_t line);
    ~FixedLogStatement();
    bool Active() const { return formatter_ != nullptr; }
    std::ostream& Stream();
    // Finishes the text, builds the record over it and hands it to the
    // logger's sinks.
    void DeliverTo(Logger& logger);

    FixedLogStatement(const FixedLogStatement&) = delete;
    FixedLogStatement& operator=(const FixedLogStatement&) = delete;

    struct Formatter;

private:
    Formatter* formatter_;
    int32_t level_;
    int64_t line_;
};

// The interface of every output.
class LogSink {
public:
    virtual ~LogSink();
    virtual void Write(const LogRecord& record) = 0;
};

// A level and an ordered list of sinks it does not own. A logger made with a
// registration pointer clears that pointer when it is destroyed.
class Logger : public LogSink {
public:
    static constexpr std::size_t kMaxSinks = 4;

    explicit Logger(int32_t level, std::atomic<Logger*>* registration = nullptr);
    ~Logger() override;

    // Hands the record to every sink when the logger's level admits it.
    void Write(const LogRecord& record) override;
    // Hands the record to every sink, level already checked by the statement.
    void Deliver(const LogRecord& record);

    bool Admits(int32_t level) const { return level <= level_.load(std::memory_order_relaxed); }
    int32_t Level() const { return level_.load(std::memory_order_relaxed); }
    void SetLevel(int32_t level) { level_.store(level, std::memory_order_relaxed); }

    // Replaces the list. A list already in place is left untouched (nothing
    // is written), so a repeated set-up never races with readers. At most
    // kMaxSinks sinks; the rest are ignored.
    void SetSinks(std::initializer_list<LogSink*> sinks);
    std::size_t SinkCount() const { return count_.load(std::memory_order_acquire); }
    LogSink* Sink(std::size_t i) const { return sinks_[i].load(std::memory_order_acquire); }

private:
    std::atomic<int32_t> level_;
    std::atomic<std::size_t> count_{0};
    std::array<std::atomic<LogSink*>, kMaxSinks> sinks_{};
    std::atomic<Logger*>* registration_;
};

// Process-wide state. The loggers are made by the set-up of LogOutputs.hpp.
extern std::atomic<int32_t> g_log_level;
extern std::atomic<Logger*> g_main_logger;
extern std::atomic<Logger*> g_realtime_logger;

// The logger behind `slot` when it exists and admits `level`, else null.
inline Logger* LoggerFor(const std::atomic<Logger*>& slot, int32_t level) {
    Logger* logger = slot.load(std::memory_order_acquire);
    return (logger != nullptr && logger->Admits(level)) ? logger : nullptr;
}

// Stores the level in g_log_level and in the loggers that exist.
void SetLogLevel(int32_t level);

// Inside a catch handler: logs the exception being handled at ERROR as
// "<name>: unexpected exception: <text>" ("(null)" for a null text), or as
// "<name>: unexpected unknown exception" when it is no standard exception.
void LogCaughtException(const char* name) noexcept;
// The same through the realtime logger, for the audio thread.
void LogCaughtExceptionRealtime(const char* name) noexcept;

// The label of the plug-in instance the calling thread serves: 128 bytes per
// thread (127 characters and a NUL), made zero-filled on the thread's first use.
class ThreadLogContext {
public:
    static constexpr std::size_t kBytes = 128;
    // The calling thread's text; "" when no buffer could be made.
    static const char* Get();
    // Copies at most 127 characters of `text`; true when the text changed.
    static bool Set(const char* text);
};

// Serves one instance for a scope: sets the thread's context to the label
// and restores the previous text at the end when it changed.
class EntryGuard {
public:
    explicit EntryGuard(const char* label);
    ~EntryGuard();
    bool Changed() const { return changed_; }

    EntryGuard(const EntryGuard&) = delete;
    EntryGuard& operator=(const EntryGuard&) = delete;

private:
    bool changed_ = false;
    char saved_[ThreadLogContext::kBytes];
};

}  // namespace quorvel

// Log statements. `message` is a stream insertion chain:
//   QUORVEL_LOG(quorvel::WARN, "rate is " << rate);
// Nothing is built or formatted when the logger is missing or filters the level.
#define QUORVEL_LOG(level, message)                                                                         \
    do {                                                                                                    \
        if (::quorvel::Logger* quorvel_logger_ = ::quorvel::LoggerFor(::quorvel::g_main_logger, (level))) { \
            ::quorvel::StreamLogRecord quorvel_record_((level), __LINE__);                                  \
            quorvel_record_.Stream() << message;                                                            \
            quorvel_logger_->Deliver(quorvel_record_);                                                      \
        }                                                                                                   \
    } while (0)

// The audio thread's statement: formats into the thread's fixed buffer and
// goes through the realtime logger.
#define QUORVEL_LOG_RT(level, message)                                                                          \
    do {                                                                                                        \
        if (::quorvel::Logger* quorvel_logger_ = ::quorvel::LoggerFor(::quorvel::g_realtime_logger, (level))) { \
            ::quorvel::FixedLogStatement quorvel_statement_((level), __LINE__);                                 \
            if (quorvel_statement_.Active()) {                                                                  \
                quorvel_statement_.Stream() << message;                                                         \
                quorvel_statement_.DeliverTo(*quorvel_logger_);                                                 \
            }                                                                                                   \
        }                                                                                                       \
    } while (0)
