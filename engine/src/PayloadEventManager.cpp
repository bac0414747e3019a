/*
 * Turns a stream of detection events into a smaller set of reports handed to OnLayerEvent. Submit
 * either passes an event straight on or gives it to Interpret, which gathers the payloads (kind 2)
 * and timestamps (kind 1) of one continuous reading into lists and decides when that reading
 * breaks. Emit builds the reports, from the current lists or from the copies SaveLists made of a
 * reading that has just ended. The pending and idle marks record what still has to be reported,
 * and IsDue combines them with the time of the last delivery. Tick has an effect only after
 * Configure has selected the gathering mode.
 */
#include "engine/PayloadEventManager.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

using AudioWM::LayerEvent;

namespace {

constexpr const char* kPayloadText = "Payload value";
constexpr const char* kTimestampText = "Timestamp in second since 1st of January 2006 at midnight";
constexpr const char* kNotMarkedText = "Not marked";
constexpr const char* kUnidentifiedText = "Marked But Not Identified";

// A clock that went back by more than this (ms) makes a check due at once.
constexpr std::int64_t kClockBackLimit = 2500;

std::int64_t ToInt64(const AL::Type::Int128& value) { return value.convert_to_int64(); }

}  // namespace

PayloadEventManager::PayloadEventManager() {
    lastNotMarked_.kind = 5;
    lastUnidentified_.kind = 5;
    Reset();
    // Reset leaves mode_, seconds_ and window_ alone, so they are set here once and survive the
    // Reset at the end of each reading.
    mode_ = 0;
    seconds_ = true;
    window_ = 86400000;
}

void PayloadEventManager::Reset() {
    synchronised_ = false;
    restarted_ = false;
    tolerance_ = 4000.0f;
    firstPayloadOffset_ = 0;
    notMarkedIdle_ = true;
    unidentifiedIdle_ = true;
    payloadPending_ = true;
    timestampPending_ = true;
    // Milliseconds, like the other times held here: a payload is reported once it has been known
    // for 30 seconds.
    gap_ = 30000;
    reference_[0] = reference_[1] = 0;
    savedReference_[0] = savedReference_[1] = 0;
    lastDelivery_ = 0;
    lastStateTime_ = 0;
    payloads_.clear();
    timestamps_.clear();
    savedPayloads_.clear();
    savedTimestamps_.clear();
    endFlag_ = false;
    lastNotMarked_.time = -1;
    lastUnidentified_.time = -1;
}

bool PayloadEventManager::Configure(bool seconds, std::int32_t windowMinutes) {
    bool result = false;
    // The upper limit of one day also keeps the product in range: 1440 * 60000 = 86400000 fits 32
    // bits. A larger value selects direct forwarding, leaves window_ unchanged and returns false.
    if (windowMinutes <= 1440) {
        window_ = windowMinutes * 60000;
        mode_ = 1;
        result = true;
    } else {
        mode_ = 0;
    }
    Reset();
    seconds_ = seconds;
    return result;
}

std::int32_t PayloadEventManager::Submit(LayerEvent& event, bool end) {
    endFlag_ = end;
    // In mode 0 the event goes out untouched, with no gathering and no record of the delivery
    // time.
    if (mode_ == 0) return OnLayerEvent(event);
    if (mode_ == 1) return Interpret(event);
    return 0;
}

std::int32_t PayloadEventManager::EndReading(std::int64_t time) {
    LayerEvent event;
    event.kind = 3;
    event.text = kEndOfReadingText;
    event.time = time;
    // The end text makes Interpret close the current reading and report it before this event.
    // Reset has to follow Submit, because it clears the lists that report is built from.
    const std::int32_t result = Submit(event, true);
    Reset();
    return result;
}

std::int32_t PayloadEventManager::Deliver(LayerEvent& event, std::int64_t now) {
    // IsDue measures the repeat window from this moment, so reports that should restart the window
    // go through here. The time is in milliseconds whatever unit the event itself uses.
    lastDelivery_ = now;
    return OnLayerEvent(event);
}

void PayloadEventManager::Int128FromUnsigned(AL::Type::Int128& target, std::uint64_t value) {
    // Going through decimal text avoids a signed 64-bit conversion, in which values from 2^63 up
    // would turn negative.
    target = AL::Type::Int128(std::to_string(value));
}

