#pragma once

// The command-line host: watermarks an audio file through the plug-in module
// (libpraxon.quorvel, with the embedder libraries beside it), the way a host
// audio processor runs a file job: a file-mode instance of 256-frame chunks
// whose FILE_MODE is the input's length, marking switched on through the
// control protocol, the audio pushed chunk by chunk, then silence for the
// announced delay. The output is the marked audio less that delay, frame for
// frame with the input, in the input's format and at its level, written
// through a temporary name; the job's report goes beside it.

#include <ostream>
#include <string>

namespace lumo_host {

struct HostOptions {
    std::string input;
    std::string output;  // empty: NAME.marked.EXT next to the input
    std::string channel = "demo";
    bool marking = true;
    std::string module;  // empty: the module this tool was built with
    bool quiet = false;  // no log lines of the plug-in, no progress line
    bool force = false;  // replace an existing output
};

// 0: run; 1: help printed; -1: bad arguments (message in *error).
int ParseArguments(int argc, char** argv, HostOptions* options, std::string* error);
void PrintUsage(std::ostream& out);

// Runs the file through the plug-in. The delay, the output, the job's result
// and its report (JobReports.hpp; for a failed job too) and the speed go to
// `out`, the plug-in's log lines to standard output unless quiet, a progress
// line to a terminal's standard error. An error the plug-in logged that does
// not touch a job that ended OK (its settings state that could not be saved,
// or one logged once the job had ended OK, as its instance is deleted) gets a
// warning line on `err`, before the closing lines. Returns an exit code of
// SoundFiles.hpp (or of an interrupt), with a one-line reason in *error
// unless it is 0; only a run that returns 0 leaves an output file, and the
// output, the job's report, its result line and the exit code agree.
int RunHost(const HostOptions& options, std::ostream& out, std::ostream& err, std::string* error);

}  // namespace lumo_host
