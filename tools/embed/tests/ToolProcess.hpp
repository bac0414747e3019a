// Running lumo_embed and lumo_host as built programs from the tool tests:
// which program, its name in messages, starting it as a child process, a
// test directory to run it in, an input to give it and the reports it left.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers/TempDirTest.hpp"

namespace tool_test {

enum class Tool { Embed, Host };

inline const char* Exe(Tool tool) { return tool == Tool::Embed ? LUMO_EMBED_EXE : LUMO_HOST_EXE; }
inline const char* Name(Tool tool) { return tool == Tool::Embed ? "lumo_embed" : "lumo_host"; }

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 48 kHz stereo 16-bit WAV of tones.
inline void WriteTones(const std::string& path, double seconds) {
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

// The texts of the reports a run left in `dir`, removed.
inline std::vector<std::string> TakeReports(const std::string& dir) {
    std::vector<std::string> reports;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.path().filename().string().starts_with("EBR_")) continue;
        reports.push_back(ReadText(entry.path()));
        std::filesystem::remove(entry.path());
    }
    return reports;
}

// Starts the tool with default signal dispositions and TMPDIR set to `tmp`,
// its standard output and error both to the file `out`.
inline pid_t Start(Tool tool, const std::vector<std::string>& arguments, const std::string& tmp,
                   const std::string& out) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(Exe(tool))};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// A test directory with a tmp folder inside it, for the tools' TMPDIR.
class ToolDirTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tmp_ = dir_ + "/tmp";
        std::filesystem::create_directories(tmp_);
    }

    // `name` in the test directory.
    std::string P(const std::string& name) const { return dir_ + "/" + name; }

    std::string tmp_;
};

}  // namespace tool_test
