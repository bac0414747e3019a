/*
 * Turns log statements into records and passes them to the sinks of a logger. Ordinary records go
 * through Logger::Write, which checks the level before Deliver; realtime statements are formatted
 * into a buffer owned by the thread and go straight to Deliver. The level and the registered
 * loggers sit in atomics that any thread may read. Separately, each thread has a context text,
 * which EntryGuard replaces for a scope and then puts back.
 */
#include "plugin/host/Logging.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>

namespace quorvel {

std::atomic<int32_t> g_log_level{INFO};
std::atomic<Logger*> g_main_logger{nullptr};
std::atomic<Logger*> g_realtime_logger{nullptr};

namespace {

// Indexed by the level itself, so the order has to follow the level constants. LogLevelName checks
// the range before it reads an entry.
const char* const kLevelNames[] = {"NONE",  "FATAL", "ERROR", "WARN",  "INFO", "VERB",
                                   "VERB2", "VERB3", "VERB4", "VERB5", "DEBUG"};

// The kernel id of the calling thread, asked once per thread: the system call
// costs more than the rest of a realtime statement.
int32_t CurrentThreadId() {
    thread_local int32_t id = static_cast<int32_t>(::syscall(SYS_gettid));
    return id;
}

LogTime Now() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return {static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
}

}  // namespace

const char* LogLevelName(int32_t level) {
    return (level >= NONE && level <= DEBUG) ? kLevelNames[level] : kLevelNames[NONE];
}

// Takes the text between the first '(' and the last space before it: "void ns::Foo::Bar(int)"
// gives "ns::Foo::Bar". With no space the name starts at 0, and with no '(' the whole signature
// comes back. The result points into the caller's text and must not outlive it.
std::string_view ExtractFunctionName(std::string_view signature) {
    const std::size_t open = signature.find('(');
    if (open == std::string_view::npos) return signature;
    std::size_t start = 0;
    for (std::size_t i = open; i > 0; --i) {
        if (signature[i - 1] == ' ') {
            start = i;
            break;
        }
    }
    return signature.substr(start, open - start);
}

// ---------------------------------------------------------------------------
// LogRecord

LogRecord::LogRecord(int32_t level, int64_t line, const char* function, const char* this_text, uint64_t this_value)
    : time_(Now()),
      level_(level),
      thread_id_(CurrentThreadId()),
      this_value_(this_value),
      line_(line),
      function_text_(function != nullptr ? function : ""),
      this_text_(this_text != nullptr ? this_text : "") {}

// Takes the time and thread id from the caller instead of sampling them, for events that did not
// happen here and now.
LogRecord::LogRecord(LogTime time, int32_t level, int32_t thread_id, int64_t line, const char* this_text)
    : time_(time),
      level_(level),
      thread_id_(thread_id),
      this_value_(0),
      line_(line),
      function_text_(""),
      this_text_(this_text != nullptr ? this_text : "") {}

LogRecord::~LogRecord() = default;

// Copies the view into the record's cache to get a terminating NUL. The pointer holds until the
// next call on this record or its destruction, and two threads must not call this on one record at
// once.
const char* LogRecord::GetMessage() const {
    message_cache_.assign(MessageView());
    return message_cache_.c_str();
}

const char* LogRecord::GetFunction() const {
    function_cache_.assign(FunctionView());
    return function_cache_.c_str();
}

// ---------------------------------------------------------------------------
// Fixed buffer and realtime statements

void FixedTextBuffer::Reset() {
    cut_ = false;
    // One byte stays free for the NUL.
    setp(text_, text_ + sizeof(text_) - 1);
}

// Reached when the buffer is full. Returning eof makes the stream set badbit, so later insertions
// in the statement are skipped, while cut_ remembers that text was lost.
FixedTextBuffer::int_type FixedTextBuffer::overflow(int_type c) {
    if (!traits_type::eq_int_type(c, traits_type::eof())) cut_ = true;
    return traits_type::eof();
}

// Keeps what fits: with room for 4, "hello" stores "hell" and returns 4. The short count sets the
// stream's badbit, as overflow does.
std::streamsize FixedTextBuffer::xsputn(const char* s, std::streamsize n) {
    const std::streamsize room = epptr() - pptr();
    const std::streamsize count = n < room ? n : room;
    std::memcpy(pptr(), s, static_cast<std::size_t>(count));
    pbump(static_cast<int>(count));
    if (count < n) cut_ = true;
    return count;
}

// For a cut text, "..." replaces the last three bytes, or more if that would split a character. If
// the buffer ends in "a€bc" (6 bytes), size drops to 3, which is inside the three-byte sign, then
// steps back to 1, giving "a...".
const char* FixedTextBuffer::Finish() {
    std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    if (cut_) {
        // Mark the cut, without splitting a UTF-8 sequence in front of it.
        size = size >= 3 ? size - 3 : 0;
        while (size > 0 && (static_cast<unsigned char>(text_[size]) & 0xC0) == 0x80) --size;
        std::memcpy(text_ + size, "...", 3);
        size += 3;
        // Moves the put position to the end of the marked text, so that the length read after
        // Finish matches it.
        setp(text_, text_ + sizeof(text_) - 1);
        pbump(static_cast<int>(size));
    }
    text_[size] = '\0';
    return text_;
}

// The buffer is declared before the stream, which is built on its address. The busy flag is true
// while a statement on this thread owns the pair.
struct FixedLogStatement::Formatter {
    FixedTextBuffer buffer;
    std::ostream stream{&buffer};
    bool busy = false;
};

namespace {

// Made on the thread's first realtime statement: that is the one call that
// may allocate (thread storage) or lock (the stream's locale copy).
FixedLogStatement::Formatter& ThreadFormatter() {
    thread_local FixedLogStatement::Formatter formatter;
    return formatter;
}

}  // namespace

FixedLogStatement::FixedLogStatement(int32_t level, int64_t line) : formatter_(nullptr), level_(level), line_(line) {
    Formatter& formatter = ThreadFormatter();
    // A realtime statement started while another is still open on this thread, say by an operand
    // that logs, gets no formatter and so cannot overwrite the outer text. Stream and DeliverTo
    // use formatter_ unchecked, so they may be called only on a statement that obtained it.
    if (formatter.busy) return;
    formatter.busy = true;
    formatter.buffer.Reset();
    // Clears the badbit that a cut in an earlier statement left behind; otherwise this one would
    // print nothing.
    formatter.stream.clear();
    formatter_ = &formatter;
}

FixedLogStatement::~FixedLogStatement() {
    if (formatter_ != nullptr) formatter_->busy = false;
}

std::ostream& FixedLogStatement::Stream() { return formatter_->stream; }

void FixedLogStatement::DeliverTo(Logger& logger) {
    // Finish has to run before View, because marking a cut changes the length.
    const char* text = formatter_->buffer.Finish();
    FixedLogRecord record(level_, line_, text, formatter_->buffer.View().size());
    logger.Deliver(record);
}

// ---------------------------------------------------------------------------
// Sinks and loggers

LogSink::~LogSink() = default;

Logger::Logger(int32_t level, std::atomic<Logger*>* registration) : level_(level), registration_(registration) {}

Logger::~Logger() {
    if (registration_ != nullptr) {
        // Clears the registration only if it still names this logger, so a logger registered later
        // stays in place. The exchange needs a variable because it writes the current value back
        // on failure.
        Logger* self = this;
        registration_->compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }
}

void Logger::Write(const LogRecord& record) {
    if (!Admits(record.GetLevel())) return;
    Deliver(record);
}

void Logger::Deliver(const LogRecord& record) {
    const std::size_t count = SinkCount();
    for (std::size_t i = 0; i < count; ++i) {
        if (LogSink* sink = Sink(i)) sink->Write(record);
    }
}

// Entries beyond kMaxSinks are dropped, and an unchanged list returns without storing anything.
void Logger::SetSinks(std::initializer_list<LogSink*> sinks) {
    const std::size_t count = sinks.size() < kMaxSinks ? sinks.size() : kMaxSinks;
    bool same = count == SinkCount();
    std::size_t i = 0;
    for (auto it = sinks.begin(); same && i < count; ++it, ++i) same = Sink(i) == *it;
    if (same) return;
    // Shrinking first: a reader never walks past the entries written.
    if (count < SinkCount()) count_.store(count, std::memory_order_release);
    i = 0;
    for (auto it = sinks.begin(); i < count; ++it, ++i) sinks_[i].store(*it, std::memory_order_release);
    // When the list grows, the count comes last: going from 1 sink to 3, readers see a count of 1
    // until slots 1 and 2 are filled.
    count_.store(count, std::memory_order_release);
}

void SetLogLevel(int32_t level) {
    g_log_level.store(level, std::memory_order_relaxed);
    if (Logger* main = g_main_logger.load(std::memory_order_acquire)) {
        main->SetLevel(level);
        if (Logger* realtime = g_realtime_logger.load(std::memory_order_acquire)) realtime->SetLevel(level);
    }
}

// Rethrows the exception being handled to find its type, so it must be called from inside a catch
// block; with no current exception, the throw ends the process.
void LogCaughtException(const char* name) noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        const char* what = e.what();
        QUORVEL_LOG(ERROR, name << ": unexpected exception: " << (what != nullptr ? what : "(null)"));
    } catch (...) {
        QUORVEL_LOG(ERROR, name << ": unexpected unknown exception");
    }
}

