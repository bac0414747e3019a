/*
 * Marks interleaved audio block by block through functions that work on one handle. The handle
 * joins a payload, a pattern table, a detector and one scheduler per channel, and creation wires
 * them together, leaving an unusable handle on failure. For each block, analysis feeds the
 * detector and decides whether to follow a watermark already in the input. Synthesis then fetches
 * the symbol due, marks the channels with the same pattern positions and advances the packet clock
 * once. Loading a payload either restarts the packet or lines it up with the detected position.
 */
#include "watermark/CoreBoundary.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "dsp/KernelSlots.hpp"
#include "embedder_api/VersionRegistry.hpp"
#include "watermark/BlockStatus.hpp"
#include "watermark/DetectorHolder.hpp"
#include "watermark/Frames.hpp"
#include "watermark/LayerTable.hpp"
#include "watermark/MarkingScheduler.hpp"
#include "watermark/MathHelpers.hpp"
#include "watermark/PatternGenerator.hpp"
#include "watermark/Payload.hpp"
#include "watermark/ReferencePatternSet.hpp"
#include "watermark/SymbolRecord.hpp"

using AudioWM::DetectorHolder;
using AudioWM::LayerTable;
using AudioWM::MarkingScheduler;
using AudioWM::PatternPositions;
using AudioWM::SignalParams;
using AudioWM::SymbolRecord;

namespace {

constexpr std::int32_t kBlock = 512;
constexpr std::int32_t kFrame = 1024;
// The channel mask holds one bit per channel.
constexpr std::int32_t kMaxChannels = 32;

}  // namespace

// Holds the whole state of one embedder. The fields are public to the boundary functions, which
// check for null and, where the work needs a finished configuration, for usable.
struct aspm_emb_handle {
    std::int32_t valueCount = 0;
    std::int32_t dataValueCount = 0;
    std::int32_t symbolLength = 0;
    // Bit c switches marking for channel c. A channel whose bit is clear still passes through its
    // scheduler, so its delay matches the others.
    std::uint32_t channelMask = 0xFFFFFFFFu;
    std::int32_t channels = 0;
    std::int32_t columns = 0;
    DetectorHolder detector;
    std::vector<std::unique_ptr<MarkingScheduler>> schedulers;
    // Not owned: points at std::cout, std::cerr or debugFile below.
    std::ostream* debug = nullptr;
    bool debugEnabled = false;
    std::ofstream debugFile;
    LayerTable table;
    bool firstPart = false;
    // The low bit tells the packet part, 0 for the first and 1 for the second. The schedulers
    // receive the counter halved, so 6 and 7 both reach them as 3.
    std::int32_t packetCounter = 0;
    // Packet length as of creation or the last first-part load. Second-part loads leave it alone,
    // and resynchronising hands it to the table.
    std::int32_t recordedPacketLength = 0;
    std::unique_ptr<AudioWM::Payload> payload;
    std::int32_t frameLength = kFrame;
    SymbolRecord current;
    std::int32_t symbolIndex = 0;
    std::int32_t packetLength = 0;
    // Raised by the payload-due query and lowered once analysis reports a non-zero status, a
    // resynchronisation happens or the handle is reset.
    bool payloadDue = false;
    // Keeps a caller's request across blocks until a resynchronisation is carried out or the
    // handle is reset.
    bool resyncRequest = false;
    // Set once the configuration has run to its end.
    bool usable = false;
    std::vector<float> channelBlock;  // one de-interleaved channel

    std::ostream* Sink() { return debugEnabled ? debug : nullptr; }
    std::int32_t LayerShiftNow() const {
        const std::int32_t k = detector.CurrentLayer();
        return k > 0 ? AudioWM::LayerShift(symbolLength, k) : 0;
    }
    // Positions() reads only the record stored here, so at a symbol start this must run before it.
    void FetchSymbol(std::int32_t shift) { current = payload->SymbolAt(symbolIndex, firstPart, shift); }
    PatternPositions Positions() const { return table.PatternOffsets(current.value, current.shift); }

    void Configure(std::uint64_t key, const SignalParams& params, bool detectorDebug, float fs, std::int32_t cyclicStep,
                   std::int32_t arg1, std::int32_t arg2);
    void RestartPacket(bool first);
    void ResyncPacket(bool first);
    void WriteChannel(std::int32_t c, const float* block, bool produced, float* output, std::int32_t& total);
};

