// A session replacement that reaches the online job service runs on the
// stage's session thread: with the fake's log-on held, the notification
// returns, the status, the delay and the audio path answer, and the order of
// the embedder's calls is that of the synchronous start-up (the old session
// closed before the next one is made, each request in turn).

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StageFixture.hpp"
#include "Watchdog.hpp"

namespace {

using namespace stage_test;
using namespace std::chrono_literals;
using quorvel::CloudWmStatus;

class StageSessionThreadTest : public StageFixture {
protected:
    // Waits until the fake is inside a held log-on.
    void WaitForLogOn() {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (fake_->Get(fake_embedder::kInsideLogOn) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "no log-on began";
            std::this_thread::sleep_for(1ms);
        }
    }
    // The notification as the control base makes it: with the control mutex.
    void NotifyOnline(bool online) {
        Settings().online_mode = online;
        NotifySettings();
    }
};

TEST_F(StageSessionThreadTest, AHangingLogOnBlocksNeitherControlNorAudio) {
    plugin_test::Watchdog watchdog("a held log-on", 60s);
    Start({.configurable = true});
    ASSERT_EQ(Session()->Status(), CloudWmStatus::Ready);
    Feed(20);
    fake_->Reset();
    fake_->Set(fake_embedder::kHoldLogOn, 1);

    NotifyOnline(true);  // returns while the log-on hangs
    WaitForLogOn();
    // The old session was closed before the log-on began.
    EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"live:Finalize", "live:Destroy"}));
    {
        std::lock_guard<std::mutex> lock(instance_->ControlMutex());
        Stage().GetStatus();
    }
    EXPECT_EQ(instance_->State().vu.status, CloudWmStatus::NoDLL);
    EXPECT_FALSE(instance_->State().vu.error);
    EXPECT_EQ(Stage().GetEstimatedDelay().numerator, 0);
    EXPECT_FALSE(Stage().HasEmbedder());
    const int64_t first = fed_;
    const std::vector<float> out = Feed(8);
    for (std::size_t n = 0; n < out.size(); ++n) ASSERT_EQ(out[n], SignalAt(first + n)) << "passed through";

    // The same settings again wait for the log-on under way; another channel
    // is made after it.
    NotifySettings();
    Settings().channelname = "sport";
    NotifySettings();
    fake_->Set(fake_embedder::kHoldLogOn, 0);
    Stage().WaitForSessionWork();
    EXPECT_EQ(
        fake_->Calls(),
        (std::vector<std::string>{
            "live:Finalize", "live:Destroy",
            // made for "news", closed at once (restart form)
            "live:CreateOnline", "live:GetChannelNameIDList", "live:GetEmbedderParameters", "live:SetBitsPerSample:32",
            "live:SetChannels:2", "live:AddMetadata:{\"channel_name\": \"news\"}", "live:Initialize",
            "live:FinalizeReport", "live:Destroy",
            // made for "sport", kept
            "live:CreateOnline", "live:GetChannelNameIDList", "live:GetEmbedderParameters", "live:SetBitsPerSample:32",
            "live:SetChannels:2", "live:AddMetadata:{\"channel_name\": \"sport\"}", "live:Initialize"}));
    ASSERT_NE(Session(), nullptr);
    EXPECT_EQ(Session()->Status(), CloudWmStatus::Ready);
    EXPECT_TRUE(Session()->IsOnline());
    EXPECT_EQ(Stage().PendingConfiguration().channelName, "sport");
    EXPECT_TRUE(Stage().PendingFlag());
    EXPECT_EQ(Report().status, CloudWmStatus::Ready);

    // Unchanged settings leave the online session alone.
    fake_->Reset();
    NotifySettings();
    Stage().WaitForSessionWork();
    EXPECT_TRUE(fake_->Calls().empty());
}

// Termination and deletion give up a log-on that hangs: they return at once
// (not after the service's time-out), whether they come while the log-on
// hangs or right after the settings changed (before or during the close of
// the replaced session), the session is recorded as failed, and the next
// log-on is not given up. The replaced session, an offline one or an online
// job, is closed all the same: the job ends.
TEST_F(StageSessionThreadTest, TerminationAndDeletionGiveUpAHangingLogOn) {
    struct Case {
        bool deletion;
        bool replacingOnline;
        bool atOnce;
    };
    std::vector<Case> cases;
    for (const bool deletion : {false, true}) {
        for (const bool replacingOnline : {false, true}) {
            for (const bool atOnce : {false, true}) cases.push_back({deletion, replacingOnline, atOnce});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.deletion ? "deletion" : "termination") +
                     (c.atOnce ? " at once" : " while the log-on hangs") + ", replacing " +
                     (c.replacingOnline ? "an online job" : "an offline session"));
        plugin_test::Watchdog watchdog("a close during a held log-on", 60s);
        fake_->Reset();  // a deletion leaves the log-on held
        Start({.fileMode = true,
               .parameters = {{"QUORVEL_UniqueContentId", "C-1"}},
               .online = c.replacingOnline,
               .configurable = true});
        Stage().WaitForSessionWork();
        ASSERT_NE(Session(), nullptr);
        ASSERT_EQ(Session()->IsOnline(), c.replacingOnline);
        fake_->Reset();
        const int alive = fake_->Get(fake_embedder::kAlive);
        fake_->Set(fake_embedder::kHoldLogOn, 1);  // never released: only giving up ends it
        if (c.replacingOnline) {
            Settings().channelname = "sport";
            NotifySettings();
        } else {
            NotifyOnline(true);
        }
        if (!c.atOnce) WaitForLogOn();

        const auto begin = std::chrono::steady_clock::now();
        int result = 1;
        if (c.deletion) {
            instance_.reset();
        } else {
            result = Stage().CloseSession();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
        EXPECT_EQ(fake_->CountOf("file:CreateOnline"), 0) << "the log-on ended without an embedder";
        EXPECT_EQ(fake_->Get(fake_embedder::kAlive), alive - 1) << "the replaced session is gone";
        EXPECT_EQ(fake_->CountOf("file:FinalizeReport"), c.replacingOnline ? 1 : 0);
        if (c.deletion) continue;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Session(), nullptr);

        // The flag is down again: the next online session logs on.
        fake_->Set(fake_embedder::kHoldLogOn, 0);
        Settings().channelname = c.replacingOnline ? "news" : "sport";
        NotifySettings();
        Stage().WaitForSessionWork();
        ASSERT_NE(Session(), nullptr);
        EXPECT_EQ(Session()->Status(), CloudWmStatus::Ready);
        EXPECT_EQ(fake_->CountOf("file:CreateOnline"), 1);
    }
}

}  // namespace
