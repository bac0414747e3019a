// Instances of the plug-in module with the real embedder libraries, driven
// through our host the way a host audio processor drives them: the session
// that runs the audio, and what the other sessions leave behind.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "JobServiceDouble.hpp"
#include "Watchdog.hpp"

#include "test_helpers/TempDirTest.hpp"
#include "tools/host/LogRecorder.hpp"
#include "tools/host/PluginSession.hpp"

namespace {

using lumo::host::LogLine;
using lumo::host::LogRecorder;
using lumo::host::PluginSession;
using lumo::host::SessionOptions;
using namespace std::chrono_literals;

constexpr int kFrames = 256;
constexpr int kChunks = 8 * 48000 / kFrames;

// Interleaved stereo: a few harmonic tones and a little noise.
std::vector<float> Music() {
    std::vector<float> out(2 * kFrames * kChunks);
    std::mt19937 random(4);
    std::normal_distribution<float> noise(0.0f, 0.005f);
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) v += 0.1 / h * std::sin(2 * M_PI * 220.0 * h * t);
        out[2 * i] = static_cast<float>(v) + noise(random);
        out[2 * i + 1] = static_cast<float>(0.7 * v) + noise(random);
    }
    return out;
}

class HostSessionTest : public TempDirTest {
protected:
    // The texts of the reports in `directory`, each checked to be whole.
    static std::vector<std::string> Reports(const std::string& directory) {
        std::vector<std::string> texts;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            std::ifstream in(entry.path());
            texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            EXPECT_NE(texts.back().find("</"), std::string::npos) << entry.path() << ": " << texts.back();
        }
        return texts;
    }
    static void AwaitStatus(PluginSession& session, const std::string& wanted) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        std::string status = session.Status();
        while (status != wanted) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "status \"" << status << "\", not " << wanted;
            std::this_thread::sleep_for(2ms);
            status = session.Status();
        }
    }
    static void SwitchOn(PluginSession& session) {
        ASSERT_EQ(session.Ask(R"({"set":{"settings":{"wm":{"on":true,"channelname":"demo"}}}})"),
                  R"({"OK":{"command":"set"}})");
        AwaitStatus(session, "Starting");
    }

    // The marked output of one file job over the music. A chunk whose mark
    // comes more than 100 ms late passes unmarked and the output slips (the
    // plug-in's rule for real-time hosts, which a loaded machine may meet):
    // such a run is made again.
    std::vector<float> MarkedOutput(const std::vector<std::pair<std::string, std::string>>& parameters,
                                    const std::string& reports) {
        for (int run = 0;; ++run) {
            LogRecorder::Instance().Clear();
            std::filesystem::remove_all(reports);
            std::vector<float> output = OneRun(parameters, reports);
            bool slipped = false;
            for (const LogLine& line : LogRecorder::Instance().Lines()) {
                slipped = slipped || line.text.find("Waiting Quorvel packet FAILED") != std::string::npos;
            }
            if (!slipped || run == 2) return output;
        }
    }
    std::vector<float> OneRun(const std::vector<std::pair<std::string, std::string>>& parameters,
                              const std::string& reports) {
        std::filesystem::create_directories(reports);
        SessionOptions options{.module = LUMO_PLUGIN_MODULE_PATH, .frames = kFrames};
        options.fileSeconds = kChunks * kFrames / 48000;
        options.reportDirectory = reports;
        options.parameters = parameters;
        options.log = &lumo_host_record_log;
        const std::vector<float> input = Music();
        std::vector<float> output(input.size());
        {
            PluginSession session(options);
            EXPECT_EQ(session.Delay(), 2560);
            for (int c = 0; c < kChunks; ++c) {
                session.Process(input.data() + 2 * kFrames * c, output.data() + 2 * kFrames * c);
            }
        }
        return output;
    }
};

// A file-mode key that switches marking on makes the stage built at creation
// start a session of its own. The hand-over to the first stage comes before
// the host's first chunk, so the audio meets one session from its start:
// the same marked output as without the key, and no job left without its
// report status: the job of the stage built at creation, which no audio
// reached, ends failed when the instance goes.
TEST_F(HostSessionTest, MarkingSwitchedOnAtCreationMarksAsWithoutTheKey) {
    const std::vector<float> plain = MarkedOutput({}, Path("plain"));
    const std::vector<float> keyed = MarkedOutput({{"QUORVEL_ChannelName", "demo"}}, Path("keyed"));
    ASSERT_EQ(keyed.size(), plain.size());
    std::size_t i = 0;
    while (i < keyed.size() && keyed[i] == plain[i]) ++i;
    EXPECT_EQ(i, keyed.size()) << "first difference at frame " << i / 2;

    for (const LogLine& line : LogRecorder::Instance().Lines()) {
        EXPECT_EQ(line.text.find("(120)"), std::string::npos) << line.text;
    }
    const std::vector<std::string> reports = Reports(Path("keyed"));
    ASSERT_EQ(reports.size(), 2u);
    int ok = 0;
    for (const std::string& report : reports) ok += report.find("<Status>OK</Status>") != std::string::npos;
    EXPECT_EQ(ok, 1) << "one job ran the audio";
}

