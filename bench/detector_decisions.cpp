// Prints, block by block, what the detectors decide on the detector tests'
// signals and on core-marked audio: whether they are locked, the presence,
// the reported entry (period start, synchronisation position, peak sign),
// the block phase and the layer. Not a benchmark: run it before and after a
// change to the detectors' arithmetic and compare the two outputs with diff;
// any changed line is a changed decision.
//
//   detector_decisions > before.txt

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "CoreDriver.hpp"
#include "DetectorTestSignals.hpp"  // watermark/tests
#include "watermark/DetectorHolder.hpp"

namespace {

using namespace AudioWM;
using namespace AudioWM::testing;

// One detector fed by the tests' block driver on a marked stream.
void HolderCase(const char* name, bool cyclic, std::int64_t key, std::int64_t otherKey, std::int32_t delay, bool marked,
                double seconds) {
    const SignalParams params = cyclic ? LayerThirteenParams() : LayerTenParams();
    const std::int32_t values = 16;
    const std::int32_t rows = cyclic ? values + 1 : values;
    const PatternTable table = BuildPatternTable(key, params, rows, !cyclic, values);
    const PatternTable other = BuildPatternTable(otherKey, params, rows, !cyclic, values);
    DetectorHolder holder;
    holder.CreateDetector(DetectorDecimation(kRate, params.highBandEdge, params.payloadScheme), false,
                          cyclic ? params.symbolLength / 16 : params.symbolLength, params, 14, 3, 2);
    holder.Configure(params, true, kRate);
    for (std::int32_t r = 0; r < table.rows; ++r) {
        for (std::int32_t j = 0; j < table.columns; ++j) holder.AddReferenceSpectrum(table.Pattern(r, j), table.bins);
    }
    holder.BuildReferences(true, table.bins, table.columns, values);
    MarkedStream source(marked ? (key == otherKey ? &table : &other) : nullptr, delay, 0.02f,
                        3u + static_cast<std::uint32_t>(delay));
    BlockDriver driver{holder};
    std::vector<float> block(512);
    const auto blocks = static_cast<std::int64_t>(seconds * kRate / 512);
    std::printf("== %s\n", name);
    std::int64_t firstLock = -1;
    for (std::int64_t b = 0; b < blocks; ++b) {
        source.Next(block.data(), block.size());
        const std::int32_t consumed = driver.Step(block.data(), true);
        std::vector<std::pair<std::int32_t, std::int32_t>> entries;
        std::vector<bool> signs;
        std::vector<float> probabilities;
        holder.DetectionReport(entries, signs, probabilities);
        const bool syncing = holder.IsSyncing() != 0;
        if (syncing && firstLock < 0) firstLock = b;
        std::printf("%lld s%d p%d e%d,%d %c ph%d c%d l%d\n", static_cast<long long>(b), syncing ? 1 : 0,
                    holder.HasPresence() ? 1 : 0, entries[0].first, entries[0].second, signs[0] ? '+' : '-',
                    syncing ? holder.BlockPhase(driver.queue, 0) : 0, consumed, holder.CurrentLayer());
    }
    std::printf("first lock %lld\n", static_cast<long long>(firstLock));
}

std::vector<float> Noise(double seconds, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
    for (float& v : out) v = dist(gen);
    return out;
}

// A core marks noise; a second core (same key) detects on the marked audio.
void CoreCase(std::int32_t configuration, double seconds) {
    constexpr std::uint64_t kKey = 0x1234567887654321ull;
    const lumo_test::CoreConfig core = lumo_test::MakeCoreConfig(configuration);
    lumo_test::CoreDriver marker(core, kKey, 1, false);
    marker.Run(Noise(seconds, 21));
    lumo_test::CoreDriver detector(core, kKey, 1, false);
    detector.Run(marker.Marked());
    std::printf("== core %d\n", configuration);
    std::int64_t firstLock = -1;
    for (std::size_t b = 0; b < detector.Syncing().size(); ++b) {
        if (detector.Syncing()[b] && firstLock < 0) firstLock = static_cast<std::int64_t>(b);
        std::printf("%zu s%d p%d l%d\n", b, detector.Syncing()[b] ? 1 : 0, detector.Presence()[b] ? 1 : 0,
                    detector.CurrentLayers()[b]);
    }
    for (const lumo_test::CoreDriver::Load& load : detector.Loads()) {
        std::printf("load %lld first%d resync%d slot%d position%d\n", static_cast<long long>(load.block),
                    load.first ? 1 : 0, load.resync ? 1 : 0, load.slot, load.position);
    }
    std::printf("first lock %lld\n", static_cast<long long>(firstLock));
}

}  // namespace

int main() {
    for (bool cyclic : {false, true}) {
        for (std::int32_t delay : {0, 100, 2345, 9000}) {
            char name[64];
            std::snprintf(name, sizeof name, "%s marked delay %d", cyclic ? "cyclic" : "third-gen", delay);
            HolderCase(name, cyclic, 7, 7, delay, true, 40.0);
        }
        HolderCase(cyclic ? "cyclic unmarked" : "third-gen unmarked", cyclic, 7, 7, 0, false, 30.0);
        HolderCase(cyclic ? "cyclic other key" : "third-gen other key", cyclic, 7, 8, 0, true, 30.0);
    }
    for (std::int32_t configuration : {10, 13, 18}) CoreCase(configuration, 30.0);
    return 0;
}
