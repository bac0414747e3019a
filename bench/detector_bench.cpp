// Amortised cost of watermark detection per 512-sample block of 48 kHz
// stereo audio (feed, detect, consume) for the two layer configurations the
// detectors serve: layerConfiguration 10 (third-generation detector, symbol
// length 32768, plain layout) and 13 (cyclic detector, symbol length 16384,
// cyclic layout). Marked audio keeps the detector locked (tests once per
// hop plus refinement); unmarked audio keeps it searching (tests every M
// blocks). "realtime" is seconds of audio per second of processing.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "DetectorTestSignals.hpp"  // watermark/tests: pattern tables and marked audio
#include "watermark/DetectorHolder.hpp"

namespace {

using namespace AudioWM;
using namespace AudioWM::testing;

void RunDetector(benchmark::State& state, bool cyclic, bool marked) {
    const SignalParams params = cyclic ? LayerThirteenParams() : LayerTenParams();
    const std::int32_t values = 16;
    const std::int32_t rows = cyclic ? values + 1 : values;
    const PatternTable table = BuildPatternTable(7, params, rows, !cyclic, values);
    DetectorHolder holder;
    holder.CreateDetector(DetectorDecimation(kRate, params.highBandEdge, params.payloadScheme), false,
                          cyclic ? params.symbolLength / 16 : params.symbolLength, params, 14, 3, 2);
    holder.Configure(params, true, kRate);
    for (std::int32_t r = 0; r < table.rows; ++r) {
        for (std::int32_t j = 0; j < table.columns; ++j) {
            holder.AddReferenceSpectrum(table.Pattern(r, j), table.bins);
        }
    }
    holder.BuildReferences(true, table.bins, table.columns, values);

    // 20 s of audio, played in a loop.
    MarkedStream source(marked ? &table : nullptr, 100, 0.02f, 3);
    const std::size_t blocks = static_cast<std::size_t>(20.0 * kRate / 512);
    std::vector<float> audio(blocks * 512);
    source.Next(audio.data(), audio.size());
    BlockDriver driver{holder};
    for (std::size_t b = 0; b < blocks / 2; ++b) {  // settle (lock) first
        driver.Step(audio.data() + b * 512, true);
    }
    std::size_t b = blocks / 2;
    std::int64_t processed = 0;
    for (auto _ : state) {
        driver.Step(audio.data() + b * 512, true);
        b = b + 1 == blocks ? 0 : b + 1;
        ++processed;
    }
    state.SetItemsProcessed(processed);
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(processed) * 512.0 / 48000.0, benchmark::Counter::kIsRate);
    state.counters["locked"] = holder.IsSyncing() ? 1.0 : 0.0;
}

void BM_DetectorLayer10Marked(benchmark::State& s) { RunDetector(s, false, true); }
void BM_DetectorLayer10Unmarked(benchmark::State& s) { RunDetector(s, false, false); }
void BM_DetectorLayer13Marked(benchmark::State& s) { RunDetector(s, true, true); }
void BM_DetectorLayer13Unmarked(benchmark::State& s) { RunDetector(s, true, false); }

BENCHMARK(BM_DetectorLayer10Marked)->MinTime(2.0);
BENCHMARK(BM_DetectorLayer10Unmarked)->MinTime(2.0);
BENCHMARK(BM_DetectorLayer13Marked)->MinTime(2.0);
BENCHMARK(BM_DetectorLayer13Unmarked)->MinTime(2.0);

}  // namespace
