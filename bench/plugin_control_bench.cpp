// Control requests through CCloudProcessing::ProcessJson: a "get" of the
// whole tree and a "change" that finds nothing new, each with its parse,
// status refresh (at most once per 16 ms), tree pass and answer text.
// Figures are µs per request.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "IdleInstance.hpp"
#include "plugin/control/CloudProcessing.hpp"

namespace {

using namespace quorvel;

// A typical tree: a channel list and the settings filled in.
void FillTree(CCloudState& state) {
    state.settings.on = true;
    state.settings.channelname = "Channel 3";
    state.settings.online_login = "operator";
    state.settings.online_passwd = "secret";
    state.vu.status = CloudWmStatus::Running;
    state.vu.cur_id = 123456789;
    state.vu.cur_channel = "Channel 3";
    for (int i = 1; i <= 8; ++i) state.vu.channels_name.push_back("Channel " + std::to_string(i));
}

void Request(benchmark::State& state, const char* request) {
    control_test::IdleInstance instance;
    FillTree(instance.State());
    CCloudState copy;
    bool resend_all = true;
    bool changed = false;
    instance.ProcessJson(R"({"change":null})", copy, resend_all, changed);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string answer = instance.ProcessJson(request, copy, resend_all, changed);
        bytes = answer.size();
        benchmark::DoNotOptimize(answer.data());
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_GetWholeTree(benchmark::State& state) { Request(state, R"({"get":null})"); }
BENCHMARK(BM_GetWholeTree)->Unit(benchmark::kMicrosecond);

void BM_ChangeWithoutChanges(benchmark::State& state) { Request(state, R"({"change":null})"); }
BENCHMARK(BM_ChangeWithoutChanges)->Unit(benchmark::kMicrosecond);

}  // namespace
