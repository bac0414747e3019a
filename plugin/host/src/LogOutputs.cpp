/*
 * Carries log records to the host's callback and to files. The main logger writes straight to the
 * host sink, while the realtime logger has a sink built on a lock-free ring queue, which
 * DrainRealtimeLog empties into the main logger. The mutex of the host sink guards the callback
 * and the set-up of both loggers, and the logger pointers are published only after their sinks are
 * set. The file sinks stand apart: each formats a record, appends it under its own mutex and
 * rotates its files by size.
 */
#include "plugin/host/LogOutputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace quorvel {

HostLogSink g_host_log_sink;
RealtimeLogQueue g_realtime_log_queue;
// Defined after the queue it refers to, so it is destroyed before it.
RealtimeLogSink g_realtime_log_sink(g_realtime_log_queue);

namespace {

// The two loggers are static objects made at their first set-up and
// destroyed at process exit in reverse order; each clears its pointer then.
Logger& MainLoggerObject() {
    static Logger logger(g_log_level.load(std::memory_order_relaxed), &g_main_logger);
    return logger;
}

Logger& RealtimeLoggerObject(int32_t level) {
    // `level` counts only in the first call, which makes the object; later calls return the same
    // logger unchanged.
    static Logger logger(level, &g_realtime_logger);
    return logger;
}

// Callers hold the host sink's mutex.
void SetupRealtimeLoggingLocked() {
    // The queue becomes ready as the last step below, so this test also tells that the realtime
    // logger exists.
    if (g_realtime_log_queue.Ready()) return;
    if (g_realtime_logger.load(std::memory_order_acquire) == nullptr) {
        Logger* main = g_main_logger.load(std::memory_order_acquire);
        // Takes over the level of the main logger, or NONE when there is none yet.
        Logger& realtime = RealtimeLoggerObject(main != nullptr ? main->Level() : NONE);
        realtime.SetSinks({&g_realtime_log_sink});
        // Stored after the sinks are set: a thread that loads the pointer with acquire sees a
        // complete logger.
        g_realtime_logger.store(&realtime, std::memory_order_release);
    }
    g_realtime_log_queue.Setup();
}

Logger& EnsureMainLoggerLocked() {
    Logger* main = g_main_logger.load(std::memory_order_acquire);
    if (main == nullptr) {
        main = &MainLoggerObject();
        main->SetLevel(g_log_level.load(std::memory_order_relaxed));
        main->SetSinks({&g_host_log_sink});
        g_main_logger.store(main, std::memory_order_release);
    }
    return *main;
}

// Copies `text` into `out` of `capacity` bytes with a NUL; a text that does
// not fit is cut, without splitting a UTF-8 sequence, and ends in "...".
void CopyFixedText(char* out, std::size_t capacity, std::string_view text) {
    // Strictly less, since the NUL needs a byte too: a text of exactly `capacity` bytes is cut.
    if (text.size() < capacity) {
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
        return;
    }
    // Leaves four bytes for "..." and the NUL, so `capacity` must be at least 4. With 16 bytes, up
    // to 12 bytes of text remain. If byte 12 continues a character begun at byte 11, the size
    // steps back to 11 and the whole character is dropped.
    std::size_t size = capacity - 4;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
    std::memcpy(out, text.data(), size);
    std::memcpy(out + size, "...", 4);
}

std::tm LocalTime(const LogRecord& record) {
    const std::time_t seconds = static_cast<std::time_t>(record.GetTime().seconds);
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    return tm;
}

int Milliseconds(const LogRecord& record) { return static_cast<int>(record.GetTime().microseconds / 1000); }

}  // namespace

// ---------------------------------------------------------------------------
// Host sink and set-up

