/*
 * Puts one file-backed state store under load from several threads: loads, saves and synchronizes
 * run for a fixed number of rounds while a fourth thread edits the settings under the control
 * mutex. A fifth thread polls the on flag without that mutex until the others are joined. Results
 * during the run are not checked, because they depend on timing; afterwards one more save must
 * succeed and the file must parse with a settings member.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ControlTestSupport.hpp"
#include "Watchdog.hpp"
#include "plugin/control/PresetProviders.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using namespace quorvel;
using control_test::CaptureLog;
using control_test::LoadJsonWaits;
using control_test::TestInstance;

using StateStoreRaceTest = TempDirTest;

// The host's load and save entries and its file-system event thread reach
// the store at once, while a control request changes the settings and the
// audio thread reads the on switch.
TEST_F(StateStoreRaceTest, LoadSaveAndStorageEventsAtOnce) {
    plugin_test::Watchdog watchdog("state store race", std::chrono::seconds(60));
    CaptureLog(WARN);
    LoadJsonWaits waits(false);
    auto provider = std::make_shared<CPreset_Provider_File>();
    ASSERT_TRUE(provider->SetDirectory(dir_));
    TestInstance instance(false, Parameters{});
    instance.engine.control_mutex = nullptr;
    instance.StateStore().SetProvider(provider);

    constexpr int kRounds = 150;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) instance.LoadState();
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) instance.SaveState();
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            const CStateStore::SyncResult result = instance.StateStore().SynchronizeStateLoad();
            if (result.changed) instance.NotifyEngineSettingsChanged();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The channel name is a string, so writing it without this lock while another thread
            // copies it would be a data race.
            std::lock_guard<std::mutex> lock(instance.ControlMutex());
            instance.State().settings.on = (i % 2) == 0;
            instance.State().settings.channelname = "channel " + std::to_string(i % 3);
        }
    });
    std::thread audio([&] {
        int on = 0;
        while (!stop.load()) on += instance.State().settings.on ? 1 : 0;
        // Zero is a valid count if the reader never saw the flag set, so this holds for every
        // interleaving.
        EXPECT_GE(on, 0);
    });
    for (std::thread& thread : threads) thread.join();
    // Set only after the workers are joined, so the reader overlaps all of them, and before its
    // own join, which would otherwise never return.
    stop = true;
    audio.join();

    // Whatever the interleaving, the file holds a complete state afterwards.
    EXPECT_TRUE(instance.SaveState());
    rapidjson::Document document;
    EXPECT_TRUE(provider->ParseJson(document, "state.json"));
    EXPECT_TRUE(document.IsObject() && document.HasMember("settings"));
}

}  // namespace
