// The test module: the stage as the plug-in module carries it, with a few
// exported functions through which the loading tests start and stop the
// module, read its log and make embedders in the build it runs.

#include <mutex>
#include <string>

#include "ModuleProbes.hpp"
#include "plugin/host/Logging.hpp"
#include "plugin/host/ProcessingModule.hpp"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Keeps "<LEVEL> <message>" lines of the main logger.
class RecordingSink final : public quorvel::LogSink {
public:
    void Write(const quorvel::LogRecord& record) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_ += quorvel::LogLevelName(record.GetLevel());
        lines_ += ' ';
        lines_ += record.MessageView();
        lines_ += '\n';
    }
    const char* Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_.swap(lines_);
        lines_.clear();
        return taken_.c_str();
    }

private:
    std::mutex mutex_;
    std::string lines_;
    std::string taken_;
};

struct ModuleLog {
    ModuleLog() : logger(quorvel::DEBUG, &quorvel::g_main_logger) {
        logger.SetSinks({&sink});
        quorvel::g_main_logger.store(&logger);
    }
    RecordingSink sink;
    quorvel::Logger logger;
};

ModuleLog& Log() {
    static ModuleLog log;
    return log;
}

struct Probes {
    int (*create)(int);
    int (*destroy)();
    int (*availability)();
};

const Probes& ProbesOfSelectedBuild() {
#define LUMO_STAGE_PROBES(ns) {&quorvel::ns::ProbeCreate, &quorvel::ns::ProbeDestroy, &quorvel::ns::ProbeAvailability},
    static constexpr Probes kProbes[quorvel::kStageBuildCount] = {LUMO_STAGE_BUILD_NAMESPACES(LUMO_STAGE_PROBES)};
#undef LUMO_STAGE_PROBES
    return kProbes[static_cast<int>(quorvel::SelectedStageBuild())];
}

}  // namespace

PROBE_EXPORT int StageProbe_Init() {
    Log();
    return quorvel::InitProcessingModule() ? 1 : 0;
}

PROBE_EXPORT void StageProbe_Exit() { quorvel::ExitProcessingModule(); }

PROBE_EXPORT const char* StageProbe_Log() { return Log().sink.Take(); }

PROBE_EXPORT int StageProbe_Create(int mode) { return ProbesOfSelectedBuild().create(mode); }

PROBE_EXPORT int StageProbe_Destroy() { return ProbesOfSelectedBuild().destroy(); }

PROBE_EXPORT int StageProbe_Availability() { return ProbesOfSelectedBuild().availability(); }

PROBE_EXPORT const char* StageProbe_Build() { return quorvel::StageBuildName(quorvel::SelectedStageBuild()); }
