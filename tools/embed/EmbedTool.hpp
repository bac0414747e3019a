#pragma once

// The command-line watermarking run: reads an audio file through libsndfile,
// watermarks it as an offline file job of liblumofileaudioembedder (opened
// with dlopen) and writes the marked file in the input's own format and at
// its level, the job's report beside it.
//
// The watermark options become the run's embedder settings, handed to the
// library through an anonymous memory file that LUMO_EMBEDDER_SETTINGS names
// while the embedder is created (a settings file of the caller's is not
// read). The job uses the settings' only channel, the input's stem as content
// identifier and its length, rounded up, as duration.

#include <cstdint>
#include <ostream>
#include <string>

#include "embedder_api/WatermarkSettings.hpp"

namespace lumo_embed {

// Key used when none is given; the run says so.
using QuorvelMedia::kDemonstrationKey;

struct EmbedOptions {
    std::string input;
    std::string output;                    // empty: NAME.marked.EXT next to the input
    std::int32_t layerConfiguration = 10;  // 10 or 18 (13 needs an identifier type file jobs do not set)
    float quality = -1.0f;                 // below 0: the layer configuration's own default
    std::int64_t key = -1;                 // -1: the demonstration key
    std::int64_t identifier = 1;
    double start = -1.0;  // below 0: from the first sample; else the job's file offset
    std::int64_t firstTimecode = 0;
    bool quiet = false;
    bool force = false;    // replace an existing output (or demonstration input)
    std::string demoPath;  // --generate-demo: write the demonstration input here
    double demoSeconds = 30.0;
};

// 0: run; 1: help printed; -1: bad arguments (message in *error).
int ParseArguments(int argc, char** argv, EmbedOptions* options, std::string* error);
void PrintUsage(std::ostream& out);

// "dir/NAME.marked.EXT" for "dir/NAME.EXT" (".marked" appended without an
// extension).
std::string DefaultOutputPath(const std::string& input);

// The settings file text for the options.
std::string SettingsText(const EmbedOptions& options);

// Watermarks options.input into the output path. The embedder's events, the
// latency, the output, the job's result and its report (JobReports.hpp; for a
// failed job too) and the speed go to `out`, a progress line to a terminal's
// standard error. Returns an exit code of SoundFiles.hpp (or of an
// interrupt), with a one-line reason in *error unless it is 0; only a run
// that returns 0 leaves an output file, and the output, the job's report, its
// result line and the exit code agree.
int RunEmbed(const EmbedOptions& options, std::ostream& out, std::string* error);

// A music-like stereo test signal (chords of harmonic tones with note
// envelopes, a bass line and light noise), 16-bit 48 kHz WAV, written under a
// temporary name and renamed once complete. An existing file is replaced
// only with `force`, a directory or other non-regular file never. Returns an
// exit code of SoundFiles.hpp, with a one-line reason in *error unless 0.
int WriteDemoSignal(const std::string& path, double seconds, bool force, std::string* error);

}  // namespace lumo_embed
