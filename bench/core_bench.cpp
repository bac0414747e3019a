// The watermark core on stereo 48 kHz: block analysis plus synthesis per
// 512-frame block, as the engine's embedding thread calls them, for
// layerConfigurations 10, 13 and 18. x_realtime: seconds of audio per second
// of one core.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "CoreConfigs.hpp"
#include "watermark/CoreBoundary.hpp"

namespace {

void BM_CoreBlock(benchmark::State& state) {
    const auto configuration = static_cast<std::int32_t>(state.range(0));
    const lumo_test::CoreConfig core = lumo_test::MakeCoreConfig(configuration, 6);
    aspm_emb_handle* h = lumo_test::CreateCore(core, 123456789, 2);
    // A minute of noise, cycled; a loaded payload keeps the marking going.
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> input(48000 * 2 * 60);
    for (float& v : input) v = noise(rng);
    std::vector<float> out(1024);
    const std::vector<std::uint8_t> first = lumo_test::ValueBits(0x1234, core.firstSize);
    const std::vector<std::uint8_t> second = lumo_test::ValueBits(0x56, core.secondSize);
    bool idTurn = true;
    std::size_t at = 0;
    std::int64_t blocks = 0;
    for (auto _ : state) {
        const float* block = input.data() + at;
        at = (at + 1024) % input.size();
        const std::int32_t due = aspm_emb_is_payload_due(h);
        std::int32_t status = 0, position = 0, offset = 0, count = 0;
        aspm_emb_analyse_block(h, 1024, block, &count, nullptr, &status, &position, &offset);
        if (due) {
            if (core.unsplit || idTurn) {
                aspm_emb_set_payload_and_resync(h, core.firstSize, first.data(), true, true);
            } else {
                aspm_emb_set_payload_and_resync(h, core.secondSize, second.data(), false, false);
            }
            idTurn = !idTurn;
        }
        aspm_emb_synthesise_block(h, 1024, block, &count, out.data());
        benchmark::DoNotOptimize(out.data());
        ++blocks;
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(blocks) * 512.0 / 48000.0, benchmark::Counter::kIsRate);
    state.counters["us_per_block"] =
        benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    aspm_emb_delete(h);
}

BENCHMARK(BM_CoreBlock)->Arg(10)->Arg(13)->Arg(18)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

}  // namespace
