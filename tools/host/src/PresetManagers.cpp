/*
 * Lets a plug-in keep its presets in a C++ object through plain C callbacks. Each callback turns
 * its user pointer back into a PresetManager, and those that read, change or list presets note the
 * call before passing it to a virtual hook. The hooks work on a map in memory or on a directory.
 * Texts and lists go out as malloc'ed copies, and a counter tracks how many have not come back.
 */
#include "tools/host/PresetManagers.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace lumo::host {

namespace {

// user must have been a PresetManager* when it became void*. A pointer to a derived class has to
// be converted to the base first, since this cast cannot adjust it.
PresetManager* ManagerOf(void* user) { return static_cast<PresetManager*>(user); }

// The extra byte holds the terminating zero. The copy is released with std::free, as both release
// callbacks do.
char* CopyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

extern "C" {

// A preset that cannot be read gives null and is not counted, so only a text really found has to
// be released.
static const char* preset_read(const char* path, void* user) {
    PresetManager* manager = ManagerOf(user);
    manager->Record(std::string("read ") + path);
    const std::optional<std::string> text = manager->Read(path);
    if (!text) return nullptr;
    manager->Count(1);
    return CopyText(*text);
}

// Unlike the release of a list, this leaves no entry in the recorded calls.
static void preset_release_text(const char* text, void* user) {
    ManagerOf(user)->Count(-1);
    std::free(const_cast<char*>(text));
}

static int preset_write(const char* path, const char* text, void* user) {
    PresetManager* manager = ManagerOf(user);
    manager->Record(std::string("write ") + path + " " + text);
    manager->Write(path, text);
    return 0;
}

// The answer is a status, not a truth value: 0 means the preset exists, 1 that it does not.
static int preset_exists(const char* path, void* user) {
    PresetManager* manager = ManagerOf(user);
    manager->Record(std::string("exists ") + path);
    return manager->Exists(path) ? 0 : 1;
}

// One more slot than there are names is allocated, and calloc leaves it null to mark the end: two
// names take three slots. The whole list counts as one outstanding item however long it is.
static char** preset_list(void* user) {
    PresetManager* manager = ManagerOf(user);
    manager->Record("list");
    const std::optional<std::vector<std::string>> names = manager->List();
    if (!names) return nullptr;
    auto** array = static_cast<char**>(std::calloc(names->size() + 1, sizeof(char*)));
    for (std::size_t i = 0; i < names->size(); ++i) array[i] = CopyText((*names)[i]);
    manager->Count(1);
    return array;
}

// Frees the names up to the null entry that preset_list left at the end, then the array itself.
static void preset_release_list(char** names, void* user) {
    PresetManager* manager = ManagerOf(user);
    manager->Record("release-list");
    manager->Count(-1);
    if (names == nullptr) return;
    for (char** entry = names; *entry != nullptr; ++entry) std::free(*entry);
    std::free(names);
}

// 0 when something was removed, 1 when the manager removed nothing.
static int preset_remove(const char* path, void* user) {
    PresetManager* manager = ManagerOf(user);
    manager->Record(std::string("remove ") + path);
    return manager->Remove(path) ? 0 : 1;
}

static int preset_rename(const char* from, const char* to, void* user) {
    PresetManager* manager = ManagerOf(user);
    manager->Record(std::string("rename ") + from + " " + to);
    return manager->Rename(from, to) ? 0 : 1;
}

}  // extern "C"

PresetManager::~PresetManager() = default;

// The callbacks are static to this file, so these getters are the way to reach them. The manager
// itself has to be passed along as the user value.
quorvel::PresetReadCallback PresetManager::ReadCallback() const { return &preset_read; }
quorvel::PresetReleaseTextCallback PresetManager::ReleaseTextCallback() const { return &preset_release_text; }
quorvel::PresetWriteCallback PresetManager::WriteCallback() const { return &preset_write; }
quorvel::PresetExistsCallback PresetManager::ExistsCallback() const { return &preset_exists; }
quorvel::PresetListCallback PresetManager::ListCallback() const { return &preset_list; }
quorvel::PresetReleaseListCallback PresetManager::ReleaseListCallback() const { return &preset_release_list; }
quorvel::PresetRemoveCallback PresetManager::RemoveCallback() const { return &preset_remove; }
quorvel::PresetRenameCallback PresetManager::RenameCallback() const { return &preset_rename; }

// Returns a copy taken under the lock, so the caller can go through it while callbacks on other
// threads add more.
std::vector<std::string> PresetManager::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void PresetManager::ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

// Texts and lists handed out less those released: after one read and one list this is 2, and it is
// back at 0 once both are returned.
int PresetManager::Outstanding() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outstanding_;
}

// The lock is released on return, so a callback can go on to a hook that locks for itself.
void PresetManager::Record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
}

void PresetManager::Count(int delta) {
    std::lock_guard<std::mutex> lock(mutex_);
    outstanding_ += delta;
}

// ---------------------------------------------------------------------------

std::optional<std::string> MemoryPresetManager::Read(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = items_.find(path);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void MemoryPresetManager::Write(const std::string& path, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_[path] = text;
}

bool MemoryPresetManager::Exists(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.count(path) != 0;
}

// Names come out sorted because the map is ordered. With no presets the list is empty rather than
// absent.
std::optional<std::vector<std::string>> MemoryPresetManager::List() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& item : items_) names.push_back(item.first);
    return names;
}

bool MemoryPresetManager::Remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.erase(path) != 0;
}

// A preset already stored under the new name is replaced. The text is moved out before the erase,
// which would destroy it, and renaming a preset to its own name therefore keeps it.
bool MemoryPresetManager::Rename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = items_.find(from);
    if (it == items_.end()) return false;
    std::string text = std::move(it->second);
    items_.erase(it);
    items_[to] = std::move(text);
    return true;
}

std::map<std::string, std::string> MemoryPresetManager::Items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}

// ---------------------------------------------------------------------------

DirectoryPresetManager::DirectoryPresetManager(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path DirectoryPresetManager::Resolve(const std::string& path) const { return root_ / path; }

// Binary mode keeps the bytes as they are on disk. A file that does not open is reported as
// absent.
std::optional<std::string> DirectoryPresetManager::Read(const std::string& path) {
    std::ifstream in(Resolve(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The parent folders are made first, so a path such as "bank/a" works before "bank" exists. An
// existing file is overwritten from the start.
void DirectoryPresetManager::Write(const std::string& path, const std::string& text) {
    const std::filesystem::path file = Resolve(path);
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

bool DirectoryPresetManager::Exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(Resolve(path), error);
}

// Only regular files directly in the root are listed, by bare file name and in no fixed order;
// files that Write put into subfolders do not appear. A root that cannot be opened gives an empty
// list, because the iterator then starts at its end.
std::optional<std::vector<std::string>> DirectoryPresetManager::List() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root_, error)) {
        if (entry.is_regular_file(error)) names.push_back(entry.path().filename().string());
    }
    return names;
}

// False covers both a file that was not there and one that could not be removed.
bool DirectoryPresetManager::Remove(const std::string& path) {
    std::error_code error;
    return std::filesystem::remove(Resolve(path), error);
}

// Unlike Write, this makes no parent folders, so a move into a folder that does not exist returns
// false.
bool DirectoryPresetManager::Rename(const std::string& from, const std::string& to) {
    std::error_code error;
    std::filesystem::rename(Resolve(from), Resolve(to), error);
    return !error;
}

}  // namespace lumo::host
