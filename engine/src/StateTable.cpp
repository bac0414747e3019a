/*
 * Keeps a bounded table of detected identifiers, each with a hit counter and an age, and stores it
 * in a checksummed, scrambled file. OnDetection turns symbols into an identifier and passes it to
 * Update, which refreshes the entry and files it as recent or older. Tick drives the periodic
 * saving and ageing. Each identifier in entries_ stands in exactly one of recent_ and older_, and
 * the optional index mirrors recent_ alone, so code that changes one of these has to keep the
 * others in step.
 */
#include "engine/StateTable.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dsp/Crc32.hpp"
#include "dsp/RecordBytes.hpp"

namespace {

using record_bytes::PutU16;
using record_bytes::PutU32;

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Assembles the bytes lowest first, independent of alignment and host byte order. The casts come
// before the shifts because a byte of 128 or more shifted by 24 would overflow a signed int.
uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t Crc(const uint8_t* data, std::size_t n) {
    Crc32 crc;
    // Load and Save both use this helper; changing a parameter would make existing state files
    // fail their check.
    crc.Init(0x04C11DB7u, 0xFFFFFFFFu, 0xFFFFFFFFu);
    crc.Update(data, n);
    uint32_t out = 0;
    crc.Final(&out);
    return out;
}

}  // namespace

// ------------------------------------------------------------------- packing

uint32_t PacketBits(const std::vector<DecodedSymbol>& symbols) {
    uint32_t bits = 0;
    // The first symbol becomes bit 0, so the values 1, 0, 1 give 5. Symbols past the 32nd are
    // ignored, as a shift by 32 or more is undefined.
    const std::size_t n = std::min<std::size_t>(symbols.size(), 32);
    for (std::size_t k = 0; k < n; ++k)
        if (symbols[k].value == 1) bits |= 1u << k;
    return bits;
}

uint32_t PacketWordBits(const uint16_t* words, int32_t totalBits, int32_t bitsPerWord) {
    if (words == nullptr || totalBits <= 0 || bitsPerWord <= 0) return 0;
    const int32_t perWord = std::min<int32_t>(bitsPerWord, 16);
    // Bits that do not fill a whole word are left out.
    const int32_t count = totalBits / bitsPerWord;
    uint32_t out = 0;
    // Goes from the last word to the first and takes each word's lowest bit first, so every word
    // ends up bit-reversed with word 0 in the lowest place. With 4 bits in words of 2, the words 1
    // and 2 give binary 01 from word 1, then 10 from word 0: 0110, or 6.
    for (int32_t w = count - 1; w >= 0; --w)
        for (int32_t b = 0; b < perWord; ++b) out = (out << 1) | ((words[w] >> b) & 1u);
    return out;
}

// -------------------------------------------------------------------- IdList

IdList::Settings IdList::SettingsFor(int32_t codeBits) {
    // The two kinds of table have their own limits and file names, so both can live in one
    // directory.
    if (codeBits == 4) return Settings{100, 21094, 88, 10080, 90, 25, "pp.txt", "pp.dat"};
    return Settings{2000, 42188, 176, 10080, 10, 200, "ppI.txt", "ppI.dat"};
}

