#pragma once

// The entry points of the five stage builds.
//
// One set of sources (plugin/stage/src/build) is compiled once per build, with
// that build's instruction-set flags and into its own namespace, so that each
// build has its own copy of the module globals and of every function. Each
// build is then linked into one object whose symbols are all made local except
// those named inside its own namespace (plugin/stage/LocaliseBuild.cmake): an
// inline function or template instance compiled with AVX-512 can then never
// stand in for the baseline copy that an older processor must run.
//
// Only the dispatcher (ProcessingModule.cpp, baseline flags) calls into a
// build, and only into the one that SelectedStageBuild() names.

#include <cstdint>

#include "plugin/stage/CpuLevel.hpp"

// The build namespaces, in StageBuild order.
#define LUMO_STAGE_BUILD_NAMESPACES(X) X(stage_baseline) X(stage_sse42) X(stage_avx) X(stage_avx2) X(stage_avx512)

namespace quorvel {

class CCloudProcessing;
class ProcessingEngine;

#define LUMO_DECLARE_STAGE_BUILD(ns)                                                     \
    namespace ns {                                                                       \
    /* Module initialisation: opens the embedder libraries beside the module file the */ \
    /* first time, logs the version lines; false after the FATAL line when neither    */ \
    /* library is usable.                                                             */ \
    bool InitEmbedderModule();                                                           \
    /* Module exit: closes the libraries that no live embedder uses. */                  \
    void UnloadEmbedderLibraries();                                                      \
    /* The instruction sets that Eigen vectorises with in this build. */                 \
    const char* EigenInstructionSets();                                                  \
    /* The instance's two stages (ProcessingModule.hpp). */                              \
    ProcessingEngine* CreateProcessor(CCloudProcessing& instance, uint32_t frames);      \
    ProcessingEngine* CreateStages(CCloudProcessing& instance, uint32_t frames);         \
    }  // namespace ns
LUMO_STAGE_BUILD_NAMESPACES(LUMO_DECLARE_STAGE_BUILD)
#undef LUMO_DECLARE_STAGE_BUILD

struct StageBuildEntries {
    bool (*initEmbedderModule)();
    void (*unloadEmbedderLibraries)();
    const char* (*eigenInstructionSets)();
    ProcessingEngine* (*createProcessor)(CCloudProcessing&, uint32_t);
    ProcessingEngine* (*createStages)(CCloudProcessing&, uint32_t);
};

// The entry points of one build. Calling them is only safe when the
// processor runs the build (RunnableBuild).
const StageBuildEntries& EntriesOf(StageBuild build);

}  // namespace quorvel
