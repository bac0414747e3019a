#pragma once

// What the command-line tools share about a run: interrupts and the progress
// line.
//
// Interrupts: after InstallInterruptHandlers, the first SIGINT or SIGTERM
// only records the signal; the run polls InterruptSignal, stops feeding the
// job, ends it as failed, removes its partial output and exits with
// InterruptExitCode. A second signal removes the partial file registered
// with SetPartialFile and the directory registered with
// SetScratchDirectory and ends the process at once. A signal that was
// ignored when the tool started stays ignored.

#include <chrono>
#include <mutex>
#include <string>

namespace lumo_tools {

void InstallInterruptHandlers();
// 0, or the first signal received.
int InterruptSignal();
// 128 + signal.
int InterruptExitCode(int signal);
// The file a second signal removes; empty for none.
void SetPartialFile(const std::string& path);
// A directory of the run's own that a second signal empties and removes
// (files and folders inside it too); empty for none.
void SetScratchDirectory(const std::string& path);

// While one lives, the first SIGINT or SIGTERM also breaks off a blocking
// system call instead of letting it restart: opening a FIFO that nobody
// writes to fails with EINTR, and the run, seeing InterruptSignal, exits.
class InterruptibleCalls {
public:
    InterruptibleCalls();
    ~InterruptibleCalls();
    InterruptibleCalls(const InterruptibleCalls&) = delete;
    InterruptibleCalls& operator=(const InterruptibleCalls&) = delete;
};

// "text" on one line: every run of blanks, tabs and line ends becomes one
// blank, and none lead or trail.
std::string OneLine(const std::string& text);

// One line on standard error that a run keeps up to date: percent done,
// speed in multiples of real time and the time left. Shown only when
// standard error is a terminal, the run is not quiet and the input is longer
// than kProgressAbove seconds. Lines printed meanwhile call Clear first; the
// next Update draws the line again.
class ProgressLine {
public:
    static constexpr double kProgressAbove = 10.0;

    ProgressLine(double totalSeconds, bool quiet);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool Enabled() const { return enabled_; }
    // `doneSeconds` of audio are through; redraws when the percentage moved
    // or half a second passed.
    void Update(double doneSeconds);
    // Takes the line off the screen.
    void Clear();

private:
    using Clock = std::chrono::steady_clock;

    const double total_;
    const bool enabled_;
    std::mutex lock_;
    // The speed counts from the first update, once the run has started.
    bool started_ = false;
    Clock::time_point startedAt_{};
    double startedWith_ = 0.0;
    bool shown_ = false;
    int lastPercent_ = -1;
    Clock::time_point lastDrawn_{};
};

}  // namespace lumo_tools
