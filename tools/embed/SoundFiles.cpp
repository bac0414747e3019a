#include "SoundFiles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "ToolRun.hpp"

namespace lumo_tools {

namespace {

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

const char* ExitCodeHelp() {
    return "Exit codes:\n"
           "  0    the job ended OK and the output is complete\n"
           "  1    the embedder refused the job or ended it as failed (the report says why); no output\n"
           "  2    bad command line, or an output refused before any work (the input itself, or an\n"
           "       existing file without --force)\n"
           "  3    the input cannot be read or is not a format this tool takes\n"
           "  4    reading the input or writing the output failed part way (a full disk, for one)\n"
           "  5    the embedder library or the plug-in module cannot be loaded\n"
           "  130  interrupted by SIGINT (Ctrl-C), 143 by SIGTERM: the job is ended as failed and\n"
           "       nothing partial is left\n";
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

int CheckOutput(const std::string& input, const std::string& given, bool force, OutputTarget* target,
                std::string* error) {
    std::string path = given.empty() ? DefaultOutputPath(input) : given;
    struct stat status {};
    const bool isDirectory = ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    if (!given.empty() && (given.back() == '/' || isDirectory)) {
        if (!isDirectory) {
            *error = "cannot write into " + given + ": " +
                     std::strerror(::stat(path.c_str(), &status) == 0 ? ENOTDIR : errno);
            return kExitIoFailure;
        }
        path += (path.back() == '/' ? "" : "/") + BaseName(DefaultOutputPath(input));
    }
    target->path = path;

    struct stat in {};
    struct stat out {};
    const bool outputExists = ::stat(path.c_str(), &out) == 0;
    if (outputExists && ::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        *error = "the output " + path + " is the input file itself; give another output";
        return kExitUsage;
    }
    struct stat link {};
    if (!outputExists && ::lstat(path.c_str(), &link) != 0) return kExitOk;
    if (!force) {
        *error = path + " exists; give --force to replace it";
        return kExitUsage;
    }
    if (!outputExists || !S_ISREG(out.st_mode)) {
        *error = path + " is not a regular file; it is not replaced";
        return kExitUsage;
    }
    target->replaces = true;
    target->mode = out.st_mode & 07777;
    return kExitOk;
}

SampleKind SampleKindOf(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
        case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM:
        case SF_FORMAT_GSM610:
        case SF_FORMAT_G721_32:
        case SF_FORMAT_G723_24:
        case SF_FORMAT_G723_40:
        case SF_FORMAT_DWVW_12:
        case SF_FORMAT_DWVW_16:
        case SF_FORMAT_DPCM_8:
        case SF_FORMAT_DPCM_16:
        case SF_FORMAT_NMS_ADPCM_16:
        case SF_FORMAT_NMS_ADPCM_24:
        case SF_FORMAT_NMS_ADPCM_32:
        case SF_FORMAT_ALAC_16:
            return SampleKind::Int16;
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_DWVW_24:
        case SF_FORMAT_ALAC_20:
        case SF_FORMAT_ALAC_24:
            return SampleKind::Int24;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_DWVW_N:
        case SF_FORMAT_ALAC_32:
            return SampleKind::Int32;
        default:  // float, double, and the lossy codecs that decode to floats
            return SampleKind::Float;
    }
}

std::int32_t EngineBits(SampleKind kind) {
    switch (kind) {
        case SampleKind::Int16:
            return 16;
        case SampleKind::Int24:
            return 24;
        default:
            return 32;
    }
}

double FloatScale(SNDFILE* file, SampleKind kind, double headroom) {
    if (kind != SampleKind::Float) return 1.0;
    const int sub = sf_command(file, SFC_GET_FORMAT_SUBTYPE, nullptr, 0);
    double peak = 0.0;
    if (sf_command(file, SFC_GET_SIGNAL_MAX, &peak, sizeof peak) != SF_TRUE) {
        // Only uncompressed files are read through for their peak; a lossy
        // file's decoder stays within full scale or close to it.
        if (sub != SF_FORMAT_FLOAT && sub != SF_FORMAT_DOUBLE) return 1.0;
        if (sf_command(file, SFC_CALC_SIGNAL_MAX, &peak, sizeof peak) != 0) return 1.0;
    }
    double scale = 1.0;
    while (std::isfinite(peak) && peak > scale * headroom && scale < 0x1p30) scale *= 2.0;
    return scale;
}

std::string WriteErrorText(SNDFILE* file, int savedErrno) {
    if (savedErrno != 0) return std::strerror(savedErrno);
    return sf_strerror(file);
}

MarkedOutput::MarkedOutput(OutputTarget target) : target_(std::move(target)) {}

MarkedOutput::~MarkedOutput() { Discard(); }

bool MarkedOutput::Open(const SF_INFO& like, std::string* error) {
    std::string temporary = target_.path + ".partial-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        *error = "cannot write " + target_.path + ": " + std::strerror(errno);
        return false;
    }
    temporary_ = temporary;
    SetPartialFile(temporary_);
    mode_t mode = target_.mode;
    if (!target_.replaces) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;  // mkstemp's 0600 is for the temporary name only
    }
    ::fchmod(fd, mode);
    SF_INFO info = like;
    info.frames = 0;
    file_.reset(sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE));
    if (!file_) {
        *error = "cannot write " + target_.path + ": " + sf_strerror(nullptr);
        Discard();  // libsndfile closed the descriptor
        return false;
    }
    return true;
}

bool MarkedOutput::Commit(std::string* error) {
    sf_write_sync(file_.get());
    errno = 0;
    const int closed = sf_close(file_.release());
    if (closed != 0) {
        *error = "cannot write " + target_.path + ": " + WriteErrorText(nullptr, errno);
        Discard();
        return false;
    }
    if (std::rename(temporary_.c_str(), target_.path.c_str()) != 0) {
        *error = "cannot write " + target_.path + ": " + std::strerror(errno);
        Discard();
        return false;
    }
    SetPartialFile("");
    temporary_.clear();
    return true;
}

void MarkedOutput::Discard() {
    file_.reset();
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    SetPartialFile("");
    temporary_.clear();
}

}  // namespace lumo_tools
