#pragma once

// Test support: drives a marking core handle and its twin (marking stopped)
// over one signal with identical calls, loading the payloads the way the
// engine's layer embedder does, and keeps both outputs and every load.
// Test-only; never part of a shipped library.

#include <cstdint>
#include <vector>

#include "CoreConfigs.hpp"
#include "watermark/DetectorHolder.hpp"

namespace lumo_test {

class CoreDriver {
public:
    struct Load {
        std::int64_t block = 0;  // block index (input sample block x 512) of the load
        bool first = true;       // identifier (first-part) payload
        bool resync = false;
        std::int32_t count = 0;          // payload bits handed over
        std::vector<std::uint8_t> bits;  // as handed over
        std::int32_t slot = 0;           // layer slot (several payload layers), else 0
        std::int32_t result = 0;         // of aspm_emb_set_payload_and_resync
        std::int32_t symbols = 0;        // packet length in symbols after the load
        std::int32_t position = 0;       // found position of a layer status (several payload layers)
    };

    // The handles are made with CreateCore; the twin (when wanted) is
    // stopped at once.
    CoreDriver(const CoreConfig& core, std::uint64_t key, std::int32_t channels, bool withTwin = true);
    ~CoreDriver();
    CoreDriver(const CoreDriver&) = delete;
    CoreDriver& operator=(const CoreDriver&) = delete;

    bool Usable() const;
    void SetIdentifier(std::uint64_t identifier) { identifier_ = identifier; }
    void SetTimecode(std::uint64_t timecode) { timecode_ = timecode; }
    // Resync flag of every load (single payload layer); not set, loads
    // restart the packet as the engine's do.
    void ForceResync(bool resync) {
        forceResync_ = true;
        forcedResync_ = resync;
    }
    // Runs the interleaved signal (whole blocks; a short tail is padded
    // with zeros) through both handles.
    void Run(const std::vector<float>& input);

    const std::vector<float>& Marked() const { return marked_; }
    const std::vector<float>& Unmarked() const { return unmarked_; }
    const std::vector<Load>& Loads() const { return loads_; }
    // Blocks at which the core reported a payload due.
    const std::vector<std::int64_t>& DueBlocks() const { return dueBlocks_; }
    // Per block, after its analysis: the marking handle's detector
    // synchronised (IsSyncing) and its presence (HasPresence).
    const std::vector<bool>& Syncing() const { return syncing_; }
    const std::vector<bool>& Presence() const { return presence_; }
    // Per block: the layer the marking handle's detector would watermark now.
    const std::vector<std::int32_t>& CurrentLayers() const { return layers_; }
    // Number of block calls that returned -1.
    std::int32_t Failures() const { return failures_; }
    aspm_emb_handle* Handle() { return marked_handle_; }
    aspm_emb_handle* Twin() { return twin_; }
    std::int32_t Channels() const { return channels_; }

private:
    void LoadSingle(std::int64_t block);
    void HandleLayerStatus(std::int64_t block, std::int32_t status, std::int32_t position, std::int32_t offset);
    void Apply(Load load);

    CoreConfig core_;
    std::int32_t channels_ = 1;
    aspm_emb_handle* marked_handle_ = nullptr;
    aspm_emb_handle* twin_ = nullptr;
    std::uint64_t identifier_ = 0x5A3Cu;
    std::uint64_t timecode_ = 0;
    bool idTurn_ = true;
    bool forceResync_ = false;
    bool forcedResync_ = false;
    std::vector<std::uint8_t> bits_;
    // Several payload layers.
    std::int32_t slot_ = 0;
    bool slotToggle_ = true;
    bool syncFlag_ = true;
    std::int64_t sampleCounter_ = 0;
    std::int64_t extraValue_ = 0;
    std::int64_t sub_ = 0;
    std::vector<float> marked_;
    std::vector<float> unmarked_;
    std::vector<Load> loads_;
    std::vector<std::int64_t> dueBlocks_;
    std::vector<bool> syncing_;
    std::vector<bool> presence_;
    std::vector<std::int32_t> layers_;
    std::int32_t failures_ = 0;
    std::int64_t blockCounter_ = 0;
};

}  // namespace lumo_test
