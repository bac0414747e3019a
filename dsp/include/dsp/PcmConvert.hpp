#pragma once

#include <array>
#include <cstdint>

// Conversion between interleaved integer PCM and float samples.
//
// Integer samples are signed, little-endian and interleaved: 2 bytes a sample
// hold a 16-bit value, 4 bytes a sample are read as 32-bit values (full scale
// 2^31). Both conversions return 0 on success and 1 on a refused call, in
// which case nothing is written: a width other than 2 or 4 bytes, a null
// pointer where samples are to be read or written, a negative count, a group
// size below 1, more than INT32_MAX samples, or (where it is used) a full
// scale that is not a positive finite number. The integer buffers may start
// at any address.

// Random source of the dithered float-to-integer conversion: a 32-bit
// Mersenne Twister (MT19937) drawn through a uniform range [low, high) of
// doubles and shaped into a triangular distribution on [0, 1). One state
// serves one thread at a time; the sequence depends only on the number of
// values drawn since Init.
struct TriangularDither {
    static constexpr int kStateWords = 624;

    std::array<std::uint32_t, kStateWords> words{};
    int position = kStateWords;  // kStateWords: the next draw regenerates the words
    double low = 0.0;
    double high = 1.0;

    // A new state is ready for use, as after Init.
    TriangularDither() { Init(*this); }

    // Seeds the generator with 0 and sets the range to [0.0, 1.0).
    static void Init(TriangularDither& state);
    // A value in [0, 1) with a triangular distribution peaking at 0.5.
    static double Next(TriangularDither& state);
};

// Integer PCM to float. The input holds frames x channels x groupSize
// samples of bytesPerSample bytes; the output receives frames x channels
// floats, each the mean of groupSize adjacent input samples divided by the
// full scale. With scalarPath false and a group size of 1 or 2 the platform
// kernels convert on their own fixed scales (2^15 for 2-byte, 2^31 for 4-byte
// samples) and fullScale is not read.
int PcmToFloat(const void* input, std::int32_t frames, float* output, std::int32_t bytesPerSample,
               std::int32_t channels, std::int32_t groupSize, double fullScale, bool scalarPath);

// Float to integer PCM: count floats into count samples of bytesPerSample
// bytes (full scale 1.0). With platformPath set the platform kernels round to
// the nearest integer, halves away from zero, and saturate; the dither is
// neither read nor advanced. Otherwise each sample is floored after adding a
// triangular dither of one unit of the output's last bit drawn from *dither,
// and saturated. A NaN sample gives 0 on both paths.
int FloatToPcm(const float* input, std::int32_t count, void* output, std::int32_t bytesPerSample,
               TriangularDither* dither, bool platformPath);

// Copies count values, rounding each to single precision.
void ConvertDoubleToFloat(const double* input, float* output, std::int32_t count);
