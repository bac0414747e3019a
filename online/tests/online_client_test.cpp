// The online job service client against a local double of the service, over
// HTTP and HTTPS, and against raw replies no proper server sends. Failures go
// through HandleException to check the result codes a caller reports.

#include "online/OnlineClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "JobServiceDouble.hpp"
#include "embedder_api/EmbedderInterfaces.hpp"
#include "support/JsonSerializer.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using namespace test_double;
using OnlineService::Client;
using OnlineService::ClientSettings;
using OnlineService::Job;
using QuorvelMedia::AUDIOSDK_Error;

// Handlers on the transport point to the client: it stays where it was made.
static_assert(!std::is_copy_constructible_v<Client> && !std::is_move_constructible_v<Client>);
static_assert(!std::is_copy_assignable_v<Client> && !std::is_move_assignable_v<Client>);

// Attempt hands this to HandleException as its default code.
constexpr AUDIOSDK_Error kDefaultCode = QuorvelMedia::AUDIOSDK_ERROR_INVALID_CONNECTION_PARAMETERS;  // 42

// Records the alarm HandleException sends.
class AlarmListener : public QuorvelMedia::IEmbedderListener {
public:
    // Each event overwrites the one before, so the last message is what remains.
    void OnEvent(const QuorvelMedia::EmbedderEvent* event) override { message = event->message; }
    void OnData(const char*, uint64_t, const void*) override {}
    std::string message;
};

// When nothing was thrown, the members keep these defaults, so a code of 0 means success in the
// tables below.
struct Outcome {
    bool thrown = false;
    int code = 0;           // HandleException's result
    int exceptionCode = 0;  // the AL::Exception's own code
    std::string message;    // the exception's text
    std::string alarm;      // the alarm's text
};

// Runs the action; an exception is classified the way an embedder does.
Outcome Attempt(const std::function<void()>& action) {
    Outcome outcome;
    AlarmListener listener;
    try {
        action();
    } catch (const std::exception& e) {
        outcome.thrown = true;
        outcome.message = e.what();
        // Other exceptions carry no code of their own, and exceptionCode then stays 0.
        if (auto* al = dynamic_cast<const AL::Exception*>(&e)) outcome.exceptionCode = al->GetCode();
        // HandleException gets no exception as an argument, so it has to be called inside this
        // catch block, while the exception is the current one.
        outcome.code = QuorvelMedia::HandleException(&listener, kDefaultCode);
        outcome.alarm = listener.message;
    }
    return outcome;
}

class OnlineClientTest : public TempDirTest {
protected:
    // The keys and certificates are made once for the whole suite and shared by its tests, which
    // just read them.
    static void SetUpTestSuite() {
        // An array, not a pointer to a literal, because mkdtemp writes the final name over the X
        // characters.
        char dir[] = "/tmp/lumo_pki.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        pkiDir_ = dir;
        pki_ = std::make_unique<TestPki>(pkiDir_);
    }
    static void TearDownTestSuite() {
        pki_.reset();
        std::filesystem::remove_all(pkiDir_);
    }

    // Protocol 1 is plain HTTP and 2 is HTTPS; some tests set 0 and leave the choice to the
    // address or the port.
    static ClientSettings Settings(int port, int protocol = 1) {
        ClientSettings settings;
        settings.server = "127.0.0.1";
        settings.port = port;
        settings.protocol = protocol;
        settings.allow_plain_http = protocol == 1;  // the double speaks plain HTTP
        settings.login = kLogin;
        settings.password = kPassword;
        // Long enough for a local double to answer, while a hanging one still ends the test.
        settings.timeoutSeconds = 5;
        return settings;
    }
    static ClientSettings HttpsSettings(int port) {
        ClientSettings settings = Settings(port, 2);
        settings.caFile = pki_->caFile;
        return settings;
    }

    // Builds the path the double records, and hides the Path of the base class inside these tests.
    static std::string Path(const std::string& resource) { return std::string(kBase) + resource; }

    static std::unique_ptr<TestPki> pki_;
    static std::string pkiDir_;
};

std::unique_ptr<TestPki> OnlineClientTest::pki_;
std::string OnlineClientTest::pkiDir_;

