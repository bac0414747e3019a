#include "EmbedTool.hpp"

#include "IntegerOutput.hpp"
#include "JobReports.hpp"
#include "SoundFiles.hpp"
#include "ToolRun.hpp"

#include <dlfcn.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <locale>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "embedder_api/LumoFileAudioEmbedder.hpp"

namespace lumo_embed {
namespace {

constexpr std::int32_t kSampleRate = 48000;
constexpr std::int32_t kBlockFrames = 4800;  // 100 ms a read
// The one channel of the run's settings.
constexpr const char* kChannelName = "embed";
// The most channels the embedder takes.
constexpr std::int32_t kMaxChannels = 32;

bool ParseNumber(const char* text, double* value) {
    char* end = nullptr;
    errno = 0;
    *value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(*value);
}

bool ParseInteger(const char* text, long long* value) {
    char* end = nullptr;
    errno = 0;
    *value = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

using lumo_tools::SampleKind;
using lumo_tools::SoundFile;

constexpr double kIntScale = 2147483648.0;  // full scale of the embedder's 32-bit words

// Prints the embedder's events, keeps the first alarm, and writes the marked
// audio, in order, to the output file in the input's sample kind, rounded to
// the file's resolution (`step`, lumo_tools::IntStep) where it holds fewer
// bits than the embedder's samples. Once the
// input is all in and its last frame is out, it puts the marked file in
// place, while Finalize flushes and before the job's report is written: a
// job whose output cannot be put in place (or that was interrupted first) is
// set failed there, so that its report never says OK without the output.
// The embedder calls the listener on the thread that raises each event or
// hands the audio back, and the listener weighs them under one lock: every
// alarm about the audio came before the last frame, so an output it puts in
// place was weighed whole. An alarm after that is about the job's end.
class Listener final : public QuorvelMedia::IEmbedderListener {
public:
    Listener(lumo_tools::MarkedOutput& marked, SampleKind kind, std::int64_t step, double scale, std::int32_t channels,
             std::ostream& out, bool quiet, lumo_tools::ProgressLine& progress)
        : marked_(marked),
          output_(marked.get()),
          kind_(kind),
          step_(step),
          scale_(scale),
          channels_(channels),
          out_(out),
          quiet_(quiet),
          progress_(progress) {}

    void OnEvent(const QuorvelMedia::EmbedderEvent* event) override {
        std::lock_guard<std::mutex> guard(lock_);
        const char* text = event->message != nullptr ? event->message : "";
        if (event->type == QuorvelMedia::EMBEDDER_EVENT_INFORMATION) {
            if (quiet_) return;
            progress_.Clear();
            out_ << "info: " << text << "\n";
            return;
        }
        const bool alarm = event->type != QuorvelMedia::EMBEDDER_EVENT_WARNING;
        if (alarm && firstAlarm_.empty()) {
            firstAlarm_ = lumo_tools::OneLine(text) + " (code " + std::to_string(event->code) + ")";
        }
        progress_.Clear();
        out_ << (alarm ? "alarm" : "warning") << " [" << event->code << "]: " << text << "\n";
    }
    void OnData(const char* data, std::uint64_t bytes, const void*) override {
        Write(data, bytes);
        Settle();
    }

    void SetEmbedder(QuorvelMedia::ILumoFileAudioEmbedder* embedder) { embedder_ = embedder; }

    // The input is all in; `deliver`: the job went through so far and its
    // output is to be put in place once complete.
    void InputEnded(bool deliver) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ending_ = true;
            deliver_ = deliver;
        }
        Settle();
    }

