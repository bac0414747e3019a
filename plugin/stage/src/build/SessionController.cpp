/*
 * Keeps a stage configuration's embedder session in step with the settings and host parameters,
 * and publishes its state to the view. UpdateSession decides whether a rebuild is due, closes the
 * old session, gathers the job data into a plan, then creates, configures and initialises the new
 * embedder from it. Replaced sessions wait in a retired list until ReleaseRetired frees them. A
 * step that fails leaves the session in place with a status naming the failure, which UpdateStatus
 * later turns into the fields shown to the user.
 */
#include "SessionController.hpp"

#include <algorithm>
#include <cfenv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "EmbedderLibrary.hpp"
#include "plugin/host/Logging.hpp"
#include "plugin/stage/EmbedderErrorText.hpp"
#include "plugin/stage/StageConstants.hpp"

namespace quorvel::LUMO_STAGE_NS {

namespace {

constexpr int kInvalidLogin = 43;
constexpr int kServerUnreachable = 47;
// The base class answers 10 for an operation the mode lacks; here it also stands for an offline
// mode the library does not support, found before a creation is tried.
constexpr int kNotInThisMode = 10;
constexpr int kNoOnlineSupport = 13;
// A latched watermarking error rebuilds the session at most once in this.
constexpr int64_t kRebuildInterval = 4'999'999'999;  // ns
// The first regular resynchronisation (every 12 h) falls due a minute after
// the start.
constexpr int64_t kFirstResynchronisationOffset = 719 * 60;  // s

// The steady clock does not jump when the system time is set, so the rebuild and underrun
// intervals measured with it stay right. Its values are useful only as differences.
int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t WallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// A JSON string literal of the text, escaped as JSON writers do.
std::string JsonString(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters. As unsigned values they fail it, so UTF-8 sequences go through
        // unchanged.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += kHex[u >> 4];
                    out += kHex[u & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// A file that cannot be opened gives the same empty string as an empty file, so the caller cannot
// tell the two apart.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

StageClocks DefaultStageClocks() { return {&SteadyNanoseconds, &WallSeconds}; }

// The settings and view pointers lead into the owner's state, so the owner must outlive the
// controller. Changes made through them are changes to the owner's own data.
SessionController::SessionController(CCloudProcessing& owner, bool fileMode)
    : owner_(owner),
      settings_(&owner.State().settings),
      view_(&owner.State().vu),
      fileMode_(fileMode),
      clocks_(DefaultStageClocks()) {}

SessionController::~SessionController() = default;

// The new address is used by the next online creation. NeedsNewSession does not compare it, so a
// change here does not by itself replace a running session.
void SessionController::SetOnlineServer(int port, const char* host) {
    onlinePort_ = port;
    onlineHost_ = host != nullptr ? host : "";
}

// Needs a session in the configuration. The embedder is not destroyed here: it stays with the
// session until CloseSession.
void SessionController::Fail(StageConfiguration& c, CloudWmStatus status) {
    c.session->SetStatus(status);
    if (c.on) QUORVEL_LOG(ERROR, name_ << ":Quorvel can NOT start");
}

// Parks the session instead of deleting it, since another user may still hold a pointer to it;
// ReleaseRetired is told which one to spare. An empty configuration adds nothing, so the list
// holds no null entries.
void SessionController::Retire(StageConfiguration& c) {
    if (c.session) retired_.push_back(std::move(c.session));
    c.session.reset();
}

// Frees every retired session but the one passed in. With null all of them go, because no entry is
// null.
void SessionController::ReleaseRetired(const EmbedderSession* inUse) {
    std::erase_if(retired_, [inUse](const std::unique_ptr<EmbedderSession>& s) { return s.get() != inUse; });
}

// The order matters: the old embedder is finalised before PrepareSession overwrites the job data
// and the configuration's mode, and PrepareSession must run before BuildSession, which works from
// the values it applied.
void SessionController::UpdateSession(StageConfiguration& c) {
    if (!NeedsNewSession(c)) return;
    if (c.session) CloseSession(c, true);
    const SessionPlan plan = PrepareSession(c);
    BuildSession(c, plan);
}

// Covers both halves of a rebuild: finalising the present session, which happens only to an
// initialised one, and creating the next, which follows the online setting.
bool SessionController::ReachesNetwork(const StageConfiguration& c) const {
    const bool closingOnline = c.session && c.session->IsOnline() && c.session->IsInitialized();
    return closingOnline || settings_->online_mode;
}

// More than a query: it refreshes the switches in the configuration from the host parameters, may
// turn online mode on in the settings, and may latch a rebuild request. The settings must be read
// after this, not before.
bool SessionController::NeedsNewSession(StageConfiguration& c) {
    const Parameters& host = HostParameters();
    CCloudSettings& settings = *settings_;

    c.on = settings.on.Get();
    // For file jobs the mere presence of one of these parameters switches the stage on, even with
    // an empty value, and a login parameter selects online mode whatever the settings say.
    if (fileMode_) {
        if (host.Find("QUORVEL_MetadataFilePath") || host.Find("QUORVEL_UniqueContentId") ||
            host.Find("QUORVEL_ChannelName")) {
            c.on = true;
        }
        if (host.Find("QUORVEL_Login")) settings.online_mode = true;
    }
    // An absent parameter leaves the earlier value of these two switches standing, whereas the
    // affinity is reset on each pass and so falls back to unset when its parameter disappears or
    // cannot be parsed.
    if (const std::optional<bool> silent = host.GetBool("QUORVEL_SilentOnError")) c.silentOnError = *silent;
    if (const std::optional<bool> proAudio = host.GetBool("QUORVEL_ProAudio")) c.proAudio = *proAudio;
    c.affinity = kAffinityUnset;
    if (const std::optional<std::string> affinity = host.Find("QUORVEL_Affinity")) {
        if (const std::optional<uint64_t> mask = ParseAffinityText(*affinity)) {
            c.affinity = *mask;
        } else {
            QUORVEL_LOG(ERROR, name_ << ": invalid QUORVEL_Affinity '" << *affinity << "'");
        }
    }
    onlineActive_ = settings.online_mode;

    if (c.starting) {
        // A session being started elsewhere counts as the session, with the
        // channel it is being started for.
        return c.startingChannel != settings.channelname || c.login != settings.online_login ||
               c.password != settings.online_passwd || c.online != settings.online_mode || c.on != c.appliedOn;
    }
    // Without a session there is nothing to compare. A session whose creation failed still counts
    // as one, so it is retried only when one of the conditions below holds.
    if (!c.session) return true;
    if (c.session->Status() == CloudWmStatus::WMError) {
        const int64_t now = clocks_.monotonicNanoseconds();
        // With the last rebuild at 10 s, an error seen at 13 s is left alone, while at 15 s the
        // difference of 5,000,000,000 ns exceeds the limit and a rebuild is requested.
        if (now - lastRebuildTime_ > kRebuildInterval) {
            lastRebuildTime_ = now;
            rebuildRequested_ = true;
            QUORVEL_LOG(WARN, name_ << ": watermarking error latched, rebuilding Quorvel");
        }
    }
    // The request stays set until PrepareSession clears it, so it is not lost if the caller does
    // not rebuild at once.
    return rebuildRequested_ || c.channelName != settings.channelname || c.login != settings.online_login ||
           c.password != settings.online_passwd || c.online != settings.online_mode || c.on != c.appliedOn;
}

// The values that won in ReadSettings are written back to the settings as well as to the
// configuration. Otherwise a login or password given by the host would differ from the settings on
// every later check, and the session would be rebuilt each time.
SessionPlan SessionController::PrepareSession(StageConfiguration& c) {
    CCloudSettings& settings = *settings_;
    rebuildRequested_ = false;
    c.appliedOn = c.on;
    // Must be set before ReadSettings, which passes the mode on when it parses the metadata file.
    c.online = settings.online_mode;
    ReadSettings(c);
    settings.channelname = jobMetadata_.channel_name;
    settings.online_login = jobMetadata_.login;
    c.login = jobMetadata_.login;
    settings.online_passwd = jobMetadata_.password;
    c.password = jobMetadata_.password;
    return SessionPlan{jobMetadata_, inputFileName_};
}

// CreateSession leaves a session in the configuration even when it fails, so a status can be set
// on every path. Each configuring step ends the build on the first error with the status for its
// stage, and only a full pass reaches Ready.
void SessionController::BuildSession(StageConfiguration& c, const SessionPlan& plan) {
    const int created = CreateSession(c);
    if (created != 0) {
        if (created == kInvalidLogin) {
            c.session->SetStatus(CloudWmStatus::InvalidLogin);
        } else {
            // An unreachable service (47) is a creation failure like any other.
            QUORVEL_LOG(ERROR, name_ << " QUORVEL: " << EmbedderErrorText(created));
            c.session->SetStatus(CloudWmStatus::CreateFail);
        }
        if (c.on) QUORVEL_LOG(ERROR, name_ << ":Quorvel can NOT start");
        return;
    }
    QUORVEL_LOG(VERB4, name_ << " QUORVEL: CreateLumoLiveAudioEmbedder success");
    EmbedderSession& s = *c.session;
    // A switched-off stage still creates the embedder, which fills the channel list, but stops
    // before configuring it. Closing such a session destroys the embedder without finalising it.
    if (!c.on) {
        s.SetStatus(CloudWmStatus::Off);
        return;
    }
    if (const int r = s.SetBitsPerSample(32); r != 0) {
        QUORVEL_LOG(ERROR, name_ << " SetBpS " << r << ": " << EmbedderErrorText(r));
        return Fail(c, CloudWmStatus::Configure);
    }
    if (const int r = s.SetChannels(2); r != 0) {
        QUORVEL_LOG(ERROR, name_ << " SetChannels " << r << ": " << EmbedderErrorText(r));
        return Fail(c, CloudWmStatus::Configure);
    }
    c.channelName = plan.jobMetadata.channel_name;
    if (c.channelName.empty()) {
        QUORVEL_LOG(ERROR, name_ << " SetChannelName: channel is empty");
        return Fail(c, CloudWmStatus::Configure);
    }
    QUORVEL_LOG(VERB, "Selecting channel " << c.channelName);
    const bool certification = c.channelName == "certif";
    s.noResynchronisation.store(certification);
    if (certification) QUORVEL_LOG(INFO, name_ << ": certification channel -> timecode resync disabled");
    // Online the channel travels as JSON metadata, offline through its own setter. For a channel
    // named News the text is {"channel_name": "News"}; quotes and backslashes in a name are
    // escaped, so they cannot break the object.
    if (c.online) {
        const std::string metadata = "{\"channel_name\": " + JsonString(c.channelName) + "}";
        if (const int r = s.AddMetadata(metadata.c_str()); r != 0) {
            QUORVEL_LOG(ERROR, name_ << " AddMetadata '" << metadata << "' " << r << ": " << EmbedderErrorText(r));
            return Fail(c, CloudWmStatus::BadChannel);
        }
    } else {
        if (const int r = s.SetChannelName(c.channelName.c_str()); r != 0) {
            QUORVEL_LOG(ERROR,
                        name_ << " SetChannelName '" << c.channelName << "' " << r << ": " << EmbedderErrorText(r));
            return Fail(c, CloudWmStatus::BadChannel);
        }
        // Zero stands for no known identifier. UpdateStatusFields shows this value until the
        // session itself announces one.
        c.channelId = 0;
        for (std::size_t i = 0; i < c.channelNames.size(); ++i) {
            if (c.channelNames[i] == c.channelName) c.channelId = c.channelId == 0 ? c.channelIds[i] : 0;
        }
    }
    if (ApplyFileJobSettings(c, plan) != 0) return Fail(c, CloudWmStatus::Configure);

    int initialised;
    {
        // Floating-point exceptions raised inside Initialize are discarded.
        std::fenv_t saved;
        // Also switches to non-stop mode, so a division by zero inside the library cannot trap on
        // a thread where the host has enabled traps. Restoring the saved environment brings back
        // the host's flags and trap settings.
        std::feholdexcept(&saved);
        initialised = s.Initialize();
        std::feclearexcept(FE_ALL_EXCEPT);
        std::fesetenv(&saved);
    }
    if (initialised != 0) {
        QUORVEL_LOG(ERROR, name_ << " Initialize " << initialised << ": " << EmbedderErrorText(initialised));
        return Fail(c, CloudWmStatus::Initialize);
    }
    // Twelve hours are 43200 s and the offset is 43140 s, so 60 s remain until the first
    // resynchronisation is due.
    s.lastResynchronisation = clocks_.wallSeconds() - kFirstResynchronisationOffset;
    s.SetStatus(CloudWmStatus::Ready);
    QUORVEL_LOG(VERB5, name_ << ": Quorvel ready to start");
}

// Later sources override earlier ones: first the stored settings, then the metadata file of a file
// job, then the host parameters. The record is reset first so that nothing from the previous job
// survives.
void SessionController::ReadSettings(StageConfiguration& c) {
    const Parameters& host = HostParameters();
    jobMetadata_.Reset();
    inputFileName_.clear();
    jobMetadata_.channel_name = settings_->channelname;
    jobMetadata_.login = settings_->online_login;
    jobMetadata_.password = settings_->online_passwd;
    if (fileMode_) {
        // Presence decides, not content: an empty QUORVEL_InputFileName still hides
        // INPUT_FILENAME, and no file name is then set.
        if (const auto name = host.Find("QUORVEL_InputFileName")) {
            inputFileName_ = *name;
        } else if (const auto fallback = host.Find("INPUT_FILENAME")) {
            inputFileName_ = *fallback;
        }
        if (const auto path = host.Find("QUORVEL_MetadataFilePath"); path && !path->empty()) {
            ReadJobMetadataText(jobMetadata_, ReadWholeFile(*path), c.online);
        }
    }
    // For login, password and channel an empty parameter counts as absent. It neither erases the
    // stored value nor marks the field as supplied by the host.
    const auto nonEmpty = [&host](const char* key) -> std::optional<std::string> {
        std::optional<std::string> value = host.Find(key);
        if (value && value->empty()) value.reset();
        return value;
    };
    const std::optional<std::string> login = nonEmpty("QUORVEL_Login");
    const std::optional<std::string> password = nonEmpty("QUORVEL_Password");
    const std::optional<std::string> channel = nonEmpty("QUORVEL_ChannelName");
    // UpdateStatusFields uses these three flags to hide the input fields whose value the host
    // dictates.
    loginFromHost_ = login.has_value();
    passwordFromHost_ = password.has_value();
    channelFromHost_ = channel.has_value();
    if (login) jobMetadata_.login = *login;
    if (password) jobMetadata_.password = *password;
    if (channel) jobMetadata_.channel_name = *channel;
    if (!fileMode_) return;

    // From here on an empty parameter does replace the value from the metadata file.
    // ApplyFileJobSettings skips empty fields offline, so this is a way to suppress one.
    if (const auto id = host.Find("QUORVEL_UniqueContentId")) {
        jobMetadata_.content_reference = *id;
    } else if (const auto dummy = host.Find("QUORVEL_DummyContentId")) {
        jobMetadata_.content_reference = *dummy;
    }
    if (const auto duration = host.Find("QUORVEL_FileDuration")) {
        jobMetadata_.duration = *duration;
    } else if (fileLength_ > 0) {
        // A known file length also replaces a duration from the metadata file. The largest 32-bit
        // value, 2147483647, needs 10 digits and the terminator, which fits in 16 bytes.
        char seconds[16];
        std::snprintf(seconds, sizeof(seconds), "%d", fileLength_);
        jobMetadata_.duration = seconds;
    }
    if (const auto offset = host.Find("QUORVEL_FileOffset")) jobMetadata_.offset = *offset;
    if (const auto bbis = host.Find("QUORVEL_BBis")) {
        jobMetadata_.metadata_3 = *bbis;
    } else if (const auto third = host.Find("QUORVEL_Metadata3")) {
        jobMetadata_.metadata_3 = *third;
    }
    static constexpr struct {
        const char* key;
        std::string JobMetadataRecord::*field;
    } kLater[] = {{"QUORVEL_Metadata4", &JobMetadataRecord::metadata_4},
                  {"QUORVEL_Metadata5", &JobMetadataRecord::metadata_5},
                  {"QUORVEL_Metadata6", &JobMetadataRecord::metadata_6},
                  {"QUORVEL_Metadata7", &JobMetadataRecord::metadata_7},
                  {"QUORVEL_Metadata8", &JobMetadataRecord::metadata_8}};
    // Each entry pairs a key with a pointer to the record's member, so a further metadata field
    // needs only another row.
    for (const auto& later : kLater) {
        if (const auto value = host.Find(later.key)) jobMetadata_.*later.field = *value;
    }
}

// Replaces the session and fills the channel lists. Besides the embedder's own codes it returns 13
// or 10 when the library lacks the wanted mode. After a late error the embedder already exists and
// stays with the session.
int SessionController::CreateSession(StageConfiguration& c) {
    c.channelNames.clear();
    c.channelIds.clear();
    Retire(c);
    c.session.reset(new EmbedderSession(name_));
    EmbedderSession& s = *c.session;
    // Has to precede the creation calls: an online log-on can take long, and only a flag already
    // in place can abandon it. Event logging is set early too, because the embedder may raise
    // events during creation.
    s.SetAbandonFlag(abandonFlag_);
    s.eventLogging.store(c.appliedOn);

    int result;
    if (c.online) {
        if (c.appliedOn) {
            QUORVEL_LOG(INFO,
                        "Using Quorvel online mode, " << onlineHost_ << ":" << onlinePort_ << " (" << c.login << ")");
        }
        const bool supported = fileMode_ ? IsSupportedFileOnline() : IsSupportedLiveOnline();
        if (!supported) {
            if (c.appliedOn) {
                QUORVEL_LOG(WARN, (fileMode_ ? "Quorvel !IsSupportedFileOnline" : "Quorvel !IsSupportedLiveOnline"));
            }
            result = kNoOnlineSupport;
        } else if (fileMode_) {
            result = s.CreateFileOnline(c.login.c_str(), c.password.c_str(), onlinePort_, onlineHost_.c_str());
        } else {
            result = s.CreateLiveOnline(c.login.c_str(), c.password.c_str(), onlinePort_, onlineHost_.c_str());
        }
    } else {
        if (c.appliedOn) QUORVEL_LOG(INFO, "Using Quorvel offline mode");
        const bool supported = fileMode_ ? IsSupportedFile() : IsSupportedLive();
        if (!supported) {
            result = kNotInThisMode;
        } else {
            result = fileMode_ ? s.CreateFileOffline() : s.CreateLiveOffline();
        }
    }
    if (result != 0) {
        if (c.appliedOn) QUORVEL_LOG(WARN, "Quorvel Creation failed");
        return result;
    }
    if (fileMode_) {
        if (const auto path = HostParameters().Find("QUORVEL_ReportPath")) {
            QUORVEL_LOG(VERB2, "Report path is " << *path);
            if (const int r = s.SetReportPath(path->c_str()); r != 0) {
                QUORVEL_LOG(WARN, "Quorvel SetReportPath failed");
                return r;
            }
        }
    }
    char** names = nullptr;
    long long* identifiers = nullptr;
    unsigned long count = 0;
    if (const int r = s.GetChannelNameIDList(names, identifiers, count); r != 0) return r;
    QUORVEL_LOG(VERB2, name_ << " has " << count << " channels");
    for (unsigned long i = 0; i < count; ++i) {
        // Missing arrays or entries become an empty name or a zero identifier instead of being
        // skipped. Both lists therefore keep the same length, and an index found in one is valid
        // in the other.
        const char* channel = names != nullptr && names[i] != nullptr ? names[i] : "";
        const int64_t identifier = identifiers != nullptr ? identifiers[i] : 0;
        QUORVEL_LOG(VERB2, name_ << " channel " << identifier << ":" << channel);
        c.channelNames.emplace_back(channel);
        c.channelIds.push_back(identifier);
    }
    return 0;
}

int SessionController::ApplyFileJobSettings(StageConfiguration& c) {
    return ApplyFileJobSettings(c, SessionPlan{jobMetadata_, inputFileName_});
}

// Returns 1 without a session and 0 for a live one, which has no file job. Otherwise the first
// setter that fails ends it with its code, and the settings made before that remain in effect.
int SessionController::ApplyFileJobSettings(StageConfiguration& c, const SessionPlan& plan) {
    if (!c.session) return 1;
    if (!fileMode_) return 0;
    EmbedderSession& s = *c.session;
    if (!plan.inputFileName.empty()) {
        QUORVEL_LOG(VERB2, "Setting InputFileName: " << plan.inputFileName);
        if (const int r = s.SetInputFileName(plan.inputFileName.c_str()); r != 0) {
            QUORVEL_LOG(WARN, "QUORVEL failed to set InputFileName");
            return r;
        }
    }
    const JobMetadataRecord& m = plan.jobMetadata;
    // Offline each filled field goes through a setter of its own; online the whole record is sent
    // as one JSON text further down.
    if (!s.IsOnline()) {
        if (!m.content_reference.empty()) {
            QUORVEL_LOG(VERB2, "Setting UniqueContentId: " << m.content_reference);
            if (const int r = s.SetUniqueContentId(m.content_reference.c_str()); r != 0) {
                QUORVEL_LOG(WARN, "SetUniqueContentId failed");
                return r;
            }
        }
        if (!m.channel_name.empty()) {
            QUORVEL_LOG(VERB2, "Setting ChannelName: " << m.channel_name);
            if (const int r = s.SetChannelName(m.channel_name.c_str()); r != 0) {
                QUORVEL_LOG(WARN, "SetChannelName failed");
                return r;
            }
        }
        if (!m.duration.empty()) {
            QUORVEL_LOG(VERB2, "Setting FileDuration: " << m.duration);
            // A text that is no number, or out of range, throws (the caller's
            // operation ends with it).
            if (const int r = s.SetFileDuration(std::stoll(m.duration)); r != 0) {
                QUORVEL_LOG(WARN, "SetFileDuration failed");
                return r;
            }
        }
        if (!m.offset.empty()) {
            QUORVEL_LOG(VERB2, "Setting FileOffset: " << m.offset);
            // Like the duration above, text that does not begin with a number throws instead of
            // returning a code. Fractions are kept: 1.5 arrives as one and a half seconds.
            if (const int r = s.SetFileOffset(std::stod(m.offset)); r != 0) {
                QUORVEL_LOG(WARN, "SetFileOffset failed");
                return r;
            }
        }
        for (const std::string* text :
             {&m.metadata_3, &m.metadata_4, &m.metadata_5, &m.metadata_6, &m.metadata_7, &m.metadata_8}) {
            // The first empty field ends the list. With metadata_3 and metadata_5 filled but
            // metadata_4 empty, only metadata_3 is sent; the call carries no position, just the
            // text.
            if (text->empty()) break;
            QUORVEL_LOG(VERB2, "AddMetadata: " << *text);
            if (const int r = s.AddMetadata(text->c_str()); r != 0) {
                QUORVEL_LOG(WARN, "AddMetadata failed");
                return r;
            }
        }
        return 0;
    }
    std::string json;
    // A record that cannot be written is only logged. The session goes on with the channel name
    // that BuildSession has already sent.
    if (!WriteJobMetadataJson(m, json)) {
        QUORVEL_LOG(WARN, "QUORVEL failed to create JSON metadata");
        return 0;
    }
    QUORVEL_LOG(VERB2, "Setting metadata to\n" << json);
    if (const int r = s.AddMetadata(json.c_str()); r != 0) {
        QUORVEL_LOG(WARN, "AddMetadata failed");
        return r;
    }
    return 0;
}

// The session is retired whatever the result, so a failed close does not keep the configuration
// from getting a new one. Having no session counts as success.
int SessionController::CloseSession(StageConfiguration& c, bool restart) {
    if (!c.session) return 0;
    const int result = CloseEmbedder(*c.session, restart);
    Retire(c);
    return result;
}

void SessionController::Retire(std::unique_ptr<EmbedderSession> session) {
    if (session) retired_.push_back(std::move(session));
}

// Carries on after an error, so a failed report or Finalize does not keep the embedder from being
// destroyed; any failure makes the result -1. The session object itself is left for the caller to
// retire.
int SessionController::CloseEmbedder(EmbedderSession& s, bool restart) {
    bool failed = false;
    if (s.IsInitialized()) {
        if (fileMode_) {
            // Must come before Finalize, which ends the job. The first argument is true for a real
            // end and false when the session is closed only to be rebuilt.
            if (const int r = s.SetReportStatus(!restart, true); r != 0) {
                QUORVEL_LOG(ERROR, name_ << " SetReportStatus " << r << ": " << EmbedderErrorText(r));
                failed = true;
            }
        }
        // The session's handle keeps SIGPIPE from ending the process while
        // an online job is being finished on this thread.
        const char* report = nullptr;
        // Online, a failing Finalize is not yet a failure of the close: the report it handed back
        // is sent separately, and only if that fails too is the error logged and counted. Offline
        // there is no second attempt.
        if (const int r = s.Finalize(&report); r != 0) {
            if (s.IsOnline()) {
                if (const int sent = s.SendReport(report); sent != 0) {
                    QUORVEL_LOG(ERROR, name_ << " SendReport " << sent << ": " << EmbedderErrorText(sent));
                    // The service did not hear the job's end: its report
                    // stays in the log, from which it can be sent again.
                    if (report != nullptr && *report != '\0') {
                        QUORVEL_LOG(ERROR, name_ << " job report not delivered: " << report);
                    }
                    failed = true;
                }
            } else {
                QUORVEL_LOG(ERROR, name_ << " Finalize " << r << ": " << EmbedderErrorText(r));
                failed = true;
            }
        }
    }
    // Separate from the block above because an embedder can exist without being initialised, when
    // the stage is off or its configuration failed.
    if (s.HasEmbedder()) {
        if (const int r = s.Destroy(); r != 0) {
            QUORVEL_LOG(ERROR, name_ << " Destroy " << r << ": " << EmbedderErrorText(r));
            failed = true;
        }
    }
    return failed ? -1 : 0;
}

// A stage that is off answers true, so that it is not taken for one whose creation failed.
bool SessionController::HasEmbedder(const StageConfiguration& c) const {
    if (!c.on) return true;
    return c.session && c.session->HasEmbedder();
}

bool SessionController::IsOnline(const StageConfiguration& c) const { return c.session && c.session->IsOnline(); }

// Only a session that is ready or running announces a delay; otherwise the default fraction is
// returned. The session's own status is read, so an underrun shown in the view alone does not
// change the delay.
DelayFraction SessionController::EstimatedDelay(const StageConfiguration& c, int ioFrames) const {
    if (!c.appliedOn || !c.session) return {};
    const CloudWmStatus status = c.session->Status();
    if (status != CloudWmStatus::Ready && status != CloudWmStatus::Running) return {};
    return ReduceFraction(AnnouncedDelay(ioFrames, fileMode_), kStageSampleRate);
}

// The first match decides: a forced state, an existing session, one being started, or none. A
// forced state changes only the status and error fields; channel and identifier keep what they
// last showed.
void SessionController::UpdateStatusFields(const StageConfiguration& c) {
    CCloudView& v = *view_;
    const int32_t forced = forcedState_.load();
    if (forced != 0) {
        v.status = forced == 2 ? CloudWmStatus::NotUsed : CloudWmStatus::Off;
        v.error = false;
        v.display_error = false;
    } else if (c.session) {
        EmbedderSession& s = *c.session;
        const CloudWmStatus status = s.Status();
        v.status = status;
        if (s.HasEmbedder()) {
            if (c.appliedOn) {
                v.cur_channel = c.channelName;
                // An identifier announced by the running session takes precedence over the one
                // found in the channel list.
                const int64_t announced = s.currentIdentifier.load();
                v.cur_id = announced != 0 ? announced : c.channelId;
            } else {
                v.cur_id = 0;
                v.cur_channel.clear();
            }
            v.online_possible = s.IsOnline();
        } else {
            v.cur_id = 0;
            v.cur_channel.clear();
            v.online_possible = false;
        }
        if (status == CloudWmStatus::Running) {
            const int64_t total = s.underrunTotal.load();
            const int64_t now = clocks_.monotonicNanoseconds();
            // The growth of the counter is noticed here, so its time is that of this call. If the
            // total goes from 4 to 5 as seen at 10 s, the underrun is shown until just before 13
            // s, and a further rise restarts the interval.
            if (total != s.underrunSeenTotal) {
                s.underrunSeenTotal = total;
                s.underrunSeenTime = now;
            }
            if (total != 0 && now - s.underrunSeenTime <= 2'999'999'999) {
                v.status = CloudWmStatus::Underrun;
                v.error = true;
                v.display_error = c.appliedOn;
            } else {
                v.error = false;
                v.display_error = false;
            }
        } else if (status == CloudWmStatus::Off || status == CloudWmStatus::NotUsed) {
            v.error = false;
            v.display_error = false;
        } else {
            v.error = true;
            v.display_error = c.appliedOn;
        }
    } else if (c.starting) {
        // The next session is being made (an online log-on may take long):
        // the status a new session starts with, not yet an error.
        v.status = CloudWmStatus::NoDLL;
        v.cur_id = 0;
        v.cur_channel.clear();
        v.online_possible = false;
        v.error = false;
        v.display_error = false;
    } else {
        // Having no session is an error only if the stage was meant to be on; a stage that is off
        // simply shows Off.
        v.status = c.appliedOn ? CloudWmStatus::CreateFail : CloudWmStatus::Off;
        v.cur_id = 0;
        v.cur_channel.clear();
        v.online_possible = false;
        v.error = c.appliedOn;
        v.display_error = c.appliedOn;
    }
    v.show.online_select = true;
    v.show.online_mode = c.online;
    v.show.login = c.online && !loginFromHost_;
    v.show.password = c.online && !passwordFromHost_;
    v.show.channelname = !channelFromHost_;
}

// Works on the view's copy: sorting the configuration's own names would break their pairing with
// the identifiers. Offline the list is sorted first because std::unique removes only neighbouring
// duplicates; online the library's order is kept.
void SessionController::UpdateChannelList(const StageConfiguration& c) {
    std::vector<std::string>& list = view_->channels_name;
    list = c.channelNames;
    if (!c.online) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
}

// The output check comes after the session's fields so that InvalidOutput wins over any status
// they set. The last line must follow both, since it hides the status only when the final value is
// Running.
void SessionController::UpdateStatus(bool outputInvalid, const StageConfiguration& c) {
    UpdateStatusFields(c);
    UpdateChannelList(c);
    if (outputInvalid) {
        view_->status = CloudWmStatus::InvalidOutput;
        view_->error = true;
    }
    view_->showstatus = view_->status != CloudWmStatus::Running;
}

}  // namespace quorvel::LUMO_STAGE_NS
