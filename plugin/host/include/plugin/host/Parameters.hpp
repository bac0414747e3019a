#pragma once

// The host's option object: text pairs the host sets before it creates an
// instance, and the storage provider its preset manager installed. Every
// lookup returns a copy made under the object's mutex.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorvel {

class CPreset_Provider;

// The boolean reading of an option text: "" and "1" are true, "0" false; a
// whole text that strtol reads (base 0) as a 32-bit number is true above 0;
// "true", "yes", "y" and "false", "no", "n" in any case; any other text is
// true ("off" included: hosts set flags by presence, and for STORAGE_RO an
// unknown text errs towards read-only).
bool ReadBoolText(const std::string& text);

class Parameters {
public:
    Parameters() = default;
    // A fresh mutex; values copied under the source's mutex; the provider shared.
    Parameters(const Parameters& other);
    Parameters& operator=(const Parameters&) = delete;
    virtual ~Parameters();

    void Set(const std::string& key, const std::string& value);
    std::optional<std::string> Find(const std::string& key) const;
    std::string GetString(const std::string& key, const std::string& fallback) const;
    // Nothing when the key is absent, else the boolean reading of its value.
    std::optional<bool> GetBool(const std::string& key) const;
    // Every pair, copied under the mutex.
    std::unordered_map<std::string, std::string> Values() const;

    // The host's preset provider. Not guarded: the host installs it before it
    // creates instances from this object.
    const std::shared_ptr<CPreset_Provider>& Provider() const { return provider_; }
    void SetProvider(std::shared_ptr<CPreset_Provider> provider) { provider_ = std::move(provider); }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::string> values_;
    std::shared_ptr<CPreset_Provider> provider_;
};

}  // namespace quorvel
