/*
 * Feeds a signal in blocks of 512 samples per channel through a marking handle and, if wanted, a
 * twin with marking stopped, so that the two outputs can be compared. Run analyses each block,
 * hands over a payload if one is wanted and then synthesises the block. With one signal layer a
 * due payload goes through LoadSingle; with several, a nonzero status goes through
 * HandleLayerStatus. Both end in Apply, which gives the twin the same load and records it.
 */
#include "CoreDriver.hpp"

#include <algorithm>
#include <cmath>

namespace lumo_test {

namespace {

constexpr std::int32_t kBlock = 512;

// For positive b these round towards minus infinity, unlike plain division: FloorMod(-1, 5) is 4
// and FloorDiv(-1, 5) is -1.
std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return ((a % b) + b) % b; }
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return (a - FloorMod(a, b)) / b; }
// Bit i of a value; past its 64 bits (identifiers may be wider) the bits
// of its complement follow, so that no part of a wide payload is constant.
std::uint8_t Bit(std::uint64_t value, std::int32_t i) {
    const std::uint64_t word = (i / 64) % 2 == 0 ? value : ~value;
    return static_cast<std::uint8_t>((word >> (i % 64)) & 1u);
}

}  // namespace

CoreDriver::CoreDriver(const CoreConfig& core, std::uint64_t key, std::int32_t channels, bool withTwin)
    : core_(core), channels_(channels) {
    marked_handle_ = CreateCore(core, key, channels);
    if (withTwin) twin_ = CreateCore(core, key, channels);
    if (twin_ != nullptr) aspm_emb_stop_marking(twin_);
    // Sized for the larger part and for the whole payload, because the loaders write their bits
    // before they ask for the count.
    const std::int32_t size = std::max(
        {aspm_emb_get_payload_size(marked_handle_), aspm_emb_get_payload_size2(marked_handle_), core.config.totalBits});
    bits_.assign(static_cast<std::size_t>(std::max(size, 1)), 0);
}

CoreDriver::~CoreDriver() {
    aspm_emb_delete(marked_handle_);
    aspm_emb_delete(twin_);
}

bool CoreDriver::Usable() const {
    return aspm_emb_is_usable(marked_handle_) == 1 && (twin_ == nullptr || aspm_emb_is_usable(twin_) == 1);
}

void CoreDriver::Apply(Load load) {
    load.result =
        aspm_emb_set_payload_and_resync(marked_handle_, load.count, load.bits.data(), load.first, load.resync);
    const std::int64_t span = aspm_emb_get_packet_span(marked_handle_);
    // Counts each symbol as symbolLength less one block: a span of 15360 with a symbolLength of
    // 2048 gives 10.
    load.symbols = static_cast<std::int32_t>(span / (core_.config.signal.symbolLength - kBlock));
    if (twin_ != nullptr) aspm_emb_set_payload_and_resync(twin_, load.count, load.bits.data(), load.first, load.resync);
    loads_.push_back(std::move(load));
}

// Split payloads alternate, identifier first; otherwise one load carries the identifier with the
// timecode bits behind it. timecode_ advances only when its bits were written.
void CoreDriver::LoadSingle(std::int64_t block) {
    const AudioWM::ConfigParams& c = core_.config;
    const bool single = !c.splitPayload;
    const bool carriesId = single || idTurn_;
    if (!single) idTurn_ = !idTurn_;
    std::fill(bits_.begin(), bits_.end(), 0);
    std::int32_t d = 0;
    if (carriesId && c.identifierBits > 0) {
        for (std::int32_t i = 0; i < c.identifierBits; ++i) bits_[static_cast<std::size_t>(i)] = Bit(identifier_, i);
        d = c.identifierBits;
    }
    const std::int32_t timeBits = c.totalBits - c.identifierBits;
    if (!carriesId || single) {
        for (std::int32_t j = 0; j < timeBits; ++j) bits_[static_cast<std::size_t>(d + j)] = Bit(timecode_, j);
        if (timeBits > 0) ++timecode_;
    }
    Load load;
    load.block = block;
    load.first = carriesId;
    load.count = carriesId ? aspm_emb_get_payload_size(marked_handle_) : aspm_emb_get_payload_size2(marked_handle_);
    // A part without bits is not loaded, but in split mode the turn has already passed to the
    // other part.
    if (load.count == 0) return;
    load.resync = forcedResync_;
    load.bits.assign(bits_.begin(), bits_.begin() + load.count);
    Apply(std::move(load));
}