float PayloadEventManager::ListConfidence(const std::vector<ReadingEntry>& list) {
    if (list.empty()) return 0.0f;
    float c = list.front().confidence;
    // Takes the best confidence in the list and stops early at 1.0, as nothing higher is expected.
    for (std::size_t i = 1; i < list.size() && c < 1.0f; ++i) c = std::max(c, list[i].confidence);
    // More than two agreeing entries lift a middling result: a best value of 0.2 becomes 0.38 and
    // 0.5 becomes 0.8, while 0.39 lies between the two limits and stays as it is.
    if (c < 0.8f && list.size() > 2) {
        if (c < 0.38f) {
            c = 0.38f;
        } else if (c >= 0.4f) {
            c = 0.8f;
        }
    }
    return c;
}

std::int32_t PayloadEventManager::CountDifferentHexDigits(const AL::Type::Int128& a, const AL::Type::Int128& b,
                                                          std::int32_t digits) {
    // Only the low 4 or the low 24 hex digits are compared; a digits argument other than 4 means
    // 24. For example 0x1234 and 0x1239 differ in one digit.
    const int groups = digits == 4 ? 4 : 24;
    const AL::Type::Int128 mask(15);
    std::int32_t count = 0;
    for (int i = 0; i < groups; ++i) {
        if (((a >> (4 * i)) & mask) != ((b >> (4 * i)) & mask)) ++count;
    }
    return count;
}

void PayloadEventManager::AddEntry(std::vector<ReadingEntry>& list, const ReadingEntry& entry) {
    if (list.size() < kMaxListEntries) {
        list.push_back(entry);
        return;
    }
    // A full list keeps its front entries, which serve as the reference for later comparisons, and
    // only its last slot follows the newest entry. The slot keeps the higher of both confidences,
    // so a weak late entry does not lower ListConfidence.
    ReadingEntry& last = list[kMaxListEntries - 1];
    const float confidence = std::max(last.confidence, entry.confidence);
    last = entry;
    last.confidence = confidence;
}

bool PayloadEventManager::IsDue(std::int64_t now) const {
    // An unreported payload takes precedence over the repeat window. With a first payload at 10000
    // and a gap of 30000 it is due from 40000 on, or when the clock has fallen below 7500.
    const bool byPayload = payloadPending_ && !payloads_.empty();
    const auto payloadDue = [&] {
        const std::int64_t d = now - payloads_.front().time;
        return d >= gap_ || d < -kClockBackLimit;
    };
    // Before the first delivery there is nothing to repeat, so only a waiting payload can make a
    // report due.
    if (notMarkedIdle_ && lastDelivery_ == 0) return byPayload && payloadDue();
    if (byPayload) return payloadDue();
    // A window of 0 switches the periodic repeat off.
    if (window_ == 0) return false;
    const std::int64_t d = now - lastDelivery_;
    return d >= window_ || d < -kClockBackLimit;
}

void PayloadEventManager::ApplyDelay(LayerEvent& event) {
    // Moves the event back to when it began, but not below zero. A kind 1 value is itself a time
    // and has to move by the same amount. Clearing the delay at the end keeps a second call from
    // shifting the event again.
    event.time = std::max<std::int64_t>(0, event.time - event.delay);
    if (event.kind == 1) {
        const std::int64_t value = std::max<std::int64_t>(0, ToInt64(event.value) - event.delay);
        event.value = AL::Type::Int128(static_cast<long long>(value));
    }
    event.delay = 0;
}

void PayloadEventManager::SaveLists() {
    // The copies let Emit report the ended reading while the current lists already fill with the
    // next one.
    savedPayloads_ = payloads_;
    savedTimestamps_ = timestamps_;
    savedReference_[0] = reference_[0];
    savedReference_[1] = reference_[1];
}

