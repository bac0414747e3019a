// The configuration record and the online layer of an embedder, against a
// local double of the job service.

#include <gtest/gtest.h>

#include <json/json.h>

#include "EmbedderTestSupport.hpp"
#include "JobServiceDouble.hpp"
#include "online/Config.hpp"
#include "online/OnlineEmbedderImpl.hpp"
#include "support/JsonSerializer.hpp"

namespace {

using namespace QuorvelMedia;
using embedder_test::RecordingListener;
using test_double::JobServiceDouble;
using test_double::RawResponder;

// The parser's result is not checked here, so text that fails to parse shows up only through the
// expectations on the returned value.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// JsonCpp returns member names in sorted order, so the expected lists in these tests are
// alphabetical, whatever order the code writes in. A value that is no object gives an empty list,
// just as an empty object does.
std::vector<std::string> Members(const Json::Value& value) {
    return value.isObject() ? value.getMemberNames() : std::vector<std::string>{};
}

TEST(ConfigRecord, DefaultsAndTheStandardForm) {
    // These checks read the process-wide record, not a fresh Config. Connecting a layer leaves
    // productVersion filled, so the defaults hold only while no connecting test has run earlier in
    // the same process.
    EXPECT_TRUE(g_config.productName.empty());
    EXPECT_TRUE(g_config.productVersion.empty());
    EXPECT_TRUE(g_config.hostName.empty());
    EXPECT_TRUE(g_config.macAddress.empty());
    EXPECT_EQ(g_config.online.server, "http://localhost");
    EXPECT_FALSE(g_config.online.allow_plain_http);
    EXPECT_EQ(g_config.embedder.max_thread, 1);
    EXPECT_EQ(g_config.detector.max_thread, 1);
    EXPECT_TRUE(g_config.adid.username.empty());
    EXPECT_TRUE(g_config.adid.password.empty());

    Config config;
    // The standard form carries the level only as the boolean "verbose". Level 5 is written as
    // true, and since the same serialize call works in both directions, it also stores the folded
    // value back: the level is 2 afterwards.
    config.logger.level = 5;
    AL::JsonSerializer writer;
    config.serialize(writer);
    const Json::Value written = Parse(writer.ToString());
    EXPECT_EQ(Members(written),
              (std::vector<std::string>{"adid", "eidr", "embedder", "logger", "vyr_address", "workspace"}));
    // The server address sits in the online settings but is written at the top level under this
    // key, and reading the key sets online.server again.
    EXPECT_EQ(written["vyr_address"].asString(), "http://localhost");
    EXPECT_EQ(Members(written["adid"]), (std::vector<std::string>{"password", "username"}));
    EXPECT_TRUE(Members(written["eidr"]).empty());
    EXPECT_EQ(Members(written["logger"]), (std::vector<std::string>{"filename", "verbose"}));
    EXPECT_TRUE(written["logger"]["verbose"].asBool());
    EXPECT_EQ(config.logger.level, 2);

    // Reading "verbose" false leaves level 1.
    AL::JsonSerializer reader;
    // Only two of the six top-level keys are given; the read must accept a partial record.
    reader.FromString(R"({"logger":{"filename":"x.log","verbose":false},"vyr_address":"https://jobs"})");
    config.serialize(reader);
    EXPECT_EQ(config.logger.level, 1);
    EXPECT_EQ(config.logger.filename, "x.log");
    EXPECT_EQ(config.online.server, "https://jobs");
}

TEST(ConfigRecord, TheAdvancedFormComesFirstWhenSet) {
    Config config;
    config.advanced = true;
    config.debug.simul_api_commands = {"a", "b"};
    AL::JsonSerializer writer;
    config.serialize(writer);
    // The advanced settings are nested in an object of their own, where the logger has eight
    // members against two in the standard form.
    const Json::Value advanced = Parse(writer.ToString())["advanced"];
    EXPECT_EQ(Members(advanced), (std::vector<std::string>{"debug", "logger", "vyr"}));
    EXPECT_EQ(Members(advanced["logger"]).size(), 8u);
    EXPECT_EQ(advanced["debug"]["simul_api_commands"].size(), 2u);
    // The connection's password is never written.
    EXPECT_FALSE(advanced["vyr"].isMember("password"));
}

TEST(ConfigRecord, OnlyOneServiceActionIsAccepted) {
    Config::Service service;
    service.create(true);
    // Passing true selects an action, and the call without an argument reads it. A second
    // selection throws and leaves the first in place; passing false selects nothing, so it is
    // accepted while create is set.
    EXPECT_THROW(service.start(true), AL::Exception);
    EXPECT_TRUE(service.create());
    service.start(false);
    EXPECT_TRUE(service.create());
    EXPECT_FALSE(service.start());
}

// The online layer with its job record in reach.
class OnlineLayer : public COnlineEmbedderImpl {
public:
    using COnlineEmbedderImpl::COnlineEmbedderImpl;
    // Returned by reference, so a test sees the record as each job step leaves it.
    OnlineService::Job& Job() { return job_; }
};

// The double speaks plain HTTP; the tests ask for it as a caller would, in
// the configuration record's online settings.
void AllowPlainHttp(bool allow) {
    // The mutex is not recursive: a caller must not already hold it.
    std::lock_guard<std::mutex> lock(ConfigMutex());
    g_config.online.allow_plain_http = allow;
}

class OnlineLayerTest : public ::testing::Test {
protected:
    void SetUp() override { AllowPlainHttp(true); }
    void TearDown() override { AllowPlainHttp(false); }
    // A failed ASSERT leaves only this helper, not the test that called it.
    void Connect(OnlineLayer& layer) {
        layer.SetConnection(test_double::kLogin, test_double::kPassword, service_.Port(), "http://127.0.0.1");
        ASSERT_EQ(layer.OnlineInit(), 0);
    }
    std::string Path(const std::string& resource) const { return std::string(test_double::kBase) + resource; }

    // GoogleTest builds a new fixture for each test, so the request list starts empty. Both
    // members outlive the layers, which are locals of the test bodies and are given the listener's
    // address.
    JobServiceDouble service_;
    RecordingListener listener_;
};

TEST_F(OnlineLayerTest, OnlineInitNeedsEveryConnectionValue) {
    OnlineLayer noListener(nullptr);
    EXPECT_EQ(noListener.OnlineInit(), 20);

    OnlineLayer layer(&listener_);
    layer.SetConnection("user", "pw", 0, "jobs.example.invalid");
    EXPECT_EQ(layer.OnlineInit(), 42);
    const auto events = listener_.Events();
    // The connection is announced before its values are checked, so a rejected port 0 still yields
    // two events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "Connection to jobs.example.invalid:0");
    EXPECT_EQ(events[1].code, 42);
    EXPECT_EQ(events[1].message, "Invalid parameter for connection to vyr (address, port, login, password)");
    EXPECT_TRUE(service_.Requests().empty());

    struct Case {
        int port;
        int protocol;
    };
    // The empty password makes each call fail with 42, yet the protocol is still derived from the
    // port: 80 gives 1, while 443 and 8080 give 2.
    for (const Case c : {Case{80, 1}, Case{443, 2}, Case{8080, 2}}) {
        layer.SetConnection("user", "", c.port, "jobs.example.invalid");
        EXPECT_EQ(layer.OnlineInit(), 42);
        std::lock_guard<std::mutex> lock(ConfigMutex());
        EXPECT_EQ(g_config.online.protocol, c.protocol) << c.port;
    }
}

// The log-on carries the password: plain HTTP only when the settings ask for
// it, else a refusal before any byte is sent. Port 80 works for those who
// ask (the scheme is http there unless the address names https).
TEST_F(OnlineLayerTest, PlainHttpOnlyWhenTheSettingsAskForIt) {
    AllowPlainHttp(false);
    struct Case {
        int port;
        const char* address;
    };
    // The cases cover a scheme named in the address, the same in capitals, and port 80 with no
    // scheme. Loopback addresses get no exemption.
    for (const Case& c : {Case{service_.Port(), "http://127.0.0.1"}, Case{service_.Port(), "HTTP://127.0.0.1"},
                          Case{80, "127.0.0.1"}, Case{80, "localhost"}}) {
        SCOPED_TRACE(c.address);
        listener_.Clear();
        OnlineLayer layer(&listener_);
        layer.SetConnection(test_double::kLogin, test_double::kPassword, c.port, c.address);
        EXPECT_EQ(layer.OnlineInit(), 42);
        // Code 42 also reports invalid connection values, so the text is what tells this refusal
        // apart.
        EXPECT_TRUE(listener_.HasMessage(2, 42, OnlineService::kPlainHttpRefusedText));
    }
    EXPECT_TRUE(service_.Requests().empty());

    // An https address on port 80 is not plain HTTP: it goes ahead (and
    // fails to connect here, there being no TLS service).
    OnlineLayer https(&listener_);
    https.SetConnection(test_double::kLogin, test_double::kPassword, service_.Port(), "https://127.0.0.1");
    // The refusal is a return code, whereas a failed connection leaves OnlineInit as an exception.
    // Seeing the exception shows that the call got past the plain HTTP check, with the setting
    // still off.
    EXPECT_THROW(https.OnlineInit(), AL::NetworkException);

    AllowPlainHttp(true);
    OnlineLayer layer(&listener_);
    Connect(layer);
    EXPECT_EQ(service_.Requests().size(), 1u);
}

TEST_F(OnlineLayerTest, JobStepsReachTheServiceWithTheConfiguredProduct) {
    OnlineLayer layer(&listener_);
    Connect(layer);
    EXPECT_EQ(g_config.productVersion, "9.0.0.45695058");
    {
        // The names are set after the log-on and still appear in the create request, so they are
        // read when the job is created. The inner block releases the lock before CreateJob runs.
        std::lock_guard<std::mutex> lock(ConfigMutex());
        g_config.productName = "Product";
        g_config.hostName = "host-1";
    }
    EXPECT_EQ(layer.CreateJob(), 0);
    EXPECT_EQ(layer.Job().id, 42);
    EXPECT_EQ(layer.Job().report.status, "pending");
    EXPECT_EQ(layer.UpdateJobStarted(), 0);
    EXPECT_EQ(layer.Job().report.status, "processing");
    EXPECT_EQ(layer.UpdateJobFailed("why"), 0);
    EXPECT_EQ(layer.Job().report.error, "why");
    EXPECT_EQ(layer.UpdateJobSuccess(), 0);

    const auto requests = service_.Requests();
    // In order: the log-on, create, started, failed and completed. The indexes below rely on this.
    ASSERT_EQ(requests.size(), 5u);
    const Json::Value created = Parse(requests[1].body);
    EXPECT_EQ(created["info"]["host"]["product_name"].asString(), "Product");
    EXPECT_EQ(created["info"]["host"]["name"].asString(), "host-1");
    // No MAC address configured: none sent.
    EXPECT_FALSE(created["info"]["host"].isMember("mac_address"));
    EXPECT_EQ(requests[3].path, Path("job-finished/42"));
    EXPECT_EQ(Parse(requests[3].body)["report"]["status"].asString(), "failed");
    EXPECT_EQ(Parse(requests[4].body)["report"]["status"].asString(), "completed");
    // The record outlives the fixture, and TearDown resets only allow_plain_http, so the names are
    // cleared here.
    std::lock_guard<std::mutex> lock(ConfigMutex());
    g_config.productName.clear();
    g_config.hostName.clear();
}

TEST_F(OnlineLayerTest, SendReportDeliversASavedJobWithoutTouchingTheCurrentOne) {
    OnlineLayer layer(&listener_);
    Connect(layer);
    ASSERT_EQ(layer.CreateJob(), 0);  // job 42
    ASSERT_EQ(layer.CreateJob(), 0);  // job 43, the current one
    const std::string saved = R"({"id":42,"report":{"status":"completed","end_datetime":"2026-12-17T10:00:00Z"}})";

    struct Case {
        const char* text;
        int result;
    };
    // Null and empty text both count as a missing report (50). Text that is not JSON, and valid
    // JSON that is not an object, both count as a parsing error (51).
    for (const Case& c : {Case{nullptr, 50}, Case{"", 50}, Case{"not json", 51}, Case{"[1,2]", 51}}) {
        EXPECT_EQ(layer.SendReport(c.text), c.result) << (c.text != nullptr ? c.text : "null");
    }
    const std::size_t before = service_.Requests().size();
    EXPECT_EQ(service_.Requests().size(), before);
    EXPECT_EQ(layer.SendReport(saved.c_str()), 0);
    const auto requests = service_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, Path("job-finished/42"));
    // The saved end time is sent as it stands, not replaced by the time of sending.
    EXPECT_EQ(Parse(requests.back().body)["report"]["end_datetime"].asString(), "2026-12-17T10:00:00Z");
    // The running job keeps its own record.
    EXPECT_EQ(layer.Job().id, 43);
    EXPECT_EQ(layer.Job().report.status, "pending");
    EXPECT_TRUE(listener_.HasMessage(2, 50, "Missing report in json is mandatory for send report to job"));
    EXPECT_TRUE(listener_.HasMessage(2, 51, "Report json parsing error"));
}

TEST(OnlineLayerFailures, SendReportMapsTransportFailures) {
    // There is no fixture here, so the test switches plain HTTP on and off itself.
    AllowPlainHttp(true);
    RecordingListener listener;
    const std::string saved = R"({"id":42,"report":{"status":"completed"}})";
    // Never connected: the transport refuses.
    OnlineLayer unconnected(&listener);
    EXPECT_EQ(unconnected.SendReport(saved.c_str()), 49);

    // Connected, then the service goes away.
    auto service = std::make_unique<JobServiceDouble>();
    const int port = service->Port();
    OnlineLayer layer(&listener);
    layer.SetConnection(test_double::kLogin, test_double::kPassword, port, "http://127.0.0.1");
    ASSERT_EQ(layer.OnlineInit(), 0);
    // Destroying the double mid-test leaves the layer logged on to a port that no longer answers.
    // SendReport turns that into code 47, distinct from the 49 of a layer that never connected.
    service.reset();
    EXPECT_EQ(layer.SendReport(saved.c_str()), 47);
    AllowPlainHttp(false);
}

}  // namespace
