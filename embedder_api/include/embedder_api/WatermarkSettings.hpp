#pragma once

// The watermark settings of an embedder: the layer configuration that selects
// and configures the engine, and the channel list with one ChannelEntry per
// channel. No API call sets them: every embedder reads them when it is
// created, from the JSON file that the environment variable
// LUMO_EMBEDDER_SETTINGS names, or takes the built-in demonstration values
// when the variable is not set.
//
//   {"layerConfiguration":10, "watermarkKey":12345, "quality":7.0,
//    "pamType":0, "pilotToneStrength":0.0, "phoneSpeechDetection":true,
//    "lowBandEdge":-1, "highBandEdge":-1, "passThrough":false,
//    "channels":[{"name":"demo", "identifier":1, "startTimecode":0}]}
//
// Required: layerConfiguration (10 or 18), watermarkKey (0 to 2^31 - 1),
// quality (5 to 12) and channels (at least one, each with a name that is not
// empty, holds no "/" and is unique, an identifier that the layer's payload
// holds and a start time code within the layer's time-code range). The other
// members take the engine's defaults when left out: pamType 0 (0, 1 or 2),
// pilotToneStrength 0 (0 to 1), phoneSpeechDetection true, lowBandEdge and
// highBandEdge -1 (the layer's band; else 0 to 6000 Hz for 10, 12000 Hz for
// 18, at least 93.75 Hz apart), passThrough false. The file is refused
// whole, with a reason that names the member and what it allows, for an
// unknown member, a member given twice, a comment, a value of the wrong kind
// or out of its range; so a job never fails later on a setting.
//
// The file is read only when it is a regular file (links followed, a
// descriptor's /proc/self/fd entry included), opened without blocking.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QuorvelMedia {

// Fields in the engine's order. The initial values mean "not set".
struct WatermarkLayerConfiguration {
    std::int32_t layerConfiguration = -1;  // 10, 13 or 18 have an engine
    std::int32_t watermarkKey = -1;
    float quality = -1.0f;  // the engine takes 0 to 12
    std::int32_t pamType = -1;
    float pilotToneStrength = -1.0f;  // the engine takes 0 to 1
    bool phoneSpeechDetection = true;
    std::int32_t lowBandEdge = -1;  // Hz; -1: the layer configuration's band
    std::int32_t highBandEdge = -1;
    bool passThrough = false;  // file mode: the engine passes audio unmarked
};

class ChannelEntry {
public:
    static constexpr std::int32_t kChannelKind = 60;
    // SetTimecode's refusal of a time code below the stored start.
    static constexpr std::int32_t kTimecodeBackwards = -67;

    ChannelEntry() = default;
    ChannelEntry(std::string name, std::int64_t identifier, std::int64_t startTimecode, std::int64_t loopCount)
        : name_(std::move(name)), identifier_(identifier), startTimecode_(startTimecode), loopCount_(loopCount) {}

    std::int32_t GetKind() const { return kind_; }
    const std::string& GetName() const { return name_; }
    std::int64_t GetIdentifier() const { return identifier_; }
    // Time code (units of 8.192 s) at which the channel's next job starts.
    std::int64_t GetStartTimecode() const { return startTimecode_; }
    std::int64_t GetLoopCount() const { return loopCount_; }
    void SetLoopCount(std::int64_t count) { loopCount_ = count; }
    // With `check`, a time code below the stored start is refused (-67) and
    // nothing changes; otherwise it becomes the start. 0 on success.
    std::int32_t SetTimecode(std::int64_t timecode, bool check);

private:
    std::int32_t kind_ = kChannelKind;
    std::string name_;
    std::int64_t identifier_ = -1;
    std::int64_t startTimecode_ = -1;
    std::int64_t loopCount_ = -1;
};

// The channel entries of an embedder, in the settings' order. Start time
// codes do not move from one job to the next: every job of a channel starts
// at the entry's start time code.
class ChannelStore {
public:
    ChannelStore() = default;
    explicit ChannelStore(std::vector<ChannelEntry> entries) : entries_(std::move(entries)) {}

    const std::vector<ChannelEntry>& Entries() const { return entries_; }
    // The first entry of that name, compared byte for byte.
    std::optional<ChannelEntry> Find(const std::string& name) const;

private:
    std::vector<ChannelEntry> entries_;
};

struct EmbedderSettings {
    WatermarkLayerConfiguration layer;
    std::vector<ChannelEntry> channels;
    bool demonstration = false;  // the built-in values, no file named
};

// The watermark key of the demonstration settings (and of lumo_embed when no
// key is given).
inline constexpr std::int32_t kDemonstrationKey = 12345;
inline constexpr const char* kSettingsVariable = "LUMO_EMBEDDER_SETTINGS";
inline constexpr const char* kDemonstrationNotice =
    "Using built-in demonstration settings (LUMO_EMBEDDER_SETTINGS not set)";
// Settings files larger than this are refused unread.
inline constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

// layerConfiguration 10, key 12345, quality 7, PAM type 0, no pilot tone,
// phone-speech detection on, the layer's own band, marking on; one channel
// "demo" with identifier 1 starting at time code 0.
EmbedderSettings DemonstrationSettings();

// Parses a settings text. Throws AL::Exception with the reason alone (for
// example "\"quality\" must be from 5 to 12, not 13").
EmbedderSettings ParseEmbedderSettings(const std::string& text);

// The settings of a new embedder: the file LUMO_EMBEDDER_SETTINGS names, or
// the demonstration settings when it is not set (or empty). Throws
// AL::Exception "Unable to read embedder settings <path>: <reason>".
EmbedderSettings LoadEmbedderSettings();

}  // namespace QuorvelMedia
