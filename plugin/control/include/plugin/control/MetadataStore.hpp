#pragma once

// The metadata an instance's host hands in as key/value texts. Every change
// signals the host events that listen to the store; the update activity's
// event then hands the store to the engine. Items are never erased: a
// removal keeps the name with an empty value and the removed flag.
//
// One mutex guards the items and the listener list for the whole of every
// operation, the signals included; signalling only asks the host to run the
// event's handler later, on a thread of its own.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel {

class HostManualEvent;

// Names to values; no value asks for a removal.
using MetadataChanges = std::map<std::string, std::optional<std::string>>;

// The name a key is stored under: the text after its first '.', or the
// whole key when it has none ("x.y.z" is "y.z", "x." is "").
std::string StoredMetadataName(std::string_view key);

class MetadataStore {
public:
    // Inside the store's scope: the host's array record of a key and a value
    // has the same name in the plug-in's namespace.
    struct MetadataItem {
        std::string value;     // empty for a removed item
        bool taken = false;    // cleared by every store and removal
        bool removed = false;  // set by a removal, cleared by a store
    };

    MetadataStore() = default;
    ~MetadataStore();

    // Stores or replaces one item, then signals every listener.
    void Set(const std::string& name, std::string value);
    // Marks an existing item removed and signals; false, without a signal,
    // when no item has the name.
    bool Remove(const std::string& name);
    // Applies every entry, then signals once, even when nothing changed.
    void SetMany(const MetadataChanges& changes);

    void AddListener(std::shared_ptr<HostManualEvent> event);
    // Removes the first listener that is this very event.
    void RemoveListener(const std::shared_ptr<HostManualEvent>& event);

    // The names of the items whose taken flag is clear.
    std::vector<std::string> PendingKeys() const;
    // A copy of the item stored under the name.
    std::optional<MetadataItem> Find(const std::string& name) const;

    MetadataStore(const MetadataStore&) = delete;
    MetadataStore& operator=(const MetadataStore&) = delete;

private:
    void StoreLocked(const std::string& name, std::string value);
    bool RemoveLocked(const std::string& name);
    void SignalLocked();

    mutable std::mutex mutex_;
    std::unordered_map<std::string, MetadataItem> items_;
    std::vector<std::shared_ptr<HostManualEvent>> listeners_;
};

}  // namespace quorvel