std::string IdList::JoinPath(const std::string& directory, const char* name) {
    // Without a directory the bare name is used, which places the file in the working directory.
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

IdList::IdList(int32_t codeBits, const IdListConfig& config, bool enabled, bool textDump, int32_t codeParameter)
    : settings_(SettingsFor(codeBits)),
      codeParameter_(codeParameter),
      enabled_(enabled),
      textDump_(textDump),
      indexEnabled_(config.indexEnabled),
      statePath_(JoinPath(config.directory, settings_.stateName)),
      textPath_(JoinPath(config.directory, settings_.textName)),
      workBlock_(kWorkBlockBytes) {
    // The bucket count is a power of two, at most 65536, because IndexCode uses the size minus one
    // as a bit mask. It has to be set before Load, which fills the index. A failed Load is not an
    // error here: the table simply starts empty.
    if (indexEnabled_) index_.resize(std::size_t{1} << std::clamp(codeBits, 0, 16));
    Clear();
    Load();
}

uint32_t IdList::IndexCode(int32_t identifier) const {
    const int shift = std::clamp(codeParameter_, 0, 31);
    // Needs a non-empty index. The unsigned cast makes the shift fill with zeros for negative
    // identifiers too. With a shift of 4 and 256 buckets, 0x1234 becomes 0x123 and then bucket
    // 0x23.
    return (static_cast<uint32_t>(identifier) >> shift) & static_cast<uint32_t>(index_.size() - 1);
}

void IdList::RebuildIndex() {
    // Empties the buckets but keeps their number, which the mask depends on.
    for (auto& bucket : index_) bucket.clear();
    if (index_.empty()) return;
    for (int32_t id : recent_) index_[IndexCode(id)].push_back(id);
}

void IdList::Clear() {
    entries_.clear();
    recent_.clear();
    older_.clear();
    for (auto& bucket : index_) bucket.clear();
}

int IdList::Load() {
    if (!enabled_) return -1;
    // Nothing longer than the largest table that can be valid is read.
    const int64_t maxBytes = int64_t{kWideHeaderBytes} + int64_t{kWideRecordBytes} * settings_.capacity + kTrailerBytes;
    FileBuffer file(2);
    if (file.ReadFile(statePath_.c_str(), workBlock_.data(), static_cast<int32_t>(workBlock_.size()), maxBytes) != 0) {
        // A file that cannot be read (missing, empty, not a regular file, no
        // permission) leaves the table as it is. One too large to be read
        // can hold no valid table: it empties the table like any other
        // invalid state file.
        struct stat st {};
        if (::stat(statePath_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > maxBytes) Clear();
        return -1;
    }
    // From here on a file that fails a check leaves the table empty, not with its former content.
    Clear();
    const int32_t length = file.Size();
    if (length < kCompactHeaderBytes + kTrailerBytes) return -1;
    // Save computes the checksum before scrambling, so the bytes have to be restored before it can
    // be compared.
    file.Unscramble();
    const uint8_t* d = file.Data();
    const int32_t body = length - kTrailerBytes;
    if (Crc(d, static_cast<std::size_t>(body)) != GetU32(d + body)) return -1;

    const auto version = static_cast<int32_t>(GetU32(d));
    // A first field of 0 marks the wide record layout; any other value is the version of a compact
    // file.
    const bool wide = version == 0;
    const int32_t header = wide ? kWideHeaderBytes : kCompactHeaderBytes;
    const int32_t recordBytes = wide ? kWideRecordBytes : kCompactRecordBytes;
    // The records have to fill the body exactly; a remainder means the file does not match its
    // layout.
    if (body < header || (body - header) % recordBytes != 0) return -1;
    const int32_t count = (body - header) / recordBytes;
    if (count > settings_.capacity) return -1;

    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* r = d + header + static_cast<std::ptrdiff_t>(i) * recordBytes;
        int32_t id;
        Entry e;
        if (wide) {
            id = static_cast<int32_t>(GetU32(r + 8));  // low 32 bits of the int64
            e.hits = r[16];
            e.age = GetU16(r + 20);
        } else {
            id = static_cast<int32_t>(GetU32(r));
            e.hits = r[4];
            e.age = GetU16(r + 5);
        }
        if (!entries_.emplace(id, e).second) continue;  // a repeated identifier keeps its first record
        (e.age < settings_.ageLimit ? recent_ : older_).push_back(id);
    }
    // A wide file counts as version 1 afterwards, since 0 is reserved as the layout mark.
    version_ = wide ? 1 : version;
    RebuildIndex();
    return 0;
}

void IdList::EvictTo(std::size_t keep) {
    if (entries_.size() <= keep) return;
    struct Candidate {
        bool older;
        uint8_t hits;
        uint16_t age;
        int32_t id;
    };
    std::vector<Candidate> all;
    all.reserve(entries_.size());
    // Relies on every listed identifier having an entry, as the bracket lookup would otherwise
    // create one.
    for (int32_t id : older_) all.push_back({true, entries_[id].hits, entries_[id].age, id});
    for (int32_t id : recent_) all.push_back({false, entries_[id].hits, entries_[id].age, id});
    // Puts the entries to drop first: older before recent, then fewest hits, then highest age.
    // With two older entries and one recent entry, keeping one drops both older ones, even if they
    // have more hits. Ties stay in list order.
    std::stable_sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
        if (a.older != b.older) return a.older;
        if (a.hits != b.hits) return a.hits < b.hits;
        return a.age > b.age;
    });
    // This count indexes the candidates taken from the two lists, so it is valid only while lists
    // and entries hold the same identifiers.
    const std::size_t drop = entries_.size() - keep;
    for (std::size_t i = 0; i < drop; ++i) entries_.erase(all[i].id);
    // The entries are erased first, and the lists then drop whatever no longer has one.
    auto gone = [this](int32_t id) {
        return entries_.find(id) == entries_.end();
    };
    recent_.erase(std::remove_if(recent_.begin(), recent_.end(), gone), recent_.end());
    older_.erase(std::remove_if(older_.begin(), older_.end(), gone), older_.end());
    RebuildIndex();
}

