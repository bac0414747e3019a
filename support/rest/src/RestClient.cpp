#include "support/RestClient.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <system_error>
#include <utility>

#include <json/json.h>

#include "CurlLibrary.hpp"
#include "support/StringUtils.hpp"

namespace AL::RestClient {

namespace {

using detail::CurlLibrary;
using detail::LoadedCurl;

constexpr int32_t kDefaultTimeoutSeconds = 120;

[[noreturn]] void Fail(const std::string& message) {
    Exception error;
    error.Throw(message);
}

// The family's checker for libcurl results: the message is libcurl's text for
// the code, followed by the transfer's own detail when there is one; raised
// as NetworkException.
class CurlException : public NetworkException {
public:
    CurlException(const CurlLibrary& curl, const char* detail) : curl_(curl), detail_(detail) {
        SetSuccessCode(CURLE_OK);
    }
    void Complete() override {
        message_ += curl_.easyStrerror(static_cast<CURLcode>(code_));
        if (detail_ != nullptr && detail_[0] != '\0') {
            message_ += ": ";
            message_ += detail_;
        }
    }

private:
    const CurlLibrary& curl_;
    const char* detail_;
};

void Check(const CurlLibrary& curl, CURLcode code, const char* detail = nullptr) {
    CurlException checker(curl, detail);
    checker.Check(code, "");
}

// "<what><path>: <the system's text for the error>".
std::string UploadSourceFailure(const char* what, const std::string& path, int error) {
    return what + path + ": " + std::generic_category().message(error);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Masks the value of header lines that carry credentials.
std::string MaskHeaderLines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, next - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const std::string name = ToLowerCopy(TrimCopy(line.substr(0, colon)));
            if (name == "authorization" || name == "proxy-authorization" || name == "x-access-token") {
                size_t valueEnd = line.size();
                while (valueEnd > colon + 1 && IsBlank(line[valueEnd - 1])) --valueEnd;
                size_t valueStart = colon + 1;
                while (valueStart < valueEnd && IsBlank(line[valueStart])) ++valueStart;
                if (valueStart < valueEnd) line.replace(valueStart, valueEnd - valueStart, kMask);
            }
        }
        out += line;
        start = next;
    }
    return out;
}

// Masks the string value of every JSON member `name` in the text.
void MaskJsonMember(std::string& text, const std::string& name) {
    const std::string quoted = "\"" + name + "\"";
    size_t at = 0;
    while ((at = text.find(quoted, at)) != std::string::npos) {
        size_t i = at + quoted.size();
        at = i;
        while (i < text.size() && IsBlank(text[i])) ++i;
        if (i >= text.size() || text[i] != ':') continue;
        ++i;
        while (i < text.size() && IsBlank(text[i])) ++i;
        if (i >= text.size() || text[i] != '"') continue;
        const size_t valueStart = ++i;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        const size_t valueEnd = i < text.size() ? i : text.size();  // a cut value is masked to the end
        if (valueEnd > valueStart) {
            text.replace(valueStart, valueEnd - valueStart, kMask);
            at = valueStart + std::string(kMask).size();
        }
    }
}

// Only the media type counts, not its parameters ("; charset=utf-8").
int32_t ContentTypeOf(std::string value) {
    value = ToLowerCopy(value.substr(0, value.find(';')));
    if (value == "application/json") return 2;
    if (value == "application/xml") return 3;
    if (value == "application/x-www-form-urlencoded") return 1;
    return 0;
}

}  // namespace

int32_t ProtocolFromPort(int32_t port) {
    if (port == 80) return 1;
    if (port == 443) return 2;
    return 0;
}

std::string SchemeName(int32_t protocol) {
    if (protocol == 1) return "http";
    if (protocol == 2) return "https";
    Fail("Bad port use (protocol HTTP or HTTPS)");
}

std::string MaskCredentials(const std::string& text) {
    std::string out = MaskHeaderLines(text);
    for (const char* name : {"password", "old_password", "new_password", "token"}) MaskJsonMember(out, name);
    return out;
}

namespace {

thread_local const std::atomic<bool>* t_abandonFlag = nullptr;

bool Abandoned(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(std::memory_order_acquire); }

}  // namespace

const std::atomic<bool>* SetThreadAbandonFlag(const std::atomic<bool>* flag) {
    return std::exchange(t_abandonFlag, flag);
}

const std::atomic<bool>* ThreadAbandonFlag() { return t_abandonFlag; }

