#pragma once

// How both tools write marked audio into an integer file. libsndfile drops
// the low bits of a full-scale 32-bit sample when the file holds fewer, which
// rounds every sample down; the tools round to the file's resolution first,
// so that the file's samples sit, on average, where the marked audio is.

#include <cstdint>

namespace lumo_tools {

// The spacing of a file's sample values among full-scale 32-bit integers, by
// its format: 2^24 for 8-bit files, 2^16 for 16-bit ones and the codecs
// that cross as 16 bits, 2^12 for 20 bits, 2^8 for 24 bits, 1 for 32-bit
// and float files.
std::int64_t IntStep(int format);

// Rounds full-scale 32-bit samples to multiples of `step` (a power of two),
// halves away from zero; the top stays at the highest multiple below 2^31.
void RoundToStep(std::int32_t* samples, std::int64_t count, std::int64_t step);

}  // namespace lumo_tools