// Builds everything that depends on the signal parameters and throws on input it cannot work with.
// symbolLength, channels and both value counts must be set in the handle beforehand.
void aspm_emb_handle::Configure(std::uint64_t key, const SignalParams& params, bool detectorDebug, float fs,
                                std::int32_t cyclicStep, std::int32_t arg1, std::int32_t arg2) {
    // The upper limit also keeps the later shift of the 32-bit channelMask by the channel index
    // defined.
    if (channels < 1 || channels > kMaxChannels) throw std::invalid_argument("channel count out of range");
    // The symbol must be a whole number of blocks: 1536 passes and gives 3 columns below, while
    // 1280 is refused.
    if (symbolLength < kFrame || symbolLength % kBlock != 0) throw std::invalid_argument("symbol length out of range");
    channelBlock.assign(kBlock, 0.0f);
    schedulers.clear();
    for (std::int32_t c = 0; c < channels; ++c) schedulers.push_back(std::make_unique<MarkingScheduler>(params, fs));
    // One column per 512-sample block, so a symbol of 8192 samples has 16 columns.
    columns = 2 * symbolLength / kFrame;

    const std::int32_t scheme = params.payloadScheme;
    // With a correlation length of zero no detector is created, and the same condition is passed
    // to the table as a flag further down.
    if (params.correlationLength > 0) {
        const std::int32_t decimation = AudioWM::DetectorDecimation(fs, params.highBandEdge, scheme);
        // Scheme 2 hands the detector the cyclic step, the other schemes the whole symbol length.
        detector.CreateDetector(decimation, detectorDebug, scheme == 2 ? cyclicStep : symbolLength, params, arg1, arg2,
                                channels);
        detector.Configure(params, true, fs);
    }

    const std::int32_t upper = AudioWM::FrequencyToBin(1, fs, params.highBandEdge, 0.5f);
    const std::int32_t lower = AudioWM::FrequencyToBin(1, fs, params.lowBandEdge, 0.5f);
    // The pattern table needs a band and rows to mark with.
    if (upper < 1 || lower >= upper) throw std::invalid_argument("marking band is empty");
    // Scheme 2 needs one row more than there are symbol values. With valueCount 4 it builds 5
    // rows, otherwise 4.
    const std::int32_t rows = scheme == 2 ? valueCount + 1 : valueCount;
    if (rows < 1) throw std::invalid_argument("payload has no symbol values");
    std::unique_ptr<AudioMathTools::EcuyerRandom> generator;
    // The generator depends on key, parameters and row count, so changing any of these arguments
    // can change the patterns a detector has to look for.
    AudioWM::CreatePatternGenerator(generator, params, static_cast<std::int64_t>(key), rows);
    const std::shared_ptr<const AudioWM::ReferencePatternSet> set = AudioWM::ReferencePatternSet::Shared(
        params, std::min(symbolLength, 2048), rows, *generator, columns, fs, scheme, dataValueCount);
    // The set holds rows x columns patterns of `upper` bins each, row-major,
    // as the table and the detector take them: both read the set's values in
    // place (the table keeps the set alive), none is copied.
    table.Reset();
    table.AddLayers(columns * rows, upper, columns, upper, lower, params.effectiveQuality, upper,
                    params.correlationLength > 0, scheme == 2, params,
                    AudioWM::ReferencePatternSet::EmbeddingPatterns(set));
    detector.UseReferenceSpectra(set->DetectionPatterns(), set->DetectionValueCount());
    detector.BuildReferences(scheme != 0, upper, columns, valueCount);
}

// Goes back to the first symbol of the chosen part while keeping the upper bits of the counter:
// from 6, the second part gives 7 and the first part gives 6. The packet length is read again
// because a load may just have come before.
void aspm_emb_handle::RestartPacket(bool first) {
    packetCounter = (packetCounter & ~1) | (first ? 0 : 1);
    symbolIndex = 0;
    table.ResetColumnPosition();
    packetLength = payload->PacketLength();
}

