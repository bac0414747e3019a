/*
 * Keeps named metadata items and a list of events behind one mutex, and signals the events after
 * changes. A removal does not erase the item but overwrites it with an emptied, flagged one, so
 * its name stays in the map. The methods ending in Locked expect the caller to hold the mutex.
 */
#include "plugin/control/MetadataStore.hpp"

#include <algorithm>

#include "plugin/host/HostServices.hpp"

namespace quorvel {

// Drops everything up to the first dot: "a.b.c" gives "b.c", and a key without a dot is kept
// whole.
std::string StoredMetadataName(std::string_view key) {
    const std::size_t dot = key.find('.');
    return std::string(dot == std::string_view::npos ? key : key.substr(dot + 1));
}

MetadataStore::~MetadataStore() = default;

void MetadataStore::Set(const std::string& name, std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    StoreLocked(name, std::move(value));
    SignalLocked();
}

// False, with no signal, only for a name that has no item. Removing a name twice succeeds both
// times while its emptied item remains.
bool MetadataStore::Remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!RemoveLocked(name)) return false;
    SignalLocked();
    return true;
}

// One lock and one signal cover the whole batch, so readers never see half of it. The signal is
// sent even if nothing changed.
void MetadataStore::SetMany(const MetadataChanges& changes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, value] : changes) {
        if (value) {
            StoreLocked(name, *value);
        } else {
            RemoveLocked(name);
        }
    }
    SignalLocked();
}

void MetadataStore::AddListener(std::shared_ptr<HostManualEvent> event) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(std::move(event));
}

void MetadataStore::RemoveListener(const std::shared_ptr<HostManualEvent>& event) {
    std::shared_ptr<HostManualEvent> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = std::find(listeners_.begin(), listeners_.end(), event);
        if (found == listeners_.end()) return;
        removed = std::move(*found);
        listeners_.erase(found);
    }
    // Should this have been the last reference, the event is unregistered
    // here, outside the mutex: the host waits for a running handler, which
    // may be reading the store.
}

std::vector<std::string> MetadataStore::PendingKeys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& [name, item] : items_) {
        if (!item.taken) keys.push_back(name);
    }
    return keys;
}

std::optional<MetadataStore::MetadataItem> MetadataStore::Find(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = items_.find(name);
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

// Replaces the whole item, so even an equal value becomes pending again.
void MetadataStore::StoreLocked(const std::string& name, std::string value) {
    items_[name] = MetadataItem{std::move(value), false, false};
}

bool MetadataStore::RemoveLocked(const std::string& name) {
    const auto found = items_.find(name);
    if (found == items_.end()) return false;
    found->second = MetadataItem{{}, false, true};
    return true;
}

// Runs under the mutex, which is not recursive: Signal must not call back into the store on this
// thread.
void MetadataStore::SignalLocked() {
    for (const std::shared_ptr<HostManualEvent>& listener : listeners_) listener->Signal();
}

}  // namespace quorvel