// The easy handle with what lives as long as it: the header list it points
// to, its error buffer, and an exception met inside one of its callbacks
// (exceptions never cross libcurl; the transfer is stopped and the exception
// thrown once curl_easy_perform has returned).
struct Curl::Handle {
    const CurlLibrary& curl;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    std::exception_ptr pending;
    // The abandon flag of the thread running the transfer, and whether the
    // transfer stopped for it.
    const std::atomic<bool>* abandon = nullptr;
    bool abandoned = false;
    // The upload source of the request under way, open only while it runs;
    // -1 otherwise. The read callback reads nothing else.
    int uploadFd = -1;
    std::string uploadPath;

    explicit Handle(const CurlLibrary& library) : curl(library) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        CloseUpload();
        if (easy != nullptr) curl.easyCleanup(easy);
        curl.slistFreeAll(headers);
    }

    template <class V>
    void Set(CURLoption option, V value) {
        Check(curl, curl.easySetopt(easy, option, value));
    }

    // Closes the upload source and takes the handle out of upload mode, so
    // that nothing of it stays for the next request.
    void CloseUpload() noexcept {
        if (uploadFd < 0) return;
        ::close(uploadFd);
        uploadFd = -1;
        uploadPath.clear();
        if (easy != nullptr) {
            curl.easySetopt(easy, CURLOPT_UPLOAD, 0L);
            curl.easySetopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
        }
    }
};

struct CurlCallbacks {
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static int OnDebug(CURL* easy, curl_infotype kind, char* data, size_t size, void* self);
    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static size_t OnRead(char* data, size_t size, size_t count, void* self);
    static int OnSeek(void* self, curl_off_t offset, int origin);
};

Curl::Curl() = default;

Curl::~Curl() { Release(); }

void Curl::Release() { handle_.reset(); }

Curl::Handle& Curl::Checked() {
    if (!handle_) Fail("Pointer with null value");
    return *handle_;
}

void Curl::Init(const ConnectionSettings& settings) {
    settings_ = settings;
    Release();
    auto handle = std::make_unique<Handle>(LoadedCurl());
    handle->easy = handle->curl.easyInit();
    if (handle->easy == nullptr) {
        NetworkException error;
        error.Throw("Unable to create a transfer handle");
    }
    const long timeout = settings_.timeoutSeconds > 0 ? settings_.timeoutSeconds : kDefaultTimeoutSeconds;
    handle->Set(CURLOPT_ERRORBUFFER, handle->errorText);
    handle->Set(CURLOPT_NOSIGNAL, 1L);
    // A redirect is reported, never followed: the token would travel to
    // whatever host the redirect names.
    handle->Set(CURLOPT_FOLLOWLOCATION, 0L);
    handle->Set(CURLOPT_PROTOCOLS_STR, "http,https");
    handle->Set(CURLOPT_TIMEOUT, timeout);
    // The progress callback runs at least about once a second, also while
    // nothing arrives: it stops a transfer whose flag was set.
    handle->Set(CURLOPT_NOPROGRESS, 0L);
    handle->Set(CURLOPT_XFERINFOFUNCTION, &CurlCallbacks::OnProgress);
    handle->Set(CURLOPT_SSL_VERIFYPEER, 1L);
    handle->Set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.caFile.empty()) {
        handle->Set(CURLOPT_CAINFO, settings_.caFile.c_str());
        handle->Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    handle->Set(CURLOPT_WRITEDATA, this);
    handle->Set(CURLOPT_WRITEFUNCTION, &CurlCallbacks::OnBody);
    handle->Set(CURLOPT_HEADERDATA, this);
    handle->Set(CURLOPT_HEADERFUNCTION, &CurlCallbacks::OnHeader);
    handle->Set(CURLOPT_XFERINFODATA, handle.get());
    // Request bodies come from the upload source only: libcurl's default
    // would read standard input.
    handle->Set(CURLOPT_READFUNCTION, &CurlCallbacks::OnRead);
    handle->Set(CURLOPT_READDATA, handle.get());
    handle->Set(CURLOPT_SEEKFUNCTION, &CurlCallbacks::OnSeek);
    handle->Set(CURLOPT_SEEKDATA, handle.get());
    if (logHttp_) {
        handle->Set(CURLOPT_VERBOSE, 1L);
        handle->Set(CURLOPT_DEBUGFUNCTION, &CurlCallbacks::OnDebug);
        handle->Set(CURLOPT_DEBUGDATA, this);
    }
    handle_ = std::move(handle);
}