    std::atomic<std::int64_t> framesIn_{0};
    std::atomic<std::int64_t> framesOut_{0};
    std::atomic<bool> writeFailed_{false};
    std::int64_t firstOutput_ = -1;  // input frames queued when the first output came (under lock_)
    int writeErrno_ = 0;             // under lock_
    std::string firstAlarm_;         // "text (code N)" of the first alarm, under lock_
    bool placed_ = false;            // the marked file is in place (under lock_)
    std::string deliveryError_;      // why it could not be put in place (under lock_)
    std::mutex lock_;

private:
    void Settle() {
        bool fail = false;
        bool manualStop = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!ending_ || settled_ || framesOut_.load() < framesIn_.load()) return;
            settled_ = true;
            if (!deliver_) return;  // already set failed
            if (writeFailed_.load() || !firstAlarm_.empty() || framesOut_.load() != framesIn_.load()) {
                fail = true;
            } else if (lumo_tools::InterruptSignal() != 0) {
                fail = manualStop = true;
            } else if (marked_.Commit(&deliveryError_)) {
                placed_ = true;
            } else {
                fail = true;
            }
        }
        // Outside the lock: the embedder may answer with an event.
        if (fail && embedder_ != nullptr) embedder_->SetReportStatus(false, !manualStop);
    }

    void Write(const char* data, std::uint64_t bytes) {
        std::lock_guard<std::mutex> guard(lock_);
        const std::int32_t bytesPerSample = kind_ == SampleKind::Int16 ? 2 : 4;
        const sf_count_t frames =
            static_cast<sf_count_t>(bytes / static_cast<std::uint64_t>(bytesPerSample * channels_));
        if (firstOutput_ < 0) firstOutput_ = framesIn_.load();
        // Counted all the same, so that the job settles; once the output is
        // in place it is more than came in, and the job fails.
        if (writeFailed_.load() || placed_) {
            framesOut_.fetch_add(frames);
            return;
        }
        errno = 0;
        sf_count_t written = 0;
        const auto count = static_cast<std::size_t>(frames * channels_);
        if (kind_ == SampleKind::Int16 && step_ <= 65536) {
            written = sf_writef_short(output_, reinterpret_cast<const short*>(data), frames);
        } else if (kind_ == SampleKind::Int16 || (kind_ != SampleKind::Float && step_ > 1)) {
            words_.resize(count);
            if (kind_ == SampleKind::Int16) {
                const auto* shorts = reinterpret_cast<const std::int16_t*>(data);
                for (std::size_t i = 0; i < count; ++i) words_[i] = static_cast<std::int32_t>(shorts[i]) * 65536;
            } else {
                std::memcpy(words_.data(), data, count * sizeof(std::int32_t));
            }
            lumo_tools::RoundToStep(words_.data(), static_cast<std::int64_t>(count), step_);
            written = sf_writef_int(output_, words_.data(), frames);
        } else if (kind_ == SampleKind::Float) {
            const auto* words = reinterpret_cast<const std::int32_t*>(data);
            floats_.resize(count);
            for (std::size_t i = 0; i < floats_.size(); ++i) floats_[i] = words[i] / kIntScale * scale_;
            written = sf_writef_double(output_, floats_.data(), frames);
        } else {
            written = sf_writef_int(output_, reinterpret_cast<const int*>(data), frames);
        }
        if (written != frames) {
            writeErrno_ = errno;
            writeFailed_.store(true);
        }
        framesOut_.fetch_add(frames);
    }

    lumo_tools::MarkedOutput& marked_;
    QuorvelMedia::ILumoFileAudioEmbedder* embedder_ = nullptr;
    bool ending_ = false;   // under lock_
    bool deliver_ = false;  // under lock_
    bool settled_ = false;  // under lock_
    SNDFILE* output_;
    SampleKind kind_;
    std::int64_t step_;
    double scale_;
    std::int32_t channels_;
    std::ostream& out_;
    bool quiet_;
    lumo_tools::ProgressLine& progress_;
    std::vector<double> floats_;
    std::vector<std::int32_t> words_;
};

