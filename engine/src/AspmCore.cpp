/*
 * Adapts the aspm_emb_ functions to the IWatermarkCore interface and builds a configured core from
 * a ConfigParams. CreateAspmCore works in two stages: it assembles a payload descriptor with its
 * optional cyclic-symbol and parity additions, then passes that descriptor to aspm_emb_create and
 * applies the remaining settings to the new handle. A failing step raises an alarm and ends the
 * build with null, with kind 5 for the descriptor stage and kind 0 for the core stage. The
 * finished object owns the handle and forwards the embedder's calls to it.
 */
#include <cmath>
#include <vector>

#include "engine/LayerConfig.hpp"
#include "engine/WatermarkCore.hpp"
#include "watermark/CoreBoundary.hpp"
#include "watermark/MathHelpers.hpp"

namespace AudioWM {
namespace {

// The core writes its trace here, and only when the layer's debug flag is set.
// The backslashes are part of the name: on this system it is one file in the
// working directory.
constexpr const char* kCoreDebugFile = "c:\\temp\\EmbDebug.txt";

class AspmCore final : public IWatermarkCore {
public:
    explicit AspmCore(aspm_emb_handle* handle) : handle_(handle) {}
    // The handle belongs to this object alone. Copying is deleted below because two copies would
    // both delete the same handle.
    ~AspmCore() override { aspm_emb_delete(handle_); }
    AspmCore(const AspmCore&) = delete;
    AspmCore& operator=(const AspmCore&) = delete;

    std::int32_t GetBlockSize() const override { return aspm_emb_get_block_size(handle_); }
    bool IsPayloadDue() override { return aspm_emb_is_payload_due(handle_) != 0; }
    std::int32_t Analyse(const float* input, std::int32_t count, std::int32_t* status, std::int32_t* position,
                         std::int32_t* offset) override {
        // Analysis returns no audio here: the count lands in a local that is dropped and the next
        // argument is null, so a caller sees just status, position and offset.
        std::int32_t ignored = 0;
        return aspm_emb_analyse_block(handle_, count, input, &ignored, nullptr, status, position, offset);
    }
    std::int32_t Synthesise(const float* input, std::int32_t count, float* output, std::int32_t* produced) override {
        return aspm_emb_synthesise_block(handle_, count, input, produced, output);
    }
    std::int32_t SetPayload(std::int32_t count, const std::uint8_t* bits, bool firstPart, bool resync) override {
        return aspm_emb_set_payload_and_resync(handle_, count, bits, firstPart, resync);
    }
    std::int32_t StartMarking() override { return aspm_emb_start_marking(handle_); }
    std::int32_t StopMarking() override { return aspm_emb_stop_marking(handle_); }
    std::int32_t Reset() override { return aspm_emb_reset(handle_); }
    std::int32_t GetPayloadSize() const override { return aspm_emb_get_payload_size(handle_); }
    std::int32_t GetPayloadSize2() const override { return aspm_emb_get_payload_size2(handle_); }
    std::int32_t GetLayerOffset() const override {
        // Starts at 0, which is also the answer when the call leaves the variable untouched, since
        // its result is not looked at.
        std::int32_t layer = 0;
        aspm_emb_get_cyclic_position(handle_, &layer);
        return layer;
    }

private:
    aspm_emb_handle* handle_;
};

}  // namespace

std::unique_ptr<IWatermarkCore> CreateAspmCore(ConfigParams& config,
                                               const std::function<void(const char*, std::int32_t)>& alarm,
                                               bool* payloadFailed) {
    *payloadFailed = false;
    const PayloadPartSizes sizes = ComputePayloadPartSizes(config);
    std::vector<SymbolRecord> prefix;
    if (!config.layers.empty()) {
        // The prefix symbols come from the first layer's code pairs, in their stored order.
        for (const LayerCodePair& pair : config.layers.front().codePairs) prefix.push_back({pair.value, pair.shift});
    }
    // With no layers the prefix pointer is null; a layer without code pairs passes an empty list
    // instead. The unique_ptr frees the descriptor on the early returns below.
    std::unique_ptr<PayloadDescriptor> descriptor =
        aspm_emb_pld_stacked(config.layers.empty() ? nullptr : &prefix, sizes.first, sizes.second,
                             config.prefixAlphabet, sizes.unsplit, config.bitsPerSymbol, config.cyclicShiftBits);
    if (!descriptor) {
        alarm("Error in method: aspm_emb_pld_stacked()", 5);
        *payloadFailed = true;
        return nullptr;
    }
    // Needed once a symbol carries more than one bit in total: 1 + 0 bits skips the call, 1 + 5
    // bits makes it.
    if (config.bitsPerSymbol + config.cyclicShiftBits > 1 &&
        aspm_emb_pld_add_bit2CyclicSymbol(descriptor.get(), config.bitsPerSymbol, sizes.unsplit, config.cyclicStep,
                                          config.signal.symbolLength) != 0) {
        alarm("Error in method: aspm_emb_pld_add_bit2CyclicSymbol()", 5);
        *payloadFailed = true;
        return nullptr;
    }
    if (config.paritySymbols > 0 && aspm_emb_pld_add_parity(descriptor.get(), config.paritySymbols, sizes.unsplit, 0,
                                                            sizes.first, sizes.second) != 0) {
        alarm("Error in method: aspm_emb_pld_add_parity()", 5);
        *payloadFailed = true;
        return nullptr;
    }

    // Symbols of the identifier part, plus the prefix and, with alternating
    // packets, the time-code part's start: the detector's packet geometry.
    const float perSymbol = static_cast<float>(config.cyclicShiftBits + config.bitsPerSymbol);
    // Rounds up so that a partly filled last symbol still counts: 20 identifier bits at 6 bits per
    // symbol give ceil(3.33) = 4.
    const auto idSymbols = static_cast<std::int32_t>(std::ceil(static_cast<float>(config.identifierBits) / perSymbol));
    const std::int32_t extra = (config.splitPayload || config.identifierBits < config.totalBits) ? 2 : 1;
    const auto packetSymbols = static_cast<std::int32_t>(config.packetSamples / config.signal.symbolLength);

    aspm_emb_handle* handle = nullptr;
    // The move hands the descriptor to the core, so it must not be used after this call.
    aspm_emb_create(std::move(descriptor), static_cast<std::uint64_t>(config.key), config.channels, config.signal,
                    config.detectorDebug, &handle, config.sampleRate, config.cyclicStep, packetSymbols,
                    idSymbols + extra);
    // Wrapped before the usability check so that each return below, failing or not, leaves the
    // handle with an owner that deletes it. Those failures leave *payloadFailed false, which marks
    // them as configuration failures.
    auto core = std::make_unique<AspmCore>(handle);
    if (aspm_emb_is_usable(handle) == 0) {
        alarm("Error in method: aspm_emb_create()", 0);
        return nullptr;
    }
    aspm_emb_start_marking(handle);
    if (config.debugOutput && aspm_emb_set_debug_output(handle, kCoreDebugFile) != 0) {
        alarm("Error in method: aspm_emb_set_debug_output()", 0);
        return nullptr;
    }
    if (aspm_emb_set_peak_detection(handle, config.peakDetection) != 0) {
        alarm("Error in method: aspm_emb_set_peak_detection()", 0);
        return nullptr;
    }
    return core;
}

}  // namespace AudioWM

namespace AudioWM {
CoreFactory DefaultCoreFactory() { return CreateAspmCore; }
std::string CoreVersionText() { return aspm_emb_get_version(); }
}  // namespace AudioWM
