#pragma once

// AL::RestClient::Curl: the synchronous REST client over libcurl's easy
// interface. One request at a time runs on the caller's thread.
//
//   AL::RestClient::Curl client;
//   client.Init(settings);          // creates the transfer handle
//   client.SetPath("logon");
//   client.SetJsonBody(R"({"login":"a","password":"b"})");
//   client.Post();                  // throws on failure, see below
//   const std::string& reply = client.GetResponseBody();
//
// Each request sets its method and body options anew: only POST and PUT send
// the body, every other method sends none, whatever body is still set. The
// body is the body text, or the content of the file named as upload source
// (SetUploadSource) in its place; nothing is ever read from standard input.
// Redirects are not followed. Only http and https URLs are used. TLS peer and
// host verification are always on; the CA file of the settings replaces the
// system store when it is set.
//
// libcurl is opened at the first Init of the process, not linked: processes
// that never talk to a service never load it.
//
// Failures (all of the AL::Exception family):
//  - no handle (before Init, after Release): AL::Exception "Pointer with null value";
//  - libcurl cannot be loaded or initialised (Init): AL::NetworkException with
//    code 2 (CURLE_FAILED_INIT) and the reason, naming the library;
//  - a server text with a scheme other than http or https, or a protocol
//    other than 1 or 2 where the server has no scheme: AL::Exception;
//  - an upload source that cannot be opened or is not a regular file:
//    AL::Exception naming it, before anything is sent;
//  - transport failure (connection, time-out, TLS, a malformed reply):
//    AL::NetworkException with the CURLcode and libcurl's text;
//  - with the status check on, a status other than 200: 400
//    AL::BadParameterException, 401 AL::UnAuthorizedException, any other
//    AL::HttpException; the code is the status. A redirect (3xx) names its
//    target in the message.
// Abandoning: a thread may name a flag that its requests watch
// (SetThreadAbandonFlag, AbandonScope). Once the flag is set, a request of
// that thread under way stops within about a second and one not begun fails
// at once, both with AL::NetworkException code 42 (CURLE_ABORTED_BY_CALLBACK)
// and kAbandonedText. The 120 s time-out stays for a request that nothing
// abandons.
//
// A 401 whose body says "token expired" (any case) raises the token-expired
// event and repeats the request once, unless the request is itself made from
// a token-expired handler.
//
// Nothing of the traffic reaches the log event before credentials are masked
// (MaskCredentials). A client is neither copied nor moved: its handlers and
// the transfer handle refer to it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "support/Buffer.hpp"
#include "support/Event.hpp"
#include "support/Exception.hpp"

