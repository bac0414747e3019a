#pragma once

// Storage providers: where an instance keeps its state files. The abstract
// CPreset_Provider names stored items by a path and hands out text streams
// for them; CPreset_Provider_Custom forwards every operation to the eight
// callbacks of the host's preset manager. The JSON file layer on top of every
// provider (ParseJson, LoadJson, SaveJson) is part of the base class.

#include <chrono>
#include <filesystem>
#include <functional>
#include <ios>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/fwd.h>

#include "plugin/host/PluginAbi.hpp"

namespace quorvel {

class Parameters;

// The error codes of the JSON file layer, beside the errno values of storage
// failures.
inline constexpr int kJsonContentError = -10;  // JSON-shaped, but its content cannot be taken
inline constexpr int kJsonEmpty = -11;         // the stored text is empty
inline constexpr int kJsonStopped = -12;       // parsing was stopped (nesting too deep)
inline constexpr int kJsonSyntaxError = -13;   // the text may be cut short

// An output stream over storage that can fail at its very end: Finish writes
// out what is buffered, makes it durable and closes; false, with errno set,
// when any of that failed. SaveJson finishes such a stream before it renames;
// other streams are flushed and destroyed.
class FinishingOutputStream : public std::ostream {
public:
    using std::ostream::ostream;
    virtual bool Finish() = 0;
};

class CPreset_Provider {
public:
    virtual ~CPreset_Provider();

    // Interface bodies that every provider of the system replaces.
    virtual bool IsReadOnly() { return true; }
    virtual bool IsGood() = 0;
    virtual bool Exists(const std::filesystem::path& name) = 0;
    virtual bool Remove(const std::filesystem::path& name) = 0;
    virtual bool Rename(const std::filesystem::path& from, const std::filesystem::path& to);
    // No stream: the item is missing or unreadable (last error 2 here).
    virtual std::unique_ptr<std::istream> OpenRead(const std::filesystem::path& name, std::ios_base::openmode mode);
    virtual std::unique_ptr<std::ostream> OpenWrite(const std::filesystem::path& name, std::ios_base::openmode mode);
    virtual std::vector<std::filesystem::path> List() = 0;

    virtual void SetReadOnly(bool read_only) { read_only_ = read_only; }
    virtual int LastError() const { return last_error_; }
    // -10, -12, -13: the stored parse text or "JSON Parsing error"; -11: "File
    // is empty"; anything else: the C library's text of the code.
    virtual std::string ErrorText() const;

    // Where the storage lies in the plug-in's file system; empty when nowhere.
    virtual std::filesystem::path FullName() = 0;

