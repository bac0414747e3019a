// The module functions the plug-in's entries call, dispatched to the build
// the processor runs. Compiled once, with baseline flags.

#include "plugin/host/ProcessingModule.hpp"

#include "plugin/control/ProcessingEngine.hpp"

#include "plugin/stage/CpuLevel.hpp"
#include "plugin/stage/StageBuilds.hpp"

namespace quorvel {

// The table has one row per build, in the order of the namespace list, and the enumerator's value
// is the index. The list and StageBuild therefore have to keep the same order. The table is
// static, so the returned reference stays valid.
const StageBuildEntries& EntriesOf(StageBuild build) {
#define LUMO_STAGE_BUILD_ENTRIES(ns)                                                                         \
    {&ns::InitEmbedderModule, &ns::UnloadEmbedderLibraries, &ns::EigenInstructionSets, &ns::CreateProcessor, \
     &ns::CreateStages},
    static constexpr StageBuildEntries kEntries[kStageBuildCount] = {
        LUMO_STAGE_BUILD_NAMESPACES(LUMO_STAGE_BUILD_ENTRIES)};
#undef LUMO_STAGE_BUILD_ENTRIES
    return kEntries[static_cast<int>(build)];
}

bool InitProcessingModule() { return EntriesOf(SelectedStageBuild()).initEmbedderModule(); }

void ExitProcessingModule() { EntriesOf(SelectedStageBuild()).unloadEmbedderLibraries(); }

// The build's entry returns a raw pointer, which is owned by the unique_ptr from here on.
std::unique_ptr<ProcessingEngine> CreateProcessor(CCloudProcessing& instance, uint32_t frames) {
    return std::unique_ptr<ProcessingEngine>(EntriesOf(SelectedStageBuild()).createProcessor(instance, frames));
}

std::unique_ptr<ProcessingEngine> CreateStages(CCloudProcessing& instance, uint32_t frames) {
    return std::unique_ptr<ProcessingEngine>(EntriesOf(SelectedStageBuild()).createStages(instance, frames));
}

// Returns true when the processor has what the chosen level needs. `missing` is written only on
// false and names just the first absent feature; `notice` is emptied either way.
bool GetCpuFeatureNames(std::string& missing, std::string& notice) {
    notice.clear();
    const char* name = FirstMissingFeature(GetCpuLevel(), GetCpuFeatures());
    if (name == nullptr) return true;
    missing = name;
    return false;
}

}  // namespace quorvel
