/*
 * Checks two sides of a control instance: metadata that is stored and announced to the host, and
 * auxiliary audio outputs whose buffers are sized from sample rates. The metadata tests start the
 * update activity on a fake host table, so that a set or remove shows up as a counted signal on
 * the event made at start. The output tests feed a list through CollectAuxOutputs, call
 * BuildAuxOutputs and then inspect the list the instance keeps. Signal counts and the log recorder
 * are shared by the whole process, so they have to be cleared before a test or case relies on
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ControlTestSupport.hpp"
#include "plugin/control/MetadataStore.hpp"

namespace {

using namespace quorvel;
using control_test::CaptureLog;
using control_test::LogLines;
using control_test::TestInstance;

// A host table whose manual events count their signals and never run.
struct CountingEvents {
    // The host table takes plain function pointers that carry no object, so the counts live in a
    // static map. Two CountingEvents alive at once would share it.
    static std::map<void*, int>& Signals() {
        static std::map<void*, int> signals;
        return signals;
    }
    static void* Create(void*, HostManualEventCallback, void*) {
        void* handle = new int(0);
        // Registers the handle before any signal, so an event that was never signalled still
        // counts in the size of the map.
        Signals()[handle] = 0;
        return handle;
    }
    static void Destroy(void* handle) {
        // Dropping the entry also drops its count: Total covers the events that are still alive,
        // and an empty map means that each one was destroyed.
        Signals().erase(handle);
        delete static_cast<int*>(handle);
    }
    static void Signal(void* handle) { ++Signals()[handle]; }
    static int Total() {
        int total = 0;
        for (const auto& [handle, count] : Signals()) total += count;
        return total;
    }

    CountingEvents() {
        // Forgets handles left by an earlier test, which would otherwise add to Total.
        Signals().clear();
        table.create_manual_event = &Create;
        table.destroy_manual_event = &Destroy;
        table.signal_manual_event = &Signal;
    }
    // The services get the address of the table inside this object. The tests declare the host
    // before the instance, so it is destroyed after it.
    std::shared_ptr<HostServices> Services() { return std::make_shared<HostServices>(&table, nullptr, "[t] "); }

    HostServiceTable table{};
};

TEST(MetadataTest, StoredNames) {
    // The name is what follows the first dot, so "x.y.z" gives "y.z" and "x." gives an empty name.
    // A key without a dot is kept whole.
    const std::pair<const char*, const char*> cases[] = {
        {"show.title", "title"}, {"title", "title"}, {"x.y.z", "y.z"}, {".y", "y"}, {"x.", ""}, {"", ""}};
    for (const auto& [key, name] : cases) EXPECT_EQ(StoredMetadataName(key), name) << key;
}

TEST(MetadataTest, StoresRemovesAndSignals) {
    CountingEvents host;
    TestInstance instance(false, Parameters{});
    ASSERT_TRUE(instance.StartUpdate(host.Services()));
    using Item = MetadataStore::MetadataItem;
    // The steps run in order on one instance and build on each other. The signal count is
    // cumulative, while expected lists just the names worth checking after that step.
    struct Step {
        std::function<void()> run;
        int signals;  // in total afterwards
        std::map<std::string, Item> expected;
    };
    // Prefixes do not separate entries: removing "other.title" hits the "title" that "prog.title"
    // stored. The removed entry stays findable with an empty value. Removing a name that was never
    // stored returns false and leaves the count at 3.
    const Step steps[] = {
        {[&] { instance.SetMetadata("prog.title", "News"); }, 1, {{"title", {"News", false, false}}}},
        {[&] { EXPECT_TRUE(instance.RemoveMetadata("other.title")); }, 2, {{"title", {"", false, true}}}},
        {[&] { instance.SetMetadata("plain", "v"); }, 3, {{"plain", {"v", false, false}}}},
        {[&] { EXPECT_FALSE(instance.RemoveMetadata("x.never")); }, 3, {}},
        {[&] {
             // Both keys reduce to "a". One value survives, and the call signals once, not once
             // per key.
             instance.SetMetadataMulti({{".a", "1"}, {"x.a", "2"}});
         },
         4,
         {{"a", {"2", false, false}}}},
        {[&] {
             instance.SetMetadataMulti({{".b", "1"}});
         },
         5,
         {{"b", {"1", false, false}}}},
        {[&] {
             // Here "x.c" and "y.c" collide and the value "1" is kept, unlike the pair above where
             // "2" stays. Removing the unknown "z.d" creates no entry, which the check for "d"
             // after the loop confirms.
             instance.SetMetadataMulti({{"x.c", "1"}, {"y.c", "2"}, {"z.d", std::nullopt}});
         },
         6,
         {{"c", {"1", false, false}}}},
        {[&] {
             // A multi call with an unknown removal still signals, from 6 to 7, although the
             // single RemoveMetadata did not. The empty call in the next step leaves the count at
             // 7.
             instance.SetMetadataMulti({{"n.never", std::nullopt}});
         },
         7,
         {}},
        {[&] { instance.SetMetadataMulti({}); }, 7, {}},
        {[&] {
             // A removal and a new value in one call share one signal, and "title" loses the
             // removed mark it got in the second step.
             instance.SetMetadataMulti({{"p.b", std::nullopt}, {"title", "Again"}});
         },
         8,
         {{"b", {"", false, true}}, {"title", {"Again", false, false}}}},
    };
    for (const Step& step : steps) {
        step.run();
        EXPECT_EQ(CountingEvents::Total(), step.signals);
        for (const auto& [name, item] : step.expected) {
            const std::optional<Item> stored = instance.Metadata().Find(name);
            ASSERT_TRUE(stored) << name;
            EXPECT_EQ(stored->value, item.value) << name;
            EXPECT_EQ(stored->removed, item.removed) << name;
            EXPECT_FALSE(stored->taken) << name;
        }
    }
    EXPECT_FALSE(instance.Metadata().Find("never"));
    EXPECT_FALSE(instance.Metadata().Find("d"));
    // Sorted before comparing, so the test does not depend on the order PendingKeys returns. No
    // step takes an item, so all five names are still pending.
    std::vector<std::string> pending = instance.Metadata().PendingKeys();
    std::sort(pending.begin(), pending.end());
    EXPECT_EQ(pending, (std::vector<std::string>{"a", "b", "c", "plain", "title"}));  // removed ones too
    EXPECT_TRUE(instance.GetMetadataInfos().empty());
}

TEST(MetadataTest, TheUpdateActivityListensAndSignalsWhatIsPending) {
    CountingEvents host;
    TestInstance instance(false, Parameters{});
    instance.StartUpdate(host.Services());
    EXPECT_EQ(CountingEvents::Total(), 0);  // nothing pending, no signal
    instance.StopUpdate();
    EXPECT_TRUE(CountingEvents::Signals().empty());  // the event is gone

    // No event exists at this point, so the value has to wait in the store. The next start finds
    // it pending and signals its new event once.
    instance.SetMetadata("a", "1");  // stored without a listener
    instance.StartUpdate(host.Services());
    EXPECT_EQ(CountingEvents::Total(), 1);
    // A second start replaces the event; the first one no longer listens.
    instance.StartUpdate(host.Services());
    // Size 1 shows that the first event was destroyed. The new event starts at zero and reaches 1
    // because "a" is still pending; setting "b" then brings it to 2.
    ASSERT_EQ(CountingEvents::Signals().size(), 1u);
    EXPECT_EQ(CountingEvents::Signals().begin()->second, 1);
    instance.SetMetadata("b", "2");
    EXPECT_EQ(CountingEvents::Signals().begin()->second, 2);
    instance.StopUpdate();
}

// An instance whose outputs a test chooses.
class OutputsInstance : public TestInstance {
public:
    OutputsInstance() : TestInstance(false, Parameters{}) {}
    // Fills in just the description of each output. Buffers and the active flag are left at their
    // defaults for BuildAuxOutputs and the activation calls to deal with.
    std::vector<AuxOutput> CollectAuxOutputs() override {
        std::vector<AuxOutput> outputs;
        for (const auto& [name, rate, channels] : offered) {
            AuxOutput output;
            output.name = name;
            output.label = name + " label";
            output.sample_rate = rate;
            output.channels = channels;
            outputs.push_back(std::move(output));
        }
        return outputs;
    }
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> offered;
};

TEST(AuxOutputsTest, TheBaseOffersNone) {
    TestInstance instance(false, Parameters{});
    instance.BuildAuxOutputs(256, 48000);
    EXPECT_TRUE(instance.GetAuxOutputs().empty());
    EXPECT_FALSE(instance.ActivateAuxiliaryAudioID("", true));
    EXPECT_FALSE(instance.ActivateAuxiliaryAudioID("any", true));
    EXPECT_FALSE(instance.IsActivatedAuxiliaryAudioID("any"));
}

TEST(AuxOutputsTest, BuffersHoldOneChunkAtTheOutputsRate) {
    CaptureLog(ERROR);
    struct Case {
        uint32_t rate;
        uint32_t channels;
        int32_t host_rate;
        std::size_t samples;  // 0: no buffer
        const char* error;    // the logged line, or null
    };
    // Samples are chunk * rate / host rate * channels: 256 * 24000 / 48000 is 128 frames, times 2
    // channels is 256. At 44100 the chunk would be 235.2 frames, so there is no buffer and an
    // error is logged. A rate of 0 gives no buffer either, but silently.
    const Case cases[] = {
        {24000, 2, 48000, 256, nullptr},  {48000, 1, 48000, 256, nullptr},
        {96000, 2, 48000, 1024, nullptr}, {44100, 2, 48000, 0, "Bad auxiliary output sample rate ratio 44100/48000"},
        {0, 2, 48000, 0, nullptr},        {48000, 2, 0, 0, "Bad auxiliary output sample rate ratio 48000/0"},
    };
    for (const Case& c : cases) {
        // Lines from the previous case would break the exact counts below.
        lumo::host::LogRecorder::Instance().Clear();
        OutputsInstance instance;
        instance.offered = {{"main", c.rate, c.channels}, {"second", 24000, 1}};
        instance.BuildAuxOutputs(256, c.host_rate);
        // An output without a buffer keeps its place in the list, so the indexes below hold for
        // the failing cases too.
        ASSERT_EQ(instance.GetAuxOutputs().size(), 2u);
        const AuxOutput& output = instance.GetAuxOutputs()[0];
        EXPECT_EQ(output.label, "main label");
        EXPECT_EQ(output.BufferSamples(), c.samples) << c.rate;
        EXPECT_EQ(output.buffer != nullptr, c.samples != 0) << c.rate;
        if (output.buffer) {
            // Buffers start on a 64-byte boundary and are filled with zeros.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(output.buffer.get()) % 64, 0u);
            for (std::size_t i = 0; i < c.samples; ++i) ASSERT_EQ(output.buffer[i], 0.0f);
        }
        if (c.error != nullptr) {
            EXPECT_EQ(LogLines(ERROR, c.error).size(), 1u);
        } else {
            EXPECT_TRUE(LogLines(ERROR).empty()) << c.rate;
        }
        // The next output is set up all the same (no rate fits a host rate of 0).
        EXPECT_EQ(instance.GetAuxOutputs()[1].BufferSamples(), c.host_rate > 0 ? 128u : 0u);
    }
}

// The instance keeps a copy of the list it was built with; the copy reads
// the same samples and keeps them when the control base rebuilds its own.
TEST(AuxOutputsTest, ACopyOfTheListSharesItsSamples) {
    OutputsInstance instance;
    instance.offered = {{"out", 48000, 2}};
    instance.BuildAuxOutputs(64, 48000);
    // Copies the vector, but its elements share ownership of their buffers. 64 frames at equal
    // rates times 2 channels give 128 samples, so index 127 below is the last one.
    const std::vector<AuxOutput> copy = instance.GetAuxOutputs();
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy[0].name, "out");
    EXPECT_EQ(copy[0].BufferSamples(), 128u);
    EXPECT_EQ(copy[0].buffer.get(), instance.GetAuxOutputs()[0].buffer.get());

    instance.GetAuxOutputs()[0].buffer[127] = 0.5f;
    EXPECT_EQ(copy[0].buffer[127], 0.5f);
    instance.offered.clear();
    // The instance now has an empty list, so the copy alone keeps the buffer alive.
    instance.BuildAuxOutputs(64, 48000);
    EXPECT_EQ(copy[0].buffer[127], 0.5f) << "the copy still holds the samples";
}

TEST(AuxOutputsTest, ActivationReachesTheFirstOutputOfAName) {
    OutputsInstance instance;
    // Two outputs share a name to show that the first match is the one switched. Names are
    // compared with case, so "OUT" finds nothing.
    instance.offered = {{"out", 48000, 2}, {"out", 48000, 2}, {"other", 0, 0}};
    instance.BuildAuxOutputs(64, 48000);
    EXPECT_TRUE(instance.ActivateAuxiliaryAudioID("out", true));
    EXPECT_TRUE(instance.IsActivatedAuxiliaryAudioID("out"));
    EXPECT_TRUE(instance.GetAuxOutputs()[0].active);
    EXPECT_FALSE(instance.GetAuxOutputs()[1].active);
    EXPECT_FALSE(instance.IsActivatedAuxiliaryAudioID("OUT"));
    // The result tells whether the name was found, not the new state, so switching off returns
    // true as well.
    EXPECT_TRUE(instance.ActivateAuxiliaryAudioID("out", false));
    EXPECT_FALSE(instance.IsActivatedAuxiliaryAudioID("out"));
    // A rebuild starts from what CollectAuxOutputs gives now.
    instance.offered.clear();
    instance.BuildAuxOutputs(64, 48000);
    EXPECT_TRUE(instance.GetAuxOutputs().empty());
}

}  // namespace