// Moves the packet clock to the position the detector found, then rebuilds the queued frames so
// that they match it. Without the rebuild, frames queued earlier would still carry the old
// position.
void aspm_emb_handle::ResyncPacket(bool first) {
    packetCounter = (packetCounter & ~1) | (first ? 0 : 1);
    const std::int32_t shift = LayerShiftNow();
    const std::int32_t position = detector.DetectedSamplePosition();
    // Without a detected position there is nothing to line up with, so the packet restarts at the
    // first part whichever part was asked for.
    if (position <= 0) {
        RestartPacket(true);
    } else {
        packetLength = payload->PacketLength();
        // The position is turned from samples into whole blocks, rounding down: 5000 / 512 gives
        // 9.
        table.SetPosition(symbolIndex, static_cast<std::uint32_t>(position / kBlock),
                          static_cast<std::uint32_t>(std::max(recordedPacketLength, 0)));
    }
    std::int32_t queued = 0;
    // The count kept is that of the last scheduler. This relies on equal queue lengths, which
    // holds as long as symbols are queued for all channels together.
    for (auto& s : schedulers) queued = s->ClearSymbolQueue();
    // Catch the queued frames up on the new position.
    for (std::int32_t i = 0; i < queued; ++i) {
        if (table.IsAtSymbolStart()) FetchSymbol(shift);
        const PatternPositions positions = Positions();
        for (auto& s : schedulers) s->QueueSymbol(positions, packetCounter / 2);
        table.Advance(symbolIndex, packetLength, packetCounter);
    }
    // The new position can lie inside a symbol, and synthesis fetches only at a symbol start.
    // Without this fetch the next block would be marked with an outdated symbol.
    FetchSymbol(shift);
}

// Writes one block of channel c into the interleaved output, or nothing while the scheduler is
// still filling up. A held block goes out before the current one, which delays the channel by one
// block. The total is touched only when samples are written.
void aspm_emb_handle::WriteChannel(std::int32_t c, const float* block, bool produced, float* output,
                                   std::int32_t& total) {
    MarkingScheduler& s = *schedulers[static_cast<std::size_t>(c)];
    if (s.HeldLength() == 0 && !produced) {
        // Reported for channel 0 alone, so a skipped block gives one line rather than one per
        // channel.
        if (c == 0 && Sink() != nullptr) *Sink() << "******* Skipping block **************\n";
        return;
    }
    // Nothing has come out of the scheduler yet, so the block is put aside and total stays as it
    // was.
    if (s.OutputLength() == 0 && s.HoldInUse()) {
        s.Hold(block);
        return;
    }
    const bool released = s.HeldLength() > 0;
    const float* from = released ? s.TakeHeld() : block;
    // The held samples must be copied out before Hold below stores the current block.
    AudioWM::Interleave(from, 1, output + c, channels, kBlock);
    // Assigned, not added: a writing channel reports the full interleaved size, 1024 for two
    // channels, however many channels write.
    total = kBlock * channels;
    if (released && produced) s.Hold(block);
}

// ------------------------------------------------------------------ boundary

void aspm_emb_create(std::unique_ptr<AudioWM::PayloadDescriptor> descriptor, std::uint64_t key, std::int32_t channels,
                     const SignalParams& params, bool detectorDebug, aspm_emb_handle** handle, float sampleRate,
                     std::int32_t cyclicStep, std::int32_t cyclicArg1, std::int32_t cyclicArg2) {
    auto* h = new aspm_emb_handle();
    h->table.Init();
    // Handed out before anything that may fail inside the try, so the caller gets a handle to
    // query and delete even when configuration throws.
    if (handle != nullptr) *handle = h;
    try {
        h->symbolLength = params.symbolLength;
        h->channels = channels;
        if (!descriptor || !descriptor->payload) throw std::invalid_argument("no payload");
        // The payload moves into the handle, and both counts must be read before the descriptor is
        // released below.
        h->payload = std::move(descriptor->payload);
        h->valueCount = descriptor->valueCount;
        h->dataValueCount = descriptor->dataValueCount;
        descriptor.reset();
        h->symbolIndex = 0;
        h->firstPart = true;
        h->packetCounter = 0;
        h->packetLength = h->recordedPacketLength = h->payload->PacketLength();
        h->Configure(key, params, detectorDebug, sampleRate, cyclicStep, cyclicArg1, cyclicArg2);
        h->usable = true;
    } catch (...) {
        // The handle stays, marked unusable, so that the caller can report
        // the failure and delete it.
        h->usable = false;
    }
    // Without a place to return the handle nobody could delete it later, so it is destroyed here.
    if (handle == nullptr) aspm_emb_delete(h);
}

