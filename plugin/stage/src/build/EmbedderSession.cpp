/*
 * Moves watermarked audio from the library's output thread to the audio thread through a ring of
 * samples, and turns library events into log lines and the current identifier. OnData advances the
 * write index while ReadRing and TrimRing advance the read index; each side publishes its index
 * with release order and the other loads it with acquire, so the samples need no lock. WaitForRing
 * sleeps until OnData signals that enough samples are held.
 */
#include "EmbedderSession.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "online/OnlineClient.hpp"
#include "plugin/host/Logging.hpp"
#include "plugin/stage/ThreadTuning.hpp"

namespace quorvel::LUMO_STAGE_NS {

namespace {

constexpr char kIdentifierEvent[] = "Start watermarking using ID";

int64_t MonotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* NameOf(const std::string& name) { return name.empty() ? "(null)" : name.c_str(); }

}  // namespace

EmbedderSession::EmbedderSession(std::string name) : name_(std::move(name)) {}

// The embedder is closed here, ahead of the base destructor, while the object is still a whole
// session: events and audio that the library delivers as it finishes still reach OnEvent and
// OnData with the ring in place.
EmbedderSession::~EmbedderSession() {
    if (HasEmbedder() && IsInitialized()) {
        // A file job that nobody ended (the stage made at creation, an
        // instance deleted without termination) did not run to its end; the
        // library needs that said before it finishes the job's report.
        if (!IsLive()) SetReportStatus(false, true);
        Finalize(nullptr);
    }
    if (HasEmbedder()) Destroy();
}

void EmbedderSession::OnEvent(const QuorvelMedia::EmbedderEvent* event) {
    if (event == nullptr) return;
    const char* message = event->message;
    // The libraries name the switch of their own settings; the plug-in's
    // users have the environment variable.
    if (message != nullptr && std::strcmp(message, OnlineService::kPlainHttpRefusedText) == 0) {
        message = kPlainHttpRefusedText;
    }
    if (eventLogging.load()) {
        const int32_t level = event->type == 0 ? INFO : event->type == 1 ? WARN : event->type == 2 ? ERROR : VERB;
        QUORVEL_LOG(level, NameOf(name_) << " QUORVEL_LUMO: " << (message != nullptr ? message : "(null)") << "("
                                         << static_cast<int>(event->code) << ")");
    }
    // This part runs with event logging off too. For a message ending in "ID 42" the identifier
    // becomes 42; without digits after the prefix the old one stays.
    if (message == nullptr || std::strncmp(message, kIdentifierEvent, sizeof(kIdentifierEvent) - 1) != 0) return;
    // A signed decimal number follows, perhaps after white space; one out of
    // range changes nothing.
    const char* number = message + sizeof(kIdentifierEvent) - 1;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    const long long identifier = std::strtoll(number, &end, 10);
    if (end == number || errno == ERANGE) return;
    currentIdentifier.exchange(identifier);
}

void EmbedderSession::ApplyThreadTuning() {
    const uint64_t recorded = audioThreadScheduling.load(std::memory_order_relaxed);
    // Each setting is recorded as applied before the call that applies it, so a value is tried
    // once and not again with every buffer.
    if (recorded != appliedScheduling.load(std::memory_order_relaxed)) {
        appliedScheduling.store(recorded, std::memory_order_relaxed);
        SetCurrentThreadScheduling(ThreadScheduling::Unpack(recorded));
    }
    if (proAudioRequested.load(std::memory_order_relaxed) && !g_proaudio_joined) {
        g_proaudio_joined = true;
        JoinProAudioScheduling();
    }
    const uint64_t affinity = requestedAffinity.load(std::memory_order_relaxed);
    if (g_applied_affinity != affinity) {
        g_applied_affinity = affinity;
        if (affinity != 0) SetCurrentThreadAffinity(affinity);
    }
}

void EmbedderSession::OnData(const char* data, uint64_t bytes, const void*) {
    ApplyThreadTuning();
    if (bytes % 8 != 0) {
        QUORVEL_LOG_RT(ERROR, NameOf(name_) << ":Internal error Quorvel lib returned data size " << bytes
                                            << " not a multiple of one frame (" << 8 << " bytes)");
        return;
    }
    const uint64_t offered = bytes / 4;
    const uint32_t write = writeIndex_.load(std::memory_order_relaxed);
    // Rounded down to whole stereo frames, so that the channels stay in step: with 5 samples free,
    // 4 are taken.
    const uint32_t free = (kRingSamples - Distance(readIndex_.load(std::memory_order_acquire), write)) & ~1u;
    const uint32_t stored = static_cast<uint32_t>(std::min<uint64_t>(offered, free));
    // The copy splits where the ring ends. With the write index at 34800 and 20 samples to store,
    // at is 17392, so 16 go to the end and 4 to the start, and the index becomes 34820 % 34816 =
    // 4.
    const uint32_t at = write < kRingSamples ? write : write - kRingSamples;
    const uint32_t first = std::min(stored, kRingSamples - at);
    if (stored > 0) {
        std::memcpy(ring_ + at, data, first * sizeof(int32_t));
        std::memcpy(ring_, data + first * sizeof(int32_t), (stored - first) * sizeof(int32_t));
    }
    writeIndex_.store((write + stored) % kIndexModulo, std::memory_order_release);

    // The samples and the index are not written under the mutex; taking it
    // orders the wake-up after a waiter's check of the ring.
    { std::lock_guard<std::mutex> lock(ringMutex_); }
    ringCondition_.notify_all();

    // What does not fit is the newest audio; the samples already held stay. Two samples make a
    // frame, so 960 dropped samples are logged as 480 frames.
    if (offered > stored) {
        const int64_t dropped = static_cast<int64_t>(offered - stored);
        const int64_t total = droppedTotal_.fetch_add(dropped, std::memory_order_relaxed) + dropped;
        if (overflowLimiter_.Pass(MonotonicNanoseconds(), kFiveSecondWindow, 1)) {
            QUORVEL_LOG_RT(ERROR, NameOf(name_) << ": output queue overflow, dropped " << dropped / 2
                                                << " frames (total " << total / 2 << ")");
        }
    }
}

void EmbedderSession::ReadRing(int32_t* out, uint32_t samples) {
    const uint32_t read = readIndex_.load(std::memory_order_relaxed);
    const uint32_t at = read < kRingSamples ? read : read - kRingSamples;
    const uint32_t first = std::min(samples, kRingSamples - at);
    std::memcpy(out, ring_ + at, first * sizeof(int32_t));
    std::memcpy(out + first, ring_, (samples - first) * sizeof(int32_t));
    readIndex_.store((read + samples) % kIndexModulo, std::memory_order_release);
}

void EmbedderSession::TrimRing(uint32_t keep) {
    const uint32_t held = RingCount();
    if (held <= keep) return;
    // With 1000 held and 200 to keep, the read index moves on by 800. A write that lands after the
    // count was taken leaves more than keep, never fewer.
    const uint32_t read = readIndex_.load(std::memory_order_relaxed);
    readIndex_.store((read + held - keep) % kIndexModulo, std::memory_order_release);
}

bool EmbedderSession::WaitForRing(uint32_t samples, int64_t timeoutNanoseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNanoseconds);
    std::unique_lock<std::mutex> lock(ringMutex_);
    // The predicate is tested before any sleep, so a ring that holds enough returns at once, and a
    // wake-up with too few samples goes back to waiting for the same deadline.
    ringCondition_.wait_until(lock, deadline, [&] { return RingCount() >= samples; });
    lock.unlock();
    return RingCount() >= samples;
}

}  // namespace quorvel::LUMO_STAGE_NS