int IdList::Save(int32_t version) {
    // Version 0 is refused because Load would take the file for the wide layout.
    if (!enabled_ || version == 0) return -1;
    // Reset even if the save then fails, so that Tick waits a full interval before it tries again.
    callsSinceSave_ = 0;
    if (entries_.size() > static_cast<std::size_t>(settings_.capacity))
        EvictTo(static_cast<std::size_t>(std::max(0, settings_.capacity - settings_.evictionMargin)));

    const std::size_t count = recent_.size() + older_.size();
    const std::size_t length = kCompactHeaderBytes + count * kCompactRecordBytes + kTrailerBytes;
    FileBuffer file(2);
    if (file.Allocate(static_cast<int32_t>(length)) != 0) return -1;
    uint8_t* d = file.Data();
    PutU32(d, static_cast<uint32_t>(version));
    uint8_t* r = d + kCompactHeaderBytes;
    // Recent identifiers are written first, in list order; Load sorts them into the lists again by
    // age.
    for (const auto* list : {&recent_, &older_}) {
        for (int32_t id : *list) {
            const Entry& e = entries_.at(id);
            PutU32(r, static_cast<uint32_t>(id));
            r[4] = e.hits;
            PutU16(r + 5, e.age);
            r += kCompactRecordBytes;
        }
    }
    // After the loop r points at the trailer. The checksum covers header and records in plain form
    // and has to be written before Scramble.
    PutU32(r, Crc(d, length - kTrailerBytes));
    file.Scramble();
    if (file.WriteFile(statePath_.c_str()) != 0) return -1;
    version_ = version;
    return 0;
}

void IdList::Tick() {
    if (!enabled_) return;
    ++callsSinceSave_;
    ++callsSinceAgeing_;
    // The comparison is strict: with a limit of 10 the eleventh call saves.
    if (callsSinceSave_ > settings_.callsBetweenSaves) {
        // Reloading after a failed save would throw away what was gathered
        // since the last good file, so only a saved table is reloaded.
        if (Save(2) == 0) Load();
    }
    if (callsSinceAgeing_ > settings_.callsBetweenAgeing) {
        callsSinceAgeing_ = 0;
        // An age stops at kAgeSaturated; wrapping around to 0 would make a long unseen identifier
        // look recent.
        for (auto& [id, e] : entries_)
            if (e.age != kAgeSaturated) ++e.age;
        // Identifiers that reached the age limit leave the recent list.
        std::vector<int32_t> stillRecent;
        for (int32_t id : recent_) {
            if (entries_[id].age < settings_.ageLimit)
                stillRecent.push_back(id);
            else
                older_.push_back(id);
        }
        recent_.swap(stillRecent);
        // The index covers recent identifiers only, so it has to follow every change of that list.
        RebuildIndex();
    }
}

void IdList::File(int32_t identifier, bool recent) {
    // Moves an identifier to the wanted list and out of the other one. Calling it again with the
    // same choice changes nothing, so no list or bucket gets a duplicate.
    auto inRecent = std::find(recent_.begin(), recent_.end(), identifier);
    auto inOlder = std::find(older_.begin(), older_.end(), identifier);
    if (recent) {
        if (inOlder != older_.end()) older_.erase(inOlder);
        if (inRecent == recent_.end()) {
            recent_.push_back(identifier);
            if (!index_.empty()) index_[IndexCode(identifier)].push_back(identifier);
        }
    } else {
        if (inRecent != recent_.end()) {
            recent_.erase(inRecent);
            if (!index_.empty()) {
                auto& bucket = index_[IndexCode(identifier)];
                bucket.erase(std::remove(bucket.begin(), bucket.end(), identifier), bucket.end());
            }
        }
        if (inOlder == older_.end()) older_.push_back(identifier);
    }
}

void IdList::Update(int32_t identifier, uint16_t age, bool counted, int32_t increment) {
    // Eviction runs before the new entry is added, so the newcomer cannot be dropped itself, and
    // before the reference to the entry is taken.
    auto it = entries_.find(identifier);
    if (it == entries_.end()) {
        // Keep memory bounded between saves: make room before adding.
        if (entries_.size() >= static_cast<std::size_t>(settings_.capacity))
            EvictTo(static_cast<std::size_t>(std::max(0, settings_.capacity - settings_.evictionMargin)));
        it = entries_.emplace(identifier, Entry{}).first;
    }
    Entry& e = it->second;
    e.age = age;
    // The counter stops at 255 and does not wrap: 250 plus 10 gives 255. The sum is formed in 64
    // bits so that a large increment cannot overflow. An uncounted update still refreshes age and
    // list.
    if (counted && increment > 0) e.hits = static_cast<uint8_t>(std::min<int64_t>(255, int64_t{e.hits} + increment));
    File(identifier, age < settings_.ageLimit);
}

