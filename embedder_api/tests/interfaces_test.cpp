/*
 * Guards the binary contract of the public interfaces and the behaviour of the event senders.
 * Compile-time assertions fix the size, offsets and numeric values that both sides of a library
 * boundary must agree on. A run-time test then reads vtable slots out of member pointers, so that
 * inserting or reordering a virtual method fails here rather than in an already built client. The
 * last test sends events through a recording listener and checks what arrives and what the sender
 * returns, also when the listener is null or throws.
 */
#include "embedder_api/EmbedderInterfaces.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

using namespace QuorvelMedia;

// The event record crosses library boundaries: its layout is fixed.
static_assert(std::is_standard_layout_v<EmbedderEvent> && std::is_trivially_copyable_v<EmbedderEvent>);
// Two 4-byte integers followed by an 8-byte pointer give 16 without padding, so this holds for
// 64-bit builds.
static_assert(sizeof(EmbedderEvent) == 16);
static_assert(offsetof(EmbedderEvent, type) == 0 && offsetof(EmbedderEvent, code) == 4 &&
              offsetof(EmbedderEvent, message) == 8);
// A fixed underlying type keeps the enums as wide as the 32-bit fields and return values that
// clients were built with.
static_assert(std::is_same_v<std::underlying_type_t<EmbedderEventType>, int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<AUDIOSDK_Error>, int32_t>);
static_assert(std::is_same_v<decltype(EmbedderEvent::message), const char*>);
// Clients compare these as plain numbers, so renumbering an enumerator would break them without a
// compile error.
static_assert(EMBEDDER_EVENT_INFORMATION == 0 && EMBEDDER_EVENT_WARNING == 1 && EMBEDDER_EVENT_ALARM == 2);
static_assert(IThreadManager::eSchedOther == 0 && IThreadManager::eSchedFifo == 1 &&
              IThreadManager::eSchedRoundRobin == 2);

