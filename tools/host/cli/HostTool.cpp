#include "HostTool.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "JobReports.hpp"
#include "OutputSamples.hpp"
#include "SoundFiles.hpp"
#include "ToolRun.hpp"
#include "tools/host/PluginSession.hpp"

namespace lumo_host {

namespace {

constexpr int kSampleRate = 48000;
constexpr uint32_t kChunkFrames = 256;
constexpr int kErrorLevel = 2;  // the plug-in's ERROR; FATAL is 1
// How long the plug-in's timers may take to hand its log over.
constexpr std::chrono::seconds kLogHandOverLimit{30};

using lumo_tools::SampleKind;
using lumo_tools::SoundFile;

// The plug-in's log lines: printed unless quiet (the host's callback has no
// user pointer), and its errors kept, whatever the quiet flag: those that
// fail the job, to tell why it failed, and those that do not touch it, to
// warn of them once it is done.
struct PluginLog {
    std::mutex lock;
    bool quiet = false;
    lumo_tools::ProgressLine* progress = nullptr;
    std::vector<std::string> errors;
    // Errors about the instance's settings state, whenever they came, and
    // errors that came once the job had ended OK (see SettleJob).
    std::vector<std::string> stateErrors;
    std::vector<std::string> lateErrors;
    bool jobDone = false;
};
PluginLog pluginLog;

// The instance keeps its settings state in the run's own temporary storage,
// which the run removes at its end and which carries nothing the job needs:
// the run sets marking and its channel through the control protocol. Its
// failures to read or save that state (a full TMPDIR, say) do not touch the
// job.
bool AboutSettingsState(const std::string& line);

void KeepOnce(std::vector<std::string>& lines, const std::string& line) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
}

extern "C" void PrintLogLine(int level, const char* text) {
    std::lock_guard<std::mutex> guard(pluginLog.lock);
    if (level >= 1 && level <= kErrorLevel) {
        const std::string line = text != nullptr ? text : "";
        if (AboutSettingsState(line)) {
            KeepOnce(pluginLog.stateErrors, line);
        } else if (pluginLog.jobDone) {
            KeepOnce(pluginLog.lateErrors, line);
        } else {
            pluginLog.errors.push_back(line);
        }
    }
    if (pluginLog.quiet) return;
    if (pluginLog.progress != nullptr) pluginLog.progress->Clear();
    std::printf("%s\n", text != nullptr ? text : "");
    std::fflush(stdout);
}

// A log line on one line and without the instance's label.
std::string Unlabelled(std::string line) {
    if (line.starts_with("[")) {
        if (const std::size_t end = line.find("] "); end != std::string::npos) line.erase(0, end + 2);
    }
    return lumo_tools::OneLine(line);
}

bool AboutSettingsState(const std::string& line) {
    const std::string text = Unlabelled(line);
    if (text.starts_with("Failed to save settings state (")) return true;
    // The state file's own lines name it: its read, and its write through a
    // temporary name and a rename.
    return (text.starts_with("Loading ") || text.starts_with("Failed to save ") || text.starts_with("Rename ")) &&
           text.find("state.json") != std::string::npos;
}

// Why the job failed, on one line and without the instance's label: the
// first alarm of the embedder in its own words, else the plug-in's first
// error.
std::string FirstPluginError() {
    constexpr std::string_view kEmbedder = "QUORVEL_LUMO: ";
    std::lock_guard<std::mutex> guard(pluginLog.lock);
    if (pluginLog.errors.empty()) return {};
    std::string line = pluginLog.errors.front();
    for (const std::string& error : pluginLog.errors) {
        if (error.find(kEmbedder) != std::string::npos) {
            line = error;
            break;
        }
    }
    if (const std::size_t at = line.find(kEmbedder); at != std::string::npos) {
        line = lumo_tools::OneLine(line.substr(at + kEmbedder.size()));
    } else {
        line = Unlabelled(line);
    }
    // An embedder event ends in its code: "text(63)" reads "text (code 63)".
    const std::size_t open = line.rfind('(');
    if (open != std::string::npos && line.back() == ')' && open + 2 < line.size() &&
        line.find_first_not_of("-0123456789", open + 1) == line.size() - 1) {
        line = line.substr(0, open) + (open > 0 && line[open - 1] == ' ' ? "" : " ") + "(code " + line.substr(open + 1);
    }
    return line;
}

// Integer files cross as full-scale 32-bit integers, so that up to 24 bits
// a sample comes back exactly as it went.
constexpr double kIntScale = 2147483648.0;

// The plug-in passes host samples up to about +-4.0 while marking (its
// embedder's integers hold 2^29 for 1.0); a float file beyond that is scaled
// down on the way in and up again on the way out.
constexpr double kPluginHeadroom = 2147483520.0 / 536870912.0;
constexpr double kFloatLimit = std::numeric_limits<float>::max();

// The plug-in instance's storage directory (its state file and logs), made
// here rather than by the session so that a second signal removes it as well
// (ToolRun.hpp); removed at the end of the run.
class StorageDirectory {
public:
    StorageDirectory() = default;
    StorageDirectory(const StorageDirectory&) = delete;
    StorageDirectory& operator=(const StorageDirectory&) = delete;
    ~StorageDirectory() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        lumo_tools::SetScratchDirectory("");
    }

