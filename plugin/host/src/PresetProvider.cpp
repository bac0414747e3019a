/*
 * Connects preset storage to callbacks supplied by the host. SetPresetManager packs the callbacks
 * into a provider and attaches it to the parameters; the provider then maps each preset name to a
 * storage path and calls the matching callback. Reads are copied into a string stream, while
 * writes are collected in memory and handed over when the stream is destroyed. The base class
 * supplies refusing defaults for renaming and opening.
 */
#include "plugin/host/PresetProvider.hpp"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "plugin/host/Logging.hpp"
#include "plugin/host/Parameters.hpp"

namespace quorvel {

namespace {

constexpr int kNoSuchItem = 2;  // ENOENT

}  // namespace

// ---------------------------------------------------------------------------
// Interface

CPreset_Provider::~CPreset_Provider() = default;

bool CPreset_Provider::Rename(const std::filesystem::path&, const std::filesystem::path&) { return false; }

std::unique_ptr<std::istream> CPreset_Provider::OpenRead(const std::filesystem::path&, std::ios_base::openmode) {
    SetLastError(kNoSuchItem);
    return nullptr;
}

std::unique_ptr<std::ostream> CPreset_Provider::OpenWrite(const std::filesystem::path&, std::ios_base::openmode) {
    SetLastError(kNoSuchItem);
    return nullptr;
}

// Codes -10, -12 and -13 prefer the stored detail text and fall back to a general message; codes
// without a case here are treated as errno values.
std::string CPreset_Provider::ErrorText() const {
    switch (last_error_) {
        case -10:
        case -12:
        case -13:
            return error_text_.empty() ? std::string("JSON Parsing error") : error_text_;
        case -11:
            return "File is empty";
        default:
            return std::strerror(last_error_);
    }
}

// ---------------------------------------------------------------------------
// Output stream that delivers on destruction

StringOutputStream::StringOutputStream(std::ios_base::openmode mode, Deliver deliver)
    : std::ostream(nullptr), buffer_(mode | std::ios_base::out), deliver_(std::move(deliver)) {
    // The base is built before buffer_ exists, so it starts with a null buffer and badbit set.
    // Attaching the buffer here also clears that state.
    rdbuf(&buffer_);
}

// Delivery happens here, so the text reaches its target only once the owner drops the stream. An
// exception must not leave a destructor, hence the catch and log.
StringOutputStream::~StringOutputStream() {
    try {
        if (deliver_) deliver_(buffer_.str());
    } catch (...) {
        LogCaughtException("StringOutputStream");
    }
}

// ---------------------------------------------------------------------------
// Host preset manager

std::filesystem::path JoinStoragePath(const std::filesystem::path& storage_directory,
                                      const std::filesystem::path& name) {
    // Inserts the storage directory between the parent and the file name: "a/b/x.txt" with "store"
    // becomes "a/b/store/x.txt". An absolute directory replaces the parent, so "/store" gives
    // "/store/x.txt".
    const std::filesystem::path file_name = name.filename();
    std::filesystem::path joined = name.parent_path();
    joined /= storage_directory;
    joined /= file_name;
    return joined;
}

CPreset_Provider_Custom::CPreset_Provider_Custom(std::string storage_directory, const PresetCallbacks& callbacks,
                                                 bool host_read_only, void* user)
    : callbacks_(callbacks),
      host_read_only_(host_read_only),
      user_(user),
      storage_directory_(std::move(storage_directory)) {}

CPreset_Provider_Custom::~CPreset_Provider_Custom() { QUORVEL_LOG(WARN, "deleting CPreset_Provider_Custom"); }

// Builds a new provider with the same callbacks and user pointer; an error recorded in this one is
// not carried over.
std::shared_ptr<CPreset_Provider_Custom> CPreset_Provider_Custom::Copy() const {
    return std::make_shared<CPreset_Provider_Custom>(storage_directory_, callbacks_, host_read_only_, user_);
}

std::filesystem::path CPreset_Provider_Custom::JoinStoragePath(const std::filesystem::path& name) const {
    return quorvel::JoinStoragePath(storage_directory_, name);
}

// The callback reports success as 0, which becomes true here. A missing callback reads as "does
// not exist"; Remove and Rename follow the same convention.
bool CPreset_Provider_Custom::Exists(const std::filesystem::path& name) {
    if (callbacks_.exists == nullptr) return false;
    return callbacks_.exists(JoinStoragePath(name).c_str(), user_) == 0;
}

bool CPreset_Provider_Custom::Remove(const std::filesystem::path& name) {
    if (callbacks_.remove == nullptr) return false;
    return callbacks_.remove(JoinStoragePath(name).c_str(), user_) == 0;
}

bool CPreset_Provider_Custom::Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (callbacks_.rename == nullptr) return false;
    return callbacks_.rename(JoinStoragePath(from).c_str(), JoinStoragePath(to).c_str(), user_) == 0;
}

