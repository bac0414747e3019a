#pragma once

// A fake of both embedder libraries for the stage's tests. One shared library
// exports the entry points of the file library and of the live library, so a
// copy of it can stand under either file name; variants leave out the destroy
// entries, the online factories, or answer a null version text.
//
// Its embedders record the calls they get (not the audio buffers, which are
// only counted, so that a fast path stays free of locks), and can be slowed
// down. The control functions below are reached through dlopen of the same
// file, which gives the instance the stage loaded.

#include <string>
#include <vector>

#include "LibraryTestSupport.hpp"

extern "C" {
// Clears the record and every setting.
typedef void (*FakeEmbedder_Reset_t)();
// The calls since the last reset, one per line: "<file|live>:<Operation>",
// some with ":<argument>".
typedef const char* (*FakeEmbedder_Calls_t)();
typedef int (*FakeEmbedder_Count_t)(int which);
typedef void (*FakeEmbedder_Set_t)(int which, int value);
}

namespace fake_embedder {

// Counters for FakeEmbedder_Count.
enum Count : int {
    kAdds = 0,            // AddAudioBuffer calls that returned
    kInsideAdd = 1,       // threads inside AddAudioBuffer now
    kAddsAfterClose = 2,  // AddAudioBuffer calls that began after Finalize or destruction began
    kAlive = 3,           // embedders not destroyed
};

// Settings for FakeEmbedder_Set.
enum Setting : int {
    kAddDelayMicroseconds = 0,  // each AddAudioBuffer sleeps this long
    kCreateResult = 1,          // a non-zero code refuses every creation
    kFinalizeResult = 2,        // what both Finalize operations answer
};

class Control {
public:
    explicit Control(const std::string& path)
        : library_(path),
          reset_(library_.Bind<FakeEmbedder_Reset_t>("FakeEmbedder_Reset")),
          calls_(library_.Bind<FakeEmbedder_Calls_t>("FakeEmbedder_Calls")),
          count_(library_.Bind<FakeEmbedder_Count_t>("FakeEmbedder_Count")),
          set_(library_.Bind<FakeEmbedder_Set_t>("FakeEmbedder_Set")) {
        reset_();
    }

    void Reset() { reset_(); }
    std::vector<std::string> Calls() const {
        std::vector<std::string> out;
        std::string text = calls_();
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }
    int CountOf(const std::string& call) const {
        int n = 0;
        for (const std::string& c : Calls()) n += c == call ? 1 : 0;
        return n;
    }
    int Get(Count which) const { return count_(which); }
    void Set(Setting which, int value) { set_(which, value); }

private:
    embedder_test::LoadedLibrary library_;
    FakeEmbedder_Reset_t reset_;
    FakeEmbedder_Calls_t calls_;
    FakeEmbedder_Count_t count_;
    FakeEmbedder_Set_t set_;
};

}  // namespace fake_embedder
