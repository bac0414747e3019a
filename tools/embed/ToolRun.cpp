#include "ToolRun.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace lumo_tools {

namespace {

volatile sig_atomic_t g_signal = 0;
// The partial file a second signal removes: written by the run while no
// handler reads it half-way (the length goes last), read by the handler.
char g_partial[4096];
std::atomic<bool> g_partialSet{false};

extern "C" void OnInterrupt(int signal) {
    if (g_signal != 0) {
        if (g_partialSet.load()) ::unlink(g_partial);
        ::_exit(InterruptExitCode(signal));
    }
    g_signal = signal;
}

void Install(int signal) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // reads and writes go on; the run polls the flag
    ::sigaction(signal, &action, nullptr);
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
    Install(SIGINT);
    Install(SIGTERM);
}

int InterruptSignal() { return g_signal; }

int InterruptExitCode(int signal) { return 128 + signal; }

void SetPartialFile(const std::string& path) {
    g_partialSet.store(false);
    if (path.empty() || path.size() >= sizeof g_partial) return;
    std::memcpy(g_partial, path.c_str(), path.size() + 1);
    g_partialSet.store(true);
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