// Deleting null is allowed and also returns 0.
std::int32_t aspm_emb_delete(aspm_emb_handle* handle) {
    delete handle;
    return 0;
}

std::int32_t aspm_emb_is_usable(const aspm_emb_handle* handle) { return handle != nullptr && handle->usable ? 1 : 0; }

// Chooses where debug text goes. The names stdout and stderr select the standard streams, any
// other path a file that is truncated on opening. A null path only stops the output and leaves an
// open file open.
std::int32_t aspm_emb_set_debug_output(aspm_emb_handle* handle, const char* path) {
    if (handle == nullptr) return 0;
    if (path == nullptr) {
        handle->debugEnabled = false;
        handle->debug = nullptr;
        return 0;
    }
    if (std::strcmp(path, "stdout") == 0) {
        handle->debug = &std::cout;
    } else if (std::strcmp(path, "stderr") == 0) {
        handle->debug = &std::cerr;
    } else {
        // A second path while a file is open leaves the stream failed: the
        // text is dropped, nothing else is opened.
        handle->debugFile.open(path, std::ios::out | std::ios::trunc);
        handle->debug = &handle->debugFile;
    }
    handle->debugEnabled = true;
    return 0;
}

// Applies to the schedulers that exist at the time of the call. A null handle gives 0 here,
// whereas the marking switches below return -1.
std::int32_t aspm_emb_set_peak_detection(aspm_emb_handle* handle, float threshold) {
    if (handle == nullptr) return 0;
    for (auto& s : handle->schedulers) s->SetPeakThreshold(threshold);
    return 0;
}

// Table and detector are switched together so that they agree on whether marking is on.
static std::int32_t SetMarking(aspm_emb_handle* handle, bool on) {
    if (handle == nullptr) return -1;
    handle->table.SetActive(on);
    handle->detector.SetActive(on);
    return 0;
}

std::int32_t aspm_emb_start_marking(aspm_emb_handle* handle) { return SetMarking(handle, true); }
std::int32_t aspm_emb_stop_marking(aspm_emb_handle* handle) { return SetMarking(handle, false); }

// Counts interleaved samples over all channels, 1024 for stereo. Analysis and synthesis refuse any
// other sampleCount.
std::int32_t aspm_emb_get_block_size(const aspm_emb_handle* handle) {
    return handle == nullptr ? 0 : handle->channels * kBlock;
}

// Not a pure query: a positive answer also raises payloadDue, which the next analysis passes to
// the status decision.
std::int32_t aspm_emb_is_payload_due(aspm_emb_handle* handle) {
    if (handle == nullptr || !handle->usable) return 0;
    if (handle->table.IsAtSymbolStart() && handle->symbolIndex == 0) {
        handle->payloadDue = true;
        return 1;
    }
    return 0;
}

// Runs detection on one block and changes no audio, so the output count is zero. On entry a
// non-zero status asks for a resynchronisation; on return it holds the decision for this block.
// position and offset are optional and are filled in only when a resynchronisation takes place.
std::int32_t aspm_emb_analyse_block(aspm_emb_handle* handle, std::int32_t sampleCount, const float* input,
                                    std::int32_t* outputCount, float*, std::int32_t* status, std::int32_t* position,
                                    std::int32_t* offset) {
    if (outputCount != nullptr) *outputCount = 0;
    if (handle == nullptr || !handle->usable || input == nullptr || status == nullptr) return -1;
    if (sampleCount != handle->channels * kBlock) return -1;
    try {
        aspm_emb_handle& h = *handle;
        DetectorHolder& d = h.detector;
        d.FeedInput(input, h.channels, kBlock, h.channelMask);
        d.DetectBlock(kBlock);
        // The caller's request must be read before status is cleared for the answer.
        if (*status != 0) h.resyncRequest = true;
        *status = 0;
        AudioWM::BlockStatusInput state;
        state.ready = d.IsReady();
        state.layerCount = d.LayerCount();
        // Until the detector is ready and has layers, the decision works with the default values
        // of these fields.
        if (state.ready && state.layerCount != 0) {
            state.currentLayer = d.CurrentLayer();
            state.lastDecided = d.LastDecidedLayer();
            state.payloadFlag = d.PayloadFlag();
            state.presenceFlag = d.PresenceFlag();
            state.holderResync = d.ResyncRequest();
            // The position query steps the detector's period clock: asked only
            // where the decision reads it.
            if (state.currentLayer != 0) state.detectedPosition = d.DetectedSamplePosition();
            // Channel 0 stands for all channels here.
            state.queuedSymbols = h.schedulers[0]->QueuedSymbols();
        }
        state.resyncAsked = h.resyncRequest;
        state.packetCounter = h.packetCounter;
        state.columnPosition = h.table.GetColumnPosition();
        state.symbolIndex = h.symbolIndex;
        state.payloadDue = h.payloadDue;
        const AudioWM::BlockStatusDecision decision = AudioWM::DecideBlockStatus(state);
        *status = decision.status;
        if (decision.status != 0) h.payloadDue = false;
        if (!decision.resynchronise) return 0;
        // The doubled layer number leaves the low bit clear, so the packet stands at its first
        // part and the schedulers see k itself as the halved counter.
        const std::int32_t k = state.currentLayer;
        // Resynchronise to the watermark found in the input.
        h.packetCounter = 2 * k;
        d.SetResyncRequest(false);
        const MarkingScheduler& first = *h.schedulers[0];
        if (position != nullptr) *position = d.DetectedSamplePosition();
        if (offset != nullptr)
            *offset = AudioWM::CenteredMod(first.InputLength() - d.HopSamples(), kBlock) + first.OutputLength();
        h.resyncRequest = false;
        h.payloadDue = false;
        return 0;
    } catch (...) {
        return -1;
    }
}

