#pragma once

// The watermark stage for chunks of FC stereo frames: the audio thread's
// path. Every chunk is handed to the embedder as 32-bit integers with the
// host's full scale (+-1.0) at +-2^29, two bits below the integers' own top,
// so that a float host's samples up to about +-4.0 (12 dB above full scale)
// reach the embedder and come back unclipped while marking. The embedder
// takes its level from its own full scale, 2^31, and so marks the host's
// audio as if it were 12 dB quieter than the same file through the embedder
// library: the two marks differ a little in energy. The output ring gives
// back the chunk the embedder watermarked a constant delay earlier. While no
// watermarked chunk is due (delay building up, live underrun, file-mode
// output late, session not running) the chunk's output is the default
// output: the input, or silence with QUORVEL_SilentOnError.
//
// The audio thread allocates nothing here and takes no lock but the stage
// mutex by try-lock and, in file mode, the ring mutex for the bounded wait.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "StageCore.hpp"
#include "plugin/host/Logging.hpp"
#include "plugin/stage/EmbedderErrorText.hpp"
#include "plugin/stage/StageConstants.hpp"
#include "plugin/stage/ThreadTuning.hpp"

namespace quorvel::LUMO_STAGE_NS {

// The output of file mode may come this late before the chunk gives up.
inline constexpr int64_t kFileModeWait = 100'000'000;  // ns
// About once a second of audio (in frames) the live time code is checked
// against the wall clock.
inline constexpr int32_t kResynchronisationCheckFrames = 47999;
inline constexpr int64_t kRegularResynchronisation = 43200;  // s
inline constexpr double kDriftLimit = 10.0;                  // s
inline constexpr int kResynchronisationNotAllowed = 81;

// Host samples of +-1.0 are +-2^29 on the embedder's side. The largest float
// below 2^31 (about +4.0 of the host's) is the highest a sample goes, -2^31
// (-4.0) the lowest.
inline constexpr float kEmbedderFullScale = 536870912.0f;
inline constexpr float kEmbedderHighest = 2147483520.0f;
inline constexpr float kEmbedderLowest = -2147483648.0f;

// One host sample as the embedder takes it. Whatever the host sends, the
// conversion stays defined: beyond the integers' range (the infinities too)
// the sample is limited to it, and a NaN, which has no level, is silence.
// Written as selects so that the loop over a chunk still vectorises.
inline int32_t ToEmbedderSample(float sample) {
    float v = sample * kEmbedderFullScale;
    v = v > kEmbedderHighest ? kEmbedderHighest : v;
    v = v < kEmbedderLowest ? kEmbedderLowest : v;
    v = v == v ? v : 0.0f;
    return static_cast<int32_t>(v);
}

inline const char* LogName(const std::string& name) { return name.empty() ? "(null)" : name.c_str(); }

template <int FC>
class WatermarkStageBase : public StageCore {
public:
    static constexpr int kSamples = 2 * FC;
    static constexpr uint32_t kChunkSamples = 2 * FC;
    static constexpr int kRefillReserve = RefillReserve(FC);

    WatermarkStageBase(CCloudProcessing& instance, CCloudState& state) : StageCore(instance, state, FC) {}

    void Process(const float* input, float* output) override { RunBlock(input, output); }

    void ProcessAlt(const float* const input[2], float* const output[2]) override {
        alignas(64) float in[kSamples];
        alignas(64) float out[kSamples];
        for (int i = 0; i < FC; ++i) {
            in[2 * i] = input[0][i];
            in[2 * i + 1] = input[1][i];
        }
        RunBlock(in, out);
        for (int i = 0; i < FC; ++i) {
            output[0][i] = out[2 * i];
            output[1][i] = out[2 * i + 1];
        }
    }

    void RunBlock(const float* input, float* output) {
        TakePendingConfiguration();
        alignas(64) float dry[kSamples];
        alignas(64) float processing[kSamples];
        std::memcpy(dry, input, sizeof(dry));
        std::memcpy(processing, input, sizeof(processing));
        if (!IsFinite(Sum(processing))) {
            QUORVEL_LOG_RT(WARN, " Got invalid process input -> injecting silence");
            std::memset(processing, 0, sizeof(processing));
        }
        if (forced_.load(std::memory_order_relaxed) != 0) {
            std::memcpy(output, processing, sizeof(processing));
        } else {
            alignas(64) float processed[kSamples];
            ProcessBlockChecked(processed, processing);
            const bool active = IsOperating();
            crossfade_.active.store(active, std::memory_order_relaxed);
            CrossFadeInto(output, dry, processed, active);
        }
        PublishOutputCheck();
    }

private:
    static float Sum(const float* samples) {
        float sum = 0.0f;
        for (int i = 0; i < kSamples; ++i) sum += samples[i];
        return sum;
    }
    static bool IsFinite(float sum) { return !(std::fabs(sum) > std::numeric_limits<float>::max()) && sum == sum; }

    void ProcessBlockChecked(float* output, const float* input) {
        ProcessBlock(output, input);
        applied_.outputInvalid = !IsFinite(Sum(output));
    }

