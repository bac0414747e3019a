#pragma once

// Bookkeeping of a multi-layer watermark already present in the input. The
// layers take turns, one layer period after the other, in a cycle of
// `cycleHops` correlation hops (a hop is J blocks of 512 samples). The cyclic
// detector drives the analyser once per hop; the detector base and holder read
// its answers: the layer to watermark, whether a watermark and its payload
// part are present now, a resynchronisation request, the last decided layer
// and the sample position within the layer period. Timing inconsistencies
// (anomalies) reset the tracking; in debug mode each one is counted by type
// and appended to "anomaly.txt".
//
// With a layer count of 1 (the default) every operation but the lifecycle
// ones, RecordHop and AdvanceHops returns at once, and the decision fields
// keep their defaults (`mWatermarkNowPresence` stays true).
//
// The state is public, as in the other core records: the detector reads the
// fields below as its queries and prints them in its debug rows, and writes
// `resyncRequest` (cleared once acted upon).
//
// Per-hop operations allocate nothing once the analyser is configured: the
// hop lists and the statistics table are reserved for `cycleHops` + 1 entries
// by Configure (only a history seeded beyond one cycle would grow them). Only
// the debug log (EnsureLog, the file opened at the first anomaly) allocates,
// and only in debug mode.
//
// Used only by the embedding thread that runs the detector.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace AudioWM {

// Anomaly counters and the debug file "anomaly.txt" (working directory).
class AnomalyLog {
public:
    static constexpr std::int32_t kTypeCount = 7;
    static constexpr const char* kFileName = "anomaly.txt";

    AnomalyLog() = default;
    ~AnomalyLog();
    AnomalyLog(const AnomalyLog&) = delete;
    AnomalyLog& operator=(const AnomalyLog&) = delete;

    // Counts the type (when below kTypeCount) and appends the line
    // "<type>\t<value>\n" (value as unsigned 64-bit) to the file, which is
    // opened for appending on first use; a file that cannot be opened is
    // skipped silently.
    void Log(std::int32_t type, std::int64_t value);
    std::int32_t Count(std::int32_t type) const;

private:
    std::int32_t typeCount_ = kTypeCount;
    std::array<std::int32_t, kTypeCount> counters_{};
    std::FILE* file_ = nullptr;
};

// Anomaly types passed to AnomalyLog::Log.
enum AnomalyType : std::int32_t {
    kAnomalyInconsistentHops = 1,  // CheckConsistency
    kAnomalySyncNotConfirmed = 2,  // ConfirmSync
    kAnomalyLayerRetry = 3,        // RetryLayer
    kAnomalyAuthorization = 4,     // CheckAuthorization
    kAnomalyForcedReset = 5,       // ForceReset
    kAnomalyOffsetDrift = 6,       // CorrectOffset
};

// Hops since the synchronisation hop `sync`: 0 when sync <= 0 (none), else
// (now - sync) / J brought into [0, period) when negative. 0 when J or the
// period is not positive.
std::int64_t HopsSinceSync(std::int64_t now, std::int64_t sync, std::int32_t blocksPerHop, std::int32_t period);

// Layer and hop within the layer period of hop x of a cycle of `period` hops
// shared by `layers` layers. Both 0 unless period / layers is positive.
struct LayerHop {
    std::int32_t layer;
    std::int32_t hop;
};
LayerHop SplitHop(std::int64_t x, std::int32_t period, std::int32_t layers);

class AnomalyAnalyser {
public:
    // Fields in order; defaults as set by Init.
    std::unique_ptr<AnomalyLog> log;                   // made only in debug mode (EnsureLog)
    std::int32_t decidedLayer = 0;                     // layer of the current hop, from the sync position
    std::int32_t mLayerToWatermark = 0;                // layer to watermark now; -1 after an invalidation
    bool mWatermarkNowPresence = true;                 // a watermark is present now
    bool WatermarkNowPayload = false;                  // its payload part is due now
    std::int32_t phaseOffset = 0;                      // samples within the layer period
    bool resyncRequest = true;                         // the detector must resynchronise
    std::int32_t layerCount = 1;                       // layers in the cycle
    std::int32_t cycleHops = 0;                        // hops in one cycle of all layers
    std::int32_t tolerance = 0;                        // tolerance factor
    std::vector<std::int32_t> hopPositions;            // per recorded hop: detected frame position or -1
    std::vector<std::int32_t> syncMarks;               // per recorded hop: block of a valid detection or -1
    std::int32_t NextSyncPositionCounter = 0;          // hops until the next synchronisation position
    std::int32_t AnomalyType2 = 0;                     // failed retries of the layer search
    std::int32_t lateDecisions = 0;                    // hops the decided layer ran ahead
    bool statsEnabled = false;                         // layer lock: statistics run even when counting
    bool armed = true;                                 // waiting for the next synchronisation
    bool countingDown = false;                         // the counter runs to the end of a layer period
    std::int64_t CounterSyncLayer1 = -1;               // hopCounter at layer 1's period start; < 0: none
    std::int64_t hopCounter = -1;                      // running hop counter
    std::int64_t hopMark = -1;                         // hopCounter at the start of the current hop
    std::int64_t blockCounter = 0;                     // running counter written with every anomaly
    std::int32_t inconsistency = 0;                    // inconsistency score of the recorded hops
    std::int32_t agreements = 0;                       // consistent hops seen
    std::int32_t missedSyncs = 0;                      // hops without an expected detection
    std::int32_t lastAuthorizedLayer = 0;              // layer at the last authorisation check
    std::int32_t hopsSinceCheck = 0;                   // hops since that check
    bool idleHop = false;                              // the last hop advanced nothing
    std::int32_t WatermarkNotAuthorizedCountDown = 0;  // hops during which marking stays refused