std::int32_t PayloadEventManager::Interpret(LayerEvent& event) {
    const std::int64_t t = ToMilliseconds(event.time, seconds_);
    // This is a point in time, not a duration: the moment the event began, its delay taken off and
    // limited to zero.
    const std::int64_t age = std::max<std::int64_t>(0, t - ToMilliseconds(event.delay, seconds_));
    const ReadingEntry entry{t, event.value, event.confidence, event.layer};
    const bool wasRestarted = restarted_;
    restarted_ = false;

    const auto startReading = [&](bool keepLastPayload) {
        synchronised_ = true;
        event.continues = false;
        // After a jump in the timestamps alone the payload is still valid, so its latest entry is
        // carried into the new reading. Otherwise the new reading starts with no payload.
        if (keepLastPayload && !payloads_.empty()) {
            payloads_.erase(payloads_.begin(), payloads_.end() - 1);
        } else {
            payloads_.clear();
        }
        timestamps_.clear();
        firstPayloadOffset_ = -1;
        if (event.kind == 2) {
            AddEntry(payloads_, entry);
            firstPayloadOffset_ = t - age;
        } else if (event.kind == 1 && !payloads_.empty()) {
            // A timestamp is stored at the start only beside a carried-over payload; a reading
            // that opens with a timestamp begins with both lists empty.
            AddEntry(timestamps_, entry);
        }
        reference_[0] = reference_[1] = age;
        restarted_ = true;
    };

    bool reported = false;
    if (!synchronised_) {
        // Kinds 3 and 4 do not open a reading; they are handled as state changes further down.
        if (event.kind == 1 || event.kind == 2) startReading(false);
    } else {
        bool breaks = false;
        bool discrepancy = false;
        if (event.kind == 2) {
            if (payloads_.empty() ||
                (payloads_.front().layer == event.layer && payloads_.front().value == event.value)) {
                breaks = !event.continues;
                restarted_ = event.continues;
            } else {
                const ReadingEntry& first = payloads_.front();
                // A single low-confidence payload with no timestamp yet is treated as a misread if
                // the next one differs in at most one hex digit. The new payload then replaces it
                // within the same reading instead of ending it. Layer 5 is compared on 4 digits
                // only.
                const bool weak = event.continues && (event.confidence <= 0.31f || first.confidence <= 0.31f) &&
                                  payloads_.size() == 1 && first.confidence <= 0.31f && timestamps_.empty() &&
                                  CountDifferentHexDigits(first.value, event.value, first.layer == 5 ? 4 : 24) <= 1;
                if (weak) {
                    payloads_.clear();
                    restarted_ = true;
                } else {
                    breaks = true;
                }
            }
        } else if (event.kind == 1) {
            // Emit empties timestamps_ after a report but leaves the last one in savedTimestamps_,
            // so the comparison still has a base.
            const std::vector<ReadingEntry>& source = timestamps_.empty() ? savedTimestamps_ : timestamps_;
            if (source.empty()) {
                breaks = !event.continues;
                restarted_ = event.continues;
            } else {
                const ReadingEntry& base = source.front();
                // Compares the offsets between timestamp and clock, which stay constant in a
                // continuous reading. Base 100000 at time 1000 gives 99000; 160500 at 61000 gives
                // 99500, a difference of 500, and the reading goes on. 165000 at 61000 gives
                // 104000, a difference of 5000, which reaches the tolerance of 4000 and breaks it.
                const std::int64_t d = std::llabs((ToInt64(event.value) - t) - (ToInt64(base.value) - base.time));
                if (static_cast<float>(d) >= tolerance_) {
                    breaks = true;
                    discrepancy = true;
                    reference_[1] = age;
                } else {
                    restarted_ = true;
                }
            }
        }
        // Has to come before the branches below, so that the end marker takes the path that saves
        // and closes the reading.
        if (event.text == kEndOfReadingText) event.kind = 3;
        if (wasRestarted) reference_[1] = age;
        if ((event.kind == 1 || event.kind == 2) && !breaks) {
            if (event.kind == 2) {
                AddEntry(payloads_, entry);
                if (firstPayloadOffset_ == -1) firstPayloadOffset_ = t - reference_[0];
            } else {
                AddEntry(timestamps_, entry);
            }
        } else if (event.kind == 1 || event.kind == 2) {
            // The lists are saved before startReading clears them. Only a timestamp discrepancy
            // carries the last payload over.
            SaveLists();
            synchronised_ = false;
            startReading(discrepancy);
            reported = true;
        } else {
            SaveLists();
            synchronised_ = false;
            reported = true;
        }
    }
    // Outside a reading, a state is reported at once only when it is new; its idle mark turns
    // false after the report, and later events of that kind wait for IsDue.
    if (!reported && ((event.kind == 3 && notMarkedIdle_) || (event.kind == 4 && unidentifiedIdle_))) {
        reported = true;
        event.continues = false;
    }
    if (event.kind == 3) lastNotMarked_ = event;
    if (event.kind == 4) lastUnidentified_ = event;
    if (event.text == kEndOfReadingText) {
        event.kind = 3;
        reported = true;
    }
    // This first reports what the ended reading still owes, from the saved lists, and then the
    // state event itself if the kind is 3 or 4.
    if (reported) return Emit(event, true, true, false, t);

    bool due = IsDue(t);
    // The first timestamp that arrives after its payload was reported goes out without waiting for
    // the window.
    if (!payloadPending_ && event.kind == 1 && timestampPending_) due = true;
    if (!due) return 0;
    const std::int32_t first = Emit(event, true, false, false, t);
    // The first call clears the pending marks, so the same payload is not sent again here. A state
    // event is held back too: its delay is already applied, its time equals lastStateTime_ and its
    // idle mark is false.
    const std::int32_t second = Emit(event, true, false, false, t);
    return std::max(first, second);
}