void HostLogSink::Write(const LogRecord& record) {
    // Held during the callback, so calls to the host never overlap, and once
    // InstallHostLogCallback has returned the former callback is no longer running. The callback
    // must not log through this sink on the same thread, which would wait for itself.
    std::lock_guard<std::mutex> lock(mutex_);
    if (callback_ == nullptr) return;
    const int32_t level = record.GetLevel();
    const char* message = record.GetMessage();
    const char* context = ThreadLogContext::Get();
    const std::size_t context_size = std::strlen(context);
    // Puts the thread's context before the message unless the message already starts with it: with
    // the context "[A] ", both "x" and "[A] x" arrive as "[A] x".
    if (context_size != 0 && std::strncmp(message, context, context_size) != 0) {
        std::string text;
        text.reserve(context_size + std::strlen(message));
        text.append(context, context_size).append(message);
        callback_(level, text.c_str());
    } else {
        callback_(level, message);
    }
}

HostLogCallback HostLogSink::Callback() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_;
}

// Installing the same callback again does nothing. Null only stops the delivery; the loggers and
// the queue stay set up for a later callback.
void InstallHostLogCallback(HostLogCallback callback) {
    std::lock_guard<std::mutex> lock(g_host_log_sink.mutex_);
    if (callback == g_host_log_sink.callback_) return;
    g_host_log_sink.callback_ = callback;
    if (callback == nullptr) return;
    // The sinks are set here as well, because EnsureMainLoggerLocked sets them only when it
    // publishes the logger, not when one is already there.
    EnsureMainLoggerLocked().SetSinks({&g_host_log_sink});
    SetupRealtimeLoggingLocked();
}

void EnsureMainLogger() {
    std::lock_guard<std::mutex> lock(g_host_log_sink.Mutex());
    // The main logger comes first, so that the realtime logger can copy its level.
    EnsureMainLoggerLocked();
    SetupRealtimeLoggingLocked();
}

void SetupRealtimeLogging() {
    std::lock_guard<std::mutex> lock(g_host_log_sink.Mutex());
    SetupRealtimeLoggingLocked();
}

void DrainRealtimeLog() {
    if (!g_realtime_log_queue.Ready()) return;
    Logger* main = g_main_logger.load(std::memory_order_acquire);
    // Without a main logger the records stay in the queue for a later drain.
    if (main == nullptr) return;
    g_realtime_log_queue.DrainTo(*main);
}

// ---------------------------------------------------------------------------
// Realtime queue

RealtimeLogRecord::RealtimeLogRecord(const RealtimeLogEntry& entry)
    : LogRecord(entry.time, entry.level, entry.thread_id, entry.line, entry.this_text), entry_(entry) {}

RealtimeLogQueue::~RealtimeLogQueue() { ready_.store(false, std::memory_order_release); }