// The last path component without its extension.
std::string Stem(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

float DefaultQuality(std::int32_t layerConfiguration) { return layerConfiguration == 18 ? 7.5f : 7.0f; }

// The run's settings in an anonymous memory file, named in
// LUMO_EMBEDDER_SETTINGS as /proc/self/fd/N while the embedder is created:
// the watermark key never reaches a disk, and nothing is left to remove.
class SettingsHandOver {
public:
    SettingsHandOver() = default;
    SettingsHandOver(const SettingsHandOver&) = delete;
    SettingsHandOver& operator=(const SettingsHandOver&) = delete;
    ~SettingsHandOver() { End(); }

    bool Begin(const std::string& text, std::string* error) {
        fd_ = ::memfd_create("lumo_embed_settings", MFD_CLOEXEC);
        if (fd_ < 0) {
            *error = "cannot hand the settings to the embedder: " + std::string(std::strerror(errno));
            return false;
        }
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n <= 0) {
                *error = "cannot hand the settings to the embedder: " + std::string(std::strerror(errno));
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        ::setenv(QuorvelMedia::kSettingsVariable, ("/proc/self/fd/" + std::to_string(fd_)).c_str(), 1);
        return true;
    }

    // Once the embedder has read them.
    void End() {
        if (fd_ < 0) return;
        ::unsetenv(QuorvelMedia::kSettingsVariable);
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The file library: beside this program, else where the build put it.
void* OpenLibrary(std::string* error) {
    constexpr const char* kName = "liblumofileaudioembedder.so";
    std::vector<std::string> candidates;
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof(self) - 1) > 0) {
        std::string folder = self;
        folder.erase(folder.find_last_of('/') + 1);
        candidates.push_back(folder + kName);
    }
#ifdef LUMO_FILE_LIBRARY_PATH
    candidates.push_back(LUMO_FILE_LIBRARY_PATH);
#endif
    std::string reasons;
    for (const std::string& path : candidates) {
        if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
        reasons = ::dlerror();
    }
    *error = "cannot load " + std::string(kName) + ": " + reasons;
    return nullptr;
}

// What the payload of a layer configuration carries: its identifier and
// time-code bits. The embedder refuses larger values only once it reads its
// settings; the command line names the option instead.
struct PayloadRange {
    std::int32_t layerConfiguration;
    std::int64_t maxIdentifier;
    std::int64_t maxTimecode;
};
constexpr PayloadRange kPayloadRanges[] = {
    {10, 65535, 1048575},         // 16 and 20 bits
    {18, 4294967295LL, 2097151},  // 32 and 21 bits
};

bool CheckPayloadRange(const EmbedOptions& options, const std::string& identifierOption, std::string* error) {
    for (const PayloadRange& range : kPayloadRanges) {
        if (range.layerConfiguration != options.layerConfiguration) continue;
        const auto check = [&](const std::string& option, std::int64_t value, std::int64_t max) {
            if (value <= max) return true;
            *error = option + " must be from 0 to " + std::to_string(max) + " for layer " +
                     std::to_string(range.layerConfiguration) + ", not " + std::to_string(value);
            return false;
        };
        return check(identifierOption, options.identifier, range.maxIdentifier) &&
               check("--first-timecode", options.firstTimecode, range.maxTimecode);
    }
    return true;
}

struct LibraryCloser {
    void operator()(void* handle) const {
        if (handle != nullptr) ::dlclose(handle);
    }
};

}  // namespace

void PrintUsage(std::ostream& out) {
    out << "usage: lumo_embed [options] INPUT [OUTPUT]\n"
           "       lumo_embed --generate-demo PATH [--seconds S] [--force]\n"
           "Watermarks a 48 kHz audio file (up to 32 channels, any format libsndfile reads and writes)\n"
           "as a file job of liblumofileaudioembedder; writes NAME.marked.EXT next to INPUT unless\n"
           "OUTPUT is given (a directory gets NAME.marked.EXT inside it), in the input's format and\n"
           "at its level, and the job's XML report beside it.\n"
           "The watermark settings come from these options only: LUMO_EMBEDDER_SETTINGS is ignored.\n"
           "  --layer N          layerConfiguration 10 or 18 (default 10)\n"
           "  --quality Q        marking quality 5..12 (default: 7 for layer 10, 7.5 for 18)\n"
           "  --key K            watermark key (default: a fixed demonstration key)\n"
           "  --id N             identifier carried in the payload (default 1): at most 65535 for\n"
           "                     layer 10, 4294967295 for layer 18\n"
           "  --start S          marking starts S seconds into the file (default: from the first sample)\n"
           "  --first-timecode N first time code of the file (default 0): at most 1048575 for layer\n"
           "                     10, 2097151 for layer 18\n"
           "  --quiet            only warnings and alarms of the embedder, no progress line\n"
           "  -o, --output PATH  output file or directory\n"
           "  --force            replace an existing output file or demo input (it keeps its\n"
           "                     permissions, less setuid, setgid and sticky bits)\n"
           "On a terminal, a progress line on standard error follows inputs longer than 10 s.\n"
        << lumo_tools::ExitCodeHelp();
}

