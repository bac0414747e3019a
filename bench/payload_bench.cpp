// Payload encoding on the embedding thread: one load of each part and the
// lookup of every symbol of both packets, as a multiple of real time (the
// audio the two packets last at 48000 frames a second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "watermark/PayloadBuilders.hpp"

namespace {

constexpr double kRate = 48000.0;  // frames per second

struct Layout {
    std::int32_t firstSize, secondSize;
    std::int32_t step, range;  // samples; range is the symbol length
    std::int32_t shiftBits, parity;
};

void LoadAndLookUp(benchmark::State& state, Layout layout) {
    const std::vector<AudioWM::SymbolRecord> prefix{{17, 0}};
    auto descriptor =
        aspm_emb_pld_stacked(&prefix, layout.firstSize, layout.secondSize, 17, false, 4, layout.shiftBits);
    aspm_emb_pld_add_bit2CyclicSymbol(descriptor.get(), 4, false, layout.step, layout.range);
    aspm_emb_pld_add_parity(descriptor.get(), layout.parity, false, 0, layout.firstSize, layout.secondSize);
    AudioWM::Payload& payload = *descriptor->payload;

    std::vector<std::uint8_t> first(static_cast<std::size_t>(layout.firstSize));
    std::vector<std::uint8_t> second(static_cast<std::size_t>(layout.secondSize));
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>((i * 7 + 3) % 5 < 2);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>((i * 5 + 1) % 3 == 0);

    std::int64_t symbols = 0;
    for (auto _ : state) {
        for (const bool isFirst : {true, false}) {
            payload.Load(isFirst ? first.data() : second.data(), isFirst ? layout.firstSize : layout.secondSize,
                         isFirst);
            const std::int32_t length = payload.PacketLength();
            for (std::int32_t i = 0; i < length; ++i) {
                bool firstPart = false;
                benchmark::DoNotOptimize(payload.SymbolAt(i, firstPart, 0));
            }
            symbols += length;
        }
    }
    const double audioSeconds = static_cast<double>(symbols) * layout.range / kRate;
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}

// Layer configurations 10, 13 (identifier type 8) and 18.
BENCHMARK_CAPTURE(LoadAndLookUp, config10, Layout{16, 20, 32768, 32768, 0, 4});
BENCHMARK_CAPTURE(LoadAndLookUp, config13, Layout{32, 16, 1024, 16384, 4, 8});
BENCHMARK_CAPTURE(LoadAndLookUp, config18, Layout{36, 27, 1024, 32768, 5, 9});

}  // namespace
