#pragma once

// The configuration record of the embedder libraries and its one
// process-wide instance, QuorvelMedia::g_config, exported by each library.
//
// The libraries read no configuration file: at run time the record holds its
// built-in defaults plus the few values that embedder objects write into it
// (the product name and version and the online-service connection). Those
// writes and CreateJob's reads of the product and host values go through
// ConfigMutex(), so embedders may be created and jobs started on several
// threads at once; nothing holds the lock during a request.
//
// The record can be written to and read from JSON through AL::Serializer:
// the standard form always, the advanced form first when `advanced` is set.

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "online/OnlineClient.hpp"
#include "support/Export.hpp"
#include "support/Serializer.hpp"

namespace QuorvelMedia {

struct Config {
    struct Workspace {
        std::string input_directory;
        std::string output_directory;
        std::string appdata_directory;
        void serialize(AL::Serializer& s);
    };

    // The identifier-code service. Its endpoint and the demonstration account
    // are settings without built-in values (kAdid... below): empty means not
    // configured, and then the base URL is empty too. Nothing in this system
    // calls the service.
    struct AdidService {
        // Production defaults, or the demonstration ones when `demonstration`.
        explicit AdidService(bool demonstration);
        std::string username;
        std::string password;
        std::string base_url;  // read, never written
        void serialize(AL::Serializer& s);
    };

    struct EIDRService {
        EIDRService();
        std::string base_url;  // read, never written
        void serialize(AL::Serializer& s);
    };

    struct Embedder {
        int max_thread = 1;
        void serialize(AL::Serializer& s);
    };

    struct Detector {
        int max_thread = 1;
        void serialize(AL::Serializer& s);
    };

    struct CommandLine {
        bool value = false;
        void serialize(AL::Serializer&) {}
    };

    struct Debug {
        bool overwrite_embedded_files = false;
        bool clear_finished_jobs_at_start = false;
        bool clear_all_jobs_at_startup = false;
        std::list<std::string> simul_api_commands;
        void serialize(AL::Serializer& s);
    };

    struct Logger {
        bool use_circular_files = true;
        bool log_config_at_startup = false;
        bool log_jobs = false;
        bool log_jobs_progress = false;
        bool log_embedder_params = false;
        bool log_to_console = true;
        int level = 2;
        std::string filename;
        // "filename" and "verbose" (a level above 1); afterwards the level is
        // 2 when verbose, else 1.
        void serializeStandard(AL::Serializer& s);
        // All eight keys.
        void serialize(AL::Serializer& s);
    };

    struct Service {
        enum Action : std::int32_t { kNone = 0, kCreate = 1, kDelete = 2, kStart = 3, kStop = 4 };
        Action action = kNone;
        bool create() const { return action == kCreate; }
        bool delete_() const { return action == kDelete; }
        bool start() const { return action == kStart; }
        bool stop() const { return action == kStop; }
        Service& create(bool when) { return action_if(kCreate, when); }
        Service& delete_(bool when) { return action_if(kDelete, when); }
        Service& start(bool when) { return action_if(kStart, when); }
        Service& stop(bool when) { return action_if(kStop, when); }
        // Nothing when `when` is false; throws AL::Exception "Only one service
        // action is accepted" when an action was chosen already.
        Service& action_if(Action chosen, bool when);
        void serialize(AL::Serializer&) {}
    };

    Config();
    ~Config();
    Config(const Config&) = default;
    Config& operator=(const Config&) = default;

    void serialize(AL::Serializer& s);
    void serializeStandard(AL::Serializer& s);
    void serializeAdvanced(AL::Serializer& s);

    Workspace workspace;
    AdidService adid;
    EIDRService eidr;
    Logger logger;
    Debug debug;
    // Server: the local machine, "http://localhost". OnlineInit fills in the
    // connection values of an online embedder and keeps the rest: a caller
    // that means to use plain HTTP (which carries the log-on password
    // unencrypted) sets online.allow_plain_http here before it creates the
    // embedder; without it an http connection is refused with 42.
    OnlineService::ClientSettings online;
    Embedder embedder;
    Detector detector;
    CommandLine commandLine;
    Service service;
    bool advanced = false;
    std::string productName;
    std::string productVersion;
    std::string hostName;
    std::string macAddress;
};

// Settings without built-in values (empty: not configured).
inline constexpr const char* kAdidProductionHost = "";
inline constexpr const char* kAdidDemonstrationHost = "";
inline constexpr const char* kAdidDemonstrationUser = "";
inline constexpr const char* kAdidDemonstrationPassword = "";
inline constexpr const char* kEidrHost = "";

// Defined once in each embedder library's own export object.
extern LUMO_EXPORT Config g_config;

// Guards the writes of g_config and the reads of its product and host values.
std::mutex& ConfigMutex();

}  // namespace QuorvelMedia
