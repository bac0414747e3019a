// The marked output's last steps on the file system, without a run around
// them: without --force its rename never replaces what took the output's
// name meanwhile, and taking a delivered output back touches only the file
// the run delivered.

#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SoundFiles.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

namespace fs = std::filesystem;
using lumo_tools::MarkedOutput;
using lumo_tools::OutputTarget;

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class MarkedOutputTest : public TempDirTest {
protected:
    std::string P(const std::string& name) const { return dir_ + "/" + name; }

    OutputTarget Target(bool force) const {
        OutputTarget target;
        std::string error;
        EXPECT_EQ(lumo_tools::CheckReplace(P("out.wav"), force, &target, &error), 0) << error;
        return target;
    }

    // Writes a second of silence to `output`, still under its temporary name.
    static void Write(MarkedOutput& output) {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        std::string error;
        ASSERT_TRUE(output.Open(info, &error)) << error;
        const std::vector<short> silence(2 * 48000);
        ASSERT_EQ(sf_writef_short(output.get(), silence.data(), 48000), 48000);
    }

    // Temporary and spare names left beside the output.
    std::vector<std::string> LeftOver() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename();
            if (name.find(".partial-") != std::string::npos || name.find(".replaced-") != std::string::npos) {
                found.push_back(name);
            }
        }
        return found;
    }

    // Puts a file holding `text` under the output's name, as another process
    // would: written elsewhere and renamed there.
    void Intrude(const std::string& text) const {
        std::ofstream(P("elsewhere")) << text;
        fs::rename(P("elsewhere"), P("out.wav"));
    }
};

TEST_F(MarkedOutputTest, WithoutForceANameTakenMeanwhileIsLeftAsItIs) {
    MarkedOutput output(Target(false));
    Write(output);
    Intrude("taken\n");
    std::string error;
    EXPECT_FALSE(output.Commit(&error));
    EXPECT_EQ(error, "cannot put the output in place: " + P("out.wav") +
                         " appeared while the job ran and is left as it is (--force replaces it)");
    EXPECT_TRUE(ReadText(P("out.wav")) == "taken\n") << "the file there stays as it was";
    EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
}

// With --force a file that took the name while the job ran is replaced as
// one that was there from the start, and keeps its spare name until the job
// has ended: taken back, the output gives way to it again.
TEST_F(MarkedOutputTest, WithForceANameTakenMeanwhileIsReplacedAndComesBackOnWithdrawal) {
    MarkedOutput output(Target(true));
    Write(output);
    Intrude("taken\n");
    std::string error;
    ASSERT_TRUE(output.Commit(&error)) << error;
    EXPECT_FALSE(ReadText(P("out.wav")) == "taken\n") << "replaced";
    EXPECT_EQ(output.Withdraw(), "the marked output was removed and the file it replaced put back");
    EXPECT_TRUE(ReadText(P("out.wav")) == "taken\n") << "put back";
    EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
}

// A job that fails after its output was delivered takes it back, but only
// while the output's name still holds that file. One that another process
// put there since stays, and only the spare name of a replaced file goes.
TEST_F(MarkedOutputTest, AWithdrawalTouchesOnlyTheFileThisRunDelivered) {
    struct Case {
        bool force;    // an earlier file was there and is replaced
        bool swapped;  // another file took the name after delivery
        const char* says;
        const char* left;  // what the output's name holds after, nullptr: nothing
    };
    const Case cases[] = {
        {false, false, "the marked output was removed", nullptr},
        {true, false, "the marked output was removed and the file it replaced put back", "earlier\n"},
        {false, true, " no longer holds the marked output and is left as it is", "another\n"},
        {true, true, " no longer holds the marked output and is left as it is", "another\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.force ? "--force" : "no --force") + (c.swapped ? ", swapped" : ""));
        fs::remove(P("out.wav"));
        if (c.force) std::ofstream(P("out.wav")) << "earlier\n";
        MarkedOutput output(Target(c.force));
        Write(output);
        std::string error;
        ASSERT_TRUE(output.Commit(&error)) << error;
        if (c.swapped) Intrude("another\n");
        const std::string says = output.Withdraw();
        EXPECT_NE(says.find(c.says), std::string::npos) << says;
        if (c.left == nullptr) {
            EXPECT_FALSE(fs::exists(P("out.wav")));
        } else {
            EXPECT_TRUE(ReadText(P("out.wav")) == c.left) << "the output's name holds " << c.left;
        }
        EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
    }
}

// An output in place counts as delivered only once its job ended OK
// (Deliver): then it stays and the file it replaced goes. One whose run
// returns without that (an error on its way out, say) is taken back, and
// the file it replaced comes back.
TEST_F(MarkedOutputTest, OnlyADeliveredOutputOutlivesItsRun) {
    for (const bool deliver : {true, false}) {
        SCOPED_TRACE(deliver ? "delivered" : "not delivered");
        std::ofstream(P("out.wav")) << "earlier\n";
        {
            MarkedOutput output(Target(true));
            Write(output);
            std::string error;
            ASSERT_TRUE(output.Commit(&error)) << error;
            if (deliver) output.Deliver();
        }
        EXPECT_EQ(ReadText(P("out.wav")) == "earlier\n", !deliver);
        EXPECT_TRUE(LeftOver().empty()) << LeftOver().front();
    }
}

}  // namespace
