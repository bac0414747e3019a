#pragma once

// A plug-in instance whose stage runs over the fake embedder library (both
// file names in a temporary directory), with its log lines captured, and the
// helpers to feed it chunks of a known signal.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "EmbedderLibrary.hpp"
#include "StageCore.hpp"
#include "StageFactory.hpp"
#include "StageTestSupport.hpp"
#include "fake/FakeEmbedderControl.hpp"
#include "plugin/control/CloudProcessing.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace stage_test {

using quorvel::stage_baseline::EmbedderSession;
using quorvel::stage_baseline::StageCore;

// The instance; its stage goes before the control base.
class StageInstance final : public quorvel::CCloudProcessing {
public:
    StageInstance(bool fileMode, const quorvel::Parameters& parameters) : CCloudProcessing(fileMode, parameters) {}
    ~StageInstance() override { stage.reset(); }
    void CreateProcessor(uint32_t) override {}
    std::unique_ptr<StageCore> stage;
};

// The stage's clocks, set by the tests.
inline std::atomic<int64_t> g_monotonic{1'000'000'000};
inline std::atomic<int64_t> g_wall{1'800'000'000};
inline int64_t TestMonotonic() { return g_monotonic.load(); }
inline int64_t TestWall() { return g_wall.load(); }

// Frame n of the test signal: a value of its own over 4801 frames, exact in
// both sample formats; the right channel is the left one negated.
inline float SignalAt(int64_t n) { return static_cast<float>(n % 4801 + 1) / 8192.0f; }

struct StageSetup {
    bool fileMode = false;
    int frames = 256;
    std::vector<std::pair<std::string, std::string>> parameters{};
    bool on = true;
    std::string channel = "news";
    bool online = false;
    // A configurable stage whose session starts at the state load, in place
    // of the stage made by CreateStages.
    bool configurable = false;
    int output = fake_embedder::kOutputInline;
};

class StageFixture : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        for (const char* name : {"liblumofileaudioembedder.so", "liblumoliveaudioembedder.so"}) {
            std::filesystem::create_symlink(LUMO_FAKE_EMBEDDER_FULL, Path(name));
        }
        ASSERT_TRUE(quorvel::stage_baseline::LoadEmbedderLibraries(dir_));
        fake_ = std::make_unique<fake_embedder::Control>(LUMO_FAKE_EMBEDDER_FULL);
    }
    void TearDown() override {
        instance_.reset();
        quorvel::stage_baseline::UnloadEmbedderLibraries();
        TempDirTest::TearDown();
    }

    // A new instance and its stage, started.
    StageCore& Start(const StageSetup& setup) {
        instance_.reset();
        quorvel::Parameters parameters;
        for (const auto& [key, value] : setup.parameters) parameters.Set(key, value);
        instance_ = std::make_unique<StageInstance>(setup.fileMode, parameters);
        quorvel::CCloudSettings& settings = instance_->State().settings;
        settings.on = setup.on;
        settings.channelname = setup.channel;
        settings.online_mode = setup.online;
        fake_->Set(fake_embedder::kOutput, setup.output);
        frames_ = setup.frames;
        fed_ = 0;
        if (setup.configurable) {
            instance_->stage.reset(
                quorvel::stage_baseline::MakeWatermarkStageBase(*instance_, instance_->State(), setup.frames));
            Stage().Controller().SetClocks({&TestMonotonic, &TestWall});
            Stage().OnStateLoaded();
        } else {
            instance_->stage.reset(
                quorvel::stage_baseline::MakeWatermarkStage(*instance_, instance_->State(), setup.frames));
            Stage().Controller().SetClocks({&TestMonotonic, &TestWall});
        }
        return Stage();
    }

    static void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    StageCore& Stage() { return *instance_->stage; }
    EmbedderSession* Session() { return Stage().PendingConfiguration().session.get(); }
    quorvel::CCloudSettings& Settings() { return instance_->State().settings; }
    const quorvel::CCloudView& Report() {
        Stage().GetStatus();
        return instance_->State().vu;
    }
    // Settings changed as the control base tells it (control mutex held).
    void NotifySettings() {
        std::lock_guard<std::mutex> lock(instance_->ControlMutex());
        Stage().OnSettingsChanged();
    }

    // Runs `chunks` chunks of the test signal (or of `value` on every
    // sample) and returns the output frames' left samples.
    std::vector<float> Feed(int chunks, const float* value = nullptr) {
        std::vector<float> in(2 * frames_), out(2 * frames_), left;
        for (int c = 0; c < chunks; ++c) {
            for (int i = 0; i < frames_; ++i) {
                const float v = value != nullptr ? *value : SignalAt(fed_ + i);
                in[2 * i] = v;
                in[2 * i + 1] = -v;
            }
            Stage().Process(in.data(), out.data());
            for (int i = 0; i < frames_; ++i) {
                if (mirrored_) {
                    EXPECT_EQ(out[2 * i + 1], -out[2 * i]) << "frame " << fed_ + i;
                }
                left.push_back(out[2 * i]);
            }
            fed_ += frames_;
        }
        return left;
    }

    std::unique_ptr<fake_embedder::Control> fake_;
    std::unique_ptr<StageInstance> instance_;
    int frames_ = 256;
    int64_t fed_ = 0;
    // The right channel comes out as the left one negated (not so with an
    // offset on the marked output).
    bool mirrored_ = true;
};

}  // namespace stage_test
