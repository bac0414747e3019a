#pragma once

// A fake of both embedder libraries for the stage's tests. One shared library
// exports the entry points of the file library and of the live library, so a
// copy of it can stand under either file name; variants leave out the destroy
// entries, the online factories, or answer a null version text.
//
// Its embedders record the calls they get (not the audio buffers, which are
// only counted, so that a fast path stays free of locks), and can be slowed
// down. Tests reach the control functions below through dlopen of the same
// file, which gives the instance the stage loaded (FakeEmbedderControl.hpp).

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

}  // namespace fake_embedder
