#include "ToolRun.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace lumo_tools {

namespace {

// The first signal. Exchanged, not tested and set, so that of two signals
// handled on two threads at once one is still the second.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");
// The partial file a second signal removes: written by the run while no
// handler reads it half-way (the length goes last), read by the handler.
char g_partial[4096];
std::atomic<bool> g_partialSet{false};

// The same for the scratch directory.
char g_scratch[4096];
std::atomic<bool> g_scratchSet{false};

// Empties the directory `fd` (closed here), `depth` levels of folders deep,
// with async-signal-safe calls only. True when it found nothing left to
// remove.
bool EmptyDirectory(int fd, int depth) {
    bool empty = true;
    char entries[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, entries, sizeof entries);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (::unlinkat(fd, name, 0) == 0) continue;
            if (errno == EISDIR && depth > 0) {
                const int inner = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner >= 0) EmptyDirectory(inner, depth - 1);
                if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) continue;
            }
            empty = false;
        }
    }
    ::close(fd);
    return empty;
}

void RemoveScratchDirectory() {
    // The plug-in's threads still run until _exit; a file one of them adds
    // meanwhile gets another pass.
    for (int pass = 0; pass < 20; ++pass) {
        const int fd = ::open(g_scratch, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        EmptyDirectory(fd, 8);
        if (::rmdir(g_scratch) == 0 || errno != ENOTEMPTY) return;
    }
}

extern "C" void OnInterrupt(int signal) {
    const int saved = errno;
    if (g_signal.exchange(signal) != 0) {
        if (g_partialSet.load()) ::unlink(g_partial);
        if (g_scratchSet.load()) RemoveScratchDirectory();
        ::_exit(InterruptExitCode(signal));
    }
    errno = saved;
}

void Install(int signal, int flags) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    ::sigaction(signal, &action, nullptr);
}

// Changes the flags of the handlers InstallInterruptHandlers put in place.
void SetHandlerFlags(int flags) {
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == &OnInterrupt) Install(signal, flags);
    }
}

void WriteAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string Seconds(double seconds) {
    char text[32];
    const long whole = std::lround(seconds);
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    } else if (whole >= 60) {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld s", whole);
    }
    return text;
}

}  // namespace

void InstallInterruptHandlers() {
    // Reads and writes go on after the first signal; the run polls the flag.
    Install(SIGINT, SA_RESTART);
    Install(SIGTERM, SA_RESTART);
}

InterruptibleCalls::InterruptibleCalls() { SetHandlerFlags(0); }

InterruptibleCalls::~InterruptibleCalls() { SetHandlerFlags(SA_RESTART); }

int InterruptSignal() { return g_signal.load(); }

int InterruptExitCode(int signal) { return 128 + signal; }

void SetPartialFile(const std::string& path) {
    g_partialSet.store(false);
    if (path.empty() || path.size() >= sizeof g_partial) return;
    std::memcpy(g_partial, path.c_str(), path.size() + 1);
    g_partialSet.store(true);
}

void SetScratchDirectory(const std::string& path) {
    g_scratchSet.store(false);
    if (path.empty() || path.size() >= sizeof g_scratch) return;
    std::memcpy(g_scratch, path.c_str(), path.size() + 1);
    g_scratchSet.store(true);
}

std::string OneLine(const std::string& text) {
    std::string line;
    bool blank = false;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = !line.empty();
            continue;
        }
        if (blank) line += ' ';
        blank = false;
        line += c;
    }
    return line;
}

ProgressLine::ProgressLine(double totalSeconds, bool quiet)
    : total_(totalSeconds), enabled_(!quiet && totalSeconds > kProgressAbove && ::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Update(double doneSeconds) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    const double fraction = std::fmin(1.0, std::fmax(0.0, doneSeconds / total_));
    const int percent = static_cast<int>(100.0 * fraction);
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_) {
        started_ = true;
        startedAt_ = now;
        startedWith_ = doneSeconds;
    }
    if (shown_ && percent == lastPercent_ && now - lastDrawn_ < std::chrono::milliseconds(500)) return;
    lastPercent_ = percent;
    lastDrawn_ = now;
    shown_ = true;
    const double elapsed = std::chrono::duration<double>(now - startedAt_).count();
    char text[160];
    if (elapsed > 0.0 && doneSeconds > startedWith_) {
        const double speed = (doneSeconds - startedWith_) / elapsed;
        std::snprintf(text, sizeof text, "\r%3d%%  %s of %s, %.0f x real time, %s left\033[K", percent,
                      Seconds(doneSeconds).c_str(), Seconds(total_).c_str(), speed,
                      Seconds((total_ - doneSeconds) / speed).c_str());
    } else {
        std::snprintf(text, sizeof text, "\r%3d%%  %s of %s\033[K", percent, Seconds(doneSeconds).c_str(),
                      Seconds(total_).c_str());
    }
    WriteAll(text);
}

void ProgressLine::Clear() {
    if (!enabled_) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (!shown_) return;
    WriteAll("\r\033[K");
    shown_ = false;
}

}  // namespace lumo_tools
