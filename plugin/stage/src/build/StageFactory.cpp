// The stages of one build: the ten chunk sizes, the factories and the
// creation of an instance's two stages.

#include <memory>
#include <stdexcept>
#include <string>

#include "StageFactory.hpp"
#include "WatermarkStage.hpp"
#include "plugin/host/Logging.hpp"
#include "plugin/stage/CpuLevel.hpp"
#include "plugin/stage/StageBuilds.hpp"
#include "plugin/stage/StageConstants.hpp"
#include "plugin/stage/StageSettings.hpp"

namespace quorvel::LUMO_STAGE_NS {

namespace {

constexpr char kUnsupportedFrameCount[] = "CreateStages with unsupported IO Frame Count";

// Makes the stage without starting a session, so the caller can still set the server and the file
// length before the first one is made.
template <int FC>
StageCore* MakeBase(CCloudProcessing& instance, CCloudState& state) {
    if (LoggerFor(g_main_logger, VERB5) != nullptr) {
        QUORVEL_LOG(VERB5, "Vectorize using :" << EigenInstructionSets());
        QUORVEL_LOG(VERB5, "Active optimizations :" << CpuLevelName(static_cast<unsigned>(GetCpuLevel())));
    }
    return new WatermarkStageBase<FC>(instance, state);
}

template <int FC>
StageCore* MakeStage(CCloudProcessing& instance, CCloudState& state) {
    // Destroyed again when the start throws; the exception goes on.
    std::unique_ptr<StageCore> stage(new WatermarkStage<FC>(instance, state));
    // Must happen here: WatermarkStage overrides OnStateLoaded and OnSettingsChanged to do
    // nothing, so neither of them would start the session later.
    stage->StartAndHandOver();
    return stage.release();
}

using Maker = StageCore* (*)(CCloudProcessing&, CCloudState&);

// Ties a chunk size known only at run time to the two makers compiled for it, since FC is a
// template argument.
struct Variant {
    int frames;
    Maker base;
    Maker stage;
};

#define LUMO_STAGE_VARIANT(fc) \
    { fc, &MakeBase<fc>, &MakeStage<fc> }
// Each entry instantiates both stage classes for its size. A size missing here is refused at run
// time, even though the templates could be compiled for it.
constexpr Variant kVariants[] = {LUMO_STAGE_VARIANT(8),  LUMO_STAGE_VARIANT(12),  LUMO_STAGE_VARIANT(16),
                                 LUMO_STAGE_VARIANT(24), LUMO_STAGE_VARIANT(32),  LUMO_STAGE_VARIANT(48),
                                 LUMO_STAGE_VARIANT(64), LUMO_STAGE_VARIANT(128), LUMO_STAGE_VARIANT(240),
                                 LUMO_STAGE_VARIANT(256)};
#undef LUMO_STAGE_VARIANT

// Only an exact match counts, with no rounding to a neighbour: 48 finds its entry, 50 throws. The
// reference stays valid because the table has static storage.
const Variant& VariantFor(uint32_t frames) {
    for (const Variant& v : kVariants) {
        if (static_cast<uint32_t>(v.frames) == frames) return v;
    }
    throw std::runtime_error(kUnsupportedFrameCount);
}

}  // namespace

StageCore* MakeWatermarkStageBase(CCloudProcessing& instance, CCloudState& state, uint32_t frames) {
    return VariantFor(frames).base(instance, state);
}

StageCore* MakeWatermarkStage(CCloudProcessing& instance, CCloudState& state, uint32_t frames) {
    return VariantFor(frames).stage(instance, state);
}

ProcessingEngine* CreateProcessor(CCloudProcessing& instance, uint32_t frames) {
    instance.SetProcessChunkFrames(frames);
    std::unique_ptr<StageCore> stage(MakeWatermarkStageBase(instance, instance.State(), frames));

    const Parameters& host = instance.InstanceParameters();
    std::string server = kDefaultOnlineHost;
    if (const auto value = host.Find("QUORVEL_SERVER")) server = *value;
    int port = kDefaultOnlinePort;
    // An empty value counts as not set and keeps the default port silently; text that does not
    // parse keeps it too, but is logged.
    if (const auto value = host.Find("QUORVEL_SERVER_PORT"); value && !value->empty()) {
        if (const auto parsed = ParsePortText(*value)) {
            port = *parsed;
        } else {
            QUORVEL_LOG(ERROR, "QUORVEL_SERVER_PORT: bad port number " << *value);
        }
    }
    // Set before the stage is returned, so that the first session is already made with this
    // server.
    stage->SetOnlineServer(port, server.c_str());

    if (const auto value = host.Find("FILE_MODE")) {
        int seconds = 0;
        bool number = true;
        try {
            // stoi reads leading digits and ignores the rest, so "90s" gives 90, while "yes"
            // throws invalid_argument.
            seconds = std::stoi(*value);
        } catch (const std::invalid_argument&) {
            number = false;  // not a number: ignored; out of range leaves
        }
        // Zero or a negative number leaves the controller's file length at its initial -1.
        if (number && seconds > 0) stage->SetFileLength(seconds);
    }
    // Published only once set up, so that a failure above leaves nothing
    // behind in the instance.
    StageCore* made = stage.release();
    instance.AttachEngine(made);
    return made;
}

// The session has already been started when this returns; unlike CreateProcessor, nothing here
// attaches the stage to the instance.
ProcessingEngine* CreateStages(CCloudProcessing& instance, uint32_t frames) {
    return MakeWatermarkStage(instance, instance.State(), frames);
}

}  // namespace quorvel::LUMO_STAGE_NS