int32_t IdList::OnDetection(const std::vector<DecodedSymbol>& symbols, int64_t sampleTime, bool counted) {
    const auto identifier = static_cast<int32_t>(PacketBits(symbols));
    // Sample times count at 48000 per second, so a window of 10 seconds spans 480000 samples.
    const int64_t window = int64_t{settings_.repeatWindowSeconds} * 48000;
    // The distance is taken unsigned: it cannot overflow for any two times.
    const bool repeat =
        haveLastDetection_ && identifier == lastIdentifier_ && sampleTime >= lastSampleTime_ &&
        static_cast<uint64_t>(sampleTime) - static_cast<uint64_t>(lastSampleTime_) <= static_cast<uint64_t>(window);
    // A hit is counted only when the same identifier came directly before, within the window and
    // not later in time. Age 0 refreshes the entry in any case.
    Update(identifier, 0, counted && repeat, 1);
    // Remembered for uncounted detections too, so they can serve as the first of a repeated pair.
    haveLastDetection_ = true;
    lastIdentifier_ = identifier;
    lastSampleTime_ = sampleTime;
    return identifier;
}

int IdList::DumpText() const {
    if (!enabled_ || !textDump_) return 0;
    std::string text;
    char line[64];
    std::snprintf(line, sizeof line, "v%d\n", version_);
    text += line;
    for (const auto* list : {&recent_, &older_}) {
        for (int32_t id : *list) {
            const Entry& e = entries_.at(id);
            std::snprintf(line, sizeof line, "%u\t%u\t%u\n", static_cast<unsigned>(static_cast<uint32_t>(id)),
                          static_cast<unsigned>(e.hits), static_cast<unsigned>(e.age));
            text += line;
        }
    }
    // The buffer works on the memory of text, which therefore has to stay alive and unchanged
    // until the write is done.
    FileBuffer file(0);
    if (file.Borrow(reinterpret_cast<uint8_t*>(text.data()), static_cast<int32_t>(text.size())) != 0) return -1;
    return file.WriteFile(textPath_.c_str());
}

uint32_t IdList::Checksum(uint32_t seed) const {
    Crc32 crc;
    crc.Init(0x04C11DB7u, 0xFFFFFFFFu, 0xFFFFFFFFu);
    uint8_t b[7];
    // The seed goes in ahead of the entries, so an empty table still gives a result that depends
    // on it. The version and the order of the two lists have no influence.
    PutU32(b, seed);
    crc.Update(b, 4);
    for (const auto& [id, e] : entries_) {
        PutU32(b, static_cast<uint32_t>(id));
        b[4] = e.hits;
        PutU16(b + 5, e.age);
        crc.Update(b, 7);
    }
    uint32_t out = 0;
    crc.Final(&out);
    return out;
}

// At this size Update evicts entries before it adds a new identifier.
bool IdList::IsFull() const { return recent_.size() + older_.size() >= static_cast<std::size_t>(settings_.capacity); }

bool IdList::Contains(int32_t identifier, bool recentOnly) const {
    if (!index_.empty()) {
        // Several identifiers can share a bucket, so the full value is compared. A miss here rules
        // out the recent list only; older_ is searched separately unless the caller wants recent
        // ones alone.
        const auto& bucket = index_[IndexCode(identifier)];
        if (std::find(bucket.begin(), bucket.end(), identifier) != bucket.end()) return true;
    } else if (std::find(recent_.begin(), recent_.end(), identifier) != recent_.end()) {
        return true;
    }
    return !recentOnly && std::find(older_.begin(), older_.end(), identifier) != older_.end();
}

int32_t IdList::SmallestCounterIdentifier() const {
    int32_t best = 0;
    uint8_t smallest = 255;
    for (const auto& [id, e] : entries_) {
        // The strict comparison keeps the first entry among equals. An empty table, or one where
        // all counters are 255, gives 0, which can also be a real identifier.
        if (e.hits < smallest) {
            smallest = e.hits;
            best = id;
        }
    }
    return best;
}

uint8_t IdList::SmallestCounter() const {
    // An empty table returns 255, the same as a table whose counters are all at their limit.
    uint8_t smallest = 255;
    for (const auto& [id, e] : entries_) smallest = std::min(smallest, e.hits);
    return smallest;
}
