#pragma once

// The two storage providers of the control side: files in one directory, and
// texts in memory for the life of the instance. The host's preset manager is
// the third (plugin/host). Providers hold no lock: one instance's state store
// serialises its use of its provider.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "plugin/host/PresetProvider.hpp"

namespace quorvel {

// The default state file name; the file provider also picks its directory
// by it.
inline constexpr char kDefaultStateFileName[] = "state.json";

// Each name is a file of the directory. Reads follow symbolic links; writes
// never open through one. Files are created with mode 0600 (the state file
// holds the online password); a written file is synced before it is closed
// and its directory after a rename, so that a crash leaves either the old or
// the new file. A rename replaces the name itself: a state file that is a
// link becomes a file of its own at the first save.
class CPreset_Provider_File final : public CPreset_Provider {
public:
    CPreset_Provider_File() = default;

    // Read-only while the last directory check found none.
    bool IsReadOnly() override { return not_good_ || ReadOnlyFlag(); }
    // True once the directory was found; a directory that goes away later is
    // not noticed.
    bool IsGood() override;
    bool Exists(const std::filesystem::path& name) override;
    // True when the file was removed or did not exist.
    bool Remove(const std::filesystem::path& name) override;
    // Replaces an existing target; logs a failure at ERROR.
    bool Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::unique_ptr<std::istream> OpenRead(const std::filesystem::path& name, std::ios_base::openmode mode) override;
    // A FinishingOutputStream. Unless `mode` asks to append, over a new file of
    // mode 0600 whatever the umask: a regular file found at the name is removed
    // first, never written into, and a link, directory, pipe or device there
    // is refused (ELOOP, EISDIR, EINVAL) and left alone.
    std::unique_ptr<std::ostream> OpenWrite(const std::filesystem::path& name, std::ios_base::openmode mode) override;
    // The regular files of the directory (links counted by what they lead
    // to), in the order of the walk; an error ends the walk.
    std::vector<std::filesystem::path> List() override;
    std::filesystem::path FullName() override;

    // Directs the provider at a storage path, or at its "state" subdirectory
    // when only that holds the default state file. False, after an ERROR
    // line, when the chosen directory is missing.
    bool SetDirectory(const std::filesystem::path& storage_path);
    const std::filesystem::path& Directory() const { return directory_; }

private:
    std::filesystem::path Join(const std::filesystem::path& name) const { return directory_ / name; }

    std::filesystem::path directory_;
    bool good_ = false;
    bool not_good_ = true;
};

// Texts in an ordered map (names compared as paths), kept for the life of the
// provider: a memory-backed instance starts from its defaults every time.
class CPreset_Provider_Memory : public CPreset_Provider {
public:
    using Entries = std::map<std::filesystem::path, std::string>;

    CPreset_Provider_Memory() : entries_(std::make_shared<Entries>()) {}

    bool IsReadOnly() override { return ReadOnlyFlag(); }
    bool IsGood() override { return true; }
    bool Exists(const std::filesystem::path& name) override { return entries_->count(name) != 0; }
    bool Remove(const std::filesystem::path& name) override { return entries_->erase(name) != 0; }
    bool Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::unique_ptr<std::istream> OpenRead(const std::filesystem::path& name, std::ios_base::openmode mode) override;
    // Creates the entry with an empty text when it is missing; what is
    // written replaces the text when the stream is destroyed. Never fails.
    std::unique_ptr<std::ostream> OpenWrite(const std::filesystem::path& name, std::ios_base::openmode mode) override;
    std::vector<std::filesystem::path> List() override;
    std::filesystem::path FullName() override { return {}; }

private:
    // Shared with the write streams, which may outlive the provider.
    std::shared_ptr<Entries> entries_;
};

}  // namespace quorvel