    bool Make(std::string* error) {
        const char* variable = std::getenv("TMPDIR");
        const std::string base = variable != nullptr && *variable != '\0' ? variable : "/tmp";
        std::string pattern = base + "/lumo-host-XXXXXX";
        // Made and registered before a second signal can end the run.
        const lumo_tools::HeldSignals held;
        if (::mkdtemp(pattern.data()) == nullptr) {
            *error = "no temporary storage directory in " + base + ": " + std::strerror(errno);
            return false;
        }
        path_ = pattern;
        lumo_tools::SetScratchDirectory(path_);
        return true;
    }

    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Once its output is in place and its job has ended, how the job ended
// (lumo_tools::JobEndedOK): an error the plug-in logged meanwhile (about the
// job's end: every record about the audio was weighed before the output was
// put in place) fails it, and so does its report when it says NOK (`reports`
// null for a run that started no job). A job that ended OK delivers its
// output, and only an error the plug-in logs from here (while its instance
// is deleted) becomes a warning. Returns "" for a job done, else why it
// failed.
std::string SettleJob(const lumo_tools::JobReports* reports, const std::string& stream, const std::string& channel,
                      lumo_tools::MarkedOutput& output) {
    bool done = false;
    {
        std::lock_guard<std::mutex> guard(pluginLog.lock);
        done = lumo_tools::JobEndedOK(reports, stream, channel, !pluginLog.errors.empty());
        pluginLog.jobDone = done;
    }
    if (done) {
        output.Deliver();
        return {};
    }
    const std::string why = FirstPluginError();
    return why.empty() ? "its report says NOK" : why;
}

// The plug-in's errors that did not touch a job that is done, a line each.
void PrintWarnings(std::ostream& out, std::ostream& err) {
    std::lock_guard<std::mutex> guard(pluginLog.lock);
    if (pluginLog.stateErrors.empty() && pluginLog.lateErrors.empty()) return;
    out.flush();
    for (const std::string& line : pluginLog.stateErrors) {
        err << "lumo_host: warning: the plug-in's settings state, kept in the run's temporary storage only: "
            << Unlabelled(line) << "; the job is not affected\n";
    }
    for (const std::string& line : pluginLog.lateErrors) {
        err << "lumo_host: warning: once the job had ended OK the plug-in logged: " << Unlabelled(line)
            << "; the job is not affected\n";
    }
    err.flush();
}

}  // namespace

void PrintUsage(std::ostream& out) {
    out << "usage: lumo_host [options] INPUT [OUTPUT]\n"
           "Watermarks INPUT (48 kHz stereo, any format libsndfile reads and writes) through the\n"
           "plug-in module libpraxon.quorvel, as a file job of 256-frame chunks, and writes OUTPUT,\n"
           "or INPUT.marked.EXT (.marked before the extension) next to INPUT (a directory as OUTPUT\n"
           "gets that name inside it), in the input's format and at its level, with the job's report\n"
           "beside it. The embedder reads its settings from the file LUMO_EMBEDDER_SETTINGS names,\n"
           "or uses its built-in demonstration settings.\n"
           "  -o, --output PATH   write here instead (a file or a directory)\n"
           "  --force             replace an existing output file (it keeps its permissions, less\n"
           "                      setuid, setgid and sticky bits)\n"
           "  --channel NAME      channel to mark with (default demo)\n"
           "  --off               marking off: the audio only passes through the plug-in\n"
           "  --plugin FILE       the plug-in module (default: the one built with this tool)\n"
           "  -q, --quiet         no log lines of the plug-in, no progress line (a failure still\n"
           "                      gets its one-line reason)\n"
           "  -h, --help          this text\n"
           "On a terminal, a progress line on standard error follows inputs longer than 10 s.\n"
        << lumo_tools::ExitCodeHelp();
}

