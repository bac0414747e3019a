/*
 * Each server type here opens its port and starts its own thread in the constructor, and its
 * destructor stops and joins that thread, so a test just keeps the object in scope while clients
 * use it. In JobServiceDouble a request goes through Handle, which records it and settles expiry
 * and token checks under one mutex, then offers it to the hook, and picks a built-in answer last.
 * The two raw socket types share ListenOnLoopback and poll a stop flag rather than block in
 * accept. A TestPki given to JobServiceDouble must outlive it, because the double keeps the bare
 * pointer and uses it again at each restart.
 */
#pragma once

// Test doubles of the online job service, all on 127.0.0.1 and a free port:
//  - JobServiceDouble: a cpp-httplib server (HTTP, or HTTPS with a test
//    certificate) that answers like the job service and records every
//    request; a hook can answer any request instead.
//  - RawResponder: a plain socket that answers every connection with fixed
//    bytes, for replies no proper server sends.
//  - SilentListener: a plain socket that accepts every connection and never
//    answers (nor starts TLS), for a service that hangs.
//  - TestPki: a CA and a server certificate for 127.0.0.1 made with
//    OpenSSL's C API, and the CA as a PEM file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <json/json.h>

namespace test_double {

// Ends with a slash, so a resource name is appended directly, and Handle can strip it as a prefix
// to get that name back.
inline constexpr const char* kBase = "/license.webservice/api/1.0/online/";
inline constexpr const char* kLogin = "user";
// The password each double starts with. ChangePassword replaces it in that one double, not here.
inline constexpr const char* kPassword = "s3cret-pw";
// The watermark identifier of created jobs (it fits 16 bits), their first
// time code and the last one they may use.
inline constexpr const char* kWmkId = "4660";
// Handle writes this number and the next one as literals in its jobs reply, so change both places
// together. 1048575 is 2^20 - 1, the largest value that fits 20 bits.
inline constexpr long long kFirstTimecode = 100;
inline constexpr long long kMaxTimecode = 1048575;

// ---------------------------------------------------------------- TestPki

class TestPki {
public:
    // Writes the CA's PEM file into `dir`.
    explicit TestPki(const std::string& dir) {
        // The CA comes first: the server certificate is signed with caKey_ and takes its issuer
        // name and key identifier from caCert_.
        caKey_ = NewKey();
        // The same key as subject and signer, with a null issuer, makes this certificate
        // self-signed.
        caCert_ = MakeCert(caKey_, caKey_, nullptr, "Lumo Test CA", true, nullptr);
        serverKey_ = NewKey();
        serverCert_ = MakeCert(serverKey_, caKey_, caCert_, "127.0.0.1", false, "IP:127.0.0.1");
        caFile = dir + "/test-ca.pem";
        FILE* out = std::fopen(caFile.c_str(), "w");
        if (out == nullptr || PEM_write_X509(out, caCert_) != 1) throw std::runtime_error("cannot write the CA file");
        std::fclose(out);
    }
    // A copy would free the same OpenSSL objects a second time in its destructor.
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;
    ~TestPki() {
        X509_free(serverCert_);
        X509_free(caCert_);
        EVP_PKEY_free(serverKey_);
        EVP_PKEY_free(caKey_);
    }

    // For an SSL_CTX of the server; SSL_CTX takes its own references.
    bool Install(SSL_CTX& ctx) const {
        // The certificate goes in before the key, so that OpenSSL can compare the two when the key
        // is added; a mismatch makes the result false.
        return SSL_CTX_use_certificate(&ctx, serverCert_) == 1 && SSL_CTX_use_PrivateKey(&ctx, serverKey_) == 1;
    }

    // The destructor leaves this file on disk; whoever owns the directory removes it.
    std::string caFile;

private:
    static EVP_PKEY* NewKey() {
        // The caller owns the key. EVP_EC_gen exists from OpenSSL 3 on.
        EVP_PKEY* key = EVP_EC_gen("P-256");
        if (key == nullptr) throw std::runtime_error("key generation failed");
        return key;
    }

    static void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
        if (ext == nullptr) throw std::runtime_error("bad certificate extension");
        // X509_add_ext stores a copy, at the end because of the -1, so the extension made here
        // still has to be freed.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }

