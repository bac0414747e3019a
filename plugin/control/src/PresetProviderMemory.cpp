/*
 * Holds preset texts in a shared map from name to text. Readers get a copy of an entry, while
 * writers fill a private buffer that reaches the map only when the stream is destroyed, so a
 * writer must be gone before its text can be read or renamed.
 */
#include <sstream>

#include "plugin/control/PresetProviders.hpp"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr int kNoSuchEntry = 2;  // ENOENT

// Collects the text and stores it under its name when destroyed.
class MemoryWriteStream final : public std::ostream {
public:
    // Sharing ownership of the map keeps it alive for a stream that outlives the provider.
    MemoryWriteStream(std::shared_ptr<CPreset_Provider_Memory::Entries> entries, fs::path name,
                      std::ios_base::openmode mode)
        : std::ostream(nullptr), buffer_(mode), entries_(std::move(entries)), name_(std::move(name)) {
        // Attached here because the base is constructed before buffer_ exists.
        rdbuf(&buffer_);
    }
    ~MemoryWriteStream() override {
        // An exception leaving a destructor would end the program.
        try {
            (*entries_)[name_] = std::move(buffer_).str();
        } catch (...) {
            // Out of memory: the entry keeps its previous text.
        }
    }

private:
    std::stringbuf buffer_;
    std::shared_ptr<CPreset_Provider_Memory::Entries> entries_;
    fs::path name_;
};

}  // namespace

bool CPreset_Provider_Memory::Rename(const fs::path& from, const fs::path& to) {
    const auto source = entries_->find(from);
    if (source == entries_->end()) return false;
    if (from == to) return true;
    // Taken out before erase destroys it. An entry already at the target name is overwritten.
    std::string text = std::move(source->second);
    entries_->erase(source);
    (*entries_)[to] = std::move(text);
    return true;
}

std::unique_ptr<std::istream> CPreset_Provider_Memory::OpenRead(const fs::path& name, std::ios_base::openmode mode) {
    const auto entry = entries_->find(name);
    if (entry == entries_->end()) {
        SetLastError(kNoSuchEntry);
        return nullptr;
    }
    return std::make_unique<std::istringstream>(entry->second, mode | std::ios_base::in);
}

std::unique_ptr<std::ostream> CPreset_Provider_Memory::OpenWrite(const fs::path& name, std::ios_base::openmode mode) {
    // A new name is listed at once with an empty text; an existing text stays until the stream
    // ends.
    entries_->try_emplace(name);
    return std::make_unique<MemoryWriteStream>(entries_, name, mode | std::ios_base::out);
}

std::vector<fs::path> CPreset_Provider_Memory::List() {
    std::vector<fs::path> names;
    names.reserve(entries_->size());
    for (const auto& entry : *entries_) names.push_back(entry.first);
    return names;
}

}  // namespace quorvel
