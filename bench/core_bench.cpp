// The watermark core on stereo 48 kHz: block analysis plus synthesis per
// 512-frame block, as the engine's embedding thread calls them, for
// layerConfigurations 10, 13 and 18, on noise and on noise that a core of
// the same key has already marked (the detector then follows the mark).
// x_realtime: seconds of audio per second of one core.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "CoreConfigs.hpp"
#include "watermark/CoreBoundary.hpp"

namespace {

// One block through a core as the engine's embedding thread calls it:
// analysis, a payload when due, synthesis.
struct CoreRunner {
    lumo_test::CoreConfig core;
    aspm_emb_handle* handle;
    std::vector<float> out = std::vector<float>(1024);
    std::vector<std::uint8_t> first, second;
    bool idTurn = true;

    CoreRunner(std::int32_t configuration, std::uint64_t key)
        : core(lumo_test::MakeCoreConfig(configuration, 6)),
          handle(lumo_test::CreateCore(core, key, 2)),
          first(lumo_test::ValueBits(0x1234, core.firstSize)),
          second(lumo_test::ValueBits(0x56, core.secondSize)) {}
    ~CoreRunner() { aspm_emb_delete(handle); }

    const float* Step(const float* block) {
        const std::int32_t due = aspm_emb_is_payload_due(handle);
        std::int32_t status = 0, position = 0, offset = 0, count = 0;
        aspm_emb_analyse_block(handle, 1024, block, &count, nullptr, &status, &position, &offset);
        if (due) {
            if (core.unsplit || idTurn) {
                aspm_emb_set_payload_and_resync(handle, core.firstSize, first.data(), true, true);
            } else {
                aspm_emb_set_payload_and_resync(handle, core.secondSize, second.data(), false, false);
            }
            idTurn = !idTurn;
        }
        aspm_emb_synthesise_block(handle, 1024, block, &count, out.data());
        return out.data();
    }
};

constexpr std::uint64_t kKey = 123456789;

// Noise, cycled; with `marked`, first marked by a core of the same key, so
// that the measured core finds the watermark and follows it.
void RunCore(benchmark::State& state, bool marked) {
    const auto configuration = static_cast<std::int32_t>(state.range(0));
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> input(48000 * 2 * (marked ? 20 : 60));
    for (float& v : input) v = noise(rng);
    if (marked) {
        CoreRunner marker(configuration, kKey);
        std::vector<float> markedInput(input.size());
        for (std::size_t at = 0; at + 1024 <= input.size(); at += 1024) {
            const float* out = marker.Step(input.data() + at);
            std::copy(out, out + 1024, markedInput.begin() + static_cast<std::ptrdiff_t>(at));
        }
        input.swap(markedInput);
    }
    CoreRunner runner(configuration, kKey);
    std::size_t at = 0;
    std::int64_t blocks = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.Step(input.data() + at));
        at = (at + 1024) % input.size();
        ++blocks;
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(blocks) * 512.0 / 48000.0, benchmark::Counter::kIsRate);
    state.counters["us_per_block"] =
        benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CoreBlock(benchmark::State& state) { RunCore(state, false); }
void BM_CoreBlockMarkedInput(benchmark::State& state) { RunCore(state, true); }

BENCHMARK(BM_CoreBlock)->Arg(10)->Arg(13)->Arg(18)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoreBlockMarkedInput)->Arg(10)->Arg(13)->Arg(18)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

}  // namespace
