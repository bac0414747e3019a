#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "plugin/control/PresetProviders.hpp"
#include "plugin/host/Logging.hpp"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

class FileReadStream final : public std::istream {
public:
    FileReadStream(int fd, std::ios_base::openmode mode) : std::istream(nullptr), buffer_(fd, mode) { rdbuf(&buffer_); }

private:
    __gnu_cxx::stdio_filebuf<char> buffer_;
};

class FileWriteStream final : public FinishingOutputStream {
public:
    FileWriteStream(int fd, std::ios_base::openmode mode) : FinishingOutputStream(nullptr), buffer_(fd, mode) {
        rdbuf(&buffer_);
    }

    bool Finish() override {
        if (buffer_.pubsync() != 0) return false;
        if (::fsync(buffer_.fd()) != 0) return false;
        return buffer_.close() != nullptr;
    }

private:
    __gnu_cxx::stdio_filebuf<char> buffer_;
};

// Reads go through symbolic links: a state file may be a link to the file
// that holds the settings. Writes never do: every entry is written under a
// temporary name and renamed over its own, so a link found at the name
// written was not made by us, and the file it leads to is left alone.
int OpenFlags(std::ios_base::openmode mode) {
    int flags = O_CLOEXEC;
    if ((mode & std::ios_base::out) == 0) return flags | O_RDONLY;
    flags |= O_NOFOLLOW | ((mode & std::ios_base::in) != 0 ? O_RDWR : O_WRONLY) | O_CREAT;
    return flags | ((mode & std::ios_base::app) != 0 ? O_APPEND : O_EXCL);
}

// A new text goes into a new file that only this process opened, of mode
// 0600 whatever the umask. A regular file already at the name (one that an
// earlier save left, or that anyone else put there, whatever its mode and
// owner) is removed first: writing into it would hand the text to whoever
// owns it or holds it open, and the rename would pass its mode and owner on
// to the state file. Anything else there is refused and left as it is: a link
// (ELOOP), a directory (EISDIR), a pipe or device (EINVAL, as its sync would
// fail). -1 with errno set on failure, also when the name cannot be removed
// or keeps being taken again.
int CreateOwnFile(const fs::path& path, int flags) {
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = ::open(path.c_str(), flags, S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            if (::fchmod(fd, S_IRUSR | S_IWUSR) == 0) return fd;
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        if (errno != EEXIST) return -1;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            return -1;
        }
        if (S_ISLNK(status.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        if (S_ISDIR(status.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (!S_ISREG(status.st_mode)) {
            errno = EINVAL;
            return -1;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    }
    errno = EEXIST;
    return -1;
}

bool SyncDirectory(const fs::path& directory) {
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

}  // namespace

bool CPreset_Provider_File::IsGood() {
    if (good_) return true;
    std::error_code error;
    good_ = fs::is_directory(directory_, error);
    not_good_ = !good_;
    return good_;
}

bool CPreset_Provider_File::Exists(const fs::path& name) {
    std::error_code error;
    return fs::exists(fs::status(Join(name), error));
}

bool CPreset_Provider_File::Remove(const fs::path& name) {
    std::error_code error;
    fs::remove(Join(name), error);
    if (!error) return true;
    SetLastError(error.value());
    SetErrorText(error.message());
    return false;
}

bool CPreset_Provider_File::Rename(const fs::path& from, const fs::path& to) {
    const fs::path source = Join(from);
    const fs::path target = Join(to);
    std::error_code error;
    fs::rename(source, target, error);
    if (error) {
        QUORVEL_LOG(ERROR, "Rename " << source.string() << " to " << target.string() << " failed: " << error.value()
                                     << ": " << error.message());
        SetLastError(error.value());
        SetErrorText(error.message());
        return false;
    }
    // The new name is durable only once its directory is.
    if (!SyncDirectory(target.parent_path())) {
        const int code = errno;
        QUORVEL_LOG(ERROR, "Rename " << source.string() << " to " << target.string()
                                     << ": syncing the directory failed: " << code << ": " << std::strerror(code));
        SetLastError(code);
        SetErrorText(std::strerror(code));
        return false;
    }
    return true;
}

std::unique_ptr<std::istream> CPreset_Provider_File::OpenRead(const fs::path& name, std::ios_base::openmode mode) {
    mode |= std::ios_base::in;
    const int fd = ::open(Join(name).c_str(), OpenFlags(mode));
    if (fd < 0) {
        SetLastError(errno);
        return nullptr;
    }
    return std::make_unique<FileReadStream>(fd, mode);
}

std::unique_ptr<std::ostream> CPreset_Provider_File::OpenWrite(const fs::path& name, std::ios_base::openmode mode) {
    mode |= std::ios_base::out;
    const int flags = OpenFlags(mode);
    const int fd =
        (flags & O_EXCL) != 0 ? CreateOwnFile(Join(name), flags) : ::open(Join(name).c_str(), flags, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        SetLastError(errno);
        return nullptr;
    }
    return std::make_unique<FileWriteStream>(fd, mode);
}

std::vector<fs::path> CPreset_Provider_File::List() {
    std::vector<fs::path> names;
    std::error_code error;
    fs::directory_iterator entry(directory_, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        std::error_code type_error;
        if (entry->is_regular_file(type_error)) names.push_back(entry->path().filename());
    }
    return names;
}

fs::path CPreset_Provider_File::FullName() { return IsGood() ? directory_ : fs::path(); }

bool CPreset_Provider_File::SetDirectory(const fs::path& storage_path) {
    good_ = false;
    directory_ = storage_path;
    std::error_code error;
    if (!fs::exists(fs::status(storage_path / kDefaultStateFileName, error)) &&
        fs::exists(fs::status(storage_path / "state" / kDefaultStateFileName, error))) {
        directory_ = storage_path / "state";
    }
    if (!fs::exists(fs::status(directory_, error))) {
        QUORVEL_LOG(ERROR, "State directory " << directory_.string() << " does not exists, can not start");
    }
    return IsGood();
}

}  // namespace quorvel