    // The JSON file layer. Each clears the error state first (LoadJson through
    // ParseJson) and leaves it describing the last failure; none throws for
    // bad content or storage errors. A document is changed only by a
    // successful parse.
    bool ParseJson(rapidjson::Document& document, const std::filesystem::path& name);
    // ParseJson with retries: up to four more attempts 5, 10, 20 and 40 ms
    // apart inside a container or after an error another process may cure
    // (-13, -11, EINTR, EAGAIN, EBUSY, EPIPE); otherwise one more after 5 ms.
    // A content error (-10) is never retried, nor, outside the persistent
    // mode, a missing or forbidden entry.
    bool LoadJson(rapidjson::Document& document, const std::filesystem::path& name);
    // Writes the document, indented by four blanks, under the name followed
    // by ".tmp", then renames that over the name: a failure at any step leaves
    // the stored entry as it was.
    bool SaveJson(const rapidjson::Document& document, const std::filesystem::path& name);

protected:
    CPreset_Provider() = default;
    bool ReadOnlyFlag() const { return read_only_; }
    void SetLastError(int code) { last_error_ = code; }
    void SetErrorText(std::string text) { error_text_ = std::move(text); }
    void ClearError() {
        last_error_ = 0;
        error_text_.clear();
    }

private:
    bool read_only_ = false;
    int last_error_ = 0;
    std::string error_text_;
};

// Whether the plug-in runs inside a container: KUBERNETES_SERVICE_HOST is
// set (to any value), or "/.dockerenv" or "/run/.containerenv" exists. Taken
// once, when the library is loaded; LoadJson retries harder inside one.
bool IsInContainer();
// The same rule, evaluated now.
bool DetectContainer();

// What LoadJson takes from its surroundings, replaceable by tests: the
// container flag and the wait between two attempts (which goes on after a
// signal with the time that remains). Set before any load runs.
struct LoadJsonHooks {
    bool (*in_container)() = &IsInContainer;
    void (*sleep)(std::chrono::milliseconds wait) = nullptr;  // null: nanosleep
};
// Installs the hooks and returns the ones they replace.
LoadJsonHooks SetLoadJsonHooks(const LoadJsonHooks& hooks);

// An output text stream over its own buffer that hands the whole collected
// text to a function when it is destroyed. A function that throws is logged
// at ERROR; nothing leaves the destructor.
class StringOutputStream final : public std::ostream {
public:
    using Deliver = std::function<void(const std::string& text)>;
    StringOutputStream(std::ios_base::openmode mode, Deliver deliver);
    ~StringOutputStream() override;

private:
    std::stringbuf buffer_;
    Deliver deliver_;
};

// The eight host callbacks, in SetPresetManager's order.
struct PresetCallbacks {
    PresetReadCallback read = nullptr;
    PresetReleaseTextCallback release_text = nullptr;  // may be null
    PresetWriteCallback write = nullptr;
    PresetExistsCallback exists = nullptr;
    PresetListCallback list = nullptr;
    PresetReleaseListCallback release_list = nullptr;
    PresetRemoveCallback remove = nullptr;
    PresetRenameCallback rename = nullptr;
};

// The path under which the host knows an item: the name's parent, then the
// storage directory, then the name's file name, joined by the usual path
// rules (an absolute storage directory drops the name's parent).
std::filesystem::path JoinStoragePath(const std::filesystem::path& storage_directory,
                                      const std::filesystem::path& name);

// The host's preset manager. A missing callback fails like a host refusal
// (no stream, false, an empty list); a null list array is an empty list.
class CPreset_Provider_Custom final : public CPreset_Provider {
public:
    CPreset_Provider_Custom(std::string storage_directory, const PresetCallbacks& callbacks, bool host_read_only,
                            void* user);
    ~CPreset_Provider_Custom() override;

    bool IsReadOnly() override { return host_read_only_ || ReadOnlyFlag(); }
    bool IsGood() override { return true; }
    bool Exists(const std::filesystem::path& name) override;
    bool Remove(const std::filesystem::path& name) override;
    bool Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::unique_ptr<std::istream> OpenRead(const std::filesystem::path& name, std::ios_base::openmode mode) override;
    std::unique_ptr<std::ostream> OpenWrite(const std::filesystem::path& name, std::ios_base::openmode mode) override;
    std::vector<std::filesystem::path> List() override;
    std::filesystem::path FullName() override { return {}; }

    std::filesystem::path JoinStoragePath(const std::filesystem::path& name) const;

    // A provider of its own over the same callbacks, user data, storage
    // directory and host read-only flag, with a fresh read-only flag and error
    // state. Providers hold no lock: every instance made from one Parameters
    // object takes such a copy rather than sharing the object's provider.
    std::shared_ptr<CPreset_Provider_Custom> Copy() const;

private:
    PresetCallbacks callbacks_;
    bool host_read_only_;
    void* user_;
    std::string storage_directory_;
};

// The host's SetPresetManager entry: makes a CPreset_Provider_Custom and
// stores it in the parameters, releasing the one stored before. Catches
// everything: a failure (a null name or parameters) is logged at ERROR as
// "SetPresetManager: unexpected exception: ..." and leaves the parameters'
// provider as it was.
void SetPresetManager(Parameters* parameters, const char* name, PresetReadCallback read,
                      PresetReleaseTextCallback release_text, PresetWriteCallback write, PresetExistsCallback exists,
                      PresetListCallback list, PresetReleaseListCallback release_list, PresetRemoveCallback remove,
                      PresetRenameCallback rename, int read_only, void* user);

}  // namespace quorvel