// Status 1 moves to the next payload, 2 resyncs and 3 does both. In split mode each slot takes two
// loads, identifier part first: with two layers, repeated status 1 goes from slot 0 first part to
// slot 0 second, slot 1 first, slot 1 second and back to slot 0.
void CoreDriver::HandleLayerStatus(std::int64_t block, std::int32_t status, std::int32_t position,
                                   std::int32_t offset) {
    const AudioWM::ConfigParams& c = core_.config;
    const std::int32_t layerCount = c.signal.layerCount;
    const bool single = !c.splitPayload;
    const std::int32_t m = core_.symbolBits;
    const bool resync = status == 2 || status == 3;
    const bool next = status == 1 || status == 3;
    if (next && !single) {
        slotToggle_ = !slotToggle_;
        if (slotToggle_) slot_ = (slot_ + 1) % layerCount;
    }
    // A resync overrides the step made above: the slot returns to 0, and the identifier part is
    // chosen if the found position lies within the first packet length.
    if (resync) {
        slot_ = 0;
        slotToggle_ =
            position < static_cast<std::int64_t>(aspm_emb_get_packet_symbols(marked_handle_)) * c.signal.symbolLength;
    }
    const bool carriesId = single || slotToggle_;
    const std::int64_t period = c.samplesPerPeriod;
    const std::int64_t unit = period >> c.extraBits;
    // The identifier part holds whole symbols only, and extra bits fill its last one. With 28
    // identifier bits, 3 extra bits and 5 bits per symbol, 31 rounds down to 30, so idExtra is 2
    // and one extra bit is left for behind the identifier part.
    const std::int32_t idPartBits = carriesId ? (c.identifierBits + c.extraBits) / m * m : 0;
    const std::int32_t idExtra = std::max(idPartBits - c.identifierBits, 0);
    // Used only after a resync has set slot_ to 0, so the last term adds one packetSamples.
    const auto at = [&](std::int64_t a, std::int64_t b) {
        return sampleCounter_ + a - b - c.packetSamples * (slot_ - 1);
    };
    if (slot_ == 0) {
        std::fill(bits_.begin(), bits_.end(), 0);
        std::int32_t written = 0;
        if (carriesId) {
            if (resync) {
                const std::int64_t g = at(offset, position);
                timecode_ = static_cast<std::uint64_t>(std::max<std::int64_t>(FloorDiv(g, period), 0));
                // Rounds to the nearest unit, which can reach the next period. With a period of
                // 4800 and 2 extra bits the unit is 1200; a remainder of 4300 gives 4, so
                // timecode_ goes up by one and sub_ becomes 0.
                sub_ = (FloorMod(g, period) + unit / 2) / unit;
                if (sub_ >= (std::int64_t{1} << c.extraBits)) {
                    ++timecode_;
                    sub_ -= std::int64_t{1} << c.extraBits;
                }
                // The low bits of sub_ go ahead of the timecode, the high ones into the identifier
                // part. With 3 extra bits and idExtra 2, a sub_ of 5 splits into 1 here and 2 for
                // top.
                extraValue_ = sub_ & ((std::int64_t{1} << (c.extraBits - idExtra)) - 1);
                // From here on Run stops passing status 2 into the analysis.
                syncFlag_ = false;
            }
            const std::int64_t top = sub_ >> (c.extraBits - idExtra);
            const std::uint64_t extended = (identifier_ << idExtra) | static_cast<std::uint64_t>(top);
            for (std::int32_t i = 0; i < idPartBits; ++i) bits_[static_cast<std::size_t>(i)] = Bit(extended, i);
            written = idPartBits;
        }
        if (!carriesId || single) {
            for (std::int32_t j = 0; j < c.extraBits - idExtra; ++j)
                bits_[static_cast<std::size_t>(written++)] = Bit(static_cast<std::uint64_t>(extraValue_), j);
            const std::int32_t timeBits = c.totalBits - c.identifierBits - c.extraBits;
            for (std::int32_t j = 0; j < timeBits && written < static_cast<std::int32_t>(bits_.size()); ++j)
                bits_[static_cast<std::size_t>(written++)] = Bit(timecode_, j);
            // A plain resync, status 2, does not use up a timecode.
            if (next) ++timecode_;
        }
    }
    Load load;
    load.block = block;
    load.first = carriesId;
    load.slot = slot_;
    load.position = position;
    load.resync = resync;
    load.count = carriesId ? aspm_emb_get_payload_size(marked_handle_) : aspm_emb_get_payload_size2(marked_handle_);
    if (load.count == 0) return;
    load.bits.assign(bits_.begin(), bits_.begin() + load.count);
    Apply(std::move(load));
}

