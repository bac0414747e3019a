#pragma once

// What the entries' tests share: the host's log through our host's recorder,
// the tests' stage reset for every test, parameters and instances made and
// freed through the entries, and audio buffers aligned as the host aligns them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestStage.hpp"
#include "plugin/entries/Entries.hpp"
#include "plugin/host/LogOutputs.hpp"
#include "plugin/host/Logging.hpp"
#include "test_helpers/TempDirTest.hpp"
#include "test_helpers/WaitUntil.hpp"
#include "tools/host/LogRecorder.hpp"
#include "tools/host/PluginModule.hpp"

namespace entries_test {

// The recorded host log lines of one level (all levels for 0) holding `part`.
inline std::vector<std::string> LogLines(int level, const std::string& part = "") {
    std::vector<std::string> found;
    for (const lumo::host::LogLine& line : lumo::host::LogRecorder::Instance().Lines()) {
        if ((level == 0 || line.level == level) && line.text.find(part) != std::string::npos) {
            found.push_back(line.text);
        }
    }
    return found;
}

struct ParametersDeleter {
    void operator()(quorvel::Parameters* parameters) const { quorvel::plugquorvel_DeleteParameters(parameters); }
};
using ParametersHandle = std::unique_ptr<quorvel::Parameters, ParametersDeleter>;

inline ParametersHandle MakeParameters(const std::map<std::string, std::string>& values = {}) {
    ParametersHandle parameters(quorvel::plugquorvel_NewParameters());
    for (const auto& [key, value] : values) {
        quorvel::plugquorvel_SetParameter(parameters.get(), key.c_str(), value.c_str());
    }
    return parameters;
}

struct InstanceDeleter {
    void operator()(quorvel::PluginInstance* instance) const { quorvel::plugquorvel_DeleteInstance(instance); }
};
using InstanceHandle = std::unique_ptr<quorvel::PluginInstance, InstanceDeleter>;

// A chunk of interleaved stereo samples on a 64-byte boundary, as the host
// hands them over.
class AlignedSamples : public lumo::host::AudioChunk {
public:
    explicit AlignedSamples(std::size_t frames, float fill = 0.0f) : AudioChunk(frames) {
        for (std::size_t i = 0; i < Size(); ++i) Data()[i] = fill;
    }
    float& operator[](std::size_t i) { return Data()[i]; }
    std::size_t Size() const { return 2 * Frames(); }
    std::vector<float> Copy() const { return {Data(), Data() + Size()}; }
};

using test_helpers::WaitUntil;

// Every test starts with the stage's defaults, the host's log callback in
// place at DEBUG, an empty record and a directory of its own.
class EntriesTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        Control().Reset();
        quorvel::plugquorvel_SetLoggerCallback(&lumo_host_record_log);
        quorvel::plugquorvel_SetLogLevel(quorvel::DEBUG);
        quorvel::DrainRealtimeLog();
        lumo::host::LogRecorder::Instance().Clear();
    }

    std::filesystem::path TempDir() const { return dir_; }

    // An instance over the tests' stage, in volatile memory unless a
    // storage path is given.
    InstanceHandle Create(const std::map<std::string, std::string>& options = {}, unsigned frames = 64,
                          const char* name = "A", const char* storage_path = nullptr,
                          const quorvel::HostServiceTable* services = nullptr) {
        ParametersHandle parameters = MakeParameters(options);
        return InstanceHandle(quorvel::plugquorvel_CreateInstance3(services, nullptr, name, nullptr, nullptr,
                                                                   storage_path, parameters.get(), frames));
    }
};

}  // namespace entries_test
