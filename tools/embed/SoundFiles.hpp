#pragma once

// What the command-line tools share about their sound files: the default
// output name, and a marked output written under a temporary name in the
// output's directory and renamed only once complete.

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace lumo_tools {

struct SoundFileCloser {
    void operator()(SNDFILE* file) const {
        if (file != nullptr) sf_close(file);
    }
};
using SoundFile = std::unique_ptr<SNDFILE, SoundFileCloser>;

// "dir/NAME.marked.EXT" for "dir/NAME.EXT" (".marked" appended without an
// extension).
inline std::string DefaultOutputPath(const std::string& input) {
    const std::size_t slash = input.find_last_of('/');
    const std::size_t dot = input.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1 ||
        (slash == std::string::npos && dot == 0)) {
        return input + ".marked";
    }
    return input.substr(0, dot) + ".marked" + input.substr(dot);
}

// The output file while it is written. Unless committed, the temporary file
// is removed when the object goes.
class MarkedOutput {
public:
    explicit MarkedOutput(std::string path) : path_(std::move(path)) {}
    ~MarkedOutput() { Discard(); }
    MarkedOutput(const MarkedOutput&) = delete;
    MarkedOutput& operator=(const MarkedOutput&) = delete;

    // Opens the temporary file in the format of `like`; false with *error set.
    bool Open(const SF_INFO& like, std::string* error) {
        std::string temporary = path_ + ".partial-XXXXXX";
        const int fd = ::mkstemp(temporary.data());
        if (fd < 0) {
            *error = "cannot write " + path_ + ": " + std::strerror(errno);
            return false;
        }
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);  // mkstemp's 0600 is for the temporary name only
        temporary_ = temporary;
        SF_INFO info = like;
        info.frames = 0;
        file_.reset(sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE));
        if (!file_) {
            *error = "cannot write " + path_ + ": " + sf_strerror(nullptr);
            Discard();
            return false;
        }
        return true;
    }

    SNDFILE* get() const { return file_.get(); }

    // Syncs and closes the file and renames it to the output's name; false
    // with *error set, the temporary file removed.
    bool Commit(std::string* error) {
        sf_write_sync(file_.get());
        file_.reset();
        if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
            *error = "cannot write " + path_ + ": " + std::strerror(errno);
            Discard();
            return false;
        }
        temporary_.clear();
        return true;
    }

    // Drops what was written.
    void Discard() {
        file_.reset();
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        temporary_.clear();
    }

private:
    std::string path_;
    std::string temporary_;
    SoundFile file_;
};

}  // namespace lumo_tools
