// The parts of the REST client that need no server: URLs and masking. The
// requests themselves are tested against a local job-service double in
// online/tests.

#include "support/RestClient.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace {

using AL::RestClient::ConnectionSettings;
using AL::RestClient::Curl;

// The transfer handle's callbacks point to the client: no copies, no moves.
static_assert(!std::is_copy_constructible_v<Curl> && !std::is_move_constructible_v<Curl>);
static_assert(!std::is_copy_assignable_v<Curl> && !std::is_move_assignable_v<Curl>);

TEST(RestClientUrlTest, UrlAndPortFromTheSettings) {
    struct Case {
        std::string server;
        int32_t port;
        int32_t protocol;
        std::string basePath;
        std::string path;
        std::string url;  // empty: the settings are refused
        // What GetPort must return once the URL is built; rows that expect a refusal leave it
        // unchecked.
        int32_t effectivePort;
    };
    const std::vector<Case> cases = {
        {"host", 443, 0, "base/api", "logon", "https://host/base/api/logon", 443},
        {"host", 80, 0, "", "logon", "http://host/logon", 80},
        {"host", 8080, 1, "b", "x", "http://host/b/x", 8080},
        {"host", 8443, 2, "b", "", "https://host/b/", 8443},  // an empty path leaves the "/"
        {"host", 8080, 0, "b", "x", "", 0},                   // no scheme for this port
        {"host", 0, 0, "b", "x", "", 0},
        {"https://host", 80, 0, "b", "x", "https://host/b/x", 443},
        {"HTTPS://host", 80, 0, "b", "x", "HTTPS://host/b/x", 443},
        {"http://host:81", 0, 0, "", "x", "http://host:81/x", 0},
        {"ftp://host", 21, 0, "b", "x", "", 0},  // only http and https
        {"file:///etc/passwd", 0, 0, "", "x", "", 0},
        {"gopher://host", 80, 1, "", "x", "", 0},
    };
    for (const Case& c : cases) {
        // The rows share the same assertions, so the trace tells which one failed.
        SCOPED_TRACE(c.server + " port " + std::to_string(c.port) + " protocol " + std::to_string(c.protocol));
        // A fresh client per row keeps the port or scheme of one row from reaching the next.
        Curl client;
        ConnectionSettings settings;
        settings.server = c.server;
        settings.port = c.port;
        settings.protocol = c.protocol;
        settings.basePath = c.basePath;
        client.Init(settings);
        if (c.url.empty()) {
            // The refusal must come from BuildUrl; an exception out of Init would fail the test.
            EXPECT_THROW(client.BuildUrl(c.path), AL::Exception);
            continue;
        }
        EXPECT_EQ(client.BuildUrl(c.path), c.url);
        EXPECT_EQ(client.GetPort(), c.effectivePort);
    }
}

// Covers both ways to have no handle: before Init, and after Release.
TEST(RestClientUrlTest, NoHandleNoRequest) {
    Curl client;
    try {
        client.Get();
        FAIL() << "no exception";
    } catch (const AL::NetworkException&) {
        // This handler has to stand before the one for the base class, which would catch the
        // network error too and hide the wrong type.
        FAIL() << "wrong kind";
    } catch (const AL::Exception& e) {
        EXPECT_STREQ(e.what(), "Pointer with null value");
    }
    ConnectionSettings settings;
    settings.server = "host";
    settings.port = 80;
    client.Init(settings);
    // Release after a valid Init must bring back the refusal, even though the settings were good.
    client.Release();
    EXPECT_THROW(client.Get(), AL::Exception);
    EXPECT_THROW(client.SetAuthentication("user", "pw"), AL::Exception);
}

TEST(RestClientUrlTest, UnsupportedMethodIsRefusedBeforeSending) {
    Curl client;
    ConnectionSettings settings;
    // The .invalid domain is reserved and never resolves, so a request sent by mistake could not
    // reach a server.
    settings.server = "host.invalid";
    settings.port = 80;
    client.Init(settings);
    client.SetMethod("PATCH");
    try {
        // The method name is accepted by SetMethod and refused only here, with a parameter error
        // rather than a network one.
        client.Perform();
        FAIL() << "no exception";
    } catch (const AL::BadParameterException& e) {
        EXPECT_STREQ(e.what(), "HTTP method not supported");
        EXPECT_EQ(e.GetCode(), 0);
    }
}

TEST(MaskCredentialsTest, SecretsAreMaskedEverywhere) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The mask is eight asterisks whatever the secret's length, so "n" and "s3cret" look alike.
    // Names must match whole: "passwords" is kept, and so is "password" as a value. Header values
    // are masked up to the line end, which stays.
    const std::vector<Case> cases = {
        {R"({"login":"me","password":"s3cret"})", R"({"login":"me","password":"********"})"},
        {"{\n   \"password\" : \"s3cret\",\n   \"token\" : \"abc\"\n}",
         "{\n   \"password\" : \"********\",\n   \"token\" : \"********\"\n}"},
        {R"({"new_password":"n","old_password":"o"})", R"({"new_password":"********","old_password":"********"})"},
        {R"({"password":"a\"b","x":1})", R"({"password":"********","x":1})"},  // escapes stay inside the value
        {R"({"token":""})", R"({"token":""})"},                                // empty stays empty
        {R"({"password":"cut)", R"({"password":"********)"},                   // a value cut off by the end
        {"POST /x HTTP/1.1\r\nAuthorization: Basic dXNlcjpwdw==\r\nx-access-token: abc\r\nAccept: */*\r\n",
         "POST /x HTTP/1.1\r\nAuthorization: ********\r\nx-access-token: ********\r\nAccept: */*\r\n"},
        {"X-Access-Token:abc", "X-Access-Token:********"},
        {"x-access-token: ", "x-access-token: "},
        {R"({"passwords":"kept","login":"password"})", R"({"passwords":"kept","login":"password"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(AL::RestClient::MaskCredentials(c.in), c.out) << c.in;
}

}  // namespace