std::int32_t PayloadEventManager::Emit(LayerEvent& event, bool forced, bool useSaved, bool final, std::int64_t now) {
    std::vector<ReadingEntry>& p = useSaved ? savedPayloads_ : payloads_;
    std::vector<ReadingEntry>& ts = useSaved ? savedTimestamps_ : timestamps_;
    std::int64_t* r = useSaved ? savedReference_ : reference_;
    std::int32_t result = 0;

    if (!p.empty()) {
        LayerEvent fresh;
        // A forced call builds its reports in a separate event, because the caller's event is
        // still needed for the state step at the end.
        LayerEvent& out = forced ? fresh : event;
        std::optional<ReadingEntry> source;
        std::int64_t referenceTime = 0;
        // A first report is dated to the start of the reading, using its first timestamp. Later
        // reports use the latest timestamp at its own time.
        if (payloadPending_) {
            referenceTime = r[0];
            if (!ts.empty()) source = ts.front();
        } else if (!ts.empty()) {
            source = ts.back();
            referenceTime = source->time;
        }
        if (ts.empty()) referenceTime = payloadPending_ ? r[0] : p.back().time;
        std::int64_t stamp = 0;
        if (source) {
            // Projects the timestamp onto the reference time: value 5000 seen at 12000 with
            // reference 10000 gives 3000. If the result lies less than a second below zero, the
            // reference moves to the moment the timestamp was 0: value 1500 gives -500, so the
            // stamp becomes 0 and the reference 10500.
            stamp = ToInt64(source->value) - source->time + referenceTime;
            if (stamp >= -999 && stamp <= -1) {
                stamp = 0;
                referenceTime = source->time - ToInt64(source->value);
            }
        }
        // Fills the event even when nothing is sent, because the timestamp report below reuses its
        // layer.
        const auto sendPayload = [&](bool send) {
            out.kind = 2;
            out.text = kPayloadText;
            out.layer = p.back().layer;
            out.value = p.back().value;
            out.time = FromMilliseconds(referenceTime, seconds_);
            out.delay = 0;
            out.confidence = ListConfidence(p);
            out.continues = !payloadPending_ && (!useSaved || final);
            if (send) result = std::max(result, Deliver(out, now));
        };
        sendPayload(payloadPending_ || final);

        if (!ts.empty() && (timestampPending_ || final)) {
            out.continues = true;
            const std::int64_t d = p.front().time - source->time;
            // The source is set whenever ts is not empty. The start moves to the timestamp itself
            // if the first payload came more than 2.5 seconds after it, or if the projection is
            // negative and spans more than 30 minutes.
            const bool reanchor = d > kClockBackLimit || (stamp < 0 && source->time > referenceTime + 1800000);
            if (reanchor || stamp < 0) {
                if (reanchor) {
                    stamp = ToInt64(source->value);
                    // Has to be computed before the list shrinks to one entry, since the number of
                    // entries raises the result.
                    const float confidence = ListConfidence(p);
                    p.resize(1);
                    p.front().time = source->time;
                    p.front().confidence = confidence;
                    r[0] = source->time;
                    referenceTime = source->time;
                } else {
                    // Moves the reference forward to where the timestamp reads zero: a stamp of
                    // -2000 shifts it by 2000.
                    referenceTime -= stamp;
                    stamp = 0;
                }
                // The corrected time applies to the payload as well, so the payload goes out again
                // ahead of its timestamp.
                sendPayload(true);
                payloadPending_ = true;
            }
            out.kind = 1;
            out.text = kTimestampText;
            out.value = AL::Type::Int128(static_cast<long long>(stamp));
            out.time = FromMilliseconds(referenceTime, seconds_);
            out.delay = 0;
            out.confidence = ListConfidence(ts);
            if (final || payloadPending_) {
                result = std::max(result, Deliver(out, now));
            } else {
                event.delay = 0;
                // A timestamp that follows an already reported payload bypasses Deliver, so it
                // does not restart the repeat window.
                result = std::max(result, OnLayerEvent(forced ? out : event));
            }
            timestampPending_ = useSaved;
            if (!timestamps_.empty()) {
                if (useSaved) {
                    payloadPending_ = true;
                    savedPayloads_.clear();
                    savedTimestamps_.clear();
                    savedReference_[0] = savedReference_[1] = 0;
                } else {
                    // Keeps one timestamp as the base for the tolerance check in Interpret, as the
                    // current list is emptied next.
                    savedTimestamps_.assign(1, timestamps_.back());
                    timestamps_.clear();
                    payloadPending_ = false;
                }
            } else {
                payloadPending_ = useSaved;
                if (useSaved) {
                    savedPayloads_.clear();
                    savedTimestamps_.clear();
                    savedReference_[0] = savedReference_[1] = 0;
                }
            }
        } else {
            payloadPending_ = useSaved;
            if (useSaved) {
                savedPayloads_.clear();
                savedTimestamps_.clear();
                savedReference_[0] = savedReference_[1] = 0;
            }
        }
        // With a payload present, neither state holds any longer, so the next event of kind 3 or 4
        // counts as new.
        notMarkedIdle_ = true;
        unidentifiedIdle_ = true;
    } else if (!forced) {
        return 0;
    }

    if (!forced) return result;
    if (event.kind == 3 || event.kind == 4) {
        ApplyDelay(event);
        const bool idle = event.kind == 3 ? notMarkedIdle_ : unidentifiedIdle_;
        // Skips a state already reported with the same time. The idle mark was set above if a
        // payload list was just handled, so a state that ends a reading goes out.
        if (event.time != lastStateTime_ || idle) result = std::max(result, Deliver(event, now));
        lastStateTime_ = event.time;
        payloads_.clear();
        timestamps_.clear();
        savedPayloads_.clear();
        savedTimestamps_.clear();
        notMarkedIdle_ = event.kind != 3;
        unidentifiedIdle_ = event.kind != 4;
        payloadPending_ = true;
        timestampPending_ = true;
    } else {
        // A negative time marks the stored states as outdated; Tick then falls back to
        // lastStateTime_.
        lastNotMarked_.time = -1;
        lastUnidentified_.time = -1;
        if (useSaved) {
            savedPayloads_.clear();
            savedTimestamps_.clear();
            payloadPending_ = true;
            timestampPending_ = true;
        }
    }
    return result;
}

