#pragma once

// What the command-line tools share about their sound files: the exit codes,
// the default output name and the checks of an output before any work, how
// a file's samples cross to the embedder and back at their own level, and a
// marked output written under a temporary name in the output's directory and
// renamed only once complete.

#include <sndfile.h>
#include <sys/types.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

namespace lumo_tools {

// Exit codes of lumo_embed and lumo_host.
enum ExitCode : int {
    kExitOk = 0,            // the job ended OK and its output is complete
    kExitJobFailed = 1,     // the embedder refused the job or ended it NOK; no output is left
    kExitUsage = 2,         // bad command line, or an output refused before any work
    kExitInputRefused = 3,  // the input cannot be read or is not a format the tool takes
    kExitIoFailure = 4,     // reading the input or writing the output failed part way, or no temporary storage
    kExitSetupFailure = 5,  // the embedder library or the plug-in module cannot be loaded
};
// An interrupted run exits with 128 plus the signal: 130 for SIGINT, 143 for
// SIGTERM (ToolRun.hpp).

// The lines of --help that list the exit codes.
const char* ExitCodeHelp();

struct SoundFileCloser {
    void operator()(SNDFILE* file) const {
        if (file != nullptr) sf_close(file);
    }
};
using SoundFile = std::unique_ptr<SNDFILE, SoundFileCloser>;

// "dir/NAME.marked.EXT" for "dir/NAME.EXT" (".marked" appended without an
// extension).
std::string DefaultOutputPath(const std::string& input);

// The output a run will write, checked before any work.
struct OutputTarget {
    std::string path;
    bool force = false;     // a file at the path may be replaced (--force)
    bool replaces = false;  // a file was there when checked, and is replaced
    mode_t mode = 0;        // the replaced file's permission bits (no setuid, setgid, sticky)
};

// Resolves the output for `input`: `given`, or the default name; a
// directory (with or without a trailing slash) gets the default file name
// inside it. Refuses, with a one-line reason and kExitUsage, an output that
// is the input itself (same device and inode, through any name or link), an
// existing file unless `force`, and anything existing that is not a regular
// file; a directory that does not exist gives kExitIoFailure.
int CheckOutput(const std::string& input, const std::string& given, bool force, OutputTarget* target,
                std::string* error);

// Whether `path` may be written: nothing is there, or, with `force`, a
// regular file is (target->replaces, its permission bits less setuid, setgid
// and sticky). Refuses anything else with a one-line reason and kExitUsage.
// Sets target->path and target->force.
int CheckReplace(const std::string& path, bool force, OutputTarget* target, std::string* error);

class InputRelay;
struct InputRelayEnd {
    void operator()(InputRelay* relay) const;
};

// The input of a run, open for reading. `info` is the input's own format
// (the output takes it); once KnowLength ran, `info.frames` is the length
// the input declares, which the run expects to read.
struct InputSound {
    // Input that is not a regular file (a pipe, a FIFO, a terminal) is read
    // through a relay: a thread that hands it on to libsndfile through a
    // pipe of its own and ends that pipe at the first signal, so that a read
    // waiting for data that does not come is broken off too (libsndfile
    // reads again after EINTR). Ended after the file.
    std::unique_ptr<InputRelay, InputRelayEnd> relay;
    SoundFile file;
    SF_INFO info{};
};

// Opens `path` for reading into `input`. A first SIGINT or SIGTERM breaks
// off an open that blocks (a FIFO that nobody writes to) or a header that
// does not come. Returns kExitOk, kExitInputRefused or, once interrupted,
// 128 + the signal, with a one-line reason in *error unless kExitOk.
int OpenInput(const std::string& path, InputSound* input, std::string* error);

// Settles the length a run expects. An input of unknown length (Ogg from a
// pipe, say), and any that is not a regular file, is copied once, decoded and
// without loss, into an unlinked W64 file in TMPDIR (else /tmp), which is
// read instead; without room there, kExitIoFailure with the reason; a first
// signal while it is copied (a pipe whose writer stalls, too) gives 128 +
// the signal. A WAV or AIFF file whose header declares more audio than the
// file holds keeps the declared length, so that its read ends short. An
// input without frames is refused with kExitInputRefused.
int KnowLength(const std::string& path, InputSound* input, std::string* error);

// "the input ended after N of M frames", with libsndfile's reason in
// brackets when it gave one.
std::string InputEndedText(SNDFILE* file, std::int64_t got, std::int64_t known);

// How a file's samples cross to the embedder, by its subformat: up to 16 bits
// as 16-bit integers, 24-bit formats as 24 bits in 32-bit words, 32-bit
// integers as they are, and floating-point or lossy formats read as floats
// and handed over as 32-bit integers (FloatScale keeps values above full
// scale whole).
enum class SampleKind { Int16, Int24, Int32, Float };
SampleKind SampleKindOf(int format);
// 16, 24 or 32.
std::int32_t EngineBits(SampleKind kind);
// A power of two the samples of a float file are divided by on the way in
// and multiplied by on the way out, so that its peak fits the embedder's
// integers: 1 unless the peak (a float or double file read through, NaN and
// infinities left out; else from the file's header) is above
// `headroom` (full scale, 1.0, for the embedder library; the plug-in passes
// more). 1 for every other kind.
double FloatScale(SNDFILE* file, SampleKind kind, double headroom = 1.0);

// A float file's sample as both tools hand it on: NaN, which has no level,
// becomes silence and an infinity full scale (1.0 with its sign); any other
// value stays as it is.
inline double FiniteSample(double value) {
    if (std::isnan(value)) return 0.0;
    return std::isinf(value) ? std::copysign(1.0, value) : value;
}

// The text of the last failed write on `file`: the system's word (such as
// "No space left on device") when there is one.
std::string WriteErrorText(SNDFILE* file, int savedErrno);

// The output file while it is written. Unless committed, the temporary file
// is removed when the object goes (and, for a run ended otherwise, by the
// guardian, see ToolRun.hpp). A committed output that was not delivered is
// taken back then.
class MarkedOutput {
public:
    explicit MarkedOutput(OutputTarget target);
    ~MarkedOutput();
    MarkedOutput(const MarkedOutput&) = delete;
    MarkedOutput& operator=(const MarkedOutput&) = delete;

