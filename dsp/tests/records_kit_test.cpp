/*
 * Checks a CRC-32 calculator with settable parameters, an audio sample buffer and a millisecond
 * clock. A checksum is set up by Init, fed by Update and read by Final, and the results are held
 * against fixed check values and a bitwise reference that runs in the opposite bit direction. The
 * buffer tests rest on one rule: the memory is fixed at construction, and later frame and channel
 * counts must fit in it. The clock is bracketed by two readings of the system time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <vector>

#include "dsp/Clock.hpp"
#include "dsp/Crc32.hpp"
#include "dsp/SampleBuffer.hpp"

namespace {

// Bit i moves to bit bits - 1 - i, so with 8 bits 0x06 becomes 0x60. Bits above the given width
// are dropped.
uint32_t Reflect(uint32_t v, int bits) {
    uint32_t r = 0;
    for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
    return r;
}

// Reference written the other way round: most-significant-bit first over the
// normal polynomial, with input bytes and the result bit-reversed.
uint32_t ReferenceCrc(const std::vector<uint8_t>& data, uint32_t poly, uint32_t init, uint32_t xorOut) {
    // The initial value is not reflected, so this agrees with the calculator only for values that
    // equal their own mirror image, such as all ones.
    uint32_t crc = init;
    for (uint8_t byte : data) {
        // The first bit to process is the lowest bit of the byte, so the byte is mirrored before
        // it enters at the top of the register.
        crc ^= Reflect(byte, 8) << 24;
        // The top bit is tested before it is shifted out: 0x80000000 becomes 0 xor poly.
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ poly : (crc << 1);
    }
    // The register is mirrored back before the final xor, so xorOut applies to the result in its
    // normal bit order.
    return Reflect(crc, 32) ^ xorOut;
}

uint32_t OneShot(Crc32& crc, const void* data, size_t n) {
    // Reset drops earlier bytes but keeps the parameters from Init, so one calculator can be used
    // again and again.
    crc.Reset();
    EXPECT_EQ(crc.Update(data, n), 0);
    uint32_t out = 0;
    EXPECT_EQ(crc.Final(&out), 0);
    return out;
}

TEST(Crc32Test, CheckValuesForSeveralParameterSets) {
    const char* digits = "123456789";
    struct Case {
        uint32_t poly, init, xorOut, expected;
    };
    // The first two results are complements of each other, 0xCBF43926 and 0x340BC6D9, since they
    // differ only in the final xor with all ones.
    const Case cases[] = {
        {0x04C11DB7u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xCBF43926u},  // the common CRC-32
        {0x04C11DB7u, 0xFFFFFFFFu, 0x00000000u, 0x340BC6D9u},  // same without final xor
        {0x1EDC6F41u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xE3069283u},  // a polynomial with a built table
    };
    for (const Case& c : cases) {
        Crc32 crc;
        crc.Init(c.poly, c.init, c.xorOut);
        EXPECT_EQ(OneShot(crc, digits, 9), c.expected) << std::hex << c.poly << " " << c.xorOut;
    }
}

TEST(Crc32Test, StandardTableEntries) {
    const uint32_t* t = Crc32::StandardTable();
    // The table is indexed by byte value, and 255 is its last entry.
    EXPECT_EQ(t[0], 0u);
    EXPECT_EQ(t[1], 0x77073096u);
    EXPECT_EQ(t[255], 0x2D02EF8Du);
}

TEST(Crc32Test, IncrementalMatchesOneShotAndReference) {
    std::mt19937 rng(1234);
    for (uint32_t poly : {0x04C11DB7u, 0x1EDC6F41u}) {
        for (int round = 0; round < 50; ++round) {
            // Lengths run from 0 to 299, so an empty message can occur.
            std::vector<uint8_t> data(rng() % 300);
            for (auto& b : data) b = static_cast<uint8_t>(rng());
            Crc32 crc;
            crc.Init(poly, 0xFFFFFFFFu, 0xFFFFFFFFu);
            const uint32_t whole = OneShot(crc, data.data(), data.size());
            EXPECT_EQ(whole, ReferenceCrc(data, poly, 0xFFFFFFFFu, 0xFFFFFFFFu));

            crc.Reset();
            size_t pos = 0;
            while (pos < data.size()) {
                // Pieces are 0 to 16 bytes long. A zero piece makes no progress but must not
                // disturb the checksum.
                const size_t n = std::min<size_t>(rng() % 17, data.size() - pos);
                ASSERT_EQ(crc.Update(data.data() + pos, n), 0);
                pos += n;
                uint32_t partial = 0;
                ASSERT_EQ(crc.Final(&partial), 0);  // Final keeps the state
            }
            // For an empty message the loop never runs, and Final would fail because nothing had
            // started the checksum. After other messages this call changes nothing.
            crc.Update(nullptr, 0);
            uint32_t pieces = 0;
            ASSERT_EQ(crc.Final(&pieces), 0);
            EXPECT_EQ(pieces, whole);
        }
    }
}

TEST(Crc32Test, DigitsInTwoUpdatesEqualOneUpdate) {
    Crc32 crc;
    crc.Init(0x04C11DB7u, 0xFFFFFFFFu, 0xFFFFFFFFu);
    ASSERT_EQ(crc.Update("1234", 4), 0);
    ASSERT_EQ(crc.Update("56789", 5), 0);
    uint32_t out = 0;
    ASSERT_EQ(crc.Final(&out), 0);
    EXPECT_EQ(out, 0xCBF43926u);
}

TEST(Crc32Test, StartedStateAndErrors) {
    Crc32 crc;
    crc.Init(0x04C11DB7u, 0xFFFFFFFFu, 0xFFFFFFFFu);
    uint32_t out = 0xDEADBEEFu;
    EXPECT_EQ(crc.Final(&out), -1);  // before any update: nothing written
    EXPECT_EQ(out, 0xDEADBEEFu);

    EXPECT_EQ(crc.Update("x", 0), 0);  // an empty update still starts the checksum
    EXPECT_EQ(crc.Final(&out), 0);
    EXPECT_EQ(out, 0u);  // initial xor final
    EXPECT_EQ(crc.Final(nullptr), -1);

    // A second Init replaces all three parameters. With no bytes the result is 0x12345678 xor
    // 0x0F0F0F0F, or 0x1D3B5977.
    crc.Init(0x04C11DB7u, 0x12345678u, 0x0F0F0F0Fu);
    crc.Update(nullptr, 0);
    ASSERT_EQ(crc.Final(&out), 0);
    EXPECT_EQ(out, 0x12345678u ^ 0x0F0F0F0Fu);

    crc.Reset();  // Reset forgets the started state
    EXPECT_EQ(crc.Final(&out), -1);
    // The refused update must not start the checksum either, as the next line checks.
    EXPECT_EQ(crc.Update(nullptr, 3), -1);  // null bytes with a length: refused
    EXPECT_EQ(crc.Final(&out), -1);

    Crc32 fresh;  // a calculator that was never initialised computes the common CRC-32
    EXPECT_EQ(OneShot(fresh, "123456789", 9), 0xCBF43926u);
}

TEST(Crc32Test, CopiesAreIndependent) {
    Crc32 a;
    a.Init(0x1EDC6F41u, 0xFFFFFFFFu, 0xFFFFFFFFu);
    a.Update("1234", 4);
    // The copy is taken in the middle of a message, so it must carry the running checksum as well
    // as the table.
    Crc32 b(a);
    a.Init(0x04C11DB7u, 0, 0);  // drops a's owned table; b keeps its own
    b.Update("56789", 5);
    uint32_t out = 0;
    ASSERT_EQ(b.Final(&out), 0);
    EXPECT_EQ(out, 0xE3069283u);
    Crc32 c;
    c = b;
    ASSERT_EQ(c.Final(&out), 0);
    EXPECT_EQ(out, 0xE3069283u);
}

TEST(SampleBufferTest, SizesByStreamType) {
    struct Case {
        int type;
        int bytesPerSample;
    };
    for (const Case& c : {Case{0, 2}, Case{1, 4}, Case{2, 4}}) {
        AudioWM::AWM_SampleBufferAlloc buf(c.type, 1024, 2);
        EXPECT_EQ(buf.GetBytesPerSample(), c.bytesPerSample);
        EXPECT_EQ(buf.GetFrames(), 1024);
        EXPECT_EQ(buf.GetChannels(), 2);
        // 4096 bytes for type 0 and 8192 for types 1 and 2.
        EXPECT_EQ(buf.GetCapacityBytes(), 1024u * 2u * c.bytesPerSample);
        EXPECT_EQ(buf.GetUserData(), nullptr);
        ASSERT_NE(buf.GetData(), nullptr);
        std::memset(buf.GetData(), 0x5A, buf.GetCapacityBytes());  // whole memory is ours (ASan)
    }
}

TEST(SampleBufferTest, RefusesBadTypesAndSizes) {
    for (int type : {-1, 3, 100}) {
        try {
            AudioWM::AWM_SampleBufferAlloc buf(type, 16, 2);
            FAIL() << "type " << type << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid stream type used");
        }
    }
    EXPECT_THROW(AudioWM::AWM_SampleBufferAlloc(0, -1, 2), std::invalid_argument);
    EXPECT_THROW(AudioWM::AWM_SampleBufferAlloc(1, 16, -2), std::invalid_argument);
    // Products that would wrap 32 (or even 64) bits are refused, not truncated.
    EXPECT_THROW(AudioWM::AWM_SampleBufferAlloc(1, 0x7FFFFFFF, 0x7FFFFFFF), std::length_error);
    // The size would be 2^34 bytes, whose low 32 bits are zero; cut to 32 bits it would look like
    // a valid empty buffer.
    EXPECT_THROW(AudioWM::AWM_SampleBufferAlloc(1, 1 << 30, 4), std::length_error);
    EXPECT_THROW(AudioWM::AWM_SampleBufferAlloc(0, 65536, 65536), std::length_error);

    // Zero frames is a valid size, unlike a negative one, and still gives a non-null pointer.
    AudioWM::AWM_SampleBufferAlloc empty(0, 0, 2);
    EXPECT_NE(empty.GetData(), nullptr);
    EXPECT_EQ(empty.GetCapacityBytes(), 0u);
}

TEST(SampleBufferTest, SettersMarkValidFramesWithinTheMemory) {
    // 1024 frames of two 2-byte samples make 4096 bytes, the limit for every setter call below.
    AudioWM::AWM_SampleBufferAlloc buf(0, 1024, 2);
    auto* samples = static_cast<int16_t*>(buf.GetData());
    for (int i = 0; i < 2048; ++i) samples[i] = static_cast<int16_t>(i);
    int userValue = 7;
    buf.SetUserData(&userValue);
    EXPECT_EQ(buf.GetUserData(), &userValue);

    buf.SetFrames(100);
    EXPECT_EQ(buf.GetFrames(), 100);
    EXPECT_EQ(buf.GetData(), samples);
    // Changing the frame count only relabels the memory; samples past frame 100 keep their values.
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(samples[i], static_cast<int16_t>(i));

    buf.SetFrames(1024);
    EXPECT_EQ(buf.GetFrames(), 1024);
    buf.SetFrames(5000);  // cannot describe more than was allocated
    EXPECT_EQ(buf.GetFrames(), 1024);
    buf.SetChannels(1);
    EXPECT_EQ(buf.GetChannels(), 1);
    // One channel of 2-byte samples lets 4096 bytes hold 2048 frames.
    buf.SetFrames(2048);  // mono view of the same memory
    EXPECT_EQ(buf.GetFrames(), 2048);
    // 2048 stereo frames would need 8192 bytes, so the channel count stays at 1.
    buf.SetChannels(2);
    EXPECT_EQ(buf.GetChannels(), 1);
    buf.SetFrames(-5);
    EXPECT_EQ(buf.GetFrames(), 0);
    // Accepted because the line above left zero frames, which need no memory at any channel count.
    buf.SetChannels(8);
    EXPECT_EQ(buf.GetChannels(), 8);
}

TEST(ClockTest, MillisecondsTrackTheSystemClock) {
    const int64_t before = static_cast<int64_t>(std::time(nullptr)) * 1000;
    const int64_t ms = GetTimeMilliseconds();
    // std::time counts whole seconds, so one second is added for the part it drops: at 10.4 s the
    // limits are 10000 and 11000 around a reading of 10400.
    const int64_t after = (static_cast<int64_t>(std::time(nullptr)) + 1) * 1000;
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    // This holds as long as the system clock is not set back between the two readings.
    EXPECT_GE(GetTimeMilliseconds(), ms);
}

}  // namespace