int ParseArguments(int argc, char** argv, EmbedOptions* options, std::string* error) {
    std::vector<std::string> positional;
    std::string identifierOption = "--id";  // as given, for the range message
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char** text) {
            if (i + 1 >= argc) {
                *error = "option " + arg + " needs a value";
                return false;
            }
            *text = argv[++i];
            return true;
        };
        const char* text = nullptr;
        double number = 0.0;
        long long integer = 0;
        if (arg == "-h" || arg == "--help") return 1;
        if (arg == "--quiet") {
            options->quiet = true;
        } else if (arg == "--force") {
            options->force = true;
        } else if (arg == "--layer" || arg == "--layerConfiguration") {
            if (!value(&text)) return -1;
            if (!ParseInteger(text, &integer) || (integer != 10 && integer != 18)) {
                *error = std::string("layerConfiguration must be 10 or 18 for file jobs, not ") + text;
                return -1;
            }
            options->layerConfiguration = static_cast<std::int32_t>(integer);
        } else if (arg == "--quality") {
            if (!value(&text)) return -1;
            // The range the settings reader takes for the layer configurations of file jobs.
            if (!ParseNumber(text, &number) || number < 5.0 || number > 12.0) {
                *error = std::string("quality must be a number from 5 to 12, not ") + text;
                return -1;
            }
            options->quality = static_cast<float>(number);
        } else if (arg == "--key") {
            if (!value(&text)) return -1;
            if (!ParseInteger(text, &integer) || integer < 0 || integer > 0x7FFFFFFF) {
                *error = std::string("key must be an integer from 0 to 2147483647, not ") + text;
                return -1;
            }
            options->key = integer;
        } else if (arg == "--id" || arg == "--identifier") {
            if (!value(&text)) return -1;
            if (!ParseInteger(text, &integer) || integer < 0) {
                *error = arg + " must be an integer of 0 or more, not " + text;
                return -1;
            }
            options->identifier = integer;
            identifierOption = arg;
        } else if (arg == "--start") {
            if (!value(&text)) return -1;
            if (!ParseNumber(text, &number) || !(number >= 0.0)) {
                *error = std::string("start must be a number of seconds of 0 or more, not ") + text;
                return -1;
            }
            options->start = number;
        } else if (arg == "--first-timecode") {
            if (!value(&text)) return -1;
            if (!ParseInteger(text, &integer) || integer < 0) {
                *error = arg + " must be an integer of 0 or more, not " + text;
                return -1;
            }
            options->firstTimecode = integer;
        } else if (arg == "-o" || arg == "--output") {
            if (!value(&text)) return -1;
            options->output = text;
        } else if (arg == "--generate-demo") {
            if (!value(&text)) return -1;
            options->demoPath = text;
        } else if (arg == "--seconds") {
            if (!value(&text)) return -1;
            if (!ParseNumber(text, &number) || number <= 0.0 || number > 3600.0) {
                *error = std::string("seconds must be above 0 and at most 3600, not ") + text;
                return -1;
            }
            options->demoSeconds = number;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            *error = "unknown option " + arg;
            return -1;
        } else {
            positional.push_back(arg);
        }
    }
    if (!CheckPayloadRange(*options, identifierOption, error)) return -1;
    if (!options->demoPath.empty()) return 0;
    if (positional.empty() || positional.size() > 2) {
        *error = positional.empty() ? "no input file given" : "too many file arguments";
        return -1;
    }
    options->input = positional[0];
    if (positional.size() == 2) {
        if (!options->output.empty()) {
            *error = "the output is given twice";
            return -1;
        }
        options->output = positional[1];
    }
    return 0;
}

std::string DefaultOutputPath(const std::string& input) { return lumo_tools::DefaultOutputPath(input); }

std::string SettingsText(const EmbedOptions& options) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    const float q = options.quality >= 0.0f ? options.quality : DefaultQuality(options.layerConfiguration);
    text << "{\"layerConfiguration\":" << options.layerConfiguration
         << ", \"watermarkKey\":" << (options.key >= 0 ? options.key : kDemonstrationKey) << ", \"quality\":" << q
         << ", \"pamType\":0, \"pilotToneStrength\":0.0, \"phoneSpeechDetection\":true"
         << ", \"lowBandEdge\":-1, \"highBandEdge\":-1, \"passThrough\":false"
         << ", \"channels\":[{\"name\":\"" << kChannelName << "\", \"identifier\":" << options.identifier
         << ", \"startTimecode\":" << options.firstTimecode << "}]}\n";
    return text.str();
}