    const std::string& Path() const { return target_.path; }

    // Opens the temporary file in the format of `like`, with the replaced
    // file's mode or else the mode the umask gives; false with *error set.
    bool Open(const SF_INFO& like, std::string* error);

    SNDFILE* get() const { return file_.get(); }

    // Syncs and closes the file and renames it to the output's name; false
    // with *error set, the temporary file removed. Without force the rename
    // never replaces: a file (or anything else) that took the output's name
    // while the job ran stays as it is, and the output is not delivered.
    // With force, a file it replaces stays linked under a spare name beside
    // it until Deliver or Withdraw. The output is in place from here
    // (SetOutputPlaced), but not delivered: the job has yet to end, and a
    // run that ends before it knows how (a kill) has it taken back, unless
    // the job's OK report is written (SetJobReport).
    bool Commit(std::string* error);

    // The job of a committed output ended OK: the output stays
    // (SetOutputDelivered), and the file it replaced goes.
    void Deliver();

    // Takes a committed output back (a job that failed once its output was
    // in place), but only while the output's name still holds the file this
    // run put there: the file it replaced returns under that name, else the
    // output is removed. A file that another process put there since is left
    // as it is, and only the spare name goes. Says what it did, as the end
    // of a sentence: "the marked output was removed", ...
    std::string Withdraw();

    // Drops what was written.
    void Discard();

private:
    OutputTarget target_;
    std::string temporary_;
    // The file written, known by its identity once it has the output's name.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string replaced_;  // the replaced file's spare name, after Commit
    bool placed_ = false;   // committed and neither delivered nor taken back
    SoundFile file_;

    // Drops the replaced file's spare name.
    void DropReplaced();
};

}  // namespace lumo_tools