    AnomalyAnalyser() { Init(); }
    AnomalyAnalyser(const AnomalyAnalyser&) = delete;
    AnomalyAnalyser& operator=(const AnomalyAnalyser&) = delete;
    AnomalyAnalyser(AnomalyAnalyser&&) = default;
    AnomalyAnalyser& operator=(AnomalyAnalyser&&) = default;

    // --- Lifecycle -------------------------------------------------------

    // Defaults of the field list (one layer, no log).
    void Init();
    // tolerance := v, layerCount := layers, cycleHops := (cycles x layers x
    // symbolLength) / (blocksPerHop x 512); with several layers both presence
    // flags are cleared. Reserves the per-hop storage.
    // Throws std::invalid_argument, changing nothing, when blocksPerHop is
    // below 1, the cycle does not fit 32 bits, or, with several layers, the
    // cycle holds fewer hops than layers (a layer period of 0 hops) or the
    // symbol length gives a layer step of 0 (symbolLength x layers < 32768).
    void Configure(std::int32_t layers, std::int32_t v, std::int32_t cycles, std::int32_t symbolLength,
                   std::int32_t blocksPerHop);
    // Makes the anomaly log when none exists (debug mode only).
    void EnsureLog();
    // Back to the start of tracking; closes and frees the log.
    void Reset();

    // --- Resets the detector calls (no effect with one layer) -------------

    void ResetTracking();
    void ResetCounters();
    void InvalidateLayer();
    // Logs anomaly 5, then ResetTracking, ResetCounters, InvalidateLayer.
    void ForceReset();
    // The same without logging.
    void Restart();

    // --- Per-hop operations -------------------------------------------------

    void BeginHop();
    // Any layer count.
    void AdvanceHops(std::int32_t hops, bool keep);
    // Any layer count; keeps at most cycleHops entries in both lists.
    void RecordHop(std::int32_t position, std::int32_t block, bool valid);
    // Ends the hop's test. presence is the detector's presence value, set to
    // 0 on a synchronisation loss.
    void Update(bool testValid, bool syncing, std::int32_t framesPerPeriod, std::int32_t startFrame,
                std::int32_t blocksPerHop, std::int32_t blockSamples, std::int32_t symbolLength, float& presence);
    // out: -1 inconsistent, 2 consistent, else unchanged.
    void CheckConsistency(std::int32_t position, std::int32_t offset, std::int32_t blockSamples,
                          std::int32_t blocksPerHop, std::int32_t framesPerPeriod, std::int32_t symbolLength,
                          std::int32_t& out);
    // Sets out when the next synchronisation is due; otherwise unchanged.
    void CheckNextSync(std::int32_t position, std::int32_t offset, std::int32_t blocksPerHop,
                       std::int32_t framesPerPeriod, std::int32_t expectedFrame, bool& out);
    bool IsPeriodAligned(std::int32_t periodHops) const;
    void SeedHistory(std::int32_t skip, std::int32_t count, std::int32_t start);
    void SetLastMark(std::int32_t block);
    void Arm();
    bool IsWatermarkNow() const;

    // --- Steps of Update and of the consistency checks ------------------------

    // Returns 1 when the decided layer was updated, else 0.
    std::int32_t UpdateDecidedLayer(std::int32_t blocksPerHop);
    void PhaseUpdate(bool t, bool syncing, std::int32_t blocksPerHop);
    std::int32_t AdjustCount(std::int64_t n);
    void CheckSyncLoss(float& presence);
    void ConfirmSync(bool p, bool testValid, std::int32_t startFrame, std::int32_t framesPerPeriod);
    void RetryLayer(std::int32_t blockSamples, bool matched);
    void CheckAuthorization(bool testValid, std::int32_t startFrame, std::int32_t blockSamples);
    void CorrectOffset(std::int32_t startFrame, std::int32_t framesPerPeriod, std::int32_t blockSamples,
                       std::int32_t blocksPerHop);
    void Stats(bool t, std::int32_t startFrame, std::int32_t blocksPerHop, std::int32_t framesPerPeriod,
               std::int32_t symbolLength);
    // Histogram of n bins over list[from, to) (clamped to the list) counting
    // bin PositiveMod(list[i] + n - i, n). With bin < 0 the first largest bin
    // is written to bin and its count returned; else the count of that bin.
    static std::int32_t CountAligned(const std::vector<std::int32_t>& list, std::int64_t from, std::int64_t to,
                                     std::int32_t& bin, std::int32_t n);

private:
    // Several layers, with a cycle of at least one hop a layer (Configure
    // guarantees it; fields written by hand that break it make the analyser
    // behave as with one layer rather than divide by zero).
    bool SeveralLayers() const { return layerCount > 1 && cycleHops >= layerCount; }
    // Hops in one layer period (positive once configured with several layers).
    std::int32_t LayerHops() const { return cycleHops / layerCount; }
    void DoResetTracking();
    void DoResetCounters();
    void LogAnomaly(std::int32_t type);

    // Statistics table of Stats: one entry per (residue, position) pair.
    struct CountEntry {
        std::int64_t residue;
        std::int64_t position;
        std::int32_t count;
    };
    std::int32_t CountUp(std::int64_t residue, std::int64_t position);
    std::int32_t PositionsOf(std::int64_t residue) const;
    std::vector<CountEntry> counts_;
};

}  // namespace AudioWM