// Gives slot i the sequence i, which marks it free for position i. The relaxed stores become
// visible through the release store of ready_. Two threads must not run this at once; the set-up
// functions here hold the host sink's mutex.
void RealtimeLogQueue::Setup() {
    if (Ready()) return;
    slots_ = std::make_unique<RealtimeLogSlot[]>(kCapacity);
    for (uint64_t i = 0; i < kCapacity; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
    write_position_.store(0, std::memory_order_relaxed);
    read_position_.store(0, std::memory_order_relaxed);
    ready_.store(true, std::memory_order_release);
}

// Adds a record without a lock and never waits for a reader; false when the queue is not set up or
// full. The sequence of a slot tells its state. With a capacity of 8, slot 3 starts at 3, free for
// position 3. The push there sets 4, readable, and the pop sets 11, free for position 11, which
// falls on the same slot one round later.
bool RealtimeLogQueue::Push(const LogRecord& record) {
    if (!Ready()) return false;
    // The record is read before a position is claimed. A claimed slot must be published, or
    // readers would stop at it for good.
    const LogTime time = record.GetTime();
    const int32_t level = record.GetLevel();
    const int32_t thread_id = record.GetThreadId();
    const int64_t line = record.GetLine();
    const char* this_text = record.GetThisText();
    const std::string_view function = record.FunctionView();
    const std::string_view message = record.MessageView();

    uint64_t position = write_position_.load(std::memory_order_relaxed);
    for (;;) {
        RealtimeLogSlot& slot = slots_[position & kMask];
        const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
        // The unsigned difference is taken as signed, so a slot behind the position gives a
        // negative number.
        const int64_t difference = static_cast<int64_t>(sequence - position);
        if (difference == 0) {
            // Relaxed order is enough for claiming a position; the sequence of the slot orders the
            // access to its entry.
            if (write_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                RealtimeLogEntry& entry = slot.entry;
                entry.time = time;
                entry.level = level;
                entry.thread_id = thread_id;
                entry.line = line;
                entry.this_text = this_text;
                CopyFixedText(entry.function, sizeof(entry.function), function);
                CopyFixedText(entry.message, sizeof(entry.message), message);
                // The release makes the finished entry visible to the reader that loads this
                // sequence.
                slot.sequence.store(position + 1, std::memory_order_release);
                return true;
            }
            // The failed exchange has loaded the current position.
        } else if (difference < 0) {
            return false;  // full: the slot still holds an unread record
        } else {
            position = write_position_.load(std::memory_order_relaxed);
        }
    }
}

// The counterpart of Push: a slot is readable when its sequence is the position plus 1.
bool RealtimeLogQueue::Pop(RealtimeLogEntry& out) {
    if (!Ready()) return false;
    uint64_t position = read_position_.load(std::memory_order_relaxed);
    for (;;) {
        RealtimeLogSlot& slot = slots_[position & kMask];
        const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
        const int64_t difference = static_cast<int64_t>(sequence - (position + 1));
        if (difference == 0) {
            if (read_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                // Copied out before the sequence is advanced, because from then on a writer may
                // overwrite the entry.
                out = slot.entry;
                slot.entry.function[0] = '\0';
                slot.entry.message[0] = '\0';
                slot.sequence.store(position + kCapacity, std::memory_order_release);
                return true;
            }
        } else if (difference < 0) {
            // Also the answer when a writer has claimed this slot and not yet published it;
            // records behind it wait for the next drain.
            return false;  // empty
        } else {
            position = read_position_.load(std::memory_order_relaxed);
        }
    }
}

// Runs until a pop finds nothing, so records pushed meanwhile are written too. Returns how many
// were written.
std::size_t RealtimeLogQueue::DrainTo(Logger& logger) {
    std::size_t count = 0;
    RealtimeLogEntry entry;
    while (Pop(entry)) {
        RealtimeLogRecord record(entry);
        logger.Write(record);
        ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------
// Formatters

std::string FormatTextLogLine(const LogRecord& record) {
    const std::tm tm = LocalTime(record);
    char head[80];
    // tm_year counts from 1900 and tm_mon from 0: 124 and 2 print as 2024-03. The returned size is
    // used as the length of `head`, so the buffer must hold the whole prefix.
    const int size = std::snprintf(head, sizeof(head), "%d-%02d-%02d %02d:%02d:%02d.%03d %-5s ", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, Milliseconds(record),
                                   LogLevelName(record.GetLevel()));
    const std::string_view message = record.MessageView();
    std::string line;
    line.reserve(static_cast<std::size_t>(size) + message.size() + 1);
    line.append(head, static_cast<std::size_t>(size)).append(message).push_back('\n');
    return line;
}

std::string FormatCsvLogLine(const LogRecord& record) {
    const std::tm tm = LocalTime(record);
    char head[128];
    int size = std::snprintf(head, sizeof(head), "%d/%02d/%02d;%02d:%02d:%02d.%03d;%s;%d;", tm.tm_year + 1900,
                             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, Milliseconds(record),
                             LogLevelName(record.GetLevel()), record.GetThreadId());
    const uint64_t this_value = record.GetThis();
    if (this_value == 0) {
        size += std::snprintf(head + size, sizeof(head) - static_cast<std::size_t>(size), "0;");
    } else {
        size += std::snprintf(head + size, sizeof(head) - static_cast<std::size_t>(size), "0x%llx;",
                              static_cast<unsigned long long>(this_value));
    }
    std::string_view message = record.MessageView();
    // The limit counts the bytes of the message before its quotes are doubled, and the "..." of a
    // cut message goes inside the closing quote. The message a"b is written as "a""b".
    const bool cut = message.size() > kCsvMessageLimit;
    if (cut) message = message.substr(0, kCsvMessageLimit);

    std::string line;
    line.reserve(static_cast<std::size_t>(size) + message.size() + 64);
    line.append(head, static_cast<std::size_t>(size));
    line.append(record.FunctionView()).append("@").append(std::to_string(record.GetLine())).append(";");
    // The usual CSV quoting: enclosed in quotes, embedded quotes doubled.
    line.push_back('"');
    for (const char c : message) {
        if (c == '"') line.push_back('"');
        line.push_back(c);
    }
    if (cut) line.append("...");
    line.append("\"\n");
    return line;
}

// ---------------------------------------------------------------------------
// File sinks

LogFileSink::LogFileSink(std::string base_name, std::string extension, int64_t size_limit, int32_t file_count)
    : size_limit_(size_limit),
      file_count_(file_count),
      extension_(std::move(extension)),
      base_name_(std::move(base_name)) {}

LogFileSink::~LogFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

// Index 0 is the file being written, higher ones are older: the base "log" with the extension
// "txt" gives log.txt, log.1.txt, log.2.txt.
std::string LogFileSink::FileName(int32_t index) const {
    std::string name = base_name_;
    if (index > 0) name.append(".").append(std::to_string(index));
    if (!extension_.empty()) name.append(".").append(extension_);
    return name;
}

// Only sets a flag; the next Write opens the file by name again, on its own thread. This lets a
// file that was moved away be replaced by a new one.
void LogFileSink::Reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    reopen_ = true;
}

int64_t LogFileSink::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
}

// Keeps existing content and goes on at its end; only an empty file gets the header. When opening
// fails, the size -1 keeps Write from rotating, and records are dropped until a reopen succeeds.
void LogFileSink::Open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(FileName(0).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        size_ = -1;
        return;
    }
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    size_ = end < 0 ? 0 : static_cast<int64_t>(end);
    if (size_ == 0) {
        const std::string header = Header();
        const ssize_t written = ::write(fd_, header.data(), header.size());
        if (written > 0) size_ += written;
    }
}