void CoreDriver::Run(const std::vector<float>& input) {
    const std::int32_t block = kBlock * channels_;
    const bool layered = core_.config.signal.layerCount > 1;
    std::vector<float> in(static_cast<std::size_t>(block));
    std::vector<float> outM(static_cast<std::size_t>(block)), outT(static_cast<std::size_t>(block));
    // Rounds up, so 1000 mono samples make two blocks, the second padded with 24 zeros.
    const auto blocks = static_cast<std::int64_t>((input.size() + block - 1) / block);
    marked_.reserve(marked_.size() + input.size());
    unmarked_.reserve(unmarked_.size() + input.size());
    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::size_t from = static_cast<std::size_t>(b) * block;
        const std::size_t n = std::min<std::size_t>(block, input.size() - from);
        std::fill(in.begin(), in.end(), 0.0f);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(from), n, in.begin());
        // Keeps counting over several Run calls, so recorded block indices do not restart.
        const std::int64_t index = blockCounter_++;
        const bool due = aspm_emb_is_payload_due(marked_handle_) == 1;
        // The answer is dropped; the call keeps the twin's call sequence the same as the marking
        // handle's.
        if (twin_ != nullptr) aspm_emb_is_payload_due(twin_);
        if (due) dueBlocks_.push_back(index);
        std::int32_t count = 0, status = layered && syncFlag_ ? 2 : 0, position = 0, offset = 0;
        std::int32_t twinStatus = status, twinPosition = 0, twinOffset = 0;
        if (aspm_emb_analyse_block(marked_handle_, block, in.data(), &count, outM.data(), &status, &position,
                                   &offset) != 0)
            ++failures_;
        if (twin_ != nullptr && aspm_emb_analyse_block(twin_, block, in.data(), &count, outT.data(), &twinStatus,
                                                       &twinPosition, &twinOffset) != 0)
            ++failures_;
        // Read after the analysis and before a load for this block can change the handle.
        AudioWM::DetectorHolder* detector = AudioWM::aspm_emb_detector(marked_handle_);
        syncing_.push_back(detector->IsSyncing());
        presence_.push_back(detector->HasPresence());
        layers_.push_back(detector->CurrentLayer());
        if (layered) {
            if (status != 0) HandleLayerStatus(index, status, position, offset);
        } else if (due) {
            LoadSingle(index);
        }
        std::int32_t producedM = 0, producedT = 0;
        if (aspm_emb_synthesise_block(marked_handle_, block, in.data(), &producedM, outM.data()) != 0) ++failures_;
        if (twin_ != nullptr && aspm_emb_synthesise_block(twin_, block, in.data(), &producedT, outT.data()) != 0)
            ++failures_;
        marked_.insert(marked_.end(), outM.begin(), outM.begin() + producedM);
        if (twin_ != nullptr) unmarked_.insert(unmarked_.end(), outT.begin(), outT.begin() + producedT);
        // Counts samples per channel and is raised last, so HandleLayerStatus sees only the output
        // of earlier blocks.
        sampleCounter_ += producedM / channels_;
    }
}

}  // namespace lumo_test