namespace {

// With GCC (Itanium C++ ABI) a pointer to a virtual member function holds 1
// plus the byte offset of its slot in the vtable. The explicit member-pointer
// type of each row also pins the operation's exact signature.
template <class M>
std::ptrdiff_t SlotOf(M member) {
    // The copy below assumes the two-word form, a function word followed by an adjustment; another
    // size would be read wrongly.
    static_assert(sizeof(M) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t words[2];
    // A member pointer cannot be cast to an integer, so its bytes are copied out.
    std::memcpy(words, &member, sizeof(words));
    EXPECT_EQ(words[1], 0);  // no this-adjustment
    // With 8-byte pointers, slot 2 is stored as 1 + 2 * 8 = 17, and (17 - 1) / 8 gives 2 again.
    // The address of a non-virtual function would normally leave a remainder here.
    EXPECT_EQ((words[0] - 1) % static_cast<std::ptrdiff_t>(sizeof(void*)), 0) << "not a virtual member";
    return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

using AE = IAudioEmbedder;
using AEP = IAudioEmbedder::IAudioEmbedderParameters;
using FE = IFileEmbedder;
using FEP = IFileEmbedder::IFileEmbedderParameters;

// Slot numbers count from the start of each interface's own vtable, so the first operation of an
// interface expects 2. A new virtual method can be appended after the last one without moving the
// rows listed here; put anywhere else, it shifts those after it.
TEST(EmbedderInterfacesTest, EveryOperationSitsInItsSlot) {
    struct Row {
        const char* name;
        std::ptrdiff_t slot;
        std::ptrdiff_t expected;  // slots 0 and 1 are the two destructors
    };
    // The explicit template argument also picks the overload: Finalize() and Finalize(const
    // char**) share a name and are told apart by the member-pointer type alone.
    const std::vector<Row> rows = {
        {"IEmbedderListener::OnEvent",
         SlotOf<void (IEmbedderListener::*)(const EmbedderEvent*)>(&IEmbedderListener::OnEvent), 2},
        {"IEmbedderListener::OnData",
         SlotOf<void (IEmbedderListener::*)(const char*, uint64_t, const void*)>(&IEmbedderListener::OnData), 3},
        {"IAudioEmbedder::Initialize", SlotOf<AUDIOSDK_Error (AE::*)()>(&AE::Initialize), 2},
        {"IAudioEmbedder::Finalize()", SlotOf<AUDIOSDK_Error (AE::*)()>(&AE::Finalize), 3},
        {"IAudioEmbedder::Finalize(report)", SlotOf<AUDIOSDK_Error (AE::*)(const char**)>(&AE::Finalize), 4},
        {"IAudioEmbedder::AddAudioBuffer",
         SlotOf<AUDIOSDK_Error (AE::*)(const char*, unsigned long, const void*)>(&AE::AddAudioBuffer), 5},
        {"IAudioEmbedder::EnableRecord", SlotOf<AUDIOSDK_Error (AE::*)(const char*)>(&AE::EnableRecord), 6},
        {"IAudioEmbedderParameters::SetBitsPerSample", SlotOf<AUDIOSDK_Error (AEP::*)(int)>(&AEP::SetBitsPerSample), 2},
        {"IAudioEmbedderParameters::SetChannels", SlotOf<AUDIOSDK_Error (AEP::*)(int)>(&AEP::SetChannels), 3},
        {"IFileEmbedder::AddMetadata", SlotOf<AUDIOSDK_Error (FE::*)(const char*)>(&FE::AddMetadata), 2},
        {"IFileEmbedder::SetReportPath", SlotOf<AUDIOSDK_Error (FE::*)(const char*)>(&FE::SetReportPath), 3},
        {"IFileEmbedder::SetInputFileName", SlotOf<AUDIOSDK_Error (FE::*)(const char*)>(&FE::SetInputFileName), 4},
        {"IFileEmbedder::SetReportStatus", SlotOf<AUDIOSDK_Error (FE::*)(bool, bool)>(&FE::SetReportStatus), 5},
        {"IFileEmbedderParameters::SetFileOffset", SlotOf<AUDIOSDK_Error (FEP::*)(double)>(&FEP::SetFileOffset), 2},
        {"ILumoEmbedder::GetChannelNameList",
         SlotOf<AUDIOSDK_Error (ILumoEmbedder::*)(char**&, unsigned long&)>(&ILumoEmbedder::GetChannelNameList), 2},
        {"ILumoEmbedder::GetChannelNameIDList",
         SlotOf<AUDIOSDK_Error (ILumoEmbedder::*)(char**&, long long*&, unsigned long&)>(
             &ILumoEmbedder::GetChannelNameIDList),
         3},
        {"ILumoEmbedder::SetChannelName",
         SlotOf<AUDIOSDK_Error (ILumoEmbedder::*)(const char*)>(&ILumoEmbedder::SetChannelName), 4},
        {"ILiveEmbedder::ResynchronizeTimecode",
         SlotOf<AUDIOSDK_Error (ILiveEmbedder::*)()>(&ILiveEmbedder::ResynchronizeTimecode), 2},
        {"IThreadManager::SetThreadCPUAffinity",
         SlotOf<AUDIOSDK_Error (IThreadManager::*)(unsigned long)>(&IThreadManager::SetThreadCPUAffinity), 2},
        {"IThreadManager::SetThreadPriority",
         SlotOf<AUDIOSDK_Error (IThreadManager::*)(IThreadManager::eSchedulerPolicy, int)>(
             &IThreadManager::SetThreadPriority),
         3},
        {"IOnlineEmbedder::SendReport",
         SlotOf<AUDIOSDK_Error (IOnlineEmbedder::*)(const char*)>(&IOnlineEmbedder::SendReport), 2},
    };
    for (const Row& row : rows) EXPECT_EQ(row.slot, row.expected) << row.name;
}

// Records each event; the message is copied because its pointer is only
// valid during the call.
class RecordingListener : public IEmbedderListener {
public:
    struct Seen {
        int32_t type;
        int32_t code;
        std::string message;
    };
    void OnEvent(const EmbedderEvent* event) override {
        // Stored before the optional throw, so the event counts as received even when the listener
        // then fails.
        seen.push_back({event->type, event->code, event->message});
        if (throwOnEvent) throw std::runtime_error("listener failure");
    }
    void OnData(const char*, uint64_t, const void*) override {}
    std::vector<Seen> seen;
    // Switched on by the sender test after its first check, to see that the exception stays inside
    // the sender.
    bool throwOnEvent = false;
};

// Alarm and warning senders return the code they were given, so a caller can report and return in
// one statement; the information sender has no code and returns no error.
TEST(EventSendersTest, EachSenderBuildsItsEventAndReturnsItsResult) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        AUDIOSDK_Error (*send)(IEmbedderListener*);
        int32_t type;
        int32_t code;
        AUDIOSDK_Error result;
    };
    const std::vector<Case> cases = {
        {"alarm", [](IEmbedderListener* l) { return SendAlarmEvent(l, AUDIOSDK_ERROR_HTTP, "text"); }, 2, 48,
         AUDIOSDK_ERROR_HTTP},
        {"warning", [](IEmbedderListener* l) { return SendWarningEvent(l, AUDIOSDK_ERROR_TIMECODE_WRAPPED, "text"); },
         1, 64, AUDIOSDK_ERROR_TIMECODE_WRAPPED},
        {"info", [](IEmbedderListener* l) { return SendInfoEvent(l, "text"); }, 0, 0, AUDIOSDK_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingListener listener;
        EXPECT_EQ(c.send(&listener), c.result);
        // Must stop the test on failure, since the checks below read the first element.
        ASSERT_EQ(listener.seen.size(), 1u);
        EXPECT_EQ(listener.seen[0].type, c.type);
        EXPECT_EQ(listener.seen[0].code, c.code);
        EXPECT_EQ(listener.seen[0].message, "text");
        // A null listener: nothing sent, 20 from every sender.
        EXPECT_EQ(c.send(nullptr), AUDIOSDK_ERROR_NULL_LISTENER);
        // A listener that throws does not change the result.
        listener.throwOnEvent = true;
        // An exception escaping the sender would fail the test here instead of giving the expected
        // result.
        EXPECT_EQ(c.send(&listener), c.result);
    }
}

}  // namespace
