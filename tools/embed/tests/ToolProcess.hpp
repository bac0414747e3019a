// Running lumo_embed and lumo_host as built programs from the tool tests:
// which program, its name in messages, starting it as a child process, and a
// test directory to run it in.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_helpers/TempDirTest.hpp"

namespace tool_test {

enum class Tool { Embed, Host };

inline const char* Exe(Tool tool) { return tool == Tool::Embed ? LUMO_EMBED_EXE : LUMO_HOST_EXE; }
inline const char* Name(Tool tool) { return tool == Tool::Embed ? "lumo_embed" : "lumo_host"; }

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
