// The process-wide list of pipe streams and its spin lock. Every operation that touches the
// list references this file, so a program that uses pipes always links the fork handler
// registered here, even from the static library.
#include <pthread.h>
#include <sched.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>

#include "core/process/proc_internal.h"

namespace kelo::proc {
namespace {

// A taker that finds the lock taken spins this often before it yields the processor.
constexpr int kSpinsBeforeYield = 65536;

std::atomic<int> g_pipeLock{0};
PipeChild *g_pipeChildren = nullptr;

// The pipe open forks while it holds the lock: the child's copy would stay taken forever.
void ReleaseInChild() {
    g_pipeLock.store(0, std::memory_order_release);
}

int RegisterForkHandler() {
    int rc = pthread_atfork(nullptr, nullptr, ReleaseInChild);
    if (rc != 0) {
        errno = rc;
        syslog(LOG_ERR, "%s:%d Failed to register fork handler (%m)", __FILE_NAME__, __LINE__);
    }
    return rc;
}

[[maybe_unused]] const int g_forkHandlerRegistered = RegisterForkHandler();

}  // namespace

PipeChild *&PipeChildren() {
    return g_pipeChildren;
}

void LockPipeChildren() {
    for (;;) {
        for (int spin = 0; spin < kSpinsBeforeYield; ++spin) {
            if (g_pipeLock.exchange(1, std::memory_order_acquire) == 0) {
                return;
            }
        }
        sched_yield();
    }
}

void UnlockPipeChildren() {
    g_pipeLock.store(0, std::memory_order_release);
}

}  // namespace kelo::proc
