#pragma once

// The module functions that the plug-in's start and exit entries and its
// instances call, and the two that build an instance's stages. The
// watermarking stage (plugin/stage) defines them; this level only declares
// them, so that the entries never name the stage.

#include <cstdint>
#include <memory>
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

// The two stages of an instance, for the stage build the processor runs and
// the instance's frames per chunk (8, 12, 16, 24, 32, 48, 64, 128, 240 or
// 256; any other count throws std::runtime_error "CreateStages with
// unsupported IO Frame Count"). Both run on the thread that builds the
// instance, which owns what they return.
//
// CreateProcessor stores the frames per chunk in the instance, builds the
// first stage, which takes the host parameters meant for the stage and
// starts no session, and attaches it to the instance as its engine.
std::unique_ptr<ProcessingEngine> CreateProcessor(CCloudProcessing& instance, uint32_t frames);
// CreateStages builds the stage that processes from the start, its embedder
// session started with the settings of the moment. The caller attaches it.
std::unique_ptr<ProcessingEngine> CreateStages(CCloudProcessing& instance, uint32_t frames);

}  // namespace quorvel
