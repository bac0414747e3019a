// The guards of lumo_embed and lumo_host, through the built tools: options
// out of their payload range are refused naming the option, the demo input
// replaces a file only with --force, a replaced file never keeps a setuid,
// setgid or sticky bit, one signal breaks off a wait for input that does not
// come, and a second signal or SIGKILL leaves nothing behind (the tools'
// guardian process removes it once the run's process has ended).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ToolProcess.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using tool_test::Exe;
using tool_test::Name;
using tool_test::ReadText;
using tool_test::Tool;
using tool_test::WriteTones;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

class ToolGuards : public tool_test::ToolDirTest {
protected:
    Result Run(Tool tool, const std::string& arguments) {
        const std::string command =
            "TMPDIR=" + tmp_ + " " + Exe(tool) + " " + arguments + " > " + P("out.txt") + " 2> " + P("err.txt");
        const int status = std::system(command.c_str());
        Result result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(P("out.txt")), ReadText(P("err.txt"))};
        fs::remove(P("out.txt"));
        fs::remove(P("err.txt"));
        return result;
    }

    // Starts the tool with default signal dispositions, its output to `said`.
    pid_t Start(Tool tool, const std::vector<std::string>& arguments, const std::string& said) const {
        return tool_test::Start(tool, arguments, tmp_, said);
    }

    // Temporary names left in the test's directory, and anything in tmp_.
    // A folder removed while it is read (by a guardian at work) counts as
    // something left, for now.
    std::vector<std::string> LeftOver() const {
        std::vector<std::string> found;
        std::error_code error;
        for (fs::recursive_directory_iterator entry(dir_, error), end; !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename();
            if (name.find(".partial-") != std::string::npos || name.find(".replaced-") != std::string::npos ||
                entry->path().parent_path() == tmp_) {
                found.push_back(entry->path());
            }
        }
        if (error) found.push_back(dir_ + " (changed while it was read: " + error.message() + ")");
        return found;
    }

    // What is left once the guardian of a run that ended otherwise than by
    // returning has had a moment (at most 30 s) to remove it.
    std::vector<std::string> LeftOverOnceGuarded() const {
        const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
        std::vector<std::string> found = LeftOver();
        while (!found.empty() && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            found = LeftOver();
        }
        return found;
    }

    // The size of the first ".partial-" file in the test's directory, or -1.
    std::intmax_t PartialSize() const {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir_, error)) {
            if (entry.path().filename().string().find(".partial-") != std::string::npos) {
                return static_cast<std::intmax_t>(entry.file_size(error));
            }
        }
        return -1;
    }

    // Waits (up to 60 s) until the run has made its storage directory, when
    // it makes one, and written `bytes` of output, then stops it there.
    void StopOnceUnderWay(pid_t pid, Tool tool, std::intmax_t bytes) const {
        const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
        while (((tool == Tool::Host && fs::is_empty(tmp_)) || PartialSize() < bytes) && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::kill(pid, SIGSTOP);
    }

    void RemoveReports() const {
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path().filename().string().starts_with("EBR_")) fs::remove(entry.path());
        }
    }
};

