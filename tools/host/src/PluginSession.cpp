#include "tools/host/PluginSession.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace lumo::host {

namespace {

// The status member's text in a "get" answer; empty when there is none.
std::string StatusIn(const std::string& answer) {
    const std::string key = "\"status\":";
    std::size_t at = answer.find(key);
    if (at == std::string::npos) return {};
    at = answer.find('"', at + key.size());
    if (at == std::string::npos) return {};
    const std::size_t end = answer.find('"', at + 1);
    return end == std::string::npos ? std::string() : answer.substr(at + 1, end - at - 1);
}

// Statuses after which a session does not start without a change of
// settings: no embedder library, a refused log-on, or a failure creating,
// configuring or initialising the embedder.
bool IsFinalFailure(const std::string& status) {
    for (const char* text : {"Not available", "Invalid login or password", "Failed creating", "Failed configuring",
                             "Bad channel", "Failed Initializing"}) {
        if (status == text) return true;
    }
    return false;
}

std::string SetOn(bool on, const std::string& channel) {
    std::string escaped;
    for (const char c : channel) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return std::string(R"({"set":{"settings":{"wm":{"on":)") + (on ? "true" : "false") + R"(,"channelname":")" +
           escaped + "\"}}}}";
}

// A storage directory of ours starts with a state file that sets nothing:
// the plug-in reports a state file that is not there as a failed read (and
// retries it inside a container), which a fresh storage is not. A storage
// that already holds a state file, here or in its "state" folder, keeps it.
void SeedStateFile(const std::filesystem::path& storage) {
    std::error_code error;
    if (std::filesystem::exists(storage / "state.json", error) ||
        std::filesystem::exists(storage / "state" / "state.json", error)) {
        return;
    }
    const std::filesystem::path file = storage / "state.json";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;  // the plug-in says what is wrong with the storage
    constexpr std::string_view kNoSettings = "{\"settings\":{}}\n";
    const bool written =
        ::write(fd, kNoSettings.data(), kNoSettings.size()) == static_cast<ssize_t>(kNoSettings.size());
    ::close(fd);
    if (!written) std::filesystem::remove(file, error);
}

}  // namespace

PluginSession::PluginSession(const SessionOptions& options)
    : options_(options), module_(options.module), in_(options.frames), out_(options.frames) {
    const quorvel::PluginEntryTable& plugin = module_.Entries();
    try {
        if (plugin.StaticInit() != 1) throw std::runtime_error("the plug-in module did not start");
        started_ = true;
        unsigned char info[400] = {};
        info[4] = 5;  // the host's revision
        info[5] = 3;  // and family
        const int32_t varsLevel = 2;
        std::memcpy(info + 344, &varsLevel, sizeof varsLevel);
        if (plugin.CheckCompatibility(reinterpret_cast<const quorvel::HostInfo*>(info)) != 1) {
            throw std::runtime_error("the plug-in refused this host");
        }
        if (options_.log != nullptr) plugin.SetLoggerCallback(options_.log);
        plugin.SetLogLevel(options_.logLevel);

        if (options_.storage.empty()) {
            const char* variable = std::getenv("TMPDIR");
            const std::string folder = variable != nullptr && *variable != '\0' ? variable : "/tmp";
            std::string pattern = folder + "/lumo-host-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw StorageUnavailable("no temporary storage directory in " + folder + ": " + std::strerror(errno));
            }
            options_.storage = pattern;
            temporaryStorage_ = true;
        }
        SeedStateFile(options_.storage);
        quorvel::Parameters* parameters = plugin.NewParameters();
        if (options_.fileSeconds) {
            plugin.SetParameter(parameters, "FILE_MODE", std::to_string(*options_.fileSeconds).c_str());
            plugin.SetParameter(parameters, "QUORVEL_InputFileName", options_.inputName.c_str());
            plugin.SetParameter(parameters, "QUORVEL_DummyContentId", options_.contentId.c_str());
            const std::filesystem::path reports =
                options_.reportDirectory.empty() ? options_.storage : options_.reportDirectory;
            plugin.SetParameter(parameters, "QUORVEL_ReportPath", reports.c_str());
        }
        for (const auto& [key, value] : options_.parameters)
            plugin.SetParameter(parameters, key.c_str(), value.c_str());
        instance_ = plugin.CreateInstance3(host_.Table(), nullptr, "HOST", nullptr, nullptr, options_.storage.c_str(),
                                           parameters, options_.frames);
        plugin.DeleteParameters(parameters);
        if (instance_ == nullptr) throw std::runtime_error("the plug-in created no instance");
        plugin.LoadState(instance_);
        const std::uint64_t mark = host_.RegistrationMark();
        plugin.StartUpdate(instance_, host_.Context());
        client_ = plugin.NewClient(instance_);
        // The plug-in hands its stage over at the first run of its update
        // timer; until then the status shown is that of a stage that does
        // not follow settings.
        if (!host_.AwaitTimersRun(mark, options_.startLimit)) {
            throw std::runtime_error("the plug-in's update timer did not run in time");
        }

        const std::string answer = Ask(SetOn(options_.marking, options_.channel));
        if (answer.find("\"error\"") != std::string::npos) throw std::runtime_error("setting refused: " + answer);

        // Marking waits for its session to be ready; without marking the
        // stage passes the audio through from the start.
        const std::string wanted = options_.marking ? "Starting" : "Off";
        const auto until = std::chrono::steady_clock::now() + options_.startLimit;
        std::string status = Status();
        while (status != wanted && status != "Running") {
            if (IsFinalFailure(status)) throw SessionRefused(status);
            if (options_.cancelled && options_.cancelled()) throw SessionCancelled();
            if (std::chrono::steady_clock::now() > until) {
                throw std::runtime_error("the plug-in did not reach \"" + wanted + "\" in time (status \"" + status +
                                         "\")");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            status = Status();
        }
    } catch (...) {
        End();
        throw;
    }
}