void Curl::SetAuthentication(const std::string& user, const std::string& password) {
    Handle& handle = Checked();
    if (user.empty()) {
        // Without a user name libcurl sends no credentials.
        handle.Set(CURLOPT_USERNAME, static_cast<const char*>(nullptr));
        handle.Set(CURLOPT_PASSWORD, static_cast<const char*>(nullptr));
        return;
    }
    handle.Set(CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
    handle.Set(CURLOPT_USERNAME, user.c_str());
    handle.Set(CURLOPT_PASSWORD, password.c_str());
}

void Curl::SetJsonBody(const std::string& body) {
    request_.body = body;
    request_.uploadSource.clear();
    request_.contentType = kJson;
}

void Curl::SetFormBody(const std::string& body) {
    request_.body = body;
    request_.uploadSource.clear();
    request_.contentType = kFormUrlEncoded;
}

void Curl::SetUploadSource(const std::string& path, ContentType type) {
    request_.body.clear();
    request_.uploadSource = path;
    request_.contentType = type;
}

void Curl::ClearBody() {
    request_.body.clear();
    request_.uploadSource.clear();
    request_.contentType = kNoContent;
}

void Curl::Get() {
    request_.method = "GET";
    PerformWithRetry();
}

void Curl::Post() {
    request_.method = "POST";
    PerformWithRetry();
}

void Curl::Put() {
    request_.method = "PUT";
    PerformWithRetry();
}

void Curl::Delete() {
    request_.method = "DELETE";
    PerformWithRetry();
}

void Curl::Head() {
    request_.method = "HEAD";
    PerformWithRetry();
}

void Curl::Options() {
    request_.method = "OPTIONS";
    PerformWithRetry();
}

namespace {

// The port a request uses: an https server with port 80 means 443.
int32_t RequestPort(const ConnectionSettings& settings) {
    const std::string lower = ToLowerCopy(settings.server);
    return lower.find("https://") != std::string::npos && settings.port == 80 ? 443 : settings.port;
}

}  // namespace

std::string SchemeOf(const ConnectionSettings& settings) {
    const std::string& server = settings.server;
    const size_t separator = server.find("://");
    if (separator != std::string::npos) {
        const std::string scheme = ToLowerCopy(server.substr(0, separator));
        if (scheme != "http" && scheme != "https") {
            Fail("Unsupported scheme \"" + server.substr(0, separator) + "\" in the server address (http or https)");
        }
        return scheme;
    }
    return SchemeName(settings.protocol != 0 ? settings.protocol : ProtocolFromPort(RequestPort(settings)));
}

std::string Curl::BuildUrl(const std::string& path) {
    Handle& handle = Checked();
    const std::string& server = settings_.server;
    const std::string scheme = SchemeOf(settings_);
    const int32_t port = RequestPort(settings_);
    std::string url = server.find("://") != std::string::npos ? server : scheme + "://" + server;
    if (!settings_.basePath.empty()) url += "/" + settings_.basePath;
    url += "/" + path;
    // Set on every request: 0 takes the scheme's default again.
    handle.Set(CURLOPT_PORT, static_cast<long>(port));
    port_ = port;
    return url;
}

void Curl::ApplyMethod(Handle& handle) {
    const std::string& method = request_.method;
    const bool sendsBody = method == "POST" || method == "PUT";
    if (!sendsBody && method != "GET" && method != "DELETE" && method != "HEAD" && method != "OPTIONS") {
        BadParameterException error;
        error.Throw("HTTP method not supported");
    }
    // Back to a plain GET first, so that nothing of an earlier request (a
    // body, an upload, a custom method, no-body) stays on the handle.
    handle.Set(CURLOPT_UPLOAD, 0L);
    handle.Set(CURLOPT_HTTPGET, 1L);
    handle.Set(CURLOPT_NOBODY, 0L);
    handle.Set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    if (sendsBody && !request_.uploadSource.empty()) {
        // The file's content, read by OnRead, with its size as Content-Length.
        OpenUploadSource(handle);
        handle.Set(CURLOPT_UPLOAD, 1L);
        if (method == "POST") handle.Set(CURLOPT_CUSTOMREQUEST, "POST");
    } else if (sendsBody) {
        // The body is always given as post fields, empty or not: libcurl
        // would otherwise ask the read callback for one.
        handle.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
        handle.Set(CURLOPT_POSTFIELDS, request_.body.c_str());
        if (method == "PUT") handle.Set(CURLOPT_CUSTOMREQUEST, "PUT");
    } else if (method == "HEAD") {
        handle.Set(CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        handle.Set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    ApplyHeaders(handle, sendsBody);
}

void Curl::OpenUploadSource(Handle& handle) {
    const std::string& path = request_.uploadSource;
    // Not blocking: a FIFO is refused below rather than waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) Fail(UploadSourceFailure("Unable to open the upload source ", path, errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        Fail(UploadSourceFailure("Unable to read the upload source ", path, error));
    }
    if (!S_ISREG(info.st_mode)) {
        // Its size is unknown, and a terminal, pipe or socket could be the
        // process's standard input under another name.
        ::close(fd);
        Fail("The upload source " + path + " is not a regular file");
    }
    handle.uploadFd = fd;
    handle.uploadPath = path;
    handle.Set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
}

void Curl::ApplyHeaders(Handle& handle, bool sendsBody) {
    const CurlLibrary& curl = handle.curl;
    curl_slist* list = nullptr;
    auto append = [&list, &curl](const std::string& line) {
        curl_slist* grown = curl.slistAppend(list, line.c_str());
        if (grown == nullptr) {
            curl.slistFreeAll(list);
            Fail("Append data in http header failed");
        }
        list = grown;
    };
    if (sendsBody && (!request_.body.empty() || handle.uploadFd >= 0)) {
        const char* type = nullptr;
        switch (request_.contentType) {
            case kJson:
                type = "Content-Type: application/json";
                break;
            case kXml:
                type = "Content-Type: application/xml";
                break;
            case kFormUrlEncoded:
                type = "Content-Type: application/x-www-form-urlencoded";
                break;
            case kNoContent:
                if (handle.uploadFd >= 0) break;  // an upload may go without a type
                [[fallthrough]];
            default:
                Fail("Unknown header format");
        }
        append("Expect:");  // no "Expect: 100-continue" of libcurl's own
        append(type != nullptr ? type : "Content-Type:");
    } else if (sendsBody) {
        append("Content-Type:");  // libcurl would name a form type for the empty body
    }
    if (!token_.empty()) append("x-access-token: " + token_);
    // Set on every request, null when empty: the handle never keeps a list
    // that has been freed.
    try {
        handle.Set(CURLOPT_HTTPHEADER, list);
    } catch (...) {
        curl.slistFreeAll(list);
        throw;
    }
    curl.slistFreeAll(handle.headers);
    handle.headers = list;
}

void Curl::Perform() {
    Handle& handle = Checked();
    // The upload source, opened by ApplyMethod, is closed when the request
    // ends, however it ends.
    struct UploadClosing {
        Handle& handle;
        ~UploadClosing() { handle.CloseUpload(); }
    } uploadClosing{handle};
    response_ = Response{};
    const std::string url = BuildUrl(request_.path);
    request_.url = url;
    ApplyMethod(handle);
    handle.Set(CURLOPT_URL, url.c_str());
    handle.pending = nullptr;
    handle.errorText[0] = '\0';
    handle.abandon = t_abandonFlag;
    handle.abandoned = false;
    // Nothing is sent once the owner has given the request up.
    if (Abandoned(handle.abandon)) Check(handle.curl, CURLE_ABORTED_BY_CALLBACK, kAbandonedText);
    const CURLcode code = handle.curl.easyPerform(handle.easy);
    if (handle.pending) std::rethrow_exception(std::exchange(handle.pending, nullptr));
    Check(handle.curl, code, handle.abandoned ? kAbandonedText : handle.errorText);
    // The final status, also after interim 1xx answers or a proxy's own
    // status line.
    long status = 0;
    Check(handle.curl, handle.curl.easyGetinfo(handle.easy, CURLINFO_RESPONSE_CODE, &status));
    response_.status = static_cast<int32_t>(status);
    CheckStatus();
}

void Curl::PerformWithRetry() {
    if (refreshingToken_) {
        // A request made by a token-expired handler (the re-log-on) is not
        // repeated: its failure ends the repeat of the outer request.
        Perform();
        return;
    }
    try {
        Perform();
        return;
    } catch (const UnAuthorizedException&) {
        if (ToLowerCopy(response_.body).find("token expired") == std::string::npos) throw;
    }
    refreshingToken_ = true;
    try {
        tokenExpiredEvent_.Raise();
    } catch (...) {
        refreshingToken_ = false;
        throw;
    }
    refreshingToken_ = false;
    Perform();
}

void Curl::CheckStatus() {
    const int32_t status = response_.status;
    if (!checkStatus_ || status == 200) return;
    if (status >= 300 && status < 400) {
        char* target = nullptr;
        handle_->curl.easyGetinfo(handle_->easy, CURLINFO_REDIRECT_URL, &target);
        HttpException error;
        error.SetCode(status);
        error.Throw("The service redirects (HTTP " + std::to_string(status) + ") to " +
                    (target != nullptr ? std::string(target) : std::string("an address it does not name")) +
                    "; set that address as the server");
    }
    std::string message;
    switch (errorTextFormat_) {
        case 1: {
            message = response_.body;
            Json::Value root;
            Json::Reader reader;
            try {
                if (reader.parse(response_.body, root, false) && root.isObject() && root["message"].isString()) {
                    message = root["message"].asString();
                }
            } catch (const std::exception&) {
                // Not JSON: the body itself.
            }
            break;
        }
        case 2:
            message = response_.spare;
            break;
        case 3:
            message = "Request [" + request_.url + "] failed: " + response_.reason + "(" + response_.body + ")";
            break;
        default:
            message = response_.reason;
            break;
    }
    if (status == 400) {
        BadParameterException error;
        error.SetCode(status);
        error.Throw(message);
    }
    if (status == 401) {
        UnAuthorizedException error;
        error.SetCode(status);
        error.Throw(message);
    }
    HttpException error;
    error.SetCode(status);
    error.Throw(message);
}

void Curl::Log(const std::string& text) { logEvent_.Raise(MaskCredentials(text)); }

size_t CurlCallbacks::OnBody(char* data, size_t size, size_t count, void* self) {
    auto* client = static_cast<Curl*>(self);
    const size_t bytes = size * count;
    try {
        client->response_.body.append(data, bytes);
        if (client->logHttp_) client->Log(client->response_.body);
        return bytes;
    } catch (...) {
        client->handle_->pending = std::current_exception();
        return 0;  // stops the transfer
    }
}

size_t CurlCallbacks::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* client = static_cast<Curl*>(self);
    const size_t bytes = size * count;
    try {
        Response& response = client->response_;
        const std::string line(data, bytes);
        std::istringstream words(line);
        std::string first;
        words >> first;
        const bool statusLine = StartsWith(first, "HTTP/");
        if (response.header.empty() && !statusLine) {
            Fail("Invalid response header received (header do not start with HTTP)");
        }
        if (statusLine) {
            // Interim (1xx) answers come first; the last status line wins.
            int status = 0;
            words >> status;
            std::string reason;
            std::getline(words, reason);
            response.protocol = first;
            response.status = status;
            response.reason = TrimCopy(reason);
        } else if (ToLowerCopy(first) == "content-type:") {
            std::string value;
            words >> value;
            const int32_t type = ContentTypeOf(value);
            if (type != 0) response.contentType = type;
        }
        response.header += line;
        return bytes;
    } catch (...) {
        client->handle_->pending = std::current_exception();
        return 0;  // stops the transfer
    }
}

int CurlCallbacks::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* handle = static_cast<Curl::Handle*>(self);
    if (!Abandoned(handle->abandon)) return 0;
    handle->abandoned = true;
    return 1;  // stops the transfer: CURLE_ABORTED_BY_CALLBACK
}

