// lumo_host with a chunk of marked audio that comes later than the plug-in
// waits for it, at the very end of a job: the plug-in passes that chunk
// unmarked and logs it on its audio thread, and the run must weigh that
// record before it puts the output in place. The plug-in runs from a copy
// beside a file library that holds the audio back from a given frame on
// (LateOutputLibrary.cpp), so the chunk is late whatever the machine's load.

#include <sndfile.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LateChunk.hpp"
#include "ToolProcess.hpp"

namespace {

namespace fs = std::filesystem;
using tool_test::kLateChunk;
using tool_test::ReadText;

constexpr int64_t kFrames = 6 * 48000;
constexpr int64_t kChunk = 256;

class LateChunkTest : public tool_test::ToolDirTest {
protected:
    void SetUp() override {
        ToolDirTest::SetUp();
        // The plug-in opens its libraries from its own folder.
        fs::create_directories(P("plugin"));
        fs::copy_file(LUMO_PLUGIN_MODULE_PATH, P("plugin/libpraxon.quorvel"));
        fs::create_symlink(LUMO_LATE_LIBRARY_PATH, P("plugin/liblumofileaudioembedder.so"));
        fs::create_symlink(LUMO_LIVE_LIBRARY_PATH, P("plugin/liblumoliveaudioembedder.so"));
        tool_test::WriteTones(P("in.wav"), static_cast<double>(kFrames) / 48000);
    }

    // Temporary and spare names beside the output, and the run's storage.
    std::vector<std::string> LeftOver() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename();
            if (name.find(".partial-") != std::string::npos || name.find(".replaced-") != std::string::npos) {
                found.push_back(name);
            }
        }
        for (const auto& entry : fs::directory_iterator(tmp_)) found.push_back(entry.path());
        return found;
    }
};

// The output frame from which the library holds the marked audio back. The
// run writes output frames 0 to kFrames - 1, the last chunk of them from
// kFrames - kChunk: held from there, that chunk comes late; held from
// kFrames, only audio the run never reads does, and the job goes through.
// A run that does not ask for the plug-in's records before it decides sees
// that one only when the plug-in's 10 ms timer happens to run in the moment
// between the last chunk and the decision (1 of 140 runs here): the late
// case runs three times.
TEST_F(LateChunkTest, AChunkLateAtTheEndFailsTheJobBeforeItsOutputIsPutInPlace) {
    struct Case {
        const char* name;
        int64_t lateFrame;
        bool late;  // the run reads the audio held back
        int runs;
    };
    const Case cases[] = {
        {"the last chunk the run reads", kFrames - kChunk, true, 3},
        {"only audio after the last frame the run reads", kFrames, false, 1},
    };
    for (const Case& c : cases) {
        for (int run = 0; run < c.runs; ++run) {
            SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run + 1));
            int status = -1;
            std::string out;
            std::string err;
            std::vector<std::string> reports;
            // Without the held audio, a chunk may yet come late on a machine
            // loaded far beyond its cores (LateChunk.hpp).
            for (int attempt = 0; attempt < (c.late ? 1 : 3); ++attempt) {
                std::ofstream(P("out.wav")) << "earlier\n";
                const std::string command = "TMPDIR=" + tmp_ + " LUMO_TEST_LATE_FRAME=" + std::to_string(c.lateFrame) +
                                            " " + LUMO_HOST_EXE + " --plugin " + P("plugin/libpraxon.quorvel") +
                                            " --force " + P("in.wav") + " -o " + P("out.wav") + " > " + P("out.txt") +
                                            " 2> " + P("err.txt");
                const int raw = std::system(command.c_str());
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                out = ReadText(P("out.txt"));
                err = ReadText(P("err.txt"));
                reports = tool_test::TakeReports(dir_);
                if (!tool_test::RunAgainForLateChunk(status, out + err)) break;
            }
            ASSERT_EQ(reports.size(), 1u) << out << err;
            EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
            if (!c.late) {
                EXPECT_EQ(status, 0) << out << err;
                EXPECT_NE(reports[0].find("<Status>OK</Status>"), std::string::npos) << reports[0];
                SF_INFO info{};
                SNDFILE* file = sf_open(P("out.wav").c_str(), SFM_READ, &info);
                ASSERT_NE(file, nullptr) << "the marked output is in place";
                sf_close(file);
                EXPECT_EQ(info.frames, kFrames);
                continue;
            }
            // The plug-in passed the chunk unmarked and said so; the run
            // failed the job, and its report says so, before the output took
            // the name of the file it was to replace.
            EXPECT_NE(out.find("[HOST] WM: " + std::string(kLateChunk) + "\n"), std::string::npos) << out;
            EXPECT_EQ(status, 1) << out << err;
            EXPECT_EQ(err, "lumo_host: the job ended as failed: WM: " + std::string(kLateChunk) +
                               "; no output was written\n");
            EXPECT_EQ(out.find("output:"), std::string::npos) << out;
            EXPECT_NE(out.find("result: NOK\nreport: " + dir_ + "/EBR_"), std::string::npos) << out;
            EXPECT_NE(reports[0].find("<Status>NOK</Status>"), std::string::npos) << reports[0];
            EXPECT_EQ(ReadText(P("out.wav")), "earlier\n");
        }
    }
}

}  // namespace
