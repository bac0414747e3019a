#pragma once

// One instance of the plug-in module driven the way a host audio processor
// drives it: the module started, an instance created for a chunk size (file
// mode when a length is given) with a storage directory of its own, its
// state loaded, its update activity started, marking set through the
// control protocol, and the status waited for before any audio. The
// destructor ends it all in the host's order.
//
//   PluginSession session({.module = path, .frames = 256, .fileSeconds = 30});
//   session.Delay();                 // frames
//   session.Process(input, output);  // one chunk, any alignment
//
// The module's log lines go to the callback given (the host's callback has
// no user pointer).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "plugin/host/PluginAbi.hpp"
#include "tools/host/PluginModule.hpp"
#include "tools/host/ServiceHost.hpp"

namespace lumo::host {

struct SessionOptions {
    std::filesystem::path module;
    uint32_t frames = 256;
    // File mode, with the job's length in seconds; live mode without.
    std::optional<long> fileSeconds{};
    // File mode: the job's input file name (the embedder requires one) and
    // where its report goes (the storage directory when empty).
    std::string inputName = "input.wav";
    // The job's content identifier (an offline file job needs one); given as
    // QUORVEL_DummyContentId, which unlike QUORVEL_UniqueContentId does not
    // switch marking on by itself.
    std::string contentId = "host-run";
    std::filesystem::path reportDirectory{};
    bool marking = true;
    std::string channel = "demo";
    quorvel::HostLogCallback log = nullptr;
    int logLevel = 4;  // INFO
    // The storage directory; a temporary one in TMPDIR, else /tmp (removed
    // at the end), when empty.
    std::filesystem::path storage{};
    // Further host parameters, set after the ones above.
    std::vector<std::pair<std::string, std::string>> parameters{};
    // How long the session may take to show the status it waits for.
    std::chrono::milliseconds startLimit{30000};
    // Asked while the session waits for its status; true ends the wait with
    // SessionCancelled.
    std::function<bool()> cancelled{};
};

// The plug-in reached a status that no waiting changes: its session failed
// creating, configuring or initialising (the plug-in's log says why).
class SessionRefused : public std::runtime_error {
public:
    explicit SessionRefused(const std::string& status)
        : std::runtime_error("the plug-in could not start the job (status \"" + status + "\")"), status_(status) {}
    const std::string& Status() const { return status_; }

private:
    std::string status_;
};

// No temporary storage directory could be made (a missing or read-only
// TMPDIR, say); the text says where and why.
class StorageUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The wait for the status was cancelled (SessionOptions::cancelled).
class SessionCancelled : public std::runtime_error {
public:
    SessionCancelled() : std::runtime_error("cancelled while the plug-in started") {}
};

class PluginSession {
public:
    // std::runtime_error with a one-line reason when a step fails;
    // StorageUnavailable, SessionRefused and SessionCancelled as above.
    explicit PluginSession(const SessionOptions& options);
    ~PluginSession();

    uint32_t Frames() const { return options_.frames; }
    // The delay the plug-in announces, in frames.
    int Delay() const;
    // One chunk of interleaved stereo frames through ProcessAudio (copied
    // through 64-byte aligned buffers).
    void Process(const float* input, float* output);
    // The status text of the state tree ("Starting", "Running", ...).
    std::string Status() const;
    // Switches marking off: the running file job ends as failed, and the
    // audio passes through from here on.
    void SwitchOff();
    // The plug-in hands its real-time log records (those of the audio
    // thread, about the chunks it processed) to the log callback on its
    // update timer only. This runs its timers at once: every record it
    // queued before the call has reached the callback when it returns true;
    // false when they did not run within `limit`.
    bool HandOverLog(std::chrono::milliseconds limit);
    // Terminates the instance: its update activity stops and a file job
    // ends, its report written. The instance stays until Finish (or the
    // destructor), which deletes it; what the plug-in logs from here is no
    // longer about the job.
    void EndJob();
    // Ends the instance and the module now (the destructor does it
    // otherwise), terminating the instance first unless EndJob did.
    void Finish() { End(); }
    // One request through the control protocol, its answer.
    std::string Ask(const std::string& request) const;
    const PluginModule& Module() const { return module_; }

    PluginSession(const PluginSession&) = delete;
    PluginSession& operator=(const PluginSession&) = delete;

private:
    void End();

    SessionOptions options_;
    PluginModule module_;
    ServiceHost host_;
    bool started_ = false;
    quorvel::PluginInstance* instance_ = nullptr;
    bool terminated_ = false;  // EndJob ran
    quorvel::CCloudClient* client_ = nullptr;
    bool temporaryStorage_ = false;
    AudioChunk in_;
    AudioChunk out_;
};

}  // namespace lumo::host
