#include "SoundFiles.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "ToolRun.hpp"

namespace lumo_tools {

// Hands an input that is not a regular file on to libsndfile through a pipe
// of its own, so that the first signal can end that pipe: libsndfile reads
// again after EINTR, and a writer that keeps its pipe open and sends nothing
// would hold the run for ever.
class InputRelay {
public:
    // Takes over `source`, the input's descriptor.
    explicit InputRelay(int source) : source_(source) {}
    ~InputRelay() {
        if (thread_.joinable()) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t written = ::write(stop_[1], &byte, 1);
            thread_.join();
        }
        for (const int fd : {source_, stop_[0], stop_[1], write_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    InputRelay(const InputRelay&) = delete;
    InputRelay& operator=(const InputRelay&) = delete;

    // The read end of the pipe, for libsndfile (which closes it), or -1 with
    // errno set.
    int Start() {
        int data[2];
        if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        if (::pipe2(data, O_CLOEXEC) != 0) return -1;
        write_ = data[1];
        // Only this end waits in poll rather than in write.
        ::fcntl(write_, F_SETFL, ::fcntl(write_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { Run(); });
        return data[0];
    }

    // Once the input is read through (or the relay was ended): why a read of
    // the input failed (errno), 0 for none.
    int Error() const { return error_.load(); }

private:
    // Waits until `fd` is ready for `events`; false when the relay is to
    // end first (a signal came, or the owner ends it).
    bool Await(int fd, short events) {
        for (;;) {
            pollfd waits[3] = {{fd, events, 0}, {stop_[0], POLLIN, 0}, {InterruptFd(), POLLIN, 0}};
            if (InterruptSignal() != 0) return false;
            const int n = ::poll(waits, waits[2].fd >= 0 ? 3 : 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || waits[1].revents != 0 || waits[2].revents != 0 || InterruptSignal() != 0) return false;
            if (waits[0].revents != 0) return true;
        }
    }

    void Run() {
        // A write after libsndfile closed its end fails with EPIPE here
        // instead of ending the process; the run's signals go to its other
        // threads.
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&blocked, signal);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        std::vector<char> buffer(65536);
        for (;;) {
            if (!Await(source_, POLLIN)) break;
            const ssize_t got = ::read(source_, buffer.data(), buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got < 0) error_.store(errno);
            if (got <= 0) break;
            if (!Pass(buffer.data(), static_cast<std::size_t>(got))) break;
        }
        // The end of the pipe: libsndfile reads its end of file.
        ::close(write_);
        write_ = -1;
    }

    bool Pass(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t put = ::write(write_, data, size);
            if (put < 0 && errno == EAGAIN) {
                if (!Await(write_, POLLOUT)) return false;
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            data += put;
            size -= static_cast<std::size_t>(put);
        }
        return true;
    }

    int source_;
    int stop_[2] = {-1, -1};
    int write_ = -1;
    std::atomic<int> error_{0};
    std::thread thread_;
};

void InputRelayEnd::operator()(InputRelay* relay) const { delete relay; }

namespace {

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "interrupted by SIGINT while DOING; no output was written", and the exit
// code.
int Interrupted(int signal, const std::string& doing, std::string* error) {
    *error = std::string("interrupted by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + " while " + doing +
             "; no output was written";
    return InterruptExitCode(signal);
}

constexpr sf_count_t kCopyFrames = 4096;

std::uint32_t Little32(const unsigned char* b) {
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
std::uint32_t Big32(const unsigned char* b) {
    return (static_cast<std::uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

// The frames the header of a WAV or AIFF file declares, or -1 when it
// declares none that libsndfile's length can be held against: compressed
// data, the placeholder size of a header never finished, a file that is not
// a regular one. libsndfile shortens the length of a cut file to what is
// there; the header still tells what should be.
std::int64_t DeclaredFrames(const std::string& path, const SF_INFO& info) {
    const int type = info.format & SF_FORMAT_TYPEMASK;
    if (type != SF_FORMAT_WAV && type != SF_FORMAT_WAVEX && type != SF_FORMAT_AIFF) return -1;
    std::int64_t bytes = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
            bytes = 1;
            break;
        case SF_FORMAT_PCM_16:
            bytes = 2;
            break;
        case SF_FORMAT_PCM_24:
            bytes = 3;
            break;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            bytes = 4;
            break;
        case SF_FORMAT_DOUBLE:
            bytes = 8;
            break;
        default:
            return -1;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || info.channels <= 0) return -1;
    std::ifstream in(path, std::ios::binary);
    unsigned char head[12];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return -1;
    const bool aiff = type == SF_FORMAT_AIFF;
    if (aiff ? std::memcmp(head, "FORM", 4) != 0 ||
                   (std::memcmp(head + 8, "AIFF", 4) != 0 && std::memcmp(head + 8, "AIFC", 4) != 0)
             : std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
        return -1;
    }
    for (int chunk = 0; chunk < 64; ++chunk) {
        unsigned char header[8];
        if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return -1;
        const std::uint32_t size = aiff ? Big32(header + 4) : Little32(header + 4);
        if (aiff && std::memcmp(header, "COMM", 4) == 0) {
            unsigned char comm[6];
            if (!in.read(reinterpret_cast<char*>(comm), sizeof comm)) return -1;
            return Big32(comm + 2);
        }
        if (!aiff && std::memcmp(header, "data", 4) == 0) {
            if (size == 0 || size == 0xFFFFFFFFu) return -1;
            return size / (bytes * info.channels);
        }
        in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
    }
    return -1;
}

// The input copied, decoded and without loss, into an unlinked W64 file in
// the temporary folder, which then stands for it.
int KeepDecoded(const std::string& path, InputSound* input, std::string* error) {
    const char* variable = std::getenv("TMPDIR");
    const std::string folder = variable != nullptr && *variable != '\0' ? variable : "/tmp";
    const auto noStorage = [&](const std::string& why) {
        *error =
            "no temporary storage for " + path + " in " + folder + " (input of unknown length is kept there): " + why;
        return static_cast<int>(kExitIoFailure);
    };
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {  // no unnamed files on that file system
        std::string name = folder + "/lumo-input-XXXXXX";
        fd = ::mkstemp(name.data());
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return noStorage(std::strerror(errno));

    const SampleKind kind = SampleKindOf(input->info.format);
    SF_INFO info{};
    info.samplerate = input->info.samplerate;
    info.channels = input->info.channels;
    info.format = SF_FORMAT_W64 | (kind == SampleKind::Int16                                      ? SF_FORMAT_PCM_16
                                   : kind != SampleKind::Float                                    ? SF_FORMAT_PCM_32
                                   : (input->info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE ? SF_FORMAT_DOUBLE
                                                                                                  : SF_FORMAT_FLOAT);
    SoundFile copy(sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE));
    if (!copy) {
        ::close(fd);
        return noStorage(sf_strerror(nullptr));
    }
    const std::size_t samples = static_cast<std::size_t>(kCopyFrames) * static_cast<std::size_t>(info.channels);
    std::vector<short> shorts(kind == SampleKind::Int16 ? samples : 0);
    std::vector<int> ints(kind == SampleKind::Int24 || kind == SampleKind::Int32 ? samples : 0);
    std::vector<double> doubles(kind == SampleKind::Float ? samples : 0);
    SNDFILE* from = input->file.get();
    for (;;) {
        if (const int signal = InterruptSignal(); signal != 0) {
            copy.reset();
            ::close(fd);
            return Interrupted(signal, "keeping " + path, error);
        }
        sf_count_t got = 0;
        sf_count_t put = 0;
        errno = 0;
        if (kind == SampleKind::Int16) {
            got = sf_readf_short(from, shorts.data(), kCopyFrames);
            if (got > 0) put = sf_writef_short(copy.get(), shorts.data(), got);
        } else if (kind == SampleKind::Float) {
            got = sf_readf_double(from, doubles.data(), kCopyFrames);
            if (got > 0) put = sf_writef_double(copy.get(), doubles.data(), got);
        } else {
            got = sf_readf_int(from, ints.data(), kCopyFrames);
            if (got > 0) put = sf_writef_int(copy.get(), ints.data(), got);
        }
        if (got <= 0) break;
        if (put != got) {
            const std::string why = WriteErrorText(copy.get(), errno);
            copy.reset();
            ::close(fd);
            return noStorage(why);
        }
    }
    // The relay ends its pipe at the first signal: what came so far is not
    // the whole input.
    if (const int signal = InterruptSignal(); signal != 0) {
        copy.reset();
        ::close(fd);
        return Interrupted(signal, "keeping " + path, error);
    }
    const int relayError = input->relay ? input->relay->Error() : 0;
    if (sf_error(from) != SF_ERR_NO_ERROR || relayError != 0) {
        *error = "cannot read " + path + ": " + (relayError != 0 ? std::strerror(relayError) : sf_strerror(from));
        copy.reset();
        ::close(fd);
        return kExitIoFailure;
    }
    errno = 0;
    const int closed = sf_close(copy.release());
    if (closed != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        const std::string why = WriteErrorText(nullptr, errno);
        ::close(fd);
        return noStorage(why);
    }
    SF_INFO back{};
    SoundFile reread(sf_open_fd(fd, SFM_READ, &back, SF_TRUE));
    if (!reread) return noStorage(sf_strerror(nullptr));  // libsndfile closed the descriptor
    input->file = std::move(reread);
    input->relay.reset();
    input->info.frames = back.frames;
    return kExitOk;
}

// Gives `from` the name `to` only while nothing has that name: true, or false
// with errno (EEXIST: something has it). A file system without a rename that
// never replaces gets a second link, which never replaces either, and the
// first name goes; one without links (few are) a last look just before a
// plain rename.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return false;
    struct stat there {};
    if (::lstat(to.c_str(), &there) == 0) {
        errno = EEXIST;
        return false;
    }
    return errno == ENOENT && std::rename(from.c_str(), to.c_str()) == 0;
}

// The largest magnitude among the finite samples of `file`, read through
// from its start; the file is left at its start.
double FinitePeak(SNDFILE* file, int channels) {
    if (channels <= 0 || sf_seek(file, 0, SEEK_SET) != 0) return 0.0;
    std::vector<double> block(static_cast<std::size_t>(kCopyFrames) * static_cast<std::size_t>(channels));
    double peak = 0.0;
    sf_count_t got = 0;
    while ((got = sf_readf_double(file, block.data(), kCopyFrames)) > 0) {
        for (sf_count_t i = 0; i < got * channels; ++i) {
            const double v = std::fabs(block[static_cast<std::size_t>(i)]);
            if (std::isfinite(v) && v > peak) peak = v;
        }
    }
    sf_seek(file, 0, SEEK_SET);
    return peak;
}

}  // namespace

const char* ExitCodeHelp() {
    return "Exit codes:\n"
           "  0    the job ended OK and the output is complete\n"
           "  1    the embedder refused the job or ended it as failed (the reason on standard error);\n"
           "       no output\n"
           "  2    bad command line, or an output refused before any work (the input itself, or an\n"
           "       existing file without --force)\n"
           "  3    the input cannot be read or is not a format this tool takes\n"
           "  4    reading the input or writing the output failed part way (a cut input or a full\n"
           "       disk, for one), the output could not be put in place (a file took its name while\n"
           "       the job ran, without --force), or no temporary storage\n"
           "  5    the embedder library or the plug-in module cannot be loaded\n"
           "  130  interrupted by SIGINT (Ctrl-C), 143 by SIGTERM: the job is ended as failed and\n"
           "       nothing partial is left (an output already in place stays only beside the job's\n"
           "       OK report)\n";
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
    return CheckReplace(path, force, target, error);
}

int CheckReplace(const std::string& path, bool force, OutputTarget* target, std::string* error) {
    target->path = path;
    target->force = force;
    struct stat out {};
    const bool exists = ::stat(path.c_str(), &out) == 0;
    struct stat link {};
    if (!exists && ::lstat(path.c_str(), &link) != 0) return kExitOk;
    if (!exists || !S_ISREG(out.st_mode)) {
        *error = path + (exists && S_ISDIR(out.st_mode) ? " is a directory" : " is not a regular file") +
                 "; it is not replaced";
        return kExitUsage;
    }
    if (!force) {
        *error = path + " exists; give --force to replace it";
        return kExitUsage;
    }
    target->replaces = true;
    // The replacement is a new file: it keeps the permissions but takes no
    // setuid, setgid or sticky bit from what it replaces.
    target->mode = out.st_mode & 0777;
    return kExitOk;
}

int OpenInput(const std::string& path, InputSound* input, std::string* error) {
    input->file.reset();
    input->relay.reset();
    input->info = SF_INFO{};
    // What is not a regular file (nor a folder) comes through the relay;
    // "-" is libsndfile's name for standard input.
    struct stat status {};
    const bool standardInput = path == "-";
    const bool stream =
        standardInput || (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode));
    std::string why;  // of a failed open, when libsndfile does not say
    {
        InterruptibleCalls interruptible;
        // A signal that came before the handlers let it break off an open.
        if (InterruptSignal() != 0) {
        } else if (!stream) {
            input->file.reset(sf_open(path.c_str(), SFM_READ, &input->info));
        } else if (const int source = standardInput ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                                    : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                   source < 0) {
            why = std::strerror(errno);
        } else {
            input->relay.reset(new InputRelay(source));
            if (const int piped = input->relay->Start(); piped < 0) {
                why = std::strerror(errno);
            } else {
                input->file.reset(sf_open_fd(piped, SFM_READ, &input->info, SF_TRUE));
            }
        }
    }
    if (const int signal = InterruptSignal(); signal != 0) {
        input->file.reset();
        input->relay.reset();
        return Interrupted(signal, "opening " + path, error);
    }
    if (!input->file) {
        if (why.empty() && input->relay && input->relay->Error() != 0) why = std::strerror(input->relay->Error());
        *error = "cannot read " + path + ": " + (why.empty() ? sf_strerror(nullptr) : why);
        input->relay.reset();
        return kExitInputRefused;
    }
    return kExitOk;
}

int KnowLength(const std::string& path, InputSound* input, std::string* error) {
    // What a pipe's header declares may be a placeholder (a WAV written as a
    // stream says 4 GiB): its length is what comes through.
    struct stat status {};
    const bool regular = ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    if (!regular || input->info.frames == SF_COUNT_MAX || input->info.frames < 0) {
        if (const int failed = KeepDecoded(path, input, error)) return failed;
    } else if (const std::int64_t declared = DeclaredFrames(path, input->info); declared > input->info.frames) {
        input->info.frames = declared;
    }
    if (input->info.frames == 0) {
        *error = path + " holds no audio frames; there is nothing to mark";
        return kExitInputRefused;
    }
    return kExitOk;
}

std::string InputEndedText(SNDFILE* file, std::int64_t got, std::int64_t known) {
    std::string text = "the input ended after " + std::to_string(got) + " of " + std::to_string(known) + " frames";
    if (file != nullptr && sf_error(file) != SF_ERR_NO_ERROR) text += std::string(" (") + sf_strerror(file) + ")";
    return text;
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
    SF_INFO info{};
    sf_command(file, SFC_GET_CURRENT_SF_INFO, &info, sizeof info);
    const int sub = info.format & SF_FORMAT_SUBMASK;
    double peak = 0.0;
    if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) {
        // Read through rather than taken from a PEAK chunk: a file with an
        // infinite sample that libsndfile wrote declares a peak of 0.5 at the
        // first one, whatever its level.
        peak = FinitePeak(file, info.channels);
    } else if (sf_command(file, SFC_GET_SIGNAL_MAX, &peak, sizeof peak) != SF_TRUE) {
        // A lossy file's decoder stays within full scale or close to it.
        return 1.0;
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

MarkedOutput::~MarkedOutput() {
    if (placed_) Withdraw();
    Discard();
}

bool MarkedOutput::Open(const SF_INFO& like, std::string* error) {
    std::string temporary = target_.path + ".partial-XXXXXX";
    int fd = -1;
    {
        const HeldSignals held;
        fd = ::mkstemp(temporary.data());
        if (fd >= 0) SetPartialFile(temporary, target_.path);
    }
    if (fd < 0) {
        *error = "cannot write " + target_.path + ": " + std::strerror(errno);
        return false;
    }
    temporary_ = temporary;
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
    }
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
    // The file being replaced keeps a second name until the job is known to
    // have ended well, so that a job failing after delivery loses nothing.
    // That is also so for a file that took the name while the job ran.
    // Where no link can be made it is replaced all the same.
    if (target_.force) {
        std::string spare = target_.path + ".replaced-XXXXXX";
        int fd = -1;
        {
            const HeldSignals held;
            fd = ::mkstemp(spare.data());
            if (fd >= 0) SetReplacedFile(spare);
        }
        if (fd >= 0) {
            ::close(fd);
            ::unlink(spare.c_str());
            if (::link(target_.path.c_str(), spare.c_str()) == 0) {
                replaced_ = spare;
            } else {
                SetReplacedFile("");
            }
        }
    }
    // From the moment the output may have its name, a second signal lets the
    // run end its job rather than end it at once.
    SetOutputPlaced(true);
    const bool placed = target_.force ? std::rename(temporary_.c_str(), target_.path.c_str()) == 0
                                      : RenameNoReplace(temporary_, target_.path);
    if (!placed) {
        SetOutputPlaced(false);
        *error = !target_.force && errno == EEXIST
                     ? "cannot put the output in place: " + target_.path +
                           " appeared while the job ran and is left as it is (--force replaces it)"
                     : "cannot write " + target_.path + ": " + std::strerror(errno);
        DropReplaced();
        Discard();
        return false;
    }
    // The guardian knows the output by its partial file's inode, and takes
    // it back unless told the job ended OK.
    placed_ = true;
    temporary_.clear();
    return true;
}

void MarkedOutput::Deliver() {
    if (!placed_) return;
    // The guardian is told before the spare name goes.
    SetOutputDelivered(true);
    placed_ = false;
    DropReplaced();
    SetPartialFile("");
}

void MarkedOutput::DropReplaced() {
    if (replaced_.empty()) return;
    ::unlink(replaced_.c_str());
    SetReplacedFile("");
    replaced_.clear();
}

std::string MarkedOutput::Withdraw() {
    // A signal that ends the run during what follows leaves the rest to the
    // guardian.
    SetOutputDelivered(false);
    placed_ = false;
    std::string done = target_.path + " no longer holds the marked output and is left as it is";
    struct stat there {};
    if (::lstat(target_.path.c_str(), &there) == 0 && there.st_dev == device_ && there.st_ino == inode_) {
        if (!replaced_.empty() && std::rename(replaced_.c_str(), target_.path.c_str()) == 0) {
            SetReplacedFile("");
            replaced_.clear();
            done = "the marked output was removed and the file it replaced put back";
        } else {
            ::unlink(target_.path.c_str());
            done = "the marked output was removed";
        }
    }
    DropReplaced();
    SetPartialFile("");
    SetOutputPlaced(false);
    return done;
}

void MarkedOutput::Discard() {
    file_.reset();
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    SetPartialFile("");
    temporary_.clear();
}

}  // namespace lumo_tools
