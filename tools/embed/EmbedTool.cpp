#include "EmbedTool.hpp"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/AwmSyncEmbedderHybrid.hpp"

namespace lumo_embed {
namespace {

constexpr std::int32_t kSampleRate = 48000;
constexpr std::int32_t kBlockFrames = 4800;  // 100 ms a read
// Files longer than this (seconds) get a progress line.
constexpr double kProgressAbove = 60.0;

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

struct FileCloser {
    void operator()(SNDFILE* file) const {
        if (file != nullptr) sf_close(file);
    }
};
using SoundFile = std::unique_ptr<SNDFILE, FileCloser>;

// Receives the marked audio and writes it, in order, to the output file.
class Listener final : public quorvelmedia::AwmSyncEmbedderListener {
public:
    Listener(SNDFILE* output, std::int32_t bits, std::int32_t channels, std::ostream& out, bool quiet)
        : output_(output), bits_(bits), channels_(channels), out_(out), quiet_(quiet) {}

    void OnPayload(const PayloadEvent& event) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (quiet_) return;
        out_ << "payload: layer " << event.layer;
        if (event.id != AL::Type::Int128(-1)) out_ << ", identifier " << event.id;
        if (event.timestamp >= 0) out_ << ", time code " << event.timestamp;
        if (event.timecode >= 0) out_ << ", time stamp " << event.timecode << " ms";
        out_ << " (event time " << event.time << " ms)\n";
    }
    void OnAlarm(const AlarmEvent& event) override {
        std::lock_guard<std::mutex> guard(lock_);
        const char* level = event.level >= 2 ? "alarm" : (event.level == 1 ? "warning" : "info");
        out_ << level << " [" << event.code << "]: " << (event.text != nullptr ? event.text : "") << "\n";
        if (event.level >= 2) alarms_.fetch_add(1);
    }
    void OnDebug(const char* const& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!quiet_) out_ << "info: " << text << "\n";
    }
    void OnData(const char* data, int bytes, const void*) override {
        std::lock_guard<std::mutex> guard(lock_);
        const std::int32_t bytesPerSample = bits_ <= 16 ? 2 : 4;
        const sf_count_t frames = bytes / (bytesPerSample * channels_);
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
    std::atomic<int> alarms_{0};
    std::int64_t firstOutput_ = -1;  // input frames queued when the first output came (under lock_)
    std::mutex lock_;

private:
    SNDFILE* output_;
    std::int32_t bits_;
    std::int32_t channels_;
    std::ostream& out_;
    bool quiet_;
};

float DefaultQuality(std::int32_t layerConfiguration) {
    switch (layerConfiguration) {
        case 13:
            return 6.0f;
        case 18:
            return 7.5f;
        default:
            return 7.0f;
    }
}

}  // namespace

