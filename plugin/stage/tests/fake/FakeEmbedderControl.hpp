/*
 * Lets a test drive and inspect the fake library through typed calls. Control loads the library at
 * the given path, looks up its five control functions by name and resets it, so each Control
 * starts from an empty record. Tests then set failures or settings, run the stage, and read back
 * calls and counters.
 */
#pragma once

// The tests' side of the fake embedder library (FakeEmbedder.hpp).

#include <string>
#include <vector>

#include "FakeEmbedder.hpp"
#include "LibraryTestSupport.hpp"

namespace fake_embedder {

class Control {
public:
    explicit Control(const std::string& path)
        : library_(path),
          reset_(library_.Bind<FakeEmbedder_Reset_t>("FakeEmbedder_Reset")),
          calls_(library_.Bind<FakeEmbedder_Calls_t>("FakeEmbedder_Calls")),
          count_(library_.Bind<FakeEmbedder_Count_t>("FakeEmbedder_Count")),
          set_(library_.Bind<FakeEmbedder_Set_t>("FakeEmbedder_Set")),
          fail_(library_.Bind<FakeEmbedder_Fail_t>("FakeEmbedder_Fail")) {
        reset_();
    }

    void Reset() { reset_(); }
    std::vector<std::string> Calls() const {
        std::vector<std::string> out;
        std::string text = calls_();
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            // Every recorded call ends in a newline, so "a\nb\n" gives "a" and "b" with no empty
            // entry after them.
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
    void Fail(const char* operation, int code) { fail_(operation, code); }

private:
    // Must stay the first member: members are initialised in this order, and the pointers below
    // are looked up through it.
    embedder_test::LoadedLibrary library_;
    FakeEmbedder_Reset_t reset_;
    FakeEmbedder_Calls_t calls_;
    FakeEmbedder_Count_t count_;
    FakeEmbedder_Set_t set_;
    FakeEmbedder_Fail_t fail_;
};

}  // namespace fake_embedder
