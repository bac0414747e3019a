// The REST transport against the local job-service double: method and body
// options set afresh per request, uploads of a named file, and exceptions met
// inside libcurl's callbacks thrown once the transfer has returned.

#include "support/RestClient.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "JobServiceDouble.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using namespace test_double;
using AL::RestClient::Curl;

AL::RestClient::ConnectionSettings Settings(int port) {
    AL::RestClient::ConnectionSettings settings;
    settings.server = "127.0.0.1";
    settings.port = port;
    settings.protocol = 1;
    settings.basePath = "base";
    settings.timeoutSeconds = 5;
    return settings;
}

TEST(RestTransportTest, EachRequestSetsItsMethodAndBodyAfresh) {
    JobServiceDouble service;
    service.SetHook([](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"ok":true})", "application/json");
        return true;
    });
    Curl client;
    client.Init(Settings(service.Port()));
    client.SetPath("r");
    client.SetJsonBody(R"({"password":"p"})");
    // The body stays set throughout: only POST and PUT may send it.
    client.Post();
    client.Delete();
    client.Options();
    client.Get();
    client.Put();
    client.Head();
    client.Get();
    EXPECT_EQ(client.GetResponseBody(), R"({"ok":true})");  // no "no body" left from HEAD
    EXPECT_EQ(client.GetResponse().contentType, 2);
    client.ClearBody();
    client.Post();  // an empty POST sends nothing (and never reads standard input)

    struct Expected {
        const char* method;
        bool body;
    };
    const std::vector<Expected> expected = {{"POST", true}, {"DELETE", false}, {"OPTIONS", false}, {"GET", false},
                                            {"PUT", true},  {"HEAD", false},   {"GET", false},     {"POST", false}};
    const std::vector<Recorded> requests = service.Requests();
    ASSERT_EQ(requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + expected[i].method);
        EXPECT_EQ(requests[i].method, expected[i].method);
        EXPECT_EQ(requests[i].path, "/base/r");
        EXPECT_EQ(requests[i].body, expected[i].body ? R"({"password":"p"})" : "");
        EXPECT_EQ(requests[i].contentType, expected[i].body ? "application/json" : "");
        EXPECT_FALSE(requests[i].expect);
        EXPECT_EQ(requests[i].token, "");
    }
    EXPECT_EQ(client.GetRequest().url, "http://127.0.0.1/base/r");
}

class RestUploadTest : public TempDirTest {};

// An upload source is the body of POST and PUT, sent whole (binary, larger
// than one read) with its size, and of no other request; the body text and
// the upload source replace each other.
TEST_F(RestUploadTest, AnUploadSourceSendsTheFileItNames) {
    JobServiceDouble service;
    service.SetHook([](const httplib::Request&, httplib::Response& response) {
        response.set_content("{}", "application/json");
        return true;
    });
    Bytes content(70000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
    WriteRaw(Path("upload.bin"), content);
    const std::string sent(content.begin(), content.end());

    Curl client;
    client.Init(Settings(service.Port()));
    client.SetPath("u");
    client.SetToken("t");
    client.SetUploadSource(Path("upload.bin"));
    client.Put();
    client.Get();  // the next request on the handle is no upload
    client.Post();
    client.SetUploadSource(Path("upload.bin"), AL::RestClient::kXml);
    client.Put();
    client.SetJsonBody(R"({"a":1})");
    client.Post();
    client.SetUploadSource(Path("upload.bin"));
    client.Head();

    struct Expected {
        const char* method;
        std::string body;
        const char* contentType;
    };
    const std::vector<Expected> expected = {{"PUT", sent, ""},
                                            {"GET", "", ""},
                                            {"POST", sent, ""},
                                            {"PUT", sent, "application/xml"},
                                            {"POST", R"({"a":1})", "application/json"},
                                            {"HEAD", "", ""}};
    const std::vector<Recorded> requests = service.Requests();
    ASSERT_EQ(requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + expected[i].method);
        EXPECT_EQ(requests[i].method, expected[i].method);
        EXPECT_EQ(requests[i].body.size(), expected[i].body.size());
        EXPECT_TRUE(requests[i].body == expected[i].body);
        EXPECT_EQ(requests[i].contentType, expected[i].contentType);
        EXPECT_FALSE(requests[i].expect);
        EXPECT_EQ(requests[i].token, "t");
    }
}