// Takes one job from log-on to finish, then compares everything the double recorded with the
// expected requests, in order.
TEST_F(OnlineClientTest, JobFlowOverHttps) {
    JobServiceDouble service(pki_.get());
    Client client;
    // Applies to request bodies: the 12.3456 set further down is sent as 12.346.
    client.SetPrecision(3);
    client.Connect(HttpsSettings(service.Port()));

    Job job;
    job.info.creation_date = "2026-12-16T10:00:00Z";
    job.info.host.product_name = "LumoFileAudioEmbedderSDK";
    job.info.metadata = {{"b", "old"}, {"keep", "k"}};
    job.report.status = "pending";
    // The reply is read into the same job, which fills its id and watermark members; the members
    // set before the call are what goes into the request.
    client.CreateJob(job);
    EXPECT_EQ(job.id, 42);
    EXPECT_EQ(job.info.watermarking.wmk_id, test_double::kWmkId);
    EXPECT_EQ(job.info.watermarking.first_timecode, std::optional<long long>(100));
    EXPECT_EQ(job.info.watermarking.max_timecode, std::optional<long long>(1048575));

    job.report.status = "processing";
    job.report.first_timestamp = 12.3456;
    // The metadata in the reply is merged: "b" is replaced, "channel" is added and "keep", which
    // the reply does not name, stays.
    client.JobStarted(job);
    EXPECT_EQ(job.info.metadata,
              (std::map<std::string, std::string>{{"b", "new"}, {"channel", "News"}, {"keep", "k"}}));

    job.report.status = "completed";
    client.JobFinished(job);
    OnlineService::Schema schema;
    // The double echoes the id from the path, so getting -5 back shows that a negative id is sent
    // and read unchanged.
    client.GetMetadataSchema(schema, -5);
    EXPECT_EQ(schema.id, -5);
    EXPECT_TRUE(schema.value.at("title")->mandatory);

    const std::string report = R"({"report":{"duration":0.0,"end_datetime":"","error":"","first_timestamp":12.346,)"
                               R"("start_datetime":"","status":"completed"}})";
    struct Expected {
        const char* method;
        std::string path;
        std::string body;
        const char* token;
    };
    // The log-on has no token yet, and later requests carry the one it returned. Creating a job
    // sends info and report without an id; the started and finished calls put the id into the path
    // and send the report alone.
    const std::vector<Expected> expected = {
        {"POST", Path("logon"), R"({"login":"user","password":"s3cret-pw"})", ""},
        {"POST", Path("jobs"),
         R"({"info":{"creation_date":"2026-12-16T10:00:00Z","host":{"product_name":"LumoFileAudioEmbedderSDK",)"
         R"("product_version":""},"metadata":{"b":"old","keep":"k"},"watermarking":{"wmk_id":""}},)"
         R"("report":{"duration":0.0,"end_datetime":"","error":"","start_datetime":"","status":"pending"}})",
         "token-1"},
        {"PUT", Path("job-started/42"),
         R"({"report":{"duration":0.0,"end_datetime":"","error":"","first_timestamp":12.346,)"
         R"("start_datetime":"","status":"processing"}})",
         "token-1"},
        {"PUT", Path("job-finished/42"), report, "token-1"},
        {"GET", Path("metadata-schema/-5"), "", "token-1"},
    };
    const std::vector<Recorded> requests = service.Requests();
    // An assertion that ends the test, because the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(requests[i].method, expected[i].method);
        EXPECT_EQ(requests[i].path, expected[i].path);
        EXPECT_EQ(requests[i].body, expected[i].body);
        EXPECT_EQ(requests[i].token, expected[i].token);
        // A body goes with its JSON type; a GET after the POSTs sends none.
        EXPECT_EQ(requests[i].contentType, expected[i].body.empty() ? "" : "application/json");
        // With an Expect header the client would hold back its body and wait for an interim reply.
        EXPECT_FALSE(requests[i].expect);
        EXPECT_EQ(requests[i].authorization, "");
    }
}