bool PayloadEventManager::Tick(std::int64_t now) {
    if (mode_ != 1) return false;
    const std::int64_t n = ToMilliseconds(now, seconds_);
    const bool due = IsDue(n);
    // Tells whether a waiting payload or the repeat window made the report due. In the window case
    // Emit gets its final flag, which sends the payload again although it is no longer pending.
    const bool byPayload = !(notMarkedIdle_ && lastDelivery_ == 0) ? (payloadPending_ && !payloads_.empty()) : true;
    if (!due) return false;
    // With no payload and a state already reported, that state is what gets repeated.
    if (payloads_.empty() && (!notMarkedIdle_ || !unidentifiedIdle_)) {
        LayerEvent state;
        const bool unidentified = !unidentifiedIdle_;
        state.kind = unidentified ? 4 : 3;
        state.text = unidentified ? kUnidentifiedText : kNotMarkedText;
        state.layer = -1;
        state.continues = true;
        const std::int64_t stored = unidentified ? lastUnidentified_.time : lastNotMarked_.time;
        state.time = stored >= 0 ? stored : lastStateTime_;
        Emit(state, true, false, !byPayload, n);
    } else {
        LayerEvent empty;
        Emit(empty, true, false, !byPayload, n);
    }
    // True means that a report was due, whatever Emit then delivered.
    return true;
}