// Every file job that was started leaves its report. One that no audio
// reached, ended or replaced, failed: too little was marked (alarm 63), and
// its report says NOK. A job that got audio reports how it ended.
TEST_F(HostSessionTest, EveryJobStartedLeavesItsReport) {
    const std::string reports = Path("reports");
    std::filesystem::create_directories(reports);
    SessionOptions options{.module = LUMO_PLUGIN_MODULE_PATH, .frames = kFrames};
    options.fileSeconds = kChunks * kFrames / 48000;
    options.reportDirectory = reports;
    options.log = &lumo_host_record_log;
    const std::string kTooShort = "Watermark actual duration is 0 seconds, set job as failed. Check file length.";
    const auto tooShortLines = [&] {
        int n = 0;
        for (const LogLine& line : LogRecorder::Instance().Lines()) n += line.text.find(kTooShort) != std::string::npos;
        return n;
    };
    // The statuses of the reports, "NOK" before "OK"; the folder emptied.
    const auto takeStatuses = [&] {
        std::vector<std::string> statuses;
        for (const std::string& report : Reports(reports)) {
            const std::size_t at = report.find("<Status>");
            statuses.push_back(at == std::string::npos ? report
                                                       : report.substr(at + 8, report.find('<', at + 8) - at - 8));
        }
        std::sort(statuses.begin(), statuses.end());
        std::filesystem::remove_all(reports);
        std::filesystem::create_directories(reports);
        return statuses;
    };
    LogRecorder::Instance().Clear();

    // Started, then ended without audio.
    { PluginSession session(options); }
    EXPECT_EQ(takeStatuses(), std::vector<std::string>{"NOK"});
    EXPECT_EQ(tooShortLines(), 1);

    // Replaced without audio (marking switched off and on again), then the
    // next job runs the audio.
    const std::vector<float> input = Music();
    std::vector<float> output(2 * kFrames);
    {
        PluginSession session(options);
        session.SwitchOff();
        AwaitStatus(session, "Off");
        SwitchOn(session);
        for (int c = 0; c < kChunks; ++c) session.Process(input.data() + 2 * kFrames * c, output.data());
        EXPECT_EQ(session.Status(), "Running");
    }
    EXPECT_EQ(takeStatuses(), (std::vector<std::string>{"NOK", "OK"}));
    EXPECT_EQ(tooShortLines(), 2);

    // Replaced after some audio: failed, as it did not run to its end.
    {
        PluginSession session(options);
        for (int c = 0; c < kChunks / 2; ++c) session.Process(input.data() + 2 * kFrames * c, output.data());
        session.SwitchOff();
        AwaitStatus(session, "Off");
    }
    EXPECT_EQ(takeStatuses(), std::vector<std::string>{"NOK"});

    for (const LogLine& line : LogRecorder::Instance().Lines()) {
        EXPECT_EQ(line.text.find("(120)"), std::string::npos) << line.text;
    }
}

// A job service on 127.0.0.1 that accepts every connection and never
// answers, until released: then it closes what it holds and every
// connection that comes later.
class SilentService {
public:
    SilentService() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("no loopback listener");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~SilentService() {
        stop_ = true;
        thread_.join();
        for (const int fd : held_) ::close(fd);
        ::close(listener_);
    }
    int Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }
    void Release() { release_ = true; }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) {
                if (release_) CloseHeld();
                continue;
            }
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            accepted_.fetch_add(1);
            held_.push_back(fd);
            if (release_) CloseHeld();
        }
    }
    void CloseHeld() {
        for (const int fd : held_) ::close(fd);
        held_.clear();
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> release_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> held_;  // the service thread's
    std::thread thread_;
};

