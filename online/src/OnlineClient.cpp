/*
 * Talks JSON to the online job service through a REST transport. Connect stores the settings,
 * prepares the transport and logs on; the token it obtains then serves the later calls. Most calls
 * describe their request and reply as small serializer functions and hand them to Exchange, which
 * sends, checks for an error message and logs. The stored login and password must stay current,
 * because the transport's token-expired event logs on again with them in the middle of a request.
 */
#include "online/OnlineClient.hpp"

#include <iostream>

#include <json/json.h>

#include "Members.hpp"
#include "support/JsonSerializer.hpp"

namespace OnlineService {

using detail::Member;
using detail::Optional;

namespace {

constexpr const char* kDefaultServer = "localhost";
constexpr int32_t kDefaultPort = 80;
constexpr const char* kDefaultBasePath = "license.webservice/api/1.0/online";

[[noreturn]] void FailBadParameter(const std::string& message) {
    AL::BadParameterException error;
    error.Throw(message);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text
// cannot loop: "a" to "aa" in "ba" matches at 1, then continues from 3. An empty search text would
// match at every position and is turned away first.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

ClientSettings::ClientSettings() {
    server = kDefaultServer;
    port = kDefaultPort;
    basePath = kDefaultBasePath;
}

void ClientSettings::serialize(AL::Serializer& s) {
    Member(s, "server", server);
    // An https server means port 443 unless the record names a port itself.
    if (s.IsReading() && server.find("https://") != std::string::npos) port = 443;
    // Must follow the default above, which would otherwise overwrite the port just read. A record
    // with an https server and no port ends at 443 even if another port was set before.
    Member(s, "port", port);
    Member(s, "login", login);
    // The password is accepted from a record but left out when the settings are written.
    if (s.IsReading()) Member(s, "password", password);
    Member(s, "log_http_data", log_http_data);
    Member(s, "log_json_data", log_json_data);
    Member(s, "allow_plain_http", allow_plain_http);
}

bool ClientSettings::UsesPlainHttp() const {
    try {
        return AL::RestClient::SchemeOf(*this) == "http";
    } catch (const AL::Exception&) {
        return false;  // no request can be made at all; the transport says why
    }
}

void User::serialize(AL::Serializer& s) {
    Member(s, "login", login);
    Member(s, "name", name);
    Member(s, "company", company);
    Member(s, "eula_version", eula_version);
    Member(s, "eula_accepted", eula_accepted);
    Member(s, "reset_password", reset_password);
}

Client::Client() {
    // Both handlers hold a pointer to this object, so the client must stay at the same address
    // while the transport can raise events.
    transport_.OnLog().Subscribe(new AL::Event1<const std::string&>::Handler<Client>(this, &Client::OnCurlLog));
    transport_.OnTokenExpired().Subscribe(new AL::Event::Handler<Client>(this, &Client::OnTokenExpired));
}

Client::~Client() { transport_.Release(); }

// Refuses plain HTTP before anything is changed, so a refused call leaves the earlier settings and
// token in place. Init must come before Logon, which already sends a request through the
// transport.
void Client::Connect(const ClientSettings& settings) {
    if (settings.UsesPlainHttp() && !settings.allow_plain_http) {
        AL::Exception error;
        error.Throw(kPlainHttpRefusedText);
    }
    settings_ = settings;
    transport_.SetErrorTextFormat(1);
    transport_.SetLogHttp(settings_.log_http_data);
    // A token of an earlier connection never travels to this one.
    transport_.SetToken("");
    transport_.Init(settings_);
    Logon(settings_.login, settings_.password);
}

// The credentials are stored first because the request body is built from settings_ and a later
// renewal reuses them. If the exchange throws, SetToken is not reached and the transport keeps the
// token it had.
void Client::Logon(const std::string& login, const std::string& password) {
    settings_.login = login;
    settings_.password = password;
    std::string token;
    const Members body = [this](AL::Serializer& s) {
        Member(s, "login", settings_.login);
        Member(s, "password", settings_.password);
    };
    Exchange("POST", "logon", &body, [&token](AL::Serializer& s) { Member(s, "token", token); });
    transport_.SetToken(token);
}

// The request holds info and report but no id; the service assigns that. The reply fills in the
// id, which JobStarted and JobFinished need for their paths, and may replace the watermark values
// sent.
void Client::CreateJob(Job& job) {
    const Members body = [&job](AL::Serializer& s) {
        detail::Record(s, "info", job.info);
        detail::Record(s, "report", job.report);
    };
    Exchange("POST", "jobs", &body, [&job](AL::Serializer& s) {
        Member(s, "id", job.id);
        Member(s, "wmk_id", job.info.watermarking.wmk_id);
        Optional(s, "first_timecode", job.info.watermarking.first_timecode);
        Optional(s, "max_timecode", job.info.watermarking.max_timecode);
    });
}

void Client::JobStarted(Job& job) {
    const Members body = [&job](AL::Serializer& s) {
        detail::Record(s, "report", job.report);
    };
    // The metadata in the reply, if there is any, is read into the caller's job.
    Exchange("PUT", "job-started/" + std::to_string(job.id), &body,
             [&job](AL::Serializer& s) { Member(s, "metadata", job.info.metadata); });
}

void Client::JobFinished(Job& job) {
    const Members body = [&job](AL::Serializer& s) {
        detail::Record(s, "report", job.report);
    };
    Exchange("PUT", "job-finished/" + std::to_string(job.id), &body, [](AL::Serializer&) {});
}

void Client::GetMetadataSchema(Schema& schema, long long id) {
    Exchange("GET", "metadata-schema/" + std::to_string(id), nullptr,
             [&schema](AL::Serializer& s) { schema.serialize(s); });
}

// Sends nothing by itself; the stored pair is what the next renewal of the token logs on with.
void Client::SetCredentials(const std::string& login, const std::string& password) {
    settings_.login = login;
    settings_.password = password;
    transport_.SetAuthentication(settings_.login, settings_.password);
}

void Client::GetUser(User& user) {
    Exchange("GET", "user", nullptr, [&user](AL::Serializer& s) { user.serialize(s); });
}

void Client::ChangePassword(const std::string& old_password, const std::string& new_password) {
    // Copies are needed because Member takes a non-const reference, for reading as well as
    // writing.
    std::string oldText = old_password;
    std::string newText = new_password;
    const Members body = [&](AL::Serializer& s) {
        Member(s, "old_password", oldText);
        Member(s, "new_password", newText);
    };
    Exchange("POST", "change-password", &body, [](AL::Serializer&) {});
    // Reached only when the service accepted the change; after a failure the old password stays in
    // use for renewals.
    SetCredentials(settings_.login, new_password);
}

void Client::SetEulaVersion(long long version) {
    const Members body = [&version](AL::Serializer& s) {
        Member(s, "ofeeulaversion", version);
    };
    Exchange("POST", "eula-version", &body, [](AL::Serializer&) {});
}

// Does not go through Exchange, because a good reply is a list at the top level while an error is
// an object with a message. Jobs are read into a local list and appended at the end, so the
// caller's list is untouched if anything throws.
void Client::GetJobs(std::list<AL::Ptr<Job>>& jobs) {
    transport_.SetPath("jobs");
    transport_.ClearBody();
    Send("GET");
    const std::string& reply = transport_.GetResponseBody();
    AL::JsonSerializer reader;
    reader.FromString(reply);  // throws for text that is no JSON
    Json::Value root;
    Json::Reader().parse(reply, root, true);
    // The object test guards the lookup: jsoncpp does not allow access by name on an array.
    if (root.isObject() && root["message"].isString() && !root["message"].asString().empty()) {
        FailBadParameter(root["message"].asString());
    }
    if (!root.isArray()) {
        AL::Exception error;
        error.Throw("Invalid reply of the online job service: a list of jobs expected");
    }
    std::list<AL::Ptr<Job>> read;
    AL::serialize(reader, read);
    if (settings_.log_json_data) {
        Log(transport_.GetRequest().url);
        AL::JsonSerializer writer;
        writer.SetPrecision(precision_);
        AL::serialize(writer, read);
        Log(Mask(writer.ToStyledString()));
    }
    // Logging has to come before this, since splice leaves the local list empty.
    jobs.splice(jobs.end(), read);
}

// Returns the raw reply without looking for an error message in it.
std::string Client::Get(const std::string& path) {
    transport_.SetPath(path);
    transport_.ClearBody();
    Send("GET");
    return transport_.GetResponseBody();
}

std::string Client::GetErrorMessage(const std::string& text) {
    Json::Value root;
    Json::Reader reader;
    try {
        if (reader.parse(text, root, true) && root.isObject() && root["message"].isString() &&
            !root["message"].asString().empty()) {
            return root["message"].asString();
        }
    } catch (const std::exception&) {
        // Not JSON: the text itself.
    }
    return text;
}

// The body function may run twice, for the request and for the log, and the reply function may run
// first to read and then to write. Both must therefore be repeatable and work in either direction.
void Client::Exchange(const char* method, const std::string& path, const Members* body, const Members& reply) {
    transport_.SetPath(path);
    if (body != nullptr) {
        AL::JsonSerializer writer;
        writer.SetPrecision(precision_);
        (*body)(writer);
        transport_.SetJsonBody(writer.ToString());
    } else {
        transport_.ClearBody();
    }
    Send(method);

    AL::JsonSerializer reader;
    reader.FromString(transport_.GetResponseBody());
    std::string message;
    Member(reader, "message", message);
    // The message is checked before the reply function runs, so a refused call does not alter the
    // caller's objects.
    if (!message.empty()) FailBadParameter(message);
    reply(reader);

    if (!settings_.log_json_data) return;
    Log(transport_.GetRequest().url);
    if (body != nullptr) {
        AL::JsonSerializer writer;
        writer.SetPrecision(precision_);
        (*body)(writer);
        Log(Mask(writer.ToStyledString()));
    }
    // The log shows the reply as written back from the values read, so members the reply function
    // does not name do not appear.
    AL::JsonSerializer writer;
    writer.SetPrecision(precision_);
    Member(writer, "message", message);
    reply(writer);
    Log(Mask(writer.ToStyledString()));
}

void Client::Send(const char* method) {
    const std::string name = method;
    if (name == "GET") {
        transport_.Get();
    } else if (name == "POST") {
        // Methods other than GET and POST go out as PUT.
        transport_.Post();
    } else {
        transport_.Put();
    }
}

std::string Client::Mask(const std::string& text) const {
    std::string masked = AL::RestClient::MaskCredentials(text);
    // Before the first log-on the token is empty, and ReplaceAll then leaves the text alone.
    ReplaceAll(masked, transport_.GetToken(), AL::RestClient::kMask);
    ReplaceAll(masked, settings_.password, AL::RestClient::kMask);
    return masked;
}

void Client::Log(const std::string& text) { logEvent_.Raise(text); }

void Client::OnCurlLog(const std::string& text) {
    const std::string masked = Mask(text);
    logEvent_.Raise(masked);
    std::cout << "[CURL] " << masked << '\n' << std::flush;
}

void Client::OnTokenExpired() {
    // The log-on replaces the pending request; the repeated request must go
    // out as it was, with only the token new.
    const AL::RestClient::Request saved = transport_.GetRequest();
    try {
        // Logon runs through Exchange, which sets its own path and body on the transport; without
        // the saved copy the pending request would be lost.
        Logon(settings_.login, settings_.password);
    } catch (...) {
        transport_.SetRequest(saved);
        throw;
    }
    transport_.SetRequest(saved);
}

}  // namespace OnlineService