// A source that cannot be read as a file is refused by name before anything
// is sent, and standard input is never read in its place; the client stays
// usable.
TEST_F(RestUploadTest, AnUploadSourceThatIsNoReadableFileIsRefused) {
    JobServiceDouble service;
    Curl client;
    client.Init(Settings(service.Port()));
    client.SetPath("u");

    // Standard input is a pipe holding data for the length of the test.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::write(pipeEnds[1], "stdin", 5), 5);
    const int savedInput = ::dup(0);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(::dup2(pipeEnds[0], 0), 0);

    struct Case {
        std::string source;
        const char* message;  // begins the message; the source's name follows
    };
    for (const Case& c : {Case{Path("absent.bin"), "Unable to open the upload source "},
                          Case{dir_, "The upload source "}, Case{"/dev/stdin", "The upload source "}}) {
        SCOPED_TRACE(c.source);
        client.SetUploadSource(c.source);
        try {
            client.Put();
            ADD_FAILURE() << "the request was sent";
        } catch (const AL::NetworkException& e) {
            ADD_FAILURE() << "a transport failure: " << e.GetMessage();
        } catch (const AL::Exception& e) {
            const std::string message = e.GetMessage();
            EXPECT_EQ(message.rfind(std::string(c.message) + c.source, 0), 0u) << message;
        }
    }
    ::fcntl(0, F_SETFL, O_NONBLOCK);
    char left[8] = {};
    const ssize_t got = ::read(0, left, sizeof(left));
    ASSERT_EQ(::dup2(savedInput, 0), 0);
    ::close(savedInput);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_EQ(std::string(left, got > 0 ? static_cast<size_t>(got) : 0), "stdin") << "standard input was read";
    EXPECT_TRUE(service.Requests().empty());

    client.ClearBody();
    client.SetCheckStatus(false);
    client.Put();
    EXPECT_EQ(client.GetResponse().status, 404);
    ASSERT_EQ(service.Requests().size(), 1u);
    EXPECT_EQ(service.Requests()[0].body, "");
}

struct ThrowingSink {
    void Log(const std::string&) { throw std::runtime_error("log sink failed"); }
};

TEST(RestTransportTest, ExceptionsInsideCallbacksAreThrownAfterTheTransfer) {
    JobServiceDouble service;
    Curl client;
    ThrowingSink sink;
    client.OnLog().Subscribe(new Curl::LogEvent::Handler<ThrowingSink>(&sink, &ThrowingSink::Log));
    client.SetLogHttp(true);
    client.Init(Settings(service.Port()));
    client.SetPath("x");
    EXPECT_THROW(client.Get(), std::runtime_error);
    EXPECT_EQ(service.Requests().size(), 1u);

    // The client stays usable.
    Curl quiet;
    quiet.Init(Settings(service.Port()));
    quiet.SetCheckStatus(false);
    quiet.SetPath("x");
    quiet.Get();
    EXPECT_EQ(quiet.GetResponse().status, 404);
}

// A request to a service that never answers stops about a second after its
// thread's abandon flag is set, not at its time-out; a request whose flag is
// set already never connects. Another thread's flag is not this one's.
TEST(RestTransportTest, ARequestStopsSoonAfterItsThreadsAbandonFlagIsSet) {
    SilentListener service;
    AL::RestClient::ConnectionSettings settings = Settings(service.Port());
    settings.timeoutSeconds = 60;
    Curl client;
    client.Init(settings);
    client.SetPath("logon");
    client.SetJsonBody("{}");
    std::atomic<bool> abandon{false};
    // Another thread's flag, set throughout, is not this thread's.
    std::atomic<bool> otherFlag{true};
    std::atomic<bool> done{false};
    std::atomic<bool> named{false};
    std::thread other([&] {
        AL::RestClient::AbandonScope scope(&otherFlag);
        named = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!named) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const auto outcome = [&client](const char* name) {
        SCOPED_TRACE(name);
        const auto begin = std::chrono::steady_clock::now();
        try {
            client.Post();
            ADD_FAILURE() << "the request returned";
        } catch (const AL::NetworkException& e) {
            EXPECT_EQ(e.GetCode(), 42);  // CURLE_ABORTED_BY_CALLBACK
            EXPECT_NE(std::string(e.GetMessage()).find(AL::RestClient::kAbandonedText), std::string::npos)
                << e.GetMessage();
        }
        return std::chrono::steady_clock::now() - begin;
    };
    {
        AL::RestClient::AbandonScope scope(&abandon);
        std::thread closer([&abandon] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            abandon.store(true);
        });
        const auto took = outcome("under way");
        closer.join();
        EXPECT_GE(took, std::chrono::milliseconds(300));
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_EQ(service.Connections(), 1);

        EXPECT_LT(outcome("flag already set"), std::chrono::milliseconds(500));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(service.Connections(), 1) << "no new connection";
    }
    EXPECT_EQ(AL::RestClient::ThreadAbandonFlag(), nullptr) << "the scope ends";
    done = true;
    other.join();
}

}  // namespace