// Marks one interleaved block and writes what the schedulers release. In the first calls
// outputCount can stay 0 although the call succeeds, because blocks are held back. After an
// exception it returns -1 with outputCount 0, and the packet clock has not moved.
std::int32_t aspm_emb_synthesise_block(aspm_emb_handle* handle, std::int32_t sampleCount, const float* input,
                                       std::int32_t* outputCount, float* output) {
    if (outputCount != nullptr) *outputCount = 0;
    if (handle == nullptr || !handle->usable || input == nullptr || output == nullptr) return -1;
    if (sampleCount != handle->channels * kBlock) return -1;
    try {
        aspm_emb_handle& h = *handle;
        const std::int32_t shift = h.LayerShiftNow();
        // Symbol and positions are settled once, before the loop, so that all channels carry the
        // same pattern in this block.
        if (h.table.IsAtSymbolStart()) h.FetchSymbol(shift);
        const PatternPositions positions = h.Positions();
        std::int32_t marked = 0;
        std::int32_t total = 0;
        float* block = h.channelBlock.data();
        for (std::int32_t c = 0; c < h.channels; ++c) {
            // The buffer is shared by the channels in turn, so leftovers of the previous channel
            // are cleared first.
            std::fill(h.channelBlock.begin(), h.channelBlock.end(), 0.0f);
            int produced = 0;
            int phase = 0;
            // The source starts at the channel's first sample and holds the
            // samples that remain of the block from there.
            zirb_ippsSampleDown_32f(input + c, kBlock * h.channels - c, block, &produced, h.channels, &phase);
            const bool out = h.schedulers[static_cast<std::size_t>(c)]->ProcessBlock(
                h.detector, h.table, positions, marked, block, c == 0 ? h.Sink() : nullptr,
                ((h.channelMask >> c) & 1u) != 0, h.channels, h.packetCounter / 2);
            h.WriteChannel(c, block, out, output, total);
        }
        if (outputCount != nullptr) *outputCount = total;
        // The detector is told what was used up only after the last channel has run, since
        // ProcessBlock receives the detector for each channel.
        h.detector.ConsumeSamples(marked, h.schedulers.back()->InputLength());
        // Advancing comes last: the positions above belong to the current column, and the next
        // call takes the following one.
        h.table.Advance(h.symbolIndex, h.packetLength, h.packetCounter);
        return 0;
    } catch (...) {
        return -1;
    }
}

