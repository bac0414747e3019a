#pragma once

// Keeps a broken connection from ending the host process while an embedder
// library talks to the online job service on the calling thread.
//
// Writing to a socket whose peer has gone raises SIGPIPE in the writing
// thread, and its default action ends the process. The guard blocks SIGPIPE
// in the calling thread only, for its own lifetime: a write then fails with
// EPIPE instead. Before it restores the thread's mask it takes the SIGPIPE
// that such a write left pending, so that unblocking does not deliver it. The
// process's action for SIGPIPE never changes, so guards on several threads at
// once do not undo each other and other threads are not affected.

#include <signal.h>

namespace quorvel {

class SigPipeGuard {
public:
    SigPipeGuard() noexcept;
    ~SigPipeGuard();

    SigPipeGuard(const SigPipeGuard&) = delete;
    SigPipeGuard& operator=(const SigPipeGuard&) = delete;

private:
    sigset_t previous_;
    bool active_ = false;
    // A SIGPIPE was already pending for the thread: it is the caller's, not
    // ours to take.
    bool wasPending_ = false;
};

}  // namespace quorvel
