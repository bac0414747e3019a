#pragma once

// The plug-in's marked floats (full scale 1.0) as full-scale 32-bit samples
// for an integer file, converted as the embedder library converts its own
// output for the same file. Files of 16 bits or fewer (and the codecs that
// cross as 16 bits) get, while marking, the engine's triangular dither of one
// 16-bit step, rounded down, from a generator started as the engine starts
// its own; so a mark finer than a 16-bit step, as in near-silence, survives
// on average instead of rounding away. Everything else, and everything with
// marking off (as in the engine), is rounded to the file's resolution, halves
// away from zero. Never truncated: libsndfile would drop the low bits.

#include <cstdint>
#include <vector>

#include "dsp/PcmConvert.hpp"

namespace lumo_host {

class OutputSamples {
public:
    // `format` is the file's libsndfile format.
    OutputSamples(int format, bool marking);

    // `count` samples, in stream order: the dither runs on from one call to
    // the next.
    void Convert(const float* in, std::int32_t* out, std::int64_t count);

private:
    std::int64_t step_;
    bool dithered_;
    TriangularDither dither_;
    std::vector<std::int16_t> shorts_;
};

}  // namespace lumo_host
