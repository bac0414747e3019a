#pragma once

// Preset managers of our host: where a plug-in instance that was given the
// host's preset manager keeps its state files. One keeps the items in memory,
// one in a directory. Both record the calls they receive, so that a test can
// see what reached the host and in which order.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugin/host/PluginAbi.hpp"

namespace lumo::host {

class PresetManager {
public:
    virtual ~PresetManager();

    // The arguments for the plug-in's SetPresetManager, in its order.
    quorvel::PresetReadCallback ReadCallback() const;
    quorvel::PresetReleaseTextCallback ReleaseTextCallback() const;
    quorvel::PresetWriteCallback WriteCallback() const;
    quorvel::PresetExistsCallback ExistsCallback() const;
    quorvel::PresetListCallback ListCallback() const;
    quorvel::PresetReleaseListCallback ReleaseListCallback() const;
    quorvel::PresetRemoveCallback RemoveCallback() const;
    quorvel::PresetRenameCallback RenameCallback() const;
    void* User() { return this; }

    // "read <path>", "write <path> <text>", "exists <path>", "list",
    // "release-list", "remove <path>", "rename <from> <to>", in call order.
    std::vector<std::string> Calls() const;
    void ClearCalls();
    // Texts and lists handed to the plug-in and not given back yet.
    int Outstanding() const;

    // What the callbacks do; a missing item answers nothing or false.
    virtual std::optional<std::string> Read(const std::string& path) = 0;
    virtual void Write(const std::string& path, const std::string& text) = 0;
    virtual bool Exists(const std::string& path) = 0;
    virtual std::optional<std::vector<std::string>> List() = 0;
    virtual bool Remove(const std::string& path) = 0;
    virtual bool Rename(const std::string& from, const std::string& to) = 0;

    // Used by the C callbacks.
    void Record(std::string call);
    void Count(int delta);

protected:
    mutable std::mutex mutex_;

private:
    std::vector<std::string> calls_;
    int outstanding_ = 0;
};

class MemoryPresetManager : public PresetManager {
public:
    std::optional<std::string> Read(const std::string& path) override;
    void Write(const std::string& path, const std::string& text) override;
    bool Exists(const std::string& path) override;
    std::optional<std::vector<std::string>> List() override;
    bool Remove(const std::string& path) override;
    bool Rename(const std::string& from, const std::string& to) override;

    std::map<std::string, std::string> Items() const;

private:
    std::map<std::string, std::string> items_;
};

// Items are files; a relative path is taken under the root directory, an
// absolute one as it stands. List names the regular files of the root.
class DirectoryPresetManager : public PresetManager {
public:
    explicit DirectoryPresetManager(std::filesystem::path root);

    std::optional<std::string> Read(const std::string& path) override;
    void Write(const std::string& path, const std::string& text) override;
    bool Exists(const std::string& path) override;
    std::optional<std::vector<std::string>> List() override;
    bool Remove(const std::string& path) override;
    bool Rename(const std::string& from, const std::string& to) override;

private:
    std::filesystem::path Resolve(const std::string& path) const;
    std::filesystem::path root_;
};

}  // namespace lumo::host