namespace {

// The run of RunEmbed; `reports` is set once the job is about to start.
int RunJob(const EmbedOptions& options, std::ostream& out, std::string* error,
           std::optional<lumo_tools::JobReports>* reports) {
    using namespace lumo_tools;
    lumo_tools::OutputTarget target;
    if (const int refused = CheckOutput(options.input, options.output, options.force, &target, error)) return refused;

    InputSound source;
    if (const int refused = OpenInput(options.input, &source, error)) return refused;
    SF_INFO& inInfo = source.info;
    if (inInfo.samplerate != kSampleRate) {
        *error = options.input + " is sampled at " + std::to_string(inInfo.samplerate) +
                 " Hz; the embedder takes 48000 Hz only";
        return kExitInputRefused;
    }
    if (inInfo.channels <= 0) {
        *error = options.input + " has no audio channels";
        return kExitInputRefused;
    }
    if (inInfo.channels > kMaxChannels) {
        *error = options.input + " has " + std::to_string(inInfo.channels) + " channels; the embedder takes up to " +
                 std::to_string(kMaxChannels);
        return kExitInputRefused;
    }
    if (const int failed = KnowLength(options.input, &source, error)) return failed;
    SoundFile& input = source.file;
    const std::int64_t knownFrames = inInfo.frames;
    const SampleKind kind = SampleKindOf(inInfo.format);
    const std::int32_t bits = EngineBits(kind);
    const std::int32_t channels = inInfo.channels;
    const double scale = FloatScale(input.get(), kind);

    MarkedOutput output(target);
    if (!output.Open(inInfo, error)) return kExitIoFailure;
    const std::string& outputPath = output.Path();

    std::string reason;
    std::unique_ptr<void, LibraryCloser> library(OpenLibrary(&reason));
    if (!library) {
        *error = reason;
        return kExitSetupFailure;
    }
    const auto create = reinterpret_cast<QuorvelMedia_CreateLumoFileAudioEmbedder_t>(
        ::dlsym(library.get(), "QuorvelMedia_CreateLumoFileAudioEmbedder"));
    const auto destroy = reinterpret_cast<QuorvelMedia_DestroyLumoFileAudioEmbedder_t>(
        ::dlsym(library.get(), "QuorvelMedia_DestroyLumoFileAudioEmbedder"));
    if (create == nullptr || destroy == nullptr) {
        *error = "the embedder library lacks its create functions";
        return kExitSetupFailure;
    }

    if (options.key < 0) out << "note: no --key given; using the fixed demonstration key " << kDemonstrationKey << "\n";
    out << "input: " << options.input << " (" << channels << " channels, " << bits << "-bit to the embedder, "
        << std::fixed << std::setprecision(1) << static_cast<double>(inInfo.frames) / kSampleRate << " s)\n";

    const double totalSeconds = static_cast<double>(inInfo.frames) / kSampleRate;
    ProgressLine progress(totalSeconds, options.quiet);
    Listener listener(output, kind, lumo_tools::IntStep(inInfo.format), scale, channels, out, options.quiet, progress);
    const auto alarm = [&] {
        std::lock_guard<std::mutex> guard(listener.lock_);
        return listener.firstAlarm_;
    };
    QuorvelMedia::ILumoFileAudioEmbedder* embedder = nullptr;
    {
        SettingsHandOver settings;
        if (!settings.Begin(SettingsText(options), error)) return kExitSetupFailure;
        if (const int r = create(nullptr, nullptr, &listener, &embedder, nullptr); r != 0) {
            *error = "the embedder refused its settings (code " + std::to_string(r) + ")";
            if (const std::string why = alarm(); !why.empty()) *error += ": " + why;
            return kExitJobFailed;
        }
    }
    listener.SetEmbedder(embedder);
    struct Destroyer {
        QuorvelMedia_DestroyLumoFileAudioEmbedder_t destroy;
        QuorvelMedia::ILumoFileAudioEmbedder** embedder;
        ~Destroyer() { destroy(embedder); }
    } destroyer{destroy, &embedder};
    const auto refuse = [&](const char* what, int code) {
        *error = std::string("the embedder refused ") + what + " (code " + std::to_string(code) + ")";
        if (const std::string why = alarm(); !why.empty()) *error += ": " + why;
        return static_cast<int>(kExitJobFailed);
    };

    // The job: the settings' only channel, the input's stem as content
    // identifier, its length rounded up as duration, the report beside the
    // marked file.
    QuorvelMedia::ILumoFileAudioEmbedder::IEmbedderParameters* parameters = nullptr;
    char** names = nullptr;
    unsigned long count = 0;
    embedder->GetEmbedderParameters(parameters);
    embedder->GetChannelNameList(names, count);
    if (count == 0) return refuse("the channel list", 80);
    const std::string stem = Stem(options.input);
    const long long duration = static_cast<long long>(std::ceil(totalSeconds));
    const std::size_t slash = outputPath.find_last_of('/');
    const std::string reportFolder = slash == std::string::npos ? "." : outputPath.substr(0, slash + 1);
    if (int r = parameters->SetBitsPerSample(bits); r != 0) return refuse("the sample width", r);
    if (int r = parameters->SetChannels(channels); r != 0) return refuse("the channel count", r);
    if (int r = parameters->SetUniqueContentId(stem.empty() ? "input" : stem.c_str()); r != 0) {
        return refuse("the content identifier", r);
    }
    if (duration > 0) {
        if (int r = parameters->SetFileDuration(duration); r != 0) return refuse("the duration", r);
    }
    if (options.start >= 0.0) {
        if (int r = parameters->SetFileOffset(options.start); r != 0) return refuse("the start", r);
    }
    if (int r = embedder->SetChannelName(names[0]); r != 0) return refuse("the channel", r);
    if (int r = embedder->SetInputFileName(options.input.c_str()); r != 0) return refuse("the input name", r);
    if (int r = embedder->SetReportPath(reportFolder.c_str()); r != 0) return refuse("the report folder", r);
    // The reports already beside the output, so that the run can tell its
    // own; should the run end before it knows how its job ended, its
    // guardian keeps the output in place only beside the job's OK report.
    reports->emplace(slash == std::string::npos ? "" : reportFolder);
    SetJobReport(**reports, options.input, kChannelName);
    if (int r = embedder->Initialize(); r != 0) return refuse("to start the job", r);

    const std::int32_t bytesPerSample = kind == SampleKind::Int16 ? 2 : 4;
    std::vector<char> block(static_cast<std::size_t>(kBlockFrames) * channels * bytesPerSample);
    std::vector<double> floats(kind == SampleKind::Float ? static_cast<std::size_t>(kBlockFrames) * channels : 0);
    const auto started = std::chrono::steady_clock::now();
    int added = 0;
    while (InterruptSignal() == 0 && !listener.writeFailed_.load()) {
        sf_count_t frames = 0;
        if (kind == SampleKind::Int16) {
            frames = sf_readf_short(input.get(), reinterpret_cast<short*>(block.data()), kBlockFrames);
        } else if (kind == SampleKind::Float) {
            frames = sf_readf_double(input.get(), floats.data(), kBlockFrames);
            auto* words = reinterpret_cast<std::int32_t*>(block.data());
            for (sf_count_t i = 0; i < frames * channels; ++i) {
                const double clean = lumo_tools::FiniteSample(floats[static_cast<std::size_t>(i)]);
                const double v = std::nearbyint(clean / scale * kIntScale);
                words[i] = static_cast<std::int32_t>(std::clamp(v, -kIntScale, kIntScale - 1.0));
            }
        } else {
            frames = sf_readf_int(input.get(), reinterpret_cast<int*>(block.data()), kBlockFrames);
        }
        if (frames <= 0) break;
        listener.framesIn_.fetch_add(frames);
        added = embedder->AddAudioBuffer(block.data(), static_cast<unsigned long>(frames * channels * bytesPerSample),
                                         nullptr);
        if (added != 0) break;
        progress.Update(static_cast<double>(listener.framesIn_.load()) / kSampleRate);
    }
    const int signal = InterruptSignal();
    // An input that ends before its declared length is a failed read, whether
    // or not libsndfile calls it an error.
    const bool readFailed =
        sf_error(input.get()) != SF_ERR_NO_ERROR ||
        (signal == 0 && added == 0 && !listener.writeFailed_.load() && listener.framesIn_.load() < knownFrames);
    const bool complete = signal == 0 && !readFailed && added == 0 && !listener.writeFailed_.load() && alarm().empty();
    // An interrupted job is a manual stop; any other that did not go through
    // fails as well, and the report says so. A complete one is put in place
    // during Finalize (see Listener), unless this very call found too little
    // audio.
    embedder->SetReportStatus(complete, signal == 0);
    listener.InputEnded(complete && alarm().empty());
    const int finalized = embedder->Finalize();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    progress.Clear();
    bool placed = false;
    std::string deliveryError;
    {
        std::lock_guard<std::mutex> guard(listener.lock_);
        placed = listener.placed_;
        deliveryError = listener.deliveryError_;
    }
    const bool sameLength = listener.framesOut_.load() == listener.framesIn_.load();

    // Once its output is in place a signal changes nothing, and the job's
    // end decides how it ended (JobEndedOK): an alarm of the embedder since
    // then, a failed Finalize, audio it returned after the last frame, or a
    // report that says NOK fail it. A job that failed (its time codes ran
    // out, say) loses its output, and a file it replaced comes back; one
    // that ended OK delivers it.
    if (placed) {
        std::string lateFailure = alarm();
        if (lateFailure.empty() && finalized != 0) lateFailure = "code " + std::to_string(finalized);
        if (lateFailure.empty() && !sameLength) {
            lateFailure = "the embedder returned " + std::to_string(listener.framesOut_.load()) + " of " +
                          std::to_string(listener.framesIn_.load()) + " frames";
        }
        if (!JobEndedOK(&**reports, options.input, kChannelName, !lateFailure.empty())) {
            const std::string withdrawn = output.Withdraw();
            if (lateFailure.empty()) lateFailure = "its report says NOK";
            *error = "the job ended as failed: " + lateFailure + "; " + withdrawn;
            return kExitJobFailed;
        }
        output.Deliver();
    }
    if (const int late = InterruptSignal(); late != 0 && !placed) {
        *error = std::string("interrupted by ") + (late == SIGINT ? "SIGINT" : "SIGTERM") +
                 "; the job was ended as failed and no output was written";
        return InterruptExitCode(late);
    }
    if (readFailed) {
        *error = "cannot read " + options.input + ": " +
                 (listener.framesIn_.load() < knownFrames
                      ? InputEndedText(input.get(), listener.framesIn_.load(), knownFrames)
                      : std::string(sf_strerror(input.get())));
        return kExitIoFailure;
    }
    if (listener.writeFailed_.load()) {
        std::lock_guard<std::mutex> guard(listener.lock_);
        *error = "cannot write " + outputPath + ": " + WriteErrorText(output.get(), listener.writeErrno_);
        return kExitIoFailure;
    }
    if (added != 0) return refuse("audio", added);
    if (!placed && (finalized != 0 || !alarm().empty())) {
        const std::string why = alarm();
        *error = "the job ended as failed: " + (why.empty() ? "code " + std::to_string(finalized) : why) +
                 "; no output was written";
        return kExitJobFailed;
    }
    if (!placed && !sameLength) {
        *error = "the embedder returned " + std::to_string(listener.framesOut_.load()) + " of " +
                 std::to_string(listener.framesIn_.load()) + " frames; no output was written";
        return kExitJobFailed;
    }
    if (!placed) {
        *error = deliveryError.empty() ? "the job ended as failed; no output was written" : deliveryError;
        return deliveryError.empty() ? kExitJobFailed : kExitIoFailure;
    }
    const double audioSeconds = static_cast<double>(listener.framesIn_.load()) / kSampleRate;
    out << std::setprecision(1) << "latency: the first marked audio came out after "
        << (listener.firstOutput_ < 0 ? 0 : listener.firstOutput_) << " frames of input ("
        << (listener.firstOutput_ < 0 ? 0.0 : 1000.0 * static_cast<double>(listener.firstOutput_) / kSampleRate)
        << " ms)\n";
    out << "output: " << outputPath << " (" << listener.framesIn_.load() << " frames)\n";
    PrintJobEnd(out, **reports, options.input, kChannelName, true);
    // As lumo_host says it.
    out << std::setprecision(1) << "speed: " << (elapsed > 0 ? audioSeconds / elapsed : 0.0) << " x real time ("
        << audioSeconds << " s of audio in " << std::setprecision(3) << elapsed << " s)\n";
    return kExitOk;
}

}  // namespace

int RunEmbed(const EmbedOptions& options, std::ostream& out, std::string* error) {
    std::optional<lumo_tools::JobReports> reports;
    const int code = RunJob(options, out, error, &reports);
    // A job that failed names its report too, when it left one.
    if (code != lumo_tools::kExitOk && reports) PrintJobEnd(out, *reports, options.input, kChannelName, false);
    return code;
}

}  // namespace lumo_embed
