#include "updater/base/firmware_writer.h"

#include <pthread.h>
#include <signal.h>

#include "updater/base/child_guard.h"
#include "updater/base/run_command.h"

namespace {

// A watchdog's or an operator's kill, a terminal's Ctrl-C and hang-up.
constexpr int kHeldSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Signals held during a firmware write: while one lives, the held signals are blocked, so the
// updater is not ended while the writer it waits for runs. The release puts the mask back as
// it was, and a signal that came meanwhile is taken then: the updater ends as it would have,
// only after the writer's end. Blocked for the calling thread, which holds them for the
// process: the updater runs no other thread while a firmware writer runs. SIGKILL cannot be
// held; the writer then runs on alone.
class SignalsHeldForFirmwareWrite {
  public:
    SignalsHeldForFirmwareWrite() {
        sigset_t held;
        sigemptyset(&held);
        for (int sig : kHeldSignals) {
            sigaddset(&held, sig);
        }
        held_ = pthread_sigmask(SIG_BLOCK, &held, &previous_) == 0;
    }
    ~SignalsHeldForFirmwareWrite() {
        if (held_) {
            (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        }
    }
    SignalsHeldForFirmwareWrite(const SignalsHeldForFirmwareWrite &) = delete;
    SignalsHeldForFirmwareWrite &operator=(const SignalsHeldForFirmwareWrite &) = delete;

  private:
    sigset_t previous_{};
    bool held_ = false;
};

}  // namespace

int UPDTRunFirmwareWriter(const std::vector<std::string> &argv) {
    // Held from before the fork until after the wait: no moment in which a held signal could
    // end the updater with its writer under way. The child is freed of the mask it inherits.
    SignalsHeldForFirmwareWrite held;
    FirmwareWriterFork writer;
    return UPDTRunCommandStatus(argv);
}
