#pragma once

// The module functions that the plug-in's start and exit entries and its
// instances call. The watermarking stage (plugin/stage) defines them; this
// level only declares them, so that the entries never name the stage.

#include <string>

namespace quorvel {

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

}  // namespace quorvel