// Needs a file count of at least 1, which Write ensures. With 3 files, number 2 is deleted, 1
// becomes 2, 0 becomes 1 and a new 0 is opened. With 1 file, the file is deleted and started
// afresh.
void LogFileSink::Rotate() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the descriptor as closed, or Open would close the same number again.
        fd_ = -1;
    }
    ::unlink(FileName(file_count_ - 1).c_str());
    // From the oldest down, so that each rename finds its target name already free.
    for (int32_t i = file_count_ - 2; i >= 0; --i) ::rename(FileName(i).c_str(), FileName(i + 1).c_str());
    Open();
    reopen_ = false;
}

void LogFileSink::Write(const LogRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reopen_) {
        Open();
        reopen_ = false;
    } else if (file_count_ > 0 && size_ != -1 && size_ > size_limit_) {
        Rotate();
    }
    const std::string line = Format(record);
    if (fd_ < 0) return;
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written > 0) size_ += written;
}

// The UTF-8 byte order mark, which tells readers the encoding of the file.
std::string TextLogFileSink::Header() const { return "\xEF\xBB\xBF"; }

std::string CsvLogFileSink::Header() const {
    // The literal is split after the mark because a hex escape takes in all hex digits that
    // follow, and the D and a of "Date" are such digits.
    return "\xEF\xBB\xBF"
           "Date;Time;Severity;TID;This;Function;Message\n";
}

}  // namespace quorvel
