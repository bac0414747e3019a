#include "HostTool.hpp"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <vector>

#include "SoundFiles.hpp"
#include "tools/host/PluginSession.hpp"

namespace lumo_host {

namespace {

constexpr int kSampleRate = 48000;
constexpr uint32_t kChunkFrames = 256;

using lumo_tools::SoundFile;

bool quietLog = false;

extern "C" void PrintLogLine(int /*level*/, const char* text) {
    if (!quietLog) std::printf("%s\n", text);
}

bool IsFloatFormat(int format) {
    const int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

// Integer files cross as full-scale 32-bit integers, so that up to 24 bits
// a sample comes back exactly as it went.
constexpr double kIntScale = 2147483648.0;

// The spacing of the file's sample values among full-scale 32-bit integers:
// libsndfile drops the low bits when it writes fewer than 32.
double IntStep(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 16777216.0;  // 2^24
        case SF_FORMAT_PCM_16:
            return 65536.0;  // 2^16
        case SF_FORMAT_PCM_24:
            return 256.0;  // 2^8
        default:
            return 1.0;
    }
}

// Rounded to the file's resolution, halves away from zero as the embedder
// library rounds its own integer output, so that a file marked here gets the
// samples the library gives it.
int32_t ToInt(float value, double step) {
    const double units = std::round(static_cast<double>(value) * kIntScale / step);
    const double limit = kIntScale / step;
    return static_cast<int32_t>(std::clamp(units, -limit, limit - 1.0) * step);
}

}  // namespace

void PrintUsage(std::ostream& out) {
    out << "usage: lumo_host [options] INPUT [OUTPUT]\n"
           "Watermarks INPUT (48 kHz stereo, any format libsndfile reads) through the plug-in\n"
           "module libpraxon.quorvel, as a file job of 256-frame chunks, and writes\n"
           "OUTPUT, or INPUT.marked.EXT (.marked before the extension) next to INPUT,\n"
           "in the input's format, with the job's report beside it.\n"
           "  -o, --output FILE   write here instead\n"
           "  --channel NAME      channel to mark with (default demo)\n"
           "  --off               marking off: the audio only passes through the plug-in\n"
           "  --plugin FILE       the plug-in module (default: the one built with this tool)\n"
           "  -q, --quiet         no log lines of the plug-in\n"
           "  -h, --help          this text\n";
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

int RunHost(const HostOptions& options, std::ostream& out, std::string* error) {
    SF_INFO inInfo{};
    SoundFile input(sf_open(options.input.c_str(), SFM_READ, &inInfo));
    if (!input) {
        *error = "cannot read " + options.input + ": " + sf_strerror(nullptr);
        return 1;
    }
    if (inInfo.samplerate != kSampleRate || inInfo.channels != 2) {
        *error = options.input + " is " + std::to_string(inInfo.samplerate) + " Hz with " +
                 std::to_string(inInfo.channels) + " channels; the plug-in takes 48000 Hz stereo only";
        return 1;
    }
    const bool floats = IsFloatFormat(inInfo.format);
    const double step = IntStep(inInfo.format);
    const int64_t frames = inInfo.frames;

    const std::string outputPath =
        options.output.empty() ? lumo_tools::DefaultOutputPath(options.input) : options.output;
    lumo_tools::MarkedOutput output(outputPath);
    if (!output.Open(inInfo, error)) return 1;
    const auto fail = [&](const std::string& reason) {
        *error = reason;
        output.Discard();
        return 1;
    };

    quietLog = options.quiet;
    lumo::host::SessionOptions session{.module = options.module.empty() ? LUMO_PLUGIN_MODULE_PATH : options.module,
                                       .frames = kChunkFrames};
    session.fileSeconds = std::max<long>(1, static_cast<long>((frames + kSampleRate - 1) / kSampleRate));
    session.inputName = std::filesystem::path(options.input).filename().string();
    session.contentId = std::filesystem::path(options.input).stem().string();
    session.reportDirectory = std::filesystem::absolute(outputPath).parent_path();
    session.marking = options.marking;
    session.channel = options.channel;
    session.log = &PrintLogLine;

    int64_t written = 0;
    double processing = 0.0;
    std::string status;
    int delay = 0;
    try {
        lumo::host::PluginSession plugin(session);
        delay = plugin.Delay();
        out << "delay: " << delay << " frames (" << std::fixed << std::setprecision(1) << 1000.0 * delay / kSampleRate
            << " ms)\n";
        std::vector<float> in(2 * kChunkFrames), marked(2 * kChunkFrames);
        std::vector<int32_t> ints(2 * kChunkFrames);
        int64_t fed = 0;  // frames pushed, input and silence
        const int64_t total = frames + delay;
        bool readFailed = false;
        bool writeFailed = false;
        const auto start = std::chrono::steady_clock::now();
        while (written < frames) {
            // The next chunk: input while there is some, then silence.
            sf_count_t got = 0;
            if (fed < frames) {
                if (floats) {
                    got = sf_readf_float(input.get(), in.data(), kChunkFrames);
                } else {
                    got = sf_readf_int(input.get(), ints.data(), kChunkFrames);
                    for (sf_count_t i = 0; i < 2 * got; ++i) in[i] = static_cast<float>(ints[i] / kIntScale);
                }
                if (got <= 0 && fed < frames) readFailed = true;
            }
            std::fill(in.begin() + 2 * std::max<sf_count_t>(got, 0), in.end(), 0.0f);
            plugin.Process(in.data(), marked.data());
            // Output frame n is input frame n - delay.
            const int64_t first = std::max<int64_t>(0, delay - fed);
            const int64_t count = std::min<int64_t>(kChunkFrames - first, frames - written);
            if (count > 0) {
                const float* from = marked.data() + 2 * first;
                sf_count_t put;
                if (floats) {
                    put = sf_writef_float(output.get(), from, count);
                } else {
                    for (int64_t i = 0; i < 2 * count; ++i) ints[i] = ToInt(from[i], step);
                    put = sf_writef_int(output.get(), ints.data(), count);
                }
                if (put != count) writeFailed = true;
                written += count;
            }
            fed += kChunkFrames;
            if (readFailed || writeFailed || fed > total + kChunkFrames) break;
        }
        processing = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        status = plugin.Status();
        if (readFailed) return fail("cannot read " + options.input + ": " + sf_strerror(input.get()));
        if (writeFailed) return fail("cannot write " + outputPath + ": " + sf_strerror(output.get()));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (written != frames)
        return fail("the plug-in gave " + std::to_string(written) + " of " + std::to_string(frames) + " frames");
    if (!output.Commit(error)) return 1;
    const double seconds = static_cast<double>(frames) / kSampleRate;
    out << "status: " << status << "\n";
    out << "output: " << outputPath << " (" << frames << " frames, marking " << (options.marking ? "on" : "off")
        << ")\n";
    out << std::fixed << std::setprecision(1) << "speed: " << (processing > 0 ? seconds / processing : 0.0)
        << " x real time (" << seconds << " s of audio in " << std::setprecision(3) << processing << " s)\n";
    return 0;
}

}  // namespace lumo_host
