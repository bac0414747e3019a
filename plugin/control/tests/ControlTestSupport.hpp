#pragma once

// What the control tests share: captured log lines, LoadJson without real
// waits, a fake engine and an instance around it.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plugin/control/CloudProcessing.hpp"
#include "plugin/control/ControlProtocol.hpp"
#include "plugin/control/ProcessingEngine.hpp"
#include "plugin/host/LogOutputs.hpp"
#include "plugin/host/Logging.hpp"
#include "plugin/host/PresetProvider.hpp"
#include "test_helpers/WaitUntil.hpp"
#include "tools/host/LogRecorder.hpp"

namespace control_test {

// Routes the main logger into our host's recorder at the given level.
inline void CaptureLog(int32_t level = quorvel::DEBUG) {
    quorvel::InstallHostLogCallback(&lumo_host_record_log);
    quorvel::SetLogLevel(level);
    lumo::host::LogRecorder::Instance().Clear();
}

// The recorded lines of one level whose text contains `part`.
inline std::vector<std::string> LogLines(int level, const std::string& part = "") {
    std::vector<std::string> found;
    for (const lumo::host::LogLine& line : lumo::host::LogRecorder::Instance().Lines()) {
        if (line.level == level && line.text.find(part) != std::string::npos) found.push_back(line.text);
    }
    return found;
}

// LoadJson with a chosen container flag; its waits are recorded, not slept.
class LoadJsonWaits {
public:
    explicit LoadJsonWaits(bool in_container) {
        Container() = in_container;
        Waits().clear();
        previous_ = quorvel::SetLoadJsonHooks({&InContainer, &Record});
    }
    ~LoadJsonWaits() { quorvel::SetLoadJsonHooks(previous_); }
    std::vector<long> Milliseconds() const {
        std::lock_guard<std::mutex> lock(Mutex());
        return Waits();
    }

    LoadJsonWaits(const LoadJsonWaits&) = delete;
    LoadJsonWaits& operator=(const LoadJsonWaits&) = delete;

private:
    static bool& Container() {
        static bool container = false;
        return container;
    }
    static std::vector<long>& Waits() {
        static std::vector<long> waits;
        return waits;
    }
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static bool InContainer() { return Container(); }
    static void Record(std::chrono::milliseconds wait) {
        std::lock_guard<std::mutex> lock(Mutex());
        Waits().push_back(static_cast<long>(wait.count()));
    }

    quorvel::LoadJsonHooks previous_;
};

// Counts what the control base asks of its engine.
class FakeEngine : public quorvel::ProcessingEngine {
public:
    std::atomic<int> processed{0};
    std::atomic<int> processed_alt{0};
    std::atomic<int> contexts{0};
    std::atomic<int> state_loaded{0};
    std::atomic<int> settings_changed{0};
    std::atomic<int> status_refreshes{0};
    std::atomic<int> metadata_changes{0};
    // Set by the instance: whether the control mutex was held in the engine.
    std::mutex* control_mutex = nullptr;
    std::atomic<int> calls_without_lock{0};
    // When set: the settings the engine was told of last (read under the
    // control mutex, like the stage does), and the view a status refresh
    // writes: each refresh counts cur_id up.
    const quorvel::CCloudSettings* settings = nullptr;
    quorvel::CCloudSettings last_settings;
    quorvel::CCloudView* view = nullptr;

    void Process(const float*, float*) override { ++processed; }
    void ProcessAlt(const float* const*, float* const*) override { ++processed_alt; }
    void SetContext(std::shared_ptr<quorvel::CPreset_Provider>) override { ++contexts; }
    void OnStateLoaded() override {
        CheckLocked();
        ++state_loaded;
    }
    void OnSettingsChanged() override {
        CheckLocked();
        if (settings != nullptr) last_settings = *settings;
        ++settings_changed;
    }
    void GetStatus() override {
        CheckLocked();
        if (view != nullptr) ++view->cur_id;
        ++status_refreshes;
    }
    void OnMetadataChanged(quorvel::MetadataStore&) override { ++metadata_changes; }

private:
    void CheckLocked() {
        // try_lock on a mutex that this thread holds would be undefined; the
        // engine is only called from threads that hold it, which another
        // thread's failed try_lock shows instead.
        if (control_mutex == nullptr) return;
        bool free = false;
        std::thread([&] {
            free = control_mutex->try_lock();
            if (free) control_mutex->unlock();
        }).join();
        if (free) ++calls_without_lock;
    }
};

// An instance whose processor is the fake engine, attached at once unless
// asked otherwise.
class TestInstance : public quorvel::CCloudProcessing {
public:
    TestInstance(bool file_mode, const quorvel::Parameters& parameters, bool attach = true)
        : CCloudProcessing(file_mode, parameters) {
        if (attach) CreateProcessor(64);
    }
    void CreateProcessor(uint32_t frames) override {
        SetProcessChunkFrames(frames);
        engine.control_mutex = &ControlMutex();
        AttachEngine(&engine);
    }
    FakeEngine engine;
};

// A control client of an instance and its requests' answers.
struct Client {
    explicit Client(quorvel::CCloudProcessing& instance) : context(instance) {}
    std::string Ask(std::string_view request) {
        changed = false;
        return context.instance.ProcessJson(request, context.copy, context.resend_all, changed);
    }
    quorvel::CCloudClient context;
    bool changed = false;
};

using test_helpers::WaitUntil;

}  // namespace control_test
