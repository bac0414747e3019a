#pragma once

// The constants of a stage that follow from its IO frame count FC: the
// number of stereo frames in every chunk the host passes. All are in frames
// at 48000 frames a second.
//
// The stage reads its first chunk from the output ring at the first chunk
// whose frames fed before it reach the start delay, and frames fed grow by
// FC a chunk; so the output lags the input by the start delay rounded up to
// whole chunks. That rounded figure is the delay the stage announces.

#include <cstdint>

#include "plugin/control/ProcessingEngine.hpp"

namespace quorvel {

constexpr int kStageSampleRate = 48000;

// The chunk sizes a stage is built for.
constexpr int kStageFrameCounts[] = {8, 12, 16, 24, 32, 48, 64, 128, 240, 256};

constexpr bool IsStageFrameCount(uint32_t frames) {
    for (const int fc : kStageFrameCounts) {
        if (static_cast<uint32_t>(fc) == frames) return true;
    }
    return false;
}

constexpr int RoundUpToChunks(int frames, int fc) { return (frames + fc - 1) / fc * fc; }

// 512 frames (one block of the engine) in whole chunks, plus one chunk: what
// the ring must hold again before live output resumes after an underrun.
constexpr int RefillReserve(int fc) { return RoundUpToChunks(512, fc) + fc; }

// Live mode: the engine's hold-back and block (2560) plus the refill reserve.
constexpr int LiveStartDelay(int fc) { return 2560 + RefillReserve(fc); }

constexpr int GreatestCommonDivisor(int a, int b) { return b == 0 ? a : GreatestCommonDivisor(b, a % b); }

// File mode: the engine holds back 2048 frames and delivers in 512-frame
// blocks. A chunk size that does not divide the block can find, for some
// chunk, the block that completes it still short of input after 2560 frames;
// those counts start at the smallest multiple of FC covering 2560 and one
// chunk more, so the wait of file mode only ever waits for time.
constexpr int FileStartDelay(int fc) {
    const int plain = RoundUpToChunks(2560, fc);
    // Chunk ends fall on multiples of the divisor of FC and 512, so the
    // largest distance from a chunk's end to the next block boundary is
    // 512 less that divisor.
    const int gap = 512 - GreatestCommonDivisor(fc, 512);
    return plain - 2560 + 512 - fc >= gap ? plain : RoundUpToChunks(2560 + fc, fc);
}

constexpr int StartDelay(int fc, bool fileMode) { return fileMode ? FileStartDelay(fc) : LiveStartDelay(fc); }

// The lag of the output behind the input.
constexpr int AnnouncedDelay(int fc, bool fileMode) { return RoundUpToChunks(StartDelay(fc, fileMode), fc); }

static_assert(FileStartDelay(8) == 2560 && FileStartDelay(12) == 2568 && FileStartDelay(24) == 2592 &&
              FileStartDelay(48) == 2592 && FileStartDelay(240) == 2880 && FileStartDelay(256) == 2560);
static_assert(LiveStartDelay(240) == 3520 && AnnouncedDelay(240, false) == 3600);

// The fraction reduced by the greatest common divisor, the denominator
// positive; a denominator of 1 stays, 0 over anything and anything over 0
// give 0/1.
DelayFraction ReduceFraction(int32_t numerator, int32_t denominator);

}  // namespace quorvel
