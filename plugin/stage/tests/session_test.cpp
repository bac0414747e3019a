// The embedder session handle over the fake embedder library: creation by
// mode, forwarding and the codes the session answers itself, the guard
// against the audio thread, the audio path's cost, and the texts of the
// result codes.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StageTestSupport.hpp"
#include "Watchdog.hpp"
#include "fake/FakeEmbedderControl.hpp"
#include "plugin/stage/EmbedderErrorText.hpp"
#include "test_helpers/CountingAllocator.hpp"
#include "test_helpers/LockCounter.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using namespace quorvel::stage_baseline;
using fake_embedder::Control;
using stage_test::RecordingSession;

// Names the four ways a session can get its embedder, file or live and offline or online. The
// tests pass a value to Create below, so one loop can run the same checks over all four operations
// and compare the codes they answer.
enum class Kind { kFileOffline, kLiveOffline, kFileOnline, kLiveOnline };

// Turns a Kind into the matching create call and hands its code back unchanged. The trailing -1 is
// reached by none of the four kinds and equals no code the tests expect from a creation, so a kind
// added without a case fails them.
int Create(EmbedderSessionBase& s, Kind kind) {
    switch (kind) {
        case Kind::kFileOffline:
            return s.CreateFileOffline();
        case Kind::kLiveOffline:
            return s.CreateLiveOffline();
        case Kind::kFileOnline:
            return s.CreateFileOnline("user", "password", 443, "https://jobs.invalid");
        case Kind::kLiveOnline:
            return s.CreateLiveOnline("user", "password", 443, "https://jobs.invalid");
    }
    return -1;
}

// A directory holding a fake library under both file names.
class SessionTest : public TempDirTest {
protected:
    // The base set-up goes first because Install puts its links into the temporary directory and
    // loads from there.
    void SetUp() override {
        TempDirTest::SetUp();
        Install(LUMO_FAKE_EMBEDDER_FULL);
    }
    // Sessions are locals of the test bodies, so they are gone before the libraries are unloaded
    // here. The unloading in turn comes before the base class ends its use of the directory they
    // were loaded from.
    void TearDown() override {
        UnloadEmbedderLibraries();
        TempDirTest::TearDown();
    }
    // Links one fake library under both names, so a single Control sees file and live calls, told
    // apart by their "file:" and "live:" prefixes. Neither name may exist yet, as create_symlink
    // throws on an existing one. A failed load returns from this helper only, not from a test body
    // that called it, and leaves fake_ as it was.
    void Install(const char* fake) {
        for (const char* name : {"liblumofileaudioembedder.so", "liblumoliveaudioembedder.so"}) {
            std::filesystem::create_symlink(fake, Path(name));
        }
        ASSERT_TRUE(LoadEmbedderLibraries(dir_));
        fake_ = std::make_unique<Control>(fake);
    }

    // Remade by each successful Install; a test that swaps the library resets it first, and it is
    // null until the next Install has loaded.
    std::unique_ptr<Control> fake_;
};

// Each case uses a new session. For kLiveOnline, for example, the log must hold
// "live:CreateOnline" and nothing else, with both mode flags true.
TEST_F(SessionTest, EachCreateOperationUsesItsEntryAndSetsTheModeFlags) {
    struct Case {
        Kind kind;
        const char* call;
        bool online;
        bool live;
    };
    for (const Case& c :
         {Case{Kind::kFileOffline, "file:Create", false, false}, Case{Kind::kLiveOffline, "live:Create", false, true},
          Case{Kind::kFileOnline, "file:CreateOnline", true, false},
          Case{Kind::kLiveOnline, "live:CreateOnline", true, true}}) {
        SCOPED_TRACE(c.call);
        fake_->Reset();
        RecordingSession s;
        EXPECT_FALSE(s.HasEmbedder());
        ASSERT_EQ(Create(s, c.kind), 0);
        EXPECT_TRUE(s.HasEmbedder());
        // Creating does not initialise: that takes a separate Initialize call.
        EXPECT_FALSE(s.IsInitialized());
        EXPECT_EQ(s.IsOnline(), c.online);
        EXPECT_EQ(s.IsLive(), c.live);
        EXPECT_EQ(fake_->Calls(), std::vector<std::string>{c.call});
        // A session carries one embedder in its life.
        EXPECT_EQ(Create(s, c.kind), 1);
        // The refused second creation has neither made another embedder nor released the first.
        EXPECT_EQ(fake_->Get(fake_embedder::kAlive), 1);
        EXPECT_EQ(s.DestroyEmbedder(), 0);
        // Destroying does not make the session usable again: a creation after it is refused with
        // the same 1.
        EXPECT_EQ(Create(s, c.kind), 1);
    }
    EXPECT_EQ(fake_->Get(fake_embedder::kAlive), 0);
}

