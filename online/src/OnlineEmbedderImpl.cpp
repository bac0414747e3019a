/*
 * Carries one online job from log-on to its final report. SetConnection only stores values,
 * OnlineInit logs on with them, and ReadJobMetadata starts a fresh job record, so it has to come
 * before CreateJob. After that the record is sent when the job starts and when it ends, each time
 * with a new status and time. job_ and its flags belong to this embedder, while g_config is shared
 * with others and is touched only under ConfigMutex.
 */
#include "online/OnlineEmbedderImpl.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>

#include "embedder_api/MessageTexts.hpp"
#include "embedder_api/VersionRegistry.hpp"
#include "online/Config.hpp"
#include "support/JsonSerializer.hpp"

namespace QuorvelMedia {

namespace {

// Digits after the decimal point in request bodies.
constexpr int kRequestPrecision = 3;

}  // namespace

COnlineEmbedderImpl::COnlineEmbedderImpl(IEmbedderListener* listener) : onlineListener_(listener) {}

COnlineEmbedderImpl::~COnlineEmbedderImpl() = default;

void COnlineEmbedderImpl::SetConnection(std::string login, std::string password, int port, std::string address) {
    login_ = std::move(login);
    password_ = std::move(password);
    port_ = port;
    address_ = std::move(address);
}

AUDIOSDK_Error COnlineEmbedderImpl::OnlineInit() {
    // There is nobody to send an alarm to, so the error code alone reports this case.
    if (onlineListener_ == nullptr) return AUDIOSDK_ERROR_NULL_LISTENER;
    if (!connected_) SendInfoEvent(onlineListener_, "Connection to " + address_ + ":" + std::to_string(port_));

    OnlineService::ClientSettings settings;
    {
        std::lock_guard<std::mutex> lock(ConfigMutex());
        std::string version =
            std::string(VersionRegistry::GetProductVersion()) + "." + VersionRegistry::GetBuildRevision();
        std::replace(version.begin(), version.end(), ',', '.');
        g_config.productVersion = version;
        OnlineService::ClientSettings& online = g_config.online;
        online.server = address_;
        online.port = port_;
        // Port 80 selects 1 and any other port 2, so 443 and 8080 are treated alike.
        online.protocol = port_ == 80 ? 1 : 2;
        online.login = login_;
        online.password = password_;
        // Takes a private copy under the lock, so the checks and the log-on below work on settings
        // that other embedders cannot change meanwhile. Options not set here, such as
        // allow_plain_http, come from the shared record.
        settings = online;
    }
    // The check comes after the shared record was filled, so g_config keeps the rejected values
    // too.
    if (address_.empty() || port_ <= 0 || login_.empty() || password_.empty()) {
        return SendAlarmEvent(onlineListener_, AUDIOSDK_ERROR_INVALID_CONNECTION_PARAMETERS,
                              "Invalid parameter for connection to vyr (address, port, login, password)");
    }
    // The log-on carries the password: over plain HTTP only when the online
    // settings of the configuration record ask for it.
    if (settings.UsesPlainHttp() && !settings.allow_plain_http) {
        return SendAlarmEvent(onlineListener_, AUDIOSDK_ERROR_INVALID_CONNECTION_PARAMETERS,
                              OnlineService::kPlainHttpRefusedText);
    }
    // The log-on runs outside the lock: it may take up to the request
    // time-out, and other embedders must not wait for it.
    client_.SetPrecision(kRequestPrecision);
    client_.Connect(settings);
    // An exception from Connect skips this line, so after a failed first log-on the next attempt
    // announces the connection again.
    connected_ = true;
    return AUDIOSDK_NO_ERROR;
}

// Gives the time in UTC to the second. A four-digit year makes 20 characters, well within the
// buffer, and gmtime_r fills a local structure, so concurrent calls do not disturb each other.
std::string COnlineEmbedderImpl::GetNowString() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[30];
    const std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

AUDIOSDK_Error COnlineEmbedderImpl::CreateJob() {
    job_.info.creation_date = GetNowString();
    job_.report.start_datetime = GetNowString();
    job_.report.status = Texts::kJobStatusPending;
    {
        // The lock covers only the copying from g_config and is released before the request. Empty
        // host values are not assigned, so those optional members stay out of the request unless
        // already set.
        std::lock_guard<std::mutex> lock(ConfigMutex());
        job_.info.host.product_name = g_config.productName;
        job_.info.host.product_version = g_config.productVersion;
        if (!g_config.hostName.empty()) job_.info.host.name = g_config.hostName;
        if (!g_config.macAddress.empty()) job_.info.host.mac_address = g_config.macAddress;
    }
    client_.SetPrecision(kRequestPrecision);
    client_.CreateJob(job_);
    // The flags change only once the service has accepted the job; if the request throws, they
    // keep their earlier state.
    jobCreated_ = true;
    jobEnded_ = false;
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error COnlineEmbedderImpl::UpdateJobStarted() {
    // Replaces the time set by CreateJob, so the report counts from the real start and not from
    // the creation.
    job_.report.start_datetime = GetNowString();
    job_.report.status = Texts::kJobStatusProcessing;
    client_.SetPrecision(kRequestPrecision);
    client_.JobStarted(job_);
    return AUDIOSDK_NO_ERROR;
}

// Shared last step of the failed, canceled and completed endings, which set the status beforehand.
// jobEnded_ is set after the request, so a report that could not be sent does not mark the job as
// ended.
AUDIOSDK_Error COnlineEmbedderImpl::UpdateJobEnd() {
    job_.report.end_datetime = GetNowString();
    client_.SetPrecision(kRequestPrecision);
    client_.JobFinished(job_);
    jobEnded_ = true;
    return AUDIOSDK_NO_ERROR;
}

void COnlineEmbedderImpl::FailCreatedJob(const std::string& reason) {
    if (JobOpen()) UpdateJobFailed(reason);
}

// Writes the whole job, including its id, in the form SendReport reads back. Precision is 15 here
// instead of the 3 used for requests, so less is lost on the way.
std::string COnlineEmbedderImpl::JobReportText() {
    AL::JsonSerializer writer;
    writer.SetPrecision(15);
    job_.serialize(writer);
    return writer.ToString();
}

void COnlineEmbedderImpl::ResetJob() {
    job_ = OnlineService::Job();
    jobCreated_ = false;
    jobEnded_ = false;
}

AUDIOSDK_Error COnlineEmbedderImpl::ReadJobMetadata() {
    // Resetting before the checks means that even a failed call leaves nothing of the previous job
    // behind.
    ResetJob();
    if (metadataText_.empty()) {
        return SendAlarmEvent(onlineListener_, AUDIOSDK_ERROR_METADATA_MANDATORY_ONLINE, Texts::kMetadataMandatoryText);
    }
    try {
        AL::JsonSerializer reader;
        reader.FromString(metadataText_);
        AL::serialize(reader, job_.info.metadata);
    } catch (const std::exception&) {
        // Not JSON, or members that are lists or objects.
        job_.info.metadata.clear();
        return SendAlarmEvent(onlineListener_, AUDIOSDK_ERROR_METADATA_NOT_JSON, Texts::kMetadataNotJsonText);
    }
    return AUDIOSDK_NO_ERROR;
}

AUDIOSDK_Error COnlineEmbedderImpl::UpdateJobFailed(std::string reason) {
    job_.report.status = Texts::kJobStatusFailed;
    job_.report.error = std::move(reason);
    return UpdateJobEnd();
}

AUDIOSDK_Error COnlineEmbedderImpl::UpdateJobCanceled() {
    job_.report.status = Texts::kJobStatusCanceled;
    return UpdateJobEnd();
}

AUDIOSDK_Error COnlineEmbedderImpl::UpdateJobSuccess() {
    job_.report.status = Texts::kJobStatusCompleted;
    return UpdateJobEnd();
}

AUDIOSDK_Error COnlineEmbedderImpl::GetMetadataSchema(OnlineService::Schema& schema, long long id) {
    client_.SetPrecision(kRequestPrecision);
    client_.GetMetadataSchema(schema, id);
    return AUDIOSDK_NO_ERROR;
}

// Sends the end of a job from saved text, and turns failures of parsing and of sending into two
// different error codes. Members missing from the text keep the values of the current job: if that
// has id 7 and the text names none, the request goes to job 7. Neither job_ nor its flags change.
AUDIOSDK_Error COnlineEmbedderImpl::SendReport(const char* json) {
    if (json == nullptr || *json == '\0') {
        return SendAlarmEvent(onlineListener_, AUDIOSDK_ERROR_REPORT_MISSING,
                              "Missing report in json is mandatory for send report to job");
    }
    // The saved job is read over a copy of the current record, so that a
    // report sent while a job runs does not replace that job's values.
    OnlineService::Job saved = job_;
    try {
        AL::JsonSerializer reader;
        reader.FromString(json);
        saved.serialize(reader);
    } catch (const std::exception&) {
        return SendAlarmEvent(onlineListener_, AUDIOSDK_ERROR_REPORT_NOT_JSON, "Report json parsing error");
    }
    try {
        client_.SetPrecision(kRequestPrecision);
        client_.JobFinished(saved);
    } catch (...) {
        return HandleException(onlineListener_, AUDIOSDK_ERROR_JOB_NOT_FINISHED);
    }
    return AUDIOSDK_NO_ERROR;
}

void COnlineEmbedderImpl::OnClientLog(const std::string& text) { std::cout << "[CURL] " << text << "\n"; }

}  // namespace QuorvelMedia
