/*
 * Sends 300 bytes through a buffer, its XOR scrambling and a file on disk, then checks which calls
 * are refused. One buffer scrambles and writes, and a second reads back, into the caller's block
 * when the file fits. Both objects are reused from step to step, so the order matters: the writer
 * is moved from last, which leaves it empty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "dsp/FileBuffer.hpp"
#include "test_helpers/TempDirTest.hpp"

namespace {

using FileBufferTest = TempDirTest;
using Bytes = std::vector<uint8_t>;

TEST_F(FileBufferTest, ReadWriteAndScramble) {
    Bytes content(300);
    // The cast wraps at 256, so byte 299 holds 43.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i);
    FileBuffer out(1);
    ASSERT_EQ(out.Allocate(300), 0);
    std::copy(content.begin(), content.end(), out.Data());
    out.Scramble();
    EXPECT_NE(Bytes(out.Data(), out.Data() + 300), content);
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(out.Data()[i], content[i] ^ FileBuffer::KeyByte(1, i));
    ASSERT_EQ(out.WriteFile(Path("spectra.bin").c_str()), 0);

    uint8_t block[512];
    FileBuffer in(1);
    ASSERT_EQ(in.ReadFile(Path("spectra.bin").c_str(), block, sizeof block), 0);
    EXPECT_EQ(in.Data(), block);  // fits: read into the caller's block
    in.Unscramble();
    EXPECT_EQ(Bytes(in.Data(), in.Data() + in.Size()), content);
    // One byte short of the 300 in the file.
    ASSERT_EQ(in.ReadFile(Path("spectra.bin").c_str(), block, 299), 0);
    EXPECT_NE(in.Data(), block);  // too small: an owned block
    EXPECT_EQ(in.Size(), 300);
    // The last argument caps the accepted size. The refused read also drops the 300 bytes held
    // from the read before.
    EXPECT_EQ(in.ReadFile(Path("spectra.bin").c_str(), nullptr, 0, 299), -1);
    EXPECT_EQ(in.Size(), 0);

    WriteRaw(Path("empty.bin"), {});
    EXPECT_EQ(in.ReadFile(Path("empty.bin").c_str()), -1);
    EXPECT_EQ(in.ReadFile(Path("missing.bin").c_str()), -1);
    EXPECT_EQ(in.ReadFile(dir_.c_str()), -1);
    EXPECT_EQ(in.ReadFile(nullptr), -1);
    EXPECT_EQ(out.WriteFile(Path("missing-dir/x.bin").c_str()), -1);
    EXPECT_EQ(out.WriteFile(nullptr), -1);

    FileBuffer plain(0);  // other modes leave bytes alone
    ASSERT_EQ(plain.Borrow(content.data(), 300), 0);
    plain.Scramble();
    EXPECT_EQ(content[7], 7);
    FileBuffer moved(std::move(out));
    EXPECT_EQ(out.Size(), 0);
    EXPECT_EQ(moved.Size(), 300);
    EXPECT_EQ(moved.Allocate(-1), -1);
    EXPECT_EQ(moved.Borrow(nullptr, 4), -1);
}

}  // namespace