    // Builds a certificate for the public half of `key`, signed with `signer`. A null `issuer`
    // means the certificate names itself as issuer. `altName` is read just when `ca` is false, and
    // then it must not be null. The caller owns the result.
    X509* MakeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* commonName, bool ca,
                   const char* altName) {
        X509* cert = X509_new();
        // The field counts from zero: 2 stands for X.509 version 3, the version that allows
        // extensions.
        X509_set_version(cert, 2);
        // The CA gets serial 1 and the server certificate 2, so the two certificates of this
        // issuer differ in their numbers.
        ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial_);
        // Offsets are in seconds from now: valid from an hour ago until a day ahead. The early
        // start tolerates a small clock difference.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        // This pointer belongs to the certificate. Adding an entry changes the certificate itself,
        // and the name must not be freed here.
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0);
        // The name is copied, so a self-signed certificate needs its common name filled in before
        // this step.
        X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The "hash" and "keyid" values below are computed from the certificates in this context;
        // a self-signed certificate stands in both places.
        X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
        AddExtension(cert, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
        // Must follow X509_set_pubkey, since the hash is taken over the key, and precede the
        // authority identifier: for the CA, "keyid:always" reads the identifier back from this
        // same certificate and fails when there is none.
        AddExtension(cert, &ctx, NID_subject_key_identifier, "hash");
        AddExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
        if (ca) {
            AddExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            AddExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature");
            AddExtension(cert, &ctx, NID_ext_key_usage, "serverAuth");
            AddExtension(cert, &ctx, NID_subject_alt_name, altName);
        }
        // The signature covers all fields and extensions, so nothing may be changed after it.
        // X509_sign returns 0 on failure.
        if (X509_sign(cert, signer, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
        return cert;
    }

    EVP_PKEY* caKey_ = nullptr;
    X509* caCert_ = nullptr;
    EVP_PKEY* serverKey_ = nullptr;
    X509* serverCert_ = nullptr;
    long serial_ = 0;
};

// ------------------------------------------------------- JobServiceDouble

struct Recorded {
    std::string method;
    std::string path;
    std::string body;
    std::string token;  // x-access-token, empty when absent
    std::string contentType;
    std::string authorization;
    bool expect = false;  // an Expect header was sent
};

// Handlers run on the server's threads while the test calls the public methods from its own, so
// shared state is reached under a mutex. Recorded requests, tokens, job numbers and the password
// live in the object, not in the server, and therefore survive StopServer and RestartServer.
class JobServiceDouble {
public:
    // Answers a request itself when it returns true.
    using Hook = std::function<bool(const httplib::Request&, httplib::Response&)>;

    // HTTPS with the PKI's server certificate when given, else HTTP.
    explicit JobServiceDouble(const TestPki* pki = nullptr) : pki_(pki) { StartServer(0); }
    // The request handler captures `this`, so the object must stay at its address.
    JobServiceDouble(const JobServiceDouble&) = delete;
    JobServiceDouble& operator=(const JobServiceDouble&) = delete;
    ~JobServiceDouble() { StopServer(); }

    // The service goes away (connections are refused) and comes back on the
    // same port, with everything it recorded.
    void StopServer() {
        // Comes first so that a handler blocked in WaitSlow returns now; otherwise the join below
        // could last until that handler's limit.
        ReleaseSlow();
        // Makes a repeated call harmless, such as the destructor after an explicit StopServer.
        if (!server_) return;
        server_->stop();
        // The thread runs inside the server object, so it has to end before the object is
        // destroyed.
        thread_.join();
        server_.reset();
    }
    void RestartServer() {
        StopServer();
        {
            std::lock_guard<std::mutex> lock(slowMutex_);
            // StopServer has just set this flag; left set, it would make later WaitSlow calls
            // return at once.
            slowReleased_ = false;
        }
        StartServer(port_);
    }

    int Port() const { return port_; }

    std::vector<Recorded> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, so the test can inspect it without the lock while more requests arrive.
        return requests_;
    }
    int Logons() {
        std::lock_guard<std::mutex> lock(mutex_);
        int count = 0;
        // Adds the comparison as 0 or 1. Handle records before it answers, so refused log-ons and
        // those answered by a hook count too.
        for (const Recorded& r : requests_) count += r.path == std::string(kBase) + "logon";
        return count;
    }

    // The watermark identifier the next created jobs get.
    void SetWmkId(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The text is pasted into the jobs reply unescaped, so a quote or backslash in it must
        // already carry its JSON escape.
        wmkId_ = std::move(text);
    }

    void SetHook(Hook hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Replaces the previous hook. A hook that returns false leaves the request to the built-in
        // answers, and an empty one restores them for everything.
        hook_ = std::move(hook);
    }
    // The next `count` requests other than log-ons are refused as expired.
    void ExpireNext(int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Overwrites what is left of an earlier count instead of adding to it.
        expireNext_ = count;
    }
    // Every request, log-ons included, is refused as expired.
    void ExpireAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing clears this flag again, not even a restart.
        expireAll_ = true;
    }
    // Blocks a request handler for up to `limit`, or until ReleaseSlow.
    void WaitSlow(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(slowMutex_);
        // The predicate covers spurious wake-ups and a release that came before the wait began.
        // After a release, further calls return immediately.
        slowCondition_.wait_for(lock, limit, [this] { return slowReleased_; });
    }
    void ReleaseSlow() {
        {
            std::lock_guard<std::mutex> lock(slowMutex_);
            slowReleased_ = true;
        }
        slowCondition_.notify_all();
    }

