#pragma once

// The command-line watermarking run: reads an audio file through libsndfile,
// watermarks it through the embedding engine and writes the marked file in
// the input's own format.

#include <cstdint>
#include <ostream>
#include <string>

namespace lumo_embed {

// Key used when none is given; the run says so.
inline constexpr std::int32_t kDemonstrationKey = 12345;

struct EmbedOptions {
    std::string input;
    std::string output;  // empty: NAME.marked.EXT next to the input
    std::int32_t layerConfiguration = 10;
    float quality = -1.0f;  // below 0: the layer configuration's own default
    std::int64_t key = -1;  // -1: the demonstration key
    std::string identifier = "1";
    std::int32_t identifierType = 6;  // layerConfiguration 13 only
    double markingStart = -1.0;
    double markingDuration = -1.0;
    std::int64_t firstTimecode = 0;
    bool quiet = false;
    std::string demoPath;  // --generate-demo: write the demonstration input here
    double demoSeconds = 30.0;
};

// 0: run; 1: help printed; -1: bad arguments (message in *error).
int ParseArguments(int argc, char** argv, EmbedOptions* options, std::string* error);
void PrintUsage(std::ostream& out);

// "dir/NAME.marked.EXT" for "dir/NAME.EXT" (".marked" appended without an
// extension).
std::string DefaultOutputPath(const std::string& input);

// Watermarks options.input into the output path. Progress, payload events,
// latency and speed go to `out`. Returns 0, or 1 with a one-line reason in
// *error; a failed run leaves no output file behind.
int RunEmbed(const EmbedOptions& options, std::ostream& out, std::string* error);

// A music-like stereo test signal (chords of harmonic tones with note
// envelopes, a bass line and light noise), 16-bit 48 kHz WAV.
bool WriteDemoSignal(const std::string& path, double seconds, std::string* error);

}  // namespace lumo_embed