int ParseArguments(int argc, char** argv, HostOptions* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&](std::string* into) {
            if (i + 1 >= argc) {
                *error = a + " needs a value";
                return false;
            }
            *into = argv[++i];
            return true;
        };
        if (a == "-h" || a == "--help") return 1;
        if (a == "-o" || a == "--output") {
            if (!value(&options->output)) return -1;
        } else if (a == "--channel") {
            if (!value(&options->channel)) return -1;
            if (options->channel.empty()) {
                *error = "--channel needs a name";
                return -1;
            }
        } else if (a == "--plugin") {
            if (!value(&options->module)) return -1;
        } else if (a == "--off") {
            options->marking = false;
        } else if (a == "-q" || a == "--quiet") {
            options->quiet = true;
        } else if (a == "--force") {
            options->force = true;
        } else if (!a.empty() && a[0] == '-') {
            *error = "unknown option " + a;
            return -1;
        } else if (options->input.empty()) {
            options->input = a;
        } else if (options->output.empty()) {
            options->output = a;
        } else {
            *error = "one input and one output only";
            return -1;
        }
    }
    if (options->input.empty()) {
        *error = "no input file";
        return -1;
    }
    return 0;
}

namespace {

// The run of RunHost; `reports` is set once the job is about to start.
int RunJob(const HostOptions& options, std::ostream& out, std::ostream& err, std::string* error,
           std::optional<lumo_tools::JobReports>* reports) {
    using namespace lumo_tools;
    OutputTarget target;
    if (const int refused = CheckOutput(options.input, options.output, options.force, &target, error)) return refused;

    InputSound source;
    if (const int refused = OpenInput(options.input, &source, error)) return refused;
    const SF_INFO& inInfo = source.info;
    if (inInfo.samplerate != kSampleRate || inInfo.channels != 2) {
        *error = options.input + " is " + std::to_string(inInfo.samplerate) + " Hz with " +
                 std::to_string(inInfo.channels) + " channels; the plug-in takes 48000 Hz stereo only";
        return kExitInputRefused;
    }
    if (const int failed = KnowLength(options.input, &source, error)) return failed;
    SoundFile& input = source.file;
    const SampleKind kind = SampleKindOf(inInfo.format);
    const bool floats = kind == SampleKind::Float;
    const double scale = FloatScale(input.get(), kind, kPluginHeadroom);
    OutputSamples outputSamples(inInfo.format, options.marking);
    const int64_t frames = inInfo.frames;

    MarkedOutput output(target);
    if (!output.Open(inInfo, error)) return kExitIoFailure;
    const std::string& outputPath = output.Path();

    const double seconds = static_cast<double>(frames) / kSampleRate;
    ProgressLine progress(seconds, options.quiet);
    {
        std::lock_guard<std::mutex> guard(pluginLog.lock);
        pluginLog.quiet = options.quiet;
        pluginLog.progress = &progress;
        pluginLog.errors.clear();
        pluginLog.stateErrors.clear();
        pluginLog.lateErrors.clear();
        pluginLog.jobDone = false;
    }
    struct LogDetach {
        ~LogDetach() {
            std::lock_guard<std::mutex> guard(pluginLog.lock);
            pluginLog.progress = nullptr;
        }
    } logDetach;

    StorageDirectory storage;
    if (!storage.Make(error)) return kExitIoFailure;
    // The reports already beside the output, so that the run can tell its own.
    const std::size_t slash = outputPath.find_last_of('/');
    reports->emplace(slash == std::string::npos ? "" : outputPath.substr(0, slash + 1));

    lumo::host::SessionOptions session{.module = options.module.empty() ? LUMO_PLUGIN_MODULE_PATH : options.module,
                                       .frames = kChunkFrames};
    // Whole seconds, rounded up, without overflow for any length.
    session.fileSeconds = std::max<long>(1, static_cast<long>(frames / kSampleRate + (frames % kSampleRate != 0)));
    session.inputName = std::filesystem::path(options.input).filename().string();
    session.contentId = std::filesystem::path(options.input).stem().string();
    session.reportDirectory = std::filesystem::absolute(outputPath).parent_path();
    session.storage = storage.Path();
    session.marking = options.marking;
    session.channel = options.channel;
    session.log = &PrintLogLine;
    session.cancelled = [] {
        return InterruptSignal() != 0;
    };
    // Should the run end before it knows how its job ended, its guardian
    // keeps the output in place only beside the job's OK report.
    if (options.marking) SetJobReport(**reports, session.inputName, options.channel);

    const std::string wanted = options.marking ? "Running" : "Off";
    int64_t written = 0;
    double processing = 0.0;
    std::string status;
    bool readFailed = false;
    int64_t framesRead = 0;
    bool writeFailed = false;
    int writeErrno = 0;
    bool logHandedOver = true;
    bool placed = false;
    std::string deliveryError;
    std::string failedAfterDelivery;  // why a job failed once its output was in place
    try {
        lumo::host::PluginSession plugin(session);
        const int delay = plugin.Delay();
        out << "delay: " << delay << " frames (" << std::fixed << std::setprecision(1) << 1000.0 * delay / kSampleRate
            << " ms)" << std::endl;
        std::vector<float> in(2 * kChunkFrames), marked(2 * kChunkFrames);
        std::vector<int32_t> ints(2 * kChunkFrames);
        std::vector<double> doubles(2 * kChunkFrames);
        int64_t fed = 0;  // frames pushed, input and silence
        // Silence is pushed for the delay and a chunk more at most.
        const int64_t tail = static_cast<int64_t>(std::max(delay, 0)) + kChunkFrames;
        const auto start = std::chrono::steady_clock::now();
        while (written < frames && InterruptSignal() == 0) {
            // The next chunk: input while there is some, then silence.
            sf_count_t got = 0;
            if (fed < frames) {
                if (floats) {
                    // NaN and the infinities sample by sample, as lumo_embed
                    // does (the plug-in would blank the whole chunk), and a
                    // double beyond a float's range within it.
                    got = sf_readf_double(input.get(), doubles.data(), kChunkFrames);
                    for (sf_count_t i = 0; i < 2 * got; ++i) {
                        in[i] =
                            static_cast<float>(std::clamp(FiniteSample(doubles[i]) / scale, -kFloatLimit, kFloatLimit));
                    }
                } else {
                    got = sf_readf_int(input.get(), ints.data(), kChunkFrames);
                    for (sf_count_t i = 0; i < 2 * got; ++i) in[i] = static_cast<float>(ints[i] / kIntScale);
                }
                if (got <= 0) readFailed = true;
                framesRead += std::max<sf_count_t>(got, 0);
            }
            std::fill(in.begin() + 2 * std::max<sf_count_t>(got, 0), in.end(), 0.0f);
            plugin.Process(in.data(), marked.data());
            // Output frame n is input frame n - delay.
            const int64_t first = std::max<int64_t>(0, delay - fed);
            const int64_t count = std::min<int64_t>(kChunkFrames - first, frames - written);
            if (count > 0) {
                float* from = marked.data() + 2 * first;
                sf_count_t put;
                errno = 0;
                if (floats) {
                    if (scale != 1.0) {
                        for (int64_t i = 0; i < 2 * count; ++i) from[i] = static_cast<float>(from[i] * scale);
                    }
                    put = sf_writef_float(output.get(), from, count);
                } else {
                    outputSamples.Convert(from, ints.data(), 2 * count);
                    put = sf_writef_int(output.get(), ints.data(), count);
                }
                if (put != count) {
                    writeFailed = true;
                    writeErrno = errno;
                }
                written += count;
            }
            fed += kChunkFrames;
            if (readFailed || writeFailed || (fed > frames && fed - frames > tail)) break;
            progress.Update(static_cast<double>(std::min(fed, frames)) / kSampleRate);
        }
        processing = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A job that did not go through, or whose output the plug-in spoiled
        // on the way (a chunk it had to pass unmarked, say), ends as failed,
        // and its report says so. The plug-in logs such a chunk on its audio
        // thread into a queue that its update timer empties: every record it
        // queued is handed over before the job is weighed.
        status = plugin.Status();
        logHandedOver = plugin.HandOverLog(kLogHandOverLimit);
        // The marked file is put in place before the job ends, and only then
        // may the job end OK; one whose output cannot be put in place ends as
        // failed, and its report says so.
        if (InterruptSignal() == 0 && !readFailed && !writeFailed && written == frames && status == wanted &&
            logHandedOver && FirstPluginError().empty()) {
            placed = output.Commit(&deliveryError);
        }
        if (!placed) plugin.SwitchOff();
        // The job ends, and its report is written.
        plugin.EndJob();
        if (placed) {
            failedAfterDelivery =
                SettleJob(options.marking ? &**reports : nullptr, session.inputName, options.channel, output);
        }
        plugin.Finish();
    } catch (const lumo::host::SessionCancelled&) {
        // The signal is answered below.
    } catch (const lumo::host::StorageUnavailable& e) {
        progress.Clear();
        *error = e.what();
        return kExitIoFailure;
    } catch (const lumo::host::SessionRefused& e) {
        progress.Clear();
        *error = e.what();
        if (const std::string why = FirstPluginError(); !why.empty()) *error += ": " + why;
        return kExitJobFailed;
    } catch (const std::exception& e) {
        progress.Clear();
        *error = std::string("cannot run the plug-in: ") + e.what();
        return kExitSetupFailure;
    }
    progress.Clear();

    // Once its output is in place a signal changes nothing. A job that then
    // ended as failed (too little audio marked, say) loses its output, and a
    // file it replaced comes back.
    if (placed) {
        if (!failedAfterDelivery.empty()) {
            *error = "the job ended as failed: " + failedAfterDelivery + "; " + output.Withdraw();
            return kExitJobFailed;
        }
    } else if (const int signal = InterruptSignal(); signal != 0) {
        *error = std::string("interrupted by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                 "; the job was ended as failed and no output was written";
        return InterruptExitCode(signal);
    }
    if (readFailed) {
        *error = "cannot read " + options.input + ": " +
                 (framesRead < frames ? InputEndedText(input.get(), framesRead, frames) : sf_strerror(input.get()));
        return kExitIoFailure;
    }
    if (writeFailed) {
        *error = "cannot write " + outputPath + ": " + WriteErrorText(output.get(), writeErrno);
        return kExitIoFailure;
    }
    const std::string why = FirstPluginError();
    if (!why.empty() || status != wanted) {
        *error =
            "the job ended as failed: " + (why.empty() ? "status \"" + status + "\"" : why) + "; no output was written";
        return kExitJobFailed;
    }
    if (written != frames) {
        *error = "the plug-in gave " + std::to_string(written) + " of " + std::to_string(frames) +
                 " frames; no output was written";
        return kExitJobFailed;
    }
    if (!logHandedOver) {
        *error = "the job ended as failed: the plug-in did not hand over its log in time; no output was written";
        return kExitJobFailed;
    }
    if (!placed) {
        *error = deliveryError;
        return kExitIoFailure;
    }
    PrintWarnings(out, err);
    // The plug-in's status is the one this run waited for ("Running", or
    // "Off" with marking off), so it says nothing more; the job's result is
    // its report's, and a run with marking off started no job.
    out << "output: " << outputPath << " (" << frames << " frames, marking " << (options.marking ? "on" : "off")
        << ")\n";
    if (options.marking) PrintJobEnd(out, **reports, session.inputName, options.channel, true);
    out << std::fixed << std::setprecision(1) << "speed: " << (processing > 0 ? seconds / processing : 0.0)
        << " x real time (" << seconds << " s of audio in " << std::setprecision(3) << processing << " s)\n";
    return kExitOk;
}

}  // namespace

int RunHost(const HostOptions& options, std::ostream& out, std::ostream& err, std::string* error) {
    std::optional<lumo_tools::JobReports> reports;
    const int code = RunJob(options, out, err, error, &reports);
    // A job that failed names its report too, when it left one.
    if (code != lumo_tools::kExitOk && reports && options.marking) {
        PrintJobEnd(out, *reports, std::filesystem::path(options.input).filename().string(), options.channel, false);
    }
    return code;
}

}  // namespace lumo_host