private:
    // Port 0 asks for a free port; another value binds exactly that one again. Throws when binding
    // fails.
    void StartServer(int port) {
        if (pki_ != nullptr) {
            const TestPki* pki = pki_;
            server_ = std::make_unique<httplib::SSLServer>([pki](SSL_CTX& ctx) { return pki->Install(ctx); });
        } else {
            server_ = std::make_unique<httplib::Server>();
        }
        // Bounds how long a client that keeps an idle connection open can occupy a server thread.
        server_->set_keep_alive_timeout(1);
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            Handle(request, response);
        };
        // One handler takes every path for these methods, since Handle does the routing itself. A
        // PATCH, for example, does not reach it and is not recorded.
        server_->Get(".*", handler);
        server_->Post(".*", handler);
        server_->Put(".*", handler);
        server_->Delete(".*", handler);
        server_->Options(".*", handler);
        if (port == 0) {
            port_ = server_->bind_to_any_port("127.0.0.1");
            if (port_ <= 0) throw std::runtime_error("cannot bind");
        } else if (!server_->bind_to_port("127.0.0.1", port)) {
            throw std::runtime_error("cannot bind again");
        }
        // Binding was done on the caller's thread, so a failure there throws into the test and
        // Port() is already right; this thread just accepts and serves.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() only ends a server that is already listening.
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    static void Reply(httplib::Response& response, int status, const std::string& body) {
        response.status = status;
        response.set_content(body, "application/json");
    }

    // The order decides which answer wins: hook, expiry, unknown path, log-on, token check, then
    // the resource. Whatever matches none of these ends in the 404 at the bottom.
    void Handle(const httplib::Request& request, httplib::Response& response) {
        Hook hook;
        bool expired = false;
        bool validToken = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Recorded r{request.method,
                       request.path,
                       request.body,
                       request.get_header_value("x-access-token"),
                       request.get_header_value("Content-Type"),
                       request.get_header_value("Authorization"),
                       request.has_header("Expect")};
            requests_.push_back(r);
            // The hook is copied and later called without the lock. It may block in WaitSlow or
            // call Requests(), which would deadlock if this mutex were still held.
            hook = hook_;
            const bool logon = request.path == std::string(kBase) + "logon";
            // After ExpireNext(1), a POST to jobs gets the 401 and lowers the count to 0; the
            // log-on that follows passes, and so does the repeated POST. The count falls even when
            // a hook then answers the request.
            if (expireAll_ || (!logon && expireNext_ > 0)) {
                expired = true;
                if (!logon && expireNext_ > 0) --expireNext_;
            }
            // Every token handed out stays valid: several clients may be
            // logged on at once.
            const std::string token = request.get_header_value("x-access-token");
            // After two log-ons "token-1" and "token-2" are accepted and "token-3" is not. Before
            // the first log-on the loop does not run, so no token passes.
            for (int t = 1; t <= tokens_ && !validToken; ++t) validToken = token == "token-" + std::to_string(t);
        }
        if (hook && hook(request, response)) return;
        if (expired) return Reply(response, 401, R"({"message":"Token Expired"})");

        const std::string base = kBase;
        // rfind with position 0 tests the prefix only at the start of the path.
        if (request.path.rfind(base, 0) != 0) return Reply(response, 404, R"({"message":"Not found"})");
        const std::string resource = request.path.substr(base.size());
        // Has to precede the token check, because a client has no token when it logs on.
        if (resource == "logon" && request.method == "POST") return Logon(request, response);
        if (!validToken) {
            return Reply(response, 401, R"({"message":"Invalid token"})");
        }
        if (resource == "jobs" && request.method == "POST") {
            // The lock taken above was released at the end of its block, so it can be taken again
            // here. It covers both the job number and wmkId_ in the reply.
            std::lock_guard<std::mutex> lock(mutex_);
            const long long id = nextJob_++;
            return Reply(response, 200,
                         R"({"id":)" + std::to_string(id) + R"(,"wmk_id":")" + wmkId_ +
                             R"(","first_timecode":100,"max_timecode":1048575})");
        }
        // 12 is the length of "job-started/", so "job-started/42" leaves "42". A job number not
        // yet handed out falls through to the 404.
        if (resource.rfind("job-started/", 0) == 0 && request.method == "PUT" && KnownJob(resource.substr(12))) {
            return Reply(response, 200, R"({"message":"","metadata":{"b":"new","channel":"News"}})");
        }
        if (resource.rfind("job-finished/", 0) == 0 && request.method == "PUT" && KnownJob(resource.substr(13))) {
            return Reply(response, 200, "{}");
        }
        if (resource.rfind("metadata-schema/", 0) == 0 && request.method == "GET") {
            // The requested id, from position 16 on, is echoed as a bare JSON number: asking for
            // -5 returns an id of -5.
            return Reply(response, 200,
                         R"({"id":)" + resource.substr(16) +
                             R"(,"name":"news","value":{"title":{"mandatory":true,"case":"upper"}}})");
        }
        if (resource == "user" && request.method == "GET") {
            return Reply(response, 200,
                         R"({"login":"user","name":"U","company":"C","eula_version":3,"eula_accepted":"yes",)"
                         R"("reset_password":false})");
        }
        if (resource == "change-password" && request.method == "POST") return ChangePassword(request, response);
        if (resource == "eula-version" && request.method == "POST") return Reply(response, 200, "{}");
        if (resource == "jobs" && request.method == "GET") {
            // A fixed list, independent of the jobs created through POST.
            return Reply(response, 200, R"([{"id":1},{"id":2,"report":{"status":"completed"}}])");
        }
        Reply(response, 404, R"({"message":"Not found"})");
    }

    // Jobs are numbered from 42 on, in the order they were created.
    bool KnownJob(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Compares text, so "042" does not match job 42. With two jobs created nextJob_ is 44, and
        // "42" and "43" are known. This method takes mutex_, so callers must not hold it.
        for (long long id = 42; id < nextJob_; ++id) {
            if (text == std::to_string(id)) return true;
        }
        return false;
    }

    void Logon(const httplib::Request& request, httplib::Response& response) {
        ::Json::Value body;
        ::Json::Reader().parse(request.body, body);
        std::lock_guard<std::mutex> lock(mutex_);
        // isObject is tested first because indexing an array or a string by name would throw. The
        // password is compared with the current one, so after a change the old one is refused.
        if (!body.isObject() || body["login"].asString() != kLogin || body["password"].asString() != password_) {
            return Reply(response, 401, R"({"message":"Invalid login or password"})");
        }
        ++tokens_;
        Reply(response, 200, R"({"message":"","token":"token-)" + std::to_string(tokens_) + R"("})");
    }

    void ChangePassword(const httplib::Request& request, httplib::Response& response) {
        ::Json::Value body;
        ::Json::Reader().parse(request.body, body);
        std::lock_guard<std::mutex> lock(mutex_);
        // A wrong old password gives 400, unlike the 401 of a failed log-on. Tokens already handed
        // out stay valid after a change.
        if (!body.isObject() || body["old_password"].asString() != password_) {
            return Reply(response, 400, R"({"message":"Wrong password"})");
        }
        password_ = body["new_password"].asString();
        Reply(response, 200, "{}");
    }

    // Not owned; null selects plain HTTP.
    const TestPki* pki_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    // Kept after StopServer so that RestartServer can bind the same port.
    int port_ = 0;
    // Guards the members from requests_ down to password_. It is not recursive, which is why
    // Handle gives it up before it calls the hook, KnownJob, Logon or ChangePassword.
    std::mutex mutex_;
    std::vector<Recorded> requests_;
    Hook hook_;
    int expireNext_ = 0;
    bool expireAll_ = false;
    int tokens_ = 0;
    long long nextJob_ = 42;
    std::string wmkId_ = kWmkId;
    std::string password_ = kPassword;
    // Guards slowReleased_ alone.
    std::mutex slowMutex_;
    std::condition_variable slowCondition_;
    bool slowReleased_ = false;
};