    // The session part of a chunk.
    void ProcessBlock(float* output, const float* input) {
        AudioConfiguration& c = applied_;
        SessionController& controller = controller_;
        if (c.silentOnError) {
            std::memset(output, 0, kSamples * sizeof(float));
        } else {
            std::memcpy(output, input, kSamples * sizeof(float));
        }
        EmbedderSession* s = c.session;
        if (!c.appliedOn || s == nullptr) return;
        const CloudWmStatus status = s->Status();
        if (status != CloudWmStatus::Ready && status != CloudWmStatus::Running) return;
        AudioUse use(*s);
        if (!use || !s->IsInitialized()) return;

        const bool fileMode = controller.FileMode();
        RecordThreadTuning(*s, c, fileMode);
        if (!fileMode && !s->noResynchronisation.load(std::memory_order_relaxed)) {
            s->resynchronisationCounter += FC;
            if (s->resynchronisationCounter > kResynchronisationCheckFrames && !CheckResynchronisation(*s)) return;
        }
        if (status == CloudWmStatus::Running && s->framesFed >= StartDelay(FC, fileMode)) ReadOutput(*s, output);

        alignas(64) int32_t pcm[kSamples];
        for (int i = 0; i < kSamples; ++i) pcm[i] = ToEmbedderSample(input[i]);
        const int result = s->AddAudioBuffer(reinterpret_cast<const char*>(pcm), sizeof(pcm), &controller);
        if (result != 0) {
            QUORVEL_LOG_RT(ERROR, LogName(controller.Name())
                                      << ": AddAudioBuffer error " << result << ": " << EmbedderErrorText(result));
            s->SetStatus(CloudWmStatus::WMError);
            s->framesFed = 0;
            return;
        }
        s->SetStatus(CloudWmStatus::Running);
        if (s->framesSinceClockStart == 0) s->audioClockStart = controller.Clocks().wallSeconds();
        s->framesSinceClockStart += FC;
        if (s->framesFed <= 2147483646 - FC) s->framesFed += FC;
    }

    // Takes the chunk due from the ring, or leaves the default output.
    void ReadOutput(EmbedderSession& s, float* output) {
        SessionController& controller = controller_;
        const uint32_t held = s.RingCount();
        if (controller.FileMode()) {
            if (held < kChunkSamples && !s.WaitForRing(kChunkSamples, kFileModeWait)) {
                QUORVEL_LOG_RT(ERROR, LogName(controller.Name()) << ": Waiting Quorvel packet FAILED");
                return;
            }
        } else if (!s.underrun) {
            if (held < kChunkSamples) {
                s.underrun = true;
                const int64_t total = s.underrunTotal.fetch_add(1) + 1;
                if (controller.underrunLimiter.Pass(controller.Clocks().monotonicNanoseconds(), kFiveSecondWindow, 3)) {
                    QUORVEL_LOG_RT(WARN, LogName(controller.Name())
                                             << ": Quorvel underrun, bypass until refill (total " << total << ")");
                }
                return;
            }
        } else {
            if (held < 2 * static_cast<uint32_t>(kRefillReserve)) return;
            s.TrimRing(2 * kRefillReserve);
            s.underrun = false;
            if (controller.refillLimiter.Pass(controller.Clocks().monotonicNanoseconds(), kFiveSecondWindow, 3)) {
                QUORVEL_LOG_RT(INFO, LogName(controller.Name()) << ": Quorvel queue refilled, resume");
            }
        }
        alignas(64) int32_t pcm[kSamples];
        s.ReadRing(pcm, kChunkSamples);
        for (int i = 0; i < kSamples; ++i) output[i] = static_cast<float>(pcm[i]) * (1.0f / kEmbedderFullScale);
    }

    void RecordThreadTuning(EmbedderSession& s, const AudioConfiguration& c, bool fileMode) {
        SessionController& controller = controller_;
        const int64_t now = controller.Clocks().monotonicNanoseconds();
        if (controller.tuningRecorded && now - controller.lastTuningRecording <= kOneSecondWindow) return;
        controller.lastTuningRecording = now;
        controller.tuningRecorded = true;
        s.audioThreadScheduling.store(GetCurrentThreadScheduling().Pack(), std::memory_order_relaxed);
        s.proAudioRequested.store(c.proAudio && !fileMode, std::memory_order_relaxed);
        uint64_t affinity = 0;
        if (!fileMode) {
            const auto requested = static_cast<int64_t>(c.affinity);
            affinity = requested > 0 ? c.affinity : requested < 0 ? GetCurrentThreadAffinity() : 0;
        }
        s.requestedAffinity.store(affinity, std::memory_order_relaxed);
    }