void PrintUsage(std::ostream& out) {
    out << "usage: lumo_embed [options] INPUT [OUTPUT]\n"
           "       lumo_embed --generate-demo PATH [--seconds S]\n"
           "Watermarks a 48 kHz audio file; writes NAME.marked.EXT next to INPUT unless OUTPUT is given.\n"
           "  --layer N          layerConfiguration 10, 13 or 18 (default 10)\n"
           "  --quality Q        marking quality 0..12 (default: the layer's own, 7 for layer 10)\n"
           "  --key K            watermark key (default: a fixed demonstration key)\n"
           "  --id N             identifier carried in the payload (default 1)\n"
           "  --identifier-type T  identifier type of layer 13: 6, 7 or 8 (default 6)\n"
           "  --start S          marking start in seconds (default: from the first sample)\n"
           "  --duration D       marking duration in seconds (default: to the end)\n"
           "  --first-timecode N first time code of the file (default 0)\n"
           "  --quiet            no payload events\n"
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
            if (!ParseInteger(text, &integer) || (integer != 10 && integer != 13 && integer != 18)) {
                *error = std::string("layerConfiguration must be 10, 13 or 18, not ") + text;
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
            options->identifier = text;
        } else if (arg == "--identifier-type") {
            if (!value(&text)) return -1;
            if (!ParseInteger(text, &integer) || integer < 6 || integer > 8) {
                *error = std::string("identifier type must be 6, 7 or 8, not ") + text;
                return -1;
            }
            options->identifierType = static_cast<std::int32_t>(integer);
        } else if (arg == "--start" || arg == "--duration") {
            if (!value(&text)) return -1;
            if (!ParseNumber(text, &number) || (arg == "--duration" && number < 0.0)) {
                *error = "bad value for " + arg + ": " + text;
                return -1;
            }
            (arg == "--start" ? options->markingStart : options->markingDuration) = number;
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

std::string DefaultOutputPath(const std::string& input) {
    const std::size_t slash = input.find_last_of('/');
    const std::size_t dot = input.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1 ||
        (slash == std::string::npos && dot == 0)) {
        return input + ".marked";
    }
    return input.substr(0, dot) + ".marked" + input.substr(dot);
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

    AL::Type::Int128 identifier;
    try {
        identifier = AL::Type::Int128(options.identifier);
    } catch (const std::exception&) {
        *error = "identifier is not an integer: " + options.identifier;
        return 1;
    }

    const std::string outputPath = options.output.empty() ? DefaultOutputPath(options.input) : options.output;
    // The marked audio goes to a temporary name in the output's directory and
    // is renamed only once complete.
    std::string temporary = outputPath + ".partial-XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        *error = "cannot write " + outputPath + ": " + std::strerror(errno);
        return 1;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);  // mkstemp's 0600 is for the temporary name only
    SF_INFO outInfo = inInfo;
    outInfo.frames = 0;
    SoundFile output(sf_open_fd(fd, SFM_WRITE, &outInfo, SF_TRUE));
    if (!output) {
        *error = "cannot write " + outputPath + ": " + sf_strerror(nullptr);
        unlink(temporary.c_str());
        return 1;
    }
    const auto fail = [&](const std::string& reason) {
        *error = reason;
        output.reset();
        unlink(temporary.c_str());
        return 1;
    };

    Listener listener(output.get(), bits, channels, out, options.quiet);
    std::unique_ptr<quorvelmedia::AwmSyncEmbedder, void (*)(quorvelmedia::AwmSyncEmbedder*)> engine(
        CreateAwmSyncEmbedder(options.layerConfiguration),
        [](quorvelmedia::AwmSyncEmbedder* e) { DestroyAwmSyncEmbedder(&e); });
    if (!engine) return fail("cannot create the embedding engine");
    quorvelmedia::AwmSyncEmbedder::EmbedderParameters parameters;
    parameters.mode = 1;
    parameters.markingStart = options.markingStart;
    parameters.markingDuration = options.markingDuration;
    parameters.watermarkKey = static_cast<std::int32_t>(options.key >= 0 ? options.key : kDemonstrationKey);
    parameters.quality = options.quality >= 0.0f ? options.quality : DefaultQuality(options.layerConfiguration);
    parameters.contentId = identifier;
    parameters.firstTimecode = options.firstTimecode;
    parameters.identifierType = options.layerConfiguration == 13 ? options.identifierType : -1;
    if (options.key < 0) out << "note: no --key given; using the fixed demonstration key " << kDemonstrationKey << "\n";
    out << "input: " << options.input << " (" << channels << " channels, " << bits << "-bit to the engine, "
        << std::fixed << std::setprecision(1) << static_cast<double>(inInfo.frames) / kSampleRate << " s)\n";

    if (engine->SetListener(&listener) != 0 || engine->SetAudioParameters(kSampleRate, bits, channels) != 0) {
        return fail("the engine refused the audio format");
    }
    if (const int r = engine->SetEmbedderParameters(parameters); r != 0) {
        return fail("the engine refused the parameters (code " + std::to_string(r) + ")");
    }
    if (const int r = engine->Initialize(); r != 0) {
        return fail("the engine could not start (code " + std::to_string(r) + ")");
    }

    const std::int32_t bytesPerSample = bits <= 16 ? 2 : 4;
    std::vector<char> block(static_cast<std::size_t>(kBlockFrames) * channels * bytesPerSample);
    const auto started = std::chrono::steady_clock::now();
    const double totalSeconds = static_cast<double>(inInfo.frames) / kSampleRate;
    const bool progress = totalSeconds > kProgressAbove;
    int lastTenth = 0;
    for (;;) {
        const sf_count_t frames =
            bytesPerSample == 2 ? sf_readf_short(input.get(), reinterpret_cast<short*>(block.data()), kBlockFrames)
                                : sf_readf_int(input.get(), reinterpret_cast<int*>(block.data()), kBlockFrames);
        if (frames <= 0) break;
        listener.framesIn_.fetch_add(frames);
        const int r = engine->AddAudioBuffer(block.data(),
                                             static_cast<std::int32_t>(frames * channels * bytesPerSample), nullptr);
        if (r != 0) {
            engine->Finalize();
            return fail("the engine refused audio (code " + std::to_string(r) + ")");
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
    if (sf_error(input.get()) != SF_ERR_NO_ERROR) {
        engine->Finalize();
        return fail("cannot read " + options.input + ": " + sf_strerror(input.get()));
    }
    engine->Finalize();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    engine.reset();
    if (listener.writeFailed_.load()) return fail("cannot write " + outputPath + ": " + sf_strerror(output.get()));
    if (listener.framesOut_.load() != listener.framesIn_.load()) {
        return fail("the engine returned " + std::to_string(listener.framesOut_.load()) + " of " +
                    std::to_string(listener.framesIn_.load()) + " frames");
    }
    sf_write_sync(output.get());
    output.reset();
    if (std::rename(temporary.c_str(), outputPath.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        unlink(temporary.c_str());
        *error = "cannot write " + outputPath + ": " + reason;
        return 1;
    }
    const double audioSeconds = static_cast<double>(listener.framesIn_.load()) / kSampleRate;
    out << std::setprecision(1) << "latency: the first marked audio came out after "
        << (listener.firstOutput_ < 0 ? 0 : listener.firstOutput_) << " frames of input ("
        << (listener.firstOutput_ < 0 ? 0.0 : 1000.0 * static_cast<double>(listener.firstOutput_) / kSampleRate)
        << " ms)\n";
    out << std::setprecision(1) << "speed: " << audioSeconds << " s of audio in " << std::setprecision(2) << elapsed
        << " s, " << std::setprecision(1) << (elapsed > 0 ? audioSeconds / elapsed : 0.0) << " x real time\n";
    out << "output: " << outputPath << "\n";
    return 0;
}

}  // namespace lumo_embed