// What each forwarder reaches in either mode, and where the session answers
// 10 itself without calling the embedder.
TEST_F(SessionTest, ForwardersReachTheirOperationOrAnswerTenInTheOtherMode) {
    using Op = std::function<int(EmbedderSessionBase&)>;
    // One row per forwarder: the operation with fixed arguments, and the log entry expected in
    // each mode, without its mode prefix.
    struct Case {
        const char* name;
        Op op;
        const char* fileCall;  // null: the session answers 10
        const char* liveCall;
    };
    const std::vector<Case> cases = {
        {"SetBitsPerSample", [](auto& s) { return s.SetBitsPerSample(32); }, "SetBitsPerSample:32",
         "SetBitsPerSample:32"},
        {"SetChannels", [](auto& s) { return s.SetChannels(2); }, "SetChannels:2", "SetChannels:2"},
        {"SetChannelName", [](auto& s) { return s.SetChannelName("news"); }, "SetChannelName:news",
         "SetChannelName:news"},
        {"AddMetadata", [](auto& s) { return s.AddMetadata("{}"); }, "AddMetadata:{}", "AddMetadata:{}"},
        {"ResynchronizeTimecode", [](auto& s) { return s.ResynchronizeTimecode(); }, nullptr, "ResynchronizeTimecode"},
        {"SetFileOffset", [](auto& s) { return s.SetFileOffset(3.0); }, "SetFileOffset:3", nullptr},
        {"SetUniqueContentId", [](auto& s) { return s.SetUniqueContentId("C-1"); }, "SetUniqueContentId:C-1", nullptr},
        {"SetFileDuration", [](auto& s) { return s.SetFileDuration(60); }, "SetFileDuration:60", nullptr},
        {"SetReportPath", [](auto& s) { return s.SetReportPath("/reports"); }, "SetReportPath:/reports", nullptr},
        {"SetInputFileName", [](auto& s) { return s.SetInputFileName("in.wav"); }, "SetInputFileName:in.wav", nullptr},
        {"SetReportStatus", [](auto& s) { return s.SetReportStatus(false, true); }, "SetReportStatus:01", nullptr},
        // Offline sessions send no report.
        {"SendReport", [](auto& s) { return s.SendReport("{}"); }, nullptr, nullptr},
    };
    // One session per mode runs the whole table, so a setter answering 10 must not disturb the
    // rows after it.
    for (const bool live : {false, true}) {
        RecordingSession s;
        ASSERT_EQ(live ? s.CreateLiveOffline() : s.CreateFileOffline(), 0);
        const std::string mode = live ? "live:" : "file:";
        for (const Case& c : cases) {
            SCOPED_TRACE(mode + c.name);
            fake_->Reset();
            const char* call = live ? c.liveCall : c.fileCall;
            // For SetFileOffset the file session answers 0 and logs "file:SetFileOffset:3", while
            // the live session answers 10 and the expected list stays empty.
            EXPECT_EQ(c.op(s), call != nullptr ? 0 : 10);
            std::vector<std::string> expected;
            if (call != nullptr) expected.push_back(mode + call);
            std::vector<std::string> calls = fake_->Calls();
            // The parameter object is fetched once per session, by the first
            // operation that needs it (on a live session also by the file
            // parameter setters, which then answer 10).
            std::erase(calls, mode + "GetEmbedderParameters");
            EXPECT_EQ(calls, expected);
        }
        fake_->Reset();
        char** names = nullptr;
        long long* ids = nullptr;
        unsigned long count = 0;
        // The three arguments are filled in by the call. The count is asserted before names[1] is
        // read, because a shorter list would make that index run past its end.
        ASSERT_EQ(s.GetChannelNameIDList(names, ids, count), 0);
        ASSERT_EQ(count, 2u);
        EXPECT_STREQ(names[1], "sport");
        EXPECT_EQ(ids[0], 1234);
        EXPECT_EQ(s.DestroyEmbedder(), 0);
    }
}