void LogCaughtExceptionRealtime(const char* name) noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        const char* what = e.what();
        QUORVEL_LOG_RT(ERROR, name << ": unexpected exception: " << (what != nullptr ? what : "(null)"));
    } catch (...) {
        QUORVEL_LOG_RT(ERROR, name << ": unexpected unknown exception");
    }
}

// ---------------------------------------------------------------------------
// Thread context

namespace {

pthread_key_t g_context_key;
pthread_once_t g_context_once = PTHREAD_ONCE_INIT;

void FreeContext(void* buffer) { std::free(buffer); }
void MakeContextKey() { pthread_key_create(&g_context_key, &FreeContext); }

// Returns the calling thread's buffer, made zeroed on first use and therefore an empty string; the
// key's destructor frees it at thread exit. Null means it could not be made.
char* ContextBuffer() {
    pthread_once(&g_context_once, &MakeContextKey);
    auto* buffer = static_cast<char*>(pthread_getspecific(g_context_key));
    if (buffer == nullptr) {
        buffer = static_cast<char*>(std::calloc(ThreadLogContext::kBytes, 1));
        if (buffer == nullptr) return nullptr;
        if (pthread_setspecific(g_context_key, buffer) != 0) {
            std::free(buffer);
            return nullptr;
        }
    }
    return buffer;
}

}  // namespace

const char* ThreadLogContext::Get() {
    const char* buffer = ContextBuffer();
    return buffer != nullptr ? buffer : "";
}

// Returns true only if the stored text was replaced, which tells EntryGuard whether there is
// anything to undo. Longer texts are cut to kBytes - 1 characters.
bool ThreadLogContext::Set(const char* text) {
    char* buffer = ContextBuffer();
    if (buffer == nullptr) return false;
    if (text == nullptr) text = "";
    if (std::strncmp(text, buffer, kBytes) == 0) return false;
    std::strncpy(buffer, text, kBytes - 1);
    buffer[kBytes - 1] = '\0';
    return true;
}

// Saves the old text before Set overwrites it. The buffer belongs to the thread, so a guard must
// end on the thread that created it, and nested guards in reverse order.
EntryGuard::EntryGuard(const char* label) {
    const char* buffer = ContextBuffer();
    if (buffer == nullptr) return;
    std::memcpy(saved_, buffer, sizeof(saved_));
    changed_ = ThreadLogContext::Set(label);
}

EntryGuard::~EntryGuard() {
    if (changed_) ThreadLogContext::Set(saved_);
}

}  // namespace quorvel
