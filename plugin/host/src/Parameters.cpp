/*
 * Stores settings as text by key, together with the preset provider, and converts values only when
 * they are read. A mutex covers each access to the map, and lookups return copies so that nothing
 * refers into it after the lock is released.
 */
#include "plugin/host/Parameters.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "plugin/host/PresetProvider.hpp"

namespace quorvel {

// Reads a flag leniently: whole numbers that fit 32 bits are true when above zero, so "0x10" is
// true and "-1" false. Otherwise the known words decide in any letter case, and unrecognised text
// counts as true.
bool ReadBoolText(const std::string& text) {
    if (text.empty()) return true;
    if (text == "1") return true;
    if (text == "0") return false;

    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(begin, &end, 0);
    const bool whole = end != begin && end == begin + text.size();
    if (whole && errno == 0 && number >= INT32_MIN && number <= INT32_MAX) return number > 0;

    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "true" || lower == "yes" || lower == "y") return true;
    if (lower == "false" || lower == "no" || lower == "n") return false;
    return true;
}

// Locks the source while copying; the new object has a mutex of its own.
Parameters::Parameters(const Parameters& other) {
    std::lock_guard<std::mutex> lock(other.mutex_);
    values_ = other.values_;
    provider_ = other.provider_;
}

Parameters::~Parameters() = default;

void Parameters::Set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.insert_or_assign(key, value);
}

std::optional<std::string> Parameters::Find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::string Parameters::GetString(const std::string& key, const std::string& fallback) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
}

// An empty result means the key is absent, which callers can tell apart from a stored false.
std::optional<bool> Parameters::GetBool(const std::string& key) const {
    const std::optional<std::string> value = Find(key);
    if (!value) return std::nullopt;
    return ReadBoolText(*value);
}

std::unordered_map<std::string, std::string> Parameters::Values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
}

}  // namespace quorvel
