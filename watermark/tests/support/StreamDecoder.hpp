#pragma once

// Test support: reads the packets of a stream of any length with the twin
// decoder, a stretch at a time as the marked output and its unmarked twin
// come in, so that memory stays bounded. Stretches overlap by more than a
// packet pair, so every whole packet lies in one of them; a packet read
// twice counts once.
// Test-only; never part of a shipped library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CoreConfigs.hpp"
#include "TwinDecoder.hpp"

namespace lumo_test {

class StreamDecoder {
public:
    struct Packet {
        std::int64_t frame = 0;  // of the stream
        bool first = true;
        std::optional<std::vector<std::uint8_t>> bits;
    };

    // Stretches of about a minute, overlapping by ten seconds.
    StreamDecoder(const CoreConfig& core, std::uint64_t key, std::int32_t channels);

    // The next interleaved frames of both streams (`frames` each).
    void Add(const float* marked, const float* unmarked, std::int64_t frames);
    // Reads what is left. The packets are then those of the whole stream.
    void Finish();

    // In stream order.
    const std::vector<Packet>& Packets() const { return packets_; }
    std::int64_t Frames() const { return consumed_ + buffered_; }
    // How often the marks moved to another phase of the block. The watermark
    // core moves its marking frames onto a watermark its detector finds in
    // the input; the reader follows such a move.
    std::int32_t Moves() const { return moves_; }

private:
    void Read(std::int64_t frames);
    // The packets of the buffered stretch, read from `phase` samples on.
    std::vector<TwinDecoder::Packet> ReadAt(std::int64_t frames, std::int64_t phase) const;

    CoreConfig core_;
    std::uint64_t key_;
    std::int32_t channels_;
    std::int64_t stretch_;
    std::int64_t overlap_;
    std::vector<float> marked_;
    std::vector<float> unmarked_;
    std::int64_t consumed_ = 0;  // stream frame of the buffers' first frame
    std::int64_t buffered_ = 0;
    std::int64_t phase_ = 0;  // of the marks within a block
    std::int32_t moves_ = 0;
    std::vector<Packet> packets_;
};

// layerConfiguration 10: the packet pairs of a stream of `frames` frames
// start within the first period and lie one period apart; every identifier
// packet read there carries `identifier` and every time-code packet the time
// code of its place, counted from `firstTimecode` at the first pair (from
// what the first one read says when `firstTimecode` is negative); every
// whole time-code packet is read, and packets are read elsewhere, but for
// one in a hundred at most. A packet within a block of its place is at its
// place (the marks may have moved, see Moves). Empty when so, else what is
// wrong.
std::string CheckEveryTimecode(const std::vector<StreamDecoder::Packet>& packets, std::int64_t frames,
                               std::uint64_t identifier, std::int64_t firstTimecode);

}  // namespace lumo_test