// Switching to online mode logs on to the job service. While the log-on
// hangs at a service that never answers, the control protocol answers and
// the audio passes through; the status says the session is not available
// yet. Once the service gives up the connection, the creation fails.
TEST_F(HostSessionTest, ControlAnswersWhileTheLogOnHangs) {
    plugin_test::Watchdog watchdog("control during a hanging log-on", 120s);
    SilentService service;
    SessionOptions options{.module = LUMO_PLUGIN_MODULE_PATH, .frames = kFrames};
    options.fileSeconds = 10;
    options.reportDirectory = Path("");
    options.marking = false;
    options.parameters = {{"QUORVEL_SERVER", "https://127.0.0.1"},
                          {"QUORVEL_SERVER_PORT", std::to_string(service.Port())}};
    options.log = &lumo_host_record_log;
    PluginSession session(options);

    const std::string set = R"({"set":{"settings":{"wm":{"on":true,"channelname":"demo","online_mode":true,)"
                            R"("online_login":"user","online_passwd":"secret"}}}})";
    EXPECT_EQ(session.Ask(set), R"({"OK":{"command":"set"}})");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (service.Accepted() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the log-on never reached the service";
        std::this_thread::sleep_for(5ms);
    }

    // The service holds the log-on's connection throughout.
    const std::vector<float> music = Music();
    std::vector<float> out(2 * kFrames);
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(session.Status(), "Not available");
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
        const float* in = music.data() + 2 * kFrames * i;
        session.Process(in, out.data());
        for (int n = 0; n < 2 * kFrames; ++n) ASSERT_EQ(out[n], in[n]) << "chunk " << i;
    }
    RecordProperty("longest_get_us",
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(longest).count()));

    service.Release();
    while (session.Status() == "Not available") {
        ASSERT_LT(std::chrono::steady_clock::now(), until + 60s) << "the log-on did not end";
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(session.Status(), "Failed creating");
}

// A fresh start, in either mode, waits for nothing that is not there: the
// session starts a storage without a state file with one that sets nothing,
// so the plug-in has no failed read to log or retry.
TEST_F(HostSessionTest, AFreshStartRetriesNothing) {
    for (const bool fileMode : {true, false}) {
        SCOPED_TRACE(fileMode ? "file mode" : "live mode");
        LogRecorder::Instance().Clear();
        SessionOptions options{.module = LUMO_PLUGIN_MODULE_PATH, .frames = kFrames};
        if (fileMode) options.fileSeconds = 10;
        options.storage = Path(fileMode ? "file-storage" : "live-storage");
        std::filesystem::create_directories(options.storage);
        options.log = &lumo_host_record_log;
        { PluginSession session(options); }
        for (const LogLine& line : LogRecorder::Instance().Lines()) {
            EXPECT_EQ(line.text.find("retrying"), std::string::npos) << line.text;
            // No error either, but the alarm of the job that no audio reached
            // (it fails as too short).
            if (line.text.find("(63)") == std::string::npos) EXPECT_GT(line.level, 2) << line.text;
        }
    }
}

// The online log-on carries the password: to a plain-HTTP job service only
// when the host's environment holds QUORVEL_ALLOW_PLAIN_HTTP=1 as the module
// starts; otherwise (any other value too) it is refused before anything is
// sent.
TEST_F(HostSessionTest, PlainHttpOnlyWhenTheEnvironmentAllowsIt) {
    plugin_test::Watchdog watchdog("plain HTTP log-ons", 120s);
    test_double::JobServiceDouble service;  // plain HTTP on 127.0.0.1
    const std::string refused = "Plain HTTP refused";
    for (const char* value : {static_cast<const char*>(nullptr), "true", "1", "0"}) {
        const bool allowed = value != nullptr && std::string(value) == "1";
        SCOPED_TRACE(value != nullptr ? std::string("QUORVEL_ALLOW_PLAIN_HTTP=") + value : "no variable");
        if (value != nullptr) {
            ::setenv("QUORVEL_ALLOW_PLAIN_HTTP", value, 1);
        } else {
            ::unsetenv("QUORVEL_ALLOW_PLAIN_HTTP");
        }
        LogRecorder::Instance().Clear();
        const int logons = service.Logons();
        SessionOptions options{.module = LUMO_PLUGIN_MODULE_PATH, .frames = kFrames};
        options.fileSeconds = 10;
        options.reportDirectory = Path("");
        options.marking = false;
        options.parameters = {{"QUORVEL_SERVER", "http://127.0.0.1"},
                              {"QUORVEL_SERVER_PORT", std::to_string(service.Port())}};
        options.log = &lumo_host_record_log;
        {
            PluginSession session(options);
            const std::string set = std::string(R"({"set":{"settings":{"wm":{"on":true,"channelname":"demo",)") +
                                    R"("online_mode":true,"online_login":")" + test_double::kLogin +
                                    R"(","online_passwd":")" + test_double::kPassword + R"("}}}})";
            ASSERT_EQ(session.Ask(set), R"({"OK":{"command":"set"}})");
            const auto until = std::chrono::steady_clock::now() + 30s;
            std::string status = session.Status();
            while (status == "Off" || status == "Not available") {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << "status \"" << status << "\"";
                std::this_thread::sleep_for(2ms);
                status = session.Status();
            }
            EXPECT_EQ(status, allowed ? "Starting" : "Failed creating");
        }
        EXPECT_EQ(service.Logons(), logons + (allowed ? 1 : 0));
        bool refusal = false;
        for (const LogLine& line : LogRecorder::Instance().Lines()) {
            refusal = refusal || line.text.find(refused) != std::string::npos;
        }
        EXPECT_EQ(refusal, !allowed);
    }
    ::unsetenv("QUORVEL_ALLOW_PLAIN_HTTP");
}

}  // namespace