namespace AL::RestClient {

struct ConnectionSettings {
    std::string server;    // host name, or a base URL holding "://"
    int32_t port = 0;      // 0: the scheme's default port
    int32_t protocol = 0;  // 1 http, 2 https, 0 from the port (80 http, 443 https)
    std::string basePath;  // prefix of every request path; may be empty
    std::string login;     // HTTP basic authentication (see Curl::SetAuthentication)
    std::string password;
    std::string caFile;          // PEM file of trusted CAs; empty: the system store
    int32_t timeoutSeconds = 0;  // per attempt, connection included; 0: 120 s
};

// Request body formats.
enum ContentType : int32_t { kNoContent = 0, kJson = 2, kXml = 3, kFormUrlEncoded = 4 };

struct Request {
    std::string method;
    std::string path;
    int32_t contentType = kNoContent;
    Buffer bodyBytes;  // never sent
    std::string body;
    // A file whose content POST and PUT send in place of the body text
    // (Content-Length its size); empty: none.
    std::string uploadSource;
    std::string url;  // the URL of the last request
};

struct Response {
    Buffer bodyBytes;  // never filled
    std::string body;
    std::string header;  // every header line as received, status lines included
    // From "Content-Type:": 2 application/json, 3 application/xml,
    // 1 application/x-www-form-urlencoded, else 0.
    int32_t contentType = 0;
    std::string spare;     // never filled; read by error-text format 2
    std::string protocol;  // first word of the last status line, "HTTP/1.1"
    int32_t status = 0;    // the final HTTP status
    std::string reason;    // rest of the last status line, trimmed
};

// 80 gives 1, 443 gives 2, any other port 0.
int32_t ProtocolFromPort(int32_t port);
// 1 "http", 2 "https"; any other value throws AL::Exception
// "Bad port use (protocol HTTP or HTTPS)".
std::string SchemeName(int32_t protocol);
// The scheme a request with these settings uses, "http" or "https": the
// server's own when it holds "://", else that of the protocol, else that of
// the port. Throws AL::Exception where a request would fail for it (a scheme
// other than http or https, or no protocol for the port).
std::string SchemeOf(const ConnectionSettings& settings);

// The text with credentials replaced by kMask: the values of
// "Authorization" and "x-access-token" header lines (name in any case) and
// the string values of the JSON members "password", "old_password",
// "new_password" and "token". Empty values stay empty.
std::string MaskCredentials(const std::string& text);
inline constexpr const char* kMask = "********";

// The detail of the failure of an abandoned request.
inline constexpr const char* kAbandonedText = "the request was abandoned: its owner is closing";

// Names the flag that the requests of the calling thread watch (null: none)
// and returns the one named before. The flag must outlive its naming.
const std::atomic<bool>* SetThreadAbandonFlag(const std::atomic<bool>* flag);
const std::atomic<bool>* ThreadAbandonFlag();

// Names a flag for the calling thread for a scope, and the one before again
// at its end.
class AbandonScope {
public:
    explicit AbandonScope(const std::atomic<bool>* flag) : previous_(SetThreadAbandonFlag(flag)) {}
    ~AbandonScope() { SetThreadAbandonFlag(previous_); }
    AbandonScope(const AbandonScope&) = delete;
    AbandonScope& operator=(const AbandonScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

class Curl {
public:
    using LogEvent = Event1<const std::string&>;

    Curl();
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
    ~Curl();

    // Copies the settings, drops any previous handle and creates a new one.
    // May be called any number of times.
    void Init(const ConnectionSettings& settings);
    // Frees the handle; requests then throw until the next Init.
    void Release();

    // Non-empty user: basic authentication with the user and password on the
    // current handle; empty user: none.
    void SetAuthentication(const std::string& user, const std::string& password);

    void SetPath(const std::string& path) { request_.path = path; }
    void SetJsonBody(const std::string& body);
    void SetFormBody(const std::string& body);
    void SetMethod(const std::string& method) { request_.method = method; }
    // The file at the path becomes the body, with the content type (kNoContent:
    // no Content-Type header). The file is opened at each request that sends
    // it. Setting a body text or clearing the body drops it.
    void SetUploadSource(const std::string& path, ContentType type = kNoContent);
    // Clears the body, its upload source and its content type.
    void ClearBody();

    // The pending request, whole (saved and restored around a re-log-on).
    const Request& GetRequest() const { return request_; }
    void SetRequest(const Request& request) { request_ = request; }
    const Response& GetResponse() const { return response_; }
    const std::string& GetResponseBody() const { return response_.body; }

    void SetToken(const std::string& token) { token_ = token; }
    const std::string& GetToken() const { return token_; }
    // Tracing of the traffic into the log event; takes effect at the next Init.
    void SetLogHttp(bool on) { logHttp_ = on; }
    void SetCheckStatus(bool on) { checkStatus_ = on; }
    // 1: the reply's JSON "message", else the body; 2: the spare text;
    // 3: "Request [url] failed: reason(body)"; any other: the reason.
    void SetErrorTextFormat(int32_t format) { errorTextFormat_ = format; }

    LogEvent& OnLog() { return logEvent_; }
    Event& OnTokenExpired() { return tokenExpiredEvent_; }

    // Set the method and run PerformWithRetry.
    void Get();
    void Post();
    void Put();
    void Delete();
    void Head();
    void Options();

    void PerformWithRetry();
    // One request, without the token-expiry repeat.
    void Perform();
    // The URL of a request path (steps of Perform, open for checks).
    std::string BuildUrl(const std::string& path);
    // The port that BuildUrl gave libcurl; 0 for the scheme's default.
    int32_t GetPort() const { return port_; }

private:
    struct Handle;

    Handle& Checked();
    void ApplyMethod(Handle& handle);
    void OpenUploadSource(Handle& handle);
    void ApplyHeaders(Handle& handle, bool sendsBody);
    void CheckStatus();
    void Log(const std::string& text);

    // libcurl's callbacks (in the implementation file).
    friend struct CurlCallbacks;

    ConnectionSettings settings_;
    Request request_;
    Response response_;
    bool logHttp_ = false;
    bool checkStatus_ = true;
    int32_t errorTextFormat_ = 0;
    std::string token_;
    LogEvent logEvent_;
    Event tokenExpiredEvent_;
    std::unique_ptr<Handle> handle_;
    // Set while the token-expired handlers run: a request they make is not
    // repeated on another expiry.
    bool refreshingToken_ = false;
    // The port of the last request (after the https/80 rule).
    int32_t port_ = 0;
};

}  // namespace AL::RestClient
