#include "ToolRun.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "JobReports.hpp"

namespace lumo_tools {

namespace {

// The first signal. Exchanged, not tested and set, so that of two signals
// handled on two threads at once one is still the second.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");
// The output is in place: a second signal then still lets the run finish
// its last steps (the job's end and report, a few milliseconds away), so
// that the run can tell how its job ended; a third ends it at once. Once the
// job is known to have ended OK, that exit is one of a run done.
std::atomic<bool> g_placed{false};
std::atomic<bool> g_delivered{false};
std::atomic<bool> g_sparedOnce{false};
// The pipe whose read end becomes readable at the first signal.
std::atomic<int> g_notifyRead{-1};
std::atomic<int> g_notifyWrite{-1};

// The guardian: this end of a socket pair whose other end it reads until
// this process has ended, and its process.
std::atomic<int> g_guardianFd{-1};
pid_t g_guardianPid = -1;
std::mutex g_sendLock;

// What a message to the guardian says: its first byte.
enum Message : char {
    kOutput = 'O',     // partial '\0' output '\0' "dev:inode" of the partial file
    kReplaced = 'R',   // the replaced file's spare name
    kDelivered = 'V',  // '1' or '0'
    kScratch = 'S',    // the storage directory
    kReport = 'J',     // the job report's folder '\0' stream '\0' channel
    kKnown = 'K',      // names of reports already in that folder, each ending in '\0'
    kEnd = 'E',        // from a signal that ends the run: '1' the job was done, '0' not
};
// The largest message the guardian takes.
constexpr std::size_t kMessageLimit = 64 * 1024;

// The same for a second signal when there is no guardian: the partial file
// and the scratch directory, written by the run while no handler reads them
// half-way (the flag goes last), read by the handler.
char g_partial[4096];
std::atomic<bool> g_partialSet{false};
char g_scratch[4096];
std::atomic<bool> g_scratchSet{false};

void Send(Message type, const std::string& payload) {
    std::lock_guard<std::mutex> guard(g_sendLock);
    const int fd = g_guardianFd.load();
    if (fd < 0 || payload.size() >= kMessageLimit) return;
    std::string message(1, static_cast<char>(type));
    message += payload;
    while (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {}
}

template <std::size_t N>
void Remember(char (&into)[N], std::atomic<bool>& set, const std::string& path) {
    set.store(false);
    if (path.empty() || path.size() >= N) return;
    std::memcpy(into, path.c_str(), path.size() + 1);
    set.store(true);
}

// What the guardian was told, and what it does once the run has ended.
struct Leftovers {
    std::string partial;
    std::string output;
    std::string partialId;  // "dev:inode" of the partial file
    std::string spare;
    std::string scratch;
    std::string reportFolder;
    std::string stream;
    std::string channel;
    std::set<std::string> knownReports;
    bool delivered = false;
    int end = -1;  // the last signal's word: 1 done, 0 not; -1 none came

    // The parts of a message's text, each but the last ended by '\0'.
    static std::vector<std::string> Fields(const std::string& text) {
        std::vector<std::string> fields(1);
        for (const char c : text) {
            if (c == '\0') {
                fields.emplace_back();
            } else {
                fields.back() += c;
            }
        }
        return fields;
    }

    void Take(const char* data, std::size_t size) {
        if (size == 0) return;
        const std::string text(data + 1, size - 1);
        const std::vector<std::string> fields = Fields(text);
        switch (data[0]) {
            case kOutput:
                if (fields.size() != 3) return;
                partial = fields[0];
                output = fields[1];
                partialId = fields[2];
                break;
            case kReplaced:
                spare = text;
                break;
            case kDelivered:
                delivered = text == "1";
                break;
            case kScratch:
                scratch = text;
                break;
            case kReport:
                if (fields.size() != 3) return;
                reportFolder = fields[0];
                stream = fields[1];
                channel = fields[2];
                break;
            case kKnown:
                for (const std::string& name : fields) {
                    if (!name.empty()) knownReports.insert(name);
                }
                break;
            case kEnd:
                end = text == "1" ? 1 : 0;
                break;
            default:
                break;
        }
    }

    static std::string IdOf(const std::string& path) {
        struct stat status {};
        if (path.empty() || ::lstat(path.c_str(), &status) != 0) return {};
        return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    }

    // A run that ended before it knew its job ended OK leaves no output: an
    // output already under its name (the same file as the partial one) is
    // taken back and the file it replaced put back, unless the job's own
    // report is written and says OK. One that ended after keeps it and drops
    // the replaced file's spare name.
    void Remove() const {
        bool done = end >= 0 ? end == 1 : delivered;
        if (!partial.empty()) ::unlink(partial.c_str());
        const bool placed = !partialId.empty() && IdOf(output) == partialId;
        if (placed && !done && !channel.empty()) {
            done = JobReports(reportFolder, knownReports).EndedOK(stream, channel).value_or(false);
        }
        if (placed && !done) {
            if (spare.empty() || ::rename(spare.c_str(), output.c_str()) != 0) ::unlink(output.c_str());
        }
        if (!spare.empty()) ::unlink(spare.c_str());
        if (!scratch.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(scratch, ignored);
        }
    }
};

// The guardian's process: reads what the run tells it until the run's
// process has ended (the last descriptor of the other end is closed then),
// then removes what is left.
[[noreturn]] void RunGuardian(int fd) {
    // It outlives the signals that end the run: in a session (and process
    // group) of its own, a signal sent to the run's whole group (by timeout,
    // kill -PGID, a job supervisor or the terminal) does not reach it, and
    // it ignores those sent to it alone.
    ::setsid();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP}) ::signal(signal, SIG_IGN);
    ::prctl(PR_SET_NAME, "lumo-guardian", 0, 0, 0);
    // It holds none of the caller's descriptors (a pipe read until its end
    // ends with the run), only its own end, as descriptor 3.
    const int kept = ::fcntl(fd, F_DUPFD, 3);
    const int null = ::open("/dev/null", O_RDWR);
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (null >= 0) ::dup2(null, standard);
    }
    fd = 3;
    if (kept != fd) ::dup2(kept, fd);
    if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
        for (int other = 4; other < 1024; ++other) ::close(other);
    }
    Leftovers left;
    std::vector<char> message(kMessageLimit + 1);
    for (;;) {
        const ssize_t n = ::recv(fd, message.data(), message.size(), 0);
        if (n > 0) {
            left.Take(message.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    left.Remove();
    ::_exit(0);
}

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

// Without a guardian only: the plug-in's threads still run until _exit; a
// file one of them adds meanwhile gets another pass.
void RemoveScratchDirectory() {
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
        // The second: the run ends here (once its output is in place, at
        // the third), and the guardian removes what it leaves once no thread
        // of it is left.
        const bool done = g_delivered.load();
        if ((done || g_placed.load()) && !g_sparedOnce.exchange(true)) {
            errno = saved;
            return;
        }
        if (const int guardian = g_guardianFd.load(); guardian >= 0) {
            const char word[2] = {kEnd, done ? '1' : '0'};
            ::send(guardian, word, sizeof word, MSG_NOSIGNAL);
        } else if (!done) {
            if (g_partialSet.load()) ::unlink(g_partial);
            if (g_scratchSet.load()) RemoveScratchDirectory();
        }
        ::_exit(done ? 0 : InterruptExitCode(signal));
    }
    if (const int notify = g_notifyWrite.load(); notify >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(notify, &byte, 1);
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

Guardian::Guardian() {
    if (g_guardianPid >= 0) return;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        RunGuardian(ends[1]);
    }
    ::close(ends[1]);
    // Never one of the standard descriptors, which a run started without
    // them would print into.
    const int end = pid > 0 ? ::fcntl(ends[0], F_DUPFD_CLOEXEC, 3) : -1;
    ::close(ends[0]);
    if (pid > 0) g_guardianPid = pid;
    g_guardianFd.store(end);
}

Guardian::~Guardian() {
    if (g_guardianPid < 0) return;
    {
        std::lock_guard<std::mutex> guard(g_sendLock);
        if (const int end = g_guardianFd.exchange(-1); end >= 0) ::close(end);
    }
    while (::waitpid(g_guardianPid, nullptr, 0) < 0 && errno == EINTR) {}
    g_guardianPid = -1;
}

void InstallInterruptHandlers() {
    int notify[2];
    if (g_notifyRead.load() < 0 && ::pipe2(notify, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_notifyRead.store(notify[0]);
        g_notifyWrite.store(notify[1]);
    }
    // Reads and writes go on after the first signal; the run polls the flag.
    Install(SIGINT, SA_RESTART);
    Install(SIGTERM, SA_RESTART);
}

InterruptibleCalls::InterruptibleCalls() { SetHandlerFlags(0); }

InterruptibleCalls::~InterruptibleCalls() { SetHandlerFlags(SA_RESTART); }

HeldSignals::HeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

HeldSignals::~HeldSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int InterruptSignal() { return g_signal.load(); }

int InterruptExitCode(int signal) { return 128 + signal; }

int InterruptFd() { return g_notifyRead.load(); }

void SetPartialFile(const std::string& partial, const std::string& output) {
    Remember(g_partial, g_partialSet, partial);
    std::string message = partial + '\0' + output + '\0';
    if (!partial.empty()) message += Leftovers::IdOf(partial);
    Send(kOutput, message);
}

void SetReplacedFile(const std::string& spare) { Send(kReplaced, spare); }

void SetOutputPlaced(bool placed) { g_placed.store(placed); }

void SetOutputDelivered(bool delivered) {
    // Told to the guardian first: a third signal that follows at once exits
    // as done only once the guardian knows.
    Send(kDelivered, delivered ? "1" : "0");
    g_delivered.store(delivered);
}

void SetJobReport(const JobReports& reports, const std::string& stream, const std::string& channel) {
    std::string names;
    for (const std::string& name : reports.Known()) {
        if (names.size() + name.size() + 1 >= kMessageLimit) {
            Send(kKnown, names);
            names.clear();
        }
        names += name + '\0';
    }
    if (!names.empty()) Send(kKnown, names);
    Send(kReport, reports.Folder() + '\0' + stream + '\0' + channel);
}

void SetScratchDirectory(const std::string& path) {
    Remember(g_scratch, g_scratchSet, path);
    Send(kScratch, path);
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