    // False when the chunk stops here (the resynchronisation failed).
    bool CheckResynchronisation(EmbedderSession& s) {
        SessionController& controller = controller_;
        s.resynchronisationCounter = 0;
        const int64_t now = controller.Clocks().wallSeconds();
        if (static_cast<double>(now - s.lastResynchronisation) >= static_cast<double>(kRegularResynchronisation)) {
            QUORVEL_LOG_RT(INFO, LogName(controller.Name()) << " regular resynch (" << 12 << " "
                                                            << "hours"
                                                            << ")");
            return Resynchronise(s, now);
        }
        if (s.framesSinceClockStart != 0) {
            const double drift = std::fabs(static_cast<double>(now - s.audioClockStart) -
                                           static_cast<double>(s.framesSinceClockStart / kStageSampleRate));
            if (drift >= kDriftLimit) {
                QUORVEL_LOG_RT(INFO, LogName(controller.Name())
                                         << " time drifted or changed (" << drift << " sec), resynch");
                return Resynchronise(s, now);
            }
        }
        return true;
    }

    bool Resynchronise(EmbedderSession& s, int64_t now) {
        SessionController& controller = controller_;
        const int result = s.ResynchronizeTimecode();
        if (result == 0) {
            s.audioClockStart = 0;
            s.framesSinceClockStart = 0;
            s.lastResynchronisation = now;
            return true;
        }
        if (result == kResynchronisationNotAllowed) {
            if (controller.resynchronisationLimiter.Pass(controller.Clocks().monotonicNanoseconds(), kMinuteWindow,
                                                         1)) {
                QUORVEL_LOG_RT(WARN, LogName(controller.Name()) << ": Resynch not allowed");
            }
            return true;
        }
        QUORVEL_LOG_RT(ERROR, LogName(controller.Name())
                                  << ": Resynch error " << result << ": " << EmbedderErrorText(result));
        s.SetStatus(CloudWmStatus::SyncError);
        s.framesFed = 0;
        return false;
    }

    // The crossfade between the dry copy and the processed chunk, into the
    // host's output (the input was copied before, so the two may be one).
    void CrossFadeInto(float* output, const float* dry, const float* processed, bool active) {
        CrossFade& f = crossfade_;
        int32_t state = f.state.load(std::memory_order_relaxed);
        if (state == CrossFade::Initial) {
            if (active) {
                f.target = 1.0f;
                f.position = CrossFade::kFadeFrames;
                state = CrossFade::Processed;
            } else {
                f.target = 0.0f;
                f.position = 0;
                state = CrossFade::Dry;
            }
            std::memcpy(output, active ? processed : dry, kSamples * sizeof(float));
        } else {
            if (state == CrossFade::Processed && !active) {
                state = CrossFade::FadingOut;
                f.target = 0.0f;
            } else if (state == CrossFade::Dry && active) {
                state = CrossFade::FadingIn;
                f.target = 1.0f;
            }
            switch (state) {
                case CrossFade::Processed:
                    std::memcpy(output, processed, kSamples * sizeof(float));
                    break;
                case CrossFade::Dry:
                    std::memcpy(output, dry, kSamples * sizeof(float));
                    break;
                case CrossFade::FadingOut:
                    if (f.position == 0) {
                        std::memcpy(output, dry, kSamples * sizeof(float));
                        state = CrossFade::Dry;
                    } else {
                        Mix(output, dry, processed, -1);
                        if (f.position == 0) state = CrossFade::Dry;
                    }
                    break;
                case CrossFade::FadingIn:
                    if (f.position == CrossFade::kFadeFrames) {
                        std::memcpy(output, processed, kSamples * sizeof(float));
                        state = CrossFade::Processed;
                    } else {
                        Mix(output, dry, processed, +1);
                        if (f.position == CrossFade::kFadeFrames) state = CrossFade::Processed;
                    }
                    break;
            }
        }
        f.state.store(state, std::memory_order_relaxed);
    }

    // One ramp of FC gains from the fade's position, one frame a step, each
    // within 0 to 1; the position moves on by FC frames (within the fade).
    void Mix(float* output, const float* dry, const float* processed, int direction) {
        CrossFade& f = crossfade_;
        const int32_t start = f.position;
        for (int i = 0; i < FC; ++i) {
            int32_t at = start + direction * (i + 1);
            at = at < 0 ? 0 : at > CrossFade::kFadeFrames ? CrossFade::kFadeFrames : at;
            const float gain = static_cast<float>(at) / CrossFade::kFadeFrames;
            output[2 * i] = gain * processed[2 * i] + (1.0f - gain) * dry[2 * i];
            output[2 * i + 1] = gain * processed[2 * i + 1] + (1.0f - gain) * dry[2 * i + 1];
        }
        const int32_t end = start + direction * FC;
        f.position = end < 0 ? 0 : end > CrossFade::kFadeFrames ? CrossFade::kFadeFrames : end;
    }
};

// The stage made by CreateStages: its session is started once, when it is
// made, and keeps that configuration.
template <int FC>
class WatermarkStage final : public WatermarkStageBase<FC> {
public:
    using WatermarkStageBase<FC>::WatermarkStageBase;
    void OnStateLoaded() override {}
    void OnSettingsChanged() override {}
};

}  // namespace quorvel::LUMO_STAGE_NS