std::unique_ptr<std::istream> CPreset_Provider_Custom::OpenRead(const std::filesystem::path& name,
                                                                std::ios_base::openmode mode) {
    if (callbacks_.read == nullptr) return nullptr;
    const char* text = callbacks_.read(JoinStoragePath(name).c_str(), user_);
    if (text == nullptr) return nullptr;
    auto stream = std::make_unique<std::istringstream>(std::string(text), mode | std::ios_base::in);
    // The text goes back to the host only after the stream has made its own copy.
    if (callbacks_.release_text != nullptr) callbacks_.release_text(text, user_);
    return stream;
}

std::unique_ptr<std::ostream> CPreset_Provider_Custom::OpenWrite(const std::filesystem::path& name,
                                                                 std::ios_base::openmode mode) {
    // The stream carries what it needs by value: it belongs to the caller
    // and must not depend on the provider's lifetime.
    return std::make_unique<StringOutputStream>(
        mode, [write = callbacks_.write, user = user_, joined = JoinStoragePath(name)](const std::string& text) {
            // Runs when the stream is destroyed, so the user pointer must still be valid then,
            // even if the provider is gone. Without a write callback the text is discarded.
            if (write != nullptr) write(joined.c_str(), text.c_str(), user);
        });
}

// The host returns an array ended by a null entry. Each name is copied into a path that includes
// the storage directory, so the result does not depend on the array.
std::vector<std::filesystem::path> CPreset_Provider_Custom::List() {
    std::vector<std::filesystem::path> names;
    if (callbacks_.list == nullptr) return names;
    char** array = callbacks_.list(user_);
    if (array == nullptr) return names;
    try {
        for (char** entry = array; *entry != nullptr; ++entry) names.push_back(JoinStoragePath(*entry));
    } catch (...) {
        // Copying a name can throw, so the array is given back on this path too before the
        // exception continues.
        if (callbacks_.release_list != nullptr) callbacks_.release_list(array, user_);
        throw;
    }
    if (callbacks_.release_list != nullptr) callbacks_.release_list(array, user_);
    return names;
}

// No exception leaves this function: a null argument or a failed allocation is logged. The checks
// come first because a std::string must not be built from null, and a rejected call leaves the
// parameters untouched.
void SetPresetManager(Parameters* parameters, const char* name, PresetReadCallback read,
                      PresetReleaseTextCallback release_text, PresetWriteCallback write, PresetExistsCallback exists,
                      PresetListCallback list, PresetReleaseListCallback release_list, PresetRemoveCallback remove,
                      PresetRenameCallback rename, int read_only, void* user) {
    try {
        if (parameters == nullptr) throw std::invalid_argument("no parameters");
        if (name == nullptr) throw std::invalid_argument("no storage name");
        // Filled by position, so this order must match the fields of PresetCallbacks.
        const PresetCallbacks callbacks{read, release_text, write, exists, list, release_list, remove, rename};
        auto provider = std::make_shared<CPreset_Provider_Custom>(std::string(name), callbacks, read_only != 0, user);
        parameters->SetProvider(std::move(provider));
    } catch (...) {
        LogCaughtException("SetPresetManager");
    }
}

}  // namespace quorvel
