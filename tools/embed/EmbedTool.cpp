#include "EmbedTool.hpp"

#include "SoundFiles.hpp"

#include <dlfcn.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <locale>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "embedder_api/LumoFileAudioEmbedder.hpp"

namespace lumo_embed {
namespace {

constexpr std::int32_t kSampleRate = 48000;
constexpr std::int32_t kBlockFrames = 4800;  // 100 ms a read
// Files longer than this (seconds) get a progress line.
constexpr double kProgressAbove = 60.0;
// The one channel of the run's settings.
constexpr const char* kChannelName = "embed";

bool ParseNumber(const char* text, double* value) {
    char* end = nullptr;
    errno = 0;
    *value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0';
}

bool ParseInteger(const char* text, long long* value) {
    char* end = nullptr;
    errno = 0;
    *value = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

// Sample width the engine gets for a file: 16 bits up to 16-bit PCM, 24 for
// 24-bit PCM, 32 for everything else (32-bit PCM, float, compressed).
std::int32_t EngineBits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
        case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM:
        case SF_FORMAT_GSM610:
        case SF_FORMAT_DWVW_12:
        case SF_FORMAT_DWVW_16:
        case SF_FORMAT_DPCM_8:
        case SF_FORMAT_DPCM_16:
            return 16;
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_DWVW_24:
            return 24;
        default:
            return 32;
    }
}

using lumo_tools::SoundFile;

// Prints the embedder's events and writes the marked audio, in order, to the
// output file.
class Listener final : public QuorvelMedia::IEmbedderListener {
public:
    Listener(SNDFILE* output, std::int32_t bits, std::int32_t channels, std::ostream& out, bool quiet)
        : output_(output), bits_(bits), channels_(channels), out_(out), quiet_(quiet) {}

    void OnEvent(const QuorvelMedia::EmbedderEvent* event) override {
        std::lock_guard<std::mutex> guard(lock_);
        const char* text = event->message != nullptr ? event->message : "";
        if (event->type == QuorvelMedia::EMBEDDER_EVENT_INFORMATION) {
            if (!quiet_) out_ << "info: " << text << "\n";
            return;
        }
        out_ << (event->type == QuorvelMedia::EMBEDDER_EVENT_WARNING ? "warning" : "alarm") << " [" << event->code
             << "]: " << text << "\n";
    }
    void OnData(const char* data, std::uint64_t bytes, const void*) override {
        std::lock_guard<std::mutex> guard(lock_);
        const std::int32_t bytesPerSample = bits_ <= 16 ? 2 : 4;
        const sf_count_t frames =
            static_cast<sf_count_t>(bytes / static_cast<std::uint64_t>(bytesPerSample * channels_));
        if (firstOutput_ < 0) firstOutput_ = framesIn_.load();
        sf_count_t written = 0;
        if (bytesPerSample == 2) {
            written = sf_writef_short(output_, reinterpret_cast<const short*>(data), frames);
        } else {
            written = sf_writef_int(output_, reinterpret_cast<const int*>(data), frames);
        }
        if (written != frames) writeFailed_.store(true);
        framesOut_.fetch_add(frames);
    }

    std::atomic<std::int64_t> framesIn_{0};
    std::atomic<std::int64_t> framesOut_{0};
    std::atomic<bool> writeFailed_{false};
    std::int64_t firstOutput_ = -1;  // input frames queued when the first output came (under lock_)
    std::mutex lock_;

private:
    SNDFILE* output_;
    std::int32_t bits_;
    std::int32_t channels_;
    std::ostream& out_;
    bool quiet_;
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

// The run's own settings file: created with mode 0600 where temporary files
// go, named in LUMO_EMBEDDER_SETTINGS while the run lasts, removed at the end.
class SettingsFile {
public:
    SettingsFile() = default;
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;
    ~SettingsFile() {
        if (path_.empty()) return;
        ::unsetenv(QuorvelMedia::kSettingsVariable);
        ::unlink(path_.c_str());
    }

