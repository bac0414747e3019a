// The guards of lumo_embed and lumo_host, through the built tools: options
// out of their payload range are refused naming the option, the demo input
// replaces a file only with --force, a replaced file never keeps a setuid,
// setgid or sticky bit, one signal breaks off a wait for a FIFO input, and a
// second signal leaves no storage directory behind.

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A 48 kHz stereo 16-bit WAV of tones.
void WriteTones(const std::string& path, double seconds) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const auto frames = static_cast<sf_count_t>(seconds * info.samplerate);
    std::vector<double> samples(static_cast<std::size_t>(2 * frames));
    for (sf_count_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / info.samplerate;
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) v += 0.3 / h * std::sin(2 * M_PI * 220.0 * (1 + (i / 24000) % 3) * h * t);
        samples[static_cast<std::size_t>(2 * i)] = v;
        samples[static_cast<std::size_t>(2 * i + 1)] = 0.9 * v;
    }
    ASSERT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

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
    std::vector<std::string> LeftOver() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            if (entry.path().filename().string().find(".partial-") != std::string::npos ||
                entry.path().parent_path() == tmp_) {
                found.push_back(entry.path());
            }
        }
        return found;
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
        // Both tools say where the job's report went, and it is there.
        if (c.arguments.find("--generate-demo") == std::string::npos) {
            EXPECT_NE(r.out.find("report: in " + dir_ + "/\n"), std::string::npos) << r.out;
            bool report = false;
            for (const auto& entry : fs::directory_iterator(dir_)) {
                if (entry.path().filename().string().starts_with("EBR_")) {
                    report = true;
                    fs::remove(entry.path());
                }
            }
            EXPECT_TRUE(report);
        }
    }
}

// Nobody ever writes to the FIFO: the tool waits in its open until one
// signal breaks it off.
TEST_F(ToolGuards, OneSignalBreaksOffTheWaitForAFifoInput) {
    const std::string fifo = P("input.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const Tool tool : {Tool::Embed, Tool::Host}) {
        for (const int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(Name(tool)) + " signal " + std::to_string(signal));
            const pid_t pid = Start(tool, {fifo, "-o", P("out.wav")}, P("said.txt"));
            ASSERT_GT(pid, 0);
            // Until it waits for a writer to come.
            const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
            const Clock::time_point limit = Clock::now() + std::chrono::seconds(20);
            while (ReadText(wchan).find("partner") == std::string::npos && Clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ::kill(pid, signal);
            EXPECT_EQ(WaitFor(pid, 20.0), 128 + signal) << "one signal ends the wait";
            EXPECT_NE(
                ReadText(P("said.txt"))
                    .find(std::string(Name(tool)) + ": interrupted by " + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                          " while opening " + fifo + "; no output was written\n"),
                std::string::npos)
                << ReadText(P("said.txt"));
            fs::remove(P("said.txt"));
            EXPECT_FALSE(fs::exists(P("out.wav")));
            EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
        }
    }
}

// The plug-in instance keeps its state in a storage directory under TMPDIR;
// a second signal, whenever it comes, removes it with the partial output.
TEST_F(ToolGuards, ASecondSignalToLumoHostLeavesNoStorageDirectory) {
    WriteTones(P("long.wav"), 60.0);
    const auto partialSize = [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir_, error)) {
            if (entry.path().filename().string().find(".partial-") != std::string::npos) {
                return static_cast<std::intmax_t>(entry.file_size(error));
            }
        }
        return std::intmax_t{-1};
    };
    for (const std::intmax_t after : {std::intmax_t{0}, std::intmax_t{1} << 20}) {
        SCOPED_TRACE("after " + std::to_string(after) + " bytes of output");
        const pid_t pid = Start(Tool::Host, {"-q", P("long.wav"), "-o", P("out.wav")}, P("said.txt"));
        ASSERT_GT(pid, 0);
        const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
        while ((fs::is_empty(tmp_) || partialSize() < after) && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Both signals pending at once: the one handled second ends the run.
        ::kill(pid, SIGSTOP);
        ASSERT_FALSE(fs::is_empty(tmp_)) << "the storage directory was never made";
        ::kill(pid, SIGINT);
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);
        const int status = WaitFor(pid, 60.0);
        EXPECT_TRUE(status == 130 || status == 143) << status << ": " << ReadText(P("said.txt"));
        fs::remove(P("said.txt"));
        EXPECT_FALSE(fs::exists(P("out.wav")));
        EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path().filename().string().starts_with("EBR_")) fs::remove(entry.path());
        }
    }
}

}  // namespace