// The exit status of `pid`, killing it when it has not ended within
// `seconds` (-1 then).
int WaitFor(pid_t pid, double seconds) {
    const auto limit = Clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ToolGuards, PayloadOptionsOutOfRangeAreRefusedNamingTheOption) {
    WriteTones(P("in.wav"), 6.0);
    const std::string in = P("in.wav");
    struct Case {
        std::string arguments;
        std::string says;
    };
    const Case cases[] = {
        {"--id 65536 " + in, "--id must be from 0 to 65535 for layer 10, not 65536"},
        {"--first-timecode 1048576 " + in, "--first-timecode must be from 0 to 1048575 for layer 10, not 1048576"},
        {"--id 4294967296 --layer 18 " + in, "--id must be from 0 to 4294967295 for layer 18, not 4294967296"},
        {"--layer 18 --first-timecode 2097152 " + in,
         "--first-timecode must be from 0 to 2097151 for layer 18, not 2097152"},
        {"--identifier -1 " + in, "--identifier must be an integer of 0 or more, not -1"},
        {"--first-timecode 99999999999999999999 " + in,
         "--first-timecode must be an integer of 0 or more, not 99999999999999999999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Result r = Run(Tool::Embed, "--quiet " + c.arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "") << "refused before any work";
        EXPECT_EQ(r.err, "lumo_embed: " + c.says + " (see --help)\n");
    }
    // The largest values of each layer go through.
    for (const std::string& largest :
         {std::string("--id 65535 --first-timecode 1048575"), std::string("--layer 18 --id 4294967295 "
                                                                          "--first-timecode 2097151")}) {
        SCOPED_TRACE(largest);
        const Result r = Run(Tool::Embed, "--quiet --force " + largest + " " + in);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
}

TEST_F(ToolGuards, TheDemoInputReplacesAFileOnlyWithForce) {
    const std::string demo = P("demo.wav");
    std::ofstream(demo) << "keep me";
    Result r = Run(Tool::Embed, "--generate-demo " + demo + " --seconds 1");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "lumo_embed: " + demo + " exists; give --force to replace it\n");
    EXPECT_EQ(ReadText(demo), "keep me");

    r = Run(Tool::Embed, "--generate-demo " + demo + " --seconds 1 --force");
    ASSERT_EQ(r.status, 0) << r.err;
    SF_INFO info{};
    SNDFILE* file = sf_open(demo.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    EXPECT_EQ(info.frames, 48000);

    fs::create_directories(P("folder"));
    r = Run(Tool::Embed, "--generate-demo " + P("folder") + " --seconds 1 --force");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "lumo_embed: " + P("folder") + " is a directory; it is not replaced\n");
    EXPECT_TRUE(fs::is_empty(P("folder")));
    EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
}

// Replacing a file makes a new one: its permission bits are kept, a setuid,
// setgid or sticky bit never.
TEST_F(ToolGuards, AReplacedFileKeepsItsPermissionsButNoSetuidSetgidOrSticky) {
    WriteTones(P("in.wav"), 6.0);
    struct Case {
        Tool tool;
        std::string arguments;
    };
    const Case cases[] = {
        {Tool::Embed, "--quiet --force " + P("in.wav") + " -o " + P("out.wav")},
        {Tool::Host, "-q --force " + P("in.wav") + " -o " + P("out.wav")},
        {Tool::Embed, "--force --generate-demo " + P("out.wav") + " --seconds 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Name(c.tool)) + " " + c.arguments);
        std::ofstream(P("out.wav"), std::ios::trunc) << "old";
        ASSERT_EQ(::chmod(P("out.wav").c_str(), 07754), 0);
        const Result r = Run(c.tool, c.arguments);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        struct stat status {};
        ASSERT_EQ(::stat(P("out.wav").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0754u);
        EXPECT_NE(ReadText(P("out.wav")), "old");
        // Both tools name the job's report, and it is there.
        if (c.arguments.find("--generate-demo") == std::string::npos) {
            bool report = false;
            for (const auto& entry : fs::directory_iterator(dir_)) {
                if (entry.path().filename().string().starts_with("EBR_")) {
                    report = true;
                    EXPECT_NE(r.out.find("report: " + entry.path().string() + "\n"), std::string::npos) << r.out;
                    fs::remove(entry.path());
                }
            }
            EXPECT_TRUE(report);
        }
    }
}

// Input that does not come: a FIFO that nobody opens to write, one whose
// writer sends nothing, and one whose writer stalls mid-stream (a WAV
// written as a stream, its header and a second of audio, then nothing),
// keeping its end open. One signal ends the wait.
TEST_F(ToolGuards, OneSignalBreaksOffAWaitForInput) {
    WriteTones(P("tones.wav"), 1.0);
    Bytes stream = ReadAll(P("tones.wav"));
    const auto data = std::search(stream.begin(), stream.end(), std::begin("data"), std::end("data") - 1);
    ASSERT_NE(data, stream.end());
    std::fill(stream.begin() + 4, stream.begin() + 8, 0xFF);
    std::fill(data + 4, data + 8, 0xFF);
    struct Stall {
        const char* name;
        bool writer;
        std::size_t bytes;  // sent before the stall
        const char* doing;  // in the message
        const char* wait;   // what /proc/PID/wchan shows while it waits
    };
    const Stall stalls[] = {
        {"no writer", false, 0, "opening ", "partner"},
        {"a silent writer", true, 0, "opening ", "pipe_read"},
        {"a writer stalled mid-stream", true, stream.size(), "keeping ", "pipe_read"},
    };
    const std::string fifo = P("input.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A write to a FIFO whose reader is gone fails instead of ending the test.
    struct IgnorePipe {
        void (*previous)(int) = ::signal(SIGPIPE, SIG_IGN);
        ~IgnorePipe() { ::signal(SIGPIPE, previous); }
    } ignorePipe;
    for (const Stall& stall : stalls) {
        for (const Tool tool : {Tool::Embed, Tool::Host}) {
            for (const int signal : {SIGINT, SIGTERM}) {
                SCOPED_TRACE(std::string(stall.name) + ", " + Name(tool) + " signal " + std::to_string(signal));
                const pid_t pid = Start(tool, {fifo, "-o", P("out.wav")}, P("said.txt"));
                ASSERT_GT(pid, 0);
                const Clock::time_point limit = Clock::now() + std::chrono::seconds(20);
                int writer = -1;
                if (stall.writer) {
                    // Once the tool has opened its end.
                    while ((writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
                           Clock::now() < limit) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    ASSERT_GE(writer, 0) << "the tool never opened its input";
                    ::fcntl(writer, F_SETFL, 0);
                    ASSERT_EQ(::write(writer, stream.data(), stall.bytes), static_cast<ssize_t>(stall.bytes));
                    // Until the tool has taken it all.
                    int pending = 1;
                    while (::ioctl(writer, FIONREAD, &pending) == 0 && pending > 0 && Clock::now() < limit) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                }
                // Until it waits for more.
                const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
                while (ReadText(wchan).find(stall.wait) == std::string::npos && Clock::now() < limit) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                ::kill(pid, signal);
                EXPECT_EQ(WaitFor(pid, 20.0), 128 + signal) << "one signal ends the wait";
                if (writer >= 0) ::close(writer);
                EXPECT_NE(ReadText(P("said.txt"))
                              .find(std::string(Name(tool)) + ": interrupted by " +
                                    (signal == SIGINT ? "SIGINT" : "SIGTERM") + " while " + stall.doing + fifo +
                                    "; no output was written\n"),
                          std::string::npos)
                    << ReadText(P("said.txt"));
                fs::remove(P("said.txt"));
                EXPECT_FALSE(fs::exists(P("out.wav")));
                EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
            }
        }
    }
}

// The plug-in instance keeps its state in a storage directory under TMPDIR,
// and its threads write there until the process ends. A second signal,
// whenever it comes, ends the run at once; the guardian then removes the
// directory and the partial output.
TEST_F(ToolGuards, ASecondSignalToLumoHostLeavesNoStorageDirectory) {
    WriteTones(P("long.wav"), 60.0);
    for (const std::intmax_t after : {std::intmax_t{0}, std::intmax_t{1} << 20}) {
        SCOPED_TRACE("after " + std::to_string(after) + " bytes of output");
        const pid_t pid = Start(Tool::Host, {"-q", P("long.wav"), "-o", P("out.wav")}, P("said.txt"));
        ASSERT_GT(pid, 0);
        StopOnceUnderWay(pid, Tool::Host, after);
        ASSERT_FALSE(fs::is_empty(tmp_)) << "the storage directory was never made";
        // Both signals pending at once: the one handled second ends the run.
        ::kill(pid, SIGINT);
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);
        const int status = WaitFor(pid, 60.0);
        EXPECT_TRUE(status == 130 || status == 143) << status << ": " << ReadText(P("said.txt"));
        fs::remove(P("said.txt"));
        EXPECT_FALSE(fs::exists(P("out.wav")));
        const std::vector<std::string> left = LeftOverOnceGuarded();
        EXPECT_TRUE(left.empty()) << left.front();
        RemoveReports();
    }
}

// SIGKILL gives a run no moment of its own: its guardian removes the partial
// output and lumo_host's storage directory once the process is gone, and
// the file the output was to replace stays as it was.
TEST_F(ToolGuards, AKilledRunLeavesNothingBehind) {
    WriteTones(P("long.wav"), 60.0);
    for (const Tool tool : {Tool::Embed, Tool::Host}) {
        SCOPED_TRACE(Name(tool));
        std::ofstream(P("out.wav")) << "earlier\n";
        const pid_t pid =
            Start(tool, {tool == Tool::Embed ? "--quiet" : "-q", "--force", P("long.wav"), "-o", P("out.wav")},
                  P("said.txt"));
        ASSERT_GT(pid, 0);
        StopOnceUnderWay(pid, tool, std::intmax_t{1} << 20);
        ASSERT_GE(PartialSize(), 0) << "the run ended before it could be killed";
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        fs::remove(P("said.txt"));
        const std::vector<std::string> left = LeftOverOnceGuarded();
        EXPECT_TRUE(left.empty()) << left.front();
        EXPECT_EQ(ReadText(P("out.wav")), "earlier\n");
        RemoveReports();
    }
}

// The frames of the sound file `path`, or -1 when it is none.
sf_count_t FramesOf(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return -1;
    sf_close(file);
    return info.frames;
}

// Without --force an output is never replaced, also when its name was taken
// while the job ran: by another run that finished first, or by a file of
// the user's. The run whose output found its name taken fails with exit 4
// and a NOK report, and leaves what is there as it is. The later run reads
// its input from a FIFO, so that it has checked its output before the name
// is taken, and its job ends only after.
TEST_F(ToolGuards, AnOutputNameTakenDuringTheRunIsNotReplaced) {
    WriteTones(P("a.wav"), 6.0);
    WriteTones(P("b.wav"), 5.0);
    const std::string fifo = P("a.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string a = ReadText(P("a.wav"));
    fs::create_directories(P("out"));
    const std::string output = P("out/o.wav");
    for (const Tool tool : {Tool::Embed, Tool::Host}) {
        for (const bool byAnotherRun : {true, false}) {
            SCOPED_TRACE(std::string(Name(tool)) + (byAnotherRun ? ", another run" : ", a file of the user's"));
            const pid_t pid = Start(tool, {fifo, "-o", output}, P("said.txt"));
            ASSERT_GT(pid, 0);
            // Once the run has opened its input, it has checked its output.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            if (byAnotherRun) {
                const Result first = Run(tool, "--quiet " + P("b.wav") + " -o " + output);
                ASSERT_EQ(first.status, 0) << first.out << first.err;
                EXPECT_NE(first.out.find("result: OK\n"), std::string::npos) << first.out;
            } else {
                std::ofstream(output) << "the user's\n";
            }
            ASSERT_EQ(::write(writer, a.data(), a.size()), static_cast<ssize_t>(a.size()));
            ::close(writer);
            EXPECT_EQ(WaitFor(pid, 120.0), 4);
            const std::string said = ReadText(P("said.txt"));
            EXPECT_NE(said.find(std::string(Name(tool)) + ": cannot put the output in place: " + output +
                                " appeared while the job ran and is left as it is (--force replaces it)\n"),
                      std::string::npos)
                << said;
            fs::remove(P("said.txt"));
            if (byAnotherRun) {
                EXPECT_EQ(FramesOf(output), 5 * 48000) << "the output is the first run's";
            } else {
                EXPECT_TRUE(ReadText(output) == "the user's\n") << "the user's file stays as it was";
            }
            // One report for each job that ran: the later one's says NOK.
            int ok = 0;
            int failed = 0;
            for (const auto& entry : fs::directory_iterator(P("out"))) {
                if (!entry.path().filename().string().starts_with("EBR_")) continue;
                const std::string report = ReadText(entry.path());
                const bool later = report.find("<Stream>a.fifo</Stream>") != std::string::npos ||
                                   report.find("<Stream>" + fifo + "</Stream>") != std::string::npos;
                if (report.find("<Status>OK</Status>") != std::string::npos) {
                    ++ok;
                    EXPECT_FALSE(later) << report;
                } else {
                    ++failed;
                    EXPECT_TRUE(later) << report;
                    EXPECT_NE(said.find("result: NOK\nreport: " + entry.path().string() + "\n"), std::string::npos)
                        << said;
                }
                fs::remove(entry.path());
            }
            EXPECT_EQ(ok, byAnotherRun ? 1 : 0);
            EXPECT_EQ(failed, 1);
            fs::remove(output);
            EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
        }
    }
}

// A kill of the run's whole process group (timeout, kill -9 -PGID, a job
// supervisor) does not reach the guardian, which has a session of its own:
// once the run has gone, it removes the partial output and lumo_host's
// storage directory, and the file --force was to replace is there as it was.
// The run is held (SIGSTOP) part way through, a megabyte into its output,
// so that timeout's kill finds it at work.
TEST_F(ToolGuards, AKillOfTheWholeProcessGroupLeavesNothingBehind) {
    WriteTones(P("long.wav"), 60.0);
    const std::string earlier = "earlier, byte for byte\n";
    for (const Tool tool : {Tool::Embed, Tool::Host}) {
        SCOPED_TRACE(Name(tool));
        std::ofstream(P("out.wav")) << earlier;
        const pid_t timeout = ::fork();
        ASSERT_GE(timeout, 0);
        if (timeout == 0) {
            ::setenv("TMPDIR", tmp_.c_str(), 1);
            const int fd = ::open(P("said.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::execlp("timeout", "timeout", "-s", "KILL", "5", Exe(tool), "--force", P("long.wav").c_str(), "-o",
                     P("out.wav").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The tool: timeout's child.
        const std::string children =
            "/proc/" + std::to_string(timeout) + "/task/" + std::to_string(timeout) + "/children";
        pid_t pid = 0;
        const Clock::time_point limit = Clock::now() + std::chrono::seconds(3);
        while (pid == 0 && Clock::now() < limit) {
            pid = static_cast<pid_t>(std::atoi(ReadText(children).c_str()));
            if (pid == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_GT(pid, 0) << "timeout started no tool";
        StopOnceUnderWay(pid, tool, std::intmax_t{1} << 20);
        const bool underWay = PartialSize() >= 0 && (tool == Tool::Embed || !fs::is_empty(tmp_));
        int status = 0;
        ASSERT_EQ(::waitpid(timeout, &status, 0), timeout);
        ASSERT_TRUE(underWay) << "the run was not under way when timeout killed it: " << ReadText(P("said.txt"));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "timeout killed its group, itself too";
        // Within 2 s of the kill.
        const Clock::time_point killed = Clock::now();
        std::vector<std::string> left = LeftOver();
        while (!left.empty() && Clock::now() - killed < std::chrono::seconds(2)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            left = LeftOver();
        }
        EXPECT_TRUE(left.empty()) << left.front();
        EXPECT_TRUE(ReadText(P("out.wav")) == earlier) << "the earlier file is back as it was";
        fs::remove(P("said.txt"));
        RemoveReports();
    }
}

// Whether no signal waits any more to be handled by `pid` (at most 10 s).
bool AwaitNoSignalPending(pid_t pid) {
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    while (Clock::now() < limit) {
        const std::string status = ReadText(path);
        if (status.find("SigPnd:\t0000000000000000") != std::string::npos &&
            status.find("ShdPnd:\t0000000000000000") != std::string::npos) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

// Runs that end the moment the marked output takes the name of an earlier
// file (--force): a good job, and one that fails only at its end (lumo_embed:
// its time codes run out; lumo_host: a 3 s input marks too little). Whatever
// ends them, what is left is one of two things: the marked output beside
// the job's OK report, or the earlier file as it was and no OK report; a
// failing job always leaves the second. Nothing partial and no spare name
// of the earlier file stays either way.
class DeliveryMoment : public ToolGuards {
protected:
    struct Job {
        Tool tool;
        bool good;
        std::vector<std::string> arguments;  // input, output and --force come after
        std::string input;
        sf_count_t frames;
    };

    void SetUp() override {
        ToolGuards::SetUp();
        WriteTones(P("in.wav"), 6.0);
        WriteTones(P("short.wav"), 3.0);
        WriteTones(P("long.wav"), 60.0);
    }

    std::vector<Job> Jobs() const {
        return {
            {Tool::Embed, true, {"--quiet"}, P("in.wav"), 6 * 48000},
            {Tool::Embed, false, {"--quiet", "--first-timecode", "1048570"}, P("long.wav"), 60 * 48000},
            {Tool::Host, true, {"-q"}, P("in.wav"), 6 * 48000},
            {Tool::Host, false, {"-q"}, P("short.wav"), 3 * 48000},
        };
    }

    static std::string Describe(const Job& job) {
        return std::string(Name(job.tool)) + (job.good ? ", a good job" : ", a job that fails at its end");
    }

    // The moment a run is caught at.
    enum class Moment {
        kOutputNamed,  // the marked output takes the earlier file's name
        kReportNamed,  // the job's report takes its name
    };

    // Starts the job over an earlier out.wav and returns at `moment` (or
    // after 60 s, *reached false), the run stopped there when `stop`; -1
    // when it could not start.
    pid_t StartUntil(const Job& job, Moment moment, bool stop, bool* reached) {
        std::ofstream(P("out.wav")) << "earlier\n";
        *reached = false;
        const int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, dir_.c_str(), IN_MOVED_TO | IN_CREATE) < 0) return -1;
        std::vector<std::string> arguments = job.arguments;
        for (const std::string& more : {std::string("--force"), job.input, std::string("-o"), P("out.wav")}) {
            arguments.push_back(more);
        }
        const pid_t pid = Start(job.tool, arguments, P("said.txt"));
        alignas(inotify_event) char events[4096];
        while (pid > 0 && !*reached) {
            pollfd wait{watch, POLLIN, 0};
            if (::poll(&wait, 1, 60000) <= 0) break;
            const ssize_t n = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                const std::string name = event->len > 0 ? event->name : "";
                *reached =
                    *reached || (moment == Moment::kOutputNamed ? (event->mask & IN_MOVED_TO) && name == "out.wav"
                                                                : name.starts_with("EBR_"));
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (stop && pid > 0) ::kill(pid, SIGSTOP);
        ::close(watch);
        return pid;
    }

    // Checks what the run left once its guardian is done, and removes it;
    // true when that is the marked output beside its OK report.
    bool CheckWhatIsLeft(const Job& job) {
        const std::vector<std::string> left = LeftOverOnceGuarded();
        EXPECT_TRUE(left.empty()) << left.front();
        int ok = 0;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (!entry.path().filename().string().starts_with("EBR_")) continue;
            if (ReadText(entry.path()).find("<Status>OK</Status>") != std::string::npos) ++ok;
        }
        RemoveReports();
        const bool earlier = ReadText(P("out.wav")) == "earlier\n";
        if (earlier) {
            EXPECT_EQ(ok, 0) << "no OK report beside the earlier file";
        } else {
            EXPECT_TRUE(job.good) << "a failed job's output is left";
            EXPECT_EQ(FramesOf(P("out.wav")), job.frames) << "the marked output, whole";
            EXPECT_EQ(ok, 1) << "the marked output beside its OK report";
        }
        fs::remove(P("said.txt"));
        return !earlier;
    }
};

// SIGKILL the moment the output takes its name: the run cannot know yet how
// its job ended, so its guardian puts the earlier file back, unless the
// job's OK report is written by then. Killed the moment the job's report
// takes its name, a good job keeps its output beside that report (the run
// had no time to read it), a failing one leaves the earlier file. The exit
// status is the kill's own.
TEST_F(DeliveryMoment, AKillLeavesTheOutputOnlyBesideItsOKReport) {
    for (const Moment moment : {Moment::kOutputNamed, Moment::kReportNamed}) {
        for (const Job& job : Jobs()) {
            const std::string when = moment == Moment::kOutputNamed ? "output named" : "report named";
            SCOPED_TRACE(Describe(job) + ", killed as its " + when);
            bool reached = false;
            const pid_t pid = StartUntil(job, moment, false, &reached);
            ASSERT_GT(pid, 0);
            ::kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(reached) << "never caught: " << ReadText(P("said.txt"));
            // On a machine busy far beyond its cores the run may yet end on
            // its own before the kill reaches it, as its job ended.
            const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            const bool ended = WIFEXITED(status) && WEXITSTATUS(status) == (job.good ? 0 : 1);
            EXPECT_TRUE(killed || ended) << status;
            const bool kept = CheckWhatIsLeft(job);
            if (moment == Moment::kReportNamed || ended) {
                EXPECT_EQ(kept, job.good);
            }
            std::printf("%s, %s as its %s: %s\n", Describe(job).c_str(), killed ? "killed" : "ended", when.c_str(),
                        kept ? "the output and its OK report" : "the earlier file");
        }
    }
}

// Two or three signals the moment the output takes its name (the run
// stopped there, the first two pending at once). The second lets the run
// end its job and write its report: it exits as the job ended, 0 only with
// the output beside its OK report. A third signal right after ends a run
// that does not know yet how its job ended with 130 or 143, leaving what a
// kill leaves; one that knew its job ended OK exits with 0.
TEST_F(DeliveryMoment, SignalsLeaveAnEndThatAgreesWithTheExitCode) {
    for (const int signals : {2, 3}) {
        for (const Job& job : Jobs()) {
            SCOPED_TRACE(Describe(job) + ", " + std::to_string(signals) + " signals");
            bool delivered = false;
            const pid_t pid = StartUntil(job, Moment::kOutputNamed, true, &delivered);
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(delivered) << "the output never took its name: " << ReadText(P("said.txt"));
            ::kill(pid, SIGINT);
            ::kill(pid, SIGTERM);
            ::kill(pid, SIGCONT);
            // The third once the first two are handled (a signal still
            // pending would take it in).
            if (signals == 3) {
                EXPECT_TRUE(AwaitNoSignalPending(pid)) << "the first two signals were never handled";
                ::kill(pid, SIGINT);
            }
            const int status = WaitFor(pid, 60.0);
            const std::string said = ReadText(P("said.txt"));
            const bool kept = CheckWhatIsLeft(job);
            std::printf("%s, %d signals: exit %d, %s\n", Describe(job).c_str(), signals, status,
                        kept ? "the output and its OK report" : "the earlier file");
            if (signals == 2) {
                EXPECT_EQ(status, job.good ? 0 : 1) << said;
            } else {
                EXPECT_TRUE(status == 130 || status == (job.good ? 0 : 1)) << status << ": " << said;
            }
            if (status == 0) {
                EXPECT_TRUE(kept);
            } else if (status == 1) {
                EXPECT_FALSE(kept);
            }
        }
    }
}

}  // namespace
