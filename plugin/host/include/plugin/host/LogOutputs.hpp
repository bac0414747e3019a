#pragma once

// Where the records of the logging core go: the host's log callback (the main
// logger's sink), the lock-free realtime queue (the realtime logger's sink)
// with its drain into the main logger, the text and CSV line formatters, and
// file sinks that rotate numbered files.
//
// Set-up is done once per process under the host sink's mutex: the host may
// install its callback and create instances on several threads at once, and
// the loggers and the queue's slot array must be made exactly once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "plugin/host/Logging.hpp"
#include "plugin/host/PluginAbi.hpp"

namespace quorvel {

// Passes level and text, prefixed with the calling thread's instance label,
// to the host's log callback. One mutex serialises the callback's calls and
// the set-up, so the host callback is never entered twice at once.
class HostLogSink final : public LogSink {
public:
    void Write(const LogRecord& record) override;
    HostLogCallback Callback();
    std::mutex& Mutex() { return mutex_; }

private:
    friend void InstallHostLogCallback(HostLogCallback callback);
    std::mutex mutex_;
    HostLogCallback callback_ = nullptr;
};

// A queued record: the slot's fields without its sequence number.
struct RealtimeLogEntry {
    LogTime time;
    int32_t level = 0;
    int32_t thread_id = 0;
    int64_t line = 0;
    const char* this_text = nullptr;  // kept as a pointer: This texts live as long as the process
    char function[kRealtimeFunctionBytes] = {};
    char message[kRealtimeMessageBytes] = {};
};

struct alignas(64) RealtimeLogSlot {
    std::atomic<uint64_t> sequence{0};
    RealtimeLogEntry entry;
};

// A record built by the drain over one entry taken out of the queue.
class RealtimeLogRecord final : public LogRecord {
public:
    explicit RealtimeLogRecord(const RealtimeLogEntry& entry);
    const char* GetMessage() const override { return entry_.message; }
    const char* GetFunction() const override { return entry_.function; }
    std::string_view MessageView() const override { return entry_.message; }
    std::string_view FunctionView() const override { return entry_.function; }

private:
    const RealtimeLogEntry& entry_;
};

// A bounded multi-producer, multi-consumer ring of sequence-numbered slots.
// Push never waits and never allocates; a record that finds the ring full is
// dropped. The slot array is made once, by Setup.
class RealtimeLogQueue {
public:
    static constexpr uint64_t kCapacity = 1024;
    static constexpr uint64_t kMask = kCapacity - 1;

    RealtimeLogQueue() = default;
    ~RealtimeLogQueue();

    // Makes the slot array and sets the ready flag, the first time only.
    // Callers serialise it (the global queue: under the host sink's mutex).
    void Setup();
    bool Ready() const { return ready_.load(std::memory_order_acquire); }

    // Copies the record into the next free slot; false when not ready or full.
    bool Push(const LogRecord& record);
    // Moves the oldest entry out; false when not ready or empty.
    bool Pop(RealtimeLogEntry& out);
    // Pops every entry and hands it to the logger's Write; the count handed.
    std::size_t DrainTo(Logger& logger);

    RealtimeLogQueue(const RealtimeLogQueue&) = delete;
    RealtimeLogQueue& operator=(const RealtimeLogQueue&) = delete;

private:
    alignas(64) std::atomic<uint64_t> write_position_{0};
    alignas(64) std::atomic<uint64_t> read_position_{0};
    alignas(64) std::atomic<bool> ready_{false};
    std::unique_ptr<RealtimeLogSlot[]> slots_;
};

// The realtime logger's only sink.
class RealtimeLogSink final : public LogSink {
public:
    explicit RealtimeLogSink(RealtimeLogQueue& queue) : queue_(queue) {}
    void Write(const LogRecord& record) override { queue_.Push(record); }

private:
    RealtimeLogQueue& queue_;
};

extern HostLogSink g_host_log_sink;
extern RealtimeLogQueue g_realtime_log_queue;
extern RealtimeLogSink g_realtime_log_sink;

// The host's log-callback entry: stores the callback; a non-null one makes
// sure the main logger exists with the host sink as its only sink and that
// realtime logging is set up. Installing null only stores null.
void InstallHostLogCallback(HostLogCallback callback);
// Instance creation's step: makes the main logger if needed and sets up
// realtime logging if it is not ready.
void EnsureMainLogger();
// Makes the realtime logger (level of the main logger) with the queue sink and
// readies the queue; does nothing once the queue is ready.
void SetupRealtimeLogging();
// Hands every queued record to the main logger, on the calling thread.
void DrainRealtimeLog();

// "2026-12-16 23:48:36.123 INFO  message\n" in local time.
std::string FormatTextLogLine(const LogRecord& record);
// "2026/12/16;23:48:36.123;INFO;1234;0;Function@12;\"message\"\n" in local time.
std::string FormatCsvLogLine(const LogRecord& record);

inline constexpr std::size_t kCsvMessageLimit = 32000;  // bytes kept of a CSV message

// A sink that writes formatted lines to a file and rotates numbered files by
// size. The file is opened at the first write (the reopen flag starts set).
class LogFileSink : public LogSink {
public:
    // `base_name` is the path without extension; `file_count` counts the
    // current file and the numbered ones, 0 or less switches rotation off.
    LogFileSink(std::string base_name, std::string extension, int64_t size_limit, int32_t file_count);
    ~LogFileSink() override;

    void Write(const LogRecord& record) override;
    // The next write (re)opens the file.
    void Reopen();
    std::string FileName(int32_t index) const;
    int64_t Size();

protected:
    virtual std::string Format(const LogRecord& record) const = 0;
    virtual std::string Header() const = 0;

private:
    void Open();
    void Rotate();

    std::mutex mutex_;
    int fd_ = -1;
    int64_t size_ = 0;
    int64_t size_limit_;
    int32_t file_count_;
    std::string extension_;
    std::string base_name_;
    bool reopen_ = true;
};

// Lines of FormatTextLogLine; the file starts with the UTF-8 byte-order mark.
class TextLogFileSink final : public LogFileSink {
public:
    using LogFileSink::LogFileSink;

protected:
    std::string Format(const LogRecord& record) const override { return FormatTextLogLine(record); }
    std::string Header() const override;
};

// Lines of FormatCsvLogLine; the file starts with the byte-order mark and the
// header line "Date;Time;Severity;TID;This;Function;Message".
class CsvLogFileSink final : public LogFileSink {
public:
    using LogFileSink::LogFileSink;

protected:
    std::string Format(const LogRecord& record) const override { return FormatCsvLogLine(record); }
    std::string Header() const override;
};

}  // namespace quorvel