    bool Write(const std::string& text, std::string* error) {
        const char* folder = std::getenv("TMPDIR");
        std::string path =
            std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/lumo_embed_settings.XXXXXX";
        const int fd = ::mkstemp(path.data());
        if (fd < 0) {
            *error = "cannot write the settings file: " + std::string(std::strerror(errno));
            return false;
        }
        path_ = path;
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        const bool closed = ::close(fd) == 0;
        if (done != text.size() || !closed) {
            *error = "cannot write the settings file " + path_;
            return false;
        }
        ::setenv(QuorvelMedia::kSettingsVariable, path_.c_str(), 1);
        return true;
    }

private:
    std::string path_;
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

struct LibraryCloser {
    void operator()(void* handle) const {
        if (handle != nullptr) ::dlclose(handle);
    }
};

}  // namespace

void PrintUsage(std::ostream& out) {
    out << "usage: lumo_embed [options] INPUT [OUTPUT]\n"
           "       lumo_embed --generate-demo PATH [--seconds S]\n"
           "Watermarks a 48 kHz audio file as a file job of liblumofileaudioembedder; writes NAME.marked.EXT\n"
           "next to INPUT unless OUTPUT is given, and the job's XML report beside it.\n"
           "  --layer N          layerConfiguration 10 or 18 (default 10)\n"
           "  --quality Q        marking quality 0..12 (default: 7 for layer 10, 7.5 for 18)\n"
           "  --key K            watermark key (default: a fixed demonstration key)\n"
           "  --id N             identifier carried in the payload (default 1)\n"
           "  --start S          marking starts S seconds into the file (default: from the first sample)\n"
           "  --first-timecode N first time code of the file (default 0)\n"
           "  --quiet            only warnings and alarms of the embedder\n"
           "  -o, --output PATH  output file\n";
}

int ParseArguments(int argc, char** argv, EmbedOptions* options, std::string* error) {
    std::vector<std::string> positional;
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
        } else if (arg == "--layer" || arg == "--layerConfiguration") {
            if (!value(&text)) return -1;
            if (!ParseInteger(text, &integer) || (integer != 10 && integer != 18)) {
                *error = std::string("layerConfiguration must be 10 or 18 for file jobs, not ") + text;
                return -1;
            }
            options->layerConfiguration = static_cast<std::int32_t>(integer);
        } else if (arg == "--quality") {
            if (!value(&text)) return -1;
            if (!ParseNumber(text, &number) || number < 0.0 || number > 12.0) {
                *error = std::string("quality must be a number from 0 to 12, not ") + text;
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
                *error = std::string("identifier must be an integer of 0 or more, not ") + text;
                return -1;
            }
            options->identifier = integer;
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
                *error = std::string("first time code must be an integer of 0 or more, not ") + text;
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

int RunEmbed(const EmbedOptions& options, std::ostream& out, std::string* error) {
    SF_INFO inInfo{};
    SoundFile input(sf_open(options.input.c_str(), SFM_READ, &inInfo));
    if (!input) {
        *error = "cannot read " + options.input + ": " + sf_strerror(nullptr);
        return 1;
    }
    if (inInfo.samplerate != kSampleRate) {
        *error = options.input + " is sampled at " + std::to_string(inInfo.samplerate) +
                 " Hz; the embedder takes 48000 Hz only";
        return 1;
    }
    if (inInfo.channels <= 0) {
        *error = options.input + " has no audio channels";
        return 1;
    }
    const std::int32_t bits = EngineBits(inInfo.format);
    const std::int32_t channels = inInfo.channels;
    // Float files come in as 32-bit integers at full scale.
    sf_command(input.get(), SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);

    const std::string outputPath = options.output.empty() ? DefaultOutputPath(options.input) : options.output;
    lumo_tools::MarkedOutput output(outputPath);
    if (!output.Open(inInfo, error)) return 1;
    const auto fail = [&](const std::string& reason) {
        *error = reason;
        output.Discard();
        return 1;
    };

    SettingsFile settings;
    if (!settings.Write(SettingsText(options), error)) return fail(*error);
    std::string reason;
    std::unique_ptr<void, LibraryCloser> library(OpenLibrary(&reason));
    if (!library) return fail(reason);
    const auto create = reinterpret_cast<QuorvelMedia_CreateLumoFileAudioEmbedder_t>(
        ::dlsym(library.get(), "QuorvelMedia_CreateLumoFileAudioEmbedder"));
    const auto destroy = reinterpret_cast<QuorvelMedia_DestroyLumoFileAudioEmbedder_t>(
        ::dlsym(library.get(), "QuorvelMedia_DestroyLumoFileAudioEmbedder"));
    if (create == nullptr || destroy == nullptr) return fail("the embedder library lacks its create functions");

    if (options.key < 0) out << "note: no --key given; using the fixed demonstration key " << kDemonstrationKey << "\n";
    out << "input: " << options.input << " (" << channels << " channels, " << bits << "-bit to the embedder, "
        << std::fixed << std::setprecision(1) << static_cast<double>(inInfo.frames) / kSampleRate << " s)\n";

    Listener listener(output.get(), bits, channels, out, options.quiet);
    QuorvelMedia::ILumoFileAudioEmbedder* embedder = nullptr;
    if (const int r = create(nullptr, nullptr, &listener, &embedder, nullptr); r != 0) {
        return fail("cannot create the embedder (code " + std::to_string(r) + ")");
    }
    const auto release = [&] {
        destroy(&embedder);
    };
    const auto refuse = [&](const char* what, int code) {
        release();
        return fail(std::string("the embedder refused ") + what + " (code " + std::to_string(code) + ")");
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
    const long long duration = static_cast<long long>(std::ceil(static_cast<double>(inInfo.frames) / kSampleRate));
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
    if (int r = embedder->Initialize(); r != 0) return refuse("to start the job", r);

    const std::int32_t bytesPerSample = bits <= 16 ? 2 : 4;
    std::vector<char> block(static_cast<std::size_t>(kBlockFrames) * channels * bytesPerSample);
    const auto started = std::chrono::steady_clock::now();
    const double totalSeconds = static_cast<double>(inInfo.frames) / kSampleRate;
    const bool progress = totalSeconds > kProgressAbove && ::isatty(STDOUT_FILENO);
    int lastTenth = 0;
    for (;;) {
        const sf_count_t frames =
            bytesPerSample == 2 ? sf_readf_short(input.get(), reinterpret_cast<short*>(block.data()), kBlockFrames)
                                : sf_readf_int(input.get(), reinterpret_cast<int*>(block.data()), kBlockFrames);
        if (frames <= 0) break;
        listener.framesIn_.fetch_add(frames);
        const int r = embedder->AddAudioBuffer(block.data(),
                                               static_cast<unsigned long>(frames * channels * bytesPerSample), nullptr);
        if (r != 0) {
            embedder->Finalize();
            return refuse("audio", r);
        }
        if (listener.writeFailed_.load()) break;
        const double done = static_cast<double>(listener.framesIn_.load()) / kSampleRate;
        if (progress && static_cast<int>(10.0 * done / totalSeconds) > lastTenth) {
            lastTenth = static_cast<int>(10.0 * done / totalSeconds);
            std::lock_guard<std::mutex> guard(listener.lock_);
            out << "progress: " << lastTenth * 10 << "% (" << std::setprecision(1) << done << " s of " << totalSeconds
                << " s)\n";
        }
    }
    const bool readFailed = sf_error(input.get()) != SF_ERR_NO_ERROR;
    const bool complete = !readFailed && !listener.writeFailed_.load();
    embedder->SetReportStatus(complete, true);
    const int finalized = embedder->Finalize();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    release();
    if (readFailed) return fail("cannot read " + options.input + ": " + sf_strerror(input.get()));
    if (finalized != 0) return fail("the job did not end well (code " + std::to_string(finalized) + ")");
    if (listener.writeFailed_.load()) return fail("cannot write " + outputPath + ": " + sf_strerror(output.get()));
    if (listener.framesOut_.load() != listener.framesIn_.load()) {
        return fail("the embedder returned " + std::to_string(listener.framesOut_.load()) + " of " +
                    std::to_string(listener.framesIn_.load()) + " frames");
    }
    if (!output.Commit(error)) return 1;
    const double audioSeconds = static_cast<double>(listener.framesIn_.load()) / kSampleRate;
    out << std::setprecision(1) << "latency: the first marked audio came out after "
        << (listener.firstOutput_ < 0 ? 0 : listener.firstOutput_) << " frames of input ("
        << (listener.firstOutput_ < 0 ? 0.0 : 1000.0 * static_cast<double>(listener.firstOutput_) / kSampleRate)
        << " ms)\n";
    out << std::setprecision(1) << "speed: " << audioSeconds << " s of audio in " << std::setprecision(2) << elapsed
        << " s, " << std::setprecision(1) << (elapsed > 0 ? audioSeconds / elapsed : 0.0) << " x real time\n";
    out << "output: " << outputPath << "\n";
    out << "report: in " << reportFolder << "\n";
    return 0;
}

}  // namespace lumo_embed