// ----------------------------------------------------------- ListenOnLoopback

// Opens a socket listening on a free loopback port; stores the port in `port`.
inline int ListenOnLoopback(const std::string& owner, int& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // sin_port stays 0, so the kernel picks a free port, and getsockname below reads back which
    // one.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The chain stops at the first failing call, so nothing is attempted on an invalid socket. The
    // caller owns the socket that is returned.
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(s, 8) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (s >= 0) ::close(s);
        throw std::runtime_error(owner + " cannot listen");
    }
    port = ntohs(address.sin_port);
    return s;
}

// ----------------------------------------------------------- RawResponder

class RawResponder {
public:
    // Answers every connection with `reply` once the request has arrived
    // (headers and a Content-Length body), then closes it.
    explicit RawResponder(std::string reply) : reply_(std::move(reply)) {
        // The socket must be listening before the thread starts, as Serve polls it straight away.
        socket_ = ListenOnLoopback("raw responder", port_);
        thread_ = std::thread([this] { Serve(); });
    }
    RawResponder(const RawResponder&) = delete;
    RawResponder& operator=(const RawResponder&) = delete;
    ~RawResponder() {
        // Serve sees the flag after its 20 ms poll, or after the client it is busy with. The
        // socket is closed after the join because the thread uses it until then.
        stop_ = true;
        thread_.join();
        ::close(socket_);
    }