// Loads one payload part and then sets the packet position. The position is set even when the load
// is refused, so -1 does not mean that the packet clock stayed where it was.
std::int32_t aspm_emb_set_payload_and_resync(aspm_emb_handle* handle, std::int32_t count, const std::uint8_t* bits,
                                             bool firstPart, bool resync) {
    if (handle == nullptr || !handle->usable) return -1;
    std::int32_t result = -1;
    try {
        // Each part takes exactly its own size: a payload without a second
        // part takes only an empty second-part load.
        const std::int32_t size = firstPart ? handle->payload->FirstPartSize() : handle->payload->SecondPartSize();
        // A wrong count skips the load and leaves the result at -1.
        if (count == size) result = handle->payload->Load(bits, count, firstPart) == 0 ? 0 : -1;
    } catch (...) {
        result = -1;
    }
    try {
        // This must come before the resynchronisation, which reads the recorded length.
        if (firstPart) handle->recordedPacketLength = handle->payload->PacketLength();
        if (resync) {
            handle->ResyncPacket(firstPart);
        } else {
            handle->RestartPacket(firstPart);
        }
    } catch (...) {
        return -1;
    }
    return result;
}

// Returns the stream state to its starting point while the loaded payload, the patterns and the
// configuration stay, so marking can go on without a new handle.
std::int32_t aspm_emb_reset(aspm_emb_handle* handle) {
    if (handle == nullptr || !handle->usable) return -1;
    try {
        aspm_emb_handle& h = *handle;
        h.detector.Restart();
        // Queues, hold, overlap and symbol clock all go back together: a
        // stale held block or queued symbol never reaches the new stream.
        for (std::int32_t c = 0; c < h.channels; ++c)
            if (((h.channelMask >> c) & 1u) != 0) h.schedulers[static_cast<std::size_t>(c)]->Restart();
        h.table.ResetColumnPosition();
        h.symbolIndex = 0;
        h.packetCounter = 0;
        h.firstPart = true;
        h.current = SymbolRecord{};
        h.payloadDue = false;
        h.resyncRequest = false;
        // The length is taken from the payload again, since a load after creation may have changed
        // it.
        h.packetLength = h.payload->PacketLength();
        return 0;
    } catch (...) {
        return -1;
    }
}

// This and the three queries after it need only a payload, not a usable handle, and give 0 without
// one.
std::int32_t aspm_emb_get_payload_size(const aspm_emb_handle* handle) {
    return handle == nullptr || !handle->payload ? 0 : handle->payload->FirstPartSize();
}

std::int32_t aspm_emb_get_payload_size2(const aspm_emb_handle* handle) {
    return handle == nullptr || !handle->payload ? 0 : handle->payload->SecondPartSize();
}

std::int32_t aspm_emb_get_coded_length(const aspm_emb_handle* handle, std::int32_t count) {
    return handle == nullptr || !handle->payload ? 0 : handle->payload->FirstCodedLength(count);
}

std::int32_t aspm_emb_get_coded_length2(const aspm_emb_handle* handle, std::int32_t count) {
    return handle == nullptr || !handle->payload ? 0 : handle->payload->SecondCodedLength(count);
}

// Gives the recorded length, which a second-part load does not change.
std::int32_t aspm_emb_get_packet_symbols(const aspm_emb_handle* handle) {
    return handle == nullptr ? 0 : handle->recordedPacketLength;
}

// Each symbol counts one block less than its length: 100 symbols of 8192 samples give 7680 * 100 =
// 768000. The cast comes before the product, so long packets do not overflow 32 bits.
std::int64_t aspm_emb_get_packet_span(const aspm_emb_handle* handle) {
    if (handle == nullptr || !handle->payload) return 0;
    return static_cast<std::int64_t>(handle->symbolLength - kBlock) * handle->payload->PacketLength();
}

std::int32_t aspm_emb_get_cyclic_position(const aspm_emb_handle* handle, std::int32_t* position) {
    if (handle == nullptr || position == nullptr) return -1;
    *position = handle->detector.CurrentLayer();
    return 0;
}

// The text belongs to the library and stays valid while the program runs; the caller must not free
// it.
const char* aspm_emb_get_version() {
    // Built once, on first use; static initialisation is thread-safe.
    static const std::string text = std::string(QuorvelMedia::GetLibraryVersion()) + "." +
                                    QuorvelMedia::GetBuildRevision() + " - Build: " + QuorvelMedia::GetBuildDate() +
                                    " " + QuorvelMedia::GetBuildTime();
    return text.c_str();
}

namespace AudioWM {
// The pointer leads into the handle and ends with it.
DetectorHolder* aspm_emb_detector(aspm_emb_handle* handle) { return handle == nullptr ? nullptr : &handle->detector; }
}  // namespace AudioWM
