#pragma once

// The online layer of an embedder object: the connection to the online job
// service, the record of the current job and the job steps that the mode
// classes call at job start and end (create, started, completed / failed /
// canceled), plus SendReport, through which a caller hands back a report
// text that a failed job end left behind.
//
// Everything runs on the caller's thread and blocks during requests. The job
// steps report failures by the client's exceptions, which reach the caller;
// the job record then keeps the values set before the failing request.

#include <string>

#include "embedder_api/EmbedderInterfaces.hpp"
#include "embedder_api/ModeLayers.hpp"
#include "online/JobRecords.hpp"
#include "online/OnlineClient.hpp"
#include "online/Schema.hpp"

namespace QuorvelMedia {

class COnlineEmbedderImpl : public IOnlineEmbedder {
public:
    explicit COnlineEmbedderImpl(IEmbedderListener* listener);
    ~COnlineEmbedderImpl() override;

    // 50 for a missing text, 51 for one that is not a job, else the mapped
    // code of the job-finished request (49 by default). The text is read into
    // a copy of the job record: the current job keeps its own values.
    AUDIOSDK_Error SendReport(const char* json) override;

    // Connects and logs on: 20 without a listener, 42 for missing connection
    // values; exceptions of the transport and the service reach the caller.
    AUDIOSDK_Error OnlineInit();
    static std::string GetNowString();
    AUDIOSDK_Error CreateJob();
    AUDIOSDK_Error UpdateJobStarted();
    AUDIOSDK_Error UpdateJobEnd();
    AUDIOSDK_Error UpdateJobFailed(std::string reason);
    AUDIOSDK_Error UpdateJobCanceled();
    AUDIOSDK_Error UpdateJobSuccess();
    AUDIOSDK_Error GetMetadataSchema(OnlineService::Schema& schema, long long id);
    void OnClientLog(const std::string& text);

    // The values the online factory was given.
    void SetConnection(std::string login, std::string password, int port, std::string address);

    // Reports a failed job step, only for a job the service has created and
    // whose end it has not been told yet (a job the service does not know
    // cannot end there).
    void FailCreatedJob(const std::string& reason);
    // Whether the service has created the current job and not yet heard its
    // end.
    bool JobOpen() const { return jobCreated_ && !jobEnded_; }
    // The current job as compact JSON with 15 decimals: the report text that
    // a caller hands back through SendReport.
    std::string JobReportText();
    // A fresh job record.
    void ResetJob();
    // Starts a fresh job record whose "metadata" is the metadata text (an
    // object whose members are read as texts): 116 without a text, 117 for a
    // text that is not such an object.
    AUDIOSDK_Error ReadJobMetadata();

protected:
    OnlineService::Client client_;
    OnlineService::Job job_;
    bool connected_ = false;
    std::string login_;
    std::string password_;
    int port_ = 0;
    std::string address_;
    OnlineService::Schema schema_;
    std::string metadataText_;  // the online job's JSON metadata (AddMetadata)
    bool jobCreated_ = false;   // CreateJob succeeded for the current job
    bool jobEnded_ = false;     // a job end reached the service

private:
    IEmbedderListener* onlineListener_;
};

// The online layer joined with the channel-list layer; the mode classes
// derive from it.
class COnlineLumoEmbedderImpl : public COnlineEmbedderImpl, public CLumoCommonEmbedderImpl {
public:
    explicit COnlineLumoEmbedderImpl(IEmbedderListener* listener)
        : COnlineEmbedderImpl(listener), CLumoCommonEmbedderImpl(listener) {}
    ~COnlineLumoEmbedderImpl() override = default;
};

}  // namespace QuorvelMedia
