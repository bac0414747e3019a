// The instance's part in the host's non-audio activity (the watch on the
// state file's directory, the metadata event), the metadata operations and
// the two measurements on the audio path.

#include <cmath>
#include <iomanip>
#include <sstream>

#include "plugin/control/CloudProcessing.hpp"
#include "plugin/control/PresetProviders.hpp"
#include "plugin/host/Logging.hpp"

namespace quorvel {

namespace {

// Kinds of the host's file-system watch that mean the entry went away.
constexpr int kStorageDeleted = 3;
constexpr int kStorageMovedAway = 4;

constexpr int64_t kRateWindow = 9'999'999'999;  // ns; a longer time closes the window
constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;
constexpr float kRealTimeRate = 48000.0f;  // frames a second
constexpr float kRateTolerance = 0.01f;

// Chunks over whole milliseconds, in frames a second.
float FrameRate(uint64_t chunks, float milliseconds, uint32_t frames_per_chunk) {
    return static_cast<float>(chunks) / milliseconds * static_cast<float>(frames_per_chunk) * 1000.0f;
}

}  // namespace

bool CCloudProcessing::StartUpdate(std::shared_ptr<HostServices> services) {
    // What a previous StartUpdate registered belongs to the services it had.
    EndUpdateActivity();
    host_services_ = std::move(services);
    if (!host_services_) return true;

    const std::shared_ptr<CPreset_Provider> provider = state_store_.Provider();
    const std::filesystem::path directory = provider ? provider->FullName() : std::filesystem::path();
    if (!directory.empty() && !file_mode_) {
        state_watch_ = host_services_->CreateFileWatch(
            directory, true, [this](int kind, const std::filesystem::path& path) { OnStorageEvent(kind, path); });
    }

    metadata_event_ = host_services_->CreateManualEvent([this] { OnMetadataEvent(); });
    metadata_store_.AddListener(metadata_event_);
    // Items stored before the activity started reach the engine too.
    if (!metadata_store_.PendingKeys().empty()) metadata_event_->Signal();
    return true;
}

void CCloudProcessing::StopUpdate() { EndUpdateActivity(); }

void CCloudProcessing::EndUpdateActivity() {
    if (metadata_event_) {
        metadata_store_.RemoveListener(metadata_event_);
        metadata_event_.reset();
    }
    state_watch_.reset();
    host_services_.reset();
}

void CCloudProcessing::OnStorageEvent(int kind, const std::filesystem::path& path) {
    // The host names entries relative to the watched directory; anything
    // longer than one name is not the state file of this directory.
    if (path.has_parent_path() || path.has_root_path()) return;
    const std::shared_ptr<CPreset_Provider> provider = state_store_.Provider();
    if (!provider) return;
    const bool exists = provider->Exists(path);
    if (kind == kStorageDeleted && exists) return;  // a stale deletion
    if (path.filename() != state_store_.StatePath()) return;

    if (kind == kStorageDeleted || kind == kStorageMovedAway) {
        QUORVEL_LOG(WARN, "State has been deleted on storage");
        return;
    }
    QUORVEL_LOG(VERB5, "State has been created/updated on storage");
    const CStateStore::SyncResult result = state_store_.SynchronizeStateLoad();
    if (result.changed) {
        QUORVEL_LOG(VERB, "State update from storage change");
        NotifyEngineSettingsChanged();
    } else if (result.failed) {
        QUORVEL_LOG(WARN, "State update from storage failed");
    }
}

void CCloudProcessing::CheckAudioRate() {
    if (rate_started_ == 0) {
        rate_started_ = 1;
        last_rate_check_ = clock_();
        chunks_since_check_ = 1;
    } else {
        ++chunks_since_check_;
    }
    if (file_mode_) return;

    const int64_t now = clock_();
    const int64_t elapsed = now - last_rate_check_;
    if (elapsed <= kRateWindow) return;
    const uint64_t milliseconds = static_cast<uint64_t>(elapsed) / kNanosecondsPerMillisecond;
    const float rate = FrameRate(chunks_since_check_, static_cast<float>(milliseconds), FramesPerChunk());
    if (std::abs(rate - kRealTimeRate) / kRealTimeRate > kRateTolerance) {
        QUORVEL_LOG_RT(WARN, " Audio rate is " << static_cast<double>(rate) << " sample/sec instead of "
                                               << static_cast<int>(kRealTimeRate));
    }
    chunks_since_check_ = 0;
    last_rate_check_ = now;
}

void CCloudProcessing::LogProcessingSpeed() {
    if (!file_mode_) return;
    const int64_t milliseconds = (clock_() - last_rate_check_) / kNanosecondsPerMillisecond;
    const float rate = FrameRate(chunks_since_check_, static_cast<float>(milliseconds), FramesPerChunk());
    std::ostringstream speed;
    speed << std::fixed << std::setprecision(1) << static_cast<double>(rate) / kRealTimeRate;
    QUORVEL_LOG(INFO, " Processing speed was " << speed.str() << " x realtime");
}

void CCloudProcessing::SetMetadata(std::string_view key, std::string value) {
    metadata_store_.Set(StoredMetadataName(key), std::move(value));
}

bool CCloudProcessing::RemoveMetadata(std::string_view key) { return metadata_store_.Remove(StoredMetadataName(key)); }

void CCloudProcessing::SetMetadataMulti(const MetadataChanges& changes) {
    MetadataChanges primary;
    MetadataChanges fallback;
    for (const auto& [key, value] : changes) {
        MetadataChanges& target = key.starts_with('.') ? fallback : primary;
        target.emplace(StoredMetadataName(key), value);  // a name already there stays
    }
    if (primary.empty() && fallback.empty()) return;
    primary.merge(fallback);  // only the names the primary map lacks move over
    metadata_store_.SetMany(primary);
}

void CCloudProcessing::OnMetadataEvent() {
    EntryGuard context(log_header_.c_str());
    if (ProcessingEngine* engine = Engine()) engine->OnMetadataChanged(metadata_store_);
}

}  // namespace quorvel
