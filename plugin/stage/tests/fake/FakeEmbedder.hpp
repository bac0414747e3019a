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
// Makes every later call of the operation (its name as recorded, e.g.
// "SetChannelName") answer `code`; 0 ends that.
typedef void (*FakeEmbedder_Fail_t)(const char* operation, int code);
}

namespace fake_embedder {

// Counters for FakeEmbedder_Count.
enum Count : int {
    kAdds = 0,            // AddAudioBuffer calls that returned
    kInsideAdd = 1,       // threads inside AddAudioBuffer now
    kAddsAfterClose = 2,  // AddAudioBuffer calls that began after Finalize or destruction began
    kAlive = 3,           // embedders not destroyed
    kInsideLogOn = 4,     // threads inside an online creation now
};

// Settings for FakeEmbedder_Set.
enum Setting : int {
    kAddDelayMicroseconds = 0,  // each AddAudioBuffer sleeps this long
    kCreateResult = 1,          // a non-zero code refuses every creation
    kFinalizeResult = 2,        // what both Finalize operations answer
    // How an embedder initialised afterwards hands its input back through
    // OnData: kOutputNone, kOutputInline (inside AddAudioBuffer, on the
    // caller's thread) or kOutputThread (on an output thread of its own,
    // through a lock-free queue, as soon as it can).
    kOutput = 3,
    // The output thread pauses this long once, before its next delivery,
    // then delivers what queued up meanwhile.
    kOutputStallMilliseconds = 4,
    // Added to every sample handed back, so that marked output tells from
    // the input (2^29 is full scale).
    kOutputOffset = 5,
    // Inline output: while set, the input queues up; the first call after
    // it is cleared hands back everything queued.
    kOutputWithhold = 6,
    // While set, an online creation (the log-on) does not return.
    kHoldLogOn = 7,
};

enum OutputMode : int { kOutputNone = 0, kOutputInline = 1, kOutputThread = 2 };

}  // namespace fake_embedder