TEST_F(OnlineClientTest, ServiceDownAndSlowService) {
    Client client;
    // A refused connection gives the same code 47 as the timeout further down.
    Outcome down = Attempt([&] { client.Connect(Settings(RawResponder::ClosedPort())); });
    EXPECT_EQ(down.code, 47) << down.message;

    JobServiceDouble slow;
    slow.SetHook([&slow](const httplib::Request&, httplib::Response& response) {
        // Waits much longer than the client's one-second timeout, so it is the client that gives
        // up first.
        slow.WaitSlow(std::chrono::seconds(5));
        response.set_content("{}", "application/json");
        return true;
    });
    ClientSettings settings = Settings(slow.Port());
    settings.timeoutSeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    Outcome timedOut = Attempt([&] { client.Connect(settings); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Lets the blocked handler finish before the checks, so that the double does not sit out its
    // five seconds.
    slow.ReleaseSlow();
    EXPECT_EQ(timedOut.code, 47) << timedOut.message;
    // Three seconds allow for a slow machine and are still below the handler's five, so passing
    // shows that the client's own timeout ended the call.
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
}

TEST_F(OnlineClientTest, ExpiredTokenLogsOnOnceAndRepeatsTheSameRequest) {
    JobServiceDouble service;
    Client client;
    client.Connect(Settings(service.Port()));
    // Set after Connect, so the request refused as expired is the one that creates the job.
    service.ExpireNext(1);
    Job job;
    job.report.status = "pending";
    client.CreateJob(job);
    EXPECT_EQ(job.id, 42);

    const std::vector<Recorded> requests = service.Requests();
    // The log-on, the refused POST with token-1, a second log-on, and the same POST again with
    // token-2.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].path, Path("jobs"));
    EXPECT_EQ(requests[1].token, "token-1");
    EXPECT_EQ(requests[2].path, Path("logon"));
    EXPECT_EQ(requests[2].body, requests[0].body);
    EXPECT_EQ(requests[3].path, Path("jobs"));
    EXPECT_EQ(requests[3].method, "POST");
    EXPECT_EQ(requests[3].token, "token-2");
    EXPECT_EQ(requests[3].body, requests[1].body);
    EXPECT_EQ(requests[3].contentType, "application/json");

    // A 401 with another text propagates at once, without a log-on.
    service.SetHook([](const httplib::Request& request, httplib::Response& response) {
        // Other requests keep their normal answers, so a log-on attempted after this 401 would
        // succeed and be counted.
        if (request.path.find("job-started") == std::string::npos) return false;
        response.status = 401;
        response.set_content(R"({"message":"Token revoked"})", "application/json");
        return true;
    });
    Outcome revoked = Attempt([&] { client.JobStarted(job); });
    EXPECT_EQ(revoked.code, 43);
    EXPECT_EQ(revoked.message, "Token revoked");
    // One from Connect and one after the expiry; the revoked token added none.
    EXPECT_EQ(service.Logons(), 2);
}

// Here even the log-on is answered as expired. The client tries it a second time and then passes
// the 401 on, so the repeat cannot turn into an endless loop.
TEST_F(OnlineClientTest, TokenExpiredToEverythingEndsAfterTwoLogons) {
    JobServiceDouble service;
    service.ExpireAll();
    Client client;
    Outcome outcome = Attempt([&] { client.Connect(Settings(service.Port())); });
    EXPECT_EQ(outcome.code, 43);
    EXPECT_EQ(outcome.exceptionCode, 401);
    EXPECT_EQ(outcome.message, "Token Expired");
    EXPECT_EQ(service.Logons(), 2);
    // Both requests were log-ons, so nothing else was sent in between.
    EXPECT_EQ(service.Requests().size(), 2u);
}

TEST_F(OnlineClientTest, MalformedReplies) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        int code;             // from HandleException
        std::string message;  // of the exception; empty: not checked
    };
    // A non-empty message is a failure even under status 200 and beside a token, while an empty
    // one is not. A reply of the wrong JSON kind gives 6. The 404 and 500 give 48, and a body that
    // is not JSON then serves as the message itself.
    const std::vector<Case> cases = {
        {"not JSON", 200, "<html>hello</html>", kDefaultCode, ""},
        {"message under 200", 200, R"({"message":"Account locked","token":"t"})", kDefaultCode, "Account locked"},
        {"empty message under 200", 200, R"({"message":"","token":"token-1"})", 0, ""},
        {"wrong member kind", 200, R"({"token":{"a":1}})", 6, ""},
        {"reply not an object", 200, R"(["token"])", 6, ""},
        {"400 with message", 400, R"({"message":"Bad login"})", kDefaultCode, "Bad login"},
        {"404 not JSON", 404, "no such page", 48, "no such page"},
        {"500 with message", 500, R"({"message":"Internal"})", 48, "Internal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh double and client for each case, so no token or hook carries over.
        JobServiceDouble service;
        service.SetHook([&c](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            response.set_content(c.body, "application/json");
            return true;
        });
        Client client;
        Outcome outcome = Attempt([&] { client.Connect(Settings(service.Port())); });
        EXPECT_EQ(outcome.code, c.code) << outcome.message;
        if (!c.message.empty()) {
            EXPECT_EQ(outcome.message, c.message);
        }
        // For this code the HTTP status has to reach the caller twice: as the exception's own code
        // and at the end of the alarm text.
        if (c.code == 48) {
            EXPECT_EQ(outcome.exceptionCode, c.status);
            EXPECT_EQ(outcome.alarm,
                      "The online job service answered with HTTP error code " + std::to_string(c.status));
        }
    }

    // A wrong number text in a job reply.
    JobServiceDouble service;
    service.SetHook([](const httplib::Request& request, httplib::Response& response) {
        // The log-on gets its normal answer, so the client is connected when the bad job reply
        // arrives.
        if (request.path != Path("jobs")) return false;
        response.set_content(R"({"id":"forty-two"})", "application/json");
        return true;
    });
    Client client;
    client.Connect(Settings(service.Port()));
    Job job;
    Outcome wrongNumber = Attempt([&] { client.CreateJob(job); });
    // Text that cannot be read as a number ends in the default code, unlike the wrong member kinds
    // above, which gave 6.
    EXPECT_EQ(wrongNumber.code, kDefaultCode);
    EXPECT_EQ(wrongNumber.message, "Wrong format");
}

TEST_F(OnlineClientTest, RawRepliesNoProperServerSends) {
    const std::string token = R"({"token":"raw-token"})";
    struct Case {
        const char* name;
        std::string reply;
        int code;  // 0: the log-on succeeds
    };
    // The cut body promises 100 bytes and delivers 5 before the connection closes. The empty reply
    // closes it without a status line. An interim 100 is skipped, so the status that follows
    // decides: success for 200, code 48 for 404.
    const std::vector<Case> cases = {
        {"cut body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"tok", 47},
        {"garbage status line", "GARBAGE 200 OK\r\nContent-Length: 2\r\n\r\n{}", 47},
        {"no status line at all", "", 47},
        {"interim 100, then 200",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(token.size()) +
             "\r\n\r\n" + token,
         0},
        {"interim 100, then 404",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Serves the same bytes to every connection, so a client that tried again would meet the
        // same reply.
        RawResponder raw(c.reply);
        Client client;
        Outcome outcome = Attempt([&] { client.Connect(Settings(raw.Port())); });
        EXPECT_EQ(outcome.code, c.code) << outcome.message;
        if (c.code == 0) {
            EXPECT_EQ(client.Transport().GetToken(), "raw-token");
            // The stored status is that of the final reply, not the interim 100.
            EXPECT_EQ(client.Transport().GetResponse().status, 200);
        }
        if (c.code == 48) {
            EXPECT_EQ(outcome.exceptionCode, 404);
        }
    }
}

TEST_F(OnlineClientTest, RedirectIsReportedAndItsTargetNeverGetsTheToken) {
    // A second, independent double whose record shows whether the client followed the redirect.
    JobServiceDouble target;
    JobServiceDouble service;
    const std::string location = "http://127.0.0.1:" + std::to_string(target.Port()) + "/elsewhere/jobs";
    service.SetHook([&location](const httplib::Request& request, httplib::Response& response) {
        // The log-on succeeds first, so the client holds a token when the redirect arrives.
        if (request.path != Path("jobs")) return false;
        response.status = 302;
        response.set_header("Location", location);
        return true;
    });
    Client client;
    client.Connect(Settings(service.Port()));
    Job job;
    Outcome outcome = Attempt([&] { client.CreateJob(job); });
    EXPECT_EQ(outcome.code, 48);
    EXPECT_EQ(outcome.exceptionCode, 302);
    // The redirect's target appears in both the exception and the alarm, so a caller can tell
    // where the service pointed.
    EXPECT_NE(outcome.message.find(location), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.alarm.find(location), std::string::npos) << outcome.alarm;
    EXPECT_TRUE(outcome.alarm.ends_with("302")) << outcome.alarm;
    // No request at all arrived, with or without a token.
    EXPECT_TRUE(target.Requests().empty());
}

TEST_F(OnlineClientTest, CertificateChecks) {
    JobServiceDouble service(pki_.get());
    struct Case {
        const char* name;
        std::function<void(ClientSettings&)> change;
        int code;
    };
    const std::vector<Case> cases = {
        {"without its CA", [](ClientSettings& s) { s.caFile.clear(); }, 47},
        {"with its CA", [](ClientSettings&) {}, 0},
        {"with its CA, by URL",
         [](ClientSettings& s) {
             s.server = "https://127.0.0.1";
             s.protocol = 0;
         },
         0},
        {"another host name", [](ClientSettings& s) { s.server = "localhost"; }, 47},
        {"plain http to the https port",
         [](ClientSettings& s) {
             s.protocol = 1;
             s.allow_plain_http = true;
         },
         47},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one change does not leak into the next.
        ClientSettings settings = HttpsSettings(service.Port());
        c.change(settings);
        Client client;
        Outcome outcome = Attempt([&] { client.Connect(settings); });
        EXPECT_EQ(outcome.code, c.code) << outcome.message;
    }
}

TEST_F(OnlineClientTest, LogsNeverShowPasswordOrToken) {
    JobServiceDouble service;
    Client client;
    std::vector<std::string> logged;
    struct Sink {
        std::vector<std::string>* logged;
        void Add(const std::string& text) { logged->push_back(text); }
    } sink{&logged};
    client.OnLog().Subscribe(new Client::LogEvent::Handler<Sink>(&sink, &Sink::Add));

    ClientSettings settings = Settings(service.Port());
    // The JSON log goes to the log event only.
    settings.log_json_data = true;
    // Captures standard output to show that the JSON log prints nothing there.
    testing::internal::CaptureStdout();
    client.Connect(settings);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(logged.size(), 3u);  // URL, request, reply
    // The address is logged without its port, although the double listens on one of its own.
    EXPECT_EQ(logged[0], "http://127.0.0.1/license.webservice/api/1.0/online/logon");
    // The log shows indented text with the secret value masked, while the request itself carries
    // the real one.
    EXPECT_EQ(logged[1], "{\n   \"login\" : \"user\",\n   \"password\" : \"********\"\n}");
    EXPECT_EQ(logged[2], "{\n   \"message\" : \"\",\n   \"token\" : \"********\"\n}");

    // From here on the HTTP log is on as well, and it does write to standard output.
    settings.log_http_data = true;
    testing::internal::CaptureStdout();
    client.Connect(settings);
    // This second Connect received token-2. The expiry then makes CreateJob log on again, so the
    // calls after it use token-3, and all three tokens have passed through the logs.
    service.ExpireNext(1);
    Job job;
    client.CreateJob(job);
    // Puts both the old and the new password into one request body.
    client.ChangePassword(kPassword, "n3w-secret");
    OnlineService::User user;
    client.GetUser(user);  // with basic authentication now
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(user.eula_version, 3);
    EXPECT_TRUE(user.eula_accepted);
    const std::vector<Recorded> requests = service.Requests();
    // Ends the test if the header is absent, because the substr(6) below needs it.
    ASSERT_FALSE(requests.back().authorization.empty());
    EXPECT_EQ(requests.back().token, "token-3");

    std::string all = out;
    for (const std::string& text : logged) all += text + "\n";
    // These three checks prove that the logs have content; with empty output the search for
    // secrets below would pass without meaning.
    EXPECT_NE(out.find("[CURL] "), std::string::npos);
    EXPECT_NE(all.find("change-password"), std::string::npos);
    EXPECT_NE(all.find("********"), std::string::npos);
    const std::string basic = requests.back().authorization.substr(6);  // after "Basic "
    // The encoded credentials are on the list too, since they hold the login and password in a
    // reversible form.
    for (const std::string& secret : {std::string(kPassword), std::string("n3w-secret"), std::string("token-1"),
                                      std::string("token-2"), std::string("token-3"), basic}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

TEST_F(OnlineClientTest, AccountOperationsAndRawGet) {
    JobServiceDouble service;
    Client client;
    client.Connect(Settings(service.Port()));
    client.SetEulaVersion(7);
    std::list<AL::Ptr<Job>> jobs;
    client.GetJobs(jobs);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs.back()->report.status, "completed");
    // Get returns the reply's text as received; its first 16 characters end at the comma after the
    // login.
    EXPECT_EQ(client.Get("user").substr(0, 16), R"({"login":"user",)");

    Outcome wrong = Attempt([&] { client.ChangePassword("not-it", "x"); });
    EXPECT_EQ(wrong.code, kDefaultCode);
    EXPECT_EQ(wrong.message, "Wrong password");
    // A refused change must leave the stored password alone, because a later log-on uses it.
    EXPECT_EQ(client.GetSettings().password, kPassword);

    const std::vector<Recorded> requests = service.Requests();
    // Index 0 is the log-on, so this is the body sent by SetEulaVersion.
    EXPECT_EQ(requests[1].body, R"({"ofeeulaversion":7})");
    EXPECT_EQ(Client::GetErrorMessage(R"({"message":"m"})"), "m");
    // An empty message falls back to the whole text, as does a text that is not JSON, so the
    // caller has something to show.
    EXPECT_EQ(Client::GetErrorMessage(R"({"message":""})"), R"({"message":""})");
    EXPECT_EQ(Client::GetErrorMessage("plain"), "plain");
}

// Plain HTTP would carry the log-on's password unencrypted: refused before
// anything is sent unless the settings allow it.
TEST_F(OnlineClientTest, PlainHttpIsRefusedUnlessTheSettingsAllowIt) {
    JobServiceDouble service;
    struct Case {
        const char* name;
        std::function<void(ClientSettings&)> change;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"protocol http", [](ClientSettings&) {}, true},
        {"http:// address",
         [](ClientSettings& s) {
             s.server = "http://127.0.0.1";
             s.protocol = 0;
         },
         true},
        {"Http:// address, https protocol",
         [](ClientSettings& s) {
             s.server = "Http://127.0.0.1";
             s.protocol = 2;
         },
         true},
        {"port 80",
         [](ClientSettings& s) {
             s.port = 80;
             s.protocol = 0;
         },
         true},
        {"allowed", [](ClientSettings& s) { s.allow_plain_http = true; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientSettings settings = Settings(service.Port());
        // Settings() turns this on for the other tests, so it has to be turned off before the case
        // makes its change.
        settings.allow_plain_http = false;
        c.change(settings);
        // True for the allowed case as well: it tells what the connection would use, not whether
        // it is permitted.
        EXPECT_EQ(settings.UsesPlainHttp(), true);
        Client client;
        const Outcome outcome = Attempt([&] { client.Connect(settings); });
        EXPECT_EQ(outcome.thrown, c.refused);
        if (c.refused) {
            EXPECT_EQ(outcome.message, OnlineService::kPlainHttpRefusedText);
        }
    }
    // Only the allowed connection reached the service.
    EXPECT_EQ(service.Requests().size(), 1u);
    ClientSettings https = HttpsSettings(service.Port());
    EXPECT_FALSE(https.UsesPlainHttp());
    https.server = "https://127.0.0.1";
    https.port = 80;
    https.protocol = 0;
    EXPECT_FALSE(https.UsesPlainHttp());
}

TEST(ClientSettingsTest, KeysAndTheHttpsPortRule) {
    struct Case {
        const char* text;
        int port;
    };
    // An https address without a port gets 443, a port given in the text wins over that, and an
    // address without a scheme keeps the default 80.
    for (const Case& c : std::vector<Case>{{R"({"server":"https://svc"})", 443},
                                           {R"({"server":"https://svc","port":8443})", 8443},
                                           {R"({"server":"svc"})", 80}}) {
        ClientSettings settings;
        AL::JsonSerializer reader;
        reader.FromString(c.text);
        settings.serialize(reader);
        EXPECT_EQ(settings.port, c.port) << c.text;
    }
    ClientSettings settings;
    // Set so that its absence from the written text means something: login is written, the
    // password is not.
    settings.password = "secret";
    settings.login = "me";
    AL::JsonSerializer writer;
    settings.serialize(writer);
    EXPECT_EQ(writer.ToString(),
              R"({"allow_plain_http":false,"log_http_data":false,"log_json_data":false,"login":"me","port":80,)"
              R"("server":"localhost"})");
    AL::JsonSerializer reader;
    reader.FromString(R"({"server":"svc","allow_plain_http":true})");
    settings.serialize(reader);
    EXPECT_TRUE(settings.allow_plain_http);
    // The default path has no slash at either end, unlike kBase in the double.
    EXPECT_EQ(settings.basePath, "license.webservice/api/1.0/online");
}

}  // namespace
