#pragma once

// OnlineService::Client: the client of the online job service, a REST service
// speaking JSON over HTTP or HTTPS. Every operation runs on the caller's
// thread, blocks until the reply has arrived and reports every failure by
// throwing (nothing is caught inside):
//  - transport failure (no connection, time-out, TLS, a request given up
//    through the calling thread's abandon flag, see support/RestClient.hpp):
//    AL::NetworkException;
//  - HTTP status other than 200: 400 AL::BadParameterException,
//    401 AL::UnAuthorizedException, others AL::HttpException, the status as
//    the code and the reply's "message" (or the body) as the text;
//  - status 200 with a non-empty "message": AL::BadParameterException;
//  - a reply that is no JSON: AL::Exception; a reply member of the wrong kind:
//    what the serializer throws.
// A 401 that says "token expired" makes the client log on again once and
// repeat the request, unchanged but for the new token.
//
// Logged texts (log_http_data, log_json_data) never show the password or the
// token. A client is used by one thread at a time and is neither copied nor
// moved (its handlers on the transport point to it).

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "online/JobRecords.hpp"
#include "online/Schema.hpp"
#include "support/Event.hpp"
#include "support/RestClient.hpp"
#include "support/Serializer.hpp"

namespace OnlineService {

inline constexpr const char* kPlainHttpRefusedText =
    "Plain HTTP refused: the log-on would send the password unencrypted. Use https (an https:// address, or a "
    "port other than 80), or allow plain HTTP explicitly (allow_plain_http in the online settings)";

struct ClientSettings : AL::RestClient::ConnectionSettings {
    ClientSettings();
    bool log_http_data = false;  // trace every request into the log (and on standard output)
    bool log_json_data = false;  // log URL, request and reply of every operation as JSON
    // The log-on sends the password: plain HTTP carries it unencrypted, so it
    // is used only when this is set. Otherwise a connection over http is
    // refused before any byte is sent.
    bool allow_plain_http = false;
    // Keys "server", "port", "login", "password", "log_http_data",
    // "log_json_data", "allow_plain_http". Reading a server holding
    // "https://" sets the port to 443 before "port" is read. The password is
    // never written.
    void serialize(AL::Serializer& s);
    // True when requests with these settings would go over plain HTTP.
    bool UsesPlainHttp() const;
};

struct User {
    std::string login;
    std::string name;
    std::string company;
    long long eula_version = 0;
    bool eula_accepted = false;
    bool reset_password = false;
    void serialize(AL::Serializer& s);
};

class Client {
public:
    using LogEvent = AL::Event1<const std::string&>;

    Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Takes the settings, (re)initialises the transport, drops any token and
    // logs on with the settings' login and password. Settings that would use
    // plain HTTP without allow_plain_http are refused (AL::Exception, see
    // kPlainHttpRefusedText) before anything changes or is sent.
    void Connect(const ClientSettings& settings);
    // Stores the credentials and logs on; later requests carry the new token.
    void Logon(const std::string& login, const std::string& password);
    // Registers the job; takes "id", "wmk_id", "first_timecode" and
    // "max_timecode" from the reply when present.
    void CreateJob(Job& job);
    // Reports the start; merges a returned "metadata" object into the job's.
    void JobStarted(Job& job);
    void JobFinished(Job& job);
    // Members of the reply overwrite, others keep their values.
    void GetMetadataSchema(Schema& schema, long long id);
    // Digits after the decimal point in the following request bodies.
    void SetPrecision(int digits) { precision_ = digits; }
    // Stores the credentials and turns on basic authentication with them.
    void SetCredentials(const std::string& login, const std::string& password);
    void GetUser(User& user);
    void ChangePassword(const std::string& old_password, const std::string& new_password);
    void SetEulaVersion(long long version);
    // Appends one job per element of the reply's array.
    void GetJobs(std::list<AL::Ptr<Job>>& jobs);
    // GET of any resource path; the raw reply body.
    std::string Get(const std::string& path);
    // The "message" of a JSON object text when not empty, else the text.
    static std::string GetErrorMessage(const std::string& text);

    const ClientSettings& GetSettings() const { return settings_; }
    LogEvent& OnLog() { return logEvent_; }
    AL::RestClient::Curl& Transport() { return transport_; }

private:
    // Writes or reads the members of a request body or a reply.
    using Members = std::function<void(AL::Serializer&)>;

    void OnCurlLog(const std::string& text);
    void OnTokenExpired();
    // One operation of the common pattern: optional body, request, reply
    // "message" check, reply members, JSON log.
    void Exchange(const char* method, const std::string& path, const Members* body, const Members& reply);
    void Send(const char* method);
    std::string Mask(const std::string& text) const;
    void Log(const std::string& text);

    ClientSettings settings_;
    LogEvent logEvent_;
    int precision_ = 15;
    AL::RestClient::Curl transport_;
};

}  // namespace OnlineService