size_t CurlCallbacks::OnRead(char* data, size_t size, size_t count, void* self) {
    auto* handle = static_cast<Curl::Handle*>(self);
    if (handle->uploadFd < 0) return CURL_READFUNC_ABORT;  // no upload source: no body
    for (;;) {
        const ssize_t got = ::read(handle->uploadFd, data, size * count);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EINTR) continue;
        const int error = errno;
        try {
            Fail(UploadSourceFailure("Unable to read the upload source ", handle->uploadPath, error));
        } catch (...) {
            handle->pending = std::current_exception();
        }
        return CURL_READFUNC_ABORT;
    }
}

int CurlCallbacks::OnSeek(void* self, curl_off_t offset, int origin) {
    auto* handle = static_cast<Curl::Handle*>(self);
    if (handle->uploadFd < 0) return CURL_SEEKFUNC_CANTSEEK;
    return ::lseek(handle->uploadFd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

int CurlCallbacks::OnDebug(CURL*, curl_infotype kind, char* data, size_t size, void* self) {
    auto* client = static_cast<Curl*>(self);
    if (kind < CURLINFO_TEXT || kind > CURLINFO_DATA_OUT) return 0;  // TLS data
    try {
        client->Log(TrimRightCopy(std::string(data, size)));
    } catch (...) {
        // Thrown after the transfer; a trace cannot stop it.
        if (!client->handle_->pending) client->handle_->pending = std::current_exception();
    }
    return 0;
}

}  // namespace AL::RestClient
