/*
 * Checks a table of identifiers with hit counters and ages: how it splits recent from older
 * entries, evicts, ages and counts repeats, and how it survives a trip through its state file.
 * Helpers build state files byte by byte, so loading is checked against data the table did not
 * write itself. A table loads its file at construction, so a test puts the file in place first, or
 * saves from one table and builds a second to read the result. The closing cases cover the packing
 * of symbols and words into the integer that serves as an identifier.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "dsp/Crc32.hpp"
#include "engine/StateTable.hpp"
#include "test_helpers/FileSizeLimit.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, least significant first. From the ninth byte on it writes zeros,
// since shifting a 64-bit value by 64 or more is undefined; this lets callers ask for 20 or 24
// bytes of padding in one call.
void PutLe(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0);
}

// Appends the CRC-32 trailer and scrambles the whole file with key 2, as the
// table writes it.
Bytes Seal(Bytes body) {
    // The order matters: the CRC is taken over the plain body, its four bytes go on the end, and
    // then body and trailer are scrambled together by position. XOR undoes itself, so the same
    // pass would restore the plain bytes.
    Crc32 crc;
    crc.Init(0x04C11DB7u, 0xFFFFFFFFu, 0xFFFFFFFFu);
    crc.Update(body.data(), body.size());
    uint32_t sum = 0;
    crc.Final(&sum);
    PutLe(body, sum, 4);
    for (size_t i = 0; i < body.size(); ++i) body[i] ^= FileBuffer::KeyByte(2, i);
    return body;
}

// One compact record, 7 bytes in the file: 4 for the identifier, 1 for the hits, 2 for the age.
// The struct itself may be padded, so it is written field by field and not copied as a block.
struct Record {
    uint32_t id;
    uint8_t hits;
    uint16_t age;
};

// Builds a complete compact file: a 4-byte version, the records without gaps, then the trailer.
// Its size is 8 + 7 * n bytes, so 15 for one record.
Bytes CompactFile(int32_t version, const std::vector<Record>& records) {
    Bytes b;
    PutLe(b, static_cast<uint32_t>(version), 4);
    for (const Record& r : records) {
        PutLe(b, r.id, 4);
        PutLe(b, r.hits, 1);
        PutLe(b, r.age, 2);
    }
    return Seal(b);
}

class StateTableTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Must be set before a test constructs a table, because the constructor already reads from
        // this directory.
        config_.directory = dir_;
    }

    std::vector<std::string> DirNames() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
        // Directory iteration has no defined order, so the names are sorted to make them
        // comparable with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    // A table of code bits 4 ("pp.dat", capacity 100) holding recent and older identifiers.
    void Fill(IdList& t) {
        // The arguments are identifier, age, whether the hits count, and the increment. The order
        // of the calls matters too: the recent and older lists keep it, and the tests compare them
        // element by element.
        t.Update(11, 3, true, 2);
        t.Update(-5, 10080, true, 7);        // at the age limit: older
        t.Update(0x7FFFFFFF, 0, true, 300);  // counter saturates at 255
        t.Update(42, 65535, false, 9);       // not counted
        t.Update(7, 100, true, 1);
    }

    IdListConfig config_;
};

TEST_F(StateTableTest, CompactRoundTrip) {
    IdList a(4, config_, true, false, 0);
    EXPECT_TRUE(a.Entries().empty());
    Fill(a);
    EXPECT_EQ(a.Recent(), (std::vector<int32_t>{11, 0x7FFFFFFF, 7}));
    EXPECT_EQ(a.Older(), (std::vector<int32_t>{-5, 42}));
    EXPECT_EQ(a.Entries().at(0x7FFFFFFF).hits, 255);
    EXPECT_EQ(a.Entries().at(42).hits, 0);
    ASSERT_EQ(a.Save(3), 0);
    EXPECT_EQ(DirNames(), std::vector<std::string>{"pp.dat"});  // no temporary left behind
    // Version, five records of 7 bytes and the CRC: 4 + 35 + 4 = 43 bytes.
    EXPECT_EQ(ReadAll(Path("pp.dat")).size(), 4u + 5u * 7u + 4u);

    IdList b(4, config_, true, false, 0);  // loads at construction
    EXPECT_EQ(b.Version(), 3);
    EXPECT_EQ(b.Recent(), a.Recent());
    EXPECT_EQ(b.Older(), a.Older());
    // The argument takes part in the checksum: equal tables agree for the same argument, and 99
    // and 98 give different results.
    EXPECT_EQ(b.Checksum(99), a.Checksum(99));
    EXPECT_NE(b.Checksum(99), b.Checksum(98));
    for (const auto& [id, e] : a.Entries()) {
        EXPECT_EQ(b.Entries().at(id).age, e.age);
        EXPECT_EQ(b.Entries().at(id).hits, e.hits);
    }
    EXPECT_EQ(b.SmallestCounter(), 0);
    EXPECT_EQ(b.SmallestCounterIdentifier(), 42);

    // Other code bits use their own file.
    IdList other(8, config_, true, false, 0);
    EXPECT_TRUE(other.Entries().empty());
    EXPECT_EQ(other.StatePath(), Path("ppI.dat"));
    EXPECT_EQ(other.TextPath(), Path("ppI.txt"));
}

// Pins the format to literal bytes. A round trip alone would still pass if the reader and the
// writer changed in the same way, and files already saved would then no longer load.
TEST_F(StateTableTest, GoldenStateFile) {
    IdList t(4, config_, true, false, 0);
    t.Update(0x01020304, 6, true, 5);
    ASSERT_EQ(t.Save(2), 0);
    // version 2, record {0x01020304, 5, 6}, CRC-32 0xD3DD0FF8, scrambled with key 2.
    const Bytes expected = {0x9A, 0x98, 0x20, 0xBB, 0xD0, 0x9A, 0x92, 0xFD, 0xBE, 0xF4, 0x75, 0xF9, 0x8F, 0xA1, 0xB6};
    EXPECT_EQ(ReadAll(Path("pp.dat")), expected);
}

// The wide layout has a version word of 0, a 24-byte header and 24-byte records. Loading narrows
// each record to the compact field sizes and reports version 1; saving then writes 7-byte records.
TEST_F(StateTableTest, WideLayoutLoadsAsVersionOneAndSavesCompact) {
    Bytes body;
    PutLe(body, 0, 4);
    PutLe(body, 0xABCDEF, 20);  // rest of the 24-byte header, ignored
    struct Wide {
        uint64_t ignored;
        int64_t id;
        int32_t hits;
        int32_t age;
    };
    // The first record has bits set above each compact field: 0x7700000005 keeps its low 32 bits
    // (5), 0x102 its low 8 (2) and 0x30001 its low 16 (1).
    const Wide wide[] = {
        {0x1111, 0x7700000005LL, 0x102, 0x30001},  // low bits: id 5, hits 2, age 1
        {0x2222, -3, 9, 20000},                    // older
    };
    for (const Wide& w : wide) {
        PutLe(body, w.ignored, 8);
        PutLe(body, static_cast<uint64_t>(w.id), 8);
        PutLe(body, static_cast<uint32_t>(w.hits), 4);
        PutLe(body, static_cast<uint32_t>(w.age), 4);
    }
    WriteRaw(Path("pp.dat"), Seal(body));

    IdList t(4, config_, true, false, 0);
    EXPECT_EQ(t.Version(), 1);
    ASSERT_EQ(t.Entries().size(), 2u);
    EXPECT_EQ(t.Entries().at(5).hits, 2);
    EXPECT_EQ(t.Entries().at(5).age, 1);
    EXPECT_EQ(t.Entries().at(-3).age, 20000);
    EXPECT_EQ(t.Recent(), std::vector<int32_t>{5});
    EXPECT_EQ(t.Older(), std::vector<int32_t>{-3});

    ASSERT_EQ(t.Save(1), 0);
    // 0xFFFFFFFD is -3 as an unsigned 32-bit number. The order is again recent before older.
    EXPECT_EQ(ReadAll(Path("pp.dat")), CompactFile(1, {{5, 2, 1}, {0xFFFFFFFDu, 9, 20000}}));
    IdList again(4, config_, true, false, 0);
    EXPECT_EQ(again.Checksum(0), t.Checksum(0));
}

// Flips the lowest and then the highest bit of each byte in turn, trailer included. The scrambling
// is an XOR, so one flipped bit in the file is one flipped bit in the plain data, which a CRC-32
// detects.
TEST_F(StateTableTest, AnyFlippedByteEmptiesTheTable) {
    IdList t(4, config_, true, false, 0);
    Fill(t);
    ASSERT_EQ(t.Save(2), 0);
    const Bytes good = ReadAll(Path("pp.dat"));
    for (size_t i = 0; i < good.size(); ++i) {
        for (uint8_t mask : {0x01, 0x80}) {
            Bytes bad = good;
            bad[i] ^= mask;
            WriteRaw(Path("pp.dat"), bad);
            ASSERT_EQ(t.Load(), -1) << "byte " << i;
            ASSERT_TRUE(t.Entries().empty() && t.Recent().empty() && t.Older().empty());
            // Loading the good file again refills the table, so the next round's check for
            // emptiness starts from five entries and cannot pass by accident.
            WriteRaw(Path("pp.dat"), good);
            ASSERT_EQ(t.Load(), 0);
            ASSERT_EQ(t.Entries().size(), 5u);
        }
    }
}

// Separates two kinds of failure, both returning -1: a file whose size or content is refused
// empties the table, while one that cannot be read leaves the entries alone.
TEST_F(StateTableTest, MalformedFilesAreRejected) {
    // One record more than the capacity of 100. The identifiers run from 1 to 101, so there are no
    // duplicates that could bring the count down.
    std::vector<Record> full(101);
    for (uint32_t i = 0; i < full.size(); ++i) full[i] = {i + 1, 1, 1};
    Bytes wideBody;
    PutLe(wideBody, 0, 24);
    PutLe(wideBody, 0, 23);  // one byte short of a wide record
    Bytes compactBody;
    PutLe(compactBody, 2, 4);
    PutLe(compactBody, 0x55, 10);  // a record and a half
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // The sealed cases carry a correct CRC, so the checksum cannot be what rejects them; the
    // length or the record count has to be.
    const Case cases[] = {
        {"shorter than header and trailer", Bytes(7, 0x11)},
        {"header only, no trailer", Bytes{0x12, 0x34, 0x56, 0x78}},
        {"compact length with a partial record", Seal(compactBody)},
        {"wide header shorter than 24 bytes", Seal(Bytes(12, 0))},
        {"wide length with a partial record", Seal(wideBody)},
        {"more records than the capacity", CompactFile(2, full)},
    };
    IdList t(4, config_, true, false, 0);
    for (const Case& c : cases) {
        Fill(t);
        WriteRaw(Path("pp.dat"), c.bytes);
        EXPECT_EQ(t.Load(), -1) << c.what;
        EXPECT_TRUE(t.Entries().empty()) << c.what;
    }

    // A huge (sparse) file is refused from its size, without reading it.
    {
        Fill(t);
        WriteRaw(Path("pp.dat"), CompactFile(2, {{1, 1, 1}}));
        // Truncating to a larger size extends the file with a hole, so 6 GiB take hardly any disk
        // space. The LL suffix is needed because 6 << 30 does not fit in a 32-bit int.
        ASSERT_EQ(::truncate(Path("pp.dat").c_str(), 6LL << 30), 0);
        EXPECT_EQ(t.Load(), -1);
        EXPECT_TRUE(t.Entries().empty());
    }
    // A file that cannot be read leaves the table as it is: a missing or
    // empty file, or something that is not a regular file at the name.
    t.Clear();
    Fill(t);
    std::filesystem::remove(Path("pp.dat"));
    EXPECT_EQ(t.Load(), -1);
    EXPECT_EQ(t.Entries().size(), 5u);
    WriteRaw(Path("pp.dat"), {});
    EXPECT_EQ(t.Load(), -1);
    EXPECT_EQ(t.Entries().size(), 5u);
    std::filesystem::remove(Path("pp.dat"));
    // An ordinary blocking open of a FIFO for reading waits for a writer, and there is none here,
    // so a loader that did this would hang instead of returning -1.
    ASSERT_EQ(::mkfifo(Path("pp.dat").c_str(), 0600), 0);
    EXPECT_EQ(t.Load(), -1);
    EXPECT_EQ(t.Entries().size(), 5u);

    // A valid table with exactly the capacity loads.
    std::filesystem::remove(Path("pp.dat"));
    // Dropping identifier 101 leaves exactly 100 records, the largest count that is accepted.
    full.pop_back();
    WriteRaw(Path("pp.dat"), CompactFile(9, full));
    EXPECT_EQ(t.Load(), 0);
    EXPECT_EQ(t.Entries().size(), 100u);
    EXPECT_EQ(t.Version(), 9);
}

TEST_F(StateTableTest, FailedSaveLeavesTheOldFileIntact) {
    IdList t(4, config_, true, true, 0);
    t.Update(1, 0, true, 1);
    ASSERT_EQ(t.Save(3), 0);
    const Bytes before = ReadAll(Path("pp.dat"));
    // Adds five identifiers to the one already saved, so memory and file now differ: six entries
    // against one.
    Fill(t);
    {
        // The limit is in force only inside this block. Six records would take 4 + 6 * 7 + 4 = 50
        // bytes, so the save cannot complete.
        FileSizeLimit limit(10);  // the new table needs 47 bytes
        EXPECT_EQ(t.Save(4), -1);
        EXPECT_EQ(t.DumpText(), -1);
    }
    EXPECT_EQ(ReadAll(Path("pp.dat")), before);
    EXPECT_EQ(DirNames(), std::vector<std::string>{"pp.dat"});
    EXPECT_EQ(t.Entries().size(), 6u);  // the table in memory is kept

    IdList reloaded(4, config_, true, false, 0);
    // Version 3 with a single entry shows that nothing of the attempted version 4 reached the
    // file.
    EXPECT_EQ(reloaded.Version(), 3);
    EXPECT_EQ(reloaded.Entries().size(), 1u);

    // The directory argument alone decides where files go.
    IdListConfig slash{dir_ + "/", true};
    IdList s(4, slash, true, false, 0);
    EXPECT_EQ(s.StatePath(), Path("pp.dat"));
    EXPECT_EQ(s.Version(), 3);
    EXPECT_EQ(IdList::JoinPath("", "pp.dat"), "pp.dat");
}

TEST_F(StateTableTest, TextDumpListsRecentThenOlder) {
    IdList t(4, config_, true, true, 0);
    Fill(t);
    ASSERT_EQ(t.Save(3), 0);
    ASSERT_EQ(t.DumpText(), 0);
    const Bytes text = ReadAll(Path("pp.txt"));
    // The version comes first, then identifier, hits and age separated by tabs. Identifiers are
    // printed unsigned, so -5 appears as 2^32 - 5 = 4294967291.
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "v3\n11\t2\t3\n2147483647\t255\t0\n7\t1\t100\n4294967291\t7\t10080\n42\t0\t65535\n");

    // With the fourth constructor argument false, a dump reports success but creates no file.
    IdList quiet(8, config_, true, false, 0);
    EXPECT_EQ(quiet.DumpText(), 0);
    EXPECT_FALSE(std::filesystem::exists(Path("ppI.txt")));
}

// With the third constructor argument false the table works in memory only: the valid file is not
// loaded, a save returns -1, and ticks neither age the entries nor alter the file.
TEST_F(StateTableTest, DisabledTableTouchesNoFile) {
    WriteRaw(Path("pp.dat"), CompactFile(2, {{1, 1, 1}}));
    IdList t(4, config_, false, true, 0);
    EXPECT_TRUE(t.Entries().empty());
    Fill(t);
    EXPECT_EQ(t.Save(2), -1);
    EXPECT_EQ(t.DumpText(), 0);
    for (int i = 0; i < 30000; ++i) t.Tick();
    EXPECT_EQ(t.Entries().at(11).age, 3);
    EXPECT_EQ(ReadAll(Path("pp.dat")), CompactFile(2, {{1, 1, 1}}));
    EXPECT_EQ(DirNames(), std::vector<std::string>{"pp.dat"});
    EXPECT_EQ(t.Save(0), -1);
}

TEST_F(StateTableTest, TickAgesAndSaves) {
    IdList t(4, config_, true, false, 0);
    t.Update(1, 10079, true, 1);  // one step from the age limit
    t.Update(2, 65535, true, 1);  // saturated
    t.Update(3, 0, true, 1);
    const int32_t ageing = t.GetSettings().callsBetweenAgeing;
    // Exactly this many calls change nothing; the next one ages the entries. The age 10079 becomes
    // 10080 and moves its identifier to the end of the older list, while 65535 stays put instead
    // of wrapping to 0.
    for (int i = 0; i < ageing; ++i) t.Tick();
    EXPECT_EQ(t.Entries().at(3).age, 0);
    t.Tick();
    EXPECT_EQ(t.Entries().at(1).age, 10080);
    EXPECT_EQ(t.Entries().at(2).age, 65535);
    EXPECT_EQ(t.Entries().at(3).age, 1);
    EXPECT_EQ(t.Recent(), std::vector<int32_t>{3});
    EXPECT_EQ(t.Older(), (std::vector<int32_t>{2, 1}));
    EXPECT_FALSE(t.Contains(1, true));
    EXPECT_TRUE(t.Contains(1));

    EXPECT_FALSE(std::filesystem::exists(Path("pp.dat")));
    // Starts at ageing + 1 because that many calls have been made already. The loop brings the
    // total to callsBetweenSaves, still without a file, and the single tick after it saves.
    for (int i = ageing + 1; i < t.GetSettings().callsBetweenSaves; ++i) t.Tick();
    EXPECT_FALSE(std::filesystem::exists(Path("pp.dat")));
    t.Tick();
    IdList saved(4, config_, true, false, 0);
    EXPECT_EQ(saved.Version(), 2);
    EXPECT_EQ(saved.Checksum(1), t.Checksum(1));
}

TEST_F(StateTableTest, TableStaysWithinCapacity) {
    IdList t(4, config_, true, false, 0);
    // Offers 300 identifiers to a table for 100, with increments from 0 to 6. Matching sizes after
    // each step show that an eviction removes an identifier from its list as well as from the
    // entries.
    for (int32_t id = 1000; id < 1300; ++id) {
        t.Update(id, 0, true, id % 7);
        ASSERT_LE(t.Entries().size(), 100u);
        ASSERT_EQ(t.Entries().size(), t.Recent().size() + t.Older().size());
    }
    EXPECT_TRUE(t.Contains(1299));  // the newest survives eviction
    ASSERT_EQ(t.Save(2), 0);
    IdList again(4, config_, true, false, 0);
    EXPECT_EQ(again.Entries().size(), t.Entries().size());
    EXPECT_EQ(again.IsFull(), t.IsFull());
}

TEST_F(StateTableTest, DetectionsCountRepeatsWithinTheWindow) {
    IdListConfig noIndex{dir_, false};
    // The outcome must be the same for both configurations, whose second field may differ.
    for (const IdListConfig& cfg : {config_, noIndex}) {
        IdList t(4, cfg, true, false, 0);
        const int64_t window = 90 * 48000;
        std::vector<DecodedSymbol> symbols(6);
        symbols[0].value = 1;
        symbols[2].value = 1;
        symbols[5].value = 2;  // only value 1 sets a bit
        // Symbol i supplies bit i, so symbols 0 and 2 give the identifier 1 + 4 = 5. A first
        // detection creates the entry with no hits; only a repeat adds one.
        EXPECT_EQ(t.OnDetection(symbols, 0, true), 5);
        EXPECT_EQ(t.Entries().at(5).hits, 0);
        // The limit is inclusive: a repeat exactly one window later still counts. The next call
        // comes window + 1 after this one and does not.
        t.OnDetection(symbols, window, true);
        EXPECT_EQ(t.Entries().at(5).hits, 1);
        t.OnDetection(symbols, 2 * window + 1, true);  // too late: no hit
        EXPECT_EQ(t.Entries().at(5).hits, 1);
        t.OnDetection(symbols, 2 * window + 2, false);  // not counted
        EXPECT_EQ(t.Entries().at(5).hits, 1);
        symbols[1].value = 1;
        EXPECT_EQ(t.OnDetection(symbols, 2 * window + 3, true), 7);
        EXPECT_EQ(t.Entries().at(7).hits, 0);
        EXPECT_TRUE(t.Contains(5, true));
        EXPECT_TRUE(t.Contains(7, true));
        EXPECT_FALSE(t.Contains(6));
        t.Clear();
        EXPECT_FALSE(t.Contains(5));
        // An empty table reports the highest value a counter can hold.
        EXPECT_EQ(t.SmallestCounter(), 255);
    }
}

TEST_F(StateTableTest, ExtremeIncrementsAndSampleTimes) {
    IdList t(4, config_, true, false, 0);
    t.Update(9, 0, true, 200);
    // 200 plus the largest 32-bit value overflows a signed int, so the counter has to be capped
    // without forming that sum in 32 bits.
    t.Update(9, 0, true, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(t.Entries().at(9).hits, 255);

    std::vector<DecodedSymbol> symbols(2);
    symbols[1].value = 1;
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    t.OnDetection(symbols, kMin, true);
    // The true distance, 2^64 - 1, does not fit in int64_t. A wrapped subtraction would give -1,
    // which could pass for a time inside the window and count a false repeat.
    t.OnDetection(symbols, kMax, true);  // as far apart as two times can be: no repeat
    EXPECT_EQ(t.Entries().at(2).hits, 0);
    t.OnDetection(symbols, kMax, true);
    EXPECT_EQ(t.Entries().at(2).hits, 1);
}

TEST(PacketBitsTest, Packing) {
    std::vector<DecodedSymbol> symbols(40);
    symbols[0].value = 1;
    symbols[31].value = 1;
    symbols[35].value = 1;  // beyond 32 bits: ignored
    EXPECT_EQ(PacketBits(symbols), 0x80000001u);
    EXPECT_EQ(PacketBits({}), 0u);

    // Bit 0 of the last word ends up most significant.
    const uint16_t words[] = {0b01, 0b10, 0b11, 0xFFFF};
    // Six bits at 2 per word use three words. Each is taken with its bit 0 foremost, the last word
    // first: 11, then 10 reversed to 01, then 01 reversed to 10, giving 110110.
    EXPECT_EQ(PacketWordBits(words, 6, 2), 0b110110u);
    EXPECT_EQ(PacketWordBits(words, 7, 2), 0b110110u);  // only whole words count
    // At one bit per word only bit 0 matters: the words 01, 10 and 11 contribute 1, 0 and 1.
    EXPECT_EQ(PacketWordBits(words, 3, 1), 0b101u);
    EXPECT_EQ(PacketWordBits(words, 0, 2), 0u);
    EXPECT_EQ(PacketWordBits(nullptr, 4, 2), 0u);
}

}  // namespace
