// lumo_embed from the outside: refusals of bad input with a one-line error
// and a non-zero exit, and small end-to-end runs through the file library
// that keep the format and leave the job's report beside the marked file.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EmbedTool.hpp"

namespace {

// What one run of the tool left behind. A status of -1 means there is no exit code: the pipe did
// not open, or the shell did not exit normally. A real exit code is 0 to 255, so the two cannot be
// confused.
struct Result {
    int status;
    std::string output;  // stdout and stderr together
};

// Temporary files of the tool (its settings file) go to `tmp` when given.
Result RunTool(const std::string& arguments, const std::string& tmp = "") {
    // The shell splits this text, and only `tmp` is quoted: a path in `arguments` must hold no
    // blanks or shell characters. The TMPDIR prefix holds for this one command and leaves the
    // test's own environment alone.
    const std::string command =
        (tmp.empty() ? std::string() : "TMPDIR='" + tmp + "' ") + LUMO_EMBED_EXE + " " + arguments + " 2>&1";
    Result result{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
    // Called only after the output has been read to its end: pclose waits for the child, and a
    // child stuck on a full pipe would never exit.
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class EmbedTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The process number and test name keep tests that run at the same time out of each
        // other's files.
        dir_ = ::testing::TempDir() + "lumo_embed_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // A short tone in the given format.
    void WriteTone(const std::string& path, int rate, int format, int channels, double seconds) {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        std::vector<double> samples(static_cast<std::size_t>(seconds * rate) * channels);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // `i / channels` is a whole-number division that gives the frame, so every channel of
            // a frame gets the same value: in stereo, samples 6 and 7 are both frame 3. At 48000
            // Hz a step of 0.0523 radians makes about 400 Hz.
            samples[i] = 0.3 * std::sin(static_cast<double>(i / channels) * 0.0523);
        }
        sf_writef_double(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
        // Closing completes the file, which the tool opens next from another process.
        sf_close(f);
    }
    // Bare names, in no fixed order, of files and folders directly in the test directory.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
        return names;
    }

    std::string dir_;
};

// True when the only line end is the last character: "a\nb\n" fails, as 1 is not 3. Empty text
// needs its own check, because size() - 1 would wrap round to npos, just what find returns.
bool OneLine(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

}  // namespace

TEST(EmbedToolPaths, DefaultOutputSitsNextToTheInput) {
    EXPECT_EQ(lumo_embed::DefaultOutputPath("dir/song.wav"), "dir/song.marked.wav");
    EXPECT_EQ(lumo_embed::DefaultOutputPath("song.flac"), "song.marked.flac");
    // A dot in a folder's name starts no extension, and neither does the leading dot of a file
    // name below.
    EXPECT_EQ(lumo_embed::DefaultOutputPath("dir.x/song"), "dir.x/song.marked");
    EXPECT_EQ(lumo_embed::DefaultOutputPath(".hidden"), ".hidden.marked");
}

TEST_F(EmbedTool, BadInputGetsAOneLineErrorAndANonZeroExit) {
    WriteTone(Path("44k.wav"), 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0.5);
    {
        // The block closes the stream, so the bytes are on disk before the tool runs.
        std::ofstream corrupt(Path("corrupt.wav"), std::ios::binary);
        corrupt << "RIFF\x10\x00\x00\x00WAVEfmt \xff\xff\xff\xff garbage";
    }
    // Valid input, so that the cases using it can be refused only for their option or output path.
    WriteTone(Path("ok.wav"), 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0.5);
    struct Case {
        std::string arguments;
        std::string message;
    };
    const Case cases[] = {
        {Path("missing.wav"), "cannot read"},
        {Path("44k.wav"), "48000 Hz only"},
        {Path("corrupt.wav"), "cannot read"},
        {Path("ok.wav") + " /nonexistent-dir/out.wav", "cannot write"},
        {"--layer 11 " + Path("ok.wav"), "layerConfiguration must be"},
        {"--layer 13 " + Path("ok.wav"), "layerConfiguration must be 10 or 18"},
        {"--id -3 " + Path("ok.wav"), "--id must be"},
        {"--quality 13 " + Path("ok.wav"), "quality must be"},
        {"", "no input file"},
    };
    for (const Case& c : cases) {
        const Result r = RunTool(c.arguments);
        EXPECT_NE(r.status, 0) << c.arguments;
        // The status check alone would also accept -1; the message shows that the tool itself
        // refused, and for the expected reason.
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << ": " << r.output;
        EXPECT_TRUE(OneLine(r.output)) << c.arguments << ": " << r.output;
    }
    // Nothing half-written was left behind.
    for (const std::string& name : Files()) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
}

// A small run: the marked file keeps the input's format, length and channels.
TEST_F(EmbedTool, WatermarksAFileInItsOwnFormat) {
    // A job marks at least 4.096 s or ends as failed.
    ASSERT_EQ(RunTool("--generate-demo " + Path("demo.wav") + " --seconds 6").status, 0);
    // Five seconds are 240000 frames, above the 196608 that 4.096 s need.
    WriteTone(Path("tone24.wav"), 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 5.0);
    WriteTone(Path("float.wav"), 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 5.0);
    const std::string tmp = Path("tmp");
    std::filesystem::create_directories(tmp);
    for (const std::string name : {"demo", "tone24", "float"}) {
        const Result r = RunTool("--key 42 --id 7 " + Path(name + ".wav"), tmp);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("info: Start watermarking using ID 7 (LUMO)"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("x real time"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("latency:"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("demonstration key"), std::string::npos);
        // libsndfile wants the format field zero before it opens a file for reading.
        SF_INFO in{};
        SF_INFO out{};
        SNDFILE* a = sf_open(Path(name + ".wav").c_str(), SFM_READ, &in);
        SNDFILE* b = sf_open(Path(name + ".marked.wav").c_str(), SFM_READ, &out);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr) << name;
        // One number holds both container and sample type, so 24-bit turned into 16-bit would fail
        // here.
        EXPECT_EQ(out.format, in.format) << name;
        EXPECT_EQ(out.frames, in.frames) << name;
        EXPECT_EQ(out.channels, in.channels) << name;
        EXPECT_EQ(out.samplerate, 48000);
        sf_close(a);
        sf_close(b);
    }
    // One report per run beside the marked files, named after the channel,
    // identifier and input; nothing was written to the temporary folder.
    int reports = 0;
    // rfind from position 0 can match only at the start, and each match adds 1. The tmp folder is
    // listed too but does not match.
    for (const std::string& name : Files()) reports += name.rfind("EBR_LUMO_embed_00007_0000000_", 0) == 0;
    EXPECT_EQ(reports, 3);
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    // Without --key the tool must mention the demonstration key, which the keyed runs above must
    // not.
    const Result r = RunTool(Path("demo.wav") + " -o " + Path("again.wav"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("demonstration key"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(Path("again.wav")));
}
