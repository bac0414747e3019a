#include "StreamDecoder.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "TwinDecoder.hpp"

namespace lumo_test {

namespace {

constexpr std::int64_t kBlock = 512;
constexpr std::int64_t kRate = 48000;

std::uint64_t BitsValue(const std::vector<std::uint8_t>& bits) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bits.size() && i < 64; ++i) value |= static_cast<std::uint64_t>(bits[i] & 1) << i;
    return value;
}

}  // namespace

StreamDecoder::StreamDecoder(const CoreConfig& core, std::uint64_t key, std::int32_t channels)
    : core_(core),
      key_(key),
      channels_(channels),
      // Whole blocks, so that every stretch starts on the stream's block grid.
      stretch_(60 * kRate / kBlock * kBlock),
      overlap_(10 * kRate / kBlock * kBlock) {}

void StreamDecoder::Add(const float* marked, const float* unmarked, std::int64_t frames) {
    while (frames > 0) {
        const std::int64_t take = std::min(frames, stretch_ - buffered_);
        const std::size_t n = static_cast<std::size_t>(take * channels_);
        marked_.insert(marked_.end(), marked, marked + n);
        unmarked_.insert(unmarked_.end(), unmarked, unmarked + n);
        marked += n;
        unmarked += n;
        frames -= take;
        buffered_ += take;
        if (buffered_ == stretch_) Read(stretch_);
    }
}

void StreamDecoder::Finish() {
    // What lies within the overlap was read with the last stretch.
    if (buffered_ > (consumed_ > 0 ? overlap_ : 0)) Read(buffered_);
    marked_.clear();
    unmarked_.clear();
    consumed_ += buffered_;
    buffered_ = 0;
}

std::vector<TwinDecoder::Packet> StreamDecoder::ReadAt(std::int64_t frames, std::int64_t phase) const {
    TwinDecoder decoder(core_, key_);
    const auto skip = static_cast<std::size_t>(phase * channels_);
    decoder.Analyse(marked_.data() + skip, unmarked_.data() + skip, frames - phase, channels_);
    return decoder.Packets();
}

void StreamDecoder::Read(std::int64_t frames) {
    const auto decoded = [](const std::vector<TwinDecoder::Packet>& packets) {
        return std::count_if(packets.begin(), packets.end(), [](const TwinDecoder::Packet& p) { return p.bits; });
    };
    std::vector<TwinDecoder::Packet> read = ReadAt(frames, phase_);
    // Fewer than half the packets the stretch holds: look for the marks on
    // every other phase of the block.
    const std::int64_t held = 2 * frames / std::max<std::int64_t>(core_.config.samplesPerPeriod, 1);
    if (held >= 4 && 2 * decoded(read) < held) {
        std::int64_t best = phase_;
        for (std::int64_t phase = 0; phase < kBlock; phase += kBlock / 16) {
            if (phase == phase_) continue;
            std::vector<TwinDecoder::Packet> other = ReadAt(frames, phase);
            if (decoded(other) > decoded(read)) {
                read.swap(other);
                best = phase;
            }
        }
        if (best != phase_) {
            phase_ = best;
            ++moves_;
        }
    }
    for (const TwinDecoder::Packet& p : read) {
        Packet packet{consumed_ + phase_ + p.frame * kBlock, p.first, p.bits};
        // Read before, at the end of the last stretch?
        bool seen = false;
        for (auto it = packets_.rbegin(); it != packets_.rend() && it->frame >= packet.frame - 2 * kBlock; ++it) {
            if (it->first == packet.first && std::llabs(it->frame - packet.frame) <= 2 * kBlock) {
                if (!it->bits) it->bits = packet.bits;
                seen = true;
                break;
            }
        }
        if (!seen) packets_.push_back(packet);
    }
    std::stable_sort(packets_.begin(), packets_.end(),
                     [](const Packet& a, const Packet& b) { return a.frame < b.frame; });
    // Keep the overlap for the next stretch.
    const std::int64_t drop = std::max<std::int64_t>(frames - overlap_, 0) / kBlock * kBlock;
    const auto n = static_cast<std::ptrdiff_t>(drop * channels_);
    marked_.erase(marked_.begin(), marked_.begin() + n);
    unmarked_.erase(unmarked_.begin(), unmarked_.begin() + n);
    consumed_ += drop;
    buffered_ -= drop;
}

std::string CheckEveryTimecode(const std::vector<StreamDecoder::Packet>& packets, std::int64_t frames,
                               std::uint64_t identifier, std::int64_t firstTimecode) {
    constexpr std::int64_t kPeriod = 393216;
    constexpr std::int64_t kHalf = kPeriod / 2;
    std::ostringstream fault;
    // The pairs' place within the period: where most identifier packets are
    // read. Over a long stream the decoder now and then takes a stretch of a
    // time-code packet for a packet start; such reads lie off that place.
    std::map<std::int64_t, std::int64_t> places;
    for (const StreamDecoder::Packet& p : packets) {
        if (p.first && p.bits) ++places[p.frame % kPeriod];
    }
    if (places.empty()) return "no identifier packet read";
    const std::int64_t place = std::max_element(places.begin(), places.end(), [](const auto& a, const auto& b) {
                                   return a.second < b.second;
                               })->first;
    const std::int64_t start = place + kHalf;  // of the first time-code packet
    std::int64_t read = 0;
    std::int64_t astray = 0;
    for (const StreamDecoder::Packet& p : packets) {
        if (!p.bits) continue;
        // Off the place by less than a block: the marks moved by part of a
        // block (see StreamDecoder::Moves).
        std::int64_t off = (p.frame - (p.first ? place : start)) % kPeriod;
        if (off > kHalf) off -= kPeriod;
        if (off < -kHalf) off += kPeriod;
        if (std::llabs(off) >= kBlock) {
            ++astray;
            continue;
        }
        const auto value = static_cast<std::int64_t>(BitsValue(*p.bits));
        if (p.first) {
            if (static_cast<std::uint64_t>(value) != identifier) {
                fault << "the identifier packet at frame " << p.frame << " carries " << value;
                return fault.str();
            }
            continue;
        }
        const std::int64_t k = (p.frame - off - start) / kPeriod;
        if (firstTimecode < 0) firstTimecode = value - k;
        if (value != firstTimecode + k) {
            fault << "the time-code packet at frame " << p.frame << " carries " << value << ", not "
                  << firstTimecode + k;
            return fault.str();
        }
        ++read;
    }
    // Each whole time-code packet is read, but for a rare one that the
    // decoder misses (its parity fails on a weak stretch of signal).
    const std::int64_t whole = frames < start + kHalf ? 0 : (frames - start - kHalf) / kPeriod + 1;
    const std::int64_t rare = 1 + whole / 100;
    if (read < whole - rare || read > whole || astray > rare) {
        fault << read << " time-code packets read where " << whole << " lie whole in the stream, " << astray
              << " packets read off the pairs' place";
        return fault.str();
    }
    return {};
}

}  // namespace lumo_test