    int Port() const { return port_; }
    // Counts accepted connections, including one whose reply is still to be sent.
    int Connections() const { return connections_; }

    // A port on which nothing listens (bound, then closed again).
    static int ClosedPort() {
        int port = 0;
        ::close(ListenOnLoopback("closed port", port));
        return port;
    }

private:
    // Handles one connection at a time; others wait in the listen queue of 8.
    void Serve() {
        while (!stop_) {
            pollfd p{socket_, POLLIN, 0};
            // The short timeout is what lets the loop look at stop_ again; a blocking accept would
            // hang the destructor.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++connections_;
            // Returns on a complete request, but also on a closed connection or after two seconds,
            // and the reply is sent in each case.
            ReadRequest(client);
            size_t sent = 0;
            // send may accept just part of the data, so it continues from `sent`. An empty reply
            // skips the loop, and the client sees the connection close without a byte.
            while (sent < reply_.size()) {
                // MSG_NOSIGNAL turns a client that has hung up into an error result; the SIGPIPE
                // raised otherwise would end the test process.
                const ssize_t n = ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
    }

    static void ReadRequest(int client) {
        std::string data;
        char buffer[4096];
        // npos means that the end of the headers has not been seen yet.
        size_t needed = std::string::npos;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) return;
            data.append(buffer, static_cast<size_t>(n));
            const size_t end = data.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            if (needed == std::string::npos) {
                size_t body = 0;
                // The `at < end` test ignores the same text inside a body. 16 is the length of
                // "Content-Length: ". With the headers ending at 80 and a length of 12, the
                // request is complete at 80 + 4 + 12 = 96 bytes. Without the header the body
                // counts as empty.
                const size_t at = data.find("Content-Length: ");
                if (at != std::string::npos && at < end) body = std::stoul(data.substr(at + 16));
                needed = end + 4 + body;
            }
            if (data.size() >= needed) return;
        }
    }

    std::string reply_;
    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// ---------------------------------------------------------- SilentListener

class SilentListener {
public:
    SilentListener() {
        socket_ = ListenOnLoopback("silent listener", port_);
        thread_ = std::thread([this] { Serve(); });
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener() {
        stop_ = true;
        // The join has to come before the loop over clients_, which the serving thread changes
        // without a lock.
        thread_.join();
        for (const int client : clients_) ::close(client);
        ::close(socket_);
    }

    int Port() const { return port_; }
    // Connections accepted so far.
    int Connections() const { return connections_; }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{socket_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            clients_.push_back(client);  // held open, never read nor answered
            ++connections_;
        }
    }

    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::vector<int> clients_;  // the serving thread's
    std::thread thread_;
};

}  // namespace test_double
