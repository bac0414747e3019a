#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dsp/FileBuffer.hpp"

// One decoded symbol as the detectors report it; only the value matters here.
struct DecodedSymbol {
    int32_t value = 0;
    float strength = 0.0f;
    int32_t position = 0;
};

// Element k contributes bit k, set when its value is 1 (at most 32 elements
// are taken).
uint32_t PacketBits(const std::vector<DecodedSymbol>& symbols);
// Packs the low bitsPerWord bits of the first totalBits / bitsPerWord words:
// from the last of those words back to the first, within a word from bit 0
// upwards, each bit shifted in at the low end (bit 0 of the last word ends up
// most significant). Bits beyond 32 fall off the top.
uint32_t PacketWordBits(const uint16_t* words, int32_t totalBits, int32_t bitsPerWord);

// What the identifier table takes from its owner's configuration.
struct IdListConfig {
    std::string directory;     // where the state file and text dump live
    bool indexEnabled = true;  // keep the index of recent identifiers by code
};

// Persistent table of payload identifiers read back from marked audio, with a
// hit counter and an age per identifier, saved to a scrambled state file
// ("pp.dat" or "ppI.dat") with a CRC-32 trailer. Serves one thread.
//
// State file (little-endian, whole file scrambled with key 2):
//   compact (written):  int32 version != 0; N x {uint32 id, uint8 hits,
//                       uint16 age}; uint32 CRC-32 of everything before it
//   wide (read only):   24-byte header starting with int32 0; N x {8 bytes
//                       ignored, int64 id, int32 hits, int32 age}; CRC-32
class IdList {
public:
    struct Entry {
        uint16_t age = 0;
        uint8_t hits = 0;
    };
    struct Settings {
        int32_t capacity;
        int32_t callsBetweenSaves;
        int32_t callsBetweenAgeing;
        int32_t ageLimit;
        int32_t repeatWindowSeconds;
        int32_t evictionMargin;
        const char* textName;
        const char* stateName;
    };

    static constexpr int32_t kMaxCapacity = 8192;
    static constexpr std::size_t kWorkBlockBytes = 32768;
    static constexpr int32_t kCompactHeaderBytes = 4;
    static constexpr int32_t kCompactRecordBytes = 7;
    static constexpr int32_t kWideHeaderBytes = 24;
    static constexpr int32_t kWideRecordBytes = 24;
    static constexpr int32_t kTrailerBytes = 4;
    static constexpr uint16_t kAgeSaturated = 65535;

    static Settings SettingsFor(int32_t codeBits);
    // directory joined with name ("/" added when needed; empty: name alone).
    static std::string JoinPath(const std::string& directory, const char* name);

    // Sets up the settings of the code bits and loads the state file.
    IdList(int32_t codeBits, const IdListConfig& config, bool enabled, bool textDump, int32_t codeParameter);

    // Replaces the table with the state file's content. 0 when a valid file
    // was loaded; -1 when disabled or the file cannot be read (missing, empty,
    // not a regular file, no permission), in which cases the table is left as
    // it was, and -1 with the table left empty when the file is too short, too
    // large, of a length that fits neither layout, fails its CRC-32 or holds
    // more records than the capacity.
    int Load();
    // Evicts down to the capacity, then writes the compact layout. 0, or -1
    // when disabled, for version 0 (reserved by the wide layout) or when the
    // file cannot be written (the old file is then unchanged).
    int Save(int32_t version);
    // Counts one call: saves (version 2) and reloads when the calls between
    // saves have passed (a table whose save failed is kept, not reloaded),
    // ages every identifier by one when the calls between ageing steps have
    // passed (identifiers reaching the age limit move to the older list).
    void Tick();
    // Sets the identifier's age, raises its hit counter by the increment when
    // counted (at most 255) and files it among the recent identifiers (age
    // below the age limit) or the older ones. A new identifier arriving in a
    // full table first makes room by eviction, so memory stays bounded.
    void Update(int32_t identifier, uint16_t age, bool counted, int32_t increment);
    // Packs the symbols into an identifier and files it as seen now; reading
    // the same identifier again within the repeat window counts one more hit
    // (when counted is set). Returns the identifier.
    int32_t OnDetection(const std::vector<DecodedSymbol>& symbols, int64_t sampleTime, bool counted);
    // Writes the text dump when enabled and asked for; -1 when it cannot be
    // written, else 0.
    int DumpText() const;
    uint32_t Checksum(uint32_t seed) const;
    void Clear();
    bool IsFull() const;
    bool Contains(int32_t identifier) const { return Contains(identifier, false); }
    bool Contains(int32_t identifier, bool recentOnly) const;

    const std::map<int32_t, Entry>& Entries() const { return entries_; }
    const std::vector<int32_t>& Recent() const { return recent_; }
    const std::vector<int32_t>& Older() const { return older_; }
    int32_t Version() const { return version_; }
    const Settings& GetSettings() const { return settings_; }
    const std::string& StatePath() const { return statePath_; }
    const std::string& TextPath() const { return textPath_; }
    // The identifier with the smallest hit counter and that counter (255 and
    // identifier 0 for an empty table).
    int32_t SmallestCounterIdentifier() const;
    uint8_t SmallestCounter() const;

private:
    // Removes identifiers (older before recent, fewest hits first, oldest age
    // first) until at most `keep` remain.
    void EvictTo(std::size_t keep);
    void File(int32_t identifier, bool recent);
    void RebuildIndex();
    uint32_t IndexCode(int32_t identifier) const;

    Settings settings_;
    int32_t codeParameter_;
    bool enabled_;
    bool textDump_;
    bool indexEnabled_;
    std::string statePath_;
    std::string textPath_;
    std::vector<uint8_t> workBlock_;

    std::map<int32_t, Entry> entries_;
    std::vector<int32_t> recent_;  // in arrival order
    std::vector<int32_t> older_;
    std::vector<std::vector<int32_t>> index_;  // recent identifiers by code
    int32_t version_ = 0;
    int32_t callsSinceSave_ = 0;
    int32_t callsSinceAgeing_ = 0;
    bool haveLastDetection_ = false;
    int32_t lastIdentifier_ = 0;
    int64_t lastSampleTime_ = 0;
};
