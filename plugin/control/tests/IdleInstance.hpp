#pragma once

// An instance over an engine that does nothing: for the fuzz targets and the
// benchmarks, which drive the control side alone.

#include <memory>

#include "plugin/control/CloudProcessing.hpp"

namespace control_test {

class IdleEngine final : public quorvel::ProcessingEngine {
public:
    void Process(const float*, float*) override {}
    void ProcessAlt(const float* const*, float* const*) override {}
    void SetContext(std::shared_ptr<quorvel::CPreset_Provider>) override {}
    void OnSettingsChanged() override {}
    void GetStatus() override {}
};

class IdleInstance final : public quorvel::CCloudProcessing {
public:
    explicit IdleInstance(bool file_mode = false) : CCloudProcessing(file_mode, quorvel::Parameters{}) {
        CreateProcessor(64);
    }
    void CreateProcessor(uint32_t frames) override {
        SetProcessChunkFrames(frames);
        AttachEngine(&engine_);
    }

private:
    IdleEngine engine_;
};

}  // namespace control_test