// Counts the fetches by mode prefix, so the two sessions do not mix. On the live session the
// refused SetFileOffset makes the one fetch, and the accepted SetBitsPerSample after it uses the
// object already held.
TEST_F(SessionTest, TheParameterObjectIsFetchedOnceAndAFileSetterOnALiveSessionFetchesItToo) {
    RecordingSession file;
    ASSERT_EQ(file.CreateFileOffline(), 0);
    EXPECT_EQ(file.SetBitsPerSample(24), 0);
    EXPECT_EQ(file.SetChannels(2), 0);
    EXPECT_EQ(file.SetFileDuration(10), 0);
    EXPECT_EQ(fake_->CountOf("file:GetEmbedderParameters"), 1);

    RecordingSession live;
    ASSERT_EQ(live.CreateLiveOffline(), 0);
    EXPECT_EQ(live.SetFileOffset(1.0), 10);
    EXPECT_EQ(fake_->CountOf("live:GetEmbedderParameters"), 1);
    EXPECT_EQ(live.SetBitsPerSample(32), 0);
    EXPECT_EQ(live.SetUniqueContentId("x"), 10);
    EXPECT_EQ(fake_->CountOf("live:GetEmbedderParameters"), 1);
}

// Walks one session through its states by the codes it answers: 2 without an embedder, 21 with one
// that is not initialised, 0 once it is. Of the four Finalize calls only the third reaches the
// library.
TEST_F(SessionTest, OfflineLifecycleFinalizesOnceAndLeavesTwoFromEveryOperation) {
    RecordingSession s;
    const char* report = "untouched";
    EXPECT_EQ(s.Finalize(&report), 2);
    ASSERT_EQ(s.CreateFileOffline(), 0);
    EXPECT_EQ(s.Finalize(&report), 21);
    // Both refused calls must leave the caller's pointer alone; the successful offline one below
    // sets it to null, as there is no report.
    EXPECT_STREQ(report, "untouched");
    ASSERT_EQ(s.Initialize(), 0);
    EXPECT_TRUE(s.IsInitialized());
    EXPECT_TRUE(s.HasEvent(0, "Start watermarking using ID 7"));
    EXPECT_EQ(s.Finalize(&report), 0);
    EXPECT_EQ(report, nullptr);
    EXPECT_FALSE(s.IsInitialized());
    EXPECT_EQ(s.Finalize(nullptr), 21);
    EXPECT_EQ(fake_->CountOf("file:Finalize"), 1);
    EXPECT_EQ(s.DestroyEmbedder(), 0);
    EXPECT_FALSE(s.HasEmbedder());
    EXPECT_EQ(fake_->Get(fake_embedder::kAlive), 0);
    EXPECT_EQ(s.DestroyEmbedder(), 2);
    EXPECT_EQ(s.Destroy(), 2);
}

// Runs two rounds of Initialize and Finalize on each online session, the first asking for the
// report and the second not.
TEST_F(SessionTest, OnlineFinalizeHandsBackTheReportAndNeverPassesANullPointer) {
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "file");
        fake_->Reset();
        const std::string mode = live ? "live:" : "file:";
        RecordingSession s;
        ASSERT_EQ(live ? s.CreateLiveOnline("u", "p", 80, "http://127.0.0.1")
                       : s.CreateFileOnline("u", "p", 80, "http://127.0.0.1"),
                  0);
        ASSERT_EQ(s.Initialize(), 0);
        const char* report = nullptr;
        // A result other than 0 has to come through unchanged and must not keep the report from
        // the caller.
        fake_->Set(fake_embedder::kFinalizeResult, 49);
        EXPECT_EQ(s.Finalize(&report), 49);
        ASSERT_NE(report, nullptr);
        // Copied so that the checks below do not depend on how long the library keeps its buffer.
        const std::string text = report;
        EXPECT_EQ(s.SendReport(text.c_str()), 0);
        EXPECT_EQ(fake_->CountOf(mode + "SendReport:" + text), 1);

        // The caller wants no report: the library still gets a pointer.
        ASSERT_EQ(s.Initialize(), 0);
        EXPECT_EQ(s.Finalize(nullptr), 49);
        // Both rounds are counted, and neither handed the library a null pointer.
        EXPECT_EQ(fake_->CountOf(mode + "FinalizeReport"), 2);
        EXPECT_EQ(fake_->CountOf(mode + "FinalizeReport:null"), 0);
    }
}

