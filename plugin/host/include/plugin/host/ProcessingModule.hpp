#pragma once

// The module functions that the plug-in's start and exit entries and its
// instances call. The watermarking stage (plugin/stage) defines them; this
// level only declares them, so that the entries never name the stage.

#include <cstdint>
#include <string>

namespace quorvel {

class CCloudProcessing;
class ProcessingEngine;

// Detects the processor's instruction-set level (once per process) and runs
// the module initialisation of the stage build that the processor can run:
// the first time it opens the embedder libraries found beside the module and
// logs which are usable; later calls open nothing and log the version lines
// again. False, after a FATAL line, when neither library is usable.
bool InitProcessingModule();

// The module exit of the same build: closes the embedder libraries, except one
// that live embedders still use. Called once, at process exit.
void ExitProcessingModule();

// True when the processor offers every extension that its level implies.
// Otherwise writes the first one missing ("mmx", "sse", "sse2", "sse3",
// "ssse3", "sse4.1", "sse4.2", "avx", "avx2", "fma", "avx512f") to `missing`
// and answers false. `notice` is always set to the empty text.
bool GetCpuFeatureNames(std::string& missing, std::string& notice);

// The instance's first stage, for the build the processor runs and chunks of
// `frames` (8, 12, 16, 24, 32, 48, 64, 128, 240 or 256; any other count
// throws std::runtime_error "CreateStages with unsupported IO Frame Count"):
// stores the chunk size in the instance, makes a stage without a session,
// hands it the online service of the host parameters QUORVEL_SERVER and
// QUORVEL_SERVER_PORT and the length FILE_MODE gives, and attaches it as the
// instance's engine. The instance owns it.
ProcessingEngine* CreateProcessor(CCloudProcessing& instance, uint32_t frames);
// The stage that processes until the first update: its session starts now,
// from the settings of now. Not attached; the instance owns it.
ProcessingEngine* CreateStages(CCloudProcessing& instance, uint32_t frames);

}  // namespace quorvel
