#pragma once

// Test-side decoder of the payload. The system's detectors only tell that a
// mark is present; this decoder reads the payload back, for tests. It takes
// two outputs of the same input: one marked, one from a twin handle with
// marking stopped, so that their phase difference is the watermark alone.
// It rebuilds the embedding patterns from the key, scores every pattern row
// (and, for the cyclic scheme, every rotation) for each symbol, finds the
// packets by their prefix symbols and undoes the encoders.
// Test-only; never part of a shipped library.

#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

#include "CoreConfigs.hpp"
#include "watermark/SymbolRecord.hpp"

namespace lumo_test {

class TwinDecoder {
public:
    struct Symbol {
        AudioWM::SymbolRecord record;  // value and shift in samples
        double score = 0.0;            // of the chosen candidate
        double margin = 0.0;           // over the second best, relative
        std::int64_t frame = 0;        // first frame of the symbol
    };
    struct Packet {
        bool first = true;                              // prefix found: a first-part packet
        std::int64_t frame = 0;                         // first frame of the packet
        std::optional<std::vector<std::uint8_t>> bits;  // payload bits; none when parity failed
    };

    TwinDecoder(const CoreConfig& core, std::uint64_t key);

    // Phase moves of every frame (hop 512, from sample 0) between the two
    // outputs, summed over the channels. `frames` samples per channel.
    void Analyse(const float* marked, const float* unmarked, std::int64_t frames, std::int32_t channels);

    // Frame offset (0 .. C - 1) of the symbol grid.
    std::int32_t GridPhase() const;
    // Every whole symbol on the grid.
    std::vector<Symbol> Symbols() const;
    // Packets in order: a first-part packet at each prefix, followed (split
    // payloads) by a second-part packet.
    std::vector<Packet> Packets() const;

    std::int32_t Columns() const { return columns_; }

private:
    double Score(std::int64_t frame, std::int32_t row, std::int32_t rotation) const;
    // Score of the first prefix symbol at a frame.
    double SyncScore(std::int64_t frame) const;
    // Score of the symbol grid at a frame: the prefix (plain scheme) or the
    // synchronisation row (cyclic scheme), present in every symbol.
    double GridScore(std::int64_t frame) const;
    // The best row (below rowLimit) and rotation of the symbol at a frame.
    Symbol Decide(std::int64_t frame, std::int32_t rowLimit) const;

    CoreConfig core_;
    std::int32_t rows_ = 0;
    std::int32_t columns_ = 0;
    std::int32_t bins_ = 0;
    std::int32_t lower_ = 0;
    std::int32_t rotations_ = 1;     // distinct shifts in the cyclic scheme
    std::int32_t rotationStep_ = 0;  // frames per shift step
    std::int32_t syncRow_ = 0;
    bool cyclic_ = false;
    // Unit phasors of the embedding patterns: row-major (r, j, bin).
    std::vector<std::complex<float>> patterns_;
    // Per frame and band bin: the phase move and the unmarked phase.
    std::vector<float> moves_;
    std::vector<float> phases_;
    // Per frame and band bin: the phase move times the conjugate unmarked
    // phasor; and the unit targets per (row, column, sync column) and bin.
    std::vector<std::complex<float>> turns_;
    std::vector<std::complex<float>> targets_;
    std::int64_t frameCount_ = 0;
};

}  // namespace lumo_test
