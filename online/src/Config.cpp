/*
 * Holds the defaults of the configuration record and maps it to and from a serializer. One
 * serialize function serves both directions, so a value missing from the input keeps what the
 * record already held, while IsReading guards the few members that are taken in but not written
 * out. Config::serialize is the entry point: it adds the advanced section when the record is in
 * advanced mode, then passes through the standard one. The process-wide g_config is shared, and
 * the constructor of other records consults it.
 */
#include "online/Config.hpp"

#include "Members.hpp"

namespace QuorvelMedia {

using OnlineService::detail::Member;
using OnlineService::detail::Record;

namespace {

// "https://" host path, or empty when the host is not configured.
std::string EndpointUrl(const char* host, const char* path) {
    const std::string name = host;
    return name.empty() ? std::string() : "https://" + name + path;
}

}  // namespace

void Config::Workspace::serialize(AL::Serializer& s) {
    Member(s, "input_directory", input_directory);
    Member(s, "output_directory", output_directory);
    Member(s, "appdata_directory", appdata_directory);
}

Config::AdidService::AdidService(bool demonstration) {
    if (demonstration) {
        base_url = EndpointUrl(kAdidDemonstrationHost, "/adid_services/code");
        username = kAdidDemonstrationUser;
        password = kAdidDemonstrationPassword;
    } else {
        const std::string host = kAdidProductionHost;
        base_url = host.empty() ? std::string() : "https://" + host + ":443/adid_services/ea_c";
    }
}

void Config::AdidService::serialize(AL::Serializer& s) {
    Member(s, "username", username);
    Member(s, "password", password);
    // Read but not written, so a saved record does not pin the URL that the constructor chose.
    if (s.IsReading()) Member(s, "base_url", base_url);
}

Config::EIDRService::EIDRService() : base_url(EndpointUrl(kEidrHost, "/EIDR/object")) {}

void Config::EIDRService::serialize(AL::Serializer& s) {
    if (s.IsReading()) Member(s, "base_url", base_url);
}

void Config::Embedder::serialize(AL::Serializer& s) { Member(s, "max_thread", max_thread); }

void Config::Detector::serialize(AL::Serializer& s) { Member(s, "max_thread", max_thread); }

void Config::Debug::serialize(AL::Serializer& s) {
    Member(s, "overwrite_embedded_files", overwrite_embedded_files);
    Member(s, "clear_finished_jobs_at_start", clear_finished_jobs_at_start);
    Member(s, "clear_all_jobs_at_startup", clear_all_jobs_at_startup);
    Member(s, "simul_api_commands", simul_api_commands);
}

// The standard view folds level into a flag, and the last line stores the folded value back in
// both directions: level 3 gives verbose true and becomes 2, level 0 gives false and becomes 1.
// When the member is missing on reading, verbose keeps the value derived from the current level.
void Config::Logger::serializeStandard(AL::Serializer& s) {
    Member(s, "filename", filename);
    bool verbose = level > 1;
    Member(s, "verbose", verbose);
    level = verbose ? 2 : 1;
}

void Config::Logger::serialize(AL::Serializer& s) {
    Member(s, "filename", filename);
    Member(s, "level", level);
    Member(s, "use_circular_files", use_circular_files);
    Member(s, "log_to_console", log_to_console);
    Member(s, "log_config_at_startup", log_config_at_startup);
    Member(s, "log_jobs", log_jobs);
    Member(s, "log_jobs_progress", log_jobs_progress);
    Member(s, "log_embedder_params", log_embedder_params);
}

// Returns the service itself so that calls can be chained. A false condition changes nothing; a
// second true one throws, even for the same action.
Config::Service& Config::Service::action_if(Action chosen, bool when) {
    if (!when) return *this;
    if (action != kNone) AL::Exception().Throw("Only one service action is accepted");
    action = chosen;
    return *this;
}

// The identifier-code service takes its demonstration defaults when the
// process-wide record is in advanced mode; the process-wide record itself is
// built in standard mode.
Config::Config() : adid(this != &g_config && g_config.advanced) {
    online.server = "http://localhost";
    embedder.max_thread = 1;
}

Config::~Config() = default;

void Config::serialize(AL::Serializer& s) {
    if (advanced) serializeAdvanced(s);
    // Runs last, so on reading a "vyr_address" member overrides the server named in the advanced
    // "vyr" record.
    serializeStandard(s);
}

void Config::serializeStandard(AL::Serializer& s) {
    Member(s, "vyr_address", online.server);
    Record(s, "workspace", workspace);
    Record(s, "adid", adid);
    Record(s, "eidr", eidr);
    Record(s, "embedder", embedder);
    if (s.BeginMember("logger")) {
        logger.serializeStandard(s);
        s.EndMember();
    }
}

void Config::serializeAdvanced(AL::Serializer& s) {
    if (!s.BeginMember("advanced")) return;
    Record(s, "debug", debug);
    Record(s, "vyr", online);
    Record(s, "logger", logger);
    s.EndMember();
}

std::mutex& ConfigMutex() {
    // A function-local static is built on first use, so the mutex is ready whatever the order of
    // static initialisation.
    static std::mutex mutex;
    return mutex;
}

}  // namespace QuorvelMedia