// The missing entry has to be noticed before anything is built, or the allocation count would not
// stay at 0.
TEST_F(SessionTest, WithoutAUsableEntryCreationAnswersOneAndAllocatesNothing) {
    UnloadEmbedderLibraries();
    RecordingSession s;
    {
        // The session is constructed before this counter, so only the calls in this block are
        // counted.
        test_helpers::ThreadAllocationCounter allocations;
        for (Kind kind : {Kind::kFileOffline, Kind::kLiveOffline, Kind::kFileOnline, Kind::kLiveOnline}) {
            EXPECT_EQ(Create(s, kind), 1);
        }
        // With the libraries unloaded the answer is 1, not the 2 that a session emptied by
        // DestroyEmbedder gives while they are loaded.
        EXPECT_EQ(s.Destroy(), 1);
        EXPECT_EQ(allocations.Count(), 0);
    }
    EXPECT_FALSE(s.HasEmbedder());

    // A library without online factories: the offline ones still work.
    fake_.reset();
    // Both links must go before Install, which cannot create them over existing names.
    std::filesystem::remove(Path("liblumofileaudioembedder.so"));
    std::filesystem::remove(Path("liblumoliveaudioembedder.so"));
    Install(LUMO_FAKE_EMBEDDER_NO_ONLINE);
    EXPECT_FALSE(IsSupportedFileOnline());
    EXPECT_FALSE(IsSupportedLiveOnline());
    {
        test_helpers::ThreadAllocationCounter allocations;
        EXPECT_EQ(Create(s, Kind::kFileOnline), 1);
        EXPECT_EQ(Create(s, Kind::kLiveOnline), 1);
        EXPECT_EQ(allocations.Count(), 0);
    }
    // The same session has had six creations refused by now; refusals do not use up its one
    // embedder.
    EXPECT_EQ(Create(s, Kind::kLiveOffline), 0);
}

// The library's own code, 11 here, is passed on. The refused online creation must not leave the
// online flag set, and the session can still be created afterwards.
TEST_F(SessionTest, ARefusedCreationLeavesTheSessionEmpty) {
    RecordingSession s;
    fake_->Set(fake_embedder::kCreateResult, 11);
    EXPECT_EQ(s.CreateFileOffline(), 11);
    EXPECT_EQ(s.CreateLiveOnline("u", "p", 80, "a"), 11);
    EXPECT_FALSE(s.HasEmbedder());
    EXPECT_FALSE(s.IsOnline());
    EXPECT_EQ(s.SetChannels(2), 2);
    fake_->Set(fake_embedder::kCreateResult, 0);
    ASSERT_EQ(s.CreateFileOffline(), 0);
    EXPECT_EQ(fake_->Get(fake_embedder::kAlive), 1);
}

// The audio thread is inside a slow AddAudioBuffer when the control thread
// finalises or destroys: the closing side returns only after the audio
// thread has left, and from then on the audio path never enters.
TEST_F(SessionTest, ClosingWaitsForTheAudioThreadAndKeepsItOutAfterwards) {
    // If the closing side and the audio thread waited for each other, the test would hang without
    // this limit.
    plugin_test::Watchdog watchdog("closing under audio", std::chrono::seconds(60));
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "DestroyEmbedder" : "Finalize");
        fake_->Reset();
        RecordingSession s;
        ASSERT_EQ(s.CreateLiveOffline(), 0);
        ASSERT_EQ(s.Initialize(), 0);
        // Each add lasts 100 ms, long enough for the closing call to find the audio thread still
        // inside.
        fake_->Set(fake_embedder::kAddDelayMicroseconds, 100000);
        const std::vector<int32_t> chunk(512, 0);
        std::atomic<bool> stop{false};
        std::atomic<bool> inside{false};
        std::atomic<int> refused{0};
        // Until the join below, the test uses only EXPECT checks: an ASSERT would return and
        // destroy a joinable std::thread, which ends the process.
        std::thread audio([&] {
            while (!stop.load()) {
                if (s.EnterAudio()) {
                    inside.store(true);
                    s.AddAudioBuffer(reinterpret_cast<const char*>(chunk.data()), 2048, nullptr);
                    // Cleared before LeaveAudio, so a closing call that really waits for the
                    // thread to leave can only return with this flag false.
                    inside.store(false);
                    s.LeaveAudio();
                } else {
                    refused.fetch_add(1);
                    std::this_thread::yield();
                }
            }
        });
        while (fake_->Get(fake_embedder::kInsideAdd) == 0) std::this_thread::yield();
        EXPECT_EQ(destroy ? s.DestroyEmbedder() : s.Finalize(nullptr), 0);
        EXPECT_FALSE(inside.load());
        // Taken after the close; the 100 refusals waited for next give the audio thread many
        // chances to enter, and the count must not move.
        const int adds = fake_->Get(fake_embedder::kAdds);
        while (refused.load() < 100) std::this_thread::yield();
        stop.store(true);
        audio.join();
        EXPECT_EQ(fake_->Get(fake_embedder::kAdds), adds);
        EXPECT_EQ(fake_->Get(fake_embedder::kAddsAfterClose), 0);
        // Finalize keeps the embedder, so destroying it still answers 0; after DestroyEmbedder
        // there is none left and the answer is 2.
        EXPECT_EQ(s.DestroyEmbedder(), destroy ? 2 : 0);
    }
}