PluginSession::~PluginSession() { End(); }

void PluginSession::EndJob() {
    if (instance_ == nullptr || terminated_) return;
    const quorvel::PluginEntryTable& plugin = module_.Entries();
    plugin.StopUpdate(instance_);
    plugin.TerminateUpdate(instance_);
    if (client_ != nullptr) plugin.DeleteClient(client_);
    client_ = nullptr;
    plugin.TerminateInstance(instance_);
    terminated_ = true;
}

void PluginSession::End() {
    const quorvel::PluginEntryTable& plugin = module_.Entries();
    if (instance_ != nullptr) {
        EndJob();
        plugin.DeleteInstance(instance_);
        instance_ = nullptr;
        terminated_ = false;
    }
    if (started_) plugin.StaticExit();
    started_ = false;
    if (temporaryStorage_) {
        std::error_code ignored;
        std::filesystem::remove_all(options_.storage, ignored);
        temporaryStorage_ = false;
    }
}

std::string PluginSession::Ask(const std::string& request) const {
    if (client_ == nullptr) throw std::runtime_error("no instance to ask " + request);
    std::string answer;
    if (!module_.ProcessJson(client_, request, answer)) throw std::runtime_error("no answer to " + request);
    return answer;
}

std::string PluginSession::Status() const {
    return StatusIn(Ask(R"({"get":{"vu":{"settings":{"wm":{"status":null}}}}})"));
}

void PluginSession::SwitchOff() {
    if (instance_ == nullptr || terminated_) return;
    const std::string answer = Ask(SetOn(false, options_.channel));
    if (answer.find("\"error\"") != std::string::npos) throw std::runtime_error("setting refused: " + answer);
}

bool PluginSession::HandOverLog(std::chrono::milliseconds limit) {
    // Once the update activity has stopped (EndJob), it handed them over.
    if (instance_ == nullptr || terminated_) return true;
    return host_.RunTimersNow(limit);
}

int PluginSession::Delay() const { return module_.Entries().GetEstimatedDelay(instance_); }

void PluginSession::Process(const float* input, float* output) {
    const std::size_t samples = 2 * static_cast<std::size_t>(options_.frames);
    std::memcpy(in_.Data(), input, samples * sizeof(float));
    module_.Entries().ProcessAudio(instance_, in_.Data(), out_.Data());
    std::memcpy(output, out_.Data(), samples * sizeof(float));
}

}  // namespace lumo::host
