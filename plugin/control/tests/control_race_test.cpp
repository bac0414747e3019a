/*
 * Drives one instance from several threads at once: one client that sets and asks for changes, one
 * that reads and saves, one thread that replaces the state file, and one that processes audio. The
 * answers depend on the interleaving, so the checks look at their beginnings and at counters read
 * after the threads have been joined. The state is loaded before updates start, and updates are
 * stopped once the threads are done.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ControlTestSupport.hpp"
#include "Watchdog.hpp"
#include "plugin/control/PresetProviders.hpp"
#include "test_helpers/TempDirTest.hpp"
#include "tools/host/ServiceHost.hpp"

namespace {

using namespace quorvel;
using control_test::CaptureLog;
using control_test::Client;
using control_test::TestInstance;

using ControlRaceTest = TempDirTest;

// Two control clients on two threads, the host's file-system events and the
// audio thread reach one instance at once; the status refresh writes the
// view meanwhile.
TEST_F(ControlRaceTest, ClientsStorageEventsAndAudioAtOnce) {
    plugin_test::Watchdog watchdog("control race", std::chrono::seconds(60));
    CaptureLog(WARN);
    lumo::host::ServiceHost host;
    auto provider = std::make_shared<CPreset_Provider_File>();
    ASSERT_TRUE(provider->SetDirectory(dir_));
    TestInstance instance(false, Parameters{});
    instance.engine.control_mutex = nullptr;
    instance.engine.view = &instance.State().vu;
    instance.StateStore().SetProvider(provider);
    instance.LoadState();
    instance.StartUpdate(std::make_shared<HostServices>(host.Table(), host.Context(), "[race] "));

    constexpr int kRounds = 300;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        Client a(instance);
        for (int i = 0; i < kRounds; ++i) {
            const std::string on = i % 2 == 0 ? "true" : "false";
            EXPECT_EQ(a.Ask(R"({"set":{"settings":{"wm":{"on":)" + on + "}}}}"), R"({"OK":{"command":"set"}})");
            // rfind with position 0 tests for a prefix. What follows may be null or a tree,
            // depending on what the other threads did since the last call.
            EXPECT_EQ(a.Ask(R"({"change":null})").rfind(R"({"change":)", 0), 0u);
        }
    });
    threads.emplace_back([&] {
        Client b(instance);
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(
                b.Ask(R"({"get":{"settings":null,"vu":{"settings":{"wm":{"cur_id":null}}}}})").rfind(R"({"get":)", 0),
                0u);
            EXPECT_EQ(b.Ask(R"({"change":{"vu":null}})").rfind(R"({"change":)", 0), 0u);
            // Thirty saves in 300 rounds, which compete with the renames onto the same state.json
            // below.
            if (i % 10 == 0) instance.SaveState();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds / 10; ++i) {
            const std::string name = Path("next.json");
            // The temporary stream closes the file at the end of this statement, so the rename
            // puts a complete file in place and a reload cannot meet half a text.
            std::ofstream(name) << R"({"settings":{"wm":{"channelname":"c)" << i << R"("}}})";
            std::filesystem::rename(name, Path("state.json"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread audio([&] {
        std::array<float, 2 * 64> buffer{};
        while (!stop.load()) {
            instance.ProcessAudio(buffer.data(), buffer.data());
            (void)instance.State().settings.on.Get();
        }
    });
    // The audio loop runs until stop is set, so the other threads are joined first and it overlaps
    // with all their work.
    for (std::thread& thread : threads) thread.join();
    stop = true;
    audio.join();
    instance.StopUpdate();
    EXPECT_GT(instance.engine.processed, 0);
    EXPECT_GE(instance.engine.settings_changed, kRounds);  // every set, and the reloads
}

}  // namespace
