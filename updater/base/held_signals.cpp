/*
 * Blocks the listed signals on construction, saving the calling thread's former mask in previous_,
 * which the destructor puts back.
 */
#include "updater/base/held_signals.h"

#include <pthread.h>

namespace {

constexpr int kHeldSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

SignalsHeldForFirmwareWrite::SignalsHeldForFirmwareWrite() : previous_{}, held_(false) {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kHeldSignals) {
        sigaddset(&held, sig);
    }
    held_ = pthread_sigmask(SIG_BLOCK, &held, &previous_) == 0;
}

SignalsHeldForFirmwareWrite::~SignalsHeldForFirmwareWrite() {
    // After a failed block there is no saved mask to restore.
    if (held_) {
        (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
}