// The audio thread's share of a chunk: enter, AddAudioBuffer, leave.
TEST_F(SessionTest, TheAudioPathAllocatesNothingAndTakesNoLock) {
    RecordingSession s;
    ASSERT_EQ(s.CreateFileOffline(), 0);
    ASSERT_EQ(s.Initialize(), 0);
    const std::vector<int32_t> chunk(512, 7);
    // Both counters start after the session and the chunk are set up, so those costs stay out. The
    // fake's work inside AddAudioBuffer runs on this thread and is counted, so it must not
    // allocate or lock either.
    test_helpers::ThreadAllocationCounter allocations;
    test_helpers::ThreadLockCounter locks;
    for (int i = 0; i < 1000; ++i) {
        // Enters the audio path for one pass of the loop and leaves it at the closing brace; it
        // tests false when entry is refused. The size passed below is 512 samples of 4 bytes,
        // 2048.
        AudioUse use(s);
        ASSERT_TRUE(use);
        ASSERT_EQ(s.AddAudioBuffer(reinterpret_cast<const char*>(chunk.data()), 2048, nullptr), 0);
    }
    EXPECT_EQ(allocations.Count(), 0);
    EXPECT_EQ(locks.Count(), 0);
    // Shows that all 1000 chunks reached the fake, so the zero counts do not come from skipped
    // work.
    EXPECT_EQ(fake_->Get(fake_embedder::kAdds), 1000);
    // The lock counter does see locks where there are some.
    {
        test_helpers::ThreadLockCounter seen;
        // Reading the call log takes a lock on this thread, which is all that is wanted here; the
        // result is dropped.
        fake_->Calls();
        EXPECT_GT(seen.Count(), 0);
    }
}

TEST(EmbedderErrorText, CodesAndTheirTexts) {
    struct Case {
        int code;
        const char* text;
    };
    for (const Case& c : {
             // Texts are compared character by character, including spelling and trailing blanks.
             // Codes without a text, such as 119 and 121 on either side of 120, or a negative one,
             // give "Unknown" and not null.
             Case{0, "Success code. No error returned"},
             Case{2, "A NULL pointer has been provided"},
             Case{10,
                  "Call to a method that is not allowed for the given product - technology - online/offline "
                  "combination"},
             Case{14, "Call to set embedder parameter that is not supported for online implementation "},
             Case{21, "Embedder has not already been initialized"},
             Case{22, "Embedder initialization has failled"},
             Case{43, "Invalid login or password"},
             Case{48, "Online job service answered with an HTTP error"},
             Case{80, "Channel name provided is invalid - it shall be one of the embedder's channel list"},
             Case{81, "The time resynchronization feature is not allowed"},
             Case{120, "Log manager error"},
             Case{12, "Unknown"},
             Case{119, "Unknown"},
             Case{121, "Unknown"},
             Case{-1, "Unknown"},
         }) {
        // The code is added to the message because the loop sets no trace of its own.
        EXPECT_STREQ(quorvel::EmbedderErrorText(c.code), c.text) << c.code;
    }
}

}  // namespace
