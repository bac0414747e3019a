#pragma once

// What the command-line tools share about a run: interrupts and the progress
// line.
//
// Interrupts: after InstallInterruptHandlers, the first SIGINT or SIGTERM
// only records the signal (and wakes what waits on InterruptFd); the run
// polls InterruptSignal, stops feeding the job, ends it as failed, removes
// its partial output and exits with InterruptExitCode. A second signal ends
// the process at once with InterruptExitCode before the output is in place.
// Once it is (SetOutputPlaced) a second signal still lets the run end its
// job, write its report and return; a third ends the process at once, with
// 0 when the run knew its job ended OK (SetOutputDelivered), else with
// InterruptExitCode. A signal that was ignored when the tool started stays
// ignored.
//
// What a run leaves while it works (its partial output, a replaced file's
// spare name, the plug-in's storage directory) is registered below. The run
// removes it itself on every way it returns. For a run that ends otherwise
// (a second or third signal, SIGKILL, a crash) its guardian does: a small
// process forked before the run starts any thread (Guardian), which acts
// once this process has ended, when no thread of the run can still be
// writing there. An output in place whose job was not known to have ended
// OK is taken back then, and a file it replaced put back, unless the job's
// own report is written and says OK (SetJobReport): on disk is either the
// output beside its OK report or the file it was to replace. The guardian
// keeps a session of its own, so that a kill of the run's process group
// does not end it too; only a kill of everything at once (a container or
// cgroup killed whole) leaves what the run had made.

#include <signal.h>

#include <chrono>
#include <mutex>
#include <string>

namespace lumo_tools {

class JobReports;

// The guardian, for as long as one lives: made once, early in main, before
// any thread starts; its end lets the guardian see a run that returned and
// waits for it, so that nothing of the run outlives it. Without one (the
// fork failed, or none was made) a second signal removes the partial output
// and the storage directory itself.
class Guardian {
public:
    Guardian();
    ~Guardian();
    Guardian(const Guardian&) = delete;
    Guardian& operator=(const Guardian&) = delete;
};

void InstallInterruptHandlers();
// 0, or the first signal received.
int InterruptSignal();
// 128 + signal.
int InterruptExitCode(int signal);
// A descriptor that becomes readable at the first signal (for poll), or -1
// before InstallInterruptHandlers.
int InterruptFd();

// The output while it is written under the temporary name `partial` (empty:
// none) on its way to `output`: an interrupted run removes it. Once it is
// in place under `output`, a run ended before it was delivered takes it back
// (see SetReplacedFile), unless the job's OK report is written
// (SetJobReport).
void SetPartialFile(const std::string& partial, const std::string& output = "");
// The file the output replaces, linked under `spare` (empty: none) until the
// run ends: a run ended before delivery puts it back under the output's
// name; one ended after delivery removes the spare name.
void SetReplacedFile(const std::string& spare);
// The output takes its name now, or has it (true), or no longer (false);
// the run does not know yet how its job ended.
void SetOutputPlaced(bool placed);
// The job ended OK and its output stays (true), or it is being taken back
// (false).
void SetOutputDelivered(bool delivered);
// Where the job's report goes, and the stream and channel it names: a run
// that ends with its output in place before it knows how its job ended
// keeps the output only when that report is written and says OK.
void SetJobReport(const JobReports& reports, const std::string& stream, const std::string& channel);
// A directory of the run's own (files and folders inside it too), removed
// when the run ends otherwise than by returning; empty for none.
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

// While one lives, SIGINT and SIGTERM wait for the calling thread: in a run
// that has no other thread yet, a second signal cannot end it between making
// a file or directory and registering it above.
class HeldSignals {
public:
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t previous_;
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
