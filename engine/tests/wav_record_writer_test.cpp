/*
 * Exercises the WAV muxer against real files in a temporary directory, together with the sample
 * width conversion that prepares its data. Open writes a header with placeholder sizes, Write
 * appends sample bytes, and Close patches in the real sizes, so most tests read the file back and
 * check the size fields at offsets 4 and 40. The result codes seen here are 0 for success, 1 for a
 * bad argument or a muxer that is not open, and 3 when the file cannot be opened or cannot take
 * the data. After a 3 from Write the muxer has already finished and closed its file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/WavRecordWriter.hpp"
#include "test_helpers/FileSizeLimit.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

// Adds text access and a header field reader to the temporary directory fixture.
class WavRecordWriterTest : public TempDirTest {
protected:
    static void WriteText(const std::string& path, const std::string& text) {
        WriteRaw(path, Bytes(text.begin(), text.end()));
    }
    static std::string ReadText(const std::string& path) {
        Bytes b = ReadAll(path);
        return std::string(b.begin(), b.end());
    }
    // Reads a little-endian field; offset + 3 must lie inside b. The top byte is made unsigned
    // before the shift, because a value of 0x80 or more shifted by 24 would not fit an int.
    static uint32_t U32At(const Bytes& b, size_t offset) {
        return b[offset] | (b[offset + 1] << 8) | (b[offset + 2] << 16) | (uint32_t(b[offset + 3]) << 24);
    }
};

using Bytes = TempDirTest::Bytes;

// Header of a stereo 48 kHz 16-bit file holding 1920 data bytes.
const Bytes kGolden16 = {
    'R',  'I',  'F',  'F',  0xA4, 0x07, 0x00, 0x00, 'W', 'A', 'V', 'E',  // RIFF size 1956
    'f',  'm',  't',  ' ',  0x10, 0x00, 0x00, 0x00,                      // fmt size 16
    0x01, 0x00, 0x02, 0x00,                                              // PCM, 2 channels
    0x80, 0xBB, 0x00, 0x00,                                              // 48000 Hz
    0x00, 0xEE, 0x02, 0x00,                                              // 192000 bytes/s
    0x04, 0x00, 0x10, 0x00,                                              // align 4, 16 bits
    'd',  'a',  't',  'a',  0x80, 0x07, 0x00, 0x00,                      // data size 1920
};

// Header of a stereo 48 kHz 24-bit file holding 5760 data bytes.
const Bytes kGolden24 = {
    'R',  'I',  'F',  'F',  0xBC, 0x16, 0x00, 0x00, 'W', 'A', 'V', 'E',  // RIFF size 5820
    'f',  'm',  't',  ' ',  0x28, 0x00, 0x00, 0x00,                      // fmt size 40
    0xFE, 0xFF, 0x02, 0x00,                                              // extensible, 2 channels
    0x80, 0xBB, 0x00, 0x00,                                              // 48000 Hz
    0x00, 0x65, 0x04, 0x00,                                              // 288000 bytes/s
    0x06, 0x00, 0x18, 0x00,                                              // align 6, 24 bits
    0x16, 0x00, 0x18, 0x00,                                              // extension 22, valid bits 24
    0x03, 0x00, 0x00, 0x00,                                              // channel mask 3
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,                      // PCM sub-format GUID
    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71, 'd', 'a', 't', 'a', 0x80, 0x16, 0x00, 0x00,  // data size 5760
};

TEST_F(WavRecordWriterTest, Stereo16BitGoldenFile) {
    const std::string path = Path("a.wav");
    CWAVPCMMuxer w;
    ASSERT_EQ(w.Open(path.c_str(), 2, 48000, 16), 0);
    Bytes data(1920);
    // The pattern repeats every 256 bytes, and 960 is no multiple of that: the second half starts
    // with 64 where the first starts with 0. Swapped or repeated blocks would therefore show in
    // the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(w.Write(data.data(), 960), 0);
    ASSERT_EQ(w.Write(data.data() + 960, 960), 0);

    // Before closing the file carries the placeholder sizes.
    Bytes open = ReadAll(path);
    // Both writes can be read from the file while the muxer is still open; only the sizes wait for
    // Close.
    ASSERT_EQ(open.size(), 44u + 1920u);
    EXPECT_EQ(U32At(open, 4), 36u);
    EXPECT_EQ(U32At(open, 40), 0u);

    ASSERT_EQ(w.Close(), 0);
    Bytes expected = kGolden16;
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(ReadAll(path), expected);
    EXPECT_FALSE(w.IsOpen());
    EXPECT_EQ(w.Write(data.data(), 2), 1);  // closed: nothing open
}

// Samples of 24 bits in 32-bit containers are packed to three bytes first, since Write takes the
// bytes as they are to stand in the file.
TEST_F(WavRecordWriterTest, Stereo24BitGoldenFileFromFourByteContainers) {
    const std::string path = Path("b.wav");
    const size_t samples = 960 * 2;
    Bytes containers(samples * 4);
    for (size_t i = 0; i < containers.size(); ++i) containers[i] = static_cast<uint8_t>(i * 13 + 1);
    Bytes packed(samples * 3);
    ASSERT_EQ(ConvertPcmSampleWidth(32, 24, reinterpret_cast<const char*>(containers.data()),
                                    reinterpret_cast<char*>(packed.data()), samples),
              0);
    // Byte 4 * i, the least significant one, is dropped. The first container holds 1, 14, 27, 40
    // and becomes 14, 27, 40.
    for (size_t i = 0; i < samples; ++i)
        for (int k = 0; k < 3; ++k) ASSERT_EQ(packed[3 * i + k], containers[4 * i + 1 + k]);

    CWAVPCMMuxer w;
    ASSERT_EQ(w.Open(path.c_str(), 2, 48000, 24), 0);
    // 12 bytes of RIFF header, 8 + 40 for the longer fmt chunk and 8 for the data chunk header
    // make 68.
    EXPECT_EQ(w.GetHeaderBytes(), 68u);
    Bytes atOpen = ReadAll(path);
    ASSERT_EQ(atOpen.size(), 68u);
    EXPECT_EQ(U32At(atOpen, 4), 36u);  // same placeholder as the short header
    ASSERT_EQ(w.Write(packed.data(), static_cast<int32_t>(packed.size())), 0);
    ASSERT_EQ(w.Close(), 0);
    Bytes expected = kGolden24;
    expected.insert(expected.end(), packed.begin(), packed.end());
    EXPECT_EQ(ReadAll(path), expected);
}

// RIFF chunks are aligned to two bytes. Three data bytes give a RIFF size of 36 + 3 + 1 = 40 in a
// file of 48 bytes.
TEST_F(WavRecordWriterTest, OddDataSizeGetsPadByteCountedInRiffSize) {
    const std::string path = Path("odd.wav");
    CWAVPCMMuxer w;
    // Mono with 8 bits makes one byte a whole frame, so an odd data size is legitimate.
    ASSERT_EQ(w.Open(path.c_str(), 1, 48000, 8), 0);
    const uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(w.Write(data, 3), 0);
    ASSERT_EQ(w.Close(), 0);
    Bytes b = ReadAll(path);
    ASSERT_EQ(b.size(), 44u + 3u + 1u);
    EXPECT_EQ(U32At(b, 4), b.size() - 8);  // RIFF size includes the pad byte
    EXPECT_EQ(U32At(b, 40), 3u);           // data size does not
    EXPECT_EQ(b.back(), 0u);
}

TEST_F(WavRecordWriterTest, StopsBeforeTheRiffSizeLimit) {
    const std::string path = Path("limit.wav");
    // A limit of 136 leaves room for exactly 100 data bytes after the 44-byte header.
    CWAVPCMMuxer w(36 + 100);
    ASSERT_EQ(w.Open(path.c_str(), 2, 48000, 16), 0);
    Bytes data(60, 0x11);
    ASSERT_EQ(w.Write(data.data(), 60), 0);
    // 110 bytes would not fit: the write is refused and the file finished
    // with what it holds, its sizes right.
    ASSERT_EQ(w.Write(data.data(), 50), 3);
    EXPECT_FALSE(w.IsOpen());
    Bytes b = ReadAll(path);
    ASSERT_EQ(b.size(), 44u + 60u);
    EXPECT_EQ(U32At(b, 4), 96u);
    EXPECT_EQ(U32At(b, 40), 60u);
    // The refused write has closed the muxer, so another Write reports 1, while the Close that a
    // caller still makes succeeds.
    EXPECT_EQ(w.Write(data.data(), 2), 1);
    EXPECT_EQ(w.Close(), 0);
}

// A write fits when 36 + data + pad byte stays within the limit. For 60 + 41 bytes that is 36 +
// 101 + 1 = 138: refused at 137, accepted at 138. The pad byte has to be counted when the data is
// written, as it would be too late to refuse at Close.
TEST_F(WavRecordWriterTest, WritesUpToTheLimitExactly) {
    struct Case {
        uint64_t limit;
        int32_t first, second;
        int secondResult;
        uint32_t keptData;
    };
    const Case cases[] = {
        {36 + 100, 60, 40, 0, 100},  // reaches the limit exactly
        {36 + 100, 60, 41, 3, 60},   // one byte over
        {36 + 101, 60, 41, 3, 60},   // 101 bytes fit, but not with their pad byte
        {36 + 102, 60, 41, 0, 101},  // room for the pad byte too
    };
    for (const Case& c : cases) {
        const std::string path = Path("exact.wav");
        // The rows share one name, so each starts without the file of the row before.
        std::filesystem::remove(path);
        CWAVPCMMuxer w(c.limit);
        ASSERT_EQ(w.Open(path.c_str(), 2, 48000, 16), 0);
        Bytes data(64, 0x22);
        ASSERT_EQ(w.Write(data.data(), c.first), 0);
        EXPECT_EQ(w.Write(data.data(), c.second), c.secondResult) << c.limit << " " << c.second;
        // Finishes the file in the accepted rows; in the refused ones Write has already done so.
        w.Close();
        Bytes b = ReadAll(path);
        EXPECT_EQ(U32At(b, 40), c.keptData);
        EXPECT_EQ(U32At(b, 4), b.size() - 8);
        EXPECT_LE(U32At(b, 4), c.limit);
    }
}

// Open accepts a regular file with a single name or creates a new one. Anything else gives 3, so a
// recording cannot overwrite a file that is also reachable elsewhere.
TEST_F(WavRecordWriterTest, RefusesLinksAndSpecialFilesAtTheRecordName) {
    const std::string target = Path("precious.txt");
    WriteText(target, "keep me");

    const std::string symlinkPath = Path("sym.wav");
    ASSERT_EQ(::symlink(target.c_str(), symlinkPath.c_str()), 0);
    const std::string hardlinkPath = Path("hard.wav");
    ASSERT_EQ(::link(target.c_str(), hardlinkPath.c_str()), 0);
    // Opening a FIFO for writing normally waits for a reader, and none exists here: Open has to
    // return instead of blocking.
    const std::string fifoPath = Path("fifo.wav");
    ASSERT_EQ(::mkfifo(fifoPath.c_str(), 0600), 0);
    const std::string dirPath = Path("dir.wav");
    ASSERT_EQ(::mkdir(dirPath.c_str(), 0700), 0);
    // Following this link while creating the record would make the file not-there, which the last
    // check rules out.
    const std::string dangling = Path("dangling.wav");
    ASSERT_EQ(::symlink(Path("not-there").c_str(), dangling.c_str()), 0);

    for (const std::string& p : {symlinkPath, hardlinkPath, fifoPath, dirPath, dangling}) {
        CWAVPCMMuxer w;
        EXPECT_EQ(w.Open(p.c_str(), 2, 48000, 16), 3) << p;
        EXPECT_FALSE(w.IsOpen());
        EXPECT_EQ(w.Write("ab", 2), 1);
    }
    // Reached through both the symbolic and the hard link, so this shows that neither Open
    // truncated it before refusing.
    EXPECT_EQ(ReadText(target), "keep me");
    EXPECT_FALSE(std::filesystem::exists(Path("not-there")));
}

// An existing regular file is accepted whatever it holds, but must be truncated: otherwise 956 of
// the 1000 old bytes would remain behind the 44-byte header.
TEST_F(WavRecordWriterTest, ReusesTheEmptyRecordFileTheEngineCreated) {
    const std::string path = Path("input_record.wav");
    WriteText(path, std::string(1000, 'x'));  // stale content of an earlier run
    CWAVPCMMuxer w;
    ASSERT_EQ(w.Open(path.c_str(), 2, 48000, 16), 0);
    ASSERT_EQ(w.Close(), 0);
    Bytes b = ReadAll(path);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(U32At(b, 4), 36u);
    EXPECT_EQ(U32At(b, 40), 0u);
}

TEST_F(WavRecordWriterTest, FailedWritesAreReportedAndKeepWhatReachedTheFile) {
    const std::string path = Path("full.wav");
    CWAVPCMMuxer w;
    ASSERT_EQ(w.Open(path.c_str(), 2, 48000, 16), 0);
    Bytes data(200, 0x33);
    ASSERT_EQ(w.Write(data.data(), 20), 0);
    {
        // 20 data bytes are already there, so only 100 of the next 200 fit. The write counts as
        // failed, yet those 100 stay in the file and in its sizes. Patching still works at the
        // limit, because it rewrites header bytes and does not make the file longer.
        FileSizeLimit limit(44 + 120);
        EXPECT_EQ(w.Write(data.data(), 200), 3);
        EXPECT_FALSE(w.IsOpen());
        EXPECT_EQ(w.Write(data.data(), 2), 1);
        EXPECT_EQ(w.Close(), 0);
    }
    // The part that reached the disk is described by the patched header.
    Bytes b = ReadAll(path);
    ASSERT_EQ(b.size(), 44u + 120u);
    EXPECT_EQ(U32At(b, 40), 120u);
    EXPECT_EQ(U32At(b, 4), 156u);

    {
        FileSizeLimit limit(20);  // not even the header fits
        CWAVPCMMuxer w2;
        EXPECT_EQ(w2.Open(Path("tiny.wav").c_str(), 2, 48000, 16), 3);
        EXPECT_FALSE(w2.IsOpen());
    }
}

// Failing to add the pad byte must not keep the sizes from being patched. The RIFF size is then 36
// + 121 = 157, matching the 165 bytes of the file.
TEST_F(WavRecordWriterTest, DiskFullAfterAnOddByteCountStillPatchesTheSizes) {
    const std::string path = Path("odd-full.wav");
    CWAVPCMMuxer w;
    ASSERT_EQ(w.Open(path.c_str(), 1, 48000, 8), 0);
    Bytes data(200, 0x44);
    {
        // Room for 121 data bytes and not for the pad byte after them.
        FileSizeLimit limit(44 + 121);
        EXPECT_EQ(w.Write(data.data(), 200), 3);
        EXPECT_FALSE(w.IsOpen());
    }
    Bytes b = ReadAll(path);
    ASSERT_EQ(b.size(), 44u + 121u);
    EXPECT_EQ(U32At(b, 40), 121u);         // not the placeholder 0
    EXPECT_EQ(U32At(b, 4), b.size() - 8);  // no pad byte counted that is not there
}

TEST_F(WavRecordWriterTest, InvalidCallsAndLifecycle) {
    CWAVPCMMuxer w;
    EXPECT_EQ(w.Close(), 0);  // never opened
    EXPECT_EQ(w.Write("ab", 2), 1);
    EXPECT_EQ(w.Open(nullptr, 2, 48000, 16), 1);
    EXPECT_EQ(w.Open(Path("x.wav").c_str(), 0, 48000, 16), 1);
    EXPECT_EQ(w.Open(Path("x.wav").c_str(), 2, 0, 16), 1);
    EXPECT_EQ(w.Open(Path("x.wav").c_str(), 2, 48000, 0), 1);
    EXPECT_EQ(w.Open(Path("x.wav").c_str(), 2, 48000, 64), 1);
    // 32767 channels x 4 bytes = 131068, more than the 16-bit block align field of the header can
    // hold.
    EXPECT_EQ(w.Open(Path("x.wav").c_str(), 32767, 48000, 32), 1);  // block align overflows
    // Arguments are checked before the file system is touched, so the refused calls leave no file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(Path("x.wav")));
    // The arguments are fine here, so the result is the file error 3 and not 1.
    EXPECT_EQ(w.Open(Path("missing-dir/x.wav").c_str(), 2, 48000, 16), 3);

    // Opening again while open finishes the first file properly.
    ASSERT_EQ(w.Open(Path("first.wav").c_str(), 2, 48000, 16), 0);
    // Unlike a failed write, a bad argument leaves the file open, as the four bytes written next
    // show. Null is accepted only with a length of zero.
    EXPECT_EQ(w.Write(nullptr, 4), 1);
    EXPECT_EQ(w.Write("ab", -1), 1);
    EXPECT_EQ(w.Write(nullptr, 0), 0);
    ASSERT_EQ(w.Write("abcd", 4), 0);
    ASSERT_EQ(w.Open(Path("second.wav").c_str(), 2, 48000, 32), 0);
    Bytes first = ReadAll(Path("first.wav"));
    ASSERT_EQ(first.size(), 48u);
    EXPECT_EQ(U32At(first, 40), 4u);
    // The byte count belongs to the current file and starts again with each Open.
    EXPECT_EQ(w.GetDataBytes(), 0u);

    // Destroying through the interface closes the file and clears the pointer.
    IWavPcmMuxer* m = CreateWavPcmMuxer();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->Open(Path("third.wav").c_str(), 1, 48000, 16), 0);
    ASSERT_EQ(m->Write("abcdef", 6), 0);
    // No Close comes before this: destroying has to patch the sizes itself, giving 36 + 6 = 42
    // below. A second call with the cleared pointer does nothing and succeeds.
    EXPECT_EQ(DestroyWavPcmMuxer(m), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(DestroyWavPcmMuxer(m), 0);
    Bytes third = ReadAll(Path("third.wav"));
    ASSERT_EQ(third.size(), 50u);
    EXPECT_EQ(U32At(third, 4), 42u);
    EXPECT_EQ(U32At(third, 40), 6u);
}

// Narrowing keeps the most significant bytes. Both 24 and 20 bits come out as three bytes per
// sample, and for 20 bits the lowest four bits are not cleared: 0x22 stays 0x22.
TEST(ConvertPcmSampleWidthTest, Cases) {
    char out[8] = {};
    const char s32[] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(ConvertPcmSampleWidth(32, 24, s32, out, 1), 0);
    EXPECT_EQ(std::memcmp(out, "\x22\x33\x44", 3), 0);
    ASSERT_EQ(ConvertPcmSampleWidth(32, 20, s32, out, 1), 0);
    EXPECT_EQ(std::memcmp(out, "\x22\x33\x44", 3), 0);

    // 8-bit WAV samples are unsigned, so the high byte is shifted by 128 and the low byte dropped:
    // 0x1234 gives 0x12 + 0x80 = 0x92.
    const char s16[] = {0x34, 0x12, 0x00, static_cast<char>(0x80), static_cast<char>(0xFF), 0x7F};
    ASSERT_EQ(ConvertPcmSampleWidth(16, 8, s16, out, 3), 0);
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x92);
    EXPECT_EQ(static_cast<uint8_t>(out[1]), 0x00);  // most negative -> 0
    EXPECT_EQ(static_cast<uint8_t>(out[2]), 0xFF);  // most positive -> 255

    // A known fill lets the last loop prove that none of the calls below wrote to the output.
    std::memset(out, 0x55, sizeof out);
    struct Bad {
        int32_t from, to;
    };
    // Widening, equal widths and unlisted pairs are all refused, even 32 to 16.
    for (Bad b : {Bad{16, 24}, Bad{32, 16}, Bad{32, 25}, Bad{32, 32}, Bad{24, 16}, Bad{8, 16}})
        EXPECT_EQ(ConvertPcmSampleWidth(b.from, b.to, s32, out, 1), -1) << b.from << "->" << b.to;
    EXPECT_EQ(ConvertPcmSampleWidth(32, 24, nullptr, out, 1), -1);
    EXPECT_EQ(ConvertPcmSampleWidth(32, 24, s32, nullptr, 1), -1);
    // With no samples to convert, null pointers are allowed.
    EXPECT_EQ(ConvertPcmSampleWidth(32, 24, nullptr, nullptr, 0), 0);
    for (char c : out) EXPECT_EQ(c, 0x55);
}

}  // namespace
