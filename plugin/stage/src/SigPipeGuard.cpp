/*
 * Blocks SIGPIPE for the calling thread while the guard lives, then discards one raised meanwhile
 * and restores the old mask. The mask belongs to a thread, so the guard must be destroyed on the
 * thread that made it.
 */
#include "plugin/stage/SigPipeGuard.hpp"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace quorvel {

namespace {

sigset_t PipeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

SigPipeGuard::SigPipeGuard() noexcept {
    const sigset_t pipe = PipeSet();
    active_ = pthread_sigmask(SIG_BLOCK, &pipe, &previous_) == 0;
    sigset_t pending;
    // A signal already pending beforehand is not the guard's to swallow.
    if (active_ && sigpending(&pending) == 0) wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigPipeGuard::~SigPipeGuard() {
    if (!active_) return;
    const int savedErrno = errno;
    // Has to run before the mask is restored, or the pending signal would be delivered at that
    // moment.
    if (!wasPending_) {
        const sigset_t pipe = PipeSet();
        const timespec now{0, 0};
        // SIGPIPE does not queue: at most one is pending.
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = savedErrno;
}

}  // namespace quorvel
